// ExecuteDir: the start-up clean-up of the execute directory and the scan of its
// "terminated" subdirectory.
//
// At start-up every status file names a step to rebuild; a step's working directory and
// usage file stay while its status file exists; the "terminated" directory and "core" files
// stay; everything else goes. In "terminated", a status file older than an hour is handed on
// to re-send the step's final status, a usage file stays while its status file does, and
// anything else goes. What rebuilding and removing a directory mean is the caller's (the
// hooks), so the scans are tested on a scratch directory.
//
// Stray files are unlinked by the startd itself: unlink never follows a link and the execute
// directory is the startd's, so no change of identity is needed for them.
//
// Thread safety: the start-up scan runs on the main thread before other threads exist; the
// terminated scan runs on the timer's thread. Neither keeps state between calls.
#ifndef QV_STARTD_EXECUTEDIR_H
#define QV_STARTD_EXECUTEDIR_H

#include <sys/types.h>

#include <ctime>
#include <functional>

#include "lib/string.h"

struct ExecuteDirHooks {
  // A status file of the execute directory: rebuild its step (the file's name).
  std::function<void(const string& name)> reconstructStep;
  // A step directory without a status file: remove it as its owner (the full path).
  std::function<void(const string& path)> removeDir;
  // An ended step's status file old enough to be re-sent (the full path).
  std::function<void(const string& path)> reconstructTerminated;
};

// The start-up scan at now (the time the terminated files are aged against). 0 done (the terminated scan included); -1 when the execute directory
// cannot be opened or the terminated directory cannot be made or opened (logged; the startd
// exits).
int cleanup_execute_dir(const string& executeDir, time_t now, const ExecuteDirHooks& hooks);

// The scan of the terminated directory at now. 0, or -1 when it cannot be opened (logged).
int check_terminated_dir(const string& terminatedDir, time_t now, const ExecuteDirHooks& hooks);

// Removes a stray file ("core" files stay). Logs what it erases.
void cleanup_file(const string& path);

// Seconds a terminated status file waits before its status is re-sent.
constexpr int kTerminatedResendAge = 3600;

// Removal of an ended step's directory off the caller's path (the starter's final report
// waits for nothing but the rename).
//
// The directory (not a link: lstat'ed and opened O_NOFOLLOW) is renamed in its parent to a
// name no step has (".removing.<name>.<pid>.<n>"), so that a step of the same id that starts
// while the removal runs makes a directory of its own, which the removal never sees. A child
// process empties the renamed directory as its owner (0: as root); the identity switch
// happens only in that child. As root the child is program (qvremovedir, see RemoveDir.h),
// started by posix_spawn with the paths and the owner's uid, gid and groups as arguments, so
// the startd is not forked for it; what the program writes on its standard error is logged.
// Not root (tests), the startd is forked and the child applies the identity itself. The
// removals run one child at a time, in the order asked. When the process manager reaps the
// child, the startd removes the emptied directory (its parent is the startd's, so no user can
// have swapped it) and logs a failure as the synchronous removal does ("Job <path> Cannot
// remove directory"). A startd that stops before the removal ends leaves the renamed
// directory to the next start-up scan (a directory without a status file).
//
// Returns 0 when the removal is under way (or, when no child could be started, failed and was
// logged: the renamed directory waits for the start-up scan); 1 when the directory is left
// untouched (it could not be renamed, or program cannot be executed: logged), so the caller
// removes it in place; -errno when it could not be opened or the owner has no account.
// Thread safety: thread-safe (each call is on its own).
int remove_dir_later(const string& path, uid_t owner, const string& program);

// The removal program installed beside the starter: the directory of starterPath (".", when
// it names none) with "/qvremovedir".
string removal_program_beside(const string& starterPath);

// How many removals started by remove_dir_later have not ended yet, queued ones included
// (for tests and the shutdown's log).
int removals_in_progress();

#endif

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

#endif

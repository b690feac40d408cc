// The owner's side channels of a step event: the tracker program and the Globus log line.
// Both run as the job's owner, and only in a child process: the schedd itself never takes
// on a user's identity.
//
//   tracker   the step's program with the arguments (program, step id, tracker argument,
//             state name, completion code), on a thread of its own holding a step
//             reference; what it writes on its standard output and error is copied to
//             the log in chunks of at most 132 bytes.
//   Globus    "001;<time>;<step id>;<GRAM code>;<exit value>" appended to an absolute path
//             that must be a regular file the owner may write (created 0600, never through
//             a symbolic link, never as a controlling terminal).
//
// Thread safety: stateless; the thread-start hook is set by tests before any event.
#ifndef QV_SCHEDD_SCHEDDTRACKER_H
#define QV_SCHEDD_SCHEDDTRACKER_H

#include <errno.h>
#include <unistd.h>

#include <vector>

#include "lib/string.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/Process.h"

class ScheddStep;

// A child that takes on the credentials of a job's owner before it runs the program.
class TrackerProcess : public Process {
 public:
  // Looks the owner up (in the parent) and keeps its name in userName. 0, -ENOENT for an
  // unknown owner, -EPERM when this process may not become that owner (not root, and not the
  // owner itself). A child started after a failed prepare never runs the program: it reports
  // the failure on its standard error and exits with -1.
  int prepare(const char* owner);
  // Child: standard output joins standard error, so that what the program prints on
  // either reaches the log (the schedd reads only the error pipe; a program writing to an
  // output pipe nobody reads would die of SIGPIPE). Then, unless the schedd already runs as
  // the owner, root is regained ("Error: cannot set uid to 0. errno = N") and the owner's
  // credentials taken ("Error: cannot set user to NAME. errno = N"); either failure exits -1.
  int initialize() override;
  // Child: "Error: exec of monitor process failed. errno = N (text)" on standard error.
  void exec_failure() override;
  const ChildIdentity& identity() const { return identity_; }
  int flags() const { return flags_; }

  string userName;

 private:
  ChildIdentity identity_;
  // Unprepared, the child would have to switch and has no identity: it reports and exits.
  int flags_ = ChildIdentity::CREDENTIALS;
  int lookupError_ = ENOENT;  // errno of the failed look-up; 0 once prepared
};

class ScheddTracker {
 public:
  // The largest piece of the tracker's output logged at once.
  static constexpr int kChunk = 132;

  // Starts the tracker of step for state on a thread of its own (a step reference travels
  // with it). A thread that cannot start is logged and its reference released.
  static void invokeTracker(ScheddStep* step, int state);
  // Runs the program and waits for it (the tracker thread's work). 0 ran, -1 not started.
  static int trackerProcess(ScheddStep* step, int state);

  // The Globus log of a settings list: the text after the first "=" of the second entry
  // when the first entry is exactly "GLOBUS_NOTIFY_USER=YES"; "" otherwise.
  static string globusLogPath(const std::vector<string>& settings);
  // Appends the step's Globus line to path as the job's owner. 1 written, 0 refused (logged).
  static int writeGlobusLogFile(const string& path, ScheddStep* step, int state);

  // Tests: replaces Thread::start for the tracker thread (null restores it).
  using ThreadStarter = int (*)(void (*fn)(void*), void* arg);
  static void TEST_setThreadStarter(ThreadStarter starter);
};

#endif

// The owner's side channels of a step event: the tracker program and the Globus log line.
// Both run as the job's owner, and only in a child process: the schedd itself never takes
// on a user's identity.
//
//   tracker   the step's program with the arguments (program, step id, tracker argument,
//             state name, completion code), on a thread of its own holding a step
//             reference; what it writes on its standard error is copied to the log in
//             chunks of at most 132 bytes.
//   Globus    "001;<time>;<step id>;<GRAM code>;<exit value>" appended to an absolute path
//             that must be a regular file the owner may write (created 0600, never through
//             a symbolic link, never as a controlling terminal).
//
// Thread safety: stateless; the thread-start hook is set by tests before any event.
#ifndef QV_SCHEDD_SCHEDDTRACKER_H
#define QV_SCHEDD_SCHEDDTRACKER_H

#include <vector>

#include "lib/string.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/process/Process.h"

class ScheddStep;

// A child that takes on the credentials of a job's owner before it runs the program.
class TrackerProcess : public Process {
 public:
  // Looks the owner up (in the parent). 0, -ENOENT for an unknown owner, -EPERM when this
  // process may not become that owner (not root, and not the owner itself).
  int prepare(const char* owner);
  // Child: the identity switch (none when the schedd already runs as the owner).
  int initialize() override { return identity_.applyInChild(flags_) == 0 ? 0 : 126; }
  const ChildIdentity& identity() const { return identity_; }
  int flags() const { return flags_; }

 private:
  ChildIdentity identity_;
  int flags_ = 0;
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

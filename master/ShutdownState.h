// The master's shutdown state: whether a shutdown or recycle is under way and the status the
// process will end with. Exactly one of the requests below starts a shutdown or a recycle;
// later ones are told so and change nothing.
//
// Thread safety: thread-safe (one mutex; every request is one step under it).
#ifndef QV_MASTER_SHUTDOWNSTATE_H
#define QV_MASTER_SHUTDOWNSTATE_H

#include "qvapi/base/Mutex.h"

class ShutdownState {
 public:
  // What the caller must do after a request.
  enum Action {
    kNothing,        // a shutdown or recycle is already under way
    kStartShutdown,  // begin the orderly shutdown (stop timers, daemons, framework)
    kShutdownNow,    // exit() before any shutdown: end through the framework with the status
    kExitAtOnce,     // exit() during a shutdown: end the process at once with status 1
    kStartRecycle,   // stop the daemons and re-execute the master
  };

  // An orderly shutdown; the process ends with status (0 unless the master gives up on a
  // daemon).
  Action requestShutdown(int status = 0);
  // exit(status): records the status when nothing is under way.
  Action requestExit(int status);
  // A recycle: only when nothing is under way.
  Action requestRecycle();
  // The recycle's re-execution failed: the state goes back so the orderly shutdown can start.
  void recycleFailed();

  bool shuttingDown() const;
  int exitCode() const;

 private:
  mutable Mutex mu_;
  bool flag_ GUARDED_BY(mu_) = false;
  int exitCode_ GUARDED_BY(mu_) = 0;
};

#endif

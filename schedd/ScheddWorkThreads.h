// The register of the schedd's short-lived worker threads: the end of a job, the forced
// transitions, the restart and status threads of recovery, and the forced completion of an
// orphaned interactive job. Each of them works on the daemon's trees and queue files, so the
// shutdown closes the register (no worker starts from then on; a refused start is handled
// as a thread that could not be started, and recovery at the next start takes the work up)
// and waits until the registered ones have left before it empties the trees.
//
// Usage at a start site: enter() before Thread::start; leave() when the start fails, or at
// the very end of the thread's body.
//
// Thread safety: thread-safe.
#ifndef QV_SCHEDD_SCHEDDWORKTHREADS_H
#define QV_SCHEDD_SCHEDDWORKTHREADS_H

#include "qvapi/base/Mutex.h"

class ScheddWorkThreads {
 public:
  // Counts a worker about to start. False once closed: the worker must not start.
  bool enter();
  // A registered worker has ended (or did not start after all).
  void leave();
  // Closes the register and waits, at most timeoutMs and without thread control, until no
  // registered worker runs. True when none runs.
  bool closeAndWait(int timeoutMs);
  int running();
  bool closed();

 private:
  Mutex mu_;
  CondVar idle_{&mu_};
  int running_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

#endif

// Threads and the thread-control lock.
//
// The thread-control lock is one process-wide mutex that serialises the daemon's "main"
// work: a thread that holds it may touch the shared daemon state that is not otherwise
// locked. The rule every blocking primitive follows: no thread ever blocks while holding
// thread control. A primitive that may wait puts a ThreadControlReleaser around the wait,
// which drops control for the wait and takes it back afterwards, so the thread-control lock
// is never part of a deadlock cycle.
//
// Thread safety: the static calls are thread-safe. A Thread object describes one running
// thread; its fields are set and read by that thread only, except name() and id(), which
// are fixed before the thread runs.
#ifndef QV_THREAD_THREAD_H
#define QV_THREAD_THREAD_H

#include <cstddef>

#include "lib/string.h"

class TransAction;
class Machine;

// Attributes for Thread::start. Zero means the system default.
struct ThreadAttrs {
  size_t stackSize = 0;
  // Counted among the running threads but never refused for MAX_THREADS: for threads whose
  // number is bounded by the daemon's own structures (a machine queue's one sending thread),
  // which must not be turned into work on the caller's thread when peers hold the pool.
  bool beyondLimit = false;
};

class Thread {
 public:
  // Returned by start() when no thread was made here: the process is single-threaded, or
  // MAX_THREADS threads already run (never for a thread started beyondLimit). Not a failure
  // worth logging; callers run inline.
  static constexpr int NO_THREAD = -99;

  // Thread control. gainControl() takes the lock when this thread does not hold it and
  // returns 1; when it already holds it, returns 0 at once (not recursive: one release
  // frees it). loseControl() releases it and returns 1; 0 when it was not held.
  static int gainControl();
  static int loseControl();
  static bool hasControl();

  // Starts a detached thread running fn(arg) (or fn(arg, arg2)). flag 1 = the body runs
  // holding thread control. The body also holds the configuration lock shared. Returns the
  // thread's number (>= 1), NO_THREAD, or < 0 when the system refused (logged).
  typedef void (*Fn1)(void*);
  typedef void (*Fn2)(void*, void*);
  static int start(const ThreadAttrs& attrs, Fn1 fn, void* arg, int flag, const char* name);
  static int start(const ThreadAttrs& attrs, Fn2 fn, void* arg, void* arg2, int flag, const char* name);

  // The Thread of the calling thread; threads not made by start() (main, tests) get one
  // made on first use, named "TI-<n>".
  static Thread* current();
  // The Thread of the first thread that asked (normally main).
  static Thread* origin_thread();
  // Threads made by start() that are still running; a thread leaves the count only after
  // its body returned and its records were freed.
  static int runningCount();
  // Waits until no thread made by start() runs, or timeoutMs of the clock have passed; true
  // when none runs. A thread told to stop has let go of its work a little before it leaves
  // the count: a process at its end gives such threads this moment before it gives up on them.
  static bool awaitNoneRunning(int timeoutMs);
  // Gives other threads a chance at thread control: releases it if held, yields, and takes
  // it back. Returns 0.
  static int synchronize();

  // Sets the handler a signal runs (for SIGCHLD, the child-exit handler), delivered by the
  // signal thread or the dispatcher: see Signals.h. 0, or -1 for a signal not handled.
  static int register_signal_handler(int sig, void (*fn)(int));

  // Process-wide settings; set before the first thread starts.
  static void setSingleThreaded(bool single);
  static bool singleThreaded();
  static void setMaxThreads(int max);  // <= 0 = unlimited
  static int maxThreads();

  const string& name() const { return name_; }
  int id() const { return id_; }

  TransAction* transaction() const { return transaction_; }
  void setTransaction(TransAction* t) { transaction_ = t; }
  Machine* peerMachine() const { return peer_; }
  void setPeerMachine(Machine* m) { peer_ = m; }

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

 private:
  friend struct ThreadRegistry;
  Thread(int id, const char* name);

  string name_;
  int id_;
  TransAction* transaction_ = nullptr;
  Machine* peer_ = nullptr;
};

// Drops thread control for its scope when the calling thread holds it, and takes it back
// at the end of the scope. Every primitive that may block puts one around the wait.
// Owned by the thread that makes it.
class ThreadControlReleaser {
 public:
  ThreadControlReleaser() : had_(Thread::loseControl() == 1) {}
  ~ThreadControlReleaser() {
    if (had_) Thread::gainControl();
  }
  bool hadControl() const { return had_; }

  ThreadControlReleaser(const ThreadControlReleaser&) = delete;
  ThreadControlReleaser& operator=(const ThreadControlReleaser&) = delete;

 private:
  bool had_;
};

#endif

// The event loop of a single-threaded program (the starter, the user proxy, commands that
// listen).
//
// Where Thread::start makes no thread (Thread::singleThreaded()), everything that would run
// on a thread of its own runs here, on the thread that calls dispatcher(), one unit of
// work at a time. Each round polls
//   - the descriptors given to register_fd (a Unix listener registers its socket and serves
//     each connection inline from its callback),
//   - the signalfd of the handled signals (see Signals.h), so a signal, SIGCHLD included
//     (which runs the child-exit handler), is delivered here,
//   - a wake descriptor for wakeup() and stop(),
// with a time-out that ends at the earliest Timer deadline (TimerMgr has no thread of its
// own in such a process; IntervalTimers arm Timers), then runs what is ready: descriptor
// callbacks, then signals, then due timers. Callbacks and signal handlers run as units of
// work, with thread control and the configuration lock shared; the loop holds neither while
// it waits in poll.
//
// A callback may register or unregister any descriptor, itself included; a descriptor
// unregistered during a round is not called in that round any more. A descriptor closed
// while still registered (poll reports it invalid) is dropped with a log line, rather than
// making every later poll return at once.
//
// Thread safety: register_fd, unregister_fd, wakeup and stop are thread-safe (stop and
// wakeup are also async-signal-safe); dispatcher and runOnce are run by one thread at a time.
#ifndef QV_THREAD_SINGLETHREAD_H
#define QV_THREAD_SINGLETHREAD_H

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <map>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class SingleThread {
 public:
  // Runs on the dispatcher's thread with the descriptor it was registered for.
  using FdCallback = void (*)(int fd, void* arg);

  SingleThread();
  // Closes its own descriptors (not the registered ones).
  ~SingleThread();

  // The process's dispatcher.
  static SingleThread& process();

  // Calls cb(fd, arg) whenever fd is ready for events (POLLIN by default), has hung up or
  // failed. One callback per descriptor: registering again replaces it. 0; -1 for a negative
  // fd or a null callback.
  int register_fd(int fd, FdCallback cb, void* arg, short events = POLLIN);
  // 1 removed, 0 when fd was not registered.
  int unregister_fd(int fd);
  int registered() const;

  // Opens the signalfd of the handled signals (blocking them in the caller, which in a
  // single-threaded program is every thread). 1 opened, 0 already open, -errno on failure.
  // dispatcher() calls it; runOnce() alone does not.
  int enableSignals();

  // Runs rounds until stop(). 0 after stop(); -errno when the loop cannot go on (poll
  // failed, or signals could not be enabled).
  int dispatcher();
  // One round: waits up to maxWaitMs (-1 = no limit; cut short at the next timer
  // deadline, a ready descriptor, a signal, wakeup() or stop()), then runs what is ready.
  // Returns how many callbacks, signals and timer posts ran, or -errno when poll failed.
  int runOnce(int64_t maxWaitMs);

  // Makes dispatcher() return after the round in progress (or at once, when it is called
  // before dispatcher() runs). Each dispatcher() return consumes one stop.
  void stop();
  // Ends the current wait early, so the next round re-reads timers and registrations.
  void wakeup();

  SingleThread(const SingleThread&) = delete;
  SingleThread& operator=(const SingleThread&) = delete;

 private:
  struct Entry {
    FdCallback cb;
    void* arg;
    short events;
    uint64_t serial;  // tells a replaced registration from the one that was polled
  };
  static void wakeHook(void* self);
  void drainWake();
  int runFd(int fd, uint64_t serial, short revents);

  const int wakeFd_;   // eventfd; constant after construction
  int signalFd_ = -1;  // owned by the dispatching thread
  std::atomic<bool> stopRequested_{false};

  mutable Mutex mu_;
  std::map<int, Entry> fds_ GUARDED_BY(mu_);
  uint64_t nextSerial_ GUARDED_BY(mu_) = 1;
};

#endif

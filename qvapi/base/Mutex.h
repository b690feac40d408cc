// A mutex the compiler's thread-safety analysis understands, its scoped holder and a condition
// variable that waits on it.
//
// libstdc++'s std::mutex carries no annotations, so GUARDED_BY(a std::mutex) checks nothing:
// members guarded by a lock use Mutex, and code takes it with MutexLock:
//
//   Mutex mu_;
//   int count_ GUARDED_BY(mu_);
//   void add() EXCLUDES(mu_) { MutexLock l(mu_); ++count_; }
//
// A function that needs the lock held says REQUIRES(mu_); one that takes it says EXCLUDES(mu_).
// Under clang with -Wthread-safety a use outside the lock is an error; other compilers see
// plain std::mutex code.
//
// Thread safety: thread-safe (these are the locks).
#ifndef QV_BASE_MUTEX_H
#define QV_BASE_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "qvapi/base/Clock.h"
#include "qvapi/base/ThreadAnnotations.h"

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds the lock where it cannot see it (a callback invoked
  // under the lock through a pointer, say). Checks nothing at run time.
  void assertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for its scope. unlock()/lock() let a scope drop the lock for a while (a call
// out, a wait done by hand); the destructor releases only what is held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  void unlock() RELEASE() {
    mu_.unlock();
    held_ = false;
  }
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A condition variable over a Mutex. Every wait needs the mutex held and returns with it held.
//
// The waits carry no REQUIRES: the analysis cannot tell that the mutex this CondVar was built
// with is the one the caller names, so it would flag every correct wait. A predicate that reads
// guarded members says so itself, [&]() REQUIRES(mu_) { ... }; the waits call it unchecked.
class CondVar {
 public:
  explicit CondVar(Mutex* mu) : mu_(mu) {}
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void wait() {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    cv_.wait(l);
    l.release();
  }
  // Waits until pred() holds. pred runs with the mutex held; a pred that reads guarded members
  // says REQUIRES(that mutex), and is not checked here, where the analysis cannot name it.
  template <class Pred>
  void wait(Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred()) wait();
  }
  // Waits for a signal or the deadline; true when signalled (or spuriously woken) before it.
  template <class Clock, class Duration>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    const bool woken = cv_.wait_until(l, deadline) == std::cv_status::no_timeout;
    l.release();
    return woken;
  }
  // Waits until pred() holds or the deadline passes; returns pred()'s last value.
  template <class Clock, class Duration, class Pred>
  bool waitUntil(const std::chrono::time_point<Clock, Duration>& deadline, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    while (!pred())
      if (!waitUntil(deadline)) return pred();
    return true;
  }
  template <class Rep, class Period>
  bool waitFor(const std::chrono::duration<Rep, Period>& d) {
    return waitUntil(std::chrono::steady_clock::now() + d);
  }
  template <class Rep, class Period, class Pred>
  bool waitFor(const std::chrono::duration<Rep, Period>& d, Pred pred) {
    return waitUntil(std::chrono::steady_clock::now() + d, pred);
  }
  // Waits through the injectable clock (a ManualClock's advance() wakes it) until pred() holds
  // or the clock's monotonic time reaches deadlineMs (< 0: no deadline); returns pred()'s last
  // value.
  template <class Pred>
  bool waitUntilMs(::Clock& clock, int64_t deadlineMs, Pred pred) NO_THREAD_SAFETY_ANALYSIS {
    std::unique_lock<std::mutex> l(mu_->mu_, std::adopt_lock);
    const bool met = clock.waitUntil(l, cv_, deadlineMs, [&pred]() NO_THREAD_SAFETY_ANALYSIS { return pred(); });
    l.release();
    return met;
  }

  void signal() { cv_.notify_one(); }
  void signalAll() { cv_.notify_all(); }

 private:
  Mutex* const mu_;
  std::condition_variable cv_;
};

#endif

// A periodic action on its own thread.
//
// Subclasses override IntervalAction(); the timer calls it every interval (milliseconds of
// the installed Clock, counted from the end of the previous action) with thread control
// and the configuration lock held shared. The thread is made at the first non-zero
// interval; update_interval(0) idles it, wakeup() runs the action at once (when the
// interval is not 0). With lock_needed() 1 the action runs holding the
// "interval timer synch" lock, which it may hand back early with post_ready().
//
// In a single-threaded process (Thread::singleThreaded(), where Thread::start makes no
// thread) the timer makes no thread either: it arms a Timer that the SingleThread
// dispatcher fires, and the action runs on the dispatcher's thread, with the same interval,
// wakeup and idle rules.
//
// A subclass destructor must call stop() first, so the thread never runs an action of a
// half-destroyed object. A timer must not be destroyed by its own action (fatal).
//
// Thread safety: thread-safe.
#ifndef QV_THREAD_INTERVALTIMER_H
#define QV_THREAD_INTERVALTIMER_H

#include <cstdint>
#include <thread>

#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/base/ThreadAnnotations.h"

class IntervalTimer : public SynchronizationEvent {
 public:
  IntervalTimer() = default;
  ~IntervalTimer() override;

  // Releases the "interval timer synch" lock when the action holds it. Returns 0.
  int post_ready() override;
  // Sets the interval in ms (0 = idle); a waiting timer restarts its wait from now.
  virtual int update_interval(int64_t ms);
  virtual int lock_needed() { return 0; }
  virtual void IntervalAction() {}

  // Runs the action now, without waiting for the interval.
  void wakeup();
  // Waits until no action runs. From the timer's own action it logs and returns at once
  // (waiting there would never end).
  void wait_till_inactive();
  // Idles the timer, waits for a running action and ends the thread. Idempotent.
  void stop();

  int64_t interval() const;
  // Actions run so far.
  int64_t actions() const;

  IntervalTimer(const IntervalTimer&) = delete;
  IntervalTimer& operator=(const IntervalTimer&) = delete;

 private:
  // Posted by the dispatcher-driven Timer: runs one round of the action.
  class Tick : public SynchronizationEvent {
   public:
    explicit Tick(IntervalTimer* owner) : owner_(owner) {}
    int post_ready() override;

   private:
    IntervalTimer* owner_;
  };

  void run();
  void runAction();
  void tick();
  // Re-arms (or cancels, for interval 0 or a stopped timer) the driven Timer. Called
  // without mu_: the Timer's manager may wait for a post that needs mu_.
  void rearmDriven(bool now);

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  int64_t interval_ GUARDED_BY(mu_) = 0;
  int64_t since_ GUARDED_BY(mu_) = 0;  // monotonic ms the current interval counts from
  unsigned changes_ GUARDED_BY(mu_) = 0;
  bool wake_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  bool active_ GUARDED_BY(mu_) = false;
  int64_t actions_ GUARDED_BY(mu_) = 0;
  std::thread thread_ GUARDED_BY(mu_);
  std::thread::id threadId_ GUARDED_BY(mu_);
  bool driven_ GUARDED_BY(mu_) = false;           // dispatcher-driven, no thread
  std::thread::id actionThread_ GUARDED_BY(mu_);  // runs the driven action while active_

  Semaphore synch_{1, 0};   // the "interval timer synch" lock
  bool synchHeld_ = false;  // touched only by the timer thread and post_ready from it

  // Declared after tick_ so the Timer is cancelled before the event it posts goes.
  Tick tick_{this};
  Timer driveTimer_;  // driven mode only; armed and cancelled without mu_
};

#endif

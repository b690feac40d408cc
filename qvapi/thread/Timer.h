// One-shot timers and the clock sleeps.
//
// A Timer armed with enable(ms, event) posts event->post_ready() once, ms milliseconds of
// the installed Clock later, unless cancelled first. All armed timers of the process share
// one TimerMgr thread that sleeps until the earliest deadline.
//
// Thread safety: Timer needs external locking (one owner arms and cancels it); cancel()
// returns only after any post of this timer in flight has finished, so the owner may then
// destroy the event. TimerMgr and the static calls are thread-safe.
#ifndef QV_THREAD_TIMER_H
#define QV_THREAD_TIMER_H

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "qvapi/thread/Semaphore.h"

class Timer {
 public:
  Timer() = default;
  ~Timer();

  // Arms the timer (re-arming cancels the previous arming). 1 armed; 0 when ms <= 0 (nothing
  // to wait for: the caller goes on at once); -1 without an event.
  int enable(int64_t ms, SynchronizationEvent* event);
  // 1 when an arming was cancelled, 0 when none was pending.
  int cancel();
  // Stops the countdown keeping what is left: 1 when it was running, 0 otherwise.
  int suspend();
  // Restarts a suspended countdown: 1 re-armed, 0 when not suspended.
  int resume();
  // Milliseconds until expiry; 0 when not armed.
  int64_t get_remaining_time() const;
  // Moves the deadline by s seconds (negative: sooner). 1 when armed or suspended, else 0.
  int adjust(int s);
  bool isArmed() const;

  // Waits ms milliseconds of clock time with thread control dropped and shared
  // configuration holds lent back.
  static void delay(int64_t ms);
  static void selectDelay(int64_t ms);

  // The cached time of day, and its refresh from the clock.
  static struct timeval tod();
  static void refetchTod();

  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  friend class TimerMgr;
  SynchronizationEvent* event_ = nullptr;
  int64_t deadline_ = -1;    // monotonic ms while armed, guarded by the manager's lock
  int64_t suspended_ = -1;   // remaining ms while suspended
};

// Thread safety: thread-safe.
class TimerMgr {
 public:
  static TimerMgr& instance();

  // Stops the manager's thread and drops every arming; the next enable starts it again.
  // Tests call it before they replace the clock.
  void stop();

 private:
  friend class Timer;
  TimerMgr() = default;
  int arm(Timer* t, int64_t deadline, SynchronizationEvent* ev);
  int disarm(Timer* t);
  int64_t deadlineOf(const Timer* t) const;
  void run();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::pair<int64_t, Timer*>> heap_;  // guarded by mu_: (deadline, timer)
  std::thread thread_;                          // guarded by mu_
  bool running_ = false;                        // guarded by mu_
  bool stopping_ = false;                       // guarded by mu_
  unsigned changes_ = 0;                        // guarded by mu_
};

#endif

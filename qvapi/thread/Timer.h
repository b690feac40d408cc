// One-shot timers and the clock sleeps.
//
// A Timer armed with enable(ms, event) posts event->post_ready() once, ms milliseconds of
// the installed Clock later, unless cancelled first. All armed timers of the process share
// one TimerMgr thread that sleeps until the earliest deadline. In a single-threaded process
// (Thread::singleThreaded()) there is no such thread: the SingleThread dispatcher asks the
// manager for the next deadline and fires what is due (runDue) on its own thread.
//
// Thread safety: Timer needs external locking (one owner arms and cancels it); cancel()
// returns only after any post of this timer in flight has finished, so the owner may then
// destroy the event. TimerMgr and the static calls are thread-safe.
#ifndef QV_THREAD_TIMER_H
#define QV_THREAD_TIMER_H

#include <sys/time.h>

#include <cstdint>
#include <set>
#include <thread>
#include <utility>

#include "qvapi/base/Mutex.h"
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
  // Stops the countdown keeping what is left. 3 when it was running and is now suspended,
  // with *secondsUsed (when not null) = whole seconds of the timer's time used so far (run
  // time since enable, not counting suspended stretches); 0 when it was not running.
  int suspend(int* secondsUsed = nullptr);
  // Restarts a suspended countdown. 1 when resumed, with *seconds (when not null) = whole
  // seconds used before the resume, so limit - seconds is what is left of a limit (adjust
  // moves the deadline, not the time used); 0 when it was not suspended. A countdown that
  // adjust() brought to 0 while suspended expires at once.
  int resume(int* seconds = nullptr);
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
  friend class IntervalTimer;
  // Arms for an absolute monotonic deadline (may be now or past: fires at the next round).
  int armAt(int64_t deadlineMs, SynchronizationEvent* event);
  int64_t usedMs() const;

  SynchronizationEvent* event_ = nullptr;
  int64_t deadline_ = -1;   // monotonic ms while armed, guarded by the manager's lock
  int64_t suspended_ = -1;  // remaining ms while suspended
  int64_t usedBefore_ = 0;  // ms run in earlier stretches of this arming (before a suspend)
  int64_t runSince_ = -1;   // monotonic ms the current stretch started; -1 while not running
};

// Thread safety: thread-safe.
class TimerMgr {
 public:
  static TimerMgr& instance();

  // Stops the manager's thread and drops every arming; the next enable starts it again.
  // Tests call it before they replace the clock.
  void stop();

  // The single-threaded drive (no manager thread). nextDeadline(): the earliest armed
  // deadline in monotonic ms, -1 when nothing is armed. runDue(): posts every timer whose
  // deadline has passed, earliest first, outside the manager's lock (a post may arm or
  // cancel timers); returns how many it posted. One thread drives at a time.
  int64_t nextDeadline() const;
  int runDue();
  // Called (with arg) after every arming or cancel while no manager thread runs, so a
  // dispatcher waiting in poll() re-reads nextDeadline(). null = none. The hook must not
  // block and must not call back into the manager.
  using WakeHook = void (*)(void* arg);
  void setWakeHook(WakeHook hook, void* arg);

 private:
  friend class Timer;
  TimerMgr() = default;
  int arm(Timer* t, int64_t deadline, SynchronizationEvent* ev);
  int disarm(Timer* t);
  int64_t deadlineOf(const Timer* t) const;
  void run();

  mutable Mutex mu_;
  CondVar cv_{&mu_};
  std::set<std::pair<int64_t, Timer*>> heap_ GUARDED_BY(mu_);  // (deadline, timer)
  std::thread thread_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  unsigned changes_ GUARDED_BY(mu_) = 0;
  // The timer runDue() is posting right now, and the thread posting it: cancel() from any
  // other thread waits for that post to finish.
  const Timer* firing_ GUARDED_BY(mu_) = nullptr;
  std::thread::id firingThread_ GUARDED_BY(mu_);
  CondVar fired_{&mu_};  // a post runDue() made finished
  WakeHook wake_ GUARDED_BY(mu_) = nullptr;
  void* wakeArg_ GUARDED_BY(mu_) = nullptr;
};

#endif

// The injectable clock. Every "now", every timer and every timed wait in the system goes
// through Clock::get(), so tests can install a ManualClock and drive time by hand.
//
// Thread safety: both clocks are thread-safe. Clock::install() must run before any thread
// that uses the clock starts (normally at the top of main or of a test).
#ifndef QV_BASE_CLOCK_H
#define QV_BASE_CLOCK_H

#include <sys/time.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct QvTime {
  int64_t sec;
  int64_t usec;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time.
  virtual QvTime now() const = 0;
  // Milliseconds on a clock that never goes back; only differences mean anything.
  virtual int64_t monotonicMs() const = 0;

  // Waits on cv (lock held on entry and on return) until pred() holds or the monotonic
  // clock reaches deadlineMs. Returns pred()'s last value. deadlineMs < 0 = no deadline.
  virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadlineMs,
                         const std::function<bool()>& pred) = 0;
  // Waits for ms milliseconds of this clock's time.
  virtual void sleepFor(int64_t ms) = 0;

  // The clock in use; a SystemClock until install() says otherwise.
  static Clock& get();
  // Replaces the clock in use (not owned; must outlive every user). null = the system clock.
  static void install(Clock* clock);
};

class SystemClock : public Clock {
 public:
  QvTime now() const override;
  int64_t monotonicMs() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override;
  void sleepFor(int64_t ms) override;
};

// A clock for tests: time stands still until advance() moves it, which wakes every waiter
// so it re-checks its deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startSec = 1700000000);
  ~ManualClock() override;
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  QvTime now() const override;
  int64_t monotonicMs() const override;
  bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadlineMs,
                 const std::function<bool()>& pred) override;
  void sleepFor(int64_t ms) override;

  void advance(int64_t ms);
  // Threads now blocked in waitUntil with a deadline, or in sleepFor: tests wait for this to
  // reach a count before they advance, so no tick is lost to a thread not yet waiting.
  int waiters() const;
  // Blocks (real time, up to timeoutMs) until waiters() >= n; returns whether it got there.
  bool awaitWaiters(int n, int64_t timeoutMs = 10000) const;

 private:
  // Its time and waiters, locked apart from the callers' locks. Kept in Clock.cpp: this header
  // sits below the annotated Mutex, whose CondVar waits through a Clock.
  struct State;
  const std::unique_ptr<State> st_;
};

// The current time in seconds and as a timeval, through the installed clock.
time_t qv_time();
int qv_timeofday(struct timeval* tv);

#endif

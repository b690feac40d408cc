#include "qvapi/base/Clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {
// The system clock is never destroyed: timer and queue threads may still read the time while
// the process runs its exit handlers, after static objects would have gone.
SystemClock* systemClock() {
  static SystemClock* c = new SystemClock;
  return c;
}
std::atomic<Clock*> g_clock{nullptr};  // null = the system clock
}  // namespace

Clock& Clock::get() {
  Clock* c = g_clock.load(std::memory_order_acquire);
  return c ? *c : *systemClock();
}

void Clock::install(Clock* clock) { g_clock.store(clock, std::memory_order_release); }

QvTime SystemClock::now() const {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return QvTime{ts.tv_sec, ts.tv_nsec / 1000};
}

int64_t SystemClock::monotonicMs() const {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadlineMs,
                            const std::function<bool()>& pred) {
  if (deadlineMs < 0) {
    cv.wait(lock, pred);
    return true;
  }
  while (!pred()) {
    int64_t left = deadlineMs - monotonicMs();
    if (left <= 0) return pred();
    cv.wait_for(lock, std::chrono::milliseconds(left));
  }
  return true;
}

void SystemClock::sleepFor(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

ManualClock::ManualClock(int64_t startSec) : ms_(startSec * 1000) {}

QvTime ManualClock::now() const {
  std::lock_guard<std::mutex> g(mu_);
  return QvTime{ms_ / 1000, (ms_ % 1000) * 1000};
}

int64_t ManualClock::monotonicMs() const {
  std::lock_guard<std::mutex> g(mu_);
  return ms_;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadlineMs,
                            const std::function<bool()>& pred) {
  if (deadlineMs < 0) {
    cv.wait(lock, pred);
    return true;
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    cvs_.insert(&cv);
    ++waiters_;
    changed_.notify_all();
  }
  bool ok;
  for (;;) {
    if ((ok = pred())) break;
    if (monotonicMs() >= deadlineMs) {
      ok = pred();
      break;
    }
    // advance() notifies cv without holding the caller's lock, so a notification can fall
    // between our check and the wait: the short real-time bound makes that harmless.
    cv.wait_for(lock, std::chrono::milliseconds(2));
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    cvs_.erase(cvs_.find(&cv));
    --waiters_;
    changed_.notify_all();
  }
  return ok;
}

void ManualClock::sleepFor(int64_t ms) {
  std::unique_lock<std::mutex> l(mu_);
  int64_t until = ms_ + (ms > 0 ? ms : 0);
  ++waiters_;
  changed_.notify_all();
  changed_.wait(l, [&] { return ms_ >= until; });
  --waiters_;
  changed_.notify_all();
}

void ManualClock::advance(int64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  ms_ += ms;
  for (auto* cv : cvs_) cv->notify_all();
  changed_.notify_all();
}

int ManualClock::waiters() const {
  std::lock_guard<std::mutex> g(mu_);
  return waiters_;
}

bool ManualClock::awaitWaiters(int n, int64_t timeoutMs) const {
  std::unique_lock<std::mutex> l(mu_);
  return changed_.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return waiters_ >= n; });
}

time_t qv_time() { return static_cast<time_t>(Clock::get().now().sec); }

int qv_timeofday(struct timeval* tv) {
  QvTime t = Clock::get().now();
  tv->tv_sec = t.sec;
  tv->tv_usec = t.usec;
  return 0;
}

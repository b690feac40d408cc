#include "qvapi/base/Clock.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "qvapi/base/Mutex.h"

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
  // At most a day a wait: the condition variable adds the wait to its clock's nanoseconds,
  // and a deadline centuries away (a date from a peer, say) overflowed them into the past,
  // so every wait returned at once and the waiter spun, holding the lock between turns.
  constexpr int64_t kLongestWaitMs = 24 * 3600 * 1000;
  while (!pred()) {
    int64_t left = deadlineMs - monotonicMs();
    if (left <= 0) return pred();
    cv.wait_for(lock, std::chrono::milliseconds(std::min(left, kLongestWaitMs)));
  }
  return true;
}

void SystemClock::sleepFor(int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

struct ManualClock::State {
  explicit State(int64_t startMs) : ms(startMs) {}

  Mutex mu;
  CondVar changed{&mu};                                        // time moved, or the waiter set changed
  int64_t ms GUARDED_BY(mu);                                   // ms since the epoch
  std::multiset<std::condition_variable*> cvs GUARDED_BY(mu);  // the callers' waits to wake
  int waiters GUARDED_BY(mu) = 0;
};

ManualClock::ManualClock(int64_t startSec) : st_(std::make_unique<State>(startSec * 1000)) {}

ManualClock::~ManualClock() = default;

QvTime ManualClock::now() const {
  MutexLock l(st_->mu);
  return QvTime{st_->ms / 1000, (st_->ms % 1000) * 1000};
}

int64_t ManualClock::monotonicMs() const {
  MutexLock l(st_->mu);
  return st_->ms;
}

bool ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadlineMs,
                            const std::function<bool()>& pred) {
  if (deadlineMs < 0) {
    cv.wait(lock, pred);
    return true;
  }
  {
    MutexLock l(st_->mu);
    st_->cvs.insert(&cv);
    ++st_->waiters;
    st_->changed.signalAll();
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
    MutexLock l(st_->mu);
    st_->cvs.erase(st_->cvs.find(&cv));
    --st_->waiters;
    st_->changed.signalAll();
  }
  return ok;
}

void ManualClock::sleepFor(int64_t ms) {
  State& st = *st_;
  MutexLock l(st.mu);
  const int64_t until = st.ms + (ms > 0 ? ms : 0);
  ++st.waiters;
  st.changed.signalAll();
  st.changed.wait([&st, until]() REQUIRES(st.mu) { return st.ms >= until; });
  --st.waiters;
  st.changed.signalAll();
}

void ManualClock::advance(int64_t ms) {
  MutexLock l(st_->mu);
  st_->ms += ms;
  for (auto* cv : st_->cvs) cv->notify_all();
  st_->changed.signalAll();
}

int ManualClock::waiters() const {
  MutexLock l(st_->mu);
  return st_->waiters;
}

bool ManualClock::awaitWaiters(int n, int64_t timeoutMs) const {
  State& st = *st_;
  MutexLock l(st.mu);
  return st.changed.waitFor(std::chrono::milliseconds(timeoutMs),
                            [&st, n]() REQUIRES(st.mu) { return st.waiters >= n; });
}

time_t qv_time() { return static_cast<time_t>(Clock::get().now().sec); }

int qv_timeofday(struct timeval* tv) {
  QvTime t = Clock::get().now();
  tv->tv_sec = t.sec;
  tv->tv_usec = t.usec;
  return 0;
}

#include "qvapi/thread/Timer.h"

#include "qvapi/base/Clock.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {
std::mutex g_todMu;
struct timeval g_tod = {0, 0};  // guarded by g_todMu
}  // namespace

TimerMgr& TimerMgr::instance() {
  static TimerMgr* mgr = new TimerMgr;  // lives until exit: timers may fire during teardown
  return *mgr;
}

int TimerMgr::arm(Timer* t, int64_t deadline, SynchronizationEvent* ev) {
  std::lock_guard<std::mutex> lk(mu_);
  if (t->deadline_ >= 0) heap_.erase({t->deadline_, t});
  t->deadline_ = deadline;
  t->event_ = ev;
  heap_.insert({deadline, t});
  ++changes_;
  if (!running_) {
    running_ = true;
    stopping_ = false;
    thread_ = std::thread([this] { run(); });
  }
  cv_.notify_all();
  return 1;
}

int TimerMgr::disarm(Timer* t) {
  // Posts happen under mu_, so once we hold it no post of t is in flight.
  std::lock_guard<std::mutex> lk(mu_);
  if (t->deadline_ < 0) return 0;
  heap_.erase({t->deadline_, t});
  t->deadline_ = -1;
  ++changes_;
  cv_.notify_all();
  return 1;
}

int64_t TimerMgr::deadlineOf(const Timer* t) const {
  std::lock_guard<std::mutex> lk(mu_);
  return t->deadline_;
}

void TimerMgr::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stopping_) {
    Clock& clock = Clock::get();
    int64_t now = clock.monotonicMs();
    while (!heap_.empty() && heap_.begin()->first <= now) {
      Timer* t = heap_.begin()->second;
      heap_.erase(heap_.begin());
      t->deadline_ = -1;
      // Posting under mu_ makes cancel() wait for it; post_ready never takes mu_.
      if (t->event_ != nullptr) t->event_->post_ready();
    }
    unsigned seen = changes_;
    int64_t deadline = heap_.empty() ? -1 : heap_.begin()->first;
    clock.waitUntil(lk, cv_, deadline, [&] { return stopping_ || changes_ != seen; });
  }
}

void TimerMgr::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (!running_) return;
    stopping_ = true;
    for (auto& e : heap_) e.second->deadline_ = -1;
    heap_.clear();
    cv_.notify_all();
    t = std::move(thread_);
    running_ = false;
  }
  t.join();
}

Timer::~Timer() { cancel(); }

int Timer::enable(int64_t ms, SynchronizationEvent* event) {
  if (event == nullptr) return -1;
  suspended_ = -1;
  if (ms <= 0) {
    cancel();
    return 0;
  }
  return TimerMgr::instance().arm(this, Clock::get().monotonicMs() + ms, event);
}

int Timer::cancel() {
  suspended_ = -1;
  return TimerMgr::instance().disarm(this);
}

int Timer::suspend() {
  int64_t left = get_remaining_time();
  if (TimerMgr::instance().disarm(this) == 0) return 0;
  suspended_ = left;
  return 1;
}

int Timer::resume() {
  if (suspended_ < 0) return 0;
  int64_t left = suspended_;
  suspended_ = -1;
  if (left <= 0) {
    // Its time ran out while suspended: post now rather than lose the expiry.
    if (event_ != nullptr) event_->post_ready();
    return 1;
  }
  return TimerMgr::instance().arm(this, Clock::get().monotonicMs() + left, event_);
}

int64_t Timer::get_remaining_time() const {
  if (suspended_ >= 0) return suspended_;
  int64_t d = TimerMgr::instance().deadlineOf(this);
  if (d < 0) return 0;
  int64_t left = d - Clock::get().monotonicMs();
  return left > 0 ? left : 0;
}

int Timer::adjust(int s) {
  if (suspended_ >= 0) {
    suspended_ += int64_t{s} * 1000;
    if (suspended_ < 0) suspended_ = 0;
    return 1;
  }
  int64_t d = TimerMgr::instance().deadlineOf(this);
  if (d < 0) return 0;
  return TimerMgr::instance().arm(this, d + int64_t{s} * 1000, event_);
}

bool Timer::isArmed() const { return TimerMgr::instance().deadlineOf(this) >= 0; }

void Timer::delay(int64_t ms) {
  ThreadControlReleaser control;
  ConfigHoldReleaser config;
  Clock::get().sleepFor(ms);
}

void Timer::selectDelay(int64_t ms) { delay(ms); }

struct timeval Timer::tod() {
  std::lock_guard<std::mutex> lk(g_todMu);
  return g_tod;
}

void Timer::refetchTod() {
  struct timeval tv;
  qv_timeofday(&tv);
  std::lock_guard<std::mutex> lk(g_todMu);
  g_tod = tv;
}

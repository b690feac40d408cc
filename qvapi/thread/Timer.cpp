#include "qvapi/thread/Timer.h"

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {
Mutex g_todMu;
struct timeval g_tod GUARDED_BY(g_todMu) = {0, 0};
}  // namespace

TimerMgr& TimerMgr::instance() {
  static TimerMgr* mgr = new TimerMgr;  // lives until exit: timers may fire during teardown
  return *mgr;
}

int TimerMgr::arm(Timer* t, int64_t deadline, SynchronizationEvent* ev) {
  WakeHook hook = nullptr;
  void* hookArg = nullptr;
  {
    MutexLock lk(mu_);
    if (t->deadline_ >= 0) heap_.erase({t->deadline_, t});
    t->deadline_ = deadline;
    t->event_ = ev;
    heap_.insert({deadline, t});
    ++changes_;
    if (!running_ && !Thread::singleThreaded()) {
      running_ = true;
      stopping_ = false;
      thread_ = std::thread([this] { run(); });
    }
    cv_.signalAll();
    if (!running_) {
      hook = wake_;
      hookArg = wakeArg_;
    }
  }
  if (hook != nullptr) hook(hookArg);
  return 1;
}

int TimerMgr::disarm(Timer* t) {
  WakeHook hook = nullptr;
  void* hookArg = nullptr;
  {
    // The manager thread posts under mu_, so once we hold it no post of t is in flight
    // there. runDue posts outside mu_ and marks the timer it is posting: wait for that post
    // unless it is this very thread's (a post that cancels its own timer).
    MutexLock lk(mu_);
    while (firing_ == t && firingThread_ != std::this_thread::get_id()) fired_.wait();
    if (t->deadline_ < 0) return 0;
    heap_.erase({t->deadline_, t});
    t->deadline_ = -1;
    ++changes_;
    cv_.signalAll();
    if (!running_) {
      hook = wake_;
      hookArg = wakeArg_;
    }
  }
  if (hook != nullptr) hook(hookArg);
  return 1;
}

int64_t TimerMgr::deadlineOf(const Timer* t) const {
  MutexLock lk(mu_);
  return t->deadline_;
}

void TimerMgr::run() {
  MutexLock lk(mu_);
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
    cv_.waitUntilMs(clock, deadline, [&]() REQUIRES(mu_) { return stopping_ || changes_ != seen; });
  }
}

void TimerMgr::stop() {
  std::thread t;
  {
    MutexLock lk(mu_);
    for (auto& e : heap_) e.second->deadline_ = -1;
    heap_.clear();
    ++changes_;
    if (!running_) return;
    stopping_ = true;
    cv_.signalAll();
    t = std::move(thread_);
    running_ = false;
  }
  t.join();
}

int64_t TimerMgr::nextDeadline() const {
  MutexLock lk(mu_);
  return heap_.empty() ? -1 : heap_.begin()->first;
}

int TimerMgr::runDue() {
  int posted = 0;
  MutexLock lk(mu_);
  for (;;) {
    int64_t now = Clock::get().monotonicMs();
    if (heap_.empty() || heap_.begin()->first > now) break;
    Timer* t = heap_.begin()->second;
    heap_.erase(heap_.begin());
    t->deadline_ = -1;
    SynchronizationEvent* ev = t->event_;
    firing_ = t;
    firingThread_ = std::this_thread::get_id();
    lk.unlock();
    // Outside mu_: the post may run an interval action that arms or cancels timers. The
    // heap is read afresh after it, so a timer cancelled by the post is not posted.
    if (ev != nullptr) ev->post_ready();
    lk.lock();
    firing_ = nullptr;
    fired_.signalAll();
    ++posted;
  }
  return posted;
}

void TimerMgr::setWakeHook(WakeHook hook, void* arg) {
  MutexLock lk(mu_);
  wake_ = hook;
  wakeArg_ = arg;
}

Timer::~Timer() { cancel(); }

int Timer::enable(int64_t ms, SynchronizationEvent* event) {
  if (event == nullptr) return -1;
  if (ms <= 0) {
    cancel();
    return 0;
  }
  return armAt(Clock::get().monotonicMs() + ms, event);
}

int Timer::armAt(int64_t deadlineMs, SynchronizationEvent* event) {
  if (event == nullptr) return -1;
  suspended_ = -1;
  usedBefore_ = 0;
  runSince_ = Clock::get().monotonicMs();
  return TimerMgr::instance().arm(this, deadlineMs, event);
}

int Timer::cancel() {
  suspended_ = -1;
  usedBefore_ = 0;
  runSince_ = -1;
  return TimerMgr::instance().disarm(this);
}

int64_t Timer::usedMs() const {
  int64_t used = usedBefore_;
  if (runSince_ >= 0) used += Clock::get().monotonicMs() - runSince_;
  return used;
}

int Timer::suspend(int* secondsUsed) {
  int64_t deadline = TimerMgr::instance().deadlineOf(this);
  if (deadline < 0) return 0;
  int64_t now = Clock::get().monotonicMs();
  // Fails when the timer expired since we looked: it is then no longer running.
  if (TimerMgr::instance().disarm(this) == 0) return 0;
  suspended_ = deadline > now ? deadline - now : 0;
  if (runSince_ >= 0) usedBefore_ += now - runSince_;
  runSince_ = -1;
  if (secondsUsed != nullptr) *secondsUsed = static_cast<int>(usedBefore_ / 1000);
  return 3;
}

int Timer::resume(int* seconds) {
  if (suspended_ < 0) return 0;
  int64_t left = suspended_;
  suspended_ = -1;
  if (seconds != nullptr) *seconds = static_cast<int>(usedBefore_ / 1000);
  int64_t now = Clock::get().monotonicMs();
  runSince_ = now;
  // A countdown with nothing left expires at once (through the manager, like any expiry)
  // rather than being lost.
  TimerMgr::instance().arm(this, now + left, event_);
  return 1;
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
  MutexLock lk(g_todMu);
  return g_tod;
}

void Timer::refetchTod() {
  struct timeval tv;
  qv_timeofday(&tv);
  MutexLock lk(g_todMu);
  g_tod = tv;
}

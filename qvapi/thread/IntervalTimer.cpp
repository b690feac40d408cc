#include "qvapi/thread/IntervalTimer.h"

#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {
const char* const kSynch = "interval timer synch";
}

IntervalTimer::~IntervalTimer() {
  {
    MutexLock lk(mu_);
    // The thread would return into a destroyed object.
    bool own = (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) ||
               (driven_ && active_ && actionThread_ == std::this_thread::get_id());
    if (own) {
      qvexcept("IntervalTimer destroyed by its own action", __FILE__, __LINE__);
    }
  }
  stop();
  if (synchHeld_) {
    synchHeld_ = false;
    qv_lock_release(synch_, kSynch, __PRETTY_FUNCTION__);
  }
}

// The synch lock's hold is what synchHeld_ says, not a scope: runAction takes it, and the action
// may give it back early through post_ready(), so the analysis cannot pair the two.
int IntervalTimer::post_ready() NO_THREAD_SAFETY_ANALYSIS {
  if (synchHeld_) {
    synchHeld_ = false;
    qv_lock_release(synch_, kSynch, __PRETTY_FUNCTION__);
  }
  return 0;
}

int IntervalTimer::update_interval(int64_t ms) {
  if (ms < 0) ms = 0;
  // Longer than any interval a configuration can name (seconds in an int), and short enough
  // that an expiry computed from it cannot overflow; a queue whose due time is further away
  // finds nothing due when the timer goes off, and sets it again.
  constexpr int64_t kLongestIntervalMs = int64_t{100} * 366 * 24 * 3600 * 1000;
  if (ms > kLongestIntervalMs) ms = kLongestIntervalMs;
  bool driven;
  {
    MutexLock lk(mu_);
    interval_ = ms;
    since_ = Clock::get().monotonicMs();
    ++changes_;
    if (ms > 0 && !thread_.joinable() && !driven_ && !stop_) {
      if (Thread::singleThreaded()) {
        driven_ = true;  // as Thread::start would refuse: the dispatcher drives us
      } else {
        thread_ = std::thread([this] { run(); });
        threadId_ = thread_.get_id();
      }
    }
    cv_.signalAll();
    driven = driven_;
  }
  if (driven) rearmDriven(false);
  return 0;
}

void IntervalTimer::wakeup() {
  bool driven;
  {
    MutexLock lk(mu_);
    wake_ = true;
    cv_.signalAll();
    driven = driven_;
  }
  if (driven) rearmDriven(true);
}

void IntervalTimer::rearmDriven(bool now) {
  int64_t interval;
  {
    MutexLock lk(mu_);
    interval = stop_ ? 0 : interval_;
    if (interval == 0) wake_ = false;  // an idle timer ignores wakeups
  }
  if (interval == 0) {
    driveTimer_.cancel();
    return;
  }
  int64_t at = Clock::get().monotonicMs() + (now ? 0 : interval);
  driveTimer_.armAt(at, &tick_);
}

int IntervalTimer::Tick::post_ready() {
  owner_->tick();
  return 0;
}

void IntervalTimer::tick() {
  {
    MutexLock lk(mu_);
    if (stop_ || interval_ == 0) return;
    wake_ = false;
    active_ = true;
    actionThread_ = std::this_thread::get_id();
  }
  runAction();
  {
    MutexLock lk(mu_);
    active_ = false;
    actionThread_ = std::thread::id();
    ++actions_;
    cv_.signalAll();
  }
  // The next interval counts from the end of this action. An action that called wakeup()
  // still gets its extra round.
  bool woken;
  {
    MutexLock lk(mu_);
    woken = wake_;
  }
  rearmDriven(woken);
}

void IntervalTimer::wait_till_inactive() {
  MutexLock lk(mu_);
  if (std::this_thread::get_id() == threadId_ || (active_ && actionThread_ == std::this_thread::get_id())) {
    dprintfx(D_THREAD, "%s: called from the timer's own action; not waiting\n", __PRETTY_FUNCTION__);
    return;
  }
  if (!active_) return;
  lk.unlock();
  ThreadControlReleaser control;  // the action needs thread control to finish
  lk.lock();
  while (active_) cv_.wait();
  lk.unlock();  // control comes back only with our mutex free
}

void IntervalTimer::stop() {
  std::thread t;
  bool driven;
  {
    MutexLock lk(mu_);
    interval_ = 0;
    stop_ = true;
    ++changes_;
    cv_.signalAll();
    driven = driven_;
  }
  if (driven) driveTimer_.cancel();
  {
    MutexLock lk(mu_);
    if (!thread_.joinable()) return;
    // From the action itself: the loop ends when the action returns; whoever destroys the
    // timer later joins it.
    if (thread_.get_id() == std::this_thread::get_id()) return;
    t = std::move(thread_);
  }
  ThreadControlReleaser control;
  t.join();
}

int64_t IntervalTimer::interval() const {
  MutexLock lk(mu_);
  return interval_;
}

int64_t IntervalTimer::actions() const {
  MutexLock lk(mu_);
  return actions_;
}

void IntervalTimer::run() {
  MutexLock lk(mu_);
  while (!stop_) {
    if (interval_ == 0) {
      wake_ = false;  // an idle timer ignores wakeups
      unsigned seen = changes_;
      while (!stop_ && changes_ == seen) cv_.wait();
      continue;
    }
    if (!wake_) {
      Clock& clock = Clock::get();
      unsigned seen = changes_;
      // From the last change or action, not from whenever this thread got round to it: a
      // change noticed late must not push the expiry later.
      int64_t deadline = since_ + interval_;
      cv_.waitUntilMs(clock, deadline, [&]() REQUIRES(mu_) { return stop_ || wake_ || changes_ != seen; });
      if (stop_) break;
      if (!wake_ && changes_ != seen) continue;  // new interval: wait again from its change
      if (!wake_ && clock.monotonicMs() < deadline) continue;
    }
    if (interval_ == 0) continue;
    wake_ = false;
    active_ = true;
    lk.unlock();
    runAction();
    lk.lock();
    since_ = Clock::get().monotonicMs();
    active_ = false;
    ++actions_;
    cv_.signalAll();
  }
}

void IntervalTimer::runAction() NO_THREAD_SAFETY_ANALYSIS {  // the synch hold: see post_ready()
  SemaphoreConfig& config = SemaphoreConfig::process();
  config.readLock(__PRETTY_FUNCTION__);
  // A driven action runs on the dispatcher's thread, which may already hold control: give
  // back only what we took.
  int gained = Thread::gainControl();
  if (lock_needed() != 0) {
    qv_lock_write(synch_, kSynch, __PRETTY_FUNCTION__);
    synchHeld_ = true;
  }
  IntervalAction();
  post_ready();  // an action that kept the synch lock gives it back here
  if (gained == 1) Thread::loseControl();
  config.unlock(__PRETTY_FUNCTION__);
}

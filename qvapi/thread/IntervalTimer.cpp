#include "qvapi/thread/IntervalTimer.h"

#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

namespace {
const char* const kSynch = "interval timer synch";
}

IntervalTimer::~IntervalTimer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // The thread would return into a destroyed object.
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      qvexcept("IntervalTimer destroyed by its own action", __FILE__, __LINE__);
    }
  }
  stop();
  if (synchHeld_) {
    synchHeld_ = false;
    qv_lock_release(synch_, kSynch, __PRETTY_FUNCTION__);
  }
}

int IntervalTimer::post_ready() {
  if (synchHeld_) {
    synchHeld_ = false;
    qv_lock_release(synch_, kSynch, __PRETTY_FUNCTION__);
  }
  return 0;
}

int IntervalTimer::update_interval(int64_t ms) {
  if (ms < 0) ms = 0;
  std::lock_guard<std::mutex> lk(mu_);
  interval_ = ms;
  ++changes_;
  if (ms > 0 && !thread_.joinable() && !stop_) {
    thread_ = std::thread([this] { run(); });
    threadId_ = thread_.get_id();
  }
  cv_.notify_all();
  return 0;
}

void IntervalTimer::wakeup() {
  std::lock_guard<std::mutex> lk(mu_);
  wake_ = true;
  cv_.notify_all();
}

void IntervalTimer::wait_till_inactive() {
  std::unique_lock<std::mutex> lk(mu_);
  if (std::this_thread::get_id() == threadId_) {
    dprintfx(D_THREAD, "%s: called from the timer's own action; not waiting\n",
             __PRETTY_FUNCTION__);
    return;
  }
  if (!active_) return;
  lk.unlock();
  ThreadControlReleaser control;  // the action needs thread control to finish
  lk.lock();
  cv_.wait(lk, [this] { return !active_; });
  lk.unlock();  // control comes back only with our mutex free
}

void IntervalTimer::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> lk(mu_);
    interval_ = 0;
    stop_ = true;
    ++changes_;
    cv_.notify_all();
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
  std::lock_guard<std::mutex> lk(mu_);
  return interval_;
}

int64_t IntervalTimer::actions() const {
  std::lock_guard<std::mutex> lk(mu_);
  return actions_;
}

void IntervalTimer::run() {
  std::unique_lock<std::mutex> lk(mu_);
  while (!stop_) {
    if (interval_ == 0) {
      wake_ = false;  // an idle timer ignores wakeups
      unsigned seen = changes_;
      cv_.wait(lk, [&] { return stop_ || changes_ != seen; });
      continue;
    }
    if (!wake_) {
      Clock& clock = Clock::get();
      unsigned seen = changes_;
      int64_t deadline = clock.monotonicMs() + interval_;
      clock.waitUntil(lk, cv_, deadline, [&] { return stop_ || wake_ || changes_ != seen; });
      if (stop_) break;
      if (!wake_ && changes_ != seen) continue;  // new interval: wait again from now
      if (!wake_ && clock.monotonicMs() < deadline) continue;
    }
    if (interval_ == 0) continue;
    wake_ = false;
    active_ = true;
    lk.unlock();
    runAction();
    lk.lock();
    active_ = false;
    ++actions_;
    cv_.notify_all();
  }
}

void IntervalTimer::runAction() {
  SemaphoreConfig& config = SemaphoreConfig::process();
  config.readLock(__PRETTY_FUNCTION__);
  Thread::gainControl();
  if (lock_needed() != 0) {
    qv_lock_write(synch_, kSynch, __PRETTY_FUNCTION__);
    synchHeld_ = true;
  }
  IntervalAction();
  post_ready();  // an action that kept the synch lock gives it back here
  Thread::loseControl();
  config.unlock(__PRETTY_FUNCTION__);
}

#include "qvapi/thread/Event.h"

#include "qvapi/base/Clock.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/thread/Thread.h"

Event::Event(bool posted, int value) : posted_(posted), value_(value) {}

Event::~Event() {
  MutexLock lk(mu_);
  if (!posted_) {
    posted_ = true;
    value_ = -1;
    ++generation_;
    cv_.signalAll();
  }
  // Waiters read the value under mu_; the event may go only after the last one left.
  while (waiters_ != 0) cv_.wait();
}

int Event::do_post(int v) {
  MutexLock lk(mu_);
  if (posted_) return 0;
  posted_ = true;
  value_ = v;
  ++generation_;
  cv_.signalAll();
  return 1;
}

int Event::post_ready() { return do_post(0); }

int Event::wait() {
  MutexLock lk(mu_);
  if (posted_) return value_;
  lk.unlock();
  ThreadControlReleaser control;
  ConfigHoldReleaser config;
  lk.lock();
  unsigned gen = generation_;
  ++waiters_;
  cv_.waitUntilMs(Clock::get(), -1, [&]() REQUIRES(mu_) { return posted_ || generation_ != gen; });
  int v = value_;
  --waiters_;
  if (waiters_ == 0) cv_.signalAll();  // a destructor may wait for us
  // Released before the configuration hold and control are taken back, so neither is
  // ever waited for while this event's mutex is held.
  lk.unlock();
  return v;
}

void Event::reset() {
  MutexLock lk(mu_);
  if (!posted_) {
    value_ = 0;
    ++generation_;
    cv_.signalAll();
  }
  posted_ = false;
}

bool Event::isPosted() const {
  MutexLock lk(mu_);
  return posted_;
}

int Event::value() const {
  MutexLock lk(mu_);
  return value_;
}

int Event::waiting() const {
  MutexLock lk(mu_);
  return waiters_;
}

#include "qvapi/thread/Semaphore.h"

#include "qvapi/thread/Thread.h"

SemInternal::SemInternal(int value, int readers)
    : writer_(value <= 0 && readers <= 0), readers_(value <= 0 && readers > 0 ? readers : 0) {}

int SemInternal::lockExclusive() {
  MutexLock lk(mu_);
  if (writable() && writersWaiting_ == 0) {
    writer_ = true;
    return 0;
  }
  // Contended: never wait holding thread control. Control is dropped with our own mutex
  // free, so a thread that holds control and wants this mutex is never stuck behind us.
  lk.unlock();
  ThreadControlReleaser released;
  lk.lock();
  ++writersWaiting_;
  while (!writable()) cv_.wait();
  --writersWaiting_;
  writer_ = true;
  lk.unlock();  // before control is taken back: never take control holding our mutex
  return 0;
}

int SemInternal::lockShared() {
  MutexLock lk(mu_);
  if (readable()) {
    ++readers_;
    return 0;
  }
  lk.unlock();
  ThreadControlReleaser released;
  lk.lock();
  ++readersWaiting_;
  while (!readable()) cv_.wait();
  --readersWaiting_;
  ++readers_;
  lk.unlock();  // before control is taken back: never take control holding our mutex
  return 0;
}

int SemInternal::release() {
  MutexLock lk(mu_);
  if (writer_) {
    writer_ = false;
  } else if (readers_ > 0) {
    --readers_;
  } else {
    // Releasing a free lock would let two holders in later; refuse and keep the state.
    return -1;
  }
  cv_.signalAll();
  return 0;
}

int SemInternal::release(Thread*) { return release(); }

int SemInternal::tryExclusive() {
  MutexLock lk(mu_);
  if (!writable()) return 0;
  writer_ = true;
  return 1;
}

int SemInternal::tryShared() {
  MutexLock lk(mu_);
  if (!readable()) return 0;
  ++readers_;
  return 1;
}

int SemInternal::value() const {
  MutexLock lk(mu_);
  int v = (writer_ || readers_ > 0) ? 0 : 1;
  return v - writersWaiting_ - readersWaiting_;
}

const char* SemInternal::state() const {
  MutexLock lk(mu_);
  if (writer_) return "Locked Exclusive";
  if (readers_ > 0) return "Shared Lock";
  return "Unlocked";
}

int SemInternal::sharedLocks() const {
  MutexLock lk(mu_);
  return readers_;
}

int SemInternal::waiters() const {
  MutexLock lk(mu_);
  return writersWaiting_ + readersWaiting_;
}

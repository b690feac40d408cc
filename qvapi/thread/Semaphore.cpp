#include "qvapi/thread/Semaphore.h"

#include <cstdint>

#include "qvapi/thread/Thread.h"

// One mutex and condition shared by the locks whose addresses fall in it. A power of two well
// above the number of threads that wait at once, so that two waiters seldom share a slot.
struct alignas(64) SemInternal::WaitSlot {
  Mutex mu;
  CondVar cv{&mu};
};

namespace {

constexpr int kWaitSlots = 256;

SemInternal::WaitSlot* waitSlots() {
  // Never freed: locks in static records may still be taken while statics are destroyed.
  static SemInternal::WaitSlot* slots = new SemInternal::WaitSlot[kWaitSlots];
  return slots;
}

}  // namespace

SemInternal::WaitSlot& SemInternal::slot() const {
  // Locks lie in records (8-byte alignment): drop the bits every address shares, then mix.
  uintptr_t a = reinterpret_cast<uintptr_t>(this) >> 3;
  a ^= a >> 8;
  return waitSlots()[a & (kWaitSlots - 1)];
}

SemInternal::SemInternal(int value, int readers)
    : writer_(value <= 0 && readers <= 0), readers_(value <= 0 && readers > 0 ? readers : 0) {}

int SemInternal::lockExclusive() {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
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
  while (!writable()) w.cv.wait();
  --writersWaiting_;
  writer_ = true;
  lk.unlock();  // before control is taken back: never take control holding our mutex
  return 0;
}

int SemInternal::lockShared() {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  if (readable()) {
    ++readers_;
    return 0;
  }
  lk.unlock();
  ThreadControlReleaser released;
  lk.lock();
  ++readersWaiting_;
  while (!readable()) w.cv.wait();
  --readersWaiting_;
  ++readers_;
  lk.unlock();  // before control is taken back: never take control holding our mutex
  return 0;
}

int SemInternal::release() {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  if (writer_) {
    writer_ = false;
  } else if (readers_ > 0) {
    --readers_;
  } else {
    // Releasing a free lock would let two holders in later; refuse and keep the state.
    return -1;
  }
  // The slot's condition is shared with the other locks of the slot, whose waiters recheck
  // their own lock: only this lock's waiters (counted under the slot's mutex) need a wake-up.
  if (writersWaiting_ != 0 || readersWaiting_ != 0) w.cv.signalAll();
  return 0;
}

int SemInternal::release(Thread*) { return release(); }

int SemInternal::tryExclusive() {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  if (!writable()) return 0;
  writer_ = true;
  return 1;
}

int SemInternal::tryShared() {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  if (!readable()) return 0;
  ++readers_;
  return 1;
}

int SemInternal::value() const {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  int v = (writer_ || readers_ > 0) ? 0 : 1;
  return v - writersWaiting_ - readersWaiting_;
}

const char* SemInternal::state() const {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  if (writer_) return "Locked Exclusive";
  if (readers_ > 0) return "Shared Lock";
  return "Unlocked";
}

int SemInternal::sharedLocks() const {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  return readers_;
}

int SemInternal::waiters() const {
  WaitSlot& w = slot();
  MutexLock lk(w.mu);
  return writersWaiting_ + readersWaiting_;
}

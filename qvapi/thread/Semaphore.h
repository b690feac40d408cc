// Counting read-write locks.
//
// SemInternal is the lock itself: its state, with no owner, so any thread may release a hold.
// The mutex and condition that guard the state and carry its waits are not its own: every
// lock shares one of a fixed set of wait slots (chosen by its address), because a queue holds
// many thousands of records whose locks are seldom contended, and a mutex and condition of
// their own would be most of each lock. A release wakes every waiter of its slot; each checks
// its own lock again. Semaphore(value, readers) wraps one:
//   Semaphore(1, 0)  a free read-write lock;
//   Semaphore(0, n)  held shared by n readers: a writer waits for n releases (by any
//                    threads), which makes it a countdown;
//   Semaphore(0, 0)  held exclusive: a completion semaphore, p() waits for someone's v().
// p() takes it exclusive, pr() shared, v() releases the exclusive hold or one shared hold.
// A take that has to wait drops thread control for the wait (see Thread.h).
//
// Writers are preferred: once a writer waits, new readers queue behind it, so a stream of
// readers cannot starve reconfiguration.
//
// Thread safety: thread-safe.
#ifndef QV_THREAD_SEMAPHORE_H
#define QV_THREAD_SEMAPHORE_H

#include <atomic>

#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"

class Thread;

// Anything that can be posted: locks, events, timers.
// Thread safety: as the subclass says.
class SynchronizationEvent {
 public:
  virtual ~SynchronizationEvent() = default;
  virtual int post_ready() = 0;
};

// Thread safety: thread-safe.
class SemInternal {
 public:
  SemInternal(int value, int readers);
  SemInternal(const SemInternal&) = delete;
  SemInternal& operator=(const SemInternal&) = delete;

  // Each returns 0, or -1 for a release of a lock nobody holds (nothing changes).
  int lockExclusive();
  int lockShared();
  int release();
  int release(Thread* on_behalf_of);

  // Non-blocking takes: 1 taken, 0 not.
  int tryExclusive();
  int tryShared();

  // For traces: 1 free, 0 held, minus the number of waiters.
  int value() const;
  // "Unlocked", "Locked Exclusive" or "Shared Lock".
  const char* state() const;
  int sharedLocks() const;
  int waiters() const;

  // A mutex and condition that a share of all locks use (see above).
  struct WaitSlot;

 private:
  // The slot whose mutex guards this lock's state (the analysis cannot name a mutex found
  // through a function, so the members below are guarded by hand: each function takes the
  // slot's mutex before it reads or writes them).
  WaitSlot& slot() const;
  bool writable() const { return !writer_ && readers_ == 0; }
  bool readable() const { return !writer_ && writersWaiting_ == 0; }

  bool writer_;
  int readers_;
  int writersWaiting_ = 0;
  int readersWaiting_ = 0;
};

// As a lock it is a capability the thread-safety analysis tracks: p() takes it exclusive,
// pr() shared, v() releases either; ExclusiveHold and SharedHold below hold it for a scope.
// Thread safety: thread-safe.
class CAPABILITY("semaphore") Semaphore : public SynchronizationEvent {
 public:
  explicit Semaphore(int value = 1, int readers = 0) : sem_(value, readers) {}

  // Posting is a release made on another's behalf (a completion, a timer's post), not the end of
  // a hold this function took.
  int post_ready() override NO_THREAD_SAFETY_ANALYSIS { return v(); }
  virtual int p() ACQUIRE() { return sem()->lockExclusive(); }
  virtual int pr() ACQUIRE_SHARED() { return sem()->lockShared(); }
  virtual int v() RELEASE_GENERIC() { return sem()->release(); }
  virtual int v(Thread* t) RELEASE_GENERIC() { return sem()->release(t); }

  int tryP() TRY_ACQUIRE(1) { return sem()->tryExclusive(); }

  // The same take and release for a semaphore used as a completion or a countdown (a wait for
  // other threads' releases, a release for a waiter elsewhere): no scope holds anything, so
  // the analysis does not track these.
  int awaitPost() { return sem()->lockExclusive(); }
  int post() { return sem()->release(); }
  int tryPr() TRY_ACQUIRE_SHARED(1) { return sem()->tryShared(); }

  SemInternal* internal() const { return sem(); }
  int value() const { return sem()->value(); }
  const char* state() const { return sem()->state(); }
  int sharedLocks() const { return sem()->sharedLocks(); }

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

 private:
  // The lock's state is held in place: it is no larger than a pointer to it and the two
  // numbers it would be made from, and a queue holds many thousands of records whose locks
  // each take one block less this way.
  SemInternal* sem() const { return &sem_; }

  mutable SemInternal sem_;
};

// Holds a Semaphore exclusive (p() ... v()) for its scope.
class SCOPED_CAPABILITY ExclusiveHold {
 public:
  explicit ExclusiveHold(Semaphore& s) ACQUIRE(s) : s_(s) { s_.p(); }
  ~ExclusiveHold() RELEASE() { s_.v(); }
  ExclusiveHold(const ExclusiveHold&) = delete;
  ExclusiveHold& operator=(const ExclusiveHold&) = delete;

 private:
  Semaphore& s_;
};

// Holds a Semaphore shared (pr() ... v()) for its scope.
class SCOPED_CAPABILITY SharedHold {
 public:
  explicit SharedHold(Semaphore& s) ACQUIRE_SHARED(s) : s_(s) { s_.pr(); }
  ~SharedHold() RELEASE() { s_.v(); }
  SharedHold(const SharedHold&) = delete;
  SharedHold& operator=(const SharedHold&) = delete;

 private:
  Semaphore& s_;
};

#endif

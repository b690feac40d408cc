/*
 * Checks the mutex, its condition variable and the scoped semaphore holds by their visible
 * effects: no lost increments, a lock that can be dropped and retaken in scope, a wait that ends
 * at its deadline, and holds that end with their scope.
 */
#include "qvapi/thread/Mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "qvapi/thread/Semaphore.h"

namespace {

struct Counter {
  Mutex mu;
  CondVar cv{&mu};
  int n GUARDED_BY(mu) = 0;
};

TEST(Mutex, LockExcludesOtherThreadsAndWaitsSeeSignals) {
  Counter c;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&c] {
      for (int i = 0; i < 10000; ++i) {
        MutexLock l(c.mu);
        ++c.n;
        // Signalled on each increment, so the last one also wakes the waiter.
        c.cv.signalAll();
      }
    });
  {
    MutexLock l(c.mu);
    // Four threads adding 10000 each reach 40000 only if no increment is lost.
    c.cv.wait([&c]() REQUIRES(c.mu) { return c.n == 40000; });
    EXPECT_EQ(c.n, 40000);
  }
  for (auto& t : ts) t.join();
}

TEST(Mutex, ScopedLockCanDropAndRetake) {
  Mutex mu;
  MutexLock l(mu);
  l.unlock();
  if (mu.try_lock())  // really free
    mu.unlock();
  else
    ADD_FAILURE() << "the lock stayed held after unlock()";
  // Retaken so that the other thread finds it held and the scope's end releases a lock it owns.
  l.lock();
  std::thread other([&mu] { EXPECT_FALSE(mu.try_lock()); });
  other.join();
}

TEST(Mutex, TimedWaitReportsTheDeadline) {
  Counter c;
  MutexLock l(c.mu);
  // Nothing raises n, so only the 20 ms deadline can end this wait, and the result is false.
  EXPECT_FALSE(c.cv.waitFor(std::chrono::milliseconds(20), [&c]() REQUIRES(c.mu) { return c.n > 0; }));
}

// Two shared holds of one semaphore by one thread: the analysis counts a capability once, so
// it would call the second an error.
int sharedLocksUnderTwoHolds(Semaphore& s) NO_THREAD_SAFETY_ANALYSIS {
  SharedHold a(s);
  SharedHold b(s);
  return s.sharedLocks();
}

TEST(Semaphore, ScopedHoldsReleaseAtScopeEnd) {
  Semaphore s(1, 0);
  {
    ExclusiveHold h(s);
    EXPECT_STREQ(s.state(), "Locked Exclusive");
  }
  EXPECT_STREQ(s.state(), "Unlocked");
  // Both holds are counted while the function reads the number, and both are gone when it returns,
  // as the next check shows.
  EXPECT_EQ(sharedLocksUnderTwoHolds(s), 2);
  EXPECT_STREQ(s.state(), "Unlocked");
}

}  // namespace

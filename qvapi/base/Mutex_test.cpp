/*
 * Tests the lock, its scoped holder and the timed and untimed waits, with Counter as the shared
 * state.
 */
#include "qvapi/base/Mutex.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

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
        c.cv.signalAll();
      }
    });
  {
    MutexLock l(c.mu);
    // Four threads of 10000 increments give 40000. The predicate runs before any wait, so signals
    // sent earlier are not missed.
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
  l.lock();
  // Another thread probes, since try_lock by the thread that owns a std::mutex is undefined.
  std::thread other([&mu] { EXPECT_FALSE(mu.try_lock()); });
  other.join();
}

TEST(Mutex, TimedWaitReportsTheDeadline) {
  Counter c;
  MutexLock l(c.mu);
  EXPECT_FALSE(c.cv.waitFor(std::chrono::milliseconds(20), [&c]() REQUIRES(c.mu) { return c.n > 0; }));
}

}  // namespace

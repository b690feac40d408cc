#include "qvapi/thread/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "qvapi/thread/Thread.h"

namespace {

// The semaphore's own tests take and release it unpaired and across threads on purpose
// (countdowns, refused releases): exactly what the analysis forbids elsewhere, so they go
// through these unchecked calls.
int P(Semaphore& s) NO_THREAD_SAFETY_ANALYSIS { return s.p(); }
int Pr(Semaphore& s) NO_THREAD_SAFETY_ANALYSIS { return s.pr(); }
int V(Semaphore& s) NO_THREAD_SAFETY_ANALYSIS { return s.v(); }
int TryP(Semaphore& s) { return s.tryP(); }
int TryPr(Semaphore& s) { return s.tryPr(); }

// Polls cond for up to 10 s of real time.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(Semaphore, InitialStates) {
  struct Case {
    int value, readers;
    const char* state;
    int shared;
    int semValue;
  } cases[] = {
      {1, 0, "Unlocked", 0, 1},
      {0, 2, "Shared Lock", 2, 0},
      {0, 0, "Locked Exclusive", 0, 0},
  };
  for (const Case& c : cases) {
    Semaphore s(c.value, c.readers);
    EXPECT_STREQ(s.state(), c.state) << c.value << "," << c.readers;
    EXPECT_EQ(s.sharedLocks(), c.shared);
    EXPECT_EQ(s.value(), c.semValue);
  }
}

TEST(Semaphore, CountdownAdmitsWriterAfterReleasesByOtherThreads) {
  Semaphore s(0, 2);
  std::atomic<bool> got{false};
  std::thread writer([&] {
    P(s);
    got = true;
  });
  ASSERT_TRUE(eventually([&] { return s.value() == -1; }));  // held, one waiter
  std::thread r1([&] { EXPECT_EQ(V(s), 0); });
  r1.join();
  EXPECT_FALSE(got.load());  // one read hold is still out
  EXPECT_EQ(s.sharedLocks(), 1);
  std::thread r2([&] { EXPECT_EQ(V(s), 0); });
  r2.join();
  writer.join();
  EXPECT_TRUE(got.load());
  EXPECT_STREQ(s.state(), "Locked Exclusive");
}

TEST(Semaphore, ReleaseOfFreeLockIsRefused) {
  Semaphore s(1, 0);
  EXPECT_EQ(V(s), -1);
  // Had the release counted, two exclusive takes would now both succeed.
  EXPECT_EQ(TryP(s), 1);
  EXPECT_EQ(TryP(s), 0);
  EXPECT_EQ(V(s), 0);
  EXPECT_EQ(V(s), -1);
}

TEST(Semaphore, SharedAndExclusiveExclude) {
  Semaphore s;
  EXPECT_EQ(TryPr(s), 1);
  EXPECT_EQ(TryPr(s), 1);
  EXPECT_EQ(TryP(s), 0);
  V(s);
  V(s);
  EXPECT_EQ(TryP(s), 1);
  EXPECT_EQ(TryPr(s), 0);
  V(s);
}

TEST(Semaphore, ContendedTakeDropsThreadControl) {
  Semaphore s;
  P(s);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    ASSERT_EQ(Thread::gainControl(), 1);
    P(s);                               // blocks: must let go of control meanwhile
    EXPECT_TRUE(Thread::hasControl());  // and have it back afterwards
    got = true;
    V(s);
    Thread::loseControl();
  });
  ASSERT_TRUE(eventually([&] { return s.value() == -1; }));
  // The waiter held control when it blocked; we can take it now.
  EXPECT_EQ(Thread::gainControl(), 1);
  EXPECT_FALSE(got.load());
  Thread::loseControl();
  V(s);
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(Semaphore, WaitingWriterHoldsOffNewReaders) {
  Semaphore s;
  Pr(s);
  std::thread writer([&] {
    P(s);
    V(s);
  });
  ASSERT_TRUE(eventually([&] { return s.value() == -1; }));
  EXPECT_EQ(TryPr(s), 0);
  V(s);
  writer.join();
  EXPECT_EQ(TryPr(s), 1);
  V(s);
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
  EXPECT_EQ(sharedLocksUnderTwoHolds(s), 2);
  EXPECT_STREQ(s.state(), "Unlocked");
}

// Threads that all use a fresh semaphore at the same moment share one lock (never two holders
// at once), and a first use by a release or a countdown's writer sees the semaphore's
// initial state.
TEST(Semaphore, FirstUseFromManyThreadsAtOnceIsOneLock) {
  for (int round = 0; round < 40; round++) {
    Semaphore s(1, 0);
    std::atomic<bool> go{false};
    std::atomic<int> inside{0}, most{0}, done{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        while (!go.load()) std::this_thread::yield();
        for (int k = 0; k < 20; k++) {
          P(s);
          const int n = ++inside;
          for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
          }
          std::this_thread::yield();
          --inside;
          V(s);
        }
        done++;
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(done.load(), 8);
    ASSERT_EQ(most.load(), 1) << "round " << round;
    EXPECT_STREQ(s.state(), "Unlocked");
  }
  Semaphore countdown(0, 1);
  EXPECT_EQ(V(countdown), 0);  // the first use is the one reader's release
  EXPECT_EQ(TryP(countdown), 1);
  Semaphore fresh(1, 0);
  EXPECT_EQ(V(fresh), -1);  // a release of a lock nobody holds, on first use too
}

// Locks share a fixed set of wait slots, so with more locks than slots some share one. Each
// release must wake its own lock's waiter however many others wait in the same slot, and a
// waiter woken by a neighbour's release must go on waiting for its own lock.
TEST(Semaphore, LocksSharingWaitSlotsWakeTheirOwnWaitersOnly) {
  constexpr int kLocks = 320;  // more than there are wait slots
  std::vector<std::unique_ptr<Semaphore>> locks;
  for (int i = 0; i < kLocks; i++) {
    locks.push_back(std::make_unique<Semaphore>(1, 0));
    ASSERT_EQ(P(*locks.back()), 0);
  }
  std::vector<std::atomic<bool>> got(kLocks);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kLocks; i++) {
    waiters.emplace_back([&, i] {
      if (i % 2 == 0) {
        P(*locks[i]);
      } else {
        Pr(*locks[i]);
      }
      got[i] = true;
    });
  }
  for (int i = 0; i < kLocks; i++) ASSERT_TRUE(eventually([&] { return locks[i]->value() == -1; })) << i;
  // Released newest waiter first, so that a release waking only the oldest waiter of its slot
  // would wake someone else's.
  for (int i = kLocks - 1; i >= 0; i--) {
    ASSERT_EQ(V(*locks[i]), 0);
    ASSERT_TRUE(eventually([&] { return got[i].load(); })) << "the waiter of lock " << i << " was never woken";
    for (int j = 0; j < i; j++) ASSERT_FALSE(got[j].load()) << "lock " << j << " taken while still held";
    EXPECT_STREQ(locks[i]->state(), i % 2 == 0 ? "Locked Exclusive" : "Shared Lock");
  }
  for (std::thread& t : waiters) t.join();
  for (int i = 0; i < kLocks; i++) {
    EXPECT_EQ(V(*locks[i]), 0);
    EXPECT_EQ(locks[i]->value(), 1);
  }
  // What a lock keeps of its own: its state, no mutex or condition (a queue holds thousands).
  EXPECT_LE(sizeof(SemInternal), 16u);
}

}  // namespace

#include "qvapi/base/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Waits up to ms of real time for cond; whether it came.
template <class F>
bool within(int ms, F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A deadline centuries away (a date a peer sent, made a timer's expiry) overflowed the
// condition variable's own clock: every wait returned at once and the waiter spun on the lock,
// looking at its condition without end. It must sleep until told, and then see the change.
TEST(SystemClockTest, ADeadlineCenturiesAwaySleepsUntilItsConditionChanges) {
  SystemClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<int> looks{0};
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lk(mu);
    EXPECT_TRUE(clock.waitUntil(lk, cv, clock.monotonicMs() + (int64_t{1} << 60), [&] {
      looks++;
      return done;
    }));
    returned = true;
  });
  ASSERT_TRUE(within(10000, [&] { return looks.load() >= 1; }));
  // A spinning waiter looks thousands of times in this while; a sleeping one once, or a few
  // times on spurious wake-ups.
  EXPECT_FALSE(within(200, [&] { return looks.load() >= 100; })) << looks.load() << " looks";
  {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_TRUE(returned.load());
}

}  // namespace

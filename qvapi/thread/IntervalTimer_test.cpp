/*
 * Drives a timer subclass on a hand-advanced clock and checks when its action runs. The action
 * runs on the timer's thread, so a test first waits until that thread is blocked on the clock,
 * then moves the time, then polls an atomic count. Advancing only after awaitWaiters makes the
 * step reach a timer that is already counting.
 */
#include "qvapi/thread/IntervalTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"

namespace {

// Polls in real time, because the manual clock moves only when a test advances it. The 10 second
// bound turns an action that never comes into a failure instead of a hang.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class Counter : public IntervalTimer {
 public:
  ~Counter() override { stop(); }
  void IntervalAction() override {
    hadControl = Thread::hasControl();
    if (selfWait) wait_till_inactive();  // must return, not wait for itself
    // Counted last, so a test that sees the new count also sees hadControl set and knows the
    // self-wait returned.
    ++count;
  }
  std::atomic<int> count{0};
  std::atomic<bool> hadControl{false};
  bool selfWait = false;
};

class IntervalTimerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock);
  }
  void TearDown() override { Clock::install(nullptr); }
  ManualClock clock;
};

TEST_F(IntervalTimerTest, FiresOncePerIntervalAndStopsAtZero) {
  Counter t;
  t.update_interval(1000);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(999);
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(t.count.load(), 0);
  clock.advance(1);
  ASSERT_TRUE(eventually([&] { return t.count.load() == 1; }));
  ASSERT_TRUE(clock.awaitWaiters(1));  // waiting for the next interval, not firing again
  EXPECT_EQ(t.count.load(), 1);
  EXPECT_TRUE(t.hadControl.load());
  clock.advance(1000);
  ASSERT_TRUE(eventually([&] { return t.count.load() == 2; }));
  ASSERT_TRUE(clock.awaitWaiters(1));

  t.update_interval(0);
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 0; }));  // idle: no clock wait
  clock.advance(10000);
  t.wakeup();  // ignored while idle
  t.wait_till_inactive();
  EXPECT_EQ(t.count.load(), 2);
  EXPECT_EQ(t.actions(), 2);
}

TEST_F(IntervalTimerTest, SelfWaitTillInactiveReturns) {
  Counter t;
  t.selfWait = true;
  t.update_interval(100);
  ASSERT_TRUE(clock.awaitWaiters(1));
  clock.advance(100);
  ASSERT_TRUE(eventually([&] { return t.count.load() == 1; }));
  // The count rises inside the action, so the test waits for the action to end before it reads
  // actions().
  t.wait_till_inactive();
  EXPECT_EQ(t.actions(), 1);
}

TEST_F(IntervalTimerTest, WakeupRunsTheActionAtOnce) {
  Counter t;
  // The clock is not advanced in this test, so the 60000 ms cannot elapse and a count of 1 must
  // come from wakeup().
  t.update_interval(60000);
  ASSERT_TRUE(clock.awaitWaiters(1));
  t.wakeup();
  ASSERT_TRUE(eventually([&] { return t.count.load() == 1; }));
}

}  // namespace

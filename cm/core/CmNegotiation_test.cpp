// The negotiation loop and tapNegotiatorThread, driven in-process on a ManualClock with the
// real Event and Timer: a counting scheduler stands in for the dispatching cycle, and the
// timer arming and orphan check are counted (and the arming failed on request).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

constexpr int kWaitMs = 10000;

// Counts cycles; a cycle may move the clock to stand for a cycle that takes that long.
class CountingScheduler : public HoldandDefer {
 public:
  CountingScheduler(ManualClock& clock) : clock_(clock) {}
  void do_dispatching() override {
    int64_t ms = cycleMs.exchange(0);
    if (ms > 0) clock_.advance(ms);
    std::lock_guard<std::mutex> g(mu);
    cycles++;
    cv.notify_all();
  }
  std::atomic<int64_t> cycleMs{0};
  std::mutex mu;
  std::condition_variable cv;
  int cycles = 0;

 private:
  ManualClock& clock_;
};

class LoopCm : public cm {
 public:
  void check_orphan() override { orphanChecks++; }
  int armNegotiationTimer(Timer& timer, int64_t ms) override {
    // Recorded after the arming, so a test that sees it may move the clock past the deadline.
    int rc = failNextArm.exchange(false) ? 0 : cm::armNegotiationTimer(timer, ms);
    std::lock_guard<std::mutex> g(mu);
    arms.push_back(ms);
    cv.notify_all();
    return rc;
  }
  std::atomic<int> orphanChecks{0};
  std::atomic<bool> failNextArm{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> arms;
};

class NegotiationLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock_);
    c_ = std::make_unique<LoopCm>();
    sched_ = new CountingScheduler(clock_);
    c_->TEST_setScheduler(sched_);
  }
  void TearDown() override {
    c_->TEST_stopNegotiations();
    if (loop_.joinable()) loop_.join();
    c_.reset();
    TimerMgr::instance().stop();
    Clock::install(nullptr);
  }

  void startLoop(int minDelay, int interval) {
    c_->TEST_setCycleDelays(minDelay, interval);
    loop_ = std::thread([this] { c_->startNegotiations(); });
  }
  bool awaitCycles(int n) {
    std::unique_lock<std::mutex> lk(sched_->mu);
    return sched_->cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return sched_->cycles >= n; });
  }
  int cycles() {
    std::lock_guard<std::mutex> g(sched_->mu);
    return sched_->cycles;
  }
  // Waits until the loop has armed its timer n times and, for a real arming, until the
  // timer's thread waits on the clock; returns the n-th arming's milliseconds (-1 on time-out).
  int64_t awaitArm(size_t n) {
    std::unique_lock<std::mutex> lk(c_->mu);
    if (!c_->cv.wait_for(lk, std::chrono::milliseconds(kWaitMs), [&] { return c_->arms.size() >= n; })) return -1;
    int64_t ms = c_->arms[n - 1];
    lk.unlock();
    if (ms > 0 && !clock_.awaitWaiters(1)) return -1;
    return ms;
  }
  size_t armCount() {
    std::lock_guard<std::mutex> g(c_->mu);
    return c_->arms.size();
  }
  // The loop is blocked on negotiate_event with no timer armed (waiting for a post).
  bool awaitIdleOnEvent() {
    return tx_test::waitFor([&] { return c_->negotiate_event.waiting() == 1; }, kWaitMs);
  }

  ManualClock clock_;
  tx_test::LogCapture log_{D_NEGOTIATE};
  std::unique_ptr<LoopCm> c_;
  CountingScheduler* sched_ = nullptr;  // owned by c_
  std::thread loop_;
};

TEST_F(NegotiationLoopTest, IntervalZeroDispatchesOncePerPostAndChecksOrphansEveryCycle) {
  startLoop(0, 0);
  for (int n = 1; n <= 3; n++) {
    ASSERT_TRUE(awaitIdleOnEvent());
    EXPECT_EQ(cycles(), n - 1);
    c_->negotiate_event.do_post(1);
    ASSERT_TRUE(awaitCycles(n));
  }
  ASSERT_TRUE(awaitIdleOnEvent());
  EXPECT_EQ(cycles(), 3);
  EXPECT_EQ(c_->orphanChecks.load(), 3);
  EXPECT_EQ(armCount(), 0u);
}

TEST_F(NegotiationLoopTest, APositiveIntervalDispatchesAtStartAndAfterTimingOut) {
  startLoop(0, 60);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 60000);
  EXPECT_EQ(log_.count("Enabling dispatching timer for 60 seconds."), 1);
  clock_.advance(60000);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(log_.count("Dispatching event wait timed out."), 1);
  EXPECT_EQ(awaitArm(2), 60000);
  // The orphan check runs when a whole interval has passed since the last one.
  EXPECT_EQ(c_->orphanChecks.load(), 2);
}

// A tap during the long wait interrupts it; then only what is left of the minimum delay
// (counted from the end of the cycle) is waited, unless steps wait to be scheduled at once.
TEST_F(NegotiationLoopTest, ATapCutsTheLongWaitToTheRestOfTheMinimumDelay) {
  startLoop(10, 100);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 100000);
  clock_.advance(4000);
  c_->cycle_wanted.store(1);
  EXPECT_EQ(c_->tapNegotiatorThread(), 1);
  ASSERT_EQ(awaitArm(2), 6000);
  EXPECT_EQ(log_.count("Dispatching event wait was interrupted."), 1);
  EXPECT_EQ(cycles(), 1);
  clock_.advance(6000);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(log_.count("Dispatching event wait timed out."), 1);
}

// The pauses are reckoned in milliseconds: a tap 400 ms after the cycle leaves 600 ms of a
// one-second minimum delay, and a cycle of 1.5 s leaves 8.5 s of a 10 s interval.
TEST_F(NegotiationLoopTest, ThePausesAreReckonedInMilliseconds) {
  sched_->cycleMs.store(1500);
  startLoop(1, 10);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 8500);
  clock_.advance(400);
  c_->cycle_wanted.store(1);
  EXPECT_EQ(c_->tapNegotiatorThread(), 1);
  ASSERT_EQ(awaitArm(2), 600);
  EXPECT_EQ(cycles(), 1);
  clock_.advance(599);
  EXPECT_EQ(cycles(), 1);  // the minimum delay is not over yet
  clock_.advance(1);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(log_.count("Dispatching event wait timed out."), 1);
}

// Without a minimum delay (the shipped configuration) a request for a cycle is served at once,
// the clock standing still: a tap (a step arrived, a step ended) and the post of a cycle that
// placed steps.
TEST_F(NegotiationLoopTest, WithoutAMinimumDelayARequestDispatchesAtOnce) {
  startLoop(0, 60);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 60000);
  c_->cycle_wanted.store(1);
  EXPECT_EQ(c_->tapNegotiatorThread(), 1);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(awaitArm(2), 0) << "nothing is left of the minimum delay: no timer runs";
  ASSERT_EQ(awaitArm(3), 60000);
  c_->negotiate_event.do_post(1);
  ASSERT_TRUE(awaitCycles(3));
  ASSERT_EQ(awaitArm(5), 60000);
  EXPECT_EQ(log_.count("Dispatching event wait timed out."), 0);
  EXPECT_EQ(log_.count("Dispatching event wait was interrupted."), 2);
  EXPECT_EQ(cycles(), 3);
}

TEST_F(NegotiationLoopTest, WaitingImmediateStepsEndTheMinimumDelayAtOnce) {
  cmStep waiting;
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list.push_back(&waiting);
  }
  startLoop(10, 100);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 100000);
  c_->cycle_wanted.store(1);
  EXPECT_EQ(c_->tapNegotiatorThread(), 1);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(awaitArm(2), 100000);  // no minimum-delay wait came between
  EXPECT_EQ(log_.count("Dispatching event wait was interrupted."), 1);
  c_->TEST_stopNegotiations();
  loop_.join();
  ExclusiveHold hold(c_->immediate_lock);
  c_->immediate_steps_list.clear();
}

TEST_F(NegotiationLoopTest, ACycleLongerThanTheIntervalGoesStraightToTheMinimumDelay) {
  sched_->cycleMs.store(15000);  // the first cycle takes 15 s of a 10 s interval
  startLoop(3, 10);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 3000);
  clock_.advance(3000);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(awaitArm(2), 10000);  // a normal cycle waits the interval again
}

TEST_F(NegotiationLoopTest, AFailedTimerArmRedispatchesAtOnce) {
  c_->failNextArm.store(true);
  startLoop(0, 30);
  ASSERT_TRUE(awaitCycles(2));
  EXPECT_EQ(awaitArm(2), 30000);
  EXPECT_EQ(cycles(), 2);
  EXPECT_EQ(log_.count("Dispatching event wait"), 0);  // no wait came between
}

TEST_F(NegotiationLoopTest, IntervalAndDelayChangesTakeEffectAtTheNextPass) {
  startLoop(0, 100);
  ASSERT_TRUE(awaitCycles(1));
  ASSERT_EQ(awaitArm(1), 100000);
  c_->TEST_setCycleDelays(0, 50);
  clock_.advance(100000);  // the wait under way keeps its length
  ASSERT_TRUE(awaitCycles(2));
  ASSERT_EQ(awaitArm(2), 50000);
  c_->TEST_setCycleDelays(0, 0);
  clock_.advance(50000);
  ASSERT_TRUE(awaitCycles(3));
  // Interval 0: the loop now waits for a post, with no timer.
  ASSERT_TRUE(awaitIdleOnEvent());
  EXPECT_EQ(armCount(), 2u);
}

class TapTest : public ::testing::Test {
 protected:
  tx_test::LogCapture log_{D_NEGOTIATE};
  cm c_;
};

TEST_F(TapTest, PostsOnlyForAWantedCycleWithAnInterval) {
  struct Case {
    const char* name;
    int wanted;
    int interval;
    int posted;
    int logged;
  } cases[] = {
      {"no cycle wanted", 0, 60, 0, 0},
      {"wanted, interval", 1, 60, 1, 1},
      {"wanted, no interval", 1, 0, 0, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int before = log_.count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE");
    c_.negotiate_event.reset();
    c_.TEST_setCycleDelays(0, k.interval);
    c_.cycle_wanted.store(k.wanted);
    EXPECT_EQ(c_.tapNegotiatorThread(), k.posted);
    EXPECT_EQ(c_.negotiate_event.isPosted(), k.posted == 1);
    EXPECT_EQ(c_.cycle_wanted.load(), 0);
    EXPECT_EQ(log_.count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE") - before, k.logged);
  }
}

TEST_F(TapTest, TwoTapsBeforeTheThreadWakesPostOnce) {
  c_.TEST_setCycleDelays(0, 60);
  c_.negotiate_event.reset();
  c_.cycle_wanted.store(1);
  EXPECT_EQ(c_.tapNegotiatorThread(), 1);
  c_.cycle_wanted.store(1);
  EXPECT_EQ(c_.tapNegotiatorThread(), 0);  // already posted
  EXPECT_EQ(c_.negotiate_event.value(), 1);
}

// Many threads asking at once: every request is taken exactly once.
TEST_F(TapTest, ConcurrentTapsTakeARequestExactlyOnce) {
  c_.TEST_setCycleDelays(0, 60);
  c_.negotiate_event.reset();
  c_.cycle_wanted.store(1);
  std::atomic<int> posts{0};
  std::vector<std::thread> tappers;
  for (int i = 0; i < 8; i++) tappers.emplace_back([&] { posts += c_.tapNegotiatorThread(); });
  for (auto& t : tappers) t.join();
  EXPECT_EQ(posts.load(), 1);
  EXPECT_EQ(log_.count("cm::tapNegotiatorThread requests NEGOTIATOR CYCLE"), 1);
}

}  // namespace

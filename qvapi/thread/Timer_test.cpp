/*
 * Checks a timer's return codes, expiry, cancelling and suspend/resume accounting against a clock
 * the tests move by hand, so no test has to sit through the intervals it sets. The fixture stops
 * the shared timer manager and installs its clock before each test, then undoes this afterwards.
 * Most of the suspend and resume coverage is a table: each case is a script of steps run on a
 * fresh timer and event, followed by one common check of the time left and of the moment of
 * firing.
 */
#include "qvapi/thread/Timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/thread/Event.h"

namespace {

// Polls a condition that another thread brings about, giving up with false after 10 seconds. The
// limit is measured on the real steady clock, because the manual clock stands still unless a test
// advances it and could never end the loop.
template <class F>
bool eventually(F cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

class TimerTest : public ::testing::Test {
 protected:
  // The manager is stopped before the clock is exchanged, here and in TearDown, so it is not
  // running across the change. The clock is a member of the fixture, so it must be uninstalled
  // before the fixture is destroyed.
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock);
  }
  void TearDown() override {
    TimerMgr::instance().stop();
    Clock::install(nullptr);
  }
  ManualClock clock;
};

TEST_F(TimerTest, EnableResults) {
  Event e;
  Timer t;
  struct Case {
    int64_t ms;
    SynchronizationEvent* ev;
    int want;
  } cases[] = {{0, &e, 0}, {-5, &e, 0}, {10, nullptr, -1}, {10, &e, 1}};
  // All rows share one timer: the first three must leave it unarmed, or the last could not arm it
  // and return 1.
  for (const Case& c : cases) EXPECT_EQ(t.enable(c.ms, c.ev), c.want) << c.ms;
  t.cancel();
}

TEST_F(TimerTest, ExpiryPostsZeroAndCancelPreventsIt) {
  Event e;
  Timer t;
  ASSERT_EQ(t.enable(1000, &e), 1);
  // Waits until something is waiting on the clock before the clock is moved.
  ASSERT_TRUE(clock.awaitWaiters(1));
  EXPECT_EQ(t.get_remaining_time(), 1000);
  clock.advance(1000);
  EXPECT_EQ(e.wait(), 0);
  EXPECT_FALSE(t.isArmed());

  Event e2;
  ASSERT_EQ(t.enable(1000, &e2), 1);
  EXPECT_EQ(t.cancel(), 1);
  EXPECT_EQ(t.cancel(), 0);
  // The clock is advanced only once nothing waits on it any more. The 5000 ms then pass well
  // beyond the cancelled 1000, and a timer still armed would have posted e2.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 0; }));
  clock.advance(5000);
  EXPECT_FALSE(e2.isPosted());
}

// A script of clock moves and calls on one timer, and what each call must report.
enum class Op { Run, Suspend, Resume, Adjust, Expire };
struct Step {
  Op op;
  int64_t arg;      // Run/Expire: ms to advance; Adjust: seconds
  int wantRc;       // Suspend/Resume/Adjust
  int wantSeconds;  // Suspend/Resume: the seconds reported; -1 = left unwritten
};
struct SuspendCase {
  const char* name;
  int64_t enableMs;
  std::vector<Step> steps;
  int64_t wantRemaining;  // afterwards; > 0: the timer must then fire exactly that late
};

TEST_F(TimerTest, SuspendAndResumeReportSecondsUsed) {
  // Worked example, the second case: 2500 ms run, so suspend reports 2 seconds; the 4000 ms while
  // suspended count for nothing; 3000 more make 5500 used, reported as 5. What is left is 10000 -
  // 5500 = 4500, so the truncation touches the report and not the remaining time.
  const SuspendCase cases[] = {
      {"one suspend",
       3000,
       {{Op::Run, 1000, 0, 0},
        {Op::Suspend, 0, 3, 1},
        {Op::Run, 5000, 0, 0},  // suspended: neither expires nor counts as used
        {Op::Resume, 0, 1, 1}},
       2000},
      {"used time adds up over stretches, truncated to whole seconds",
       10000,
       {{Op::Run, 2500, 0, 0},
        {Op::Suspend, 0, 3, 2},
        {Op::Run, 4000, 0, 0},
        {Op::Resume, 0, 1, 2},
        {Op::Run, 3000, 0, 0},
        {Op::Suspend, 0, 3, 5},
        {Op::Resume, 0, 1, 5}},
       4500},
      {"adjust while suspended moves what is left, not what was used",
       3000,
       {{Op::Run, 1000, 0, 0}, {Op::Suspend, 0, 3, 1}, {Op::Adjust, 5, 1, 0}, {Op::Resume, 0, 1, 1}},
       7000},
      {"adjust while running leaves the used time alone",
       4000,
       {{Op::Run, 1000, 0, 0},
        {Op::Adjust, 2, 1, 0},
        {Op::Run, 1000, 0, 0},
        {Op::Suspend, 0, 3, 2},
        {Op::Resume, 0, 1, 2}},
       4000},
      {"suspend twice, resume twice",
       2000,
       {{Op::Run, 500, 0, 0},
        {Op::Suspend, 0, 3, 0},
        {Op::Suspend, 0, 0, -1},
        {Op::Resume, 0, 1, 0},
        {Op::Resume, 0, 0, -1}},
       1500},
      {"resume of a running timer", 3000, {{Op::Resume, 0, 0, -1}}, 3000},
      {"an expired timer is not running",
       1000,
       {{Op::Expire, 1000, 0, 0}, {Op::Suspend, 0, 0, -1}, {Op::Resume, 0, 0, -1}},
       0},
      {"adjusted to nothing while suspended expires on resume",
       5000,
       {{Op::Run, 1000, 0, 0},
        {Op::Suspend, 0, 3, 1},
        {Op::Adjust, -10, 1, 0},
        {Op::Resume, 0, 1, 1},
        {Op::Expire, 0, 0, 0}},
       0},
  };
  for (const SuspendCase& c : cases) {
    SCOPED_TRACE(c.name);
    Event e;
    Timer t;
    ASSERT_EQ(t.enable(c.enableMs, &e), 1);
    for (const Step& s : c.steps) {
      // Preset to -1 so that a call which writes nothing can be told from one that reports 0
      // seconds.
      int seconds = -1;
      switch (s.op) {
        case Op::Run: clock.advance(s.arg); break;
        case Op::Expire:
          clock.advance(s.arg);
          EXPECT_EQ(e.wait(), 0);
          // Clears the expected post, so the check after the script catches a second one.
          e.reset();
          break;
        case Op::Suspend:
          EXPECT_EQ(t.suspend(&seconds), s.wantRc);
          EXPECT_EQ(seconds, s.wantSeconds);
          break;
        case Op::Resume:
          EXPECT_EQ(t.resume(&seconds), s.wantRc);
          EXPECT_EQ(seconds, s.wantSeconds);
          break;
        case Op::Adjust: EXPECT_EQ(t.adjust(static_cast<int>(s.arg)), s.wantRc); break;
      }
    }
    EXPECT_FALSE(e.isPosted());
    EXPECT_EQ(t.get_remaining_time(), c.wantRemaining);
    if (c.wantRemaining > 0) {
      // Stops 1 ms short, where the timer must still be armed, then takes the last step. With 2000
      // left, it holds at 1999 and fires at 2000.
      clock.advance(c.wantRemaining - 1);
      EXPECT_TRUE(t.isArmed());
      clock.advance(1);
      EXPECT_EQ(e.wait(), 0);
    }
    EXPECT_FALSE(t.isArmed());
  }
}

TEST_F(TimerTest, SuspendAndResumeAcceptNoOutput) {
  Event e;
  Timer t;
  ASSERT_EQ(t.enable(2000, &e), 1);
  EXPECT_EQ(t.suspend(), 3);
  EXPECT_EQ(t.resume(), 1);
  EXPECT_EQ(t.get_remaining_time(), 2000);
}

}  // namespace

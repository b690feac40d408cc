// The shutdown's wait for the starters of listed steps: on the installed clock, at most the
// given seconds, and over as soon as the last starter is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvapi/base/Clock.h"
#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/thread/Semaphore.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {

using element_test::LogCapture;

class StarterTableShutdown : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::install(&clock_);
    step_ = new StartdStep();
    step_->get_ref("test");
    step_->TEST_setStarterPid(4242);  // never signalled here: only counted
    table_ = std::make_unique<StarterTable>();
    table_->TEST_insert(step_);
  }
  void TearDown() override {
    if (waiter_.joinable()) waiter_.join();
    table_.reset();
    step_->rel_ref("test");
    Clock::install(nullptr);
  }
  // Runs the 60-second wait in a thread of its own, as the shutdown does, holding the lock.
  void startWait() {
    waiter_ = std::thread([this] {
      lock_.p();
      table_->active_starters_wait(60, lock_);
      lock_.v();
      done_ = true;
    });
    ASSERT_TRUE(clock_.awaitWaiters(1));
  }

  ManualClock clock_;
  Semaphore lock_{1, 0};
  StartdStep* step_ = nullptr;
  std::unique_ptr<StarterTable> table_;
  std::thread waiter_;
  std::atomic<bool> done_{false};
};

TEST_F(StarterTableShutdown, AStarterThatStaysEndsTheWaitAfterSixtySeconds) {
  LogCapture log;
  startWait();
  EXPECT_EQ(log.count("Attempt to shut down with 1 active starters. Will wait up to 60 seconds."), 1);
  clock_.advance(59000);
  ASSERT_TRUE(clock_.awaitWaiters(1));  // still waiting after 59 s
  EXPECT_FALSE(done_);
  clock_.advance(1000);
  waiter_.join();
  EXPECT_TRUE(done_);
  EXPECT_EQ(log.count("Shutting down with 1 active starters"), 1);
  EXPECT_EQ(log.count("Queued work completed. Exiting now."), 0);
}

TEST_F(StarterTableShutdown, TheLastStarterGoingEndsTheWaitAtOnce) {
  LogCapture log;
  startWait();
  step_->TEST_setStarterPid(0);
  table_->starterGone();
  waiter_.join();  // no time has passed on the clock
  EXPECT_EQ(log.count("Queued work completed. Exiting now."), 1);
  EXPECT_EQ(log.count("Shutting down with"), 0);
}

TEST_F(StarterTableShutdown, NoActiveStarterNeedsNoWait) {
  LogCapture log;
  step_->TEST_setStarterPid(0);
  lock_.p();
  table_->active_starters_wait(60, lock_);
  lock_.v();
  EXPECT_EQ(log.count("Queued work completed. Exiting now."), 1);
  EXPECT_EQ(log.count("Attempt to shut down"), 0);
}

}  // namespace

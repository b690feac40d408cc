// The start-up timer settings (init_wakeup_timers), in-process on the test clock: the
// context timer's interval from SCHEDD_INTERVAL (0: the default 120 s), the job-queue
// timer's 12 hours, and the checkpoint cleanup timer off unless CKPT_CLEANUP_INTERVAL is
// above 0, then woken.
#include <gtest/gtest.h>

#include "qvapi/base/Clock.h"
#include "qvapi/machine/Machine.h"
#include "schedd/QmDaemon.h"
#include "schedd/testing/ScheddFakePeers.h"
#include "schedd/testing/ScheddTestUtil.h"

using namespace schedd_test;

namespace {

class WakeupTimers : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    Clock::install(&clock_);
  }
  void TearDown() override {
    Clock::install(nullptr);
    Machine::TEST_clearRegistry();
  }
  ManualClock clock_;
};

TEST_F(WakeupTimers, IntervalsFollowTheSettings) {
  struct Case {
    int scheddInterval, ckptInterval;
    const char* line;  // the SCHEDD_INTERVAL line
    int64_t contextMs, ckptMs;
    const char* ckptLine;  // null: none
  } cases[] = {
      {0, 0, "init_wakeup_timers: Using default SCHEDD_INTERVAL 120.", 120000, 0, nullptr},
      {45, -5, "init_wakeup_timers: Set SCHEDD_INTERVAL to 45.", 45000, 0, nullptr},
      {45, 600, "init_wakeup_timers: Set SCHEDD_INTERVAL to 45.", 45000, 600000,
       "init_wakeup_timers: Set CKPT_CLEANUP_INTERVAL to 600."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    LogCapture log;
    QmDaemon d;
    d.initWakeupTimers(c.scheddInterval, c.ckptInterval);
    EXPECT_EQ(log.count(c.line), 1) << log.text();
    EXPECT_EQ(log.count("CKPT_CLEANUP_INTERVAL"), c.ckptLine != nullptr ? 1 : 0);
    EXPECT_EQ(d.contextTimer().interval(), c.contextMs);
    EXPECT_EQ(d.jobQueueTimer().interval(), 43200000);
    EXPECT_EQ(d.ckptCleanupTimer().interval(), c.ckptMs);
    // The context timer is woken at once; the checkpoint cleanup timer only when it is on;
    // the test clock never moves, so no interval passes.
    EXPECT_TRUE(eventually([&] { return d.contextTimer().actions() >= 1; }));
    if (c.ckptMs > 0) {
      EXPECT_TRUE(eventually([&] { return d.ckptCleanupTimer().actions() >= 1; }));
    }
    d.contextTimer().stop();
    d.ckptCleanupTimer().stop();
    EXPECT_EQ(d.ckptCleanupTimer().actions(), c.ckptMs > 0 ? 1 : 0);
    EXPECT_EQ(d.jobQueueTimer().actions(), 0);
  }
}

}  // namespace

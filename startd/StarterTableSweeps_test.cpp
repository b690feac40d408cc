// The starter table's sweeps: the limit sweep reads /proc only while some step has a task CPU
// limit in force; the adapter-recovery resume lifts only a drain that a switch table error
// made alone.
#include <gtest/gtest.h>

#include <vector>

#include "qvapi/element/ElementTestUtil.h"
#include "startd/ProcessTable.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

namespace {

using element_test::LogCapture;

TEST(StarterTableSweeps, TheLimitSweepReadsProcOnlyWithALimitInForce) {
  struct Case {
    const char* name;
    int64_t hard, soft;
    bool walks;
  } cases[] = {
      {"no limit", -1, -1, false},    {"unlimited", 0x7FFFFFFFFFFFFFFF, 0x7FFFFFFFFFFFFFFF, false},
      {"zero", 0, 0, false},          {"a hard limit", 100, -1, true},
      {"a soft limit", -1, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Startd startd;
    StarterTable& table = startd.starterTable();
    // A /proc that cannot be read: a sweep that walks it says so.
    table.processTable().setProcRoot("/nonexistent/proc");
    StartdStep* step = new StartdStep();
    step->get_ref("test");
    step->TEST_setStarterPid(4242);  // never signalled: the walk fails first
    step->TEST_setCpuLimits(c.hard, c.soft);
    table.TEST_insert(step);
    LogCapture log;
    table.job_limit_check();
    EXPECT_EQ(log.count("STARTD: can't obtain res. usage for starters children."), c.walks ? 1 : 0);
    step->rel_ref("test");
  }
}

TEST(StarterTableSweeps, AdapterRecoveryResumesOnlyASwitchTableDrain) {
  struct Case {
    const char* name;
    std::vector<int> drains;  // drain types in order: 0 ordered, 1 switch table error
    int drained;              // the global state after them
    int afterRecovery;
  } cases[] = {
      {"a switch table drain", {1}, StarterTable::DRAIN | StarterTable::SWTBL_DRAIN, 0},
      {"an ordered drain", {0}, StarterTable::DRAIN, StarterTable::DRAIN},
      {"an ordered drain, then a switch table error", {0, 1}, StarterTable::DRAIN, StarterTable::DRAIN},
      {"a switch table drain, then an ordered one", {1, 0}, StarterTable::DRAIN, StarterTable::DRAIN},
      {"no drain", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Startd startd;
    StarterTable& table = startd.starterTable();
    for (int type : c.drains) table.drain(type);
    EXPECT_EQ(table.globalState(), c.drained);
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    table.resumeStartdOnAdapterRecovery();
    EXPECT_EQ(table.globalState(), c.afterRecovery);
    EXPECT_EQ(
        log.count("Called StarterTable::resumeStartdOnAdapterRecovery. Global_Status=" + std::to_string(c.drained)), 1);
    EXPECT_EQ(log.count("Resume Startd on Adapter Recovery."), c.drained == c.afterRecovery ? 0 : 1);
  }
}

}  // namespace

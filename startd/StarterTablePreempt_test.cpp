// The starter table's preemption bookkeeping: under the backfill scheduler a suspended step's
// starters and its class's count are given back while it is preempted, and the machine is
// reported at once; under the other schedulers nothing moves. A step taken back after a
// restart while preempted is counted the same way, so its end leaves every count at zero.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/model/Status.h"
#include "qvapi/thread/Semaphore.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"
#include "startd/StatusFileFixture.h"

namespace {

TEST(StarterTablePreempt, OnlyTheBackfillSchedulerFreesASuspendedStepsStarters) {
  ConfigTestFiles dir;
  const struct {
    const char* config;
    bool moves;
  } cases[] = {{"SCHEDULER_TYPE = BACKFILL\n", true}, {"SCHEDULER_TYPE = QV_DEFAULT\n", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(dir.write("Qorva_config", c.config).c_str()), 0);
    ConfigSet::install(set);
    auto* policy = new QvRunpolicy();
    policy->get_ref("test");
    policy->set_max_starters(4);
    auto* rc = new QvRunclass("low", 2, policy);
    policy->append_runclass_list(rc);
    policy->set_starter_inuse(3);
    rc->incr_starter_inuse(2, "h.1.0");
    StarterTable table;
    int reports = 0;
    StarterTable::Hooks h;
    h.wakePoll = [&](bool report) { reports += report ? 1 : 0; };
    table.setHooks(h);
    table.setRunpolicy(policy);
    auto* step = new StartdStep();
    step->get_ref("test");
    step->TEST_setClass("low", 2);

    table.preemptEntry(step);
    EXPECT_EQ(table.startersInUse(), c.moves ? 1 : 3);
    EXPECT_EQ(rc->starter_inuse(), c.moves ? 0 : 2);
    EXPECT_EQ(rc->step_ids().size(), 1u) << "the step stays listed in its class";
    EXPECT_EQ(reports, c.moves ? 1 : 0);
    table.unpreemptEntry(step);
    EXPECT_EQ(table.startersInUse(), 3);
    EXPECT_EQ(rc->starter_inuse(), 2);
    EXPECT_EQ(reports, c.moves ? 2 : 0);

    step->rel_ref("test");
    table.setRunpolicy(nullptr);
    policy->rel_ref("test");
    ConfigSet::TEST_uninstall();
  }
}

// The starter's statuses drive the same bookkeeping: a status entering PREEMPTED gives the
// step's initiators back (starters in use and its class's count), one leaving it takes them
// again, and a starter that dies while its step is PREEMPTED gives them back too, as its
// removal takes them off. Under the other schedulers nothing moves.
TEST(StarterTablePreempt, TheStatusesEnteringAndLeavingPreemptedMoveTheCounts) {
  ConfigTestFiles dir;
  Startd startd;
  startd.TEST_setMachineName("localhost");
  const struct {
    const char* config;
    bool moves;
  } cases[] = {{"SCHEDULER_TYPE = BACKFILL\n", true}, {"SCHEDULER_TYPE = GANG\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(dir.write("Qorva_config", c.config).c_str()), 0);
    ConfigSet::install(set);
    auto* policy = new QvRunpolicy();
    policy->get_ref("test");
    policy->set_max_starters(4);
    auto* rc = new QvRunclass("low", 4, policy);
    policy->append_runclass_list(rc);
    policy->set_starter_inuse(3);
    rc->incr_starter_inuse(3, "h.1.0");
    StarterTable& table = startd.starterTable();
    table.setRunpolicy(policy);
    auto* step = new StartdStep();
    step->get_ref("test");
    step->TEST_setClass("low", 2);
    // No step id, so no schedd: the statuses go nowhere.
    Status st("localhost");
    step->TEST_setMachineStatus(&st);
    auto deliver = [&](int state) {
      st.state(state);
      ExclusiveHold hold(step->statusLock);
      step->receive_status();
    };
    const int freed = c.moves ? 2 : 0;
    deliver(Status::RUNNING);
    EXPECT_EQ(table.startersInUse(), 3);
    deliver(Status::PREEMPTED);
    EXPECT_EQ(table.startersInUse(), 3 - freed);
    EXPECT_EQ(rc->starter_inuse(), 3 - freed);
    deliver(Status::PREEMPTED);
    EXPECT_EQ(table.startersInUse(), 3 - freed) << "a second PREEMPTED status frees nothing more";
    deliver(Status::RUNNING);
    EXPECT_EQ(table.startersInUse(), 3);
    EXPECT_EQ(rc->starter_inuse(), 3);
    deliver(Status::PREEMPTED);
    EXPECT_EQ(table.startersInUse(), 3 - freed);
    // The starter dies: its step, still PREEMPTED, ends vacated with its counts given back.
    step->validateStatus();
    EXPECT_EQ(st.state(), Status::VACATED_2);
    EXPECT_EQ(table.startersInUse(), 3);
    EXPECT_EQ(rc->starter_inuse(), 3);

    step->TEST_setMachineStatus(nullptr);
    step->rel_ref("test");
    table.setRunpolicy(nullptr);
    policy->rel_ref("test");
    ConfigSet::TEST_uninstall();
  }
}

// A step rebuilt from its status file is listed as a restarted startd lists it, then ends as
// such a step does (leaving PREEMPTED first, then removed): whatever the scheduler and the
// state it was taken back in, the starters in use and its class's count come back to zero.
TEST(StarterTablePreempt, ARecoveredStepsStartersAreGivenBackAsTheyWereTaken) {
  char tmpl[] = "/tmp/qvpreempt_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  ConfigTestFiles config;
  Startd startd;
  startd.TEST_setMachineName("localhost");
  startd.TEST_setExecuteDirectory((dir + "/execute").c_str());
  startd.TEST_setTerminatedDir((dir + "/execute/terminated").c_str());
  std::filesystem::create_directories(dir + "/execute/terminated");
  const struct {
    const char* config;
    int state;
    int inUse;  // starters in use once listed (the status file's step has 1)
  } cases[] = {
      {"SCHEDULER_TYPE = BACKFILL\n", Status::PREEMPTED, 0},
      {"SCHEDULER_TYPE = QV_DEFAULT\n", Status::PREEMPTED, 1},
      {"", Status::PREEMPTED, 1},
      {"SCHEDULER_TYPE = BACKFILL\n", Status::RUNNING, 1},
      {"SCHEDULER_TYPE = QV_DEFAULT\n", Status::RUNNING, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.config) + "state " + std::to_string(c.state));
    auto* set = new ConfigSet();
    ASSERT_EQ(set->load(config.write("Qorva_config", c.config).c_str()), 0);
    ConfigSet::install(set);
    const std::string file = dir + "/execute/job_status.localhost.1.0";
    ASSERT_EQ(TEST_writeStepStatusFile(file, "localhost", 1000, c.state), 0);
    auto* policy = new QvRunpolicy();
    policy->get_ref("test");
    policy->set_max_starters(4);
    StarterTable table;
    table.setRunpolicy(policy);
    auto* step = new StartdStep(0);
    ASSERT_EQ(step->reconstruct(file.c_str(), (dir + "/execute").c_str()), 1);
    ASSERT_EQ(step->machineStatusEntry()->state(), c.state);

    ASSERT_EQ(table.addEntry(step), 1);
    EXPECT_EQ(table.startersInUse(), c.inUse);
    QvRunclass* rc = policy->get_runclass("short");
    ASSERT_NE(rc, nullptr) << "the file's class gets a record of its own";
    EXPECT_EQ(rc->starter_inuse(), c.inUse);
    EXPECT_EQ(rc->step_ids().size(), 1u) << "the step is listed in its class";
    if (c.state == Status::PREEMPTED) table.unpreemptEntry(step);  // as its next status does
    EXPECT_EQ(table.startersInUse(), 1);
    EXPECT_EQ(rc->starter_inuse(), 1);

    table.removeEntry(step);
    EXPECT_EQ(table.size(), 0);
    EXPECT_EQ(table.startersInUse(), 0);
    EXPECT_EQ(policy->get_runclass("short"), nullptr) << "the class made for the step goes with it";
    EXPECT_TRUE(std::filesystem::exists(dir + "/execute/terminated/job_status.localhost.1.0"));

    step->rel_ref("test");
    table.setRunpolicy(nullptr);
    policy->rel_ref("test");
    ConfigSet::TEST_uninstall();
  }
  std::filesystem::remove_all(dir);
}

}  // namespace

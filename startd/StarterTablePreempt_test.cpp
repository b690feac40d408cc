// The starter table's preemption bookkeeping: under the backfill scheduler a suspended step's
// starters and its class's count are given back while it is preempted, and the machine is
// reported at once; under the other schedulers nothing moves.
#include <gtest/gtest.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Runpolicy.h"
#include "startd/StartdStep.h"
#include "startd/StarterTable.h"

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

}  // namespace

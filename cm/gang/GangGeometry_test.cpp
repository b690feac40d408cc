// Steps with a task geometry under the gang scheduler, in process: the rows are paired with
// machines whose free CPU slots hold them (largest rows first, best fit), the step starts with
// each row's tasks on its machine, one CPU slot per task, in row order, and a step whose rows
// do not fit the free slots waits. Beside it the pairing itself as a table.
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/core/Geometry.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

// ---- the pairing of rows and machines ---------------------------------------------------------

TEST(GangGeometryRows, EachRowGetsADistinctMachineThatHoldsItsTasks) {
  const struct {
    const char* name;
    std::vector<int> rows, free;
    int rc;
    std::vector<int> ofRow;
  } cases[] = {
      {"one row each, placement order", {1, 1}, {4, 4}, 0, {0, 1}},
      {"the larger row takes the larger machine", {2, 1}, {1, 2}, 0, {1, 0}},
      {"largest row first even when listed last", {1, 3}, {3, 1}, 0, {1, 0}},
      {"best fit keeps the largest machine for a later row", {3, 1, 4}, {1, 3, 4}, 0, {1, 0, 2}},
      {"a row no machine holds", {2, 2}, {2, 1}, -1, {0, -1}},
      {"fewer machines than rows", {1, 1, 1}, {5, 5}, -1, {0, 1, -1}},
      {"no row", {}, {3}, 0, {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<int> ofRow;
    EXPECT_EQ(cm_geometry::pair_rows_with_machines(k.rows, k.free, &ofRow), k.rc);
    EXPECT_EQ(ofRow, k.ofRow);
  }
}

// ---- in process ---------------------------------------------------------------------------------

// hostB has two CPU slots, hostC one.
class GangGeometry : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n  max_starters = 2\n"
           "hostC: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 2);
    reportIdleStartd("hostC", 1);
    hostB_ = machine("hostB");
    hostC_ = machine("hostC");
    for (cmMachine* m : {hostB_, hostC_}) m->set_disk(1 << 20);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // A parallel step of job number with the task geometry as a job command file gives it: one
  // node requirement of one instance per row, no tasks per machine fixed.
  cmStep* submit(int number, const char* geometry, int rows, int64_t limit = 60) {
    return submitNodes(number, geometry, {rows}, "", limit);
  }
  // The same with a node requirement per entry of instances (one task each when there are
  // several), the REQUIREMENTS of the second given; geometry "" for none.
  cmStep* submitNodes(int number, const char* geometry, const std::vector<int>& instances, const char* second,
                      int64_t limit = 60) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = 1767000000 - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->type = Step::PARALLEL;
    s->taskGeometry = geometry;
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    for (size_t i = 0; i < instances.size(); i++) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = instances[i];
      n->initiatorCount = instances.size() > 1 ? 1 : 0;
      if (i == 1) n->requirements = second;
      s->nodes.append(n);
    }
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->check_new_steps({s->id()});
    c_->unlockQueues("test");
    return s;
  }
  // The CPU cells of machine m holding s at slice 0.
  static int cellsOf(cmMachine* m, cmStep* s) {
    int n = 0;
    for (int cpu = 0; cpu < m->gangCpuCount(); cpu++)
      if (m->queryGangMatrixSlot(cpu, 0) == s) n++;
    return n;
  }
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Resource inventory completed");
    return at == std::string::npos ? std::string() : text.substr(at);
  }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
};

// Which geometries start at once on an empty cluster, and where each row's tasks run.
TEST_F(GangGeometry, EachRowRunsItsTasksOnAMachineWithSlotsForThemInRowOrder) {
  const struct {
    const char* geometry;
    int rows;
    bool starts;
    std::vector<std::string> order;  // the step's machines, row by row
    int onB, onC;                    // tasks (and CPU cells) on each machine
  } cases[] = {
      {"{(0) (1)}", 2, true, {"hostC", "hostB"}, 1, 1},  // the smaller machine first
      {"{(0) (1,2)}", 2, true, {"hostC", "hostB"}, 2, 1},
      {"{(0,2) (1)}", 2, true, {"hostB", "hostC"}, 2, 1},
      {"{(0,1,2)}", 1, false, {}, 0, 0},
      {"{(0,1) (2,3)}", 2, false, {}, 0, 0},
      {"{(0) (1) (2)}", 3, false, {}, 0, 0},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.geometry);
    cmStep* s = submit(number++, k.geometry, k.rows);
    ASSERT_EQ(s->state(), STATE_IDLE) << "kept for the placement: " << log();
    cycle();
    const std::string text = lastCycle();
    if (!k.starts) {
      EXPECT_TRUE(waiting(s)) << text;
      EXPECT_EQ(cellsOf(hostB_, s) + cellsOf(hostC_, s), 0);
      complete(s);
      continue;
    }
    ASSERT_TRUE(started(s)) << text;
    ASSERT_EQ(s->run_mach_count, static_cast<int>(k.order.size()));
    for (int i = 0; i < s->run_mach_count; i++) EXPECT_EQ(std::string(s->run_mach[i]->name().c_str()), k.order[i]);
    EXPECT_EQ(s->tasksOn(hostB_), k.onB);
    EXPECT_EQ(s->tasksOn(hostC_), k.onC);
    EXPECT_EQ(cellsOf(hostB_, s), k.onB);
    EXPECT_EQ(cellsOf(hostC_, s), k.onC);
    complete(s);
    EXPECT_EQ(cellsOf(hostB_, s) + cellsOf(hostC_, s), 0) << "the cells are given back";
  }
}

// A row of two waits while hostB, the only machine with two slots, is half taken, and starts
// once the step there has finished.
TEST_F(GangGeometry, ARowWaitsForAMachineWithSlotsForAllItsTasks) {
  cycle();
  cmStep* one = submit(1, "{(0)}", 1, 100);
  cycle();
  ASSERT_TRUE(started(one)) << lastCycle();
  ASSERT_EQ(cellsOf(hostB_, one), 1) << "hostB comes first on the path";
  cmStep* rows = submit(2, "{(0) (1,2)}", 2);
  cycle();
  EXPECT_TRUE(waiting(rows)) << lastCycle();
  EXPECT_TRUE(has(lastCycle(), "Gang::schedule_by_nodes: the 2 rows of node 0 of step " +
                                   std::string(rows->id().c_str()) + " do not fit the CPU slots of its 2 machines"))
      << lastCycle();
  complete(one);
  cycle();
  ASSERT_TRUE(started(rows)) << lastCycle();
  EXPECT_EQ(rows->tasksOn(hostB_), 2);
  EXPECT_EQ(rows->tasksOn(hostC_), 1);
}

// A geometry of a node requirement per row has one machine map, the first node's: a second
// node whose own REQUIREMENTS no machine meets is placed all the same, while the same two
// nodes without a geometry have too few eligible machines and wait.
TEST_F(GangGeometry, TheFirstNodesMapServesEveryNodeOfAGeometry) {
  const struct {
    const char* name;
    const char* geometry;
    bool starts;
  } cases[] = {
      {"geometry", "{(0) (1)}", true},
      {"no geometry", "", false},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submitNodes(number++, k.geometry, {1, 1}, "(Machine == \"nowhere\")");
    cycle();
    const std::string text = lastCycle();
    const std::string sid = s->id().c_str();
    EXPECT_EQ(has(text, "Gang::schedule_by_nodes: not enough eligible machines for step " + sid), !k.starts) << text;
    if (!k.starts) {
      EXPECT_TRUE(waiting(s)) << text;
      complete(s);
      continue;
    }
    ASSERT_TRUE(started(s)) << text;
    EXPECT_EQ(s->tasksOn(hostB_) + s->tasksOn(hostC_), 2);
    EXPECT_EQ(cellsOf(hostB_, s), 1);
    EXPECT_EQ(cellsOf(hostC_, s), 1);
    complete(s);
  }
}

}  // namespace

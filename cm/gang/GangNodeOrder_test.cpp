// The gang scheduler's handling of machines kept for master tasks (master_node_exclusive) and of
// a task geometry's node order, in process: the candidate lists of the placement by node count
// (a master machine heads a node's list and brings no tasks; when too few distinct machines are
// found the lists shrink to one node per machine), and the plain and preempted-step slot
// searches of a preemption (the master machine heads the first node of a class asking for a
// master; the nodes are offered each machine in the geometry's order).
#include <algorithm>
#include <string>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/gang/GangPreemptSearch.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

// hostB and hostC have two CPU slots each; hostZ, last on the path, is kept for master tasks.
// Class mast asks for a master node, class high has a PREEMPT_CLASS rule, class low none.
class GangNodeOrder : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nPREEMPT_CLASS[high] = ALL { low }\n"
           "MACHINE_UPDATE_INTERVAL = 7200\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(2) mast(2) one(1)\n  max_starters = 2\n"
           "hostC: type = machine\n  class = low(2) high(2) mast(2) one(1)\n  max_starters = 2\n"
           "hostZ: type = machine\n  class = low(2) high(2) mast(2)\n  max_starters = 2\n"
           "  master_node_exclusive = true\n"
           "low: type = class\nhigh: type = class\none: type = class\nmast: type = class\n  master_node_requirement = "
           "true\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* name : {"hostB", "hostC", "hostZ"}) {
      reportIdleStartd(name, 2);
      machine(name)->set_disk(1 << 20);
    }
    hostB_ = machine("hostB");
    hostC_ = machine("hostC");
    hostZ_ = machine("hostZ");
    // The first cycle files the machines in the sets and sizes the bitmaps.
    cycle();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // A parallel step of class cls with a node requirement per entry of instances (min = max),
  // each instance taking initiators[i] tasks (1 when not given).
  cmStep* submit(int number, const char* cls, const std::vector<int>& instances,
                 const std::vector<int>& initiators = {}) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->type = Step::PARALLEL;
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
    s->stepVars().jobClass = cls;
    for (size_t i = 0; i < instances.size(); i++) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = instances[i];
      n->initiatorCount = i < initiators.size() ? initiators[i] : 1;
      s->nodes.append(n);
    }
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->unlockQueues("test");
    return s;
  }
  // Files the step in the wait queue for the next cycle.
  void queue(cmStep* s) {
    c_->lockQueues("test");
    c_->add_step_queue(s);
    c_->check_new_steps({s->id()});
    c_->unlockQueues("test");
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  static std::vector<std::string> names(const std::vector<cmMachine*>& list) {
    std::vector<std::string> out;
    for (cmMachine* m : list) out.push_back(m->name().c_str());
    return out;
  }
  // The candidate lists schedule_by_nodes leaves for a secondary step, per node, and its result.
  int byNodes(cmStep* s, GangAccumulator* acc) {
    std::vector<Backfill*> none;
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    const int rc = gang()->schedule_by_nodes(s, acc, 0, nullptr, none);
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    return rc;
  }
  // The slot search of a preemption at slice 0 with no victims: every machine of the path
  // usable for every node.
  bool search(cmStep* s, gang_preempt::SlicePlacement* out) {
    gang_preempt::SliceRow row;
    row.combined = {hostB_, hostC_, hostZ_};
    row.perNode.assign(static_cast<size_t>(s->nodes.count()), row.combined);
    row.slice = 0;
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    const bool fits = gang_preempt::slotSearch(*gang(), s, row, false, out);
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    return fits;
  }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
  cmMachine* hostZ_ = nullptr;
};

// A master machine joins the candidates at the head of every node's list without tasks, and
// counts towards the machines found only for the first node. Two nodes of two machines each
// find only hostB and hostC as distinct workers (-2): a class that may preempt keeps the lists
// as they are for the preemption; one that may not keeps each machine for the one node it was
// counted for.
TEST_F(GangNodeOrder, AMasterMachineHeadsTheCandidatesAndTooFewMachinesLeaveOneNodePerMachine) {
  const struct {
    const char* name;
    const char* cls;
    std::vector<int> instances;
    int rc;
    std::vector<std::vector<std::string>> lists;
    int tasks;
  } cases[] = {
      {"a class that may preempt keeps every candidate",
       "high",
       {2, 2},
       -2,
       {{"hostZ", "hostB", "hostC"}, {"hostZ", "hostB", "hostC"}},
       4},
      {"a class without a rule keeps one node per machine", "low", {2, 2}, -2, {{"hostB", "hostC"}, {}}, 4},
      {"the master machine is no worker of a later node", "low", {2, 1}, -2, {{"hostB", "hostC"}, {}}, 4},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submit(number++, k.cls, k.instances);
    GangAccumulator acc(s->nodes.count());
    EXPECT_EQ(byNodes(s, &acc), k.rc) << log();
    ASSERT_EQ(acc.node.size(), k.lists.size());
    for (size_t n = 0; n < k.lists.size(); n++) EXPECT_EQ(names(acc.node[n].run_list), k.lists[n]) << "node " << n;
    EXPECT_EQ(acc.taskCount, k.tasks) << "the master machine brings no tasks";
  }
}

// The first node's list is judged by the distinct machines: three instances on hostB, hostC
// and the master machine hostZ make the count, so the lists stay whole (hostZ at the head)
// and the slot search runs.
TEST_F(GangNodeOrder, AMasterMachineMakesUpTheFirstNodesCount) {
  cmStep* s = submit(1, "low", {3});
  GangAccumulator acc(1);
  EXPECT_EQ(byNodes(s, &acc), 0) << log();
  std::vector<std::string> placed = names(acc.node[0].run_list);
  std::sort(placed.begin(), placed.end());
  EXPECT_EQ(placed, (std::vector<std::string>{"hostB", "hostC", "hostZ"}));
}

// A top dog reserves its nodes in the task geometry's order: node 1 (two tasks a machine)
// comes first and takes hostB, which frees first, and node 0 gets hostC; the machine a node
// took leaves the later nodes' slots. Without a geometry node 0 comes first.
TEST_F(GangNodeOrder, ATopDogReservesItsNodesInTheGeometrysOrder) {
  cmStep* early = submit(1, "one", {1});
  early->stepVars().wallClockLimit.setHard(100);
  early->stepVars().wallClockLimit.setSoft(100);
  queue(early);
  cycle();
  cmStep* late = submit(2, "one", {1});
  queue(late);
  cycle();
  ASSERT_EQ(early->run_mach_count == 1 ? early->run_mach[0] : nullptr, hostB_) << log();
  ASSERT_EQ(late->run_mach_count == 1 ? late->run_mach[0] : nullptr, hostC_) << log();
  const struct {
    const char* name;
    const char* geometry;
    cmMachine* node0;
    cmMachine* node1;
  } cases[] = {
      {"geometry order", "{(0) (1,2)}", hostC_, hostB_},
      {"no geometry", "", hostB_, hostC_},
  };
  int number = 3;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submit(number++, "one", {1, 1}, {1, 2});
    s->taskGeometry = k.geometry;
    s->node_order = {1, 0};
    Backfill record;
    record.top_dog = s;
    record.class_rec = s->class_rec;
    record.mpl = -1;
    record.reallocate_vector_map_to_run(2, gang()->bitmapLength());
    std::vector<Backfill*> list;
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    Step::writeLock(s, "test");
    const int rc = gang()->schedule_top_dog(s, &record, list);
    Step::unlock(s, "test");
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    ASSERT_EQ(rc, -1) << "kept as the top dog: " << log();
    ASSERT_EQ(record.vector_map.size(), 2u);
    for (cmMachine* m : {hostB_, hostC_}) {
      SCOPED_TRACE(m->name().c_str());
      EXPECT_EQ(record.vector_map[0].test(m->machine_index) != 0, m == k.node0);
      EXPECT_EQ(record.vector_map[1].test(m->machine_index) != 0, m == k.node1);
    }
    EXPECT_GE(record.delay_time, static_cast<int>(now_) + 100) << "hostC frees at the later end";
  }
}

// The plain slot search of a preemption: a class asking for a master needs a master machine at
// the head of its first node; the master machine serves as a worker of a class that asks for
// none; without a master machine among the candidates a master class does not fit.
TEST_F(GangNodeOrder, ThePreemptiveSearchPutsTheMasterMachineAtTheHeadOfTheFirstNode) {
  const struct {
    const char* name;
    const char* cls;
    std::vector<int> instances;
    bool withMaster;
    bool fits;
    std::vector<std::vector<std::string>> lists;
  } cases[] = {
      {"master class", "mast", {2}, true, true, {{"hostZ", "hostB"}}},
      {"master class, the master heads only the first node",
       "mast",
       {2, 1},
       true,
       true,
       {{"hostZ", "hostB"}, {"hostC"}}},
      {"class without a master takes the machines in path order",
       "low",
       {3},
       true,
       true,
       {{"hostB", "hostC", "hostZ"}}},
      {"master class without a master machine", "mast", {2}, false, false, {{}}},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submit(number++, k.cls, k.instances);
    ASSERT_NE(s->class_rec, nullptr);
    gang_preempt::SlicePlacement out;
    gang_preempt::SliceRow row;
    row.combined =
        k.withMaster ? std::vector<cmMachine*>{hostB_, hostC_, hostZ_} : std::vector<cmMachine*>{hostB_, hostC_};
    row.perNode.assign(k.instances.size(), row.combined);
    row.slice = 0;
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    const bool fits = gang_preempt::slotSearch(*gang(), s, row, false, &out);
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    EXPECT_EQ(fits, k.fits) << log();
    if (!k.fits) continue;
    ASSERT_EQ(out.machines.size(), k.lists.size());
    for (size_t n = 0; n < k.lists.size(); n++) {
      EXPECT_EQ(names(out.machines[n]), k.lists[n]) << "node " << n;
      EXPECT_EQ(out.cpus[n].size(), k.lists[n].size()) << "one CPU column per machine, node " << n;
    }
  }
}

// The nodes of a task-geometry step are offered each machine in the geometry's node order:
// node 1 of two tasks per machine comes first and takes hostB, the first machine on the path.
// Without a geometry, or with an order that does not name every node once, they go by index.
TEST_F(GangNodeOrder, TheGeometrysNodeOrderDecidesWhichNodeTakesAMachineFirst) {
  const struct {
    const char* name;
    const char* geometry;
    std::vector<int> order;
    std::vector<std::string> node0, node1;
  } cases[] = {
      {"geometry order", "{(0) (1,2)}", {1, 0}, {"hostC"}, {"hostB"}},
      {"no geometry", "", {1, 0}, {"hostB"}, {"hostC"}},
      {"an order naming a node twice", "{(0) (1,2)}", {1, 1}, {"hostB"}, {"hostC"}},
      {"an order of the wrong length", "{(0) (1,2)}", {1}, {"hostB"}, {"hostC"}},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* s = submit(number++, "low", {1, 1}, {1, 2});
    s->taskGeometry = k.geometry;
    s->node_order = k.order;
    gang_preempt::SlicePlacement out;
    ASSERT_TRUE(search(s, &out)) << log();
    EXPECT_EQ(names(out.machines[0]), k.node0);
    EXPECT_EQ(names(out.machines[1]), k.node1);
    EXPECT_EQ(out.cpus[0].size(), 1u);
    EXPECT_EQ(out.cpus[1].size(), 2u) << "node 1 takes both CPU columns of its machine";
  }
}

// The order itself, as the placement, the reservation and the searches take it.
TEST_F(GangNodeOrder, TheNodeOrderIsTheGeometrysPermutationOrTheIndexOrder) {
  const struct {
    const char* geometry;
    std::vector<int> given, taken;
  } cases[] = {
      {"{(0) (1,2) (3,4,5)}", {2, 1, 0}, {2, 1, 0}},
      {"{(0) (1,2) (3,4,5)}", {}, {0, 1, 2}},
      {"{(0) (1,2) (3,4,5)}", {2, 3, 0}, {0, 1, 2}},
      {"{(0) (1,2) (3,4,5)}", {-1, 1, 0}, {0, 1, 2}},
      {"", {2, 1, 0}, {0, 1, 2}},
  };
  int number = 1;
  for (const auto& k : cases) {
    cmStep* s = submit(number++, "low", {1, 1, 1});
    s->taskGeometry = k.geometry;
    s->node_order = k.given;
    EXPECT_EQ(gang_preempt::nodeOrder(s), k.taken) << k.geometry << " " << ::testing::PrintToString(k.given);
  }
}

}  // namespace

// Steps of several node requirements in the backfill cycle: each node's instances, machines and
// needs, such a step as the top dog, and the step's machine map with its limits and bit width.
#include "cm/backfill/testing/HardCycleFixture.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "lib/ResourceAmount.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

using namespace hard_cycle_test;

// A step of two nodes is not placed (its machines would all go to its first node) and does
// not become the top dog; the step after it still starts.
// Steps of several node requirements: each machine serves one instance of the first
// requirement that still wants one and whose REQUIREMENTS it meets; the step starts when every
// requirement has its minimum, each machine filed under its own node with that node's tasks.
struct NodesCase {
  const char* name;
  int first_min, first_max;                        // the first node requirement
  std::vector<std::pair<int, const char*>> more;   // the others: instances, REQUIREMENTS
  std::vector<std::vector<const char*>> expected;  // per node the machines; empty: it waits
};

class HardCycleNodes : public HardCycle, public ::testing::WithParamInterface<NodesCase> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "hostC: type = machine\n  class = No_Class(1)\n"
           "hostD: type = machine\n  class = No_Class(1)\n";
  }
  static std::vector<std::string> usages(Node* n) {
    std::vector<std::string> out;
    for (NodeMachineUsage* u : n->machines) out.push_back(u->machine.c_str());
    return out;
  }
};

TEST_P(HardCycleNodes, EachNodeGetsItsInstancesOrTheStepWaits) {
  const NodesCase& k = GetParam();
  for (const char* h : {"hostB", "hostC", "hostD"}) onPath(h);
  Plan p;
  p.machines = k.first_min;
  p.more_nodes = k.more;
  cmStep* s = idle(p);
  s->nodes.at(0)->maxInstances = k.first_max;
  cycle();
  if (k.expected.empty()) {
    EXPECT_TRUE(waiting(s)) << log();
    EXPECT_EQ(s->run_mach_count, 0);
    for (Node* n : s->nodes) EXPECT_TRUE(usages(n).empty());
    for (const char* h : {"hostB", "hostC", "hostD"}) EXPECT_EQ(machine(h)->steps_running, 0) << h;
    return;
  }
  ASSERT_TRUE(started(s)) << log();
  ASSERT_EQ(s->nodes.count(), static_cast<int>(k.expected.size()));
  int machines = 0;
  for (size_t i = 0; i < k.expected.size(); i++) {
    std::vector<std::string> want(k.expected[i].begin(), k.expected[i].end());
    EXPECT_EQ(usages(s->nodes.at(static_cast<int>(i))), want) << "node " << i << "\n" << log();
    machines += static_cast<int>(want.size());
  }
  EXPECT_EQ(s->run_mach_count, machines);
  EXPECT_EQ(s->task_count, machines);
  // Given back, each machine and each node is as before.
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  for (Node* n : s->nodes) EXPECT_TRUE(usages(n).empty());
  for (const char* h : {"hostB", "hostC", "hostD"}) {
    EXPECT_EQ(machine(h)->steps_running, 0) << h;
    EXPECT_EQ(machine(h)->tasks_running, 0) << h;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, HardCycleNodes,
    ::testing::Values(
        NodesCase{"two_single_nodes", 1, 1, {{1, ""}}, {{"hostB"}, {"hostC"}}},
        NodesCase{"three_nodes", 1, 1, {{1, ""}, {1, ""}}, {{"hostB"}, {"hostC"}, {"hostD"}}},
        // Minimums first: the first node's extra instance takes what is left after the second
        // node has its machine.
        NodesCase{"an_extra_instance_comes_last", 1, 2, {{1, ""}}, {{"hostB", "hostD"}, {"hostC"}}},
        NodesCase{"a_maximum_left_unreached", 1, 4, {{1, ""}}, {{"hostB", "hostD"}, {"hostC"}}},
        // The second node takes only hostD: hostC serves nobody.
        NodesCase{"second_node_by_its_requirements", 1, 1, {{1, "Machine == \"hostD\""}}, {{"hostB"}, {"hostD"}}},
        NodesCase{"too_many_instances", 2, 2, {{2, ""}}, {}},
        NodesCase{"no_machine_for_the_second", 1, 1, {{1, "Machine == \"hostZ\""}}, {}}),
    [](const ::testing::TestParamInfo<NodesCase>& i) { return std::string(i.param.name); });

// A step of three node requirements as the top dog: it starts when its third machine frees
// (the latest of the three earliest), and holds all three at that time, so a short step
// backfills on the free machine and a long one does not.
TEST_F(HardCycleNodes, AStepOfSeveralNodesBecomesTheTopDogOverItsMachines) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  cmStep* r1 = running(1, hb, 60);
  running(2, hc, 30);
  clock_.advance(5000);
  const int now = static_cast<int>(qv_time());
  Plan pt;
  pt.number = 3;
  pt.limit = 30;
  pt.more_nodes = {{1, ""}, {1, ""}};
  cmStep* top = idle(pt);
  Plan pl;
  pl.number = 4;
  pl.limit = 300;
  cmStep* longer = idle(pl);
  Plan ps;
  ps.number = 5;
  ps.limit = 20;
  cmStep* shorter = idle(ps);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, topDogAt(top->id(), now, r1->expected_end_time))) << text;
  EXPECT_TRUE(waiting(top)) << text;
  std::map<const cmMachine*, int> held{{hb, 1}, {hc, 1}, {hd, 1}};
  EXPECT_EQ(hard()->topDogBooking(), held);
  EXPECT_TRUE(waiting(longer)) << text;
  EXPECT_TRUE(has(longer->negotiatorMessage.c_str(), "Not enough resources for this step as backfill.\n"));
  ASSERT_TRUE(started(shorter)) << text;
  ASSERT_EQ(shorter->run_mach_count, 1);
  EXPECT_EQ(shorter->run_mach[0], hd);
}

// A node requirement no machine of the cluster can ever serve gives the top dog no solution,
// and later steps go on as if there were none.
TEST_F(HardCycleNodes, ANodeNoMachineServesGivesNoTopDog) {
  onPath("hostB");
  Plan p;
  p.more_nodes = {{1, "Machine == \"hostZ\""}};
  cmStep* s = idle(p);
  Plan q;
  q.number = 2;
  q.limit = 600;
  cmStep* next = idle(q);
  cycle();
  EXPECT_TRUE(waiting(s));
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = "), 1) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  EXPECT_TRUE(started(next)) << log();
}

// After a top dog, space 1 counts as ended what ends by its start (and nothing later), and
// the top dog's share of its machines stays booked there until the next cycle.
TEST_F(HardCycleNodes, AfterTheTopDogSpaceOneCountsWhatEndedByItsStart) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  cmStep* r1 = running(1, hb, 60);
  cmStep* r2 = running(2, hc, 30);
  running(3, hd, 500);
  Plan pt;
  pt.number = 4;
  pt.limit = 30;
  pt.more_nodes = {{1, ""}};
  cmStep* top = idle(pt);
  cycle();
  ASSERT_TRUE(waiting(top)) << lastCycle();
  EXPECT_EQ(ResourceAmountTime::get().systemTimeAtVirtualSpace[1], r1->expected_end_time);
  std::map<const cmMachine*, int> held{{hb, 1}, {hc, 1}};
  EXPECT_EQ(hard()->topDogBooking(), held);
  const VirtualReleases& space1 = hard()->topDogReleases();
  EXPECT_EQ(space1.released, (std::set<const cmStep*>{r1, r2}));
  EXPECT_EQ(space1.known.size(), 3u);
  // Counted as ended at the top dog's start; now both still run.
  const time_t start = ResourceAmountTime::get().systemTimeAtVirtualSpace[1];
  EXPECT_FALSE(hard()->stillRunsAt(r1, start));
  EXPECT_FALSE(hard()->stillRunsAt(r2, start));
  EXPECT_TRUE(hard()->stillRunsAt(r1, qv_time()));
  EXPECT_TRUE(hard()->stillRunsAt(r2, qv_time()));
  EXPECT_EQ(ResourceAmountTime::get().numberVirtualSpaces, 2);
}

// Each node requirement of a step is judged by what its own tasks need: consumable resources
// (hostB holds 1024 of memory, hostC 256) and adapter windows (per machine, 0: no adapter).
struct NodeNeedsRow {
  const char* name;
  int64_t memory0, memory1;  // per task of each node; 0: none asked
  int tasks0, tasks1;
  int windowsB, windowsC;           // with any, the step asks one user-space window per task
  std::vector<const char*> placed;  // the machine of each node; empty: the step waits
  friend void PrintTo(const NodeNeedsRow& row, std::ostream* os) { *os << row.name; }
};

class HardCycleNodeNeeds : public HardCycle, public ::testing::WithParamInterface<NodeNeedsRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n  resources = ConsumableMemory(1024)\n"
           "hostC: type = machine\n  class = No_Class(4)\n  resources = ConsumableMemory(256)\n";
  }
  static void window(cmMachine* m, int windows) {
    if (windows == 0) return;
    auto* a = new QvSwitchAdapter("sn0", "switch");
    std::vector<int> ids;
    for (int i = 0; i < windows; i++) ids.push_back(i);
    a->windowIds().setWindows(ids);
    m->addAdapter(a);  // the machine's list holds the only reference
  }
  static uint64_t usedMemory(cmMachine* m) { return m->getResource("ConsumableMemory", 0)->usedNow(0); }
};

TEST_P(HardCycleNodeNeeds, EachNodeIsJudgedByItsOwnTasks) {
  const NodeNeedsRow& row = GetParam();
  cmMachine* hb = onPath("hostB", 4);
  cmMachine* hc = onPath("hostC", 4);
  ASSERT_NE(hb->getResource("ConsumableMemory", 0), nullptr);
  window(hb, row.windowsB);
  window(hc, row.windowsC);
  cmStep* s = idle({.more_nodes = {{1, ""}}});
  const int64_t memory[] = {row.memory0, row.memory1};
  const int tasks[] = {row.tasks0, row.tasks1};
  for (int i = 0; i < 2; i++) {
    Node* n = s->nodes.at(i);
    n->initiatorCount = tasks[i];
    auto* t = new Task();
    if (memory[i] > 0) t->addResourceReq("ConsumableMemory", memory[i]);
    n->tasks.append(t);
  }
  if (row.windowsB + row.windowsC > 0) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
  }
  cycle();
  if (row.placed.empty()) {
    EXPECT_TRUE(waiting(s)) << lastCycle();
    EXPECT_EQ(usedMemory(hb) + usedMemory(hc), 0u);
    return;
  }
  ASSERT_TRUE(started(s)) << lastCycle();
  std::map<std::string, uint64_t> used;
  for (int i = 0; i < 2; i++) {
    Node* n = s->nodes.at(i);
    ASSERT_EQ(n->machines.count(), 1) << "node " << i;
    EXPECT_STREQ(n->machines.at(0)->machine.c_str(), row.placed[i]) << "node " << i << "\n" << lastCycle();
    used[row.placed[i]] += static_cast<uint64_t>(memory[i] * tasks[i]);
  }
  // Each machine holds its own node's share, the windows as many as its node's tasks.
  EXPECT_EQ(usedMemory(hb), used["hostB"]);
  EXPECT_EQ(usedMemory(hc), used["hostC"]);
  if (row.windowsB + row.windowsC > 0) {
    EXPECT_EQ(count("Step " + std::string(s->id().c_str()) +
                    " has adapter req't; adding adapter, Not Shared 0, US 1, protocol MPI, tasks " +
                    std::to_string(row.tasks1)),
              1)
        << lastCycle();
  }
}

INSTANTIATE_TEST_SUITE_P(Needs, HardCycleNodeNeeds,
                         ::testing::Values(
                             // The second node's small share fits hostC, whose memory the first node's would not.
                             NodeNeedsRow{"memory_by_each_node", 512, 100, 1, 1, 0, 0, {"hostB", "hostC"}},
                             NodeNeedsRow{"memory_the_second_node_cannot_get", 100, 512, 1, 1, 0, 0, {}},
                             // hostC's single window serves the second node's one task, not the first node's four.
                             NodeNeedsRow{"windows_by_each_node", 0, 0, 4, 1, 4, 1, {"hostB", "hostC"}},
                             NodeNeedsRow{"windows_the_second_node_cannot_get", 0, 0, 1, 4, 4, 1, {}}),
                         [](const ::testing::TestParamInfo<NodeNeedsRow>& info) {
                           return std::string(info.param.name);
                         });

// The step's machine map: per node requirement the machines its REQUIREMENTS, run class and
// task limits allow, judged again only where a machine changed or a rebuild is asked for.
TEST_F(HardCycleNodes, TheMachineMapNamesEachNodesMachinesAndIsRebuiltOnlyForChanges) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  Plan p;
  p.more_nodes = {{1, "Machine == \"hostD\""}};
  cmStep* s = idle(p);
  s->nodes.at(0)->requirements = "Machine != \"hostD\"";
  Scheduler* sched = c_->scheduler();
  clock_.advance(2000);
  sched->create_vector_map(s);
  ASSERT_EQ(s->vectorMap().per_node.size(), 2u);
  EXPECT_EQ(s->vectorMap().per_node[0].length() % 32, 0);
  EXPECT_GT(s->vectorMap().per_node[0].length(), c_->MachineNumber());
  for (cmMachine* m : {hb, hc}) {
    EXPECT_EQ(s->vectorMap().per_node[0].test(m->machine_index), 1) << m->name().c_str();
    EXPECT_EQ(s->vectorMap().per_node[1].test(m->machine_index), 0) << m->name().c_str();
    EXPECT_EQ(s->vectorMap().max_machine_tasks[m->machine_index], 1);
  }
  EXPECT_EQ(s->vectorMap().per_node[0].test(hd->machine_index), 0);
  EXPECT_EQ(s->vectorMap().per_node[1].test(hd->machine_index), 1);
  EXPECT_EQ(s->vectorMap().per_node[0].test(machine("hostA")->machine_index), 0) << "no run class for the step";
  EXPECT_EQ(s->vectorMap().built_at, qv_time());
  EXPECT_FALSE(sched->vector_map_stale(s));

  // Nothing changed: the map stays as it is, even where a machine would now be judged
  // otherwise.
  const std::string sidText = s->id().c_str();
  s->nodes.at(0)->requirements = "Machine == \"hostC\"";
  const int before = count("AR: Step " + sidText + " vector[0]: ");
  sched->create_vector_map(s);
  EXPECT_EQ(count("AR: Step " + sidText + " vector[0]: "), before) << "returned at once";
  EXPECT_EQ(s->vectorMap().per_node[0].test(hb->machine_index), 1);
  // A changed machine is judged again, the others keep their bits.
  clock_.advance(2000);
  sched->inform_changes(hb);
  EXPECT_TRUE(sched->vector_map_stale(s));
  sched->create_vector_map(s);
  EXPECT_EQ(s->vectorMap().per_node[0].test(hb->machine_index), 0);
  EXPECT_EQ(s->vectorMap().per_node[0].test(hc->machine_index), 1);
  // A REQUIREMENTS that is not one expression cannot be determined: that machine gets no bit
  // and the map time 0 makes the next build judge every machine.
  s->nodes.at(0)->requirements = "Machine == \"hostC\" junk";
  s->vectorMap().recreate = 1;
  sched->create_vector_map(s);
  EXPECT_EQ(s->vectorMap().recreate, 0);
  EXPECT_EQ(s->vectorMap().built_at, 0);
  EXPECT_EQ(s->vectorMap().per_node[0].ones(), 0);
  EXPECT_TRUE(sched->vector_map_stale(s));
}

// A REQUIREMENTS text tens of thousands of characters long is evaluated whole: its last term,
// far past any fixed-size buffer, decides which machines the node may use, and the map is
// determined (its time is the build's).
TEST_F(HardCycleNodes, ALongRequirementsTextIsEvaluatedWhole) {
  const std::vector<cmMachine*> machines = {onPath("hostB"), onPath("hostC"), onPath("hostD")};
  struct Case {
    const char* name;
    std::string filler, op, last;
    std::set<std::string> allowed;
  };
  const Case cases[] = {
      {"an alternative at the end admits its machine",
       "(Machine == \"hostX\")",
       " || ",
       "(Machine == \"hostC\")",
       {"hostC"}},
      {"a condition at the end leaves its machine out",
       "(Machine != \"hostX\")",
       " && ",
       "(Machine != \"hostB\")",
       {"hostC", "hostD"}},
  };
  Scheduler* sched = c_->scheduler();
  clock_.advance(2000);  // the maps are built after the machines' last change
  int number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = k.filler;
    while (text.size() + k.op.size() + k.last.size() < 30000) text += k.op + k.filler;
    text += k.op + k.last;
    ASSERT_GE(text.size(), 30000u);
    Plan p;
    p.number = ++number;
    cmStep* s = idle(p);
    s->nodes.at(0)->requirements = text.c_str();
    s->vectorMap().recreate = 1;
    sched->create_vector_map(s);
    ASSERT_EQ(s->vectorMap().per_node.size(), 1u);
    for (cmMachine* m : machines) {
      const std::string name = m->name().c_str();
      EXPECT_EQ(s->vectorMap().per_node[0].test(m->machine_index), k.allowed.count(name) > 0 ? 1 : 0) << name;
    }
    EXPECT_EQ(s->vectorMap().built_at, qv_time()) << "the text is one expression";
    EXPECT_FALSE(sched->vector_map_stale(s));
  }
}

// Limits in the map: a negative MAX_STARTERS limits nothing (the class's initiators do), a
// node whose tasks exceed a machine's limit leaves it out, and an owner who may run no step
// gets no machine at all.
TEST_F(HardCycle, TheMachineMapHoldsTheTaskLimitsOfMachinesAndOwners) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  Plan p;
  cmStep* s = idle(p);
  hb->max_starters = -1;
  hc->max_starters = 1;
  s->nodes.at(0)->initiatorCount = 1;
  c_->scheduler()->create_vector_map(s);
  EXPECT_EQ(s->vectorMap().max_machine_tasks[hb->machine_index], 1) << "No_Class(1) on hostB";
  EXPECT_EQ(s->vectorMap().per_node[0].test(hb->machine_index), 1);
  s->nodes.at(0)->initiatorCount = 2;
  s->vectorMap().recreate = 1;
  c_->scheduler()->create_vector_map(s);
  EXPECT_EQ(s->vectorMap().per_node[0].ones(), 0) << "two tasks a machine exceed every machine's limit";

  Plan q;
  q.number = 2;
  q.owner = "bob";  // max_steps_running = 0
  cmStep* b = idle(q);
  c_->scheduler()->create_vector_map(b);
  EXPECT_EQ(b->vectorMap().max_cluster_tasks, 0);
  EXPECT_EQ(b->vectorMap().per_node[0].ones(), 0);
  EXPECT_TRUE(has(log(), "AR: Create_vector_map: step " + std::string(b->id().c_str()) +
                             ": cm_step->max_cluster_tasks<min_tasks, vector_map will not be created.\n"));
}

// The machine map's bit width by the number of machine indexes in use: 32 bits while they
// fit, 32 more each time they reach the width, so every machine has its bit.
struct BitmapRow {
  const char* name;
  int machines;  // execution machines besides the schedd's
  int width;
};

class HardCycleBitmap : public HardCycle, public ::testing::WithParamInterface<BitmapRow> {
 protected:
  std::string adminFile() const override {
    std::string text = "hostA: type = machine\n";
    for (int i = 0; i < GetParam().machines; i++)
      text += "node" + std::to_string(i) + ": type = machine\n  class = No_Class(1)\n";
    return text;
  }
};

TEST_P(HardCycleBitmap, TheMapGrowsBy32BitsWhenTheMachineIndexesReachItsWidth) {
  const BitmapRow& row = GetParam();
  const std::string lastName = "node" + std::to_string(row.machines - 1);
  cmMachine* last = onPath(lastName.c_str());
  ASSERT_NE(last, nullptr);
  const int indexes = c_->MachineNumber();
  ASSERT_EQ(indexes, row.machines + 1) << "one index per machine";
  ASSERT_LT(last->machine_index, indexes);
  Scheduler* sched = c_->scheduler();
  EXPECT_EQ(sched->bitmapWidth(), 32) << "the width the scheduler starts with";
  Plan p;
  cmStep* s = idle(p);
  sched->create_vector_map(s);
  ASSERT_EQ(s->vectorMap().per_node.size(), 1u);
  EXPECT_EQ(sched->bitmapWidth(), row.width) << indexes << " indexes";
  EXPECT_EQ(s->vectorMap().per_node[0].length(), row.width);
  EXPECT_GE(static_cast<int>(s->vectorMap().max_machine_tasks.size()), row.width);
  // The machine with the highest index is judged and may take the step.
  EXPECT_EQ(s->vectorMap().per_node[0].test(last->machine_index), 1) << lastName;
  EXPECT_EQ(s->vectorMap().max_machine_tasks[last->machine_index], 1);
}

// With the schedd's machine: 31 indexes fit 32 bits; 33 need 64; 64 need 96.
INSTANTIATE_TEST_SUITE_P(Widths, HardCycleBitmap,
                         ::testing::Values(BitmapRow{"indexes_31", 30, 32}, BitmapRow{"indexes_33", 32, 64},
                                           BitmapRow{"indexes_64", 63, 96}),
                         [](const ::testing::TestParamInfo<BitmapRow>& info) { return std::string(info.param.name); });

}  // namespace

// The backfill scheduler's node selection by task geometry, in process: one machine per row,
// the rows filled from the top, the candidates and the machines that miss the PREFERENCES, the
// geometry map, the master node's row or instance, and the machines the maps name.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardNodeSelectFixture.h"

#include <map>
#include <string>
#include <vector>

#include "lib/BitVector.h"

namespace {

using hard_node_select_test::HardNodeSelect;
using qv_test::has;

// ---- task geometry --------------------------------------------------------------------------

struct GeometryCase {
  const char* name;
  const char* geometry;
  std::vector<const char*> requirements;  // one per row (empty: the step has one node)
  const char* preferences;                // the first node's
  std::vector<const char*> onPath;        // the machines up, in path order
  std::vector<const char*> expected;      // the machine of each row; empty: not placed
};

class HardNodeSelectGeometry : public HardNodeSelect, public ::testing::WithParamInterface<GeometryCase> {};

// Each machine has two starters.
TEST_P(HardNodeSelectGeometry, EachRowGetsOneMachine) {
  const GeometryCase& k = GetParam();
  for (const char* h : k.onPath) onPath(h, 2);
  const int nodes = k.requirements.empty() ? 1 : static_cast<int>(k.requirements.size());
  cmStep* s = idle(1, nodes, 1, [&k](cmJob*, cmStep* st) {
    st->taskGeometry = k.geometry;
    for (size_t i = 0; i < k.requirements.size(); i++)
      st->nodes.at(static_cast<int>(i))->requirements = k.requirements[i];
    st->nodes.at(0)->preferences = k.preferences;
  });
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::schedule_by_task_geometry), want) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectGeometry,
    ::testing::Values(
        GeometryCase{"one_node_rows_in_path_order", "{(0,1) (2)}", {}, "", {"hostB", "hostC"}, {"hostB", "hostC"}},
        GeometryCase{"one_machine_for_two_rows", "{(0) (1)}", {}, "", {"hostB"}, {}},
        // A row goes only where its tasks find starters.
        GeometryCase{"a_row_beyond_every_machines_starters", "{(0,1,2) (3)}", {}, "", {"hostB", "hostC"}, {}},
        // hostB and hostC qualify only from row 1: they wait as candidates of rows 1 and 2 and
        // are placed as soon as hostD fills row 0.
        GeometryCase{"candidates_placed_when_the_top_row_fills",
                     "{(0) (1) (2)}",
                     {"Machine == \"hostD\"", "", ""},
                     "",
                     {"hostB", "hostC", "hostD"},
                     {"hostD", "hostB", "hostC"}},
        GeometryCase{"a_row_no_machine_serves", "{(0) (1)}", {"Machine == \"hostZ\"", ""}, "", {"hostB", "hostC"}, {}},
        // Preferred machines first; a machine that misses the PREFERENCES fills what is left.
        GeometryCase{"preferred_first_then_the_others",
                     "{(0) (1)}",
                     {},
                     "Machine == \"hostD\"",
                     {"hostB", "hostC", "hostD"},
                     {"hostD", "hostB"}},
        GeometryCase{"only_machines_that_miss_the_preferences",
                     "{(0) (1)}",
                     {},
                     "Machine == \"hostZ\"",
                     {"hostB", "hostC"},
                     {"hostB", "hostC"}},
        // hostB, a candidate of row 1 that misses the PREFERENCES, does not move up when hostD
        // fills row 0: the preferred hostE after it takes row 1; without hostE, hostB fills it
        // once the walk is over.
        GeometryCase{"a_candidate_that_misses_the_preferences_waits",
                     "{(0) (1)}",
                     {"Machine == \"hostD\"", ""},
                     "Machine == \"hostD\" || Machine == \"hostE\"",
                     {"hostB", "hostD", "hostE"},
                     {"hostD", "hostE"}},
        GeometryCase{"a_candidate_that_misses_the_preferences_fills_what_is_left",
                     "{(0) (1)}",
                     {"Machine == \"hostD\"", ""},
                     "Machine == \"hostD\" || Machine == \"hostE\"",
                     {"hostB", "hostD"},
                     {"hostD", "hostB"}}),
    [](const ::testing::TestParamInfo<GeometryCase>& i) { return std::string(i.param.name); });

// The map of a task-geometry step is one vector, and node_qualified gives each machine the
// first row it qualified for (each row judged by the node requirement serving it), -1 for a
// machine that qualified for none: hostA has no run class for the step and hostI takes no
// batch job. The machines the map judges need not be up.
struct GeometryMapCase {
  const char* name;
  const char* geometry;
  std::vector<const char*> requirements;  // one per row (empty: the step has one node)
  std::map<std::string, int> expected;    // each machine's first row, -1 none
};

class HardNodeSelectGeometryMap : public HardNodeSelect, public ::testing::WithParamInterface<GeometryMapCase> {};

TEST_P(HardNodeSelectGeometryMap, EachMachineGetsTheFirstRowItQualifiesFor) {
  const GeometryMapCase& k = GetParam();
  for (const char* h : {"hostB", "hostC", "hostD", "hostI"}) onPath(h);
  const int nodes = k.requirements.empty() ? 1 : static_cast<int>(k.requirements.size());
  cmStep* s = idle(1, nodes, 1, [&k](cmJob*, cmStep* st) {
    st->taskGeometry = k.geometry;
    for (size_t i = 0; i < k.requirements.size(); i++)
      st->nodes.at(static_cast<int>(i))->requirements = k.requirements[i];
  });
  c_->scheduler()->create_vector_map(s);
  ASSERT_EQ(s->vectorMap().per_node.size(), 1u) << log();
  const std::string sid = s->id().c_str();
  std::map<std::string, int> rows;
  std::map<int, int> byIndex;
  for (const auto& [name, row] : k.expected) {
    const int index = machine(name.c_str())->machine_index;
    ASSERT_LT(index, static_cast<int>(s->vectorMap().node_qualified.size()));
    rows[name] = s->vectorMap().node_qualified[index];
    byIndex[index] = row;
    EXPECT_EQ(s->vectorMap().per_node[0].test(index), row >= 0 ? 1 : 0) << name;
    if (row >= 0) {
      const int node = nodes == 1 ? 0 : row;
      const std::string line = "Step " + sid + " seq = " + std::to_string(row) + ", n = " + std::to_string(node) +
                               ", machine index = " + std::to_string(index) + "\n";
      EXPECT_TRUE(has(log(), line)) << line << log();
    }
  }
  EXPECT_EQ(rows, k.expected) << log();
  // The array lists every numbered machine's entry in index order.
  ASSERT_EQ(static_cast<int>(byIndex.size()), c_->MachineNumber());
  std::string array = "Step " + sid + " node_qualified array:\n";
  EXPECT_TRUE(has(log(), array)) << log();
  std::string entries;
  for (const auto& [index, row] : byIndex) entries += std::to_string(row) + " ";
  EXPECT_TRUE(has(log(), entries + "\n")) << entries << "\n" << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, HardNodeSelectGeometryMap,
                         ::testing::Values(GeometryMapCase{"one_node_serves_every_row",
                                                           "{(0,1) (2)}",
                                                           {},
                                                           {{"hostA", -1},
                                                            {"hostB", 0},
                                                            {"hostC", 0},
                                                            {"hostD", 0},
                                                            {"hostE", 0},
                                                            {"hostI", -1},
                                                            {"hostJ", 0},
                                                            {"hostK", 0}}},
                                           GeometryMapCase{"rows_by_their_own_requirements",
                                                           "{(0) (1) (2)}",
                                                           {"Machine == \"hostD\"", "Machine != \"hostC\"", ""},
                                                           {{"hostA", -1},
                                                            {"hostB", 1},
                                                            {"hostC", 2},
                                                            {"hostD", 0},
                                                            {"hostE", 1},
                                                            {"hostI", -1},
                                                            {"hostJ", 1},
                                                            {"hostK", 1}}},
                                           GeometryMapCase{"only_one_machine_qualifies",
                                                           "{(0) (1)}",
                                                           {"Machine == \"hostD\"", "Machine == \"hostD\""},
                                                           {{"hostA", -1},
                                                            {"hostB", -1},
                                                            {"hostC", -1},
                                                            {"hostD", 0},
                                                            {"hostE", -1},
                                                            {"hostI", -1},
                                                            {"hostJ", -1},
                                                            {"hostK", -1}}}),
                         [](const ::testing::TestParamInfo<GeometryMapCase>& i) { return std::string(i.param.name); });

// A changed machine is judged afresh (its old row gone first), the others keep theirs; a cluster
// limit below the step's tasks takes every machine out of the map, whatever row it held.
TEST_F(HardNodeSelect, TheGeometryMapIsJudgedAgainForChangedMachinesAndEmptiedByTheClusterLimit) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  cmMachine* hd = onPath("hostD");
  cmStep* s = idle(1, 2, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0) (1)}";
    st->nodes.at(0)->requirements = "Machine == \"hostB\"";
  });
  Scheduler* sched = c_->scheduler();
  auto rows = [&] {
    std::vector<int> out;
    for (cmMachine* m : {hb, hc, hd}) {
      const int row = s->vectorMap().node_qualified[m->machine_index];
      EXPECT_EQ(s->vectorMap().per_node[0].test(m->machine_index), row >= 0 ? 1 : 0) << m->name().c_str();
      out.push_back(row);
    }
    return out;
  };
  clock_.advance(2000);
  sched->create_vector_map(s);
  ASSERT_EQ(s->vectorMap().per_node.size(), 1u);
  EXPECT_EQ(rows(), (std::vector<int>{0, 1, 1})) << log();

  // Now hostB serves no row and hostC row 0; only the machines reported changed see it.
  s->nodes.at(0)->requirements = "Machine == \"hostC\"";
  s->nodes.at(1)->requirements = "Machine != \"hostB\"";
  clock_.advance(2000);
  sched->inform_changes(hb);
  sched->create_vector_map(s);
  EXPECT_EQ(rows(), (std::vector<int>{-1, 1, 1})) << log();
  clock_.advance(2000);
  sched->inform_changes(hc);
  sched->create_vector_map(s);
  EXPECT_EQ(rows(), (std::vector<int>{-1, 0, 1})) << log();

  // The step needs two tasks, its owner may run one: no machine keeps a row.
  ASSERT_NE(s->user_rec, nullptr);
  s->user_rec->max_total_tasks = 1;
  clock_.advance(2000);
  sched->inform_changes(hd);
  sched->create_vector_map(s);
  EXPECT_TRUE(has(log(), "AR: Create_vector_map: step " + std::string(s->id().c_str()) +
                             ": cm_step->max_cluster_tasks<min_tasks, vector_map will not be created.\n"))
      << log();
  EXPECT_EQ(rows(), (std::vector<int>{-1, -1, -1})) << log();
  EXPECT_EQ(s->vectorMap().per_node[0].ones(), 0);
  for (int row : s->vectorMap().node_qualified) EXPECT_EQ(row, -1);
}

// The placement takes only the machines the map names: an interactive machine takes no row of a
// batch step, so one other machine cannot place two rows, in a selection on its own and in a
// cycle (which builds the map itself).
TEST_F(HardNodeSelect, AGeometryStepIsPlacedOnlyOnTheMachinesOfItsMap) {
  for (const char* h : {"hostI", "hostB"}) onPath(h, 2);
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) { st->taskGeometry = "{(0) (1)}"; });
  c_->scheduler()->create_vector_map(s);
  EXPECT_TRUE(select(s, &Hard::schedule_by_task_geometry).empty()) << log();
  EXPECT_TRUE(has(log(), "schedule_by_task_geometry: machine hostI is not in the map of step " +
                             std::string(s->id().c_str()) + "\n"))
      << log();

  s->vectorMap().recreate = 1;
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  EXPECT_FALSE(started(s)) << log();
  EXPECT_EQ(machine("hostI")->tasks_running, 0);

  // With a third machine the rows go to the two batch machines.
  onPath("hostC", 2);
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usages(s->nodes.at(0)), (std::vector<std::string>{"hostB", "hostC"})) << log();
}

// Under a class with the master-node flag row 0 goes to a master-only machine and the other
// rows to ordinary ones; under any other class a master-only machine takes no row.
struct MasterCase {
  const char* name;
  const char* cls;
  const char* preferences;
  std::vector<const char*> onPath;
  std::vector<const char*> expected;  // the machine of each row; empty: not placed
};

// Two master-only machines beside the ordinary ones, and a class with the master-node flag.
class HardNodeSelectMasterCluster : public HardNodeSelect {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8) master(8)\n"
           "hostC: type = machine\n  class = No_Class(8) master(8)\n"
           "hostD: type = machine\n  class = No_Class(8) master(8)\n"
           "hostM: type = machine\n  class = No_Class(8) master(8)\n  master_node_exclusive = true\n"
           "hostN: type = machine\n  class = No_Class(8) master(8)\n  master_node_exclusive = true\n"
           "master: type = class\n  master_node_requirement = true\n";
  }
};

class HardNodeSelectMaster : public HardNodeSelectMasterCluster, public ::testing::WithParamInterface<MasterCase> {};

TEST_P(HardNodeSelectMaster, TheMasterRowGoesToAMasterOnlyMachine) {
  const MasterCase& k = GetParam();
  for (const char* h : k.onPath) onPath(h);
  cmStep* s = idle(1, 1, 1, [&k](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0) (1) (2)}";
    st->stepVars().jobClass = k.cls;
    st->nodes.at(0)->preferences = k.preferences;
  });
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::schedule_by_task_geometry), want) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectMaster,
    ::testing::Values(
        MasterCase{
            "master_in_the_middle_of_the_path", "master", "", {"hostB", "hostM", "hostC"}, {"hostM", "hostB", "hostC"}},
        MasterCase{"master_first_on_the_path", "master", "", {"hostM", "hostB", "hostC"}, {"hostM", "hostB", "hostC"}},
        MasterCase{"no_master_only_machine_up", "master", "", {"hostB", "hostC"}, {}},
        // Two ordinary machines for the two worker rows only.
        MasterCase{"too_few_workers", "master", "", {"hostM", "hostB"}, {}},
        // The master row ignores the PREFERENCES.
        MasterCase{"the_master_row_ignores_the_preferences",
                   "master",
                   "Machine != \"hostM\"",
                   {"hostB", "hostM", "hostC"},
                   {"hostM", "hostB", "hostC"}},
        MasterCase{"no_flag_leaves_the_master_only_machine_out", "No_Class", "", {"hostM", "hostB", "hostC"}, {}}),
    [](const ::testing::TestParamInfo<MasterCase>& i) { return std::string(i.param.name); });

// The same rules in the walk by node count: one instance of the first node requirement is the
// master's and goes first; the ordinary machines fill the rest.
struct NodeMasterCase {
  const char* name;
  const char* cls;
  int nodes;      // node requirements of one instance each, the first with instances
  int instances;  // instances of the first
  std::vector<const char*> onPath;
  std::vector<std::string> expected;  // "machine:node" in placement order; empty: not placed
};

class HardNodeSelectNodeMaster : public HardNodeSelectMasterCluster,
                                 public ::testing::WithParamInterface<NodeMasterCase> {};

TEST_P(HardNodeSelectNodeMaster, TheMastersInstanceGoesToAMasterOnlyMachine) {
  const NodeMasterCase& k = GetParam();
  for (const char* h : k.onPath) onPath(h);
  cmStep* s = idle(1, k.nodes, k.instances, [&k](cmJob*, cmStep* st) { st->stepVars().jobClass = k.cls; });
  std::vector<std::string> got;
  const std::vector<std::string> names = select(s, &Hard::select_nodes);
  const std::map<std::string, int> nodes = nodesOf();
  for (const std::string& n : names) got.push_back(n + ":" + std::to_string(nodes.at(n)));
  EXPECT_EQ(got, k.expected) << log();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectNodeMaster,
    ::testing::Values(
        // The walk goes by machine number: hostM comes after the ordinary machines.
        NodeMasterCase{"a_spare_worker_is_left_out",
                       "master",
                       2,
                       2,
                       {"hostB", "hostM", "hostC", "hostD"},
                       {"hostM:0", "hostB:0", "hostC:1"}},
        NodeMasterCase{
            "master_last_on_the_path", "master", 2, 2, {"hostB", "hostC", "hostM"}, {"hostM:0", "hostB:0", "hostC:1"}},
        // The first requirement's only instance is the master's: the first ordinary machine
        // goes to the second.
        NodeMasterCase{"a_one_instance_first_node", "master", 2, 1, {"hostB", "hostM"}, {"hostM:0", "hostB:1"}},
        NodeMasterCase{"no_master_only_machine_up", "master", 2, 2, {"hostB", "hostC", "hostD"}, {}},
        // A second master-only machine is no worker.
        NodeMasterCase{
            "a_second_master_only_machine_unused", "master", 1, 2, {"hostM", "hostN", "hostB"}, {"hostM:0", "hostB:0"}},
        NodeMasterCase{"too_few_workers", "master", 1, 3, {"hostM", "hostN", "hostB"}, {}},
        // The master-only machine is no worker either: one ordinary machine for two instances.
        NodeMasterCase{"no_flag_leaves_the_master_only_machine_out", "No_Class", 1, 2, {"hostM", "hostB"}, {}},
        NodeMasterCase{
            "no_flag_ordinary_machines_only", "No_Class", 1, 2, {"hostM", "hostB", "hostC"}, {"hostB:0", "hostC:0"}}),
    [](const ::testing::TestParamInfo<NodeMasterCase>& i) { return std::string(i.param.name); });

// ---- the machines the maps name ------------------------------------------------------------

struct NamedMachinesCase {
  const char* name;
  std::vector<std::pair<int, int>> nodes;  // per node requirement: minimum and maximum instances
  std::vector<std::string> expected;       // the machines chosen; empty: not placed
  const char* early;                       // the stored result of the early refusal; "": none
};

class HardNodeSelectNamedMachines : public HardNodeSelect, public ::testing::WithParamInterface<NamedMachinesCase> {};

// The maps of this batch step together name the six batch machines with the class (hostA has no
// class, hostI is interactive), three of them up. A step whose minima ask for more workers than
// the maps name is refused with its result stored before any machine is looked at; the rest go
// on to the walk.
TEST_P(HardNodeSelectNamedMachines, TooFewNamedMachinesFailBeforeTheWalk) {
  const NamedMachinesCase& k = GetParam();
  for (const char* h : {"hostB", "hostC", "hostD"}) onPath(h);
  cmStep* s = idle(1, static_cast<int>(k.nodes.size()), 1, [&k](cmJob*, cmStep* st) {
    for (size_t i = 0; i < k.nodes.size(); i++) {
      st->nodes.at(static_cast<int>(i))->minInstances = k.nodes[i].first;
      st->nodes.at(static_cast<int>(i))->maxInstances = k.nodes[i].second;
    }
  });
  c_->scheduler()->create_vector_map(s);
  ASSERT_EQ(s->vectorMap().per_node.size(), k.nodes.size());
  for (const BitVector& v : s->vectorMap().per_node) ASSERT_EQ(v.ones(), 6) << log();
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::select_nodes), want) << log();
  const std::string sid = s->id().c_str();
  const bool walked = has(log(), "schedule_by_nodes:Step " + sid + " is looking at Machine");
  if (*k.early != '\0') {
    EXPECT_FALSE(walked) << log();
    ASSERT_NE(s->scheduleResult(), nullptr);
    EXPECT_EQ(s->scheduleResult()->code, 709);
    const std::string text = "Not enough machines to start step " + sid + ", " + k.early + "\n";
    EXPECT_EQ(std::string(s->scheduleResult()->getReport().c_str()), text);
    EXPECT_TRUE(has(log(), text)) << log();
  } else {
    EXPECT_TRUE(walked) << log();
    EXPECT_TRUE(s->scheduleResult() == nullptr || s->scheduleResult()->code != 709);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectNamedMachines,
    ::testing::Values(NamedMachinesCase{"seven_instances", {{7, 7}}, {}, "available = 6, needed = 7"},
                      // The minima count: a maximum above the named machines does not stop a step the three
                      // up machines can run.
                      NamedMachinesCase{"a_maximum_above_the_named", {{2, 7}}, {"hostB", "hostC", "hostD"}, ""},
                      NamedMachinesCase{"minima_above_the_named", {{5, 9}, {2, 2}}, {}, "available = 6, needed = 7"},
                      // Two requirements naming the same machines: their union is six, against seven.
                      NamedMachinesCase{
                          "two_requirements_share_the_machines", {{4, 4}, {3, 3}}, {}, "available = 6, needed = 7"},
                      // Six named, three up: the walk looks and finds too few.
                      NamedMachinesCase{"as_many_as_named_goes_to_the_walk", {{6, 6}}, {}, ""},
                      NamedMachinesCase{"three_on_three_up", {{3, 3}}, {"hostB", "hostC", "hostD"}, ""},
                      NamedMachinesCase{"two_requirements_placed", {{2, 2}, {1, 1}}, {"hostB", "hostC", "hostD"}, ""}),
    [](const ::testing::TestParamInfo<NamedMachinesCase>& i) { return std::string(i.param.name); });

// Under the master-node flag the master's instance is not among the workers: five named
// machines are enough for six instances then, and too few without the flag.
TEST_F(HardNodeSelectMasterCluster, TheMastersInstanceIsNotCountedAgainstTheNamedMachines) {
  const struct {
    const char* cls;
    bool early;
  } cases[] = {{"master", false}, {"No_Class", true}};
  for (const char* h : {"hostB", "hostM"}) onPath(h);
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.cls);
    cmStep* s = idle(number++, 1, 6, [&k](cmJob*, cmStep* st) { st->stepVars().jobClass = k.cls; });
    c_->scheduler()->create_vector_map(s);
    ASSERT_EQ(s->vectorMap().per_node.size(), 1u);
    ASSERT_EQ(s->vectorMap().per_node[0].ones(), 5) << log();
    EXPECT_TRUE(select(s, &Hard::select_nodes).empty()) << log();
    const std::string sid = s->id().c_str();
    EXPECT_EQ(has(log(), "schedule_by_nodes:Step " + sid + " is looking at Machine"), !k.early) << log();
    const bool stored = s->scheduleResult() != nullptr && s->scheduleResult()->code == 709;
    EXPECT_EQ(stored, k.early);
  }
}

// Row 0 waits for a machine that never comes; the machines serving rows 1 to 3 queue as
// candidates, and each row keeps at most (row - top row + 2) of them.
TEST_F(HardNodeSelect, ARowsCandidatesAreBoundedByItsDistanceFromTheTopRow) {
  for (const char* h : {"hostB", "hostC", "hostD", "hostE", "hostK"}) onPath(h);
  cmStep* s = idle(1, 4, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0) (1) (2) (3)}";
    st->nodes.at(0)->requirements = "Machine == \"hostZ\"";
  });
  EXPECT_TRUE(select(s, &Hard::schedule_by_task_geometry).empty()) << log();
  const std::string id = s->id().c_str();
  // Row 1's list reaches 3 with the third machine and stays there: the fourth and fifth are
  // cut off it.
  const std::string row1 = "Process_secondary_nodes: Step " + id + ", n 1, r ";
  EXPECT_TRUE(has(log(), row1 + "0, num_slot 3, seq 2, top row 0\n")) << log();
  EXPECT_TRUE(has(log(), row1 + "1, num_slot 3, seq 2, top row 0\n")) << log();
  EXPECT_FALSE(has(log(), row1 + "0, num_slot 4")) << log();
  // Row 3 (bound 4) holds every machine that reached it.
  EXPECT_FALSE(has(log(), "Process_secondary_nodes: Step " + id + ", n 3, r 1")) << log();
}

// Through the cycle (no longer turned back at arrival): each row's machine takes the row's
// tasks.
TEST_F(HardNodeSelect, ACycleStartsATaskGeometryStep) {
  for (const char* h : {"hostB", "hostC"}) onPath(h, 2);
  cmStep* s = idle(1, 1, 2, [](cmJob*, cmStep* st) { st->taskGeometry = "{(0,2) (1)}"; });
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_IDLE) << log();
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usages(s->nodes.at(0)), (std::vector<std::string>{"hostB", "hostC"}));
  EXPECT_EQ(tasks(), (std::map<std::string, int>{{"hostB", 2}, {"hostC", 1}}));
}

}  // namespace

// The backfill scheduler's node selection by node count, in process: the PREFERENCES, the
// per-cluster task limit, the owners' task limits on the machines beyond the minima, and the
// walk that tries the machines of virtually preempted steps first.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardNodeSelectFixture.h"

#include <map>
#include <string>
#include <vector>

namespace {

using hard_node_select_test::HardNodeSelect;
using qv_test::has;

// ---- by nodes: the PREFERENCES, the walk order and the per-cluster task limit ----------------

struct NodeShape {
  int min, max, tasks;
  const char* requirements;
};

struct ByNodesCase {
  const char* name;
  std::vector<NodeShape> nodes;
  const char* preferences;  // the first node's
  std::vector<const char*> onPath;
  int limit;                          // the owner's task limit, placed for a reservation; -1: placed now
  std::vector<std::string> expected;  // "machine:node" in placement order; empty: not placed
};

class HardNodeSelectByNodes : public HardNodeSelect, public ::testing::WithParamInterface<ByNodesCase> {};

// The machines that meet the first requirement's PREFERENCES are placed first; the others fill
// what they leave of the minima and then of the maxima. For a reservation's window the tasks
// placed stay within the step's per-cluster limit.
TEST_P(HardNodeSelectByNodes, ThePreferredMachinesAndTheClusterLimitDecide) {
  const ByNodesCase& k = GetParam();
  for (const char* h : k.onPath) onPath(h, 4);
  cmStep* s = idle(1, static_cast<int>(k.nodes.size()), 1, [&k](cmJob*, cmStep* st) {
    for (size_t i = 0; i < k.nodes.size(); i++) {
      Node* n = st->nodes.at(static_cast<int>(i));
      n->minInstances = k.nodes[i].min;
      n->maxInstances = k.nodes[i].max;
      n->initiatorCount = k.nodes[i].tasks;
      n->requirements = k.nodes[i].requirements;
    }
    st->nodes.at(0)->preferences = k.preferences;
  });
  const int mode = k.limit >= 0 ? 1 : 0;
  if (mode == 1) {
    ASSERT_NE(s->user_rec, nullptr);
    s->user_rec->max_total_tasks = k.limit;
    c_->lockQueues("test");
    for (const char* h : k.onPath) EXPECT_EQ(c_->RESserverpath.enqueue(machine(h), nullptr), 1);
    c_->unlockQueues("test");
  }
  c_->scheduler()->create_vector_map(s);
  if (mode == 1) {
    ASSERT_EQ(s->vectorMap().max_cluster_tasks, k.limit) << log();
    // The map keeps the limit it took from the user's; the user's own limit, which would stop
    // the same machine first, is lifted so that the per-cluster limit alone decides.
    s->user_rec->max_total_tasks = -1;
  }
  const std::vector<std::string> names = select(s, &Hard::select_nodes, mode);
  std::vector<std::string> got;
  const std::map<std::string, int> nodes = nodesOf();
  for (const std::string& n : names) got.push_back(n + ":" + std::to_string(nodes.at(n)));
  EXPECT_EQ(got, k.expected) << log();
  // Each limited row has more machines than the limit lets it take.
  if (mode == 1) {
    EXPECT_TRUE(has(log(), "exceeded max_cluster_tasks(" + std::to_string(k.limit) + ").")) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectByNodes,
    ::testing::Values(ByNodesCase{"the_preferred_machines_first",
                                  {{2, 2, 1, ""}},
                                  "Machine == \"hostD\" || Machine == \"hostE\"",
                                  {"hostB", "hostC", "hostD", "hostE"},
                                  -1,
                                  {"hostD:0", "hostE:0"}},
                      ByNodesCase{"the_others_fill_the_minimum",
                                  {{2, 2, 1, ""}},
                                  "Machine == \"hostD\"",
                                  {"hostB", "hostC", "hostD"},
                                  -1,
                                  {"hostD:0", "hostB:0"}},
                      // Minimum 2, maximum 4, three preferred machines: the requirement is met by them, and
                      // one that misses the PREFERENCES takes the fourth instance.
                      ByNodesCase{"at_least_the_minimum_with_preferred_machines",
                                  {{2, 4, 1, ""}},
                                  "Machine != \"hostB\" && Machine != \"hostC\"",
                                  {"hostB", "hostC", "hostD", "hostE", "hostK"},
                                  -1,
                                  {"hostD:0", "hostE:0", "hostK:0", "hostB:0"}},
                      ByNodesCase{"the_preferred_machines_alone_up_to_the_maximum",
                                  {{2, 3, 1, ""}},
                                  "Machine != \"hostB\" && Machine != \"hostC\"",
                                  {"hostB", "hostC", "hostD", "hostE", "hostK"},
                                  -1,
                                  {"hostD:0", "hostE:0", "hostK:0"}},
                      // hostB misses the PREFERENCES and waits for both requirements; hostD serves only the
                      // first, which it takes, so hostB goes to the second.
                      ByNodesCase{"a_machine_that_misses_them_is_offered_to_the_next_requirement",
                                  {{1, 1, 1, ""}, {1, 1, 1, "Machine != \"hostD\""}},
                                  "Machine == \"hostD\"",
                                  {"hostB", "hostD"},
                                  -1,
                                  {"hostD:0", "hostB:1"}},
                      // For a reservation's window: tasks of two per machine under a limit of 4.
                      ByNodesCase{"the_cluster_limit_stops_further_tasks",
                                  {{1, 3, 2, ""}},
                                  "",
                                  {"hostB", "hostC", "hostD"},
                                  4,
                                  {"hostB:0", "hostC:0"}},
                      // The second requirement's minimum is met; neither takes more once 4 tasks are placed.
                      ByNodesCase{"the_cluster_limit_over_two_requirements",
                                  {{1, 2, 2, ""}, {1, 2, 1, ""}},
                                  "",
                                  {"hostB", "hostC", "hostD", "hostE"},
                                  4,
                                  {"hostB:0", "hostC:1"}},
                      ByNodesCase{"the_cluster_limit_stops_the_machines_that_miss_the_preferences",
                                  {{1, 3, 2, ""}},
                                  "Machine == \"hostD\"",
                                  {"hostB", "hostC", "hostD"},
                                  4,
                                  {"hostD:0", "hostB:0"}}),
    [](const ::testing::TestParamInfo<ByNodesCase>& i) { return std::string(i.param.name); });

// ---- by nodes: the owners' task limits on the machines beyond the minima ---------------------

// Whose task limit a case sets.
enum class Holder { kUser, kGroup, kClass, kClassUser };

struct TaskLimitCase {
  const char* name;
  std::vector<NodeShape> nodes;
  const char* preferences;  // the first node's
  Holder holder;
  int limit;                          // the holder's max_total_tasks
  int inUse;                          // and its cur_total_tasks
  int window;                         // 1: placed for a reservation's window
  std::vector<std::string> expected;  // "machine:node" in placement order; empty: not placed
  int assigned;                       // the tasks placed when the limit stopped it; -1: never stopped
  int more;                           // the tasks the refused machine would have added
};

class HardNodeSelectTaskLimits : public HardNodeSelect, public ::testing::WithParamInterface<TaskLimitCase> {};

// A requirement that may take more machines than its minimum takes them only while the step's
// user, group, class and user within the class stay within their task limits, counting what
// they hold already: the first machine that would pass one stops the placement, for a start
// now and for a reservation's window alike (whose per-cluster limit does not count what is in
// use nor the user within the class).
TEST_P(HardNodeSelectTaskLimits, TheMachinesBeyondTheMinimaStopAtTheOwnersLimit) {
  const TaskLimitCase& k = GetParam();
  const std::vector<const char*> path{"hostB", "hostC", "hostD", "hostE", "hostK"};
  for (const char* h : path) onPath(h, 4);
  cmStep* s = idle(1, static_cast<int>(k.nodes.size()), 1, [&k](cmJob*, cmStep* st) {
    for (size_t i = 0; i < k.nodes.size(); i++) {
      Node* n = st->nodes.at(static_cast<int>(i));
      n->minInstances = k.nodes[i].min;
      n->maxInstances = k.nodes[i].max;
      n->initiatorCount = k.nodes[i].tasks;
      n->requirements = k.nodes[i].requirements;
    }
    st->nodes.at(0)->preferences = k.preferences;
  });
  ASSERT_NE(s->user_rec, nullptr);
  ASSERT_NE(s->group_rec, nullptr);
  ASSERT_NE(s->class_rec, nullptr);
  ASSERT_NE(s->user_class_rec, nullptr);
  std::string who;
  switch (k.holder) {
    case Holder::kUser:
      s->user_rec->max_total_tasks = k.limit;
      s->user_rec->cur_total_tasks = k.inUse;
      who = std::string("user ") + s->user_rec->name.c_str();
      break;
    case Holder::kGroup:
      s->group_rec->max_total_tasks = k.limit;
      s->group_rec->cur_total_tasks = k.inUse;
      who = std::string("group ") + s->group_rec->name.c_str();
      break;
    case Holder::kClass:
      s->class_rec->max_total_tasks = k.limit;
      s->class_rec->cur_total_tasks = k.inUse;
      who = std::string("class ") + s->class_rec->name.c_str();
      break;
    case Holder::kClassUser:
      s->user_class_rec->max_total_tasks = k.limit;
      s->user_class_rec->cur_total_tasks = k.inUse;
      who = std::string("class ") + s->class_rec->name.c_str() + " and user " + s->user_rec->name.c_str();
      break;
  }
  if (k.window == 1) {
    c_->lockQueues("test");
    for (const char* h : path) EXPECT_EQ(c_->RESserverpath.enqueue(machine(h), nullptr), 1);
    c_->unlockQueues("test");
  }
  c_->scheduler()->create_vector_map(s);
  const std::vector<std::string> names = select(s, &Hard::select_nodes, k.window);
  std::vector<std::string> got;
  const std::map<std::string, int> nodes = nodesOf();
  for (const std::string& n : names) got.push_back(n + ":" + std::to_string(nodes.at(n)));
  EXPECT_EQ(got, k.expected) << log();
  if (k.assigned >= 0) {
    const std::string stop = "Hard::schedule_by_nodes: max_total_tasks(" + std::to_string(k.limit) + ") exceeded for " +
                             who + ". " + std::to_string(k.inUse) + " in use, " + std::to_string(k.assigned) +
                             " already assigned, " + std::to_string(k.more) + " additional for this assignment.\n";
    EXPECT_TRUE(has(log(), stop)) << stop << log();
  } else {
    EXPECT_FALSE(has(log(), ") exceeded for ")) << log();
  }
  // What the placement gives the holder never passes its limit.
  int placed = 0;
  for (const std::string& n : names) placed += k.nodes[static_cast<size_t>(nodes.at(n))].tasks;
  if (!names.empty()) {
    EXPECT_LE(k.inUse + placed, k.limit);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectTaskLimits,
    ::testing::Values(
        // Two tasks per machine, a limit of 5: the minimum's machine and one more.
        TaskLimitCase{"the_users_limit_stops_the_spare_machines",
                      {{1, 4, 2, ""}},
                      "",
                      Holder::kUser,
                      5,
                      0,
                      0,
                      {"hostB:0", "hostC:0"},
                      4,
                      2},
        TaskLimitCase{
            "the_tasks_in_use_count", {{1, 4, 2, ""}}, "", Holder::kUser, 6, 2, 0, {"hostB:0", "hostC:0"}, 4, 2},
        TaskLimitCase{"the_groups_limit", {{1, 4, 2, ""}}, "", Holder::kGroup, 3, 0, 0, {"hostB:0"}, 2, 2},
        TaskLimitCase{
            "the_classs_limit", {{1, 4, 2, ""}}, "", Holder::kClass, 7, 1, 0, {"hostB:0", "hostC:0", "hostD:0"}, 6, 2},
        TaskLimitCase{"the_user_within_the_class",
                      {{1, 4, 2, ""}},
                      "",
                      Holder::kClassUser,
                      4,
                      0,
                      0,
                      {"hostB:0", "hostC:0"},
                      4,
                      2},
        // The limit exactly reached: every spare machine is taken, nothing is stopped.
        TaskLimitCase{"a_limit_not_passed_takes_every_spare_machine",
                      {{1, 4, 2, ""}},
                      "",
                      Holder::kUser,
                      8,
                      0,
                      0,
                      {"hostB:0", "hostC:0", "hostD:0", "hostE:0"},
                      -1,
                      0},
        // The first requirement's two machines are its minimum and maximum; the second's third
        // and fourth would pass the limit of 4.
        TaskLimitCase{"a_fixed_requirements_tasks_count_against_the_others_spares",
                      {{2, 2, 1, ""}, {1, 3, 1, ""}},
                      "",
                      Holder::kUser,
                      4,
                      0,
                      0,
                      {"hostB:0", "hostC:0", "hostD:1", "hostE:1"},
                      4,
                      1},
        // hostB alone meets the PREFERENCES; of those that miss them one more fits the limit.
        TaskLimitCase{"the_machines_that_miss_the_preferences",
                      {{1, 4, 2, ""}},
                      "Machine == \"hostB\"",
                      Holder::kUser,
                      4,
                      0,
                      0,
                      {"hostB:0", "hostC:0"},
                      4,
                      2},
        // For a window the per-cluster limit (6, from the user's limit) would take a third
        // machine; the 2 tasks in use leave room for two.
        TaskLimitCase{
            "a_windows_spare_machines", {{1, 4, 2, ""}}, "", Holder::kUser, 6, 2, 1, {"hostB:0", "hostC:0"}, 4, 2},
        // For a window not even the minimum fits: nothing before the walk refuses it.
        TaskLimitCase{"a_windows_minimum_past_the_limit", {{1, 4, 2, ""}}, "", Holder::kUser, 6, 5, 1, {}, 0, 2}),
    [](const ::testing::TestParamInfo<TaskLimitCase>& i) { return std::string(i.param.name); });

// In the cycle the step starts on the machines within its user's limit, and the user's tasks
// booked stay within it.
TEST_F(HardNodeSelect, ACycleKeepsTheUsersTasksWithinTheLimit) {
  for (const char* h : {"hostB", "hostC", "hostD", "hostE"}) onPath(h, 4);
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) {
    st->nodes.at(0)->maxInstances = 4;
    st->nodes.at(0)->initiatorCount = 2;
  });
  ASSERT_NE(s->user_rec, nullptr);
  s->user_rec->max_total_tasks = 5;
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_IDLE) << log();
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usages(s->nodes.at(0)), (std::vector<std::string>{"hostB", "hostC"}));
  EXPECT_EQ(s->user_rec->cur_total_tasks, 4);
}

struct WalkOrderCase {
  const char* name;
  const char* geometry;               // a task-geometry step; "" one node of two instances
  int blocking;                       // 0 or the blocking factor of a step of two tasks
  std::map<std::string, int> marked;  // the virtually preempted steps on machines
  std::vector<std::string> expected;  // the machines in placement order
};

class HardNodeSelectWalkOrder : public HardNodeSelect, public ::testing::WithParamInterface<WalkOrderCase> {};

// The machines on which a preemption search counts steps as preempted are tried before any
// other, each group in path order.
TEST_P(HardNodeSelectWalkOrder, VirtuallyPreemptedMachinesComeFirst) {
  const WalkOrderCase& k = GetParam();
  for (const char* h : {"hostB", "hostC", "hostD", "hostE"}) onPath(h);
  cmStep* s = idle(1, 1, 2, [&k](cmJob*, cmStep* st) {
    st->taskGeometry = k.geometry;
    if (k.blocking > 0) {
      st->stepVars().blocking = k.blocking;
      st->stepVars().blockingFactor = k.blocking;
      st->stepVars().blockingTasks = 2;
    }
  });
  for (const auto& [name, n] : k.marked) machine(name.c_str())->virtuallyPreemptedStepCount = n;
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::select_nodes), want) << log();
  // The walk by nodes and by task geometry trace each machine's count.
  for (const auto& [name, n] : k.marked) {
    if (k.blocking == 0) {
      const std::string text = log();
      const size_t at = text.find(" is looking at Machine " + name + ",");
      ASSERT_NE(at, std::string::npos) << text;
      const std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_TRUE(has(line, "virt preempt cnt=" + std::to_string(n))) << line;
    }
    machine(name.c_str())->virtuallyPreemptedStepCount = 0;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectWalkOrder,
    ::testing::Values(WalkOrderCase{"by_nodes_the_marked_machine_first", "", 0, {{"hostE", 1}}, {"hostE", "hostB"}},
                      WalkOrderCase{
                          "by_nodes_the_marked_in_path_order", "", 0, {{"hostC", 2}, {"hostE", 1}}, {"hostC", "hostE"}},
                      WalkOrderCase{"by_task_geometry", "{(0) (1)}", 0, {{"hostE", 1}}, {"hostE", "hostB"}},
                      WalkOrderCase{"by_blocking", "", 1, {{"hostE", 1}}, {"hostE", "hostB"}}),
    [](const ::testing::TestParamInfo<WalkOrderCase>& i) { return std::string(i.param.name); });

}  // namespace

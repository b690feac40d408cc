// The backfill scheduler's node selection by blocking factor and by packing, in process: the
// tasks each machine takes, the machines the map names, each task's own consumable resources
// and adapter windows, and the share of the tasks each machine books at dispatch.
#include "cm/backfill/Hard.h"
#include "cm/backfill/testing/HardNodeSelectFixture.h"

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Task.h"

namespace {

using hard_node_select_test::HardNodeSelect;
using qv_test::has;

// ---- blocking and packing -------------------------------------------------------------------

struct TasksCase {
  const char* name;
  int blocking;                         // the blocking kind: 1 packing, else the blocking factor
  int tasks;                            // the step's total
  std::vector<int> slots;               // free task slots of hostB, hostC, hostD (path order)
  std::map<std::string, int> expected;  // tasks per machine; empty: not placed
};

class HardNodeSelectTasks : public HardNodeSelect, public ::testing::WithParamInterface<TasksCase> {};

TEST_P(HardNodeSelectTasks, TheTasksGoWhereTheMethodPutsThem) {
  const TasksCase& k = GetParam();
  const char* hosts[] = {"hostB", "hostC", "hostD"};
  for (size_t i = 0; i < k.slots.size(); i++) onPath(hosts[i], k.slots[i]);
  cmStep* s = idle(1, 1, 1, [&k](cmJob*, cmStep* st) {
    st->stepVars().blocking = k.blocking;
    st->stepVars().blockingFactor = k.blocking;
    st->stepVars().blockingTasks = k.tasks;
  });
  auto method = k.blocking == StepVars::UNLIMITED ? &Hard::schedule_by_packing : &Hard::schedule_by_blocking;
  const std::vector<std::string> got = select(s, method);
  if (k.expected.empty()) {
    EXPECT_TRUE(got.empty()) << log();
    EXPECT_TRUE(has(
        log(), "Not enough satisfied task instances to start step " + std::string(s->id().c_str()) + ", available = "))
        << log();
    return;
  }
  EXPECT_EQ(tasks(), k.expected) << log();
  EXPECT_EQ(got.size(), k.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectTasks,
    ::testing::Values(
        // Remainder 2: the first machine (6 mod 4 = 2) takes it with a block of 4.
        TasksCase{"remainder_on_the_first_machine_with_room", 4, 10, {6, 8}, {{"hostB", 6}, {"hostC", 4}}},
        // No machine takes the remainder (8 mod 4 = 0): the second sweep's block shrinks to 2.
        TasksCase{"the_last_block_shrinks", 4, 10, {8, 8}, {{"hostB", 6}, {"hostC", 4}}},
        TasksCase{"a_factor_above_the_tasks_is_one_block", 8, 3, {2, 4}, {{"hostC", 3}}},
        TasksCase{"sweeps_until_every_block_is_placed", 2, 6, {4, 2}, {{"hostB", 4}, {"hostC", 2}}},
        TasksCase{"not_enough_slots", 4, 10, {2, 2}, {}},
        // Packing: most free slots first; the 3-slot machine gets nothing.
        TasksCase{"packing_most_free_first", 1, 10, {3, 8, 5}, {{"hostC", 8}, {"hostD", 2}}},
        TasksCase{"packing_not_enough", 1, 10, {3, 2}, {}}),
    [](const ::testing::TestParamInfo<TasksCase>& i) { return std::string(i.param.name); });

struct TaskMapCase {
  const char* name;
  int blocking;                                       // the blocking kind: 1 packing, else the blocking factor
  int tasks;                                          // the step's total
  int window;                                         // 1: placed for a reservation's window
  std::vector<std::pair<const char*, int>> machines;  // the machines up with their starters, in path order
  std::map<std::string, int> expected;                // tasks per machine; empty: not placed
};

// hostW runs more tasks of the step's class than the others; hostG and hostL have starters for
// another class besides.
class HardNodeSelectTaskMap : public HardNodeSelect, public ::testing::WithParamInterface<TaskMapCase> {
 protected:
  std::string adminFile() const override {
    return HardNodeSelect::adminFile() +
           "hostG: type = machine\n  class = No_Class(8) Other(8)\n"
           "hostW: type = machine\n  class = No_Class(16)\n"
           "hostL: type = machine\n  class = No_Class(6) Other(6)\n";
  }
};

// Placed by blocking factor or by packing, the step goes only to the machines its map names
// (hostI takes interactive jobs only), now and for a reservation's window; for the window a
// machine's free slots are the tasks the map found it can take (the smaller of its starters
// and the step class's initiators), not its starters.
TEST_P(HardNodeSelectTaskMap, TheMapNamesTheMachinesAndBoundsAWindowsSlots) {
  const TaskMapCase& k = GetParam();
  for (const auto& [h, starters] : k.machines) onPath(h, starters);
  cmStep* s = idle(1, 1, 1, [&k](cmJob*, cmStep* st) {
    st->stepVars().blocking = k.blocking;
    st->stepVars().blockingFactor = k.blocking;
    st->stepVars().blockingTasks = k.tasks;
  });
  if (k.window == 1) {
    c_->lockQueues("test");
    for (const auto& [h, starters] : k.machines) EXPECT_EQ(c_->RESserverpath.enqueue(machine(h), nullptr), 1);
    c_->unlockQueues("test");
  }
  c_->scheduler()->create_vector_map(s);
  auto method = k.blocking == StepVars::UNLIMITED ? &Hard::schedule_by_packing : &Hard::schedule_by_blocking;
  const std::vector<std::string> got = select(s, method, k.window);
  if (k.expected.empty()) {
    EXPECT_TRUE(got.empty()) << log();
    EXPECT_TRUE(has(
        log(), "Not enough satisfied task instances to start step " + std::string(s->id().c_str()) + ", available = "))
        << log();
    return;
  }
  EXPECT_EQ(tasks(), k.expected) << log();
  EXPECT_EQ(got.size(), k.expected.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectTaskMap,
    ::testing::Values(
        TaskMapCase{"blocking_skips_a_machine_off_the_map", 2, 4, 0, {{"hostI", 4}, {"hostB", 4}}, {{"hostB", 4}}},
        TaskMapCase{"packing_skips_a_machine_off_the_map", 1, 4, 0, {{"hostI", 8}, {"hostB", 4}}, {{"hostB", 4}}},
        TaskMapCase{
            "a_windows_blocking_skips_a_machine_off_the_map", 2, 4, 1, {{"hostI", 4}, {"hostB", 4}}, {{"hostB", 4}}},
        TaskMapCase{
            "a_windows_packing_skips_a_machine_off_the_map", 1, 4, 1, {{"hostI", 8}, {"hostB", 4}}, {{"hostB", 4}}},
        // 16 starters, 8 of them for the step's class: 10 tasks do not fit.
        TaskMapCase{"a_windows_blocks_stop_at_the_class_initiators", 2, 10, 1, {{"hostG", 16}}, {}},
        // One block of 10: hostG can take 8, hostW 16.
        TaskMapCase{
            "a_windows_block_goes_where_the_map_has_room", 10, 10, 1, {{"hostG", 16}, {"hostW", 16}}, {{"hostW", 10}}},
        // hostG can take 8 (of 16 starters), hostL 6 (of 12): the most free first.
        TaskMapCase{"a_windows_packing_fills_the_maps_slots",
                    1,
                    10,
                    1,
                    {{"hostG", 16}, {"hostL", 12}},
                    {{"hostG", 8}, {"hostL", 2}}}),
    [](const ::testing::TestParamInfo<TaskMapCase>& i) { return std::string(i.param.name); });

// The slots a step of another class or a busy starter takes are not free.
TEST_F(HardNodeSelect, FreeTaskSlotsAreTheSmallerOfClassAndStarters) {
  onPath("hostB", 3);
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) {
    st->stepVars().blocking = StepVars::UNLIMITED;
    st->stepVars().blockingTasks = 4;
  });
  EXPECT_TRUE(select(s, &Hard::schedule_by_packing).empty()) << "3 starters, 8 initiators";
  s->stepVars().blockingTasks = 3;
  EXPECT_EQ(select(s, &Hard::schedule_by_packing), std::vector<std::string>{"hostB"}) << log();
  EXPECT_EQ(tasks(), (std::map<std::string, int>{{"hostB", 3}}));
}

// A blocking step is no longer turned back at arrival under the backfill scheduler: the cycle
// places and starts it.
TEST_F(HardNodeSelect, ACycleStartsABlockingStep) {
  onPath("hostB", 2);
  onPath("hostC", 2);
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) {
    st->stepVars().blocking = 2;
    st->stepVars().blockingFactor = 2;
    st->stepVars().blockingTasks = 4;
  });
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_IDLE) << log();
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usages(s->nodes.at(0)), (std::vector<std::string>{"hostB", "hostC"}));
}

// ---- each task's own resources -------------------------------------------------------------

// A step placed task by task (packing, blocking, task geometry) puts on a machine no more tasks
// than its consumable resources and adapter windows serve, each task asking its own: hostB and
// hostC have 1000 of memory and hostD 4000, hostB 2 switch windows and hostC 4, each machine 4
// starters; every task asks 400 of memory or a user-space window.
struct OwnResourcesCase {
  const char* name;
  const char* kind;                     // "packing", "blocking" or "geometry"
  bool windows;                         // a window per task, else 400 of memory per task
  std::vector<const char*> machines;    // up, in path order
  std::map<std::string, int> expected;  // tasks per machine
  friend void PrintTo(const OwnResourcesCase& k, std::ostream* os) { *os << k.name; }
};

class HardNodeSelectOwnResources : public HardNodeSelect, public ::testing::WithParamInterface<OwnResourcesCase> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(1000)\n"
           "hostC: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(1000)\n"
           "hostD: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(4000)\n";
  }
};

TEST_P(HardNodeSelectOwnResources, NoMachineTakesMoreTasksThanItsResourcesServe) {
  const OwnResourcesCase& k = GetParam();
  const std::string kind = k.kind;
  std::map<std::string, cmMachine*> up;
  std::vector<QvSwitchAdapter*> adapters;
  for (const char* name : k.machines) {
    up[name] = onPath(name, 4);
    const int n = std::string(name) == "hostB" ? 2 : 4;
    if (k.windows) adapters.push_back(cm_test::addSwitchWindows(up[name], n));
  }
  cmStep* s = idle(1, 1, 1, [&](cmJob*, cmStep* st) {
    Node* n = st->nodes.at(0);
    n->initiatorCount = 0;
    if (kind == "geometry") {
      st->taskGeometry = "{(0,1,2) (3)}";
      n->minInstances = n->maxInstances = 2;
    } else {
      st->stepVars().blocking = kind == "packing" ? StepVars::UNLIMITED : 4;
      st->stepVars().blockingFactor = kind == "packing" ? 0 : 4;
      st->stepVars().blockingTasks = 4;
    }
    if (k.windows) {
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      st->adapterReqs.append(r);
      return;
    }
    auto* master = new Task();
    master->kind = Task::MASTER;
    master->numInstances = 1;
    master->addResourceReq("ConsumableMemory", 400);
    n->tasks.append(master);
    auto* tasks = new Task();
    tasks->kind = Task::PARALLEL;
    tasks->numInstances = 4;
    tasks->addResourceReq("ConsumableMemory", 400);
    n->tasks.append(tasks);
  });
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(tasks(), k.expected) << log();
  // What each machine booked is what its tasks ask.
  for (const auto& [name, m] : up) {
    SCOPED_TRACE(name);
    const auto at = k.expected.find(name);
    const int placed = at != k.expected.end() ? at->second : 0;
    if (!k.windows) {
      EXPECT_EQ(m->getResource("ConsumableMemory", 0)->usedNow(0), 400u * static_cast<uint64_t>(placed));
    } else {
      EXPECT_EQ(adapter_windows_on(s, m), placed > 0 ? 1 : 0);
    }
  }
  if (k.windows) {
    int free = 0;
    for (QvSwitchAdapter* a : adapters) free += a->freeWindows(QvAdapter::NOW, 0);
    EXPECT_EQ(free, 6 - 4) << "six windows, four tasks";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HardNodeSelectOwnResources,
    ::testing::Values(
        OwnResourcesCase{"packing_memory", "packing", false, {"hostB", "hostC"}, {{"hostB", 2}, {"hostC", 2}}},
        OwnResourcesCase{"blocking_memory", "blocking", false, {"hostB", "hostD"}, {{"hostD", 4}}},
        OwnResourcesCase{"geometry_memory", "geometry", false, {"hostB", "hostD"}, {{"hostD", 3}, {"hostB", 1}}},
        OwnResourcesCase{"packing_windows", "packing", true, {"hostB", "hostC"}, {{"hostC", 4}}},
        OwnResourcesCase{"geometry_windows", "geometry", true, {"hostB", "hostC"}, {{"hostC", 3}, {"hostB", 1}}}),
    [](const ::testing::TestParamInfo<OwnResourcesCase>& i) { return std::string(i.param.name); });

// ---- the shares booked at dispatch ------------------------------------------------------------

struct ShareCase {
  const char* name;
  int blocking;                         // 0: the step has a task geometry; 1 packing, else the blocking factor
  int tasks;                            // the total of a blocking or packing step
  const char* geometry;                 // the rows of a geometry step
  int initiators;                       // the node's tasks per instance (0 as the job command file leaves it)
  std::vector<int> starters;            // of hostB, hostC, hostD (path order)
  std::map<std::string, int> expected;  // the tasks each machine holds once the step started
};

class HardNodeSelectShares : public HardNodeSelect, public ::testing::WithParamInterface<ShareCase> {};

// Each machine of a blocking, packing or task-geometry step books the share the selection gave
// it, not one instance of the node: its running tasks, the node's usage there (what the schedd,
// the startds and the starters read), the step's and its class's tasks. Released, every machine
// has them back and the node lists none.
TEST_P(HardNodeSelectShares, EachMachineBooksItsShareOfTheTasks) {
  const ShareCase& k = GetParam();
  const char* hosts[] = {"hostB", "hostC", "hostD"};
  for (size_t i = 0; i < k.starters.size(); i++) onPath(hosts[i], k.starters[i]);
  cmStep* s = idle(1, 1, 1, [&k](cmJob*, cmStep* st) {
    st->nodes.at(0)->initiatorCount = k.initiators;
    if (k.blocking == 0) {
      st->taskGeometry = k.geometry;
      return;
    }
    st->stepVars().blocking = k.blocking;
    st->stepVars().blockingFactor = k.blocking;
    st->stepVars().blockingTasks = k.tasks;
  });
  c_->lockQueues("test");
  c_->check_new_steps({s->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  std::map<std::string, int> onMachine, usage, running;
  int total = 0;
  for (cmMachine* m : s->run_mach) {
    if (m == nullptr) continue;
    const std::string name = m->name().c_str();
    onMachine[name] = s->tasksOn(m);
    running[name] = m->tasks_running;
    NodeMachineUsage* u = s->nodes.at(0)->machineUsage(m->name().c_str());
    usage[name] = u != nullptr ? u->count : 0;
    total += onMachine[name];
  }
  EXPECT_EQ(onMachine, k.expected) << log();
  EXPECT_EQ(running, k.expected);
  // One instance per task: the node fixes no tasks per machine.
  EXPECT_EQ(usage, k.expected);
  EXPECT_EQ(s->task_count, total);
  ASSERT_NE(s->class_rec, nullptr);
  EXPECT_EQ(s->class_rec->cur_total_tasks, total);

  std::vector<cmMachine*> machines(s->run_mach.begin(), s->run_mach.end());
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  for (cmMachine* m : machines) {
    if (m != nullptr) {
      EXPECT_EQ(m->tasks_running, 0) << m->name().c_str();
    }
  }
  EXPECT_TRUE(usages(s->nodes.at(0)).empty());
  EXPECT_EQ(s->class_rec->cur_total_tasks, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectShares,
    ::testing::Values(
        ShareCase{"blocks_of_two", 2, 4, "", 0, {2, 2}, {{"hostB", 2}, {"hostC", 2}}},
        ShareCase{"a_remainder_block", 4, 10, "", 1, {6, 8}, {{"hostB", 6}, {"hostC", 4}}},
        ShareCase{"packing", 1, 7, "", 0, {3, 5}, {{"hostB", 2}, {"hostC", 5}}},
        ShareCase{"geometry_rows_of_three_and_one", 0, 0, "{(0,2,3) (1)}", 0, {4, 4}, {{"hostB", 3}, {"hostC", 1}}}),
    [](const ::testing::TestParamInfo<ShareCase>& i) { return std::string(i.param.name); });

}  // namespace

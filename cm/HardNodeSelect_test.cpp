// The backfill scheduler's node selection beyond the count of nodes, in process: by host list
// (the named machines or the reasons an immediate step is told), by blocking factor and by
// packing (the tasks each machine takes), by task geometry (one machine per row, the rows
// filled from the top, candidates and machines that miss the PREFERENCES).
#include "cm/CmTestCluster.h"

#include <map>
#include <string>
#include <vector>

#include "cm/CmAdapterWindows.h"
#include "cm/CmAffinity.h"
#include "cm/CmCpuBookings.h"
#include "cm/HardAllocation.h"
#include "cm/PreemptResourcesTracker.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/version.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

class HardNodeSelect : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n"
           "hostC: type = machine\n  class = No_Class(8)\n"
           "hostD: type = machine\n  class = No_Class(8)\n"
           "hostE: type = machine\n  class = No_Class(8)\n"
           "hostI: type = machine\n  class = No_Class(8)\n  machine_mode = interactive\n"
           "hostJ: type = machine\n  class = No_Class(8)\n  machine_mode = batch\n"
           "hostK: type = machine\n  class = No_Class(8)\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name, int starters = 1) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  // An idle step of job number with nodes node requirements of one instance each (the first
  // with instances instances), filed in the idle queue; shape changes it before it is filed.
  cmStep* idle(int number, int nodes, int instances, const std::function<void(cmJob*, cmStep*)>& shape = nullptr) {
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
    s->stepVars().wallClockLimit.setHard(60);
    s->stepVars().wallClockLimit.setSoft(60);
    for (int i = 0; i < nodes; i++) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = i == 0 ? instances : 1;
      n->initiatorCount = 1;
      s->nodes.append(n);
    }
    s->type = Step::PARALLEL;
    job->addStep(s);
    if (shape) shape(job, s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  // One node selection as the cycle makes it (the queues locked): the machines chosen, by
  // name, in order ("" when the method answered -1).
  template <typename Method>
  std::vector<std::string> select(cmStep* s, Method method, int for_reservation = 0) {
    Hard::Placement out;
    c_->lockQueues("test");
    const int rc = (hard()->*method)(s, out, for_reservation);
    c_->unlockQueues("test");
    std::vector<std::string> names;
    if (rc != 0) {
      EXPECT_TRUE(out.empty());
      return names;
    }
    for (cmMachine* m : out) names.push_back(m->name().c_str());
    return names;
  }
  // The tasks each machine of the last placement takes, by name.
  std::map<std::string, int> tasks() {
    std::map<std::string, int> out;
    for (const auto& [m, n] : hard()->placedTasks()) out[m->name().c_str()] = n;
    return out;
  }
  std::map<std::string, int> nodesOf() {
    std::map<std::string, int> out;
    for (const auto& [m, n] : hard()->placedNodes()) out[m->name().c_str()] = n;
    return out;
  }
  static std::vector<std::string> usages(Node* n) {
    std::vector<std::string> out;
    for (NodeMachineUsage* u : n->machines) out.push_back(u->machine.c_str());
    return out;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  static bool has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }
  ManualClock clock_{1767000000};
};

// ---- the machine map -----------------------------------------------------------------------

// The map leaves out a machine whose mode does not take the job's (batch or interactive), and,
// for a step whose schedd is below version 80 and asks for user-space adapters, every machine
// of version 80 or later.
TEST_F(HardNodeSelect, TheMachineMapJudgesTheMachineModeAndTheScheddVersion) {
  for (const char* h : {"hostB", "hostI", "hostJ"}) onPath(h);
  struct Case {
    const char* what;
    bool interactive;
    std::map<std::string, int> bits;
  } cases[] = {
      {"a batch job", false, {{"hostB", 1}, {"hostI", 0}, {"hostJ", 1}}},
      {"an interactive job", true, {{"hostB", 1}, {"hostI", 1}, {"hostJ", 0}}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* s = idle(number++, 1, 1, [&k](cmJob* job, cmStep*) {
      if (k.interactive) job->type = Job::INTERACTIVE;
    });
    c_->scheduler()->create_vector_map(s);
    std::map<std::string, int> bits;
    for (const auto& [name, want] : k.bits) bits[name] = s->step_vector[0].test(machine(name.c_str())->machine_index);
    EXPECT_EQ(bits, k.bits) << log();
    EXPECT_TRUE(has(log(), "create_vector_map: machine hostI mode is interactive\n")) << log();
  }

  cmStep* us = idle(number++, 1, 1, [](cmJob*, cmStep* st) {
    auto* a = new AdapterReq();
    a->usage = AdapterReq::US;
    st->adapterReqs.append(a);
  });
  const std::string line = "create_vector_map: machine hostB of version " + std::to_string(QV_PROTOCOL_VERSION) +
                           " does not serve the user-space adapters of step " + std::string(us->id().c_str()) +
                           " from a schedd of version 79\n";
  c_->scheduler()->create_vector_map(us);
  EXPECT_FALSE(has(log(), line)) << "a schedd of this version";
  machine("hostA")->setLastKnownVersion(79);
  us->recreate_step_vector = 1;
  c_->scheduler()->create_vector_map(us);
  EXPECT_TRUE(has(log(), line)) << log();
  EXPECT_EQ(us->step_vector[0].test(machine("hostB")->machine_index), 0);
}

// ---- host list ------------------------------------------------------------------------------

struct HostListCase {
  const char* name;
  std::vector<const char*> hosts;  // one per node requirement
  bool immediate;
  bool interactive;
  std::vector<const char*> expected;  // the machines in node order; empty: not placed
  const char* explanation;            // a piece of the immediate step's text, or "" for none
};

class HardNodeSelectHostList : public HardNodeSelect, public ::testing::WithParamInterface<HostListCase> {};

TEST_P(HardNodeSelectHostList, EachNodeGetsItsNamedMachineOrTheStepIsTold) {
  const HostListCase& k = GetParam();
  // hostE is configured but its startd never reported: it is not on the server path.
  for (const char* h : {"hostB", "hostC", "hostD", "hostI", "hostJ"}) onPath(h);
  cmStep* s = idle(1, static_cast<int>(k.hosts.size()), 1, [&k](cmJob* job, cmStep* st) {
    for (const char* h : k.hosts) st->host_list.push_back(h);
    if (k.immediate) st->flags |= Step::IMMEDIATE;
    if (k.interactive) job->type = Job::INTERACTIVE;
  });
  s->negotiatorMessage = string();
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::schedule_by_hostlist), want) << log();
  const std::string text = s->negotiatorMessage.c_str();
  if (std::string(k.explanation).empty())
    EXPECT_EQ(text, "");
  else
    EXPECT_TRUE(has(text, k.explanation)) << text;
  if (!want.empty()) {
    std::map<std::string, int> nodes;
    for (size_t i = 0; i < want.size(); i++) nodes[want[i]] = static_cast<int>(i);
    EXPECT_EQ(nodesOf(), nodes);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectHostList,
    ::testing::Values(
        // Not the path's order: the host list's.
        HostListCase{"named_machines_in_node_order", {"hostD", "hostB"}, false, false, {"hostD", "hostB"}, ""},
        HostListCase{"not_in_the_cluster_immediate",
                     {"hostB", "hostZ"},
                     true,
                     false,
                     {},
                     "2544-860 Machine hostZ in hostlist is not in the cluster when Step"},
        HostListCase{"not_in_the_cluster_not_immediate", {"hostZ"}, false, false, {}, ""},
        HostListCase{"not_on_the_server_path",
                     {"hostE"},
                     true,
                     false,
                     {},
                     "2544-861 Machine hostE in hostlist is unavailable when Step"},
        HostListCase{"interactive_step_on_a_batch_machine",
                     {"hostJ"},
                     true,
                     true,
                     {},
                     "2544-875 Interactive step cannot run on machine hostJ, machine mode is batch.\n"},
        // Refused, but no catalogued message is given for it.
        HostListCase{"batch_step_on_an_interactive_machine", {"hostI"}, true, false, {}, ""},
        // A failed name makes every later host unplaceable, but the later ones still give
        // their reasons.
        HostListCase{"a_failure_then_another_reason",
                     {"hostZ", "hostE"},
                     true,
                     false,
                     {},
                     "2544-861 Machine hostE in hostlist is unavailable"},
        HostListCase{"the_same_machine_twice", {"hostB", "hostB"}, false, false, {}, ""}),
    [](const ::testing::TestParamInfo<HostListCase>& i) { return std::string(i.param.name); });

// A machine with no free starter refuses the step now; the reservation mode asks only whether
// the machine could serve it (mode and adapters), not what runs there.
// Each node of a host-list step fits the cluster's floating licences alone; together they may
// not, and then no machine is looked at.
class HardNodeSelectFloating : public HardNodeSelect {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(10)\n"; }
};

TEST_F(HardNodeSelectFloating, AHostListStepWhoseNodesTogetherAskTooMuchIsNotPlaced) {
  for (const char* h : {"hostB", "hostC"}) onPath(h);
  for (int each : {6, 5}) {
    SCOPED_TRACE(each);
    cmStep* s = idle(each, 2, 1, [each](cmJob*, cmStep* st) {
      st->host_list = {"hostB", "hostC"};
      for (Node* n : st->nodes) {
        auto* t = new Task();
        t->addResourceReq("licA", each);
        n->tasks.append(t);
      }
    });
    const std::vector<std::string> got = select(s, &Hard::schedule_by_hostlist);
    const std::string refused =
        "schedule_by_hostlist: the floating resources of the cluster cannot hold step " + std::string(s->id().c_str());
    if (each == 6) {
      EXPECT_TRUE(got.empty()) << log();
      EXPECT_TRUE(has(log(), refused)) << log();
    } else {
      EXPECT_EQ(got, (std::vector<std::string>{"hostB", "hostC"})) << log();
      EXPECT_FALSE(has(log(), refused)) << log();
    }
  }
}

TEST_F(HardNodeSelect, TheReservationModeSkipsTheResourceAndMachineChecksOnly) {
  cmMachine* hb = onPath("hostB");
  onPath("hostI");
  // hostB's one starter is taken.
  cmStep* busy = idle(3, 1, 1);
  c_->lockQueues("test");
  hb->lockMachine("test");
  c_->assign_step(hb, busy, nullptr);
  hb->unlockMachine("test");
  c_->start_step(busy);
  c_->unlockQueues("test");
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostB"}; });
  EXPECT_TRUE(select(s, &Hard::schedule_by_hostlist).empty()) << log();
  c_->lockQueues("test");
  EXPECT_EQ(c_->RESserverpath.enqueue(machine("hostB"), nullptr), 1);
  EXPECT_EQ(c_->RESserverpath.enqueue(machine("hostI"), nullptr), 1);
  c_->unlockQueues("test");
  EXPECT_EQ(select(s, &Hard::schedule_by_hostlist, 1), std::vector<std::string>{"hostB"}) << log();
  cmStep* b = idle(2, 1, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostI"}; });
  EXPECT_TRUE(select(b, &Hard::schedule_by_hostlist, 1).empty()) << "the mode still counts";
}

// A named machine whose switch adapter has no free window refuses the step; only an immediate
// step is told (2544-867, adapter form). With a free window the machine takes it.
TEST_F(HardNodeSelect, ANamedMachineWithoutAFreeWindowTellsAnImmediateStep) {
  const struct {
    std::vector<int> windows;
    bool immediate;
    bool placed;
  } cases[] = {{{}, true, false}, {{}, false, false}, {{4}, true, true}};
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.windows.size()) + (k.immediate ? " window(s), immediate" : " window(s)"));
    const std::string host = "host" + std::string(1, static_cast<char>('B' + number - 1));
    cmMachine* m = onPath(host.c_str());
    auto* sn0 = new QvSwitchAdapter("sn0", "switch");
    sn0->windowIds().setWindows(k.windows);
    m->addAdapter(sn0);  // the machine's list holds the only reference
    cmStep* s = idle(number++, 1, 1, [&](cmJob*, cmStep* st) {
      st->host_list = {string(host.c_str())};
      if (k.immediate) st->flags |= Step::IMMEDIATE;
      auto* r = new AdapterReq();
      r->network = "switch";
      r->usage = AdapterReq::US;
      st->adapterReqs.append(r);
    });
    s->negotiatorMessage = string();
    EXPECT_EQ(select(s, &Hard::schedule_by_hostlist),
              k.placed ? std::vector<std::string>{host} : std::vector<std::string>{})
        << log();
    const std::string told = "2544-867 Machine " + host + " does not have free adapter to run the Step " +
                             std::string(s->id().c_str()) + ".\n";
    EXPECT_EQ(has(s->negotiatorMessage.c_str(), told), k.immediate && !k.placed) << s->negotiatorMessage.c_str();
    EXPECT_EQ(has(log(), "Adapter check fails in machine " + host + " for step " + std::string(s->id().c_str())),
              !k.placed)
        << log();
  }
}

// Through the cycle: the step starts on its named machines, each under its node.
TEST_F(HardNodeSelect, ACycleStartsAHostListStepOnItsNamedMachines) {
  for (const char* h : {"hostB", "hostC", "hostD"}) onPath(h);
  cmStep* s = idle(1, 2, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostD", "hostC"}; });
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usages(s->nodes.at(0)), std::vector<std::string>{"hostD"});
  EXPECT_EQ(usages(s->nodes.at(1)), std::vector<std::string>{"hostC"});
  EXPECT_EQ(machine("hostB")->steps_running, 0);
}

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
  ASSERT_EQ(s->step_vector.size(), 1u) << log();
  const std::string sid = s->id().c_str();
  std::map<std::string, int> rows;
  std::map<int, int> byIndex;
  for (const auto& [name, row] : k.expected) {
    const int index = machine(name.c_str())->machine_index;
    ASSERT_LT(index, static_cast<int>(s->node_qualified.size()));
    rows[name] = s->node_qualified[index];
    byIndex[index] = row;
    EXPECT_EQ(s->step_vector[0].test(index), row >= 0 ? 1 : 0) << name;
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
      const int row = s->node_qualified[m->machine_index];
      EXPECT_EQ(s->step_vector[0].test(m->machine_index), row >= 0 ? 1 : 0) << m->name().c_str();
      out.push_back(row);
    }
    return out;
  };
  clock_.advance(2000);
  sched->create_vector_map(s);
  ASSERT_EQ(s->step_vector.size(), 1u);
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
  EXPECT_EQ(s->step_vector[0].ones(), 0);
  for (int row : s->node_qualified) EXPECT_EQ(row, -1);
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

  s->recreate_step_vector = 1;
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
  ASSERT_EQ(s->step_vector.size(), k.nodes.size());
  for (const BitVector& v : s->step_vector) ASSERT_EQ(v.ones(), 6) << log();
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
    ASSERT_EQ(s->step_vector.size(), 1u);
    ASSERT_EQ(s->step_vector[0].ones(), 5) << log();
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
    ASSERT_EQ(s->max_cluster_tasks, k.limit) << log();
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

// ---- as the top dog -------------------------------------------------------------------------

class HardNodeSelectTopDog : public HardNodeSelect {
 protected:
  // A step of job number running on machine m until now + runsFor.
  cmStep* running(int number, cmMachine* m, int runsFor) {
    cmStep* s = idle(number, 1, 1);
    s->stepVars().wallClockLimit.setHard(runsFor);
    s->stepVars().wallClockLimit.setSoft(runsFor);
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->unlockQueues("test");
    EXPECT_EQ(s->expected_end_time, static_cast<int>(qv_time()) + runsFor);
    return s;
  }
  std::string topDogLine(cmStep* s, int future) {
    return "BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = " + std::to_string(qv_time()) +
           ", future = " + std::to_string(future) + "\n";
  }
  std::map<std::string, int> booking() {
    std::map<std::string, int> out;
    for (const auto& [m, n] : hard()->topDogBooking()) out[m->name().c_str()] = n;
    return out;
  }
};

// The named machines are the ones held: the step waits for hostB (the later end), although
// hostC frees first.
TEST_F(HardNodeSelectTopDog, AHostListStepWaitsForItsNamedMachines) {
  cmMachine* hb = onPath("hostB");
  cmMachine* hc = onPath("hostC");
  onPath("hostD");
  cmStep* r1 = running(1, hb, 60);
  running(2, hc, 30);
  cmStep* s = idle(3, 2, 1, [](cmJob*, cmStep* st) { st->host_list = {"hostB", "hostD"}; });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(has(log(), topDogLine(s, r1->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostB", 1}, {"hostD", 1}}));
}

// The tasks count, not the machines: with one of hostB's two slots taken, the four tasks in
// blocks of two start when hostB is free again, holding both machines' slots.
TEST_F(HardNodeSelectTopDog, ABlockingStepWaitsUntilItsBlocksFit) {
  cmMachine* hb = onPath("hostB", 2);
  onPath("hostC", 2);
  cmStep* r1 = running(1, hb, 60);
  cmStep* s = idle(2, 1, 1, [](cmJob*, cmStep* st) {
    st->stepVars().blocking = 2;
    st->stepVars().blockingFactor = 2;
    st->stepVars().blockingTasks = 4;
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(has(log(), topDogLine(s, r1->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostB", 2}, {"hostC", 2}}));
}

// A row served only by a machine that never frees gives no start.
TEST_F(HardNodeSelectTopDog, AGeometryRowNoMachineEverServesGivesNoSolution) {
  cmMachine* hb = onPath("hostB");
  onPath("hostC");
  running(1, hb, 60);
  cmStep* s = idle(2, 2, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0) (1)}";
    st->nodes.at(0)->requirements = "Machine == \"hostZ\"";
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(has(log(), "BF PR: TopDog = " + std::string(s->id().c_str()) + ", now = ")) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  EXPECT_TRUE(hard()->topDogBooking().empty());
}

// ---- task geometry and the machines' CPUs ---------------------------------------------------

namespace {

// Machines whose CPU managers hold a given number of CPUs, and geometry steps whose tasks ask
// one ConsumableCpus each under an rset request: a row goes only to a machine whose free CPUs
// take all of that row's tasks.
class HardNodeSelectGeometryCpus : public HardNodeSelectTopDog {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n  resources = ConsumableCpus(8)\n"
           "hostC: type = machine\n  class = No_Class(8)\n  resources = ConsumableCpus(8)\n";
  }
  cmMachine* withCpus(const char* name, int cpus) {
    cmMachine* m = onPath(name, 8);
    m->set_rset_support(1);
    auto* manager = new cmCpuManager();
    manager->setAvailableCpus(cpus);
    EXPECT_EQ(m->insert(QVM_CPU_MANAGER, manager), 0);
    return m;
  }
  // Gives the step's first node one task asking cpus ConsumableCpus under the rset request.
  static void asking(cmStep* st, const char* rset, int cpus) {
    auto* t = new Task();
    t->addResourceReq("ConsumableCpus", cpus);
    st->nodes.at(0)->tasks.append(t);
    st->stepVars().rset = rset;
  }
  int usedCpus(cmMachine* m) const { return static_cast<CpuManager*>(m->cpuManager())->usedCpusBArray().real().ones(); }
  // Runs a two-task step (job 1) asking one CPU per task on m until now + 60.
  cmStep* holdTwoCpusOf(cmMachine* m) {
    cmStep* r = idle(1, 1, 1, [](cmJob*, cmStep* st) {
      st->nodes.at(0)->initiatorCount = 2;
      asking(st, "rset_consumable_cpus", 1);
    });
    std::vector<cmMachine*> touched;
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, r, &touched);
    m->unlockMachine("test");
    c_->start_step(r);
    c_->unlockQueues("test");
    EXPECT_EQ(usedCpus(m), 2) << log();
    return r;
  }
};

struct GeometryCpuCase {
  const char* name;
  const char* rset;
  int cpusB;  // hostB is first in path order
  int cpusC;
  std::vector<const char*> expected;  // the machine of each row; empty: not placed
};

class HardNodeSelectGeometryCpuRows : public HardNodeSelectGeometryCpus,
                                      public ::testing::WithParamInterface<GeometryCpuCase> {};

// Row 0 has three tasks, row 1 one.
TEST_P(HardNodeSelectGeometryCpuRows, ARowGoesOnlyWhereItsTasksCpusAreFree) {
  const GeometryCpuCase& k = GetParam();
  withCpus("hostB", k.cpusB);
  withCpus("hostC", k.cpusC);
  cmStep* s = idle(1, 1, 1, [&k](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0,1,2) (3)}";
    asking(st, k.rset, 1);
  });
  std::vector<std::string> want(k.expected.begin(), k.expected.end());
  EXPECT_EQ(select(s, &Hard::schedule_by_task_geometry), want) << log();
  if (!want.empty() && std::string(k.rset).length() > 0 && want[0] != "hostB") {
    EXPECT_TRUE(has(log(), "AFNT : RSET check fails on machine hostB for step " + std::string(s->id().c_str())))
        << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HardNodeSelectGeometryCpuRows,
    ::testing::Values(
        // hostB cannot take row 0's three tasks: it waits as row 1's candidate and is placed
        // there once hostC fills row 0.
        GeometryCpuCase{"the_big_row_goes_to_the_bigger_machine", "rset_consumable_cpus", 2, 4, {"hostC", "hostB"}},
        GeometryCpuCase{"both_machines_fit_in_path_order", "rset_consumable_cpus", 4, 4, {"hostB", "hostC"}},
        GeometryCpuCase{"no_machine_takes_the_big_row", "rset_consumable_cpus", 2, 2, {}},
        // Without a request the CPUs are not judged.
        GeometryCpuCase{"no_rset_request", "", 2, 2, {"hostB", "hostC"}}),
    [](const ::testing::TestParamInfo<GeometryCpuCase>& i) { return std::string(i.param.name); });

// At dispatch each row's machine books that row's CPUs.
TEST_F(HardNodeSelectGeometryCpus, ACycleBooksEachRowsCpusOnItsMachine) {
  cmMachine* hb = withCpus("hostB", 2);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* s = idle(1, 1, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0,1,2) (3)}";
    asking(st, "rset_consumable_cpus", 1);
  });
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(started(s)) << log();
  EXPECT_EQ(usedCpus(hc), 3);
  EXPECT_EQ(usedCpus(hb), 1);
}

// As the top dog the step is judged by the CPUs free once the steps ending by then have gone:
// hostC's CPUs are half held until the running step ends, so the big row waits for that end.
TEST_F(HardNodeSelectGeometryCpus, AsTheTopDogTheBigRowWaitsForItsMachinesCpus) {
  withCpus("hostB", 2);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  ASSERT_EQ(usedCpus(hc), 2) << log();
  cmStep* s = idle(2, 1, 1, [](cmJob*, cmStep* st) {
    st->taskGeometry = "{(0,1,2) (3)}";
    asking(st, "rset_consumable_cpus", 1);
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), topDogLine(s, r->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostB", 1}, {"hostC", 3}}));
}

// ---- host lists and the machines' CPUs ------------------------------------------------------

// The top dog's CPUs at its start: hostC's four CPUs, two held by R until +60. The top dog asks
// tasks CPUs there (one each), so it waits for R; a later step D asking cpus CPUs starts now only
// where it leaves the top dog what it takes then, and never on a CPU another step holds.
struct TopDogCpusRow {
  const char* name;
  bool hostList;      // the top dog names hostC (else it is placed by nodes)
  int tasks;          // the top dog's tasks
  int cpus;           // D's
  int limit;          // D's hard wall-clock limit
  const char* dCpus;  // D's CPUs once started; null: D waits
};

class HardNodeSelectTopDogCpus : public HardNodeSelectGeometryCpus,
                                 public ::testing::WithParamInterface<TopDogCpusRow> {};

TEST_P(HardNodeSelectTopDogCpus, ALaterStepLeavesTheTopDogTheCpusItTakesAtItsStart) {
  const TopDogCpusRow& row = GetParam();
  withCpus("hostB", 0);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  cmStep* t = idle(2, 1, 1, [&row](cmJob*, cmStep* st) {
    if (row.hostList) st->host_list = {"hostC"};
    st->nodes.at(0)->initiatorCount = row.tasks;
    asking(st, "rset_consumable_cpus", 1);
  });
  cmStep* d = idle(3, 1, 1, [&row](cmJob*, cmStep* st) {
    st->nodes.at(0)->initiatorCount = row.cpus;
    asking(st, "rset_consumable_cpus", 1);
    st->stepVars().wallClockLimit.setHard(row.limit);
    st->stepVars().wallClockLimit.setSoft(row.limit);
  });
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(t->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), topDogLine(t, r->expected_end_time))) << log();
  // hostB has no CPUs to give, then or now.
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostC", row.tasks}}));
  ASSERT_EQ(started(d), row.dCpus != nullptr) << log();
  if (row.dCpus == nullptr) return;
  std::string held;
  for (const cmStep::CpuBooking& b : d->cpu_bookings) held += string(b.usage->cpuBArray()).c_str();
  EXPECT_EQ(held, row.dCpus) << log();
  EXPECT_EQ(usedCpus(hc), 2 + row.cpus);
}

INSTANTIATE_TEST_SUITE_P(Rows, HardNodeSelectTopDogCpus,
                         ::testing::Values(
                             // The top dog takes all four at +60: a long D would keep one of them.
                             TopDogCpusRow{"all_four_long_waits", true, 4, 1, 300, nullptr},
                             TopDogCpusRow{"all_four_by_nodes_long_waits", false, 4, 1, 300, nullptr},
                             TopDogCpusRow{"all_four_short_starts", true, 4, 1, 20, "2"},
                             // Three at +60: R's two and one of those free now; D takes the other.
                             TopDogCpusRow{"three_long_takes_the_one_left", true, 3, 1, 300, "3"},
                             TopDogCpusRow{"three_by_nodes_long_takes_the_one_left", false, 3, 1, 300, "3"},
                             TopDogCpusRow{"three_long_asking_two_waits", true, 3, 2, 300, nullptr}),
                         [](const ::testing::TestParamInfo<TopDogCpusRow>& i) { return std::string(i.param.name); });

// Each cycle's spaces start from the CPUs in use: a space the last cycle left behind holds
// nothing of it.
TEST_F(HardNodeSelectGeometryCpus, TheSpacesStartFromTheCpusInUse) {
  cmMachine* hc = withCpus("hostC", 4);
  holdTwoCpusOf(hc);
  auto& used = static_cast<CpuManager*>(hc->cpuManager())->usedCpusBArray();
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  used.space(1) = BitArray();
  used.space(1).set(3);
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  EXPECT_EQ(std::string(string(used.spaceValue(1)).c_str()), "0-1");
  rt.numberVirtualSpaces = 1;
}

// The tracker releases the CPUs a step holds in the spaces of its window and claims them back
// there; what a look at the machine lends out for a moment does not bring them back into a
// space that counts the step as ended. CPUs a preemption gave back are not the step's to
// release.
TEST_F(HardNodeSelectGeometryCpus, TheTrackerReleasesAStepsCpusInItsWindowAndClaimsThemBack) {
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  auto& used = static_cast<CpuManager*>(hc->cpuManager())->usedCpusBArray();
  auto text = [](const BitArray& b) { return std::string(string(b).c_str()); };
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  struct Row {
    int current, last;
    const char* space0;  // while released
    const char* space1;
  } rows[] = {{1, 1, "0-1", ""}, {0, 1, "", ""}, {0, 0, "", "0-1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.current) + ".." + std::to_string(row.last));
    {
      VirtualSpaceScope window(row.current, row.last);
      c_->lockQueues("test");
      PreemptResourcesTracker::increaseVirtualResourcesBy(r, BF_TERMINATE);
      EXPECT_EQ(text(used.spaceValue(0)), row.space0);
      EXPECT_EQ(text(used.spaceValue(1)), row.space1);
      // A look that lends the step's CPUs out for the moment leaves the spaces as they were.
      EXPECT_EQ(cpu_task_slots(hc, r, {}, 4), 4);
      EXPECT_EQ(text(used.spaceValue(0)), row.space0);
      EXPECT_EQ(text(used.spaceValue(1)), row.space1);
      PreemptResourcesTracker::decreaseVirtualResourcesBy(r, BF_TERMINATE);
      c_->unlockQueues("test");
    }
    EXPECT_EQ(text(used.spaceValue(0)), "0-1");
    EXPECT_EQ(text(used.spaceValue(1)), "0-1");
    EXPECT_EQ(text(used.real()), "0-1");
  }
  c_->lockQueues("test");
  EXPECT_EQ(preempt_cpus(r, hc), 2);
  {
    VirtualSpaceScope window(0, 1);
    PreemptResourcesTracker::increaseVirtualResourcesBy(r, BF_TERMINATE);
    EXPECT_EQ(text(used.spaceValue(0)), "");
    PreemptResourcesTracker::decreaseVirtualResourcesBy(r, BF_TERMINATE);
    EXPECT_EQ(text(used.spaceValue(0)), "") << "a claim back takes nothing the step gave up";
  }
  c_->unlockQueues("test");
  rt.numberVirtualSpaces = 1;
}

// A host-list node of three tasks asking one CPU each names hostC, whose four CPUs are half held
// by a running step until its end.
class HardNodeSelectHostListCpus : public HardNodeSelectGeometryCpus {
 protected:
  cmStep* namingHostC(int number) {
    return idle(number, 1, 1, [](cmJob*, cmStep* st) {
      st->host_list = {"hostC"};
      st->nodes.at(0)->initiatorCount = 3;
      asking(st, "rset_consumable_cpus", 1);
    });
  }
  std::string mcmLine(const cmStep* s) const {
    return "MCM check fails in machine hostC for step " + std::string(s->id().c_str()) + "\n";
  }
};

// As the top dog the named machine is judged by the CPUs free at each probe time: the step
// starts when the holder ends, not now, although hostC's initiators are free now.
TEST_F(HardNodeSelectHostListCpus, AsTheTopDogTheNamedMachinesCpusAreJudgedAtEachTime) {
  withCpus("hostB", 8);
  cmMachine* hc = withCpus("hostC", 4);
  cmStep* r = holdTwoCpusOf(hc);
  cmStep* s = namingHostC(2);
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), mcmLine(s))) << log();
  EXPECT_TRUE(has(log(), topDogLine(s, r->expected_end_time))) << log();
  EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostC", 3}}));
}

// A named machine whose CPUs can never take the node's tasks gives no start at any time.
TEST_F(HardNodeSelectHostListCpus, ANamedMachineTooSmallForTheNodeGivesNoSolution) {
  withCpus("hostB", 8);
  withCpus("hostC", 2);
  cmStep* s = namingHostC(2);
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), mcmLine(s))) << log();
  EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
  EXPECT_TRUE(hard()->topDogBooking().empty());
}

// Only an immediate step is told which named machine lacks the CPUs (2544-867, mcm form).
TEST_F(HardNodeSelectHostListCpus, AnImmediateStepIsToldWhichNamedMachineLacksCpus) {
  withCpus("hostB", 8);
  withCpus("hostC", 2);
  int number = 2;
  for (bool immediate : {true, false}) {
    SCOPED_TRACE(immediate ? "immediate" : "not immediate");
    cmStep* s = namingHostC(number++);
    if (immediate) s->flags |= Step::IMMEDIATE;
    s->negotiatorMessage = string();
    EXPECT_TRUE(select(s, &Hard::schedule_by_hostlist).empty()) << log();
    const std::string told =
        "2544-867 Machine hostC does not have free mcm to run the Step " + std::string(s->id().c_str()) + ".\n";
    EXPECT_EQ(has(s->negotiatorMessage.c_str(), told), immediate) << s->negotiatorMessage.c_str();
    if (!immediate) {
      EXPECT_EQ(std::string(s->negotiatorMessage.c_str()), "");
    }
  }
}

struct HostListCpuCase {
  const char* name;
  int cpusC;
  bool held;            // two of hostC's CPUs held by a running step
  bool forReservation;  // the reservation window's walk
  bool placed;
};

class HardNodeSelectHostListCpuCases : public HardNodeSelectHostListCpus,
                                       public ::testing::WithParamInterface<HostListCpuCase> {};

// Now the CPUs free count; for a reservation's window the machine's whole capacity.
TEST_P(HardNodeSelectHostListCpuCases, TheNamedMachineTakesTheNodeOnlyWhereItsCpusDo) {
  const HostListCpuCase& k = GetParam();
  cmMachine* hc = withCpus("hostC", k.cpusC);
  if (k.held) holdTwoCpusOf(hc);
  cmStep* s = namingHostC(2);
  if (k.forReservation) {
    c_->lockQueues("test");
    EXPECT_EQ(c_->RESserverpath.enqueue(hc, nullptr), 1);
    c_->unlockQueues("test");
  }
  const std::vector<std::string> got = select(s, &Hard::schedule_by_hostlist, k.forReservation ? 1 : 0);
  EXPECT_EQ(got, k.placed ? std::vector<std::string>{"hostC"} : std::vector<std::string>{}) << log();
  EXPECT_EQ(has(log(), mcmLine(s)), !k.placed) << log();
}

INSTANTIATE_TEST_SUITE_P(Cases, HardNodeSelectHostListCpuCases,
                         ::testing::Values(HostListCpuCase{"free_cpus_now", 4, false, false, true},
                                           HostListCpuCase{"cpus_held_now", 4, true, false, false},
                                           HostListCpuCase{"too_few_cpus_now", 2, false, false, false},
                                           HostListCpuCase{"window_ignores_held_cpus", 4, true, true, true},
                                           HostListCpuCase{"window_on_too_few_cpus", 2, false, true, false}),
                         [](const ::testing::TestParamInfo<HostListCpuCase>& i) { return std::string(i.param.name); });

// The floating licences a host-list step's nodes ask for together are held against what the
// running steps leave of the cluster's total: now, and as the top dog at each probe time once
// the holders that end by then are gone. The named machines (hostD, hostE) are free; the
// holders run on hostB and hostC.
struct FloatingHeldCase {
  const char* name;
  std::vector<std::pair<int, int>> holders;  // licA held, seconds it still runs
  int askEach;                               // licA per task of each of the two nodes
  int startsAfter;                           // -1 now, else the holder whose end it waits for; -2 never
};

class HardNodeSelectFloatingHeld : public HardNodeSelectTopDog, public ::testing::WithParamInterface<FloatingHeldCase> {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(10)\n"; }
  static void asking(cmStep* st, int amount) {
    for (Node* n : st->nodes) {
      auto* t = new Task();
      t->addResourceReq("licA", amount);
      n->tasks.append(t);
    }
  }
};

TEST_P(HardNodeSelectFloatingHeld, TheNodesTogetherMustFitWhatTheRunningStepsLeave) {
  const FloatingHeldCase& k = GetParam();
  cmMachine* on[2] = {onPath("hostB"), onPath("hostC")};
  onPath("hostD");
  onPath("hostE");
  std::vector<cmStep*> holders;
  for (size_t i = 0; i < k.holders.size(); i++) {
    const int amount = k.holders[i].first;
    const int runsFor = k.holders[i].second;
    cmStep* h = idle(static_cast<int>(i) + 1, 1, 1, [amount](cmJob*, cmStep* st) { asking(st, amount); });
    h->stepVars().wallClockLimit.setHard(runsFor);
    h->stepVars().wallClockLimit.setSoft(runsFor);
    c_->lockQueues("test");
    on[i]->lockMachine("test");
    c_->assign_step(on[i], h, nullptr);
    on[i]->unlockMachine("test");
    c_->start_step(h);
    c_->unlockQueues("test");
    holders.push_back(h);
  }
  cmStep* s = idle(9, 2, 1, [&k](cmJob*, cmStep* st) {
    st->host_list = {"hostD", "hostE"};
    asking(st, k.askEach);
  });
  c_->scheduler()->do_dispatching();
  const std::string refused =
      "schedule_by_hostlist: the floating resources of the cluster cannot hold step " + std::string(s->id().c_str());
  if (k.startsAfter == -1) {
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->run_mach_count, 2) << log();
    EXPECT_FALSE(has(log(), refused)) << log();
    return;
  }
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_TRUE(has(log(), refused)) << log();
  if (k.startsAfter == -2) {
    EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
    EXPECT_TRUE(hard()->topDogBooking().empty());
  } else {
    EXPECT_TRUE(has(log(), topDogLine(s, holders[static_cast<size_t>(k.startsAfter)]->expected_end_time))) << log();
    EXPECT_EQ(booking(), (std::map<std::string, int>{{"hostD", 1}, {"hostE", 1}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    HardFloating, HardNodeSelectFloatingHeld,
    ::testing::Values(FloatingHeldCase{"enough_left_now", {{4, 60}}, 3, -1},
                      FloatingHeldCase{"short_now_free_at_the_holders_end", {{5, 60}}, 3, 0},
                      FloatingHeldCase{"short_until_the_later_holder_ends", {{2, 30}, {4, 60}}, 4, 1},
                      FloatingHeldCase{"the_earlier_holders_end_is_enough", {{4, 30}, {2, 60}}, 4, 0},
                      FloatingHeldCase{"above_the_total_never", {}, 6, -2}),
    [](const ::testing::TestParamInfo<FloatingHeldCase>& i) { return std::string(i.param.name); });

// The placements by node count and by blocking: the floating resources all the step's tasks ask
// together must fit what the running steps hold of licA(10) leave, now, and at the top dog's
// start what those still running then leave.
struct FloatingPlacedCase {
  const char* name;
  bool blocking;                             // four tasks in blocks of two, else by node count
  int instances;                             // by node count: the machines of its one node
  std::vector<std::pair<int, int>> holders;  // licA held, seconds it still runs
  int askEach;                               // licA per task
  int startsAfter;                           // -1 now, else the holder whose end it waits for; -2 never
};

class HardPlacementFloatingHeld : public HardNodeSelectTopDog,
                                  public ::testing::WithParamInterface<FloatingPlacedCase> {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\nFLOATING_RESOURCES = licA(10)\n"; }
  static void asking(cmStep* st, int amount) {
    for (Node* n : st->nodes) {
      auto* t = new Task();
      t->addResourceReq("licA", amount);
      n->tasks.append(t);
    }
  }
};

TEST_P(HardPlacementFloatingHeld, TheTasksTogetherMustFitWhatTheRunningStepsLeave) {
  const FloatingPlacedCase& k = GetParam();
  cmMachine* on[2] = {onPath("hostB"), onPath("hostC")};
  onPath("hostD", 2);
  onPath("hostE", 2);
  std::vector<cmStep*> holders;
  for (size_t i = 0; i < k.holders.size(); i++) {
    const int amount = k.holders[i].first;
    const int runsFor = k.holders[i].second;
    cmStep* h = idle(static_cast<int>(i) + 1, 1, 1, [amount](cmJob*, cmStep* st) { asking(st, amount); });
    h->stepVars().wallClockLimit.setHard(runsFor);
    h->stepVars().wallClockLimit.setSoft(runsFor);
    c_->lockQueues("test");
    on[i]->lockMachine("test");
    c_->assign_step(on[i], h, nullptr);
    on[i]->unlockMachine("test");
    c_->start_step(h);
    c_->unlockQueues("test");
    holders.push_back(h);
  }
  cmStep* s = idle(9, 1, k.blocking ? 1 : k.instances, [&k](cmJob*, cmStep* st) {
    if (k.blocking) {
      st->stepVars().blocking = 2;
      st->stepVars().blockingFactor = 2;
      st->stepVars().blockingTasks = 4;
    }
    asking(st, k.askEach);
  });
  c_->scheduler()->do_dispatching();
  const std::string refused =
      std::string(k.blocking ? "schedule_by_blocking" : "schedule_by_nodes") + ": the cluster has ";
  if (k.startsAfter == -1) {
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->run_mach_count, k.blocking ? 2 : k.instances) << log();
    EXPECT_FALSE(has(log(), refused)) << log();
    return;
  }
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_EQ(s->run_mach_count, 0) << log();
  if (k.startsAfter == -2) {
    EXPECT_TRUE(has(log(), "NO SOLUTION :-(\n")) << log();
    EXPECT_TRUE(hard()->topDogBooking().empty());
  } else {
    EXPECT_TRUE(has(log(), refused)) << log();
    EXPECT_TRUE(has(log(), topDogLine(s, holders[static_cast<size_t>(k.startsAfter)]->expected_end_time))) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(
    HardFloating, HardPlacementFloatingHeld,
    ::testing::Values(FloatingPlacedCase{"nodes_enough_left_now", false, 2, {{4, 60}}, 3, -1},
                      FloatingPlacedCase{"nodes_one_task_short_now", false, 1, {{8, 60}}, 3, 0},
                      FloatingPlacedCase{"nodes_together_short_now", false, 2, {{5, 60}}, 3, 0},
                      FloatingPlacedCase{"nodes_short_until_the_later_holder_ends", false, 2, {{2, 30}, {5, 60}}, 3, 1},
                      FloatingPlacedCase{"nodes_the_earlier_holders_end_is_enough", false, 2, {{5, 30}, {2, 60}}, 3, 0},
                      FloatingPlacedCase{"nodes_above_the_total_never", false, 2, {}, 6, -2},
                      FloatingPlacedCase{"blocks_enough_left_now", true, 0, {{6, 60}}, 1, -1},
                      FloatingPlacedCase{"blocks_short_now", true, 0, {{7, 60}}, 1, 0},
                      FloatingPlacedCase{"blocks_above_the_total_never", true, 0, {}, 3, -2}),
    [](const ::testing::TestParamInfo<FloatingPlacedCase>& i) { return std::string(i.param.name); });

// A later step placed task by task that would still run at the top dog's start leaves the top
// dog the memory and windows it takes there. hostB: 1000 of memory, 2 windows, 4 starters;
// hostC's one starter is held until +60. The top dog names hostB and hostC, a task each asking
// 800 of memory (or a window). A later step of three tasks of 100 (or two tasks of a window
// each) with a limit of 300 would leave too little of hostB then: it waits, and at +60 the top
// dog starts.
struct TopDogOwnResourcesRow {
  const char* name;
  const char* kind;  // "packing", "blocking" or "geometry"
  bool windows;      // a window per task, else memory
  friend void PrintTo(const TopDogOwnResourcesRow& k, std::ostream* os) { *os << k.name; }
};

class HardNodeSelectTopDogOwnResources : public HardNodeSelectTopDog,
                                         public ::testing::WithParamInterface<TopDogOwnResourcesRow> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(1000)\n"
           "hostC: type = machine\n  class = No_Class(8)\n  resources = ConsumableMemory(1000)\n";
  }
  static void windowPerTask(cmStep* st) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    st->adapterReqs.append(r);
  }
};

TEST_P(HardNodeSelectTopDogOwnResources, ALaterStepLeavesTheTopDogWhatItTakesAtItsStart) {
  const TopDogOwnResourcesRow& k = GetParam();
  const std::string kind = k.kind;
  cmMachine* hb = onPath("hostB", 4);
  cmMachine* hc = onPath("hostC", 1);
  if (k.windows) {
    cm_test::addSwitchWindows(hb, 2);
    cm_test::addSwitchWindows(hc, 4);
  }
  cmStep* r = running(1, hc, 60);
  cmStep* t = idle(2, 2, 1, [&k](cmJob*, cmStep* st) {
    st->host_list = {"hostB", "hostC"};
    if (k.windows) {
      windowPerTask(st);
      return;
    }
    for (Node* n : st->nodes) {
      auto* task = new Task();
      task->addResourceReq("ConsumableMemory", 800);
      n->tasks.append(task);
    }
  });
  const int tasks = k.windows ? 2 : 3;
  cmStep* l = idle(3, 1, 1, [&](cmJob*, cmStep* st) {
    Node* n = st->nodes.at(0);
    n->initiatorCount = 0;
    st->stepVars().wallClockLimit.setHard(300);
    st->stepVars().wallClockLimit.setSoft(300);
    if (kind == "geometry") {
      st->taskGeometry = k.windows ? "{(0,1)}" : "{(0,1,2)}";
    } else {
      st->stepVars().blocking = kind == "packing" ? StepVars::UNLIMITED : tasks;
      st->stepVars().blockingFactor = kind == "packing" ? 0 : tasks;
      st->stepVars().blockingTasks = tasks;
    }
    if (k.windows) {
      windowPerTask(st);
      return;
    }
    auto* master = new Task();
    master->kind = Task::MASTER;
    master->numInstances = 1;
    master->addResourceReq("ConsumableMemory", 100);
    n->tasks.append(master);
    auto* parallel = new Task();
    parallel->kind = Task::PARALLEL;
    parallel->numInstances = tasks;
    parallel->addResourceReq("ConsumableMemory", 100);
    n->tasks.append(parallel);
  });
  c_->lockQueues("test");
  c_->check_new_steps({l->id()});
  c_->unlockQueues("test");
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(has(log(), topDogLine(t, r->expected_end_time))) << log();
  EXPECT_FALSE(started(l)) << "memory " << hb->getResource("ConsumableMemory", 0)->usedNow(0) << ", windows on hostB "
                           << adapter_windows_on(l, hb);
  while (qv_time() < r->expected_end_time) clock_.advance(1000);
  complete(r);
  c_->scheduler()->do_dispatching();
  EXPECT_TRUE(started(t)) << "the top dog's start has come and the running step has ended";
}

INSTANTIATE_TEST_SUITE_P(Rows, HardNodeSelectTopDogOwnResources,
                         ::testing::Values(TopDogOwnResourcesRow{"packing_memory", "packing", false},
                                           TopDogOwnResourcesRow{"blocking_memory", "blocking", false},
                                           TopDogOwnResourcesRow{"geometry_memory", "geometry", false},
                                           TopDogOwnResourcesRow{"packing_windows", "packing", true},
                                           TopDogOwnResourcesRow{"blocking_windows", "blocking", true},
                                           TopDogOwnResourcesRow{"geometry_windows", "geometry", true}),
                         [](const ::testing::TestParamInfo<TopDogOwnResourcesRow>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

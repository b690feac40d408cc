// The external scheduler's start (84): who may start a step, which steps and machines are
// refused and with which answer, the list checks of a start request, what a started step is
// counted as and that a refused start leaves nothing counted; the resume of a preempted step
// on its own machines; and the reconfiguration's refiling of the assigned steps under the
// external scheduler.
#include "cm/core/CmStartCmd.h"

#include <functional>
#include <string>
#include <vector>

#include "cm/core/CmStepOrders.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/core/Scheduler.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/StartParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr uid_t kAdminUid = 1;  // "daemon", in the fixture's administrator list
constexpr uid_t kUserUid = 65534;
constexpr unsigned kStartWord = routeWord(kOriginCommand, kOriginNegotiator, tx::Start);

class CmStartTest : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override { return "SCHEDULER_TYPE = " + schedulerType_ + "\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n  class = No_Class(2)\n"
           "hostB: type = machine\n  class = No_Class(2) small(1)\n"
           "hostC: type = machine\n  class = No_Class(2)\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    if (HasFatalFailure()) return;
    upMachine("hostA", 0);
    reportIdleStartd("hostA", 4);
    reportIdleStartd("hostB", 4);
  }

  struct Shape {
    int number = 1;
    int state = STATE_IDLE;
    const char* cls = nullptr;
    std::string requirements;
    std::vector<std::pair<int, int>> nodes = {{1, 1}};  // per node: max instances, tasks each
    int minInstances = -1;                              // -1: the maximum
    int blocking = StepVars::UNSPECIFIED;
    int flags = 0;
    std::vector<const char*> on;  // where a preempted step ran
    int type = -1;                // the step's type (-1: by its nodes)
  };
  static Shape withState(int state) {
    Shape k;
    k.state = state;
    return k;
  }
  static Shape preempted() {
    Shape k;
    k.state = STATE_PREEMPTED;
    k.on = {"hostA"};
    return k;
  }
  static Shape held() {
    Shape k;
    k.flags = Step::USER_HOLD;
    return k;
  }
  static Shape gridframe() {
    Shape k;
    k.type = Step::GRIDFRAME;
    return k;
  }
  static Shape withClass(const char* cls) {
    Shape k;
    k.cls = cls;
    return k;
  }
  static Shape withRequirements(const std::string& text) {
    Shape k;
    k.requirements = text;
    return k;
  }
  static Shape withNodes(std::vector<std::pair<int, int>> nodes) {
    Shape k;
    k.nodes = std::move(nodes);
    return k;
  }
  cmStep* make(const Shape& k) {
    std::vector<cmMachine*> on;
    for (const char* name : k.on) on.push_back(machine(name));
    return step(k.number, k.state, on, [&k](cmJob*, cmStep* s) {
      if (k.cls != nullptr) s->stepVars().jobClass = k.cls;
      s->stepVars().blocking = k.blocking;
      s->flags |= k.flags;
      for (auto [instances, tasks] : k.nodes) {
        auto* n = new Node();
        n->requirements = k.requirements.c_str();
        n->maxInstances = instances;
        n->minInstances = k.minInstances < 0 ? instances : k.minInstances;
        n->initiatorCount = tasks;
        for (const char* name : k.on) n->addMachine(name);
        s->nodes.append(n);
      }
      if (k.nodes.size() > 1 || k.nodes[0].first > 1) s->type = Step::PARALLEL;
      if (k.type >= 0) s->type = k.type;
    });
  }

  // Sends parms as 84 from uid; the answer, or -999 without one.
  int send(uid_t uid, StartParms* p) {
    int rc = -999;
    inbound<StartCommand>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          RouteWordScope scope(out, kStartWord);
          Element* e = p;
          ASSERT_TRUE(out.route(e));
        },
        [&](NetRecordStream& in) {
          if (!in.route(rc)) rc = -999;
        },
        kStartWord);
    p->rel_ref("test");
    return rc;
  }
  int start(uid_t uid, cmStep* s, const std::vector<string>& machines, const StartCommand::AdapterLists& l = {}) {
    auto* p = new StartParms();
    p->get_ref("test");
    p->stepId = s->id();
    p->machineList = machines;
    p->adapterList = l.adapters;
    p->protocolList = l.protocols;
    p->modeList = l.modes;
    p->windowList = l.windows;
    p->memoryList = l.memory;
    return send(uid, p);
  }
  QvSwitchAdapter* adapter(cmMachine* m, const char* name) {
    auto* a = new QvSwitchAdapter(name, "switch");
    a->windowIds().setWindows({0, 1, 2, 3});
    m->addAdapter(a);  // the machine's list holds the only reference
    return a;
  }

  std::string schedulerType_ = "API";
};

TEST_F(CmStartTest, TheAdministratorsStartCountsTheStepAndSendsItToItsSchedd) {
  cmStep* s = make(Shape());
  ASSERT_EQ(start(kAdminUid, s, {"hostB"}), 0) << log();
  EXPECT_EQ(s->state(), STATE_PENDING) << log();
  EXPECT_GE(s->jobKey, 1) << "a job key: JOB_START went out";
  ASSERT_EQ(s->run_mach_count, 1);
  EXPECT_EQ(s->run_mach[0], machine("hostB"));
  EXPECT_EQ(s->first_machine, machine("hostB"));
  EXPECT_EQ(machine("hostB")->steps_running, 1);
  EXPECT_EQ(machine("hostB")->tasks_running, 1);
  EXPECT_EQ(machine("hostB")->runClass("No_Class")->used, 1);
  ASSERT_NE(s->nodes.at(0)->machineUsage("hostB"), nullptr);
  EXPECT_EQ(count("Received Start Command for step " + std::string(s->id().c_str())), 1);
  EXPECT_EQ(count("Started step " + std::string(s->id().c_str())), 1) << log();
  // Under the external scheduler a cycle leaves the queues as the start made them.
  c_->scheduler()->do_dispatching();
  EXPECT_EQ(s->state(), STATE_PENDING);
}

// A step that names its machines (a host list) is not judged by its requirements: the same
// requirements that refuse a step without one (-12) do not keep it off the machine.
TEST_F(CmStartTest, AHostListSkipsTheRequirements) {
  Shape k = withRequirements("(Memory < 0)");
  k.number = 1;
  cmStep* judged = make(k);
  EXPECT_EQ(start(kAdminUid, judged, {"hostB"}), -12) << log();
  k.number = 2;
  cmStep* named = make(k);
  named->host_list = {"hostB"};
  ASSERT_EQ(start(kAdminUid, named, {"hostB"}), 0) << log();
  EXPECT_EQ(named->state(), STATE_PENDING);
  EXPECT_EQ(count("Requirements not met on machine hostB."), 1) << "only the step without a host list";
}

// Each refusal answers its code, logs why and leaves the step Idle with nothing counted.
TEST_F(CmStartTest, RefusalsAnswerTheirCodeAndChangeNothing) {
  struct Case {
    const char* what;
    Shape shape;
    std::vector<string> machines;
    int expected;
    std::string line;  // %m the machine's name
    std::function<void()> prepare = nullptr;
    uid_t uid = kAdminUid;
  } cases[] = {
      {"an ordinary user",
       {},
       {"hostB"},
       -7,
       "nobody not an adminstrator, job start command rejected.\n",
       nullptr,
       kUserUid},
      {"a held step", held(), {"hostB"}, -9, "is not in a valid state to be started.\n"},
      {"a step re-learned as preempted by a user: not on the system-preempted queue",
       preempted(),
       {"hostB"},
       -5,
       " could not find step hostA.3.0 on system preempted steps queue. Request to restart step will be ignored\n"},
      {"a machine that is not on the server path", {}, {"hostC"}, -10, "Machine hostC not available.\n"},
      {"an unknown machine third: the first two are tested",
       withNodes({{3, 1}}),
       {"hostA", "hostB", "nosuchhost"},
       -10,
       "Cannot find machine nosuchhost.\n"},
      {"no run class of the step's class",
       withClass("big"),
       {"hostB"},
       -11,
       "Run class big not found on machine hostB.\n"},
      {"every initiator of the class in use",
       withClass("small"),
       {"hostB"},
       -11,
       "Initiator for class small not available on machine hostB.\n",
       [this] { machine("hostB")->runClass("small")->used = 1; }},
      {"all starters of the machine in use",
       {},
       {"hostB"},
       -10,
       "Machine hostB busy: total_starters_inuse=2 max_starters=2\n",
       [this] {
         machine("hostB")->runClass("small")->used = 1;
         machine("hostB")->runClass("No_Class")->used = 1;
         machine("hostB")->max_starters = 2;
       }},
      {"requirements false on the machine",
       withRequirements("(Memory < 0)"),
       {"hostB"},
       -12,
       "Requirements not met on machine hostB.\n"},
      {"fewer machines than tasks",
       withNodes({{2, 2}}),
       {"hostA", "hostA", "hostB"},
       -13,
       "Min tasks=4, Machine List Size=3, Max tasks=4\n"},
      {"a Gridframe step: machines alone do not make its partition",
       gridframe(),
       {"hostB"},
       -12,
       "is a Gridframe step: Gridframe steps are placed only by the BACKFILL scheduler. Start command rejected.\n"},
  };
  int number = 1;
  for (Case& k : cases) {
    SCOPED_TRACE(k.what);
    k.shape.number = number++;
    if (k.prepare) k.prepare();
    cmStep* s = make(k.shape);
    const int before = s->state();
    const int machinesBefore = s->run_mach_count;
    const int busyBefore = machine("hostB")->steps_running;
    const int usedBefore = machine("hostB")->runClass("No_Class")->used;
    EXPECT_EQ(start(k.uid, s, k.machines), k.expected) << log();
    EXPECT_EQ(count(k.line), 1) << log();
    EXPECT_EQ(s->state(), before);
    EXPECT_EQ(s->jobKey, -1) << "no JOB_START";
    EXPECT_EQ(s->run_mach_count, machinesBefore);
    EXPECT_EQ(machine("hostB")->steps_running, busyBefore);
    EXPECT_EQ(machine("hostB")->runClass("No_Class")->used, usedBefore);
    // Put the machine back for the next case.
    machine("hostB")->runClass("small")->used = 0;
    machine("hostB")->runClass("No_Class")->used = 0;
    machine("hostB")->max_starters = 4;
  }
  // The unknown host came third: hostA and hostB were tested first.
  EXPECT_GE(count("machine:hostA class: No_Class starter_inuse=0\n"), 1) << log();
}

TEST_F(CmStartTest, AnUnknownStepIsRefused) {
  auto* p = new StartParms();
  p->get_ref("test");
  p->stepId = "hostA.77.0";
  p->machineList = {"hostB"};
  EXPECT_EQ(send(kAdminUid, p), -5);
  EXPECT_EQ(count("Step hostA.77.0 not found by Start command.\n"), 1) << log();
}

// A request that cannot be read answers -6 and changes nothing; the next one is served.
TEST_F(CmStartTest, AnUndecodableRequestGetsMinusSixAndTheNextIsServed) {
  cmStep* s = make(Shape());
  int rc = -999;
  inbound<StartCommand>(
      kAdminUid, machine("hostA"),
      [](NetRecordStream& out) {
        int notARecord = 7;
        ASSERT_TRUE(out.route(notARecord));
      },
      [&](NetRecordStream& in) {
        if (!in.route(rc)) rc = -999;
      },
      kStartWord);
  EXPECT_EQ(rc, -6);
  EXPECT_EQ(count("Error found processing Start command\n"), 1) << log();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_EQ(start(kAdminUid, s, {"hostB"}), 0) << log();
  EXPECT_EQ(s->state(), STATE_PENDING);
}

// A REQUIREMENTS text of 100 KB is judged whole (the statement is built to its length).
TEST_F(CmStartTest, AHundredKilobyteRequirementIsJudgedWhole) {
  std::string text = "(Memory >= 0)";
  while (text.size() < 100 * 1024) text += " && (Memory >= 0)";
  Shape k;
  k.requirements = text;
  cmStep* yes = make(k);
  EXPECT_EQ(start(kAdminUid, yes, {"hostB"}), 0) << log();
  k.number = 2;
  k.requirements = text + " && (Memory < 0)";
  cmStep* no = make(k);
  EXPECT_EQ(start(kAdminUid, no, {"hostA"}), -12);
  EXPECT_EQ(no->state(), STATE_IDLE);
}

class CmStartBackfill : public CmStartTest {
 protected:
  CmStartBackfill() { schedulerType_ = "BACKFILL"; }
};

TEST_F(CmStartBackfill, AnInternalSchedulerRefusesTheStart) {
  cmStep* s = make(Shape());
  EXPECT_EQ(start(kAdminUid, s, {"hostB"}), -14);
  EXPECT_EQ(count("Internal scheduler on, can't start job.\n"), 1) << log();
  EXPECT_EQ(s->state(), STATE_IDLE);
}

// The list checks, on a step of one node with 2 to 4 instances of 2 tasks (or as given).
TEST_F(CmStartTest, VerifyUsageChecksTheListsInOrder) {
  cmMachine* a = machine("hostA");
  cmMachine* b = machine("hostB");
  adapter(a, "sn0");
  adapter(b, "sn0");
  adapter(a, "sn1");
  struct Case {
    const char* what;
    std::vector<cmMachine*> machines;
    StartCommand::AdapterLists lists;
    int expected;
    std::string line;
    int maxInstances = 4;
  } cases[] = {
      {"grouped by instance", {a, a, b, b}, {}, 0, "Node check OK.  No adapter resources being assigned."},
      {"an instance cut short", {a, b, b, b}, {}, -13, "Found Machine hostB instead of 2 occurances of hostA"},
      {"two instances on one machine in a row",
       {a, a, b, b, b, b},
       {},
       -13,
       "Machine hostB assigned to node after  hostB",
       3},
      {"a machine out of order", {a, b, a, b}, {}, -15, "Out of order node hostA (follows hostB)"},
      {"one machine for two instances", {a, a, a, a}, {}, -13, "Min node instances=2, Node list size=1"},
      {"more entries than tasks", {a, a, b, b, b}, {}, -13, "Min tasks=4, Machine List Size=5, Max tasks=4", 2},
      {"an adapter the machine lacks",
       {a, a, b, b},
       {{"sn0", "sn0", "sn1", "sn1"},
        {"MPI", "MPI", "MPI", "MPI"},
        {"US", "US", "US", "US"},
        {0, 1, 0, 1},
        {0, 0, 0, 0}},
       -21,
       "Adapter sn1 could not be found for machine hostB"},
      {"tasks with other protocols",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0"},
        {"MPI", "ZCOM", "MPI", "ZCOM", "MPI", "PVM", "MPI", "ZCOM"},
        {"US", "US", "US", "US", "US", "US", "US", "US"},
        {0, 1, 2, 3, 0, 1, 2, 3},
        {0, 0, 0, 0, 0, 0, 0, 0}},
       -1,
       "Window 1 on task 2 has protocol PVM but previous tasks had protocol ZCOM."},
      {"one protocol over user space and IP",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0"},
        {"MPI", "MPI", "MPI", "MPI", "MPI", "MPI", "MPI", "MPI"},
        {"US", "IP", "US", "IP", "US", "IP", "US", "IP"},
        {0, 1, 2, 3, 0, 1, 2, 3},
        {0, 0, 0, 0, 0, 0, 0, 0}},
       -23,
       "The protocol for MPI communication is specified as both IP and User"},
      {"MPI_ZCOM with MPI",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0"},
        {"MPI_ZCOM", "MPI", "MPI_ZCOM", "MPI", "MPI_ZCOM", "MPI", "MPI_ZCOM", "MPI"},
        {"US", "US", "US", "US", "US", "US", "US", "US"},
        {0, 1, 2, 3, 0, 1, 2, 3},
        {0, 0, 0, 0, 0, 0, 0, 0}},
       -25,
       "MPI_ZCOM cannot be specified with any other protocol"},
      {"a protocol of none of the four",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0"},
        {"LAPI", "LAPI", "LAPI", "LAPI"},
        {"US", "US", "US", "US"},
        {0, 1, 0, 1},
        {0, 0, 0, 0}},
       -24,
       ""},
      {"a mode other than US or IP",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0"},
        {"mpi", "mpi", "mpi", "mpi"},
        {"XX", "XX", "XX", "XX"},
        {0, 1, 0, 1},
        {0, 0, 0, 0}},
       -26,
       "XX is an unrecognized protocol"},
      {"protocols that do not divide by the usages",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0", "sn0"},
        {"MPI", "MPI", "MPI"},
        {"US", "US", "US"},
        {0, 1, 0},
        {0, 0, 0}},
       -22,
       ""},
      {"consistent protocols, case aside",
       {a, a, b, b},
       {{"sn0", "sn0", "sn0", "sn0"},
        {"mpi", "mpi", "mpi", "mpi"},
        {"us", "us", "us", "us"},
        {0, 1, 0, 1},
        {0, 0, 0, 0}},
       0,
       " successful\n"},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Shape shape;
    shape.number = number++;
    shape.nodes = {{k.maxInstances, 2}};
    shape.minInstances = 2;
    cmStep* s = make(shape);
    const int seen = k.line.empty() ? 0 : count(k.line);
    EXPECT_EQ(StartCommand::verifyUsage(s, k.machines, k.lists), k.expected) << log();
    if (!k.line.empty()) {
      EXPECT_EQ(count(k.line), seen + 1) << log();
    }
  }
}

// A user-space requirement of level High is judged at Average and keeps High.
TEST_F(CmStartTest, AUserSpaceRequirementIsJudgedAtAverageAndKeepsItsLevel) {
  adapter(machine("hostB"), "sn0");
  cmStep* s = make(Shape());
  auto* req = new AdapterReq();
  req->network = "sn0";
  req->usage = AdapterReq::US;
  req->level = 2;
  s->adapterReqs.append(req);
  EXPECT_EQ(StartCommand::verifyUsage(s, {machine("hostB")}, {}), 0) << log();
  EXPECT_EQ(req->level, 2);
  EXPECT_EQ(count("One or more network statements was changed to AVERAGE\n"), 1) << log();
  EXPECT_EQ(count("was forced to AVERAGE because external scheduler is active\n"), 1);
  // The same step on a machine without that adapter: its requirement cannot be served.
  EXPECT_EQ(StartCommand::verifyUsage(s, {machine("hostA")}, {}), -12);
  EXPECT_EQ(req->level, 2);
}

// A start with named adapter entries books exactly those: each task's windows on the adapter
// named, with the instance number k mod u and the memory named; the windows come back when
// the step leaves its machines.
TEST_F(CmStartTest, NamedWindowsAreBookedAsNamedAndGivenBack) {
  cmMachine* a = machine("hostA");
  cmMachine* b = machine("hostB");
  QvSwitchAdapter* snA = adapter(a, "sn0");
  QvSwitchAdapter* snB = adapter(b, "sn0");
  snA->setWindowMemory(64, 256);
  Shape shape;
  shape.nodes = {{2, 1}};
  cmStep* s = make(shape);
  // u = 2: each machine's task uses two user-space windows.
  StartCommand::AdapterLists lists{{"sn0", "sn0", "sn0", "sn0"},
                                   {"MPI", "MPI", "MPI", "MPI"},
                                   {"US", "US", "US", "US"},
                                   {2, 0, 3, 1},
                                   {64, 0, 0, 0}};
  ASSERT_EQ(start(kAdminUid, s, {"hostA", "hostB"}, lists), 0) << log();
  EXPECT_EQ(s->state(), STATE_PENDING) << log();
  ASSERT_EQ(s->windows.size(), 4u);
  struct Want {
    cmMachine* m;
    int ip, instance;
    std::vector<int> windows;
    uint64_t memory;
  } want[] = {{a, 0, 0, {2}, 64}, {a, 0, 1, {0}, 0}, {b, 0, 0, {3}, 0}, {b, 0, 1, {1}, 0}};
  for (size_t i = 0; i < 4; i++) {
    SCOPED_TRACE(i);
    const cmStep::WindowBooking& w = s->windows[i];
    EXPECT_EQ(w.machine, want[i].m);
    EXPECT_EQ(w.usage->ipMode, want[i].ip);
    EXPECT_EQ(w.usage->instance, want[i].instance);
    EXPECT_EQ(w.usage->windowIds, want[i].windows);
    EXPECT_EQ(w.usage->memory, want[i].memory);
    EXPECT_EQ(std::string(w.usage->protocol.c_str()), "MPI");
  }
  EXPECT_EQ(snA->windowIds().freeCount(), 2);
  EXPECT_EQ(snB->windowIds().freeCount(), 2);
  // Each booking is recorded in the machine's status (the schedd's switch tables, and what a
  // restarted negotiator books again).
  for (const char* host : {"hostA", "hostB"}) {
    SCOPED_TRACE(host);
    ASSERT_NE(s->machineStatus(host), nullptr);
    std::vector<QvWindowUsage> recorded = windowUsagesOf(*s->machineStatus(host));
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].windows, std::vector<int>{host[4] == 'A' ? 2 : 3});
    EXPECT_EQ(recorded[1].windows, std::vector<int>{host[4] == 'A' ? 0 : 1});
  }
  // The windows stay the first step's: a second start naming one is refused with -12.
  shape.number = 2;
  cmStep* other = make(shape);
  StartCommand::AdapterLists same{{"sn0", "sn0"}, {"MPI", "MPI"}, {"US", "US"}, {1, 3}, {0, 0}};
  EXPECT_EQ(start(kAdminUid, other, {"hostA", "hostB"}, same), -12) << log();
  EXPECT_TRUE(other->windows.empty());
  EXPECT_EQ(snA->windowIds().freeCount(), 2) << "the window booked before the refusal went back";
  cm::thecm->release_machines(s);
  EXPECT_TRUE(s->windows.empty());
  EXPECT_EQ(snA->windowIds().freeCount(), 4);
  EXPECT_EQ(snB->windowIds().freeCount(), 4);
}

// A start that fails after its machines were counted gives every count back and no window
// stays booked: here the second machine's named window is not one of its adapter's.
TEST_F(CmStartTest, AFailedAssignmentGivesBackWhatWasCounted) {
  cmMachine* a = machine("hostA");
  cmMachine* b = machine("hostB");
  QvSwitchAdapter* snA = adapter(a, "sn0");
  adapter(b, "sn0");
  Shape shape;
  shape.nodes = {{2, 1}};
  cmStep* s = make(shape);
  StartCommand::AdapterLists lists{{"sn0", "sn0"}, {"MPI", "MPI"}, {"US", "US"}, {0, 9}, {0, 0}};
  EXPECT_EQ(start(kAdminUid, s, {"hostA", "hostB"}, lists), -12) << log();
  EXPECT_EQ(count("cannot take the usage named for step"), 1) << log();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_EQ(s->jobKey, -1);
  EXPECT_TRUE(s->windows.empty());
  EXPECT_EQ(snA->windowIds().freeCount(), 4);
  for (cmMachine* m : {a, b}) {
    EXPECT_EQ(m->steps_running, 0) << m->name().c_str();
    EXPECT_EQ(m->tasks_running, 0) << m->name().c_str();
    EXPECT_EQ(m->runClass("No_Class")->used, 0) << m->name().c_str();
    EXPECT_EQ(s->nodes.at(0)->machineUsage(m->name().c_str()), nullptr) << m->name().c_str();
  }
  EXPECT_EQ(s->run_mach_count, 0);
  EXPECT_EQ(s->task_count, 0);
  // An adapter that is not on the machine is refused before anything is counted.
  lists.adapters = {"sn0", "sn9"};
  EXPECT_EQ(start(kAdminUid, s, {"hostA", "hostB"}, lists), -21) << log();
  EXPECT_EQ(b->steps_running, 0);
}

// A two-node step: each node takes its instances from the machine list in order.
TEST_F(CmStartTest, EachNodeTakesItsInstancesInListOrder) {
  Shape shape;
  shape.nodes = {{1, 1}, {1, 2}};
  cmStep* s = make(shape);
  ASSERT_EQ(start(kAdminUid, s, {"hostA", "hostB", "hostB"}), 0) << log();
  EXPECT_NE(s->nodes.at(0)->machineUsage("hostA"), nullptr);
  EXPECT_EQ(s->nodes.at(0)->machineUsage("hostB"), nullptr);
  EXPECT_NE(s->nodes.at(1)->machineUsage("hostB"), nullptr);
  EXPECT_EQ(machine("hostA")->tasks_running, 1);
  EXPECT_EQ(machine("hostB")->tasks_running, 2);
  EXPECT_EQ(s->task_count, 3);
  EXPECT_EQ(s->first_machine, machine("hostA"));
}

// A step started on hostB by the external scheduler, run, preempted by suspension and
// reported preempted (98); by the system (on the system-preempted queue) unless byUser.
class CmStartResume : public CmStartTest {
 protected:
  void SetUp() override {
    CmStartTest::SetUp();
    if (HasFatalFailure()) return;
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      preempts_++;
      o->rel_ref("test");
    });
    TEST_setResumeOrderSink([this](Machine* schedd, ResumeJobOutboundTransaction* o) {
      resumes_.push_back(std::string(schedd->name().c_str()) + " " + o->stepId().c_str() + " " +
                         std::to_string(o->hiNibble()) + std::to_string(o->loNibble()));
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setPreemptOrderSink(nullptr);
    TEST_setResumeOrderSink(nullptr);
    CmStartTest::TearDown();
  }
  struct Counts {
    int steps, tasks, used, preempted;
    bool operator==(const Counts&) const = default;
  };
  Counts counts(const char* name) {
    cmMachine* m = machine(name);
    return {m->steps_running, m->tasks_running, m->runClass("No_Class")->used, m->preempt_count};
  }
  cmStep* preemptedStep(int number, bool byUser, Counts* beforePreemption) {
    Shape k;
    k.number = number;
    k.nodes = {{1, 2}};
    cmStep* s = make(k);
    EXPECT_EQ(start(kAdminUid, s, {"hostB", "hostB"}), 0) << log();
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    *beforePreemption = counts("hostB");
    s->preemptingStepId = byUser ? "" : "Qorvane";
    s->preempt_nohold();
    s->setState(STATE_PREEMPTED);  // the schedd's report: the same queues
    c_->unlockQueues("test");
    EXPECT_EQ(preempts_, number) << "the preempt order went out";
    return s;
  }
  bool onSystemPreempted(cmStep* s) { return holds(c_->systempreemptedpath, s); }

  int preempts_ = 0;
  std::vector<std::string> resumes_;
};

TEST_F(CmStartResume, APreemptedStepNamedInAStartGoesToResumePendingWithOneResumeQueued) {
  Counts before{};
  cmStep* s = preemptedStep(1, false, &before);
  ASSERT_EQ(s->state(), STATE_PREEMPTED);
  ASSERT_TRUE(onSystemPreempted(s));
  EXPECT_EQ(before, (Counts{1, 2, 1, 0}));
  // The preemption gave the counts back and the machine keeps the step's starters as
  // preempted.
  EXPECT_EQ(counts("hostB"), (Counts{0, 0, 0, 2}));
  const int jobKey = s->jobKey;
  const int tested = count("machine:hostB class: No_Class starter_inuse=0\n");

  // The request names hostA; the step resumes on hostB, where it ran.
  ASSERT_EQ(start(kAdminUid, s, {"hostA"}), 0) << log();
  EXPECT_EQ(s->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(resumes_, (std::vector<std::string>{"hostA " + std::string(s->id().c_str()) + " 32"}));
  EXPECT_EQ(count("machine:hostB class: No_Class starter_inuse=0\n"), tested + 1) << "its machine was tested" << log();
  EXPECT_EQ(count("machine:hostA class: No_Class"), 0) << "the request's machine was not";
  EXPECT_EQ(counts("hostB"), before) << "counted as before the preemption, once";
  EXPECT_EQ(counts("hostA"), (Counts{0, 0, 0, 0}));
  EXPECT_FALSE(onSystemPreempted(s));
  EXPECT_EQ(s->preemptingStepId, "");
  EXPECT_EQ(s->mpl_id, 0);
  EXPECT_EQ(s->jobKey, jobKey) << "not started again";
  ASSERT_EQ(s->run_mach_count, 1);
  EXPECT_EQ(s->run_mach[0], machine("hostB"));
  EXPECT_EQ(s->nodes.at(0)->machineUsage("hostA"), nullptr);

  // A second start finds it Resume Pending: refused, nothing counted or sent again.
  EXPECT_EQ(start(kAdminUid, s, {"hostB", "hostB"}), -9);
  EXPECT_EQ(counts("hostB"), before);
  EXPECT_EQ(resumes_.size(), 1u);
}

// A step re-learned as system preempted after a negotiator restart was never counted as
// queued; a start resumes it on its machine all the same, as one preempted before the restart.
TEST_F(CmStartResume, AStepRelearnedAsPreemptedIsResumedByAStart) {
  // As its schedd reports it to a negotiator that has just started.
  auto* job = new cmJob();
  job->setScheddHost("hostA");
  job->setNumber(1);
  job->queueDate = now_ - 100;
  auto* cred = new Credential();
  cred->userName = "alice";
  job->setCredential(cred);
  auto* reported = new cmStep();
  reported->setNumber(0);
  reported->setState(STATE_PREEMPTED);
  reported->preemptingStepId = "Qorvane";
  auto* n = new Node();
  n->maxInstances = n->minInstances = 1;
  n->initiatorCount = 1;
  n->addMachine("hostB");
  reported->nodes.append(n);
  job->addStep(reported);
  receiveJobUpdate(job);
  cmStep* s = c_->findStep(job->id() + ".0");
  ASSERT_NE(s, nullptr) << log();
  s->rel_ref("test");
  ASSERT_EQ(s->queue_flags & cmStep::COUNTED_QUEUED, 0);
  ASSERT_TRUE(onSystemPreempted(s)) << log();
  EXPECT_EQ(counts("hostB").steps, 0) << "held as given back while preempted";

  ASSERT_EQ(start(kAdminUid, s, {"hostB"}), 0) << log();
  EXPECT_EQ(s->state(), STATE_RESUME_PENDING);
  EXPECT_EQ(resumes_, (std::vector<std::string>{"hostA " + std::string(s->id().c_str()) + " 32"}));
  EXPECT_FALSE(onSystemPreempted(s));
  EXPECT_EQ(counts("hostB"), (Counts{1, 1, 1, 0})) << "counted on its machine again, once";
}

// Each refusal answers its code and leaves the step Preempted where it was: on its queue,
// its counts given back, its starters kept as preempted, no resume order.
TEST_F(CmStartResume, ARefusedResumeLeavesTheStepPreempted) {
  struct Case {
    const char* what;
    bool byUser;
    std::function<void(cmMachine*)> prepare;
    int expected;
    std::string line;
  } cases[] = {
      {"preempted by a user: not on the system-preempted queue", true, nullptr, -5,
       " could not find step hostA.1.0 on system preempted steps queue. Request to restart step will be ignored\n"},
      {"its machine off the server path", false, [](cmMachine* m) { m->clearFlag(cmMachine::ON_SERVERPATH); }, -10,
       "Machine hostB not available.\n"},
      {"its machine's class initiators taken meanwhile", false,
       [](cmMachine* m) { m->runClass("No_Class")->used = m->runClass("No_Class")->max; }, -11,
       "Initiator for class No_Class not available on machine hostB.\n"},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const int at = number++;
    Counts ignored{};
    cmStep* s = preemptedStep(at, k.byUser, &ignored);
    cmMachine* b = machine("hostB");
    if (k.prepare) k.prepare(b);
    const Counts held = counts("hostB");
    const bool wasOnQueue = onSystemPreempted(s);
    std::string line = k.line;
    if (const size_t p = line.find("hostA.1.0"); p != std::string::npos)
      line.replace(p, 9, std::string(s->id().c_str()));
    EXPECT_EQ(start(kAdminUid, s, {"hostB", "hostB"}), k.expected) << log();
    EXPECT_EQ(count(line), 1) << log();
    EXPECT_EQ(s->state(), STATE_PREEMPTED);
    EXPECT_EQ(onSystemPreempted(s), wasOnQueue);
    EXPECT_EQ(counts("hostB"), held);
    EXPECT_TRUE(resumes_.empty());
    // Put the machine back, and the step out of the way of the next case.
    b->setFlag(cmMachine::ON_SERVERPATH);
    b->runClass("No_Class")->used = 0;
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    EXPECT_EQ(counts("hostB"), (Counts{0, 0, 0, 0}));
  }
}

// A reconfiguration under the external scheduler files the assigned steps again.
TEST_F(CmStartTest, AReconfigurationFilesTheAssignedStepsAgain) {
  Shape shape;
  shape.nodes = {{2, 1}};
  cmStep* s = make(shape);
  c_->lockQueues("test");
  const bool held = c_->assignedQueue.enqueue(s) != 0;
  s->step_stamp = 0.0;
  c_->unlockQueues("test");
  ASSERT_TRUE(held);
  ASSERT_EQ(c_->assignedQueue.count(), 1);
  c_->reconfig();
  EXPECT_EQ(c_->assignedQueue.count(), 0) << log();
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_GT(s->step_stamp, 0.0);
  ASSERT_NE(s->class_rec, nullptr);
  EXPECT_NE(s->class_rec->flags & ClassRec::RESCAN, 0);
}

}  // namespace

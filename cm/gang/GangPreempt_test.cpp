// Preemption under the gang scheduler, in process on a ManualClock: which running steps a
// waiting step's class rule gives up for it and which it leaves running, the start order that
// waits for them (and removes one stuck in preempt pending), the preempted step given its
// cells back once they are free again and its resume order, and the cut of the pass while
// preemptions are pending.
#include "cm/gang/GangPreempt.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cm/core/CmJobStart.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/thread/Thread.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class GangPreempt : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nQORVA_ADMIN = qvadmin root\nPREEMPT_CLASS[high] = ALL { low } ENOUGH { mid }\n"
           "GANG_PREEMPT_PENDING_LIMIT = 4\nGANG_ORDER_WAIT_LIMIT = 6\n"
           // The cases advance the clock by minutes: the machines, which report once, must not
           // go stale meanwhile (the monitor would file the waiting steps not queued).
           "MACHINE_UPDATE_INTERVAL = 7200\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(1) mid(1) high(1) other(1)\n  max_starters = 1\n"
           "hostC: type = machine\n  class = low(1) mid(1) high(1) other(1)\n  max_starters = 1\n"
           "low: type = class\nmid: type = class\nhigh: type = class\nother: type = class\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    hostB_ = onPath("hostB");
    hostC_ = onPath("hostC");
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      preempts_.push_back(o->stepId().c_str());
      o->rel_ref("test");
    });
    TEST_setGangOrderSink([this](Machine*, OutboundTransAction* o) {
      std::lock_guard<std::mutex> hold(ordersLock_);
      std::string what;
      if (auto* r = dynamic_cast<ResumeJobOutboundTransaction*>(o)) what = "resume " + std::string(r->stepId().c_str());
      if (auto* r = dynamic_cast<JobRemoveCommand*>(o)) what = "remove by " + std::string(r->requester().c_str());
      if (dynamic_cast<JobStartCommand*>(o) != nullptr) what = "start";
      sent_.push_back(what);
      sentCv_.notify_all();
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    // Every order thread has ended before the negotiator goes.
    EXPECT_TRUE(awaitOrderThreads(false));
    TEST_setGangOrderSink(nullptr);
    TEST_setPreemptOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // The starters each execution machine reports (its CPU slots).
  virtual int starters() const { return 1; }
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, starters());
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  // factor 0 or above: a step of tasks in blocks of factor (0: unlimited blocking).
  cmStep* submit(int number, const char* cls, int machines = 1, int tasks = 0, int factor = -1) {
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
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
    s->stepVars().jobClass = cls;
    auto* n = new Node();
    n->minInstances = n->maxInstances = machines;
    n->initiatorCount = 1;
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    if (factor >= 0) {
      s->type = Step::PARALLEL;
      s->stepVars().blocking = factor == 0 ? static_cast<int>(StepVars::UNLIMITED) : 2;
      s->stepVars().blockingFactor = factor;
      s->stepVars().blockingTasks = tasks;
    }
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The schedd reports the step in state (Running after a start, Preempted after a preempt).
  void report(cmStep* s, int state) {
    c_->lockQueues("test");
    Step::writeLock(s, "test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
    Step::unlock(s, "test");
    c_->unlockQueues("test");
  }
  // A step of class cls that the cycle started and its schedd reports running.
  cmStep* runningStep(int number, const char* cls) {
    cmStep* s = submit(number, cls);
    cycle();
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    report(s, STATE_RUNNING);
    return s;
  }
  // The system preempts a running step: its cells are given back and it goes preempt
  // pending (its schedd's report moves it on).
  void systemPreempt(cmStep* s) {
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    Step::writeLock(s, "test");
    gang()->release_gang_slots(s);
    s->preemptingStepId = "hostA.99.0";
    s->preempt_nohold();
    Step::unlock(s, "test");
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
  }
  // A step of class cls running on the named machine (its host list names it).
  cmStep* runningOn(int number, const char* cls, cmMachine* m) {
    cmStep* s = submit(number, cls);
    s->host_list.push_back(m->name());
    cycle();
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->run_mach_count == 1 ? s->run_mach[0] : nullptr, m) << log();
    report(s, STATE_RUNNING);
    return s;
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  int state(cmStep* s) {
    Step::readLock(s, "test");
    const int st = s->state();
    Step::unlock(s, "test");
    return st;
  }
  std::vector<std::string> sent() {
    std::lock_guard<std::mutex> hold(ordersLock_);
    return sent_;
  }
  // Waits (real time, generous for a loaded machine) until n orders were sent.
  bool awaitSent(size_t n) {
    std::unique_lock<std::mutex> hold(ordersLock_);
    return sentCv_.wait_for(hold, std::chrono::seconds(60), [&] { return sent_.size() >= n; });
  }
  // One poll of the order thread: waits until it sleeps, then moves the clock a second on.
  void tick() {
    ASSERT_TRUE(awaitOrderThreads(true));
    const int before = polls();
    clock_.advance(1000);
    // The thread has taken the second before the next tick may give another. It ends the
    // poll's wait and, the victim still pending, goes straight into the next one: only the
    // count of ended polls tells that it woke.
    ASSERT_TRUE(awaitPollsEnded(before + 1)) << "the order thread did not wake for the second";
  }
  static int polls() {
    int running = 0, waiting = 0, ended = 0;
    TEST_gangOrderThreads(&running, &waiting, &ended);
    return ended;
  }
  // Waits (real time: the clock stands) until n polls' waits have ended.
  static bool awaitPollsEnded(int n) {
    for (int i = 0; i < 6000; i++) {
      if (polls() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (real time) until an order was sent, moving the clock a poll on whenever the order
  // thread waits one out.
  bool awaitStartPolling() {
    for (int i = 0; i < 6000; i++) {
      if (!sent().empty()) return true;
      int running = 0, polling = 0;
      TEST_gangOrderThreads(&running, &polling);
      if (polling > 0) {
        const int before = polls();
        clock_.advance(1000);
        if (!awaitPollsEnded(before + 1)) return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Waits (real time: the clock stands) until an order thread waits out a poll (waiting), or
  // until none runs. The machine queues' threads wait on the clock too, so the clock's own
  // count of waiters does not tell.
  static bool awaitOrderThreads(bool waiting) {
    for (int i = 0; i < 6000; i++) {
      int running = 0, polling = 0;
      TEST_gangOrderThreads(&running, &polling);
      if (waiting ? polling > 0 : running == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::string id(cmStep* s) const { return s->id().c_str(); }
  // Ends a table case: its order threads are gone, the orders forgotten, its steps completed
  // and the first cpus cells of both machines empty again for the next case.
  void clearCase(std::initializer_list<cmStep*> steps, const std::string& name, int cpus = 1) {
    ASSERT_TRUE(awaitOrderThreads(false));
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    for (cmStep* s : steps) complete(s);
    for (cmMachine* m : {hostB_, hostC_})
      for (int cpu = 0; cpu < cpus; cpu++) {
        m->lockMachine("test");
        cmStep* left = m->queryGangMatrixSlot(cpu, 0);
        m->unlockMachine("test");
        ASSERT_EQ(left, nullptr) << name << " " << m->name().c_str() << " " << cpu;
      }
  }

  cmStep* cellOf(cmMachine* m, int slice = 0, int cpu = 0) {
    m->lockMachine("test");
    cmStep* s = m->queryGangMatrixSlot(cpu, slice);
    m->unlockMachine("test");
    return s;
  }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
  std::vector<std::string> preempts_;
  std::mutex ordersLock_;
  std::vector<std::string> sent_;
  std::condition_variable sentCv_;
};

// Which running steps a waiting step gives up, from its class rule and their order.
TEST_F(GangPreempt, TheClassRuleAndTheVictimOrderChooseWhichRunningStepsArePreempted) {
  struct Case {
    const char* name;
    const char* running[2];    // the classes of the steps on hostB and hostC
    int preemptedBefore[2];    // their earlier preemption counts
    const char* waiting;       // the class of the step that arrives
    int machines;              // the machines it asks for
    std::vector<int> victims;  // which of the two are preempted (0: hostB's, 1: hostC's)
  };
  const Case cases[] = {
      {"one machine: the first of two equal low steps", {"low", "low"}, {0, 0}, "high", 1, {0}},
      {"one machine: the low step preempted fewer times", {"low", "low"}, {1, 0}, "high", 1, {1}},
      {"ALL before ENOUGH", {"mid", "low"}, {0, 0}, "high", 1, {1}},
      {"an ENOUGH step when it is the only one", {"mid", "other"}, {0, 0}, "high", 1, {0}},
      {"two machines: both low steps", {"low", "low"}, {0, 0}, "high", 2, {0, 1}},
      {"two machines, one step of a class the rule does not list", {"low", "other"}, {0, 0}, "high", 2, {}},
      {"a class without a rule preempts nothing", {"low", "low"}, {0, 0}, "other", 1, {}},
      {"a step never preempts its own class", {"high", "high"}, {0, 0}, "high", 1, {}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    cmStep* on[2] = {runningStep(number++, k.running[0]), runningStep(number++, k.running[1])};
    // Each holds one of the two machines, whichever the placement chose first.
    ASSERT_TRUE((cellOf(hostB_) == on[0] && cellOf(hostC_) == on[1]) ||
                (cellOf(hostB_) == on[1] && cellOf(hostC_) == on[0]))
        << log();
    cmMachine* where[2] = {cellOf(hostB_) == on[0] ? hostB_ : hostC_, cellOf(hostB_) == on[0] ? hostC_ : hostB_};
    for (int i = 0; i < 2; i++) on[i]->preempt_count = k.preemptedBefore[i];
    cmStep* w = submit(number++, k.waiting, k.machines);
    cycle();

    std::vector<std::string> expected;
    for (int v : k.victims) expected.push_back(id(on[v]));
    EXPECT_EQ(preempts_, expected) << log();
    for (int i = 0; i < 2; i++) {
      const bool victim = std::find(k.victims.begin(), k.victims.end(), i) != k.victims.end();
      EXPECT_EQ(on[i]->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << id(on[i]);
      EXPECT_EQ(on[i]->preemptingStepId == w->id(), victim) << id(on[i]);
      if (victim) {
        EXPECT_EQ(on[i]->mpl_id, -1);
      }
      EXPECT_EQ(cellOf(where[i]), victim ? w : on[i]) << id(on[i]);
    }
    if (k.victims.empty()) {
      EXPECT_EQ(w->state(), STATE_IDLE) << log();
      EXPECT_EQ(w->run_mach_count, 0);
    } else {
      EXPECT_EQ(w->state(), STATE_PENDING) << log();
      EXPECT_EQ(w->run_mach_count, k.machines);
      EXPECT_EQ(w->mpl_id, 0);
      // Its start waits for the victims; they are let go at once here.
      for (int v : k.victims) report(on[v], STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
      EXPECT_EQ(sent(), std::vector<std::string>{"start"});
    }
    // Clear the machines for the next case.
    ASSERT_NO_FATAL_FAILURE(clearCase({on[0], on[1], w}, k.name));
  }
}

// A step with a host list preempts on the machines it names and on no others.
TEST_F(GangPreempt, AHostListStepPreemptsOnlyOnTheMachinesItNames) {
  struct Case {
    const char* name;
    const char* running[2];    // the classes of the two running steps
    std::vector<int> named;    // the machines it names: that of running step 0 or 1 (-1: not in the cluster)
    std::vector<int> victims;  // which of the two are preempted
  };
  const Case cases[] = {
      {"the second machine: its step, not the first one's", {"low", "low"}, {1}, {1}},
      {"the first machine", {"low", "low"}, {0}, {0}},
      {"both machines", {"low", "low"}, {1, 0}, {0, 1}},
      {"a machine whose step the rule does not list, the other one's it does", {"other", "low"}, {0}, {}},
      {"a machine outside the cluster", {"low", "low"}, {-1}, {}},
      {"one machine outside the cluster beside one inside", {"low", "low"}, {1, -1}, {}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    cmStep* on[2] = {runningStep(number++, k.running[0]), runningStep(number++, k.running[1])};
    ASSERT_TRUE((cellOf(hostB_) == on[0] && cellOf(hostC_) == on[1]) ||
                (cellOf(hostB_) == on[1] && cellOf(hostC_) == on[0]))
        << log();
    cmMachine* where[2] = {cellOf(hostB_) == on[0] ? hostB_ : hostC_, cellOf(hostB_) == on[0] ? hostC_ : hostB_};
    std::vector<std::string> hosts;
    for (int i : k.named) hosts.push_back(i < 0 ? "nohost" : where[i]->name().c_str());
    cmStep* w = submit(number++, "high", 1);
    // One node requirement per named machine, one instance of one task each.
    while (w->nodes.count() < static_cast<int>(hosts.size())) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = 1;
      w->nodes.append(n);
    }
    for (const std::string& h : hosts) w->host_list.push_back(h.c_str());
    if (hosts.size() > 1) w->type = Step::PARALLEL;
    cycle();

    std::vector<std::string> expected;
    for (int v : k.victims) expected.push_back(id(on[v]));
    EXPECT_EQ(preempts_, expected) << log();
    for (int i = 0; i < 2; i++) {
      const bool victim = std::find(k.victims.begin(), k.victims.end(), i) != k.victims.end();
      EXPECT_EQ(on[i]->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << id(on[i]);
      EXPECT_EQ(cellOf(where[i]), victim ? w : on[i]) << id(on[i]);
    }
    if (k.victims.empty()) {
      EXPECT_EQ(w->state(), STATE_IDLE) << log();
      EXPECT_EQ(w->run_mach_count, 0);
    } else {
      EXPECT_EQ(w->state(), STATE_PENDING) << log();
      ASSERT_EQ(w->run_mach_count, static_cast<int>(hosts.size()));
      for (int v : k.victims)
        EXPECT_NE(std::find(w->run_mach.begin(), w->run_mach.end(), where[v]), w->run_mach.end()) << id(on[v]);
      for (int v : k.victims) report(on[v], STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
      EXPECT_EQ(sent(), std::vector<std::string>{"start"});
    }
    ASSERT_NO_FATAL_FAILURE(clearCase({on[0], on[1], w}, k.name));
  }
}

TEST_F(GangPreempt, TheStartOrderLeavesOnceTheVictimHasLeftPreemptPending) {
  cmStep* low = runningStep(1, "low");
  runningStep(2, "low");
  cmStep* high = submit(3, "high");
  cycle();
  ASSERT_EQ(low->state(), STATE_PREEMPT_PENDING) << log();
  ASSERT_EQ(high->state(), STATE_PENDING) << log();
  EXPECT_TRUE(has(log(), "Gang::step preempted " + id(low) + " with state = Preempt Pending")) << log();
  // Two polls pass with the victim pending: nothing is sent.
  tick();
  tick();
  ASSERT_TRUE(awaitOrderThreads(true));
  EXPECT_TRUE(sent().empty());
  report(low, STATE_PREEMPTED);
  clock_.advance(1000);
  ASSERT_TRUE(awaitSent(1)) << log();
  EXPECT_EQ(sent(), std::vector<std::string>{"start"});
  ASSERT_TRUE(awaitOrderThreads(false));
  EXPECT_EQ(count(" step " + id(low) + " changed state to preempted"), 1) << log();
  EXPECT_TRUE(has(log(), " all steps changed state to preempted in 3 seconds")) << log();
  EXPECT_EQ(state(low), STATE_PREEMPTED);
}

TEST_F(GangPreempt, AVictimStuckInPreemptPendingIsRemovedAndTheStartStillLeaves) {
  // Both machines' low steps are given up for a two-machine step; neither leaves pending.
  cmStep* a = runningStep(1, "low");
  cmStep* b = runningStep(2, "low");
  cmStep* high = submit(3, "high", 2);
  cycle();
  ASSERT_EQ(high->state(), STATE_PENDING) << log();
  // GANG_PREEMPT_PENDING_LIMIT 4: the first is removed at T+4, the second one poll later.
  for (int i = 0; i < 3; i++) tick();
  ASSERT_TRUE(awaitOrderThreads(true));
  EXPECT_TRUE(sent().empty());
  clock_.advance(1000);
  ASSERT_TRUE(awaitSent(1)) << log();
  EXPECT_EQ(sent(), std::vector<std::string>{"remove by qvadmin"});
  EXPECT_EQ(state(a), STATE_REMOVE_PENDING);
  EXPECT_EQ(state(b), STATE_PREEMPT_PENDING);
  tick();
  ASSERT_TRUE(awaitSent(3)) << log();
  EXPECT_EQ(sent(), (std::vector<std::string>{"remove by qvadmin", "remove by qvadmin", "start"}));
  EXPECT_EQ(state(b), STATE_REMOVE_PENDING);
  ASSERT_TRUE(awaitOrderThreads(false));
  EXPECT_EQ(count("did not change state from preempt pending to preempted within 4 seconds. Cancelling..."), 2)
      << log();
}

// How long the start order waits for three victims that never leave preempt pending, by the
// order's wait limit (the pending limit stays 4): each victim examined once the pending limit
// has passed is removed, one poll after the other (T+4, T+5, T+6); a victim not yet examined
// when the wait runs out gets no remove order and keeps its state; the start leaves when the
// wait ends either way.
struct OrderWaitRow {
  int wait;     // GANG_ORDER_WAIT_LIMIT
  int removed;  // victims removed, in their order
  int seconds;  // when the start leaves, from the cycle
  bool ranOut;  // the order leaves without every preemption
};

void PrintTo(const OrderWaitRow& r, std::ostream* os) { *os << "wait " << r.wait; }

class GangPreemptOrderWait : public GangPreempt, public ::testing::WithParamInterface<OrderWaitRow> {
 protected:
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nQORVA_ADMIN = qvadmin root\nPREEMPT_CLASS[high] = ALL { low } ENOUGH { mid }\n"
           "GANG_PREEMPT_PENDING_LIMIT = 4\nGANG_ORDER_WAIT_LIMIT = " +
           std::to_string(GetParam().wait) + "\n";
  }
  std::string adminFile() const override {
    return GangPreempt::adminFile() +
           "hostD: type = machine\n  class = low(1) mid(1) high(1) other(1)\n  max_starters = 1\n";
  }
  void SetUp() override {
    GangPreempt::SetUp();
    onPath("hostD");
  }
  bool startSent() {
    std::vector<std::string> s = sent();
    return std::find(s.begin(), s.end(), "start") != s.end();
  }
};

TEST_P(GangPreemptOrderWait, VictimsStuckInPreemptPendingAreRemovedOnlyWhileTheOrderWaits) {
  const OrderWaitRow& row = GetParam();
  std::vector<cmStep*> victims;
  for (int i = 1; i <= 3; i++) victims.push_back(runningStep(i, "low"));
  cmStep* high = submit(4, "high", 3);
  const time_t began = qv_time();
  cycle();
  ASSERT_EQ(high->state(), STATE_PENDING) << log();
  for (cmStep* v : victims) ASSERT_EQ(state(v), STATE_PREEMPT_PENDING) << id(v) << log();
  // One second at a time, each once the order thread sleeps, until the start has left.
  for (int i = 0; i < 6000 && !startSent(); i++) {
    int running = 0, polling = 0;
    TEST_gangOrderThreads(&running, &polling);
    if (polling > 0) {
      const int before = polls();
      clock_.advance(1000);
      ASSERT_TRUE(awaitPollsEnded(before + 1)) << log();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(startSent()) << log();
  ASSERT_TRUE(awaitOrderThreads(false));
  EXPECT_EQ(qv_time() - began, row.seconds);
  std::vector<std::string> expected(static_cast<size_t>(row.removed), "remove by qvadmin");
  expected.push_back("start");
  EXPECT_EQ(sent(), expected) << log();
  // The victims are examined in the order the cycle chose them; the first `removed` went.
  int removed = 0;
  for (cmStep* v : victims) {
    const int st = state(v);
    EXPECT_TRUE(st == STATE_REMOVE_PENDING || st == STATE_PREEMPT_PENDING) << id(v);
    if (st == STATE_REMOVE_PENDING) removed++;
  }
  EXPECT_EQ(removed, row.removed);
  EXPECT_EQ(count("did not change state from preempt pending to preempted within 4 seconds. Cancelling..."),
            row.removed)
      << log();
  EXPECT_EQ(count("step " + id(high) + " waited " + std::to_string(row.seconds) +
                  " seconds for its preemptions; its order is sent without them"),
            row.ranOut ? 1 : 0)
      << log();
  EXPECT_EQ(count(" all steps changed state to preempted in " + std::to_string(row.seconds) + " seconds"), 1) << log();
}

INSTANTIATE_TEST_SUITE_P(WaitLimits, GangPreemptOrderWait,
                         ::testing::Values(OrderWaitRow{7, 3, 6, false}, OrderWaitRow{5, 2, 5, true},
                                           OrderWaitRow{4, 1, 4, true}, OrderWaitRow{2, 0, 2, true}),
                         [](const ::testing::TestParamInfo<OrderWaitRow>& i) {
                           return "wait" + std::to_string(i.param.wait);
                         });

TEST_F(GangPreempt, AStartingStepRemovedWhileItWaitsGetsNoStartOrder) {
  cmStep* low = runningStep(1, "low");
  runningStep(2, "low");
  cmStep* high = submit(3, "high");
  cycle();
  ASSERT_EQ(high->state(), STATE_PENDING) << log();
  ASSERT_TRUE(awaitOrderThreads(true));
  report(high, STATE_REMOVED);
  report(low, STATE_PREEMPTED);
  clock_.advance(1000);
  ASSERT_TRUE(awaitOrderThreads(false));
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(has(log(), "step " + id(high) + " left state Pending while it waited; its order is not sent")) << log();
}

TEST_F(GangPreempt, ANegotiatorThatEndsWakesTheWaitingStartOrderWhichSendsNothing) {
  cmStep* low = runningStep(1, "low");
  runningStep(2, "low");
  cmStep* high = submit(3, "high");
  cycle();
  ASSERT_EQ(high->state(), STATE_PENDING) << log();
  ASSERT_EQ(state(low), STATE_PREEMPT_PENDING) << log();
  const std::string highId = id(high);
  ASSERT_TRUE(awaitOrderThreads(true));
  // The clock stands still and the victim stays pending: only the negotiator's end can end the
  // wait, and its destruction returns only once the thread no longer touches it.
  c_.reset();
  int running = -1, waiting = -1;
  TEST_gangOrderThreads(&running, &waiting);
  EXPECT_EQ(running, 0);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(has(log(), "the negotiator is ending; the order of step " + highId + " is not sent")) << log();
  EXPECT_EQ(count("all steps changed state to preempted"), 0) << log();
}

TEST_F(GangPreempt, APreemptedStepResumesOnItsMachineOnceItsSliceIsFree) {
  cmStep* low = runningStep(1, "low");
  cmStep* other = runningStep(2, "other");
  cmStep* high = submit(3, "high");
  cycle();
  ASSERT_EQ(high->state(), STATE_PENDING) << log();
  report(low, STATE_PREEMPTED);
  // The order thread may have looked at the victim before the report and wait out a poll.
  ASSERT_TRUE(awaitStartPolling()) << log();
  ASSERT_TRUE(awaitOrderThreads(false));
  report(high, STATE_RUNNING);

  // While the high step holds the cell the preempted one stays where it is.
  cycle();
  EXPECT_EQ(low->state(), STATE_PREEMPTED) << log();
  EXPECT_TRUE(has(log(), "Gang:: scheduling preempted job steps")) << log();
  EXPECT_EQ(cellOf(hostB_), high);

  complete(high);
  const int tasksBefore = hostB_->tasks_running;
  cycle();
  EXPECT_EQ(low->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(low->mpl_id, 0);
  EXPECT_EQ(cellOf(hostB_), low);
  EXPECT_EQ(cellOf(hostC_), other);
  EXPECT_EQ(hostB_->tasks_running, tasksBefore + 1);
  ASSERT_TRUE(awaitSent(2)) << log();
  EXPECT_EQ(sent(), (std::vector<std::string>{"start", "resume " + id(low)}));
}

// Machines with two CPU slots each, so that a step finds free cells beside a running one.
class GangPreemptAlls : public GangPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) mid(2) high(2) other(2)\n  max_starters = 2\n"
           "hostC: type = machine\n  class = low(2) mid(2) high(2) other(2)\n  max_starters = 2\n"
           "low: type = class\nmid: type = class\nhigh: type = class\nother: type = class\n";
  }
  int starters() const override { return 2; }
  // do_preempt_alls called as a start calls it: inside the cycle's locks, the step locked.
  void preemptAlls(cmStep* step, GangAccumulator* acc) {
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    Step::writeLock(step, "test");
    gang()->do_preempt_alls(step, acc);
    Step::unlock(step, "test");
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
  }
};

// A step that starts in free cells first preempts every step on its machines that its class
// rule marks ALL, whatever slot it needs; ENOUGH steps and steps the rule does not mark keep
// running.
TEST_F(GangPreemptAlls, AStartingStepPreemptsTheAllStepsOnItsMachinesThoughItFoundFreeCells) {
  ASSERT_EQ(hostB_->max_smp_tasks, 2);
  struct Case {
    const char* name;
    const char* running[2];    // the classes of the steps on hostB and hostC
    const char* waiting;       // the class of the two-machine step that arrives
    std::vector<int> victims;  // which of the two are preempted, in their order
  };
  const Case cases[] = {
      {"an ALL step beside an unlisted one", {"low", "other"}, "high", {0}},
      {"an ALL step on the second machine", {"mid", "low"}, "high", {1}},
      {"two ALL steps, the earlier first", {"low", "low"}, "high", {0, 1}},
      {"ENOUGH steps are not taken", {"mid", "mid"}, "high", {}},
      {"a class without a rule preempts nothing", {"low", "low"}, "other", {}},
      {"its own class is never preempted", {"high", "low"}, "high", {1}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    cmMachine* where[2] = {hostB_, hostC_};
    cmStep* on[2] = {runningOn(number, k.running[0], hostB_), runningOn(number + 1, k.running[1], hostC_)};
    number += 2;
    ASSERT_EQ(cellOf(hostB_), on[0]);
    ASSERT_EQ(cellOf(hostC_), on[1]);
    cmStep* w = submit(number++, k.waiting, 2);
    cycle();

    // It started on both machines in the cells that were free (its placement needed no
    // preemption); the victims' cells are given back all the same.
    ASSERT_EQ(w->state(), STATE_PENDING) << log();
    ASSERT_EQ(w->run_mach_count, 2) << log();
    EXPECT_EQ(w->mpl_id, 0);
    std::vector<std::string> expected;
    for (int v : k.victims) expected.push_back(id(on[v]));
    EXPECT_EQ(preempts_, expected) << log();
    for (int i = 0; i < 2; i++) {
      const bool victim = std::find(k.victims.begin(), k.victims.end(), i) != k.victims.end();
      EXPECT_EQ(on[i]->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << id(on[i]);
      EXPECT_EQ(on[i]->preemptingStepId == w->id(), victim) << id(on[i]);
      // A victim's cell is given back; the new step holds the cell that was free.
      EXPECT_EQ(cellOf(where[i]), victim ? nullptr : on[i]) << id(on[i]);
      where[i]->lockMachine("test");
      EXPECT_EQ(where[i]->queryGangMatrixSlot(1, 0), w) << where[i]->name().c_str();
      where[i]->unlockMachine("test");
    }
    if (!k.victims.empty()) {
      // Its start waits for them.
      ASSERT_TRUE(awaitOrderThreads(true)) << log();
      EXPECT_TRUE(sent().empty());
      for (int v : k.victims) report(on[v], STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
      EXPECT_EQ(sent(), std::vector<std::string>{"start"});
    }
    ASSERT_NO_FATAL_FAILURE(clearCase({on[0], on[1], w}, k.name, 2));
  }
}

// The accumulator's preempt_steps: the ALL steps found go to its end and through the
// preemption with whatever it held; with none found, or no set for its first machine, it is
// left as it was and nothing is preempted.
TEST_F(GangPreemptAlls, PreemptAllsAddsTheAllStepsToThePreemptListOrLeavesItAsItWas) {
  cmStep* low = runningOn(1, "low", hostB_);
  cmStep* mid = runningOn(2, "mid", hostC_);
  // A step preempted earlier, holding no slice any more: listed, not preempted again.
  cmStep* earlier = runningOn(3, "other", hostC_);
  c_->lockQueues("test");
  gang()->lockSetPath("test");
  Step::writeLock(earlier, "test");
  gang()->release_gang_slots(earlier);
  earlier->preempt_nohold();
  Step::unlock(earlier, "test");
  gang()->unlockSetPath("test");
  c_->unlockQueues("test");
  ASSERT_EQ(earlier->mpl_id, -1);
  ASSERT_EQ(earlier->state(), STATE_PREEMPT_PENDING);

  struct Case {
    const char* name;
    std::vector<cmMachine*> machines;      // the accumulator's first node's run list
    std::vector<std::string> preemptList;  // preempt_steps afterwards
    std::vector<std::string> preempted;    // the 95s sent
    bool noSet;                            // the "no set" line is logged
  };
  const Case cases[] = {
      {"machines running no ALL step", {hostC_}, {id(earlier)}, {}, false},
      {"no machine at all", {}, {id(earlier)}, {}, true},
      {"a first machine in no set", {machine("hostA"), hostB_}, {id(earlier)}, {}, true},
      {"an ALL step on the second machine", {hostC_, hostB_}, {id(earlier), id(low)}, {id(low)}, false},
  };
  int number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    const int beyond = count("couldn't find disjset for cm_step THIS IS BEYOND BELIEF");
    cmStep* w = submit(number++, "high");
    GangAccumulator acc(1);
    acc.node[0].run_list = k.machines;
    earlier->get_ref("Gang::preempt_steps");
    acc.preempt_steps.push_back(earlier);
    preemptAlls(w, &acc);

    std::vector<std::string> list;
    for (cmStep* p : acc.preempt_steps) list.push_back(id(p));
    EXPECT_EQ(list, k.preemptList) << log();
    EXPECT_EQ(preempts_, k.preempted) << log();
    EXPECT_EQ(count("couldn't find disjset for cm_step THIS IS BEYOND BELIEF"), beyond + (k.noSet ? 1 : 0)) << log();
    // Only a preemption lists the steps on the starting step, all of them.
    std::vector<std::string> listed;
    for (cmStep* p : w->gang_preempted) listed.push_back(id(p));
    EXPECT_EQ(listed, k.preempted.empty() ? std::vector<std::string>{} : k.preemptList);
    EXPECT_EQ(mid->state(), STATE_RUNNING);
    EXPECT_EQ(earlier->state(), STATE_PREEMPT_PENDING);
    EXPECT_EQ(low->state(), k.preempted.empty() ? STATE_RUNNING : STATE_PREEMPT_PENDING);
    for (cmStep* p : w->gang_preempted) p->rel_ref("Gang::preempted");
    w->gang_preempted.clear();
  }
  EXPECT_EQ(cellOf(hostB_), nullptr);
  EXPECT_EQ(cellOf(hostC_), mid);
}

// A preempted step given a slice of its machine again first preempts the steps there that its
// class rule marks ALL; its resume order waits for them. An ENOUGH step stays.
TEST_F(GangPreemptAlls, AResumingStepPreemptsTheAllStepsOnItsMachineFirst) {
  struct Case {
    const char* name;
    const char* beside;  // the class of the step that runs beside it while it is preempted
    bool preempted;      // whether that step is preempted for the resume
  };
  const Case cases[] = {{"an ALL step is preempted", "low", true}, {"an ENOUGH step keeps running", "mid", false}};
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* high = runningOn(number++, "high", hostB_);
    // A step of a class it may preempt starts beside it (a start preempts only for the
    // starting step's own class rule).
    cmStep* beside = runningOn(number++, k.beside, hostB_);
    ASSERT_EQ(state(high), STATE_RUNNING);
    // It is preempted by the system and its cell given back.
    systemPreempt(high);
    ASSERT_EQ(cellOf(hostB_), nullptr);
    hostB_->lockMachine("test");
    cmStep* second = hostB_->queryGangMatrixSlot(1, 0);
    hostB_->unlockMachine("test");
    ASSERT_EQ(second, beside);
    report(high, STATE_PREEMPTED);
    preempts_.clear();

    cycle();
    EXPECT_EQ(high->state(), STATE_RESUME_PENDING) << log();
    EXPECT_EQ(high->mpl_id, 0);
    EXPECT_EQ(preempts_, k.preempted ? std::vector<std::string>{id(beside)} : std::vector<std::string>{}) << log();
    EXPECT_EQ(state(beside), k.preempted ? STATE_PREEMPT_PENDING : STATE_RUNNING);
    EXPECT_EQ(beside->preemptingStepId == high->id(), k.preempted);
    int cells[2] = {0, 0};  // high's and beside's cells on hostB
    hostB_->lockMachine("test");
    for (int cpu = 0; cpu < 2; cpu++) {
      cmStep* at = hostB_->queryGangMatrixSlot(cpu, 0);
      if (at == high) cells[0]++;
      if (at == beside) cells[1]++;
    }
    hostB_->unlockMachine("test");
    EXPECT_EQ(cells[0], 1);
    EXPECT_EQ(cells[1], k.preempted ? 0 : 1);
    if (k.preempted) {
      ASSERT_TRUE(awaitOrderThreads(true)) << log();
      EXPECT_TRUE(sent().empty());
      report(beside, STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
    } else {
      ASSERT_TRUE(awaitSent(1)) << log();
    }
    EXPECT_EQ(sent(), std::vector<std::string>{"resume " + id(high)});
    ASSERT_TRUE(awaitOrderThreads(false));
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    for (cmStep* s : {high, beside}) complete(s);
    ASSERT_EQ(cellOf(hostB_), nullptr);
  }
}

// A step placed by its total tasks preempts for them too: at the lowest slice where the cells
// its victims free, with the free ones, take every task in its blocks (or packed), it is
// started with each machine's share; where they do not, nothing is preempted.
TEST_F(GangPreemptAlls, AStepPlacedByItsTasksPreemptsForItsBlocks) {
  struct Case {
    const char* name;
    const char* running[2];    // the classes of the steps on hostB and hostC
    int tasks, factor;         // the waiting high step (factor 0: unlimited blocking)
    std::vector<int> victims;  // which of the two are preempted
    int share[2];              // its tasks on hostB and hostC (0, 0: it stays idle)
  };
  const Case cases[] = {
      {"four tasks in blocks of two: both steps go", {"low", "low"}, 4, 2, {0, 1}, {2, 2}},
      {"three in blocks of two: one ALL step is enough", {"low", "other"}, 3, 2, {0}, {2, 1}},
      {"three packed: one ALL step is enough", {"low", "other"}, 3, 0, {0}, {2, 1}},
      {"four in blocks of two with one step it may not preempt", {"low", "other"}, 4, 2, {}, {0, 0}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    cmMachine* where[2] = {hostB_, hostC_};
    cmStep* on[2] = {runningOn(number, k.running[0], hostB_), runningOn(number + 1, k.running[1], hostC_)};
    number += 2;
    cmStep* w = submit(number++, "high", 1, k.tasks, k.factor);
    cycle();

    const bool starts = k.share[0] + k.share[1] > 0;
    std::vector<std::string> expected;
    for (int v : k.victims) expected.push_back(id(on[v]));
    EXPECT_EQ(preempts_, expected) << log();
    EXPECT_EQ(w->state(), starts ? STATE_PENDING : STATE_IDLE) << log();
    for (int i = 0; i < 2; i++) {
      const bool victim = std::find(k.victims.begin(), k.victims.end(), i) != k.victims.end();
      EXPECT_EQ(on[i]->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << id(on[i]);
      int cells = 0;
      where[i]->lockMachine("test");
      for (int cpu = 0; cpu < 2; cpu++) cells += where[i]->queryGangMatrixSlot(cpu, 0) == w ? 1 : 0;
      where[i]->unlockMachine("test");
      EXPECT_EQ(cells, k.share[i]) << where[i]->name().c_str();
    }
    if (starts) {
      for (int v : k.victims) report(on[v], STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
      EXPECT_EQ(sent(), std::vector<std::string>{"start"});
    }
    ASSERT_NO_FATAL_FAILURE(clearCase({on[0], on[1], w}, k.name, 2));
  }
}

// One CPU slot per machine, and a pending preemption cuts a cycle's pass for one second only.
class GangPreemptAgain : public GangPreempt {
 protected:
  std::string extraConfig() const override { return GangPreempt::extraConfig() + "GANG_PREEMPT_CUT_LIMIT = 1\n"; }
};

// A preempted step whose machine is taken again preempts, in its turn, the step there when its
// class rule lists that step's class (ALL or ENOUGH), and resumes once it is gone; otherwise it
// stays preempted.
TEST_F(GangPreemptAgain, APreemptedStepWithoutAFreeSlicePreemptsTheStepOnItsMachineInTurn) {
  struct Case {
    const char* name;
    const char* taker;  // the class of the step that takes its machine while it is preempted
    bool resumes;       // whether it preempts that step and resumes
  };
  const Case cases[] = {
      {"an ENOUGH step is preempted", "mid", true},
      {"an ALL step is preempted", "low", true},
      {"a class its rule does not list keeps the machine", "other", false},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* high = runningOn(number++, "high", hostB_);
    systemPreempt(high);
    ASSERT_EQ(cellOf(hostB_), nullptr);
    // Past the pending-preemption cut the machine's free cell goes to another step.
    clock_.advance(2000);
    cmStep* taker = runningOn(number++, k.taker, hostB_);
    ASSERT_EQ(cellOf(hostB_), taker);
    report(high, STATE_PREEMPTED);
    preempts_.clear();

    cycle();
    EXPECT_EQ(high->state(), k.resumes ? STATE_RESUME_PENDING : STATE_PREEMPTED) << log();
    EXPECT_EQ(high->mpl_id, k.resumes ? 0 : -1);
    EXPECT_EQ(preempts_, k.resumes ? std::vector<std::string>{id(taker)} : std::vector<std::string>{}) << log();
    EXPECT_EQ(state(taker), k.resumes ? STATE_PREEMPT_PENDING : STATE_RUNNING);
    EXPECT_EQ(taker->preemptingStepId == high->id(), k.resumes);
    EXPECT_EQ(cellOf(hostB_), k.resumes ? high : taker);
    EXPECT_EQ(cellOf(hostC_), nullptr);
    if (k.resumes) {
      // Its resume order waits for the step it preempted.
      ASSERT_TRUE(awaitOrderThreads(true)) << log();
      EXPECT_TRUE(sent().empty());
      report(taker, STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
      EXPECT_EQ(sent(), std::vector<std::string>{"resume " + id(high)});
    }
    ASSERT_TRUE(awaitOrderThreads(false));
    EXPECT_EQ(sent().size(), k.resumes ? 1u : 0u);
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    for (cmStep* s : {high, taker}) complete(s);
    ASSERT_EQ(cellOf(hostB_), nullptr);
  }
}

// The resume order waits for its victims as the start order does: with none it leaves at once,
// without a poll; a victim that leaves preempt pending lets it go one poll later; a victim still
// pending once GANG_PREEMPT_PENDING_LIMIT (4) has passed goes remove pending, its schedd is told
// to remove it on the administrator's behalf, and then the resume leaves.
// The same, with a log that holds a whole table of cases.
class GangResumeOrder : public GangPreemptAgain {
 protected:
  std::string extraConfig() const override {
    return GangPreemptAgain::extraConfig() + "MAX_NEGOTIATOR_LOG = 100000000\n";
  }
};

TEST_F(GangResumeOrder, TheResumeOrderWaitsForItsVictimsAndRemovesOneStuckPastTheLimit) {
  enum Victim { NONE, LEAVES, STUCK };
  struct Case {
    const char* name;
    Victim victim;
    int seconds;  // from the cycle until the resume leaves
  };
  const Case cases[] = {
      {"no victim: the resume leaves at once", NONE, 0},
      {"the victim leaves preempt pending after two seconds", LEAVES, 2},
      {"the victim stays pending past the limit", STUCK, 4},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* high = runningOn(number++, "high", hostB_);
    systemPreempt(high);
    clock_.advance(2000);
    cmStep* taker = k.victim == NONE ? nullptr : runningOn(number++, "low", hostB_);
    report(high, STATE_PREEMPTED);
    const size_t mark = log().size();
    const int pollsBefore = polls();
    const time_t began = qv_time();
    cycle();
    ASSERT_EQ(state(high), STATE_RESUME_PENDING) << log();
    if (taker != nullptr) {
      ASSERT_EQ(state(taker), STATE_PREEMPT_PENDING) << log();
    }
    const std::string resume = "resume " + id(high);
    switch (k.victim) {
      case NONE:
        ASSERT_TRUE(awaitSent(1)) << log();
        EXPECT_EQ(polls(), pollsBefore);
        break;
      case LEAVES:
        tick();
        ASSERT_TRUE(awaitOrderThreads(true));
        EXPECT_TRUE(sent().empty());
        report(taker, STATE_PREEMPTED);
        clock_.advance(1000);
        ASSERT_TRUE(awaitSent(1)) << log();
        break;
      case STUCK:
        for (int i = 0; i < 3; i++) tick();
        ASSERT_TRUE(awaitOrderThreads(true));
        EXPECT_TRUE(sent().empty());
        clock_.advance(1000);
        ASSERT_TRUE(awaitSent(2)) << log();
        break;
    }
    ASSERT_TRUE(awaitOrderThreads(false));
    EXPECT_EQ(qv_time() - began, k.seconds);
    const std::vector<std::string> expected =
        k.victim == STUCK ? std::vector<std::string>{"remove by qvadmin", resume} : std::vector<std::string>{resume};
    EXPECT_EQ(sent(), expected) << log();
    const std::string text = log().substr(mark);
    if (taker != nullptr) {
      EXPECT_EQ(state(taker), k.victim == STUCK ? STATE_REMOVE_PENDING : STATE_PREEMPTED);
      // Either way the victim is no longer preempt pending when the thread looks again.
      EXPECT_TRUE(has(text, " step " + id(taker) + " changed state to preempted\n")) << text;
    }
    EXPECT_EQ(has(text, " step " + (taker != nullptr ? id(taker) : std::string("?")) +
                            " did not change state from preempt pending to preempted within 4 seconds. Cancelling..."),
              k.victim == STUCK)
        << text;
    EXPECT_TRUE(has(text, " all steps changed state to preempted in " + std::to_string(k.seconds) + " seconds\n"))
        << text;
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    complete(high);
    if (taker != nullptr) complete(taker);
    ASSERT_EQ(cellOf(hostB_), nullptr);
  }
}

TEST(GangPreemptCut, ThePassIsCutWhilePreemptionsArePendingUnlessNoCycleRanToItsEndForTheLimit) {
  struct Case {
    const char* name;
    bool pending;
    int sinceLastInTime;
    int limit;
    bool cut;
  };
  const Case cases[] = {
      {"nothing pending", false, 0, 300, false},       {"pending, a cycle ran to its end just now", true, 0, 300, true},
      {"pending, 299 s since", true, 299, 300, true},  {"pending, 300 s since", true, 300, 300, false},
      {"pending, long since", true, 5000, 300, false}, {"pending, no limit", true, 5000, 0, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(gangPreemptCutApplies(k.pending, 1000000 + k.sinceLastInTime, 1000000, k.limit), k.cut);
  }
}

TEST_F(GangPreempt, APendingPreemptionCutsThePassUntilNoCycleHasRunToItsEndFor300Seconds) {
  // A running step that goes pending preemption (no order thread waits for it).
  cmStep* pending = runningStep(1, "low");
  // A cycle that runs its pass to the end renews the time.
  clock_.advance(1000);
  cycle();
  EXPECT_EQ(c_->gang_preempt_time(), qv_time());
  c_->lockQueues("test");
  c_->dequeue_step(pending);
  pending->preemptingStepId = "hostA.9.0";
  pending->setState(STATE_PREEMPT_PENDING);
  c_->add_step_queue(pending);
  c_->unlockQueues("test");
  cmStep* waiting = submit(2, "other");

  clock_.advance(10000);
  cycle();
  EXPECT_EQ(waiting->state(), STATE_IDLE) << log();
  EXPECT_EQ(count("steps in pending preempt state cancelling this scheduling cycle"), 1) << log();
  clock_.advance(289000);
  cycle();
  EXPECT_EQ(waiting->state(), STATE_IDLE) << log();
  EXPECT_EQ(count("steps in pending preempt state cancelling this scheduling cycle"), 2) << log();

  clock_.advance(1000);
  cycle();
  EXPECT_EQ(waiting->state(), STATE_PENDING) << log();
  EXPECT_EQ(c_->gang_preempt_time(), qv_time());
  // Renewed: the next cycle is cut again.
  cmStep* next = submit(3, "other");
  cycle();
  EXPECT_EQ(next->state(), STATE_IDLE) << log();
  EXPECT_EQ(count("steps in pending preempt state cancelling this scheduling cycle"), 3) << log();
}

// Preemption for consumable resources: two CPU slots and 512 MB of ConsumableMemory per
// machine, so the cells alone never stop the waiting step; what the victims would give back of
// the memory decides.
class GangPreemptMemory : public GangPreempt {
 protected:
  std::string adminFile() const override {
    const std::string host =
        ": type = machine\n  class = low(2) mid(2) high(2) other(2)\n  max_starters = 2\n"
        "  resources = ConsumableMemory(512)\n";
    return "hostA: type = machine\nhostB" + host + "hostC" + host +
           "low: type = class\nmid: type = class\nhigh: type = class\nother: type = class\n";
  }
  int starters() const override { return 2; }
  static void asks(cmStep* s, int64_t memory) {
    if (memory <= 0) return;
    for (Node* n : s->nodes) {
      auto* t = new Task();
      t->addResourceReq("ConsumableMemory", memory);
      n->tasks.append(t);
    }
  }
  // A step of class cls holding memory on m, running.
  cmStep* holding(int number, const char* cls, int64_t memory, cmMachine* m) {
    cmStep* s = submit(number, cls);
    asks(s, memory);
    s->host_list.push_back(m->name());
    cycle();
    EXPECT_EQ(s->state(), STATE_PENDING) << log();
    EXPECT_EQ(s->run_mach_count == 1 ? s->run_mach[0] : nullptr, m) << log();
    report(s, STATE_RUNNING);
    return s;
  }
  QvResource* memory(cmMachine* m) { return m->getResource("ConsumableMemory", 0); }
};

// Each machine runs the same two steps; the waiting high step asks for one machine and some
// memory. The ENOUGH class mid is given up only when what it frees, beside what the other
// step keeps, holds the high step's memory; the future view the search used is reset after it.
TEST_F(GangPreemptMemory, AVictimIsPreemptedOnlyWhenTheMemoryItFreesHoldsTheWaitingStep) {
  struct Case {
    const char* name;
    int64_t mid;    // the memory the mid step on each machine holds
    int64_t other;  // the memory a step of class other holds beside it (0: none runs)
    int64_t high;   // what the waiting step asks
    bool preempts;
    bool startFalseOnFirst;  // the first machine's START no longer holds
  };
  const Case cases[] = {
      {"the mid step's 400 MB make room for 300", 400, 0, 300, true, false},
      {"more than the machine has never fits", 400, 0, 600, false, false},
      {"what the other step keeps leaves too little", 100, 350, 300, false, false},
      {"what the other step keeps leaves enough", 100, 100, 300, true, false},
      {"a machine whose START is false is not a candidate", 400, 0, 300, true, true},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    std::vector<cmStep*> steps;
    cmStep* mids[2] = {holding(number++, "mid", k.mid, hostB_), holding(number++, "mid", k.mid, hostC_)};
    steps = {mids[0], mids[1]};
    for (cmMachine* m : {hostB_, hostC_})
      if (k.other > 0) steps.push_back(holding(number++, "other", k.other, m));
    if (k.other == 0) {
      // The second CPU slot of each machine is taken by a step asking no memory, so that the
      // high step cannot start in free cells beside the mid step.
      for (cmMachine* m : {hostB_, hostC_}) steps.push_back(holding(number++, "other", 0, m));
    }
    if (k.startFalseOnFirst) hostB_->start_expr = "(1 == 0)";
    cmStep* w = submit(number++, "high");
    asks(w, k.high);
    cycle();
    hostB_->start_expr = "";
    for (cmMachine* m : {hostB_, hostC_}) {
      m->lockMachine("test");
      EXPECT_EQ(memory(m)->usedVirtual(0), memory(m)->usedNow(0)) << m->name().c_str() << " future view left behind";
      m->unlockMachine("test");
    }
    if (!k.preempts) {
      EXPECT_TRUE(preempts_.empty()) << log();
      EXPECT_EQ(w->state(), STATE_IDLE) << log();
    } else {
      ASSERT_EQ(preempts_.size(), 1u) << log();
      cmStep* victim = preempts_[0] == id(mids[0]) ? mids[0] : mids[1];
      EXPECT_EQ(preempts_[0], id(victim));
      if (k.startFalseOnFirst) {
        EXPECT_EQ(victim, mids[1]);
      }
      EXPECT_EQ(w->state(), STATE_PENDING) << log();
      ASSERT_EQ(w->run_mach_count, 1);
      EXPECT_EQ(w->run_mach[0], victim == mids[0] ? hostB_ : hostC_);
      report(victim, STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
    }
    steps.push_back(w);
    ASSERT_TRUE(awaitOrderThreads(false));
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    for (cmStep* s : steps) complete(s);
    for (cmMachine* m : {hostB_, hostC_})
      for (int cpu = 0; cpu < 2; cpu++) ASSERT_EQ(cellOf(m, 0, cpu), nullptr) << m->name().c_str() << " " << cpu;
    EXPECT_EQ(memory(hostB_)->usedNow(0), 0u);
    EXPECT_EQ(memory(hostC_)->usedNow(0), 0u);
  }
}

// Preemption for an adapter window: hostB's switch adapter has one window. The waiting high
// step asks for it; a victim that holds it gives it back, one that holds none frees nothing
// the step needs while a step the rule does not name keeps the window.
TEST_F(GangPreemptMemory, AVictimIsPreemptedForTheAdapterWindowOnlyWhenItHoldsIt) {
  auto* sn0 = new QvSwitchAdapter("sn0", "switch");
  sn0->windowIds().setWindows({0});
  hostB_->addAdapter(sn0);  // the machine's list holds the only reference
  auto asksWindow = [](cmStep* s) {
    auto* r = new AdapterReq();
    r->network = "switch";
    r->usage = AdapterReq::US;
    s->adapterReqs.append(r);
  };
  struct Case {
    const char* name;
    bool midHoldsWindow;  // else the step of class other beside it holds the window
    bool preempts;
  };
  const Case cases[] = {
      {"the mid step holds the window", true, true},
      {"a step the rule does not name holds it", false, false},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    // The steps on hostB, each placed there by its host list; hostC's two CPU slots are taken
    // by steps of class other (hostC has no adapter anyway).
    auto on = [&](const char* cls, cmMachine* m, bool window) {
      cmStep* s = submit(number++, cls);
      if (window) asksWindow(s);
      s->host_list.push_back(m->name());
      cycle();
      EXPECT_EQ(s->state(), STATE_PENDING) << log();
      report(s, STATE_RUNNING);
      return s;
    };
    cmStep* mid = on("mid", hostB_, k.midHoldsWindow);
    std::vector<cmStep*> steps = {mid, on("other", hostB_, !k.midHoldsWindow), on("other", hostC_, false),
                                  on("other", hostC_, false)};
    ASSERT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), 0) << log();
    cmStep* w = submit(number++, "high");
    asksWindow(w);
    cycle();
    if (k.preempts) {
      EXPECT_EQ(preempts_, std::vector<std::string>{id(mid)}) << log();
      EXPECT_EQ(w->state(), STATE_PENDING) << log();
      EXPECT_EQ(w->run_mach_count == 1 ? w->run_mach[0] : nullptr, hostB_);
      report(mid, STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
    } else {
      EXPECT_TRUE(preempts_.empty()) << log();
      EXPECT_EQ(w->state(), STATE_IDLE) << log();
    }
    // The future view the search used is gone again.
    EXPECT_EQ(sn0->freeWindows(QvAdapter::FUTURE, 0), sn0->freeWindows(QvAdapter::NOW, 0));
    steps.push_back(w);
    ASSERT_TRUE(awaitOrderThreads(false));
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    for (cmStep* s : steps) complete(s);
    ASSERT_EQ(sn0->freeWindows(QvAdapter::NOW, 0), 1);
  }
}

// Steps that want a machine alone: an occupant that does and that the rule does not name rules
// its machine out; a waiting step that does takes a machine only once every step there goes.
TEST_F(GangPreemptAlls, AMachineWantedAloneIsTakenOnlyWhenNoOtherStepStaysThere) {
  struct Case {
    const char* name;
    const char* onB[2];        // the classes of the two steps on hostB
    const char* onC[2];        // and on hostC
    bool exclusiveOtherOnB;    // hostB's step of class other wants its machine alone
    bool highAlone;            // the waiting step wants its machine alone
    std::vector<int> victims;  // 0, 1: hostB's steps; 2, 3: hostC's
  };
  const Case cases[] = {
      {"an exclusive occupant the rule does not name rules its machine out",
       {"low", "other"},
       {"low", "other"},
       true,
       false,
       {2}},
      {"a step wanting its machine alone does not share it with a step left running",
       {"low", "other"},
       {"low", "other"},
       false,
       true,
       {}},
      {"a step wanting its machine alone takes the one whose steps all go",
       {"low", "low"},
       {"low", "other"},
       false,
       true,
       {0, 1}},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    preempts_.clear();
    std::vector<cmStep*> on;
    for (int i = 0; i < 2; i++) on.push_back(runningOn(number++, k.onB[i], hostB_));
    for (int i = 0; i < 2; i++) on.push_back(runningOn(number++, k.onC[i], hostC_));
    if (k.exclusiveOtherOnB) on[1]->nodeUsage = Step::NOT_SHARED;
    cmStep* w = submit(number++, "high");
    if (k.highAlone) w->nodeUsage = Step::NOT_SHARED;
    cycle();
    std::vector<std::string> expected;
    for (int v : k.victims) expected.push_back(id(on[static_cast<size_t>(v)]));
    EXPECT_EQ(preempts_, expected) << log();
    if (k.victims.empty()) {
      EXPECT_EQ(w->state(), STATE_IDLE) << log();
    } else {
      EXPECT_EQ(w->state(), STATE_PENDING) << log();
      EXPECT_EQ(w->run_mach_count == 1 ? w->run_mach[0] : nullptr, k.victims[0] < 2 ? hostB_ : hostC_);
      for (int v : k.victims) report(on[static_cast<size_t>(v)], STATE_PREEMPTED);
      ASSERT_TRUE(awaitStartPolling()) << log();
    }
    on[1]->nodeUsage = Step::SHARED;
    on.push_back(w);
    ASSERT_TRUE(awaitOrderThreads(false));
    {
      std::lock_guard<std::mutex> hold(ordersLock_);
      sent_.clear();
    }
    for (cmStep* s : on) complete(s);
  }
}

// A machine serves one node requirement of the waiting step: with two requirements of one
// machine each, the victims go on in path order until a second machine frees a cell, though
// the first machine's two freed cells would hold both tasks.
TEST_F(GangPreemptAlls, EachNodeRequirementTakesAMachineOfItsOwn) {
  std::vector<cmStep*> mids;
  int number = 1;
  for (cmMachine* m : {hostB_, hostB_, hostC_, hostC_}) mids.push_back(runningOn(number++, "mid", m));
  cmStep* w = submit(number++, "high");
  auto* second = new Node();
  second->minInstances = second->maxInstances = second->initiatorCount = 1;
  w->nodes.append(second);
  w->type = Step::PARALLEL;
  cycle();
  // hostB's two steps go first in path order, then hostC's first one for the second node.
  EXPECT_EQ(preempts_, (std::vector<std::string>{id(mids[0]), id(mids[1]), id(mids[2])})) << log();
  EXPECT_EQ(mids[3]->state(), STATE_RUNNING);
  ASSERT_EQ(w->run_mach_count, 2) << log();
  EXPECT_NE(w->run_mach[0], w->run_mach[1]);
  for (int v = 0; v < 3; v++) report(mids[static_cast<size_t>(v)], STATE_PREEMPTED);
  ASSERT_TRUE(awaitStartPolling()) << log();
}

}  // namespace

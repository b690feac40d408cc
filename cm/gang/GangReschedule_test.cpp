// The gang scheduler giving steps back their time slices, in process on a ManualClock with
// three machines of two slices (one CPU slot each): a step learned again after a restart gets
// the lowest level free on all its machines, the first that gets none keeps its domain's
// reservation for the cycle, a machine's outcome is decided by its last level, a preempted
// step is refused on machines it must not use now and resumes where it fits, a top dog
// reserves its machines from when they free up, and the preempted phase stops at its deadline.
#include "cm/core/testing/CmTestCluster.h"

#include <chrono>
#include <climits>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cm/core/CmStepOrders.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/gang/GangPreempt.h"
#include "cm/core/GangSet.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class GangReschedule : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nGANG_MAX_MPL = 2\n"
           "MACHINE_UPDATE_INTERVAL = 7200\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n  max_starters = 2\n  resources = ConsumableMemory(512)\n"
           "hostC: type = machine\n  class = No_Class(2)\n  max_starters = 2\n"
           "hostD: type = machine\n  class = No_Class(2)\n  max_starters = 2\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* name : {"hostB", "hostC", "hostD"}) {
      reportIdleStartd(name, 2);
      machine(name)->set_disk(1 << 20);
    }
    hostB_ = machine("hostB");
    hostC_ = machine("hostC");
    hostD_ = machine("hostD");
    TEST_setGangOrderSink([this](Machine*, OutboundTransAction* o) {
      std::lock_guard<std::mutex> hold(ordersLock_);
      if (auto* r = dynamic_cast<ResumeJobOutboundTransaction*>(o)) resumes_.push_back(r->stepId().c_str());
      o->rel_ref("test");
    });
    cycle();  // the sets and their levels
  }
  void TearDown() override {
    EXPECT_TRUE(awaitOrderThreads());
    TEST_setGangOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  // A step of job number on `machines` machines, in state (Idle: waiting; otherwise reported
  // by its schedd as on `on`, as after a negotiator restart); a waiting step with `pin` names
  // that machine in its host list.
  cmStep* submit(int number, int machines = 1, int state = STATE_IDLE, const std::vector<const char*>& on = {},
                 const char* pin = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
    auto* n = new Node();
    n->minInstances = n->maxInstances = machines;
    n->initiatorCount = 1;
    for (const char* m : on) n->addMachine(m);
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    if (pin != nullptr) s->host_list.push_back(pin);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  void report(cmStep* s, int state) {
    c_->lockQueues("test");
    Step::writeLock(s, "test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
    Step::unlock(s, "test");
    c_->unlockQueues("test");
  }
  // A step the cycle started on machine m (its host list names it), reported running.
  cmStep* runningOn(int number, cmMachine* m) {
    cmStep* s = submit(number, 1, STATE_IDLE, {}, m->name().c_str());
    cycle();
    EXPECT_EQ(s->state(), STATE_PENDING) << lastCycle();
    EXPECT_EQ(s->run_mach_count == 1 ? s->run_mach[0] : nullptr, m) << lastCycle();
    report(s, STATE_RUNNING);
    return s;
  }
  // The system preempts the running step and its schedd reports it preempted: it keeps its
  // machines and waits on the system-preempted queue without cells.
  void preempt(cmStep* s) {
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    Step::writeLock(s, "test");
    gang()->release_gang_slots(s);
    s->preemptingStepId = "hostA.99.0";
    s->preempt_nohold();
    Step::unlock(s, "test");
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    report(s, STATE_PREEMPTED);
  }
  Gdisjset* firstSet() {
    Gdisjset* s = c_->Gdisjsetpath.at(0, "test");
    if (s != nullptr) s->rel_ref("test");  // the path keeps it
    return s;
  }
  // reschedule_step for s on its own machines, as a phase calls it (the cycle's locks held).
  int reschedule(cmStep* s, int mode, GangAccumulator& acc, Backfill* record = nullptr,
                 std::vector<Backfill*>* list = nullptr) {
    for (int n = 0; n < s->nodes.count(); n++)
      for (cmMachine* m : s->run_mach) acc.node[static_cast<size_t>(n)].run_list.push_back(m);
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    Step::writeLock(s, "test");
    const int rc = gang()->reschedule_step(s, firstSet(), record, list, &acc, mode);
    Step::unlock(s, "test");
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
    return rc;
  }
  // The preempted phase on its own, as the cycle runs it.
  void preemptedPhase(std::vector<Backfill*>& list) {
    c_->lockQueues("test");
    gang()->lockSetPath("test");
    gang()->reschedule_steps(list, 1);
    gang()->unlockSetPath("test");
    c_->unlockQueues("test");
  }
  static bool awaitOrderThreads() {
    for (int i = 0; i < 6000; i++) {
      int running = 0, polling = 0;
      TEST_gangOrderThreads(&running, &polling);
      if (running == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  std::vector<std::string> resumes() {
    std::lock_guard<std::mutex> hold(ordersLock_);
    return resumes_;
  }
  std::string id(cmStep* s) const { return s->id().c_str(); }
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Resource inventory completed");
    return at == std::string::npos ? text : text.substr(at);
  }
  bool holds(BTreeManager<cmStep, cmStep>& q, cmStep* s) { return q.position(s) >= 0; }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
  cmMachine* hostD_ = nullptr;
  std::mutex ordersLock_;
  std::vector<std::string> resumes_;
};

TEST_F(GangReschedule, ARecoveringStepOnThreeMachinesFullAtLevelZeroGetsLevelOne) {
  cmStep* blocker = submit(1, 3);
  cycle();
  ASSERT_EQ(blocker->state(), STATE_PENDING) << lastCycle();
  ASSERT_EQ(blocker->mpl_id, 0);
  report(blocker, STATE_RUNNING);
  cmStep* r = submit(2, 3, STATE_RUNNING, {"hostB", "hostC", "hostD"});
  ASSERT_EQ(r->run_mach_count, 3);
  ASSERT_TRUE(holds(c_->recoverypath, r));
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "Step " + id(r) + " new mplID is 1")) << text;
  EXPECT_TRUE(has(text, "Gang::reassigned step: Step " + id(r) + " dequeued from recoverypath")) << text;
  EXPECT_FALSE(holds(c_->recoverypath, r));
  EXPECT_EQ(r->gangRecovery().in_path, 0);
  EXPECT_EQ(r->mpl_id, 1);
  for (cmMachine* m : {hostB_, hostC_, hostD_}) {
    SCOPED_TRACE(m->name().c_str());
    ASSERT_GE(m->running_steps_mpl.size(), 2u);
    EXPECT_EQ(m->running_steps_mpl[0], 1);
    EXPECT_EQ(m->running_steps_mpl[1], 1);
    EXPECT_EQ(m->queryGangMatrixSlot(0, 1), r);
    EXPECT_EQ(m->recovery_initiators, 0);
  }
  // The cycle counted the set's levels before the phase: the recovery took level 1's three
  // CPUs and three machines off them.
  Gdisjset* set = firstSet();
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->mplCpus(1), 0);
  EXPECT_EQ(set->mplNodes(1), 0);
  complete(r);
  complete(blocker);
}

TEST_F(GangReschedule, EachMachineIsDecidedByItsLastLevelWhileEveryLevelCountsItsFit) {
  // One machine, two levels; which of them other steps occupy.
  struct Row {
    const char* what;
    bool busy0, busy1;
    int rc, mpl, workersNeeded;
  } rows[] = {
      {"both free", false, false, 0, 0, 0},
      {"level 0 busy", true, false, 0, 1, 0},
      // The step fits level 0, which wins, but level 1 decides the machine's outcome (-2).
      {"level 1 busy", false, true, 0, 0, 1},
      {"both busy", true, true, -2, -1, 1},
  };
  int number = 1;
  for (const Row& k : rows) {
    SCOPED_TRACE(k.what);
    std::vector<cmStep*> others;
    if (k.busy0 || k.busy1) others.push_back(runningOn(number++, hostB_));
    if (k.busy1) others.push_back(runningOn(number++, hostB_));
    ASSERT_EQ(others.empty() ? -1 : others[0]->mpl_id, others.empty() ? -1 : 0);
    if (k.busy1 && !k.busy0) {
      complete(others[0]);
      others.erase(others.begin());
    }
    ASSERT_EQ(hostB_->queryGangMatrixSlot(0, 0) != nullptr, k.busy0);
    ASSERT_EQ(hostB_->queryGangMatrixSlot(0, 1) != nullptr, k.busy1);
    cmStep* r = submit(number++, 1, STATE_RUNNING, {"hostB"});
    GangAccumulator acc(1);
    EXPECT_EQ(reschedule(r, 0, acc), k.rc) << log();
    EXPECT_EQ(r->mpl_id, k.mpl);
    EXPECT_EQ(acc.workers_needed, k.workersNeeded);
    EXPECT_EQ(acc.master_needed, 0);
    r->mpl_id = -1;  // it never took the cells of its level
    complete(r);
    for (cmStep* o : others) complete(o);
    // Counted at its level on success: the count goes with the cells the step never took.
    for (int& c : hostB_->running_steps_mpl) c = 0;
  }
}

TEST_F(GangReschedule, APreemptedStepIsRefusedOnAMachineItMustNotUseNow) {
  // Each row changes hostB for the step's test and puts it back.
  static const auto drain = [](cmMachine* m, cmStep*, bool on) {
    m->set_startd_state(on ? "Drain" : "Idle");
    m->steps_running += on ? 1 : -1;
  };
  struct Row {
    const char* what;
    std::function<void(cmMachine*, cmStep*, bool)> shape;  // apply (true) or undo (false)
    int rc;
    const char* line;  // a piece of the log line the refusal writes ("" none)
    int mpl = 0;       // the level found when rc is 0
  } rows[] = {
      {"usable", [](cmMachine*, cmStep*, bool) {}, 0, ""},
      {"draining with steps running", drain, 0, ""},
      // What its preemption gave back of its memory is taken at level 0 meanwhile.
      {"memory given back taken at level 0",
       [](cmMachine* m, cmStep* s, bool on) {
         QvResource* r = m->resources().find("ConsumableMemory");
         if (on) {
           r->consume(400, "hostA.77.0");
           s->preempted_holdings.push_back({m, false, {}, {{"ConsumableMemory", 0, 300}}});
         } else {
           r->removeStepUsage("hostA.77.0");
           s->preempted_holdings.clear();
         }
       },
       0, "due to insufficient consumable resources", 1},
      {"down",
       [](cmMachine* m, cmStep*, bool on) {
         on ? m->clearFlag(cmMachine::STARTD_UP) : m->setFlag(cmMachine::STARTD_UP);
       },
       -3, "but it is unavailable since not on the severpath and not draining. Will retry later."},
      {"reserved for recovery", [](cmMachine* m, cmStep*, bool on) { m->recovery_initiators += on ? 1 : -1; }, -3,
       "that is reserved for other job...recovery_initiators>0"},
      // A machine running an unpreemptable step is not available: one still draining its
      // steps is looked at and refused for it.
      {"draining an unpreemptable step",
       [](cmMachine* m, cmStep* s, bool on) {
         drain(m, s, on);
         m->unpreemptable_step = on ? 1 : 0;
       },
       -3, "that is running an unpreemptable step"},
      // Beyond the starters the preempted step itself still counts (preempt_count) and the
      // recovering ones, with no task reported running.
      {"initiators booked for steps not reported",
       [](cmMachine* m, cmStep*, bool on) { m->runClass("No_Class")->used += on ? 2 : -2; }, -3,
       "that has jobs not reported back for schedd"},
      {"class at its job limit",
       [](cmMachine*, cmStep* s, bool on) {
         s->class_rec->max_steps_running = on ? 1 : -1;
         s->class_rec->steps_running += on ? 1 : -1;
       },
       -3, "will exceed its maxjob limit of 1"},
  };
  cmStep* p = runningOn(1, hostB_);
  preempt(p);
  ASSERT_EQ(p->state(), STATE_PREEMPTED);
  ASSERT_EQ(p->run_mach_count, 1);
  ASSERT_EQ(hostB_->queryGangMatrixSlot(0, 0), nullptr);
  for (const Row& k : rows) {
    SCOPED_TRACE(k.what);
    k.shape(hostB_, p, true);
    const size_t from = log().size();
    GangAccumulator acc(1);
    EXPECT_EQ(reschedule(p, 1, acc), k.rc) << log().substr(from);
    if (*k.line != '\0') {
      EXPECT_TRUE(has(log().substr(from), k.line)) << log().substr(from);
    }
    EXPECT_EQ(p->mpl_id, k.rc == 0 ? k.mpl : -1);
    k.shape(hostB_, p, false);
    // A level found was counted on the machine: the step never took its cells.
    for (int& c : hostB_->running_steps_mpl) c = 0;
    p->mpl_id = -1;
  }
}

TEST_F(GangReschedule, TheFirstRecoveringStepWithoutALevelKeepsItsDomainsReservation) {
  cmStep* b0 = runningOn(1, hostB_);
  cmStep* b1 = runningOn(2, hostB_);
  ASSERT_EQ(b1->mpl_id, 1);
  cmStep* first = submit(3, 1, STATE_RUNNING, {"hostB"});
  cmStep* second = submit(4, 1, STATE_RUNNING, {"hostB"});
  cmStep* waiting = submit(5);
  cycle();
  std::string text = lastCycle();
  EXPECT_TRUE(has(text, "Gang::reschedule_step " + id(first) + " with machine req=1")) << text;
  // The second is looked at but waits for the next cycle: its domain's reservation is kept.
  EXPECT_TRUE(has(text, "Gang::reschedule_steps: looking at step " + id(second))) << text;
  EXPECT_FALSE(has(text, "Gang::reschedule_step " + id(second) + " with machine req")) << text;
  EXPECT_TRUE(holds(c_->recoverypath, first));
  EXPECT_TRUE(holds(c_->recoverypath, second));
  // The waiting step of the same domain is scheduled beside the kept record.
  EXPECT_TRUE(has(text, "Scheduling secondary job - step " + id(waiting))) << text;
  // The record holds none of the recovering step's machines: the waiting step starts beside.
  EXPECT_EQ(waiting->state(), STATE_PENDING) << text;

  complete(b0);
  complete(b1);
  complete(waiting);
  cycle();
  text = lastCycle();
  EXPECT_FALSE(holds(c_->recoverypath, first)) << text;
  EXPECT_FALSE(holds(c_->recoverypath, second)) << text;
  EXPECT_EQ(first->mpl_id, 0);
  EXPECT_EQ(second->mpl_id, 1);
  complete(first);
  complete(second);
}

TEST_F(GangReschedule, APreemptedTopDogWithoutAFreeLevelReservesItsMachinesWhenEnoughFreeUp) {
  // No PREEMPT_CLASS: with both of hostB's levels taken the step reserves hostB from the end
  // of the steps holding it, when they have an end; otherwise no slot frees up: -3.
  struct Row {
    const char* what;
    bool ends;
    int rc;
  } rows[] = {{"the occupants end", true, -2}, {"the occupants run on", false, -3}};
  int number = 1;
  for (const Row& k : rows) {
    SCOPED_TRACE(k.what);
    cmStep* p = runningOn(number++, hostB_);
    preempt(p);
    // Learned again, they are recovered before the preempted phase looks at p.
    cmStep* o0 = submit(number++, 1, STATE_RUNNING, {"hostB"});
    cmStep* o1 = submit(number++, 1, STATE_RUNNING, {"hostB"});
    cycle();
    ASSERT_EQ(o0->mpl_id, 0) << lastCycle();
    ASSERT_EQ(o1->mpl_id, 1) << lastCycle();
    ASSERT_EQ(p->state(), STATE_PREEMPTED) << lastCycle();
    const int end = static_cast<int>(qv_time()) + 300;
    for (cmStep* o : {o0, o1}) o->expected_end_time = k.ends ? end : INT_MAX;
    Backfill record("test", 1, gang()->bitmapLength());
    record.top_dog = p;
    record.class_rec = p->class_rec;
    GangAccumulator acc(1);
    const size_t from = log().size();
    EXPECT_EQ(reschedule(p, 1, acc, &record), k.rc) << log().substr(from);
    EXPECT_TRUE(has(log().substr(from), "Gang::reschedule_step: can not find an mpl to start the step " + id(p)))
        << log().substr(from);
    if (k.rc == -2) {
      EXPECT_EQ(record.delay_time, end);
      EXPECT_EQ(record.vector_map[0].test(hostB_->machine_index), 1);
    } else {
      EXPECT_TRUE(has(log().substr(from), "could not reserve nodes for step " + id(p))) << log().substr(from);
    }
    for (cmStep* s : {o0, o1, p}) complete(s);
  }
}

TEST_F(GangReschedule, ThePreemptedPhaseResumesWhereItFitsAndStopsAtItsDeadline) {
  struct Row {
    const char* what;
    int deadlineOffset;  // seconds from now; 0: no deadline
    bool resumed;
  } rows[] = {{"no deadline", 0, true}, {"deadline ahead", 60, true}, {"deadline passed", -1, false}};
  int number = 1;
  for (const Row& k : rows) {
    SCOPED_TRACE(k.what);
    cmStep* p = runningOn(number++, hostB_);
    cmStep* q = runningOn(number++, hostC_);
    preempt(p);
    preempt(q);
    resumes_.clear();
    gang()->setPreemptedPhaseDeadline(k.deadlineOffset == 0 ? 0 : qv_time() + k.deadlineOffset, 30);
    std::vector<Backfill*> list;
    const size_t from = log().size();
    preemptedPhase(list);
    gang()->setPreemptedPhaseDeadline(0, 0);
    const std::string text = log().substr(from);
    EXPECT_EQ(has(text,
                  "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of 30, ending this dispatching cycle after looking at 1 "
                  "steps"),
              !k.resumed)
        << text;
    EXPECT_TRUE(list.empty());
    for (cmStep* s : {p, q}) {
      SCOPED_TRACE(id(s));
      EXPECT_EQ(s->state(), k.resumed ? STATE_RESUME_PENDING : STATE_PREEMPTED) << text;
      EXPECT_EQ(s->mpl_id, k.resumed ? 0 : -1);
      EXPECT_EQ(s->run_mach[0]->queryGangMatrixSlot(0, 0) == s, k.resumed);
    }
    ASSERT_TRUE(awaitOrderThreads());
    if (k.resumed) {
      EXPECT_EQ(resumes().size(), 2u);
    }
    for (cmStep* s : {p, q}) complete(s);
  }
}

}  // namespace

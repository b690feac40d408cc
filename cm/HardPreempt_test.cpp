// Preemption by class rule under the backfill scheduler, in process: which running steps are
// candidates, which prefix of them the search orders preempted (and which it leaves running),
// the candidates' order, and the collection that parks the preempting step until the reports
// come back. Orders to the schedd are caught by the order sinks; time is a ManualClock.
#include "cm/HardPreempt.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cm/ClusterAvailabilitySpace.h"
#include "cm/CmAdapterWindows.h"
#include "cm/CmAffinity.h"
#include "cm/CmCpuBookings.h"
#include "cm/CmJobTerminate.h"
#include "cm/CmQueryJobs.h"
#include "cm/CmScheddReports.h"
#include "cm/CmStepOrders.h"
#include "cm/CmTestCluster.h"
#include "cm/TrackerDumps.h"
#include "cm/PreemptResourcesTracker.h"
#include "cm/Scheduler.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/parms/QueryParms.h"

namespace {

class HardPreempt : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = " + preemptSupport() + "\nPREEMPT_CLASS[high] = " + rule() +
           "\n" + moreConfig();
  }
  virtual std::string preemptSupport() const { return "FULL"; }
  virtual std::string rule() const { return "ALL:su { low }"; }
  virtual std::string moreConfig() const { return ""; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(1)\n"
           "hostC: type = machine\n  class = low(1) high(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      preempts_.push_back(std::string(o->stepId().c_str()) + " [" + o->preemptorId().c_str() + "]");
      o->rel_ref("test");
    });
    TEST_setTerminateOrderSink([this](Machine*, JobTerminateCommand* o) {
      terminates_.push_back(std::string(o->stepId().c_str()) + " " + std::to_string(o->kind()));
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    if (JobStartPreemptCollection::me != nullptr) JobStartPreemptCollection::me->clear();
    TEST_setPreemptOrderSink(nullptr);
    TEST_setTerminateOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name, int starters) {
    reportIdleStartd(name, starters);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    m->set_mach_operating_system(1);
    return m;
  }
  cmStep* idle(int number, const char* cls, int machines = 1, int64_t limit = 60, const char* user = "alice",
               const std::function<void(cmStep*, Node*)>& more = nullptr) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = user;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    s->stepVars().jobClass = cls;
    auto* n = new Node();
    n->minInstances = machines;
    n->maxInstances = machines;
    n->initiatorCount = 1;
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    if (more) more(s, n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // A step of class cls running on m (booked as the cycle books it), then reported Running.
  cmStep* running(int number, cmMachine* m, const char* cls, const char* user = "alice", int usage = Step::SHARED) {
    cmStep* s = idle(number, cls, 1, 600, user, [usage](cmStep* step, Node*) { step->nodeUsage = usage; });
    c_->lockQueues("test");
    m->lockMachine("test");
    c_->assign_step(m, s, nullptr);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  void cycle() { c_->scheduler()->do_dispatching(); }
  // Files s again in another state.
  void refileAs(cmStep* s, int state) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  // Low steps 1 on hostB and 2 on hostC (one starter each), and high step 3 asking for both
  // machines, after a cycle (which parks it waiting for both).
  struct TwoForOne {
    cmMachine* b;
    cmStep* l1;
    cmStep* l2;
    cmStep* h;
  };
  TwoForOne parkForTwo() {
    cmMachine* b = onPath("hostB", 1);
    cmMachine* cc = onPath("hostC", 1);
    cmStep* l1 = running(1, b, "low");
    cmStep* l2 = running(2, cc, "low");
    cmStep* h = idle(3, "high", 2);
    cycle();
    return {b, l1, l2, h};
  }
  Hard* hard() { return dynamic_cast<Hard*>(c_->scheduler()); }
  JobStartPreemptCollection* coll() { return JobStartPreemptCollection::me; }
  // Parks step on machines, waiting for victim as a preemption search's SUSPEND candidate.
  void parkBehind(cmStep* step, cmStep* victim, const std::vector<cmMachine*>& machines) {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(step, {&cand}, machines);
  }
  // The schedd reports id preempted (98); its answer.
  int reportPreempted(cmStep* s) {
    int answer = 99;
    inbound<JobPreemptedInboundTransaction>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          string id = s->id();
          EXPECT_TRUE(out.route(id));
        },
        [&](NetRecordStream& in) {
          if (!in.route(answer)) answer = 99;
        });
    return answer;
  }
  // The machine counts a search must leave as they were.
  struct Counts {
    int steps, tasks, low, high;
    int exclusive = 0;
    bool operator==(const Counts& o) const {
      return steps == o.steps && tasks == o.tasks && low == o.low && high == o.high && exclusive == o.exclusive;
    }
  };
  Counts counts(cmMachine* m) {
    return {m->steps_running, m->tasks_running, m->runClass("low") ? int(m->runClass("low")->used) : -1,
            m->runClass("high") ? int(m->runClass("high")->used) : -1, m->exclusive_use};
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  // The preempt wait list the job query answers for s.
  std::vector<std::string> queriedWaitList(cmStep* s) {
    std::vector<std::string> out;
    bool answered = false;
    inbound<QueryJobs>(
        geteuid(), machine("hostA"),
        [&](NetRecordStream& st) {
          auto* p = new QueryParms;
          p->get_ref("test");
          p->setUserName("root");
          p->lists[QueryParms::STEPS].push_back(s->id());
          p->dataFilter = {QV_SPEC_JOB_NUMBER, QV_SPEC_JOB_SCHEDD_HOST, QV_SPEC_JOB_STEP_LIST, QV_SPEC_STEP_NUMBER,
                           QV_SPEC_STEP_PREEMPT_WAIT_LIST};
          RouteWordScope scope(st, 0x1300001F);
          Element* e = p;
          EXPECT_TRUE(st.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& st) {
          for (;;) {
            Element* e = nullptr;
            if (!Element::route_decode(st, e) || e == nullptr) {
              ADD_FAILURE() << "the answer ended before its ending integer\n" << log();
              return;
            }
            if (e->type() == QV_INTEGER) {
              e->deallocate();
              return;
            }
            if (auto* j = dynamic_cast<Job*>(e))
              for (int i = 0; i < j->stepList().size(); i++) {
                Step* step = j->stepList().step(i);
                if (step->id() != s->id()) continue;
                answered = true;
                for (const string& id : step->preemptWaitList) out.push_back(id.c_str());
              }
            discardElement(e);
          }
        },
        0x1300001F);
    EXPECT_TRUE(answered) << log();
    return out;
  }
  std::vector<std::string> waitList(cmStep* s) {
    std::vector<std::string> out;
    if (coll() != nullptr)
      for (const string& id : coll()->buildPreemptWaitList(s)) out.push_back(id.c_str());
    return out;
  }

  ManualClock clock_{1767000000};
  std::vector<std::string> preempts_, terminates_;
};

// The search: three low steps hold hostB (two) and hostC (one); a high step needs both
// machines. Preempting the first two in the candidates' order (by id here) is not enough, all
// three are; pruning keeps an ENOUGH candidate it still fits beside, never an ALL candidate on
// a machine it shares.
class HardPreemptEnough : public HardPreempt {
  std::string rule() const override { return "ENOUGH:su { low }"; }
};

TEST_F(HardPreempt, AnAllRuleOnSharedMachinesPreemptsTheWholePrefix) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l1 = running(1, b, "low");
  cmStep* l2 = running(2, b, "low");
  cmStep* l3 = running(3, cc, "low");
  cmStep* h = idle(4, "high", 2);
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. Preemption helps!!!!"), 1) << log();
  EXPECT_EQ(preempts_,
            (std::vector<std::string>{"hostA.1.0 [hostA.4.0]", "hostA.2.0 [hostA.4.0]", "hostA.3.0 [hostA.4.0]"}));
  for (cmStep* l : {l1, l2, l3}) EXPECT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(h->state(), STATE_IDLE);
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0", "hostA.2.0", "hostA.3.0"}));
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A step that took its machine alone holds the machine's exclusive use while it runs: the
// preemption search counts it off with the step's other holdings, so a step that would share
// the machine preempts it; the exclusive use is held again once the search is done, until the
// preemption is reported, and then given back.
// An immediate step parked until the steps it preempts are gone has found its machines: the
// cycle does not turn it back (which would leave its victims suspended for a step told it did
// not run), and it starts once both preemptions are reported.
TEST_F(HardPreempt, AnImmediateStepWaitingForItsPreemptionsIsNotTurnedBack) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l1 = running(1, b, "low");
  cmStep* l2 = running(2, cc, "low");
  cmStep* h = idle(3, "high", 2, 60, "alice", [](cmStep* s, Node*) { s->flags |= Step::IMMEDIATE; });
  std::vector<std::string> notRun;
  TEST_setNotRunSink([&notRun](const string& step, const string&) { notRun.push_back(step.c_str()); });
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {h};
  }
  cycle();
  TEST_setNotRunSink(nullptr);
  ASSERT_EQ(preempts_.size(), 2u) << log();
  EXPECT_TRUE(coll()->isStarting(h)) << log();
  EXPECT_TRUE(notRun.empty()) << log();
  EXPECT_EQ(h->state(), STATE_IDLE);
  EXPECT_EQ(reportPreempted(l1), 1);
  EXPECT_EQ(reportPreempted(l2), 1);
  EXPECT_TRUE(started(h)) << log();
}

// A starting step a parked step waits for that its schedd's job update reports completed (its
// end report lost, or the update first) is gone for the parked step too: the next cycle starts it
// and the step leaves the list of steps to be preempted.
TEST_F(HardPreempt, AVictimAJobUpdateReportsCompletedNoLongerHoldsTheParkedStep) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* v = running(1, b, "low");
  // Still starting: its preemption waits until it runs.
  refileAs(v, STATE_STARTING);
  cmStep* h = idle(2, "high", 1, 60);
  cycle();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  ASSERT_TRUE(coll()->findToBePreemptedStep(v)) << log();
  auto* job = new cmJob();
  job->setScheddHost("hostA");
  job->setNumber(1);
  job->queueDate = now_ - 100 + 1;
  auto* cred = new Credential();
  cred->userName = "alice";
  job->setCredential(cred);
  auto* reported = new cmStep();
  reported->setNumber(0);
  reported->setState(STATE_COMPLETED);
  job->addStep(reported);
  receiveJobUpdate(job);
  ASSERT_EQ(v->state(), STATE_COMPLETED) << log();
  EXPECT_FALSE(coll()->findToBePreemptedStep(v)) << log();
  cycle();
  EXPECT_FALSE(coll()->isStarting(h)) << log();
  EXPECT_TRUE(started(h)) << log();
}

TEST_F(HardPreempt, AStepThatTookItsMachineAloneIsPreemptedForOneThatWouldShareIt) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* l = running(1, b, "low", "alice", Step::NOT_SHARED);
  ASSERT_EQ(b->exclusive_use, 1);
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.1.0 [hostA.2.0]"})) << log();
  EXPECT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0"}));
  EXPECT_EQ(b->exclusive_use, 1);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  c_->lockQueues("test");
  l->preempt_used_resources();
  c_->unlockQueues("test");
  EXPECT_EQ(b->exclusive_use, 0);
  EXPECT_EQ(b->steps_running, 0);
}

TEST_F(HardPreemptEnough, AnEnoughCandidateTheStepFitsBesideKeepsRunning) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l1 = running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  const Counts bBefore = counts(b), cBefore = counts(cc);
  cmStep* h = idle(4, "high", 2);
  cycle();
  EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.2.0 [hostA.4.0]", "hostA.3.0 [hostA.4.0]"})) << log();
  EXPECT_EQ(l1->state(), STATE_RUNNING) << "the step fits beside it";
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.2.0", "hostA.3.0"}));
  // Nothing the search counted off is left off: the preempted steps still hold their machines
  // until the schedd reports them preempted. The parked step books only the initiator of its
  // own class on each machine: the steps and tasks there are the preempted steps'.
  using Booked = JobStartPreemptCollection::Booked;
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{1, 0, 0}));
  EXPECT_EQ(coll()->bookedOn(h, cc), (Booked{1, 0, 0}));
  EXPECT_TRUE(counts(b) == (Counts{bBefore.steps, bBefore.tasks, bBefore.low, bBefore.high + 1}));
  EXPECT_TRUE(counts(cc) == (Counts{cBefore.steps, cBefore.tasks, cBefore.low, cBefore.high + 1}));
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  // The machines' counts still add up from the steps that hold them.
  c_->lockQueues("test");
  EXPECT_FALSE(PreemptResourcesTracker::printAnalysis(*c_));
  c_->unlockQueues("test");
  EXPECT_EQ(count("BF PR: Analysis for machine hostB:\n"), 1) << log();
  EXPECT_EQ(count("BF PR:   steps_running  (computed, real) = (2, 2)\n"), 1) << log();
  EXPECT_EQ(count("ERROR!!!"), 0) << log();
}

// The pruning test judges a step not running yet on its placement's machines: one that wants
// its machines alone keeps no candidate running on them. Shared: l1 leaves room on hostB;
// l2 beside l1 (or l3 on hostC) leaves the step's class one free initiator for its two tasks
// (free initiators count no more than free starters). Exclusive: each step on hostB fails the
// exclusive check there, l3 leaves the class short as before.
struct PruneCase {
  const char* name;
  bool exclusive;
  std::vector<std::string> preempted;
  int solutions;     // "There is solution." lines
  int exclusiveOnB;  // exclusive-use failures on hostB
  int classShort;    // the class's free initiators short of the step's two tasks
};

class HardPreemptPrune : public HardPreemptEnough, public ::testing::WithParamInterface<PruneCase> {};

TEST_P(HardPreemptPrune, KeptCandidatesAreJudgedOnThePlacementsMachines) {
  const PruneCase& k = GetParam();
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  std::vector<cmStep*> low{running(1, b, "low"), running(2, b, "low"), running(3, cc, "low")};
  cmStep* h = idle(4, "high", 2, 60, "alice", [&k](cmStep* s, Node*) {
    if (k.exclusive) s->nodeUsage = Step::NOT_SHARED;
  });
  cycle();
  std::vector<std::string> expected;
  for (const std::string& id : k.preempted) expected.push_back(id + " [hostA.4.0]");
  EXPECT_EQ(preempts_, expected) << log();
  for (cmStep* l : low) {
    const bool victim = std::find(k.preempted.begin(), k.preempted.end(), l->id().c_str()) != k.preempted.end();
    EXPECT_EQ(l->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << l->id().c_str();
  }
  EXPECT_EQ(waitList(h), k.preempted);
  EXPECT_EQ(count("BF PR: req="), 3) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements(hostA.4.0) - There is solution.\n"), k.solutions) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements() - machine::exclusive overbooked (mach=hostB step needs "
                  "exclusive=TRUE"),
            k.exclusiveOnB)
      << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs 2 "
                  "req=0 max=1)\n"),
            k.classShort)
      << log();
  // What the test kept, the placement confirmed.
  EXPECT_EQ(count("does not fit beside the"), 0) << log();
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(Prune, HardPreemptPrune,
                         ::testing::Values(PruneCase{"shared", false, {"hostA.2.0", "hostA.3.0"}, 1, 0, 2},
                                           PruneCase{
                                               "exclusive", true, {"hostA.1.0", "hostA.2.0", "hostA.3.0"}, 0, 2, 1}),
                         [](const ::testing::TestParamInfo<PruneCase>& i) { return std::string(i.param.name); });

TEST_F(HardPreempt, AnAllRuleOnSharedMachinesAsksNoPruningTest) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  idle(4, "high", 2);
  cycle();
  EXPECT_EQ(preempts_.size(), 3u) << log();
  EXPECT_EQ(count("BF PR: req="), 0) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements("), 0) << log();
}

// A single candidate that helps is preempted without a pruning test, under ENOUGH too.
TEST_F(HardPreemptEnough, ASingleCandidateIsPreemptedWithoutAPruningTest) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* l = running(1, b, "low");
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. Preemption helps!!!!"), 1) << log();
  EXPECT_EQ(preempts_, std::vector<std::string>{"hostA.1.0 [hostA.2.0]"});
  EXPECT_EQ(count("BF PR: req="), 0) << log();
  EXPECT_EQ(count("BF PR: test_schedule_with_requirements("), 0) << log();
  EXPECT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(waitList(h), std::vector<std::string>{"hostA.1.0"});
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A step with a host list preempts only what runs on the machines it names: hostB and hostC
// each hold one step (one starter each); the candidates' order would try hostB's first.
struct HostListPreemptCase {
  const char* name;
  const char* classes[2];  // of the steps on hostB and hostC
  std::vector<std::string> hosts;
  std::vector<std::string> preempted;
};

class HardPreemptHostList : public HardPreempt, public ::testing::WithParamInterface<HostListPreemptCase> {};

TEST_P(HardPreemptHostList, OnlyTheNamedMachinesStepsArePreempted) {
  const HostListPreemptCase& k = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* onB = running(1, b, k.classes[0]);
  cmStep* onC = running(2, cc, k.classes[1]);
  cmStep* h = idle(3, "high");
  while (h->nodes.count() < static_cast<int>(k.hosts.size())) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    h->nodes.append(n);
  }
  for (const std::string& host : k.hosts) h->host_list.push_back(host.c_str());
  if (k.hosts.size() > 1) h->type = Step::PARALLEL;
  cycle();
  std::vector<std::string> expected;
  for (const std::string& id : k.preempted) expected.push_back(id + " [hostA.3.0]");
  EXPECT_EQ(preempts_, expected) << log();
  for (cmStep* s : {onB, onC}) {
    const bool victim = std::find(k.preempted.begin(), k.preempted.end(), s->id().c_str()) != k.preempted.end();
    EXPECT_EQ(s->state(), victim ? STATE_PREEMPT_PENDING : STATE_RUNNING) << s->id().c_str();
  }
  EXPECT_EQ(waitList(h), k.preempted);
  EXPECT_EQ(h->state(), STATE_IDLE);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HardHostList, HardPreemptHostList,
    ::testing::Values(HostListPreemptCase{"the_second_machine", {"low", "low"}, {"hostC"}, {"hostA.2.0"}},
                      HostListPreemptCase{"the_first_machine", {"low", "low"}, {"hostB"}, {"hostA.1.0"}},
                      HostListPreemptCase{
                          "both_machines", {"low", "low"}, {"hostC", "hostB"}, {"hostA.1.0", "hostA.2.0"}},
                      HostListPreemptCase{"a_step_the_rule_does_not_list", {"low", "high"}, {"hostC"}, {}},
                      HostListPreemptCase{"a_machine_outside_the_cluster", {"low", "low"}, {"nohost"}, {}}),
    [](const ::testing::TestParamInfo<HostListPreemptCase>& i) { return std::string(i.param.name); });

// When preemption cannot help the step stays idle and every count is as it was.
TEST_F(HardPreempt, WhenPreemptionCannotHelpNothingIsOrderedAndNothingIsLeftBooked) {
  struct Case {
    const char* name;
    const char* waitingClass;
    int machines;
    bool bound;
    const char* line;
  };
  const Case cases[] = {
      {"a class without PREEMPT_CLASS", "other", 1, false, "BF PR: PREEMPT. hostA.9.0 has no preempt rules defined."},
      {"a step bound to a reservation", "high", 1, true,
       "BF PR: PREEMPT. hostA.9.0 is bound to reservation; preemption disabled for it."},
      {"needing more machines than there are", "high", 3, false,
       "BF PR: PREEMPT. If P_s is preempted, still no solution."},
  };
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, cc, "low");
  const Counts bBefore = counts(b), cBefore = counts(cc);
  int number = 9;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* w = idle(number, k.waitingClass, k.machines);
    if (k.bound) w->reservationId = "hostA.1.r";
    ASSERT_NE(hard(), nullptr);
    c_->lockQueues("test");
    Step::writeLock(w, "test");
    cmStep* top = nullptr;
    EXPECT_FALSE(hard()->schedule_step_using_preemption(w, top));
    Step::unlock(w, "test");
    c_->unlockQueues("test");
    std::string line = k.line;
    if (line.find("hostA.9.0") != std::string::npos) line.replace(line.find("hostA.9.0"), 9, w->id().c_str());
    EXPECT_EQ(count(line), 1) << log();
    EXPECT_TRUE(preempts_.empty());
    EXPECT_TRUE(counts(b) == bBefore);
    EXPECT_TRUE(counts(cc) == cBefore);
    EXPECT_EQ(PreemptCandidate::outstanding(), 0);
    c_->lockQueues("test");
    c_->dequeue_step(w);
    w->setState(STATE_REMOVED);
    c_->unlockQueues("test");
    number++;
  }
}

TEST_F(HardPreempt, ThereIsNothingToPreemptWhenNoRunningStepIsOfAPreemptableClass) {
  cmMachine* b = onPath("hostB", 1);
  running(1, b, "high");
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(count("BF PR: PREEMPT. There is nothing to be preempted."), 1) << log();
  EXPECT_TRUE(preempts_.empty());
  EXPECT_EQ(h->state(), STATE_IDLE);
}

// The state rules by which a running step becomes a candidate.
// The accounting methods' names, as the traces print them; a value no caller passes is
// UNDEFINED.
TEST(BackfillPreemptMethod, EachMethodHasItsNameAndAnyOtherValueIsUndefined) {
  struct Row {
    int method;
    const char* name;
  } rows[] = {{BF_SUSPEND, "SUSPEND"},
              {BF_TERMINATE, "TERMINATE"},
              {BF_ASSIGN_STEP, "ASSIGN_STEP"},
              {BF_ASSIGN_SUSPENDED_STEP, "ASSIGN_SUSPENDED_STEP"},
              {4, "UNDEFINED"},
              {-1, "UNDEFINED"},
              {INT_MAX, "UNDEFINED"}};
  for (const Row& r : rows) EXPECT_STREQ(backfillPreemptMethodName(r.method), r.name) << r.method;
}

TEST(PreemptCandidateRule, ByStateListsAndSuspendability) {
  struct Case {
    int state;
    bool toBePreempted, preemptPending, released;
    int ruleMethod;
    bool suspendable;
    int expected;
  };
  const Case cases[] = {
      {STATE_PENDING, false, false, false, PREEMPT_SUSPEND, true, BF_SUSPEND},
      {STATE_RUNNING, false, false, false, PREEMPT_SUSPEND, true, BF_SUSPEND},
      {STATE_RUNNING, false, false, false, PREEMPT_VACATE, true, BF_TERMINATE},
      {STATE_RUNNING, false, false, false, PREEMPT_SUSPEND, false, -1},
      {STATE_STARTING, true, false, false, PREEMPT_SUSPEND, true, -1},
      {STATE_STARTING, false, false, false, PREEMPT_SUSPEND, true, BF_SUSPEND},
      {STATE_RESUME_PENDING, true, false, false, PREEMPT_SUSPEND, true, -1},
      {STATE_COMPLETE_PENDING, false, true, false, PREEMPT_VACATE, true, -1},
      {STATE_VACATE_PENDING, false, false, true, PREEMPT_VACATE, true, -1},
      {STATE_REMOVE_PENDING, false, false, false, PREEMPT_SUSPEND, true, BF_TERMINATE},
      {STATE_IDLE, false, false, false, PREEMPT_SUSPEND, true, -1},
      {STATE_PREEMPTED, false, false, false, PREEMPT_VACATE, true, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(step_state::name(k.state)) + " method " + std::to_string(k.ruleMethod));
    EXPECT_EQ(preemptCandidateMethod("s", k.state, k.toBePreempted, k.preemptPending, k.released, k.ruleMethod,
                                     k.suspendable),
              k.expected);
  }
}

TEST(JobSortHeuristicOrder, WeightsUnderANeedAndTies) {
  // Values meeting the need first, smallest first; then the others, largest first.
  const std::vector<int64_t> weights{2, 5, 4, 7, 1};
  std::vector<PreemptCandidate*> none(weights.size(), nullptr);
  EXPECT_EQ(JobSortHeuristic::orderByWeight(4, weights, none, false), (std::vector<int>{2, 1, 3, 0, 4}));
  struct Tie {
    int countA, countB;
    time_t timeA, timeB;
    const char* first;
  };
  cmStep a, b;
  a.setNumber(1);
  b.setNumber(2);
  const Tie ties[] = {
      {0, 1, 50, 10, "a"}, {2, 1, 10, 50, "b"}, {1, 1, 10, 50, "a"}, {1, 1, 60, 50, "b"}, {1, 1, 50, 50, "a"}};
  for (const Tie& t : ties) {
    a.preempt_count = t.countA;
    b.preempt_count = t.countB;
    a.preempt_time = t.timeA;
    b.preempt_time = t.timeB;
    EXPECT_EQ(JobSortHeuristic::greater_than_heuristic_2(&a, &b), std::string(t.first) == "a");
    EXPECT_EQ(JobSortHeuristic::greater_than_heuristic_2(&b, &a), std::string(t.first) == "b");
  }
}

TEST_F(HardPreempt, TheSortersAndTheMergeAreTheSameWithinASecond) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  cmStep* h = idle(4, "high", 2);
  c_->lockQueues("test");
  // No fatal check while the queues are locked: every path must reach the unlock.
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    std::vector<PreemptCandidate*> one{space.candidates[0]};
    JobSortHeuristic single(h, one);
    EXPECT_TRUE(single.sorterNames().empty()) << "one candidate is left alone";
    JobSortHeuristic first(h, space.candidates);
    EXPECT_EQ(first.sorterNames(), (std::vector<string>{"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}));
    EXPECT_EQ(count("BF PR: JSH - no global constraints found"), 1) << log();
    // Equal weights everywhere: the merge gives the steps' own order.
    first.sort();
    std::vector<std::string> order;
    for (PreemptCandidate* p : space.candidates) order.push_back(p->name().c_str());
    EXPECT_EQ(order, (std::vector<std::string>{"hostA.1.0", "hostA.2.0", "hostA.3.0"}));
  }
  c_->unlockQueues("test");
}

// The constraints the waiting step runs into each add their sorter: its owners' task limits
// (the owner's candidates first, none for an excess of exactly 0) and a floating resource it
// asks more of than the cluster has (candidates by what they hold of it).
class HardPreemptSorters : public HardPreempt {
 protected:
  std::string moreConfig() const override { return "FLOATING_RESOURCES = licA(10)\n"; }
  static void asks(cmStep* s, int64_t lic) {
    auto* t = new Task();
    t->addResourceReq("licA", lic);
    s->nodes.at(0)->tasks.append(t);
  }
};

TEST_F(HardPreemptSorters, EachConstraintAddsItsSorter) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  // The candidates in their space order: alice's, bob's, alice's.
  cmStep* a1 = running(1, b, "low");
  cmStep* b2 = running(2, b, "low", "bob");
  running(3, cc, "low");
  asks(b2, 3);
  cmStep* h = idle(4, "high", 2);
  ASSERT_NE(h->user_rec, nullptr);
  ASSERT_NE(h->group_rec, nullptr);
  ASSERT_NE(a1->user_rec, b2->user_rec);
  ASSERT_EQ(a1->group_rec, b2->group_rec);
  struct Case {
    const char* name;
    int userMax, groupMax;  // -1: no limit
    int64_t lic;            // per task of the waiting step (0: none asked)
    std::vector<string> sorters;
    std::vector<std::vector<int>> orders;  // of the constraint sorters, by position
    const char* line;
  };
  // alice holds 2 tasks and asks 2; alice and bob share the default group (3 tasks).
  const Case cases[] = {
      {"no_constraint", -1, -1, 0, {"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}, {}, "no global constraints found"},
      {"user_excess_of_exactly_0", 4, -1, 0, {"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}, {}, nullptr},
      {"user_excess_of_1",
       3,
       -1,
       0,
       {"UserRec_tasksRunning_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{0, 2, 1}},
       "too many user_rec->cur_total_tasks (need 1 more)"},
      {"group_excess_of_2",
       -1,
       3,
       0,
       {"GroupRec_tasksRunning_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{0, 1, 2}},
       "too many group_rec->cur_total_tasks (need 2 more)"},
      // bob's step holds 3 of the 10 there are, which leaves 7: 2 x 6 is short by 5, bob's
      // step comes first.
      {"floating_shortfall",
       -1,
       -1,
       6,
       {"QvResource_floating_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{1, 0, 2}},
       "too many QvResource(licA) used (need 12, but 7 is available)"},
      // 2 x 4 is within the total but not within what bob's step leaves.
      {"floating_within_the_total_short_of_what_is_left",
       -1,
       -1,
       4,
       {"QvResource_floating_Sorter", "ALL_ENOUGH_Sorter", "NumberNodes_Sorter"},
       {{1, 0, 2}},
       "too many QvResource(licA) used (need 8, but 7 is available)"},
      {"floating_within_what_is_left", -1, -1, 3, {"ALL_ENOUGH_Sorter", "NumberNodes_Sorter"}, {}, nullptr},
  };
  c_->lockQueues("test");
  // No fatal check while the queues are locked: every path must reach the unlock.
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    for (const Case& k : cases) {
      SCOPED_TRACE(k.name);
      h->user_rec->max_total_tasks = k.userMax;
      h->group_rec->max_total_tasks = k.groupMax;
      h->nodes.at(0)->tasks.clear();
      if (k.lic > 0) asks(h, k.lic);
      const int before = k.line != nullptr ? count(std::string("BF PR: JSH - ") + k.line) : 0;
      JobSortHeuristic heuristic(h, space.candidates);
      EXPECT_EQ(heuristic.sorterNames(), k.sorters);
      for (size_t i = 0; i < k.orders.size() && i < heuristic.sorterOrders().size(); i++)
        EXPECT_EQ(heuristic.sorterOrders()[i], k.orders[i]);
      if (k.line != nullptr) {
        EXPECT_EQ(count(std::string("BF PR: JSH - ") + k.line), before + 1) << log();
      }
    }
  }
  h->user_rec->max_total_tasks = -1;
  h->group_rec->max_total_tasks = -1;
  c_->unlockQueues("test");
}

// The merge picks a sorter at random for each place, from a generator seeded with the clock's
// seconds: with a floating shortfall the licence sorter puts bob's step first and the other two
// keep the steps' order, so which sorter is picked first decides the order. Two sorts within
// one second give the same order; the seconds after it give another order at least once. No
// candidate or one is left as it is, by no sorter.
TEST_F(HardPreemptSorters, TheMergeIsTheSameWithinASecondAndChangesWithTheSecond) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  cmStep* b2 = running(2, b, "low", "bob");
  running(3, cc, "low");
  asks(b2, 3);
  cmStep* h = idle(4, "high", 2);
  asks(h, 6);
  auto names = [](const std::vector<PreemptCandidate*>& v) {
    std::vector<std::string> out;
    for (PreemptCandidate* p : v) out.push_back(p->name().c_str());
    return out;
  };
  c_->lockQueues("test");
  // No fatal check while the queues are locked: every path must reach the unlock.
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    const std::vector<PreemptCandidate*> spaceOrder = space.candidates;
    auto sorted = [&] {
      std::vector<PreemptCandidate*> v = spaceOrder;
      JobSortHeuristic heuristic(h, v);
      EXPECT_EQ(heuristic.sorterNames().size(), 3u);
      heuristic.sort();
      return names(v);
    };
    std::set<std::vector<std::string>> seen;
    for (int second = 0; second < 6; second++) {
      SCOPED_TRACE("second " + std::to_string(second));
      const std::vector<std::string> first = sorted();
      clock_.advance(400);
      EXPECT_EQ(sorted(), first) << "within the same second";
      clock_.advance(500);
      EXPECT_EQ(sorted(), first) << "within the same second";
      clock_.advance(100);
      EXPECT_TRUE(first == (std::vector<std::string>{"hostA.2.0", "hostA.1.0", "hostA.3.0"}) ||
                  first == (std::vector<std::string>{"hostA.1.0", "hostA.2.0", "hostA.3.0"}))
          << ::testing::PrintToString(first);
      seen.insert(first);
    }
    EXPECT_EQ(seen.size(), 2u) << "the seed changes with the second";
    std::vector<PreemptCandidate*> none;
    JobSortHeuristic empty(h, none);
    EXPECT_TRUE(empty.sorterNames().empty());
    empty.sort();
    EXPECT_TRUE(none.empty());
    std::vector<PreemptCandidate*> one{spaceOrder[1]};
    JobSortHeuristic single(h, one);
    EXPECT_TRUE(single.sorterNames().empty());
    single.sort();
    EXPECT_EQ(names(one), std::vector<std::string>{"hostA.2.0"});
  }
  c_->unlockQueues("test");
}

// A running step's floating licences: held while it runs, so a step short of them on a free
// machine waits; a victim the search counts as preempted frees them, so preempting it helps.
struct FloatingVictimCase {
  const char* name;
  const char* holderClass;
  int64_t held;    // licA the running step holds (of 10); the waiting step asks 5
  bool preempted;  // the holder is preempted for the waiting step
  bool startsNow;  // the waiting step starts at once on the free machine
};

class HardPreemptFloating : public HardPreemptSorters, public ::testing::WithParamInterface<FloatingVictimCase> {};

TEST_P(HardPreemptFloating, AVictimsFloatingLicencesCountAsFreed) {
  const FloatingVictimCase& k = GetParam();
  cmMachine* b = onPath("hostB", 1);
  onPath("hostC", 1);
  cmStep* holder = idle(1, k.holderClass, 1, 600);
  asks(holder, k.held);
  c_->lockQueues("test");
  b->lockMachine("test");
  c_->assign_step(b, holder, nullptr);
  b->unlockMachine("test");
  c_->start_step(holder);
  c_->dequeue_step(holder);
  holder->setState(STATE_RUNNING);
  c_->add_step_queue(holder);
  c_->unlockQueues("test");
  cmStep* h = idle(2, "high");
  asks(h, 5);
  cycle();
  const std::vector<std::string> expected =
      k.preempted ? std::vector<std::string>{"hostA.1.0 [hostA.2.0]"} : std::vector<std::string>{};
  EXPECT_EQ(preempts_, expected) << log();
  EXPECT_EQ(started(h), k.startsNow) << log();
  EXPECT_EQ(holder->state(), k.preempted ? STATE_PREEMPT_PENDING : STATE_RUNNING) << log();
  EXPECT_EQ(holder->floating_released, 0);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    HardPreemptFloating, HardPreemptFloating,
    ::testing::Values(FloatingVictimCase{"enough_left_starts_beside_it", "low", 3, false, true},
                      FloatingVictimCase{"short_preempts_the_holder", "low", 8, true, false},
                      FloatingVictimCase{"short_and_the_holder_not_preemptable", "high", 8, false, false}),
    [](const ::testing::TestParamInfo<FloatingVictimCase>& i) { return std::string(i.param.name); });

// The owners' sorter: the owner's candidates first, by weight under the need (ties by the
// steps), then the others by the steps alone.
TEST_F(HardPreempt, TheOwnersCandidatesComeFirst) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 1);
  running(1, b, "low");
  running(2, b, "low");
  running(3, cc, "low");
  cmStep* h = idle(4, "high", 2);
  struct Case {
    int64_t need;
    std::vector<int64_t> weights;
    std::vector<bool> own;
    std::vector<int> order;
  };
  const Case cases[] = {
      {3, {2, 9, 4}, {true, false, true}, {2, 0, 1}},   {1, {5, 1, 1}, {false, true, false}, {1, 0, 2}},
      {2, {3, 3, 1}, {true, true, true}, {0, 1, 2}},    {2, {1, 3, 3}, {true, true, true}, {1, 2, 0}},
      {2, {1, 3, 3}, {false, false, false}, {0, 1, 2}},
  };
  c_->lockQueues("test");
  if (PreemptSpace space(h); space.retrieveResourceContainers() != 3) {
    ADD_FAILURE() << "three candidates expected\n" << log();
  } else {
    for (const Case& k : cases)
      EXPECT_EQ(JobSortHeuristic::ownersFirst(k.need, k.weights, k.own, space.candidates), k.order);
  }
  c_->unlockQueues("test");
}

// The collection: a step waiting for two preemptions starts only once both are reported.
TEST_F(HardPreempt, AParkedStepStartsOnlyWhenEveryPreemptionIsReported) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_EQ(preempts_.size(), 2u) << log();
  ASSERT_NE(coll(), nullptr);
  EXPECT_TRUE(coll()->isStarting(h));
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0", "hostA.2.0"}));
  EXPECT_EQ(queriedWaitList(h), (std::vector<std::string>{"hostA.1.0", "hostA.2.0"}));
  EXPECT_TRUE(queriedWaitList(l1).empty()) << "a running step waits for nothing";
  // A cycle while the preemptions are pending leaves it parked and orders nothing again.
  cycle();
  EXPECT_EQ(preempts_.size(), 2u);
  EXPECT_EQ(h->state(), STATE_IDLE);

  EXPECT_EQ(reportPreempted(l1), 1);
  EXPECT_EQ(l1->state(), STATE_PREEMPTED);
  EXPECT_EQ(h->state(), STATE_IDLE) << "one preemption is still pending";
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.2.0"}));
  EXPECT_EQ(queriedWaitList(h), (std::vector<std::string>{"hostA.2.0"}));
  EXPECT_EQ(reportPreempted(l2), 1);
  EXPECT_TRUE(started(h)) << log();
  EXPECT_TRUE(queriedWaitList(h).empty()) << "started, it waits for nothing";
  EXPECT_FALSE(coll()->isStarting(h));
  // The suspended steps hold no starter: the machines carry the high step only.
  EXPECT_EQ(b->freeStarters(), 0);
  EXPECT_EQ(b->runClass("low")->used, 0);
  EXPECT_EQ(b->runClass("high")->used, 1);
  EXPECT_EQ(b->preempt_count, 0);
  EXPECT_EQ(l1->preemptingStepId, h->id());
}

// A parked step counted as ended at the top dog's start gives its booking back there (an
// initiator of its class on each machine, which the steps it waits for do not hold), and
// counting it again takes the booking back: nothing changes now, and nothing stays changed.
TEST_F(HardPreempt, AParkedStepsContainerGivesItsBookingBackInTheTopDogsSpace) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  const JobStartPreemptCollection::Booked booked = coll()->bookedOn(h, b);
  ASSERT_EQ(booked.classUse, 1);
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
  UseCount& high = b->runClass("high")->used;
  const int real = high;
  VirtualReleases releases;
  {
    ResourceUpdatingStartingCMStepContainer parked(h, now_ + 60, &releases);
    parked.increaseVirtualResources();
    parked.increaseVirtualResources();  // once only
    EXPECT_EQ(std::vector<int>({high, high.valueAt(0), high.valueAt(1)}), std::vector<int>({real, real, real - 1}));
    parked.decreaseVirtualResources();
    EXPECT_EQ(std::vector<int>({high, high.valueAt(0), high.valueAt(1)}), std::vector<int>({real, real, real}));
  }
  rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 0;
}

// A candidate set aside in real terms while the top dog's start is reckoned: at that start it
// stays counted when it would still run then, is off when the search counts it as ended there,
// and is off once (not twice) when the reckoning had counted it as ended already. Put back,
// every space is as it was.
TEST_F(HardPreempt, ACandidateIsCountedAtTheTopDogsStartAsTheSearchSeesItThere) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* low = running(1, b, "low");
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.numberVirtualSpaces = 2;
  rt.currentVirtualSpace = 0;
  auto spaces = [](const UseCount& n) { return std::vector<int>{n, n.valueAt(0), n.valueAt(1)}; };
  const std::vector<int> was = spaces(b->steps_running);
  ASSERT_EQ(was, (std::vector<int>{1, 1, 1}));
  struct Row {
    const char* what;
    int last;              // the search's last interfering space
    bool endedAtTopDog;    // the reckoning counted it as ended there
    std::vector<int> set;  // machine steps (real, v0, v1) while set aside
  } rows[] = {
      {"still runs at the top dog's start", 0, false, {0, 0, 1}},
      {"the search counts it ended there", 1, false, {0, 0, 0}},
      {"the reckoning counted it ended there", 1, true, {0, 0, 0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bool known = false, released = false;
    if (row.endedAtTopDog) {
      // As the reckoning's container does: ended in space 1, its holdings free there.
      hard()->releaseAtTopDogStart(low, known, released);
      rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
      PreemptResourcesTracker::increaseVirtualResourcesBy(low, BF_TERMINATE);
      rt.currentVirtualSpace = 0;
    }
    rt.lastInterferingVirtualSpace = row.last;
    {
      PreemptCandidate cand(low, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
      cand.increaseVirtualResources();
      EXPECT_EQ(spaces(b->steps_running), row.set);
      EXPECT_EQ(spaces(low->user_rec->steps_running)[2], row.set[2]);
      cand.decreaseVirtualResources();
    }
    if (row.endedAtTopDog) {
      EXPECT_EQ(spaces(b->steps_running), (std::vector<int>{1, 1, 0}));
      rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
      PreemptResourcesTracker::decreaseVirtualResourcesBy(low, BF_TERMINATE);
      rt.currentVirtualSpace = 0;
      hard()->takeBackAtTopDogStart(low, known, released);
    }
    EXPECT_EQ(spaces(b->steps_running), was);
    EXPECT_EQ(b->virtuallyPreemptedStepCount, 0);
  }
  rt.lastInterferingVirtualSpace = 0;
}

// A start order encodes the step under the queues' lock, so the query changes a step's wait
// list only under it too; a list that did not change is not written, and the query then takes
// no queues' lock for it.
class HardPreemptQueryLocking : public HardPreempt {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_LOCKING"; }
};

TEST_F(HardPreemptQueryLocking, AQueryChangesAWaitListOnlyUnderTheQueuesLock) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_NE(coll(), nullptr);
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  const char* kAsked = "Update Queues lock requested for virtual int QueryJobs::check_step(Step*)\n";
  const int before = count(kAsked);
  std::vector<std::string> answered;
  c_->lockQueues("test");
  cmStep* parked = h;  // this clang cannot capture a structured binding
  std::thread query([&answered, parked, this] { answered = queriedWaitList(parked); });
  const bool asked = logsMoreThan(kAsked, before);
  // The query waits for the lock: the step's list is not written yet.
  const bool unwritten = h->preemptWaitList.empty();
  c_->unlockQueues("test");
  query.join();
  ASSERT_TRUE(asked) << log();
  EXPECT_TRUE(unwritten);
  EXPECT_EQ(answered, (std::vector<std::string>{"hostA.1.0", "hostA.2.0"}));
  // Asked again with nothing changed: the same answer, and the list is left as it is.
  const int again = count(kAsked);
  EXPECT_EQ(queriedWaitList(h), (std::vector<std::string>{"hostA.1.0", "hostA.2.0"}));
  EXPECT_EQ(count(kAsked), again) << log();
}

// The answer is made from a copy of each job taken under the queues' lock (the negotiation
// thread changes steps under it) and sent without it: while another thread holds the lock the
// query waits and answers nothing.
TEST_F(HardPreemptQueryLocking, AQueryAnswersFromACopyTakenUnderTheQueuesLock) {
  auto [b, l1, l2, h] = parkForTwo();
  const char* kAsked = "Update Queues lock requested for Job* UserCommand::answer_snapshot(";
  const int before = count(kAsked);
  std::atomic<bool> done{false};
  std::vector<std::string> answered;
  cmStep* running = l1;  // this clang cannot capture a structured binding
  c_->lockQueues("test");
  std::thread query([&answered, &done, running, this] {
    answered = queriedWaitList(running);
    done = true;
  });
  const bool asked = logsMoreThan(kAsked, before);
  const bool answeredUnderLock = done;
  c_->unlockQueues("test");
  query.join();
  ASSERT_TRUE(asked) << log();
  EXPECT_FALSE(answeredUnderLock);
  EXPECT_TRUE(done);
  EXPECT_TRUE(answered.empty()) << "a running step waits for nothing";
}

// Machines that leave the server path while a preemption runs: the parked step whose
// preemptions are done is not started, gives its booking back and waits for a later cycle
// with no placement; a suspended step whose machine is gone keeps its machines and resumes on
// them once the machine is back.
TEST_F(HardPreempt, AStartLosesItsPlacementWhenItsMachineLeftAndAResumeKeepsItsMachines) {
  std::vector<std::string> resumes;
  TEST_setResumeOrderSink([&resumes](Machine*, ResumeJobOutboundTransaction* o) {
    resumes.push_back(o->stepId().c_str());
    o->rel_ref("test");
  });
  struct Unsink {
    ~Unsink() { TEST_setResumeOrderSink(nullptr); }
  } unsink;
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_EQ(preempts_.size(), 2u) << log();
  ASSERT_TRUE(coll()->isStarting(h));
  auto serverPath = [](cmMachine* m, bool on) {
    m->lockMachine("test");
    m->set_startd_state(on ? "Idle" : "Drain");
    m->update_serverpath();
    m->unlockMachine("test");
    return m->hasFlag(cmMachine::ON_SERVERPATH) == on;
  };
  cmMachine* cc = machine("hostC");
  EXPECT_EQ(reportPreempted(l1), 1);
  ASSERT_TRUE(serverPath(cc, false));
  EXPECT_EQ(reportPreempted(l2), 1);
  EXPECT_EQ(l2->state(), STATE_PREEMPTED);
  EXPECT_EQ(h->state(), STATE_IDLE) << log();
  EXPECT_FALSE(coll()->isStarting(h));
  EXPECT_EQ(h->run_mach_count, 0);
  EXPECT_EQ(std::count(h->run_mach.begin(), h->run_mach.end(), nullptr), static_cast<long>(h->run_mach.size()))
      << "no machine is assigned";
  EXPECT_EQ(count("BF PR: step " + std::string(h->id().c_str()) +
                  " does not fit after its preemptions; it waits for a later cycle"),
            1)
      << log();
  EXPECT_EQ(b->runClass("high")->used, 0) << "its booking is given back";
  EXPECT_EQ(b->freeStarters(), 1);

  // hostB leaves too: the suspended step on it stays Preempted with its machine.
  ASSERT_TRUE(serverPath(b, false));
  clock_.advance(1);
  cycle();
  EXPECT_EQ(l1->state(), STATE_PREEMPTED) << log();
  EXPECT_EQ(l1->run_mach, std::vector<cmMachine*>{b});
  EXPECT_EQ(count("BF PR: verify_assigned_resources: machine hostB is not on server path"), 1) << log();
  EXPECT_TRUE(resumes.empty());
  ASSERT_TRUE(serverPath(b, true));
  clock_.advance(1);
  cycle();
  EXPECT_EQ(l1->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(l1->run_mach, std::vector<cmMachine*>{b});
  EXPECT_EQ(std::string(l1->preemptingStepId.c_str()), "");
  EXPECT_EQ(resumes, std::vector<std::string>{"hostA.1.0"});
  EXPECT_EQ(l2->state(), STATE_PREEMPTED) << "hostC is still away";
}

// A step the system suspended whose machine another step took meanwhile resumes only by
// preempting that step: it is parked (still Preempted), the other step gets the preempt
// order naming it, and once that step is reported gone the parked one is sent the resume
// order (96), not started anew, with its preemptor cleared. A machine that left the server
// path meanwhile leaves it Preempted with its machines and no order.
struct ResumeByPreemptionCase {
  const char* name;
  const char* rule;
  bool vacate;         // the rule vacates the victim (else suspends it)
  bool machineLeaves;  // hostB leaves the server path before the victim's report
};

class HardPreemptResume : public HardPreempt, public ::testing::WithParamInterface<ResumeByPreemptionCase> {
  std::string rule() const override { return GetParam().rule; }
};

TEST_P(HardPreemptResume, APreemptedStepResumesOnceTheStepOnItsMachineIsPreempted) {
  const ResumeByPreemptionCase& tc = GetParam();
  std::vector<std::string> resumes;
  TEST_setResumeOrderSink([&resumes](Machine*, ResumeJobOutboundTransaction* o) {
    resumes.push_back(o->stepId().c_str());
    o->rel_ref("test");
  });
  struct Unsink {
    ~Unsink() { TEST_setResumeOrderSink(nullptr); }
  } unsink;
  cmMachine* b = onPath("hostB", 1);
  cmStep* h = running(1, b, "high");
  c_->lockQueues("test");
  h->preemptingStepId = "hostA.9.0";
  h->preempt_nohold();
  c_->unlockQueues("test");
  ASSERT_EQ(reportPreempted(h), 1);
  ASSERT_EQ(h->state(), STATE_PREEMPTED);
  cmStep* l = running(2, b, "low");
  ASSERT_EQ(b->freeStarters(), 0) << "the low step took the suspended step's starter";
  preempts_.clear();

  cycle();
  EXPECT_EQ(h->state(), STATE_PREEMPTED) << log();
  ASSERT_NE(coll(), nullptr);
  EXPECT_TRUE(coll()->isStarting(h)) << log();
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.2.0"}));
  if (tc.vacate) {
    EXPECT_EQ(terminates_, (std::vector<std::string>{"hostA.2.0 1"})) << log();
    EXPECT_TRUE(preempts_.empty());
  } else {
    EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.2.0 [hostA.1.0]"})) << log();
    EXPECT_TRUE(terminates_.empty());
  }
  EXPECT_TRUE(resumes.empty()) << "it waits for its victim";

  if (tc.machineLeaves) {
    b->lockMachine("test");
    b->set_startd_state("Drain");
    b->update_serverpath();
    b->unlockMachine("test");
    ASSERT_FALSE(b->hasFlag(cmMachine::ON_SERVERPATH));
  }
  if (tc.vacate) {
    int answer = 99;
    inbound<JobVacatedCommand>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          string id = l->id();
          int dispatch = l->dispatch_time;
          EXPECT_TRUE(out.route(id) && out.route(dispatch));
        },
        [&](NetRecordStream& in) {
          if (!in.route(answer)) answer = 99;
        });
    EXPECT_EQ(l->state(), STATE_IDLE) << log();
  } else {
    EXPECT_EQ(reportPreempted(l), 1);
    EXPECT_EQ(l->state(), STATE_PREEMPTED);
  }
  EXPECT_FALSE(coll()->isStarting(h)) << log();
  EXPECT_EQ(count("BF PR: dispatching resume order for hostA.1.0\n"), 1) << log();
  EXPECT_EQ(count("BF PR: dispatching start order for hostA.1.0\n"), 0) << log();
  EXPECT_EQ(h->run_mach, std::vector<cmMachine*>{b}) << "it keeps its machine";
  if (tc.machineLeaves) {
    EXPECT_EQ(h->state(), STATE_PREEMPTED) << log();
    EXPECT_TRUE(resumes.empty());
    EXPECT_EQ(count("BF PR: WARNING in void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*) - "
                    "some resources of step hostA.1.0 are not available\n"),
              1)
        << log();
    EXPECT_EQ(std::string(h->preemptingStepId.c_str()), "hostA.9.0");
    EXPECT_EQ(b->runClass("high")->used, 0) << "its booking is given back";
    return;
  }
  EXPECT_EQ(h->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(resumes, std::vector<std::string>{"hostA.1.0"});
  EXPECT_EQ(std::string(h->preemptingStepId.c_str()), "");
  EXPECT_EQ(b->runClass("high")->used, 1) << "the resumed step holds its initiator again";
  EXPECT_EQ(b->runClass("low")->used, 0);
  EXPECT_EQ(b->freeStarters(), 0);
}

INSTANTIATE_TEST_SUITE_P(ResumeByPreemption, HardPreemptResume,
                         ::testing::Values(ResumeByPreemptionCase{"Suspended", "ALL:su { low }", false, false},
                                           ResumeByPreemptionCase{"Vacated", "ALL:vc { low }", true, false},
                                           ResumeByPreemptionCase{"MachineGone", "ALL:su { low }", false, true}),
                         [](const ::testing::TestParamInfo<ResumeByPreemptionCase>& i) {
                           return std::string(i.param.name);
                         });

// A step preempted under the backfill scheduler keeps its machine counts until its schedd
// reports it suspended: meanwhile its starter is in use once, and the machine's other starter
// stays free for another step; the report gives its own back.
TEST_F(HardPreempt, APreemptPendingStepHoldsItsStarterOnce) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* l = running(1, b, "low");
  ASSERT_EQ(b->freeStarters(), 1);
  c_->lockQueues("test");
  l->preemptingStepId = "hostA.9.0";
  l->preempt_nohold();
  c_->unlockQueues("test");
  ASSERT_EQ(l->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(b->preempt_count, 1) << "its starter is held by a preempted step";
  EXPECT_EQ(b->runClass("low")->used, 1) << "its initiator is still booked";
  EXPECT_EQ(b->freeStarters(), 1) << "one starter held, one free";
  cmStep* other = idle(2, "low");
  cycle();
  EXPECT_TRUE(started(other)) << log();
  EXPECT_EQ(b->freeStarters(), 0);

  EXPECT_EQ(reportPreempted(l), 1);
  EXPECT_EQ(l->state(), STATE_PREEMPTED);
  EXPECT_EQ(b->preempt_count, 0);
  EXPECT_EQ(b->preempt_booked, 0);
  EXPECT_EQ(b->runClass("low")->used, 1) << "the other step's only";
  EXPECT_EQ(b->freeStarters(), 1) << "the suspended step gave its starter back";
}

// A step still starting or resuming when its preemption is ordered goes on the to-be-preempted
// list: nothing is ordered yet and no other search counts it a candidate; a second order is
// refused as a duplicate. Once its start (JobStarted) or resume (JobResumed) is reported it is
// preempted by the method first ordered, for the parked step, and leaves the list; the parked
// step starts once the preemption is reported done.
struct ToBePreemptedCase {
  const char* name;
  int state;               // the victim's state when its preemption is ordered
  int ruleMethod, method;  // as the search chose them
  int after;               // the victim's state once its start or resume is reported
  const char* order;       // the order then sent: "preempt", or the terminate kind
};

class HardPreemptToBePreempted : public HardPreempt, public ::testing::WithParamInterface<ToBePreemptedCase> {
 protected:
  std::string rule() const override { return "ALL:su { low }"; }
  // The report C of s by its schedd; its answer. withDispatch: the report carries the step's
  // dispatch time after its id.
  template <class C>
  int report(cmStep* s, bool withDispatch = false) {
    int answer = 99;
    inbound<C>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          string id = s->id();
          EXPECT_TRUE(out.route(id));
          int dispatch = s->dispatch_time;
          if (withDispatch) {
            EXPECT_TRUE(out.route(dispatch));
          }
        },
        [&](NetRecordStream& in) {
          if (!in.route(answer)) answer = 99;
        });
    return answer;
  }
  // Whether a search for step counts victim among its candidates.
  bool candidateFor(cmStep* step, cmStep* victim) {
    PreemptSpace space(step);
    space.retrieveResourceContainers();
    for (PreemptCandidate* p : space.candidates)
      if (p->step == victim) return true;
    return false;
  }
};

TEST_P(HardPreemptToBePreempted, AStepStillStartingIsPreemptedOnceItsStartIsReported) {
  const ToBePreemptedCase& k = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmStep* victim = running(1, b, "low");
  c_->lockQueues("test");
  c_->dequeue_step(victim);
  victim->setState(k.state);
  victim->preempt_time = qv_time();
  c_->add_step_queue(victim);
  c_->unlockQueues("test");
  cmStep* parked = idle(2, "high");
  cmStep* another = idle(3, "high");
  ASSERT_TRUE(candidateFor(another, victim)) << "not yet listed, it is a candidate\n" << log();
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, k.ruleMethod, k.method);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  EXPECT_EQ(victim->state(), k.state);
  EXPECT_TRUE(preempts_.empty() && terminates_.empty()) << log();
  EXPECT_TRUE(coll()->findToBePreemptedStep(victim));
  EXPECT_EQ(count("BF PR: add step " + std::string(victim->id().c_str()) + " to the to-be-preempted list\n"), 1);
  EXPECT_EQ(waitList(parked), (std::vector<std::string>{victim->id().c_str()}));
  EXPECT_FALSE(candidateFor(another, victim)) << log();
  coll()->preemptStep(victim, another, k.ruleMethod, k.method);
  EXPECT_EQ(count("BF PR: ERROR tried adding duplicate step " + std::string(victim->id().c_str()) +
                  " to to-be-preempted list\n"),
            1);
  EXPECT_TRUE(preempts_.empty() && terminates_.empty());

  if (k.state == STATE_STARTING)
    EXPECT_EQ(report<JobStartedCommand>(victim, true), 1) << log();
  else
    EXPECT_EQ(report<JobResumedInboundTransaction>(victim), 1) << log();
  EXPECT_EQ(victim->state(), k.after) << log();
  EXPECT_FALSE(coll()->findToBePreemptedStep(victim));
  EXPECT_EQ(victim->preemptingStepId, parked->id()) << "for the step first ordered";
  const std::string vid = victim->id().c_str();
  if (std::string(k.order) == "preempt") {
    EXPECT_EQ(preempts_, (std::vector<std::string>{vid + " [" + parked->id().c_str() + "]"})) << log();
    EXPECT_TRUE(terminates_.empty());
    EXPECT_EQ(reportPreempted(victim), 1) << log();
    EXPECT_TRUE(started(parked)) << log();
  } else {
    EXPECT_TRUE(preempts_.empty());
    EXPECT_EQ(terminates_, (std::vector<std::string>{vid + " " + k.order})) << log();
    EXPECT_TRUE(coll()->isStarting(parked)) << "it waits until the step has left its machine";
  }
  // A start reported again orders nothing more.
  const size_t orders = preempts_.size() + terminates_.size();
  coll()->startSuccessEventHandler(victim);
  EXPECT_EQ(preempts_.size() + terminates_.size(), orders);
}

INSTANTIATE_TEST_SUITE_P(
    HardCollection, HardPreemptToBePreempted,
    ::testing::Values(ToBePreemptedCase{"starting_suspended", STATE_STARTING, PREEMPT_SUSPEND, BF_SUSPEND,
                                        STATE_PREEMPT_PENDING, "preempt"},
                      ToBePreemptedCase{"starting_vacated", STATE_STARTING, PREEMPT_VACATE, BF_TERMINATE,
                                        STATE_VACATE_PENDING, "1"},
                      ToBePreemptedCase{"resuming_suspended", STATE_RESUME_PENDING, PREEMPT_SUSPEND, BF_SUSPEND,
                                        STATE_PREEMPT_PENDING, "preempt"},
                      ToBePreemptedCase{"resuming_removed", STATE_RESUME_PENDING, PREEMPT_REMOVE, BF_TERMINATE,
                                        STATE_REMOVE_PENDING, "0"}),
    [](const ::testing::TestParamInfo<ToBePreemptedCase>& i) { return std::string(i.param.name); });

// A preemption ordered for a step that neither runs nor is starting or resuming (idle, already
// preempted, ending) is only logged: its state stays, no order is sent and it is not listed.
TEST_F(HardPreempt, APreemptionOrderedForAStepNotRunningIsOnlyLogged) {
  cmMachine* b = onPath("hostB", 4);
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  cmStep* parked = idle(2, "high");
  int number = 10;
  for (int state : {STATE_IDLE, STATE_PREEMPTED, STATE_REMOVE_PENDING, STATE_VACATE_PENDING}) {
    SCOPED_TRACE(step_state::name(state));
    cmStep* s = state == STATE_IDLE ? idle(number++, "low") : running(number++, b, "low");
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    coll()->preemptStep(s, parked, PREEMPT_SUSPEND, BF_SUSPEND);
    EXPECT_EQ(count("BF PR: step " + std::string(s->id().c_str()) + " state " + step_state::name(state) +
                    " != R/P/MP/ST so cannot preempt.\n"),
              1)
        << log();
    EXPECT_EQ(s->state(), state);
    EXPECT_FALSE(coll()->findToBePreemptedStep(s));
    EXPECT_EQ(s->preemptingStepId, string());
  }
  EXPECT_TRUE(preempts_.empty() && terminates_.empty()) << log();
}

// A step that leaves its machines while it waits on the to-be-preempted list (rejected here)
// leaves the list: its later start orders nothing.
TEST_F(HardPreempt, AToBePreemptedStepThatEndsLeavesTheList) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* victim = running(1, b, "low");
  refileAs(victim, STATE_STARTING);
  cmStep* parked = idle(2, "high");
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->findToBePreemptedStep(victim)) << log();
  c_->lockQueues("test");
  coll()->terminateSuccessEventHandler(victim);
  c_->unlockQueues("test");
  EXPECT_FALSE(coll()->findToBePreemptedStep(victim));
  EXPECT_EQ(count("BF PR: removeToBePreemptedStep(" + std::string(victim->id().c_str()) +
                  ") found on toBePreempted list; list size - old=1, new=0\n"),
            1)
      << log();
  coll()->startSuccessEventHandler(victim);
  EXPECT_TRUE(preempts_.empty() && terminates_.empty()) << log();
}

// The collection's dump: the parked step with the steps it waits for, and each of them with
// the parked step as its direct preemptor.
TEST_F(HardPreempt, TheCollectionsDumpListsTheParkedStepAndItsPreemptions) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  const std::string before = log();
  coll()->print();
  const std::string dump = log().substr(before.size());
  const std::string hid = h->id().c_str();
  std::vector<std::string> want = {
      "BF PR: StartingSet: \n",      "BF PR: starting step " + hid + " in " + h->stateName() + "\n",
      "BF PR:   direct dep list:\n", "BF PR:     - hostA.1.0\n",
      "BF PR:     - hostA.2.0\n",    "BF PR:   indirect dep list:\n",
      "BF PR: PreemptPendingSet: \n"};
  for (const cmStep* l : {l1, l2}) {
    want.push_back("BF PR:     " + std::string(l->id().c_str()) + " in state " + l->stateName() + "\n");
    want.push_back("BF PR:        Direct preemptor step:   " + hid + "\n");
    want.push_back("BF PR:        Indirect preemptor list:\n");
  }
  size_t at = 0;
  for (const std::string& line : want) {
    const size_t found = dump.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << dump;
    at = found + line.size();
  }
  EXPECT_EQ(l1->state(), STATE_PREEMPT_PENDING) << dump;
  // Once both are reported the step starts and the dump has no entry left.
  EXPECT_EQ(reportPreempted(l1), 1);
  EXPECT_EQ(reportPreempted(l2), 1);
  ASSERT_TRUE(started(h)) << log();
  const std::string later = log();
  coll()->print();
  const std::string empty = log().substr(later.size());
  EXPECT_NE(empty.find("BF PR: StartingSet: \n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("BF PR: PreemptPendingSet: \n"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("BF PR: starting step "), std::string::npos) << empty;
  EXPECT_EQ(empty.find("Direct preemptor step:"), std::string::npos) << empty;
}

// A second parked step needing a preemption already ordered for the first becomes its direct
// preemptor; both keep it listed and it is not ordered again. Once it is reported, the second
// starts on the machine it freed while the first still waits for its other preemption.
TEST_F(HardPreempt, ASecondParkedStepNeedingTheSamePreemptionBecomesItsDirectPreemptor) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  ASSERT_EQ(preempts_.size(), 2u) << log();
  cmStep* h2 = idle(4, "high");
  {
    PreemptCandidate cand(l2, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    coll()->addStartingCMStep(h2, {&cand}, {machine("hostC")});
  }
  EXPECT_EQ(preempts_.size(), 2u) << "a pending preemption is not ordered again\n" << log();
  EXPECT_EQ(l2->preemptingStepId, h->id()) << "the order names the step it was made for";
  EXPECT_TRUE(coll()->isStarting(h2));
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0", "hostA.2.0"}));
  EXPECT_EQ(waitList(h2), (std::vector<std::string>{"hostA.2.0"}));
  const std::string before = log();
  coll()->print();
  const std::string dump = log().substr(before.size());
  const std::string hid = h->id().c_str();
  const std::string h2id = h2->id().c_str();
  const std::vector<std::string> want = {
      "BF PR: starting step " + hid + " in ",
      "BF PR:     - hostA.1.0\n",
      "BF PR:     - hostA.2.0\n",
      "BF PR: starting step " + h2id + " in ",
      "BF PR:     - hostA.2.0\n",
      "BF PR: PreemptPendingSet: \n",
      "BF PR:     hostA.1.0 in state ",
      "BF PR:        Direct preemptor step:   " + hid + "\n",
      "BF PR:     hostA.2.0 in state ",
      "BF PR:        Direct preemptor step:   " + h2id + "\n",
  };
  size_t at = 0;
  for (const std::string& line : want) {
    const size_t found = dump.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << line << dump;
    at = found + line.size();
  }
  EXPECT_EQ(dump.find("BF PR:     hostA.2.0 in state ", at), std::string::npos) << "listed once\n" << dump;

  EXPECT_EQ(reportPreempted(l2), 1);
  EXPECT_TRUE(started(h2)) << log();
  EXPECT_FALSE(coll()->isStarting(h2));
  EXPECT_TRUE(coll()->isStarting(h));
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.1.0"}));
  EXPECT_EQ(h->state(), STATE_IDLE);
}

class HardPreemptVacate : public HardPreempt {
  std::string rule() const override { return "ALL:vc { low }"; }
};

// By vacating: the low step is ordered vacated and the high one starts on its JobVacated.
TEST_F(HardPreemptVacate, AParkedStepStartsWhenTheVacatedStepLeavesItsMachine) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* l = running(1, b, "low");
  cmStep* h = idle(2, "high");
  cycle();
  EXPECT_EQ(l->state(), STATE_VACATE_PENDING) << log();
  EXPECT_EQ(terminates_.size(), 1u);
  EXPECT_EQ(count("BF PR: step preempted hostA.1.0 with state = Vacate Pending"), 1) << log();
  EXPECT_TRUE(coll()->isStarting(h));
  int answer = 99;
  inbound<JobVacatedCommand>(
      0, machine("hostA"),
      [&](NetRecordStream& out) {
        string id = l->id();
        int dispatch = l->dispatch_time;
        EXPECT_TRUE(out.route(id) && out.route(dispatch));
      },
      [&](NetRecordStream& in) {
        if (!in.route(answer)) answer = 99;
      });
  EXPECT_EQ(l->state(), STATE_IDLE) << log();
  EXPECT_TRUE(started(h)) << log();
}

// A top dog of a class the waiting step may preempt does not hold it back: it starts now on
// the machine the top dog was to have, and the top dog's start is reckoned again.
TEST_F(HardPreempt, ATopDogTheStepMayPreemptIsDisplacedAndRecomputed) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  (void)b;
  cmStep* r = idle(1, "high", 1, 100);
  c_->lockQueues("test");
  cc->lockMachine("test");
  c_->assign_step(cc, r, nullptr);
  cc->unlockMachine("test");
  c_->start_step(r);
  c_->unlockQueues("test");
  cmStep* topDog = idle(2, "low", 2);
  cmStep* h = idle(3, "high", 1, 600);
  cycle();
  EXPECT_EQ(topDog->state(), STATE_IDLE);
  EXPECT_EQ(count("BF PR: PREEMPT. TopDog hostA.2.0 preempted by hostA.3.0. Recomputing TopDog start time"), 1)
      << log();
  EXPECT_TRUE(started(h)) << log();
  EXPECT_TRUE(preempts_.empty()) << "nothing running is preempted";
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A step that would still run at the top dog's start is tested there too, and what its search
// counts as preempted has ended by then: the top dog (not preemptable) takes hostB when the low
// step there ends at +100; the high step, running an hour, cannot have hostB at that time, but
// preempting the low step on hostC, which would run to +600, frees hostC now and at the top
// dog's start. It is preempted, the one on hostB keeps running, and once the search is over
// the top dog's reckoning counts the hostC step running again.
TEST_F(HardPreempt, WhatTheSearchCountsPreemptedHasEndedAtTheTopDogsStart) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  const int now = static_cast<int>(qv_time());
  cmStep* l1 = running(1, b, "low");
  cmStep* l2 = running(2, cc, "low");
  l1->expected_end_time = now + 100;
  l2->expected_end_time = now + 600;
  cmStep* topDog = idle(3, "low", 1, 60);
  topDog->preemptable = 0;
  cmStep* h = idle(4, "high", 1, 3600);
  cycle();
  ASSERT_EQ(
      count("BF PR: TopDog = hostA.3.0, now = " + std::to_string(now) + ", future = " + std::to_string(now + 100)), 1)
      << log();
  EXPECT_EQ(count("BF PR: Step hostA.4.0 interferes with top dog."), 1) << log();
  EXPECT_EQ(count("BF PR: PREEMPT. If P_s is preempted, still no solution."), 0) << log();
  EXPECT_EQ(preempts_, (std::vector<std::string>{"hostA.2.0 [hostA.4.0]"})) << log();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  EXPECT_EQ(l1->state(), STATE_RUNNING);
  EXPECT_EQ(topDog->state(), STATE_IDLE);
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
  EXPECT_TRUE(hard()->stillRunsAt(l2, now + 100)) << "the search's counting is taken back";
  EXPECT_FALSE(hard()->stillRunsAt(l1, now + 100));
}

// Three machines with a starter each; a low step runs on hostC and hostD together.
class HardPreemptSpread : public HardPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(1) high(1)\n"
           "hostC: type = machine\n  class = low(1) high(1)\n"
           "hostD: type = machine\n  class = low(1) high(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

// The machines of a step the search counts as preempted are tried first: a high step needing
// two machines, of which only hostB is free, is placed on the two the preemption frees, not on
// hostB and one of them (which would leave the other freed for nothing). Once the search is
// over no machine counts a virtually preempted step.
TEST_F(HardPreemptSpread, TheStepIsPlacedOnTheMachinesItsPreemptionFrees) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmMachine* d = onPath("hostD", 1);
  cmStep* r = idle(1, "low", 2, 600);
  c_->lockQueues("test");
  for (cmMachine* m : {cc, d}) {
    m->lockMachine("test");
    c_->assign_step(m, r, nullptr);
    m->unlockMachine("test");
  }
  c_->start_step(r);
  c_->dequeue_step(r);
  r->setState(STATE_RUNNING);
  c_->add_step_queue(r);
  c_->unlockQueues("test");
  cmStep* h = idle(2, "high", 2);
  cycle();
  EXPECT_EQ(preempts_, std::vector<std::string>{"hostA.1.0 [hostA.2.0]"}) << log();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  auto parkedOn = [&](cmMachine* m) {
    const std::vector<const cmStep*> on = coll()->startingOn(m);
    return std::find(on.begin(), on.end(), h) != on.end();
  };
  EXPECT_FALSE(parkedOn(b)) << log();
  EXPECT_TRUE(parkedOn(cc));
  EXPECT_TRUE(parkedOn(d));
  EXPECT_GE(count("is looking at Machine hostC, master 0, workers 2, virt preempt cnt=1"), 1) << log();
  for (cmMachine* m : {b, cc, d}) EXPECT_EQ(m->virtuallyPreemptedStepCount, 0) << m->name().c_str();
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// An entry kept past STARTING_STEP_WAIT_LIMIT is dropped; its step stays as it is. The
// machines' update interval is longer than the half hour the clock jumps, so the machine monitor
// (on the same clock, on its own thread) does not mark the schedds down meanwhile.
class HardPreemptWaitLimit : public HardPreempt {
  std::string moreConfig() const override { return "MACHINE_UPDATE_INTERVAL = 7200\n" + limit_; }

 protected:
  std::string limit_;
};

TEST_F(HardPreemptWaitLimit, AnEntryOlderThanTheLimitIsDroppedAtTheCycle) {
  cmMachine* b = onPath("hostB", 1);
  running(1, b, "low");
  cmStep* h = idle(2, "high");
  cycle();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  clock_.advance(1800 * 1000);
  coll()->removeStuckStartingCMSteps();
  EXPECT_TRUE(coll()->isStarting(h)) << "1800 s is within the default limit";
  EXPECT_EQ(b->runClass("high")->used, 1) << "the kept entry still books its initiator";
  clock_.advance(1000);
  coll()->removeStuckStartingCMSteps();
  EXPECT_FALSE(coll()->isStarting(h));
  EXPECT_EQ(count("BF PR:   removing stuck starting step hostA.2.0"), 1) << log();
  EXPECT_EQ(h->state(), STATE_IDLE) << log();
  // The dropped entry's virtual assignment is undone: nothing of it stays booked, and the
  // machine's counts are the running step's alone.
  EXPECT_EQ(coll()->bookedOn(h, b), (JobStartPreemptCollection::Booked{}));
  EXPECT_EQ(b->runClass("high")->used, 0);
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_TRUE(coll()->buildPreemptWaitList(h).empty());
  EXPECT_TRUE(queriedWaitList(h).empty());
}

// While it waits, a parked step books on each machine of its placement what the steps it waits
// for do not hold there already: an initiator of its class per task less those the ones of its
// class hold there, a starter slot and its tasks unless one of them holds them, the machine's exclusive use when it
// takes its machines alone and none of them holds it so; on its user's running steps the same.
// Leaving the collection gives every booking back.
struct BookingCase {
  const char* name;
  const char* victimClass;
  const char* victimUser;
  int tasksPerMachine;
  bool placedOnC;  // the placement takes hostC besides hostB
  JobStartPreemptCollection::Booked onB, onC;
  int userSteps;           // booked on the parked step's user
  bool victimOnC = false;  // the victim runs on hostC instead of hostB
  int victimUsage = Step::SHARED, parkedUsage = Step::SHARED;
};

class HardPreemptBooking : public HardPreempt, public ::testing::WithParamInterface<BookingCase> {};

TEST_P(HardPreemptBooking, AParkedStepBooksWhatItsPreemptionsDoNotFree) {
  const BookingCase& k = GetParam();
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* victim = running(1, k.victimOnC ? cc : b, k.victimClass, k.victimUser, k.victimUsage);
  cmStep* parked = idle(2, "high", 1, 60, "alice", [&k](cmStep* s, Node*) { s->nodeUsage = k.parkedUsage; });
  parked->nodes.at(0)->initiatorCount = k.tasksPerMachine;
  const Counts bBefore = counts(b), cBefore = counts(cc);
  const int userBefore = parked->user_rec->steps_running;
  std::vector<cmMachine*> placement{b};
  if (k.placedOnC) placement.push_back(cc);
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, placement);
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  ASSERT_EQ(victim->state(), STATE_PREEMPT_PENDING) << log();
  using Booked = JobStartPreemptCollection::Booked;
  EXPECT_EQ(coll()->bookedOn(parked, b), k.onB);
  EXPECT_EQ(coll()->bookedOn(parked, cc), k.onC);
  auto plus = [](Counts c, const Booked& bk, bool high) {
    c.steps += bk.steps;
    c.tasks += bk.tasks;
    c.exclusive += bk.exclusive;
    if (high) c.high += bk.classUse;
    return c;
  };
  EXPECT_TRUE(counts(b) == plus(bBefore, k.onB, true));
  EXPECT_TRUE(counts(cc) == plus(cBefore, k.onC, true));
  EXPECT_EQ(parked->user_rec->steps_running, userBefore + k.userSteps);
  // The machines' counts add up from the steps holding them and the bookings.
  c_->lockQueues("test");
  EXPECT_FALSE(PreemptResourcesTracker::printAnalysis(*c_)) << log();
  c_->unlockQueues("test");
  // A cycle books it afresh from the same holdings: nothing is booked twice.
  coll()->startStartableCMSteps();
  EXPECT_EQ(coll()->bookedOn(parked, b), k.onB);
  EXPECT_TRUE(counts(b) == plus(bBefore, k.onB, true));
  EXPECT_EQ(parked->user_rec->steps_running, userBefore + k.userSteps);
  coll()->clear();
  EXPECT_FALSE(coll()->isStarting(parked));
  EXPECT_TRUE(counts(b) == bBefore);
  EXPECT_TRUE(counts(cc) == cBefore);
  EXPECT_EQ(parked->user_rec->steps_running, userBefore);
}

INSTANTIATE_TEST_SUITE_P(
    HardBooking, HardPreemptBooking,
    ::testing::Values(
        BookingCase{"another_class_on_its_machine", "low", "alice", 1, false, {1, 0, 0}, {0, 0, 0}, 0},
        BookingCase{"its_own_class_on_its_machine", "high", "alice", 1, false, {0, 0, 0}, {0, 0, 0}, 0},
        BookingCase{"more_tasks_than_the_victim_frees", "low", "alice", 2, false, {2, 0, 1}, {0, 0, 0}, 0},
        BookingCase{"a_machine_nothing_frees", "low", "alice", 1, true, {1, 0, 0}, {1, 1, 1}, 0},
        BookingCase{"a_victim_of_another_user", "low", "bob", 1, false, {1, 0, 0}, {0, 0, 0}, 1},
        BookingCase{"its_users_victim_on_another_machine", "low", "alice", 1, false, {1, 1, 1}, {0, 0, 0}, 0, true},
        BookingCase{"a_step_taking_its_machines_alone",
                    "low",
                    "alice",
                    1,
                    true,
                    {1, 0, 0, 0, 0, 0, 1},
                    {1, 1, 1, 0, 0, 0, 1},
                    0,
                    false,
                    Step::SHARED,
                    Step::NOT_SHARED},
        BookingCase{"alone_where_its_victim_is_alone",
                    "low",
                    "alice",
                    1,
                    false,
                    {1, 0, 0},
                    {0, 0, 0},
                    0,
                    false,
                    Step::NOT_SHARED,
                    Step::NOT_SHARED}),
    [](const ::testing::TestParamInfo<BookingCase>& i) { return std::string(i.param.name); });

// A parked step holds its machine from now on: a START_CLASS rule counts its tasks there as
// it counts those of the steps that run (other may start only while no high task runs).
class HardPreemptStartClass : public HardPreempt {
 protected:
  std::string moreConfig() const override { return "START_CLASS[other] = (high < 1)\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(1) other(2)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

TEST_F(HardPreemptStartClass, AParkedStepCountsForTheRulesOfItsMachine) {
  cmMachine* b = onPath("hostB", 2);
  cmStep* victim = running(1, b, "low");
  cmStep* parked = idle(2, "high");
  cmStep* o = idle(3, "other");
  Hard* h = dynamic_cast<Hard*>(c_->scheduler());
  ASSERT_NE(h, nullptr);
  c_->lockQueues("test");
  EXPECT_EQ(h->checkStartClass(o, b, false), 0) << log();
  c_->unlockQueues("test");
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  c_->lockQueues("test");
  EXPECT_EQ(h->checkStartClass(o, b, false), -1);
  c_->unlockQueues("test");
  EXPECT_EQ(count("Step " + std::string(o->id().c_str()) +
                  " cannot run on machine hostB because of the START_CLASS[other] constraint of 1 for class high. "
                  "Class high tasks running = 1, req = 0.\n"),
            1)
      << log();
  coll()->clear();
  c_->lockQueues("test");
  EXPECT_EQ(h->checkStartClass(o, b, false), 0) << log();
  c_->unlockQueues("test");
}

// A second step cannot take the machine a parked step waits on: once the first of its two
// preemptions is reported, the freed machine is the parked step's, and a step that may preempt
// nothing stays idle; when the second is reported the parked step starts there, and its booking
// is not counted beside its real start.
TEST_F(HardPreempt, AMachineFreedForAParkedStepIsNotTakenByAnother) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  using Booked = JobStartPreemptCollection::Booked;
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{1, 0, 0})) << "the low step still holds the starter";
  ASSERT_EQ(reportPreempted(l1), 1);
  ASSERT_EQ(l1->state(), STATE_PREEMPTED);
  ASSERT_TRUE(coll()->isStarting(h));
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{1, 1, 1})) << log();
  EXPECT_EQ(b->freeStarters(), 0);
  cmStep* other = idle(4, "low");
  cycle();
  EXPECT_EQ(l1->state(), STATE_PREEMPTED) << "it does not resume on the parked step's machine\n" << log();
  EXPECT_EQ(other->state(), STATE_IDLE) << log();
  EXPECT_EQ(other->run_mach_count, 0);
  EXPECT_TRUE(coll()->isStarting(h));
  ASSERT_EQ(reportPreempted(l2), 1);
  EXPECT_TRUE(started(h)) << log();
  EXPECT_EQ(coll()->bookedOn(h, b), (Booked{}));
  EXPECT_EQ(b->runClass("high")->used, 1);
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(b->tasks_running, 1);
  EXPECT_EQ(other->state(), STATE_IDLE);
}

// Running steps as candidates of a search, one row each: a step of a class the rule names is a
// candidate by the rule's method (SUSPEND while it may be suspended, TERMINATE once it is
// ending); the others are skipped with the retrieval's trace line (none for a class no rule
// names, none for a step listed to be preempted once its resume is reported, and none for a
// completing or rejected step, which no longer counts as holding its machine).
TEST_F(HardPreempt, ARunningStepIsACandidateByItsHoldingsFlagsAndState) {
  cmMachine* b = onPath("hostB", 8);
  // A parked step waiting for r, whose preemption vacates it.
  int parkedNumber = 90;
  auto vacatedFor = [this, b, &parkedNumber](cmStep* r) {
    r->setSuspendable(true);
    cmStep* parked = idle(parkedNumber++, "high");
    PreemptCandidate cand(r, PREEMPT_ALL, PREEMPT_VACATE, BF_TERMINATE);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    c_->lockQueues("test");
    coll()->addStartingCMStep(parked, {&cand}, {b});
    c_->unlockQueues("test");
  };
  struct Case {
    const char* name;
    const char* cls;
    std::function<void(cmStep*)> change;
    const char* line;  // the retrieval's trace for it, after "BF PR: " (%s: the step's id)
    int method;        // -1: not a candidate
  };
  const Case cases[] = {
      {"running", "low", [](cmStep* r) { r->setSuspendable(true); }, "  - %s(r,Running) in A rule, using SUSPEND",
       BF_SUSPEND},
      {"no multiprogramming level", "low", [](cmStep* r) { r->mpl_id = -1; },
       "retrieveResourceContainers() skip Running step %s mplID=-1 resourcesPreempted=F", -1},
      {"resources already preempted", "low", [](cmStep* r) { r->resources_released = 1; },
       "retrieveResourceContainers() skip Running step %s mplID=0 resourcesPreempted=T", -1},
      {"not preemptable", "low", [](cmStep* r) { r->preemptable = 0; },
       "retrieveResourceContainers() skip non-preemptable step %s", -1},
      {"bound to a reservation", "low", [](cmStep* r) { r->reservationId = "hostA.r.1"; },
       "retrieveResourceContainers() skip step %s which is bound to a reservation.", -1},
      {"not suspendable under a SUSPEND rule", "low", [](cmStep* r) { r->setSuspendable(false); },
       "retrieveResourceContainers() skip non-suspendable step %s", -1},
      {"being vacated", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_VACATE_PENDING);
       },
       "  - %s(r,Vacate Pending) in A rule, using TERMINATE", BF_TERMINATE},
      {"being vacated for a parked step", "low", vacatedFor,
       "retrieveResourceContainers() skip on preempt list step %s", -1},
      {"completing once ordered preempted for a parked step", "low",
       [vacatedFor](cmStep* r) {
         vacatedFor(r);
         r->setState(STATE_COMPLETE_PENDING);
       },
       nullptr, -1},
      {"rejected once ordered preempted for a parked step", "low",
       [vacatedFor](cmStep* r) {
         vacatedFor(r);
         r->setState(STATE_REJECT_PENDING);
       },
       nullptr, -1},
      {"being removed once ordered preempted for a parked step", "low",
       [vacatedFor](cmStep* r) {
         vacatedFor(r);
         r->setState(STATE_REMOVE_PENDING);
       },
       "retrieveResourceContainers() skip on preempt list step %s", -1},
      {"pending", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_PENDING);
       },
       "  - %s(r,Pending) in A rule, using SUSPEND", BF_SUSPEND},
      {"starting", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_STARTING);
       },
       "  - %s(r,Starting) in A rule, using SUSPEND", BF_SUSPEND},
      {"resuming and listed to be preempted once resumed", "low",
       [this](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_RESUME_PENDING);
         if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
         coll()->preemptStep(r, nullptr, PREEMPT_SUSPEND, BF_SUSPEND);
         EXPECT_TRUE(coll()->findToBePreemptedStep(r));
       },
       nullptr, -1},
      {"already suspended", "low",
       [](cmStep* r) {
         r->setSuspendable(true);
         r->setState(STATE_PREEMPTED);
       },
       "retrieveResourceContainers() skip Preempted step %s", -1},
      {"of a class no rule names", "high", [](cmStep* r) { r->setSuspendable(true); }, nullptr, -1},
  };
  int number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* r = running(number++, b, k.cls);
    ASSERT_EQ(r->mpl_id, 0);
    const int state = r->state();
    k.change(r);
    cmStep* searching = idle(number++, "high");
    const size_t mark = log().size();
    PreemptCandidate* found = nullptr;
    std::string trace;
    {
      PreemptSpace space(searching);
      space.retrieveResourceContainers();
      trace = log().substr(mark);
      for (PreemptCandidate* p : space.candidates)
        if (p->step == r) {
          found = p;
          EXPECT_EQ(p->method, k.method);
        }
      EXPECT_EQ(found != nullptr, k.method >= 0) << trace;
    }
    const std::string rid = r->id().c_str();
    if (k.line != nullptr) {
      std::string line = std::string("BF PR: ") + k.line + "\n";
      line.replace(line.find("%s"), 2, rid);
      EXPECT_NE(trace.find(line), std::string::npos) << line << trace;
    } else {
      EXPECT_EQ(trace.find(rid + "(r,"), std::string::npos) << trace;
      EXPECT_EQ(trace.find("step " + rid), std::string::npos) << trace;
    }
    // Out of the way of the next row.
    if (coll() != nullptr) coll()->clear();
    r->setState(state);
    c_->lockQueues("test");
    c_->release_machines(r);
    c_->unlockQueues("test");
  }
}

// Parked steps as candidates of a search: one of a class the searching step may preempt is a
// starting candidate ending at now plus its limit; the others are skipped as the trace says.
// Counting it gives its booking back, taking it back books it again.
TEST_F(HardPreempt, AParkedStepIsACandidateByItsStateAndRule) {
  cmMachine* b = onPath("hostB", 1);
  cmStep* holder = running(1, b, "high");
  const int now = static_cast<int>(qv_time());
  ResourceAmountTime::get().systemTimeAtVirtualSpace[0] = now;
  struct Case {
    const char* name;
    const char* cls;
    int state;
    int preemptable;
    const char* reservation;
    int64_t limit;
    const char* line;  // the retrieval's trace for it
    int end;           // expected end when listed, else 0
  };
  const Case cases[] = {
      {"idle", "low", STATE_IDLE, 1, "", 300, "(s) is in A rule for current step", now + 300},
      {"a limit past the end of time", "low", STATE_IDLE, 1, "", int64_t{1} << 40, "(s) is in A rule", INT_MAX},
      {"being removed", "low", STATE_REMOVE_PENDING, 1, "", 300, "skip remove-pending step", 0},
      {"not preemptable", "low", STATE_IDLE, 0, "", 300, "skip non-preemptable step", 0},
      {"bound to a reservation", "low", STATE_IDLE, 1, "hostA.r.1", 300, "which is bound to a reservation", 0},
      {"of a class the rule leaves out", "high", STATE_IDLE, 1, "", 300, nullptr, 0},
  };
  int number = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    cmStep* parked = idle(number++, k.cls, 1, k.limit);
    {
      PreemptCandidate cand(holder, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
      if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
      coll()->addStartingCMStep(parked, {&cand}, {b});
    }
    ASSERT_TRUE(coll()->isStarting(parked));
    const JobStartPreemptCollection::Booked booked = coll()->bookedOn(parked, b);
    parked->setState(k.state);
    parked->preemptable = k.preemptable;
    parked->reservationId = k.reservation;
    cmStep* searching = idle(number++, "high");
    const size_t mark = log().size();
    {
      PreemptSpace space(searching);
      space.retrieveResourceContainers();
      const std::string trace = log().substr(mark);
      PreemptCandidate* found = nullptr;
      for (PreemptCandidate* p : space.candidates)
        if (p->step == parked) found = p;
      ASSERT_EQ(found != nullptr, k.end != 0) << trace;
      const std::string pid = parked->id().c_str();
      if (k.line != nullptr) {
        EXPECT_NE(trace.find(k.line), std::string::npos) << trace;
        EXPECT_NE(trace.find(pid), std::string::npos) << trace;
      } else {
        EXPECT_EQ(trace.find(pid), std::string::npos) << trace;
      }
      if (found != nullptr) {
        EXPECT_TRUE(found->starting);
        EXPECT_EQ(found->expectedEnd, k.end);
        const Counts before = counts(b);
        space.setIndex(static_cast<int>(space.candidates.size()) - 1);
        EXPECT_EQ(coll()->bookedOn(parked, b), (JobStartPreemptCollection::Booked{}));
        EXPECT_EQ(counts(b).low, before.low - booked.classUse);
        space.setIndex(-1);
        EXPECT_EQ(coll()->bookedOn(parked, b), booked);
        EXPECT_TRUE(counts(b) == before);
      }
    }
    EXPECT_EQ(PreemptCandidate::outstanding(), 0);
    parked->setState(STATE_IDLE);
    parked->preemptable = 1;
    parked->reservationId = "";
    coll()->clear();
  }
}

// A parked step whose booking is all that keeps the searching step off a machine is dropped
// from the collection, not preempted: no order names it, it stays idle, and the searching step
// starts on the machine at once.
TEST_F(HardPreempt, AParkedCandidateTheSearchNeedsIsCancelledNotPreempted) {
  cmMachine* b = onPath("hostB", 1);
  cmMachine* cc = onPath("hostC", 1);
  cmStep* l2 = running(1, cc, "low");
  cmStep* parked = idle(2, "low", 2);
  {
    PreemptCandidate cand(l2, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    JobStartPreemptCollection::me->scheduler = hard();
    coll()->addStartingCMStep(parked, {&cand}, {b, cc});
  }
  ASSERT_TRUE(coll()->isStarting(parked));
  ASSERT_EQ(coll()->bookedOn(parked, b), (JobStartPreemptCollection::Booked{1, 1, 1}));
  ASSERT_EQ(b->freeStarters(), 0);
  const size_t preempts = preempts_.size(), terminates = terminates_.size();
  cmStep* h = idle(3, "high");
  cycle();
  const std::string pid = parked->id().c_str();
  EXPECT_EQ(count("BF PR:   - " + pid + "(s) is in A rule for current step"), 1) << log();
  EXPECT_EQ(count("BF PR: PREEMPT_STARTING_CMSTEP(" + pid + ")"), 1) << log();
  EXPECT_FALSE(coll()->isStarting(parked));
  EXPECT_EQ(parked->state(), STATE_IDLE);
  EXPECT_EQ(preempts_.size(), preempts) << "nothing is ordered for a parked step\n" << log();
  EXPECT_EQ(terminates_.size(), terminates) << log();
  EXPECT_TRUE(started(h)) << log();
  ASSERT_EQ(h->run_mach_count, 1);
  EXPECT_EQ(h->run_mach[0], b);
  EXPECT_EQ(b->runClass("low")->used, 0) << "the parked step's booking went with it";
  EXPECT_EQ(b->runClass("high")->used, 1);
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(l2->state(), STATE_PREEMPT_PENDING) << "its own preemption goes on";
  EXPECT_EQ(PreemptCandidate::outstanding(), 0);
}

// A parked step that left the idle queue (here held) waits no more: the next cycle drops it
// and gives its booking back, while the steps ordered preempted for it go on.
TEST_F(HardPreempt, AParkedStepHeldWhileItWaitsGivesItsBookingBackAtTheCycle) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  ASSERT_EQ(b->runClass("high")->used, 1) << "the parked step's booked initiator";
  h->setState(STATE_HOLD);
  cycle();
  EXPECT_EQ(count("BF PR: parked step " + std::string(h->id().c_str()) + " is "), 1) << log();
  EXPECT_FALSE(coll()->isStarting(h));
  EXPECT_EQ(coll()->bookedOn(h, b), (JobStartPreemptCollection::Booked{}));
  EXPECT_EQ(b->runClass("high")->used, 0);
  EXPECT_EQ(b->steps_running, 1) << "the low step still holds its machine";
  EXPECT_EQ(l1->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(h->state(), STATE_HOLD);
  // The preemptions ordered for it now belong to no parked step: each one's report files it
  // preempted and leaves nothing behind in the collection, and nothing starts.
  for (cmStep* l : {l1, l2}) {
    EXPECT_FALSE(coll()->findPreemptPendingStep(l));
    EXPECT_EQ(reportPreempted(l), 1);
    EXPECT_EQ(l->state(), STATE_PREEMPTED);
    EXPECT_FALSE(coll()->findPreemptPendingStep(l));
  }
  EXPECT_FALSE(coll()->isStarting(h));
  EXPECT_EQ(h->state(), STATE_HOLD);
  EXPECT_EQ(preempts_.size(), 2u);
  EXPECT_EQ(b->runClass("high")->used, 0);
}

// The machine-count sorter counts a parked candidate by the machines of its placement: a
// parked step placed on two machines covers a two-machine step alone and comes before a
// running step holding one.
TEST_F(HardPreempt, TheMachineCountSorterCountsAParkedCandidatesPlacement) {
  cmMachine* b = onPath("hostB", 2);
  cmMachine* cc = onPath("hostC", 2);
  cmStep* one = running(1, b, "low");
  cmStep* parked = idle(2, "low", 2);
  {
    PreemptCandidate cand(one, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b, cc});
  }
  ASSERT_EQ(coll()->placementSize(parked), 2);
  cmStep* h = idle(3, "high", 2);
  std::vector<PreemptCandidate*> cands{new PreemptCandidate(one, PREEMPT_ALL, PREEMPT_SUSPEND, BF_TERMINATE),
                                       new PreemptCandidate(parked, PREEMPT_ALL, 0)};
  JobSortHeuristic heuristic(h, cands);
  ASSERT_FALSE(heuristic.sorterNames().empty());
  EXPECT_EQ(heuristic.sorterNames().back(), "NumberNodes_Sorter");
  EXPECT_EQ(heuristic.sorterOrders().back(), (std::vector<int>{1, 0}));
  for (PreemptCandidate* p : cands) delete p;
}

// Besides the counts, a parked step books on its placement's machines the CPUs of its task
// instances, its consumable resources and its adapter windows, less what the step it waits for
// holds there: the CPUs of that step's task instances, its amount of each resource, its
// windows (any window of it there covers the parked step's). Counting the parked step as
// preempted in a search gives all of it back and puts it on again; a cycle books it afresh
// without booking twice; leaving the wait gives it back; and its start holds it once.
struct HoldingsCase {
  const char* name;
  int victimMemory;            // ConsumableMemory the running step holds on hostB (0: none asked)
  bool victimCpus;             // it asks module affinity for two CPUs
  bool victimWindow;           // it holds a window of hostB's switch adapter
  int cpus, windows;           // booked for the parked step
  uint64_t memory, cpuAmount;  // ConsumableMemory and ConsumableCpus booked for it
  bool victimParallel;         // a parallel step without adapter requirements: a shared IP use of sn0
};

// hostB with CPUs, consumable resources and a switch adapter.
class HardPreemptEquipped : public HardPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(3) high(1)\n"
           "  resources = ConsumableCpus(8) ConsumableMemory(1000)\n"
           "low: type = class\nhigh: type = class\n";
  }
  // hostB: four CPUs in two modules, a switch adapter of two windows.
  cmMachine* equipped(int starters = 2) {
    cmMachine* b = onPath("hostB", starters);
    b->set_rset_support(0);
    auto* cpus = new cmCpuManager();
    cpus->setAvailableCpus(4);
    EXPECT_EQ(b->insert(QVM_CPU_MANAGER, cpus), 0);
    auto* mcms = new cmMcmManager();
    for (int i = 0; i < 2; ++i) {
      QvMcm* m = cmMcm::allocMcm();
      m->setMcmId(i);
      BitArray set;
      set.set(2 * i);
      set.set(2 * i + 1);
      m->setCpus(set);
      mcms->addMcm(m);
    }
    EXPECT_EQ(b->insert(QVM_MCM_MANAGER, mcms), 0);
    sn0_ = new QvSwitchAdapter("sn0", "switch");
    sn0_->windowIds().setWindows({0, 1});
    b->addAdapter(sn0_);  // the machine's list holds the only reference
    return b;
  }
  static std::function<void(cmStep*, Node*)> asking(int memory, bool cpus, bool window) {
    return [=](cmStep* s, Node* n) {
      auto* t = new Task();
      if (memory > 0) t->addResourceReq("ConsumableMemory", memory);
      if (cpus) {
        t->addResourceReq("ConsumableCpus", 2);
        s->stepVars().rset = "rset_mcm_affinity";
        s->stepVars().setRare().mcmOptions = "mcm_mem_req";
      }
      n->tasks.append(t);
      if (window) {
        auto* r = new AdapterReq();
        r->network = "switch";
        r->usage = AdapterReq::US;
        s->adapterReqs.append(r);
      }
    };
  }
  // A low step running on m, booked as a cycle's placement books it (resources, CPUs, windows).
  cmStep* placed(int number, cmMachine* m, const std::function<void(cmStep*, Node*)>& more) {
    cmStep* s = idle(number, "low", 1, 600, "alice", more);
    c_->lockQueues("test");
    m->lockMachine("test");
    std::vector<cmMachine*> touched;
    c_->assign_step(m, s, &touched);
    m->unlockMachine("test");
    c_->start_step(s);
    c_->dequeue_step(s);
    s->setState(STATE_RUNNING);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  struct Held {
    int cpus, windows;
    uint64_t memory, cpuAmount;
    bool operator==(const Held& o) const {
      return cpus == o.cpus && windows == o.windows && memory == o.memory && cpuAmount == o.cpuAmount;
    }
  };
  // What is taken on b: CPUs of the CPU manager, windows of sn0, the two resources.
  Held taken(cmMachine* b) {
    Held h{0, 0, 0, 0};
    const BitArray used = static_cast<CpuManager*>(b->cpuManager())->usedCpusBArray().real();
    for (int i = 0; i < used.length(); i++) h.cpus += used.test(i) != 0;
    h.windows = 2 - sn0_->freeWindows(QvAdapter::NOW, 0);
    h.memory = b->resources().find("ConsumableMemory")->usedNow(0);
    h.cpuAmount = b->resources().find("ConsumableCpus")->usedNow(0);
    return h;
  }
  QvSwitchAdapter* sn0_ = nullptr;
};

class HardPreemptHoldings : public HardPreemptEquipped, public ::testing::WithParamInterface<HoldingsCase> {};

TEST_P(HardPreemptHoldings, AParkedStepBooksTheCpusResourcesAndWindowsItsPreemptionDoesNotFree) {
  const HoldingsCase& k = GetParam();
  cmMachine* b = equipped();
  // The switch adapter is also the machine's IP interface.
  if (k.victimParallel) sn0_->setInterface("hostB", "10.0.0.2");
  const auto victimShape = asking(k.victimMemory, k.victimCpus, k.victimWindow);
  cmStep* victim = placed(1, b, [&](cmStep* s, Node* n) {
    victimShape(s, n);
    if (k.victimParallel) s->type = Step::PARALLEL;
  });
  ASSERT_EQ(cpus_booked_on(victim, b), k.victimCpus ? 1 : 0) << log();
  ASSERT_EQ(adapter_windows_on(victim, b), k.victimWindow || k.victimParallel ? 1 : 0) << log();
  cmStep* parked = idle(2, "high", 1, 60, "alice", asking(300, true, true));
  const Held before = taken(b);
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  const JobStartPreemptCollection::Booked bk = coll()->bookedOn(parked, b);
  EXPECT_EQ(bk.cpus, k.cpus) << log();
  EXPECT_EQ(bk.windows, k.windows) << log();
  EXPECT_EQ(bk.resources, k.memory + k.cpuAmount) << log();
  const Held booked{before.cpus + 2 * k.cpus, before.windows + k.windows, before.memory + k.memory,
                    before.cpuAmount + k.cpuAmount};
  EXPECT_TRUE(taken(b) == booked) << log();
  EXPECT_EQ(cpus_booked_on(parked, b), k.cpus);
  EXPECT_EQ(adapter_windows_on(parked, b), k.windows);
  // The machine's adapter use adds up from the steps holding it and the booking.
  c_->lockQueues("test");
  EXPECT_FALSE(PreemptResourcesTracker::printAnalysis(*c_)) << log();
  c_->unlockQueues("test");
  {
    // Counted as ended at a later space's moment, its booked memory and windows are free
    // there, and taken again with it.
    QvResource* memory = b->resources().find("ConsumableMemory");
    ResourceAmountTime::get().numberVirtualSpaces = 2;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 0);
    VirtualSpaceScope later(1, 1);
    coll()->virtualBooking(parked, true);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), before.memory);
    EXPECT_EQ(memory->usedAt(0).valueAt(0), booked.memory);
    EXPECT_EQ(sn0_->freeWindows(QvAdapter::FUTURE, 0), 2 - before.windows);
    coll()->virtualBooking(parked, false);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), booked.memory);
    EXPECT_EQ(sn0_->freeWindows(QvAdapter::FUTURE, 0), 2 - booked.windows);
  }
  {
    // A search judging now only that counts it as preempted gives its memory back now and
    // keeps it at the top dog's start, once; its end puts it back as it was.
    QvResource* memory = b->resources().find("ConsumableMemory");
    VirtualSpaceScope nowOnly(0, 0);
    PreemptCandidate cand(parked, PREEMPT_ALL, 0);
    cand.increaseVirtualResources();
    EXPECT_EQ(memory->usedAt(0).valueAt(0), before.memory);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), booked.memory);
    cand.decreaseVirtualResources();
    EXPECT_EQ(memory->usedAt(0).valueAt(0), booked.memory);
    EXPECT_EQ(memory->usedAt(0).valueAt(1), booked.memory);
  }
  ResourceAmountTime::get().numberVirtualSpaces = 1;
  {
    // Counted as preempted in a search, it gives everything back; the search's end puts it on.
    PreemptCandidate cand(parked, PREEMPT_ALL, 0);
    cand.increaseVirtualResources();
    EXPECT_TRUE(taken(b) == before) << log();
    cand.decreaseVirtualResources();
    EXPECT_TRUE(taken(b) == booked) << log();
  }
  coll()->startStartableCMSteps();
  EXPECT_TRUE(coll()->bookedOn(parked, b) == bk);
  EXPECT_TRUE(taken(b) == booked) << "booked afresh, not twice\n" << log();
  coll()->clear();
  EXPECT_TRUE(taken(b) == before) << log();
  EXPECT_EQ(cpus_booked_on(parked, b), 0);
  EXPECT_EQ(adapter_windows_on(parked, b), 0);
  EXPECT_EQ(b->resources().find("ConsumableMemory")->stepUsage(parked->id(), 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    HardBooking, HardPreemptHoldings,
    ::testing::Values(HoldingsCase{"a_victim_holding_none_of_them", 0, false, false, 1, 1, 300, 2, false},
                      HoldingsCase{"a_victim_holding_all_of_them", 300, true, true, 0, 0, 0, 0, false},
                      HoldingsCase{"a_victim_holding_less_memory", 100, false, false, 1, 1, 200, 2, false},
                      HoldingsCase{"a_victim_holding_more_memory", 500, false, true, 1, 0, 0, 2, false},
                      HoldingsCase{"a_victim_holding_the_cpus_only", 0, true, false, 0, 1, 300, 0, false},
                      HoldingsCase{"a_victim_holding_a_shared_ip_use_only", 0, false, false, 1, 1, 300, 2, true}),
    [](const ::testing::TestParamInfo<HoldingsCase>& i) { return std::string(i.param.name); });

// What a parked step books is not another step's: a low step asking more ConsumableMemory than
// is left beside the parked step's 300 stays idle through a cycle (one asking what is left is
// placed), and once the preemption is reported the parked step starts holding its memory, CPUs
// and window once, not its booking besides.
struct HeldForParkedCase {
  const char* name;
  int otherMemory;
  bool otherPlaced;
};

class HardPreemptHeldForParked : public HardPreemptEquipped, public ::testing::WithParamInterface<HeldForParkedCase> {};

TEST_P(HardPreemptHeldForParked, AnotherStepCannotTakeWhatAParkedStepBooked) {
  const HeldForParkedCase& k = GetParam();
  cmMachine* b = equipped(4);
  cmStep* victim = placed(1, b, asking(0, false, false));
  cmStep* parked = idle(2, "high", 1, 60, "alice", asking(300, true, true));
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  cmStep* other = idle(3, "low", 1, 60, "bob", asking(k.otherMemory, false, false));
  cycle();
  EXPECT_EQ(other->run_mach_count > 0, k.otherPlaced) << log();
  EXPECT_TRUE(coll()->isStarting(parked)) << log();
  ASSERT_EQ(reportPreempted(victim), 1) << log();
  ASSERT_TRUE(started(parked)) << log();
  QvResource* memory = b->resources().find("ConsumableMemory");
  EXPECT_EQ(memory->stepUsage(parked->id(), 0), 300u) << log();
  EXPECT_EQ(memory->usedNow(0), 300u + (k.otherPlaced ? static_cast<uint64_t>(k.otherMemory) : 0u)) << log();
  EXPECT_EQ(cpus_booked_on(parked, b), 1) << log();
  EXPECT_EQ(adapter_windows_on(parked, b), 1) << log();
  EXPECT_TRUE(coll()->bookedOn(parked, b) == JobStartPreemptCollection::Booked{});
}

INSTANTIATE_TEST_SUITE_P(HardBooking, HardPreemptHeldForParked,
                         ::testing::Values(HeldForParkedCase{"what_is_left_is_taken", 700, true},
                                           HeldForParkedCase{"more_than_is_left_waits", 800, false}),
                         [](const ::testing::TestParamInfo<HeldForParkedCase>& i) {
                           return std::string(i.param.name);
                         });

// A parked step holds its placement's CPUs at every later time it still holds the machine
// (until now plus its limit), also those it takes over from the step it waits for, which gives
// them up with it: a step placed by its host list or its task geometry, waiting for hostB's
// CPUs (two modules of two CPUs, one taken by the victim ending at now + 600, one by a step
// ending at now + 1200), reckons its top dog's start at the parked step's end when one is
// parked (as a step placed by nodes does), else at the victim's end.
struct ParkedCpusLaterCase {
  const char* name;
  bool geometry;    // placed by a task geometry, else by a host list
  bool parked;      // a high step is parked waiting for the victim
  bool victimCpus;  // the victim holds a module (else the parked step books one of its own)
  int startsAfter;  // the top dog's start, seconds from now
};

class HardPreemptParkedCpusLater : public HardPreemptEquipped,
                                   public ::testing::WithParamInterface<ParkedCpusLaterCase> {};

TEST_P(HardPreemptParkedCpusLater, AParkedStepsCpusAreNotFreeAtLaterTimes) {
  const ParkedCpusLaterCase& k = GetParam();
  cmMachine* b = equipped(4);
  cmStep* victim = placed(1, b, asking(0, k.victimCpus, false));
  cmStep* other = placed(2, b, [](cmStep* s, Node* n) {
    s->stepVars().wallClockLimit.setHard(1200);
    s->stepVars().wallClockLimit.setSoft(1200);
    asking(0, true, false)(s, n);
  });
  ASSERT_EQ(cpus_booked_on(other, b), 1) << log();
  ASSERT_EQ(victim->expected_end_time, static_cast<int>(now_) + 600);
  ASSERT_EQ(other->expected_end_time, static_cast<int>(now_) + 1200);
  if (k.parked) {
    cmStep* parked = idle(3, "high", 1, 60, "alice", asking(0, true, false));
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
    ASSERT_TRUE(coll()->isStarting(parked)) << log();
    ASSERT_EQ(coll()->bookedOn(parked, b).cpus, k.victimCpus ? 0 : 1) << log();
  }
  cmStep* waiting = idle(4, "low", 1, 60, "bob", [&k](cmStep* s, Node* n) {
    asking(0, true, false)(s, n);
    if (k.geometry)
      s->taskGeometry = "{(0)}";
    else
      s->host_list.push_back("hostB");
  });
  cycle();
  EXPECT_EQ(waiting->state(), STATE_IDLE) << log();
  const std::string line = "BF PR: TopDog = " + std::string(waiting->id().c_str()) + ", now = " + std::to_string(now_) +
                           ", future = " + std::to_string(now_ + k.startsAfter) + "\n";
  EXPECT_NE(log().find(line), std::string::npos) << line << log();
}

INSTANTIATE_TEST_SUITE_P(
    HardBooking, HardPreemptParkedCpusLater,
    ::testing::Values(ParkedCpusLaterCase{"host_list_victims_cpus_taken_over", false, true, true, 60},
                      ParkedCpusLaterCase{"host_list_own_cpus_booked", false, true, false, 60},
                      ParkedCpusLaterCase{"host_list_nothing_parked", false, false, true, 600},
                      ParkedCpusLaterCase{"geometry_victims_cpus_taken_over", true, true, true, 60},
                      ParkedCpusLaterCase{"geometry_own_cpus_booked", true, true, false, 60},
                      ParkedCpusLaterCase{"geometry_nothing_parked", true, false, true, 600}),
    [](const ::testing::TestParamInfo<ParkedCpusLaterCase>& i) { return std::string(i.param.name); });

// hostB of four CPUs in two modules, a step without CPUs running there and a parked step (job
// 3) waiting for it that booked two CPUs of its own (0-1, module 0); two virtual spaces, space
// 1 as space 0.
class HardPreemptParkedOwnCpus : public HardPreemptEquipped {
 protected:
  void park() {
    b_ = equipped(4);
    cmStep* victim = placed(1, b_, asking(0, false, false));
    parked_ = idle(3, "high", 1, 60, "alice", asking(0, true, false));
    cand_ = std::make_unique<PreemptCandidate>(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked_, {cand_.get()}, {b_});
    ASSERT_EQ(coll()->bookedOn(parked_, b_).cpus, 1) << log();
    ASSERT_EQ(used(-1), "0-1");
    ResourceAmountTime::get().numberVirtualSpaces = 2;
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c_, 1);
  }
  // The CPUs in use on hostB in a space (-1: for real).
  BitArray usedSet(int space) const {
    const auto& set = static_cast<CpuManager*>(b_->cpuManager())->usedCpusBArray();
    return space < 0 ? set.real() : set.spaceValue(space);
  }
  std::string used(int space) const { return string(usedSet(space)).c_str(); }
  const QvMcm* module() const { return static_cast<McmManager*>(b_->mcmManager())->getMCM(0); }
  cmMachine* b_ = nullptr;
  cmStep* parked_ = nullptr;
  std::unique_ptr<PreemptCandidate> cand_;
};

// A parked step counted as ended in a space (its entry in the top dog's reckoning) gives up
// there the CPUs and the module it booked for its own tasks, and takes them back with the rest.
TEST_F(HardPreemptParkedOwnCpus, CountedAsEndedItGivesUpItsCpusAndModuleThere) {
  ASSERT_NO_FATAL_FAILURE(park());
  {
    VirtualSpaceScope atStart(1, 1);
    coll()->virtualBooking(parked_, true);
    EXPECT_EQ(used(0), "0-1");
    EXPECT_EQ(used(1), "");
    EXPECT_EQ(module()->tasksRunning().valueAt(0), 1);
    EXPECT_EQ(module()->tasksRunning().valueAt(1), 0);
    coll()->virtualBooking(parked_, false);
  }
  EXPECT_EQ(used(1), "0-1");
  EXPECT_EQ(module()->tasksRunning().valueAt(1), 1);
}

// A search that counts a parked step as preempted gives its booking back for real and books it
// again: once it is taken back, the step holds its CPUs at the top dog's start as it does now.
TEST_F(HardPreemptParkedOwnCpus, ASearchOverItLeavesItItsCpusAtTheTopDogsStart) {
  ASSERT_NO_FATAL_FAILURE(park());
  ResourceAmountTime::get().systemTimeAtVirtualSpace[1] = now_ + 1000;
  {
    // A search for a step that ends before the top dog's start: the parked step still holds
    // its machines then.
    PreemptCandidate starting(parked_, PREEMPT_ALL, static_cast<int>(now_) + 60);
    VirtualSpaceScope window(0, 0);
    c_->lockQueues("test");
    starting.increaseVirtualResources();
    starting.decreaseVirtualResources();
    c_->unlockQueues("test");
  }
  EXPECT_EQ(coll()->bookedOn(parked_, b_).cpus, 1) << log();
  EXPECT_EQ(usedSet(-1).ones(), 2) << used(-1);  // booked afresh
  EXPECT_EQ(used(0), used(-1));
  EXPECT_EQ(used(1), used(-1));
}

// What a suspended step gives back and keeps: its CPUs and counts always, the consumable
// resources the configuration marks preemptable, and its adapter windows unless
// PREEMPTION_SUPPORT is NO_ADAPTER. Its resume (the cycle resumes it on its own machine) takes
// back what it gave, its window the same one its tasks hold.
struct SuspendCase {
  const char* name;
  const char* support;
  bool preemptableMemory;  // ConsumableMemory is marked preemptable on hostB
  int windowsSuspended;    // sn0 windows taken while it is suspended
  uint64_t memorySuspended;
};

class HardPreemptSuspendHoldings : public HardPreemptEquipped, public ::testing::WithParamInterface<SuspendCase> {
 protected:
  std::string preemptSupport() const override { return GetParam().support; }
  void SetUp() override {
    HardPreemptEquipped::SetUp();
    TEST_setResumeOrderSink([this](Machine*, ResumeJobOutboundTransaction* o) {
      resumes_++;
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setResumeOrderSink(nullptr);
    HardPreemptEquipped::TearDown();
  }
  // The step suspended as a preemption search's SUSPEND orders it, and reported so.
  void suspend(cmStep* s) {
    c_->lockQueues("test");
    s->preemptingStepId = "hostA.9.0";
    s->preempt_nohold();
    c_->unlockQueues("test");
    ASSERT_EQ(reportPreempted(s), 1) << log();
    ASSERT_EQ(s->state(), STATE_PREEMPTED) << log();
  }
  bool analysisClean() {
    c_->lockQueues("test");
    const bool mismatch = PreemptResourcesTracker::printAnalysis(*c_);
    c_->unlockQueues("test");
    return !mismatch;
  }
  int resumes_ = 0;
};

TEST_P(HardPreemptSuspendHoldings, WhatASuspendedStepGivesBackItsResumeTakesAgain) {
  const SuspendCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  // A step holding window 0 while the victim is placed, so the victim's is window 1.
  cmStep* filler = placed(2, b, asking(0, false, true));
  cmStep* victim = placed(1, b, asking(300, false, true));
  ASSERT_EQ(sn0_->windowIds().takenList(), (std::vector<int>{0, 1})) << log();
  ASSERT_EQ(adapter_windows_on(victim, b), 1) << log();
  const Status* st = victim->machineStatus("hostB");
  ASSERT_NE(st, nullptr);
  const std::vector<string> records = st->windowUsages();
  ASSERT_FALSE(records.empty()) << "its window is recorded for its switch table";
  c_->lockQueues("test");
  c_->release_machines(filler);
  c_->unlockQueues("test");
  ASSERT_EQ(sn0_->windowIds().takenList(), (std::vector<int>{1})) << log();
  ASSERT_EQ(memory->usedNow(0), 300u);

  suspend(victim);
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), k.windowsSuspended) << log();
  EXPECT_EQ(adapter_windows_on(victim, b), k.windowsSuspended);
  EXPECT_EQ(memory->usedNow(0), k.memorySuspended) << log();
  EXPECT_EQ(memory->stepUsage(victim->id(), 0), k.memorySuspended);
  EXPECT_TRUE(analysisClean()) << "a given-back window is not counted as held\n" << log();

  cycle();
  ASSERT_EQ(victim->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(resumes_, 1);
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), 1) << log();
  EXPECT_EQ(adapter_windows_on(victim, b), 1) << log();
  EXPECT_EQ(sn0_->windowIds().takenList(), (std::vector<int>{1})) << "the window its tasks hold";
  EXPECT_EQ(st->windowUsages(), records);
  EXPECT_EQ(memory->usedNow(0), 300u) << log();
  EXPECT_EQ(memory->stepUsage(victim->id(), 0), 300u);
  EXPECT_TRUE(victim->preempted_holdings.empty());
  EXPECT_TRUE(analysisClean()) << log();
  // Its end gives everything back once.
  c_->lockQueues("test");
  c_->release_machines(victim);
  c_->unlockQueues("test");
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), 0) << log();
  EXPECT_EQ(memory->usedNow(0), 0u);
}

// A step a restarted negotiator re-learns as preempted is booked as its preemption left it:
// what the suspension gives back is not held, and its resume takes it.
TEST_P(HardPreemptSuspendHoldings, ARelearnedSuspendedStepHoldsWhatItsSuspensionKeeps) {
  const SuspendCase& k = GetParam();
  cmMachine* b = equipped();
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  if (k.preemptableMemory) memory->setKind(QvResource::PREEMPTABLE);
  cmStep* s = step(1, STATE_PREEMPTED, {}, [](cmJob*, cmStep* st) {
    st->stepVars().jobClass = "low";
    st->stepVars().wallClockLimit.setHard(600);
    st->stepVars().wallClockLimit.setSoft(600);
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    n->addMachine("hostB");
    st->nodes.append(n);
    asking(300, false, true)(st, n);
    st->preemptingStepId = "Qorvane";
  });
  ASSERT_EQ(s->run_mach_count, 1) << log();
  ASSERT_EQ(s->resources_released, 1) << log();
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), k.windowsSuspended) << log();
  EXPECT_EQ(adapter_windows_on(s, b), k.windowsSuspended) << log();
  EXPECT_EQ(memory->usedNow(0), k.memorySuspended) << log();
  EXPECT_TRUE(analysisClean()) << log();

  cycle();
  ASSERT_EQ(s->state(), STATE_RESUME_PENDING) << log();
  EXPECT_EQ(adapter_windows_on(s, b), 1) << log();
  EXPECT_EQ(2 - sn0_->freeWindows(QvAdapter::NOW, 0), 1) << log();
  EXPECT_EQ(memory->usedNow(0), 300u) << log();
  EXPECT_EQ(memory->stepUsage(s->id(), 0), 300u);
  EXPECT_TRUE(analysisClean()) << log();
}

INSTANTIATE_TEST_SUITE_P(HardSuspend, HardPreemptSuspendHoldings,
                         ::testing::Values(SuspendCase{"full_preemptable_memory", "FULL", true, 0, 0},
                                           SuspendCase{"full_memory_not_preemptable", "FULL", false, 0, 300},
                                           SuspendCase{"no_adapter_preemptable_memory", "NO_ADAPTER", true, 1, 0},
                                           SuspendCase{"no_adapter_memory_not_preemptable", "NO_ADAPTER", false, 1,
                                                       300}),
                         [](const ::testing::TestParamInfo<SuspendCase>& i) { return std::string(i.param.name); });

// A parked step waiting for a suspension that frees the memory and the one window it needs
// starts holding them in full once the suspension is reported. Under NO_ADAPTER the suspended
// step keeps its window: the parked step does not fit and waits, though the memory is free.
struct ParkedSuspendCase {
  const char* name;
  const char* support;
  bool starts;
};

class HardPreemptParkedSuspend : public HardPreemptEquipped, public ::testing::WithParamInterface<ParkedSuspendCase> {
 protected:
  std::string preemptSupport() const override { return GetParam().support; }
};

TEST_P(HardPreemptParkedSuspend, AParkedStepBooksWhatTheSuspensionGaveBack) {
  const ParkedSuspendCase& k = GetParam();
  cmMachine* b = equipped(4);
  sn0_->windowIds().setWindows({0});  // one window: the victim's
  QvResource* memory = b->resources().find("ConsumableMemory");
  ASSERT_NE(memory, nullptr);
  memory->setKind(QvResource::PREEMPTABLE);
  cmStep* victim = placed(1, b, asking(800, false, true));
  ASSERT_EQ(adapter_windows_on(victim, b), 1) << log();
  cmStep* parked = idle(2, "high", 1, 60, "alice", asking(300, false, true));
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, PREEMPT_SUSPEND, BF_SUSPEND);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  c_->lockQueues("test");
  victim->preemptingStepId = parked->id();
  victim->preempt_nohold();
  c_->unlockQueues("test");
  ASSERT_EQ(reportPreempted(victim), 1) << log();
  ASSERT_EQ(victim->state(), STATE_PREEMPTED) << log();
  EXPECT_EQ(memory->stepUsage(victim->id(), 0), 0u) << log();
  ASSERT_EQ(started(parked), k.starts) << log();
  const std::string sid = parked->id().c_str();
  EXPECT_EQ(adapter_windows_on(victim, b), k.starts ? 0 : 1) << log();
  if (k.starts) {
    EXPECT_EQ(memory->stepUsage(parked->id(), 0), 300u) << log();
    EXPECT_EQ(memory->usedNow(0), 300u) << log();
    EXPECT_EQ(adapter_windows_on(parked, b), 1) << log();
    EXPECT_EQ(count("Consumable resources of step " + sid + " no longer fit"), 0) << log();
    EXPECT_EQ(count(" of step " + sid + " is not booked on machine hostB"), 0) << log();
  } else {
    EXPECT_GE(count("BF PR: step " + sid + " does not fit after its preemptions"), 1) << log();
    EXPECT_EQ(adapter_windows_on(parked, b), 0) << log();
  }
}

INSTANTIATE_TEST_SUITE_P(HardSuspend, HardPreemptParkedSuspend,
                         ::testing::Values(ParkedSuspendCase{"full", "FULL", true},
                                           ParkedSuspendCase{"no_adapter", "NO_ADAPTER", false}),
                         [](const ::testing::TestParamInfo<ParkedSuspendCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

namespace {

// A parked step holds its machine from now to now plus its limit, and the step it waits for
// gives its machine up with it: a later step that needs the machine becomes the top dog at the
// parked step's end, placed by nodes or by its own selection alike.
class HardPreemptParkedEnd : public HardPreempt, public ::testing::WithParamInterface<bool> {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(2) high(1) other(1)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

TEST_P(HardPreemptParkedEnd, ALaterStepStartsWhenTheParkedStepEnds) {
  const bool hostList = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmStep* victim = running(1, b, "low");  // until now + 600
  cmStep* parked = idle(2, "high");       // 60 s
  parkBehind(parked, victim, {b});
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  cmStep* t = idle(3, "other", 1, 60, "alice", [hostList](cmStep* s, Node*) {
    if (hostList) s->host_list = {"hostB"};
  });
  cycle();
  EXPECT_FALSE(started(t)) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(t->id().c_str()) + ", now = " + std::to_string(now_) +
                  ", future = " + std::to_string(now_ + 60) + "\n"),
            1)
      << log();
}

INSTANTIATE_TEST_SUITE_P(Placed, HardPreemptParkedEnd, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "host_list" : "by_nodes"; });

}  // namespace

namespace {

// A top dog placed in blocks counts, at each later time its reckoning tries, the starters of
// the steps still running then and of the parked steps still holding the machine then, once
// each: hostB (four starters) runs a low step that a parked high step of two tasks waits for,
// both gone at the parked step's end (+60); hostC has two starters. Six tasks in blocks of two
// fit only then, with two blocks on hostB.
class HardPreemptParkedBlocks : public HardPreempt {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(4) high(4) other(4)\n"
           "hostC: type = machine\n  class = low(2) high(2) other(2)\n"
           "low: type = class\nhigh: type = class\nother: type = class\n";
  }
};

TEST_F(HardPreemptParkedBlocks, ABlockingTopDogStartsWhenTheParkedStepEnds) {
  cmMachine* b = onPath("hostB", 4);
  onPath("hostC", 2);
  cmStep* victim = running(1, b, "low");
  cmStep* parked = idle(2, "high", 1, 60, "alice", [](cmStep*, Node* n) { n->initiatorCount = 2; });
  parkBehind(parked, victim, {b});
  ASSERT_TRUE(coll()->isStarting(parked)) << log();
  cmStep* t = idle(3, "other", 1, 60, "alice", [](cmStep* s, Node*) {
    s->stepVars().blocking = 2;
    s->stepVars().blockingFactor = 2;
    s->stepVars().blockingTasks = 6;
  });
  cycle();
  EXPECT_FALSE(started(t)) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(t->id().c_str()) + ", now = " + std::to_string(now_) +
                  ", future = " + std::to_string(now_ + 60) + "\n"),
            1)
      << log();
  EXPECT_EQ(hard()->topDogBooking().at(b), 4);
}

// A task geometry's row of four tasks waits for the same end: hostB has two starters free
// now, hostC two in all. Without the parked step it waits for the victim's own end.
class HardPreemptParkedGeometry : public HardPreemptParkedBlocks, public ::testing::WithParamInterface<bool> {};

TEST_P(HardPreemptParkedGeometry, ARowOfFourTasksWaitsForFourFreeStarters) {
  const bool parking = GetParam();
  cmMachine* b = onPath("hostB", 4);
  onPath("hostC", 2);
  cmStep* victim = running(1, b, "low");  // until now + 600
  if (parking) {
    cmStep* parked = idle(2, "high", 1, 60, "alice", [](cmStep*, Node* n) { n->initiatorCount = 2; });
    parkBehind(parked, victim, {b});
  }
  cmStep* t = idle(3, "other", 1, 60, "alice", [](cmStep* s, Node*) { s->taskGeometry = "{(0,1,2,3) (4,5)}"; });
  cycle();
  EXPECT_FALSE(started(t)) << log();
  EXPECT_EQ(count("BF PR: TopDog = " + std::string(t->id().c_str()) + ", now = " + std::to_string(now_) +
                  ", future = " + std::to_string(now_ + (parking ? 60 : 600)) + "\n"),
            1)
      << log();
}

INSTANTIATE_TEST_SUITE_P(Parked, HardPreemptParkedGeometry, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "parked" : "running_only"; });

}  // namespace

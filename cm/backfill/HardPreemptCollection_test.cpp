// Preemption by class rule under the backfill scheduler, the collection that parks the preempting
// step until the reports come back: when a parked step starts or resumes, the to-be-preempted
// list, the wait list the job query answers, the collection's dump, and the entries it drops.
#include "cm/backfill/testing/HardPreemptFixture.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/model/StepState.h"

namespace {

using hard_preempt_test::HardPreempt;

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

}  // namespace

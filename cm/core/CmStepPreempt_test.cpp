// Preempting a step: the order to its schedd, the state it waits in, what its machines get
// back; releasing a user's preemption; and the class rules that say who may preempt whom.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmAccounting.h"
#include "cm/core/CmStepOrders.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

// One preempt order as the sink saw it, copied into plain strings and ints so a test can compare
// it after the order object is gone.
struct SentOrder {
  std::string schedd, step, preemptor;
  int hi, lo;
};

class CmPreempt : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    // Only hostB is given classes, so the tests run their steps there; hostA serves as the schedd
    // that reports them.
    return "hostA: type = machine\nhostB: type = machine\n  class = A(2) B(2)\nhostC: type = machine\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    TEST_setPreemptOrderSink([this](Machine* schedd, PreemptJobCommand* o) {
      // Everything the tests compare is copied before the reference is given back, because the
      // order may be destroyed by that release.
      sent_.push_back(
          {schedd->name().c_str(), o->stepId().c_str(), o->preemptorId().c_str(), o->hiNibble(), o->loNibble()});
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    // The sink captures this fixture, so it is removed before the fixture goes; an order sent
    // later would otherwise call into a dead object.
    TEST_setPreemptOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // A step of class cls that hostA's schedd reports in state, running on machines.
  cmStep* reported(int number, const char* cls, int state, const std::vector<const char*>& machines) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    s->stepVars().jobClass = cls;
    auto* n = new Node();
    n->initiatorCount = 1;
    for (const char* m : machines) n->addMachine(m);
    s->nodes.append(n);
    job->addStep(s);
    job->get_ref("test");
    std::vector<cmJob*> jobs{job};
    // The step number is 0, so job number 1 from hostA gives the step id "hostA.1.0" that the
    // tests look for.
    const string id = job->id() + ".0";
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    // Looking the step up by id yields null when the report did not get it into the index, which
    // is why callers assert on the result first.
    cmStep* found = c_->findStep(id);
    // The lookup's reference is dropped at once, so the returned pointer is good only while the
    // negotiator itself still holds the step.
    if (found != nullptr) found->rel_ref("test");
    return found;
  }
  std::vector<SentOrder> sent_;
};

TEST_F(CmPreempt, AHeldPreemptionOrdersTheScheddAndGivesTheMachineBack) {
  cmStep* s = reported(1, "A", STATE_RUNNING, {"hostB"});
  ASSERT_NE(s, nullptr);
  cmMachine* b = machine("hostB");
  // The report alone has charged hostB with the step; without this check the zeros expected after
  // the hold would prove nothing.
  ASSERT_EQ(b->steps_running, 1);
  // The preemptor's id must be set before the hold: it travels in the order and decides which
  // preempted queue takes the step.
  s->preemptingStepId = "hostA.9.0";
  c_->lockQueues("test");
  s->preempt_hold();
  c_->unlockQueues("test");

  EXPECT_EQ(s->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(s->previousState(), STATE_RUNNING);
  EXPECT_EQ(s->stamped_state, STATE_RUNNING);
  EXPECT_EQ(s->preempt_count, 1);
  EXPECT_EQ(s->mpl_id, -1);
  EXPECT_NE(s->preempt_time, 0);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].schedd, "hostA");
  EXPECT_EQ(sent_[0].step, "hostA.1.0");
  EXPECT_EQ(sent_[0].preemptor, "hostA.9.0");
  EXPECT_EQ(sent_[0].hi, 3);
  EXPECT_EQ(sent_[0].lo, 2);
  // The step, task and class counts go back while the preemption is still pending; preempt_count
  // alone keeps track of the step on hostB.
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->tasks_running, 0);
  EXPECT_EQ(b->runClass("A")->used, 0);
  EXPECT_EQ(b->preempt_count, 1) << "its starter is still held";
  EXPECT_TRUE(holds(c_->systempreemptedpath, s)) << "a step preempted for another";

  // Leaving the preempted state and then the machine does not give the counts back twice.
  c_->lockQueues("test");
  // Going idle takes the step out of the preempted queue and lowers preempt_count, so
  // release_machines must find nothing left to subtract and the counts stay at 0.
  c_->change_state(s, STATE_IDLE);
  c_->release_machines(s);
  c_->unlockQueues("test");
  EXPECT_EQ(b->preempt_count, 0);
  EXPECT_EQ(c_->systempreemptedpath.count(), 0);
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->runClass("A")->used, 0);
}

TEST_F(CmPreempt, PreemptedStepsAreFiledByWhoPreemptedThem) {
  struct Case {
    const char* preemptor;
    bool system;
  } cases[] = {{"", false}, {"hostA.9.0", true}};
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.preemptor);
    // Each round uses a new job number, hostA.1.0 and then hostA.2.0, because the first step is
    // still known and running on hostB.
    cmStep* s = reported(number++, "A", STATE_RUNNING, {"hostB"});
    ASSERT_NE(s, nullptr);
    c_->lockQueues("test");
    // The step leaves its queue while its state still says running. The preemptor and the new
    // state are set next, since add_step_queue chooses the queue from both.
    c_->dequeue_step(s);
    s->preemptingStepId = k.preemptor;
    s->setState(STATE_PREEMPTED);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    EXPECT_EQ(holds(c_->systempreemptedpath, s), k.system);
    EXPECT_EQ(c_->userpreemptedpath.count(), k.system ? 0 : 1);
    EXPECT_EQ(machine("hostB")->preempt_count, 1);
    c_->lockQueues("test");
    // Returning to running empties the preempted queue and the machine's count, so the next round
    // starts from zero.
    c_->change_state(s, STATE_RUNNING);
    c_->unlockQueues("test");
    EXPECT_EQ(machine("hostB")->preempt_count, 0);
    EXPECT_EQ(c_->userpreemptedpath.count() + c_->systempreemptedpath.count(), 0);
  }
}

TEST_F(CmPreempt, AUsersPreemptionIsReleasedOnlyForAStepInTheUserQueue) {
  cmStep* s = reported(1, "A", STATE_RUNNING, {"hostB"});
  ASSERT_NE(s, nullptr);
  c_->lockQueues("test");
  // The step is running and in no preempted queue, so the call only logs: the preemptor id stays
  // empty and nothing is filed.
  s->preempt_unhold();
  c_->unlockQueues("test");
  EXPECT_EQ(count("step hostA.1.0 not found in user preempted queue"), 1) << log();
  EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "");
  EXPECT_EQ(c_->systempreemptedpath.count(), 0);

  c_->lockQueues("test");
  {
    // This queue is ordered by id string but is handed a step as the key; the scope tells the
    // comparison so.
    KeyIsRecord scope;
    EXPECT_TRUE(c_->userpreemptedpath.enqueue(s, nullptr));
  }
  // Cleared first, so the 1 read below can come only from preempt_unhold.
  c_->cycle_wanted.store(0);
  s->preempt_unhold();
  c_->unlockQueues("test");
  // The marker is not empty, which fits the move from the user's queue to the system's.
  EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "user-initiated-unpreempted");
  EXPECT_TRUE(holds(c_->systempreemptedpath, s));
  EXPECT_EQ(c_->userpreemptedpath.count(), 0);
  EXPECT_EQ(c_->cycle_wanted.load(), 1);
  c_->lockQueues("test");
  c_->systempreemptedpath.dequeue(s);
  c_->unlockQueues("test");
}

TEST_F(CmPreempt, TheFirstMatchingRuleEntryDecidesAndAClassNeverPreemptsItself) {
  cmStep* a = reported(1, "A", STATE_IDLE, {});
  cmStep* b = reported(2, "B", STATE_IDLE, {});
  cmStep* c = reported(3, "C", STATE_IDLE, {});
  cmStep* a2 = reported(4, "A", STATE_IDLE, {});
  ASSERT_TRUE(a && b && c && a2);
  ASSERT_EQ(a->class_rec->preempt_rules, nullptr);
  EXPECT_FALSE(a->canPreemptStep(b)) << "no rule";
  auto* rule = new PreemptClassRec();
  rule->names = {"B", "allclasses"};
  // The four lists run in parallel: entry 0 is class B with type 1 and method 1, entry 1 is
  // "allclasses" with no class record, type 0 and method 2.
  rule->classes = {b->class_rec, nullptr};
  rule->types = {1, 0};
  rule->methods = {1, 2};
  a->class_rec->preempt_rules = rule;  // the class record owns it
  // Step b matches both entries and gets 1 and 1 from the first; c matches only "allclasses" and
  // gets 0 and 2; a2 shares class A with the preemptor, so even "allclasses" does not apply.
  struct Case {
    cmStep* other;
    bool preempts;
    int type, method;
  } cases[] = {{b, true, 1, 1}, {c, true, 0, 2}, {a2, false, -1, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.other->id().c_str());
    // No rule entry holds -1, so a refused step shows that both outputs were left untouched.
    int type = -1, method = -1;
    EXPECT_EQ(a->getPreemptRuleForStep(k.other, type, method), k.preempts);
    EXPECT_EQ(type, k.type);
    EXPECT_EQ(method, k.method);
    EXPECT_EQ(a->canPreemptStep(k.other), k.preempts);
  }
}

}  // namespace

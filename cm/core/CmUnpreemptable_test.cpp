// An execution factor of 99 through the modify command (35) on the negotiator's own model:
// the steps beside the step on its machine go to Preempt Pending, each with one preempt order
// naming it, while steps already preempted and steps on other machines are left alone; the
// machine is held (not available) until the step gives the factor up or leaves the machine.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmModifyCmd.h"
#include "cm/core/CmStepOrders.h"
#include "qvapi/api/JobCalls.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QvModifyParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr uid_t kAdminUid = 1;  // "daemon", in the fixture's administrator list
// The request is routed under this word and inbound is handed the same one, so both ends of the
// exchange have to be changed together.
constexpr unsigned kModifyWord = routeWord(kOriginCommand, kOriginNegotiator, tx::ModifyJob);

// Both ids are copied as plain strings, so an entry stays readable after the sink has dropped its
// reference to the order.
struct SentOrder {
  std::string step, preemptor;
};

class CmUnpreemptable : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  // Only hostB and hostC are given class A, the class that reported() gives its steps. hostA
  // serves as the schedd of the jobs and as the machine the modify request comes from.
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = A(8)\nhostC: type = machine\n"
           "  class = A(8)\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    // A fatal assertion in the base SetUp leaves only that function, so without this test the
    // lines below would go on with a cluster that was never brought up.
    if (HasFatalFailure()) return;
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 8);
    reportIdleStartd("hostC", 8);
    // The sink takes the place of sending: it notes the two ids and gives up the order's reference
    // itself. It captures this fixture, so it must not outlive it.
    TEST_setPreemptOrderSink([this](Machine*, PreemptJobCommand* o) {
      sent_.push_back({o->stepId().c_str(), o->preemptorId().c_str()});
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    // The sink goes first, so an order made while the cluster is torn down cannot reach sent_
    // through it.
    TEST_setPreemptOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // A step of class A that hostA's schedd reports in state on the machines given.
  cmStep* reported(int number, int state, const std::vector<const char*>& machines) {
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
    s->stepVars().jobClass = "A";
    auto* n = new Node();
    n->initiatorCount = 1;
    // Every host goes on the same node record, so {"hostB", "hostC"} makes one node with two
    // machines, not two nodes.
    for (const char* m : machines) n->addMachine(m);
    s->nodes.append(n);
    job->addStep(s);
    job->get_ref("test");
    std::vector<cmJob*> jobs{job};
    // The id is built before the job is handed over. Its last part, .0, is the step number set
    // above and has to follow it if that changes.
    const string id = job->id() + ".0";
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    cmStep* found = c_->findStep(id);
    // The reference that came with the lookup is dropped at once. Callers get a borrowed pointer,
    // good only as long as the negotiator's own records keep the step.
    if (found != nullptr) found->rel_ref("test");
    return found;
  }
  // The administrator's modify of the step's execution factor; the answer's first word.
  int setFactor(cmStep* s, int factor) {
    // Starts at something other than 0, the answer the tests expect, so a reply that never arrives
    // cannot pass for success.
    int answer = 99;
    inbound<ModifyJobInboundTransaction>(
        kAdminUid, machine("hostA"),
        [&](NetRecordStream& out) {
          auto* p = new QvModifyParms;
          p->get_ref("test");
          // The claimed name has to be the one kAdminUid resolves to: bindRequester turns down a
          // request that claims a different user than the authenticated one.
          p->setUserName("daemon");
          p->kind = EXECUTION_FACTOR;
          p->intValue = factor;
          p->stepList = {s->id()};
          RouteWordScope scope(out, kModifyWord);
          Element* e = p;
          EXPECT_TRUE(out.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& in) { EXPECT_TRUE(in.route(answer)); }, kModifyWord);
    return answer;
  }
  std::vector<SentOrder> sent_;
};

TEST_F(CmUnpreemptable, TheStepsBesideItArePreemptedOnceEachAndItsMachineIsHeldUntilItGivesTheFactorUp) {
  cmStep* u = reported(1, STATE_RUNNING, {"hostB"});
  ASSERT_NE(u, nullptr) << log();
  // Row i describes others[i], so the rows and the reported steps must stay in the same order. The
  // first three states are ones holdsItsMachines accepts; Preempted falls to its default and is
  // passed over.
  struct Beside {
    const char* name;
    int state;
    bool preempted;
  } beside[] = {
      {"running", STATE_RUNNING, true},
      {"starting", STATE_STARTING, true},
      {"resuming", STATE_RESUME_PENDING, true},
      {"already preempted", STATE_PREEMPTED, false},
  };
  std::vector<cmStep*> others;
  int number = 2;
  for (const Beside& b : beside) {
    others.push_back(reported(number++, b.state, {"hostB"}));
    ASSERT_NE(others.back(), nullptr) << b.name << "\n" << log();
  }
  cmStep* elsewhere = reported(number++, STATE_RUNNING, {"hostC"});
  ASSERT_NE(elsewhere, nullptr);
  cmMachine* b = machine("hostB");
  // Checked beforehand, so that the later loss of availability can only come from the factor
  // change.
  ASSERT_TRUE(b->isAvailable());

  ASSERT_EQ(setFactor(u, 99), 0) << log();
  EXPECT_EQ(u->executionFactor, 99);
  EXPECT_EQ(u->state(), STATE_RUNNING);
  for (size_t i = 0; i < others.size(); i++) {
    SCOPED_TRACE(beside[i].name);
    cmStep* p = others[i];
    int orders = 0;
    for (const SentOrder& o : sent_)
      if (o.step == p->id().c_str()) {
        orders++;
        EXPECT_EQ(o.preemptor, u->id().c_str()) << "the order names the unpreemptable step";
      }
    if (beside[i].preempted) {
      EXPECT_EQ(p->state(), STATE_PREEMPT_PENDING);
      EXPECT_EQ(p->stamped_state, beside[i].state) << "the state to resume to";
      EXPECT_EQ(string(p->preemptingStepId), u->id());
      EXPECT_EQ(p->mpl_id, -1);
      EXPECT_EQ(orders, 1);
      EXPECT_EQ(count("Step " + std::string(p->id().c_str()) + " to be system-preeempted by unpreemptable step " +
                      u->id().c_str() + "."),
                1);
    } else {
      EXPECT_EQ(p->state(), beside[i].state);
      EXPECT_EQ(orders, 0);
    }
  }
  // One order each for the running, starting and resuming steps; an order for the step on hostC or
  // for u itself would raise the total.
  EXPECT_EQ(sent_.size(), 3u);
  EXPECT_EQ(elsewhere->state(), STATE_RUNNING) << "a step on another machine is left alone";
  EXPECT_EQ(b->unpreemptable_step.load(), 1);
  EXPECT_FALSE(b->isAvailable());
  EXPECT_TRUE(machine("hostC")->isAvailable());
  EXPECT_GE(count("Machine hostB is running an unpreemptable step, so is not available."), 1);

  // The same factor again changes nothing and preempts nothing more.
  ASSERT_EQ(setFactor(u, 99), 0);
  EXPECT_EQ(sent_.size(), 3u);

  // Preempting a step asks for a cycle as well, so the count so far is kept and only its growth by
  // one is checked.
  const int cycles = count("requests NEGOTIATOR CYCLE");
  ASSERT_EQ(setFactor(u, 2), 0) << log();
  EXPECT_EQ(u->executionFactor, 2);
  EXPECT_EQ(b->unpreemptable_step.load(), 0);
  EXPECT_TRUE(b->isAvailable());
  EXPECT_EQ(count("requests NEGOTIATOR CYCLE"), cycles + 1) << "a cycle is asked for";
  // Giving the factor up clears the mark and rewrites cells, but sends no further preempt order.
  EXPECT_EQ(sent_.size(), 3u);
}

TEST_F(CmUnpreemptable, AnUnpreemptableStepThatGivesItsMachinesBackLetsThemGo) {
  cmStep* u = reported(1, STATE_RUNNING, {"hostB", "hostC"});
  ASSERT_NE(u, nullptr) << log();
  ASSERT_EQ(setFactor(u, 99), 0) << log();
  EXPECT_EQ(sent_.size(), 0u) << "nothing beside it";
  for (const char* m : {"hostB", "hostC"}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(machine(m)->unpreemptable_step.load(), 1);
    EXPECT_FALSE(machine(m)->isAvailable());
  }
  // release_machines runs under the queues lock, as it changes what the negotiator has booked.
  c_->lockQueues("test");
  c_->release_machines(u);
  c_->unlockQueues("test");
  for (const char* m : {"hostB", "hostC"}) {
    SCOPED_TRACE(m);
    // The factor is still 99 at this point, which release_unpreemptable requires before it clears
    // a machine's mark; the step never went through give_up_unpreemptable.
    EXPECT_EQ(machine(m)->unpreemptable_step.load(), 0);
    EXPECT_TRUE(machine(m)->isAvailable());
  }
}

// Another factor on a running step: its gang cells are written again and its machine's matrix
// is marked changed, while the machine stays available and nothing is preempted.
TEST_F(CmUnpreemptable, AnotherFactorOnARunningStepRewritesItsGangCells) {
  cmStep* u = reported(1, STATE_RUNNING, {"hostB"});
  cmStep* beside = reported(2, STATE_RUNNING, {"hostB"});
  ASSERT_TRUE(u != nullptr && beside != nullptr) << log();
  cmMachine* b = machine("hostB");
  b->lockMachine("test");
  // With two CPUs, u is put on CPU 1 and CPU 0 stays empty, so the test can tell a rewrite of u's
  // own cells from one that fills the whole time slice.
  b->resetGangSlots(2);
  const int consumed = b->consumeGangMatrixSlot(1, u->mpl_id, u);
  // Cleared after the setup, so that finding the flag set later proves the factor change raised
  // it.
  b->clearFlag(cmMachine::GANG_CHANGED);
  b->unlockMachine("test");
  // Asserted only after the unlock, because a failing ASSERT returns at once and would leave the
  // machine locked.
  ASSERT_EQ(consumed, 0);

  ASSERT_EQ(setFactor(u, 3), 0) << log();
  EXPECT_TRUE(b->hasFlag(cmMachine::GANG_CHANGED));
  EXPECT_EQ(b->queryGangMatrixSlot(1, u->mpl_id), u);
  EXPECT_EQ(b->queryGangMatrixSlot(0, u->mpl_id), nullptr) << "a cell without the step stays free";
  EXPECT_EQ(beside->state(), STATE_RUNNING);
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(b->isAvailable());
}

}  // namespace

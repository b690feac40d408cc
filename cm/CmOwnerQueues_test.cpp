// The group x class records and their queues, the group's release of held steps, the
// back-level schedd mark on arrival, the gang scheduler's per-level counts at start-up, and
// the negotiator's end while orders to a missing schedd are still being retried.
#include "cm/core/testing/CmTestCluster.h"

#include "qvapi/model/StepState.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"

namespace {

class CmGroupQueues : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_QUEUE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\nhostC: type = machine\n"
           "team: type = group\n  max_steps_queued = 1\n"
           "carol: type = user\n  max_steps_queued = 0\n";
  }
  // A one-step idle job of owner in group team and class cls, submitted through hostA.
  cmStep* idleStep(int number, const char* owner, const char* cls) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = owner;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().jobClass = cls;
    s->stepVars().group = "team";
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // Gives the first step's queued place back (it is filed Completed).
  void complete(cmStep* s) {
    c_->lockQueues("test");
    c_->change_state(s, STATE_COMPLETED);
    c_->unlockQueues("test");
  }
};

TEST_F(CmGroupQueues, AGroupByClassRecordHoldsTheGroupsStepsOfItsClass) {
  cmStep* queued = idleStep(1, "alice", "small");
  cmStep* held = idleStep(2, "alice", "small");
  ASSERT_NE(queued->group_class_rec, nullptr);
  AuxClassRec* gc = queued->group_class_rec;
  EXPECT_EQ(held->group_class_rec, gc) << "one record per group and class";
  EXPECT_EQ(gc->owner, nullptr);
  for (int limit : {gc->max_steps_queued, gc->max_steps_idle, gc->max_steps_running, gc->max_total_tasks})
    EXPECT_EQ(limit, -1) << "a group x class record is never read from a stanza";
  EXPECT_NE(gc, queued->user_class_rec);
  EXPECT_TRUE(holds(gc->user_class_queue, queued));
  EXPECT_FALSE(holds(gc->user_class_queue, held));
  EXPECT_TRUE(holds(gc->not_queued_queue, held)) << "held at the group's limit";
  EXPECT_TRUE(holds(held->user_class_rec->not_queued_queue, held));
  EXPECT_EQ(held->negotiatorFlags & cmStep::GROUP_MAX_QUEUED, cmStep::GROUP_MAX_QUEUED);

  complete(queued);
  EXPECT_FALSE(holds(gc->user_class_queue, queued)) << "a finished step leaves the group's queue";
  EXPECT_TRUE(holds(gc->user_class_queue, held)) << "the held step came in";
  EXPECT_FALSE(holds(gc->not_queued_queue, held));
  EXPECT_FALSE(holds(held->user_class_rec->not_queued_queue, held));
  EXPECT_EQ(held->state(), STATE_IDLE);
}

TEST_F(CmGroupQueues, TheGroupQueuesTheBestFirstHeldStepOfItsClasses) {
  struct Case {
    const char* what;
    int bigSysprio;    // queue SYSPRIO of the held step of class "big"
    int smallSysprio;  // ... and of class "small" (after "big" by name)
    bool bigWins;
  } cases[] = {
      {"the later class's step comes first", 1, 9, false},
      {"the earlier class's step comes first", 9, 1, true},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    cmStep* first = idleStep(number++, "alice", "big");
    cmStep* big = idleStep(number++, "alice", "big");
    cmStep* small = idleStep(number++, "alice", "small");
    ASSERT_EQ(big->state(), STATE_NOTQUEUED);
    ASSERT_EQ(small->state(), STATE_NOTQUEUED);
    GroupRec* team = first->group_rec;
    ASSERT_EQ(team->at_max, 1);
    // The keys of a held step change only while it is out of its ordered queues.
    c_->lockQueues("test");
    for (auto [s, prio] : {std::pair{big, k.bigSysprio}, std::pair{small, k.smallSysprio}}) {
      c_->leave_not_queued(s);
      s->qSysprio = prio;
      c_->enter_not_queued(s);
    }
    c_->unlockQueues("test");

    complete(first);
    cmStep* winner = k.bigWins ? big : small;
    cmStep* loser = k.bigWins ? small : big;
    EXPECT_EQ(winner->state(), STATE_IDLE) << log();
    EXPECT_EQ(loser->state(), STATE_NOTQUEUED);
    EXPECT_EQ(team->at_max, 1) << "the group is at its limit again";
    // Out of the way of the next case: the two left end.
    complete(winner);
    EXPECT_EQ(loser->state(), STATE_IDLE) << "the last held step comes in";
    complete(loser);
    EXPECT_EQ(team->at_max, 0) << "nothing left held";
  }
}

TEST_F(CmGroupQueues, AHeldStepWhoseUserIsAtItsLimitIsPassedOverAndMarksTheUser) {
  cmStep* first = idleStep(1, "alice", "small");
  cmStep* carols = idleStep(2, "carol", "small");
  ASSERT_EQ(carols->state(), STATE_NOTQUEUED);
  GroupRec* team = first->group_rec;
  ASSERT_EQ(team->at_max, 1);
  carols->user_rec->at_max = 0;
  complete(first);  // a place free in the group, none for carol
  EXPECT_EQ(carols->state(), STATE_NOTQUEUED) << log();
  EXPECT_EQ(carols->user_rec->at_max, 1);
  EXPECT_EQ(team->at_max, 0) << "nothing the group could queue";
}

// ---- a back-level schedd's jobs ----------------------------------------------------------------

struct BacklevelCase {
  const char* what;
  const char* config;
  int version;
  bool marked;
};

class CmBacklevel : public cm_test::CmClusterTest, public ::testing::WithParamInterface<BacklevelCase> {
 protected:
  std::string extraConfig() const override { return GetParam().config; }
};

TEST_P(CmBacklevel, ANewJobFromABacklevelScheddIsNotPreemptableAndTheAdministratorsHearOnce) {
  const BacklevelCase& k = GetParam();
  std::vector<std::string> mails;
  TEST_setAdminMailSink([&](const string&, const string& text) { mails.push_back(text.c_str()); });
  cmMachine* a = machine("hostA");
  a->setLastKnownVersion(k.version);
  for (int number : {1, 2}) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    auto* s = new cmStep();
    s->setNumber(0);
    job->addStep(s);
    EXPECT_EQ(c_->mark_backlevel_job(job, a), k.marked ? 1 : 0);
    EXPECT_EQ(s->preemptable, k.marked ? 0 : 1);
    job->get_ref("test");
    job->rel_ref("test");
  }
  const std::string line = "2544-880 Jobs have been received from machine hostA which is using a backlevel protocol (" +
                           std::to_string(k.version) + ")";
  EXPECT_EQ(count(line), k.marked ? 2 : 0) << log();
  ASSERT_EQ(mails.size(), k.marked ? 1u : 0u) << "one mail per machine";
  if (k.marked) {
    EXPECT_NE(mails[0].find(line), std::string::npos) << mails[0];
  }
  EXPECT_EQ((a->flags2 & cmMachine::BACKLEVEL_MAILED) != 0, k.marked);
  // A reconfiguration lets the mail go again.
  c_->reconfig();
  EXPECT_EQ(a->flags2 & cmMachine::BACKLEVEL_MAILED, 0);
  TEST_setAdminMailSink(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Schedds, CmBacklevel,
    ::testing::Values(BacklevelCase{"backfill_89", "SCHEDULER_TYPE = BACKFILL\n", 89, true},
                      BacklevelCase{"backfill_90", "SCHEDULER_TYPE = BACKFILL\n", 90, false},
                      BacklevelCase{"default_89", "", 89, false},
                      BacklevelCase{"backfill_preempt_default_89",
                                    "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = DEFAULT\n", 89, false},
                      BacklevelCase{"backfill_preempt_full_89",
                                    "SCHEDULER_TYPE = BACKFILL\nPREEMPTION_SUPPORT = FULL\n", 89, true}),
    [](const ::testing::TestParamInfo<BacklevelCase>& i) { return std::string(i.param.what); });

// ---- the gang scheduler's running steps per level ------------------------------------------

class CmGangStart : public cm_test::CmClusterTest {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\n"; }
};

TEST_F(CmGangStart, StartUpCountsEveryMachineAtOneLevelAndAReconfigurationKeepsTheCounts) {
  for (const char* name : {"hostA", "hostB", "hostC"})
    EXPECT_EQ(machine(name)->running_steps_mpl, std::vector<int>{0}) << name;
  machine("hostB")->running_steps_mpl = {2, 1};
  c_->reconfig();
  EXPECT_EQ(machine("hostB")->running_steps_mpl, (std::vector<int>{2, 1})) << "steps still run";
}

TEST_F(CmGroupQueues, OnlyTheGangSchedulerCountsPerLevel) { EXPECT_TRUE(machine("hostA")->running_steps_mpl.empty()); }

// ---- the negotiator's end --------------------------------------------------------------------

class CmEnd : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\nhostC: type = machine\n";
  }
};

TEST_F(CmEnd, TheNegotiatorStopsItsOrdersToAMissingScheddBeforeItGoes) {
  upMachine("hostA", 0);
  reportIdleStartd("hostB", 4);
  cmStep* s = step(1, STATE_IDLE);
  c_->do_negotiations();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  // The JobStart order waits to be retried toward hostA's schedd, which is not there.
  MachineQueues* queues = MachineQueues::existing(machine("hostA"));
  ASSERT_NE(queues, nullptr);
  ASSERT_GE(queues->queueCount(), 1);
  c_.reset();
  EXPECT_EQ(cm::thecm, nullptr);
  // Every queue of the machine is stopped, none still sending or holding the order.
  EXPECT_EQ(queues->stopAll(0), 0) << "a sending thread outlived the negotiator";
}

}  // namespace

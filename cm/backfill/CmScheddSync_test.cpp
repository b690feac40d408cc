// A schedd's word against the negotiator's model, in-process: a resent step reconciled with
// the step held (JobUpdate and the answer to SendAllJobs), the schedd-down mark on the way in
// and out, the schedd's own update saying it is down, and the reservation exchange (132).
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmCollector.h"
#include "cm/core/CmFairShare.h"
#include "cm/core/CmJobStart.h"
#include "cm/reservations/CmReservationSync.h"
#include "cm/core/CmScheddReports.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/StepState.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

class CmReports : public cm_test::CmClusterTest {
 protected:
  // A reported copy of a step: only its number and state matter to the reconciliation.
  static Step* report(int state, int code = 0) {
    auto* s = new Step();
    s->setState(state);
    s->completionCode = code;
    s->get_ref("test");
    return s;
  }
  void reconcile(cmStep* mine, int state, int code = 0) {
    Step* r = report(state, code);
    c_->lockQueues("test");
    try {
      c_->update_step_queue(mine, r);
    } catch (...) {  // an inconsistency the negotiator treats as fatal
      c_->unlockQueues("test");
      r->rel_ref("test");
      throw;
    }
    c_->unlockQueues("test");
    r->rel_ref("test");
  }
};

// Each row: the state held, the state the schedd reports, and what follows.
TEST_F(CmReports, AReportMovesTheStepOnlyWhereTheStatesMayDiffer) {
  enum Outcome { kNothing, kDiffers, kChanged };
  struct Case {
    int mine;
    int reported;
    int after;
    Outcome outcome;
  } cases[] = {
      {STATE_IDLE, STATE_COMPLETED, STATE_IDLE, kDiffers},
      {STATE_PENDING, STATE_IDLE, STATE_PENDING, kNothing},
      {STATE_PENDING, STATE_PENDING, STATE_STARTING, kChanged},  // Pending is reported as Starting
      {STATE_STARTING, STATE_IDLE, STATE_STARTING, kDiffers},
      {STATE_STARTING, STATE_RUNNING, STATE_RUNNING, kChanged},
      {STATE_RUNNING, STATE_STARTING, STATE_RUNNING, kDiffers},
      {STATE_RUNNING, STATE_COMPLETE_PENDING, STATE_RUNNING, kNothing},  // read as Running
      {STATE_RUNNING, STATE_COMPLETED, STATE_COMPLETED, kChanged},
      {STATE_RUNNING, STATE_REMOVE_PENDING, STATE_REMOVED, kChanged},  // read as Removed
      {STATE_RUNNING, STATE_REJECTED, STATE_RUNNING, kDiffers},        // not a state to file
      {STATE_RUNNING, 40, STATE_RUNNING, kDiffers},
      {STATE_REMOVE_PENDING, STATE_COMPLETED, STATE_REMOVE_PENDING, kNothing},
      {STATE_COMPLETED, STATE_RUNNING, STATE_COMPLETED, kDiffers},
  };
  int n = 0;
  for (const Case& k : cases) {
    n++;
    const bool onMachine = k.mine != STATE_IDLE && k.mine != STATE_COMPLETED;
    cmStep* s = step(n, k.mine, onMachine ? std::vector<cmMachine*>{machine("hostB")} : std::vector<cmMachine*>{});
    const std::string id = "hostA." + std::to_string(n) + ".0";
    SCOPED_TRACE(id);
    // Filing a received step normalises Pending and Remove Pending; the step held is put
    // back into the state of the row (both are filed in the same queues).
    if (s->state() != k.mine) s->setState(k.mine);
    s->get_ref("test");
    s->queue_flags |= cmStep::VERIFY;
    reconcile(s, k.reported, 0x300);
    EXPECT_EQ(s->state(), k.after);
    EXPECT_EQ(s->queue_flags & cmStep::VERIFY, 0) << "the schedd has reported the step again";
    EXPECT_EQ(count("for step " + id + " differs from Schedd status"), k.outcome == kDiffers ? 1 : 0);
    EXPECT_EQ(count("Changing status of step " + id + " from"), k.outcome == kChanged ? 1 : 0);
    if (k.after == STATE_COMPLETED && k.outcome == kChanged) {
      EXPECT_EQ(s->completionCode, 0x300) << "the reported code comes with Completed";
      EXPECT_EQ(s->run_mach_count, 0) << "a finished step gives its machines back";
      EXPECT_TRUE(holds(c_->completed_steps, s));
    }
    s->rel_ref("test");
  }
}

TEST_F(CmReports, AStepOfADownScheddWaitsNotQueuedUntilItIsReportedAgain) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* s = step(1, STATE_IDLE);
  c_->lockQueues("test");
  a->lockMachine("test");
  cm_schedd_down(a);
  a->unlockMachine("test");
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_NOTQUEUED);

  // Released from a hold while its schedd is still down, it stays out of the queue.
  c_->lockQueues("test");
  c_->dequeue_step(s);
  EXPECT_EQ(s->state(), STATE_IDLE);
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(s->state(), STATE_NOTQUEUED) << "an idle step with the schedd-down mark is not queued";
  EXPECT_FALSE(holds(c_->idle_steps, s));

  reconcile(s, STATE_IDLE);
  EXPECT_EQ(count("Moving step hostA.1.0 to queued queue."), 1);
  EXPECT_EQ(s->flags & kStepScheddDown, 0);
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(holds(c_->idle_steps, s));

  // A step on its machines only loses the mark.
  cmStep* r = step(2, STATE_RUNNING, {machine("hostB")});
  r->flags |= kStepScheddDown;
  reconcile(r, STATE_RUNNING);
  EXPECT_EQ(r->flags & kStepScheddDown, 0);
  EXPECT_EQ(r->state(), STATE_RUNNING);
  EXPECT_EQ(count("Moving step hostA.2.0 to queued queue."), 0);
}

TEST_F(CmReports, AnIdleStepMarkedScheddDownIsAnInconsistency) {
  cmStep* s = step(1, STATE_IDLE);
  s->flags |= kStepScheddDown;
  EXPECT_ANY_THROW(reconcile(s, STATE_IDLE));
}

// JobUpdate: the schedd resends a known job; its steps are reconciled and the answer is 1.
TEST_F(CmReports, JobUpdateReconcilesTheKnownStepsAndAnswers) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* s = step(7, STATE_STARTING, {machine("hostB")});
  auto* job = new cmJob();
  job->get_ref("test");
  job->setScheddHost("hostA");
  job->setNumber(7);
  job->queueDate = now_ - 100;
  auto* cred = new Credential();
  cred->userName = "alice";
  job->setCredential(cred);
  auto* copy = new cmStep();
  copy->setNumber(0);
  copy->setState(STATE_RUNNING);
  job->addStep(copy);
  int ack = -1;
  inbound<JobUpdateCommand>(
      geteuid(), a,
      [&](NetRecordStream& out) {
        {
          RouteWordScope scope(out, routeWord(kOriginSchedd, kOriginNegotiator, tx::JobUpdate));
          Element* e = job;
          ASSERT_TRUE(out.route(e));
        }
        Element* end = Element::allocate_int(9);
        ASSERT_TRUE(out.route(end));
        end->deallocate();
      },
      [&](NetRecordStream& in) { EXPECT_TRUE(recv_ack(in, ack)); },
      routeWord(kOriginSchedd, kOriginNegotiator, tx::JobUpdate));
  job->rel_ref("test");
  EXPECT_EQ(ack, 1) << log();
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(count("Changing status of step hostA.7.0 from 2 to 3."), 1);
}

// ScheddInfo (19) saying the schedd is down takes it down once; a repeat changes nothing.
TEST_F(CmReports, AScheddUpdateInStateDownTakesTheScheddDownOnce) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* s = step(1, STATE_IDLE);
  auto update = [&] {
    QvMachine m("hostA");
    m.set_schedd_state(cmMachine::kScheddDown);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginSchedd, kOriginNegotiator, tx::ScheddInfo));
      Element* e = &m;
      ASSERT_TRUE(w.route(e) && w.flush());
    }
    MemoryStream r(&buffer, QvStream::DECODE);
    EXPECT_NE(a->scheddInfo(r), 0);
  };
  update();
  EXPECT_FALSE(a->hasFlag(cmMachine::SCHEDD_UP)) << log();
  EXPECT_EQ(s->state(), STATE_NOTQUEUED);
  EXPECT_EQ(count("Schedd on machine hostA is down"), 1);
  update();
  EXPECT_EQ(count("Schedd on machine hostA is down"), 1);
}

class CmResSync : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_RESERVATION"; }
};

TEST_F(CmResSync, AnUnexpectedElementEndsTheExchangeWithoutAnswer) {
  cmMachine* a = upMachine("hostA", 0);
  bool answered = true;
  inbound<ReservationSyncInboundTransaction>(
      geteuid(), a,
      [&](NetRecordStream& out) {
        Element* e = Element::allocate_string("hostA.1");
        ASSERT_TRUE(out.route(e));
        e->deallocate();
      },
      [&](NetRecordStream& in) { answered = Element::route_decode(in) != nullptr; });
  EXPECT_FALSE(answered);
  EXPECT_EQ(count("RES_SYNC: Received unexpected data type"), 1) << log();
  EXPECT_EQ(count("RES_SYNC: Error receiving reservations from schedd on hostA."), 1);
}

}  // namespace

// ---- the interval actions ------------------------------------------------------------------

namespace {

class CmIntervals : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_ACCOUNT"; }
  std::string extraConfig() const override { return "SYSPRIO = UserQueuedJobs\n"; }
  // Time stands still, so the ages the cases give are the ages the monitor sees (on the
  // system clock a second could pass between the set-up and the pass).
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  ManualClock clock_;
};

TEST_F(CmIntervals, ShowThreadCountLogsTheSixTotalsInOrder) {
  struct Add {
    const char* machine;
    int kind;
    int times;
  } adds[] = {
      {"hostB", TransActionCounter::CONNECTIONS, 3},        {"hostC", TransActionCounter::CONNECTIONS, 2},
      {"hostB", TransActionCounter::FAILED_CONNECTIONS, 1}, {"hostC", TransActionCounter::INBOUND, 4},
      {"hostB", TransActionCounter::FAILED_INBOUND, 2},     {"hostB", TransActionCounter::OUTBOUND, 6},
      {"hostC", TransActionCounter::FAILED_OUTBOUND, 5},
  };
  for (const Add& a : adds)
    for (int i = 0; i < a.times; i++) machine(a.machine)->transactionCounter().incrData(a.kind);
  c_->showThreadCount.IntervalAction();
  const std::vector<std::string> want = {
      "Total Connections = 5.",       "Failed Connections = 1.",    "Total Out Transactions = 6.",
      "Failed Out Transactions = 5.", "Total In Transactions = 4.", "Failed In Transactions = 2.",
  };
  const std::string text = log();
  size_t at = 0;
  for (const std::string& line : want) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after offset " << at << "\n" << text;
    at = found;
  }
}

TEST_F(CmIntervals, MonitorMachinesPassesWithTheIntervalInSeconds) {
  // "Machine Update Interval" is 300 by default.
  ASSERT_EQ(c_->monitorMachines.interval(), 300000);
  cmMachine* fresh = upMachine("hostB", 300);
  cmMachine* stale = upMachine("hostC", 301);
  c_->monitorMachines.IntervalAction();
  EXPECT_TRUE(fresh->hasFlag(cmMachine::STARTD_UP));
  EXPECT_FALSE(stale->hasFlag(cmMachine::STARTD_UP));
  EXPECT_EQ(count("cm_machine hostC down"), 1);
  EXPECT_EQ(count("cm_machine hostB down"), 0);
}

TEST_F(CmIntervals, RebalanceRefilesWaitingStepsWhosePriorityChanged) {
  // Each idle step of alice took SYSPRIO = the idle count when it was filed: 0, then 1.
  cmStep* first = step(1, STATE_IDLE);
  cmStep* second = step(2, STATE_IDLE);
  cmStep* running = step(3, STATE_RUNNING, {machine("hostB")});
  ASSERT_EQ(first->sysprio_value, 0);
  ASSERT_EQ(second->sysprio_value, 1);
  const int runningBefore = running->sysprio_value;

  c_->rebalance_sysprio();
  EXPECT_EQ(count("Sysprio of step hostA.1.0 has changed from 0 to 2"), 1) << log();
  EXPECT_EQ(count("Changed sysprio of step hostA.1.0 to 2"), 1);
  EXPECT_EQ(count("Sysprio of step hostA.2.0 has changed from 1 to 2"), 1);
  EXPECT_EQ(count("Sysprio of step hostA.3.0"), 0) << "a running step is left alone";
  EXPECT_EQ(running->sysprio_value, runningBefore);
  for (cmStep* s : {first, second}) {
    EXPECT_EQ(s->qSysprio, 2);
    EXPECT_EQ(s->state(), STATE_IDLE);
    EXPECT_TRUE(holds(c_->idle_steps, s)) << "filed again under its new key";
  }

  c_->rebalance_sysprio();
  EXPECT_EQ(count("Changed sysprio of step"), 2) << "unchanged values are left alone";
}

TEST_F(CmReports, ShowThreadCountLogsNothingWithoutItsFlag) {
  machine("hostB")->transactionCounter().incrData(TransActionCounter::CONNECTIONS);
  c_->showThreadCount.IntervalAction();
  EXPECT_EQ(count("Total Connections"), 0);
  EXPECT_EQ(c_->showThreadCount.interval(), 0) << "the timer stays idle";
}

}  // namespace

// ---- JobStart to a schedd that went down ----------------------------------------------------

namespace {

TEST_F(CmReports, AStartThatCannotReachADownScheddComesBackWithTheSchedd) {
  cmMachine* a = upMachine("hostA", 0);
  cmStep* s = step(1, STATE_STARTING, {machine("hostB")});
  // Filing normalises Pending; the step is put back to Pending as start_step leaves it.
  s->setState(STATE_PENDING);
  s->jobKey = c_->createJobKey();
  s->dispatch_time = static_cast<int>(now_);
  c_->lockQueues("test");
  a->lockMachine("test");
  cm_schedd_down(a);  // marks the pending step, leaves it where it is
  a->unlockMachine("test");
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_PENDING);

  auto* start = new JobStartCommand(s);
  start->get_ref("test");
  EXPECT_EQ(start->reInit(1), 0) << "not retried while the schedd is down";
  start->rel_ref("test");
  EXPECT_EQ(count("JOB_START: Job hostA.1.0 Cannot contact schedd on hostA because schedd is down."), 1);
  EXPECT_EQ(s->jobKey, -1);
  EXPECT_EQ(s->dispatch_time, 0);
  EXPECT_EQ(s->state(), STATE_NOTQUEUED) << "back from its machines, but not queued while the schedd is down";
  EXPECT_FALSE(holds(c_->idle_steps, s));

  // The schedd's resend (the answer to SendAllJobs) queues it again.
  reconcile(s, STATE_IDLE);
  EXPECT_EQ(count("Moving step hostA.1.0 to queued queue."), 1);
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_TRUE(holds(c_->idle_steps, s));
}

}  // namespace

// ---- machines dropped from the configuration ------------------------------------------------

namespace {

class CmRemoval : public cm_test::CmClusterTest {
 protected:
  std::string extraConfig() const override { return "MACHINE_REMOVAL = true\n"; }
};

TEST_F(CmRemoval, AReconfigurationMarksDownADroppedMachineAScheddSpokeFrom) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 0);
  cmMachine* c = upMachine("hostC", 0);
  c->setFlag(cmMachine::SCHEDD_SEEN);
  // hostB is dropped too, but no schedd transaction came from it since the last configuration.
  std::ofstream(dir_ + "/admin", std::ios::trunc) << "hostA: type = machine\n";
  c_->reconfig();
  EXPECT_EQ(count("machine hostC is no longer in the configuration; marking it down"), 1) << log();
  EXPECT_FALSE(c->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_FALSE(c->hasFlag(cmMachine::STARTD_UP));
  EXPECT_TRUE(b->hasFlag(cmMachine::SCHEDD_UP));
  EXPECT_EQ(count("machine hostB is no longer in the configuration"), 0);
}

}  // namespace

// ---- new steps against the scheduler --------------------------------------------------------

namespace {

class CmNewSteps : public cm_test::CmClusterTest {
 protected:
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    TEST_setNotRunSink([this](const string& step, const string& message) {
      notRun_.push_back({step.c_str(), message.c_str()});
    });
  }
  void TearDown() override {
    TEST_setNotRunSink(nullptr);
    cm_test::CmClusterTest::TearDown();
  }
  // A new one-step job of hostA, shaped by shape, filed as the schedd's JobNew files it.
  cmStep* file(int number, const std::function<void(cmJob*, cmStep*)>& shape) {
    auto* job = new cmJob();
    job->get_ref("test");
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->nodes.append(new Node());
    job->addStep(s);
    shape(job, s);
    std::vector<cmJob*> jobs{job};
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    return s;
  }
  struct Sent {
    std::string step, message;
  };
  std::vector<Sent> notRun_;
};

TEST_F(CmNewSteps, TheDefaultSchedulerTurnsBackWhatItCannotRun) {
  struct Case {
    const char* what;
    std::function<void(cmJob*, cmStep*)> shape;
    std::vector<const char*> messages;
  } cases[] = {
      {"two nodes and a task geometry",
       [](cmJob*, cmStep* s) {
         s->nodes.append(new Node());
         s->taskGeometry = "{(0,1)}";
       },
       {"2544-852", "2544-871"}},
      {"interactive", [](cmJob* j, cmStep*) { j->type = Job::INTERACTIVE; }, {"2544-854"}},
      {"blocking", [](cmJob*, cmStep* s) { s->stepVars().blocking = StepVars::UNLIMITED; }, {"2544-872"}},
      {"restart on the same node",
       [](cmJob*, cmStep* s) { s->stepVars().flags |= StepVars::RESTART_SAME_NODES; },
       {"2544-876"}},
      {"two adapter requirements",
       [](cmJob*, cmStep* s) {
         s->adapterReqs.append(new AdapterReq());
         s->adapterReqs.append(new AdapterReq());
       },
       {"2544-853"}},
      {"four tasks over two machines",
       [](cmJob*, cmStep* s) {
         Node* n = s->nodes.at(0);
         n->maxInstances = 2;
         auto* t = new Task();
         t->kind = Task::PARALLEL;
         t->numInstances = 4;
         n->tasks.append(t);
       },
       {"2544-852"}},
      {"one task on each of two machines",
       [](cmJob*, cmStep* s) {
         Node* n = s->nodes.at(0);
         n->maxInstances = 2;
         auto* t = new Task();
         t->kind = Task::PARALLEL;
         t->numInstances = 2;
         n->tasks.append(t);
       },
       {}},
      {"a plain serial step", [](cmJob*, cmStep*) {}, {}},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    notRun_.clear();
    cmStep* s = file(++n, k.shape);
    if (k.messages.empty()) {
      EXPECT_EQ(s->state(), STATE_IDLE);
      EXPECT_TRUE(notRun_.empty());
      continue;
    }
    EXPECT_EQ(s->state(), STATE_NOTRUN) << log();
    EXPECT_EQ(s->completionCode, 1002);
    ASSERT_EQ(notRun_.size(), 1u);
    EXPECT_EQ(notRun_[0].step, "hostA." + std::to_string(n) + ".0");
    const std::string& text = notRun_[0].message;
    size_t lines = 0;
    for (const char* m : k.messages) EXPECT_NE(text.find(m), std::string::npos) << text;
    for (size_t at = text.find(": 2544-"); at != std::string::npos; at = text.find(": 2544-", at + 1)) lines++;
    EXPECT_EQ(lines, k.messages.size()) << "one catalogued message per reason, each after the program name";
  }
}

// The other schedulers check new steps by their own rules: backfill wants a hard wall-clock
// limit of every step (held or not); the external scheduler checks nothing and its cycle
// starts nothing.
struct OtherSchedulerCase {
  const char* what;
  const char* type;
  bool hardLimit;
  bool held;
  bool geometry;
  bool notRun;
  bool blocking = false;
  // What the Not Run message holds (when notRun).
  const char* message = ": 2544-851 Wall_clock_limit not specified";
};

class CmNewStepsOther : public CmNewSteps, public ::testing::WithParamInterface<OtherSchedulerCase> {
 protected:
  std::string extraConfig() const override { return std::string("SCHEDULER_TYPE = ") + GetParam().type + "\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\n";
  }
};

TEST_P(CmNewStepsOther, EachSchedulerTurnsBackOnlyWhatItCannotRun) {
  const OtherSchedulerCase& k = GetParam();
  cmStep* s = file(1, [&k](cmJob*, cmStep* st) {
    if (k.hardLimit) st->stepVars().wallClockLimit.setHard(60);
    if (k.held) st->flags |= Step::USER_HOLD;
    if (k.geometry) {
      st->nodes.append(new Node());
      st->taskGeometry = "{(0,1)}";
    }
    if (k.blocking) st->stepVars().blocking = StepVars::UNLIMITED;
  });
  if (k.notRun) {
    EXPECT_EQ(s->state(), STATE_NOTRUN) << log();
    ASSERT_EQ(notRun_.size(), 1u);
    EXPECT_NE(notRun_[0].message.find(k.message), std::string::npos) << notRun_[0].message;
    EXPECT_EQ(notRun_[0].message.find("2544-852"), std::string::npos) << "the default scheduler's rules do not apply";
    return;
  }
  EXPECT_TRUE(notRun_.empty()) << (notRun_.empty() ? "" : notRun_[0].message);
  EXPECT_EQ(s->state(), k.held ? STATE_HOLD : STATE_IDLE) << log();
  if (std::string(k.type) == "2") {
    // A machine that could take it: the external scheduler's cycle still starts nothing.
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 2);
    ASSERT_NE(c_->scheduler(), nullptr);
    c_->scheduler()->do_dispatching();
    EXPECT_EQ(s->state(), STATE_IDLE);
    EXPECT_EQ(s->jobKey, -1) << "no JobStart";
    EXPECT_EQ(machine("hostB")->steps_running, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Types, CmNewStepsOther,
    ::testing::Values(OtherSchedulerCase{"BackfillWithoutAHardLimit", "1", false, false, false, true},
                      OtherSchedulerCase{"BackfillHeldWithoutAHardLimit", "1", false, true, false, true},
                      OtherSchedulerCase{"BackfillWithAHardLimit", "1", true, false, false, false},
                      // The backfill cycle has a node selection for task geometry and for
                      // blocking: such steps wait for it like any other.
                      OtherSchedulerCase{"BackfillWithATaskGeometry", "1", true, false, true, false},
                      OtherSchedulerCase{"BackfillWithBlocking", "1", true, false, false, false, true},
                      OtherSchedulerCase{"BackfillWithoutAHardLimitAndATaskGeometry", "1", false, false, true, true},
                      OtherSchedulerCase{"ExternalChecksNothing", "2", false, false, true, false}),
    [](const ::testing::TestParamInfo<OtherSchedulerCase>& i) { return std::string(i.param.what); });

TEST_F(CmNewSteps, AnImmediateStepIsListedUntilItFinishes) {
  cmStep* a = file(1, [](cmJob*, cmStep* s) { s->flags |= Step::IMMEDIATE; });
  cmStep* b = file(2, [](cmJob*, cmStep* s) { s->flags |= Step::IMMEDIATE; });
  cmStep* c = file(3, [](cmJob*, cmStep* s) { s->flags |= Step::IMMEDIATE; });
  auto listed = [this] {
    ExclusiveHold hold(c_->immediate_lock);
    return c_->immediate_steps_list;
  };
  EXPECT_EQ(listed(), (std::vector<cmStep*>{a, b, c}));
  c_->lockQueues("test");
  c_->change_state(b, STATE_REMOVED);
  c_->unlockQueues("test");
  EXPECT_EQ(listed(), (std::vector<cmStep*>{a, c})) << "the others keep their order";
}

}  // namespace

// ---- dependencies between the steps of a job ----------------------------------------------

namespace {

TEST_F(CmNewSteps, ADependentStepWaitsForTheStepItNamesThenRunsOrNot) {
  struct Case {
    const char* firstName;
    const char* dependency;
    int code;        // how the first step ends
    int afterwards;  // the second step's state then
  } cases[] = {
      {"first", "first == 3", 0x300, STATE_IDLE},        // exit value 3
      {"first", "first == 0", 0x300, STATE_NOTRUN},      // false: not run, the schedd is told
      {"first", "first == 9", 9, STATE_IDLE},            // killed by signal 9: rc is the wait status
      {"first", "first == 1", 9 | 0x100, STATE_NOTRUN},  // a signal: bits 8-15 are not the value
      {"0", "first == 3", 0x300, STATE_NOTQUEUED},       // a digit name sets nothing, releases nothing
  };
  int n = 0;
  for (const Case& k : cases) {
    n++;
    SCOPED_TRACE(std::to_string(n) + ": " + k.dependency);
    notRun_.clear();
    auto* job = new cmJob();
    job->get_ref("test");
    job->setScheddHost("hostA");
    job->setNumber(n);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* first = new cmStep();
    first->setNumber(0);
    first->setName(k.firstName);
    first->nodes.append(new Node());
    auto* second = new cmStep();
    second->setNumber(1);
    second->setName("second");
    second->dependency = k.dependency;
    second->nodes.append(new Node());
    job->addStep(first);
    job->addStep(second);
    std::vector<cmJob*> jobs{job};
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    ASSERT_EQ(second->state(), STATE_NOTQUEUED) << log();
    EXPECT_EQ(count("Step hostA." + std::to_string(n) + ".1 not queued; dependency cannot yet be determined"), 1);

    c_->lockQueues("test");
    first->completionCode = k.code;
    c_->change_state(first, STATE_COMPLETED);
    c_->unlockQueues("test");
    EXPECT_EQ(second->state(), k.afterwards) << log();
    if (k.afterwards == STATE_NOTRUN) {
      ASSERT_EQ(notRun_.size(), 1u);
      EXPECT_NE(notRun_[0].message.find("2544-869 Step hostA." + std::to_string(n) + ".1 was marked \"not runnable\""),
                std::string::npos)
          << notRun_[0].message;
      string where;
      Element* attr = job->fetch("machine.second");
      ASSERT_NE(attr, nullptr);
      attr->to_string(where);
      EXPECT_EQ(std::string(where.c_str()), "");
    } else {
      EXPECT_TRUE(notRun_.empty());
    }
    EXPECT_EQ(job->fetch("first") != nullptr, std::string(k.firstName) == "first");
  }
}

}  // namespace

// ---- startd reports and the initiators they account for -------------------------------------

namespace {

class CmInitiators : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = small(2)\nhostC: type = machine\n";
  }
  // hostB's (or name's) startd reports, with inUse starters busy.
  void report(const char* name, int inUse) {
    QvMachine m(name);
    m.set_startd_state("Idle");
    m.set_starters(2, inUse);
    m.set_startd_configtime(1);
    m.set_startd_running(1);
    m.set_load_average(0.25);
    m.set_cpus(4);
    // A report carries the attributes marked changed, as a startd marks them.
    for (int attr : {25010, 25031, 25034, 25036, 25083, 25086, 25091}) m.setChangebit(attr);
    datum buffer;
    {
      MemoryStream w(&buffer, QvStream::ENCODE);
      RouteWordScope scope(w, routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = &m;
      ASSERT_TRUE(w.route(e) && w.flush());
    }
    MemoryStream r(&buffer, QvStream::DECODE);
    ASSERT_NE(machine(name)->startdInfo(r), 0);
  }
};

TEST_F(CmInitiators, TheFirstUpdateAddsTheMachinesProcessorsToFairShareOnce) {
  const int before = cmFairShare::number_of_processors.load();
  report("hostB", 0);
  ASSERT_EQ(machine("hostB")->cpus(), 4) << "the report carries the processors";
  EXPECT_EQ(cmFairShare::number_of_processors.load(), before + 4);
  report("hostB", 0);
  EXPECT_EQ(cmFairShare::number_of_processors.load(), before + 4);
  cmFairShare::number_of_processors.store(before);
}

TEST_F(CmInitiators, AMachineJoinsTheServerPathOnlyWithItsInitiatorsAccountedFor) {
  cmMachine* b = machine("hostB");
  report("hostB", 0);
  EXPECT_EQ(count("All initiators accounted for; machine hostB"), 1) << log();
  EXPECT_TRUE(b->hasFlag(cmMachine::ON_SERVERPATH));
  EXPECT_FLOAT_EQ(b->machprio, -0.25f) << "the default MACHPRIO reads the machine's LoadAvg";

  // A machine without run classes accounts for nothing and stays off.
  cmMachine* c = machine("hostC");
  report("hostC", 0);
  EXPECT_EQ(count("All initiators NOT accounted for; machine hostC"), 1);
  EXPECT_TRUE(c->hasFlag(cmMachine::INITIATORS_MISSING));
  EXPECT_FALSE(c->hasFlag(cmMachine::ON_SERVERPATH));
}

TEST_F(CmInitiators, AStartdBackFromADownVerifiesItsStepsBeforeItTakesMore) {
  cmMachine* b = machine("hostB");
  report("hostB", 0);
  ASSERT_TRUE(b->hasFlag(cmMachine::ON_SERVERPATH));
  c_->lockQueues("test");
  b->lockMachine("test");
  cm_machine_down(b);
  b->unlockMachine("test");
  c_->unlockQueues("test");
  b->setFlag(cmMachine::VERIFY_ON_RETURN);

  report("hostB", 1);  // one starter still busy from before the down
  EXPECT_EQ(verifies_, 1) << "VerifyJobs goes to the returning startd";
  EXPECT_EQ(count("Machine hostB has not yet verified all jobs after being down, not yet added to server path"), 1)
      << log();
  EXPECT_FALSE(b->hasFlag(cmMachine::ON_SERVERPATH));

  report("hostB", 0);
  EXPECT_FALSE(b->hasFlag(cmMachine::VERIFY_PENDING));
  EXPECT_TRUE(b->hasFlag(cmMachine::ON_SERVERPATH));
}

}  // namespace

// ---- running limits raised at a reconfiguration --------------------------------------------

namespace {

class CmRescan : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override { return admin(2); }
  static std::string admin(int limit) {
    const std::string n = std::to_string(limit);
    return "hostA: type = machine\n  max_jobs_scheduled = " + n + "\nhostB: type = machine\nhostC: type = machine\n" +
           "alice: type = user\n  max_steps_running = " + n +
           "\nbob: type = user\n  max_steps_running = " + (limit == 2 ? std::string("-1") : n) + "\n";
  }
};

TEST_F(CmRescan, ARaisedRunningLimitMarksTheWaitingStepsForRescan) {
  cmStep* s = step(1, STATE_IDLE);
  auto* job = new cmJob();
  job->setScheddHost("hostB");
  job->setNumber(2);
  job->queueDate = now_ - 100;
  auto* cred = new Credential();
  cred->userName = "bob";
  job->setCredential(cred);
  auto* other = new cmStep();
  other->setNumber(0);
  job->addStep(other);
  ASSERT_EQ(c_->enterJob(job), 1);
  c_->lockQueues("test");
  other->initialize();
  c_->add_step_queue(other);
  c_->unlockQueues("test");
  const double before = s->step_stamp;

  std::ofstream(dir_ + "/admin", std::ios::trunc) << admin(5);
  c_->reconfig();
  EXPECT_EQ(count("Rescanning all steps for user alice"), 1) << log();
  EXPECT_EQ(count("Rescanning all steps for user bob"), 0) << "from no limit (-1) to 5 rescans nothing";
  EXPECT_EQ(count("Rescanning all steps for schedd hostA"), 1);
  EXPECT_EQ(count("Rescan needed for step hostA.1.0"), 2) << "once for its user, once for its schedd";
  EXPECT_EQ(count("Rescan needed for step hostB.2.0"), 0);
  EXPECT_GT(s->step_stamp, before);
}

}  // namespace

// ---- steps that name a reservation ----------------------------------------------------------

namespace {

// Under the default scheduler a step naming a reservation drops it and is scheduled like any
// other step (a reservation is only honoured by the backfill scheduler).
TEST_F(CmReports, AStepNamingAReservationUnderTheDefaultSchedulerDropsItAndIsScheduled) {
  cmStep* plain = step(1, STATE_IDLE);
  cmStep* s = step(2, STATE_IDLE);
  c_->lockQueues("test");
  c_->dequeue_step(s);
  s->reservationId = "hostA.7.r";
  c_->add_step_queue(s);
  c_->unlockQueues("test");
  EXPECT_EQ(s->state(), STATE_IDLE);
  EXPECT_EQ(s->reservationId, string(""));
  EXPECT_TRUE(holds(c_->idle_steps, s));
  EXPECT_FALSE(holds(c_->orphanpath, s));
  EXPECT_EQ(plain->state(), STATE_IDLE) << "a step without one is left alone";
  EXPECT_FALSE(holds(c_->orphanpath, plain));
}

}  // namespace

// ---- running limits in the cycle ------------------------------------------------------------

namespace {

class CmLimits : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n  max_jobs_scheduled = 1\nhostB: type = machine\nhostC: type = machine\n"
           "  class = No_Class(4)\nbob: type = user\n  max_steps_running = 1\n";
  }
  // A one-step job of owner submitted through schedd, in state, on hostC when it runs.
  cmStep* stepOf(const char* schedd, int number, const char* owner, int state) {
    auto* job = new cmJob();
    job->setScheddHost(schedd);
    job->setNumber(number);
    job->queueDate = now_ - 100;
    auto* cred = new Credential();
    cred->userName = owner;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(state);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    if (state != STATE_IDLE) {
      s->run_mach = {machine("hostC")};
      s->run_mach_count = 1;
    }
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
};

TEST_F(CmLimits, AStepWaitsWhileItsScheddOrUserIsAtItsRunningLimit) {
  upMachine("hostA", 0);
  upMachine("hostB", 0);
  stepOf("hostA", 1, "alice", STATE_RUNNING);
  cmStep* bySchedd = stepOf("hostA", 2, "alice", STATE_IDLE);
  stepOf("hostB", 3, "bob", STATE_RUNNING);
  cmStep* byUser = stepOf("hostB", 4, "bob", STATE_IDLE);
  cmStep* free = stepOf("hostB", 5, "alice", STATE_IDLE);
  EXPECT_EQ(machine("hostA")->scheduled_steps, 1);
  // The cycle walks machines: one must be there to look at the steps.
  reportIdleStartd("hostC", 4);
  c_->do_negotiations();
  // hostC takes the free step in the first pass; the next pass pair walks the class again and
  // its second pass stamps it: each held step is judged once in each of those three passes.
  EXPECT_TRUE(free->state() == STATE_PENDING) << log();
  EXPECT_EQ(count("Schedd on machine hostA running 1 steps with maximum of 1; step skipped"), 3) << log();
  EXPECT_EQ(count("User bob running 1 real steps, 1 virtual steps with maximum of 1; step skipped"), 3);
  EXPECT_EQ(static_cast<unsigned>(bySchedd->flags) & 0x98000000u, 0x80000000u);
  EXPECT_EQ(static_cast<unsigned>(byUser->flags) & 0x98000000u, 0x08000000u);
  EXPECT_EQ(static_cast<unsigned>(free->flags) & 0x98000000u, 0u) << "no limit holds the third";
  EXPECT_EQ(bySchedd->state(), STATE_IDLE);
  EXPECT_EQ(byUser->state(), STATE_IDLE);
}

}  // namespace

// The administrator's preempt and resume request (95), the schedd's preemption reports (98,
// 99, 114) and the resume of a system-preempted step by the backfill cycle.
#include "cm/backfill/Hard.h"
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmPreemptCmd.h"
#include "cm/core/CmScheddReports.h"
#include "cm/core/CmStepOrders.h"
#include "cm/core/CmJobTerminate.h"
#include "cm/core/Scheduler.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QvPreemptParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr uid_t kAdminUid = 1;  // "daemon", the fixture's one administrator
constexpr uid_t kUserUid = 1002;

// The defaults ask for a suspension that holds the step, and select nothing. A case fills in the
// lists it selects by; with all four empty the command is logged as unknown.
struct Request {
  int type = QvPreemptParms::PREEMPT_HOLD;
  int method = QvPreemptParms::SUSPEND;
  std::vector<string> jobs, users, hosts, steps;
};

// Runs a cluster under a manual clock and catches the preempt, resume and terminate orders as
// text, so that a case can compare what would have gone to the schedd. Steps come in through
// reported(), requests through preempt() and the schedd's answers through report().
class CmPreemptCmd : public cm_test::CmClusterTest {
 protected:
  // Reaches the configuration through extraConfig, so a derived fixture changes the scheduler by
  // overriding this alone.
  virtual const char* scheduler() const { return "BACKFILL"; }
  std::string extraConfig() const override { return std::string("SCHEDULER_TYPE = ") + scheduler() + "\n"; }
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_LOCKING"; }
  std::string adminFile() const override {
    // hostB is the machine with classes A and B, which is why reported() places its steps there.
    return "hostA: type = machine\nhostB: type = machine\n  class = A(2) B(2)\nhostC: type = machine\n";
  }
  void SetUp() override {
    // Installed before the cluster starts, so that its first times already come from the manual
    // clock. TearDown removes it after the cluster has ended.
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    // With code 1 the steps on hostB can be suspended; the cases that need a refusal set it to 0.
    machine("hostB")->set_mach_operating_system(1);
    // The sink takes over the order's reference and must release it. The text reads "schedd step
    // [preemptor]", with empty brackets when there is no preemptor.
    TEST_setPreemptOrderSink([this](Machine* schedd, PreemptJobCommand* o) {
      preempts_.push_back(std::string(schedd->name().c_str()) + " " + o->stepId().c_str() + " [" +
                          o->preemptorId().c_str() + "]");
      o->rel_ref("test");
    });
    // The two nibbles close the text without a space between them, so 3 and 2 read "32".
    TEST_setResumeOrderSink([this](Machine* schedd, ResumeJobOutboundTransaction* o) {
      resumes_.push_back(std::string(schedd->name().c_str()) + " " + o->stepId().c_str() + " " +
                         std::to_string(o->hiNibble()) + std::to_string(o->loNibble()));
      o->rel_ref("test");
    });
    // The number after the step id is the order's kind: in the vacate case below, 0 goes with a
    // removal and 1 with a vacate.
    TEST_setTerminateOrderSink([this](Machine*, JobTerminateCommand* o) {
      terminates_.push_back(std::string(o->stepId().c_str()) + " " + std::to_string(o->kind()));
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    // The sinks capture this fixture, so they are taken out before the cluster and the fixture go.
    TEST_setPreemptOrderSink(nullptr);
    TEST_setResumeOrderSink(nullptr);
    TEST_setTerminateOrderSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  // A step of class A that hostA's schedd reports in state, on hostB when running.
  cmStep* reported(int number, int state, const std::function<void(cmJob*, cmStep*)>& shape = nullptr) {
    // Builds a one-step job and files it the way a schedd's report does, through
    // process_received_steps under the queue lock. Job 1 of hostA gives step "hostA.1.0".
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
    // An idle step has no machine yet; in any other state it is reported as placed on hostB.
    if (state != STATE_IDLE) n->addMachine("hostB");
    s->nodes.append(n);
    job->addStep(s);
    // Runs before the id is read, so a shape that changes the schedd host also changes the id the
    // step is looked up by: with hostC it becomes "hostC.1.0".
    if (shape) shape(job, s);
    job->get_ref("test");
    std::vector<cmJob*> jobs{job};
    const string id = job->id() + ".0";
    c_->lockQueues("test");
    c_->process_received_steps(jobs);
    c_->unlockQueues("test");
    // The lookup's reference is given back at once, so the caller gets a borrowed pointer that is
    // good while the cluster keeps the step. It is null when the step wasn't filed, hence the
    // assertions after each call.
    cmStep* found = c_->findStep(id);
    if (found != nullptr) found->rel_ref("test");
    return found;
  }
  // Sends the request as uid; the reply, or 99 when none came.
  int preempt(uid_t uid, const Request& r) {
    // 99 is neither of the replies the cases expect, 0 and -1, so a missing reply can't pass for
    // one of them.
    int reply = 99;
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::PreemptJob);
    inbound<PreemptJobInboundTransaction>(
        uid, machine("hostA"),
        [&](NetRecordStream& out) {
          auto* p = new QvPreemptParms(CMD_FROM_USER);
          p->type = r.type;
          p->method = r.method;
          p->jobList = r.jobs;
          p->userList = r.users;
          p->hostNames = r.hosts;
          p->stepList = r.steps;
          // The parameters are routed under the same word that is passed to inbound below.
          RouteWordScope scope(out, word);
          Element* e = p;
          EXPECT_TRUE(out.route(e));
          delete p;
        },
        [&](NetRecordStream& in) {
          // A failed read may have touched the variable, so it is set back to the no-reply value.
          if (!in.route(reply)) reply = 99;
        },
        word);
    return reply;
  }
  // Sends report C about id from hostA's schedd (root); the answer, or 99 when none came.
  template <class C>
  int report(const std::string& id, bool cut = false) {
    // Preset like the reply in preempt(), so that a connection that ends without an answer shows
    // as 99.
    int answer = 99;
    inbound<C>(
        0, machine("hostA"),
        [&](NetRecordStream& out) {
          // A cut report sends nothing, which leaves the receiver without a step id.
          if (cut) return;
          string s(id.c_str());
          EXPECT_TRUE(out.route(s));
        },
        [&](NetRecordStream& in) {
          if (!in.route(answer)) answer = 99;
        });
    return answer;
  }
  // Forces a state without going through an order or a report. The step leaves its queues while
  // its old state and preemptor still stand, and is queued again by the new ones. A Preempted step
  // with a preemptor thus lands in systempreemptedpath. Omitting the preemptor clears it.
  void setState(cmStep* s, int state, const char* preemptor = "") {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->preemptingStepId = preemptor;
    s->setState(state);
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  // True when the user-preempted path holds this very object under its id. The reference from find
  // is released first, as the comparison needs just the address.
  bool userPreempted(cmStep* s) {
    string id = s->id();
    cmStep* found = c_->userpreemptedpath.find(&id);
    if (found != nullptr) found->rel_ref("test");
    return found == s;
  }
  // Starts in whole seconds, while advance() counts milliseconds: 600 * 1000 moves it on by ten
  // minutes.
  ManualClock clock_{1800000000};
  std::vector<std::string> preempts_, resumes_, terminates_;
};

// This configuration value selects the scheduler that the log messages call HOLD_AND_DEFER.
class CmPreemptCmdHoldDefer : public CmPreemptCmd {
 protected:
  const char* scheduler() const override { return "QV_DEFAULT"; }
};

// Sends one request under two identities. The ordinary user gets -1 and the step stays as it was;
// the administrator gets 0, and one order goes out.
TEST_F(CmPreemptCmd, OnlyAnAdministratorByTheConnectionsIdentityMayPreempt) {
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  Request r;
  r.jobs = {"hostA.1"};
  EXPECT_EQ(preempt(kUserUid, r), -1);
  EXPECT_EQ(count("Qorvane administrator must issue PREEMPT command"), 1) << log();
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_TRUE(preempts_.empty());

  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(s->state(), STATE_PREEMPT_PENDING);
  ASSERT_EQ(preempts_.size(), 1u);
  EXPECT_EQ(preempts_[0], "hostA hostA.1.0 []") << "a user's preemption names no preemptor";
  EXPECT_TRUE(userPreempted(s));
}

// Each refused request is still answered 0, so the refusal shows in the log and in the unchanged
// state, not in the reply.
TEST_F(CmPreemptCmd, RefusalsAreLoggedAfterTheReply) {
  struct Case {
    const char* name;
    int type, method, state;
    std::function<void(cmJob*, cmStep*)> shape;
    const char* line;
  } cases[] = {
      {"resume of a running step", QvPreemptParms::PREEMPT_RESUME, 0, STATE_RUNNING, nullptr,
       "found not preempted by Resume command."},
      {"an idle step", QvPreemptParms::PREEMPT_HOLD, 0, STATE_IDLE, nullptr,
       "found not running, pending, resume pending, system preempted, or starting by Preempt command"},
      {"execution factor 99", QvPreemptParms::PREEMPT_HOLD, 0, STATE_RUNNING,
       [](cmJob*, cmStep* s) { s->executionFactor = 99; }, "has execution factor 99, meaning unpreemptable"},
      {"non-preemptable", QvPreemptParms::PREEMPT_HOLD, 1, STATE_RUNNING, [](cmJob*, cmStep* s) { s->preemptable = 0; },
       "has been marked non preemptable"},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // A new job for each case keeps the steps of earlier cases out of the request.
    const int n = number++;
    cmStep* s = reported(n, k.state, k.shape);
    ASSERT_NE(s, nullptr);
    // Applied again to the filed step, so that the property holds whatever filing did to it. The
    // job is null this time, so a shape in this table must not use it.
    if (k.shape) k.shape(nullptr, s);
    const int before = s->state();
    Request r;
    r.type = k.type;
    r.method = k.method;
    r.jobs = {string("hostA.") + n};
    EXPECT_EQ(preempt(kAdminUid, r), 0);
    EXPECT_EQ(s->state(), before);
    // count() looks at the log of all cases so far, so each case needs a text that no other case
    // produces.
    EXPECT_EQ(count(k.line), 1) << log();
  }
  EXPECT_TRUE(preempts_.empty());
  EXPECT_TRUE(terminates_.empty());
}

TEST_F(CmPreemptCmd, AStepOnAMachineThatCannotSuspendIsNotSuspended) {
  // Set before the step is reported, so the step is already marked non-suspendable when it is
  // filed, and the request finds it so.
  machine("hostB")->set_mach_operating_system(0);
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  Request r;
  r.jobs = {"hostA.1"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(count("is not suspendable (running on non-norvo machine?)"), 1) << log();
  EXPECT_EQ(count("BF PR: hostA.1.0 marked non-suspendable; mach hostB not Norvo"), 1) << log();
  EXPECT_TRUE(preempts_.empty());
}

// The reply of 0 says that the request was received, not that it selected a step.
TEST_F(CmPreemptCmd, NoListsIsAnsweredThenLoggedUnknown) {
  EXPECT_EQ(preempt(kAdminUid, Request{}), 0);
  EXPECT_EQ(count("Unknown preempt command type."), 1) << log();
}

TEST_F(CmPreemptCmd, VacateMethodsVacateABatchStepAndRemoveAnInteractiveOne) {
  cmStep* batch = reported(1, STATE_RUNNING);
  cmStep* inter = reported(2, STATE_RUNNING, [](cmJob* j, cmStep*) { j->type = Job::INTERACTIVE; });
  ASSERT_TRUE(batch && inter);
  Request r;
  r.method = QvPreemptParms::VACATE;
  // Job 2 is listed before job 1 to show that the orders go out in the order of the list.
  r.jobs = {"hostA.2", "hostA.1"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(inter->state(), STATE_REMOVE_PENDING);
  EXPECT_EQ(batch->state(), STATE_VACATE_PENDING);
  EXPECT_EQ(terminates_, (std::vector<std::string>{"hostA.2.0 0", "hostA.1.0 1"}));
  EXPECT_EQ(count("Interactive step hostA.2.0 can not be preempted by a vacate method, the step will be removed."), 1)
      << log();
  EXPECT_TRUE(preempts_.empty());
}

// A system preemption names its preemptor and a user's has none. Holding the step therefore clears
// preemptingStepId and moves the step from one path to the other; it is already off its machines,
// so no order is sent.
TEST_F(CmPreemptCmd, HoldingASystemPreemptionMakesItAUserOneWithoutAnOrder) {
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  setState(s, STATE_PREEMPTED, "hostA.9.0");
  ASSERT_TRUE(holds(c_->systempreemptedpath, s));
  Request r;
  r.jobs = {"hostA.1"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(s->state(), STATE_PREEMPTED);
  EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "");
  EXPECT_TRUE(userPreempted(s));
  EXPECT_FALSE(holds(c_->systempreemptedpath, s));
  EXPECT_TRUE(preempts_.empty());

  // A resume hands it back to the scheduler.
  r.type = QvPreemptParms::PREEMPT_RESUME;
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_TRUE(holds(c_->systempreemptedpath, s));
  // The marker must not be empty: an empty preemptor means a user's preemption, which the
  // scheduler doesn't resume.
  EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "user-initiated-unpreempted");
}

// The two lists narrow each other. Hosts are matched against the schedd and not the machine the
// step runs on: both steps run on hostB, yet hostA is the name that selects them. Bob's step has
// the right schedd but the wrong user.
TEST_F(CmPreemptCmd, UserAndHostListsTogetherSelectThatUsersStepsOfThoseSchedds) {
  cmStep* a = reported(1, STATE_RUNNING);
  cmStep* b = reported(2, STATE_RUNNING, [](cmJob* j, cmStep*) {
    auto* cred = new Credential();
    cred->userName = "bob";
    j->setCredential(cred);
  });
  ASSERT_TRUE(a && b);
  Request r;
  r.users = {"alice"};
  r.hosts = {"hostC"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(a->state(), STATE_RUNNING) << "its schedd is not listed";
  r.hosts = {"hostA"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(a->state(), STATE_PREEMPT_PENDING);
  EXPECT_EQ(b->state(), STATE_RUNNING);
}

// The same step is asked for twice, and just the method differs: suspension leaves it running, a
// vacate goes through.
TEST_F(CmPreemptCmdHoldDefer, SuspendIsRefusedAndVacateWorks) {
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  Request r;
  r.jobs = {"hostA.1"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(count("Step hostA.1.0 cannot be suspended under the HOLD_AND_DEFER scheduler, the step will not be "
                  "preempted."),
            1)
      << log();
  EXPECT_TRUE(preempts_.empty());
  r.method = QvPreemptParms::VACATE;
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(s->state(), STATE_VACATE_PENDING);
}

class CmPreemptCmdGang : public CmPreemptCmd {
 protected:
  const char* scheduler() const override { return "GANG"; }
};

TEST_F(CmPreemptCmdGang, APendingStepIsNotPreemptedUnderTheGangScheduler) {
  cmStep* pending = reported(1, STATE_PENDING);
  cmStep* running = reported(2, STATE_RUNNING);
  ASSERT_TRUE(pending && running);
  setState(pending, STATE_PENDING);  // filing moves a reported Pending step on under GANG
  ASSERT_EQ(pending->state(), STATE_PENDING);
  Request r;
  // The running step in the same request shows that the refusal concerns the Pending state and not
  // the whole command.
  r.jobs = {"hostA.1", "hostA.2"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(pending->state(), STATE_PENDING);
  EXPECT_EQ(count("Step hostA.1.0 found not running, pending, resume pending, system preempted, or starting"), 1)
      << log();
  EXPECT_EQ(running->state(), STATE_PREEMPT_PENDING);
}

// ---- the schedd's reports -------------------------------------------------------------

TEST_F(CmPreemptCmd, PreemptedReportsMoveOnlyAPreemptPendingStep) {
  // Sends each report in a state it doesn't fit as well as in the one it does. A report that comes
  // at the wrong time is still answered 1; it is logged and the step stays where it is.
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  cmMachine* b = machine("hostB");
  EXPECT_EQ(report<JobPreemptedInboundTransaction>("hostA.1.0"), 1);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(count("Step hostA.1.0 not found in preempt pending state by JobPreempted command."), 1) << log();

  // preempt_hold is called under the queue lock and leaves the step Preempt Pending. It still
  // counts on hostB until the schedd's report arrives.
  c_->lockQueues("test");
  s->preemptingStepId = "hostA.9.0";
  s->preempt_hold();
  c_->unlockQueues("test");
  ASSERT_EQ(b->steps_running, 1) << "under backfill the counts go back on the report";
  // Cleared so that a nonzero value afterwards can only have come from the report.
  s->preempt_time = 0;
  EXPECT_EQ(report<JobPreemptedInboundTransaction>("hostA.1.0"), 1);
  EXPECT_EQ(s->state(), STATE_PREEMPTED);
  EXPECT_EQ(count("Step hostA.1.0 state changed to preempted"), 1) << log();
  EXPECT_EQ(b->steps_running, 0);
  EXPECT_EQ(b->runClass("A")->used, 0);
  EXPECT_NE(s->preempt_time, 0);

  EXPECT_EQ(report<JobStartingInboundTransaction>("hostA.1.0"), 1);
  EXPECT_EQ(s->state(), STATE_PREEMPTED);
  EXPECT_EQ(count("Step hostA.1.0 not found in resume pending state by JobStarting command."), 1) << log();
}

TEST_F(CmPreemptCmd, ResumedAndStartingReportsLeaveResumePending) {
  cmStep* s = reported(1, STATE_RUNNING);
  cmStep* t = reported(2, STATE_RUNNING);
  ASSERT_TRUE(s && t);
  setState(s, STATE_RESUME_PENDING);
  setState(t, STATE_RESUME_PENDING);
  // The step was preempted 600 seconds ago, and its end times move by that much: 1800001000
  // becomes 1800001600. The soft limit lies 347 below the largest int, so adding 600 would
  // overflow and it stops at 2147483647.
  s->expected_end_time = 1800001000;
  s->soft_limit_end_time = 2147483300;
  s->preempt_time = 1800000000 - 600;
  EXPECT_EQ(report<JobResumedInboundTransaction>("hostA.1.0"), 1);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(s->expected_end_time, 1800001600);
  EXPECT_EQ(s->soft_limit_end_time, 2147483647) << "clamped at the largest int";

  // A Starting report also ends Resume Pending, but takes the step to Starting instead of Running.
  EXPECT_EQ(report<JobStartingInboundTransaction>("hostA.2.0"), 1);
  EXPECT_EQ(t->state(), STATE_STARTING);
}

// Under BACKFILL a preempted step leaves the wall-clock queues, and its resume files it there
// again by its end times moved by the seconds it spent preempted.
TEST_F(CmPreemptCmd, APreemptedStepLeavesTheWallClockQueuesUntilItsResume) {
  // Dispatched now by the schedd's record: the end times lie ahead, so the queue thread has
  // nothing due to act on while the case looks at the queues.
  cmStep* s = reported(1, STATE_RUNNING, [this](cmJob*, cmStep* st) {
    // The limits count from the dispatch at 1800000000: 3600 seconds give the hard end 1800003600,
    // and 1800 give the soft end 1800001800.
    st->stepVars().wallClockLimit.setHard(3600);
    st->stepVars().wallClockLimit.setSoft(1800);
    st->dispatchTime = now_;
  });
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->expected_end_time, 1800003600);
  ASSERT_EQ(s->soft_limit_end_time, 1800001800);
  // Looks for the step by address in the hard or the soft queue, reading the whole queue each
  // time.
  auto queued = [this, s](bool hard) {
    bool found = false;
    auto look = [&](cmStep* e) { found = found || e == s; };
    if (hard)
      c_->wallClockHardQueue.scan(look);
    else
      c_->wallClockSoftQueue.scan(look);
    return found;
  };
  ASSERT_TRUE(queued(true)) << log();
  ASSERT_TRUE(queued(false)) << log();

  c_->lockQueues("test");
  s->preemptingStepId = "hostA.9.0";
  s->preempt_hold();
  c_->unlockQueues("test");
  EXPECT_TRUE(queued(true)) << "still on its machines while Preempt Pending";
  EXPECT_EQ(report<JobPreemptedInboundTransaction>("hostA.1.0"), 1);
  ASSERT_EQ(s->state(), STATE_PREEMPTED);
  EXPECT_EQ(s->preempt_time, 1800000000);
  EXPECT_FALSE(queued(true));
  EXPECT_FALSE(queued(false));

  // Ten minutes pass while the step is preempted, so the resume moves the ends to 1800004200 and
  // 1800002400. The clock then reads 1800000600, still short of both, and no limit message may
  // appear.
  clock_.advance(600 * 1000);
  setState(s, STATE_RESUME_PENDING, "");
  EXPECT_FALSE(queued(true)) << "not while Resume Pending";
  EXPECT_EQ(report<JobResumedInboundTransaction>("hostA.1.0"), 1);
  ASSERT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(s->expected_end_time, 1800004200);
  EXPECT_EQ(s->soft_limit_end_time, 1800002400);
  EXPECT_TRUE(queued(true));
  EXPECT_TRUE(queued(false));
  EXPECT_EQ(count("Scheduler::manage_wallclockqueue::added Step hostA.1.0 with end_time of 1800004200 to wallclock"
                  "hardqueue"),
            1)
      << log();
  EXPECT_EQ(count("exceeded the hard wallclock limit") + count("has reached soft wallclock limit"), 0) << log();
}

// The same 600 seconds of preemption as under BACKFILL, but here the end times stay as they were.
TEST_F(CmPreemptCmdHoldDefer, ResumedKeepsTheEndTimesUnderHoldAndDefer) {
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  setState(s, STATE_RESUME_PENDING);
  s->expected_end_time = 1800001000;
  s->soft_limit_end_time = 1800000500;
  s->preempt_time = 1800000000 - 600;
  EXPECT_EQ(report<JobResumedInboundTransaction>("hostA.1.0"), 1);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(s->expected_end_time, 1800001000);
  EXPECT_EQ(s->soft_limit_end_time, 1800000500);
}

// An unknown step is still answered 1, while a report without an id gets no answer at all, which
// shows as 99.
TEST_F(CmPreemptCmd, BadReportsChangeNothing) {
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_TRUE(s);
  EXPECT_EQ(report<JobResumedInboundTransaction>("hostA.7.0"), 1);
  EXPECT_EQ(count("Step hostA.7.0 not found by JobResumed command."), 1) << log();
  EXPECT_EQ(report<JobPreemptedInboundTransaction>("", true), 99) << "no id, no answer";
  EXPECT_EQ(count("Cannot receive stepid for JobPreempted command"), 1) << log();
}

// hostA's schedd reports about a step of hostC's schedd, each in the state the report would
// move it from: answered 1, logged, and the step keeps its state, end time and counts.
TEST_F(CmPreemptCmd, AReportAboutAnotherScheddsStepChangesNothing) {
  struct Case {
    const char* name;
    int number;  // the report
    int state;
  } cases[] = {
      {"JobPreempted", 98, STATE_PREEMPT_PENDING},
      {"JobResumed", 99, STATE_RESUME_PENDING},
      {"JobStarting", 114, STATE_RESUME_PENDING},
  };
  // The report type is a template argument and can't be picked at run time, so the case's number
  // is mapped to a call here.
  auto send = [this](int number, const std::string& id) {
    switch (number) {
      case 98: return report<JobPreemptedInboundTransaction>(id);
      case 99: return report<JobResumedInboundTransaction>(id);
      default: return report<JobStartingInboundTransaction>(id);
    }
  };
  cmMachine* b = machine("hostB");
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const int n = number++;
    // The step belongs to hostC's schedd while report() speaks for hostA, and this mismatch is
    // what has each report ignored.
    cmStep* other = reported(n, STATE_RUNNING, [](cmJob* j, cmStep*) { j->setScheddHost("hostC"); });
    ASSERT_NE(other, nullptr);
    setState(other, k.state, "hostA.9.0");
    other->expected_end_time = 1800001000;
    other->preempt_time = 1800000000 - 600;
    // Read after setState, so that a later difference could come from the report alone.
    const int steps = b->steps_running, used = b->runClass("A")->used;
    const std::string id = std::string("hostC.") + std::to_string(n) + ".0";
    EXPECT_EQ(send(k.number, id), 1);
    EXPECT_EQ(other->state(), k.state);
    EXPECT_EQ(other->expected_end_time, 1800001000);
    EXPECT_EQ(other->preempt_time, 1800000000 - 600);
    EXPECT_EQ(std::string(other->preemptingStepId.c_str()), "hostA.9.0");
    EXPECT_EQ(b->steps_running, steps);
    EXPECT_EQ(b->runClass("A")->used, used);
    EXPECT_EQ(count(std::string(k.name) + " command from hostA names step " + id + " of another schedd; ignored."), 1)
        << log();
  }
  EXPECT_TRUE(preempts_.empty());
  EXPECT_TRUE(resumes_.empty());
}

// ---- the orders and the backfill resume -----------------------------------------------

TEST_F(CmPreemptCmd, OrdersAreTriedThreeTimesThenGivenUp) {
  // reInit answers 1 while the order should be tried again and 0 when it is given up. Attempts 1
  // and 2 go on; attempt 3 ends it and writes the log line, once per order.
  PreemptJobCommand p("hostA.1.0", "");
  ResumeJobOutboundTransaction r("hostA.1.0");
  for (int attempt = 1; attempt <= 2; attempt++) {
    EXPECT_EQ(p.reInit(attempt), 1);
    EXPECT_EQ(r.reInit(attempt), 1);
  }
  EXPECT_EQ(p.reInit(3), 0);
  EXPECT_EQ(r.reInit(3), 0);
  EXPECT_EQ(count("Preempt order for step hostA.1.0 could not be sent"), 1) << log();
  EXPECT_EQ(count("Resume order for step hostA.1.0 could not be sent"), 1) << log();
}

// A resume judges the step's machines again: one that can no longer suspend (its code changed
// while the step was suspended) leaves the resumed step unsuspendable, and a later suspension
// is refused.
TEST_F(CmPreemptCmd, AResumedStepIsJudgedAgainByItsMachinesCodes) {
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->suspendable());
  c_->lockQueues("test");
  // A nonempty preemptor makes this a system preemption, the kind the scheduler itself may resume.
  s->preemptingStepId = "Qorvane";
  s->preempt_nohold();
  c_->unlockQueues("test");
  EXPECT_EQ(report<JobPreemptedInboundTransaction>("hostA.1.0"), 1);
  ASSERT_EQ(s->state(), STATE_PREEMPTED);
  cmMachine* b = machine("hostB");
  // The code changes after the step was filed as suspendable, so the mark logged below can come
  // from the resume alone.
  b->lockMachine("test");
  b->set_mach_operating_system(0);
  b->unlockMachine("test");
  c_->lockQueues("test");
  // resume() is called with the queues locked first and the step second, and the locks are
  // released in the reverse order.
  Step::writeLock(s, "test");
  s->resume();
  Step::unlock(s, "test");
  c_->unlockQueues("test");
  EXPECT_FALSE(s->suspendable());
  EXPECT_EQ(count("BF PR: hostA.1.0 marked non-suspendable; mach hostB not Norvo"), 1) << log();
  EXPECT_EQ(report<JobResumedInboundTransaction>("hostA.1.0"), 1);
  ASSERT_EQ(s->state(), STATE_RUNNING);
  // Drops the order sent by preempt_nohold, so that the empty list at the end speaks for the
  // refused request.
  preempts_.clear();
  Request r;
  r.jobs = {"hostA.1"};
  EXPECT_EQ(preempt(kAdminUid, r), 0);
  EXPECT_EQ(s->state(), STATE_RUNNING);
  EXPECT_EQ(count("is not suspendable (running on non-norvo machine?)"), 1) << log();
  EXPECT_TRUE(preempts_.empty());
}

TEST_F(CmPreemptCmd, ASystemPreemptedStepResumesOnItsOwnMachinesWhenTheyHaveRoom) {
  upMachine("hostB", 0);
  // hostB comes up with a single starter, which matters below: one other step is enough to fill
  // it.
  reportIdleStartd("hostB", 1);
  cmStep* s = reported(1, STATE_RUNNING);
  ASSERT_NE(s, nullptr);
  c_->lockQueues("test");
  s->preemptingStepId = "Qorvane";
  s->preempt_nohold();
  c_->unlockQueues("test");
  EXPECT_EQ(report<JobPreemptedInboundTransaction>("hostA.1.0"), 1);
  ASSERT_EQ(s->state(), STATE_PREEMPTED);
  // The fixture's BACKFILL scheduler is a Hard, whose placement methods are called directly here
  // instead of waiting for a cycle.
  Hard* hard = dynamic_cast<Hard*>(c_->scheduler());
  ASSERT_NE(hard, nullptr);

  // A user's preemption is never resumed by the scheduler.
  s->preemptingStepId = "";
  Hard::Placement out;
  EXPECT_FALSE(hard->schedule_step(s, 0, out));
  s->preemptingStepId = "Qorvane";

  // Another step holding the one starter keeps it waiting.
  cmMachine* b = machine("hostB");
  // Class A still has room, but the one starter is taken by class B, so free class places alone
  // don't let the step resume.
  b->runClass("B")->used = 1;
  EXPECT_FALSE(hard->resumable_on_own_machines(s));
  b->runClass("B")->used = 0;
  ASSERT_TRUE(hard->resumable_on_own_machines(s)) << log();

  c_->lockQueues("test");
  Step::writeLock(s, "test");
  s->resume();
  Step::unlock(s, "test");
  c_->unlockQueues("test");
  // The resume clears the preemptor and sends one order. The step and its class place count on
  // hostB again while it is still Resume Pending, before the schedd has reported anything.
  EXPECT_EQ(s->state(), STATE_RESUME_PENDING);
  EXPECT_EQ(std::string(s->preemptingStepId.c_str()), "");
  EXPECT_EQ(resumes_, (std::vector<std::string>{"hostA hostA.1.0 32"}));
  EXPECT_EQ(b->steps_running, 1);
  EXPECT_EQ(b->runClass("A")->used, 1);
  EXPECT_EQ(b->preempt_count, 0);
}

}  // namespace

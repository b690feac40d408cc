// The negotiator's reasons in its job-query answers, on an in-process negotiator: each reason
// sets its bit in the one flag word a step carries (negotiator_flags) and the bit is gone once
// the reason is; the refresh bit of the request rewrites the class-at-maximum bit; the
// explanation text the backfill cycle writes travels in negotiator_message; a request for the
// remote analysis gets the ending integer alone. Time is a ManualClock.
#include "cm/core/testing/CmTestCluster.h"

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "cm/core/CmCkptUpdate.h"
#include "cm/core/CmQueryJobs.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr unsigned kNotQueuedUser = 0x20;
constexpr unsigned kScheddDown = 0x02000000;
constexpr unsigned kClassAtMax = 0x04000000;
constexpr unsigned kUserRunning = 0x08000000;
constexpr unsigned kGroupRunning = 0x10000000;
constexpr unsigned kDependency = 0x40000000;
constexpr unsigned kScheddRunning = 0x80000000;

// What one step of an answer carried.
struct Answered {
  unsigned word = 0;
  std::string text;
  std::string requestedReservation;
  int qSysprio = 0;
  int previousQSysprio = 0;
  int64_t ckptStart = 0;
  int64_t goodCkpt = 0;
};

struct Answer {
  std::map<std::string, Answered> steps;  // by step id
  int ending = -100;
};

// The in-process negotiator plus the job query asked on a socket pair by an authenticated
// peer, its answer read back as a requester reads it.
class QueryReasons : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    ResourceAmountTime::reset();
    upMachine("hostA", 0);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    ResourceAmountTime::reset();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, 4);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  struct Plan {
    int number = 1;
    const char* cls = nullptr;
    const char* owner = "alice";
    const char* group = nullptr;
    const char* schedd = "hostA";
    int state = STATE_IDLE;
    int64_t limit = 60;          // hard wall-clock limit
    std::vector<cmMachine*> on;  // where a running step runs
  };
  // A one-step job as the plan says, filed in the queues (a millisecond after what came
  // before, so its stamp tells it from an earlier scan).
  cmStep* make(const Plan& k) {
    clock_.advance(1);
    auto* job = new cmJob();
    job->setScheddHost(k.schedd);
    job->setNumber(k.number);
    job->queueDate = now_ - 100 + k.number;
    auto* cred = new Credential();
    cred->userName = k.owner;
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(k.state);
    if (k.cls != nullptr) s->stepVars().jobClass = k.cls;
    if (k.group != nullptr) s->stepVars().group = k.group;
    s->stepVars().wallClockLimit.setHard(k.limit);
    s->stepVars().wallClockLimit.setSoft(k.limit);
    auto* n = new Node();
    n->minInstances = 1;
    n->maxInstances = 1;
    n->initiatorCount = 1;
    for (cmMachine* m : k.on) n->addMachine(m->name().c_str());
    s->nodes.append(n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    if (!k.on.empty()) {
      s->run_mach = k.on;
      s->run_mach_count = static_cast<int>(k.on.size());
    }
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  void changeState(cmStep* s, int state) {
    c_->lockQueues("test");
    c_->change_state(s, state);
    c_->unlockQueues("test");
  }
  // The job query naming steps (or every job with QueryJobs::ALL in flags); option is the
  // request's refresh option word. The answer is asked for the flag word and the text only.
  Answer ask(const std::vector<cmStep*>& steps, int option = 0, int flags = 0) {
    Answer a;
    inbound<QueryJobs>(
        geteuid(), machine("hostA"),
        [&](NetRecordStream& s) {
          auto* p = new QueryParms;
          p->get_ref("test");
          p->flags = flags;
          p->option = option;
          p->setUserName("root");
          for (cmStep* st : steps) p->lists[QueryParms::STEPS].push_back(st->id());
          p->dataFilter = {QV_SPEC_JOB_NUMBER,
                           QV_SPEC_JOB_SCHEDD_HOST,
                           QV_SPEC_JOB_STEP_LIST,
                           QV_SPEC_STEP_NUMBER,
                           QV_SPEC_STEP_NEGOTIATOR_FLAGS,
                           QV_SPEC_STEP_NEGOTIATOR_MESSAGE,
                           QV_SPEC_STEP_REQUESTED_RES_ID,
                           QV_SPEC_STEP_SYSPRIO,
                           QV_SPEC_STEP_PREV_Q_SYSPRIO,
                           QV_SPEC_STEP_CKPT_START_TIME,
                           QV_SPEC_STEP_GOOD_CKPT_TIME};
          RouteWordScope scope(s, kQueryWord);
          Element* e = p;
          EXPECT_TRUE(s.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& s) {
          for (;;) {
            const ElementPtr e = Element::route_decode(s);
            if (e == nullptr) {
              ADD_FAILURE() << "the answer ended before its ending integer\n" << log();
              return;
            }
            if (e->type() == QV_INTEGER) {
              e->to_int(a.ending);
              return;
            }
            if (auto* j = dynamic_cast<Job*>(e.get())) {
              for (int i = 0; i < j->stepList().size(); i++) {
                Step* st = j->stepList().step(i);
                a.steps[st->id().c_str()] = {static_cast<unsigned>(st->negotiatorFlags),
                                             st->negotiatorMessage.c_str(),
                                             st->requestedReservationId.c_str(),
                                             st->qSysprio,
                                             st->prev_q_sysprio,
                                             st->ckptStartTime,
                                             st->goodCkptTime};
              }
            } else {
              ADD_FAILURE() << "not a job: " << e->type_name();
            }
          }
        },
        kQueryWord);
    return a;
  }
  // The flag word the answer carried for s; a failure when s was not in the answer.
  unsigned word(cmStep* s, int option = 0) {
    Answer a = ask({s}, option);
    auto it = a.steps.find(s->id().c_str());
    if (it == a.steps.end()) {
      ADD_FAILURE() << "step " << s->id().c_str() << " not answered\n" << log();
      return 0xFFFFFFFFu;
    }
    return it->second.word;
  }
  void cycle() {
    clock_.advance(1);
    c_->do_negotiations();
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1; }

  static constexpr unsigned kQueryWord = routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobs);
  ManualClock clock_;
};

class HoldDeferReasons : public QueryReasons {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2) small(2)\n"
           "hostC: type = machine\n  max_jobs_scheduled = 1\n"
           "bob: type = user\n  max_steps_running = 1\n"
           "dave: type = user\n  max_steps_queued = 1\n"
           "grp: type = group\n  max_steps_running = 1\n"
           "small: type = class\n  max_steps_running = 1\n";
  }
};

// The running limits of the schedd, the user and the group: the cycle that finds one holding
// sets its bit, and the next cycle clears it once the limit is raised, though that cycle does
// not look at the step again (its run class was scanned and nothing new came).
struct RunningLimit {
  const char* name;
  const char* owner;
  const char* group;
  const char* schedd;
  unsigned bit;
};

class RunningLimitBits : public HoldDeferReasons, public ::testing::WithParamInterface<RunningLimit> {
 protected:
  void raise(const RunningLimit& k) {
    c_->lockQueues("test");
    if (k.bit == kScheddRunning) machine(k.schedd)->schedd_max_running = 2;
    if (k.bit == kUserRunning) c_->do_get_user(k.owner)->max_steps_running = 2;
    if (k.bit == kGroupRunning) c_->do_get_group(k.group)->max_steps_running = 2;
    c_->unlockQueues("test");
  }
};

TEST_P(RunningLimitBits, TheCycleSetsTheBitAndTheNextCycleClearsItWhenTheLimitNoLongerHolds) {
  const RunningLimit& k = GetParam();
  if (std::string(k.schedd) != "hostA") upMachine(k.schedd, 0);
  onPath("hostB");
  Plan holder;
  holder.number = 1;
  holder.owner = k.owner;
  holder.group = k.group;
  holder.schedd = k.schedd;
  holder.state = STATE_RUNNING;
  holder.on = {machine("hostA")};
  make(holder);
  Plan next = holder;
  next.number = 2;
  next.state = STATE_IDLE;
  next.on.clear();
  cmStep* s = make(next);
  EXPECT_EQ(word(s) & (kScheddRunning | kUserRunning | kGroupRunning), 0u) << "no cycle yet";
  cycle();
  ASSERT_TRUE(waiting(s)) << log();
  EXPECT_EQ(word(s) & (kScheddRunning | kUserRunning | kGroupRunning), k.bit) << log();
  raise(k);
  cycle();
  EXPECT_TRUE(waiting(s)) << "the step was not looked at again\n" << log();
  EXPECT_EQ(word(s) & (kScheddRunning | kUserRunning | kGroupRunning), 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Owners, RunningLimitBits,
                         ::testing::Values(RunningLimit{"schedd", "alice", nullptr, "hostC", kScheddRunning},
                                           RunningLimit{"user", "bob", nullptr, "hostA", kUserRunning},
                                           RunningLimit{"group", "alice", "grp", "hostA", kGroupRunning}),
                         [](const ::testing::TestParamInfo<RunningLimit>& i) { return std::string(i.param.name); });

// The job query carries the reservation the step asked for.
TEST_F(HoldDeferReasons, TheAnswerCarriesTheRequestedReservation) {
  Plan p;
  p.number = 1;
  p.owner = "alice";
  p.schedd = "hostA";
  p.state = STATE_IDLE;
  cmStep* s = make(p);
  c_->lockQueues("test");
  s->requestedReservationId = "hostA.4.r";
  c_->unlockQueues("test");
  Answer a = ask({s});
  auto it = a.steps.find(s->id().c_str());
  ASSERT_NE(it, a.steps.end()) << log();
  EXPECT_EQ("hostA.4.r", it->second.requestedReservation);
}

// The answer carries the queue priority each step had before the negotiator last changed it,
// here by swapping two steps' queue places.
TEST_F(HoldDeferReasons, TheAnswerCarriesThePreviousQueuePriority) {
  Plan p;
  p.number = 1;
  cmStep* a = make(p);
  p.number = 2;
  cmStep* b = make(p);
  c_->lockQueues("test");
  a->qSysprio = 30;
  b->qSysprio = 80;
  c_->swap_key(a, b);
  c_->unlockQueues("test");
  Answer got = ask({a, b});
  ASSERT_EQ(got.steps.size(), 2u) << log();
  const Answered& first = got.steps[a->id().c_str()];
  const Answered& second = got.steps[b->id().c_str()];
  EXPECT_EQ(first.qSysprio, 80);
  EXPECT_EQ(first.previousQSysprio, 30);
  EXPECT_EQ(second.qSysprio, 30);
  EXPECT_EQ(second.previousQSysprio, 80);
}

// The checkpoint times the schedd's reports leave on the negotiator's step are answered: the
// start of the running checkpoint while it runs, then the end of the last good one.
TEST_F(HoldDeferReasons, TheAnswerCarriesTheCheckpointTimesOfTheSchedds) {
  Plan p;
  p.state = STATE_RUNNING;
  p.on = {machine("hostA")};
  cmStep* s = make(p);
  auto report = [&](int event, int start, int end) {
    CmCkptUpdateData d;
    d.stepId = s->id();
    d.event = event;
    d.startTime = start;
    d.endTime = end;
    c_->lockQueues("test");
    s->contextLock();
    EXPECT_EQ(d.processData(s), 0);
    s->contextUnLock();
    c_->unlockQueues("test");
  };
  auto answered = [&] {
    Answer a = ask({s});
    auto it = a.steps.find(s->id().c_str());
    if (it == a.steps.end()) {
      ADD_FAILURE() << "step not answered\n" << log();
      return Answered{};
    }
    return it->second;
  };
  const int t = static_cast<int>(now_);
  report(CkptUpdateData::STARTED, t + 10, 0);
  Answered during = answered();
  EXPECT_EQ(during.ckptStart, t + 10);
  EXPECT_EQ(during.goodCkpt, 0);
  report(CkptUpdateData::ENDED, t + 10, t + 25);
  Answered after = answered();
  EXPECT_EQ(after.ckptStart, 0);
  EXPECT_EQ(after.goodCkpt, t + 25);
}

TEST_F(HoldDeferReasons, TheNotQueuedMarkLastsUntilTheStepIsFiledAgain) {
  struct Case {
    const char* what;
    bool holdIt;  // put the held-back step on user hold (else: the queued step completes)
    int after;    // the held-back step's state then
  } cases[] = {
      {"the queued step completes: the held-back step comes in", false, STATE_IDLE},
      {"the held-back step is put on hold: filed again as Hold", true, STATE_HOLD},
  };
  int number = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Plan p;
    p.owner = "dave";
    p.number = ++number;
    cmStep* queued = make(p);
    p.number = ++number;
    cmStep* held = make(p);
    ASSERT_EQ(held->state(), STATE_NOTQUEUED) << log();
    EXPECT_EQ(word(held), kNotQueuedUser);
    EXPECT_EQ(word(queued), 0u);
    c_->lockQueues("test");
    if (k.holdIt) {
      c_->dequeue_step(held);
      held->flags |= Step::USER_HOLD;
      c_->add_step_queue(held);
    } else {
      c_->change_state(queued, STATE_COMPLETED);
    }
    c_->unlockQueues("test");
    EXPECT_EQ(held->state(), k.after) << log();
    EXPECT_EQ(word(held), 0u);
    // Clean up for the next case: no step of dave's stays queued.
    c_->lockQueues("test");
    for (cmStep* s : {queued, held}) {
      if (s->state() != STATE_COMPLETED) c_->change_state(s, STATE_COMPLETED);
    }
    c_->unlockQueues("test");
  }
}

TEST_F(HoldDeferReasons, TheScheddDownBitLastsUntilTheScheddReportsTheStepAgain) {
  cmStep* s = make(Plan());
  EXPECT_EQ(word(s), 0u);
  cmMachine* a = machine("hostA");
  c_->lockQueues("test");
  a->lockMachine("test");
  cm_schedd_down(a);
  a->unlockMachine("test");
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_NOTQUEUED) << log();
  EXPECT_EQ(word(s), kScheddDown);
  // The schedd is back and sends the step again.
  upMachine("hostA", 0);
  Step reported;
  reported.setState(STATE_IDLE);
  c_->lockQueues("test");
  c_->update_step_queue(s, &reported);
  c_->unlockQueues("test");
  EXPECT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_EQ(word(s), 0u);
}

// The query names one step of a two-step job, so the answer routes a copy of the job holding
// that step alone: the copy keeps the word.
TEST_F(HoldDeferReasons, TheDependencyBitLastsWhileTheStepItNamesRuns) {
  auto* job = new cmJob();
  job->get_ref("test");
  job->setScheddHost("hostA");
  job->setNumber(7);
  job->queueDate = now_ - 100;
  auto* cred = new Credential();
  cred->userName = "alice";
  job->setCredential(cred);
  auto* first = new cmStep();
  first->setNumber(0);
  first->setName("first");
  first->nodes.append(new Node());
  auto* second = new cmStep();
  second->setNumber(1);
  second->setName("second");
  second->dependency = "first == 0";
  second->nodes.append(new Node());
  job->addStep(first);
  job->addStep(second);
  std::vector<cmJob*> jobs{job};
  c_->lockQueues("test");
  c_->process_received_steps(jobs);
  c_->unlockQueues("test");
  ASSERT_EQ(second->state(), STATE_NOTQUEUED) << log();
  EXPECT_EQ(word(second), kDependency);
  EXPECT_EQ(word(first), 0u);
  first->completionCode = 0;
  changeState(first, STATE_COMPLETED);
  EXPECT_EQ(second->state(), STATE_IDLE) << log();
  EXPECT_EQ(word(second), 0u);
  job->rel_ref("test");
}

// The word holds the reason bits of the step's flags word and none of its other bits; bit 29
// is no negotiator reason and never goes out.
TEST_F(HoldDeferReasons, TheFlagWordCarriesTheReasonBitsAlone) {
  cmStep* s = make(Plan());
  struct Case {
    const char* what;
    unsigned flags;  // set in the step's flags word
    unsigned sent;   // what the flag word carries
  } cases[] = {
      {"task quota bits", 0x00000F00u, 0x00000F00u},
      {"class-user quota bit", 0x00002000u, 0x00002000u},
      {"schedd down and class at maximum", 0x06000000u, 0x06000000u},
      {"running limits and the dependency", 0xD8000000u, 0xD8000000u},
      {"bit 29", 0x20000000u, 0},
      {"holds, favoured, immediate and the fixed-priority mark", 0x0021001Cu, 0},
  };
  const int before = s->flags;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    s->flags = before | static_cast<int>(k.flags);
    EXPECT_EQ(word(s), k.sent);
  }
  s->flags = before;
}

// A received step's copy of the negotiator's words (a schedd keeps whatever a submitter put in
// its record) is not taken for a reason: the negotiator starts the step with none of its own.
TEST_F(HoldDeferReasons, AReceivedStepBringsNoReasons) {
  auto* job = new cmJob();
  job->get_ref("test");
  job->setScheddHost("hostA");
  job->setNumber(3);
  job->queueDate = now_ - 100;
  auto* cred = new Credential();
  cred->userName = "alice";
  job->setCredential(cred);
  auto* s = new cmStep();
  s->setNumber(0);
  s->nodes.append(new Node());
  s->negotiatorFlags = static_cast<int>(0xFFFFFFFFu);
  s->negotiatorMessage = "claimed by the submitter";
  s->flags |= static_cast<int>(kScheddRunning | kUserRunning | kClassAtMax);
  job->addStep(s);
  std::vector<cmJob*> jobs{job};
  c_->lockQueues("test");
  c_->process_received_steps(jobs);
  c_->unlockQueues("test");
  ASSERT_EQ(s->state(), STATE_IDLE) << log();
  Answer a = ask({s});
  ASSERT_EQ(a.steps.count(s->id().c_str()), 1u);
  EXPECT_EQ(a.steps[s->id().c_str()].word, 0u);
  EXPECT_EQ(a.steps[s->id().c_str()].text, "");
  job->rel_ref("test");
}

// The class-at-maximum bit is the refresh's: set while the class's running count has reached
// its maximum, cleared when it has not or the class has none, and left as it was by a query
// that does not ask for the refresh.
TEST_F(HoldDeferReasons, TheRefreshBitRewritesTheClassAtMaximumBit) {
  Plan running;
  running.number = 1;
  running.cls = "small";
  running.state = STATE_RUNNING;
  running.on = {machine("hostA")};
  cmStep* holder = make(running);
  Plan idle;
  idle.number = 2;
  idle.cls = "small";
  cmStep* s = make(idle);
  Plan unlimited;
  unlimited.number = 3;
  cmStep* other = make(unlimited);
  other->flags |= static_cast<int>(kClassAtMax);
  struct Moment {
    const char* what;
    bool holderDone;  // the running step of the class has completed by now
    int option;
    unsigned expected;  // s's class bit
  } moments[] = {
      {"without the refresh the bit is left as it was", false, 0, 0},
      {"the refresh sets it: 1 running of 1", false, QueryJobs::kRefreshClassAtMax, kClassAtMax},
      {"other bits of the option word do not refresh", false, 0x2, kClassAtMax},
      {"the class is below its maximum again; without the refresh the bit stays", true, 0, kClassAtMax},
      {"the refresh clears it", true, QueryJobs::kRefreshClassAtMax, 0},
  };
  for (const Moment& k : moments) {
    SCOPED_TRACE(k.what);
    if (k.holderDone && holder->state() != STATE_COMPLETED) changeState(holder, STATE_COMPLETED);
    EXPECT_EQ(word(s, k.option) & kClassAtMax, k.expected);
  }
  EXPECT_EQ(word(other, 0) & kClassAtMax, kClassAtMax) << "left as it was";
  EXPECT_EQ(word(other, QueryJobs::kRefreshClassAtMax) & kClassAtMax, 0u) << "a class without a maximum";
  // An all-jobs query refreshes every step it sends.
  other->flags |= static_cast<int>(kClassAtMax);
  Answer all = ask({}, QueryJobs::kRefreshClassAtMax, QueryJobs::ALL);
  ASSERT_EQ(all.steps.count(other->id().c_str()), 1u);
  EXPECT_EQ(all.steps[other->id().c_str()].word & kClassAtMax, 0u);
}

TEST_F(HoldDeferReasons, ARemoteAnalysisRequestGetsTheEndingIntegerAloneAndTheNegotiatorGoesOn) {
  cmStep* s = make(Plan());
  const std::string line = "asks for the remote analysis (0x1000), which the negotiator does not run";
  Answer refused = ask({s}, 0, QueryJobs::REMOTE_ANALYSIS);
  EXPECT_TRUE(refused.steps.empty());
  EXPECT_EQ(refused.ending, 0) << "the administrator integer (root is not one here)";
  EXPECT_EQ(count(line), 1) << log();
  Answer all = ask({}, 0, QueryJobs::ALL | QueryJobs::REMOTE_ANALYSIS);
  EXPECT_TRUE(all.steps.empty());
  EXPECT_EQ(count(line), 2);
  Answer plain = ask({s});
  EXPECT_EQ(plain.steps.count(s->id().c_str()), 1u) << "the next query is answered";
  EXPECT_EQ(plain.ending, 0);
}

// Under the backfill scheduler: the decision's explanation travels in negotiator_message, and
// the decision clears the schedd-limit bit with the others before it sets the one that holds.
class BackfillReasons : public QueryReasons {
 protected:
  std::string extraConfig() const override { return "SCHEDULER_TYPE = BACKFILL\n"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n"
           "bob: type = user\n  max_steps_running = 0\n";
  }
};

TEST_F(BackfillReasons, TheCyclesExplanationAndOnlyTheLimitThatHoldsAreAnswered) {
  onPath("hostB");
  Plan k;
  k.owner = "bob";
  cmStep* s = make(k);
  s->flags |= static_cast<int>(kScheddRunning);
  Answer before = ask({s});
  EXPECT_EQ(before.steps[s->id().c_str()].word & (kScheddRunning | kUserRunning), kScheddRunning);
  EXPECT_EQ(before.steps[s->id().c_str()].text, "") << "no cycle has written one";
  c_->scheduler()->do_dispatching();
  ASSERT_TRUE(waiting(s)) << log();
  Answer after = ask({s});
  ASSERT_EQ(after.steps.count(s->id().c_str()), 1u);
  EXPECT_EQ(after.steps[s->id().c_str()].word & (kScheddRunning | kUserRunning | kGroupRunning | kClassAtMax),
            kUserRunning);
  EXPECT_EQ(after.steps[s->id().c_str()].text, std::string(s->negotiatorMessage.c_str()));
  EXPECT_NE(after.steps[s->id().c_str()].text.find("Not enough resources to start now.\n"), std::string::npos)
      << after.steps[s->id().c_str()].text;
}

}  // namespace

// The step state machine in-process: each row of its transition table (step state, reported
// code, batch or interactive) is applied to a filed step, and the new step state, the
// machines' statuses, the orders queued to startds and the reports queued to the central
// manager are checked. Nothing is sent: the daemon records what it queues.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "schedd/JobStartOutboundTransaction.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "schedd/ScheddHoldOutboundTransaction.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/StartdStepOrders.h"

using namespace schedd_test;

namespace {

class RecordingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    if (auto* h = dynamic_cast<ScheddHoldOutboundTransaction*>(tx)) holdTypes.push_back(h->parms()->holdType);
    if (auto* r = dynamic_cast<JobStatusOutboundTransaction*>(tx)) {
      auto* rejected = dynamic_cast<CMRejectOutboundTransaction*>(tx);
      std::lock_guard<std::mutex> g(mu_);
      reports.push_back({tx->number(), r->stepId().c_str(), r->dispatchTime(),
                         rejected != nullptr ? rejected->rejectMachine().c_str() : ""});
    }
    record(toCm_, tx);
    return 1;
  }
  // The fields of each step report queued for the central manager, in order.
  struct Report {
    int number;
    std::string stepId;
    int dispatch;
    std::string machine;  // JobRejected's rejecting machine
    bool operator==(const Report& o) const {
      return number == o.number && stepId == o.stepId && dispatch == o.dispatch && machine == o.machine;
    }
    friend std::ostream& operator<<(std::ostream& out, const Report& r) {
      return out << "{" << r.number << " " << r.stepId << " dispatched at " << r.dispatch << " by \"" << r.machine
                 << "\"}";
    }
  };
  std::vector<Report> reports;
  std::vector<int> holdTypes;
  void queueStartd(Machine* m, OutboundTransAction* tx) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      startdHosts_.push_back(std::string(m->name().c_str()) + ":" + std::to_string(tx->number()));
    }
    record(toStartd_, tx);  // releases tx
  }
  // Forced transitions would start threads; here they are only counted.
  void forceIdle(ScheddStep*, int) override {
    forced++;
    idles++;
  }
  void forceRejectStep(ScheddStep*, int, const string& text) override {
    forced++;
    rejects++;
    rejectText = text.c_str();
  }
  void forceRemove(ScheddStep*, int) override {
    forced++;
    removes++;
  }
  int idles = 0, rejects = 0, removes = 0;
  std::string rejectText;
  // The job's process is told on its own queue; here it is only counted.
  void tellAPI(ScheddStep*) override { apiEvents++; }
  int apiEvents = 0;
  // The job's end runs on a thread of its own; here it is only noted.
  int startStepsTerminatedThread(ScheddJob*) override {
    ends++;
    return -1;
  }
  std::vector<int> cm() { return sorted(toCm_); }
  std::vector<int> startd() { return sorted(toStartd_); }
  std::vector<std::string> startdHosts() {
    std::lock_guard<std::mutex> g(mu_);
    return startdHosts_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(mu_);
    reports.clear();
    toCm_.clear();
    toStartd_.clear();
    startdHosts_.clear();
  }
  int forced = 0;
  int ends = 0;

 private:
  void record(std::vector<int>& to, OutboundTransAction* tx) {
    {
      std::lock_guard<std::mutex> g(mu_);
      to.push_back(tx->number());
    }
    tx->get_ref("test");
    tx->rel_ref("test");
  }
  std::vector<int> sorted(const std::vector<int>& v) {
    std::lock_guard<std::mutex> g(mu_);
    std::vector<int> c = v;
    std::sort(c.begin(), c.end());
    return c;
  }
  std::mutex mu_;
  std::vector<int> toCm_, toStartd_;
  std::vector<std::string> startdHosts_;
};

class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Machine::TEST_clearRegistry();
    d_ = std::make_unique<RecordingDaemon>();
    d_->TEST_setSpool(spool_.path().c_str());
  }
  void TearDown() override {
    for (QmJob* j : jobs_) j->rel_ref("test");
    d_.reset();
    Machine::TEST_clearRegistry();
  }
  // Files a job of one step in state on machines with the given statuses.
  ScheddStep* file(int state, const std::vector<int>& statuses, bool interactive = false, int type = Step::SERIAL,
                   bool restart = false) {
    std::vector<std::string> names;
    for (size_t i = 0; i < statuses.size(); i++) names.push_back("m" + std::to_string(i));
    QmJob* j = makeJob(++number_, {{state, 0, names}});
    if (interactive) j->type = Job::INTERACTIVE;
    Step* st = j->stepList().step(0);
    st->type = type;
    if (restart) st->stepVars().flags |= StepVars::RESTART;
    jobs_.push_back(j);
    EXPECT_EQ(d_->insertJob(j, 0), 0);
    ScheddStep* s = d_->findStep(st->id(), "test");
    EXPECT_NE(s, nullptr);
    s->rel_stepRef("test");
    for (size_t i = 0; i < statuses.size(); i++) s->requeueStep(static_cast<int>(i), statuses[i]);
    d_->clear();
    return s;
  }
  // A report of code by the machine at index: stored as the merge would, then applied.
  void report(ScheddStep* s, int code, int index = 0) {
    s->Lock("test");
    if (code != 0) s->requeueStep(index, code);
    d_->updateJobStatus(s, code, index);
    s->UnLock("test");
  }
  std::vector<int> statuses(ScheddStep* s) {
    std::vector<int> v;
    for (int i = 0; i < s->machineCount(); i++) v.push_back(s->statusOf(i) != nullptr ? s->statusOf(i)->state() : -1);
    return v;
  }

  ScratchDir spool_;
  LogCapture log_{D_ALWAYS | D_SCHEDD | D_FULLDEBUG};
  std::unique_ptr<RecordingDaemon> d_;
  std::vector<QmJob*> jobs_;
  int number_ = 0;
};

// One machine; the machine's status before the report is 'before' (the report then stores
// the code there, as a status merge does). -1: the machine has no status entry (an idle
// step keeps none: its dispatch data are gone).
TEST_F(StateMachineTest, EveryRowOfTheTableMovesStepMachinesOrdersAndReports) {
  enum Kind { B = 0, I = 1 };
  struct Row {
    const char* name;
    int state, before, code;
    Kind kind;
    bool restart;
    int after;
    std::vector<int> statuses, startd, cm;
  } rows[] = {
      {"idle 12 batch: nothing", 0, 1, 12, B, false, 0, {-1}, {}, {}},
      {"idle 12 interactive: removed", 0, 1, 12, I, false, 10, {-1}, {}, {8}},
      {"idle 13: removed", 0, 1, 13, B, false, 10, {-1}, {}, {8}},
      {"pending 2 batch serial: starting, no exec", 1, 1, 2, B, false, 2, {2}, {}, {}},
      {"pending 2 interactive: runs", 1, 1, 2, I, false, 3, {2}, {}, {9}},
      {"pending 4: starting, then running", 1, 1, 4, B, false, 3, {4}, {}, {9}},
      {"pending 11: completed", 1, 1, 11, B, false, 8, {11}, {17}, {10}},
      {"pending 12 batch: rejected back to idle", 1, 1, 12, B, false, 0, {-1}, {17}, {11}},
      {"pending 12 interactive: given up", 1, 1, 12, I, false, 10, {13}, {17}, {8}},
      {"pending 13: removed", 1, 1, 13, B, false, 10, {13}, {17}, {8}},
      {"pending 14 not restartable: removed", 1, 1, 14, B, false, 10, {13}, {17}, {8}},
      {"pending 14 restartable: vacated to idle", 1, 1, 14, B, true, 0, {-1}, {17}, {12}},
      {"pending 16: system remove", 1, 1, 16, B, false, 10, {13}, {17}, {8}},
      {"starting 3: running", 2, 2, 3, B, false, 3, {4}, {}, {9}},
      {"starting 12 interactive: given up", 2, 2, 12, I, false, 10, {13}, {17}, {8}},
      {"running 2: ignored", 3, 4, 2, B, false, 3, {2}, {}, {}},
      {"running 11: completed", 3, 4, 11, B, false, 8, {11}, {17}, {10}},
      {"running 15 restartable: vacated", 3, 4, 15, B, true, 0, {-1}, {17}, {12}},
      {"running 16: removed", 3, 4, 16, B, false, 10, {13}, {17}, {8}},
      {"complete pending 4: waits", 4, 11, 4, B, false, 4, {4}, {}, {}},
      {"complete pending 13: removed", 4, 4, 13, B, false, 10, {13}, {17}, {8}},
      {"reject pending 4: vacate order", 5, 1, 4, B, false, 5, {10}, {56}, {}},
      {"reject pending 11: rejected", 5, 10, 11, B, false, 0, {-1}, {17}, {11}},
      {"reject pending 14 interactive: given up", 5, 10, 14, I, false, 10, {13}, {17}, {8}},
      {"reject pending 16: removed", 5, 10, 16, B, false, 10, {13}, {17}, {8}},
      {"remove pending 4: kill order", 6, 1, 4, B, false, 6, {8}, {53}, {}},
      {"remove pending 12: removed", 6, 8, 12, B, false, 10, {13}, {17}, {8}},
      {"vacate pending 1: vacate order", 7, 4, 1, B, false, 7, {10}, {56}, {}},
      {"vacate pending 14 restartable: vacated", 7, 10, 14, B, true, 0, {-1}, {17}, {12}},
      {"vacate pending 13: removed", 7, 10, 13, B, false, 10, {13}, {17}, {8}},
      {"preempted 2: resume pending", 20, 18, 2, B, false, 22, {2}, {}, {}},
      {"preempted 4: running again", 20, 18, 4, B, false, 3, {4}, {}, {99}},
      {"preempt pending 2 batch: starting", 21, 4, 2, B, false, 21, {2}, {}, {}},
      {"preempt pending 2 interactive: nothing", 21, 4, 2, I, false, 21, {2}, {}, {}},
      {"preempt pending 18: preempted", 21, 4, 18, B, false, 20, {18}, {}, {98}},
      {"resume pending 2: starts over", 22, 1, 2, B, false, 2, {2}, {}, {114}},
      {"resume pending 4: running again", 22, 1, 4, B, false, 3, {4}, {}, {99}},
      {"completed: nothing", 8, 11, 12, B, false, 8, {0}, {}, {}},
      {"removed: nothing", 10, 13, 4, B, false, 10, {4}, {}, {}},
      {"not run: nothing", 13, 0, 13, B, false, 13, {13}, {}, {}},
      {"pending 7: ignored everywhere", 1, 1, 7, B, false, 1, {7}, {}, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    ScheddStep* s = file(r.state, {r.before}, r.kind == I, Step::SERIAL, r.restart);
    report(s, r.code);
    EXPECT_EQ(s->step->state(), r.after);
    EXPECT_EQ(statuses(s), r.statuses);
    EXPECT_EQ(d_->startd(), r.startd);
    EXPECT_EQ(d_->cm(), r.cm);
  }
}

TEST_F(StateMachineTest, ParallelStepStartsOnceAllAreReadyAndRunsOnTheFirstMachine) {
  ScheddStep* s = file(STATE_PENDING, {1, 1, 1}, false, Step::PARALLEL);
  report(s, Status::READY, 0);
  report(s, Status::READY, 1);
  EXPECT_EQ(s->step->state(), STATE_PENDING);
  report(s, Status::READY, 2);
  EXPECT_EQ(s->step->state(), STATE_STARTING);
  EXPECT_EQ(d_->startdHosts(), std::vector<std::string>{"m0:64"});
  report(s, Status::RUNNING, 1);
  EXPECT_EQ(s->step->state(), STATE_STARTING) << "machine 1 alone does not make it run";
  report(s, Status::RUNNING, 0);
  EXPECT_EQ(s->step->state(), STATE_RUNNING);
  EXPECT_EQ(d_->cm(), std::vector<int>{9});

  // The first machine completes: the others are told, and their completions end the step.
  d_->clear();
  report(s, Status::COMPLETED, 0);
  EXPECT_EQ(s->step->state(), STATE_COMPLETE_PENDING);
  EXPECT_EQ(d_->startdHosts(), (std::vector<std::string>{"m1:89", "m2:89"}));
  EXPECT_NE(log_.text().find("handleCompletion: Send CompleteJobCmd for step " + std::string(s->stepId.c_str()) +
                             " to 2 machines."),
            std::string::npos);
  report(s, Status::COMPLETED, 1);
  EXPECT_EQ(s->step->state(), STATE_COMPLETE_PENDING);
  d_->clear();
  report(s, Status::COMPLETED, 2);
  EXPECT_EQ(s->step->state(), STATE_COMPLETED);
  EXPECT_EQ(d_->startd(), (std::vector<int>{17, 17, 17}));
  EXPECT_EQ(d_->cm(), std::vector<int>{10});
  EXPECT_EQ(d_->ends, 1) << "the job's only step ended";
}

TEST_F(StateMachineTest, InteractiveStepRunsWhenTheLastMachineIsReadyWithoutInitiateExec) {
  ScheddStep* s = file(STATE_PENDING, {1, 1}, true, Step::PARALLEL);
  report(s, Status::READY, 0);
  EXPECT_EQ(s->step->state(), STATE_PENDING);
  EXPECT_EQ(d_->apiEvents, 0);
  report(s, Status::READY, 1);
  EXPECT_EQ(s->step->state(), STATE_RUNNING);
  EXPECT_EQ(d_->startd(), std::vector<int>{});
  EXPECT_EQ(d_->cm(), std::vector<int>{9});
  EXPECT_EQ(d_->apiEvents, 1) << "the job's process hears that the step runs";
}

TEST_F(StateMachineTest, RejectFromOneMachineVacatesTheOthersThenGoesIdle) {
  ScheddStep* s = file(STATE_RUNNING, {4, 4, 4});
  s->step->dispatchTime = 1800000123;
  report(s, Status::REJECTED, 2);
  EXPECT_EQ(s->step->state(), STATE_REJECT_PENDING);
  EXPECT_EQ(statuses(s), (std::vector<int>{10, 10, 0}));
  EXPECT_EQ(d_->startdHosts(), (std::vector<std::string>{"m0:56", "m1:56"}));
  d_->clear();
  report(s, Status::VACATED, 0);
  EXPECT_EQ(s->step->state(), STATE_REJECT_PENDING);
  report(s, Status::VACATED, 1);
  EXPECT_EQ(s->step->state(), STATE_IDLE);
  EXPECT_EQ(d_->cm(), std::vector<int>{11});
  // The report names the rejected dispatch (the central manager drops one of another
  // dispatch) and the machine that rejected it; the step itself is Idle, its dispatch gone.
  using R = RecordingDaemon::Report;
  EXPECT_EQ(d_->reports, (std::vector<R>{{11, s->stepId.c_str(), 1800000123, "m2"}}));
  EXPECT_EQ(s->step->dispatchTime, 0);
  EXPECT_EQ(d_->startdHosts(), (std::vector<std::string>{"m0:17", "m1:17", "m2:17"}));
  EXPECT_EQ(d_->reportCount(STATE_REJECTED), 1);
}

TEST_F(StateMachineTest, ADrainingScheddIsDrainedByTheReportThatEndsItsLastActiveStep) {
  ScheddStep* s = file(STATE_RUNNING, {4});
  d_->drainCommand();
  ASSERT_EQ(d_->daemonState(), QmDaemon::DRAINING);
  report(s, Status::RUNNING);
  EXPECT_EQ(d_->daemonState(), QmDaemon::DRAINING);
  report(s, Status::COMPLETED);
  EXPECT_EQ(d_->daemonState(), QmDaemon::DRAINED);
}

TEST_F(StateMachineTest, EachEndReportRaisesItsCounterOnce) {
  struct {
    const char* name;
    int code;
    bool restart;
    int state;
  } cases[] = {{"completed", 11, false, STATE_COMPLETED},
               {"removed", 13, false, STATE_REMOVED},
               {"vacated", 14, true, STATE_VACATED},
               {"rejected", 12, false, STATE_REJECTED}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    int before = d_->reportCount(c.state);
    ScheddStep* s = file(STATE_RUNNING, {4}, false, Step::SERIAL, c.restart);
    report(s, c.code);
    EXPECT_EQ(d_->reportCount(c.state), before + 1);
  }
  // A not-run step has no report and changes no counter.
  ScheddStep* s = file(STATE_RUNNING, {4});
  d_->tellCM(s, STATE_NOTRUN);
  EXPECT_EQ(d_->cm(), std::vector<int>{});
}

// The startd orders' retry decisions: how many failed attempts each takes before it gives up,
// and what giving up does to the step.
TEST_F(StateMachineTest, StartdOrdersGiveUpAfterTheirLimitsWithTheirOutcomes) {
  struct Case {
    const char* name;
    int status;                                              // the machine's status
    std::function<OutboundTransAction*(ScheddStep*)> build;  // the order
    int attempts;                                            // failures until it gives up; 0: never
    int rejects, removes, idles;                             // forced outcomes then
  };
  QmDaemon& d = *d_;
  Case cases[] = {
      {"JobStart: four, then rejected", 1, [&](ScheddStep* s) { return new JobStartOutboundTransaction(s, 0, d); }, 4,
       1, 0, 0},
      {"CompleteJob: six, then removed", 4, [&](ScheddStep* s) { return new CompleteJobOutboundTransaction(s, 0, d); },
       6, 0, 1, 0},
      {"KillJob: two, then removed", 8, [&](ScheddStep* s) { return new StartdRemoveOutboundTransaction(s, 0, d); }, 2,
       0, 1, 0},
      {"KillJob to a failed machine: at once, nothing forced", 14,
       [&](ScheddStep* s) { return new StartdRemoveOutboundTransaction(s, 0, d); }, 1, 0, 0, 0},
      {"KillJob to a completed machine: at once", 11,
       [&](ScheddStep* s) { return new StartdRemoveOutboundTransaction(s, 0, d); }, 1, 0, 0, 0},
      {"vacate of a purge: four, then idle", 10,
       [&](ScheddStep* s) {
         return new StartdVacateOutboundTransaction(s, 0, d, OutboundStepTransAction::REQUEUE_PURGED);
       },
       4, 0, 0, 1},
      {"vacate: never gives up", 10, [&](ScheddStep* s) { return new StartdVacateOutboundTransaction(s, 0, d); }, 0, 0,
       0, 0},
      {"RmStartdFiles: four, nothing else", 11, [&](ScheddStep* s) { return new RmStartdFilesOutboundTransaction(s); },
       4, 0, 0, 0},
      {"VerifyJob: never gives up", 4, [&](ScheddStep* s) { return new VerifyJobOutboundTransaction(s, 0, d); }, 0, 0,
       0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheddStep* s = file(STATE_RUNNING, {c.status});
    d_->rejects = d_->removes = d_->idles = 0;
    OutboundTransAction* tx = c.build(s);
    tx->get_ref("test");
    const int tries = c.attempts > 0 ? c.attempts : 20;
    int gaveUpAt = 0;
    for (int i = 1; i <= tries && gaveUpAt == 0; i++)
      if (tx->reInit(i) == 0) gaveUpAt = i;
    EXPECT_EQ(gaveUpAt, c.attempts);
    EXPECT_EQ(d_->rejects, c.rejects);
    EXPECT_EQ(d_->removes, c.removes);
    EXPECT_EQ(d_->idles, c.idles);
    tx->rel_ref("test");
  }
  EXPECT_NE(log_.text().find("failed to send job to Startd on m0 4 times."), std::string::npos);
}

// A start order for a step that has lost its job cannot succeed on any attempt: it says so
// once, is not sent again and rejects the step at its first failure.
TEST_F(StateMachineTest, AJobStartWithNoJobIsLoggedOnceAndGivenUpAtOnce) {
  // A step of no job, with one machine to start on.
  auto* st = new Step;
  st->get_ref("test");
  st->setNumber(0);
  st->addMachineStatus("m0")->state(Status::NONE);
  auto* s = new ScheddStep(st);
  s->get_stepRef("test");
  st->rel_ref("test");
  ASSERT_EQ(s->step->job(), nullptr);
  ASSERT_EQ(s->machineCount(), 1);
  d_->rejects = 0;
  auto* tx = new JobStartOutboundTransaction(s, 0, *d_);
  tx->get_ref("test");
  EXPECT_EQ(tx->executeCommand(nullptr), 0);
  EXPECT_EQ(tx->reInit(1), 0) << "a send that cannot succeed is not retried";
  EXPECT_EQ(d_->rejects, 1);
  EXPECT_EQ(d_->rejectText, "Step " + std::string(s->stepId.c_str()) + " has no job to send to Startd on m0.");
  const std::string line = "has no job to send to Startd on m0.";
  const std::string text = log_.text();
  const size_t at = text.find(line);
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + line.size()), std::string::npos) << "logged once:\n" << text;
  EXPECT_EQ(text.find("failed to send job to Startd"), std::string::npos) << text;
  tx->rel_ref("test");
  s->leaveMachines();
  s->rel_stepRef("test");
}

// A step counts once among its job's ended steps, however many terminal states it passes:
// a not-run step then removed must not end its job while another step still runs.
TEST_F(StateMachineTest, AStepEndingTwiceDoesNotEndItsJobEarly) {
  QmJob* j = makeJob(50, {{STATE_NOTRUN}, {STATE_RUNNING, 0, {"m0"}}});
  jobs_.push_back(j);
  ASSERT_EQ(d_->insertJob(j, 0), 0);
  ScheddStep* s = d_->findStep(j->stepList().step(0)->id(), "test");
  ASSERT_NE(s, nullptr);
  s->Lock("test");
  d_->removeStep(s);
  s->UnLock("test");
  EXPECT_EQ(s->step->state(), STATE_REMOVED);
  s->rel_stepRef("test");
  EXPECT_EQ(d_->ends, 0) << "step 1 still runs";
  ScheddStep* other = d_->findStep(j->stepList().step(1)->id(), "test");
  ASSERT_NE(other, nullptr);
  report(other, Status::COMPLETED);
  other->rel_stepRef("test");
  EXPECT_EQ(d_->ends, 1);
}

// Too many rejects: the settings decide between a hold (with JobRejected all the same), a
// cancel (JobRemoved, no JobRejected) and nothing.
TEST_F(StateMachineTest, RejectLimitsHoldCancelOrLetTheStepRunAgain) {
  struct {
    const char* name;
    int maximum, action, kind;
    std::vector<int> thirdCm;  // what the third reject queues for the central manager
    std::vector<int> holds;    // hold types requested
    int after;                 // the step's state after the third reject
  } cases[] = {
      {"hold, system kind", 3, 1, 2, {11, 40}, {1}, STATE_IDLE},
      {"hold, user kind", 3, 1, 0, {11, 40}, {0}, STATE_IDLE},
      {"cancel", 3, 0, 0, {8}, {}, STATE_REMOVED},
      {"no maximum", -1, 1, 2, {11}, {}, STATE_IDLE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    d_->setRejectLimits(c.maximum, c.action, c.kind);
    d_->holdTypes.clear();
    ScheddStep* s = file(STATE_RUNNING, {4});
    for (int round = 1; round <= 3; round++) {
      if (round > 1) {
        // The central manager starts it again on the same machine.
        s->Lock("test");
        s->step->addMachineStatus("m0")->state(Status::RUNNING);
        s->createMachineList();
        d_->requeueStep(s, STATE_RUNNING);
        s->UnLock("test");
      }
      d_->clear();
      s->step->dispatchTime = 1800000000 + round;
      report(s, Status::REJECTED);
    }
    EXPECT_EQ(d_->cm(), c.thirdCm);
    // A JobRejected that goes out names the third dispatch and its machine.
    for (const auto& r : d_->reports)
      if (r.number == 11) {
        EXPECT_EQ(r.dispatch, 1800000003);
        EXPECT_EQ(r.machine, "m0");
      }
    EXPECT_EQ(d_->holdTypes, c.holds);
    EXPECT_EQ(s->step->state(), c.after);
    if (!c.holds.empty()) {
      EXPECT_EQ(s->reject_count, 0);
    }
  }
  EXPECT_NE(log_.text().find("canceled because it has been rejected 3 times."), std::string::npos);
}

// The limits come from the configuration in force: MAX_REJECTS, ACTION_ON_MAX_REJECTS and
// REJECT_HOLD_KIND (words in any case; a word it does not know takes the keyword's default,
// HOLD and SYSTEM; MAX_REJECTS 0, its default, acts on the first reject).
TEST_F(StateMachineTest, RejectLimitsComeFromTheConfiguration) {
  struct {
    const char* name;
    const char* config;
    std::vector<int> cm;     // what the first reject queues for the central manager
    std::vector<int> holds;  // hold types requested
    int after;
  } cases[] = {
      {"nothing set: system hold at once", "", {11, 40}, {1}, STATE_IDLE},
      {"no limit", "MAX_REJECTS = -1\n", {11}, {}, STATE_IDLE},
      {"limit not reached", "MAX_REJECTS = 2\n", {11}, {}, STATE_IDLE},
      {"limit reached, user hold", "MAX_REJECTS = 1\nREJECT_HOLD_KIND = user\n", {11, 40}, {0}, STATE_IDLE},
      {"cancel", "MAX_REJECTS = 1\nACTION_ON_MAX_REJECTS = Cancel\n", {8}, {}, STATE_REMOVED},
      {"unknown words: the defaults",
       "MAX_REJECTS = 1\nACTION_ON_MAX_REJECTS = drop\nREJECT_HOLD_KIND = x\n",
       {11, 40},
       {1},
       STATE_IDLE},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigInForce config(c.config);
    ASSERT_TRUE(config.loaded());
    d_->configureRejectLimits();
    d_->holdTypes.clear();
    ScheddStep* s = file(STATE_RUNNING, {4});
    report(s, Status::REJECTED);
    EXPECT_EQ(d_->cm(), c.cm);
    EXPECT_EQ(d_->holdTypes, c.holds);
    EXPECT_EQ(s->step->state(), c.after);
  }
  EXPECT_NE(log_.text().find("ACTION_ON_MAX_REJECTS = drop is neither HOLD nor CANCEL; HOLD is used."),
            std::string::npos);
}

// Each startd's JobStart carries only its part: its nodes, this step, and the master task
// only for the first machine.
TEST_F(StateMachineTest, JobStartSendsEachStartdOnlyItsPartOfTheJob) {
  QmJob* j = makeJob(60, {{STATE_PENDING, 0, {"m0", "m1"}}, {STATE_IDLE}});
  jobs_.push_back(j);
  Step* st = j->stepList().step(0);
  auto* n0 = new Node;
  n0->name = "n0";
  n0->addMachine("m0");
  auto* master = new Task;
  master->kind = Task::MASTER;
  n0->tasks.append(master);
  auto* n1 = new Node;
  n1->name = "n1";
  n1->addMachine("m1");
  auto* slave = new Task;
  slave->kind = Task::PARALLEL;
  n1->tasks.append(slave);
  auto* unplaced = new Node;
  unplaced->name = "unplaced";
  st->nodes.append(n0);
  st->nodes.append(n1);
  st->nodes.append(unplaced);
  ASSERT_EQ(d_->insertJob(j, 0), 0);
  ScheddStep* s = d_->findStep(st->id(), "test");
  ASSERT_NE(s, nullptr);
  struct {
    const char* name;
    Element* e;
    bool to0, to1;
  } cases[] = {
      {"its node", n0, true, false},
      {"the other's node", n1, false, true},
      {"a node naming no machine", unplaced, true, true},
      {"this step", st, true, true},
      {"another step of the job", j->stepList().step(1), false, false},
      {"the master task", master, true, false},
      {"a slave task", slave, true, true},
  };
  JobStartOutboundTransaction to0(s, 0, *d_), to1(s, 1, *d_);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to0.enableRoute(c.e) != 0, c.to0);
    EXPECT_EQ(to1.enableRoute(c.e) != 0, c.to1);
  }
  s->rel_stepRef("test");
}

// JobTerminate on a known step, by type: 0 removes, 1 vacates, 2 vacates with a user hold, 3
// vacates with flag 0x8, 7 only notes who ended it; an interactive step is removed whatever
// the type.
TEST_F(StateMachineTest, TerminateTypesRemoveVacateOrHold) {
  struct {
    const char* name;
    int type;
    bool interactive;
    int after;
    std::vector<int> cm;
    std::vector<int> holds;
  } cases[] = {
      {"0 removes", 0, false, STATE_REMOVED, {8}, {}},
      {"1 vacates", 1, false, STATE_IDLE, {12}, {}},
      {"2 vacates with a user hold", 2, false, STATE_IDLE, {12, 40}, {0}},
      {"3 vacates marked 0x8", 3, false, STATE_IDLE, {12}, {}},
      {"7 only notes", 7, false, STATE_RUNNING, {}, {}},
      {"interactive 2 is removed", 2, true, STATE_REMOVED, {8}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restartable, and with every machine already free, so a vacate finishes at once.
    ScheddStep* s = file(STATE_RUNNING, {0}, c.interactive, Step::SERIAL, true);
    d_->holdTypes.clear();
    EXPECT_EQ(d_->terminateStepCommand(s, "qvtest", c.type), 1);
    EXPECT_EQ(s->step->state(), c.after);
    EXPECT_EQ(d_->cm(), c.cm);
    EXPECT_EQ(d_->holdTypes, c.holds);
    if (c.type == 3) {
      EXPECT_NE(s->step->flags & 0x8, 0);
    }
    EXPECT_NE(std::string(s->step->message.c_str()).find("qvtest"), std::string::npos);
  }
}

// A start whose third of four machines cannot be marked: the first two go back to 0, the
// step stays idle and the central manager hears one JobRejected.
TEST_F(StateMachineTest, AStartThatCannotMarkAMachineIsRejectedAndUndone) {
  ScheddStep* s = file(STATE_IDLE, {});
  s->Lock("test");
  for (const char* m : {"m0", "m1", "m2", "m3"}) s->step->addMachineStatus(m)->state(Status::NONE);
  s->createMachineList();
  s->TEST_setMachine(2, nullptr);
  EXPECT_EQ(d_->markStepPending(s, 4), -1);
  s->UnLock("test");
  EXPECT_EQ(s->step->state(), STATE_IDLE);
  EXPECT_EQ(s->statusOf(0)->state(), Status::NONE);
  EXPECT_EQ(s->statusOf(1)->state(), Status::NONE);
  EXPECT_EQ(d_->cm(), std::vector<int>{11});
  const std::string line = "JOB_START: Step " + std::string(s->stepId.c_str()) + " unknown hostname \"m2\".";
  EXPECT_NE(log_.text().find(line + " Rejecting job."), std::string::npos) << log_.text();
}

}  // namespace

namespace {

// The central manager's JobPreempt (95) or JobResume (96) for id (and preemptor for 95) on a
// socket pair; the acknowledgement read back, or 99 when none came.
int preemptOrder(QmDaemon& d, bool resume, const std::string& id, const char* preemptor, bool cut = false) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  NetRecordStream client(new FileDesc(fds[1]), true, QvStream::ENCODE);
  {
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    string s(id.c_str());
    EXPECT_TRUE(client.route(s));
    if (!resume && !cut) {
      string p(preemptor);
      EXPECT_TRUE(client.route(p));
    }
    EXPECT_TRUE(client.endofrecord(1));
    if (resume)
      d.jobResumeCommand(server);
    else
      d.jobPreemptCommand(server);
  }
  client.decode();
  int ack = 99;
  if (!client.route(ack)) ack = 99;
  return ack;
}

}  // namespace

// JobPreempt and JobResume by the step's state: an active step is filed Preempt (Resume)
// Pending and every machine's startd gets the order; an idle or ending one is acknowledged
// only; an unknown step is reported removed.
TEST_F(StateMachineTest, PreemptAndResumeOrdersAreRelayedToEveryMachineOfAnActiveStep) {
  struct {
    const char* name;
    bool resume;
    int state, after;
    std::vector<std::string> startd;
  } cases[] = {
      {"preempt pending", false, STATE_PENDING, STATE_PREEMPT_PENDING, {"m0:95", "m1:95"}},
      {"preempt starting", false, STATE_STARTING, STATE_PREEMPT_PENDING, {"m0:95", "m1:95"}},
      {"preempt complete pending", false, STATE_COMPLETE_PENDING, STATE_COMPLETE_PENDING, {}},
      {"resume idle", true, STATE_IDLE, STATE_IDLE, {}},
      {"resume preempted", true, STATE_PREEMPTED, STATE_RESUME_PENDING, {"m0:96", "m1:96"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScheddStep* s = file(c.state, c.state == STATE_IDLE ? std::vector<int>{} : std::vector<int>{4, 4});
    EXPECT_EQ(preemptOrder(*d_, c.resume, s->stepId.c_str(), "h.9.0"), 1);
    EXPECT_EQ(s->step->state(), c.after);
    EXPECT_EQ(d_->startdHosts(), c.startd);
    EXPECT_TRUE(d_->cm().empty());
  }
  d_->clear();
  EXPECT_EQ(preemptOrder(*d_, false, "nowhere.1.0", "h.9.0"), 1);
  EXPECT_EQ(preemptOrder(*d_, true, "nowhere.1.0", ""), 1);
  ASSERT_EQ(d_->reports.size(), 2u);
  EXPECT_EQ(d_->reports[0].number, 8);
  EXPECT_EQ(d_->reports[0].stepId, "nowhere.1.0");
  EXPECT_TRUE(d_->startdHosts().empty());

  // A preempt order cut after the step id: no acknowledgement, nothing changes.
  ScheddStep* s = file(STATE_RUNNING, {4});
  EXPECT_EQ(preemptOrder(*d_, false, s->stepId.c_str(), "", true), 99);
  EXPECT_EQ(s->step->state(), STATE_RUNNING);
  EXPECT_TRUE(d_->startdHosts().empty());
}

// What JobPreempt and JobResume leave in the step: who preempts it and since when, both in
// the step and in its stored record. A preemption keeps its time through the resume order;
// the machines' resume reports then add the time spent preempted. An idle step keeps none.
TEST_F(StateMachineTest, PreemptionRecordsThePreemptorAndTimeAndResumeAddsTheTimeSpent) {
  enum Kind { PREEMPT, RESUME, REPORT };
  struct Order {
    Kind kind;
    int at;  // seconds after the start of the case
    const char* preemptor;
    int code, index;
  };
  struct Case {
    const char* name;
    int state;
    std::vector<Order> orders;
    int after;
    const char* preemptor;
    int preemptedAt;  // seconds after the start; -1: no preemption time
    int spent;
  } cases[] = {
      {"preempt running", STATE_RUNNING, {{PREEMPT, 10, "h.9.0", 0, 0}}, STATE_PREEMPT_PENDING, "h.9.0", 10, 0},
      {"resume order keeps the time",
       STATE_RUNNING,
       {{PREEMPT, 10, "h.9.0", 0, 0}, {RESUME, 40, "", 0, 0}},
       STATE_RESUME_PENDING,
       "",
       10,
       0},
      {"preempted then resumed running",
       STATE_RUNNING,
       {{PREEMPT, 10, "h.9.0", 0, 0},
        {REPORT, 12, "", Status::PREEMPTED, 0},
        {REPORT, 13, "", Status::PREEMPTED, 1},
        {RESUME, 40, "", 0, 0},
        {REPORT, 50, "", Status::RUNNING, 0},
        {REPORT, 55, "", Status::RUNNING, 1}},
       STATE_RUNNING,
       "",
       10,
       45},
      {"preempted then started over",
       STATE_RUNNING,
       {{PREEMPT, 10, "h.9.0", 0, 0},
        {REPORT, 12, "", Status::PREEMPTED, 0},
        {REPORT, 12, "", Status::PREEMPTED, 1},
        {RESUME, 20, "", 0, 0},
        {REPORT, 30, "", Status::READY, 0},
        {REPORT, 30, "", Status::READY, 1}},
       STATE_STARTING,
       "",
       10,
       20},
      {"two preemptions add up",
       STATE_RUNNING,
       {{PREEMPT, 10, "h.9.0", 0, 0},
        {REPORT, 10, "", Status::PREEMPTED, 0},
        {REPORT, 10, "", Status::PREEMPTED, 1},
        {RESUME, 15, "", 0, 0},
        {REPORT, 20, "", Status::RUNNING, 0},
        {REPORT, 20, "", Status::RUNNING, 1},
        {PREEMPT, 100, "h.12.0", 0, 0},
        {REPORT, 100, "", Status::PREEMPTED, 0},
        {REPORT, 100, "", Status::PREEMPTED, 1},
        {RESUME, 120, "", 0, 0},
        {REPORT, 130, "", Status::RUNNING, 0},
        {REPORT, 130, "", Status::RUNNING, 1}},
       STATE_RUNNING,
       "",
       100,
       40},
      {"preempt idle", STATE_IDLE, {{PREEMPT, 10, "h.9.0", 0, 0}}, STATE_IDLE, "", -1, 0},
      {"resume idle", STATE_IDLE, {{RESUME, 10, "", 0, 0}}, STATE_IDLE, "", -1, 0},
      {"resumed with no preemption time kept",
       STATE_PREEMPTED,
       {{RESUME, 40, "", 0, 0}, {REPORT, 50, "", Status::RUNNING, 0}, {REPORT, 55, "", Status::RUNNING, 1}},
       STATE_RUNNING,
       "",
       -1,
       0},
  };
  // Installed for the case and put back however the test ends.
  struct InstalledClock : ManualClock {
    InstalledClock() { Clock::install(this); }
    ~InstalledClock() override { Clock::install(nullptr); }
  } clock;
  ASSERT_EQ(d_->createJobQueue(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t start = qv_time();
    ScheddStep* s = file(c.state, c.state == STATE_IDLE ? std::vector<int>{} : std::vector<int>{4, 4});
    ASSERT_EQ(d_->jobQueue()->store(jobs_.back(), 1), 0);
    for (const Order& o : c.orders) {
      clock.advance((start + o.at - qv_time()) * 1000);
      if (o.kind == REPORT)
        report(s, o.code, o.index);
      else
        EXPECT_EQ(preemptOrder(*d_, o.kind == RESUME, s->stepId.c_str(), o.preemptor), 1);
    }
    const int64_t preemptedAt = c.preemptedAt < 0 ? 0 : start + c.preemptedAt;
    EXPECT_EQ(s->step->state(), c.after);
    EXPECT_STREQ(s->step->preemptingStepId.c_str(), c.preemptor);
    EXPECT_EQ(s->step->preempt_time, preemptedAt);
    EXPECT_EQ(s->step->preemptAccumTime, c.spent);

    Job* stored = d_->jobQueue()->fetch(JobQueue::queueKeyOf(jobs_.back()));
    ASSERT_NE(stored, nullptr);
    Step* back = stored->stepList().findStep(s->step->number());
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->state(), c.after);
    EXPECT_STREQ(back->preemptingStepId.c_str(), c.preemptor);
    EXPECT_EQ(back->preempt_time, preemptedAt);
    EXPECT_EQ(back->preemptAccumTime, c.spent);
    stored->rel_ref("test");
  }
}

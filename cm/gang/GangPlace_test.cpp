// The gang scheduler placing steps in process, on a ManualClock: steps fill the CPU slots of
// one node set and later ones wait, the first that cannot start is kept as the top dog while
// shorter steps backfill beside it and longer ones wait, the top dog starts once its machines
// are free, a finished step gives its slots and its set's counts back, and steps a restarted
// negotiator learns again as running get their slots back before anything else is placed.
#include "cm/core/testing/CmTestCluster.h"

#include <climits>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "cm/core/CmAdapterWindows.h"
#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::countOf;
using qv_test::has;

class GangPlace : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = " + std::to_string(subsetSize()) + "\n";
  }
  virtual int subsetSize() const { return 4; }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "hostC: type = machine\n  class = No_Class(1)\n  max_starters = 1\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    hostB_ = onPath("hostB");
    hostC_ = onPath("hostC");
    TEST_setNotRunSink([this](const string& step, const string& message) {
      notRun_.push_back({step.c_str(), message.c_str()});
    });
  }
  void TearDown() override {
    TEST_setNotRunSink(nullptr);
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  cmMachine* onPath(const char* name) {
    reportIdleStartd(name, 1);
    cmMachine* m = machine(name);
    m->set_disk(1 << 20);
    return m;
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  // A step of job number asking for `machines` machines with a hard limit, in state (Idle:
  // waiting; otherwise reported by its schedd as on `on`, as after a negotiator restart);
  // shape, when given, changes the step before it is filed.
  cmStep* submit(int number, int64_t limit, int machines = 1, int state = STATE_IDLE,
                 const std::vector<const char*>& on = {}, int64_t softLimit = -2,
                 const std::function<void(cmStep*)>& shape = nullptr) {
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
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(softLimit == -2 ? limit : softLimit);
    auto* n = new Node();
    n->minInstances = n->maxInstances = machines;
    n->initiatorCount = 1;
    for (const char* m : on) n->addMachine(m);
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    if (shape) shape(s);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  bool started(cmStep* s) const { return s->state() == STATE_PENDING && s->jobKey >= 1; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1 && s->run_mach_count == 0; }
  // The one machine the step was given (null when none or several).
  cmMachine* on(cmStep* s) const { return s->run_mach_count == 1 ? s->run_mach[0] : nullptr; }
  Gdisjset* firstSet() {
    Gdisjset* s = c_->Gdisjsetpath.at(0, "test");
    if (s != nullptr) s->rel_ref("test");  // the path keeps it
    return s;
  }
  std::string id(cmStep* s) const { return s->id().c_str(); }
  std::string lastCycle() const {
    std::string text = log();
    size_t at = text.rfind("Resource inventory completed");
    return at == std::string::npos ? std::string() : text.substr(at);
  }

  struct NotRun {
    std::string step, message;
  };
  std::vector<NotRun> notRun_;
  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
  cmMachine* hostC_ = nullptr;
};

TEST_F(GangPlace, StepsFillTheSlotsOfTheSetAndTheThirdWaits) {
  ASSERT_NE(gang(), nullptr);
  EXPECT_FALSE(has(log(), "not built")) << log();
  cmStep* a = submit(1, 60);
  cmStep* b = submit(2, 60);
  cmStep* w = submit(3, 60);
  cycle();
  ASSERT_TRUE(started(a)) << log();
  ASSERT_TRUE(started(b)) << log();
  EXPECT_TRUE(waiting(w)) << log();
  // One per machine, each in slice 0 of its machine's one CPU slot.
  ASSERT_NE(on(a), nullptr);
  ASSERT_NE(on(b), nullptr);
  EXPECT_NE(on(a), on(b));
  for (cmStep* s : {a, b}) {
    SCOPED_TRACE(id(s));
    EXPECT_EQ(s->mpl_id, 0);
    EXPECT_EQ(on(s)->queryGangMatrixSlot(0, 0), s);
    EXPECT_EQ(on(s)->running_steps_mpl.at(0), 1);
    EXPECT_EQ(on(s)->tasks_running, 1);
    EXPECT_TRUE(has(log(), "Gang: Step " + id(s) + " can start at mpl = 0 with number of nodes = 1")) << log();
  }
  const std::string text = lastCycle();
  // Each machine's one initiator of the class is taken: w is kept as the top dog from the first
  // end.
  EXPECT_TRUE(has(text, "Gang::schedule_by_nodes: RunClass No_Class is busy: steps_running=1 max=1")) << text;
  EXPECT_TRUE(has(text, "Step " + id(w) + " delay start time is " + std::to_string(a->expected_end_time))) << text;
  EXPECT_TRUE(has(text, "Do_Gang_dispatching_time = ")) << text;
  // The set has no free slot left at slice 0.
  EXPECT_EQ(firstSet()->mplCpus(0), 0);

  // A second cycle books nothing twice: the waiting step still waits.
  cycle();
  EXPECT_TRUE(waiting(w)) << lastCycle();
  EXPECT_EQ(hostB_->tasks_running + hostC_->tasks_running, 2);
}

TEST_F(GangPlace, AFinishedStepGivesItsSlotsAndItsSetsCountsBack) {
  cycle();  // the counts of an idle cluster
  const int cpus = firstSet()->mplCpus(0);
  const int nodes = firstSet()->mplNodes(0);
  ASSERT_EQ(cpus, 2);
  cmStep* a = submit(1, 60);
  cycle();
  ASSERT_TRUE(started(a)) << log();
  cmMachine* m = on(a);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(firstSet()->mplCpus(0), cpus - 1);
  EXPECT_EQ(firstSet()->mplNodes(0), nodes - 1);

  complete(a);
  EXPECT_EQ(m->queryGangMatrixSlot(0, 0), nullptr);
  EXPECT_EQ(m->running_steps_mpl.at(0), 0);
  EXPECT_EQ(m->tasks_running, 0);
  EXPECT_EQ(m->steps_running, 0);
  EXPECT_EQ(firstSet()->mplCpus(0), cpus);
  EXPECT_EQ(firstSet()->mplNodes(0), nodes);
  // ... and the next cycle rebuilds the same.
  cycle();
  EXPECT_EQ(firstSet()->mplCpus(0), cpus);
  EXPECT_EQ(firstSet()->mplNodes(0), nodes);
}

TEST_F(GangPlace, TheTopDogHoldsItsMachinesWhileAShortStepBackfillsAndStartsWhenTheyFree) {
  cmStep* r = submit(1, 100);
  cycle();
  ASSERT_TRUE(started(r)) << log();
  ASSERT_EQ(on(r), hostB_) << log();
  const int rEnd = r->expected_end_time;
  ASSERT_EQ(rEnd, static_cast<int>(qv_time()) + 100);

  cmStep* big = submit(2, 60, 2);   // both machines: the top dog, from r's end on
  cmStep* shorter = submit(3, 50);  // ends before r: backfills on hostC
  cmStep* longer = submit(4, 500);  // would delay the top dog: waits
  cycle();
  std::string text = lastCycle();
  EXPECT_TRUE(waiting(big)) << text;
  EXPECT_TRUE(has(text, "Scheduling top dog - step " + id(big))) << text;
  EXPECT_TRUE(has(text, "Step " + id(big) + " can't start. Reserve nodes")) << text;
  EXPECT_TRUE(has(text, "Step " + id(big) + " delay start time is " + std::to_string(rEnd))) << text;
  EXPECT_TRUE(has(text, "Scheduling secondary job - step " + id(shorter))) << text;
  ASSERT_TRUE(started(shorter)) << text;
  EXPECT_EQ(on(shorter), hostC_);
  EXPECT_TRUE(waiting(longer)) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_other: Step " + id(longer) + " can't start")) << text;

  // The short step ends: the top dog still waits for hostB, and the long one still may not
  // take hostC before the top dog's start.
  clock_.advance(50 * 1000);
  complete(shorter);
  cycle();
  EXPECT_TRUE(waiting(big)) << lastCycle();
  EXPECT_TRUE(waiting(longer)) << lastCycle();

  // Both machines free: the top dog starts on them; the long step waits again.
  clock_.advance(50 * 1000);
  complete(r);
  cycle();
  text = lastCycle();
  ASSERT_TRUE(started(big)) << text;
  EXPECT_EQ(big->run_mach_count, 2);
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), big);
  EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), big);
  EXPECT_TRUE(waiting(longer)) << text;
}

// The fabrics named by "Attempting fabric number" lines of text, in order.
std::vector<uint64_t> fabricsTried(const std::string& text) {
  std::vector<uint64_t> tried;
  const std::string line = "Attempting fabric number ";
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1))
    tried.push_back(std::stoull(text.substr(at + line.size())));
  return tried;
}

TEST_F(GangPlace, EachPlacementTriesTheListedFabricsStartingOneFurtherThanTheLast) {
  gang()->TEST_setFabricList({10, 11, 12});
  auto needsFabric = [](cmStep* s) { s->requires_fabric = true; };
  cmStep* r = submit(1, 100, 1, STATE_IDLE, {}, -2, needsFabric);
  uint64_t before = gang()->fabricCounter();
  cycle();
  ASSERT_TRUE(started(r)) << log();
  // The first fabric of the rotation fits: one attempt, at the entry one past the counter.
  EXPECT_EQ(fabricsTried(lastCycle()), (std::vector<uint64_t>{10 + (before + 1) % 3})) << lastCycle();
  EXPECT_EQ(gang()->fabricCounter(), before + 1);

  // A two-machine step cannot start while r holds hostB: every fabric is tried, each from one
  // further than the placement before, and the step is kept as the top dog.
  cmStep* big = submit(2, 60, 2, STATE_IDLE, {}, -2, needsFabric);
  // Cycles until the counter stands at 1 mod 3, so the next placement starts at entry 2.
  while (gang()->fabricCounter() % 3 != 1) cycle();
  const std::vector<std::vector<uint64_t>> rounds = {{12, 10, 11}, {10, 11, 12}};
  for (const std::vector<uint64_t>& expected : rounds) {
    SCOPED_TRACE(::testing::PrintToString(expected));
    before = gang()->fabricCounter();
    cycle();
    const std::string text = lastCycle();
    EXPECT_TRUE(waiting(big)) << text;
    EXPECT_EQ(fabricsTried(text), expected) << text;
    EXPECT_TRUE(has(text, "schedule_top_dog: num_fabrics = 3.")) << text;
    EXPECT_TRUE(has(text, "Step " + id(big) + " delay start time is " + std::to_string(r->expected_end_time))) << text;
    EXPECT_EQ(gang()->fabricCounter(), before + 1);
  }
}

TEST_F(GangPlace, AStepNeedingNoFabricIsTriedOnceAndOneNeedingAnUnlistedOneNowhere) {
  gang()->TEST_setFabricList({7, 8, 9});
  cmStep* any = submit(1, 100);
  cycle();
  ASSERT_TRUE(started(any)) << lastCycle();
  EXPECT_EQ(fabricsTried(lastCycle()), (std::vector<uint64_t>{7})) << lastCycle();

  gang()->TEST_setFabricList({});
  cmStep* needs = submit(2, 100, 1, STATE_IDLE, {}, -2, [](cmStep* s) { s->requires_fabric = true; });
  const uint64_t before = gang()->fabricCounter();
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(needs)) << text;
  EXPECT_TRUE(fabricsTried(text).empty()) << text;
  EXPECT_TRUE(has(text, "Step " + id(needs) + " needs a switch fabric and none is listed")) << text;
  EXPECT_FALSE(has(text, "Step " + id(needs) + " can't start. Reserve nodes")) << text;
  EXPECT_EQ(gang()->fabricCounter(), before + 1);
  EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), nullptr) << text;
}

TEST_F(GangPlace, AStepWithTooFewEligibleMachinesWaitsWithoutAReservation) {
  cmStep* wide = submit(1, 60, 3);  // three machines; the class runs on two
  cmStep* a = submit(2, 60);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(waiting(wide)) << text;
  EXPECT_TRUE(has(text, "Gang::schedule_by_nodes: not enough eligible machines for step " + id(wide))) << text;
  EXPECT_FALSE(has(text, "Step " + id(wide) + " can't start. Reserve nodes")) << text;
  // No top dog was kept, so the next step was tried as top dog too and started.
  EXPECT_TRUE(has(text, "Scheduling top dog - step " + id(a))) << text;
  EXPECT_TRUE(started(a)) << text;
}

// A running step learned again on two machines whose second has no free window for its adapter
// usage: the re-booking is refused there, and what it had taken on the first (the cell, the
// window, the initiator, the running counts) goes back; the step stays to be recovered and is booked in
// full once the second machine's adapter has a window.
TEST_F(GangPlace, ARecoveringStepRefusedOnItsSecondMachineKeepsNothingOnTheFirst) {
  auto* sb = new QvSwitchAdapter("sn0", "switch");
  sb->windowIds().setWindows({0});
  hostB_->addAdapter(sb);
  auto* sc = new QvSwitchAdapter("sn0", "switch");
  sc->windowIds().setWindows({});
  hostC_->addAdapter(sc);
  cmStep* r = submit(1, 600, 2, STATE_RUNNING, {"hostB", "hostC"}, -2, [](cmStep* s) {
    auto* req = new AdapterReq();
    req->network = "switch";
    req->usage = AdapterReq::US;
    s->adapterReqs.append(req);
  });
  ASSERT_EQ(r->run_mach_count, 2);
  ASSERT_TRUE(holds(c_->recoverypath, r));
  // Its windows are booked with its slice, when it is recovered.
  ASSERT_EQ(adapter_windows_on(r, hostB_), 0);
  ASSERT_EQ(sb->freeWindows(QvAdapter::NOW, 0), 1);
  struct Counts {
    int tasks, steps, recovery, runClass, slice0;
    bool operator==(const Counts&) const = default;
  };
  auto counts = [](cmMachine* m) {
    const RunClassRec* rc = m->runClass("No_Class");
    return Counts{m->tasks_running, m->steps_running, m->recovery_initiators, rc != nullptr ? int(rc->used) : -1,
                  m->running_steps_mpl.empty() ? 0 : m->running_steps_mpl[0]};
  };
  const Counts b0 = counts(hostB_);
  const Counts c0 = counts(hostC_);

  for (int turn = 1; turn <= 2; turn++) {
    SCOPED_TRACE(turn);
    cycle();
    const std::string text = lastCycle();
    EXPECT_TRUE(has(
        text, "Gang::reassign_step: the adapter usages of step " + id(r) + " cannot be established on machine hostC\n"))
        << text;
    EXPECT_FALSE(has(text, "Gang::reassigned step " + id(r))) << text;
    EXPECT_TRUE(holds(c_->recoverypath, r));
    EXPECT_EQ(r->gangRecovery().in_path, 1);
    EXPECT_EQ(r->mpl_id, -1);
    EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), nullptr);
    EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), nullptr);
    EXPECT_TRUE(counts(hostB_) == b0);
    EXPECT_TRUE(counts(hostC_) == c0);
    // The window it took on hostB went back too.
    EXPECT_EQ(adapter_windows_on(r, hostB_), 0);
    EXPECT_EQ(adapter_windows_on(r, hostC_), 0);
    EXPECT_EQ(sb->freeWindows(QvAdapter::NOW, 0), 1);
  }

  sc->windowIds().setWindows({0});
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "Gang::reassigned step: Step " + id(r) + " dequeued from recoverypath")) << text;
  EXPECT_FALSE(holds(c_->recoverypath, r));
  EXPECT_EQ(r->mpl_id, 0);
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), r);
  EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), r);
  for (QvSwitchAdapter* a : {sb, sc}) EXPECT_EQ(a->freeWindows(QvAdapter::NOW, 0), 0);
  EXPECT_EQ(adapter_windows_on(r, hostB_), 1);
  EXPECT_EQ(adapter_windows_on(r, hostC_), 1);
  for (cmMachine* m : {hostB_, hostC_}) {
    EXPECT_EQ(m->tasks_running, 1) << m->name().c_str();
    EXPECT_EQ(m->recovery_initiators, 0) << m->name().c_str();
    EXPECT_EQ(m->running_steps_mpl.at(0), 1) << m->name().c_str();
  }
  complete(r);
  for (QvSwitchAdapter* a : {sb, sc}) EXPECT_EQ(a->freeWindows(QvAdapter::NOW, 0), 1);
}

TEST_F(GangPlace, ARunningStepLearnedAgainGetsItsSlotBackBeforeNewStepsArePlaced) {
  cmStep* r = submit(1, 600, 1, STATE_RUNNING, {"hostB"});
  EXPECT_TRUE(has(log(), "Running Step " + id(r) + " enqueued to recoverypath")) << log();
  EXPECT_TRUE(holds(c_->recoverypath, r));
  EXPECT_EQ(r->gangRecovery().in_path, 1);
  EXPECT_EQ(hostB_->recovery_initiators, 1);
  EXPECT_EQ(r->expected_end_time, static_cast<int>(qv_time()) + 600);

  cmStep* a = submit(2, 60);
  cmStep* w = submit(3, 60);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "Gang:: scheduling recovery job steps\n")) << text;
  EXPECT_TRUE(has(text, "Gang::reassigned step: Step " + id(r) + " dequeued from recoverypath")) << text;
  EXPECT_FALSE(holds(c_->recoverypath, r));
  EXPECT_EQ(r->gangRecovery().in_path, 0);
  EXPECT_EQ(r->mpl_id, 0);
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), r);
  EXPECT_EQ(hostB_->recovery_initiators, 0);
  EXPECT_EQ(hostB_->tasks_running, 1);
  EXPECT_EQ(hostB_->running_steps_mpl.at(0), 1);
  // The new step goes beside it; the third finds no slot.
  ASSERT_TRUE(started(a)) << text;
  EXPECT_EQ(on(a), hostC_);
  EXPECT_TRUE(waiting(w)) << text;

  // The recovered step ends like any other.
  complete(r);
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), nullptr);
  EXPECT_EQ(hostB_->tasks_running, 0);
  cycle();
  EXPECT_TRUE(started(w)) << lastCycle();
  EXPECT_EQ(on(w), hostB_);
}

TEST_F(GangPlace, AStepLearnedAgainGetsItsLimitEndTimesFromTheMomentItIsLearned) {
  // A restarted negotiator does not know how long a running step has run: its hard and soft
  // ends count from the moment its schedd reports it, and a limit that ends nothing later than
  // now (none, or 0) leaves it without end. A resume-pending step has none yet.
  struct Row {
    const char* what;
    int state;
    int64_t hard, soft;
    int wantHard, wantSoft;  // offsets from now; -1: no end (INT_MAX); -2: not set
    bool timesRebuilt;
  } rows[] = {
      {"running", STATE_RUNNING, 600, 300, 600, 300, true},
      {"starting", STATE_STARTING, 90, 30, 90, 30, true},
      {"running without limits", STATE_RUNNING, -1, -1, -1, -1, true},
      {"running, hard limit 0", STATE_RUNNING, 0, 45, -1, 45, true},
      {"resume pending", STATE_RESUME_PENDING, 600, 300, -2, -2, false},
  };
  int number = 1;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    clock_.advance(37 * 1000);  // every row learned at another moment
    const int now = static_cast<int>(qv_time());
    cmStep* s = submit(number++, r.hard, 1, r.state, {"hostB"}, r.soft);
    auto want = [now](int offset) { return offset == -1 ? INT_MAX : offset == -2 ? 0 : now + offset; };
    EXPECT_EQ(s->expected_end_time, want(r.wantHard));
    EXPECT_EQ(s->planned_end_time, want(r.wantHard));
    EXPECT_EQ(s->soft_limit_end_time, want(r.wantSoft));
    EXPECT_EQ(s->gangRecovery().since, r.timesRebuilt ? now : 0);
    // Each of them holds its machine until the recovery phase books it again.
    EXPECT_TRUE(holds(c_->recoverypath, s));
    complete(s);
    EXPECT_FALSE(holds(c_->recoverypath, s));
  }
}

TEST_F(GangPlace, ARecoveringStepWaitsWhileItsMachineIsUnavailable) {
  cmStep* r = submit(1, 600, 1, STATE_RUNNING, {"hostB"});
  hostB_->clearFlag(cmMachine::STARTD_UP);  // its startd has not reported since the restart
  cycle();
  EXPECT_TRUE(has(lastCycle(), "Gang::reschedule_step " + id(r) + " using machine hostB but it is unavailable"))
      << lastCycle();
  EXPECT_TRUE(holds(c_->recoverypath, r));
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), nullptr);
  EXPECT_EQ(hostB_->recovery_initiators, 1);
  hostB_->setFlag(cmMachine::STARTD_UP);
  cycle();
  EXPECT_FALSE(holds(c_->recoverypath, r)) << lastCycle();
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), r);
}

TEST_F(GangPlace, ARecoveringStepThatEndsBeforeItsSliceIsFoundGivesBackOnlyWhatItHeld) {
  cmStep* r = submit(1, 600, 1, STATE_RUNNING, {"hostB"});
  ASSERT_EQ(hostB_->recovery_initiators, 1);
  complete(r);
  EXPECT_FALSE(holds(c_->recoverypath, r));
  EXPECT_EQ(r->gangRecovery().in_path, 0);
  EXPECT_EQ(hostB_->recovery_initiators, 0);
  EXPECT_EQ(hostB_->tasks_running, 0);
  EXPECT_EQ(hostB_->steps_running, 0);
  // hostB takes work again.
  cmStep* a = submit(2, 60);
  cmStep* b = submit(3, 60);
  cycle();
  EXPECT_TRUE(started(a)) << lastCycle();
  EXPECT_TRUE(started(b)) << lastCycle();
}

TEST_F(GangPlace, ImmediateStepsThatFoundNoSlotAreTurnedBack) {
  cmStep* a = submit(1, 60);
  cmStep* b = submit(2, 60);
  cmStep* quiet = submit(3, 60);
  cmStep* told = submit(4, 60);
  told->negotiatorMessage = "kept\n";
  {
    ExclusiveHold hold(c_->immediate_lock);
    c_->immediate_steps_list = {a, quiet, told};
  }
  cycle();
  EXPECT_TRUE(started(a)) << log();
  EXPECT_TRUE(started(b)) << log();
  EXPECT_EQ(quiet->state(), STATE_NOTRUN) << log();
  EXPECT_EQ(told->state(), STATE_NOTRUN) << log();
  ASSERT_EQ(notRun_.size(), 2u);
  EXPECT_EQ(notRun_[0].step, id(quiet));
  EXPECT_TRUE(has(notRun_[0].message, "2544-870 Step " + id(quiet) + " was not considered")) << notRun_[0].message;
  EXPECT_EQ(notRun_[1].step, id(told));
  EXPECT_EQ(notRun_[1].message, "kept\n");
  ExclusiveHold hold(c_->immediate_lock);
  EXPECT_TRUE(c_->immediate_steps_list.empty());
}

// The node selections the gang placement makes (blocking, packing, task geometry) keep the
// step queued for the placement: none is turned back at arrival.
TEST_F(GangPlace, StepsAskingForATaskGeometryOrBlockingAreKeptForThePlacement) {
  const struct {
    const char* what;
    std::function<void(cmStep*)> shape;
  } cases[] = {
      {"blocking", [](cmStep* s) { s->stepVars().blocking = StepVars::UNLIMITED; }},
      {"blocking factor",
       [](cmStep* s) {
         s->stepVars().blocking = 2;
         s->stepVars().blockingFactor = 2;
       }},
      {"task geometry", [](cmStep* s) { s->taskGeometry = "{(0)}"; }},
  };
  int number = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    notRun_.clear();
    cmStep* s = submit(number++, 60);
    k.shape(s);
    c_->lockQueues("test");
    c_->check_new_steps({s->id()});
    c_->unlockQueues("test");
    EXPECT_EQ(s->state(), STATE_IDLE) << log();
    EXPECT_TRUE(notRun_.empty()) << notRun_[0].message;
    EXPECT_FALSE(has(log(), "cannot be scheduled")) << log();
  }
}

// Sets of one machine each: a step of two machines fits in neither, so the sets are merged and
// the step is placed in the merged set in the same cycle.
class GangPlaceSmallSets : public GangPlace {
 protected:
  int subsetSize() const override { return 1; }
};

TEST_F(GangPlaceSmallSets, AStepNoSetHoldsMergesTheSetsAndStarts) {
  cycle();
  ASSERT_GE(c_->Gdisjsetpath.count(), 2) << log();  // hostB and hostC apart (hostA runs no class)
  cmStep* wide = submit(1, 60, 2);
  cycle();
  const std::string text = lastCycle();
  EXPECT_TRUE(has(text, "Gang::schedule_by_disjset: Failed to schedule into one set.  Merging all sets into one.\n"))
      << text;
  ASSERT_TRUE(started(wide)) << text;
  EXPECT_EQ(wide->run_mach_count, 2);
  EXPECT_EQ(hostB_->queryGangMatrixSlot(0, 0), wide);
  EXPECT_EQ(hostC_->queryGangMatrixSlot(0, 0), wide);
  // Both machines lie in one set now, with no free slot left at slice 0.
  Gdisjset* s = nullptr;
  for (int i = 0; (s = c_->Gdisjsetpath.at(i, "test")) != nullptr; i++) {
    s->rel_ref("test");
    if (s->members().test(hostB_->machine_index)) break;
  }
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->members().test(hostC_->machine_index));
  EXPECT_EQ(s->mplCpus(0), 0);
}

// The cycle's time limit, with the manual clock moved on 2 s after each step the wait-queue
// pass examines (three steps, two slots): a limit of 0 never ends the pass; a positive one ends
// it at the first step examined after the limit has passed, counting that step, and a pass that
// ended early does not renew the time a pending-preempt cut is measured from.
struct TimeLimitRow {
  int limit;
  int started;         // of the three steps, in queue order, how many got a slot
  int lookedAt;        // the count in the "Exceeded" line; 0: no such line
  bool renewsCutTime;  // the pass ran to its end
};

void PrintTo(const TimeLimitRow& r, std::ostream* os) { *os << "limit " << r.limit; }

class GangPlaceTimeLimit : public GangPlace, public ::testing::WithParamInterface<TimeLimitRow> {
 protected:
  std::string extraConfig() const override {
    return GangPlace::extraConfig() + "NEGOTIATOR_CYCLE_TIME_LIMIT = " + std::to_string(GetParam().limit) + "\n";
  }
};

TEST_P(GangPlaceTimeLimit, ThePassEndsAtTheFirstStepLookedAtAfterTheLimit) {
  const TimeLimitRow& row = GetParam();
  ASSERT_NE(gang(), nullptr);
  std::vector<cmStep*> steps = {submit(1, 60), submit(2, 60), submit(3, 60)};
  const time_t cutTimeBefore = c_->gang_preempt_time();
  clock_.advance(10000);
  gang()->TEST_afterStep = [this] { clock_.advance(2000); };
  cycle();
  gang()->TEST_afterStep = nullptr;
  const std::string text = log();
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(id(steps[i]));
    EXPECT_TRUE(static_cast<int>(i) < row.started ? started(steps[i]) : waiting(steps[i])) << text;
  }
  EXPECT_EQ(countOf(text, "NEGOTIATOR_CYCLE_TIME_LIMIT is set to " + std::to_string(row.limit) + " seconds\n"),
            row.limit > 0 ? 1 : 0)
      << text;
  EXPECT_EQ(countOf(text, "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT"), row.lookedAt > 0 ? 1 : 0) << text;
  if (row.lookedAt > 0) {
    EXPECT_TRUE(has(text, "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of " + std::to_string(row.limit) +
                              ", ending this dispatching cycle after looking at " + std::to_string(row.lookedAt) +
                              " steps\n"))
        << text;
  }
  // The cycle still closes after a pass that ended early.
  EXPECT_TRUE(has(text.substr(text.rfind("Resource inventory completed")), "Do_Gang_dispatching_time = ")) << text;
  EXPECT_EQ(c_->gang_preempt_time(), row.renewsCutTime ? qv_time() : cutTimeBefore);
}

INSTANTIATE_TEST_SUITE_P(Limits, GangPlaceTimeLimit,
                         ::testing::Values(TimeLimitRow{0, 2, 0, true}, TimeLimitRow{7, 2, 0, true},
                                           TimeLimitRow{3, 2, 3, false}, TimeLimitRow{1, 1, 2, false}),
                         [](const ::testing::TestParamInfo<TimeLimitRow>& i) {
                           return "limit" + std::to_string(i.param.limit);
                         });

}  // namespace

// The gang execution engine: which matrix is current, what a commit pass keeps, and which
// steps each time slice stops and resumes, on the manual clock with fake steps; and the step
// record's own stop and resume.
#include "startd/Gee.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/model/Status.h"
#include "qvapi/thread/Timer.h"
#include "startd/StartdStep.h"

namespace {

using Ids = std::vector<std::string>;

constexpr int64_t kNow = 1767000000;
constexpr int kSlice = 10;

// A step whose stop and resume answer what the case says; a stop of a stopped step is done.
struct FakeStep : GeeStep {
  explicit FakeStep(const char* name) : id(name) {}
  string geeId() const override { return id; }
  int markRecorded() override { return recorded++ > 0 ? 1 : 0; }
  int stop() override {
    stops++;
    if (stopped == 1) return 0;
    if (stopRc == 0) stopped = 1;
    return stopRc;
  }
  int resume() override {
    resumes++;
    if (resumeRc == 0) stopped = 0;
    return resumeRc;
  }
  int isStopped() const override { return stopped; }
  int isTerminated() const override { return ended; }
  void vacate() override { vacates++; }
  string id;
  // Atomic: the engine's switch thread changes them while a case reads them.
  std::atomic<int> recorded{0}, stopped{0}, stopRc{0}, resumeRc{0}, ended{0};
  std::atomic<int> stops{0}, resumes{0}, vacates{0};
};

// A matrix naming node n1 with these CPUs (each a list of slices, "" idle), one reference.
GangSchedulingMatrix* matrix(int64_t id, int64_t commit, const std::vector<std::vector<string>>& cpus,
                             const char* node = "n1") {
  auto* m = new GangSchedulingMatrix(0, id);
  m->get_ref("test");
  m->setCommitTime(commit);
  auto* ns = new NodeSchedule(node);
  for (const auto& c : cpus) ns->addCpu(c);
  m->addNode(ns);
  return m;
}

Ids names(const std::vector<string>& v) {
  Ids out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

class GeeTest : public ::testing::Test {
 protected:
  void SetUp() override { Clock::install(&clock_); }
  void TearDown() override {
    gee_.reset();
    TimerMgr::instance().stop();
    Clock::install(nullptr);
  }
  // Gives the engine a matrix, dropping the test's reference.
  void give(GangSchedulingMatrix* m) {
    gee_->newGangSchedulingMatrix(m);
    m->rel_ref("test");
  }
  std::shared_ptr<FakeStep> step(const char* id) {
    auto s = std::make_shared<FakeStep>(id);
    gee_->newStep(s);
    return s;
  }
  ManualClock clock_{kNow};
  std::unique_ptr<Gee> gee_ = std::make_unique<Gee>("n1", kSlice, false);
};

TEST_F(GeeTest, TheHighestIdentifierIsCurrentAndOneResentReplacesItsCopy) {
  struct Case {
    const char* what;
    std::vector<std::pair<int64_t, int64_t>> given;  // (identifier, commit time)
    std::vector<int64_t> order;
    int64_t headCommit;
  };
  const Case cases[] = {
      {"newer first", {{1, kNow}, {2, kNow + 5}}, {2, 1}, kNow + 5},
      {"an older one goes behind", {{2, kNow}, {1, kNow + 5}}, {2, 1}, kNow},
      {"sent again with a later commit", {{3, kNow}, {3, kNow + 9}}, {3}, kNow + 9},
      {"three in any order", {{2, kNow}, {3, kNow}, {1, kNow}}, {3, 2, 1}, kNow},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    gee_ = std::make_unique<Gee>("n1", kSlice, false);
    for (const auto& g : k.given) give(matrix(g.first, g.second, {{"a"}}));
    EXPECT_EQ(gee_->matrixIds(), k.order);
    EXPECT_TRUE(gee_->takeSwitchRequest()) << "a new head asks for a switch";
  }
  gee_->newGangSchedulingMatrix(nullptr);
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3, 2, 1}));
}

TEST_F(GeeTest, OnlyAPendingMatrixCanBeCancelled) {
  give(matrix(1, kNow - 5, {{"a"}}));  // committed
  give(matrix(2, kNow + 30, {{"b"}}));
  give(matrix(3, kNow + 60, {{"c"}}));
  gee_->switchContextOnce();
  ASSERT_EQ(gee_->nextSwitchSeconds(), 60) << "a pending head switches at its commit";
  ASSERT_TRUE(gee_->takeSwitchRequest());

  gee_->cancelGangSchedulingMatrix(1);
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3, 2, 1})) << "a committed matrix stays";
  gee_->cancelGangSchedulingMatrix(99);
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3, 2, 1}));
  gee_->cancelGangSchedulingMatrix(2);
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3, 1}));
  EXPECT_FALSE(gee_->takeSwitchRequest()) << "not the head: nothing to switch";
  gee_->cancelGangSchedulingMatrix(3);
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{1}));
  EXPECT_TRUE(gee_->takeSwitchRequest()) << "the next one became current";

  // Cancelling the only matrix stops the slice timer.
  gee_ = std::make_unique<Gee>("n1", kSlice, false);
  give(matrix(4, kNow + 30, {{"a"}}));
  gee_->switchContextOnce();
  ASSERT_EQ(gee_->nextSwitchSeconds(), 30);
  gee_->cancelGangSchedulingMatrix(4);
  EXPECT_TRUE(gee_->matrixIds().empty());
  EXPECT_EQ(gee_->nextSwitchSeconds(), -1);
}

TEST_F(GeeTest, ACommitPassKeepsThePendingMatricesAndTheNewestCommittedOne) {
  give(matrix(1, kNow - 20, {{"a"}}));
  give(matrix(2, kNow - 10, {{"a"}}));
  give(matrix(3, kNow + 30, {{"a"}}));
  gee_->commitPass();
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3, 2}));
  clock_.advance(31000);
  gee_->commitPass();
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3}));
  gee_->commitPass();
  EXPECT_EQ(gee_->matrixIds(), (std::vector<int64_t>{3})) << "the head always stays";
}

// Two steps share one CPU in turns: each slice boundary stops the one and resumes the other.
TEST_F(GeeTest, TwoStepsTakeTurnsOnOneCpu) {
  auto a = step("n1.1.0");
  auto b = step("n1.2.0");
  EXPECT_EQ(names(gee_->runningSteps()), (Ids{"n1.1.0", "n1.2.0"})) << "both were started by their starters";
  give(matrix(1, kNow, {{"n1.1.0", "n1.2.0"}}));

  struct Turn {
    int64_t advanceMs;
    Ids running;
    int aStopped, bStopped;
  };
  const Turn turns[] = {
      {0, {"n1.1.0"}, 0, 1},
      {kSlice * 1000, {"n1.2.0"}, 1, 0},
      {kSlice * 1000, {"n1.1.0"}, 0, 1},
      {kSlice * 500, {"n1.1.0"}, 0, 1},  // within the slice nothing changes
  };
  for (const Turn& t : turns) {
    clock_.advance(t.advanceMs);
    gee_->switchContextOnce();
    EXPECT_EQ(names(gee_->runningSteps()), t.running) << t.advanceMs;
    EXPECT_EQ(a->stopped.load(), t.aStopped);
    EXPECT_EQ(b->stopped.load(), t.bStopped);
  }
  EXPECT_EQ(gee_->nextSwitchSeconds(), kSlice / 2) << "armed for the rest of the slice";
}

TEST_F(GeeTest, ASwitchStopsResumesAndVacatesAsTheStepsAnswer) {
  struct Case {
    const char* what;
    std::vector<std::vector<string>> cpus;  // the current slice is each CPU's first
    int otherStopRc;                        // the step the slice does not name
    int namedResumeRc;                      // the step it names (stopped before)
    Ids running;
    int otherVacates, namedVacates, namedResumes;
  };
  const Case cases[] = {
      {"ordinary switch", {{"x"}}, 0, 0, {"x"}, 0, 0, 1},
      {"one step on two CPUs is resumed once", {{"x"}, {"x"}}, 0, 0, {"x"}, 0, 0, 1},
      {"a stop failing on adapter windows vacates and skips the resumes", {{"x"}}, 1, 0, {"o"}, 1, 0, 0},
      {"a stop failing on process state the same", {{"x"}}, 2, 0, {"o"}, 1, 0, 0},
      {"a terminating step stays on the running list", {{"x"}}, 3, 0, {"o", "x"}, 0, 0, 1},
      {"a resume failing vacates", {{"x"}}, 0, 1, {}, 0, 1, 1},
      {"a terminated step is not running", {{"x"}}, 0, 3, {}, 0, 0, 1},
      {"an idle slice stops everything", {{""}}, 0, 0, {}, 0, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    gee_ = std::make_unique<Gee>("n1", kSlice, false);
    auto other = step("o");
    other->stopRc = k.otherStopRc;
    auto named = std::make_shared<FakeStep>("x");
    named->stopped = 1;
    named->resumeRc = k.namedResumeRc;
    gee_->newStep(named);
    give(matrix(1, kNow, k.cpus));
    gee_->switchContextOnce();
    EXPECT_EQ(names(gee_->runningSteps()), k.running);
    EXPECT_EQ(other->vacates.load(), k.otherVacates);
    EXPECT_EQ(named->vacates.load(), k.namedVacates);
    EXPECT_EQ(named->resumes.load(), k.namedResumes);
  }
}

TEST_F(GeeTest, EdgesOfTheSwitch) {
  // No matrix: the next switch is 10 seconds away and nothing is touched.
  auto a = step("a");
  gee_->switchContextOnce();
  EXPECT_EQ(gee_->nextSwitchSeconds(), Gee::kNoMatrixSeconds);
  EXPECT_EQ(a->stops.load() + a->resumes.load(), 0);

  // A step the slice names but the engine never got: the slice runs without it.
  give(matrix(1, kNow, {{"a"}, {"ghost"}}));
  gee_->switchContextOnce();
  EXPECT_EQ(names(gee_->runningSteps()), (Ids{"a"}));
  EXPECT_EQ(names(gee_->currentSlice()), (Ids{"a", "ghost"}));

  // A running step that its slice leaves out and that is stopped already counts as stopped.
  auto b = step("b");
  b->stopped = 1;
  give(matrix(2, kNow, {{"a"}}));
  gee_->switchContextOnce();
  EXPECT_EQ(b->vacates.load(), 0);
  EXPECT_EQ(b->resumes.load(), 0);

  // A step handed over twice is recorded once; another machine's node is not this one's.
  gee_->newStep(a);
  EXPECT_EQ(names(gee_->startedSteps()), (Ids{"a", "b"}));
  give(matrix(3, kNow, {{"b"}}, "n2"));
  gee_->switchContextOnce();
  EXPECT_TRUE(gee_->currentSlice().empty());
  EXPECT_EQ(a->stopped.load(), 1) << "no slice here names a";
}

TEST_F(GeeTest, AStepThatEndedIsLetGoAtTheNextSwitch) {
  auto a = step("a");
  auto b = step("b");
  give(matrix(1, kNow, {{"a", "b"}}));
  gee_->switchContextOnce();
  ASSERT_EQ(names(gee_->runningSteps()), (Ids{"a"}));
  // a ends while its slice runs: the next switch neither stops it nor keeps it, and a later
  // slice naming it finds it gone.
  a->ended = 1;
  const int resumes = a->resumes.load();
  clock_.advance(kSlice * 1000);
  gee_->switchContextOnce();
  EXPECT_EQ(a->stops.load(), 0);
  EXPECT_EQ(names(gee_->startedSteps()), (Ids{"b"}));
  EXPECT_EQ(names(gee_->runningSteps()), (Ids{"b"}));
  clock_.advance(kSlice * 1000);
  gee_->switchContextOnce();
  EXPECT_EQ(a->resumes.load(), resumes);
  EXPECT_EQ(b->stopped.load(), 1);
  EXPECT_TRUE(gee_->runningSteps().empty());
}

TEST_F(GeeTest, ANewSliceLengthMovesTheBoundaries) {
  auto a = step("a");
  auto b = step("b");
  give(matrix(1, kNow, {{"a", "b"}}));
  clock_.advance(5000);
  gee_->switchContextOnce();
  EXPECT_EQ(gee_->nextSwitchSeconds(), kSlice - 5);
  EXPECT_EQ(names(gee_->runningSteps()), (Ids{"a"}));
  gee_->takeSwitchRequest();
  // Four-second slices: five seconds after the commit the second slice runs, for 3 s more.
  gee_->setSliceSeconds(4);
  EXPECT_TRUE(gee_->takeSwitchRequest()) << "the switch is asked for at once";
  gee_->switchContextOnce();
  EXPECT_EQ(gee_->sliceSeconds(), 4);
  EXPECT_EQ(gee_->nextSwitchSeconds(), 3);
  EXPECT_EQ(names(gee_->runningSteps()), (Ids{"b"}));
  // The same length again asks for nothing; below 1 counts as 1.
  gee_->setSliceSeconds(4);
  EXPECT_FALSE(gee_->takeSwitchRequest());
  gee_->setSliceSeconds(0);
  EXPECT_EQ(gee_->sliceSeconds(), 1);
}

TEST_F(GeeTest, TheProcessEngineIsMadeOnceAndTakesStepsOnThreadsOfItsOwn) {
  Status st("n1");
  st.state(Status::RUNNING);
  auto* s = new StartdStep();
  s->get_ref("test");
  s->TEST_setStepId("n1.8.0");
  s->TEST_setMachineStatus(&st);
  EXPECT_EQ(Gee::newStepThread(s), 0) << "no engine: nothing to hand over";
  Gee* a = Gee::get("n1", kSlice);
  Gee* b = Gee::get("n1", 99);
  ASSERT_EQ(a, b);
  EXPECT_EQ(a->display_ref(), 2);
  EXPECT_EQ(a->sliceSeconds(), kSlice) << "made by the first call";
  ASSERT_EQ(Gee::newStepThread(s), 0);
  // Taken, and the hand-over thread's own engine reference given back.
  bool taken = false;
  for (int i = 0; i < 2000 && !taken; i++) {
    taken = names(a->startedSteps()) == Ids{"n1.8.0"} && a->display_ref() == 2;
    if (!taken) usleep(10000);
  }
  EXPECT_TRUE(taken);
  Step::writeLock(s, "test");  // the engine's thread set it under the step's lock
  EXPECT_EQ(s->gangRecorded(), 1);
  Step::unlock(s, "test");
  b->rel_ref("test");
  a->rel_ref("test");  // the last reference: the engine goes, and the next call makes another
  Gee* c = Gee::get("n1", kSlice);
  EXPECT_EQ(c->display_ref(), 1);
  EXPECT_TRUE(c->startedSteps().empty());
  c->rel_ref("test");
  s->TEST_setMachineStatus(nullptr);
  s->rel_ref("test");
}

// The engine's own threads on the manual clock: the slice timer brings the switch.
TEST_F(GeeTest, TheSliceTimerSwitchesOnItsOwnThread) {
  gee_ = std::make_unique<Gee>("n1", kSlice, true);
  auto a = step("a");
  auto b = step("b");
  give(matrix(1, kNow, {{"a", "b"}}));
  ASSERT_TRUE(gee_->awaitSwitches(1, 60000));
  ASSERT_TRUE(clock_.awaitWaiters(1, 60000)) << "the slice timer is armed";
  // Every wake-up for the new step and matrix has been taken once b is stopped.
  for (int i = 0; i < 600 && names(gee_->runningSteps()) != Ids{"a"}; i++) {
    const int done = gee_->switches();
    gee_->awaitSwitches(done + 1, 100);
  }
  ASSERT_EQ(names(gee_->runningSteps()), (Ids{"a"}));
  const int before = gee_->switches();
  clock_.advance(kSlice * 1000);
  ASSERT_TRUE(gee_->awaitSwitches(before + 1, 60000));
  for (int i = 0; i < 600 && names(gee_->runningSteps()) != Ids{"b"}; i++) {
    const int done = gee_->switches();
    gee_->awaitSwitches(done + 1, 100);
  }
  EXPECT_EQ(names(gee_->runningSteps()), (Ids{"b"}));
  EXPECT_EQ(a->stopped.load(), 1);
  EXPECT_EQ(b->stopped.load(), 0);
}

// The step record's stop and resume: what they answer and leave, and the wall clock after.
TEST_F(GeeTest, StepStopAndResume) {
  struct Case {
    const char* what;
    int state;          // the startd's state word
    int statusCode;     // the step's status here
    int stoppedBefore;  // 1: stopped already
    int stopRc, stopPending, resumeRc, stoppedAfterResume;
  };
  const Case cases[] = {
      {"ordinary", StartdStep::RUNNING, Status::RUNNING, 0, 0, 0, 0, 0},
      {"already stopped", StartdStep::RUNNING, Status::RUNNING, 1, 0, 0, 0, 0},
      {"being killed", StartdStep::KILLING, Status::RUNNING, 0, 3, 1, 0, 0},
      {"being vacated", StartdStep::VACATING, Status::RUNNING, 0, 3, 1, 0, 0},
      {"terminated", StartdStep::RUNNING, Status::COMPLETED, 0, 0, 0, 3, 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Status st("n1");
    st.state(Status::RUNNING);
    auto* s = new StartdStep();
    s->get_ref("test");
    s->TEST_setMachineStatus(&st);
    s->change_state(k.state);
    if (k.stoppedBefore) {
      ASSERT_EQ(s->stop(0), 0);
    }
    st.state(k.statusCode);
    EXPECT_EQ(s->stop(0), k.stopRc);
    EXPECT_EQ(s->stopResult(), k.stopRc);
    EXPECT_EQ(s->stopped(), 1) << "a stop always leaves the step stopped";
    EXPECT_EQ(s->stopPending(), k.stopPending);
    EXPECT_EQ(s->resume(), k.resumeRc);
    EXPECT_EQ(s->resumeResult(), k.resumeRc);
    EXPECT_EQ(s->stopped(), k.stoppedAfterResume);
    EXPECT_EQ(s->resume(), k.resumeRc) << "a second resume changes nothing";
    s->TEST_setMachineStatus(nullptr);
    s->rel_ref("test");
  }
}

}  // namespace

namespace {

// The engine on a startd step: the step is recorded once and its slice stops and resumes it.
TEST_F(GeeTest, AStartdStepIsStoppedAndResumedByItsSlice) {
  Status st("n1");
  st.state(Status::RUNNING);
  auto* s = new StartdStep();
  s->get_ref("test");
  s->TEST_setStepId("n1.7.0");
  s->TEST_setMachineStatus(&st);
  s->change_state(StartdStep::RUNNING);
  {
    auto handle = std::make_shared<StartdGeeStep>(s);
    gee_->newStep(handle);
    gee_->newStep(std::make_shared<StartdGeeStep>(s));
    EXPECT_EQ(s->gangRecorded(), 1);
    EXPECT_EQ(names(gee_->startedSteps()), (Ids{"n1.7.0"}));
    give(matrix(1, kNow, {{"n1.7.0", ""}}));
    struct Turn {
      int64_t advanceMs;
      int stopped;
    };
    for (const Turn& t : {Turn{0, 0}, Turn{kSlice * 1000, 1}, Turn{kSlice * 1000, 0}}) {
      clock_.advance(t.advanceMs);
      gee_->switchContextOnce();
      EXPECT_EQ(s->stopped(), t.stopped) << t.advanceMs;
    }
    gee_.reset();  // the engine lets its handles go
  }
  s->TEST_setMachineStatus(nullptr);
  s->rel_ref("test");
}

}  // namespace

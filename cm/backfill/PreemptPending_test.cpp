// The containers of the steps parked for preemption and the links between them: what a
// pending entry's step state means, the preemption method it answers, the step locks the two
// containers take, and how the starting list and the preempt-pending set keep their links as
// entries come and go.
#include "cm/backfill/PreemptPending.h"

#include <string>
#include <vector>

#include "cm/backfill/testing/HardPreemptFixture.h"
#include "qvapi/thread/LockTrace.h"

namespace hard_preempt_test {
namespace {

std::vector<std::string>& traces() {
  static std::vector<std::string> lines;
  return lines;
}

class PreemptPendingContainers : public HardPreempt {
 protected:
  void SetUp() override {
    HardPreempt::SetUp();
    traces().clear();
  }
  void TearDown() override {
    TEST_setLockTraceSink(nullptr);
    HardPreempt::TearDown();
  }
  // Counts the trace lines holding piece.
  static int traced(const std::string& piece) {
    int n = 0;
    for (const std::string& l : traces()) n += l.find(piece) != std::string::npos ? 1 : 0;
    return n;
  }
  static void captureTraces() {
    TEST_setLockTraceSink([](const char* line) { traces().push_back(line); });
  }
};

struct StateRow {
  int state;
  bool preempted;    // isPreempted() with the flag clear
  bool preemptable;  // isPreemptable()
};

TEST_F(PreemptPendingContainers, TheStepsStateSaysWhetherItIsPreemptedOrPreemptable) {
  cmStep* s = idle(1, "low");
  PreemptPendingCMStepContainer p(s);
  const StateRow rows[] = {
      {STATE_IDLE, false, false},
      {STATE_PENDING, false, true},
      {STATE_STARTING, false, false},
      {STATE_RUNNING, false, true},
      {STATE_COMPLETE_PENDING, false, false},
      {STATE_REJECT_PENDING, false, false},
      {STATE_REMOVE_PENDING, false, false},
      {STATE_VACATE_PENDING, false, false},
      {STATE_COMPLETED, true, false},
      {STATE_REJECTED, false, false},
      {STATE_REMOVED, true, false},
      {STATE_VACATED, true, false},
      {STATE_CANCELED, true, false},
      {STATE_NOTRUN, false, false},
      {STATE_TERMINATED, true, false},
      {STATE_HOLD, false, false},
      {STATE_DEFERRED, false, false},
      {STATE_PREEMPTED, true, false},
      {STATE_PREEMPT_PENDING, false, false},
      {STATE_RESUME_PENDING, false, false},
  };
  for (const StateRow& row : rows) {
    s->setState(row.state);
    p.preempted = false;
    EXPECT_EQ(p.isPreempted(), row.preempted) << step_state::name(row.state);
    EXPECT_EQ(p.isPreemptable(), row.preemptable) << step_state::name(row.state);
    // The preempted byte, set by a report, answers for every state.
    p.preempted = true;
    EXPECT_TRUE(p.isPreempted()) << step_state::name(row.state);
  }
  s->setState(STATE_IDLE);
}

TEST_F(PreemptPendingContainers, OnlyARuleThatSuspendsInPlaceAnswersSuspend) {
  cmStep* s = idle(1, "low");
  PreemptPendingCMStepContainer p(s);
  const std::pair<int, int> rows[] = {{PREEMPT_SUSPEND, BF_SUSPEND},
                                      {PREEMPT_VACATE, BF_TERMINATE},
                                      {PREEMPT_REMOVE, BF_TERMINATE},
                                      {PREEMPT_SYSTEM_HOLD, BF_TERMINATE},
                                      {PREEMPT_USER_HOLD, BF_TERMINATE}};
  for (const auto& [rule, method] : rows) {
    p.preemptMethod = rule;
    EXPECT_EQ(p.getPreemptMethod(), method) << "rule method " << rule;
  }
}

TEST_F(PreemptPendingContainers, AStartingEntryCountsAPreemptedStepAsOneToResume) {
  cmStep* idleStep = idle(1, "low");
  cmStep* preempted = idle(2, "low");
  preempted->setState(STATE_PREEMPTED);
  EXPECT_EQ(StartingCMStepContainer(idleStep, 5).method, BF_TERMINATE);
  EXPECT_EQ(StartingCMStepContainer(preempted, 5).method, BF_SUSPEND);
  EXPECT_EQ(StartingCMStepContainer(idleStep, 5).created, 5);
  preempted->setState(STATE_IDLE);
}

// A starting entry's lock operations skip the step the caller holds; a pending entry's takes
// its step for the caller to release; a null step is only traced.
TEST_F(PreemptPendingContainers, TheLockOperationsSkipTheHeldStepAndTraceANullOne) {
  cmStep* s = idle(1, "low");
  cmStep* other = idle(2, "low");
  const std::string taken = "Attempting to lock Step " + std::string(s->id().c_str()) + " for write";
  const std::string released = "Releasing lock on Step " + std::string(s->id().c_str()) + " ";
  StartingCMStepContainer sc(s, 0);
  struct Row {
    const char* name;
    cmStep* held;
    bool takes;
  };
  for (const Row& row :
       {Row{"ItsOwnStepHeld", s, false}, Row{"AnotherStepHeld", other, true}, Row{"NothingHeld", nullptr, true}}) {
    traces().clear();
    captureTraces();
    sc.lock_step(row.held);
    const int lockedNow = traced(taken);
    sc.unlock_step(row.held);
    TEST_setLockTraceSink(nullptr);
    EXPECT_EQ(lockedNow, row.takes ? 1 : 0) << row.name;
    EXPECT_EQ(traced(released), row.takes ? 1 : 0) << row.name;
  }
  traces().clear();
  captureTraces();
  PreemptPendingCMStepContainer p(s);
  p.lock_step();
  const int lockedNow = traced(taken);
  Step::unlock(s, "test");
  TEST_setLockTraceSink(nullptr);
  EXPECT_EQ(lockedNow, 1);
  EXPECT_EQ(traced(released), 1);

  traces().clear();
  captureTraces();
  StartingCMStepContainer none(nullptr, 0);
  none.lock_step(nullptr);
  none.unlock_step(nullptr);
  PreemptPendingCMStepContainer nobody(nullptr);
  nobody.lock_step();
  TEST_setLockTraceSink(nullptr);
  EXPECT_EQ(traced("void StartingCMStepContainer::lock_step(cmStep*): Attempt to lock null Step exclusive at line"), 1);
  EXPECT_EQ(traced("void StartingCMStepContainer::unlock_step(cmStep*): Attempt to release lock on null Step at line"),
            1);
  EXPECT_EQ(traced("void PreemptPendingCMStepContainer::lock_step(): Attempt to lock null Step exclusive at line"), 1);
  EXPECT_FALSE(nobody.isPreempted());
  EXPECT_FALSE(nobody.isPreemptable());
  EXPECT_FALSE(none.isIndependent());
}

// A second starting entry that needs a step already being preempted for the first becomes its
// direct preemptor; both list it, the set holds it once, and when the second goes the first
// still lists it while it has no direct preemptor.
TEST_F(PreemptPendingContainers, ASecondStartingEntryTakesOverAsDirectPreemptor) {
  cmStep* h1 = idle(1, "high");
  cmStep* h2 = idle(2, "high");
  cmStep* l = running(3, onPath("hostB", 1), "low");
  PreemptDependencies d;
  StartingCMStepContainer* s1 = d.addStarting(h1, 10);
  StartingCMStepContainer* s2 = d.addStarting(h2, 11);
  PreemptPendingCMStepContainer* p = d.getPreemptPendingCMStepContainer(l);
  d.addDirect(s1, p);
  EXPECT_EQ(p->directPreemptor, s1);
  EXPECT_EQ(d.getPreemptPendingCMStepContainer(l), p) << "one entry per step";
  d.addDirect(s2, p);
  d.addDirect(s2, p);
  EXPECT_EQ(p->directPreemptor, s2);
  EXPECT_EQ(s1->direct, (std::vector<PreemptPendingCMStepContainer*>{p}));
  EXPECT_EQ(s2->direct, (std::vector<PreemptPendingCMStepContainer*>{p})) << "listed once";
  EXPECT_EQ(d.pending().size(), 1u);
  EXPECT_EQ(d.findStarting(h2), s2);
  EXPECT_EQ(d.findPending(h1), nullptr);

  d.removeStarting(s2);
  EXPECT_EQ(d.findStarting(h2), nullptr);
  EXPECT_EQ(p->directPreemptor, nullptr);
  EXPECT_EQ(s1->direct, (std::vector<PreemptPendingCMStepContainer*>{p}));
  EXPECT_EQ(d.findPending(l), p) << "not preempted yet: it stays";
  EXPECT_FALSE(s1->isIndependent());
  // Its report erases it at once (no direct preemptor) and the first entry no longer waits.
  EXPECT_TRUE(d.reportPreempted(p).empty());
  EXPECT_EQ(d.findPending(l), nullptr);
  EXPECT_TRUE(s1->direct.empty());
  EXPECT_TRUE(s1->isIndependent());
}

// Who may start once a report comes in, and what the set keeps.
struct ReportRow {
  const char* name;
  bool direct;    // the reported step has a direct preemptor
  bool indirect;  // a second starting entry waits for it indirectly
  bool erased;    // its pending entry goes at once
  int freed;      // starting entries answered
};

class PreemptPendingReports : public PreemptPendingContainers, public ::testing::WithParamInterface<ReportRow> {};

TEST_P(PreemptPendingReports, AReportedStepStaysOnlyWhileItHasADirectPreemptor) {
  const ReportRow& row = GetParam();
  cmStep* h1 = idle(1, "high");
  cmStep* h2 = idle(2, "high");
  cmStep* l = running(3, onPath("hostB", 1), "low");
  PreemptDependencies d;
  StartingCMStepContainer* s1 = d.addStarting(h1, 0);
  StartingCMStepContainer* s2 = d.addStarting(h2, 0);
  PreemptPendingCMStepContainer* p = d.getPreemptPendingCMStepContainer(l);
  if (row.direct) d.addDirect(s1, p);
  if (row.indirect) d.addIndirect(s2, p);
  EXPECT_EQ(s2->isIndependent(), !row.indirect);
  const std::vector<StartingCMStepContainer*> freed = d.reportPreempted(p);
  EXPECT_EQ(static_cast<int>(freed.size()), row.freed);
  EXPECT_EQ(d.findPending(l) == nullptr, row.erased);
  EXPECT_TRUE(s1->isIndependent());
  EXPECT_TRUE(s2->isIndependent()) << "a reported indirect dependency no longer holds it";
  if (row.erased) {
    EXPECT_TRUE(s2->indirect.empty());
  } else {
    EXPECT_TRUE(p->preempted);
    // The starting entry drops it; the indirect waiter loses it with it.
    EXPECT_EQ(d.removePreemptSuccessDirectDependencies(s1), 1);
    EXPECT_EQ(d.findPending(l), nullptr);
    EXPECT_TRUE(s1->direct.empty());
    EXPECT_TRUE(s2->indirect.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Reports, PreemptPendingReports,
                         ::testing::Values(ReportRow{"NoPreemptorIsErased", false, false, true, 0},
                                           ReportRow{"OnlyIndirectPreemptorsAreFreed", false, true, true, 1},
                                           ReportRow{"ADirectPreemptorKeepsIt", true, false, false, 1},
                                           ReportRow{"DirectAndIndirect", true, true, false, 1}),
                         [](const ::testing::TestParamInfo<ReportRow>& i) { return std::string(i.param.name); });

// A starting entry is independent when its step is idle or preempted and every dependency,
// direct and indirect, is preempted; empty lists count as independent.
struct IndependenceRow {
  const char* name;
  int state;                      // the starting step's
  std::vector<int> directStates;  // the states of the steps it waits for directly
  std::vector<int> indirectStates;
  bool independent;
};

class PreemptPendingIndependence : public PreemptPendingContainers,
                                   public ::testing::WithParamInterface<IndependenceRow> {};

TEST_P(PreemptPendingIndependence, EveryDependencyMustBePreempted) {
  const IndependenceRow& row = GetParam();
  cmStep* h = idle(1, "high");
  PreemptDependencies d;
  StartingCMStepContainer* s = d.addStarting(h, 0);
  std::vector<cmStep*> steps;
  int number = 2;
  for (int state : row.directStates) {
    cmStep* v = idle(number++, "low");
    d.addDirect(s, d.getPreemptPendingCMStepContainer(v));
    v->setState(state);
    steps.push_back(v);
  }
  for (int state : row.indirectStates) {
    cmStep* v = idle(number++, "low");
    d.addIndirect(s, d.getPreemptPendingCMStepContainer(v));
    v->setState(state);
    steps.push_back(v);
  }
  h->setState(row.state);
  EXPECT_EQ(s->isIndependent(), row.independent);
  h->setState(STATE_IDLE);
  for (cmStep* v : steps) v->setState(STATE_IDLE);
  d.clear();
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PreemptPendingIndependence,
    ::testing::Values(
        IndependenceRow{"NothingToWaitFor", STATE_IDLE, {}, {}, true},
        IndependenceRow{"APreemptedStepToResume", STATE_PREEMPTED, {}, {}, true},
        IndependenceRow{"ANotIdleStepNever", STATE_HOLD, {}, {}, false},
        IndependenceRow{"BothDirectDone", STATE_IDLE, {STATE_PREEMPTED, STATE_COMPLETED}, {}, true},
        IndependenceRow{
            "OneDirectStillPreemptPending", STATE_IDLE, {STATE_PREEMPTED, STATE_PREEMPT_PENDING}, {}, false},
        IndependenceRow{"AnIndirectStillRunning", STATE_IDLE, {STATE_VACATED}, {STATE_RUNNING}, false},
        IndependenceRow{"AnIndirectRemoved", STATE_IDLE, {}, {STATE_REMOVED}, true}),
    [](const ::testing::TestParamInfo<IndependenceRow>& i) { return std::string(i.param.name); });

// A starting entry that goes takes itself out of its indirect dependencies' preemptor lists;
// its preempted direct dependencies go with it, the others only lose their preemptor.
TEST_F(PreemptPendingContainers, RemovingAStartingEntryLeavesNoLinkToIt) {
  cmStep* h = idle(1, "high");
  cmStep* done = idle(2, "low");
  cmStep* busy = idle(3, "low");
  cmStep* other = idle(4, "low");
  PreemptDependencies d;
  StartingCMStepContainer* s = d.addStarting(h, 0);
  PreemptPendingCMStepContainer* pd = d.getPreemptPendingCMStepContainer(done);
  PreemptPendingCMStepContainer* pb = d.getPreemptPendingCMStepContainer(busy);
  PreemptPendingCMStepContainer* po = d.getPreemptPendingCMStepContainer(other);
  d.addDirect(s, pd);
  d.addDirect(s, pb);
  d.addIndirect(s, po);
  pd->preempted = true;
  d.removeStarting(s);
  EXPECT_EQ(d.findStarting(h), nullptr);
  EXPECT_TRUE(d.starting().empty());
  EXPECT_EQ(d.findPending(done), nullptr) << "preempted: dropped with it";
  ASSERT_EQ(d.findPending(busy), pb);
  EXPECT_EQ(pb->directPreemptor, nullptr);
  ASSERT_EQ(d.findPending(other), po);
  EXPECT_TRUE(po->indirectPreemptors.empty());
  EXPECT_EQ(count("BF PR: " + std::string(other->id().c_str()) + "(p)->removeIndirectDependency(" +
                  std::string(h->id().c_str()) + "(s)) succeeded!\n"),
            1)
      << log();
}

}  // namespace
}  // namespace hard_preempt_test

namespace hard_preempt_test {
namespace {

// Parked for two preemptions, a step starts only after both reports. The first report leaves
// its pending entry listed, preempted, until the next cycle's start drops it; the other stays.
TEST_F(PreemptPendingContainers, AReportedDependencyStaysListedUntilTheNextCycle) {
  auto [b, l1, l2, h] = parkForTwo();
  ASSERT_TRUE(coll() != nullptr && coll()->isStarting(h)) << log();
  const StartingCMStepContainer* sc = coll()->dependencies().findStarting(h);
  ASSERT_NE(sc, nullptr);
  ASSERT_EQ(sc->direct.size(), 2u);
  for (const PreemptPendingCMStepContainer* p : sc->direct) {
    EXPECT_EQ(p->directPreemptor, sc);
    EXPECT_EQ(p->preemptMethod, PREEMPT_SUSPEND);
    EXPECT_FALSE(p->isPreempted());
  }
  EXPECT_EQ(sc->method, BF_TERMINATE) << "an idle step is started, not resumed";

  EXPECT_EQ(reportPreempted(l1), 1);
  EXPECT_TRUE(coll()->isStarting(h)) << log();
  EXPECT_FALSE(started(h));
  ASSERT_EQ(sc->direct.size(), 2u) << "the preempted dependency is still listed";
  ASSERT_NE(coll()->dependencies().findPending(l1), nullptr);
  EXPECT_TRUE(coll()->dependencies().findPending(l1)->isPreempted());
  EXPECT_EQ(waitList(h), (std::vector<std::string>{"hostA.2.0"})) << "the wait list names what it still waits for";

  clock_.advance(1);
  cycle();
  ASSERT_TRUE(coll()->isStarting(h)) << log();
  EXPECT_EQ(sc->direct.size(), 1u) << log();
  EXPECT_EQ(coll()->dependencies().findPending(l1), nullptr);
  EXPECT_EQ(count("BF PR:   removing direct preempt dependency " + std::string(l1->id().c_str()) + "\n"), 1) << log();

  EXPECT_EQ(reportPreempted(l2), 1);
  EXPECT_TRUE(started(h)) << log();
  EXPECT_FALSE(coll()->isStarting(h));
  EXPECT_TRUE(coll()->dependencies().starting().empty());
  EXPECT_TRUE(coll()->dependencies().pending().empty()) << "nothing is left behind";
}

}  // namespace
}  // namespace hard_preempt_test

namespace hard_preempt_test {
namespace {

// A victim still starting keeps its pending entry flagged as to be preempted, with the rule's
// method, until its start is reported; the preemption then carries that method.
struct StartingVictimRow {
  const char* name;
  int ruleMethod, method;
  int bfMethod;  // getPreemptMethod()
};

class PreemptPendingStartingVictim : public PreemptPendingContainers,
                                     public ::testing::WithParamInterface<StartingVictimRow> {};

TEST_P(PreemptPendingStartingVictim, ItsEntryIsFlaggedUntilItsStartIsReported) {
  const StartingVictimRow& row = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmStep* victim = running(1, b, "low");
  refileAs(victim, STATE_STARTING);
  cmStep* parked = idle(2, "high");
  {
    PreemptCandidate cand(victim, PREEMPT_ALL, row.ruleMethod, row.method);
    if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
    coll()->addStartingCMStep(parked, {&cand}, {b});
  }
  const PreemptPendingCMStepContainer* p = coll()->dependencies().findPending(victim);
  ASSERT_NE(p, nullptr) << log();
  EXPECT_TRUE(p->toBePreempted);
  EXPECT_EQ(p->preemptMethod, row.ruleMethod);
  EXPECT_EQ(p->getPreemptMethod(), row.bfMethod);
  EXPECT_FALSE(p->isPreemptable()) << "Starting";
  EXPECT_TRUE(coll()->findPreemptPendingStep(victim));
  refileAs(victim, STATE_RUNNING);
  c_->lockQueues("test");
  coll()->startSuccessEventHandler(victim);
  c_->unlockQueues("test");
  EXPECT_FALSE(p->toBePreempted);
  EXPECT_FALSE(coll()->findToBePreemptedStep(victim));
  EXPECT_EQ(preempts_.size() + terminates_.size(), 1u) << log();
  EXPECT_EQ(preempts_.size(), row.bfMethod == BF_SUSPEND ? 1u : 0u) << log();
}

INSTANTIATE_TEST_SUITE_P(Methods, PreemptPendingStartingVictim,
                         ::testing::Values(StartingVictimRow{"Suspend", PREEMPT_SUSPEND, BF_SUSPEND, BF_SUSPEND},
                                           StartingVictimRow{"Vacate", PREEMPT_VACATE, BF_TERMINATE, BF_TERMINATE},
                                           StartingVictimRow{"Remove", PREEMPT_REMOVE, BF_TERMINATE, BF_TERMINATE}),
                         [](const ::testing::TestParamInfo<StartingVictimRow>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace hard_preempt_test

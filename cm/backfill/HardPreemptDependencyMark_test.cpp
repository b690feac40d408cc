// The preempt-dependency mark: a system-preempted step that a preempted step behind it in the
// queue may preempt again is not resumed at once when it fits. It waits in the collection for
// the rest of the cycle, holding its placement, so that the step behind it may take its
// machines by dropping it (no resume followed by a second suspension); left alone, it resumes
// at the next cycle's start.
#include <string>
#include <vector>

#include "cm/backfill/testing/HardPreemptFixture.h"

namespace hard_preempt_test {
namespace {

struct MarkCase {
  const char* name;
  const char* midRule;  // PREEMPT_CLASS[mid], "" for none
  int starters;         // hostB's starters: 2 lets both resume, 1 only one
  bool marked;          // the low step (first in the preempted queue) is marked
  // After the first cycle: which of the two was sent the resume order, and whether the low
  // step waits in the collection.
  std::vector<std::string> resumedFirst;
  bool lowParked;
  // After the second cycle.
  std::vector<std::string> resumedSecond;
};

class HardPreemptMark : public HardPreempt, public ::testing::WithParamInterface<MarkCase> {
 protected:
  std::string rule() const override { return "ALL:su { low mid }"; }
  std::string moreConfig() const override {
    const std::string mid = GetParam().midRule;
    return mid.empty() ? "" : "PREEMPT_CLASS[mid] = " + mid + "\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = low(1) mid(1) high(1)\n"
           "low: type = class\nmid: type = class\nhigh: type = class\n";
  }
  void SetUp() override {
    HardPreempt::SetUp();
    TEST_setResumeOrderSink([this](Machine*, ResumeJobOutboundTransaction* o) {
      resumes_.push_back(o->stepId().c_str());
      o->rel_ref("test");
    });
  }
  void TearDown() override {
    TEST_setResumeOrderSink(nullptr);
    HardPreempt::TearDown();
  }
  // A step of class cls that ran on m and was suspended by the system (reported preempted).
  cmStep* suspended(int number, cmMachine* m, const char* cls) {
    clock_.advance(100);
    cmStep* s = running(number, m, cls);
    c_->lockQueues("test");
    s->preemptingStepId = "hostA.9.0";
    s->preempt_nohold();
    c_->unlockQueues("test");
    EXPECT_EQ(reportPreempted(s), 1);
    EXPECT_EQ(s->state(), STATE_PREEMPTED);
    return s;
  }
  std::vector<std::string> resumes_;
};

TEST_P(HardPreemptMark, AMarkedStepWaitsOneCycleOrIsTakenByTheStepBehindIt) {
  const MarkCase& tc = GetParam();
  cmMachine* b = onPath("hostB", tc.starters);
  cmStep* low = suspended(1, b, "low");
  cmStep* mid = suspended(2, b, "mid");
  std::vector<cmStep*> order;
  c_->systempreemptedpath.scan(
      [](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); }, &order, nullptr);
  ASSERT_EQ(order, (std::vector<cmStep*>{low, mid})) << log();
  preempts_.clear();
  const std::string lid = low->id().c_str();

  clock_.advance(1);
  cycle();
  // Not dispatched, a marked step keeps its mark.
  EXPECT_EQ(low->preemptMarks().dependency, tc.marked) << log();
  EXPECT_EQ(resumes_, tc.resumedFirst) << log();
  ASSERT_NE(coll(), nullptr);
  EXPECT_EQ(coll()->isStarting(low), tc.lowParked) << log();
  EXPECT_EQ(count("BF PR: step " + lid + " is held back by its preempt dependency\n"), tc.marked ? 1 : 0) << log();
  // Dropped from the collection by the step behind it, the low step was never resumed, so
  // nothing had to be preempted a second time.
  EXPECT_TRUE(preempts_.empty()) << log();
  EXPECT_FALSE(coll()->findToBePreemptedStep(low));
  EXPECT_EQ(count("BF PR: PREEMPT_STARTING_CMSTEP(" + lid + ")\n"), tc.marked && !tc.lowParked ? 1 : 0) << log();
  if (tc.lowParked) {
    EXPECT_EQ(low->state(), STATE_PREEMPTED);
    EXPECT_EQ(b->runClass("low")->used, 1) << "the parked step books its initiator";
  }

  clock_.advance(1);
  cycle();
  EXPECT_EQ(resumes_, tc.resumedSecond) << log();
  EXPECT_FALSE(coll()->isStarting(low)) << log();
  EXPECT_TRUE(preempts_.empty()) << log();
  EXPECT_EQ(coll()->count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Marks, HardPreemptMark,
    ::testing::Values(
        // No rule behind the low step names its class: it resumes at once, first in the queue;
        // on one starter the mid step then waits.
        MarkCase{"UnmarkedResumesAtOnce", "", 2, false, {"hostA.1.0", "hostA.2.0"}, false, {"hostA.1.0", "hostA.2.0"}},
        MarkCase{"UnmarkedTakesTheOnlyStarter", "", 1, false, {"hostA.1.0"}, false, {"hostA.1.0"}},
        // Marked with room for both: the mid step resumes now, the low one at the next cycle.
        MarkCase{
            "MarkedWaitsForTheNextCycle", "ALL:su { low }", 2, true, {"hostA.2.0"}, true, {"hostA.2.0", "hostA.1.0"}},
        // Marked with room for one: the mid step behind it drops it from the collection and
        // resumes on its starter; the low step stays suspended.
        MarkCase{"MarkedIsTakenByTheStepBehind", "ALL:su { low }", 1, true, {"hostA.2.0"}, false, {"hostA.2.0"}}),
    [](const ::testing::TestParamInfo<MarkCase>& i) { return std::string(i.param.name); });

// Handed over with nothing to preempt, a step is dispatched at once and never enters the
// starting list unless it carries the mark; a marked one is parked with no dependency and
// starts when the collection next starts its startable steps.
struct HandOverCase {
  const char* name;
  bool marked;
  bool parked;
};

class HardPreemptHandOver : public HardPreempt, public ::testing::WithParamInterface<HandOverCase> {};

TEST_P(HardPreemptHandOver, OnlyAMarkedStepWithNothingToPreemptIsParked) {
  const HandOverCase& tc = GetParam();
  cmMachine* b = onPath("hostB", 1);
  cmStep* s = idle(1, "low");
  s->preemptMarks().dependency = tc.marked;
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  coll()->scheduler = hard();
  c_->lockQueues("test");
  Step::writeLock(s, "test");
  coll()->addStartingCMStep(s, {}, {b});
  Step::unlock(s, "test");
  c_->unlockQueues("test");
  EXPECT_EQ(count("BF PR: addStartingCMStep(" + std::string(s->id().c_str()) + ")\n"), 1) << log();
  EXPECT_EQ(coll()->isStarting(s), tc.parked) << log();
  EXPECT_EQ(started(s), !tc.parked) << log();
  if (tc.parked) {
    ASSERT_NE(coll()->dependencies().findStarting(s), nullptr);
    EXPECT_TRUE(coll()->dependencies().findStarting(s)->direct.empty());
    EXPECT_TRUE(coll()->dependencies().findStarting(s)->isIndependent());
    EXPECT_TRUE(coll()->buildPreemptWaitList(s).empty());
    // A report between cycles starts what it freed, not a step held by its mark alone.
    c_->lockQueues("test");
    coll()->startStartableCMSteps(false);
    c_->unlockQueues("test");
    EXPECT_TRUE(coll()->isStarting(s)) << log();
    EXPECT_FALSE(started(s));
    c_->lockQueues("test");
    coll()->startStartableCMSteps();
    c_->unlockQueues("test");
    EXPECT_FALSE(coll()->isStarting(s)) << log();
    EXPECT_EQ(count("BF PR:   starting startable step " + std::string(s->id().c_str()) + "\n"), 1) << log();
    EXPECT_TRUE(started(s)) << log();
    EXPECT_FALSE(s->preemptMarks().dependency) << "the mark holds a step back once";
  }
  EXPECT_EQ(coll()->dependencies().starting().size(), coll()->isStarting(s) ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Marks, HardPreemptHandOver,
                         ::testing::Values(HandOverCase{"Unmarked", false, false}, HandOverCase{"Marked", true, true}),
                         [](const ::testing::TestParamInfo<HandOverCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace hard_preempt_test

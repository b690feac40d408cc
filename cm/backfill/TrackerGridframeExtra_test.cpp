// A starting Gridframe step's partition in the tracker and the start-preempt collection: the
// tracker's building blocks book the partition a step holds on the scheduling machine; the
// extra of a starting step books its partition less the partitions the steps it waits for hold
// (a preempted step without a partition frees none of its BPs), inside one "gf_machine.lock"
// hold taken after the machines' locks; a parked Gridframe step's partition counts used while
// it waits, across the cycle's rebuild, and is given back once when it leaves.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/model/StepState.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;
using gf_place_test::kAllGf;

// Three BPs in a row, nothing booked, so that every count below starts at 0.
const char* const kMachine = "torus 3 1 1\n";

const char* const kLockTaken = "Attempting to lock gf_machine.lock for write";

class TrackerGridframeExtra : public HardGridframeTest {
 protected:
  void SetUp() override {
    HardGridframeTest::SetUp();
    load(kMachine);
    PreemptResourcesTracker::setGridframeMachine(&m_, &machineLock_);
    ResourceAmountTime& t = ResourceAmountTime::get();
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = 0;
  }
  void TearDown() override {
    if (JobStartPreemptCollection::me != nullptr) JobStartPreemptCollection::me->clear();
    PreemptResourcesTracker::setGridframeMachine(nullptr, nullptr);
    for (cmGfPartition* p : made_) p->step = nullptr;
    for (cmStep* s : held_) s->gfPartition(nullptr);  // the last reference of each
    HardGridframeTest::TearDown();
  }
  // A partition on the BPs, built by the placement (not in the bridge); null for none.
  cmGfPartition* made(const std::vector<const char*>& bps) {
    if (bps.empty()) return nullptr;
    auto* p = new cmGfPartition(&m_);
    for (const char* b : bps) {
      p->bps.push_back(bp(b));
      p->bpIds.push_back(b);
    }
    made_.push_back(p);
    return p;
  }
  // A Gridframe step holding p (none for null).
  cmStep* holding(cmGfPartition* p, int state = STATE_RUNNING) {
    cmStep* s = step(Ask{.size = 512});
    s->type = Step::GRIDFRAME;
    s->setState(state);
    if (p != nullptr) {
      s->gfPartition(p);
      held_.push_back(s);
    }
    return s;
  }
  // The three BPs' use in the current space (virtual) and for real.
  std::vector<int> virt() {
    return {bp("R000")->exclusive.virt(), bp("R100")->exclusive.virt(), bp("R200")->exclusive.virt()};
  }
  std::vector<int> real() {
    return {static_cast<int>(bp("R000")->exclusive), static_cast<int>(bp("R100")->exclusive),
            static_cast<int>(bp("R200")->exclusive)};
  }
  std::vector<int> virtAt(int space) {
    VirtualSpaceScope at(space, space);
    return virt();
  }
  bool machineLockFree() {
    if (!machineLock_.tryP()) return false;
    machineLock_.v();
    return true;
  }

  Semaphore machineLock_;
  std::vector<cmStep*> held_;
  std::vector<cmGfPartition*> made_;  // each held by its steps
};

// ---- the building blocks ----------------------------------------------------------------------

TEST_F(TrackerGridframeExtra, TheBuildingBlocksBookThePartitionTheStepHolds) {
  struct Row {
    const char* what;
    std::vector<const char*> bps;  // its partition's (none: no partition)
    std::vector<int> claimed;      // the BPs in the current space after the virtual claim
  } rows[] = {
      {"a step on R000 and R100", {"R000", "R100"}, {1, 1, 0}},
      {"a step on R100", {"R100"}, {0, 1, 0}},
      {"a step without a partition", {}, {0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* s = holding(made(r.bps));
    PreemptResourcesTracker::initializeRequirementsOnResources(s, BF_TERMINATE);
    PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, BF_TERMINATE);
    PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(s, BF_TERMINATE, 0);
    EXPECT_EQ(virt(), r.claimed);
    EXPECT_EQ(real(), (std::vector<int>{0, 0, 0})) << "a virtual claim only";
    PreemptResourcesTracker::increaseVirtualResourcesByRequirements(s, BF_TERMINATE, 0);
    EXPECT_EQ(virt(), (std::vector<int>{0, 0, 0}));
    EXPECT_TRUE(machineLockFree());
  }
}

TEST_F(TrackerGridframeExtra, TheRealBuildingBlockTakesThePartitionForTheStep) {
  cmGfPartition* p = made({"R000", "R100"});
  cmStep* s = holding(p);
  PreemptResourcesTracker::initializeRequirementsOnResources(s, BF_ASSIGN_STEP);
  PreemptResourcesTracker::increaseRequirementsOnResourcesBy(s, BF_ASSIGN_STEP);
  PreemptResourcesTracker::decreaseRealResourcesByRequirements(s, BF_ASSIGN_STEP);
  EXPECT_EQ(real(), (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(p->step, s);
}

// The step test of a Gridframe step asks the scheduling machine whether its partition is still
// free for it in the current space: a BP another step's claim holds refuses it, under one hold
// of the machine's lock (none when this thread holds it already).
TEST_F(TrackerGridframeExtra, AStepsPartitionFitsOnlyWhileNoOtherClaimHoldsItsBPs) {
  struct Row {
    const char* what;
    std::vector<const char*> other;  // BPs another step's virtual claim holds
    bool fits;
  } rows[] = {
      {"nothing else claimed", {}, true},
      {"another step on R200, beside it", {"R200"}, true},
      {"another step on R100, one of its BPs", {"R100"}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmStep* s = holding(made({"R000", "R100"}), STATE_IDLE);
    cmStep* other = r.other.empty() ? nullptr : holding(made(r.other));
    if (other != nullptr) PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(other, BF_TERMINATE);
    LogCapture log(kAllGf | D_LOCKING);
    EXPECT_EQ(PreemptResourcesTracker::gridframePartitionFits(s), r.fits);
    EXPECT_EQ(log.count(kLockTaken), 1);
    EXPECT_TRUE(machineLockFree());
    if (other != nullptr) PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(other, BF_TERMINATE);
  }
  cmStep* none = holding(nullptr, STATE_IDLE);
  EXPECT_TRUE(PreemptResourcesTracker::gridframePartitionFits(none)) << "a step without a partition";
}

// ---- the extra of a starting step -------------------------------------------------------------

TEST_F(TrackerGridframeExtra, TheExtraIsTheStartingPartitionLessWhatTheWaitedForStepsHold) {
  enum Held { NONE, ON_R100, SAME };
  struct Row {
    const char* what;
    std::vector<Held> waitsFor;  // what the steps it waits for hold
    std::vector<int> claimed;
  } rows[] = {
      {"no dependencies: its whole partition", {}, {1, 1, 0}},
      {"a preempted step without a partition frees none of its BPs", {NONE}, {1, 1, 0}},
      {"two preempted steps without partitions", {NONE, NONE}, {1, 1, 0}},
      {"a preempted step on R100 frees R100", {ON_R100}, {1, 0, 0}},
      {"one on R100 and one without", {NONE, ON_R100}, {1, 0, 0}},
      {"a preempted step on the same partition frees all of it", {SAME}, {0, 0, 0}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    cmGfPartition* mine = made({"R000", "R100"});
    cmStep* s = holding(mine, STATE_IDLE);
    PreemptResourcesTracker::Dependencies deps;
    for (Held h : r.waitsFor)
      deps.push_back({holding(h == NONE ? nullptr : h == SAME ? mine : made({"R100"})), BF_TERMINATE});
    LogCapture log(kAllGf | D_LOCKING);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(s, {}, BF_TERMINATE, deps, nullptr);
    EXPECT_EQ(virt(), r.claimed);
    EXPECT_EQ(log.count(kLockTaken), 1) << "one hold over the whole extra";
    EXPECT_TRUE(machineLockFree());
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(s, {}, BF_TERMINATE, deps, nullptr);
    EXPECT_EQ(virt(), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(log.count(kLockTaken), 2);
    // What a dependency frees outside the starting partition leaves no requirement behind
    // for the next booking of its own.
    if (!deps.empty() && deps[0].step->gfPartition() != nullptr) {
      PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(deps[0].step, BF_TERMINATE);
      EXPECT_EQ(virt()[1], 1);
      PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(deps[0].step, BF_TERMINATE);
    }
  }
}

// A partition whose BPs are not the scheduling machine's own (it was built on the machine as
// read before) books nothing in the extra, neither on those BPs nor on the machine's.
TEST_F(TrackerGridframeExtra, APartitionOfAnotherMachineReadingBooksNothingInTheExtra) {
  cmGfBP before;  // R000 as an earlier reading of the machine had it
  before.id = "R000";
  auto* p = new cmGfPartition(&m_);
  p->bps = {&before};
  p->bpIds = {"R000"};
  cmStep* s = holding(p, STATE_IDLE);
  cmStep* other = holding(made({"R100"}));
  PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(s, {}, BF_TERMINATE, {{other, BF_TERMINATE}},
                                                                      nullptr);
  EXPECT_EQ(before.exclusive.virt(), 0);
  EXPECT_EQ(virt(), (std::vector<int>{0, 0, 0}));
  s->gfPartition(nullptr);  // gone before the BP it names
}

TEST_F(TrackerGridframeExtra, WithoutASchedulingMachineTheExtraTakesNoGridframeLock) {
  PreemptResourcesTracker::setGridframeMachine(nullptr, nullptr);
  cmStep* s = holding(made({"R000", "R100"}), STATE_IDLE);
  LogCapture log(kAllGf | D_LOCKING);
  PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(s, {}, BF_TERMINATE, {}, nullptr);
  EXPECT_EQ(virt(), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(log.count("gf_machine.lock"), 0);
}

// ---- a parked step's partition ------------------------------------------------------------------

class TrackerGridframeParked : public TrackerGridframeExtra {
 protected:
  void SetUp() override {
    TrackerGridframeExtra::SetUp();
    ResourceAmountTime::get().lastInterferingVirtualSpace = 1;
    hard_.makeCollection();
  }
  // A Gridframe step on a new partition on R200, parked until Q1 (booted on R000), which it
  // interferes with, is freed.
  cmStep* park() {
    load("torus 3 1 1\npartition Q1 state 2 bps R000 description qv\n");
    cmStep* s = holding(made({"R200"}), STATE_IDLE);
    s->gridframeMarks().interfering_partitions = {"Q1"};
    JobStartPreemptCollection::me->addStartingCMStep(s, {}, {});
    EXPECT_TRUE(JobStartPreemptCollection::me->isStarting(s));
    return s;
  }
  Semaphore rebuildLock_;
};

TEST_F(TrackerGridframeParked, AParkedStepsPartitionCountsUsedInEverySpaceUntilItLeaves) {
  cmStep* s = park();
  EXPECT_EQ(virtAt(0), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(virtAt(1), (std::vector<int>{1, 0, 1})) << "the top dog's start cannot take it either";
  EXPECT_EQ(real(), (std::vector<int>{1, 0, 0})) << "Q1 booted; nothing taken for real";
  EXPECT_TRUE(machineLockFree());
  // A search that counts it preempted gives the booking back and takes it again.
  JobStartPreemptCollection::me->releaseBooking(s);
  EXPECT_EQ(virtAt(0), (std::vector<int>{1, 0, 0}));
  JobStartPreemptCollection::me->claimBooking(s);
  EXPECT_EQ(virtAt(0), (std::vector<int>{1, 0, 1}));
  // The same from a search at the top dog's start: given back and taken in every space alike.
  {
    VirtualSpaceScope inSearch(1, 1);
    JobStartPreemptCollection::me->releaseBooking(s);
  }
  EXPECT_EQ(virtAt(0), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(virtAt(1), (std::vector<int>{1, 0, 0}));
  JobStartPreemptCollection::me->claimBooking(s);
  EXPECT_EQ(virtAt(0), (std::vector<int>{1, 0, 1}));
  EXPECT_EQ(virtAt(1), (std::vector<int>{1, 0, 1}));
  // Dropped after the cycle has ended (the tracker no longer reaches the machine; a step report
  // may drop it then): given back once, in every space.
  PreemptResourcesTracker::setGridframeMachine(nullptr, nullptr);
  JobStartPreemptCollection::me->preemptStartingCMStep(s);
  EXPECT_FALSE(JobStartPreemptCollection::me->isStarting(s));
  EXPECT_EQ(virtAt(0), (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(virtAt(1), (std::vector<int>{1, 0, 0}));
}

TEST_F(TrackerGridframeParked, TheCycleRebuildTakesAParkedStepsPartitionAgainOnce) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    cmStep* s = park();
    // The next cycle's rebuild reads the machine afresh, which wipes every booking.
    Hard::GridframeResources& gf = hard_.gridframe();
    gf.machineLock = &rebuildLock_;
    gf.reuse = reuse;
    hard_.gridframeCycle().manager = &mgr_;
    std::vector<cmStep*> steps{s};
    ASSERT_EQ(hard_.initializeGridframeResources(&steps), 0);
    EXPECT_EQ(virtAt(0), (std::vector<int>{0, 0, 1}));
    EXPECT_EQ(virtAt(1), (std::vector<int>{0, 0, 1}));
    // Leaving gives back what the rebuild took: nothing is left booked, nothing below 0.
    JobStartPreemptCollection::me->preemptStartingCMStep(s);
    EXPECT_EQ(virtAt(0), (std::vector<int>{0, 0, 0}));
    EXPECT_EQ(virtAt(1), (std::vector<int>{0, 0, 0}));
  }
}

// The machine changed in the bridge: the rebuild reads it again from scratch, and a partition
// built on the machine before names BPs that are gone. It books nothing on the new machine,
// and leaving gives nothing back.
TEST_F(TrackerGridframeParked, APartitionBuiltOnAMachineReadAgainBooksNothing) {
  cmStep* s = park();
  ASSERT_EQ(virtAt(0)[2], 1);
  describe("torus 3 2 1\n");
  Hard::GridframeResources& gf = hard_.gridframe();
  gf.machineLock = &rebuildLock_;
  hard_.gridframeCycle().manager = &mgr_;
  std::vector<cmStep*> steps{s};
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.initializeGridframeResources(&steps), 0);
  ASSERT_NE(m_.bpsByName.find("R210"), nullptr) << "the machine was read again";
  EXPECT_EQ(log.count("GF: parked partition  on BP R200 is not of the machine read now; it books nothing\n"), 1);
  EXPECT_EQ(virtAt(0), (std::vector<int>{0, 0, 0}));
  JobStartPreemptCollection::me->preemptStartingCMStep(s);
  EXPECT_EQ(virtAt(0), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(virtAt(1), (std::vector<int>{0, 0, 0}));
}

}  // namespace

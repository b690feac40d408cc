// The space reckoning's bookings of a Gridframe step's partition: the tracker's composites that
// give a step's machines back in the virtual spaces (and take them again) do the same with the
// partition it holds on the scheduling machine; a step without a partition, a cycle without a
// scheduling machine and the real claim (the start's own) leave the machine as it is.
#include <gtest/gtest.h>

#include <vector>

#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/model/StepState.h"

namespace {

using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;

class TrackerGridframeBookings : public HardGridframeTest {
 protected:
  void SetUp() override {
    HardGridframeTest::SetUp();
    load("torus 2 1 1\npartition Q1 state 2 bps R000\npartition Q2 state 2 bps R100\n");
    PreemptResourcesTracker::setGridframeMachine(&m_, &machineLock_);
    ResourceAmountTime& t = ResourceAmountTime::get();
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = 0;
  }
  void TearDown() override {
    PreemptResourcesTracker::setGridframeMachine(nullptr, nullptr);
    for (cmStep* s : held_) s->gfPartition(nullptr);
    HardGridframeTest::TearDown();
  }
  // A running Gridframe step holding the partition id (none for "").
  cmStep* running(const char* id) {
    cmStep* s = step(Ask{.size = 512});
    s->type = Step::GRIDFRAME;
    s->setState(STATE_RUNNING);
    if (*id != '\0') {
      s->gfPartition(pm_.findPartition(id));
      held_.push_back(s);
    }
    return s;
  }
  // The use of both BPs now and of Q1 now.
  std::vector<int> use() {
    return {bp("R000")->exclusive.virt(), bp("R100")->exclusive.virt(), pm_.findPartition("Q1")->exclusive.virt()};
  }

  Semaphore machineLock_;
  std::vector<cmStep*> held_;
};

TEST_F(TrackerGridframeBookings, AStepsPartitionIsGivenBackAndTakenWithItsMachines) {
  cmStep* s = running("Q1");
  ASSERT_EQ(use(), (std::vector<int>{1, 1, 1}));
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(s, BF_TERMINATE);
  EXPECT_EQ(use(), (std::vector<int>{0, 1, 0}));
  // The machine's lock is free again once the booking is done.
  if (machineLock_.tryP()) {
    machineLock_.v();
  } else {
    FAIL() << "gf_machine.lock is still held";
  }
  PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(s, BF_TERMINATE);
  EXPECT_EQ(use(), (std::vector<int>{1, 1, 1}));
}

TEST_F(TrackerGridframeBookings, NothingIsBookedOnTheMachineWithoutAPartitionOrAMachine) {
  struct Row {
    const char* what;
    const char* partition;
    bool machine;
  };
  const Row rows[] = {
      {"a step without a partition", "", true},
      {"no scheduling machine in this cycle", "Q1", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cmStep* s = running(row.partition);
    PreemptResourcesTracker::setGridframeMachine(row.machine ? &m_ : nullptr, &machineLock_);
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(s, BF_TERMINATE);
    EXPECT_EQ(use(), (std::vector<int>{1, 1, 1}));
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(s, BF_TERMINATE);
    EXPECT_EQ(use(), (std::vector<int>{1, 1, 1}));
  }
}

TEST_F(TrackerGridframeBookings, TheRealClaimLeavesThePartitionToTheStart) {
  cmStep* s = running("Q1");
  PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(s, BF_ASSIGN_STEP);
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 1);
  EXPECT_EQ(static_cast<int>(pm_.findPartition("Q1")->exclusive), 1);
}

}  // namespace

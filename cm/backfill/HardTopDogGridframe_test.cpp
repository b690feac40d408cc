// A Gridframe top dog and what it leaves to the steps placed beside it: the partition its
// placement found at its start is kept by the reckoning's best placement and booked with its
// machines in the top dog's space, so that a step still running then finds those BPs set aside
// while a step ending before it may use them. And the BPs a top dog waits for are free as soon
// as their partition is: a step's partition is destroyed at its end even once its filing has
// let go of it (unless another step holds it by then), and a partition the cycle's rebuild
// frees gives back the booking the rebuild made of it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/model/StepState.h"

namespace {

using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;

class HardTopDogGridframe : public HardGridframeTest {
 protected:
  void SetUp() override {
    HardGridframeTest::SetUp();
    PreemptResourcesTracker::setGridframeMachine(&m_, &machineLock_);
    ResourceAmountTime& t = ResourceAmountTime::get();
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = 0;
  }
  void TearDown() override {
    unsetenv("QV_FAKE_GF_FAIL");
    for (cmStep* s : steps_) s->gfPartition(nullptr);
    PreemptResourcesTracker::setGridframeMachine(nullptr, nullptr);
    HardGridframeTest::TearDown();
  }
  cmStep* gfStep(const Ask& ask) {
    cmStep* s = step(ask);
    s->type = Step::GRIDFRAME;
    s->setState(STATE_IDLE);
    steps_.push_back(s);
    return s;
  }
  // The use of the BP in each of the two spaces.
  std::vector<int> spaces(const char* b) { return {bp(b)->exclusive.valueAt(0), bp(b)->exclusive.valueAt(1)}; }

  static int bridgeState(const std::string& id) {
    rm_partition p = nullptr;
    if (rm_get_partition_p(id.c_str(), &p) != 0) return -1;
    int state = -1;
    rm_get_data_p(p, RM_PartitionState, &state);
    rm_free_partition_p(p);
    return state;
  }

  Semaphore machineLock_;
  std::vector<cmStep*> steps_;
};

TEST_F(HardTopDogGridframe, TheTopDogsPartitionIsSetAsideAtItsStartForTheStepsThatRunPastIt) {
  struct Row {
    const char* what;
    int last;            // the last space the step's use reaches
    bool placed;         // whether it gets a partition
    const char* reason;  // the reason of its refusal
  };
  const Row rows[] = {
      {"a step that ends before the top dog's start", 0, true, nullptr},
      {"a step still running at the top dog's start", 1, false, "BP \"R000\" is set aside for top-dog.\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    load("torus 2 1 1\n");
    // The top dog's probe at its start (space 1) found the whole machine; the next probe found
    // nothing and let the scheduler's hold of that partition go: the best placement's is left.
    cmStep* topDog = gfStep(Ask{.size = 1024});
    std::unique_ptr<SpacePlacement> best;
    {
      VirtualSpaceScope atStart(1, 1);
      ASSERT_TRUE(hard_.place_gridframe_partition(topDog));
      best = std::make_unique<SpacePlacement>(std::vector<cmMachine*>{}, std::map<const cmMachine*, int>{},
                                              hard_.placedPartition());
      EXPECT_FALSE(hard_.place_gridframe_partition(gfStep(Ask{.size = 8192})));
    }
    ASSERT_NE(best->partition, nullptr);
    EXPECT_EQ(best->partition->display_ref(), 1);
    hard_.bookSpaceOne(topDog, {}, {}, 0, false, best->partition);
    for (const char* b : {"R000", "R100"}) EXPECT_EQ(spaces(b), (std::vector<int>{0, 1})) << b;
    // The booking took the machine's lock and gave it back.
    if (machineLock_.tryP()) {
      machineLock_.v();
    } else {
      ADD_FAILURE() << "gf_machine.lock is still held";
    }

    // A step placed now, beside the top dog.
    hard_.cycle().clearReasons();
    Hard::putGfPartition(&acc_, nullptr);
    VirtualSpaceScope now(0, row.last);
    EXPECT_EQ(hard_.schedule_gridframe(gfStep(Ask{.size = 512}), &acc_), row.placed ? 0 : -1);
    EXPECT_EQ(placed() != nullptr, row.placed);
    if (row.reason != nullptr) {
      EXPECT_TRUE(hasReason(row.reason)) << joined(hard_.cycle().reasons());
    }
    // Nothing of the top dog is booked now.
    for (const char* b : {"R000", "R100"}) EXPECT_EQ(bp(b)->exclusive.valueAt(0), 0) << b;
  }
}

TEST_F(HardTopDogGridframe, AStepsPartitionIsDestroyedAtItsEndOnceItsFilingLetGoOfIt) {
  struct Row {
    const char* what;
    const char* partition;  // a booted partition of our own on R000, one a row
    bool named;             // the step's allocation names it
    bool otherHolder;       // another step holds it by now
    int state;              // its state in the bridge afterwards
  };
  const Row rows[] = {
      {"the allocation names the partition", "Q1", true, false, GF_PARTITION_FREE},
      {"another step holds it by now", "Q2", true, true, GF_PARTITION_READY},
      {"no allocation", "Q3", false, false, GF_PARTITION_READY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    load(std::string("torus 2 1 1\npartition ") + row.partition + " state 2 bps R000 description qv\n");
    cmStep* ended = gfStep(Ask{.size = 512});
    ended->gfPartitionId = row.named ? row.partition : "";
    ended->setState(STATE_COMPLETED);
    cmGfPartition* p = pm_.findPartition(row.partition);
    ASSERT_NE(p, nullptr);
    cmStep* other = gfStep(Ask{.size = 512});
    p->step = row.otherHolder ? other : nullptr;
    hard_.destroy_gridframe_partition_at_end(ended);
    EXPECT_EQ(bridgeState(row.partition), row.state);
    p->step = nullptr;
  }
}

TEST_F(HardTopDogGridframe, APartitionTheRebuildFreesLeavesItsBPsFreeForTheCycle) {
  struct Row {
    const char* what;
    const char* fail;     // QV_FAKE_GF_FAIL during the rebuild ("" none)
    std::vector<int> q1;  // R000's exclusive and stepsRunning counts afterwards (Q1 ours, idle)
  };
  const Row rows[] = {
      {"freed", "", {0, 0}},
      {"the bridge refuses to free it", "pm_destroy_partition:2", {1, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove(dir_ + "/machine.gf.state");  // each row on the description's partitions
    describe("torus 2 1 1\npartition Q1 state 2 bps R000 description qv\npartition P1 state 2 bps R100\n");
    Hard::GridframeResources& gf = hard_.gridframe();
    gf.machine = &m_;
    gf.partitions = &pm_;
    gf.machineLock = &machineLock_;
    gf.enabled = true;
    gf.active = true;
    gf.reuse = false;
    hard_.gridframeCycle().manager = &mgr_;
    if (*row.fail != '\0') setenv("QV_FAKE_GF_FAIL", row.fail, 1);
    const std::vector<cmStep*> none;
    ASSERT_EQ(hard_.initializeGridframeResources(&none), 0);
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ((std::vector<int>{bp("R000")->exclusive, bp("R000")->stepsRunning}), row.q1);
    // P1, made outside Qorvane, is not freed and stays in use.
    EXPECT_EQ((std::vector<int>{bp("R100")->exclusive, bp("R100")->stepsRunning}), (std::vector<int>{1, 1}));
    // The machine's lock is free again.
    if (machineLock_.tryP()) {
      machineLock_.v();
    } else {
      ADD_FAILURE() << "gf_machine.lock is still held";
    }
  }
}

}  // namespace

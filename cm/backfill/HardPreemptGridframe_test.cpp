// The Gridframe part of a start against the bridge stand-in: a new partition written, entered
// and booted, a loaded one handed to the job's owner, each failure's line and error text, the
// allocation the step gets, the real booking of the partition, the interfering partitions a
// parked step waits for, and the destroy at a step's end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/model/StepState.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;
using gf_place_test::kAllGf;

// Booted partitions of our own (Q1 on R000, Q2 on R010, S32 one node card of R110), one
// made outside Qorvane (P1 on R001, user carol).
const char* const kMachine =
    "torus 2 2 2\n"
    "partition Q1 state 2 owner root bps R000 users carol description qv\n"
    "partition Q2 state 2 bps R010 description qv\n"
    "partition S32 state 2 nodecards R110:N00 description qv\n"
    "partition P1 state 2 owner carol bps R001 users carol\n";

const char* const kNullLine =
    "GF: ERROR in void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*): gridframe step's "
    "partition is NULL!\n";

class HardPreemptGridframe : public HardGridframeTest {
 protected:
  void SetUp() override {
    HardGridframeTest::SetUp();
    load(kMachine);
  }
  void TearDown() override {
    unsetenv("QV_FAKE_GF_FAIL");
    for (cmStep* s : steps_) s->gfPartition(nullptr);
    HardGridframeTest::TearDown();
  }
  cmStep* gfStep(const Ask& ask = Ask()) {
    cmStep* s = step(ask);
    s->type = Step::GRIDFRAME;
    steps_.push_back(s);
    return s;
  }
  // A Gridframe step holding a new partition of shape 2x1x1 that the placement built (not yet in
  // the bridge).
  cmStep* stepOnNewPartition() {
    Ask ask;
    ask.shape = {2, 1, 1};
    ask.rotate = false;
    cmStep* s = gfStep(ask);
    EXPECT_EQ(hard_.schedule_gridframe(s, &acc_), 0);
    cmGfPartition* p = placed();
    EXPECT_NE(p, nullptr);
    if (p != nullptr) {
      EXPECT_FALSE(p->inDatabase);
    }
    s->gfPartition(p);
    Hard::putGfPartition(&acc_, nullptr);
    return s;
  }
  cmStep* stepOn(const char* name) {
    cmStep* s = gfStep();
    cmGfPartition* p = pm_.findPartition(name);
    EXPECT_NE(p, nullptr) << name;
    s->gfPartition(p);
    return s;
  }
  static int bridgeState(const std::string& id) {
    rm_partition p = nullptr;
    if (rm_get_partition_p(id.c_str(), &p) != 0) return -1;
    int state = -1;
    rm_get_data_p(p, RM_PartitionState, &state);
    rm_free_partition_p(p);
    return state;
  }
  static std::string text(const SharedText& t) { return t.str().c_str(); }

  std::vector<cmStep*> steps_;
};

TEST_F(HardPreemptGridframe, ANewPartitionIsWrittenEnteredAndBootedAndTheStepGetsItsAllocation) {
  cmStep* s = stepOnNewPartition();
  cmGfPartition* p = s->gfPartition();
  ASSERT_NE(p, nullptr);
  LogCapture log(kAllGf);
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(s));
  const std::string id = p->id.c_str();
  EXPECT_EQ(id.rfind("GFP", 0), 0u) << id;
  EXPECT_EQ(pm_.findPartition(p->id), p) << "entered in the table once it has its id";
  EXPECT_EQ(bridgeState(id), GF_PARTITION_READY);
  EXPECT_EQ(p->step, s);
  EXPECT_EQ(text(s->gfPartitionId), id);
  EXPECT_EQ(s->gfAllocatedSize, 1024);
  EXPECT_EQ(s->gfAllocatedShape, (Size3D{2, 1, 1}));
  EXPECT_EQ(s->gfAllocatedConnection, GF_MESH);
  EXPECT_EQ(s->gfPartitionState, p->state);
  EXPECT_EQ(text(s->gfErrorText), "");
  EXPECT_EQ(log.count("GF: ERROR"), 0);
}

TEST_F(HardPreemptGridframe, EachPartitionFailureHasItsLineAndReplacesTheErrorText) {
  struct Row {
    const char* name;
    bool fresh;  // a new partition, else Q1 (loaded, our own, used by carol)
    const char* fail;
    const char* line;
    std::string error;  // "@" stands for the partition's id
  } rows[] = {
      {"written into the bridge", true, "rm_add_partition:5",
       "GF: ERROR adding partition to DB. Step returned back to idle queue\n",
       "Error adding partition to DB. Step returned to idle.\n"},
      {"booted", true, "pm_create_partition:4", "GF: ERROR booting partition. Step returned back to idle queue\n",
       "Error booting partition @. Step returned to idle.\n"},
      {"handed to the owner", false, "rm_add_part_user:3",
       "GF: ERROR adding user to partition. Step returned back to idle queue\n",
       "Error adding user to partition. Step returned to idle.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    cmStep* s = r.fresh ? stepOnNewPartition() : stepOn("Q1");
    cmGfPartition* p = s->gfPartition();
    ASSERT_NE(p, nullptr);
    p->get_ref("test");
    s->gfErrorText = "Error booting partition GFP0. Step returned to idle.\n";
    setenv("QV_FAKE_GF_FAIL", r.fail, 1);
    LogCapture log(kAllGf);
    EXPECT_FALSE(hard_.dispatch_gridframe_partition(s));
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ(log.count(r.line), 1);
    std::string error = r.error;
    if (const size_t at = error.find('@'); at != std::string::npos) error.replace(at, 1, p->id.c_str());
    EXPECT_EQ(text(s->gfErrorText), error) << "the failure's line replaces the one before";
    EXPECT_EQ(s->gfPartition(), nullptr) << "the step goes back to idle without its partition";
    EXPECT_EQ(text(s->gfPartitionId), "");
    EXPECT_EQ(p->step, nullptr);
    if (r.fresh && p->id.length() > 0) {
      EXPECT_EQ(bridgeState(p->id.c_str()), -1) << "a partition that did not boot is removed again";
      EXPECT_FALSE(p->usable);
    }
    p->rel_ref("test");
  }
}

TEST_F(HardPreemptGridframe, ALoadedPartitionIsHandedToTheOwnerOnlyWhenItIsOurOwn) {
  cmStep* ours = stepOn("Q1");
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(ours));
  cmGfPartition* q1 = pm_.findPartition("Q1");
  ASSERT_EQ(q1->users.size(), 1u);
  EXPECT_EQ(std::string(q1->users[0].c_str()), "bob");
  EXPECT_EQ(text(ours->gfPartitionId), "Q1");
  EXPECT_EQ(ours->gfAllocatedShape, (Size3D{1, 1, 1}));
  EXPECT_EQ(ours->gfAllocatedSize, 512);

  // Made outside Qorvane: used as it stands, its users untouched.
  cmStep* theirs = stepOn("P1");
  LogCapture log(kAllGf);
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(theirs));
  cmGfPartition* p1 = pm_.findPartition("P1");
  ASSERT_EQ(p1->users.size(), 1u);
  EXPECT_EQ(std::string(p1->users[0].c_str()), "carol");
  EXPECT_EQ(log.count("Adding user"), 0);
  EXPECT_EQ(log.count("Creating partition"), 0);
}

TEST_F(HardPreemptGridframe, ASmallPartitionHasNoShapeAndAStepWithoutPartitionIsRefused) {
  cmStep* small = stepOn("S32");
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(small));
  EXPECT_EQ(small->gfAllocatedShape, (Size3D{0, 0, 0}));
  EXPECT_EQ(small->gfAllocatedSize, 32);

  cmStep* none = gfStep();
  LogCapture log(kAllGf);
  EXPECT_FALSE(hard_.dispatch_gridframe_partition(none));
  EXPECT_EQ(log.count(kNullLine), 1);
  EXPECT_EQ(text(none->gfPartitionId), "");
}

// The cycle booked Q1 for real; the dispatch gives that booking back and the start takes it
// again, so it stays booked once. A new partition was never booked: nothing is given back, the
// start books it once.
TEST_F(HardPreemptGridframe, ThePartitionIsBookedOnceForRealWithTheStart) {
  ASSERT_EQ(static_cast<int>(bp("R000")->exclusive), 1) << "booked by the cycle";
  cmStep* loaded = stepOn("Q1");
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(loaded));
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 0);
  hard_.book_gridframe_partition(loaded);
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 1);

  cmStep* fresh = stepOnNewPartition();
  std::vector<std::string> bps;
  for (const string& b : fresh->gfPartition()->bpIds) bps.push_back(b.c_str());
  ASSERT_FALSE(bps.empty());
  for (const std::string& b : bps) ASSERT_EQ(static_cast<int>(bp(b.c_str())->exclusive), 0) << b;
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(fresh));
  for (const std::string& b : bps)
    EXPECT_EQ(static_cast<int>(bp(b.c_str())->exclusive), 0) << b << ": nothing given back that was not booked";
  hard_.book_gridframe_partition(fresh);
  for (const std::string& b : bps) EXPECT_EQ(static_cast<int>(bp(b.c_str())->exclusive), 1) << b;
}

// A booted partition that a parked step holds is left out of the cycle's real booking: its
// dispatch gives nothing back (else its BP would read free, or below free, for the rest of the
// cycle) and the start books it once.
TEST_F(HardPreemptGridframe, AParkedStepsBootedPartitionIsNotGivenBackBeforeItsStart) {
  cmStep* parked = stepOn("Q1");
  pm_.findPartition("Q1")->step = parked;
  parked->gridframeMarks().starting = true;
  // The cycle's setupPartitionData leaves a parked step's partition out of the real booking.
  bp("R000")->exclusive = 0;
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(parked));
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 0);
  hard_.book_gridframe_partition(parked);
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 1);
}

TEST_F(HardPreemptGridframe, TheDispatchRemovesTheInterferingPartitionsNoStepHolds) {
  cmStep* holder = stepOn("Q2");
  pm_.findPartition("Q2")->step = holder;
  cmStep* s = stepOnNewPartition();
  s->gridframeMarks().interfering_partitions = {"Q1", "Q2"};
  LogCapture log(kAllGf);
  ASSERT_TRUE(hard_.dispatch_gridframe_partition(s));
  EXPECT_TRUE(s->gridframeMarks().interfering_partitions.empty());
  EXPECT_EQ(bridgeState("Q1"), -1) << "removed from the bridge";
  EXPECT_EQ(bridgeState("Q2"), GF_PARTITION_READY) << "a partition a step holds stays";
  pm_.findPartition("Q2")->step = nullptr;
}

TEST_F(HardPreemptGridframe, AParkedStepFreesThePartitionsItWaitsFor) {
  cmStep* s = stepOnNewPartition();
  EXPECT_FALSE(Hard::gridframe_waits_for_partitions(s));
  // Q1 booted, NOPE unknown to the manager, Q2 already destroyed.
  pm_.findPartition("Q2")->destroyed = true;
  s->gridframeMarks().interfering_partitions = {"Q1", "NOPE", "Q2"};
  ASSERT_TRUE(Hard::gridframe_waits_for_partitions(s));
  s->message = "earlier\n";
  hard_.free_gridframe_interfering_partitions(s);
  EXPECT_EQ(text(s->message), std::string("earlier\n") + Hard::kGfWaitingText + "Q1\nQ2\n");
  cmGfPartition* q1 = pm_.findPartition("Q1");
  EXPECT_EQ(q1->reuseWeight, 1);
  EXPECT_TRUE(q1->destroyed);
  EXPECT_EQ(bridgeState("Q1"), GF_PARTITION_FREE);
  EXPECT_EQ(pm_.findPartition("Q2")->reuseWeight, 0) << "a destroyed partition is left alone";
  EXPECT_EQ(bridgeState("Q2"), GF_PARTITION_READY);
  EXPECT_EQ(s->gridframeMarks().interfering_partitions.size(), 3u) << "the list stays until the dispatch";

  // A step without partition, or a serial step, waits for no partition.
  cmStep* none = gfStep();
  none->gridframeMarks().interfering_partitions = {"Q1"};
  EXPECT_FALSE(Hard::gridframe_waits_for_partitions(none));
}

TEST_F(HardPreemptGridframe, AtAStepsEndItsPartitionIsDestroyedOnlyWithReuseOff) {
  struct Row {
    bool enabled, reuse;
    int type;
    int state;
  } rows[] = {
      {true, true, Step::GRIDFRAME, GF_PARTITION_READY},
      {false, false, Step::GRIDFRAME, GF_PARTITION_READY},
      {true, false, Step::SERIAL, GF_PARTITION_READY},
      {true, false, Step::GRIDFRAME, GF_PARTITION_FREE},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << "enabled " << r.enabled << " reuse " << r.reuse << " type " << r.type);
    load(kMachine);
    hard_.gridframe().enabled = r.enabled;
    hard_.gridframe().reuse = r.reuse;
    cmStep* s = stepOn("Q1");
    s->type = r.type;
    hard_.destroy_gridframe_partition_at_end(s);
    EXPECT_EQ(bridgeState("Q1"), r.state);
    s->gfPartition(nullptr);
  }
}

}  // namespace

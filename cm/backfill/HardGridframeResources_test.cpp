// The Gridframe picture a backfill cycle rebuilds from the bridge stand-in: what a failed load
// stops (no placement, no frees), the relink of steps with their partitions after a restart,
// the freeing of reusable partitions with reuse off, which reusable partition a waiting step
// may take over, and the reuse weights the waiting steps' claims give.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cm/backfill/PreemptPending.h"
#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/model/StepState.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;
using gf_place_test::kAllGf;

// Partitions of our own booted and idle (Q*, S*, T*), one made outside Qorvane (P1), and one a
// bridge job runs on (J1).
const char* const kMachine =
    "torus 2 2 2\n"
    "partition Q1 state 2 bps R000 description qv\n"
    "partition Q2 state 2 bps R010,R011 description qv\n"
    "partition T1 state 2 bps R100 description qv connection 1\n"
    "partition S32 state 2 nodecards R110:N00 description qv\n"
    "partition S128 state 2 nodecards R111:N00,N01,N02,N03 description qv\n"
    "partition P1 state 2 bps R001\n"
    "partition J1 state 2 bps R101 description qv\n"
    "job 9 h1.9.0 J1 2\n";

class HardGridframeResources : public HardGridframeTest {
 protected:
  void TearDown() override {
    unsetenv("QV_FAKE_GF_FAIL");
    unsetenv("QV_BP_DRAIN_FILE");
    for (cmStep* s : steps_) s->gfPartition(nullptr);
    HardGridframeTest::TearDown();
  }
  // The scheduler pointed at the fixture's objects, as the cycle sets them.
  void point(bool reuse, int minimum = 32) {
    Hard::GridframeResources& gf = hard_.gridframe();
    gf.machine = &m_;
    gf.partitions = &pm_;
    gf.machineLock = &machineLock_;
    gf.enabled = true;
    gf.active = true;
    gf.reuse = reuse;
    gf.minimumSize = minimum;
    hard_.gridframeCycle().manager = &mgr_;
  }
  // Writes the description and runs the cycle's rebuild over the fixture's steps.
  int rebuild(const std::string& description, bool reuse, int minimum = 32) {
    describe(description);
    point(reuse, minimum);
    return hard_.initializeGridframeResources(&steps_);
  }
  cmStep* gfStep(const Ask& ask, int state = STATE_IDLE) {
    cmStep* s = step(ask);
    s->type = Step::GRIDFRAME;
    s->setState(state);
    steps_.push_back(s);
    return s;
  }
  // The partition's state in the bridge (-1 when the bridge does not know it).
  static int bridgeState(const char* id) {
    rm_partition p = nullptr;
    if (rm_get_partition_p(id, &p) != 0) return -1;
    int state = -1;
    rm_get_data_p(p, RM_PartitionState, &state);
    rm_free_partition_p(p);
    return state;
  }

  Semaphore machineLock_;
  std::vector<cmStep*> steps_;
};

// ---- the rebuild ----------------------------------------------------------------------------

TEST_F(HardGridframeResources, AFailedLoadDecidesNothingAndFreesNothing) {
  struct Row {
    const char* what;
    const char* fail;  // QV_FAKE_GF_FAIL
    int rc;
    const char* line;
  } rows[] = {
      {"the machine", "rm_get_GFK:1", 1, "GF: ERROR on loading Gridframe resources (code=1)\n"},
      {"the partitions", "rm_get_partitions:3", 1,
       "GF: Gridframe resources could not be loaded from the bridge. Gridframe placement and partition reuse are "
       "skipped in this cycle.\n"},
      {"the bridge jobs", "rm_get_jobs:2", 1,
       "GF: Gridframe resources could not be loaded from the bridge. Gridframe placement and partition reuse are "
       "skipped in this cycle.\n"},
  };
  for (const Row& r : rows) {
    // A good cycle first (reuse on, nothing freed): the failing one must not decide on the
    // tables it left.
    std::filesystem::remove(dir_ + "/machine.gf.state");
    ASSERT_EQ(rebuild(kMachine, true), 0) << r.what;
    ASSERT_TRUE(hard_.gridframeCycle().loaded) << r.what;
    hard_.gridframe().reuse = false;
    setenv("QV_FAKE_GF_FAIL", r.fail, 1);
    LogCapture log(kAllGf);
    EXPECT_EQ(hard_.initializeGridframeResources(&steps_), r.rc) << r.what;
    EXPECT_EQ(log.count(r.line), 1) << r.what;
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_FALSE(hard_.gridframeCycle().loaded) << r.what;
    hard_.cycle().clearReasons();
    EXPECT_FALSE(hard_.gridframeResourcesUsable(&hard_.cycle())) << r.what;
    EXPECT_EQ(reasons(), std::vector<std::string>{std::string(Hard::kGfNotLoaded) + "\n"}) << r.what;
    // Reuse off frees the idle partitions of our own, but not in a cycle that failed to load.
    EXPECT_EQ(bridgeState("Q1"), 2) << r.what;
    EXPECT_EQ(log.count("has been destroyed"), 0) << r.what;
  }
}

TEST_F(HardGridframeResources, WithReuseOffEveryIdlePartitionOfOurOwnIsFreed) {
  LogCapture log(kAllGf);
  ASSERT_EQ(rebuild(kMachine, false), 0);
  EXPECT_TRUE(hard_.gridframeCycle().loaded);
  EXPECT_TRUE(hard_.gridframeResourcesUsable(&hard_.cycle()));
  EXPECT_TRUE(hard_.cycle().reasons().empty());
  for (const char* id : {"Q1", "Q2", "T1", "S32", "S128"}) {
    EXPECT_EQ(bridgeState(id), 0) << id;
    EXPECT_EQ(log.count(("GF: Partition " + std::string(id) + " has been destroyed.\n").c_str()), 1) << id;
  }
  EXPECT_EQ(bridgeState("P1"), 2);  // made outside Qorvane
  EXPECT_EQ(bridgeState("J1"), 2);  // a bridge job runs on it
}

TEST_F(HardGridframeResources, WithReuseOnNothingIsFreed) {
  ASSERT_EQ(rebuild(kMachine, true), 0);
  for (const char* id : {"Q1", "Q2", "T1", "S32", "S128"}) EXPECT_EQ(bridgeState(id), 2) << id;
}

TEST_F(HardGridframeResources, AMachineNotInitializedTakesNoPlacement) {
  ASSERT_EQ(rebuild(kMachine, true), 0);
  m_.initialized = 0;
  EXPECT_FALSE(hard_.gridframeResourcesUsable(&hard_.cycle()));
  EXPECT_EQ(reasons(), std::vector<std::string>{std::string(Hard::kGfNotLoaded) + "\n"});
}

TEST_F(HardGridframeResources, MissingObjectsAndGridframeOff) {
  describe(kMachine);
  point(false);
  hard_.gridframeCycle().manager = nullptr;
  LogCapture log(kAllGf);
  EXPECT_EQ(hard_.initializeGridframeResources(&steps_), -1);
  EXPECT_EQ(log.count("GF: ERROR - Gridframe is enabled but not configured properly.\n"), 1);
  EXPECT_EQ(bridgeState("Q1"), 2);
  // Gridframe off: the rebuild does nothing at all, not even its first trace.
  hard_.gridframe().enabled = false;
  hard_.gridframeCycle().manager = &mgr_;
  EXPECT_EQ(hard_.initializeGridframeResources(&steps_), 0);
  EXPECT_EQ(log.count("VXCS_SERVER_IP"), 1);
  EXPECT_FALSE(hard_.gridframeCycle().loaded);
  EXPECT_EQ(bridgeState("Q1"), 2);
}

TEST_F(HardGridframeResources, ACycleWithoutTheGridframeLayerLoadsNothing) {
  describe(kMachine);
  point(false);
  LogCapture log(kAllGf);
  EXPECT_EQ(hard_.startGridframeCycle(nullptr), 0);
  EXPECT_FALSE(hard_.gridframe().enabled);
  EXPECT_EQ(log.count("GF: "), 0);
  EXPECT_EQ(bridgeState("Q1"), 2);
  EXPECT_FALSE(hard_.gridframeResourcesUsable(nullptr));
}

// ---- the relink -----------------------------------------------------------------------------

TEST_F(HardGridframeResources, AStepOnItsPartitionIsRelinkedAndItsPartitionKept) {
  struct Row {
    const char* what;
    int state;
    bool assigned;
    const char* partition;  // the step's partition id
    bool linked;
    int bridgeAfter;  // Q1's state once the rebuild (reuse off) is done
    std::vector<const char*> lines;
  } rows[] = {
      // A restarted negotiator learns the running step again without its assignment mark.
      {"running, learned again",
       STATE_RUNNING,
       false,
       "Q1",
       true,
       2,
       {"GF: step's assigned partition id = Q1; it is in the cmGfPartitionManager\n",
        "GF: step h1.1.0 assigned to partition Q1\n"}},
      {"starting, learned again", STATE_STARTING, false, "Q1", true, 2, {"assigned to partition Q1\n"}},
      {"assigned in this negotiator", STATE_IDLE, true, "Q1", true, 2, {"assigned to partition Q1\n"}},
      {"idle and not assigned", STATE_IDLE, false, "Q1", false, 0, {}},
      {"a partition the bridge lacks",
       STATE_RUNNING,
       false,
       "NOPE",
       false,
       0,
       {"GF: step's assigned partition id = NOPE; it is not in the cmGfPartitionManager\n",
        "cannot load step's h1.1.0 partition NOPE. Maybe it is not in database.\n",
        "GF: partition NOPE was not found in database.\n"}},
  };
  for (const Row& r : rows) {
    // Q1 booted again for each row: the state file of the last row's frees goes.
    std::filesystem::remove(dir_ + "/machine.gf.state");
    describe(kMachine);
    for (cmStep* s : steps_) s->gfPartition(nullptr);
    steps_.clear();
    for (cmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    cmStep* s = gfStep(Ask{.size = 512}, r.state);
    s->gfPartitionId = r.partition;
    s->gridframeMarks().assigned = r.assigned;
    LogCapture log(kAllGf);
    ASSERT_EQ(rebuild(kMachine, false), 0) << r.what;
    cmGfPartition* p = s->gfPartition();
    EXPECT_EQ(p != nullptr, r.linked) << r.what;
    if (r.linked && p != nullptr) {
      EXPECT_STREQ(p->id.c_str(), "Q1") << r.what;
      EXPECT_EQ(p->step, s) << r.what;
      EXPECT_EQ(s->gfPartitionState, 2) << r.what;
    }
    EXPECT_EQ(bridgeState("Q1"), r.bridgeAfter) << r.what;
    for (const char* l : r.lines) EXPECT_EQ(log.count(l), 1) << r.what << ": " << l;
    EXPECT_EQ(std::string(s->gfPartitionId.c_str()), r.partition) << r.what;
  }
}

TEST_F(HardGridframeResources, ACopyFromAnEarlierCycleIsDroppedAndTheFreshOneTaken) {
  cmStep* s = gfStep(Ask{.size = 512}, STATE_RUNNING);
  s->gfPartitionId = "Q1";
  ASSERT_EQ(rebuild(kMachine, true), 0);
  cmGfPartition* first = s->gfPartition();
  ASSERT_NE(first, nullptr);
  first->get_ref("test");
  ASSERT_EQ(rebuild(kMachine, true), 0);
  ASSERT_NE(s->gfPartition(), nullptr);
  EXPECT_NE(s->gfPartition(), first);
  EXPECT_EQ(s->gfPartition(), pm_.findPartition("Q1"));
  first->rel_ref("test");
}

TEST_F(HardGridframeResources, APartitionBuiltForTheStepAndNotYetStoredStays) {
  ASSERT_EQ(rebuild(kMachine, true), 0);
  cmStep* s = gfStep(Ask{.size = 512}, STATE_RUNNING);
  s->gfPartitionId = "Q1";
  auto* built = new cmGfPartition(&m_);
  s->gfPartition(built);
  ASSERT_EQ(rebuild(kMachine, true), 0);
  EXPECT_EQ(s->gfPartition(), built);
  EXPECT_EQ(pm_.findPartition("Q1")->step, nullptr);
}

// A negotiator just started (or taking in a schedd's queue) does not know every running step
// yet: a partition such a step holds reads as reusable. Until every schedd's steps are known
// the rebuild frees nothing, reuses nothing and places nothing; once they are, the step learned
// again keeps its partition and only the truly idle ones are freed.
TEST_F(HardGridframeResources, NothingIsDecidedUntilEveryScheddsStepsAreKnown) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "reuse on" : "reuse off");
    std::filesystem::remove(dir_ + "/machine.gf.state");
    for (cmStep* s : steps_) s->gfPartition(nullptr);
    steps_.clear();
    hard_.gridframeCycle().scheddPending = "h2";
    LogCapture log(kAllGf);
    ASSERT_EQ(rebuild(kMachine, reuse), 0);
    EXPECT_EQ(log.count("GF: the steps of schedd h2 are not all known yet. Gridframe placement and partition reuse "
                        "are skipped in this cycle.\n"),
              1);
    EXPECT_FALSE(hard_.gridframeCycle().loaded);
    hard_.cycle().clearReasons();
    EXPECT_FALSE(hard_.gridframeResourcesUsable(&hard_.cycle()));
    EXPECT_EQ(reasons(), std::vector<std::string>{std::string(Hard::kGfStepsUnknown) + "\n"});
    hard_.cycle().clearReasons();
    EXPECT_EQ(hard_.schedule_gridframe(gfStep(Ask{.shape = {1, 1, 1}}), &acc_), -1);
    EXPECT_EQ(placed(), nullptr);
    for (const char* id : {"Q1", "Q2", "T1", "S32", "S128"}) EXPECT_EQ(bridgeState(id), 2) << id;
    EXPECT_EQ(log.count("has been destroyed"), 0);

    // The schedd's steps are in: the running step on Q1 is linked with it again and keeps it.
    steps_.clear();
    cmStep* running = gfStep(Ask{.size = 512}, STATE_RUNNING);
    running->gfPartitionId = "Q1";
    hard_.gridframeCycle().scheddPending = "";
    ASSERT_EQ(rebuild(kMachine, reuse), 0);
    EXPECT_TRUE(hard_.gridframeCycle().loaded);
    EXPECT_TRUE(hard_.gridframeResourcesUsable(nullptr));
    EXPECT_EQ(running->gfPartition(), pm_.findPartition("Q1"));
    EXPECT_EQ(bridgeState("Q1"), 2);
    EXPECT_EQ(bridgeState("Q2"), reuse ? 2 : 0);
  }
}

// ---- what the starting steps wait for ---------------------------------------------------------

TEST_F(HardGridframeResources, WithReuseOnTheStartingStepsSettleTheVirtualSpaces) {
  hard_.makeCollection();
  // A step parked until the partition Q1 it interferes with is freed, holding its new
  // partition on R100 (built here, not yet in the bridge).
  cmStep* s = gfStep(Ask{.size = 512}, STATE_IDLE);
  s->gridframeMarks().interfering_partitions = {"Q1", "Q1", "NOPE"};
  ASSERT_EQ(rebuild("torus 2 1 1\npartition Q1 state 2 bps R000 description qv\n", true), 0);
  auto* mine = new cmGfPartition(&m_);
  mine->bps = {bp("R100")};
  mine->bpIds = {"R100"};
  s->gfPartition(mine);
  // The collection's starting list as a parked start leaves it (read-only outside the
  // collection; the test files the entry by hand and takes it out again).
  auto& deps = const_cast<PreemptDependencies&>(JobStartPreemptCollection::me->dependencies());
  StartingCMStepContainer* entry = deps.addStarting(s, 0);
  const int rc = hard_.initializeGridframeResources(&steps_);
  deps.removeStarting(entry);
  ASSERT_EQ(rc, 0);
  cmGfPartition* q1 = pm_.findPartition("Q1");
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(q1->reuseWeight, 1);
  EXPECT_EQ(bp("R000")->reuseWeight, 1);
  // Q1 is in use for real, and counts free from the current space on; R100 the reverse.
  EXPECT_EQ(static_cast<int>(q1->exclusive), 1);
  EXPECT_EQ(q1->exclusive.virt(), 0);
  EXPECT_EQ(static_cast<int>(bp("R000")->exclusive), 1);
  EXPECT_EQ(bp("R000")->exclusive.virt(), 0);
  EXPECT_EQ(static_cast<int>(bp("R100")->exclusive), 0);
  EXPECT_EQ(bp("R100")->exclusive.virt(), 1);
  EXPECT_EQ(bridgeState("Q1"), 2);
}

// ---- checking one reusable partition ----------------------------------------------------------

TEST_F(HardGridframeResources, WhichReusablePartitionAStepMayTakeOver) {
  struct Row {
    const char* what;
    Ask ask;
    const char* partition;
    int want;
    const char* line;
    int minimum = 32;
  } rows[] = {
      {"the shape itself", Ask{.shape = {1, 1, 1}}, "Q1", 0,
       "GF: check_gridframe_reusable_partition: step h1.1.0 can use partition Q1.\n"},
      {"a rotation", Ask{.shape = {2, 1, 1}}, "Q2", 0, "can use partition Q2.\n"},
      {"no rotation allowed", Ask{.shape = {2, 1, 1}, .rotate = false}, "Q2", -1,
       "GF: check_gridframe_reusable_partition: req_shape 2x1x1 doesn't fit partition shape 1x1x2\n"},
      {"no rotation allowed: none fits", Ask{.shape = {2, 1, 1}, .rotate = false}, "Q2", -1,
       "GF: check_gridframe_reusable_partition: no shape fits partition shape.\n"},
      {"the shape traced", Ask{.shape = {2, 1, 1}, .rotate = false}, "Q2", -1,
       "GF: check_gridframe_reusable_partition: req_shape=2x1x1 BPs, rotate=F; \"Q2\" shape=1x1x2\n"},
      {"a size of one BP", Ask{.size = 512}, "Q1", 0, "req_size=512; actual_size=512 c-nodes\n"},
      {"a size of two BPs on one", Ask{.size = 600}, "Q1", -1,
       "GF: check_gridframe_reusable_partition: need 1024; \"Q1\" has 512 c-nodes; can't use it.\n"},
      {"100 with no minimum takes 128 only", Ask{.size = 100}, "S128", 0, "actual_size=128 c-nodes\n", 0},
      {"100 with no minimum does not take 32", Ask{.size = 100}, "S32", -1,
       "need 128; \"S32\" has 32 c-nodes; can't use it.\n", 0},
      {"100 with no minimum does not take a BP", Ask{.size = 100}, "Q1", -1,
       "need 128; \"Q1\" has 512 c-nodes; can't use it.\n", 0},
      {"the minimum chooses the band", Ask{.size = 20}, "S128", 0, "actual_size=128 c-nodes\n", 100},
      {"more than the machine", Ask{.size = 8192}, "Q1", -1,
       "GF: check_gridframe_reusable_partition: step h1.1.0 requests more c-nodes than this machine physically "
       "contains (step req 8192, gf has 4096)\n"},
      {"far more than the machine", Ask{.size = 2147483647}, "Q1", -1, "(step req 2147483647, gf has 4096)\n"},
      {"PREFER_TORUS on MESH", Ask{.size = 512, .connection = GF_PREFER_TORUS}, "Q1", 0, "can use partition Q1.\n"},
      {"PREFER_TORUS on TORUS", Ask{.size = 512, .connection = GF_PREFER_TORUS}, "T1", 0, "can use partition T1.\n"},
      {"MESH on TORUS", Ask{.size = 512}, "T1", -1,
       "GF: check_gridframe_reusable_partition: partition \"T1\" conn TORUS different from req conn MESH\n"},
      {"TORUS on MESH", Ask{.size = 512, .connection = GF_TORUS}, "Q1", -1,
       "partition \"Q1\" conn MESH different from req conn TORUS\n"},
      {"a named partition never reuses", Ask{.partition = "Q1"}, "Q1", -1,
       "GF: check_gridframe_reusable_partition: can't use reusable: step requests partition \"Q1\" explicitly\n"},
      {"no request at all", Ask{}, "Q1", -1,
       "GF: ERROR in int Hard::check_gridframe_reusable_partition(cmStep*, cmGfPartition*): step h1.1.0 does not "
       "request to be scheduled by partition/size/shape\n"},
      {"a shape with a side of 0 is no shape", Ask{.shape = {1, 0, 1}}, "Q1", -1,
       "does not request to be scheduled by partition/size/shape\n"},
      {"made outside Qorvane", Ask{.size = 512}, "P1", -1,
       "GF: check_gridframe_reusable_partition: partition \"P1\" is not reusable\n"},
      {"a bridge job on it", Ask{.size = 512}, "J1", -1, "partition \"J1\" is not reusable\n"},
  };
  ASSERT_EQ(rebuild(kMachine, true), 0);
  for (const Row& r : rows) {
    for (cmJob* j : jobs_) j->rel_ref("test");
    jobs_.clear();
    steps_.clear();
    hard_.gridframe().minimumSize = r.minimum;
    cmStep* s = gfStep(r.ask);
    cmGfPartition* p = pm_.findPartition(r.partition);
    ASSERT_NE(p, nullptr) << r.what;
    LogCapture log(kAllGf);
    EXPECT_EQ(hard_.check_gridframe_reusable_partition(s, p), r.want) << r.what;
    EXPECT_EQ(log.count(r.line), 1) << r.what;
    steps_.clear();
  }
}

TEST_F(HardGridframeResources, APartitionOnADrainedBPIsNotReused) {
  const std::string drain = write("drain", "R000\n");
  setenv("QV_BP_DRAIN_FILE", drain.c_str(), 1);
  ASSERT_EQ(rebuild(kMachine, true), 0);
  cmStep* s = gfStep(Ask{.size = 512});
  EXPECT_EQ(hard_.check_gridframe_reusable_partition(s, pm_.findPartition("Q1")), -1);
  unsetenv("QV_BP_DRAIN_FILE");
  ASSERT_EQ(rebuild(kMachine, true), 0);
  EXPECT_EQ(hard_.check_gridframe_reusable_partition(s, pm_.findPartition("Q1")), 0);
}

// ---- the search over the reusable partitions ----------------------------------------------------

TEST_F(HardGridframeResources, TheSearchTakesAReusablePartitionOnlyWhereItIsGivenBack) {
  ASSERT_EQ(rebuild(kMachine, true), 0);
  cmStep* s = gfStep(Ask{.shape = {1, 1, 1}, .connection = GF_TORUS});
  GfWriteHold machine(machineLock_, "gf_machine.lock", "test");
  GfWriteHold parts(pm_.lock, cmGfPartitionManager::kLockName, "test");
  {
    // Booked for real as in use: the search cannot take it.
    LogCapture log(kAllGf);
    EXPECT_EQ(hard_.schedule_gridframe_by_reusable_partition(s, &acc_), -1);
    EXPECT_EQ(log.count("GF: schedule_gridframe_by_reusable_partition: found 5 total reusable partitions\n"), 1);
    EXPECT_EQ(log.count("GF: schedule_gridframe_by_reusable_partition: step h1.1.0 can not use reusable partition "
                        "\"T1\" (exclusiveVirt=1)\n"),
              1);
    EXPECT_EQ(placed(), nullptr);
  }
  // While the wait queue is scheduled the reusable partitions count free in the virtual spaces.
  ASSERT_EQ(pm_.increaseVirtualByReusablePartitions(), 0);
  LogCapture log(kAllGf);
  EXPECT_EQ(hard_.schedule_gridframe_by_reusable_partition(s, &acc_), 0);
  ASSERT_NE(placed(), nullptr);
  EXPECT_EQ(placed(), pm_.findPartition("T1"));
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_reusable_partition: step h1.1.0 can use reusable partition \"T1\"\n"),
            1);
  // A step nothing reusable fits.
  cmStep* big = gfStep(Ask{.size = 2048});
  Hard::putGfPartition(&acc_, nullptr);
  EXPECT_EQ(hard_.schedule_gridframe_by_reusable_partition(big, &acc_), -1);
  EXPECT_EQ(placed(), nullptr);
  ASSERT_EQ(pm_.decreaseVirtualByReusablePartitions(), 0);
}

TEST_F(HardGridframeResources, TheRebuildOffersTheSearchToThePlacement) {
  hard_.gridframe().reusableSearch = nullptr;
  ASSERT_EQ(rebuild(kMachine, true), 0);
  ASSERT_TRUE(static_cast<bool>(hard_.gridframe().reusableSearch));
  cmStep* s = gfStep(Ask{.shape = {1, 1, 1}, .connection = GF_TORUS});
  GfWriteHold machine(machineLock_, "gf_machine.lock", "test");
  GfWriteHold parts(pm_.lock, cmGfPartitionManager::kLockName, "test");
  ASSERT_EQ(pm_.increaseVirtualByReusablePartitions(), 0);
  EXPECT_EQ(hard_.gridframe().reusableSearch(s, &acc_), 0);
  EXPECT_EQ(placed(), pm_.findPartition("T1"));
  ASSERT_EQ(pm_.decreaseVirtualByReusablePartitions(), 0);
}

// ---- reuse weights --------------------------------------------------------------------------

// The queue in the order of the steps' ids ("h1.<n>.0", n below 10 in these tests).
int byJob(void* a, void* b) {
  const std::string x = static_cast<cmStep*>(a)->id().c_str();
  const std::string y = static_cast<cmStep*>(b)->id().c_str();
  return x < y ? -1 : x > y ? 1 : 0;
}

TEST_F(HardGridframeResources, ClaimsInQueueOrderWeighTheFirstMost) {
  ASSERT_EQ(rebuild(kMachine, true), 0);
  BTreeManager<cmStep, cmStep> idle(&byJob);
  // In queue order: 32 nodes, 128 nodes, one BP, and a serial step between them.
  idle.enqueue(gfStep(Ask{.size = 32}), nullptr);
  idle.enqueue(gfStep(Ask{.size = 128}), nullptr);
  cmStep* serial = step(Ask{.size = 512});
  idle.enqueue(serial, nullptr);
  idle.enqueue(gfStep(Ask{.shape = {1, 1, 1}}), nullptr);
  LogCapture log(kAllGf);
  hard_.preschedule_gridframe_reusable_partitions(idle);
  EXPECT_EQ(log.count("GF: Reusable partition count = 5\n"), 1);
  EXPECT_EQ(log.count("GF: preschedule_gridframe_reusable_partitions: step = "), 3);
  const std::map<std::string, int> want = {{"S32", 5}, {"S128", 4}, {"Q1", 3}, {"Q2", 2}, {"T1", 2}};
  for (const auto& [id, w] : want) {
    EXPECT_EQ(pm_.findPartition(id.c_str())->reuseWeight, w) << id;
    EXPECT_EQ(log.count(("] reuseWeight of partition " + id + " is " + std::to_string(w) + "\n").c_str()), 1) << id;
  }
  // The weights are on the components, where the placement's comparison reads them.
  EXPECT_EQ(bp("R000")->reuseWeight, 3);
  EXPECT_EQ(bp("R010")->reuseWeight, 2);
  EXPECT_EQ(card("R110", "N00")->reuseWeight, 5);
  idle.clear();
}

TEST_F(HardGridframeResources, AStepThatFitsTwoClaimsOne) {
  ASSERT_EQ(rebuild("torus 2 1 1\n"
                    "partition Q1 state 2 bps R000 description qv\n"
                    "partition Q3 state 2 bps R100 description qv\n",
                    true),
            0);
  BTreeManager<cmStep, cmStep> idle(&byJob);
  idle.enqueue(gfStep(Ask{.size = 512}), nullptr);
  hard_.preschedule_gridframe_reusable_partitions(idle);
  std::vector<int> weights = {pm_.findPartition("Q1")->reuseWeight, pm_.findPartition("Q3")->reuseWeight};
  std::sort(weights.begin(), weights.end());
  EXPECT_EQ(weights, (std::vector<int>{2, 3}));
  idle.clear();
}

TEST_F(HardGridframeResources, NoReusablePartitionsNoWeights) {
  ASSERT_EQ(rebuild("torus 2 1 1\npartition P1 state 2 bps R000\n", true), 0);
  BTreeManager<cmStep, cmStep> idle(&byJob);
  idle.enqueue(gfStep(Ask{.size = 512}), nullptr);
  LogCapture log(kAllGf);
  hard_.preschedule_gridframe_reusable_partitions(idle);
  EXPECT_EQ(log.count("GF: Reusable partition count = 0\n"), 1);
  EXPECT_EQ(log.count("preschedule_gridframe_reusable_partitions: step ="), 0);
  EXPECT_EQ(pm_.findPartition("P1")->reuseWeight, 0);
  idle.clear();
}

}  // namespace

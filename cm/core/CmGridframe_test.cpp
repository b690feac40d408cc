// Core without a Gridframe layer: a Gridframe cluster gets no Gridframe object and no
// collector, and a Gridframe step keeps no partition and is never started without one.
#include "cm/core/CmGridframe.h"

#include <string>

#include "cm/core/CmIntervalTimers.h"
#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

// Core's log text for a cluster that enables Gridframe with no layer to serve it. The cases count
// it: 1 with GRIDFRAME_ENABLE = true, 0 with an empty configuration.
const char* const kNoLayer = "no Gridframe layer; no Gridframe objects are made and no bridge is connected";

struct ConfigCase {
  const char* what;
  const char* config;
  int noLayerLines;
};

class CmNoGridframeLayer : public cm_test::CmClusterTest, public ::testing::WithParamInterface<ConfigCase> {
 protected:
  std::string extraConfig() const override { return GetParam().config; }
};

TEST_P(CmNoGridframeLayer, NoObjectsAndNoCollector) {
  EXPECT_EQ(c_->layers().gridframe, nullptr);
  EXPECT_EQ(count(kNoLayer), GetParam().noLayerLines) << log();
  EXPECT_EQ(c_->cleanGfPartitions.interval(), 0) << "the collector stays idle";
  // Even a cluster that reads as active has nothing to collect with.
  QvConfig::this_cluster->set_gridframe_active(true);
  // Calling the action by hand needs no timer thread. With the active flag set, the missing layer
  // is what must keep the enabled cluster's collector from doing anything. The flag sits on the
  // shared cluster object, so it is put back right after.
  CleanGfPartitions timer;
  timer.IntervalAction();
  QvConfig::this_cluster->set_gridframe_active(false);
  // The no-layer line does not contain this prefix, so zero holds for both configurations.
  EXPECT_EQ(count("GF: "), 0) << log();
}

INSTANTIATE_TEST_SUITE_P(Clusters, CmNoGridframeLayer,
                         ::testing::Values(ConfigCase{"plain", "", 0},
                                           ConfigCase{"gridframe", "GRIDFRAME_ENABLE = true\n", 1}),
                         [](const ::testing::TestParamInfo<ConfigCase>& i) { return std::string(i.param.what); });

class CmGfStep : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\n  class = No_Class(2)\nhostB: type = machine\n  class = No_Class(2)\n"
           "hostC: type = machine\n";
  }
  cmStep* gfStep(int number) {
    return step(number, STATE_IDLE, {}, [](cmJob*, cmStep* s) { s->type = Step::GRIDFRAME; });
  }
};

TEST_F(CmGfStep, WithoutALayerInterferingPartitionsReadAsFree) {
  cmStep* s = gfStep(1);
  // Nothing knows these names. Without a layer the answer is true before the list is read, so a
  // non-empty list shows that the names do not matter.
  s->gridframeMarks().interfering_partitions = {string("GFP1"), string("GFP2")};
  EXPECT_TRUE(s->interferingPartitionsAreFree());
}

TEST_F(CmGfStep, LeavingThePartitionClearsTheAllocationOnlyWhenAsked) {
  for (bool allocation : {false, true}) {
    SCOPED_TRACE(allocation ? "with the allocation" : "partition only");
    // Each round files its own step, number 3 and then 2, so values left by one cannot pass for
    // results of the other.
    cmStep* s = gfStep(allocation ? 2 : 3);
    // Every field the call may reset starts at a value other than its reset value; the connection
    // starts at 1 because -1 means cleared.
    s->gridframeMarks().assigned = true;
    s->gfPartitionId = "GFP7";
    s->gfAllocatedSize = 512;
    s->gfAllocatedShape = Size3D{1, 1, 1};
    s->gfAllocatedConnection = 1;
    s->stepVars().gfSize = 512;
    s->leaveGfPartition(allocation);
    // The mark is dropped before the early return for a call without the allocation, so it is
    // false in both rounds.
    EXPECT_FALSE(s->gridframeMarks().assigned);
    EXPECT_EQ(s->gfPartitionId.length() == 0, allocation);
    EXPECT_EQ(s->gfAllocatedSize, allocation ? 0 : 512);
    EXPECT_EQ(s->gfAllocatedShape.x, allocation ? 0 : 1);
    EXPECT_EQ(s->gfAllocatedConnection, allocation ? -1 : 1);
    EXPECT_EQ(s->stepVars().gfSize, 512) << "the request is never touched";
  }
}

// Whatever path gives a Gridframe step machines, it is not started without its partition; a
// serial step given the same machine is.
TEST_F(CmGfStep, AGridframeStepWithoutAPartitionIsNotStarted) {
  upMachine("hostA", 0);
  reportIdleStartd("hostB", 4);
  cmMachine* b = machine("hostB");
  cmStep* gf = gfStep(4);
  cmStep* plain = step(5, STATE_IDLE);
  {
    // The queues stay held for both starts and are released at the end of the block, before the
    // results are read.
    cm::QueuesHold hold(*c_, "test");
    for (cmStep* s : {gf, plain}) {
      // Machines are assigned by hand, bypassing the negotiation cycle, so start_step itself has
      // to refuse. hostB has two No_Class initiators, enough for both steps, so a lack of room
      // cannot explain the refusal.
      s->run_mach = {b};
      s->run_mach_count = 1;
      s->first_machine = b;
      c_->start_step(s);
    }
  }
  EXPECT_EQ(gf->state(), STATE_IDLE);
  EXPECT_EQ(gf->jobKey, -1) << "no JOB_START";
  // The count was set to 1 above; a refused start must also take the machine away from the step.
  EXPECT_EQ(gf->run_mach_count, 0);
  EXPECT_EQ(
      count("GF: ERROR: Gridframe step " + std::string(gf->id().c_str()) + " has no partition; it is not started."), 1)
      << log();
  EXPECT_EQ(plain->state(), STATE_PENDING) << log();
}

}  // namespace

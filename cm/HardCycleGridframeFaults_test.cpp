// The whole negotiator's backfill cycle against the bridge stand-in with one bridge call made to
// fail: each failure has its line in the log, a step that was being started goes back to idle
// with its error text (a failed load places nothing at all), the negotiator goes on, and once
// the failure is lifted a later cycle places and starts the step on its partition.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cm/backfill/testing/HardCycleFixture.h"
#include "cm/core/CmStep.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/platform/GfBridge.h"

namespace {

using namespace hard_cycle_test;

// A 2x2x2 machine; Q1 (on R111) booted earlier by this program for carol, now idle.
const char* const kMachine =
    "torus 2 2 2\n"
    "partition Q1 state 2 owner root users carol bps R111 description qv\n";

struct Fault {
  const char* what;
  const char* fail;   // QV_FAKE_GF_FAIL
  const char* line;   // the failure's line in the negotiator's log
  const char* error;  // the step's Gridframe error text afterwards ("" none; "@" its partition)
  // "size" (512 compute nodes, on a new partition), "reused" (the same, on the reusable Q1)
  // or "all" (the whole machine).
  const char* request;
  bool reuse;  // GRIDFRAME_REUSE (off: the cycle frees idle partitions of our own)
};

class HardCycleGridframeFaults : public HardCycle, public ::testing::WithParamInterface<Fault> {
 protected:
  std::string moreConfig() const override {
    return std::string("GRIDFRAME_ENABLE = true\nGRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n") +
           "GRIDFRAME_REUSE = " + (GetParam().reuse ? "true" : "false") + "\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(4)\n"
           "alice: type = user\n";
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qv_cm_gffault.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gfDir_ = tmpl;
    std::ofstream(gfDir_ + "/machine.gf", std::ios::trunc) << kMachine;
    setenv("QV_FAKE_GF_DB", (gfDir_ + "/machine.gf").c_str(), 1);
    unsetenv("QV_FAKE_GF_FAIL");
    HardCycle::SetUp();
    onPath("hostB", 4);
  }
  void TearDown() override {
    unsetenv("QV_FAKE_GF_FAIL");
    HardCycle::TearDown();
    unsetenv("QV_FAKE_GF_DB");
    std::error_code ec;
    std::filesystem::remove_all(gfDir_, ec);
  }
  // An idle Gridframe step of alice's asking as request says.
  cmStep* gridframeStep(int number, const std::string& request) {
    return step(number, STATE_IDLE, {}, [&](cmJob* job, cmStep* s) {
      job->queueDate = now_ - 100 + number;
      shape(Plan{.number = number, .limit = 600}, s);
      s->type = Step::GRIDFRAME;
      StepVars& v = s->stepVars();
      v.gfSize = request == "all" ? 4096 : 512;
      v.gfConnection = GF_MESH;
    });
  }
  static int bridgeState(const std::string& id) {
    rm_partition p = nullptr;
    if (rm_get_partition_p(id.c_str(), &p) != 0) return -1;
    int state = -1;
    rm_get_data_p(p, RM_PartitionState, &state);
    rm_free_partition_p(p);
    return state;
  }
  std::string gfDir_;
};

TEST_P(HardCycleGridframeFaults, TheFailureIsLoggedAndALaterCycleStartsTheStep) {
  const Fault& f = GetParam();
  cmStep* s = gridframeStep(1, f.request);
  setenv("QV_FAKE_GF_FAIL", f.fail, 1);
  cycle();
  std::string text = lastCycle();
  EXPECT_TRUE(has(text, f.line)) << text;
  EXPECT_TRUE(waiting(s)) << text;
  // Nothing of the placement stays with the idle step, or the next cycle would link it to the
  // partition again.
  EXPECT_EQ(s->gfPartition(), nullptr);
  EXPECT_EQ(std::string(s->gfPartitionId.str().c_str()), "");
  EXPECT_FALSE(s->gridframeMarks().assigned);
  std::string error = f.error;
  if (const size_t at = error.find('@'); at != std::string::npos) {
    // The partition's name, as the failed boot gave it.
    const size_t made = text.find("GF: Creating partition ");
    ASSERT_NE(made, std::string::npos) << text;
    const size_t from = made + std::string("GF: Creating partition ").size();
    error.replace(at, 1, text.substr(from, text.find('.', from) - from));
  }
  EXPECT_EQ(std::string(s->gfErrorText.str().c_str()), error);
  // The negotiator goes on; with the failure lifted a later cycle starts the step.
  unsetenv("QV_FAKE_GF_FAIL");
  for (int k = 0; k < 3 && !started(s); k++) cycle();
  text = lastCycle();
  ASSERT_TRUE(started(s)) << text;
  ASSERT_NE(s->gfPartition(), nullptr) << text;
  const std::string id = s->gfPartitionId.str().c_str();
  EXPECT_EQ(bridgeState(id), GF_PARTITION_READY) << id;
  if (std::string(f.request) == "reused") {
    EXPECT_EQ(id, "Q1") << "the reusable partition is taken again\n" << text;
  }
  EXPECT_EQ(std::string(s->gfErrorText.str().c_str()), "") << "a start clears the failure's text";
}

const char* const kNotLoaded =
    "GF: Gridframe resources could not be loaded from the bridge. Gridframe placement and partition reuse are "
    "skipped in this cycle.\n";

INSTANTIATE_TEST_SUITE_P(
    BridgeCalls, HardCycleGridframeFaults,
    ::testing::Values(Fault{"machine", "rm_get_GFK:1", "GF: ERROR - rm_get_GFK failed (rc=1)\n", "", "size", false},
                      Fault{"machinerecord", "rm_get_data/31:3", "GF: ERROR on loading Gridframe resources (code=1)\n",
                            "", "size", false},
                      Fault{"partitions", "rm_get_partitions:3", kNotLoaded, "", "size", false},
                      Fault{"bridgejobs", "rm_get_jobs:2", kNotLoaded, "", "size", false},
                      Fault{"addpartition", "rm_add_partition:5",
                            "GF: ERROR adding partition to DB. Step returned back to idle queue\n",
                            "Error adding partition to DB. Step returned to idle.\n", "size", false},
                      Fault{"createpartition", "pm_create_partition:4",
                            "GF: ERROR booting partition. Step returned back to idle queue\n",
                            "Error booting partition @. Step returned to idle.\n", "size", false},
                      Fault{"adduser", "rm_add_part_user:3",
                            "GF: ERROR adding user to partition. Step returned back to idle queue\n",
                            "Error adding user to partition. Step returned to idle.\n", "reused", true},
                      Fault{"destroypartition", "pm_destroy_partition:6",
                            "GF: ERROR - pm_destroy_partition failed for partition Q1, rc=6\n", "", "all", false}),
    [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.what); });

}  // namespace

// The time slices a machine offers under the gang scheduler (GANG_MAX_MPL), in process: with
// two starters and one slice both go in as CPU slots of slice 0; with two slices each slice
// has one CPU slot, so two steps share the machine's one slot, one in each slice, a third
// waits, and the slice a finished step leaves is the next step's.
#include "cm/core/testing/CmTestCluster.h"

#include <ostream>
#include <string>
#include <vector>

#include "cm/core/GangSet.h"
#include "cm/core/Scheduler.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/GangSchedulingMatrix.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

struct SliceCase {
  int levels;                  // GANG_MAX_MPL
  int wantSmp, wantMpl;        // CPU slots a slice, slices offered
  std::vector<int> wantLevel;  // the slice of each started step
  std::vector<int> wantCpu;    // and its CPU slot
};

void PrintTo(const SliceCase& c, std::ostream* os) { *os << "GANG_MAX_MPL " << c.levels; }

class GangSlices : public cm_test::CmClusterTest, public ::testing::WithParamInterface<SliceCase> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 4\nGANG_MAX_MPL = " +
           std::to_string(GetParam().levels) + "\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n  max_starters = 2\n"
           "bob: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    reportIdleStartd("hostB", 2);
    hostB_ = machine("hostB");
    hostB_->set_disk(1 << 20);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  cmStep* submit(int number) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = 1767000000 - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(60);
    s->stepVars().wallClockLimit.setSoft(60);
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 1;
    s->nodes.append(n);
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The CPU slot of the machine's schedule that holds s at its slice (-1: none).
  int cpuOf(cmStep* s) const {
    for (int cpu = 0; cpu < hostB_->gangCpuCount(); cpu++)
      if (hostB_->queryGangMatrixSlot(cpu, s->mpl_id) == s) return cpu;
    return -1;
  }

  ManualClock clock_{1767000000};
  cmMachine* hostB_ = nullptr;
};

TEST_P(GangSlices, TwoStepsShareTheMachineAsItsSlicesAllowAndAThirdWaits) {
  const SliceCase& k = GetParam();
  cycle();
  EXPECT_EQ(hostB_->max_smp_tasks, k.wantSmp);
  EXPECT_EQ(hostB_->max_mpl_cnt, k.wantMpl);
  EXPECT_TRUE(has(log(), "Machine hostB has max_mpl_cnt = " + std::to_string(k.wantMpl))) << log();

  std::vector<cmStep*> steps = {submit(1), submit(2)};
  cmStep* third = submit(3);
  cycle();
  for (size_t i = 0; i < steps.size(); i++) {
    SCOPED_TRACE(steps[i]->id().c_str());
    ASSERT_TRUE(started(steps[i])) << log();
    ASSERT_EQ(steps[i]->run_mach_count, 1);
    EXPECT_EQ(steps[i]->run_mach[0], hostB_);
    EXPECT_EQ(steps[i]->mpl_id, k.wantLevel[i]);
    EXPECT_EQ(cpuOf(steps[i]), k.wantCpu[i]);
  }
  EXPECT_TRUE(waiting(third)) << log();
  // One running step counted at each slice used; the schedule has as many slices.
  std::vector<int> perLevel(static_cast<size_t>(k.wantMpl), 0);
  for (int level : k.wantLevel) perLevel[static_cast<size_t>(level)]++;
  for (int level = 0; level < k.wantMpl; level++)
    EXPECT_EQ(hostB_->running_steps_mpl.at(static_cast<size_t>(level)), perLevel[static_cast<size_t>(level)])
        << "slice " << level;
  EXPECT_EQ(hostB_->getCurrentMPL(), k.wantLevel.back() + 1);
  // Every CPU slot of the schedule has that many slices, and there are no more slots.
  EXPECT_EQ(hostB_->gangCpuCount(), k.wantSmp);
  EXPECT_EQ(hostB_->nodeSchedule()->cpuCount(), k.wantSmp);
  for (int cpu = 0; cpu < k.wantSmp; cpu++)
    EXPECT_EQ(hostB_->nodeSchedule()->sliceCount(cpu), k.wantLevel.back() + 1) << "CPU slot " << cpu;

  // Later cycles book nothing twice; the first step's end gives the third its slot.
  cycle();
  EXPECT_TRUE(waiting(third)) << log();
  complete(steps[0]);
  EXPECT_EQ(hostB_->running_steps_mpl.at(static_cast<size_t>(k.wantLevel[0])), perLevel[k.wantLevel[0]] - 1);
  cycle();
  ASSERT_TRUE(started(third)) << log();
  EXPECT_EQ(third->mpl_id, k.wantLevel[0]);
  EXPECT_EQ(cpuOf(third), k.wantCpu[0]);
  EXPECT_EQ(cpuOf(steps[1]), k.wantCpu[1]) << "the second step keeps its cell";
}

INSTANTIATE_TEST_SUITE_P(Levels, GangSlices,
                         ::testing::Values(SliceCase{1, 2, 1, {0, 0}, {0, 1}},  // one slice of two CPU slots
                                           SliceCase{2, 1, 2, {0, 1}, {0, 0}}   // two slices of one slot
                                           ),
                         [](const ::testing::TestParamInfo<SliceCase>& i) {
                           return "Mpl" + std::to_string(i.param.levels);
                         });

}  // namespace

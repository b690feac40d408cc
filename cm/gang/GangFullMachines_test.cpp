// The plain slot search passes over a machine that an earlier search of the same cycle found
// with every CPU slot taken, for as long as the machine's cells stay as they were: in process on
// a ManualClock, each case runs so and with every machine judged, and both must choose alike. A
// slot freed during the cycle moves the machine's mark and is seen by the next step. Each
// machine's class has room for two steps and its one CPU slot for one, so that a full machine
// stays a candidate of every step.
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/core/MachinePaths.h"
#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

const char* const kHosts[] = {"hostB", "hostC", "hostD", "hostE"};

class GangFullMachines : public cm_test::CmClusterTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  // Node sets of two machines: a step's trial searches a full set before the one with room.
  std::string extraConfig() const override { return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = 2\n"; }
  std::string adminFile() const override {
    std::string text = "hostA: type = machine\n";
    for (const char* h : kHosts)
      text += std::string(h) + ": type = machine\n  class = No_Class(2)\n  max_starters = 1\n";
    return text + "alice: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* name : kHosts) {
      reportIdleStartd(name, 1);
      machine(name)->set_disk(1 << 20);
    }
    gang()->TEST_judgesEveryMachine = !GetParam();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  cmStep* submit(int number) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(600);
    s->stepVars().wallClockLimit.setSoft(600);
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
  // The step ends while the cycle, which holds "Update Queues", runs on this thread.
  void completeInCycle(cmStep* s) {
    c_->assertQueuesLocked();
    c_->dequeue_step(s);
    c_->release_machines(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
  }
  // The execution machines in server-path order: the order the search takes them in.
  std::vector<cmMachine*> path() {
    std::vector<cmMachine*> all = cm_paths::pathMachines(c_->serverpath);
    std::vector<cmMachine*> out;
    for (cmMachine* m : all)
      if (m != machine("hostA")) out.push_back(m);
    cm_paths::releasePathMachines(all);
    return out;
  }
  static cmMachine* on(cmStep* s) { return s->run_mach_count == 1 ? s->run_mach[0] : nullptr; }

  ManualClock clock_{1767000000};
};

TEST_P(GangFullMachines, StepsOfOneCycleFillThePathInOrder) {
  std::vector<cmMachine*> order = path();
  ASSERT_EQ(order.size(), 4u);
  std::vector<cmStep*> steps;
  for (int i = 1; i <= 5; i++) steps.push_back(submit(i));
  const size_t mark = log().size();
  c_->scheduler()->do_dispatching();
  const std::string text = log().substr(mark);

  for (size_t i = 0; i < order.size(); i++) EXPECT_EQ(on(steps[i]), order[i]) << "step " << i + 1 << "\n" << text;
  EXPECT_TRUE(waiting(steps[4])) << text;
  // The third step's search of the first set finds its first machine full again and its
  // second full; the fourth step's search of that set passes over both.
  const bool notes = GetParam();
  EXPECT_EQ(has(text, "Gang::schedule_gang_slot: 2 machines found full at mpl = 0 earlier in this cycle"), notes)
      << text;
  EXPECT_EQ(has(text, "found full at mpl"), notes) << text;
}

TEST_P(GangFullMachines, ASlotFreedDuringTheCycleIsTakenByTheNextStep) {
  std::vector<cmMachine*> order = path();
  ASSERT_EQ(order.size(), 4u);
  std::vector<cmStep*> steps;
  for (int i = 1; i <= 5; i++) steps.push_back(submit(i));
  // The first step ends once the third is placed, whose search found the first machine full
  // (the second step's search had found it so too).
  int examined = 0;
  cmMachine* freed = nullptr;
  gang()->TEST_afterStep = [&] {
    if (examined++ != 2) return;
    freed = on(steps[0]);
    completeInCycle(steps[0]);
  };
  const size_t mark = log().size();
  c_->scheduler()->do_dispatching();
  gang()->TEST_afterStep = nullptr;
  const std::string text = log().substr(mark);

  ASSERT_EQ(freed, order[0]) << text;
  EXPECT_EQ(on(steps[1]), order[1]) << text;
  EXPECT_EQ(on(steps[2]), order[2]) << text;
  // The fourth step takes the freed machine, the fifth the last one.
  EXPECT_EQ(on(steps[3]), order[0]) << text;
  EXPECT_EQ(on(steps[4]), order[3]) << text;
  EXPECT_EQ(has(text, "Gang::schedule_gang_slot: 1 machines found full at mpl = 0 earlier in this cycle"), GetParam())
      << text;
}

INSTANTIATE_TEST_SUITE_P(Both, GangFullMachines, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
  return i.param ? std::string("full_machines_passed_over") : std::string("every_machine_judged");
});

}  // namespace

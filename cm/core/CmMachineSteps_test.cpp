// The steps-by-machine index against the truth (every step the negotiator knows, walked
// and checked) across a step's life: placed by a cycle, running, vacated, back to idle,
// removed, ended; a parallel step on two machines; and a machine going down, whose monitor
// pass finds the steps through the index; the ranges the index hands out hold their steps'
// references while they last.
#include "cm/core/CmMachineSteps.h"

#include <string>
#include <utility>
#include <vector>

#include "cm/core/testing/CmTestCluster.h"
#include "qvapi/model/StepState.h"

namespace {

using cm_test::Order;

class CmMachineStepsTest : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(2)\nhostC: type = machine\n";
  }
  // The ids of the steps holding m, from the index.
  std::vector<std::string> indexed(cmMachine* m) {
    c_->lockQueues("test");
    std::vector<std::string> out;
    for (cmStep* s : cm_steps_on(m)) out.push_back(s->id().c_str());
    c_->unlockQueues("test");
    return out;
  }
  // The same from every known step, in the step index's order.
  std::vector<std::string> truth(cmMachine* m) {
    c_->lockQueues("test");
    std::vector<std::string> out;
    for (cmStep* s : c_->stepsOf(nullptr)) {
      bool on = false;
      for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
        on = on || s->run_mach[i] == m;
      if (on && CmMachineSteps::holds(s->state())) out.push_back(s->id().c_str());
      s->rel_ref("cm::stepsOf");
    }
    c_->unlockQueues("test");
    return out;
  }
  void expectAgrees(const char* when, std::vector<std::string> want_b) {
    SCOPED_TRACE(when);
    for (const char* name : {"hostA", "hostB", "hostC"}) {
      cmMachine* m = machine(name);
      EXPECT_EQ(indexed(m), truth(m)) << name;
    }
    EXPECT_EQ(indexed(machine("hostB")), want_b);
  }
  void changeState(cmStep* s, int state) {
    c_->lockQueues("test");
    c_->change_state(s, state);
    c_->unlockQueues("test");
  }
};

TEST_F(CmMachineStepsTest, TheIndexFollowsAStepThroughItsLife) {
  upMachine("hostA", 0);
  reportIdleStartd("hostB", 4);
  machine("hostB")->set_disk(1 << 20);
  cmStep* s = step(1, STATE_IDLE);
  expectAgrees("idle", {});
  c_->do_negotiations();
  ASSERT_EQ(s->state(), STATE_PENDING) << log();
  expectAgrees("placed by the cycle", {"hostA.1.0"});
  changeState(s, STATE_RUNNING);
  expectAgrees("running", {"hostA.1.0"});
  cmStep* other = step(2, STATE_RUNNING, {machine("hostB")});
  expectAgrees("a second step reported running", {"hostA.1.0", "hostA.2.0"});
  changeState(s, STATE_VACATE_PENDING);
  expectAgrees("vacating", {"hostA.1.0", "hostA.2.0"});
  changeState(s, STATE_IDLE);
  expectAgrees("vacated, idle again", {"hostA.2.0"});
  changeState(other, STATE_REMOVE_PENDING);
  expectAgrees("being removed", {"hostA.2.0"});
  changeState(other, STATE_REMOVED);
  expectAgrees("removed", {});
  cmStep* wide = step(3, STATE_RUNNING, {machine("hostB"), machine("hostC")});
  expectAgrees("a parallel step", {"hostA.3.0"});
  EXPECT_EQ(indexed(machine("hostC")), (std::vector<std::string>{"hostA.3.0"}));
  c_->lockQueues("test");
  c_->terminate_step(wide);
  c_->unlockQueues("test");
  expectAgrees("ended", {});
  EXPECT_EQ(c_->machineSteps.listed(machine("hostB")), 0) << "an ended step leaves every list";
  EXPECT_EQ(c_->machineSteps.listed(machine("hostC")), 0);
}

// The ranges on() and holding() give each hold one reference per step while they last, one
// range moved to another still holds them once, and all are let go when the last goes.
TEST_F(CmMachineStepsTest, ARangeHoldsItsStepsWhileItLastsAndLetsThemGo) {
  upMachine("hostA", 0);
  cmStep* one = step(1, STATE_RUNNING, {machine("hostB")});
  cmStep* two = step(2, STATE_RUNNING, {machine("hostB"), machine("hostC")});
  const int one0 = one->display_ref(), two0 = two->display_ref();
  cm::QueuesHold hold(*c_, "test");
  {
    HeldSteps onB = c_->machineSteps.on(machine("hostB"));
    ASSERT_EQ(onB.size(), 2u);
    EXPECT_EQ(one->display_ref(), one0 + 1);
    EXPECT_EQ(two->display_ref(), two0 + 1);
    HeldSteps moved = std::move(onB);
    EXPECT_TRUE(onB.empty());  // NOLINT(bugprone-use-after-move): a moved-from range is empty
    EXPECT_EQ(one->display_ref(), one0 + 1) << "a move hands the references over";
    HeldSteps all = c_->machineSteps.holding();
    EXPECT_EQ(all.size(), 2u);
    EXPECT_EQ(two->display_ref(), two0 + 2);
    moved = c_->machineSteps.on(machine("hostC"));
    EXPECT_EQ(one->display_ref(), one0 + 1) << "assigning lets the old steps go";
    EXPECT_EQ(two->display_ref(), two0 + 2);
  }
  EXPECT_EQ(one->display_ref(), one0);
  EXPECT_EQ(two->display_ref(), two0);
  EXPECT_TRUE(c_->machineSteps.on(machine("hostA")).empty());
}

TEST_F(CmMachineStepsTest, AMachineGoingDownFindsItsStepsThroughTheIndex) {
  upMachine("hostA", 0);
  cmMachine* b = upMachine("hostB", 61);
  cmMachine* c = upMachine("hostC", 0);
  step(1, STATE_RUNNING, {b});
  step(2, STATE_RUNNING, {c});
  step(3, STATE_RUNNING, {b, c});
  pass();
  expectAgrees("after the pass that takes hostB down", {"hostA.1.0", "hostA.3.0"});
  pass();
  ASSERT_EQ(orders_.size(), 2u) << log();
  EXPECT_EQ(orders_[0].step, "hostA.1.0");
  EXPECT_EQ(orders_[0].names, (std::vector<std::string>{"hostB"}));
  EXPECT_EQ(orders_[1].step, "hostA.3.0");
  EXPECT_EQ(orders_[1].names, (std::vector<std::string>{"hostB"}));
}

}  // namespace

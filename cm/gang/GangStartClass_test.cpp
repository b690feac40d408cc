// The gang START_CLASS checks of a machine: a class's rules against the copies of the named
// class running there, the "allclasses" form against the machine's running tasks, the rule
// the cluster implies for every step, the excesses noted in the machine's start-expression
// list, the classes a preemption plan will free, and the filter that keeps, after such a plan,
// only machines whose excess the plan frees.
#include "cm/gang/GangStartClass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "qvapi/config/ClassRules.h"

namespace {

class GangStartClassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_ = new cmMachine();
    machine_->get_ref("test");
    machine_->setName("m1");
    checks_.impliedRule = [this]() -> const StartRule* { return implied_.names.empty() ? nullptr : &implied_; };
    checks_.runningSteps = [this](cmMachine*) {
      for (cmStep* s : running_) s->get_ref("test");
      return running_;
    };
    step_ = new cmStep();
    step_->get_ref("test");
    step_->stepVars().jobClass = "classA";
    step_->class_rec = &classA_;
  }
  void TearDown() override {
    step_->class_rec = nullptr;
    step_->rel_ref("test");
    for (cmStep* s : running_) s->rel_ref("test");
    machine_->rel_ref("test");
  }
  void runClass(const char* name, int used) {
    RunClassRec rc;
    rc.name = name;
    rc.max = 8;
    rc.used = used;
    machine_->run_classes.push_back(rc);
  }
  void rule(std::vector<std::pair<const char*, int>> entries) {
    delete classA_.start_rules;
    classA_.start_rules = new StartClassRec();
    for (auto& e : entries) {
      classA_.start_rules->names.push_back(e.first);
      classA_.start_rules->classes.push_back(nullptr);
      classA_.start_rules->counts.push_back(e.second);
    }
  }
  cmStep* running(const char* cls) {
    auto* s = new cmStep();
    s->get_ref("test");
    s->stepVars().jobClass = cls;
    running_.push_back(s);
    return s;
  }
  // The noted excess of a class, -1 when not noted.
  int excess(const char* cls) {
    int count = -1, run = -1;
    if (machine_->GetStartExprCount(cls, &count, &run, 0, 1) != 0) return -1;
    EXPECT_EQ(run, 0);
    return count;
  }

  cmMachine* machine_ = nullptr;
  cmStep* step_ = nullptr;
  ClassRec classA_{"classA"};
  StartRule implied_;
  std::vector<cmStep*> running_;
  GangStartClass checks_;
};

TEST_F(GangStartClassTest, ClassRulesAgainstTheCopiesRunning) {
  struct Case {
    const char* name;
    int limit;
    int copies;  // -1: no run-class record of classB on the machine
    int want;
    int wantExcess;
  };
  const std::vector<Case> cases = {
      {"at the limit", 2, 2, 0, 1},
      {"limit 0: the excess is every copy", 0, 2, 0, 2},
      {"over the limit", 2, 5, 0, 4},
      {"below the limit", 3, 2, 1, -1},
      {"no record of the class: passes", 2, -1, 1, -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    machine_->run_classes.clear();
    machine_->start_expr_classes.clear();
    machine_->start_expr_counts.clear();
    machine_->start_expr_running.clear();
    if (k.copies >= 0) runClass("classB", k.copies);
    rule({{"classB", k.limit}});
    EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), k.want);
    EXPECT_EQ(excess("classB"), k.wantExcess);
  }
}

TEST_F(GangStartClassTest, EveryRuleIsCheckedAndANotedExcessIsReplaced) {
  runClass("classB", 1);
  runClass("classC", 3);
  rule({{"classB", 1}, {"classC", 9}, {"classC", 2}});
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 0);
  EXPECT_EQ(excess("classB"), 1);
  EXPECT_EQ(excess("classC"), 2);
  EXPECT_EQ(machine_->start_expr_classes.size(), 2u);
  machine_->run_classes[1].used = 5;
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 0);
  EXPECT_EQ(excess("classC"), 4);
  EXPECT_EQ(machine_->start_expr_classes.size(), 2u);
}

TEST_F(GangStartClassTest, AllClassesCountsTheMachinesTasks) {
  runClass("classB", 4);
  runClass("classC", 1);
  running("classB");
  running("classC");
  machine_->tasks_running = 4;
  rule({{"allclasses", 4}});
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 0);
  EXPECT_EQ(excess("classB"), 1);  // 4 copies against 4
  EXPECT_EQ(excess("classC"), -1);
  machine_->tasks_running = 3;
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 1);
  // Nothing running: passes whatever the count says.
  for (cmStep* s : running_) s->rel_ref("test");
  running_.clear();
  machine_->tasks_running = 9;
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 1);
}

TEST_F(GangStartClassTest, TheImpliedRuleAppliesToStepsWithoutRules) {
  runClass("classB", 2);
  running("classB");
  machine_->tasks_running = 2;
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 1);  // no rules at all
  implied_.names = {"allclasses"};
  implied_.counts = {2};
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 0);
  EXPECT_EQ(excess("classB"), 1);
  implied_.counts = {3};
  EXPECT_EQ(checks_.IsMachineCandidate(machine_, step_), 1);
}

TEST_F(GangStartClassTest, PreemptableClasses) {
  EXPECT_EQ(checks_.ChkPreemptableList("classB"), 1);
  EXPECT_EQ(checks_.ChkPreemptableList("allclasses"), 1);  // an empty list frees nothing
  checks_.preemptedClasses = {"classC", "classB"};
  EXPECT_EQ(checks_.ChkPreemptableList("classB"), 0);
  EXPECT_EQ(checks_.ChkPreemptableList("classD"), 1);
  EXPECT_EQ(checks_.ChkPreemptableList("allclasses"), 0);
}

// After a preemption plan: a machine over a START_CLASS rule stays only when the class over
// the limit is one the plan preempts; the plan's classes are forgotten afterwards, unless the
// step's class has no rules at all.
TEST_F(GangStartClassTest, TheFilterAfterAPreemptionPlanKeepsMachinesWhoseExcessIsPreempted) {
  struct Case {
    const char* name;
    bool rules;  // the step's class has the rule (classB, limit)
    int limit;
    int copies;                     // of classB on the machine; -1: no record of it
    std::vector<std::string> plan;  // the classes the plan preempts
    bool stays;
    size_t planAfter;
  };
  const std::vector<Case> cases = {
      {"3 copies over 1, classB preempted: stays", true, 1, 3, {"classB"}, true, 0},
      {"3 copies over 1, classB not preempted: dropped", true, 1, 3, {}, false, 0},
      {"3 copies over 1, another class preempted: dropped", true, 1, 3, {"classC"}, false, 0},
      {"copies equal to the limit are not over it", true, 3, 3, {}, true, 0},
      {"no record of classB: stays", true, 1, -1, {"classC"}, true, 0},
      {"no rules: nothing changes, the plan is kept", false, 1, 3, {"classB", "classC"}, true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    machine_->run_classes.clear();
    if (k.copies >= 0) runClass("classB", k.copies);
    delete classA_.start_rules;
    classA_.start_rules = nullptr;
    if (k.rules) rule({{"classB", k.limit}});
    // The step has two node requirements; the machine is a candidate of both.
    step_->nodes.append(new Node());
    step_->nodes.append(new Node());
    GangAccumulator acc(2);
    acc.node[0].run_list = {machine_};
    acc.node[1].run_list = {machine_};
    checks_.preemptedClasses.clear();
    for (const std::string& c : k.plan) checks_.preemptedClasses.push_back(c.c_str());
    checks_.TestStartExprRules(step_, &acc);
    for (int n = 0; n < 2; n++) EXPECT_EQ(acc.node[n].run_list.size(), k.stays ? 1u : 0u) << "node " << n;
    EXPECT_EQ(checks_.preemptedClasses.size(), k.planAfter);
    step_->nodes.clear();
  }
}

// Only the first nodes given are filtered, and a machine is judged in each of them.
TEST_F(GangStartClassTest, ARuleIsAppliedToTheFirstNodesOnly) {
  runClass("classB", 2);
  GangAccumulator acc(2);
  acc.node[0].run_list = {machine_};
  acc.node[1].run_list = {machine_};
  checks_.ChkMachineStartExpr(&acc, "classB", 1, 1);
  EXPECT_TRUE(acc.node[0].run_list.empty());
  EXPECT_EQ(acc.node[1].run_list.size(), 1u);
}

}  // namespace

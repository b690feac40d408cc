// The task instances the schedd's job query answer shows of a step, in-process: one per task on
// each machine of the step's machine list with the windows recorded there and the CPUs the
// negotiator chose for it, carried by the answer (route 0x2100001f) and by nothing the schedd
// stores or sends on.
#include <gtest/gtest.h>

#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/ModelTestUtil.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/ScheddQuery.h"

namespace {

constexpr unsigned kAnswer = routeWord(kOriginSchedd, kOriginCommand, tx::QueryJobs);
constexpr unsigned kStore = 0x26000000u;
constexpr unsigned kDispatch =
    routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart);  // the negotiator's JobStart to the schedd

// A running parallel step on ex1 and ex2, one task each, the negotiator's windows 5 and 9.
class ScheddQueryInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    QvAdapter::registerRouting();
    CpuUsage::registerRouting();
    step_.type = Step::PARALLEL;
    step_.setState(STATE_RUNNING);
    const char* machines[] = {"ex1", "ex2"};
    node_ = new Node();
    node_->initiatorCount = 1;
    for (int m = 0; m < 2; m++) {
      Status* st = step_.addMachineStatus(machines[m]);
      QvWindowUsage w;
      w.adapter = "sn0";
      w.protocol = "MPI";
      w.tasks = 1;
      w.windows = {m == 0 ? 5 : 9};
      addWindowUsage(*st, w);
      node_->addMachine(machines[m]);
    }
    task_ = new Task();
    task_->numInstances = 2;
    node_->tasks.append(task_);
    step_.nodes.append(node_);
  }

  Step step_;
  Node* node_ = nullptr;
  Task* task_ = nullptr;
};

TEST_F(ScheddQueryInstances, EachMachineOfTheListShowsItsTaskWithItsWindow) {
  ASSERT_EQ(show_query_instances(step_), 2);
  ASSERT_EQ(task_->queryInstances.count(), 2);
  for (int k = 0; k < 2; k++) {
    SCOPED_TRACE(k);
    TaskInstance* ti = task_->queryInstances.at(k);
    EXPECT_EQ(ti->taskId, k);
    EXPECT_EQ(ti->machine, k == 0 ? "ex1" : "ex2");
    EXPECT_EQ(ti->state(), TaskInstance::RUNNING);
    EXPECT_EQ(ti->cpuUsage.get(), nullptr) << "the negotiator chose no CPUs";
    ASSERT_EQ(ti->adapterUsages.count(), 1);
    auto* u = dynamic_cast<QvAdapterUsage*>(ti->adapterUsages.at(0));
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->adapterName, "sn0");
    EXPECT_EQ(u->ipMode, 0);
    EXPECT_EQ(u->windowIds, std::vector<int>{k == 0 ? 5 : 9});
    auto* a = dynamic_cast<QvAdapter*>(ti->adapters.at(0));
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->isA(QV_ADAPTER_SWITCH));
  }
  EXPECT_EQ(node_->machineUsage("ex2")->adapterUsages.count(), 1);
  // Asked again, the step shows the same and no more.
  EXPECT_EQ(show_query_instances(step_), 2);
  EXPECT_EQ(task_->queryInstances.count(), 2);

  Step* answered = model_test::roundTrip(step_, kAnswer);
  ASSERT_NE(answered, nullptr);
  Task* t = answered->nodes.at(0)->tasks.at(0);
  ASSERT_EQ(t->instances.count(), 2);
  EXPECT_EQ(t->instances.at(1)->machine, "ex2");
  EXPECT_EQ(t->instances.at(1)->adapters.count(), 1);
  answered->rel_ref("roundTrip");
  Step* stored = model_test::roundTrip(step_, kStore);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->nodes.at(0)->tasks.at(0)->instances.count(), 0);
  EXPECT_EQ(stored->nodes.at(0)->machineUsage("ex1")->adapters.count(), 0);
  stored->rel_ref("roundTrip");
}

TEST_F(ScheddQueryInstances, AStepWithoutMachinesOrWithItsOwnInstancesShowsNoneMade) {
  Step idle;
  idle.type = Step::PARALLEL;
  Node* n = new Node();
  n->tasks.append(new Task());
  idle.nodes.append(n);
  EXPECT_EQ(show_query_instances(idle), 0);
  EXPECT_EQ(n->tasks.at(0)->queryInstances.count(), 0);

  // Once the step's tasks hold instances of their own, what an earlier answer showed is gone.
  ASSERT_EQ(show_query_instances(step_), 2);
  auto* own = new TaskInstance();
  own->machine = "ex1";
  task_->instances.append(own);
  EXPECT_EQ(show_query_instances(step_), 0);
  EXPECT_EQ(task_->queryInstances.count(), 0);
  EXPECT_EQ(node_->machineUsage("ex1")->adapterUsages.count(), 0);
  EXPECT_EQ(task_->instances.count(), 1);
}

// The CPUs the negotiator chose travel to the schedd in the dispatched step's machine usages;
// the schedd's answer shows each instance with its own set and each machine with its sets.
TEST_F(ScheddQueryInstances, EachInstanceShowsTheCpusTheDispatchedStepCarries) {
  struct Case {
    const char* name;
    std::vector<int> ex1Cpus, ex1Counts, ex2Cpus, ex2Counts;
    const char* ex1Shown;  // the instance's CPU text, "" for none
    const char* ex2Shown;
  };
  const Case cases[] = {
      {"a set on each machine", {2, 3}, {2}, {5}, {1}, "2-3", "5"},
      {"one machine without a choice", {}, {}, {0, 7}, {2}, "", "0,7"},
      {"counts that do not add up bind nothing", {2, 3}, {3}, {5}, {1}, "", "5"},
      {"no choice at all", {}, {}, {}, {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeMachineUsage* u1 = node_->machineUsage("ex1");
    NodeMachineUsage* u2 = node_->machineUsage("ex2");
    u1->cpus = c.ex1Cpus;
    u1->cpuCounts = c.ex1Counts;
    u2->cpus = c.ex2Cpus;
    u2->cpuCounts = c.ex2Counts;
    Step* received = model_test::roundTrip(step_, kDispatch);
    ASSERT_NE(received, nullptr);
    ASSERT_EQ(show_query_instances(*received), 2);
    Task* t = received->nodes.at(0)->tasks.at(0);
    ASSERT_EQ(t->queryInstances.count(), 2);
    const char* shown[] = {c.ex1Shown, c.ex2Shown};
    const char* machines[] = {"ex1", "ex2"};
    for (int k = 0; k < 2; k++) {
      SCOPED_TRACE(machines[k]);
      TaskInstance* ti = t->queryInstances.at(k);
      EXPECT_EQ(ti->machine, machines[k]);
      auto* cpu = dynamic_cast<CpuUsage*>(ti->cpuUsage.get());
      NodeMachineUsage* u = received->nodes.at(0)->machineUsage(machines[k]);
      ASSERT_NE(u, nullptr);
      if (shown[k][0] == '\0') {
        EXPECT_EQ(cpu, nullptr);
        EXPECT_EQ(u->cpuUsages.count(), 0);
        continue;
      }
      ASSERT_NE(cpu, nullptr);
      EXPECT_EQ(string(*cpu), shown[k]);
      ASSERT_EQ(u->cpuUsages.count(), 1);
      EXPECT_EQ(string(*dynamic_cast<CpuUsage*>(u->cpuUsages.at(0))), shown[k]);
    }
    // The answer carries them to the command; the schedd's stored form never does.
    Step* answered = model_test::roundTrip(*received, kAnswer);
    ASSERT_NE(answered, nullptr);
    for (int k = 0; k < 2; k++) {
      TaskInstance* ti = answered->nodes.at(0)->tasks.at(0)->instances.at(k);
      auto* cpu = dynamic_cast<CpuUsage*>(ti->cpuUsage.get());
      EXPECT_EQ(cpu != nullptr ? string(*cpu) : string(), string(shown[k])) << machines[k];
    }
    answered->rel_ref("roundTrip");
    Step* stored = model_test::roundTrip(*received, kStore);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->nodes.at(0)->machineUsage("ex2")->cpuUsages.count(), 0);
    stored->rel_ref("roundTrip");
    received->rel_ref("roundTrip");
  }
}

// A choice naming a number that is not a CPU shows no CPUs for that instance, and the others
// keep theirs.
TEST_F(ScheddQueryInstances, ACpuNumberOutOfRangeShowsNoSetForItsInstance) {
  const std::vector<int> bad[] = {{-1}, {CpuManager::kMaxCpus}, {1, CpuManager::kMaxCpus + 5}};
  for (const std::vector<int>& b : bad) {
    SCOPED_TRACE(b.back());
    NodeMachineUsage* u1 = node_->machineUsage("ex1");
    u1->cpus = b;
    u1->cpuCounts = {static_cast<int>(b.size())};
    node_->machineUsage("ex2")->setInstanceCpus({{4}});
    ASSERT_EQ(show_query_instances(step_), 2);
    EXPECT_EQ(task_->queryInstances.at(0)->cpuUsage.get(), nullptr);
    EXPECT_EQ(node_->machineUsage("ex1")->cpuUsages.count(), 0);
    auto* cpu = dynamic_cast<CpuUsage*>(task_->queryInstances.at(1)->cpuUsage.get());
    ASSERT_NE(cpu, nullptr);
    EXPECT_EQ(string(*cpu), "4");
  }
}

}  // namespace

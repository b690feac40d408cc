// The resource inventories a cycle logs, in process: a machine's adapters (the long form for a
// switch adapter) and consumable resources (avail 0 when more is used than the total, the
// schedule-by mark), the cluster's floating resources and classes; with the categories off,
// not a line and not a lock.
#include "cm/core/testing/CmTestCluster.h"

#include <string>

#include "cm/core/Scheduler.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

class SchedulerInventory : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return flags_; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = BACKFILL\nSCHEDULE_BY_RESOURCES = ConsumableMemory\n"
           "FLOATING_RESOURCES = Licenses(3)\n";
  }
  std::string adminFile() const override {
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = No_Class(2)\n  resources = ConsumableMemory(1024) ConsumableCpus(4)\n"
           "hostC: type = machine\n  class = No_Class(1)\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    reportIdleStartd("hostB", 2);
    reportIdleStartd("hostC", 1);
    b_ = machine("hostB");
    auto* sn0 = new QvSwitchAdapter("sn0", "switch");
    sn0->windowIds().setWindows({0, 1, 2});
    sn0->setWindowMemory(100, 1000);
    b_->addAdapter(sn0);  // the machine's list holds the only reference
    b_->addAdapter(new QvAdapter("eth0", "ethernet"));
  }
  std::string inventory() {
    const size_t mark = log().size();
    c_->lockQueues("test");
    Scheduler::printResourceInventory(true);
    c_->unlockQueues("test");
    return log().substr(mark);
  }
  std::string flags_ = "D_FULLDEBUG D_NEGOTIATE D_LOCKING";
  cmMachine* b_ = nullptr;
};

TEST_F(SchedulerInventory, EachMachineThenTheCluster) {
  // More memory in use than the machine has (its total was lowered under a running step).
  b_->getResource("ConsumableMemory", 0)->consume(2048, "hostA.7.0");
  // A class the negotiator has a record of is listed, once.
  c_->lockQueues("test");
  const bool classMade = c_->do_get_class("No_Class") != nullptr;
  c_->unlockQueues("test");
  ASSERT_TRUE(classMade);
  const std::string text = inventory();
  EXPECT_EQ(text.find("Class (No_Class)"), text.rfind("Class (No_Class)")) << text;
  const char* const lines[] = {
      "adapter list size is 2\n",
      "adapter_name sn0, type switch, use count=0, x=0, isCurrent=1, windows = 3, memory = 1000.\n",
      "adapter_name eth0, type ethernet, use count=0, x=0, isCurrent=1\n",
      "CONS| Consumable Resource inventory for machine hostB: \n",
      "CONS| \tConsumableMemory:  avail=0, total=1024  \n",
      "CONS| hostA.7.0=2048",
      "CONS| \tConsumableCpus:  avail=4, total=4 (NOT scheduling by)\n",
      "CONS| Consumable Resource inventory for machine hostB completed\n",
      "CONS| Consumable Resource inventory for machine hostC: \n",
      "CONS| Consumable Resource inventory for cluster:\n",
      "CONS| \tLicenses:  avail=3, total=3 (NOT scheduling by)\n",
      "CONS| Consumable Resource inventory for cluster completed\n",
      "Resource inventory: \n",
      "\t\tClass (No_Class):  # of node(s) ",
  };
  size_t at = 0;
  for (const char* line : lines) {
    const size_t found = text.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    if (found != std::string::npos) at = found;
  }
  // hostC has no adapters: no adapter lines for it at all, so the size line is hostB's alone.
  EXPECT_EQ(text.find("adapter list size"), text.rfind("adapter list size")) << text;
  // Nothing in use on hostC: no usage line between its header and its end.
  const size_t c0 = text.find("inventory for machine hostC: ");
  const size_t c1 = text.find("inventory for machine hostC completed");
  ASSERT_NE(c0, std::string::npos);
  ASSERT_NE(c1, std::string::npos);
  EXPECT_FALSE(has(text.substr(c0, c1 - c0), "=")) << text;
  // Only read: the memory is as it was.
  EXPECT_EQ(b_->getResource("ConsumableMemory", 0)->usedNow(0), 2048u);
}

// The cluster's lines count the floating licences the steps on the machines hold.
TEST_F(SchedulerInventory, TheClusterLinesCountTheLicencesTheRunningStepsHold) {
  step(7, STATE_RUNNING, {b_}, [](cmJob*, cmStep* s) {
    auto* n = new Node();
    n->minInstances = n->maxInstances = 1;
    n->initiatorCount = 2;
    n->addMachine("hostB");
    auto* t = new Task();
    t->addResourceReq("Licenses", 1);
    n->tasks.append(t);
    s->nodes.append(n);
  });
  const std::string text = inventory();
  EXPECT_TRUE(has(text, "CONS| \tLicenses:  avail=1, total=3 (NOT scheduling by)\n")) << text;
  EXPECT_TRUE(has(text, "CONS| hostA.7.0=2")) << text;
}

// The backfill cycle starts with the full inventory, before it looks at any step.
TEST_F(SchedulerInventory, TheBackfillCycleStartsWithTheFullInventory) {
  const size_t mark = log().size();
  c_->scheduler()->do_dispatching();
  const std::string text = log().substr(mark);
  const size_t adapters = text.find("adapter_name sn0, type switch");
  const size_t cluster = text.find("CONS| Consumable Resource inventory for cluster completed\n");
  const size_t classes = text.find("Resource inventory: \n");
  ASSERT_NE(adapters, std::string::npos) << text;
  ASSERT_NE(cluster, std::string::npos) << text;
  ASSERT_NE(classes, std::string::npos) << text;
  EXPECT_LT(adapters, cluster);
  EXPECT_LT(cluster, classes);
  EXPECT_EQ(text.find("CONS| Consumable Resource inventory for machine hostB: "),
            text.rfind("CONS| Consumable Resource inventory for machine hostB: "))
      << "one inventory per cycle\n"
      << text;
}

class SchedulerInventoryOff : public SchedulerInventory {
 protected:
  void SetUp() override {
    flags_ = "D_LOCKING";
    SchedulerInventory::SetUp();
  }
};

TEST_F(SchedulerInventoryOff, WithTheCategoriesOffNothingIsLoggedOrLocked) {
  EXPECT_FALSE(Scheduler::inventoryEnabled());
  const std::string text = inventory();
  EXPECT_FALSE(has(text, "CONS|")) << text;
  EXPECT_FALSE(has(text, "adapter")) << text;
  EXPECT_FALSE(has(text, "Resource inventory")) << text;
  // The machines' locks are traced under D_LOCKING: none was taken for the inventory.
  EXPECT_FALSE(has(text, "printResourceInventory")) << text;
  // The test's own queue lock is there: the trace is on.
  EXPECT_TRUE(has(text, "LOCK")) << text;
}

}  // namespace

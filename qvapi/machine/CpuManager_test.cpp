/*
 * Checks CPU counting and placement, the bookkeeping of used sets, the allocator hook and the
 * module counts of McmManager. Sets are compared through their text form, such as "0-3", which
 * keeps the expected values readable. The tests steer the window by writing to the shared
 * ResourceAmountTime, and the allocator test swaps a process-wide hook, so each of these has to be
 * put back for the tests that follow.
 */
#include "qvapi/machine/CpuManager.h"

#include <gtest/gtest.h>

#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/QvMachine.h"

namespace {

BitArray cpus(std::initializer_list<int> ids) {
  BitArray b;
  for (int i : ids) b.set(i);
  return b;
}

std::vector<std::string> texts(const std::vector<CpuUsage*>& us) {
  std::vector<std::string> out;
  for (CpuUsage* u : us) out.push_back(string(*u).c_str());
  return out;
}

// Drops the reference that check_usage took on each usage, then empties the list so that no stale
// pointers remain.
void release(std::vector<CpuUsage*>& us) {
  for (CpuUsage* u : us) u->rel_ref("test");
  us.clear();
}

class CpuManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The time state is shared by the whole process, so it is reset before and after each test of
    // this fixture.
    ResourceAmountTime::reset();
    string error;
    ASSERT_EQ(machine_.setResourceStatement("ConsumableCpus(8)", error), 1);
    mgr_.setMachine(&machine_);
    mgr_.setAvailableCpus(8);
    // CPUs 0 and 1 in use now and in space 0.
    CpuUsage used(cpus({0, 1}));
    mgr_.decreaseRealResources(used);
  }
  void TearDown() override { ResourceAmountTime::reset(); }
  QvMachine machine_{"m1"};
  CpuManager mgr_;
};

// One call of check_usage and its expected result. The wanted count is not a column: the loop
// passes 4 for each case.
struct UsageCase {
  const char* what;
  int space;  // current virtual space (space 1 holds the same used set)
  int needed;
  bool masked;  // mask = all 8 CPUs
  bool consumable;
  int when;
  int cpusPerTask;
  int expect;
  std::vector<std::string> usages;
};

TEST_F(CpuManagerTest, CheckUsageTable) {
  const std::string all = "0-7";
  // CPUs 0 and 1 are used, so 6 are free and 2 per task gives 3. Needing 4 turns that 3 into 0,
  // unless a mask is given, when the 3 is kept but no usage is made. Listing ignores the used
  // CPUs, so 8 / 2 = 4.
  const UsageCase cases[] = {
      {"placing now", 0, 2, false, true, 0, 2, 3, {"2-3", "4-5", "6-7"}},
      {"space 1 counts only", 1, 2, false, true, 0, 2, 3, {}},
      {"short of needed", 0, 4, false, true, 0, 2, 0, {}},
      {"short of needed with a mask", 0, 4, true, true, 0, 2, 3, {}},
      {"listing with 0 per task", 0, 1, false, true, 1, 0, 4, {}},
      {"listing counts the set alone", 0, 1, false, true, 1, 2, 4, {}},
      {"not consumable", 0, 1, false, false, 0, 2, 4, {all, all, all, all}},
      {"a gang moment", 0, 1, false, true, 3, 2, 0, {}},
  };
  for (const UsageCase& c : cases) {
    SCOPED_TRACE(c.what);
    string error;
    // A statement that names only memory turns consumable CPUs off, which leads check_usage into
    // the branch that hands out the whole set.
    machine_.setResourceStatement(c.consumable ? "ConsumableCpus(8)" : "ConsumableMemory(8)", error);
    ResourceAmountTime& t = ResourceAmountTime::get();
    t.numberVirtualSpaces = 2;
    mgr_.initializeVirtualResources(1);  // space 1 = space 0
    // Current and last space are set to the same number, so the window is that single space. Being
    // in space 1 is what stops usages from being made.
    t.currentVirtualSpace = c.space;
    t.lastInterferingVirtualSpace = c.space;
    BitArray mask = cpus({0, 1, 2, 3, 4, 5, 6, 7});
    std::vector<CpuUsage*> made;
    EXPECT_EQ(mgr_.check_usage(c.cpusPerTask, c.needed, 4, made, c.masked ? &mask : nullptr, c.when), c.expect);
    EXPECT_EQ(texts(made), c.usages);
    release(made);
    t.currentVirtualSpace = 0;
    t.lastInterferingVirtualSpace = 0;
  }
}

TEST_F(CpuManagerTest, BitArraysFollowTheResourceFamily) {
  EXPECT_EQ(std::string(string(mgr_.availCpusBArray()).c_str()), "0-7");
  EXPECT_EQ(std::string(string(mgr_.usedCpusBArray().real()).c_str()), "0-1");
  CpuUsage u(cpus({4, 5}));
  // Takes CPU 1 out of the {0, 1} claimed in SetUp, which leaves {0}.
  mgr_.increaseRealResources(CpuUsage(cpus({1})));
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0");

  mgr_.initializeRequirementsOnResources();
  mgr_.increaseRequirementsOnResources(u);
  mgr_.increaseRequirementsOnResources(CpuUsage(cpus({0})));
  // CPU 0 is used, required and in the usage, so the test fails. Once 0 leaves the requirement,
  // {4, 5} has nothing in common with {0, 6} and it passes, although CPU 0 is still in use.
  EXPECT_FALSE(mgr_.test_schedule_with_requirements(CpuUsage(cpus({0, 6}))));
  mgr_.decreaseRequirementsOnResources(CpuUsage(cpus({0})));
  EXPECT_TRUE(mgr_.test_schedule_with_requirements(CpuUsage(cpus({0, 6}))));

  // The used set is a use amount: increase (a release) takes the requirement's CPUs out of
  // the window, decrease (the claim) puts them back; the real set keeps them.
  mgr_.decreaseRealResources(u);
  EXPECT_EQ(mgr_.usedCpusBArray().connotation(), AMOUNT_USED);
  // The window holds {0, 4, 5} and the requirement is {4, 5}, so the release leaves {0} and the
  // claim after it restores {0, 4, 5}.
  mgr_.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0");
  mgr_.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0,4-5");
  EXPECT_EQ(std::string(string(mgr_.usedCpusBArray().real()).c_str()), "0,4-5");

  // With the flag clear: increase adds the requirement CPUs to the window, decrease takes
  // them out again, also those the window held before.
  ResourceAmountEnh<BitArray> clear(AMOUNT_AVAILABLE);
  // Real set, space 0 and requirement are carried over so that only the connotation differs from
  // the steps above. Space 0 is enough, because the window is that space alone.
  clear.setReal(mgr_.usedCpusBArray().real());
  clear.space(0) = mgr_.usedCpusBArray().spaceValue(0);
  clear.setRequirement(mgr_.usedCpusBArray().requirement());
  mgr_.usedCpusBArray() = clear;
  // Adding {4, 5} to {0, 4, 5} changes nothing, yet the decrease then removes both, so the pair
  // ends at {0} and not where it began.
  mgr_.increaseVirtualResourcesByRequirements();
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0,4-5");
  mgr_.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0");
  EXPECT_EQ(std::string(string(mgr_.usedCpusBArray().real()).c_str()), "0,4-5");
  EXPECT_EQ(mgr_.evaluate(), 0);
  EXPECT_EQ(mgr_.getCpuDeviceName(), "");
}

// A CPU is free over a window only when no space of it uses it.
TEST_F(CpuManagerTest, TheWindowUsesEveryCpuAnyOfItsSpacesUses) {
  ResourceAmountTime& t = ResourceAmountTime::get();
  t.numberVirtualSpaces = 2;
  mgr_.initializeVirtualResources(1);
  // Space 1 already holds {0, 1} as a copy of space 0, so with 2 and 3 added the union over both
  // spaces is 0-3.
  mgr_.usedCpusBArray().space(1) |= cpus({2, 3});
  t.lastInterferingVirtualSpace = 1;
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0-3");
  std::vector<CpuUsage*> made;
  // CPUs 4 to 7 are free in both spaces, so 4 / 2 = 2 instances fit. The current space is still 0,
  // so they are placed as well.
  EXPECT_EQ(mgr_.check_usage(2, 1, 4, made, nullptr, 0), 2);
  EXPECT_EQ(texts(made), (std::vector<std::string>{"4-5", "6-7"}));
  release(made);
  t.lastInterferingVirtualSpace = 0;
  EXPECT_EQ(std::string(string(mgr_.usedOverWindow()).c_str()), "0-1");
}

TEST(CpuManagerAlloc, RegisteredClassIsMade) {
  struct Mine : CpuManager {
    int evaluate() override { return 7; }
  };
  // A lambda without captures converts to the plain function pointer that AllocFn requires.
  CpuManager::AllocFn old = CpuManager::registerAlloc([]() -> CpuManager* { return new Mine(); });
  CpuManager* m = CpuManager::allocate();
  EXPECT_EQ(m->evaluate(), 7);
  delete m;
  // Puts the earlier hook back; otherwise later allocations in this process would still make the
  // local class.
  CpuManager::registerAlloc(old);
  m = CpuManager::allocate();
  EXPECT_EQ(m->evaluate(), 0);
  delete m;
}

TEST(McmManager, BookingsGoToTheUsagesModule) {
  ResourceAmountTime::reset();
  ResourceAmountTime& t = ResourceAmountTime::get();
  t.numberVirtualSpaces = 2;
  McmManager mgr;
  // Adds module 1 before module 0, so the lookups below have to go by id and not by position.
  for (int id : {1, 0}) {
    QvMcm* m = QvMcm::allocate();
    m->setMcmId(id);
    m->setCpus(id == 0 ? cpus({0, 1}) : cpus({2, 3}));
    mgr.addMcm(m);
  }
  EXPECT_EQ(mgr.getMCM(5), nullptr);
  EXPECT_TRUE(*mgr.getMCM(0) < *mgr.getMCM(1));
  // Id 9 belongs to no module and adds nothing to the union of {0, 1} and {2, 3}.
  EXPECT_EQ(std::string(string(mgr.mcmsCpuArray({0, 1, 9}, 4)).c_str()), "0-3");
  EXPECT_EQ(mgr.getDeviceMcmId("sn0"), -1);
  EXPECT_EQ(mgr.getDevicePhysicalMcmId("sn0"), -1);

  CpuUsage onOne(cpus({2}));
  // The end of the range is exclusive, so this names module 1 only.
  onOne.addMcmIds(1, 2);
  // Window = space 0: the real count and space 0 rise, space 1 keeps its count.
  mgr.decreaseRealResources(onOne);
  QvMcm* one = mgr.getMCM(1);
  EXPECT_EQ(one->tasksRunning().real(), 1);
  EXPECT_EQ(one->tasksRunning().valueAt(0), 1);
  EXPECT_EQ(one->tasksRunning().valueAt(1), 0);
  EXPECT_EQ(mgr.getMCM(0)->tasksRunning().real(), 0);
  // CPU 0 belongs to module 0, but the usage carries no module ids. Bookings follow the ids, not
  // the CPUs, so the count stays 0.
  CpuUsage nowhere(cpus({0}));
  mgr.decreaseRealResources(nowhere);  // names no module: nothing changes
  EXPECT_EQ(mgr.getMCM(0)->tasksRunning().real(), 0);

  mgr.initializeRequirementsOnResources();
  mgr.increaseRequirementsOnResources(onOne);
  mgr.increaseRequirementsOnResources(onOne);
  mgr.increaseVirtualResourcesByRequirements();
  // The usage was required twice, so the window goes from 1 to 1 - 2 = -1: the count may drop
  // below zero and is not clamped. The claim then adds 2 and returns it to 1.
  EXPECT_EQ(one->tasksOverWindow(), -1);
  mgr.decreaseVirtualResourcesByRequirements();
  EXPECT_EQ(one->tasksOverWindow(), 1);
  mgr.increaseRealResources(onOne);
  EXPECT_EQ(one->tasksRunning().real(), 0);
  ResourceAmountTime::reset();
}

}  // namespace

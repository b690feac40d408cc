// The startd's switch check before each report: an adapter whose windows on the switch change
// marks the adapter list for the report; an unchanged one, or one whose status cannot be read,
// marks nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "qvapi/platform/SwitchStandIn.h"
#include "qvapi/config/QvCluster.h"
#include "startd/StartdMachine.h"
#include "startd/StartdSwitchTables.h"

namespace {

constexpr int kAdapterList = QVM_ADAPTER_LIST;

class StartdSwitchStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/qv_switch_status.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    dir_ = t;
    driver_ = std::make_unique<SwitchStandIn>(string(dir_.c_str()));
    SwitchTableDriver::install(driver_.get());
    auto* a = new QvSwitchAdapter("sn0", "qvswitch");
    a->windowIds().setWindows({3, 4});
    sn0_ = a;
    m_.addAdapter(a);
    // An adapter that is no switch adapter is not asked.
    m_.addAdapter(new QvAdapter("en0", "ethernet"));
  }
  void TearDown() override {
    SwitchTableDriver::install(nullptr);
    std::string rm = "rm -rf " + dir_;
    EXPECT_EQ(system(rm.c_str()), 0);
  }
  // Whether one check marked the adapter list.
  bool marks() {
    m_.resetChangebits();
    m_.evaluateSwitch();
    return m_.isChanged(kAdapterList) != 0;
  }
  void hold(int w) { std::ofstream(dir_ + "/sn0." + std::to_string(w)) << "ex1.1.0\n"; }
  void freeWindow(int w) { unlink((dir_ + "/sn0." + std::to_string(w)).c_str()); }

  std::string dir_;
  std::unique_ptr<SwitchStandIn> driver_;
  StartdMachine m_;
  QvSwitchAdapter* sn0_ = nullptr;
};

TEST_F(StartdSwitchStatus, AChangeOnTheSwitchMarksTheAdapterListOnce) {
  EXPECT_TRUE(marks()) << "the first check finds the windows available";
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{3, 4}));
  EXPECT_FALSE(marks()) << "nothing changed";
  hold(3);
  EXPECT_TRUE(marks());
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{4}));
  EXPECT_FALSE(marks());
  // A bad window is not available, whether or not the switch holds it.
  sn0_->failWindows({4});
  EXPECT_TRUE(marks());
  EXPECT_TRUE(sn0_->availableWindows().empty());
  // A window added to the adapter is available once the switch is asked.
  sn0_->windowIds().setWindows({3, 4, 5});
  EXPECT_TRUE(marks());
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{5}));
  hold(5);
  freeWindow(3);
  EXPECT_TRUE(marks()) << "the same count of other windows is a change";
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{3}));
  freeWindow(5);
  sn0_->resetBadWindows();
  EXPECT_TRUE(marks());
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{3, 4, 5}));
}

TEST_F(StartdSwitchStatus, AnUnreadableStatusComparesNothing) {
  ASSERT_TRUE(marks());
  std::ofstream(dir_ + "/faults") << "status sn0 *\n";
  hold(3);
  EXPECT_FALSE(marks());
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{3, 4})) << "the last reading stays";
  // Another adapter's fault, or a fault of one window, does not stop the status.
  std::ofstream(dir_ + "/faults", std::ios::trunc) << "status sn1 *\nstatus sn0 3\n";
  EXPECT_TRUE(marks());
  EXPECT_EQ(sn0_->availableWindows(), (std::vector<int>{4}));
  // Without a switch nothing can be read.
  SwitchTableDriver::install(nullptr);
  freeWindow(3);
  EXPECT_FALSE(marks());
}

// Who cleans a leaving step's windows: the startd only under the schedulers where it loads
// them, and not for a step left stopped while its windows are kept (every preemption support
// but NO_ADAPTER); the starter's own loads are the starter's to undo.
TEST(StartdSwitchTables, ALeavingStepIsCleanedUnlessItIsStoppedWithItsWindowsKept) {
  const struct {
    int sched;
    bool stopped;
    int support;
    bool cleans;
  } cases[] = {
      {SCHED_GANG, false, PMPT_FULL, true},
      {SCHED_GANG, true, PMPT_FULL, false},
      {SCHED_GANG, true, PMPT_NO_ADAPTER, true},
      {SCHED_GANG, true, PMPT_NONE, false},
      {SCHED_BACKFILL, true, PMPT_DEFAULT, false},
      {SCHED_BACKFILL, false, PMPT_DEFAULT, true},
      {SCHED_API, true, PMPT_NO_ADAPTER, true},
      {SCHED_QV_DEFAULT, false, PMPT_NONE, false},
      {SCHED_QV_DEFAULT, true, PMPT_NO_ADAPTER, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "scheduler " << c.sched << " stopped " << c.stopped << " support "
                                      << c.support);
    EXPECT_EQ(cleansSwitchTablesAtRemoval(c.sched, c.stopped, c.support), c.cleans);
  }
}

}  // namespace

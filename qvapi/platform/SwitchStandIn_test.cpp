#include "qvapi/platform/SwitchStandIn.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>

namespace {

class SwitchStandInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qv_switch.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    sw_ = std::make_unique<SwitchStandIn>(string(dir_.c_str()));
  }
  void TearDown() override {
    std::string rm = "rm -rf " + dir_;
    EXPECT_EQ(system(rm.c_str()), 0);
  }
  // Builds a table with one entry per window, numbering the tasks 0, 1, 2 in the order given; the
  // order matters to tests of partial loads.
  static std::unique_ptr<QvSwitchTable> table(const char* step, std::vector<int> windows) {
    auto t = std::make_unique<QvSwitchTable>();
    t->stepId = step;
    for (size_t i = 0; i < windows.size(); i++) {
      QvSwitchTable::Entry e;
      e.task = static_cast<int>(i);
      e.window = windows[i];
      t->entries.push_back(e);
    }
    return t;
  }
  // Opening the stream truncates the file, so each call replaces all earlier faults. The temporary
  // stream closes at the end of the statement, so the text is on disk before the next switch call.
  void faults(const std::string& text) { std::ofstream(dir_ + "/faults") << text; }
  std::string holder(int w, const char* adapter = "sn0") { return sw_->holder(adapter, w).c_str(); }

  std::string dir_;
  std::unique_ptr<SwitchStandIn> sw_;
};

// A load holds each window for its step; a second load touching a held window takes none of
// its windows; unload and clean free them.
TEST_F(SwitchStandInTest, ALoadHoldsTheWindowsUntilUnloadedOrCleaned) {
  string error;
  EXPECT_EQ(sw_->load("sn0", *table("cm.1.0", {0, 1}), error), 0) << error.c_str();
  EXPECT_EQ(holder(0), "cm.1.0");
  EXPECT_EQ(holder(1), "cm.1.0");
  // The free window 2 comes before the held window 1, so a load that took windows as it went would
  // leave 2 held and be caught below.
  EXPECT_EQ(sw_->load("sn0", *table("cm.2.0", {2, 1}), error), -1);
  EXPECT_NE(std::string(error.c_str()).find("window 1 of adapter sn0"), std::string::npos) << error.c_str();
  EXPECT_EQ(holder(2), "") << "nothing of a refused load is held";
  EXPECT_EQ(sw_->load("sn1", *table("cm.2.0", {1}), error), 0) << "another adapter's window 1 is free";
  EXPECT_EQ(sw_->unload("sn0", *table("cm.1.0", {0, 1}), error), 0);
  EXPECT_EQ(holder(0), "");
  EXPECT_EQ(holder(1), "");
  EXPECT_EQ(holder(1, "sn1"), "cm.2.0");
  EXPECT_EQ(sw_->clean("sn1", 1, error), 0);
  EXPECT_EQ(holder(1, "sn1"), "");
  EXPECT_EQ(sw_->clean("sn1", 1, error), 0) << "a free window cleans";
}

// The fault file fails chosen operations on chosen windows, and a failed call changes nothing.
TEST_F(SwitchStandInTest, TheFaultFileFailsChosenWindows) {
  // In the last two cases "nonsense" has too few words and is skipped, while "clean sn1 0" names
  // another adapter and "load sn0 x" parses but equals no window number.
  struct Case {
    const char* fault;
    int loadRc, unloadRc, clean0Rc, clean1Rc;
  } cases[] = {
      {"", 0, 0, 0, 0},
      {"load sn0 1\n", -1, 0, 0, 0},
      {"unload sn0 0\n", 0, -1, 0, 0},
      {"clean sn0 *\n", 0, 0, -1, -1},
      {"clean sn0 1\nnonsense\n", 0, 0, 0, -1},
      {"clean sn1 0\nload sn0 x\n", 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    faults(c.fault);
    string error;
    EXPECT_EQ(sw_->load("sn0", *table("cm.1.0", {0, 1}), error), c.loadRc);
    EXPECT_EQ(holder(0), c.loadRc == 0 ? "cm.1.0" : "");
    // This is expected to answer 0 even after a refused load, since freeing windows that are not
    // held succeeds.
    EXPECT_EQ(sw_->unload("sn0", *table("cm.1.0", {0, 1}), error), c.unloadRc);
    if (c.unloadRc != 0) {
      EXPECT_EQ(holder(0), "cm.1.0") << "a failed unload frees nothing";
    }
    EXPECT_EQ(sw_->clean("sn0", 0, error), c.clean0Rc);
    EXPECT_EQ(sw_->clean("sn0", 1, error), c.clean1Rc);
    if (c.clean0Rc != 0) {
      EXPECT_GT(error.length(), 0);
    }
    // With the faults gone the same cleans must succeed, and the next case starts with both
    // windows free.
    faults("");
    EXPECT_EQ(sw_->clean("sn0", 0, error), 0);
    EXPECT_EQ(sw_->clean("sn0", 1, error), 0);
  }
}

// An adapter name that is not plain never reaches a file name.
TEST_F(SwitchStandInTest, AnAdapterNameThatIsNotPlainIsRefused) {
  string error;
  for (const char* name : {"../sn0", ".hidden", "sn0/x", ""}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sw_->load(name, *table("cm.1.0", {0}), error), -1);
    EXPECT_EQ(sw_->clean(name, 0, error), -1);
    EXPECT_EQ(sw_->unload(name, *table("cm.1.0", {0}), error), -1);
  }
  struct stat st;
  // This is the path window 0 of "../sn0" would have had if the name had been joined to the
  // directory unchecked.
  EXPECT_NE(stat((dir_ + "/../sn0.0").c_str(), &st), 0);
}

}  // namespace

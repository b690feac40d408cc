// The process object built in-process: its names and defaults, the stream port with and
// without a configuration, the Unix path, what its destruction deletes and keeps, and the
// command table it fills.
#include "cm/core/cm.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <set>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/LibraryHooks.h"

namespace {

TEST(CmCommandTable, AnUndeliveredMatrixReportReachesTheNegotiator) {
  setLibraryHooks(LibraryHooks());
  cm c;
  ASSERT_EQ(c.initialize(0, nullptr), 0);
  c.initCommandTable();
  LibraryHooks h = libraryHooks();
  ASSERT_TRUE(h.failedToSendGangSchedulingMatrix);
  // Without the gang scheduler the negotiator notes the report and ignores it.
  tx_test::LogCapture log(D_ALWAYS | D_FULLDEBUG);
  h.failedToSendGangSchedulingMatrix(1);
  EXPECT_EQ(log.count("could not be sent, but CM is not running the Gang Scheduler.  Notification ignored."), 1);
  setLibraryHooks(LibraryHooks());
}

// Core alone fills its own rows only: the gang matrix and reservation rows are the layers'
// (the whole table is checked in cm/CmCommandTable_test.cpp).
TEST(CmCommandTable, CoreAloneFillsOnlyItsOwnRows) {
  cm c;
  ASSERT_EQ(c.initialize(0, nullptr), 0);
  c.initCommandTable();
  for (int n : {100, 107, 108, 123, 124, 125, 126, 127, 132}) EXPECT_EQ(c.commandTable().find(n), nullptr) << n;
  for (int n : {38, 31, 147, 84, 9, 21, 114, 155}) EXPECT_NE(c.commandTable().find(n), nullptr) << n;
  EXPECT_EQ(c.TEST_fillingCount(), 42);
}

TEST(CmProcessObject, NamesAndFixedSettings) {
  cm c;
  EXPECT_EQ(cm::thecm, &c);
  EXPECT_STREQ(c.myDebugName(), "cm_debug");
  EXPECT_EQ(c.transactionOrigin(), 3);
  EXPECT_EQ(c.default_timer_interval(), 60);
  EXPECT_EQ(c.scheduler(), nullptr);
  EXPECT_EQ(c.MachineNumber(), 0);
  EXPECT_EQ(c.last_job_key(), -1);
  EXPECT_EQ(c.cycle_wanted.load(), 0);
  EXPECT_STREQ(c.fair_share_table()->name().c_str(), "globalCMFairShareHashtable");
}

TEST(CmProcessObject, StreamPortIsTheDefaultWithoutAConfigurationAndTheConfiguredOneWithIt) {
  ConfigSet::TEST_uninstall();
  {
    cm c;
    EXPECT_EQ(c.netprocessStreamPort(), 9614);
  }
  struct Case {
    const char* text;
    int want;
  } cases[] = {{"NEGOTIATOR_STREAM_PORT = 17777\n", 17777}, {"NEGOTIATOR_STREAM_PORT = 0\n", 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.text);
    char path[] = "/tmp/cm_port.XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, k.text, strlen(k.text)), static_cast<ssize_t>(strlen(k.text)));
    close(fd);
    ConfigSet* set = new ConfigSet();
    ASSERT_EQ(set->load(path), 0);
    ConfigSet::install(set);  // takes the one reference
    cm c;
    EXPECT_EQ(c.netprocessStreamPort(), k.want);
    ConfigSet::TEST_uninstall();
    unlink(path);
  }
}

TEST(CmProcessObject, TheUnixPathIsComputedOnce) {
  cm c;
  const char* first = c.netprocessUnixPath();
  int asked = c.TEST_commDirectoryCalls();
  EXPECT_EQ(asked, 1);
  if (first != nullptr) {
    // With a communication directory the path is kept and the directory is not asked again.
    EXPECT_STREQ(c.netprocessUnixPath(), first);
    EXPECT_EQ(c.TEST_commDirectoryCalls(), 1);
  }
}

TEST(CmProcessObject, IncMachineIndexWithoutASchedulerDoesNothing) {
  cm c;
  cmMachine m;
  m.machine_index = 3;
  c.incMachineIndex(&m);  // no scheduler yet: must not fault
  EXPECT_EQ(c.scheduler(), nullptr);
}

class CountedScheduler : public HoldandDefer {
 public:
  explicit CountedScheduler(int* deletions) : deletions_(deletions) {}
  ~CountedScheduler() override { (*deletions_)++; }
  void addMachine(int index, cmMachine&) override { added.push_back(index); }
  std::vector<int> added;

 private:
  int* deletions_;
};

TEST(CmProcessObject, DeletingItDeletesTheSchedulerOnceAndKeepsTheFairShareTable) {
  int deletions = 0;
  cm* c = new cm();
  auto* s = new CountedScheduler(&deletions);
  c->TEST_setScheduler(s);
  cmMachine m;
  m.machine_index = 5;
  c->incMachineIndex(&m);
  EXPECT_EQ(s->added, std::vector<int>{5});
  cmFairShareHashtable* table = c->fair_share_table();
  delete c;
  EXPECT_EQ(deletions, 1);
  EXPECT_EQ(cm::thecm, nullptr);
  // Still alive: readers may outlive the process object.
  EXPECT_STREQ(table->name().c_str(), "globalCMFairShareHashtable");
}

TEST(CmProcessObject, NameCompareIgnoresCase) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {{"Node1", "node1", 0}, {"alpha", "BETA", -1}, {"beta", "ALPHA", 1}};
  for (const Case& k : cases) {
    int r = cm::CmpNoCase(k.a, k.b);
    EXPECT_EQ((r > 0) - (r < 0), k.sign) << k.a << " " << k.b;
  }
}

}  // namespace

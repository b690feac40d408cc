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
#include "qvapi/transaction/TransactionTestUtil.h"
#include "qvapi/transaction/lib/BinaryControl.h"
#include "qvapi/transaction/lib/LibraryHooks.h"

namespace {

struct Expected {
  int number;
  const char* name;
};

// The negotiator's transactions and their names (21 is filled twice, so 50 numbers).
const Expected kTable[] = {
    {38, "Prio"},
    {18, "QueryClusters"},
    {31, "QueryJobs"},
    {147, "QueryJobSchedd"},
    {32, "QueryMachines"},
    {150, "QueryGridframe"},
    {84, "Start"},
    {39, "Remove"},
    {40, "Hold"},
    {41, "OrderUser"},
    {42, "OrderJob"},
    {14, "GetActiveScheddsCmd"},
    {100, "QueryMatrix"},
    {35, "ModifyJob"},
    {134, "RunScheduler"},
    {95, "PreemptJob"},
    {82, "DaemonInfo"},
    {143, "MoveJob"},
    {7, "JobNew"},
    {13, "JobUpdate"},
    {9, "JobStarted"},
    {11, "JobRejected"},
    {12, "JobVacated"},
    {8, "JobRemoved"},
    {10, "JobCompleted"},
    {22, "ScheddReset"},
    {21, "CleanMachCmd"},
    {23, "ScheddInfo"},
    {24, "ScheddShutdown"},
    {27, "StartdShutdown"},
    {20, "StartdInfo"},
    {19, "ScheddInfo"},
    {93, "CkptUpdate"},
    {120, "SendAllAdapters"},
    {107, "CannotSendGangSchedulingMatrixCmd"},
    {98, "PreemptedJob"},
    {99, "ResumedJob"},
    {108, "RequestMatrixCmd"},
    {114, "StartingJob"},
    {90, "StepLimitCmd"},
    {119, "QueryClasses"},
    {123, "MakeReservation"},
    {124, "ChangeReservation"},
    {125, "RemoveReservation"},
    {126, "JobBind"},
    {127, "QueryReservations"},
    {132, "ReservationSync"},
    {153, "sendFairShareData"},
    {154, "QueryFairShare"},
    {155, "FairShareOrder"},
};

TEST(CmCommandTable, HoldsTheFiftyTransactionsUnderTheirNames) {
  cm c;
  ASSERT_EQ(c.initialize(0, nullptr), 0);
  for (int n : {111, 112}) setBinaryControlHandler(n, nullptr);
  c.initCommandTable();
  // The master's logging and log-saving switches act on this daemon's own log.
  for (int n : {111, 112}) EXPECT_NE(binaryControlHandler(n), nullptr) << n;
  std::set<int> numbers;
  for (const Expected& e : kTable) {
    SCOPED_TRACE(e.number);
    numbers.insert(e.number);
    const CommandEntry* entry = c.commandTable().find(e.number);
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->name.c_str(), e.name);
    EXPECT_NE(entry->run, nullptr);
  }
  EXPECT_EQ(numbers.size(), 50u);
  EXPECT_EQ(cm::TEST_fillingCount(), 51);
  // Numbers the negotiator does not serve stay empty (the schedd's 34, say).
  EXPECT_EQ(c.commandTable().find(34), nullptr);
}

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

TEST(CmCommandTable, SharedClassesAndSharedNames) {
  cm c;
  ASSERT_EQ(c.initialize(0, nullptr), 0);
  c.initCommandTable();
  const CommandTable& t = c.commandTable();
  EXPECT_EQ(t.find(31)->run, t.find(147)->run);  // one class under two names
  EXPECT_STRNE(t.find(31)->name.c_str(), t.find(147)->name.c_str());
  EXPECT_STREQ(t.find(19)->name.c_str(), t.find(23)->name.c_str());  // one name, two classes
  EXPECT_NE(t.find(19)->run, t.find(23)->run);
  // Every placeholder is its own class: no two other numbers share a run function.
  std::set<CommandRun> runs;
  for (const Expected& e : kTable)
    if (e.number != 147) runs.insert(t.find(e.number)->run);
  EXPECT_EQ(runs.size(), 49u);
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

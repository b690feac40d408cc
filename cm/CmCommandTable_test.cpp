// The whole negotiator's command table: core's rows and the layers' (cm/CmAssembly.cpp), under
// their names, and the classes and names they share.
#include <gtest/gtest.h>

#include <set>

#include "cm/CmAssembly.h"
#include "cm/core/cm.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/lib/BinaryControl.h"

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
  cm c(negotiatorLayers());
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
  EXPECT_EQ(c.TEST_fillingCount(), 51);
  // Numbers the negotiator does not serve stay empty (the schedd's 34, say).
  EXPECT_EQ(c.commandTable().find(34), nullptr);
}

TEST(CmCommandTable, SharedClassesAndSharedNames) {
  cm c(negotiatorLayers());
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

}  // namespace

#include <gtest/gtest.h>

#include <set>

#include "qvapi/transaction/CommandTable.h"
#include "startd/StartdCommands.h"
#include "qvapi/transaction/lib/BinaryControl.h"

namespace {

// The startd answers these 40 numbers under these names; the rows whose handler is not built
// share no run function with a built one.
TEST(StartdCommandTable, HoldsTheFortyTransactionsUnderTheirNames) {
  struct Row {
    int number;
    const char* name;
    bool built;
  } rows[] = {
      {3, "JobStart", true},
      {16, "PurgeJobCmd", true},
      {17, "RmStartdFilesTx", true},
      {28, "XEvent", true},
      {31, "queryJobs", true},
      {35, "ExtendWallClockLimits", true},
      {45, "DrainStartd", true},
      {46, "ResumeStartd", true},
      {47, "FlushStartd", true},
      {48, "SuspendStartd", true},
      {50, "VerifyStartdCmd", true},
      {53, "KillJob", true},
      {55, "VerifyJob", true},
      {56, "VacateJob", true},
      {61, "AcctEventStartd", true},
      {63, "JobStatus", true},
      {64, "InitiateExec", true},
      {67, "CMnotifyStartd", true},
      {76, "PassOpenSocketStartd", true},
      {80, "SendContextCmd", true},
      {82, "DaemonInfoCmd", true},
      {85, "DrainClass", true},
      {86, "ResumeClass", true},
      {88, "SendJobStepCmd", true},
      {89, "CompleteJob", true},
      {90, "StepLimitCmd", true},
      {92, "SwitchTableFailureCmd", true},
      {93, "CkptUpdate", true},
      {94, "CkptOrder", true},
      {95, "JobPreempt", true},
      {96, "JobResume", true},
      {97, "QueryWlmStatCmd", true},
      {104, "DeliverGangSchedulingMatrixCmd", true},
      {105, "DeliverGangSchedulingMatrixListCmd", true},
      {106, "CancelGangSchedulingMatrixCmd", true},
      {109, "SendGangSchedulingMatrixCmd", true},
      {116, "MasterTaskStartedCmd", true},
      {117, "UserTasksTerminatedTx", true},
      {129, "AvailableStarterCmd", true},
      {130, "SpawnParallelTaskManager", true},
  };
  CommandTable t;
  for (int n : {111, 112}) setBinaryControlHandler(n, nullptr);
  fillStartdCommandTable(t);
  // The master's logging and log-saving switches act on this daemon's own log.
  for (int n : {111, 112}) EXPECT_NE(binaryControlHandler(n), nullptr) << n;
  int filled = 0;
  for (int n = 0; n < CommandTable::kSize; n++) filled += t.find(n) != nullptr ? 1 : 0;
  EXPECT_EQ(filled, 40);
  std::set<CommandRun> builtRuns, standIns;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    const CommandEntry* e = t.find(r.number);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name.c_str(), r.name);
    (r.built ? builtRuns : standIns).insert(e->run);
  }
  // One class per built row, except that the negotiator's matrix list (109) is read by the
  // class of the masters' list (105); no stand-in is left.
  EXPECT_EQ(builtRuns.size(), 39u);
  EXPECT_EQ(standIns.size(), 0u);
  EXPECT_EQ(t.find(105)->run, t.find(109)->run);
  EXPECT_NE(t.find(104)->run, t.find(105)->run);
  for (CommandRun run : standIns) EXPECT_EQ(builtRuns.count(run), 0u);
  // The schedd's arrival is not the startd's.
  EXPECT_EQ(t.find(34), nullptr);
}

}  // namespace

#include <gtest/gtest.h>

#include <set>

#include "qvapi/transaction/CommandTable.h"
#include "starter/StarterTransactions.h"

namespace {

// The starter answers these 14 numbers under these names, each with a run function of its
// own (the four step orders without a body are four instances of one class template).
TEST(StarterCommandTable, HoldsTheFourteenTransactionsUnderTheirNames) {
  struct Row {
    int number;
    const char* name;
  } rows[] = {{31, "QueryJob"},    {64, "InitiateExecutable"}, {75, "Ping"},
              {78, "JobLimit"},    {87, "StarterFailure"},     {88, "SendJob"},
              {89, "CompleteJob"}, {93, "CkptUpdate"},         {94, "CkptOrder"},
              {95, "JobPreempt"},  {96, "JobResume"},          {122, "TaskInstancePidsUpdateCmd"},
              {128, "JobStepCmd"}, {151, "GfJobInfoCmd"}};
  CommandTable t;
  fillStarterCommandTable(t);
  int filled = 0;
  for (int n = 0; n < CommandTable::kSize; n++) filled += t.find(n) != nullptr ? 1 : 0;
  EXPECT_EQ(filled, 14);
  std::set<CommandRun> runs;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.number);
    const CommandEntry* e = t.find(r.number);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name.c_str(), r.name);
    runs.insert(e->run);
  }
  EXPECT_EQ(runs.size(), 14u);
}

// TaskInstancePidsUpdate (122) comes from the launcher's task manager, which runs as root or as
// the job's user; nobody else's list is taken, the administrative account's included.
TEST(StarterPeerAllowed, TaskPidsFromRootOrTheJobsUserOnly) {
  const int admin = 4711, user = 5001, other = 5002;
  struct Case {
    int peer;
    bool allowed;
  } cases[] = {{0, true}, {user, true}, {admin, false}, {other, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    EXPECT_EQ(starterPeerAllowed(122, c.peer, admin, user), c.allowed ? 0 : 1);
  }
  // Without a job yet, only root.
  EXPECT_EQ(starterPeerAllowed(122, user, admin, -1), 1);
  EXPECT_EQ(starterPeerAllowed(122, 0, admin, -1), 0);
}

}  // namespace

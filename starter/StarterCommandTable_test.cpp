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

}  // namespace

/*
 * Checks how a command table is filled from rows, covering repeated, out-of-range and null-run
 * rows as well as the highest valid number.
 */
#include "qvapi/transaction/CommandTable.h"

#include <gtest/gtest.h>

namespace {

// Two distinct functions, so a test can tell from the stored pointer which row was kept.
int runA(QvStream&, Machine*, void*) { return 1; }
int runB(QvStream&, Machine*, void*) { return 0; }

TEST(CommandTableRows, FillKeepsTheLastRowForANumberAndReportsARefusedRow) {
  // Two rows are refused: kTransactionCount is one past the last valid number, and Ping has no run
  // function. The second JobStart row comes after the first refusal, so finding it in the table
  // proves that filling went on.
  const CommandRow rows[] = {
      {tx::JobStart, "JobStart", "First", &runA},
      {tx::JobArrived, "JobArrived", "Arrival", &runA},
      {kTransactionCount, "Outside", "Nothing", &runA},
      {tx::JobStart, "JobStartAgain", "Second", &runB},
      {tx::Ping, "Ping", "NoRun", nullptr},
  };
  CommandTable t;
  EXPECT_EQ(t.fill(rows), -1);
  const CommandEntry* start = t.find(tx::JobStart);
  ASSERT_NE(start, nullptr);
  EXPECT_STREQ(start->name.c_str(), "JobStartAgain");
  EXPECT_EQ(start->run, &runB);
  const CommandEntry* arrived = t.find(tx::JobArrived);
  ASSERT_NE(arrived, nullptr);
  EXPECT_EQ(arrived->run, &runA);
  EXPECT_EQ(t.find(tx::Ping), nullptr);

  const CommandRow* row = CommandTable::rowOf(rows, 5, tx::JobStart);
  ASSERT_NE(row, nullptr);
  EXPECT_STREQ(row->handler, "Second");
  EXPECT_EQ(CommandTable::rowOf(rows, 5, tx::JobStatus), nullptr);
}

TEST(CommandTableRows, RowsWithinRangeFillWithoutRefusal) {
  // kTransactionCount - 1 is the highest number the table accepts.
  const CommandRow rows[] = {{tx::EOT, "EOT", "End", &runA}, {kTransactionCount - 1, "Last", "Last", &runB}};
  CommandTable t;
  EXPECT_EQ(t.fill(rows), 0);
  EXPECT_NE(t.find(tx::EOT), nullptr);
  EXPECT_NE(t.find(kTransactionCount - 1), nullptr);
}

}  // namespace

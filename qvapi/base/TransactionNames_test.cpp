/*
 * Checks the constants, the name table and fixed wire numbers against each other. One test lists
 * chosen rows by hand, one walks names.def itself and one probes numbers that have no row.
 */
#include "qvapi/base/TransactionNames.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// Numbers peers put on the wire: a constant that moved would break every older peer.
TEST(TransactionNames, ConstantsKeepTheirWireNumbersAndNames) {
  struct Case {
    int constant;
    int wire;
    const char* name;
  };
  const Case cases[] = {
      {tx::EOT, 0, "EOT"},
      {tx::JobStart, 3, "JobStart"},
      {tx::JobRemoved, 8, "JobRemoved"},
      {tx::ScheddInfo, 19, "ScheddInfo"},
      {tx::ScheddInfoCommand, 23, "ScheddInfoCommand"},
      {tx::QueryJobs, 31, "QueryJobs"},
      {tx::JobArrived, 34, "JobArrived"},
      {tx::JobStatus, 63, "JobStatus"},
      {tx::Control, 71, "Control"},
      {tx::SendJobStepCmd, 88, "SendJobStepCmd"},
      {tx::StartingJob, 114, "StartingJob"},
      {tx::RunScheduler, 134, "RunScheduler"},
      {tx::QueryJobSchedd, 147, "QueryJobSchedd"},
      {tx::sendFairShareData, 153, "sendFairShareData"},
      {tx::FairShareOrder, 155, "FairShareOrder"},
      {tx::SubmitJob, 157, "SubmitJob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.constant, c.wire);
    EXPECT_TRUE(transaction_known(c.constant));
    EXPECT_STREQ(transaction_name(c.constant), c.name);
  }
}

// Every row gives a distinct number inside the table whose name is the constant's own.
TEST(TransactionNames, EveryRowIsOneKnownNumberNamedAsItsConstant) {
  std::set<int> seen;
  int rows = 0;
// Each row of names.def expands to these three statements here; insert reports false when an
// earlier row already used the number.
#define QV_TRANSACTION(n, name)                       \
  rows++;                                             \
  EXPECT_TRUE(seen.insert(tx::name).second) << #name; \
  EXPECT_STREQ(transaction_name(tx::name), #name);
#include "qvapi/base/names.def"
#undef QV_TRANSACTION
  EXPECT_EQ(static_cast<int>(seen.size()), rows);
  int known = 0;
  // Counts from the table's side: a known number that no row gave would make this exceed rows.
  for (int n = 0; n < kTransactionCount; n++) known += transaction_known(n) ? 1 : 0;
  EXPECT_EQ(known, rows);
}

TEST(TransactionNames, UnusedAndOutOfRangeNumbersAreUnknown) {
  // The ends are tried on both sides: -1 is below the table, 159 is its last index and 160 the
  // first past it. Giving a row to 1, 26, 33, 156 or 159 makes this test fail, so the list must
  // follow names.def.
  for (int n : {-1, 1, 26, 33, 156, kTransactionCount - 1, kTransactionCount, 100000}) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(transaction_known(n));
    EXPECT_STREQ(transaction_name(n), "Unknown");
  }
}

}  // namespace

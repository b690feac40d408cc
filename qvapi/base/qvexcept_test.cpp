#include "qvapi/base/qvexcept.h"

#include <gtest/gtest.h>

namespace {
int checkedDecrement(int count) {
  qv_assert(count > 0, "reference count below 0");
  return count - 1;
}

// Runs in a fresh process (threadsafe style), where throwOnExcept was never called.
TEST(QvExceptDeathTest, AbortsWithTheExceptionLine) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(qvexcept("bad state", "lib/config/QvConfig", 90), "EXCEPTION: bad state \\(lib/config/QvConfig:90\\)");
}

TEST(QvExcept, ThrowsInTests) {
  qvapi_testing::throwOnExcept();
  EXPECT_EQ(checkedDecrement(2), 1);
  try {
    checkedDecrement(0);
    FAIL() << "qv_assert did not fire";
  } catch (const QvExcept& e) {
    EXPECT_EQ(e.text, "reference count below 0");
    EXPECT_NE(e.source.find("qvexcept_test.cpp"), -1);
    EXPECT_GT(e.line, 0);
  }
  EXPECT_THROW(qvexcept(nullptr, nullptr, 0), QvExcept);  // null texts do not crash the report
}
}  // namespace

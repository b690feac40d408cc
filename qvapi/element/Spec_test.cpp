#include "qvapi/element/Spec.h"

#include <gtest/gtest.h>

namespace {

// Numbers far outside every table, so other tests' registrations never meet them.
constexpr SpecRow kRows[] = {
    {9900001, "test_first", QV_Job, SPEC_PUBLIC},
    {9900002, "test_second", QV_Step, SPEC_SECRET},
    {9900001, "test_duplicate", QV_Step, 0},
    {22001, "not_job_number", QV_Step, 0},
};

TEST(SpecRegistration, RegisteredRowsAreFoundAndFirstRowWins) {
  EXPECT_STREQ(specification_name(9900001), "UNKNOWN");
  EXPECT_EQ(Spec::registerSpecRows(kRows, 4), 2);
  EXPECT_STREQ(specification_name(9900001), "test_first");
  EXPECT_STREQ(specification_name(9900002), "test_second");
  EXPECT_EQ(Spec::find(9900002)->flags, SPEC_SECRET);
  EXPECT_EQ(Spec::rangeOwner(9900001), QV_Job);
  // The element layer's own row keeps its name.
  EXPECT_STREQ(specification_name(22001), "job_number");
  // Registering again adds nothing.
  EXPECT_EQ(Spec::registerSpecRows(kRows, 2), 0);
}

TEST(SpecRegistration, BadArgumentsAreRefused) {
  EXPECT_EQ(Spec::registerSpecRows(nullptr, 3), -1);
  EXPECT_EQ(Spec::registerSpecRows(kRows, -1), -1);
  EXPECT_EQ(Spec::registerSpecRows(nullptr, 0), 0);
}

}  // namespace

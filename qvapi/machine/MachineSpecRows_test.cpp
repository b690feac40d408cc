// The machine's attribute rows are known to the shared specification table at start-up.
#include <gtest/gtest.h>

#include "qvapi/machine/QvMachine.h"

namespace {

TEST(MachineSpecRows, SharedTableNamesMachineAndModelNumbers) {
  // 25004 is only in the machine's own table; 100001 only in the model's.
  EXPECT_STREQ(specification_name(25004), "schedd_state");
  EXPECT_STREQ(specification_name(100001), "reservation_id");
  EXPECT_EQ(Spec::rangeOwner(25004), QV_QvMachine);
}

}  // namespace

// A run class's initiators moved through the virtual spaces, and the class's free counts that
// follow them.
#include "cm/core/CmRunClassResources.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Sets up the ResourceAmountTime singleton that the bookings read their space indexes from.
// TearDown resets it, since a layout left behind would carry over into the next test.
class RunClassResourcesTest : public ::testing::Test {
 protected:
  void TearDown() override { ResourceAmountTime::reset(); }
  static void spaces(int n, int cur, int last) {
    ResourceAmountTime& t = ResourceAmountTime::get();
    t.numberVirtualSpaces = n;
    t.currentVirtualSpace = cur;
    t.lastInterferingVirtualSpace = last;
  }
  // Turns the stored changes into the total of each space, so a case can state what a space holds
  // rather than where the changes sit.
  static std::vector<int> values(const ResourceAmount<int>& a) {
    std::vector<int> v;
    for (int k = 0; k < ResourceAmountTime::get().numberVirtualSpaces; k++) v.push_back(a.valueAt(k));
    return v;
  }
};

enum Op { GIVE_BACK, PLACE, START };

// Runs each booking on a fresh machine and class and compares the in-use amount and both class
// counts, in each space and in real time.
TEST_F(RunClassResourcesTest, TheClassCountsFollowTheInitiatorsWithinTheirCaps) {
  // Above any initiator count in the table, so a cap of kMany never binds and the initiators alone
  // decide what is free.
  const int kMany = 100;
  struct Case {
    const char* what;
    int n, cur, last;
    int initiators, inUse, requirement;
    Op op;
    // In argument order: before and after for the first place, then for the second. The second
    // place is space last for GIVE_BACK and PLACE but space 0 for START. In the case placed from
    // now through last, caps[2] = 1 cuts the 2 free initiators to 1, so space last loses 1 while
    // space 0 loses 2.
    int caps[4];
    std::vector<int> inUseAfter, machinesAfter, freeAfter;
    int machinesReal, freeReal;
  } cases[] = {
      {"a full class gives one back: a machine and an initiator free in that space",
       1,
       0,
       0,
       2,
       2,
       1,
       GIVE_BACK,
       {kMany, kMany, kMany, kMany},
       {1},
       {1},
       {1},
       0,
       0},
      {"no free starter before or after (all caps 0): the class counts stay",
       1,
       0,
       0,
       2,
       1,
       1,
       GIVE_BACK,
       {0, 0, 0, 0},
       {0},
       {0},
       {0},
       0,
       0},
      {"the last free initiator placed: the machine and the initiator are gone there",
       1,
       0,
       0,
       2,
       1,
       1,
       PLACE,
       {kMany, kMany, kMany, kMany},
       {2},
       {-1},
       {-1},
       0,
       0},
      {"a later space only: the change ends after last",
       4,
       1,
       2,
       1,
       1,
       1,
       GIVE_BACK,
       {kMany, kMany, kMany, kMany},
       {1, 0, 0, 1},
       {0, 1, 0, 0},
       {0, 1, 1, 0},
       0,
       0},
      {"from now through last: space last gets its own gain",
       3,
       0,
       1,
       3,
       2,
       2,
       GIVE_BACK,
       {kMany, kMany, 1, kMany},
       {0, 0, 2},
       {0, 0, 0},
       {2, 2, 0},
       0,
       0},
      {"placed from now through last: space last ends with its own loss",
       3,
       0,
       1,
       3,
       1,
       2,
       PLACE,
       {kMany, kMany, 1, kMany},
       {3, 3, 1},
       {-1, -1, 0},
       {-2, -1, 0},
       0,
       0},
      {"a start whose space 0 had no free starter: only real time loses the machine",
       2,
       0,
       0,
       2,
       1,
       1,
       START,
       {kMany, kMany, 0, 0},
       {2, 1},
       {0, 0},
       {0, 0},
       -1,
       -1},
      {"a start books now and through last",
       3,
       0,
       1,
       2,
       1,
       1,
       START,
       {kMany, kMany, kMany, kMany},
       {2, 2, 1},
       {-1, -1, 0},
       {-1, -1, 0},
       -1,
       -1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    spaces(k.n, k.cur, k.last);
    // The counts start at zero, so the expected values are differences: -1 means one fewer than
    // before the booking.
    ClassFreeAmounts cls;
    RunClassResources rc(k.initiators, &cls);
    // Set as a real amount, the use holds in every space until the booking adds changes.
    rc.inUse().setReal(k.inUse);
    rc.inUse().setRequirement(k.requirement);
    switch (k.op) {
      case GIVE_BACK: rc.increaseVirtualResourcesByRequirements(k.caps[0], k.caps[1], k.caps[2], k.caps[3]); break;
      case PLACE: rc.decreaseVirtualResourcesByRequirements(k.caps[0], k.caps[1], k.caps[2], k.caps[3]); break;
      case START: rc.decreaseRealResourcesByRequirements(k.caps[0], k.caps[1], k.caps[2], k.caps[3]); break;
    }
    EXPECT_EQ(values(rc.inUse()), k.inUseAfter);
    EXPECT_EQ(values(cls.machines_with_free), k.machinesAfter);
    EXPECT_EQ(values(cls.free_initiators), k.freeAfter);
    // Only START moves the real counts; the two virtual bookings leave them at 0.
    EXPECT_EQ(cls.machines_with_free.real(), k.machinesReal);
    EXPECT_EQ(cls.free_initiators.real(), k.freeReal);
  }
}

// One of 2 initiators is placed in spaces 0 and 1, which takes free_initiators to -1, -1, 0;
// giving it back must cancel that exactly.
TEST_F(RunClassResourcesTest, PlacingThenGivingBackLeavesEveryCountAsItWas) {
  spaces(3, 0, 1);
  ClassFreeAmounts cls;
  RunClassResources rc(2, &cls);
  rc.inUse().setRequirement(1);
  rc.decreaseVirtualResourcesByRequirements(2, 1, 2, 1);
  // Shows that the placing booked something, as the zeros below would also hold if neither call
  // did anything.
  EXPECT_NE(values(cls.free_initiators), (std::vector<int>{0, 0, 0}));
  // The caps are those of the placing with before and after swapped. Passing 2, 1 again would cap
  // both readings at 1, book no gain and leave the -1 standing.
  rc.increaseVirtualResourcesByRequirements(1, 2, 1, 2);
  EXPECT_EQ(values(rc.inUse()), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(values(cls.machines_with_free), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(values(cls.free_initiators), (std::vector<int>{0, 0, 0}));
}

}  // namespace

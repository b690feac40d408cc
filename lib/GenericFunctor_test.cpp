#include "lib/GenericFunctor.h"

#include <gtest/gtest.h>

namespace {

struct Alloc {
  int scrubbed = 0;
  int total = 0;
  void scrubUsages() { ++scrubbed; }
  int add(int a, long b) { return total += a + static_cast<int>(b); }
};

TEST(GenericFunctor, CallsTheBoundOperation) {
  Alloc x, y;
  GenericFunctor<Alloc> scrub(&Alloc::scrubUsages);
  scrub(x);
  scrub(y);
  scrub(y);
  EXPECT_EQ(x.scrubbed, 1);
  EXPECT_EQ(y.scrubbed, 2);
}

TEST(GenericFunctor, OwnsItsArgumentArrays) {
  // ASan reports a leak or a mismatched free if the arrays are not freed with delete[].
  GenericFunctor<Alloc, int, int, long> add(&Alloc::add, new int[2]{1, 10}, new long[2]{2, 20}, 2);
  Alloc a;
  EXPECT_EQ(add(a, 0), 3);
  EXPECT_EQ(add(a, 1), 33);
  EXPECT_EQ(add.count(), 2);
}

}  // namespace

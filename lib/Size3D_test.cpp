#include "lib/Size3D.h"

#include <gtest/gtest.h>

namespace {

TEST(Size3D, EqualityAndText) {
  Size3D a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);
  EXPECT_EQ(a.text(), "1x2x3");
  EXPECT_EQ((Size3D{65536, 65536, 2}).volume(), 8589934592LL);
}

}  // namespace

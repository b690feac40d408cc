/*
 * Checks Size3D equality, text and volume, then runs parseDimension over a table of accepted and
 * rejected texts.
 */
#include "lib/Size3D.h"

#include <gtest/gtest.h>

namespace {

TEST(Size3D, EqualityAndText) {
  Size3D a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4};
  EXPECT_TRUE(a == b);
  EXPECT_TRUE(a != c);
  EXPECT_EQ(a.text(), "1x2x3");
  // 2^16 * 2^16 * 2 is 2^33, which a 32-bit product could not hold.
  EXPECT_EQ((Size3D{65536, 65536, 2}).volume(), 8589934592LL);
}

TEST(Size3D, ParseDimension) {
  struct Case {
    const char* text;
    int rc;
    Size3D want;
  };
  const Case cases[] = {
      {"4x2x8", 0, {4, 2, 8}},
      {"1X1X1", 0, {1, 1, 1}},
      {"0x0x16", 0, {0, 0, 16}},
      {"2147483647x1x1", 0, {2147483647, 1, 1}},
      {"2147483648x1x1", -1, {}},
      {"4x2", -1, {}},
      {"4x2x8x1", -1, {}},
      {"4x2x8 ", -1, {}},
      {"-4x2x8", -1, {}},
      {"4xx8", -1, {}},
      {"", -1, {}},
      {nullptr, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // No row wants {7, 7, 7}, so a failed parse that wrote to out would show up here.
    const Size3D untouched{7, 7, 7};
    Size3D out = untouched;
    EXPECT_EQ(Size3D::parseDimension(c.text, out), c.rc);
    EXPECT_EQ(out, c.rc == 0 ? c.want : untouched);
  }
}

}  // namespace

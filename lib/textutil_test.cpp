/*
 * Table-driven checks of the text and number helpers, centred on null arguments and the limits of
 * int.
 */
#include "lib/textutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

// strcmp promises only the sign of its result, so results are reduced to -1, 0 or 1 before they
// are compared.
int sign(int v) { return (v > 0) - (v < 0); }

TEST(Textutil, NullSafeComparisons) {
  struct Case {
    const char *a, *b;
    int cmp, icmp;
  } cases[] = {
      {nullptr, nullptr, 0, 0}, {nullptr, "", -1, -1}, {"", nullptr, 1, 1},   {"abc", "abc", 0, 0},
      {"ABC", "abc", -1, 0},    {"abd", "ABC", 1, 1},  {"ab", "abc", -1, -1}, {"AllClasses", "allclasses", -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sign(strcmpx(c.a, c.b)), c.cmp) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
    EXPECT_EQ(sign(stricmp(c.a, c.b)), c.icmp) << (c.a ? c.a : "null") << " " << (c.b ? c.b : "null");
  }
  EXPECT_EQ(CmpNoCase(string("Node1"), string("NODE1")), 0);
  // Case-sensitive order would put "B" (66) before "a" (97), so this shows that letters are folded
  // for ordering too.
  EXPECT_LT(CmpNoCase(string("a"), string("B")), 0);
}

TEST(Textutil, StrdupxCopies) {
  EXPECT_EQ(strdupx(nullptr), nullptr);
  const char* src = "hello";
  char* copy = strdupx(src);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, src);
  EXPECT_STREQ(copy, src);
  std::free(copy);
}

TEST(Textutil, I64toi32Clamps) {
  struct Case {
    int64_t in;
    int out;
  } cases[] = {{0, 0},
               {-5, -5},
               {INT_MAX, INT_MAX},
               {int64_t(INT_MAX) + 1, INT_MAX},
               {INT64_MAX, INT_MAX},
               {INT64_MIN, INT_MIN},
               {int64_t(INT_MIN) - 1, INT_MIN}};
  for (const Case& c : cases) EXPECT_EQ(i64toi32(c.in), c.out) << c.in;
}

}  // namespace

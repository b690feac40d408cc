/*
 * Exercises BitVector's range checks, text form and intersection first, then the growth, set
 * algebra and ordering that BitArray adds. Most expectations compare the text form, so a failure
 * shows which bits differ. The table cases favour word boundaries and unequal lengths, where
 * word-wise loops are easiest to break.
 */
#include "lib/BitArray.h"

#include <gtest/gtest.h>

namespace {

TEST(BitVector, FixedLengthRefusesOutOfRange) {
  BitVector v(65519);
  EXPECT_EQ(v.set(65518), 0);
  EXPECT_EQ(v.set(65519), -1);
  EXPECT_EQ(v.set(-1), -1);
  v += 3;
  EXPECT_TRUE(v == 3);
  EXPECT_TRUE(v != 4);
  EXPECT_TRUE(v != 70000);
  v -= 3;
  EXPECT_FALSE(v == 3);
  EXPECT_EQ(v.ones(), 1);
  // The length takes 2048 words, or 65536 bits. reset fills them all, and clearTail then removes
  // the 17 bits past the length, which ones() would otherwise count.
  v.reset(1);
  EXPECT_EQ(v.ones(), 65519) << "bits past the length stay clear";
}

TEST(BitVector, TextForm) {
  struct Case {
    std::initializer_list<int> bits;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0, 1, 2, 3, 7}, "0-3,7"},
      {{5}, "5"},
      {{4, 5, 9, 10, 11, 39}, "4-5,9-11,39"},
  };
  for (const Case& c : cases) {
    BitVector v(40);
    for (int b : c.bits) v += b;
    EXPECT_EQ(v.output_vector(), c.text);
    EXPECT_EQ(string(v), c.text);
  }
}

TEST(BitVector, IntersectsAcrossLengthsAndWords) {
  struct Case {
    int lengthA;
    std::initializer_list<int> a;
    int lengthB;
    std::initializer_list<int> b;
    bool shared;
  } cases[] = {
      {40, {}, 40, {}, false},           {40, {3}, 40, {3}, true},
      {40, {3, 35}, 40, {4, 34}, false}, {100, {31, 64}, 100, {32, 64}, true},  // a later word
      {100, {99}, 40, {0, 39}, false},                                          // past the shorter one's length
      {33, {32}, 1000, {32, 999}, true},
  };
  for (const Case& c : cases) {
    BitVector a(c.lengthA), b(c.lengthB);
    for (int i : c.a) a += i;
    for (int i : c.b) b += i;
    // Asked both ways round, because the loop stops at the shorter operand, whichever side that is
    // on.
    EXPECT_EQ(a.intersects(b), c.shared) << a.output_vector() << " / " << b.output_vector();
    EXPECT_EQ(b.intersects(a), c.shared) << b.output_vector() << " / " << a.output_vector();
  }
}

TEST(BitArray, LengthIsAMultipleOf32AndSettingGrows) {
  BitArray a(1);
  EXPECT_EQ(a.length(), 32);
  // Bit 40 needs a length of 41, which rounds up to 64.
  a += 40;
  EXPECT_EQ(a.length(), 64);
  EXPECT_TRUE(a == 40);
  EXPECT_EQ(a.set(-2), -1);
  a.resize(33);
  EXPECT_EQ(a.length(), 64);
  // Rounds to 32, so the second word, which holds bit 40, is discarded.
  a.resize(10);
  EXPECT_EQ(a.length(), 32);
  EXPECT_FALSE(a == 40) << "bits past a shrink are dropped";
  // The second word is added again filled with zeros.
  a.resize(64);
  EXPECT_FALSE(a == 40) << "and do not come back";
}

// length is only a starting size: a bit past it grows the array through operator+=.
BitArray of(std::initializer_list<int> bits, int length = 32) {
  BitArray a(length);
  for (int b : bits) a += b;
  return a;
}

TEST(BitArray, SetAlgebra) {
  BitArray a = of({0, 1, 2, 3});
  // Bit 40 lies in a second word that a does not have, so the union must grow and the intersection
  // must treat that word as clear.
  BitArray b = of({2, 3, 4, 40}, 64);
  EXPECT_EQ(string(a | b), "0-4,40");
  EXPECT_EQ(string(a & b), "2-3");
  BitArray c = a;
  c -= b;
  EXPECT_EQ(string(c), "0-1");
  c += b;
  EXPECT_EQ(string(c), "0-4,40");
  // The complement covers a's 32 bits only: 32 less the 4 set leaves 28.
  EXPECT_EQ(string(~a), "4-31");
  EXPECT_EQ((~a).ones(), 28);
  EXPECT_TRUE(of({1}, 32) == of({1}, 96)) << "equality ignores the length";
  EXPECT_TRUE(of({1}) != of({2}));
}

// The count is compared before any word, so {31} is less than {0,1} despite its higher bit. Equal
// sets must give false even when their lengths differ.
TEST(BitArray, OrderingByCountThenValue) {
  struct Case {
    BitArray a, b;
    bool less;
  } cases[] = {
      {of({31}), of({0, 1}), true},                                    // fewer bits
      {of({0, 1}), of({31}), false},  {of({0, 2}), of({1, 2}), true},  // same count: lower binary value
      {of({5}), of({5}, 64), false},                                   // equal sets
      {of({40}, 64), of({3}), false}, {of({3}), of({40}, 64), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a < c.b, c.less) << string(c.a) << " < " << string(c.b);
  }
}

}  // namespace

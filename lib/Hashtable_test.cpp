/*
 * Pins down behaviour of Hashtable that callers can observe: exact hash values, the insert call at
 * which it grows, iteration order and removal. Keys made from consecutive integers fill the table
 * one distinct entry at a time. The expected bucket counts come from the prime list and the 0.75
 * load factor, so a change to either shows up here.
 */
#include "lib/Hashtable.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/string.h"

namespace {

TEST(Hashtable, HashIsFiveHPlusByte) {
  hashfunction<string> h;
  // 97 * 25 + 98 * 5 + 99 = 3014.
  EXPECT_EQ(h(string("abc")), 3014u);
  EXPECT_EQ(h(string("")), 0u);
  // Bytes are unsigned and the arithmetic wraps at 32 bits.
  EXPECT_EQ(h(string("\xff")), 255u);
  string longKey("abcdefghijklmnopqrstuvwxyz");
  unsigned want = 0;
  for (int i = 0; i < longKey.length(); ++i) want = want * 5 + (unsigned char)longKey[i];
  EXPECT_EQ(h(longKey), want);
  EXPECT_EQ(hashfunction<const char*>()("abc"), 3014u);
}

TEST(Hashtable, GrowsAtTheFourteenthInsertCallEvenOnAReplace) {
  for (bool replace : {false, true}) {
    Hashtable<string, int> t;
    EXPECT_EQ(t.bucketCount(), 19u);
    // 19 * 0.75 is 14.25, truncated to 14.
    EXPECT_EQ(t.threshold(), 14u);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(t.insert(string(i), i), 1);
    EXPECT_EQ(t.bucketCount(), 19u);
    // Key 0 already exists, so the replace pass leaves size at 13; the table still grows, because
    // insert calls resize(count + 1) before looking the key up.
    string key = replace ? string(0) : string(13);
    EXPECT_EQ(t.insert(key, 100), replace ? 0 : 1);
    EXPECT_EQ(t.bucketCount(), 53u) << replace;
    EXPECT_EQ(t.threshold(), 39u);
    EXPECT_EQ(t.size(), replace ? 13 : 14);
    for (int i = 1; i < 13; ++i) ASSERT_NE(t.find(string(i)), nullptr) << i;
    EXPECT_EQ(*t.find(key), 100);
  }
}

TEST(Hashtable, GrowthFollowsThePrimeList) {
  Hashtable<string, int> t;
  // Growth comes with the entry that reaches the threshold: 39 for 53 buckets and 113 for 151,
  // hence the pairs 38/39 and 112/113.
  struct Step {
    int entries;
    unsigned buckets;
  } steps[] = {{13, 19}, {14, 53}, {38, 53}, {39, 151}, {112, 151}, {113, 383}};
  int inserted = 0;
  for (const Step& s : steps) {
    while (inserted < s.entries) t.insert(string(inserted), inserted), ++inserted;
    EXPECT_EQ(t.bucketCount(), s.buckets) << s.entries;
  }
  using Table = Hashtable<string, int>;
  EXPECT_EQ(Table(20).bucketCount(), 53u);
  EXPECT_EQ(Table(383).bucketCount(), 383u);
  EXPECT_EQ(Table(384).bucketCount(), 743u);
}

TEST(Hashtable, IterationIsByBucketThenNewestFirst) {
  Hashtable<string, int> empty;
  // begin() walks past the empty buckets and stops at the last one with a null node, the same
  // position end() builds.
  EXPECT_TRUE(empty.begin() == empty.end());

  Hashtable<string, int> t;
  // "a" hashes to 97 (bucket 2), "t" to 116 (bucket 2), "b" to 98 (bucket 3).
  t.insert("b", 3);
  t.insert("a", 1);
  // Goes to the front of bucket 2, ahead of the older "a".
  t.insert("t", 2);
  std::vector<string> order;
  for (auto it = t.begin(); it != t.end(); ++it) order.push_back(it->key);
  EXPECT_EQ(order, (std::vector<string>{"t", "a", "b"}));
}

TEST(Hashtable, EraseAndClear) {
  Hashtable<string, int> t;
  t.insert("x", 1);
  t.insert("y", 2);
  EXPECT_EQ(t.erase("x"), 1);
  EXPECT_EQ(t.erase("x"), 0);
  EXPECT_EQ(t.find("x"), nullptr);
  EXPECT_EQ(*t.find("y"), 2);
  // Nodes go but buckets stay, so the count remains 19 and the table can be filled again.
  t.clear();
  EXPECT_EQ(t.size(), 0);
  EXPECT_TRUE(t.begin() == t.end());
  EXPECT_EQ(t.bucketCount(), 19u);
  t.insert("z", 3);
  EXPECT_EQ(*t.find("z"), 3);
}

}  // namespace

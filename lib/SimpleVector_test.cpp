/*
 * Pins down the growth, default-value and failure rules of SimpleVector, with a short check that
 * VectorArray follows the same ones. The tests build small vectors with a chosen capacity and
 * increment, so that the exact capacity after each growth can be worked out by hand. Non-const
 * operator[] is itself a mutating call that can raise the count or reallocate, so the order of
 * reads, size checks and removals within a test matters. Strings are used where stale contents
 * would show, ints where only positions count.
 */
#include "lib/SimpleVector.h"

#include <gtest/gtest.h>

#include "lib/VectorArray.h"
#include "lib/string.h"

namespace {

TEST(SimpleVector, IndexingPastTheEndGrowsLinearly) {
  SimpleVector<int> v(0, 5);
  v[0] = 1;
  EXPECT_EQ(v.capacity(), 5);
  EXPECT_EQ(v.size(), 1);
  // Index 7 is past the 5 slots, so storage grows to 7 + 5 = 12 and the count becomes 8, which
  // puts slots 1 to 6 in use with zeros.
  v[7] = 8;
  EXPECT_EQ(v.capacity(), 12);
  EXPECT_EQ(v.size(), 8);
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(v[i], 0) << i;
  EXPECT_EQ(v[7], 8);
}

TEST(SimpleVector, NewSlotsHoldDefaultsEvenAfterRemovals) {
  SimpleVector<string> v(0, 5);
  for (const char* s : {"a", "b", "c"}) v.insert(s);
  ASSERT_EQ(v.remove(0), 0);
  // The slot the removal vacated must not show the old last element when it comes back.
  EXPECT_EQ(v[2], "");
  // Shrinking to 1 resets the slots given up. Reading v[2] then raises the count from 1 to 3,
  // bringing slots 1 and 2 back as empty strings.
  EXPECT_EQ(v.resize(1), 1);
  EXPECT_EQ(v[2], "");
  EXPECT_EQ(v[1], "");
  EXPECT_EQ(v[0], "b");
}

TEST(SimpleVector, NegativeIndexGivesElementZero) {
  SimpleVector<int> v(0, 5);
  v[0] = 4;
  v[1] = 5;
  EXPECT_EQ(v[-1], 4);
  EXPECT_EQ(v[-100], 4);
  EXPECT_EQ(v.size(), 2);
  const SimpleVector<int>& c = v;
  EXPECT_EQ(c[-3], 4);
}

TEST(SimpleVector, ConstIndexOutOfRangeGivesElementZeroWithoutGrowing) {
  SimpleVector<int> v(0, 5);
  v[0] = 9;
  v[3] = 3;
  // The const reference selects the overload that never grows or counts; through v itself, index 5
  // would reallocate.
  const SimpleVector<int>& c = v;
  EXPECT_EQ(c[3], 3);
  EXPECT_EQ(c[4], 0);  // inside the capacity: a default slot
  EXPECT_EQ(c[5], 9);  // at the capacity
  EXPECT_EQ(c[1000], 9);
  EXPECT_EQ(v.capacity(), 5);
  const SimpleVector<int> empty;
  EXPECT_EQ(empty[0], 0);
}

TEST(SimpleVector, IncrementZeroOrNegativeNeverGrows) {
  for (int increment : {0, -1, -5}) {
    SimpleVector<int> v(3, increment);
    // resize asks for growth as soon as n reaches the capacity, so 3 is refused even though three
    // slots exist, and 2 is the largest count it accepts here.
    EXPECT_EQ(v.resize(3), -1) << increment;
    EXPECT_EQ(v.resize(2), 2);
    v[0] = 1;
    v[1] = 2;
    // Growth fails: the last constructed element, and every slot is counted.
    v[10] = 7;
    EXPECT_EQ(v.capacity(), 3);
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v[2], 7);
    EXPECT_EQ(v.insert(5), -1) << "a full fixed vector reports the failed append";
    EXPECT_EQ(v.size(), 3);
    EXPECT_EQ(v[2], 7);
  }
}

TEST(SimpleVector, EmptyVectorThatCannotGrowIsSafeToIndex) {
  SimpleVector<string> v(0, 0);
  // With no storage and no growth, both writes land in the scratch slot, which is reset each time
  // it is handed out.
  v[3] = "lost";
  v[-1] = "lost too";
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.capacity(), 0);
  EXPECT_EQ(v[0], "");  // the scratch slot never keeps what was written
}

TEST(SimpleVector, ResizeShrinksAndRejectsNegative) {
  SimpleVector<int> v(0, 5);
  // Growing for index 5 gives 10 slots, which the shrink keeps; resize(20) then reallocates to 20
  // + 5 = 25.
  v[5] = 1;
  int capacity = v.capacity();
  EXPECT_EQ(v.resize(2), 2);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v.capacity(), capacity);
  EXPECT_EQ(v.resize(-1), -1);
  EXPECT_EQ(v.size(), 2);
  EXPECT_EQ(v.resize(20), 20);
  EXPECT_EQ(v.capacity(), 25);
}

TEST(SimpleVector, InsertOfItsOwnElementSurvivesGrowth) {
  SimpleVector<string> v(1, 1);
  v[0] = "a string long enough to live on the heap";
  // The argument refers to the vector's only slot, and the append has to reallocate. insert copies
  // the value before growing, otherwise it would read freed storage.
  EXPECT_EQ(v.insert(v[0]), 1);
  EXPECT_EQ(v[1], v[0]);
}

TEST(SimpleVector, InsertVectorAppendsInOrderGrowingOnce) {
  SimpleVector<int> a(0, 5), b(0, 5);
  a.insert(1);
  for (int i = 10; i < 17; ++i) b.insert(i);
  // The last element is written first, at index 1 + 6 = 7, so that single growth makes room for
  // the others.
  a.insert(b);
  ASSERT_EQ(a.size(), 8);
  EXPECT_EQ(a.capacity(), 7 + 5);  // one growth, to the last index plus the increment
  for (int i = 0; i < 7; ++i) EXPECT_EQ(a[i + 1], 10 + i);
  // Self-insertion works from a temporary copy, since the source would otherwise change while
  // being read.
  a.insert(a);
  ASSERT_EQ(a.size(), 16);
  EXPECT_EQ(a[8], 1);
  EXPECT_EQ(a[15], 16);
}

int cmpNoCase(const string& x, const string& y) { return strcasecmp(x.c_str(), y.c_str()); }

TEST(SimpleVector, LocateAndFind) {
  SimpleVector<string> v(0, 5);
  for (const char* s : {"alpha", "Beta", "gamma", "beta"}) v.insert(s);
  // The same value gives different answers: operator== skips "Beta" and finds index 3, while
  // cmpNoCase stops at 1 unless the search starts later. A start of -4 is clamped to 0.
  struct Case {
    const char* value;
    int start;
    SimpleVector<string>::Compare cmp;
    int want;
  } cases[] = {
      {"beta", 0, nullptr, 3},   {"beta", 0, cmpNoCase, 1}, {"beta", 2, cmpNoCase, 3},
      {"delta", 0, nullptr, -1}, {"alpha", -4, nullptr, 0}, {"alpha", 1, nullptr, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(v.locate(c.value, c.start, c.cmp), c.want) << c.value << " from " << c.start;
  }
  EXPECT_EQ(v.find(string("gamma")), 1);
  EXPECT_EQ(v.find(string("GAMMA")), 0);
  SimpleVector<string> other(0, 5);
  other.insert("x");
  EXPECT_EQ(v.find(other), 0);
  other.insert("gamma");
  EXPECT_EQ(v.find(other), 1);
}

TEST(SimpleVector, RemoveAndFastRemove) {
  SimpleVector<int> v(0, 5);
  for (int i : {1, 2, 3}) v.insert(i);
  EXPECT_EQ(v.remove(3), -1);
  EXPECT_EQ(v.remove(-1), -1);
  // fast_remove fills the gap with the last element, turning 1, 2, 3 into 3, 2; remove would have
  // left 2, 3.
  EXPECT_EQ(v.fast_remove(0), 0);
  ASSERT_EQ(v.size(), 2);
  EXPECT_EQ(v[0], 3);
  EXPECT_EQ(v[1], 2);
  EXPECT_EQ(v.remove(0), 0);
  EXPECT_EQ(v[0], 2);
  EXPECT_EQ(v.fast_remove(0), 0);
  EXPECT_EQ(v.size(), 0);
  EXPECT_EQ(v.remove(0), -1);
  EXPECT_EQ(v.fast_remove(0), -1);
}

TEST(SimpleVector, AssignMovesStorage) {
  SimpleVector<string> a(0, 7), b(0, 5);
  a.insert("one");
  a.insert("two");
  b.insert("old");
  // The target drops "old" and takes over the storage together with the increment of 7, leaving
  // the source empty.
  ASSERT_EQ(a.assign(&b), 0);
  EXPECT_EQ(a.size(), 0);
  EXPECT_EQ(a.capacity(), 0);
  ASSERT_EQ(b.size(), 2);
  EXPECT_EQ(b[1], "two");
  EXPECT_EQ(b.increment(), 7);
  SimpleVector<int> wrongType;
  // A target of another element type fails the dynamic_cast, and self or null targets are refused
  // too, before anything is moved.
  EXPECT_EQ(b.assign(&wrongType), -1);
  EXPECT_EQ(b.assign(&b), -1);
  EXPECT_EQ(b.assign(nullptr), -1);
  EXPECT_EQ(b.size(), 2);
}

TEST(SimpleVector, CopyIsDeep) {
  SimpleVector<string> a(0, 5);
  a.insert("x");
  SimpleVector<string> b(a);
  b[0] = "y";
  EXPECT_EQ(a[0], "x");
  a = b;
  EXPECT_EQ(a[0], "y");
  EXPECT_EQ(a.capacity(), b.capacity());
}

// tag records the insertion position, so entries with equal keys can be told apart. byKey ignores
// it, whereas operator== compares both fields.
struct Entry {
  int key;
  int tag;
  bool operator==(const Entry& o) const { return key == o.key && tag == o.tag; }
};
int byKey(const Entry& a, const Entry& b) { return a.key - b.key; }

TEST(SimpleVector, QsortIsStableAndUniqueKeepsTheFirst) {
  SimpleVector<Entry> v(0, 5);
  for (Entry e : {Entry{3, 0}, Entry{1, 1}, Entry{3, 2}, Entry{2, 3}, Entry{1, 4}, Entry{3, 5}}) v.insert(e);
  SimpleVector<Entry> sorted(v);
  EXPECT_EQ(sorted.qsort(0, byKey), 6);
  // Keys sort to 1, 1, 2, 3, 3, 3, and within each key the tags stay ascending because the sort is
  // stable.
  const int wantTags[] = {1, 4, 3, 0, 2, 5};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(sorted[i].tag, wantTags[i]) << i;

  EXPECT_EQ(v.qsort(1, byKey), 3);
  ASSERT_EQ(v.size(), 3);
  EXPECT_EQ(v[0], (Entry{1, 1}));
  EXPECT_EQ(v[1], (Entry{2, 3}));
  EXPECT_EQ(v[2], (Entry{3, 0}));
  EXPECT_EQ(v[3], (Entry{0, 0})) << "dropped duplicates leave default slots";

  SimpleVector<int> plain(0, 5);
  for (int i : {5, 1, 5, 1}) plain.insert(i);
  // Without a comparator, two elements count as equal when neither is less than the other, so 1,
  // 1, 5, 5 reduces to 1, 5.
  EXPECT_EQ(plain.qsort(1), 2);
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[1], 5);
}

TEST(VectorArray, SameGrowthRulesForPlainValues) {
  VectorArray<long> a(0, 5);
  a[7] = 3;
  EXPECT_EQ(a.capacity(), 12);
  EXPECT_EQ(a.size(), 8);
  EXPECT_EQ(a[4], 0);
  VectorArray<int*> fixed(2, 0);
  int x = 0;
  EXPECT_EQ(fixed.insert(&x), 0);
  EXPECT_EQ(fixed.insert(&x), 1);
  EXPECT_EQ(fixed.insert(&x), -1);
  // Shrinking has to clear the second pointer, so slot 1 reads null afterwards instead of the old
  // address.
  EXPECT_EQ(fixed.resize(1), 1);
  EXPECT_EQ(fixed[1], nullptr);
}

}  // namespace

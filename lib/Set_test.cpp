/*
 * Exercises ordered lookup and insertion in Set, then circular search and removal in
 * AttributedList. Both containers hold pointers to local ints, so the expectations compare
 * addresses wherever it matters which of two equal values was found. The cursor is passed from
 * call to call, and each search is judged by its return value and by where it leaves the cursor.
 */
#include "lib/Set.h"

#include <gtest/gtest.h>

#include "lib/AttributedList.h"

namespace {

TEST(Set, FindGivesThePlaceOfAValue) {
  int v[] = {10, 20, 30};
  Set<int> s;
  // insert_last bypasses the ordering that insert keeps, so v has to be ascending already for find
  // to work.
  for (int& x : v) s.insert_last(&x);
  struct Case {
    int value;
    int* found;
    int* cursorOn;
  } cases[] = {
      {20, &v[1], &v[1]}, {5, nullptr, &v[0]}, {25, nullptr, &v[2]}, {35, nullptr, nullptr}, {10, &v[0], &v[0]},
  };
  // For 25 the walk passes 10 and 20 and stops on 30, giving null with the cursor on 30.
  for (const Case& c : cases) {
    Set<int>::cursor_t cur = nullptr;
    EXPECT_EQ(s.find(c.value, cur), c.found) << c.value;
    EXPECT_EQ(cur ? cur->elem : nullptr, c.cursorOn) << c.value;
  }
}

TEST(Set, InsertKeepsOrderAndRefusesEquals) {
  int v[] = {5, 1, 3, 9, 3};
  Set<int> s;
  EXPECT_EQ(s.insert(nullptr), -1);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.insert(&v[i]), 1);
  // v[4] is a second 3 at another address, refused because v[2] already holds that value.
  EXPECT_EQ(s.insert(&v[4]), 0);
  EXPECT_EQ(s.count(), 4);
  int want[] = {1, 3, 5, 9};
  Set<int>::cursor_t c = nullptr;
  for (int w : want) EXPECT_EQ(*s.next(c), w);
  EXPECT_EQ(s.find(3), &v[2]) << "the first inserted equal stays";
}

struct Attr {
  int uses = 0;
};

TEST(AttributedList, FindIsCircularFromTheCursor) {
  int a = 1, b = 2, c = 3, absent = 4;
  AttributedList<int, Attr> list;
  AttributedList<int, Attr>::cursor_t cur = nullptr;
  EXPECT_EQ(list.find(a, cur), 0);
  list.insert_last(&a, nullptr, cur);
  list.insert_last(&b, new Attr{7}, cur);
  list.insert_last(&c, nullptr, cur);
  // The cursor is on the last association; a is found by wrapping round.
  ASSERT_EQ(list.find(a, cur), 1);
  EXPECT_EQ((AttributedList<int, Attr>::object(cur)), &a);
  ASSERT_EQ(list.find(b, cur), 1);
  EXPECT_EQ((AttributedList<int, Attr>::attribute(cur)->uses), 7);
  // A failed search must leave the cursor where the last successful one put it.
  AttributedList<int, Attr>::cursor_t before = cur;
  EXPECT_EQ(list.find(absent, cur), 0);
  EXPECT_EQ(cur, before);
  int twin = 2;
  EXPECT_EQ(list.find(twin, cur), 0) << "identity, not value";
}

TEST(AttributedList, RemoveAndVerifyCursor) {
  int a = 1, b = 2;
  AttributedList<int, Attr> list;
  list.insert_last(&a);
  list.insert_last(&b);
  AttributedList<int, Attr>::cursor_t cur = nullptr;
  ASSERT_EQ(list.find(b, cur), 1);
  EXPECT_EQ(list.verify_cursor(cur), 1);
  EXPECT_EQ(list.remove(b), 1);
  EXPECT_EQ(list.remove(b), 0);
  EXPECT_EQ(list.count(), 1);
  EXPECT_EQ(list.verify_cursor(nullptr), 1);
  cur = nullptr;
  EXPECT_EQ(list.find(a, cur), 1);
  EXPECT_EQ(b, 2);
}

}  // namespace

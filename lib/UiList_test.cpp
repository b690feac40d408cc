/*
 * Exercises UiList through int pointers into the fixture's array, so results can be compared by
 * address as well as by value. Most checks turn on where a cursor stands after an insert or a
 * delete, since that decides what the following next() returns. The walk helper then reads back
 * the links that remain.
 */
#include "lib/UiList.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Uses a cursor of its own, starting at null, so a check made with it leaves the list's internal
// cursor where it was.
std::vector<int> walk(UiList<int>& list) {
  std::vector<int> out;
  UiList<int>::cursor_t c = nullptr;
  while (int* e = list.next(c)) out.push_back(*e);
  return out;
}

struct Fixture : ::testing::Test {
  int v[5] = {0, 1, 2, 3, 4};
  UiList<int> list;
  // Inserts through the internal cursor, which is left on the last link added, not before the
  // first.
  void fill(int n) {
    for (int i = 0; i < n; ++i) list.insert_last(&v[i]);
  }
};

using UiListTest = Fixture;

TEST_F(UiListTest, NextOnEmptyAndPastTheEnd) {
  UiList<int>::cursor_t c = nullptr;
  EXPECT_EQ(list.next(c), nullptr);
  EXPECT_EQ(c, nullptr);
  fill(2);
  EXPECT_EQ(list.next(c), &v[0]);
  EXPECT_EQ(list.next(c), &v[1]);
  UiList<int>::cursor_t tail = c;
  EXPECT_EQ(list.next(c), nullptr);
  EXPECT_EQ(list.next(c), nullptr);
  EXPECT_EQ(c, tail) << "the cursor stays on the tail";
}

TEST_F(UiListTest, InsertFirstAndLastSetTheCursor) {
  UiList<int>::cursor_t c = nullptr;
  list.insert_last(&v[1], c);
  list.insert_first(&v[0], c);
  EXPECT_EQ(list.next(c), &v[1]) << "cursor on the new head";
  list.insert_last(&v[2], c);
  EXPECT_EQ(list.next(c), nullptr) << "cursor on the new tail";
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(list.count(), 3);
}

TEST_F(UiListTest, DeleteNextWhileWalkingVisitsEveryRemainingOnce) {
  // Remove at the head, in the middle and at the tail, in one walk.
  for (int drop : {0, 2, 4}) {
    UiList<int> l;
    for (int& x : v) l.insert_last(&x);
    std::vector<int> seen;
    UiList<int>::cursor_t c = nullptr;
    while (int* e = l.next(c)) {
      seen.push_back(*e);
      // The delete moves c back one link. With drop 0, c becomes null and next() returns the new
      // head, 1; with drop 2, c returns to the link of 1 and next() returns 3.
      if (*e == drop || *e == 3) l.delete_next(c);
    }
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4})) << drop;
    std::vector<int> left;
    for (int x : {0, 1, 2, 3, 4})
      if (x != drop && x != 3) left.push_back(x);
    EXPECT_EQ(walk(l), left) << drop;
    EXPECT_EQ(l.count(), 3);
  }
}

TEST_F(UiListTest, DeleteNextCursorPositions) {
  fill(3);
  UiList<int>::cursor_t c = nullptr;
  list.delete_next(c);  // null cursor: nothing
  EXPECT_EQ(list.count(), 3);
  list.next(c);
  list.delete_next(c);
  EXPECT_EQ(c, nullptr) << "removing the head leaves the cursor before the first";
  // c is null and the list holds 1 and 2, so two steps reach the tail; deleting it puts c back on
  // 1.
  list.next(c);
  list.next(c);
  list.delete_next(c);
  EXPECT_EQ(list.next(c), nullptr) << "removing the tail leaves the cursor on the new tail";
  EXPECT_EQ(walk(list), (std::vector<int>{1}));
}

TEST_F(UiListTest, DeleteElemByIdentity) {
  int twin = 1;  // same value, different object
  fill(3);
  EXPECT_EQ(list.delete_elem(&twin), nullptr);
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(list.delete_elem(&v[1]), &v[1]);
  EXPECT_EQ(walk(list), (std::vector<int>{0, 2}));

  UiList<int> one;
  one.insert_last(&v[0]);
  EXPECT_EQ(one.delete_elem(&v[0]), &v[0]);
  EXPECT_EQ(one.count(), 0);
  EXPECT_EQ(one.first(), nullptr);
  EXPECT_EQ(one.last(), nullptr);
  // Taking out the only link set both head_ and tail_ to null, so this insert has to set both
  // again.
  one.insert_last(&v[4]);  // head and tail must both be usable again
  EXPECT_EQ(walk(one), (std::vector<int>{4}));
}

TEST_F(UiListTest, DeletingUnderTheInternalCursorKeepsItValid) {
  fill(3);
  // fill left the internal cursor on the tail, where next() would return null.
  list.get_cur() = nullptr;
  list.next();
  list.next();  // internal cursor on element 1
  UiList<int>::cursor_t mine = nullptr;
  list.next(mine);
  list.next(mine);
  // unlink() moves the internal cursor back to the link of element 0, so next() goes on to element
  // 2 and does not read a freed link.
  list.delete_next(mine);  // removes the link under the internal cursor
  EXPECT_EQ(list.next(), &v[2]);
  EXPECT_EQ(list.delete_last(), &v[2]);
  EXPECT_EQ(list.next(), nullptr);
  EXPECT_EQ(list.delete_first(), &v[0]);
  EXPECT_EQ(list.delete_first(), nullptr);
  EXPECT_EQ(list.delete_last(), nullptr);
}

TEST_F(UiListTest, DestroyAndTransferKeepElements) {
  fill(3);
  UiList<int> other;
  int extra = 9;
  other.insert_last(&extra);
  other.transfer(list);
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.next(), nullptr);
  EXPECT_EQ(walk(other), (std::vector<int>{0, 1, 2}));
  // Transfer to itself must return early: destroy() would otherwise free the links about to be
  // taken over.
  other.transfer(other);
  EXPECT_EQ(other.count(), 3);
  other.destroy();
  EXPECT_EQ(other.count(), 0);
  EXPECT_EQ(v[2], 2);
  EXPECT_EQ(extra, 9);
}

TEST_F(UiListTest, InsertLastListMovesLinks) {
  fill(2);
  UiList<int> tail;
  tail.insert_last(&v[3]);
  tail.insert_last(&v[4]);
  list.insert_last(tail);
  EXPECT_EQ(tail.count(), 0);
  EXPECT_EQ(walk(tail), std::vector<int>{});
  EXPECT_EQ(walk(list), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(list.count(), 4);
  UiList<int> empty;
  // With no tail to hook onto, the receiving list takes its head from the other list.
  empty.insert_last(list);
  EXPECT_EQ(walk(empty), (std::vector<int>{0, 1, 3, 4}));
  EXPECT_EQ(empty.last(), &v[4]);
}

}  // namespace

/*
 * Checks the order of the index and where each call leaves the path, mostly by calling locate_next
 * afterwards and looking at what it gives. The trees hold addresses of local int arrays, so
 * results are compared as pointers, which tells equal values apart.
 */
#include "lib/BTree.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The values in these tests are small, so the subtraction cannot overflow.
int byValue(void* a, void* b) { return *static_cast<int*>(a) - *static_cast<int*>(b); }

std::vector<int> walk(BT_Path& p) {
  // A path of its own, so a full walk does not move the path of the calling test.
  BT_Path::Path path;
  std::vector<int> out;
  for (void* e = p.locate_first(path); e; e = p.locate_next(path)) out.push_back(*(int*)e);
  return out;
}

TEST(BTree, InsertKeepsOrderAndEqualsInInsertionOrder) {
  BTree tree(byValue, {64, -1, 0, 0, 0, 0, 32, 32});
  EXPECT_EQ(tree.tuning().size(), 8u);
  BT_Path p(&tree);
  int v[] = {5, 1, 9, 5, 3};
  BT_Path::Path path;
  for (int& x : v) EXPECT_EQ(p.insert_element(path, &x), 1);
  EXPECT_EQ(walk(p), (std::vector<int>{1, 3, 5, 5, 9}));
  int key = 5;
  // Both 5s compare equal; only the address shows that v[0], inserted first, comes first.
  EXPECT_EQ(p.locate_value(path, &key), &v[0]) << "the first of the equal ones";
  EXPECT_EQ(p.locate_next(path), &v[3]);
  EXPECT_EQ(p.insert_element(path, nullptr), -1);
}

TEST(BTree, LocateValueLeavesThePathBeforeTheNextGreater) {
  BTree tree(byValue);
  BT_Path p(&tree);
  int v[] = {10, 20, 30};
  BT_Path::Path path;
  for (int& x : v) p.insert_element(path, &x);
  struct Case {
    int key;
    int* found;
    int* next;
  } cases[] = {
      {20, &v[1], &v[2]}, {15, nullptr, &v[1]}, {5, nullptr, &v[0]}, {35, nullptr, nullptr}, {30, &v[2], nullptr}};
  for (const Case& c : cases) {
    // A copy, because the case is const and the lookup takes a plain void pointer.
    int key = c.key;
    EXPECT_EQ(p.locate_value(path, &key), c.found) << c.key;
    EXPECT_EQ(p.locate_next(path), c.next) << c.key;
  }
}

TEST(BTree, DeleteWhileWalkingAndPathsAreIndependent) {
  BTree tree(byValue);
  BT_Path p(&tree);
  int v[] = {1, 2, 3, 4};
  BT_Path::Path path, other;
  for (int& x : v) p.insert_element(path, &x);
  // Puts the second path on index 0 before anything is deleted.
  EXPECT_EQ(p.locate_first(other), &v[0]);
  for (void* e = p.locate_first(path); e; e = p.locate_next(path)) {
    if (*(int*)e % 2 == 0) {
      EXPECT_EQ(p.delete_element(path), 1);
    }
  }
  EXPECT_EQ(walk(p), (std::vector<int>{1, 3}));
  // The array is now 1 3, so the step from index 0 to 1 reaches 3, which is v[2].
  EXPECT_EQ(p.locate_next(other), &v[2]) << "another walk's position is its own";
  BT_Path::Path fresh;
  // A new path stands at -1, before the first element.
  EXPECT_EQ(p.delete_element(fresh), -1) << "a path on no element removes nothing";
  EXPECT_EQ(tree.count(), 2);
  BTree empty(byValue);
  BT_Path q(&empty);
  EXPECT_EQ(q.locate_first(fresh), nullptr);
}

TEST(BTree, LocateAtPutsThePathOnAnIndexAndWalksOnFromThere) {
  BTree tree(byValue);
  BT_Path p(&tree);
  int v[] = {10, 20, 30};
  BT_Path::Path path;
  for (int& x : v) p.insert_element(path, &x);
  struct Case {
    int index;
    int* found;
    int position;  // of the path afterwards
    int* next;
  } cases[] = {{0, &v[0], 0, &v[1]}, {2, &v[2], 2, nullptr}, {1, &v[1], 1, &v[2]}};
  for (const Case& c : cases) {
    EXPECT_EQ(p.locate_at(path, c.index), c.found) << c.index;
    EXPECT_EQ(BT_Path::position_of(path), c.position) << c.index;
    EXPECT_EQ(p.locate_next(path), c.next) << c.index;
  }
  // The loop above ended elsewhere, so the path is set to 1 again as the position that must
  // survive the refused calls.
  p.locate_at(path, 1);
  for (int outside : {-1, 3, 100}) {
    EXPECT_EQ(p.locate_at(path, outside), nullptr) << outside;
    EXPECT_EQ(BT_Path::position_of(path), 1) << "the path stays where it was";
  }
  int key = 30;
  p.locate_value(path, &key);
  EXPECT_EQ(BT_Path::position_of(path), 2) << "a lookup's position can be read back";
}

}  // namespace

// BTree and BT_Path: an ordered index of object pointers with walking cursors.
//
// The index is a sorted pointer array searched by binary search: for the sizes we keep (step
// queues, class and user indexes) that beats a real B-tree on every count that matters, and
// it keeps the cursor a plain position. The tuning words that callers pass for a B-tree's
// shape are accepted and kept, but do not change the behaviour.
//
// A walk keeps its position in a path vector (SimpleVector<BT_Path::PList>) owned by the
// walker, so nested walks over one tree do not disturb each other. Position -1 stands before
// the first element.
//
// Thread safety: none inside; needs external locking (the index managers hold a lock).
#ifndef QV_LIB_BTREE_H
#define QV_LIB_BTREE_H

#include <initializer_list>
#include <vector>

#include "lib/SimpleVector.h"

class BTree {
 public:
  // Negative, 0, positive as a < b, a == b, a > b. Lookups call it as compare(key, element).
  using Compare = int (*)(void*, void*);

  explicit BTree(Compare compare = nullptr, std::initializer_list<int> tuning = {});

  Compare compare() const { return compare_; }
  void setCompare(Compare compare) { compare_ = compare; }
  // The shape words given by the owner (branching and the rest); kept for traces only.
  void setTuning(std::initializer_list<int> tuning);
  const std::vector<int>& tuning() const { return tuning_; }

  int count() const { return static_cast<int>(elements_.size()); }

 private:
  friend class BT_Path;
  Compare compare_;
  std::vector<int> tuning_;
  std::vector<void*> elements_;  // ascending by compare_
};

class BT_Path {
 public:
  // One entry per tree level a walk has passed; this index has one level.
  struct PList {
    int position = -1;
  };
  using Path = SimpleVector<PList>;

  explicit BT_Path(BTree* tree = nullptr) : tree_(tree) {}
  BTree* tree() const { return tree_; }
  void setTree(BTree* tree) { tree_ = tree; }

  // The first element comparing equal to key (cmp null: the tree's comparison), with the path
  // on it; null when there is none, with the path just before the first greater element (so
  // locate_next gives it).
  void* locate_value(Path& path, void* key, BTree::Compare cmp = nullptr);
  // The first element, path on it; null for an empty tree (path at -1).
  void* locate_first(Path& path);
  // The element after the path's position, path on it; null at the end (path unchanged).
  void* locate_next(Path& path);
  // The element at index (0 = first) with the path on it; null outside the tree (path
  // unchanged). With position() it lets a walk move both ways from an element.
  void* locate_at(Path& path, int index);
  // The path's position (-1 before the first element).
  static int position_of(Path& path) { return path.size() > 0 ? path[0].position : -1; }
  // Inserts elem in order, after the elements equal to it; path on the new element. 1, or -1
  // for a null element or a tree without comparison.
  int insert_element(Path& path, void* elem);
  // Removes the element under the path; the path moves back so locate_next gives the element
  // that followed. 1, or -1 when the path is on no element.
  int delete_element(Path& path);

 private:
  static int& position(Path& path) { return path[0].position; }
  BTree* tree_;
};

#endif

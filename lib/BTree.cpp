/*
 * Keeps object pointers in one ascending array and moves a caller's path, a plain index, over it.
 * Lookups and inserts search by halving, which works only while the stored objects keep their
 * order under the comparison in use. An insert or delete shifts the elements behind it, and other
 * paths are not adjusted.
 */
#include "lib/BTree.h"

#include <algorithm>

BTree::BTree(Compare compare, std::initializer_list<int> tuning) : compare_(compare), tuning_(tuning) {}

void BTree::setTuning(std::initializer_list<int> tuning) { tuning_.assign(tuning); }

void* BT_Path::locate_value(Path& path, void* key, BTree::Compare cmp) {
  if (!tree_) return nullptr;
  if (!cmp) cmp = tree_->compare_;
  if (!cmp) return nullptr;
  auto& v = tree_->elements_;
  // First element not less than key.
  auto it = std::partition_point(v.begin(), v.end(), [&](void* e) { return cmp(key, e) > 0; });
  // In 1 3 5 5 9, key 5 stops at index 2, the first 5. Key 4 stops there too but does not match,
  // so the path goes to 1.
  int index = static_cast<int>(it - v.begin());
  if (it != v.end() && cmp(key, *it) == 0) {
    position(path) = index;
    return *it;
  }
  position(path) = index - 1;
  return nullptr;
}

void* BT_Path::locate_first(Path& path) {
  position(path) = -1;
  return locate_next(path);
}

void* BT_Path::locate_next(Path& path) {
  if (!tree_) return nullptr;
  int& pos = position(path);
  int next = pos < -1 ? 0 : pos + 1;
  if (next >= tree_->count()) return nullptr;
  pos = next;
  return tree_->elements_[next];
}

void* BT_Path::locate_at(Path& path, int index) {
  if (!tree_ || index < 0 || index >= tree_->count()) return nullptr;
  position(path) = index;
  return tree_->elements_[index];
}

int BT_Path::insert_element(Path& path, void* elem) {
  if (!tree_ || !elem || !tree_->compare_) return -1;
  auto& v = tree_->elements_;
  BTree::Compare cmp = tree_->compare_;
  // The path of an earlier lookup may be stale; the position is found afresh (O(log n)).
  auto it = std::partition_point(v.begin(), v.end(), [&](void* e) { return cmp(elem, e) >= 0; });
  int index = static_cast<int>(it - v.begin());
  v.insert(it, elem);
  position(path) = index;
  return 1;
}

int BT_Path::delete_element(Path& path) {
  if (!tree_) return -1;
  int& pos = position(path);
  if (pos < 0 || pos >= tree_->count()) return -1;
  tree_->elements_.erase(tree_->elements_.begin() + pos);
  // Deleting 2 from 1 2 3 moves 3 to index 1; stepping back to 0 makes locate_next return it.
  --pos;
  return 1;
}

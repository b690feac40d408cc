// Small elements take their blocks from per-thread lists of freed ones: a reused block must
// never be one still in use, and blocks freed on another thread than their maker's must
// come back whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/element/SimpleElements.h"

namespace {

// An element of each small kind, its value made from n; a long text lives on the heap.
Element* make(int n) {
  switch (n % 5) {
    case 0: return Element::allocate_int(n);
    case 1: return Element::allocate_int64(int64_t{n} << 33);
    case 2: return Element::allocate_float(n + 0.5);
    case 3: return Element::allocate_string(std::to_string(n).c_str());
    default: return Element::allocate_string((std::string(40, 'x') + std::to_string(n)).c_str());
  }
}

// The text of make(n)'s value (a float's is checked as a number).
std::string expected(int n) {
  switch (n % 5) {
    case 1: return std::to_string(int64_t{n} << 33);
    case 4: return std::string(40, 'x') + std::to_string(n);
    default: return std::to_string(n);
  }
}

// Whether e still holds the value make(n) gave it.
bool holds(Element* e, int n) {
  if (n % 5 == 2) {
    double v = 0;
    return e->type() == QV_FLOAT && e->to_float(v) && v == n + 0.5;
  }
  string text;
  e->to_string(text);
  return expected(n) == text.c_str();
}

TEST(ElementBlocks, ReusedBlocksNeverOverwriteLiveElements) {
  std::vector<std::pair<Element*, int>> live;
  int next = 0;
  // Rounds of making many and freeing every other one, so freed blocks of every size are
  // handed out again while their neighbours live.
  for (int round = 0; round < 6; round++) {
    for (int i = 0; i < 1500; i++, next++) live.push_back({make(next), next});
    std::vector<std::pair<Element*, int>> kept;
    for (size_t i = 0; i < live.size(); i++) {
      if ((i + round) % 2 == 0) {
        live[i].first->deallocate();
      } else {
        kept.push_back(live[i]);
      }
    }
    live.swap(kept);
    for (auto& [e, n] : live) ASSERT_TRUE(holds(e, n)) << "element " << n << " in round " << round;
  }
  for (auto& [e, n] : live) e->deallocate();
}

TEST(ElementBlocks, ElementsFreedOnAnotherThreadComeBackWhole) {
  std::vector<Element*> made;
  for (int n = 0; n < 3000; n++) made.push_back(make(n));
  int wrong = 0;
  // The other thread checks and frees them, makes and frees its own, and ends: its lists
  // are given back then.
  std::thread other([&made, &wrong] {
    for (size_t n = 0; n < made.size(); n++) {
      if (!holds(made[n], static_cast<int>(n))) wrong++;
      made[n]->deallocate();
    }
    std::vector<Element*> own;
    for (int n = 0; n < 3000; n++) own.push_back(make(n));
    for (size_t n = 0; n < own.size(); n++) {
      if (!holds(own[n], static_cast<int>(n))) wrong++;
      own[n]->deallocate();
    }
  });
  other.join();
  EXPECT_EQ(wrong, 0);
  // This thread goes on making elements after the other's blocks went back.
  std::vector<Element*> after;
  for (int n = 0; n < 3000; n++) after.push_back(make(n));
  for (size_t n = 0; n < after.size(); n++) EXPECT_TRUE(holds(after[n], static_cast<int>(n))) << n;
  for (Element* e : after) e->deallocate();
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Outside the sanitizer builds, the block freed last is the next one of its size.
TEST(ElementBlocks, AFreedBlockIsTheNextOfItsSize) {
  Element* a = Element::allocate_int(1);
  void* block = a;
  a->deallocate();
  Element* b = Element::allocate_int(2);
  EXPECT_EQ(static_cast<void*>(b), block);
  int v = 0;
  EXPECT_TRUE(b->to_int(v));
  EXPECT_EQ(v, 2);
  b->deallocate();
}
#endif

}  // namespace

// The one-pointer vector of the records' rarely filled members: reads as an empty vector
// until something goes in, then as the vector it holds; copies are independent.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "qvapi/model/LazyVector.h"

namespace {

// Taking a const std::vector makes a LazyVector argument go through one of its conversion
// operators.
int sum(const std::vector<int>& v) {
  int n = 0;
  for (int x : v) n += x;
  return n;
}

void fill(std::vector<int>& v) { v = {4, 5}; }

TEST(LazyVector, AnEmptyOneReadsAsAnEmptyVectorAndMakesNothing) {
  LazyVector<int> v;
  const LazyVector<int>& c = v;
  EXPECT_EQ(sizeof(v), sizeof(void*));
  EXPECT_TRUE(v.empty());
  EXPECT_EQ(v.size(), 0u);
  EXPECT_EQ(v.begin(), v.end());
  EXPECT_EQ(c.begin(), c.end());
  int seen = 0;
  // Adding x + 1 makes even an element of value 0 show up in the total.
  for (int x : v) seen += x + 1;
  EXPECT_EQ(seen, 0);
  // The const alias picks the const conversion, which reads the shared empty vector; v itself
  // would pick the non-const one and make a vector.
  EXPECT_EQ(sum(c), 0);
  EXPECT_TRUE(c.vec().empty());
  EXPECT_EQ(v, std::vector<int>{});
  // Removing from, clearing, sizing to and assigning nothing keep it without a vector.
  v.erase(std::remove(v.begin(), v.end(), 3), v.end());
  v.clear();
  v.resize(0);
  // Two int arguments reach the count overload because the iterator template excludes integral
  // types; a count of 0 with no vector held then does nothing.
  v.assign(0, 7);
  v = std::vector<int>{};
  v = LazyVector<int>{};
  EXPECT_FALSE(v.holdsVector());
  // at() goes through vec(), so the shared empty vector does the bounds check and throws;
  // operator[] dereferences the held pointer directly and needs a vector to exist.
  EXPECT_THROW(c.at(0), std::out_of_range);
}

TEST(LazyVector, WritesReadBackAsTheVectorTheyStandFor) {
  // One write applied to a fresh LazyVector and the contents expected afterwards; the lambdas
  // capture nothing, so they convert to the plain function pointer.
  struct Case {
    const char* what;
    void (*write)(LazyVector<int>&);
    std::vector<int> want;
  };
  const Case cases[] = {
      {"push_back", [](LazyVector<int>& v) { v.push_back(1), v.push_back(2); }, {1, 2}},
      {"emplace_back", [](LazyVector<int>& v) { v.emplace_back(3); }, {3}},
      {"insert at the empty begin", [](LazyVector<int>& v) { v.insert(v.begin(), 9); }, {9}},
      {"insert at the front",
       [](LazyVector<int>& v) {
         // The assignment makes the vector first, so this insert takes the path with a real
         // position, unlike the case above.
         v = {1, 2}, v.insert(v.begin(), 0);
       },
       {0, 1, 2}},
      {"assign", [](LazyVector<int>& v) { v.assign(3, -1); }, {-1, -1, -1}},
      {"resize with a value", [](LazyVector<int>& v) { v.resize(2, 6); }, {6, 6}},
      {"resize", [](LazyVector<int>& v) { v.resize(2); }, {0, 0}},
      {"a vector moved in",
       [](LazyVector<int>& v) {
         v = std::vector<int>{7, 8};
       },
       {7, 8}},
      {"an initializer list",
       [](LazyVector<int>& v) {
         v = {1, 2, 0};
       },
       {1, 2, 0}},
      {"through a vector reference", [](LazyVector<int>& v) { fill(v); }, {4, 5}},
      {"swap",
       [](LazyVector<int>& v) {
         std::vector<int> other{3, 1};
         v.swap(other);
       },
       {3, 1}},
      {"erase by value",
       [](LazyVector<int>& v) {
         v = {1, 3, 2, 3};
         // remove() moves the kept values 1 and 2 to the front and returns position 2; erase()
         // then cuts the size from 4 to 2.
         v.erase(std::remove(v.begin(), v.end(), 3), v.end());
       },
       {1, 2}},
      {"erase one",
       [](LazyVector<int>& v) {
         v = {1, 2};
         v.erase(v.begin());
       },
       {2}},
      {"index writes",
       [](LazyVector<int>& v) {
         // The resize must come first, as indexing, front() and back() need a held vector. The
         // values go {0, 0}, {0, 5}, {0, 6}, {2, 6}.
         v.resize(2, 0);
         v[1] = 5;
         v.back() += 1;
         v.front() = 2;
       },
       {2, 6}},
      {"clear after filling", [](LazyVector<int>& v) { v = {1}, v.clear(); }, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    LazyVector<int> v;
    k.write(v);
    EXPECT_EQ(v, k.want);
    // The swapped operands use a separate operator== overload, the one with the std::vector on the
    // left.
    EXPECT_EQ(k.want, v);
    EXPECT_EQ(v.size(), k.want.size());
    EXPECT_EQ(v.empty(), k.want.empty());
    EXPECT_EQ(std::vector<int>(v.begin(), v.end()), k.want);
    EXPECT_EQ(sum(v), sum(k.want));
    for (size_t i = 0; i < k.want.size(); i++) EXPECT_EQ(v[i], k.want[i]);
  }
}

TEST(LazyVector, ACopyIsIndependentOfTheOriginal) {
  LazyVector<std::string> a;
  a.push_back("one");
  LazyVector<std::string> b = a;
  b.push_back("two");
  a[0] = "uno";
  EXPECT_EQ(a, (std::vector<std::string>{"uno"}));
  EXPECT_EQ(b, (std::vector<std::string>{"one", "two"}));
  LazyVector<std::string> c;
  // Assignment copies the elements, so clearing b below leaves c with its two.
  c = b;
  b.clear();
  EXPECT_EQ(c.size(), 2u);
  EXPECT_NE(b, c);
  LazyVector<std::string> empty;
  LazyVector<std::string> d = empty;  // a copy of nothing makes nothing
  EXPECT_FALSE(d.holdsVector());
  // c already holds a vector, so this empties it in place instead of giving it up.
  c = empty;
  EXPECT_TRUE(c.empty());
}

TEST(LazyVector, AReferenceToTheVectorStaysGoodThroughClearAndAssignments) {
  LazyVector<int> v;
  // The non-const conversion makes the vector here, and the clear, empty assignment and resize
  // below act on that same object.
  std::vector<int>& held = v;
  held.push_back(1);
  EXPECT_EQ(v.size(), 1u);
  v.clear();
  v = std::vector<int>{};
  v.resize(0);
  held.push_back(2);  // still the member's own vector
  EXPECT_EQ(v, std::vector<int>{2});
}

}  // namespace

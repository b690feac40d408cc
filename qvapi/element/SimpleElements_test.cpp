#include "qvapi/element/SimpleElements.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

Element* stringArray(const std::vector<std::string>& values) {
  std::vector<string> v;
  for (const std::string& s : values) v.push_back(s.c_str());
  return Element::allocate_array(QV_STRING, v);
}

std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

// Reading a record's list attribute: the values of an array of the asked item type, in order;
// anything else is refused and what the attribute held stays as it was.
TEST(ReadArrayTest, StringListsAreCopiedAndAnythingElseLeavesTheTargetAlone) {
  struct Case {
    const char* name;
    std::function<Element*()> make;
    int itemType;
    int rc;
    std::vector<std::string> expect;
  } cases[] = {
      {"empty", [] { return stringArray({}); }, QV_STRING, 0, {}},
      {"one", [] { return stringArray({"a"}); }, QV_STRING, 0, {"a"}},
      {"several in order",
       [] {
         return stringArray({"c", "a", "b"});
       },
       QV_STRING,
       0,
       {"c", "a", "b"}},
      {"a lone string", [] { return Element::allocate_string("a"); }, QV_STRING, -1, {"old"}},
      {"a lone integer", [] { return Element::allocate_int(3); }, QV_STRING, -1, {"old"}},
      {"integers",
       [] {
         return Element::allocate_array(QV_INTEGER, std::vector<int>{1, 2});
       },
       QV_STRING,
       -1,
       {"old"}},
      {"an empty array of integers", [] { return Element::allocate_array(QV_INTEGER); }, QV_STRING, -1, {"old"}},
      {"strings asked as integers", [] { return stringArray({"1"}); }, QV_INTEGER, -1, {"old"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Element* e = c.make();
    ASSERT_NE(e, nullptr);
    std::vector<string> out{"old"};
    EXPECT_EQ(readArray(e, c.itemType, out), c.rc);
    EXPECT_EQ(plain(out), c.expect);
    e->deallocate();
  }
}

TEST(ReadArrayTest, AnItemThatDoesNotConvertRefusesTheWholeArray) {
  const int64_t big = int64_t{1} << 40;
  struct Case {
    const char* name;
    std::function<Element*()> make;
    int itemType;
    int rc;
    std::vector<int> expect;
  } cases[] = {
      {"integers",
       [] {
         return Element::allocate_array(QV_INTEGER, std::vector<int>{4, 5, 6});
       },
       QV_INTEGER,
       0,
       {4, 5, 6}},
      {"64-bit numbers that fit",
       [] {
         return Element::allocate_array(QV_INT64, std::vector<int64_t>{7, 8});
       },
       QV_INT64,
       0,
       {7, 8}},
      // The first item converts, the second does not fit an int: nothing of the array is kept.
      {"a 64-bit number too large",
       [=] {
         return Element::allocate_array(QV_INT64, std::vector<int64_t>{7, big});
       },
       QV_INT64,
       -1,
       {9}},
      {"integers asked as 64-bit numbers",
       [] { return Element::allocate_array(QV_INTEGER, std::vector<int>{1}); },
       QV_INT64,
       -1,
       {9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Element* e = c.make();
    ASSERT_NE(e, nullptr);
    std::vector<int> out{9};
    EXPECT_EQ(readArray(e, c.itemType, out), c.rc);
    EXPECT_EQ(out, c.expect);
    e->deallocate();
  }
}

}  // namespace

/*
 * Checks the rotation by asking a fresh object several times in a row, and checks that set()
 * replaces the previous list.
 */
#include "master/ActiveSchedds.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Converts to std::string so that whole answers can be compared with, and printed beside, the
// expected vectors.
std::vector<std::string> names(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

TEST(ActiveSchedds, SuccessiveRequestsStartAtSuccessivePublicSchedds) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    std::vector<ActiveSchedd> list;
    std::vector<V> answers;  // of successive requests
  } cases[] = {
      {"only the second of three public", {{"a", false}, {"b", true}, {"c", false}}, {V{"b"}, V{"b"}, V{"b"}, V{"b"}}},
      {"the first and the third public",
       {{"a", true}, {"b", false}, {"c", true}},
       {V{"a", "c"}, V{"c", "a"}, V{"a", "c"}, V{"c", "a"}}},
      {"all three public",
       {{"a", true}, {"b", true}, {"c", true}},
       {V{"a", "b", "c"}, V{"b", "c", "a"}, V{"c", "a", "b"}, V{"a", "b", "c"}}},
      {"none public", {{"a", false}, {"b", false}}, {V{}, V{}}},
      {"no schedd", {}, {V{}, V{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object per case, since the rotation position carries over between requests. With a and
    // c public, the first answer starts at index 0; the second starts looking at 1, skips b and
    // begins with c.
    ActiveSchedds s;
    s.set(c.list);
    for (const V& want : c.answers) EXPECT_EQ(names(s.publicRotation()), want);
  }
}

TEST(ActiveSchedds, ANewListReplacesTheOldAndAnEmptyOneClearsIt) {
  ActiveSchedds s;
  s.set({{"a", true}, {"b", true}});
  EXPECT_EQ(s.count(), 2);
  s.set({{"c", true}});
  EXPECT_EQ(names(s.publicRotation()), std::vector<std::string>{"c"});
  s.set({});
  EXPECT_EQ(s.count(), 0);
  EXPECT_TRUE(s.publicRotation().empty());
}

}  // namespace

#include "qvapi/process/ArgList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> words(const ArgList& a) {
  std::vector<std::string> out;
  for (char* const* p = a.argv(); *p != nullptr; ++p) out.emplace_back(*p);
  return out;
}

struct MakeCase {
  const char* line;
  std::vector<std::string> expected;
};

TEST(ArgList, MakeSplitsAtBlanksOnly) {
  const MakeCase cases[] = {
      {"/bin/prog -a b", {"/bin/prog", "-a", "b"}},
      {"  lead   and\ttabs \n", {"lead", "and", "tabs"}},
      {"", {}},
      {"   ", {}},
      // No shell rules: quotes, globs, variables and separators stay literal words.
      {"echo 'a b' $HOME *;rm", {"echo", "'a", "b'", "$HOME", "*;rm"}},
  };
  for (const MakeCase& c : cases) {
    ArgList a;
    EXPECT_EQ(a.make(c.line), static_cast<int>(c.expected.size())) << c.line;
    EXPECT_EQ(words(a), c.expected) << c.line;
    EXPECT_EQ(a.argv()[a.count()], nullptr);
  }
}

TEST(ArgList, MakeReplacesAndRefusesNull) {
  ArgList a;
  a.add("old");
  EXPECT_EQ(a.make("x y"), 2);
  EXPECT_EQ(words(a), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a.make(nullptr), -1);
  EXPECT_EQ(a.count(), 0);
}

TEST(ArgList, AddTakesLengthAndRefusesHiddenNul) {
  ArgList a;
  EXPECT_EQ(a.add("abcdef", 3), 1);
  EXPECT_EQ(a.add("with\0nul", 8), -1);
  EXPECT_EQ(a.add(nullptr), -1);
  EXPECT_EQ(a.add("", 0), 2);
  EXPECT_EQ(words(a), (std::vector<std::string>{"abc", ""}));
  EXPECT_EQ(a.arg(2), nullptr);
}

TEST(ArgList, VectorStaysValidAcrossGrowthAndCopy) {
  ArgList a;
  for (int i = 0; i < 100; ++i) a.add(std::to_string(i).c_str());
  ArgList b(a);
  a.clear();
  ASSERT_EQ(b.count(), 100);
  EXPECT_STREQ(b.argv()[0], "0");
  EXPECT_STREQ(b.argv()[99], "99");
  EXPECT_EQ(b.argv()[100], nullptr);
}

TEST(ArgList, ShellQuoteKeepsEveryWordWhole) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it'\\''s'"},
      {"$(rm -rf /); `x` \"q\"", "'$(rm -rf /); `x` \"q\"'"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ArgList::shellQuote(c.in).c_str(), c.out) << c.in;
}

}  // namespace

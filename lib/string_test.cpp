#include "lib/string.h"

#include <gtest/gtest.h>

TEST(String, InlineAndHeapBoundary) {
  for (int len : {0, 1, 23, 24, 25, 100}) {
    std::string want(len, 'x');
    string s(want.c_str());
    EXPECT_EQ(s.length(), len);
    EXPECT_STREQ(s.c_str(), want.c_str());
    string copy(s);
    string moved(std::move(copy));
    EXPECT_EQ(moved, s);
    string appended;
    for (int i = 0; i < len; ++i) appended += 'x';
    EXPECT_EQ(appended, s) << len;
  }
}

TEST(String, SelfAssignAndSelfAppend) {
  string s("abcdefghijklmnopqrstuvwxyz");
  const string& same = s;  // spelled through a reference: a plain s = s is a compiler warning
  s = same;
  EXPECT_EQ(s, "abcdefghijklmnopqrstuvwxyz");
  s += s;
  EXPECT_EQ(s.length(), 52);
  string t("short");
  t = t.c_str() + 1;  // a pointer into our own buffer
  EXPECT_EQ(t, "hort");
}

TEST(String, NumbersAndDoubleRoundTrip) {
  EXPECT_EQ(string(-42), "-42");
  EXPECT_EQ(string(1234567890123L), "1234567890123");
  EXPECT_EQ(string(18446744073709551615ULL), "18446744073709551615");
  double v = 0.1 + 0.2;
  EXPECT_EQ(std::strtod(string(v).c_str(), nullptr), v);
}

TEST(String, PlusNumberAppendsItsText) {
  string s("job");
  EXPECT_EQ(s + 3, "job3");
  EXPECT_EQ(s + -12L, "job-12");
  EXPECT_EQ(string("a") + "b" + 7, "ab7");
}

TEST(String, Editing) {
  string s("  a b  ");
  EXPECT_EQ(s.strip(), "a b");
  string host("node1.example.com");
  EXPECT_EQ(host.strtrunc('.'), "node1.example");
  string none("abc");
  EXPECT_EQ(none.strtrunc('.'), "abc");
  EXPECT_EQ(string("hello").substr(1, 3), "ell");
  EXPECT_EQ(string("hello").substr(3), "lo");
  EXPECT_EQ(string("hello").substr(9), "");
  string r("a.b.c");
  EXPECT_EQ(r.replace(".", "::"), 2);
  EXPECT_EQ(r, "a::b::c");
  string p("abc");
  EXPECT_EQ(p.plus(1), "bcd");
  string m("abcdef");
  EXPECT_EQ(m.margin(3), "abc");
  EXPECT_EQ(string("ab").margin(4, true), "ab  ");
}

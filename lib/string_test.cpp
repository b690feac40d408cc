/*
 * Checks that the string keeps its text and length as it moves between its inline buffer and the
 * heap, and when the source of an assignment is its own buffer. One test walks lengths on both
 * sides of the 19-character inline limit; a table of lambdas then drives single transitions, and
 * one loop puts their results through the same checks. Further tests cover self-assignment, number
 * conversion and the editing calls. Expected texts come from std::string or literals, so they do
 * not depend on the class under test.
 */
#include "lib/string.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

TEST(String, InlineAndHeapBoundary) {
  // 19 is the longest inline text and 20 the first that needs the heap, so both neighbours of the
  // limit are included.
  for (int len : {0, 1, 18, 19, 20, 21, 23, 24, 25, 100}) {
    std::string want(len, 'x');
    string s(want.c_str());
    EXPECT_EQ(s.length(), len);
    EXPECT_STREQ(s.c_str(), want.c_str());
    string copy(s);
    string moved(std::move(copy));
    EXPECT_EQ(moved, s);
    // Grown one character at a time from empty, so for len 20 or more this string crosses to the
    // heap in the middle of the loop.
    string appended;
    for (int i = 0; i < len; ++i) appended += 'x';
    EXPECT_EQ(appended, s) << len;
  }
}

// The inline buffer holds the heap pointer while the text is on the heap: every way in and
// out of the heap must leave the text whole and the string usable.
TEST(String, HeapAndInlineTransitionsKeepTheText) {
  const std::string longText(40, 'L'), shortText = "short";
  struct Case {
    const char* what;
    std::function<string()> make;
    std::string want;
  } cases[] = {
      {"heap assigned a short text",
       [&] {
         string s(longText.c_str());
         s = string(shortText.c_str());
         return s;
       },
       shortText},
      {"heap assigned its own tail",
       [&] {
         // The source points into the buffer being replaced: offset 40 of a 44-character text. The
         // assignment must copy the four characters before it frees or overwrites that buffer.
         string s((longText + "tail").c_str());
         s = s.c_str() + 40;
         return s;
       },
       "tail"},
      {"inline grown onto the heap by appends",
       [&] {
         string s(shortText.c_str());
         for (int i = 0; i < 40; i++) s += 'L';
         return s;
       },
       shortText + longText},
      {"heap cleared then grown again",
       [&] {
         string s(longText.c_str());
         s.clear();
         s += shortText.c_str();
         s += longText.c_str();
         return s;
       },
       shortText + longText},
      {"heap moved over a heap string",
       [&] {
         // Both sides own a heap buffer here, so the move has to release b's old one as well as
         // take over a's.
         string a(longText.c_str()), b((longText + "b").c_str());
         b = std::move(a);
         return b;
       },
       longText},
      {"moved-from heap string reused",
       [&] {
         // Appending to the moved-from string yields exactly "short" only if the move left it
         // empty and no longer pointing at the buffer b now owns.
         string a(longText.c_str());
         string b(std::move(a));
         a += shortText.c_str();
         return a;
       },
       shortText},
      // The last inline byte tells an inline string from a heap one: a text that fills the
      // inline buffer exactly, and one a character longer, in every way in and out.
      {"inline buffer filled exactly by appends, then one more",
       [&] {
         string s;
         for (int i = 0; i < string::kInline - 1; i++) s += 'x';
         s += 'y';
         return s;
       },
       std::string(string::kInline - 1, 'x') + "y"},
      {"heap assigned a text that fills the inline buffer",
       [&] {
         string s(longText.c_str());
         s = string(std::string(string::kInline - 1, 'z').c_str());
         s += shortText.c_str();
         return s;
       },
       std::string(string::kInline - 1, 'z') + shortText},
      {"heap cut to the inline size keeps its buffer and grows again",
       [&] {
         string s(longText.c_str());
         s.margin(string::kInline - 1);
         s += 'y';
         return s;
       },
       std::string(string::kInline - 1, 'L') + "y"},
      {"sprintf of the inline size, then one more",
       [&] {
         string s, t;
         s.sprintf("%s", std::string(string::kInline - 1, 'x').c_str());
         t.sprintf("%s!", s.c_str());
         return t;
       },
       std::string(string::kInline - 1, 'x') + "!"},
      {"sprintf onto the heap and back",
       [&] {
         string s;
         s.sprintf("%s", longText.c_str());
         s.sprintf("%d", 7);
         return s;
       },
       "7"},
  };
  for (const Case& c : cases) {
    string s = c.make();
    // Checked apart from the text because EXPECT_STREQ stops at the first NUL and cannot notice a
    // wrong stored length.
    EXPECT_EQ(s.length(), static_cast<int>(c.want.size())) << c.what;
    EXPECT_STREQ(s.c_str(), c.want.c_str()) << c.what;
    string copy(s);
    EXPECT_EQ(copy, s) << c.what;
  }
}

TEST(String, SelfAssignAndSelfAppend) {
  string s("abcdefghijklmnopqrstuvwxyz");
  const string& same = s;  // spelled through a reference: a plain s = s is a compiler warning
  s = same;
  EXPECT_EQ(s, "abcdefghijklmnopqrstuvwxyz");
  // 26 characters become 52; the source is the string being grown, so it must stay readable while
  // the buffer is replaced.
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
  // The sum is not the double nearest to 0.3, so a conversion with too few digits would read back
  // as a different value.
  double v = 0.1 + 0.2;
  EXPECT_EQ(std::strtod(string(v).c_str(), nullptr), v);
}

TEST(String, PlusNumberAppendsItsText) {
  string s("job");
  EXPECT_EQ(s + 3, "job3");
  EXPECT_EQ(s + -12L, "job-12");
  // The first + yields a string, so the 7 goes to the overload that appends a number and not to
  // pointer arithmetic.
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
  // A start beyond the end is clamped and gives an empty string.
  EXPECT_EQ(string("hello").substr(9), "");
  string r("a.b.c");
  // The replacement is longer than the pattern, so the text grows from 5 to 7 characters while it
  // is being edited.
  EXPECT_EQ(r.replace(".", "::"), 2);
  EXPECT_EQ(r, "a::b::c");
  string p("abc");
  EXPECT_EQ(p.plus(1), "bcd");
  string m("abcdef");
  EXPECT_EQ(m.margin(3), "abc");
  EXPECT_EQ(string("ab").margin(4, true), "ab  ");
}

#include "qvapi/base/strformat.h"

#include <gtest/gtest.h>

#include <string>

namespace {

string viaList(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
string viaList(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  string out = vformatText(fmt, ap);
  va_end(ap);
  return out;
}

TEST(StrFormat, WritesWhatPrintfWrites) {
  EXPECT_STREQ(formatText("%d-%s-%5.2f|%-4s|", 42, "abc", 3.14159, "x").c_str(), "42-abc- 3.14|x   |");
  EXPECT_STREQ(formatText("%2$s %1$s", "world", "hello").c_str(), "hello world");
  EXPECT_STREQ(formatText("plain").c_str(), "plain");
  EXPECT_STREQ(viaList("%s=%d", "n", 7).c_str(), "n=7");
}

TEST(StrFormat, EmptyAndNullFormatsGiveTheEmptyString) {
  const char* none = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
  EXPECT_EQ(formatText(none).length(), 0);
  EXPECT_EQ(viaList(none).length(), 0);
#pragma GCC diagnostic pop
  EXPECT_EQ(formatText("%s", "").length(), 0);
}

TEST(StrFormat, LongTextsAreNotCut) {
  // Longer than any fixed buffer a caller might have used: every byte must arrive.
  for (int size : {1, 255, 2048, 4095, 4096, 4097, 70000}) {
    std::string big(static_cast<size_t>(size), 'q');
    big.back() = 'Z';
    string out = formatText("<%s>", big.c_str());
    ASSERT_EQ(out.length(), size + 2) << size;
    EXPECT_EQ(std::string(out.c_str()), "<" + big + ">") << size;
  }
}

TEST(StrFormat, VaListFormIsUsableTwiceOverCopies) {
  // A caller that formats then reuses its arguments passes a copy; the helper must not
  // consume the caller's list twice itself.
  EXPECT_STREQ(viaList("%s %s %s", "a", "b", "c").c_str(), "a b c");
  EXPECT_STREQ(viaList("%d%d%d%d%d%d%d%d", 1, 2, 3, 4, 5, 6, 7, 8).c_str(), "12345678");
}

}  // namespace

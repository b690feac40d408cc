#include "qvapi/config/Keyword.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

// The first row of the table with that name, case ignored: what a look-up must give.
const Keyword::Info* firstRowNamed(const std::string& name) {
  for (int i = 0; i < Keyword::count(); i++)
    if (strcasecmp(Keyword::table()[i].name, name.c_str()) == 0) return &Keyword::table()[i];
  return nullptr;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Every row is found by its own name in any case and with a subscript, as the first row of
// that name; a name one letter short or long of a row's is not that row.
TEST(KeywordFind, EveryRowIsFoundByItsNameInAnyCaseAndWithASubscript) {
  ASSERT_GT(Keyword::count(), 100);
  for (int i = 0; i < Keyword::count(); i++) {
    const std::string name = Keyword::table()[i].name;
    SCOPED_TRACE(name);
    const Keyword::Info* want = firstRowNamed(name);
    EXPECT_EQ(Keyword::find(name.c_str()), want);
    EXPECT_EQ(Keyword::find(lower(name).c_str()), want);
    EXPECT_EQ(Keyword::find((name + "[small]").c_str()), want);
    EXPECT_EQ(Keyword::find(name.substr(0, name.size() - 1).c_str()), firstRowNamed(name.substr(0, name.size() - 1)));
    EXPECT_EQ(Keyword::find((name + "X").c_str()), firstRowNamed(name + "X"));
  }
}

TEST(KeywordFind, UnknownNamesAndNoNameFindNothing) {
  struct Case {
    const char* name;
  } cases[] = {{""}, {"NO_SUCH_KEYWORD_AT_ALL"}, {"[SCHEDD_DEBUG]"}, {"SCHEDD_DEBUGX"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Keyword::find(c.name), nullptr);
    EXPECT_STREQ(Keyword::defaultOf(c.name), "");
  }
  EXPECT_EQ(Keyword::find(nullptr), nullptr);
  ASSERT_NE(Keyword::find("SCHEDD_DEBUG"), nullptr);
  EXPECT_STREQ(Keyword::find("schedd_debug[x]")->name, "SCHEDD_DEBUG");
}

}  // namespace

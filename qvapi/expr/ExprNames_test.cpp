/*
 * Checks lookups by name against sample rows, then walks the whole table for duplicates.
 */
#include "qvapi/expr/ExprNames.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(ExprNames, LookupIgnoresCase) {
  struct Case {
    const char* name;
    const char* spelling;
    int builderCode;
  } cases[] = {
      {"arch", "Arch", 20},       {"MEMORY", "Memory", 22}, {"qv_version", "QV_Version", 62},
      {"loadavg", "LoadAvg", -1}, {"Owner", "Owner", -1},
  };
  for (const Case& c : cases) {
    const ExprName* n = find_expr_name(c.name);
    // A fatal assertion, because the next lines dereference `n`.
    ASSERT_NE(n, nullptr) << c.name;
    EXPECT_STREQ(n->name, c.spelling);
    EXPECT_EQ(n->builderCode, c.builderCode);
  }
  EXPECT_EQ(find_expr_name("Speedy"), nullptr);
  EXPECT_EQ(find_expr_name(nullptr), nullptr);
}

TEST(ExprNames, NamesAndBuilderCodesAreUnique) {
  int count = 0;
  const ExprName* all = expr_names(&count);
  std::set<std::string> names;
  std::set<int> codes;
  int coded = 0;
  for (int k = 0; k < count; ++k) {
    std::string lower = all[k].name;
    // Lowercasing applies the lookup's own case rule, so "Disk" and "DISK" would count as
    // duplicates. The unsigned char cast keeps the argument in the range tolower accepts.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_TRUE(names.insert(lower).second) << all[k].name;
    // Many rows share -1, so the uniqueness check covers just the rows that have a code.
    if (all[k].builderCode >= 0) {
      ++coded;
      EXPECT_TRUE(codes.insert(all[k].builderCode).second) << all[k].name;
    }
  }
  EXPECT_EQ(coded, 12);  // the builder's twelve attributes
}

}  // namespace

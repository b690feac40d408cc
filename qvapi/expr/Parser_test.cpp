/*
 * Checks the parser through its public functions: the order of postfix elements, the operand
 * values, list items, the reason and column of errors, and the nesting limit. Expected kinds are
 * written as plain numbers, so changing an ELEM_ value breaks these tests even when the parser
 * still agrees with itself. Expressions that parse are freed by the test that asked for them.
 */
#include "qvapi/expr/Parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Includes the end marker, so comparing one vector checks the order and the number of elements
// together.
std::vector<int> kinds(const EXPR* e) {
  std::vector<int> out;
  for (int k = 0; k < e->count; ++k) out.push_back(e->elem[k]->type);
  return out;
}

// The cases pin precedence, left grouping and the alternative spellings =< and =>. They also pin
// the integer kinds: 256 gives 20, while 5000000000 gives 27.
TEST(Scan, PostfixKinds) {
  struct Case {
    const char* text;
    std::vector<int> want;
  } cases[] = {
      {"REQUIREMENTS = Arch == \"x86\" && Memory >= 256", {17, 26, 5, 17, 20, 4, 7, -1}},
      {"X = a || b && c", {17, 17, 17, 7, 8, -1}},
      {"X = (a || b) && c", {17, 17, 8, 17, 7, -1}},
      {"X = 1 + 2 * 3", {20, 20, 20, 12, 10, -1}},
      {"X = (1 + 2) * 3", {20, 20, 10, 20, 12, -1}},
      {"X = a - b - c", {17, 17, 11, 17, 11, -1}},
      {"X = a / b % c", {17, 17, 13, 17, 14, -1}},
      {"X = !a == b", {17, 17, 5, 9, -1}},
      {"X = !a && b", {17, 9, 17, 7, -1}},
      {"X = -x * +2", {17, 15, 20, 16, 12, -1}},
      {"X = a < 1 || a > 2 || a != 3", {17, 20, 1, 17, 20, 3, 8, 17, 20, 6, 8, -1}},
      {"X = a =< 3", {17, 20, 2, -1}},
      {"X = a => 3", {17, 20, 4, -1}},
      {"X = a <= 3 && a>=3", {17, 20, 2, 17, 20, 4, 7, -1}},
      {"X = 5000000000", {27, -1}},
      {"X = 1.5", {19, -1}},
      {"X = TRUE || false", {21, 21, 8, -1}},
      {"X = Machine == { \"a\" \"b\" }", {17, 25, 5, -1}},
      {"DEPENDENCY = (step1 == 0) && (machine.step2 != 1)", {17, 20, 5, 17, 20, 6, 7, -1}},
  };
  for (const Case& c : cases) {
    ScanError err;
    EXPR* e = scan(c.text, &err);
    // Stops the test on null, since kinds() would read through it.
    ASSERT_NE(e, nullptr) << c.text << ": " << err.message << " at " << err.column;
    EXPECT_EQ(kinds(e), c.want) << c.text;
    free_expr(e);
  }
}

TEST(Scan, OperandValues) {
  EXPR* e = scan("Req = Arch == \"x86\" && Memory >= 256");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->name, "Req");
  EXPECT_EQ(e->elem[0]->s, "Arch");
  EXPECT_EQ(e->elem[1]->s, "x86");
  // Index 2 is the == operator, so the second comparison's operands are at 3 and 4.
  EXPECT_EQ(e->elem[3]->s, "Memory");
  EXPECT_EQ(e->elem[4]->i, 256);
  free_expr(e);
}

TEST(Scan, ListItems) {
  EXPR* e = scan("X = { \"quoted\" word 3 -2 1.5 -0.5 TRUE 6000000000 }");
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->elem[0]->type, ELEM_LIST);
  const ELEM* l = e->elem[0];
  // Every item is compared in all of its value fields, so those its kind does not use must be
  // empty or zero. TRUE is held as i = 1.
  struct Item {
    int kind;
    const char* s;
    long long i;
    double f;
  } want[] = {{18, "quoted", 0, 0}, {18, "word", 0, 0}, {20, "", 3, 0}, {20, "", -2, 0},
              {19, "", 0, 1.5},     {19, "", 0, -0.5},  {21, "", 1, 0}, {27, "", 6000000000LL, 0}};
  // Must be an ASSERT: the loop below runs to l->count and would read past want if the list were
  // longer.
  ASSERT_EQ(l->count, static_cast<int>(sizeof want / sizeof want[0]));
  for (int k = 0; k < l->count; ++k) {
    EXPECT_EQ(l->items[k]->type, want[k].kind) << k;
    EXPECT_EQ(l->items[k]->s, want[k].s) << k;
    EXPECT_EQ(l->items[k]->i, want[k].i) << k;
    EXPECT_DOUBLE_EQ(l->items[k]->f, want[k].f) << k;
  }
  free_expr(e);

  // An empty list is still an operand, with a count of 0.
  e = scan("X = {}");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->elem[0]->count, 0);
  free_expr(e);
}

TEST(Scan, Errors) {
  // Columns count from 1, and an error at the end of the text lies one past it: "A = " has four
  // characters and reports 5.
  struct Case {
    const char* text;
    int column;
    const char* message;  // words the reason must contain
  } cases[] = {
      {"", 1, "statement name"},
      {"== 3", 1, "statement name"},
      {"A == 3", 3, "'='"},
      {"A = ", 5, "expression expected"},
      {"A = 1 B = 2", 7, "only one statement"},
      {"DEPENDENCY = (s1 == 0) B = (1)", 24, "only one statement"},
      {"A = 1 2", 7, "after the expression"},
      {"A = (1", 7, "')'"},
      {"A = a < b < c", 11, "chained"},
      {"A = \"abc", 5, "unterminated"},
      {"A = a & b", 7, "&&"},
      {"A = 12abc", 5, "malformed number"},
      {"A = 99999999999999999999", 5, "out of range"},
      {"A = {1", 7, "not closed"},
      {"A = { 1 ( }", 9, "list holds"},
      {"A = { - x }", 9, "sign"},
      {"A = 1 +", 8, "expression expected"},
      {"A = $", 5, "unexpected character"},
  };
  for (const Case& c : cases) {
    ScanError err;
    EXPR* e = scan(c.text, &err);
    EXPECT_EQ(e, nullptr) << c.text;
    // Gets null when the case passes; it matters when a text was wrongly accepted.
    free_expr(e);
    EXPECT_EQ(err.column, c.column) << c.text << ": " << err.message;
    // Looks for a few words only, so a message can be reworded around them.
    EXPECT_NE(std::string(err.message.c_str()).find(c.message), std::string::npos) << c.text << ": " << err.message;
    EXPECT_EQ(scan_last_error().message, err.message) << c.text;
  }
}

// The order is the point: the failure leaves a message that the following success has to empty.
TEST(Scan, LastErrorClearedBySuccess) {
  EXPECT_EQ(scan("A = ("), nullptr);
  EXPECT_FALSE(scan_last_error().message.empty());
  EXPR* e = scan("A = 1");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(scan_last_error().message.empty());
  free_expr(e);
}

TEST(Scan, BareExpression) {
  EXPR* e = scan_expression("a == 1");
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->name.empty());
  EXPECT_EQ(kinds(e), (std::vector<int>{17, 20, 5, -1}));
  free_expr(e);
  // The bare expression ends after A, so finish() finds '=' where the text should end.
  EXPECT_EQ(scan_expression("A = 1"), nullptr);
}

TEST(Scan, NestingDepthIsBounded) {
  // A depth of 2 with parentheses gives "A = ((1))"; the prefix operators have nothing to close.
  auto nested = [](int depth, const char* open, const char* close) {
    std::string t = "A = ";
    for (int k = 0; k < depth; ++k) t += open;
    t += "1";
    for (int k = 0; k < depth; ++k) t += close;
    return t;
  };
  struct Case {
    const char* open;
    const char* close;
  } forms[] = {{"(", ")"}, {"-", ""}, {"!", ""}};
  for (const Case& f : forms) {
    // Exactly kMaxExprDepth must pass, as the limit is inclusive.
    EXPR* ok = scan(nested(kMaxExprDepth, f.open, f.close).c_str());
    EXPECT_NE(ok, nullptr) << f.open;
    free_expr(ok);
    ScanError err;
    // Far more levels than the limit must come back as an error; enter() stops the recursion at
    // the first level too many, so the stack use does not grow with the text.
    EXPR* deep = scan(nested(100000, f.open, f.close).c_str(), &err);
    EXPECT_EQ(deep, nullptr) << f.open;
    EXPECT_NE(std::string(err.message.c_str()).find("too deeply"), std::string::npos) << err.message;
  }
}

}  // namespace

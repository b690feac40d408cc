/*
 * Tests the text forms of elements and expressions together with the parser. Most cases scan a
 * text, display it and compare either the exact text or, after scanning the display again, the
 * postfix elements of both readings. The others build elements or a malformed expression by hand
 * and check the text directly.
 */
#include "qvapi/expr/Display.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/expr/Parser.h"

namespace {

// The postfix form as one comparable text: kind and display text of each element, items of a
// list included.
std::string postfix(const EXPR* e) {
  std::string out;
  for (int k = 0; k < e->count; ++k) {
    // The kind number stands beside the text because binary and unary minus both display as "-";
    // the kind tells ELEM_MINUS from ELEM_NEG.
    out += std::to_string(e->elem[k]->type) + ":" + parse_display_elem(e->elem[k]).c_str() + " ";
    for (int j = 0; j < e->elem[k]->count; ++j) out += std::to_string(e->elem[k]->items[j]->type) + " ";
  }
  return out;
}

TEST(Display, RoundTripGivesTheSamePostfix) {
  const char* texts[] = {
      "Arch == \"x86\" && Memory >= 256",
      "(a || b) && c",
      "a || b && c",
      "a - (b - c)",
      "a - b - c",
      "a / (b * c) % d",
      "(a + b) * -(c - d)",
      "- -x",
      "-(-x) + +y",
      "!(a == b)",
      "!a && !b",
      "(!a) == b",
      "!!a",
      "!(a && b) || c",
      "a == (b == c)",
      "(a < b) == TRUE",
      "a =< 3 && b => 4.5",
      "Machine == { \"a\" b \"c d\" -3 1.25 FALSE }",
      "{}",
      "s == \"quote \\\" backslash \\\\ newline \\n tab \\t\"",
      "x == 0.1 || x == 1e-30 || x == 2.0 || x == 6000000000",
      "machine.step1 == \"\" && step2 != 0",
      "0 - (LoadAvg)",
  };
  for (const char* t : texts) {
    EXPR* first = scan((std::string("X = ") + t).c_str());
    ASSERT_NE(first, nullptr) << t << ": " << scan_last_error().message;
    const std::string shown = FormatExpression2(first).c_str();
    EXPR* second = scan(("X = " + shown).c_str());
    ASSERT_NE(second, nullptr) << t << " -> " << shown << ": " << scan_last_error().message;
    // Lost parentheses show up here: "a - (b - c)" is a b c - - in postfix, while "a - b - c" is a
    // b - c -.
    EXPECT_EQ(postfix(second), postfix(first)) << t << " -> " << shown;
    free_expr(second);
    free_expr(first);
  }
}

TEST(Display, TextForms) {
  struct Case {
    const char* text;
    const char* shown;
  } cases[] = {
      {"Arch==\"x86\"&&Memory>=256", "Arch == \"x86\" && Memory >= 256"},
      {"a =< 3", "a <= 3"},
      {"a => 3", "a >= 3"},
      {"((a))", "a"},
      {"(a || b) && c", "(a || b) && c"},
      {"a || (b && c)", "a || b && c"},
      {"(a - b) - c", "a - b - c"},
      {"a - (b - c)", "a - (b - c)"},
      {"-(a + b)", "-(a + b)"},
      {"!(a == b)", "!(a == b)"},
      {"! a", "!a"},
      {"!(!a)", "!!a"},
      {"!!(a == b)", "!!(a == b)"},
      {"(a == b) == c", "(a == b) == c"},
      {"{ a \"b\" 1 }", "{ \"a\" \"b\" 1 }"},
      {"{ }", "{ }"},
      {"2.0", "2.0"},
      {"0.1", "0.1"},
      {"true", "TRUE"},
      {"0 - (LoadAvg)", "0 - LoadAvg"},
  };
  for (const Case& c : cases) {
    EXPR* e = scan((std::string("X = ") + c.text).c_str());
    ASSERT_NE(e, nullptr) << c.text;
    // Compares the exact text, because a display with needless parentheses would still pass the
    // round trip above.
    EXPECT_EQ(std::string(FormatExpression2(e).c_str()), c.shown) << c.text;
    free_expr(e);
  }
}

// The display of the deepest chain the parser takes parses again: "!" over "!" adds no
// parentheses, which would nest the text twice as deep.
TEST(Display, TheDeepestNotChainParsesAgain) {
  const std::string text = std::string(kMaxExprDepth, '!') + "a";
  EXPR* first = scan_expression(text.c_str());
  ASSERT_NE(first, nullptr) << scan_last_error().message;
  const string shown = FormatExpression2(first);
  // Each "!" has as its operand another "!" or, for the innermost, a plain name, so nothing is
  // wrapped and the text comes back unchanged.
  EXPECT_EQ(std::string(shown.c_str()), text);
  EXPR* second = scan_expression(shown.c_str());
  ASSERT_NE(second, nullptr) << scan_last_error().message;
  EXPECT_EQ(postfix(second), postfix(first));
  free_expr(second);
  free_expr(first);
}

TEST(Display, ElementTexts) {
  ELEM* items[] = {make_string("a b"), make_int(-3), make_float(0.5)};
  // The list takes over the three items: the loop at the end frees the list and not the items.
  ELEM* list = make_list(items, 3);
  ELEM* name = make_string("Memory", ELEM_NAME);
  ELEM* word = make_string("R6000", ELEM_STRING);
  ELEM* quoted = make_string("x\"86", ELEM_QSTRING);
  // 3.0 prints as "3" at 15 digits, so the display adds ".0" to keep it apart from an integer.
  ELEM* whole = make_float(3.0);
  ELEM* big = make_int(6000000000LL);
  ELEM* yes = make_bool(true);
  // These live on the stack, so they are left out of the free_elem loop below.
  ELEM ge(ELEM_GE), neg(ELEM_NEG), notOp(ELEM_NOT), end(ELEM_END);
  struct Case {
    const ELEM* e;
    const char* shown;
  } cases[] = {
      {name, "Memory"},
      {word, "R6000"},
      {quoted, "\"x\\\"86\""},
      {whole, "3.0"},
      {big, "6000000000"},
      {yes, "TRUE"},
      {list, "{ \"a b\" -3 0.5 }"},
      {&ge, ">="},
      {&neg, "-"},
      {&notOp, "!"},
      {&end, ""},
      {nullptr, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(std::string(parse_display_elem(c.e).c_str()), c.shown);
  for (ELEM* e : {list, name, word, quoted, whole, big, yes}) free_elem(e);
}

TEST(Display, MalformedExpressionGivesEmptyText) {
  EXPR e;
  // ELEM_AND needs two operands and the stack holds none, so the rebuild gives up with empty text.
  e.count = 2;
  e.elem = new ELEM* [2] { new ELEM(ELEM_AND), new ELEM(ELEM_END) };
  EXPECT_TRUE(FormatExpression2(&e).empty());
  EXPECT_TRUE(FormatExpression2(nullptr).empty());
}

}  // namespace

/*
 * Exercises the lexer through next(): token kinds from a table of inputs, then values, columns,
 * error handling and the 64-bit integer limit.
 */
#include "qvapi/expr/Lexer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Collects kinds up to and including the first End or Error. It has to stop there, as next() would
// repeat that token forever.
std::vector<Tok> kinds(const char* text) {
  Lexer lex(text);
  std::vector<Tok> out;
  for (;;) {
    Token t = lex.next();
    out.push_back(t.kind);
    if (t.kind == Tok::End || t.kind == Tok::Error) return out;
  }
}

TEST(Lexer, OperatorsAndKeywords) {
  struct Case {
    const char* text;
    std::vector<Tok> want;
  } cases[] = {
      {"= == != < <= =< > >= =>",
       {Tok::Assign, Tok::Eq, Tok::Ne, Tok::Lt, Tok::Le, Tok::Le, Tok::Gt, Tok::Ge, Tok::Ge, Tok::End}},
      {"&& || ! + - * / %",
       {Tok::And, Tok::Or, Tok::Not, Tok::Plus, Tok::Minus, Tok::Star, Tok::Slash, Tok::Percent, Tok::End}},
      {"{ } ( )", {Tok::LBrace, Tok::RBrace, Tok::LParen, Tok::RParen, Tok::End}},
      {"TRUE false True", {Tok::True, Tok::False, Tok::True, Tok::End}},
      {"a!=b", {Tok::Name, Tok::Ne, Tok::Name, Tok::End}},
      {"x=-1", {Tok::Name, Tok::Assign, Tok::Minus, Tok::Int, Tok::End}},
      {"1 2.5 .5 3e2 4E-1", {Tok::Int, Tok::Float, Tok::Float, Tok::Float, Tok::Float, Tok::End}},
      {"a & b", {Tok::Name, Tok::Error}},
      {"a | b", {Tok::Name, Tok::Error}},
      {"12abc", {Tok::Error}},
      {"\"open", {Tok::Error}},
      {"a $", {Tok::Name, Tok::Error}},
      {"", {Tok::End}},
  };
  for (const Case& c : cases) EXPECT_EQ(kinds(c.text), c.want) << c.text;
}

TEST(Lexer, TokenValuesAndColumns) {
  Lexer lex("machine.step_1 == \"a\\\"b\\\\c\\n\"  42 0.25");
  Token t = lex.next();
  EXPECT_EQ(t.kind, Tok::Name);
  EXPECT_EQ(t.text, "machine.step_1");
  EXPECT_EQ(t.column, 1);
  // The name fills columns 1 to 14 and a space column 15, so "==" starts at 16.
  EXPECT_EQ(lex.next().column, 16);
  t = lex.next();
  EXPECT_EQ(t.kind, Tok::String);
  EXPECT_EQ(t.text, "a\"b\\c\n");
  t = lex.next();
  EXPECT_EQ(t.ival, 42);
  // Columns count source bytes, not unescaped ones: the literal takes 11 bytes from column 19 to
  // 29, and two spaces put 42 at column 32.
  EXPECT_EQ(t.column, 32);
  EXPECT_DOUBLE_EQ(lex.next().fval, 0.25);
  EXPECT_EQ(lex.next().kind, Tok::End);
  // Asking again after End must be harmless.
  EXPECT_EQ(lex.next().kind, Tok::End);
}

TEST(Lexer, ErrorIsSticky) {
  Lexer lex("a @ b");
  lex.next();
  Token err = lex.next();
  ASSERT_EQ(err.kind, Tok::Error);
  EXPECT_EQ(err.column, 3);
  // The "b" after the bad character is never reached.
  EXPECT_EQ(lex.next().kind, Tok::Error);
}

// The first value is the largest 64-bit signed integer; one more must be an error rather than a
// clamped value.
TEST(Lexer, IntegerOutOfRange) {
  Lexer ok("9223372036854775807");
  EXPECT_EQ(ok.next().ival, 9223372036854775807LL);
  Lexer bad("9223372036854775808");
  EXPECT_EQ(bad.next().kind, Tok::Error);
}

}  // namespace

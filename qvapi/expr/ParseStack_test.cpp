/*
 * Checks pop order, the empty and null cases, and who frees each node.
 */
#include "qvapi/expr/ParseStack.h"

#include <gtest/gtest.h>

namespace {

// The caller owns the new node until it is pushed.
ParseNode* node(const char* text, int code) {
  ParseNode* n = new ParseNode;
  n->text = text;
  n->code = code;
  return n;
}

TEST(ParseStack, LastInFirstOut) {
  ParseStack s;
  EXPECT_EQ(parse_Pop(&s), nullptr);
  parse_Push(&s, node("Memory", 22));
  parse_Push(&s, node("512", -20));
  // Pops come in reverse order, so the operand pushed last, the right one, is taken first.
  ParseNode* right = parse_Pop(&s);
  ParseNode* left = parse_Pop(&s);
  ASSERT_NE(right, nullptr);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(right->text, "512");
  EXPECT_EQ(right->code, -20);
  EXPECT_EQ(left->text, "Memory");
  EXPECT_EQ(parse_Pop(&s), nullptr);
  // Popped nodes belong to the test, so it must delete them itself.
  delete right;
  delete left;
}

TEST(ParseStack, FreeStackEmptiesAndStaysUsable) {
  ParseStack s;
  parse_Push(&s, node("a", 1));
  parse_Push(&s, node("b", 2));
  parse_FreeStack(&s);  // the sanitizer build catches a leak here
  // Null here shows that the freed nodes are also gone from the stack.
  EXPECT_EQ(parse_Pop(&s), nullptr);
  parse_Push(&s, node("c", 3));
  ParseNode* c = parse_Pop(&s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->text, "c");
  delete c;
  parse_Push(nullptr, node("lost?", 0));  // freed, not leaked
  EXPECT_EQ(parse_Pop(nullptr), nullptr);
}

}  // namespace

/*
 * Implements a last-in, first-out stack of heap nodes, where pushing hands a node to the stack and
 * popping hands it back.
 */
#include "qvapi/expr/ParseStack.h"

void parse_Push(ParseStack* stack, ParseNode* node) {
  if (stack == nullptr) {
    delete node;
    return;
  }
  if (node != nullptr) stack->nodes.push_back(node);
}

ParseNode* parse_Pop(ParseStack* stack) {
  if (stack == nullptr || stack->nodes.empty()) return nullptr;
  ParseNode* n = stack->nodes.back();
  stack->nodes.pop_back();
  return n;
}

void parse_FreeStack(ParseStack* stack) {
  if (stack == nullptr) return;
  for (ParseNode* n : stack->nodes) delete n;
  // Drops the freed pointers, so a later pop cannot return one.
  stack->nodes.clear();
}

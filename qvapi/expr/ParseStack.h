// The stack the job builder uses while it takes an expression apart: each node holds a text
// and a code (the builder's keyword code of an attribute, or minus the element kind of a value).
//
// Thread safety: needs external locking; normally local to one call.
#ifndef QV_EXPR_PARSESTACK_H
#define QV_EXPR_PARSESTACK_H

#include <vector>

#include "lib/string.h"

struct ParseNode {
  string text;
  int code = 0;
};

struct ParseStack {
  std::vector<ParseNode*> nodes;  // owned; the top is the back
};

// Pushes `node`, which the stack then owns. A null stack or node is ignored (the node, if any,
// is freed so it is not lost).
void parse_Push(ParseStack* stack, ParseNode* node);

// Takes the top node off; the caller owns it (delete). Null when the stack is empty or null.
ParseNode* parse_Pop(ParseStack* stack);

// Frees every node left on the stack; the stack itself stays usable.
void parse_FreeStack(ParseStack* stack);

#endif

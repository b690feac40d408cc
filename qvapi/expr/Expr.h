// Parsed expressions and their elements.
//
// An expression is a statement "NAME = expr" turned into a count and an array of elements in
// postfix order (operands before their operator), closed by an END element. An element is
// either an operand (a name, a literal value, a list) or an operator. Evaluation results are
// handed out as elements too (a string result is kind ELEM_STRING, a list result ELEM_LIST with
// its items).
//
// Thread safety: an EXPR is immutable once scan() has returned it, so any number of threads may
// evaluate or display one expression at the same time. ELEM values need external locking when
// shared and changed.
#ifndef QV_EXPR_EXPR_H
#define QV_EXPR_EXPR_H

#include "lib/string.h"

// Element kinds. The numbers are shared with the job builder and the list extractor, which
// read them directly; never renumber.
enum ElemKind : int {
  ELEM_END = -1,
  ELEM_LT = 1,
  ELEM_LE = 2,  // also written "=<"
  ELEM_GT = 3,
  ELEM_GE = 4,  // also written "=>"
  ELEM_EQ = 5,
  ELEM_NE = 6,
  ELEM_AND = 7,
  ELEM_OR = 8,
  ELEM_NOT = 9,
  ELEM_PLUS = 10,
  ELEM_MINUS = 11,
  ELEM_MUL = 12,
  ELEM_DIV = 13,
  ELEM_MOD = 14,
  ELEM_NEG = 15,     // unary minus
  ELEM_POS = 16,     // unary plus
  ELEM_NAME = 17,    // attribute name, resolved against the contexts
  ELEM_STRING = 18,  // string value (an unquoted word in a list; every string result)
  ELEM_FLOAT = 19,
  ELEM_INT = 20,  // integer that fits in 32 bits
  ELEM_BOOL = 21,
  ELEM_LIST = 25,
  ELEM_QSTRING = 26,  // quoted string literal as written in an expression
  ELEM_INT64 = 27,    // integer beyond 32 bits
};

// The operators alone, as the element layer's expression hooks (Element::arithmetic, logical)
// name them; the values are the element kinds above.
enum Operator : int {
  OP_LT = ELEM_LT,
  OP_LE = ELEM_LE,
  OP_GT = ELEM_GT,
  OP_GE = ELEM_GE,
  OP_EQ = ELEM_EQ,
  OP_NE = ELEM_NE,
  OP_AND = ELEM_AND,
  OP_OR = ELEM_OR,
  OP_NOT = ELEM_NOT,
  OP_PLUS = ELEM_PLUS,
  OP_MINUS = ELEM_MINUS,
  OP_MUL = ELEM_MUL,
  OP_DIV = ELEM_DIV,
  OP_MOD = ELEM_MOD,
  OP_NEG = ELEM_NEG,
  OP_POS = ELEM_POS,
};

// True for the operator kinds 1..16.
bool elem_is_operator(int kind);
// Number of operands an operator takes (1 or 2); 0 for operands and END.
int elem_arity(int kind);

// One element. Which fields hold the value depends on `type`:
//   ELEM_NAME, ELEM_STRING, ELEM_QSTRING: `s`;  ELEM_INT, ELEM_INT64: `i`;  ELEM_BOOL: `i` (0/1);
//   ELEM_FLOAT: `f`;  ELEM_LIST: `count` items in `items` (owned; never nested lists).
// Operators and END carry no value.
struct ELEM {
  int type = ELEM_END;
  long long i = 0;
  double f = 0.0;
  string s;
  int count = 0;
  ELEM** items = nullptr;

  ELEM() = default;
  explicit ELEM(int kind) : type(kind) {}
  ~ELEM();
  ELEM(const ELEM&) = delete;
  ELEM& operator=(const ELEM&) = delete;
};

// Value constructors; each returns a new element that the caller frees with free_elem.
// make_int picks ELEM_INT or ELEM_INT64 by the value's size.
ELEM* make_int(long long v);
ELEM* make_float(double v);
ELEM* make_bool(bool v);
ELEM* make_string(const char* s, int kind = ELEM_STRING);
// A list that takes ownership of `n` items (the array itself is copied).
ELEM* make_list(ELEM* const* items, int n);

// Deep copy (null gives null).
ELEM* copy_elem(const ELEM* e);
// Frees an element and, for a list, its items. Null is ignored.
void free_elem(ELEM* e);

// A parsed statement. `name` is the statement's name as written ("REQUIREMENTS"); `elem` holds
// `count` elements in postfix order, the last of which is ELEM_END. Owns its elements.
struct EXPR {
  string name;
  int count = 0;
  ELEM** elem = nullptr;

  EXPR() = default;
  ~EXPR();
  EXPR(const EXPR&) = delete;
  EXPR& operator=(const EXPR&) = delete;
};

// Frees an expression from scan(). Null is ignored.
void free_expr(EXPR* e);

// A parsed expression freed at the end of its scope.
class ExprHolder {
 public:
  explicit ExprHolder(EXPR* e) : e_(e) {}
  ~ExprHolder() {
    if (e_ != nullptr) free_expr(e_);
  }
  ExprHolder(const ExprHolder&) = delete;
  ExprHolder& operator=(const ExprHolder&) = delete;
  EXPR* get() const { return e_; }

 private:
  EXPR* e_;
};

#endif

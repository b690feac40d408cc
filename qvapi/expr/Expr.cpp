/*
 * Builds, copies and frees the elements that expressions and evaluation results are made of.
 * Ownership runs downward: deleting an expression or a list also deletes every element it points
 * to, so an element must have just one owner.
 */
#include "qvapi/expr/Expr.h"

#include <climits>

bool elem_is_operator(int kind) { return kind >= ELEM_LT && kind <= ELEM_POS; }

int elem_arity(int kind) {
  if (!elem_is_operator(kind)) return 0;
  return (kind == ELEM_NOT || kind == ELEM_NEG || kind == ELEM_POS) ? 1 : 2;
}

ELEM::~ELEM() {
  for (int k = 0; k < count; ++k) delete items[k];
  delete[] items;
}

ELEM* make_int(long long v) {
  // The bounds are inclusive: 2147483647 gives ELEM_INT, 2147483648 gives ELEM_INT64. Either way
  // the value sits in `i`.
  ELEM* e = new ELEM(v >= INT_MIN && v <= INT_MAX ? ELEM_INT : ELEM_INT64);
  e->i = v;
  return e;
}

ELEM* make_float(double v) {
  ELEM* e = new ELEM(ELEM_FLOAT);
  e->f = v;
  return e;
}

ELEM* make_bool(bool v) {
  ELEM* e = new ELEM(ELEM_BOOL);
  e->i = v ? 1 : 0;
  return e;
}

ELEM* make_string(const char* s, int kind) {
  ELEM* e = new ELEM(kind);
  e->s = s;
  return e;
}

ELEM* make_list(ELEM* const* items, int n) {
  ELEM* e = new ELEM(ELEM_LIST);
  if (n > 0) {
    e->items = new ELEM*[n];
    // The pointers move over, not the elements, so the caller must not free the items afterwards.
    for (int k = 0; k < n; ++k) e->items[k] = items[k];
    e->count = n;
  }
  return e;
}

ELEM* copy_elem(const ELEM* e) {
  if (e == nullptr) return nullptr;
  ELEM* c = new ELEM(e->type);
  c->i = e->i;
  c->f = e->f;
  c->s = e->s;
  if (e->count > 0) {
    c->items = new ELEM*[e->count];
    for (int k = 0; k < e->count; ++k) c->items[k] = copy_elem(e->items[k]);
    c->count = e->count;
  }
  return c;
}

void free_elem(ELEM* e) { delete e; }

EXPR::~EXPR() {
  for (int k = 0; k < count; ++k) delete elem[k];
  delete[] elem;
}

void free_expr(EXPR* e) { delete e; }

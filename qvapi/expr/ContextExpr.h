// Lets the evaluator read the names of a data-model record (a Context: step, machine, job).
//
// Each name is asked of the record's fetch(const char*), whose element stays the record's;
// the value is copied out as an expression element. Integers, int64s, floats and strings
// become the matching values, an array of them a list. A name that fetch() does not know is
// "not known here"; a name whose element is not a value (a record, a datum) is a type error.
//
// Thread safety: the caller holds whatever lock the record needs for reading while the
// evaluation runs; the adapter itself keeps no state besides the borrowed pointer.
#ifndef QV_EXPR_CONTEXTEXPR_H
#define QV_EXPR_CONTEXTEXPR_H

#include "qvapi/expr/ExprContext.h"

class Context;
class Element;

class ContextExpr : public ExprContext {
 public:
  // `ctx` is borrowed and may be null (then no name is known).
  explicit ContextExpr(Context* ctx) : ctx_(ctx) {}

  ELEM* exprFetch(const char* name) override;

 private:
  Context* ctx_;
};

// The expression value of one element as a new ELEM (free with free_elem). An element that is
// not a value gives an element of kind ELEM_END, which the evaluator refuses as a type error;
// null gives null.
ELEM* element_to_elem(const Element* e);

#endif

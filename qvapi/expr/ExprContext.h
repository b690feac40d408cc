// What the evaluator reads names from.
//
// A context answers "what is the value of this attribute?" for the names an expression uses.
// A step, a machine or a job each provide one; the evaluator asks up to three in turn and the
// first that knows the name wins.
//
// Thread safety: decided by the implementation; the evaluator only calls exprFetch() from the
// thread that evaluates.
#ifndef QV_EXPR_EXPRCONTEXT_H
#define QV_EXPR_EXPRCONTEXT_H

struct ELEM;

class ExprContext {
 public:
  virtual ~ExprContext() = default;

  // The value of attribute `name` as a new element that the caller frees with free_elem, or
  // null when this context has no such attribute. Names match without regard to case. The
  // value must be one of ELEM_STRING, ELEM_QSTRING, ELEM_FLOAT, ELEM_INT, ELEM_INT64, ELEM_BOOL
  // or ELEM_LIST; anything else is a type error when the expression uses it.
  virtual ELEM* exprFetch(const char* name) = 0;
};

#endif

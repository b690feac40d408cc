// Evaluates parsed expressions against up to three contexts.
//
// Every evaluation ends in one of three outcomes:
//    0  evaluated: the result is set;
//   -1  cannot be determined yet: a name that no context knows decides the value (the result
//       is left untouched, so a caller that presets it keeps its preset);
//   -2  error: a type mismatch, division by zero, integer overflow, or a malformed expression
//       (the result is set to 0).
// A dependency evaluated with the result preset to 1 therefore stays 1 while it cannot be
// decided, and becomes 0 when it is false or broken.
//
// Names are looked up in ctx1, then ctx2, then ctx3 (any may be null); the first context that
// knows the name wins. An unknown name does not always make the outcome -1: "&&" is false when
// either side is false and "||" is true when either side is true, whatever the other side is.
// An error anywhere ends the evaluation with -2, even inside a side that would not matter.
//
// Values: int64, double, string, boolean and list. Arithmetic on an int and a double is done in
// double; booleans count as 0 and 1. Strings compare without regard to case for "==" and "!=",
// by bytes for the orderings. A comparison with a list is true when some member compares true.
//
// Thread safety: reentrant; an expression may be evaluated by several threads at once as long
// as each context it reads is safe to read from those threads.
#ifndef QV_EXPR_EVAL_H
#define QV_EXPR_EVAL_H

#include "lib/string.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/ExprContext.h"

// A boolean result: 1 true, 0 false. Numbers count as true when non-zero.
int evaluate_bool(const EXPR* expr, int* result, ExprContext* ctx1 = nullptr, ExprContext* ctx2 = nullptr,
                  ExprContext* ctx3 = nullptr);

// An integer result: doubles are truncated toward zero, values beyond int are clamped.
int evaluate_int(const EXPR* expr, int* result, ExprContext* ctx1 = nullptr, ExprContext* ctx2 = nullptr,
                 ExprContext* ctx3 = nullptr);

// A floating result.
int evaluate_float(const EXPR* expr, float* result, ExprContext* ctx1 = nullptr, ExprContext* ctx2 = nullptr,
                   ExprContext* ctx3 = nullptr);

// The value itself as a new element (free with free_elem): ELEM_STRING, ELEM_FLOAT, ELEM_INT,
// ELEM_INT64, ELEM_BOOL or ELEM_LIST. *result is set only when 0 is returned.
int evaluate_expr(const EXPR* expr, ELEM** result, ExprContext* ctx1 = nullptr, ExprContext* ctx2 = nullptr,
                  ExprContext* ctx3 = nullptr);

// Parses and evaluates `text` in `ctx` in one step. The text may be a statement ("NAME = expr")
// or a bare expression. Returns the value (free with free_elem), or null when the text does not
// parse or the value cannot be had; then *error (when given) holds -1 or -2 as above.
ELEM* eval_c(const char* text, ExprContext* ctx, int* error = nullptr);

// Why this thread's last evaluation gave -2 (empty after other outcomes).
const string& eval_last_error();

#endif

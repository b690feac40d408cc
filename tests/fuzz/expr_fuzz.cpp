// Expressions a user writes (requirements, preferences, dependencies) and the negotiator and
// schedd parse and evaluate: parsing must refuse or accept without harm, evaluation must end
// in one of its three outcomes, and the display of a parsed expression must parse back to an
// expression with the same display (or be refused only for its depth, see Display.h).
#include <strings.h>

#include <string>

#include "qvapi/expr/Display.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/ExprContext.h"
#include "qvapi/expr/Parser.h"
#include "tests/fuzz/FuzzTarget.h"

namespace {

// A machine of each value type, as the negotiator's contexts answer.
class Machine : public ExprContext {
 public:
  ELEM* exprFetch(const char* name) override {
    if (strcasecmp(name, "Memory") == 0) return make_int(4096);
    if (strcasecmp(name, "Speed") == 0) return make_float(1.5);
    if (strcasecmp(name, "Arch") == 0) return make_string("x86_64");
    if (strcasecmp(name, "Big") == 0) return make_int(9223372036854775807LL);
    if (strcasecmp(name, "Up") == 0) return make_bool(true);
    if (strcasecmp(name, "Feature") == 0) {
      ELEM* items[2] = {make_string("gpu", ELEM_QSTRING), make_int(3)};
      return make_list(items, 2);  // takes the items
    }
    return nullptr;
  }
};

void check(EXPR* e) {
  if (e == nullptr) return;
  Machine m;
  int b = 0;
  const int rc = evaluate_bool(e, &b, &m);
  if (rc != 0 && rc != -1 && rc != -2) __builtin_trap();
  ELEM* v = nullptr;
  if (evaluate_expr(e, &v, &m) == 0) free_elem(v);
  const string shown = FormatExpression2(e);
  if (shown.length() > 0) {
    EXPR* again = scan_expression(shown.c_str());
    if (again == nullptr) {
      // A display that does not parse back, beyond the one the display's own header allows.
      if (scan_last_error().message != "expression nested too deeply") __builtin_trap();
      free_expr(e);
      return;
    }
    if (FormatExpression2(again) != shown) __builtin_trap();
    free_expr(again);
  }
  free_expr(e);
}

}  // namespace

QV_FUZZ_TARGET {
  fuzz::setUp();
  const std::string text(reinterpret_cast<const char*>(data), size);
  check(scan_expression(text.c_str()));
  check(scan(text.c_str()));
  return 0;
}

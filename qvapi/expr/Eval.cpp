/*
 * Computes the value of a postfix expression with a stack of owned elements, where a null entry
 * stands for a value not known yet. Evaluator::run walks the elements once: names and literals
 * push, operators pop their operands and push one result. The public functions go through
 * evaluate(), which clears the thread's error text and builds a fresh Evaluator, and then convert
 * the single value left to the type the caller asked for. Failures record their reason in
 * t_lastError and travel back as kError.
 */
#include "qvapi/expr/Eval.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "qvapi/expr/Parser.h"

namespace {

// One per thread, so evaluations running at the same time do not overwrite each other's reason.
thread_local string t_lastError;

// Lets unique_ptr release elements through free_elem, so values still on the stack at an early
// error return are freed with it.
struct ElemFree {
  void operator()(ELEM* e) const { free_elem(e); }
};
// A value on the evaluation stack; null means "cannot be determined yet".
using Value = std::unique_ptr<ELEM, ElemFree>;

// Both are negative so that callers can test rc < 0, and both are returned to the caller as the
// public status codes -1 and -2.
constexpr int kUnknown = -1;
constexpr int kError = -2;

// Booleans belong here because they keep their 0 or 1 in the integer field, which is why TRUE + 1
// gives 2.
bool isNumeric(const ELEM* e) {
  return e->type == ELEM_INT || e->type == ELEM_INT64 || e->type == ELEM_FLOAT || e->type == ELEM_BOOL;
}
// ELEM_QSTRING need not be tested, since normalise has turned it into ELEM_STRING before a value
// reaches the stack.
bool isString(const ELEM* e) { return e->type == ELEM_STRING; }

// Turns a literal or a fetched value into the evaluator's form: quoted strings become plain
// string values. Returns false for kinds that are not values.
bool normalise(ELEM* e) {
  switch (e->type) {
    case ELEM_QSTRING: e->type = ELEM_STRING; return true;
    case ELEM_STRING:
    case ELEM_FLOAT:
    case ELEM_INT:
    case ELEM_INT64:
    case ELEM_BOOL: return true;
    case ELEM_LIST:
      // Items are converted in place too. A list inside a list is refused, so compare can treat
      // each item as a scalar.
      for (int k = 0; k < e->count; ++k) {
        if (e->items[k] == nullptr || e->items[k]->type == ELEM_LIST || !normalise(e->items[k])) return false;
      }
      return true;
    default: return false;
  }
}

// Evaluation of one expression: the stack and the error text. Owned by one call.
class Evaluator {
 public:
  Evaluator(ExprContext* c1, ExprContext* c2, ExprContext* c3) : ctx_{c1, c2, c3} {}

  // Sets *out only when it returns 0.
  int run(const EXPR* expr, Value* out) {
    if (expr == nullptr) return fail("no expression");
    for (int k = 0; k < expr->count; ++k) {
      const ELEM* e = expr->elem[k];
      if (e == nullptr) return fail("malformed expression");
      if (e->type == ELEM_END) break;
      int rc = 0;
      if (e->type == ELEM_NAME) {
        rc = pushName(e->s.c_str());
      } else if (elem_arity(e->type) == 1) {
        rc = unary(e->type);
      } else if (elem_arity(e->type) == 2) {
        rc = binary(e->type);
      } else {
        // A copy is needed because normalise changes kinds in place, while the expression is const
        // and may be in use by other threads.
        Value v(copy_elem(e));
        if (!normalise(v.get())) return fail("malformed expression");
        stack_.push_back(std::move(v));
      }
      if (rc < 0) return rc;
    }
    // Well-formed postfix leaves exactly one value; an empty expression leaves none, and surplus
    // operands leave more.
    if (stack_.size() != 1) return fail("malformed expression");
    if (!stack_.back()) return kUnknown;
    *out = std::move(stack_.back());
    return 0;
  }

 private:
  int fail(const char* why) {
    t_lastError = why;
    return kError;
  }

  // A null from exprFetch means the context does not know the name, and the search goes on. A
  // context that knows the name but holds an unusable value ends it with an error; later contexts
  // are not asked.
  int pushName(const char* name) {
    for (ExprContext* c : ctx_) {
      if (c == nullptr) continue;
      Value v(c->exprFetch(name));
      if (!v) continue;
      if (!normalise(v.get())) {
        t_lastError.sprintf("attribute %s has a value that is not a number, string, boolean or list", name);
        return kError;
      }
      stack_.push_back(std::move(v));
      return 0;
    }
    // An unknown name is pushed as null rather than reported at once, so that a later "&&" or "||"
    // can still decide without it.
    stack_.push_back(nullptr);
    return 0;
  }

  bool pop(Value* v) {
    if (stack_.empty()) return false;
    *v = std::move(stack_.back());
    stack_.pop_back();
    return true;
  }

  // 1 true, 0 false, kUnknown, kError.
  int truth(const Value& v) {
    if (!v) return kUnknown;
    if (!isNumeric(v.get())) return fail("a string or list used as a truth value");
    if (v->type == ELEM_FLOAT) return v->f != 0.0 ? 1 : 0;
    return v->i != 0 ? 1 : 0;
  }

  int unary(int op) {
    Value a;
    if (!pop(&a)) return fail("malformed expression");
    if (op == ELEM_NOT) {
      // An unknown operand stays unknown under "!"; only a known string or list is an error.
      const int t = truth(a);
      if (t == kError) return t;
      stack_.push_back(t == kUnknown ? nullptr : Value(make_bool(t == 0)));
      return 0;
    }
    if (a && !isNumeric(a.get())) return fail("a string or list used in arithmetic");
    if (!a) {
      stack_.push_back(nullptr);
      return 0;
    }
    if (a->type == ELEM_FLOAT) {
      stack_.push_back(Value(make_float(op == ELEM_NEG ? -a->f : a->f)));
      return 0;
    }
    // The negative of LLONG_MIN does not fit in a long long, so it is refused before the sign is
    // changed.
    if (op == ELEM_NEG && a->i == LLONG_MIN) return fail("integer overflow");
    stack_.push_back(Value(make_int(op == ELEM_NEG ? -a->i : a->i)));
    return 0;
  }

  int binary(int op) {
    // The right operand was pushed last and so comes off first; swapping the two would turn 10 - 4
    // into 4 - 10.
    Value b, a;
    if (!pop(&b) || !pop(&a)) return fail("malformed expression");
    if (op == ELEM_AND || op == ELEM_OR) return logical(op, a, b);
    // Relies on the six comparison kinds standing together in the enum, from ELEM_LT to ELEM_NE.
    if (op >= ELEM_LT && op <= ELEM_NE) {
      if (!a || !b) {
        stack_.push_back(nullptr);
        return 0;
      }
      const int r = compare(op, a.get(), b.get());
      if (r < 0) return r;
      stack_.push_back(Value(make_bool(r == 1)));
      return 0;
    }
    // Kinds are checked before the unknown test, so Nosuch + "a" is an error even though Nosuch
    // has no value yet.
    if ((a && !isNumeric(a.get())) || (b && !isNumeric(b.get()))) return fail("a string or list used in arithmetic");
    if (!a || !b) {
      stack_.push_back(nullptr);
      return 0;
    }
    return arithmetic(op, a.get(), b.get());
  }

  int logical(int op, const Value& a, const Value& b) {
    // Both sides are examined before either may decide, which makes an error on one side win over
    // a deciding value on the other.
    const int ta = truth(a);
    const int tb = truth(b);
    if (ta == kError || tb == kError) return kError;
    // The side that decides alone: false for "&&", true for "||".
    const int decisive = op == ELEM_AND ? 0 : 1;
    if (ta == decisive || tb == decisive) {
      stack_.push_back(Value(make_bool(decisive == 1)));
    } else if (ta == kUnknown || tb == kUnknown) {
      stack_.push_back(nullptr);
    } else {
      // Both sides are known and neither decides, so the result is the opposite of the decisive
      // value: true for "&&", false for "||".
      stack_.push_back(Value(make_bool(decisive == 0)));
    }
    return 0;
  }

  // Turns a three-way result, negative, zero or positive, into the answer for one operator; the
  // default case serves ELEM_NE.
  static bool ordered(int op, int c) {
    switch (op) {
      case ELEM_LT: return c < 0;
      case ELEM_LE: return c <= 0;
      case ELEM_GT: return c > 0;
      case ELEM_GE: return c >= 0;
      case ELEM_EQ: return c == 0;
      default: return c != 0;
    }
  }

  static double asDouble(const ELEM* e) { return e->type == ELEM_FLOAT ? e->f : static_cast<double>(e->i); }

  // Two scalars: 1 true, 0 false, kError.
  int compareScalars(int op, const ELEM* a, const ELEM* b) {
    if (isString(a) && isString(b)) {
      // Equality and ordering use different rules, so "X86" == "x86" and "X86" < "x86" are both
      // true.
      if (op == ELEM_EQ || op == ELEM_NE) return ordered(op, strcasecmp(a->s.c_str(), b->s.c_str())) ? 1 : 0;
      return ordered(op, std::strcmp(a->s.c_str(), b->s.c_str())) ? 1 : 0;
    }
    if (!isNumeric(a) || !isNumeric(b)) return fail("a string compared with a number");
    int c;
    if (a->type == ELEM_FLOAT || b->type == ELEM_FLOAT) {
      const double x = asDouble(a), y = asDouble(b);
      // NaN is unordered: every comparison but "!=" is false.
      if (std::isnan(x) || std::isnan(y)) return op == ELEM_NE ? 1 : 0;
      c = x < y ? -1 : (x > y ? 1 : 0);
    } else {
      // Two integers are compared as they are, since going through double could round values
      // beyond 2^53 and make different numbers equal.
      c = a->i < b->i ? -1 : (a->i > b->i ? 1 : 0);
    }
    return ordered(op, c) ? 1 : 0;
  }

  // A list on either side is true when some member compares true. A member that cannot be
  // compared is an error only when no member matched.
  int compare(int op, const ELEM* a, const ELEM* b) {
    if (a->type != ELEM_LIST && b->type != ELEM_LIST) return compareScalars(op, a, b);
    const int na = a->type == ELEM_LIST ? a->count : 1;
    const int nb = b->type == ELEM_LIST ? b->count : 1;
    bool failed = false;
    // Tries each pair until one matches. With Feature holding "fast" and "gpu", Feature != "fast"
    // is true because "gpu" differs. An empty list yields no pairs, so the comparison is false.
    for (int x = 0; x < na; ++x) {
      const ELEM* ea = a->type == ELEM_LIST ? a->items[x] : a;
      for (int y = 0; y < nb; ++y) {
        const ELEM* eb = b->type == ELEM_LIST ? b->items[y] : b;
        const int r = compareScalars(op, ea, eb);
        if (r == 1) return 1;
        if (r < 0) failed = true;
      }
    }
    return failed ? kError : 0;
  }

  int arithmetic(int op, const ELEM* a, const ELEM* b) {
    if (a->type == ELEM_FLOAT || b->type == ELEM_FLOAT) {
      const double x = asDouble(a), y = asDouble(b);
      double r = 0.0;
      switch (op) {
        case ELEM_PLUS: r = x + y; break;
        case ELEM_MINUS: r = x - y; break;
        case ELEM_MUL: r = x * y; break;
        case ELEM_DIV:
          if (y == 0.0) return fail("division by zero");
          r = x / y;
          break;
        default:
          if (y == 0.0) return fail("division by zero");
          // The remainder takes the sign of the left operand, as "%" does for integers: 7.5 % 2 is
          // 1.5 and -7.5 % 2 is -1.5.
          r = std::fmod(x, y);
          break;
      }
      stack_.push_back(Value(make_float(r)));
      return 0;
    }
    const long long x = a->i, y = b->i;
    long long r = 0;
    bool overflow = false;
    switch (op) {
      // The builtins report overflow instead of running into undefined signed arithmetic.
      case ELEM_PLUS: overflow = __builtin_add_overflow(x, y, &r); break;
      case ELEM_MINUS: overflow = __builtin_sub_overflow(x, y, &r); break;
      case ELEM_MUL: overflow = __builtin_mul_overflow(x, y, &r); break;
      case ELEM_DIV:
      case ELEM_MOD:
        if (y == 0) return fail("division by zero");
        // LLONG_MIN / -1 has no long long result, and the matching remainder is undefined as well,
        // so neither is computed.
        if (x == LLONG_MIN && y == -1) {
          overflow = true;
        } else {
          r = op == ELEM_DIV ? x / y : x % y;
        }
        break;
      default: return fail("malformed expression");
    }
    if (overflow) return fail("integer overflow");
    stack_.push_back(Value(make_int(r)));
    return 0;
  }

  // Borrowed from the caller and searched in this order; null entries are skipped.
  ExprContext* ctx_[3];
  std::vector<Value> stack_;
};

int evaluate(const EXPR* expr, Value* out, ExprContext* c1, ExprContext* c2, ExprContext* c3) {
  t_lastError.clear();
  Evaluator ev(c1, c2, c3);
  return ev.run(expr, out);
}

}  // namespace

int evaluate_expr(const EXPR* expr, ELEM** result, ExprContext* ctx1, ExprContext* ctx2, ExprContext* ctx3) {
  Value v;
  const int rc = evaluate(expr, &v, ctx1, ctx2, ctx3);
  // Ownership passes to the caller here. With a null result the value is freed when v goes out of
  // scope.
  if (rc == 0 && result != nullptr) *result = v.release();
  return rc;
}

int evaluate_bool(const EXPR* expr, int* result, ExprContext* ctx1, ExprContext* ctx2, ExprContext* ctx3) {
  Value v;
  int rc = evaluate(expr, &v, ctx1, ctx2, ctx3);
  if (rc == 0) {
    if (!isNumeric(v.get())) {
      t_lastError = "the value is not a boolean";
      rc = kError;
    } else if (result != nullptr) {
      *result = (v->type == ELEM_FLOAT ? v->f != 0.0 : v->i != 0) ? 1 : 0;
    }
  }
  // Covers errors from the evaluation and from the conversion above; kUnknown passes by, leaving
  // the caller's preset alone.
  if (rc == kError && result != nullptr) *result = 0;
  return rc;
}

int evaluate_int(const EXPR* expr, int* result, ExprContext* ctx1, ExprContext* ctx2, ExprContext* ctx3) {
  Value v;
  int rc = evaluate(expr, &v, ctx1, ctx2, ctx3);
  if (rc == 0) {
    // NaN has no integer value and would slip past both range tests below, so it counts as an
    // error.
    if (!isNumeric(v.get()) || (v->type == ELEM_FLOAT && std::isnan(v->f))) {
      t_lastError = "the value is not a number";
      rc = kError;
    } else if (result != nullptr) {
      if (v->type == ELEM_FLOAT) {
        // The range is tested before the cast, which is undefined for doubles outside int: 1e300
        // gives INT_MAX, while 3.9 becomes 3.
        const double d = std::trunc(v->f);
        *result = d >= INT_MAX ? INT_MAX : (d <= INT_MIN ? INT_MIN : static_cast<int>(d));
      } else {
        *result = v->i >= INT_MAX ? INT_MAX : (v->i <= INT_MIN ? INT_MIN : static_cast<int>(v->i));
      }
    }
  }
  if (rc == kError && result != nullptr) *result = 0;
  return rc;
}

// Integers pass through double to float and may lose digits: 16777217 comes out as 16777216.
int evaluate_float(const EXPR* expr, float* result, ExprContext* ctx1, ExprContext* ctx2, ExprContext* ctx3) {
  Value v;
  int rc = evaluate(expr, &v, ctx1, ctx2, ctx3);
  if (rc == 0) {
    if (!isNumeric(v.get())) {
      t_lastError = "the value is not a number";
      rc = kError;
    } else if (result != nullptr) {
      *result = static_cast<float>(v->type == ELEM_FLOAT ? v->f : static_cast<double>(v->i));
    }
  }
  if (rc == kError && result != nullptr) *result = 0.0f;
  return rc;
}

ELEM* eval_c(const char* text, ExprContext* ctx, int* error) {
  ScanError asStatement, asBare;
  EXPR* expr = scan(text, &asStatement);
  // The bare reading is tried only after the statement reading fails, and each keeps its own error
  // for the choice below.
  if (expr == nullptr) expr = scan_expression(text, &asBare);
  if (expr == nullptr) {
    // Report the reading that got further into the text: it is the one the author meant.
    t_lastError = asStatement.column >= asBare.column ? asStatement.message : asBare.message;
    if (error != nullptr) *error = kError;
    return nullptr;
  }
  ELEM* out = nullptr;
  const int rc = evaluate_expr(expr, &out, ctx);
  // The result shares nothing with the expression, because literals were copied during evaluation,
  // so it outlives this call.
  free_expr(expr);
  if (error != nullptr) *error = rc;
  return rc == 0 ? out : nullptr;
}

// The reference is to this thread's own string, which the next evaluation on the thread clears;
// copy it to keep it.
const string& eval_last_error() { return t_lastError; }

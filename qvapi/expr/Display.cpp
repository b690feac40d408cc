#include "qvapi/expr/Display.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// Binding strength of what a fragment of text holds, loosest first; an operand is put in
// parentheses when it binds more loosely than its place demands.
enum Level { kOr = 1, kAnd, kNot, kCmp, kSum, kProd, kUnary, kPrimary };

int level(int kind) {
  switch (kind) {
    case ELEM_OR: return kOr;
    case ELEM_AND: return kAnd;
    case ELEM_NOT: return kNot;
    case ELEM_LT:
    case ELEM_LE:
    case ELEM_GT:
    case ELEM_GE:
    case ELEM_EQ:
    case ELEM_NE: return kCmp;
    case ELEM_PLUS:
    case ELEM_MINUS: return kSum;
    case ELEM_MUL:
    case ELEM_DIV:
    case ELEM_MOD: return kProd;
    case ELEM_NEG:
    case ELEM_POS: return kUnary;
    default: return kPrimary;
  }
}

const char* symbol(int kind) {
  switch (kind) {
    case ELEM_LT: return "<";
    case ELEM_LE: return "<=";
    case ELEM_GT: return ">";
    case ELEM_GE: return ">=";
    case ELEM_EQ: return "==";
    case ELEM_NE: return "!=";
    case ELEM_AND: return "&&";
    case ELEM_OR: return "||";
    case ELEM_NOT: return "!";
    case ELEM_PLUS:
    case ELEM_POS: return "+";
    case ELEM_MINUS:
    case ELEM_NEG: return "-";
    case ELEM_MUL: return "*";
    case ELEM_DIV: return "/";
    case ELEM_MOD: return "%";
    default: return "";
  }
}

void appendQuoted(std::string& out, const char* s) {
  out += '"';
  for (; *s; ++s) {
    switch (*s) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += *s; break;
    }
  }
  out += '"';
}

// The shortest decimal form that reads back as the same double, marked as a float.
void appendFloat(std::string& out, double v) {
  char buf[64];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  out += buf;
  bool marked = false;
  for (const char* p = buf; *p; ++p) {
    if (*p == '.' || *p == 'e' || *p == 'n' || *p == 'i') marked = true;  // also "inf", "nan"
  }
  if (!marked) out += ".0";
}

void appendValue(std::string& out, const ELEM* e, bool quoteStrings) {
  switch (e->type) {
    case ELEM_NAME: out += e->s.c_str(); break;
    case ELEM_STRING:
      if (quoteStrings)
        appendQuoted(out, e->s.c_str());
      else
        out += e->s.c_str();
      break;
    case ELEM_QSTRING: appendQuoted(out, e->s.c_str()); break;
    case ELEM_FLOAT: appendFloat(out, e->f); break;
    case ELEM_INT:
    case ELEM_INT64: out += std::to_string(e->i); break;
    case ELEM_BOOL: out += e->i ? "TRUE" : "FALSE"; break;
    case ELEM_LIST:
      out += "{";
      for (int k = 0; k < e->count; ++k) {
        out += ' ';
        if (e->items[k] != nullptr) appendValue(out, e->items[k], true);
      }
      out += " }";
      break;
    default: out += symbol(e->type); break;
  }
}

struct Fragment {
  std::string text;
  int level;
};

void wrap(Fragment& p) {
  p.text.insert(0, 1, '(');
  p.text += ')';
  p.level = kPrimary;
}

}  // namespace

string parse_display_elem(const ELEM* e) {
  if (e == nullptr) return string();
  std::string out;
  appendValue(out, e, false);
  return string(out.c_str(), static_cast<int>(out.size()));
}

string FormatExpression2(const EXPR* expr) {
  if (expr == nullptr) return string();
  // Rebuilt with a stack rather than recursion, and with fragments moved rather than copied, so
  // a long chain of terms costs time in proportion to its length.
  std::vector<Fragment> stack;
  for (int k = 0; k < expr->count; ++k) {
    const ELEM* e = expr->elem[k];
    if (e == nullptr) return string();
    if (e->type == ELEM_END) break;
    const int arity = elem_arity(e->type);
    if (arity == 0) {
      Fragment p{std::string(), kPrimary};
      appendValue(p.text, e, false);
      stack.push_back(std::move(p));
      continue;
    }
    if (static_cast<int>(stack.size()) < arity) return string();
    const int own = level(e->type);
    if (arity == 1) {
      Fragment a = std::move(stack.back());
      stack.pop_back();
      // "!" takes a comparison without parentheses ("!a == b" is "!(a == b)"), but writing them
      // keeps the text readable; another "!" needs none ("!!a"), and putting them there would
      // nest a long chain twice as deep as its text, past what the parser takes. Unary signs
      // need them around anything looser than themselves.
      if (e->type == ELEM_NOT ? a.level < kPrimary && a.level != kNot : a.level < kUnary) wrap(a);
      Fragment r{symbol(e->type), own};
      r.text += a.text;
      stack.push_back(std::move(r));
      continue;
    }
    Fragment b = std::move(stack.back());
    stack.pop_back();
    Fragment a = std::move(stack.back());
    stack.pop_back();
    // Operators group to the left, so the right operand needs parentheses already at the same
    // level; comparisons do not chain, so both of their operands do.
    if (a.level < own || (own == kCmp && a.level == kCmp)) wrap(a);
    if (b.level <= own) wrap(b);
    a.text += ' ';
    a.text += symbol(e->type);
    a.text += ' ';
    a.text += b.text;
    a.level = own;
    stack.push_back(std::move(a));
  }
  if (stack.size() != 1) return string();
  const std::string& t = stack.back().text;
  return string(t.c_str(), static_cast<int>(t.size()));
}

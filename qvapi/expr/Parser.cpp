/*
 * Turns the text of one expression into an EXPR whose elements stand in postfix order, closed by
 * an ELEM_END. run() makes a Parser for one call; the constructor loads the first token, and a
 * rule method that succeeds leaves tok_ on the first token it did not use. Elements collect in
 * out_, which owns them until finish() hands them to the EXPR. A failing rule returns false up the
 * chain with its reason in error_, and run() copies that to the thread's last error.
 */
#include "qvapi/expr/Parser.h"

#include <vector>

#include "qvapi/expr/Lexer.h"

namespace {

thread_local ScanError t_lastError;

// Recursive descent over the grammar in Parser.h, writing postfix elements as it goes.
// Owned by the one call of scan() that made it.
class Parser {
 public:
  explicit Parser(const char* text) : lex_(text) { advance(); }
  // After a failed parse out_ still holds the elements made so far, and they are freed here. After
  // a success finish() has emptied it.
  ~Parser() {
    for (ELEM* e : out_) free_elem(e);
  }

  EXPR* statement() {
    if (tok_.kind != Tok::Name) {
      fail("expected a statement name");
      return nullptr;
    }
    // Copied before advance(), which overwrites tok_.
    string name = tok_.text;
    advance();
    if (tok_.kind != Tok::Assign) {
      fail("expected '=' after the statement name");
      return nullptr;
    }
    advance();
    return finish(name);
  }

  EXPR* bare() { return finish(string()); }

  const ScanError& error() const { return error_; }

 private:
  EXPR* finish(const string& name) {
    if (!expr()) return nullptr;
    if (tok_.kind != Tok::End) {
      fail(tok_.kind == Tok::Name ? "text after the end of the statement (only one statement is allowed)"
                                  : "unexpected text after the expression");
      return nullptr;
    }
    // The end marker is counted too: "a == 1" gives a count of 4.
    out_.push_back(new ELEM(ELEM_END));
    EXPR* e = new EXPR;
    e->name = name;
    e->count = static_cast<int>(out_.size());
    e->elem = new ELEM*[out_.size()];
    for (size_t k = 0; k < out_.size(); ++k) e->elem[k] = out_[k];
    // The EXPR owns the elements from here on; without this the destructor would free them under
    // the caller.
    out_.clear();
    return e;
  }

  void advance() { tok_ = lex_.next(); }

  // Records the first error only; later ones are consequences of it.
  bool fail(const char* why) {
    if (error_.message.empty()) {
      // An error token carries the lexer's own reason, which is more exact than the rule's: an
      // unclosed quote is reported as unterminated, not as a missing expression.
      if (tok_.kind == Tok::Error) {
        error_.message = tok_.text;
      } else {
        error_.message = why;
      }
      error_.column = tok_.column;
    }
    return false;
  }

  void emit(int kind) { out_.push_back(new ELEM(kind)); }

  bool expr() { return orExpr(); }

  // The operator is emitted after its right operand and inside the loop, so equal operators group
  // to the left. "a || b && c" becomes a b c && || because andExpr() takes its whole run first.
  bool orExpr() {
    if (!andExpr()) return false;
    while (tok_.kind == Tok::Or) {
      advance();
      if (!andExpr()) return false;
      emit(ELEM_OR);
    }
    return true;
  }

  bool andExpr() {
    if (!notExpr()) return false;
    while (tok_.kind == Tok::And) {
      advance();
      if (!notExpr()) return false;
      emit(ELEM_AND);
    }
    return true;
  }

  // The operand reaches down to a whole comparison, so "!a == b" negates the comparison: a b == !.
  bool notExpr() {
    if (tok_.kind != Tok::Not) return cmpExpr();
    if (!enter()) return false;
    advance();
    const bool ok = notExpr();
    --depth_;
    if (ok) emit(ELEM_NOT);
    return ok;
  }

  // 0 stands for "no comparison", so no comparison kind may have that value.
  static int cmpKind(Tok t) {
    switch (t) {
      case Tok::Lt: return ELEM_LT;
      case Tok::Le: return ELEM_LE;
      case Tok::Gt: return ELEM_GT;
      case Tok::Ge: return ELEM_GE;
      case Tok::Eq: return ELEM_EQ;
      case Tok::Ne: return ELEM_NE;
      default: return 0;
    }
  }

  bool cmpExpr() {
    if (!sumExpr()) return false;
    // Kept now because tok_ has moved past the operator by the time it is emitted.
    const int kind = cmpKind(tok_.kind);
    if (kind == 0) return true;
    advance();
    if (!sumExpr()) return false;
    emit(kind);
    // Comparisons do not chain: "a < b < c" is almost always a mistake.
    if (cmpKind(tok_.kind) != 0) return fail("comparisons cannot be chained; use parentheses");
    return true;
  }

  bool sumExpr() {
    if (!prodExpr()) return false;
    while (tok_.kind == Tok::Plus || tok_.kind == Tok::Minus) {
      const int kind = tok_.kind == Tok::Plus ? ELEM_PLUS : ELEM_MINUS;
      advance();
      if (!prodExpr()) return false;
      emit(kind);
    }
    return true;
  }

  bool prodExpr() {
    if (!unaryExpr()) return false;
    for (;;) {
      int kind = 0;
      if (tok_.kind == Tok::Star)
        kind = ELEM_MUL;
      else if (tok_.kind == Tok::Slash)
        kind = ELEM_DIV;
      else if (tok_.kind == Tok::Percent)
        kind = ELEM_MOD;
      else
        return true;
      advance();
      if (!unaryExpr()) return false;
      emit(kind);
    }
  }

  // Signs stay operators here and are not folded into the number: "-x * +2" becomes x NEG 2 POS
  // MUL. list() folds them instead.
  bool unaryExpr() {
    if (tok_.kind != Tok::Minus && tok_.kind != Tok::Plus) return primary();
    const int kind = tok_.kind == Tok::Minus ? ELEM_NEG : ELEM_POS;
    if (!enter()) return false;
    advance();
    const bool ok = unaryExpr();
    --depth_;
    if (ok) emit(kind);
    return ok;
  }

  // One counter serves parentheses, '!' and signs together: 200 may be open at once, the next is
  // refused. A caller that got true must lower depth_ again, on failure too.
  bool enter() {
    if (depth_ >= kMaxExprDepth) {
      fail("expression nested too deeply");
      return false;
    }
    ++depth_;
    return true;
  }

  bool primary() {
    switch (tok_.kind) {
      case Tok::Int: out_.push_back(make_int(tok_.ival)); break;
      case Tok::Float: out_.push_back(make_float(tok_.fval)); break;
      case Tok::String: out_.push_back(make_string(tok_.text.c_str(), ELEM_QSTRING)); break;
      case Tok::True:
      case Tok::False: out_.push_back(make_bool(tok_.kind == Tok::True)); break;
      case Tok::Name: out_.push_back(make_string(tok_.text.c_str(), ELEM_NAME)); break;
      case Tok::LBrace: return list();
      case Tok::LParen: {
        if (!enter()) return false;
        advance();
        // Parentheses leave no element; they show only in the order: "(1 + 2) * 3" becomes 1 2 + 3
        // *.
        const bool ok = expr();
        --depth_;
        if (!ok) return false;
        if (tok_.kind != Tok::RParen) return fail("expected ')'");
        break;
      }
      case Tok::End: return fail("expression expected at the end of the text");
      default: return fail("expression expected");
    }
    // Steps over the operand's last token, which for a group is the ')'. list() does this for its
    // own '}'.
    advance();
    return true;
  }

  // '{' item* '}': one ELEM_LIST operand holding the items as values.
  bool list() {
    advance();
    // Until make_list() takes them, the items belong to this vector alone, so an early return has
    // to go through drop().
    std::vector<ELEM*> items;
    auto drop = [&items]() {
      for (ELEM* e : items) free_elem(e);
      return false;
    };
    while (tok_.kind != Tok::RBrace) {
      bool negate = false;
      // Items have no separator, so a sign belongs to the number after it: "{ 3 -2 }" holds two
      // items, 3 and -2.
      if (tok_.kind == Tok::Minus || tok_.kind == Tok::Plus) {
        negate = tok_.kind == Tok::Minus;
        advance();
        if (tok_.kind != Tok::Int && tok_.kind != Tok::Float) {
          fail("a sign in a list must be followed by a number");
          return drop();
        }
      }
      switch (tok_.kind) {
        case Tok::Int:
          // -9223372036854775808 cannot be written: its magnitude does not fit before the sign.
          items.push_back(make_int(negate ? -tok_.ival : tok_.ival));
          break;
        case Tok::Float: items.push_back(make_float(negate ? -tok_.fval : tok_.fval)); break;
        case Tok::String:
        // A bare word and a quoted one give the same kind here, while primary() keeps them apart
        // as ELEM_NAME and ELEM_QSTRING.
        case Tok::Name: items.push_back(make_string(tok_.text.c_str(), ELEM_STRING)); break;
        case Tok::True:
        case Tok::False: items.push_back(make_bool(tok_.kind == Tok::True)); break;
        case Tok::End: fail("list not closed with '}'"); return drop();
        default: fail("a list holds only names, strings, numbers and booleans"); return drop();
      }
      advance();
    }
    out_.push_back(make_list(items.data(), static_cast<int>(items.size())));
    advance();
    return true;
  }

  Lexer lex_;
  Token tok_;
  std::vector<ELEM*> out_;
  int depth_ = 0;
  ScanError error_;
};

EXPR* run(const char* text, ScanError* error, bool asStatement) {
  Parser p(text);
  EXPR* e = asStatement ? p.statement() : p.bare();
  // Done on success as well, when the message is empty, which clears the error of an earlier scan.
  // *error is left untouched on success.
  t_lastError = p.error();
  if (e == nullptr && error != nullptr) *error = p.error();
  return e;
}

}  // namespace

EXPR* scan(const char* text, ScanError* error) { return run(text, error, true); }

EXPR* scan_expression(const char* text, ScanError* error) { return run(text, error, false); }

// The reference is to the thread's own variable, so the next scan on this thread changes what it
// shows.
const ScanError& scan_last_error() { return t_lastError; }

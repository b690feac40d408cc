/*
 * Turns text into tokens, one per call, moving a single position forward through the caller's
 * string. next() skips white space and chooses by the first character: a word, a number, a string
 * or an operator. Numbers and strings are scanned with a local index, and the shared position
 * moves on only when they succeed. Every failure passes through error(), which stores its token so
 * that later calls return it again.
 */
#include "qvapi/expr/Lexer.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <strings.h>

namespace {

// The cast matters because the ctype functions are undefined for negative values, which a plain
// char above 127 can be.
bool isNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool isNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Lexer::Lexer(const char* text) : text_(text ? text : "") {}

Token Lexer::error(int column, const char* why) {
  Token t;
  t.kind = Tok::Error;
  t.column = column;
  t.text = why;
  stuck_ = true;
  last_ = t;
  return t;
}

Token Lexer::next() {
  if (stuck_) return last_;
  while (std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  Token t;
  t.column = pos_ + 1;
  const char c = text_[pos_];
  // The position stays on the terminator, so each further call comes back here and returns End
  // again.
  if (c == '\0') {
    t.kind = Tok::End;
    return t;
  }
  if (isNameStart(c)) {
    const int start = pos_;
    while (isNameChar(text_[pos_])) ++pos_;
    t.text = string(text_ + start, pos_ - start);
    // The whole word is read before this comparison, so "trueish" is a Name, not True followed by
    // another name.
    if (strcasecmp(t.text.c_str(), "true") == 0) {
      t.kind = Tok::True;
    } else if (strcasecmp(t.text.c_str(), "false") == 0) {
      t.kind = Tok::False;
    } else {
      t.kind = Tok::Name;
    }
    return t;
  }
  // A dot starts a number only when a digit follows; a lone "." ends up as an unexpected
  // character. Reading one byte ahead stays within the text because `c` is not the terminator
  // here.
  if (isDigit(c) || (c == '.' && isDigit(text_[pos_ + 1]))) return lexNumber(pos_);
  if (c == '"') return lexString(pos_);

  const char d = text_[pos_ + 1];
  auto two = [&](Tok k) {
    pos_ += 2;
    t.kind = k;
    return t;
  };
  auto one = [&](Tok k) {
    pos_ += 1;
    t.kind = k;
    return t;
  };
  // Two-character operators are tried before their one-character prefixes. "x=-1" still gives
  // Assign, Minus, Int, since a sign is never part of a number token.
  switch (c) {
    case '=':
      if (d == '=') return two(Tok::Eq);
      if (d == '<') return two(Tok::Le);
      if (d == '>') return two(Tok::Ge);
      return one(Tok::Assign);
    case '!': return d == '=' ? two(Tok::Ne) : one(Tok::Not);
    case '<': return d == '=' ? two(Tok::Le) : one(Tok::Lt);
    case '>': return d == '=' ? two(Tok::Ge) : one(Tok::Gt);
    case '&':
      if (d == '&') return two(Tok::And);
      return error(t.column, "'&' must be written '&&'");
    case '|':
      if (d == '|') return two(Tok::Or);
      return error(t.column, "'|' must be written '||'");
    case '+': return one(Tok::Plus);
    case '-': return one(Tok::Minus);
    case '*': return one(Tok::Star);
    case '/': return one(Tok::Slash);
    case '%': return one(Tok::Percent);
    case '{': return one(Tok::LBrace);
    case '}': return one(Tok::RBrace);
    case '(': return one(Tok::LParen);
    case ')': return one(Tok::RParen);
    default: return error(t.column, "unexpected character");
  }
}

Token Lexer::lexNumber(int start) {
  Token t;
  t.column = start + 1;
  int p = start;
  bool isFloat = false;
  while (isDigit(text_[p])) ++p;
  if (text_[p] == '.') {
    isFloat = true;
    ++p;
    while (isDigit(text_[p])) ++p;
  }
  if (text_[p] == 'e' || text_[p] == 'E') {
    // The exponent counts only if a digit follows it. For "2e+" `p` stays on the 'e', and the
    // name-character check below rejects the number.
    int q = p + 1;
    if (text_[q] == '+' || text_[q] == '-') ++q;
    if (isDigit(text_[q])) {
      isFloat = true;
      while (isDigit(text_[q])) ++q;
      p = q;
    }
  }
  // "12abc" is not a number followed by a name: it is a typo, and reading it as two tokens
  // would hide it.
  if (isNameChar(text_[p])) return error(t.column, "malformed number");
  const string digits(text_ + start, p - start);
  // Cleared first because the conversions set errno on a range error but do not reset it on
  // success.
  errno = 0;
  char* end = nullptr;
  if (isFloat) {
    t.kind = Tok::Float;
    t.fval = std::strtod(digits.c_str(), &end);
    // ERANGE is also reported for underflow, so the size test separates the two: "1e400" is an
    // error, while "1e-400" is accepted as zero or a tiny value.
    if (errno == ERANGE && (t.fval > 1.0 || t.fval < -1.0)) return error(t.column, "number out of range");
  } else {
    t.kind = Tok::Int;
    t.ival = std::strtoll(digits.c_str(), &end, 10);
    if (errno == ERANGE) return error(t.column, "integer out of range");
  }
  pos_ = p;
  return t;
}

Token Lexer::lexString(int start) {
  Token t;
  t.kind = Tok::String;
  t.column = start + 1;
  int p = start + 1;
  for (;;) {
    char c = text_[p];
    if (c == '\0') return error(t.column, "unterminated string");
    if (c == '"') break;
    // The character after a backslash is consumed here, before the quote test can see it, so \"
    // does not end the string. The second terminator check stops a trailing backslash from
    // carrying the scan past the end of the text.
    if (c == '\\') {
      ++p;
      c = text_[p];
      if (c == '\0') return error(t.column, "unterminated string");
      if (c == 'n')
        c = '\n';
      else if (c == 't')
        c = '\t';
    }
    t.text += c;
    ++p;
  }
  pos_ = p + 1;
  return t;
}

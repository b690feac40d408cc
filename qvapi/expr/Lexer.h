// Splits expression text into tokens.
//
// Names are a letter followed by letters, digits, '_' and '.' ("machine.step1"); TRUE and FALSE
// are keywords in any case. Numbers are decimal integers (kept as 64-bit) or decimal floats
// ("1.5", ".5", "2e3"). Strings are double-quoted with backslash escapes (\n, \t, and any other
// character taken as itself). Both "<=" and "=<", and both ">=" and "=>", are accepted.
//
// Thread safety: a Lexer is owned by the one thread that parses with it; it keeps a pointer to
// the caller's text, which must outlive it.
#ifndef QV_EXPR_LEXER_H
#define QV_EXPR_LEXER_H

#include "lib/string.h"

enum class Tok {
  End,
  Error,  // text holds the reason
  Name,
  Int,
  Float,
  String,
  True,
  False,
  Assign,  // =
  Eq,      // ==
  Ne,      // !=
  Lt,
  Le,
  Gt,
  Ge,
  And,  // &&
  Or,   // ||
  Not,  // !
  Plus,
  Minus,
  Star,
  Slash,
  Percent,
  LBrace,
  RBrace,
  LParen,
  RParen,
};

struct Token {
  Tok kind = Tok::End;
  int column = 0;      // 1-based byte column of the token's first character
  string text;         // Name: as written; String: unescaped contents; Error: the reason
  long long ival = 0;  // Int
  double fval = 0.0;   // Float
};

class Lexer {
 public:
  // `text` null is taken as "".
  explicit Lexer(const char* text);

  // The next token. After End or Error every further call returns the same kind again.
  Token next();

 private:
  Token lexNumber(int start);
  Token lexString(int start);
  Token error(int column, const char* why);

  const char* text_;
  int pos_ = 0;
  bool stuck_ = false;  // an Error was returned
  Token last_;
};

#endif

// Parses expression statements into postfix form.
//
//   statement := NAME '=' expr END          (exactly one statement; nothing may follow it)
//   expr      := or ;  or := and ('||' and)* ;  and := not ('&&' not)*
//   not       := '!' not | cmp ;  cmp := sum (('<'|'<='|'=<'|'>'|'>='|'=>'|'=='|'!=') sum)?
//   sum       := prod (('+'|'-') prod)* ;  prod := unary (('*'|'/'|'%') unary)*
//   unary     := ('-'|'+') unary | primary
//   primary   := INT | FLOAT | STRING | TRUE | FALSE | NAME | '{' item* '}' | '(' expr ')'
//   item      := ['-'|'+'] INT | ['-'|'+'] FLOAT | STRING | TRUE | FALSE | NAME (taken as a word)
//
// Texts built from user input ("DEPENDENCY = (%s)") may be of any length. Because a text must
// hold exactly one statement, a user text cannot close the parenthesis and add a statement of
// its own. Nesting deeper than kMaxExprDepth is refused rather than risking the stack.
//
// Thread safety: the functions are reentrant; the last error is kept per thread.
#ifndef QV_EXPR_PARSER_H
#define QV_EXPR_PARSER_H

#include "lib/string.h"
#include "qvapi/expr/Expr.h"

// Deepest nesting of parentheses and prefix operators that scan() accepts.
constexpr int kMaxExprDepth = 200;

// Why a text did not parse: a reason and the 1-based byte column where it was noticed.
struct ScanError {
  string message;
  int column = 0;
};

// Parses a statement "NAME = expr". Returns a new expression (free it with free_expr), or null
// when the text is not exactly one valid statement; then the reason is stored in *error when
// given, and in any case kept as this thread's scan_last_error().
EXPR* scan(const char* text, ScanError* error = nullptr);

// Parses a bare expression (no "NAME =" in front); the result's name is empty. Same errors.
EXPR* scan_expression(const char* text, ScanError* error = nullptr);

// The error of this thread's last failed scan (message empty after a success).
const ScanError& scan_last_error();

#endif

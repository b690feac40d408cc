// Text forms of elements and expressions.
//
// FormatExpression2 writes an expression back as infix text with only the parentheses the
// grammar needs, so parse -> display -> parse gives the same postfix elements ("=<" and "=>"
// come back as "<=" and ">=", which parse to the same kinds). One exception: "!" keeps the
// parentheses around a comparison for the reader, so an expression nested to the parser's
// limit may display one level past it.
//
// Thread safety: reentrant.
#ifndef QV_EXPR_DISPLAY_H
#define QV_EXPR_DISPLAY_H

#include "lib/string.h"
#include "qvapi/expr/Expr.h"

// The display text of one element:
//   ELEM_NAME and ELEM_STRING: the text as it is;  ELEM_QSTRING: in double quotes, with '"',
//   '\', newline and tab escaped;  numbers in decimal (a float always shows a '.' or an
//   exponent);  ELEM_BOOL: "TRUE"/"FALSE";  ELEM_LIST: "{ item item }" with string items
//   quoted;  operators: their symbol ("&&", ">=", unary minus "-", unary plus "+", "!");
//   ELEM_END: "".  Null gives "".
string parse_display_elem(const ELEM* e);

// The expression as text, without the statement name (the caller adds "NAME = " when it wants
// it). A malformed expression gives "".
string FormatExpression2(const EXPR* expr);

#endif

// The attribute names that expressions use for machines and steps, in their usual spelling,
// with the job builder's keyword code for the ones its Requirements and Preferences dialogs
// know. One table, so the negotiator, the startd, the job builder and qvq agree on the names.
//
// Thread safety: immutable.
#ifndef QV_EXPR_EXPRNAMES_H
#define QV_EXPR_EXPRNAMES_H

enum class ExprScope { Machine, Step };

struct ExprName {
  const char* name;
  ExprScope scope;
  int builderCode;  // -1 when the builder has no field for it
};

// The whole table and its size.
const ExprName* expr_names(int* count);

// The entry for `name` (any case), or null when it is not a known attribute.
const ExprName* find_expr_name(const char* name);

#endif

// A context made of named values, for callers that have no object of their own to hand the
// evaluator (commands, tools, tests) and as the model of how a context behaves.
//
// Thread safety: needs external locking when set() runs beside evaluation.
#ifndef QV_EXPR_EXPRATTRIBUTES_H
#define QV_EXPR_EXPRATTRIBUTES_H

#include <vector>

#include "lib/string.h"
#include "qvapi/expr/ExprContext.h"

class ExprAttributes : public ExprContext {
 public:
  ExprAttributes() = default;
  ~ExprAttributes() override;
  ExprAttributes(const ExprAttributes&) = delete;
  ExprAttributes& operator=(const ExprAttributes&) = delete;

  // Gives `name` the value `value` (taking ownership), replacing any value of the same name in
  // any case. A null value removes the name.
  void set(const char* name, ELEM* value);
  void setInt(const char* name, long long v);
  void setFloat(const char* name, double v);
  void setString(const char* name, const char* v);
  void setBool(const char* name, bool v);
  // A list of strings.
  void setStrings(const char* name, const std::vector<const char*>& v);

  // A copy of the value, or null when the name is not set.
  ELEM* exprFetch(const char* name) override;

 private:
  int find(const char* name) const;

  std::vector<string> names_;
  std::vector<ELEM*> values_;  // owned, parallel to names_
};

#endif

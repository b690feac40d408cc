/*
 * Keeps names and values in two parallel vectors, searches them in order without regard to case,
 * and hands out deep copies. The typed setters build an element and pass it to set(), which owns
 * it from then on.
 */
#include "qvapi/expr/ExprAttributes.h"

#include <strings.h>

#include "qvapi/expr/Expr.h"

ExprAttributes::~ExprAttributes() {
  for (ELEM* e : values_) free_elem(e);
}

int ExprAttributes::find(const char* name) const {
  for (size_t k = 0; k < names_.size(); ++k) {
    if (strcasecmp(names_[k].c_str(), name ? name : "") == 0) return static_cast<int>(k);
  }
  return -1;
}

void ExprAttributes::set(const char* name, ELEM* value) {
  const int at = find(name);
  if (at >= 0) {
    // The old value goes in both cases; a null `value` then erases the same index from both
    // vectors, which keeps them aligned.
    free_elem(values_[at]);
    if (value != nullptr) {
      values_[at] = value;
    } else {
      names_.erase(names_.begin() + at);
      values_.erase(values_.begin() + at);
    }
    return;
  }
  if (value == nullptr) return;
  names_.push_back(string(name));
  values_.push_back(value);
}

void ExprAttributes::setInt(const char* name, long long v) { set(name, make_int(v)); }
void ExprAttributes::setFloat(const char* name, double v) { set(name, make_float(v)); }
void ExprAttributes::setString(const char* name, const char* v) { set(name, make_string(v)); }
void ExprAttributes::setBool(const char* name, bool v) { set(name, make_bool(v)); }

void ExprAttributes::setStrings(const char* name, const std::vector<const char*>& v) {
  std::vector<ELEM*> items;
  for (const char* s : v) items.push_back(make_string(s));
  set(name, make_list(items.data(), static_cast<int>(items.size())));
}

ELEM* ExprAttributes::exprFetch(const char* name) {
  const int at = find(name);
  // The caller frees the result, so returning the stored pointer would free it twice.
  return at < 0 ? nullptr : copy_elem(values_[at]);
}

#include "cm/core/ExtractSet.h"

#include <cstdio>
#include <cstring>

#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"

namespace {

// A new text holding the printf form of one number. Sized to the text, so a float as large as
// 1e300 is printed whole rather than cut at some fixed width.
template <class T>
char* printNumber(const char* format, T value) {
  const int n = snprintf(nullptr, 0, format, value);
  if (n < 0) return nullptr;
  char* text = new char[n + 1];
  snprintf(text, n + 1, format, value);
  return text;
}

}  // namespace

ExtractSet::~ExtractSet() { release(); }

void ExtractSet::release() {
  free_elem(held_);
  held_ = nullptr;
  items_ = nullptr;
  next_ = -1;
}

int ExtractSet::find_set(const char* expr, ExprContext* ctx) {
  // Freed before the new evaluation runs, so the set never holds two lists at once.
  release();
  if (expr == nullptr) return -1;
  int error = 0;  // why there is no value does not matter here: either way no list is held
  ELEM* value = eval_c(expr, ctx, &error);
  if (value == nullptr) return -1;
  if (value->type != ELEM_LIST) {
    free_elem(value);
    return -1;
  }
  held_ = value;
  items_ = value->items;
  next_ = 0;
  return 0;
}

char* ExtractSet::find_next() {
  if (held_ == nullptr || next_ < 0 || next_ >= held_->count) return nullptr;
  const ELEM* item = items_[next_];
  if (item == nullptr) return nullptr;
  char* text = nullptr;
  switch (item->type) {
    case ELEM_STRING: {
      const size_t n = strlen(item->s.c_str());
      text = new char[n + 1];
      memcpy(text, item->s.c_str(), n + 1);
      break;
    }
    case ELEM_FLOAT: text = printNumber("%f", item->f); break;
    case ELEM_INT: text = printNumber("%d", static_cast<int>(item->i)); break;
    case ELEM_INT64: text = printNumber("%lld", item->i); break;
    default: return nullptr;  // the walk stays on this item
  }
  if (text != nullptr) next_++;
  return text;
}

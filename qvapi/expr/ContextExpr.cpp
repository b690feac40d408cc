#include "qvapi/expr/ContextExpr.h"

#include <cstdint>
#include <vector>

#include "qvapi/element/Context.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/expr/Expr.h"

ELEM* element_to_elem(const Element* e) {
  if (e == nullptr) return nullptr;
  ELEM* out = nullptr;
  if (e->to_ELEM(out) == 1 && out != nullptr) return out;
  switch (e->type()) {
    case QV_INTEGER: {
      int v = 0;
      e->to_int(v);
      return make_int(v);
    }
    case QV_INT64: {
      int64_t v = 0;
      e->to_int64(v);
      return make_int(v);
    }
    case QV_FLOAT: {
      double v = 0.0;
      e->to_float(v);
      return make_float(v);
    }
    case QV_STRING: {
      string s;
      e->to_string(s);
      return make_string(s.c_str());
    }
    case QV_ARRAY: {
      const ArrayElement* a = static_cast<const ArrayElement*>(e);
      std::vector<ELEM*> items;
      bool ok = a->itemType() != QV_ARRAY;
      for (int k = 0; ok && k < a->count(); ++k) {
        ELEM* item = element_to_elem(a->item(k));
        if (item == nullptr || item->type == ELEM_END) {
          free_elem(item);
          ok = false;
        } else {
          items.push_back(item);
        }
      }
      if (ok) return make_list(items.data(), static_cast<int>(items.size()));
      for (ELEM* item : items) free_elem(item);
      return new ELEM(ELEM_END);
    }
    default: return new ELEM(ELEM_END);
  }
}

ELEM* ContextExpr::exprFetch(const char* name) {
  if (ctx_ == nullptr) return nullptr;
  return element_to_elem(ctx_->fetch(name));
}

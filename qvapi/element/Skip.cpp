#include "qvapi/element/Skip.h"

#include <cstdint>
#include <cstring>

#include "lib/string.h"
#include "qvapi/element/QvType.h"
#include "qvapi/element/Spec.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"

namespace {

int elementAt(QvStream& s, int depth);

int body(QvStream& s, int type, int depth);

int pairs(QvStream& s, int depth);

int payloadAt(QvStream& s, int spec, int depth) {
  switch (spec) {
    case QV_SPEC_NAMED_ATTRIBUTE: return elementAt(s, depth) && elementAt(s, depth);
    case QV_SPEC_LIST_ELEMENTS:
      // key, element, key, element, ... up to the end marker (a string key).
      for (;;) {
        int keyType = 0;
        if (!s.route(keyType)) return 0;
        if (keyType == QV_STRING) {
          string key;
          if (!s.route(key)) return 0;
          if (key == QV_END_OF_CONTEXT_LIST) return 1;
        } else if (!body(s, keyType, depth + 1)) {
          return 0;
        }
        if (!elementAt(s, depth)) return 0;
      }
    default: return elementAt(s, depth);
  }
}

int pairs(QvStream& s, int depth) {
  for (;;) {
    int spec = 0;
    if (!s.route(spec)) return 0;
    if (spec == QV_SPEC_END) return 1;
    if (!payloadAt(s, spec, depth)) return 0;
  }
}

int body(QvStream& s, int type, int depth) {
  if (depth > Skip::kMaxDepth) return 0;
  switch (type) {
    case QV_INTEGER: {
      int v;
      return s.route(v);
    }
    case QV_INT64: {
      int64_t v;
      return s.route(v);
    }
    case QV_FLOAT: {
      double v;
      return s.route(v);
    }
    case QV_STRING: {
      string v;
      return s.route(v);
    }
    case QV_DATUM: {
      datum d;
      return s.route(d);
    }
    case QV_ARRAY: {
      int itemType = 0, count = 0;
      if (!s.route(itemType) || !s.route(count) || count < 0) return 0;
      if (itemType == QV_ARRAY) return 0;  // arrays never nest
      for (int i = 0; i < count; i++) {
        if (!body(s, itemType, depth + 1)) return 0;
      }
      return 1;
    }
    case QV_CONTEXT: {
      int subType = 0;
      if (!s.route(subType)) return 0;
      return pairs(s, depth + 1);
    }
    default: return 0;  // not an element: the stream is out of step
  }
}

int elementAt(QvStream& s, int depth) {
  int type = 0;
  if (!s.route(type)) return 0;
  return body(s, type, depth + 1);
}

}  // namespace

namespace Skip {

int element(QvStream& s) { return elementAt(s, 0); }

int payload(QvStream& s, int spec) { return payloadAt(s, spec, 0); }

}  // namespace Skip

// Reads of bridge records for the Gridframe model: rm_get_data through the bridge pointer,
// with the texts the bridge hands out owned until they are copied. Every read returns the
// bridge's code (0 success); with no bridge loaded a read fails with 1 instead of calling
// through a null pointer.
//
// Thread safety: as the bridge (the callers serialize their loads under the machine lock).
#ifndef QV_CM_GRIDFRAME_CMGFBRIDGEREAD_H
#define QV_CM_GRIDFRAME_CMGFBRIDGEREAD_H

#include <stdlib.h>

#include "lib/string.h"
#include "qvapi/platform/GfBridge.h"

namespace gf_bridge {

// rm_get_data(record, spec, out); 1 when no bridge is loaded.
inline int get(rm_handle record, int spec, void* out) {
  if (!rm_get_data_p) return 1;
  return rm_get_data_p(record, spec, out);
}

// A text the bridge returned: freed with free() when it goes.
class Text {
 public:
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { release(); }

  // Reads spec of record into this text (releasing any earlier one first).
  int read(rm_handle record, int spec) {
    release();
    return get(record, spec, &p_);
  }
  // The text, "" when the bridge gave none.
  string str() const { return string(p_); }
  const char* c_str() const { return p_ ? p_ : ""; }
  bool null() const { return p_ == nullptr; }
  void release() {
    free(p_);
    p_ = nullptr;
  }

 private:
  char* p_ = nullptr;
};

}  // namespace gf_bridge

#endif

#include "qvapi/config/ConfigContext.h"

#include "qvapi/base/qvexcept.h"

void ConfigContext::init_default() {
  // The fixed source and line identify this assertion in every program's log.
  qvexcept("init_default() called on a plain configuration object", "lib/config/QvConfig", 90);
}

int ConfigContext::get_ref(const char* label) { return tracedGetRef("CONFIG", name_, label, false); }

// tracedRelRef copies the name before the count changes, so the trace of the release that
// deletes the object still names it.
int ConfigContext::rel_ref(const char* label) { return tracedRelRef("CONFIG", name_, label, false); }

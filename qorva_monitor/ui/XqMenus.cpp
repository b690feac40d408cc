#include "qorva_monitor/ui/XqMenus.h"

#include <strings.h>

namespace {
bool admitted(int flags, const std::string& type) {
  if ((flags & XQ_MENU_ANY_SCHEDULER) == 0) return true;
  const char* t = type.c_str();
  return ((flags & XQ_MENU_GANG) && strcasecmp(t, "GANG") == 0) ||
         ((flags & XQ_MENU_BACKFILL) && strcasecmp(t, "BACKFILL") == 0) ||
         ((flags & XQ_MENU_API) && strcasecmp(t, "API") == 0);
}
}  // namespace

XqEntryState xq_entry_state(int flags, const XqMenuFacts& facts) {
  XqEntryState state{true, true};
  if (!admitted(flags, facts.sched_type) || ((flags & XQ_MENU_MULTICLUSTER) && !facts.multicluster)) {
    state.exists = false;
    return state;
  }
  if (flags & XQ_MENU_JAVA) state.sensitive = facts.java;
  if (flags & XQ_MENU_RESOURCE_USE) state.sensitive = facts.resource_use;
  if (flags & XQ_MENU_NO_XCLUSTER) state.sensitive = !facts.xcluster;
  if (flags & XQ_MENU_GRIDFRAME) state.sensitive = facts.gridframe;
  return state;
}

// The visibility rules of the menus: whether a pulldown entry exists and whether it is
// sensitive, from its condition bits and the facts read at start-up (scheduler type,
// multicluster, the Java probe, resource use, a selected remote cluster, Gridframe). The menu
// builders apply them once, when the menus are built.
//
// Thread safety: pure functions.
#ifndef QV_MONITOR_UI_XQMENUS_H
#define QV_MONITOR_UI_XQMENUS_H

#include <string>

// Pulldown condition bits.
constexpr int XQ_MENU_RESOURCE_USE = 0x200;  // sensitive only with resource_use
constexpr int XQ_MENU_GANG = 0x400;          // exists only under these scheduler types
constexpr int XQ_MENU_BACKFILL = 0x800;
constexpr int XQ_MENU_JAVA = 0x1000;  // sensitive only when the Java probe succeeded
constexpr int XQ_MENU_API = 0x2000;
constexpr int XQ_MENU_MULTICLUSTER = 0x4000;  // exists only in a multicluster
constexpr int XQ_MENU_NO_XCLUSTER = 0x8000;   // insensitive while a remote cluster is selected
constexpr int XQ_MENU_GRIDFRAME = 0x10000;    // sensitive only with gridframe_enabled
constexpr int XQ_MENU_ANY_SCHEDULER = XQ_MENU_GANG | XQ_MENU_BACKFILL | XQ_MENU_API;

// What the rules read.
struct XqMenuFacts {
  std::string sched_type;  // "QV_DEFAULT", "BACKFILL", "GANG" or "API", any case
  bool multicluster = false;
  bool java = false;
  bool resource_use = false;
  bool xcluster = false;
  bool gridframe = false;
};

struct XqEntryState {
  bool exists;
  bool sensitive;
};

// The state of an entry with condition bits flags. A scheduler-type bit admits its type (a
// combination admits either); the sensitivity bits are applied in the order Java, resource use,
// remote cluster, Gridframe, each setting the state to its own condition, so the last one set
// decides.
XqEntryState xq_entry_state(int flags, const XqMenuFacts& facts);

#endif

// The menus of the three panes, as data: one table per menubar and per pulldown menu, read by
// two builders. A row names its entry (the widget is named by the menu's name, "_" and the row's
// name, so resources address it: "*job_status*Actions_Cancel.labelString"), its kind, its label,
// the action and argument it runs and the conditions under which it is left out or greyed out
// (the bits of qorva_monitor/ui/XqMenus.h and the ones below). The labels become fallback
// resource lines (xq_menu_fallbacks), merged below any resource file, so a resource file may
// still relabel an entry; the File entries are addressed without a pane and serve all three.
//
// The two programs differ only in the rows marked full build only: xqorva_so leaves them out.
//
// The menus are built once with the main window; afterwards only the Admin menus change, when
// the machine list finds the user's administrator rights changed (tkSensitizeAdmin).
//
// Thread safety: owned by the toolkit's event thread; the facts and the Admin menu slots are
// plain globals.
#ifndef QV_MONITOR_UI_XQMENUBUILD_H
#define QV_MONITOR_UI_XQMENUBUILD_H

#include <X11/Intrinsic.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qorva_monitor/ui/XqMenus.h"

// Row bits beyond the visibility rules of XqMenus.h.
constexpr int XQ_MENU_FULL_ONLY = 0x20000;    // left out of the submit-only program
constexpr int XQ_MENU_CHECKPOINT = 0x40000;   // sensitive only with checkpointing enabled
constexpr int XQ_MENU_UNAVAILABLE = 0x80000;  // always insensitive: the window it opens is not
                                              // part of this program yet
constexpr int XQ_MENU_TASK_GUIDE = 0x100000;  // exists only when the task-guide probe succeeds
constexpr int XQ_MENU_SO_ONLY = 0x200000;     // only in the submit-only program
constexpr int XQ_MENU_BUILDER = 0x400000;     // sensitive only when the job builder is linked in

enum class XqRowKind { Push, Separator, Cascade };

struct XqPulldownRow {
  int flags;
  const char* name;  // null ends the table
  XqRowKind kind;
  const char* label;  // the fallback label; null for separators
  XtCallbackProc action;
  intptr_t data;
  const XqPulldownRow* submenu;
};

// Menubar row flags.
constexpr int XQ_BAR_HELP = 4;
constexpr int XQ_BAR_ADMIN = 8;
constexpr int XQ_BAR_USER_JOB = 16;
constexpr int XQ_BAR_USER_MACHINE = 32;

struct XqMenubarRow {
  int flags;         // XQ_BAR_* and XQ_MENU_FULL_ONLY
  const char* name;  // null ends the table
  const char* label;
  const XqPulldownRow* pulldown;
};

extern const XqMenubarRow job_menu_items[];
extern const XqMenubarRow machine_menu_items[];
extern const XqMenubarRow message_menu_items[];
extern const XqMenubarRow debug_menu_items[];

// What the builders read; set before the menus are built.
struct XqMenuContext {
  XqMenuFacts facts;
  bool submit_only = false;
  bool administrator = false;
  bool checkpoint = false;  // KRESTLINE_ENABLEMENT
  bool task_guide = false;  // BIN holds an executable qvtg
  bool user_job_pulldown = false;
  bool user_machine_pulldown = false;
  bool user_job_enabled[10] = {};
  bool user_machine_enabled[10] = {};
};
extern XqMenuContext xq_menu_context;

// What File > Build a Job runs: the job builder's window (qorva_monitor/builder/ui sets it,
// bld_install); null leaves the entry insensitive.
extern XtCallbackProc xq_build_job_action;
// What File > Submit a Job... runs: the Submit a Job window (set with xq_build_job_action by the
// job builder); null leaves the entry insensitive.
extern XtCallbackProc xq_submit_job_action;

// The context of the running program: the configuration read at start-up (config_info,
// XCluster, Is_Tovlan_Administrator) and the user-option resources of toplevel, which also
// fill the user entries (UserJobOptions, UserMachineOptions of qorva_monitor/core/XqSenders.h).
XqMenuContext xq_read_menu_context(bool submit_only);

// A menubar "menubar" under parent with one pulldown per row, help topic help.
Widget tkBuildMenubar(Widget parent, const XqMenubarRow* table, int help);
// Adds the rows' pulldown menus to an existing menubar.
void tkFillMenubar(Widget menubar, const XqMenubarRow* table, int help);
// One pulldown menu "_pulldown" with its cascade button name under parent; returns the cascade.
Widget tkBuildPulldownMenu(Widget parent, const char* name, const XqPulldownRow* table, int help);

// Whether a row of the pulldown menu of menubar entry menu (its help topic help: 52 the Jobs
// pane's, 54 the Machines pane's) is built and sensitive under xq_menu_context, as the builders
// decide it (the user-option entries' own enable flags aside).
XqEntryState xq_row_state(const XqPulldownRow& row, const char* menu, int help);

// Makes the recorded Admin menus sensitive (1) or insensitive (0).
void tkSensitizeAdmin(int on);
// The enable flag of a user-option entry ("userJob_Option3", "userMachine_Option10"); 0 for
// another name or a number outside 1-10.
int check_site_active(const char* name);

// The label resource lines of every table ("*job_status*Actions_Cancel.labelString: Cancel").
std::vector<std::string> xq_menu_fallbacks();
// Merges them into the display's database below what is already there.
void xq_merge_menu_fallbacks(Display* display);

// Builds the menus of the main window's three panes into their menubars (the debug menus with
// the debug resource), wires the lists' double click to the details and installs the
// toolkit's action sink and the Admin sensitizer. Reads the context first.
void xq_build_main_menus(bool submit_only);

// For testing: the recorded Admin cascades (null where none).
Widget TEST_admin_menu(int slot);
void TEST_forget_admin_menus();

#endif

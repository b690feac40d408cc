// The main window's own menu actions: the auto-refresh prompts (the intervals themselves are the
// main window's, qorva_monitor/ui/XqMainWindow.h), Refresh All, the message log file and the
// snapshot of the message area, the debug menus (alternate hosts, debug categories), leaving the
// program and the reservations entry.
//
// Every entry is an XtCallbackProc whose client data is the entry's argument.
//
// Thread safety: owned by the toolkit's event thread; the default paths are plain globals.
#ifndef QV_MONITOR_UI_XQMAINACTIONS_H
#define QV_MONITOR_UI_XQMAINACTIONS_H

#include <X11/Intrinsic.h>

#include <string>

#include "qorva_monitor/core/XqDprintf.h"

#define XQ_ACTION(name) void name(Widget, XtPointer, XtPointer)
XQ_ACTION(MainRefreshEntry);
XQ_ACTION(MainAutoJob);
XQ_ACTION(MainAutoHost);
XQ_ACTION(MainMessageLogging);
XQ_ACTION(MainMessageNoLogging);
XQ_ACTION(MainMessageScreenSave);
XQ_ACTION(MainMessageClear);
XQ_ACTION(MainQuit);
XQ_ACTION(MainReserv);
XQ_ACTION(MainDebugQueryHost);
XQ_ACTION(MainDebugRemoveHost);
XQ_ACTION(MainDebugHoldHost);
XQ_ACTION(MainDebugOverrideHost);
XQ_ACTION(MainDebugSet);  // the index of the category in xq_debug_categories
// Replaces the program by a new one in debug mode: the running program's own file
// (xq_restart_program) is started with -debug in a new process group with only descriptors 0-2;
// this program ends (xq_restart_exit) only once that start succeeded, else it reports 2539-006
// and goes on.
XQ_ACTION(MainRestart);
#undef XQ_ACTION

inline constexpr XqMessage XQ_TITLE_AUTO_JOBS{34, 41, "Set Auto Refresh: Jobs"};
inline constexpr XqMessage XQ_TITLE_AUTO_MACHINES{34, 42, "Set Auto Refresh: Machines"};
inline constexpr XqMessage XQ_TITLE_START_LOGGING{34, 43, "Start Logging to File"};
inline constexpr XqMessage XQ_TITLE_SNAPSHOT{34, 44, "Create Snapshot of Messages"};
inline constexpr XqMessage XQ_TITLE_EXIT{34, 62, "Exit"};
inline constexpr XqMessage XQ_ASK_EXIT{34, 3, "Exit xqorva.  Are you sure?"};

// The paths the logging and snapshot prompts offer (the logfile and snapfile resources first).
extern std::string Default_Log_File;
extern std::string Default_Snapshot_File;
// Start-up: the two defaults, and logging started when asked.
void Main_Init_Log(const char* log_path, const char* snapshot_path, bool logging);
// A relative path made absolute from the start-up directory.
std::string xq_startup_path(const std::string& path);
// Closes the current log and logs to path from now on (2512-005 when it cannot be opened).
void message_logger(const std::string& path);
// Writes the message area's text into path (2512-005, 2512-016 on failure).
void snapshot_log(const std::string& path);
// The alternate hosts of the debug menu; an empty text clears the host. The query host
// refreshes the job list at once.
void set_query_host(const std::string& text);
void set_remove_host(const std::string& text);
void set_hold_host(const std::string& text);
void set_override_host(const std::string& text);

// One category of the Debug2 menu: its name and two mask words.
struct XqDebugCategory {
  const char* name;
  uint32_t low, high;
};
// The eleven categories, in menu order.
const XqDebugCategory* xq_debug_categories(int* count);
// Toggles a category: any of its bits set clears them all ("Unsetting debug flag"), else sets
// them ("Setting debug flag").
void xq_debug_toggle(const XqDebugCategory& category);

// What the exit question runs on Yes (reallyquit, which ends the program); tests replace it.
extern void (*xq_quit_action)();
// The file MainRestart starts ("/proc/self/exe") and how the old program ends (exit status 0).
extern std::string xq_restart_program;
extern void (*xq_restart_exit)();

#endif

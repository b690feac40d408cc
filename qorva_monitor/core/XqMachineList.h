// The machine list's data: one row per machine the central manager reports, placeholders for
// configured machines it does not report, the whole list and the visible list the machine
// selection keeps, the state abbreviations of both state columns, and the class lookup of the
// drain and resume by class dialogs.
//
// A central manager that cannot be reached (no query object, or an answer of
// QUERY_NO_CONNECTION) makes the refresh reconfigure once and ask for another refresh 5
// seconds later (2539-049); while it stays unreachable each refresh says it will retry later
// (2539-050). What the toolkit layer does for the list (the administrator menus, the timer)
// goes through XqMachineListHooks.
//
// Thread safety: owned by the front end's event thread; the lists are plain globals.
#ifndef QV_MONITOR_CORE_XQMACHINELIST_H
#define QV_MONITOR_CORE_XQMACHINELIST_H

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/string.h"

typedef void* QV_ELEMENT;

// One machine.
struct gui_status_line {
  string name;
  int cpus = 0;
  string schedd_state;
  int schedd_avail = 0;
  int schedd_running = 0;
  int schedd_queued = 0;
  int startd_running = 0;
  int machine_prio = 0;
  string startd_state;
  int startd_avail = 0;
  double load_average = 0;
  int keyboard_idle = 0;
  string arch;
  string opsys;
  int max_tasks = -1;
  int window_count = -1;
  int64_t free_disk = 0;
  int64_t memory = 0;
  int64_t swap = 0;
  int custom = 0;
  string cluster;
  bool placeholder = false;  // a configured machine the central manager did not report
};

// The whole list owns the rows; the visible list points into it.
extern std::vector<std::unique_ptr<gui_status_line>> cmd_WholeStatusList;
extern int cmd_NallMachines;
extern std::vector<gui_status_line*> cmd_StatusList;
extern int cmd_Nmachines;

// The machine selection (1..10; other codes show every row) and its texts.
extern int HostSelectionParameters;
extern string HostOpSysSelectionString;
extern string HostArchSelectionString;

// The remote cluster the front end watches (its -X name), "" for the local cluster.
extern string XCluster;

// What the machine list asks of the rest of the front end.
class XqMachineListHooks {
 public:
  virtual ~XqMachineListHooks() = default;
  // Enables (1) or disables (0) the administrator menus.
  virtual void sensitizeAdmin(int on) = 0;
  // Asks for one machine refresh after ms milliseconds.
  virtual void scheduleHostRefresh(int ms) = 0;
  // Reads the configuration again (init_params and the builder's lists).
  virtual void reconfigure() = 0;
};
// The hooks in use; null restores the default (reconfigure through init_params, no menus,
// no timer: without the toolkit layer there is nothing to enable or schedule).
void xq_set_machine_list_hooks(XqMachineListHooks* hooks);
XqMachineListHooks& xq_machine_list_hooks();

// Re-reads the machine list and rebuilds the name list (MachineList). The caller re-sorts and
// re-formats the visible rows.
void cmdStatusList();
// Fills row from a machine object; 0, or the failing qv_get_data result (traced).
int cmd_get_statusline_from_obj(QV_ELEMENT machine, gui_status_line* row);
// The sizes of a machine object: Max, #W (-1), free disk, memory, swap, custom. 0 or the
// failing result.
int xq_get_machine(QV_ELEMENT machine, gui_status_line* row);
// A new placeholder row for a configured machine.
std::unique_ptr<gui_status_line> dummy_status_line(const char* name);
// The order of two rows by name, case ignored (<0, 0, >0).
int status_compare(const gui_status_line* a, const gui_status_line* b);
// The abbreviation of a state text for the state columns.
const char* status_shorten(const char* state);
// Whether the current machine selection shows row.
bool xq_machine_selected(const gui_status_line& row);

// Appends to list the run classes of a machine object: kind 's' those not drained, 't' those
// drained. 0, or 4 when the machine has no run classes (traced).
int xq_GetClasses(QV_ELEMENT machine, const char* host, char kind, std::vector<string>& list);
// The classes of every named machine for action 115 (drain by class) or 116 (resume by class),
// appended to list. 0, or the last failing result (2539-063 for that machine).
int cmdClassSelection(int action, const std::vector<string>& machines, std::vector<string>& list);

#endif

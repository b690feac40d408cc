// The machine status command's flat record of one machine, its standard listing (narrow or
// wide), the short state names and the sort order, and the cluster summary that follows the
// listing: machines by architecture and operating system, the central manager, the
// scheduler, and the machine list's submit-only, absent and unlisted machines.
//
// Thread safety: owned by the command's main thread (the wide-layout switch is a process
// global that stays set for the rest of the run).
#ifndef QV_COMMANDS_MACHINESTATUS_H
#define QV_COMMANDS_MACHINESTATUS_H

#include <cstdint>
#include <ctime>
#include <vector>

#include "lib/string.h"

class QvMachine;

struct MACH_STATUS_SHORT {
  string name;
  int schedd_avail = 0;
  int startd_avail = 0;
  string schedd_state;
  int inq = 0;
  int act = 0;
  string startd_state;
  int run = 0;
  double load_avg = 0;
  int keyboard_idle = 0;
  string arch;
  string opsys;
  int64_t virtual_memory = 0;
  int64_t real_memory = 0;
  int64_t disk = 0;
  int max_starters = -1;
  int cpus = 0;
  int custom_metric = 0;
  // The consumable resource text, and the multi-chip-module text of a machine with MCM
  // affinity (has_mcm_text 0 otherwise).
  string resources;
  string cluster_name;
  int has_mcm_text = 0;
  string mcm_text;
};

// The resource notes' flags: a shown resource is not in SCHEDULE_BY_RESOURCES, its total came
// from the startd, it was made automatically, a machine of -R has its startd down. Process
// globals, never cleared.
extern int schedule_by_resources_flag1;
extern int resources_from_startd;
extern int resource_generated;
extern int some_startd_is_down;
// The SCHEDULE_BY_RESOURCES names of the -l, -a and -R listings (empty for the others; the
// process global the job query fills too, ResourceChecks.cpp).
extern std::vector<string> schedule_by_resources_list;
// Set by -D: the long listing's join warns when it stops.
extern int Cmd_Debug;

extern int ShortFormat_wide;

// The schedd state a machine reports, by its code ("Unknown" for a code not listed).
const char* scheddStateName(int code);
void CreateMachStatusShort(const QvMachine* m, MACH_STATUS_SHORT& r, const string& cluster);
// The consumable resource text: each resource once as "name(available,total)", names not in
// schedule_by_resources_list marked "*", joined by one blank (at most 2048 characters).
string MachineResourceText(const QvMachine* m);
// The modules' texts of a machine, lines kept.
string MachineMcmText(const QvMachine* m);
void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT>& records);
// With null the heading, else the record's line.
void DisplayShortFormat(const MACH_STATUS_SHORT* r);
const char* ShortenState(const char* state);
// Orders by architecture, operating system and name (byte order).
int Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b);
// Sorts stably (equal records keep answer order).
void sortRecords(std::vector<MACH_STATUS_SHORT>& records);

// One machine of the cluster's machine list.
struct MACH_STATUS_SUMMARY {
  string name;
  int submit_only = 0;
  int present = 0;
};

// One row of the table by architecture and operating system.
struct ARCH_OPSYS_SUMMARY {
  string key;
  int machines = 0, jobs = 0, running = 0;
};

// What the summary prints besides the tables.
struct SummaryContext {
  string centralManager;  // the configured one
  string activeCM;        // the one that answered
  string schedulerName;   // "" when the cluster record gives none
  bool gridframeSupport = false;
  bool gridframeActive = false;
  bool negotiatorIntervalDisabled = false;
  string clusterName;
};

class MachStatusSummary {
 public:
  // The machine list and its submit-only names.
  void setMachineList(const std::vector<string>& names, const std::vector<string>& submitOnly);
  void update(const MACH_STATUS_SHORT& r);           // the machine-list table
  void appendArchOpsys(const MACH_STATUS_SHORT& r);  // the table by arch and opsys
  void display(const SummaryContext& c) const;

  const std::vector<ARCH_OPSYS_SUMMARY>& archRows() const { return arch_; }

 private:
  std::vector<MACH_STATUS_SUMMARY> list_;
  std::vector<string> notListed_;
  std::vector<ARCH_OPSYS_SUMMARY> arch_;
};

// One floating resource of the -F listing: the shown name (marked "*" when it is not in the
// SCHEDULE_BY_RESOURCES list), its total and what is available.
struct CLUSTER_RES {
  string name;
  uint64_t total = 0;
  uint64_t available = 0;
};

// The shown name of a floating resource and whether it carries the "*" mark.
string FloatingResourceName(const string& name, const std::vector<string>& scheduleByResources, bool& marked);
// The -F listing of the resources (in any order; printed sorted by name): the heading (wide
// when a total is above 10^13), one line each, and the note about "*" when one is marked.
// None prints that no floating resource is defined.
void DisplayFloatingResources(std::vector<CLUSTER_RES> records, bool marked);

// ---- the long listing (-l) ------------------------------------------------------------------

// Every value of the long listing of one machine.
struct MACH_STATUS_LONG {
  string name, arch, opsys, sysprio, machprio;
  int64_t virtual_memory = 0, disk = 0, tmp = 0;
  int keyboard_idle = 0;
  double load_avg = 0;
  string configured_classes, available_classes, draining_classes, drained_classes;
  string pools, connectivity, adapters, features;
  int max_starters = 0, prestarted_starters = 0;
  int64_t total_memory = 0, memory = 0, free_real_memory = 0;
  int64_t large_page_size = 0, large_page_count = 0, large_page_free = 0;
  int64_t pages_freed = 0, pages_scanned = 0, pages_paged_in = 0, pages_paged_out = 0;
  string resources;
  time_t config_time = 0;
  int cpus = 0;
  string rset_type, mcms;
  double speed = 0, master_priority = 0;
  string subnet;
  int custom_metric = 0, startd_avail = 0;
  string state;
  time_t entered_state = 0;
  string start, suspend, cont, vacate, kill, machine_mode;
  int running = 0, schedd_avail = 0;
  string schedd_state;
  int schedd_running = 0, pending = 0, starting = 0, idle = 0, unexpanded = 0, held = 0, removed = 0,
      remove_pending = 0, completed = 0, total_jobs = 0;
  string running_steps, reservations;
  int reservation_permitted = 0;
  time_t time_stamp = 0;
  string cluster_name;
};

class QvCluster;
void CreateMachStatusLong(const QvMachine* m, MACH_STATUS_LONG& r, const string& cluster, const QvCluster* record);
// With null the separator line, else the record's keys.
void DisplayLongFormat(const MACH_STATUS_LONG* r);
// The strings in order, separated by one blank (flag 1) or run together (flag 0); the join
// stops before a string that would take it past 8190 characters.
string VectorStringToChar3(const std::vector<string>& v, int flag);
int MachineHasAggregateAdapter(const QvMachine* m);
// "netid:connected" of the machine's switch adapters, one entry per network, joined by ",".
void MachineConnectivityInfo(const QvMachine* m, string& out);

// ---- the adapter, resource and module listings (-a, -R, -M) -------------------------------------
struct ADAPTER_STATUS_LONG {
  string name;
  string adapters;
};
void CreateAdapterStatusLong(const QvMachine* m, ADAPTER_STATUS_LONG& r);
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r);
// The -R and -M listings of the sorted records, notes and "none configured" message included.
void DisplayMachineResources(const std::vector<MACH_STATUS_SHORT>& records);
void DisplayMachineMcms(const std::vector<MACH_STATUS_SHORT>& records);
// The 30-character name of -R and -M, marked "#" when the startd is down.
string MarkedMachineName(const MACH_STATUS_SHORT& r);

#endif

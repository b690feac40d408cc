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
  string cluster_name;
};

extern int ShortFormat_wide;

void CreateMachStatusShort(const QvMachine* m, MACH_STATUS_SHORT& r, const string& cluster);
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

#endif

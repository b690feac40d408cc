/*
 * Flattens machine objects into plain records, prints them as the standard table and tallies them
 * into the closing summary; the floating resource table at the end stands apart. Records come from
 * CreateMachStatusShort, and the later steps read those instead of the machine.
 * Set_ShortFormat_Flags has to see the records before DisplayShortFormat prints the heading or a
 * row, because both choose their layout from ShortFormat_wide. MachStatusSummary wants
 * setMachineList first, then update and appendArchOpsys for each record, then display, which
 * changes nothing.
 */
#include "commands/lib/MachineStatus.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/StandardListing.h"
#include "lib/textutil.h"
#include "qvapi/base/strformat.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"

int ShortFormat_wide = 0;

const char* scheddStateName(int code) {
  switch (code) {
    case 0: return "Avail";
    case 1: return "Drained";
    case 2: return "Draining";
    case 3: return "Flushed";
    case 4: return "Flushing";
    case 7: return "Down";
  }
  return "Unknown";
}

void CreateMachStatusShort(const QvMachine* m, MACH_STATUS_SHORT& r, const string& cluster) {
  r.name = m->name();
  // 7 is the code that scheddStateName maps to "Down"; the startd gives its state as text, so the
  // text is compared instead.
  r.schedd_avail = m->scheddState() == 7 ? 0 : 1;
  r.startd_avail = m->startdState() == "Down" ? 0 : 1;
  r.schedd_state = scheddStateName(m->scheddState());
  r.inq = m->scheddTotalJobs();
  // The machine record carries the schedd's running count, which holds its pending, starting
  // and removing steps too.
  r.act = std::max(0, m->scheddRunningJobs());
  r.run = m->startdRunning();
  r.startd_state = m->startdState();
  // Needs r.run from above: "Drain" with 2 running becomes "Draining", with 0 "Drained".
  // ShortenState has entries for both of those, but none for "Drain".
  if (r.startd_state == "Drain") r.startd_state = r.run != 0 ? "Draining" : "Drained";
  r.load_avg = m->loadAverage() < 0 ? 0 : m->loadAverage();
  r.keyboard_idle = std::min(m->keyboardIdle(), 9999);
  r.arch = m->architecture();
  r.opsys = m->opsys();
  r.virtual_memory = m->swapSpace();
  r.real_memory = m->realMemory();
  r.disk = m->disk();
  r.max_starters = m->maxStarters();
  r.cpus = m->cpus();
  r.custom_metric = m->customMetric();
  r.resources = MachineResourceText(m);
  r.has_mcm_text = m->rsetSupport() == 0 ? 1 : 0;
  // Otherwise r.mcm_text is left as it was, so has_mcm_text tells whether it belongs to this
  // machine.
  if (r.has_mcm_text) {
    // Every line after the first is set in by 13 blanks, under the first line's text.
    string text = MachineMcmText(m);
    // One final newline goes first, or the replacement below would leave a last line of 13 blanks.
    if (text.length() > 0 && text.c_str()[text.length() - 1] == '\n') text = text.substr(0, text.length() - 1);
    text.replace("\n", "\n             ");
    r.mcm_text = text;
  }
  r.cluster_name = cluster;
}

// The limits are what the narrow fields hold: 4 digits for inq, 3 for act and run. An act of 1000
// in one record therefore widens the whole table.
void Set_ShortFormat_Flags(const std::vector<MACH_STATUS_SHORT>& records) {
  for (const MACH_STATUS_SHORT& r : records)
    if (r.inq > 9999 || r.act > 999 || r.run > 999) ShortFormat_wide = 1;
}

// Matches without regard to case and returns string literals, which the caller must not free. No
// short name is longer than 6 characters, the width of the state columns.
const char* ShortenState(const char* state) {
  static const struct {
    const char* state;
    const char* shown;
  } table[] = {{"Avail", "Avail"},    {"Running", "Run"},        {"Busy", "Busy"},     {"Suspend", "Suspnd"},
               {"Killed", "Kill"},    {"Checkpointing", "Ckpt"}, {"Idle", "Idle"},     {"Down", "Down"},
               {"None", "None"},      {"Flush", "Flush"},        {"Drained", "Drned"}, {"Draining", "Drning"},
               {"Reserved", "Resrvd"}};
  if (state == nullptr) return "(\?\?\?)";
  for (const auto& t : table)
    if (strcasecmp(state, t.state) == 0) return t.shown;
  return "(\?\?\?)";
}

void DisplayShortFormat(const MACH_STATUS_SHORT* r) {
  if (r == nullptr) {
    if (ShortFormat_wide)
      dprintfx(kMsgMask, 15, 125,
               "Name                      Schedd    InQ    Act Startd    Run LdAvg Idle Arch      OpSys\n");
    else
      dprintfx(kMsgMask, 15, 7, "Name                      Schedd  InQ Act Startd Run LdAvg Idle Arch      OpSys\n");
    return;
  }
  // These limits are the largest numbers that fit the fields below, so a limit and its field width
  // have to change together.
  const int maxInq = ShortFormat_wide ? 999999 : 9999;
  const int maxCount = ShortFormat_wide ? 999999 : 999;
  char line[512];
  // Both layouts take the same arguments in the same order, so a conversion added to one format
  // string must be added to the other. The precisions cut long names, which keeps them from
  // pushing later columns out of place.
  snprintf(line, sizeof line,
           ShortFormat_wide ? "%-25.25s %-6.6s %6d %6d %-6.6s %6d %-5.2f %4d %-9.9s %-9.9s"
                            : "%-25.25s %-6.6s %4d %3d %-6.6s %3d %-5.2f %4d %-9.9s %-9.9s",
           r->name.c_str(), ShortenState(r->schedd_state.c_str()), p_imax(r->inq, maxInq), p_imax(r->act, maxCount),
           ShortenState(r->startd_state.c_str()), p_imax(r->run, maxCount), p_dmax(r->load_avg, 99.99),
           p_imax(r->keyboard_idle, 9999), r->arch.c_str(), r->opsys.c_str());
  dprintfx(kMsgMask, 15, 6, "%1$s\n", line);
}

int Name_Comp(const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) {
  int c = strcmp(a.arch.c_str(), b.arch.c_str());
  if (c != 0) return c;
  c = strcmp(a.opsys.c_str(), b.opsys.c_str());
  if (c != 0) return c;
  return strcmp(a.name.c_str(), b.name.c_str());
}

void sortRecords(std::vector<MACH_STATUS_SHORT>& records) {
  // stable_sort needs a strict order, hence < 0; with <= 0 two equal records would each claim to
  // come before the other.
  std::stable_sort(records.begin(), records.end(),
                   [](const MACH_STATUS_SHORT& a, const MACH_STATUS_SHORT& b) { return Name_Comp(a, b) < 0; });
}

// Starts the list afresh with nothing marked present, so a call after update loses those marks;
// notListed_ and arch_ are kept. A submit-only name that is missing from names has no effect.
void MachStatusSummary::setMachineList(const std::vector<string>& names, const std::vector<string>& submitOnly) {
  list_.clear();
  for (const string& n : names) {
    MACH_STATUS_SUMMARY e;
    e.name = n;
    for (const string& s : submitOnly) e.submit_only = e.submit_only || s == n;
    list_.push_back(e);
  }
}

// A record whose name is not in list_ is noted as unlisted, which happens to every record if the
// list has not been set.
void MachStatusSummary::update(const MACH_STATUS_SHORT& r) {
  for (MACH_STATUS_SUMMARY& e : list_)
    if (e.name == r.name) {
      e.present = 1;
      return;
    }
  notListed_.push_back(r.name);
}

void MachStatusSummary::appendArchOpsys(const MACH_STATUS_SHORT& r) {
  // Row 0 is reserved for machines that report neither value. display relies on that position to
  // leave the row out while it counts no machine.
  if (arch_.empty()) arch_.push_back(ARCH_OPSYS_SUMMARY{"Unknown Arch", 0, 0, 0});
  ARCH_OPSYS_SUMMARY* row = nullptr;
  // One value is enough for a keyed row: an empty arch with the opsys "Linux" gives the key
  // "/Linux".
  if (r.arch.length() == 0 && r.opsys.length() == 0) {
    row = &arch_[0];
  } else {
    string key = r.arch + "/" + r.opsys;
    for (ARCH_OPSYS_SUMMARY& a : arch_)
      if (a.key == key) row = &a;
    if (row == nullptr) {
      arch_.push_back(ARCH_OPSYS_SUMMARY{key, 0, 0, 0});
      // Taken after push_back, which may move the rows in memory.
      row = &arch_.back();
    }
  }
  // Two machines with the same key and 5 and 2 jobs in queue end as one row of 2 machines and 7
  // jobs.
  row->machines++;
  row->jobs += r.inq;
  row->running += r.run;
}

void MachStatusSummary::display(const SummaryContext& c) const {
  int machines = 0, jobs = 0, running = 0;
  for (size_t i = 0; i < arch_.size(); i++) {
    const ARCH_OPSYS_SUMMARY& a = arch_[i];
    if (i == 0 && a.machines == 0) continue;
    dprintfx(kMsgMask, 15, 75, "%1$-22.22s  %2$5d machines  %3$5d  jobs  %4$5d  running\n", a.key.c_str(), a.machines,
             a.jobs, a.running);
    machines += a.machines;
    jobs += a.jobs;
    running += a.running;
  }
  dprintfx(kMsgMask, 15, 76, "Total Machines          %1$5d machines  %2$5d  jobs  %3$5d  running\n", machines, jobs,
           running);
  NewLine();
  if (c.activeCM != c.centralManager) {
    dprintfx(kMsgMask, 33, 104, "The Central Manager is defined on %1$s, but is unusable\n", c.centralManager.c_str());
    dprintfx(kMsgMask, 33, 105, "Alternate Central Manager is serving from %s\n", c.activeCM.c_str());
    NewLine();
  } else {
    dprintfx(kMsgMask, 15, 77, "The Central Manager is defined on %1$s\n\n", c.activeCM.c_str());
    if (c.gridframeSupport)
      dprintfx(kMsgMask, 15, 182, "The %1$s scheduler with Gridframe support is in use\n\n", c.schedulerName.c_str());
    else
      dprintfx(kMsgMask, 15, 126, "The %1$s scheduler is in use\n\n", c.schedulerName.c_str());
  }
  if (c.negotiatorIntervalDisabled) dprintfx(kMsgMask, 15, 6, "%1$s\n", "Negotiator interval has been disabled.");
  if (c.clusterName.length() > 0) {
    dprintfx(kMsgMask, 15, 150, "Cluster name is %1$s\n", c.clusterName.c_str());
    NewLine();
  }
  if (c.gridframeSupport) {
    if (c.gridframeActive)
      dprintfx(kMsgMask, 15, 180, "Gridframe is present\n");
    else
      dprintfx(kMsgMask, 15, 181, "Gridframe is absent\n");
  }
  // Submit-only is tested first, so such a machine is not reported absent even when no record came
  // from it. The active central manager is kept out of the absent list too.
  std::vector<string> submitOnly, absent;
  for (const MACH_STATUS_SUMMARY& e : list_) {
    if (e.submit_only)
      submitOnly.push_back(e.name);
    else if (!e.present && e.name != c.activeCM)
      absent.push_back(e.name);
  }
  if (!submitOnly.empty()) {
    if (submitOnly.size() == 1)
      dprintfx(kMsgMask, 15, 78, "The following machine is marked SUBMIT_ONLY\n");
    else
      dprintfx(kMsgMask, 15, 79, "The following machines are marked SUBMIT_ONLY\n");
    for (const string& n : submitOnly) dprintfx(kMsgMask, 15, 6, "%1$s\n", n.c_str());
    NewLine();
  }
  if (!absent.empty()) {
    if (absent.size() == 1)
      dprintfx(kMsgMask, 15, 80, "The following machine is absent\n");
    else
      dprintfx(kMsgMask, 15, 81, "The following %1$d machines are marked absent\n", static_cast<int>(absent.size()));
    for (const string& n : absent) dprintfx(kMsgMask, 15, 6, "%1$s\n", n.c_str());
    NewLine();
  } else {
    dprintfx(kMsgMask, 15, 2, "All machines on the machine_list are present.\n");
  }
  if (!notListed_.empty()) {
    NewLine();
    if (notListed_.size() == 1)
      dprintfx(kMsgMask, 15, 83, "The following machine is present, but not on the machine_list.\n");
    else
      dprintfx(kMsgMask, 15, 84, "The following %1$d machines are present, but not on the machine_list.\n",
               static_cast<int>(notListed_.size()));
    for (const string& n : notListed_) dprintfx(kMsgMask, 15, 6, "%1$s\n", n.c_str());
  }
}

// Keeps the shown name within 30 characters, the width of its column. marked is set but not
// cleared here, so one flag, started false by the caller, can gather the answer over many names
// for DisplayFloatingResources.
string FloatingResourceName(const string& name, const std::vector<string>& scheduleByResources, bool& marked) {
  bool listed = false;
  for (const string& r : scheduleByResources) listed = listed || CmpNoCase(r, name) == 0;
  if (!listed) {
    marked = true;
    // 29 characters plus "*" make 30; a longer name is cut to 28 plus "-*", again 30.
    if (name.length() <= 29) return name + "*";
    return string(name.c_str(), 28) + "-*";
  }
  // A listed name of 30 fits as it is; one of 31 becomes 29 characters plus "-".
  if (name.length() > 30) return string(name.c_str(), 29) + "-";
  return name;
}

// records is a copy, so the sort leaves the caller's vector alone.
void DisplayFloatingResources(std::vector<CLUSTER_RES> records, bool marked) {
  if (records.empty()) {
    dprintfx(kMsgMask, 15, 106, "%1$s: No floating consumable resource is defined in this Qorvane cluster.\n",
             MyName.c_str());
    return;
  }
  bool wide = false;
  for (const CLUSTER_RES& r : records) wide = wide || r.total > 10000000000000ULL;
  std::stable_sort(records.begin(), records.end(), [](const CLUSTER_RES& a, const CLUSTER_RES& b) {
    return strcmp(a.name.c_str(), b.name.c_str()) < 0;
  });
  if (wide) {
    dprintfx(kMsgMask, 15, 114, "Floating Resource              Available            Total                \n");
    dprintfx(kMsgMask, 15, 115, "------------------------------ -------------------- ---------------------\n");
  } else {
    dprintfx(kMsgMask, 15, 101, "Floating Resource              Available     Total          \n");
    dprintfx(kMsgMask, 15, 102, "------------------------------ ------------- ---------------\n");
  }
  for (const CLUSTER_RES& r : records) {
    // uint64_t may be unsigned long, while %llu in a variable argument list needs unsigned long
    // long.
    const unsigned long long avail = r.available, total = r.total;
    string line = wide ? formatText("%-30.30s %-20llu %-20llu", r.name.c_str(), avail, total)
                       : formatText("%-30.30s %-13llu %-13llu", r.name.c_str(), avail, total);
    dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
  }
  if (marked) {
    NewLine();
    dprintfx(kMsgMask, 15, 110,
             "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
  }
}

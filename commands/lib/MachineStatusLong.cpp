// qvstatus's long listing (-l), its adapter listing (-a), and the consumable resource (-R) and
// multi-chip-module (-M) listings of the short records.
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "commands/lib/MachineStatus.h"
#include "qvapi/api/Helpers.h"
#include "qvapi/base/strformat.h"
#include "qvapi/base/timetext.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/machine/QvSwitchAdapter.h"

// The four listing flags last for the whole process and nothing here clears them.
// DisplayMachineResources prints one explanatory line under its table for each nonzero flag, so a
// mark on any machine in the run is explained once, at the end.
int schedule_by_resources_flag1 = 0;
int resources_from_startd = 0;
int resource_generated = 0;
int some_startd_is_down = 0;
// When nonzero, VectorStringToChar3 reports a list it had to cut short; when zero the cut happens
// silently.
int Cmd_Debug = 0;

namespace {

// Type codes passed to QvAdapter::isA. An adapter may answer to more than one of them, which is
// why the connectivity code tests for the second code and then excludes the third.
constexpr int kAggregateAdapter = 95;
constexpr int kSwitchAdapter = 67;
constexpr int kUnusedSwitchAdapter = 70;

// Keeps first-seen order and compares the whole text exactly, case included. The search is linear,
// which suits the short lists of one machine.
void appendOnce(std::vector<string>& v, const string& s) {
  if (std::find(v.begin(), v.end(), s) == v.end()) v.push_back(s);
}

// The value of a policy or priority statement: what follows "NAME =" when the text is a whole
// statement, else the text itself, without surrounding blanks.
string expressionText(const string& statement) {
  // "START = LoadAvg < 2" gives "LoadAvg < 2", while "Arch == x" comes back whole because its
  // first '=' is followed by another.
  string t = statement;
  const char* p = t.c_str();
  const char* eq = strchr(p, '=');
  if (eq != nullptr && eq[1] != '=') {
    // Everything before the '=' must be letters, digits, blanks, tabs or underscores. In "Memory
    // >= 64" the '>' fails this test, so the comparison is kept whole instead of being cut to
    // "64". A text that starts with '=' has no name and is kept as well.
    bool name = eq > p;
    for (const char* q = p; q < eq && name; q++)
      name = (*q == ' ' || *q == '\t' || *q == '_' || (*q >= 'A' && *q <= 'Z') || (*q >= 'a' && *q <= 'z') ||
              (*q >= '0' && *q <= '9'));
    if (name) t = string(eq + 1);
  }
  t.strip();
  return t;
}

// The text is formatted in a local buffer and copied into the returned string before that buffer
// goes out of scope.
string timeText(time_t t) {
  char buf[QV_TIME_TEXT_MAX];
  return string(NLS_Time_r(buf, t));
}

// Turns a negative amount into 0, so it cannot show up in the listing as a negative size.
int64_t notNegative(int64_t v) { return v < 0 ? 0 : v; }

// Whether a startd runs on the machine: its schedd says so from the machine's configuration,
// and a submit-only machine runs none.
bool runsStartd(const QvMachine* m) { return m->startdRunsHere() != 0 && m->submitOnly() == 0; }

// The array position is the numeric type, so the order of the names must not change. Only 0 to 3
// are looked up; other values give "UNKNOWN".
const char* rsetTypeName(int type) {
  static const char* const names[] = {"RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED", "RSET_NONE"};
  return type >= 0 && type < 4 ? names[type] : "UNKNOWN";
}

// The adapters a machine's connectivity is made of: the members of its aggregate adapters
// when it has one, else all of them.
std::vector<const QvAdapter*> connectivityAdapters(const QvMachine* m) {
  // The vector borrows its pointers from the machine and its aggregate adapters, so it must not be
  // used after they are gone.
  std::vector<const QvAdapter*> out;
  const bool aggregate = MachineHasAggregateAdapter(m) != 0;
  for (Context* c : m->adapters()) {
    const auto* a = dynamic_cast<const QvAdapter*>(c);
    if (a == nullptr) continue;
    // On a machine without an aggregate adapter each adapter counts directly. Once there is one,
    // adapters outside the aggregates are left out, and so are the aggregates themselves; their
    // members stand in for them.
    if (!aggregate) {
      out.push_back(a);
      continue;
    }
    if (const auto* mgr = dynamic_cast<const QvAdapterManager*>(a); mgr != nullptr && a->isA(kAggregateAdapter))
      mgr->traverse([&](QvAdapter* member) {
        out.push_back(member);
        return true;
      });
  }
  return out;
}

}  // namespace

// Joins the strings, with a blank between them when flag is 1 and nothing between them otherwise.
// The result never exceeds 8190 characters and is cut only between elements, never inside one.
string VectorStringToChar3(const std::vector<string>& v, int flag) {
  string out;
  for (size_t i = 0; i < v.size(); i++) {
    // The separating blank counts towards the limit. With 8185 characters collected and flag 1, a
    // 4-character string still fits (8190), but a 5-character one would make 8191 and is refused.
    const int extra = v[i].length() + (i > 0 && flag == 1 ? 1 : 0);
    if (out.length() + extra > 8190) {
      if (Cmd_Debug) {
        dprintfx(D_ALWAYS | D_NOHEADER,
                 "Warning: buffer size of 8192 bytes exceeded. The following string will be truncated.\n");
        dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", out.c_str());
      }
      // Stops at the first string that does not fit, so shorter ones after it are dropped too and
      // the result is always a leading run of the list.
      break;
    }
    if (i > 0 && flag == 1) out += " ";
    out += v[i];
  }
  return out;
}

// Returns 1 as soon as one aggregate adapter is found, and 0 for a null machine or one without
// any. Entries that are not QvAdapter objects are skipped.
int MachineHasAggregateAdapter(const QvMachine* m) {
  if (m == nullptr) return 0;
  for (Context* c : m->adapters()) {
    const auto* a = dynamic_cast<const QvAdapter*>(c);
    if (a != nullptr && a->isA(kAggregateAdapter)) return 1;
  }
  return 0;
}

// Writes one "network:connected" pair per network id, separated by commas, in the order the
// networks are first met. Without a qualifying switch adapter the result is empty.
void MachineConnectivityInfo(const QvMachine* m, string& out) {
  struct QVSTATUS_MACH_CONN {
    unsigned long long network;
    int connected;
  };
  std::vector<QVSTATUS_MACH_CONN> entries;
  for (const QvAdapter* a : connectivityAdapters(m)) {
    if (!a->isA(kSwitchAdapter) || a->isA(kUnusedSwitchAdapter)) continue;
    const auto* sw = dynamic_cast<const QvSwitchAdapter*>(a);
    if (sw == nullptr) continue;
    // Only a connectivity of exactly 1.0 counts as connected; 0.5 is reported as 0.
    const int connected = sw->windowConnectivity() == 1.0f ? 1 : 0;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const QVSTATUS_MACH_CONN& e) { return e.network == sw->networkId(); });
    // Adapters on the same network share one entry, and a single connected one is enough: two
    // adapters on network 5 with connectivity 0.5 and 1.0 give 0 | 1, shown as "5:1".
    if (same != entries.end())
      same->connected = same->connected | connected;
    else
      entries.push_back({static_cast<unsigned long long>(sw->networkId()), connected});
  }
  // Whatever the caller had in the string is replaced, not extended.
  out = string();
  for (size_t i = 0; i < entries.size(); i++) {
    if (i > 0) out += ",";
    out += formatText("%llu:%d", entries[i].network, entries[i].connected);
  }
}

// Builds entries such as "name(4,16)", available first and total second. It also raises the flag
// behind the "*" note, so the texts must be built before DisplayMachineResources runs.
string MachineResourceText(const QvMachine* m) {
  std::vector<string> texts;
  QvResourceList& list = const_cast<QvMachine*>(m)->resources();
  for (int i = 0; i < list.size(); i++) {
    const QvResource* r = list.at(i);
    string text = r->name();
    bool listed = false;
    // Names are compared without regard to case, and the whole schedule list is scanned.
    for (const string& s : schedule_by_resources_list) listed = listed || strcasecmp(s.c_str(), r->name().c_str()) == 0;
    // An empty schedule list marks nothing; otherwise an unlisted resource gets its star before
    // the amounts, as in "name*(2,8)".
    if (!listed && !schedule_by_resources_list.empty()) {
      text += "*";
      schedule_by_resources_flag1 = 1;
    }
    const unsigned long long avail = r->availableNow(0), total = r->total();
    text += formatText("(%llu,%llu)", avail, total);
    // Duplicates are judged on the finished text, so the same resource name with different amounts
    // appears twice.
    appendOnce(texts, text);
  }
  string joined = VectorStringToChar3(texts, 1);
  // Unlike the join above, this cut goes by characters and can end in the middle of an entry.
  if (joined.length() > 2048) joined = joined.substr(0, 2048);
  return joined;
}

// Several lines of text per MCM, each ending in a newline. The result is empty when the machine
// has no manager or one that is not an McmManager, and DisplayMachineMcms treats empty text as
// nothing to show.
string MachineMcmText(const QvMachine* m) {
  string text;
  const auto* mgr = dynamic_cast<const McmManager*>(m->mcmManager());
  if (mgr == nullptr) return text;
  for (const QvMcm* mcm : mgr->mcms()) {
    text += formatText("MCM%d:\n", mcm->mcmId());
    text += "\tAvailable Cpus: " + static_cast<string>(CpuUsage(mcm->cpus())) + "\n";
    text += formatText("\tTasks Running: %d\n", mcm->tasksRunning().real());
  }
  return text;
}

// Fills the record that DisplayLongFormat prints; values are clamped, joined and named here so
// that the display has little left to decide. A null cluster record leaves both priority
// expressions at their defaults.
void CreateMachStatusLong(const QvMachine* m, MACH_STATUS_LONG& r, const string& cluster, const QvCluster* record) {
  // Resetting first matters because several fields below are built with += and others are set only
  // under a condition; a reused record would otherwise keep text from the previous machine.
  r = MACH_STATUS_LONG();
  r.name = m->name();
  r.arch = m->architecture();
  r.opsys = m->opsys();
  if (record != nullptr) {
    r.sysprio = expressionText(record->sysprio());
    r.machprio = expressionText(record->machprio());
  }
  r.virtual_memory = notNegative(m->swapSpace());
  r.disk = m->disk();
  // Idle times above 9999 are shown as 9999.
  r.keyboard_idle = std::min(m->keyboardIdle(), 9999);
  r.tmp = m->tmp();
  r.load_avg = m->loadAverage() < 0 ? 0 : m->loadAverage();

  // The classes: the slots a class may have on the machine are capped by its starters, none
  // when the machine runs no startd.
  const std::vector<QvMachine::RunClassView> classes = m->runClassViews();
  // A negative starter count means no limit, for which INT_MAX stands in the arithmetic. The
  // record's max_starters still gets the raw value, so the listing shows the negative number.
  const int maxStarters = m->maxStarters() < 0 ? INT_MAX : m->maxStarters();
  const int limit = runsStartd(m) ? maxStarters : 0;
  const string& state = m->startdState();
  // In-use slots are summed over all classes before any class is listed, because the free starters
  // are shared by the whole machine.
  int inUse = 0;
  for (const QvMachine::RunClassView& c : classes) inUse += c.inUse;
  int freeTotal = 0;
  // In these four states, or without a startd, no starter is free and AvailableClasses stays
  // empty. Otherwise, 4 starters with 3 in use leave 1, and 4 with 6 in use leave 0, not -2. An
  // unlimited count is not reduced by the slots in use.
  if (runsStartd(m) && state != "Down" && state != "Suspend" && state != "Drain" && state != "Flush")
    freeTotal = std::max(0, maxStarters == INT_MAX ? INT_MAX : maxStarters - inUse);
  for (const QvMachine::RunClassView& c : classes) {
    // With 8 slots and 4 starters the class is listed as 4. Without a startd the limit is 0 and
    // the class is not listed at all.
    const int configured = std::min(c.slots, limit);
    if (configured != 0) r.configured_classes += formatText("%s(%d) ", c.name.c_str(), configured);
    if ((c.flags & 2) == 0) {
      // Each class is capped by the machine's free starters on its own: with 1 starter free, a
      // class with 8 slots and 2 in use shows 1. Two such classes both show 1, so the figures are
      // not meant to be added up.
      const int free = std::min(std::max(0, c.slots - c.inUse), freeTotal);
      if (free != 0) r.available_classes += formatText("%s(%d) ", c.name.c_str(), free);
    } else if (state != "Down") {
      (c.inUse > 0 ? r.draining_classes : r.drained_classes) += c.name + " ";
    }
  }
  for (int p : m->pools()) r.pools += formatText("%d ", p);
  MachineConnectivityInfo(m, r.connectivity);
  std::vector<string> adapters;
  for (Context* c : m->adapters())
    if (const auto* a = dynamic_cast<const QvAdapter*>(c)) appendOnce(adapters, a->text());
  r.adapters = VectorStringToChar3(adapters, 1);
  for (const string& f : m->features()) r.features += f + " ";
  r.max_starters = m->maxStarters();
  r.prestarted_starters = m->prestartedStarters();
  r.total_memory = notNegative(m->totalRealMemory());
  r.memory = notNegative(m->realMemory());
  r.free_real_memory = m->freeRealMemory();
  r.large_page_size = notNegative(m->largePageSize());
  r.large_page_count = notNegative(m->largePageCount());
  r.large_page_free = notNegative(m->largePageFree());
  r.pages_freed = m->pagesFreed();
  r.pages_scanned = m->pagesScanned();
  r.pages_paged_in = m->pagesPagedIn();
  r.pages_paged_out = m->pagesPagedOut();
  r.resources = MachineResourceText(m);
  // Must be set before config_time, which is reported as 0 while the startd is down.
  r.startd_avail = state == "Down" ? 0 : 1;
  r.config_time = r.startd_avail ? m->startdConfigTime() : 0;
  r.cpus = m->cpus();
  r.rset_type = rsetTypeName(m->rsetSupport());
  // DisplayLongFormat prints the Mcms line under this same test on the type name, so the two
  // conditions have to change together.
  if (r.rset_type == "RSET_MCM_AFFINITY") {
    string text = MachineMcmText(m);
    text.replace("\n", " ");
    text.replace("\t", " ");
    text.replace("    ", " ");
    r.mcms = text;
  }
  r.speed = m->machineSpeed();
  r.subnet = m->subnet();
  r.master_priority = m->masterNodeExclusive() ? 1.0 : 0.0;
  r.custom_metric = m->customMetric();
  r.running = m->startdRunning();
  r.state = state;
  // The listing splits "Drain" in two: with 2 jobs running it reads "Draining", with 0 "Drained".
  // This relies on running being set already, and the class figures above have used the unsplit
  // state.
  if (state == "Drain") r.state = r.running != 0 ? "Draining" : "Drained";
  r.entered_state = m->startdEnteredState();
  r.start = expressionText(m->startExpr());
  r.suspend = expressionText(m->suspendExpr());
  r.cont = expressionText(m->continueExpr());
  r.vacate = expressionText(m->vacateExpr());
  r.kill = expressionText(m->killExpr());
  r.machine_mode = m->machineMode();
  // State 7 is the one schedd state that counts as not available.
  r.schedd_avail = m->scheddState() == 7 ? 0 : 1;
  r.schedd_state = scheddStateName(m->scheddState());
  r.schedd_running = m->scheddRunningJobs();
  r.pending = m->scheddPendingJobs();
  r.starting = m->scheddStartingJobs();
  r.idle = m->scheddIdleJobs();
  r.unexpanded = m->scheddUnexpandedJobs();
  r.held = m->scheddHeldJobs();
  r.removed = m->scheddRemovedJobs();
  r.remove_pending = m->scheddRemovePendingJobs();
  r.completed = m->scheddCompletedJobs();
  r.total_jobs = m->scheddTotalJobs();
  std::vector<string> steps;
  // Repeated step names are listed once; the reservations below are joined as they come.
  for (const string& s : m->steps()) appendOnce(steps, s);
  r.running_steps = VectorStringToChar3(steps, 1);
  const std::vector<string> reservations = const_cast<QvMachine*>(m)->get_reservation_list();
  r.reservation_permitted = m->reservationPermitted();
  r.reservations = VectorStringToChar3(reservations, 1);
  r.time_stamp = m->lastUpdate();
  r.cluster_name = cluster;
}

// Prints one record, one labelled line per field, in a fixed order. A null record prints just a
// divider line, which is also how DisplayAdapterLongFormat gets its own.
void DisplayLongFormat(const MACH_STATUS_LONG* r) {
  if (r == nullptr) {
    dprintfx(kMsgMask, 15, 74, "===============================================================================\n");
    return;
  }
  // Sizes are turned into text with their unit first, so their messages take a string: 2048 is
  // passed as "2048 kb".
  auto kb = [](int64_t v) { return formatText("%lld kb", static_cast<long long>(v)); };
  auto mb = [](int64_t v) { return formatText("%lld mb", static_cast<long long>(v)); };
  // In these calls 15 and the number after it select the catalogue message, and the literal is its
  // default text. The numbers do not follow the printed order, so moving a line must keep its
  // number and text together, with matching arguments.
  dprintfx(kMsgMask, 15, 8, "Name                = %1$s\n", r->name.c_str());
  dprintfx(kMsgMask, 15, 9, "Machine             = %1$s\n", r->name.c_str());
  dprintfx(kMsgMask, 15, 10, "Arch                = %1$s\n", r->arch.c_str());
  dprintfx(kMsgMask, 15, 11, "OpSys               = %1$s\n", r->opsys.c_str());
  dprintfx(kMsgMask, 15, 12, "SYSPRIO             = %1$s\n", r->sysprio.c_str());
  dprintfx(kMsgMask, 15, 13, "MACHPRIO            = %1$s\n", r->machprio.c_str());
  dprintfx(kMsgMask, 15, 116, "VirtualMemory       = %1$s\n", kb(r->virtual_memory).c_str());
  dprintfx(kMsgMask, 15, 117, "Disk                = %1$s\n", kb(r->disk).c_str());
  dprintfx(kMsgMask, 15, 16, "KeyboardIdle        = %1$d\n", r->keyboard_idle);
  dprintfx(kMsgMask, 15, 118, "Tmp                 = %1$s\n", kb(r->tmp).c_str());
  dprintfx(kMsgMask, 15, 18, "LoadAvg             = %1$f\n", r->load_avg);
  dprintfx(kMsgMask, 15, 19, "ConfiguredClasses   = %1$s\n", r->configured_classes.c_str());
  dprintfx(kMsgMask, 15, 20, "AvailableClasses    = %1$s\n", r->available_classes.c_str());
  dprintfx(kMsgMask, 15, 21, "DrainingClasses     = %1$s\n", r->draining_classes.c_str());
  dprintfx(kMsgMask, 15, 22, "DrainedClasses      = %1$s\n", r->drained_classes.c_str());
  dprintfx(kMsgMask, 15, 23, "Pool                = %1$s\n", r->pools.c_str());
  dprintfx(kMsgMask, 15, 92, "FabricConnectivity  = %1$s\n", r->connectivity.c_str());
  dprintfx(kMsgMask, 15, 24, "Adapter             = %1$s\n", r->adapters.c_str());
  dprintfx(kMsgMask, 15, 25, "Feature             = %1$s\n", r->features.c_str());
  dprintfx(kMsgMask, 15, 26, "Max_Starters        = %1$d\n", r->max_starters);
  dprintfx(kMsgMask, 15, 131, "Prestarted_Starters = %1$d\n", r->prestarted_starters);
  dprintfx(kMsgMask, 15, 130, "Total Memory        = %1$s\n", mb(r->total_memory).c_str());
  dprintfx(kMsgMask, 15, 119, "Memory              = %1$s\n", mb(r->memory).c_str());
  dprintfx(kMsgMask, 15, 120, "FreeRealMemory      = %1$s\n", mb(r->free_real_memory).c_str());
  // A page size of 0 reads "undefined". The two memory lines below multiply by that size and so
  // come out as zero amounts: a size of 16777216 with 4 pages gives 67108864, and a size of 0
  // gives 0 whatever the count.
  const string pageSize = r->large_page_size == 0 ? string("undefined") : AbbreviatedByteFormat2(r->large_page_size);
  dprintfx(kMsgMask, 15, 127, "LargePageSize       = %1$s\n", pageSize.c_str());
  dprintfx(kMsgMask, 15, 128, "LargePageMemory     = %1$s\n",
           AbbreviatedByteFormat2(r->large_page_size * r->large_page_count).c_str());
  dprintfx(kMsgMask, 15, 129, "FreeLargePageMemory = %1$s\n",
           AbbreviatedByteFormat2(r->large_page_size * r->large_page_free).c_str());
  dprintfx(kMsgMask, 15, 121, "PagesFreed          = %1$lld\n", static_cast<long long>(r->pages_freed));
  dprintfx(kMsgMask, 15, 122, "PagesScanned        = %1$lld\n", static_cast<long long>(r->pages_scanned));
  dprintfx(kMsgMask, 15, 123, "PagesPagedIn        = %1$lld\n", static_cast<long long>(r->pages_paged_in));
  dprintfx(kMsgMask, 15, 124, "PagesPagedOut       = %1$lld\n", static_cast<long long>(r->pages_paged_out));
  dprintfx(kMsgMask, 15, 98, "ConsumableResources = %1$s\n", r->resources.c_str());
  dprintfx(kMsgMask, 15, 28, "ConfigTimeStamp     = %1$s\n", timeText(r->config_time).c_str());
  dprintfx(kMsgMask, 15, 29, "Cpus                = %1$d\n", r->cpus);
  // The RSet and Mcms lines are printed directly, without a catalogue number.
  dprintfx(D_ALWAYS | D_NOHEADER, "RSetSupportType     = %s\n", r->rset_type.c_str());
  if (r->rset_type == "RSET_MCM_AFFINITY") {
    dprintfx(D_ALWAYS | D_NOHEADER, "Mcms                = ");
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r->mcms.c_str());
  }
  dprintfx(kMsgMask, 15, 30, "Speed               = %1$f\n", r->speed);
  dprintfx(kMsgMask, 15, 31, "Subnet              = %1$s\n", r->subnet.c_str());
  dprintfx(kMsgMask, 15, 32, "MasterMachPriority  = %1$f\n", r->master_priority);
  dprintfx(kMsgMask, 15, 33, "CustomMetric        = %1$d\n", r->custom_metric);
  dprintfx(kMsgMask, 15, 34, "StartdAvail         = %1$d\n", r->startd_avail);
  dprintfx(kMsgMask, 15, 35, "State               = %1$s\n", r->state.c_str());
  dprintfx(kMsgMask, 15, 36, "EnteredCurrentState = %1$s\n", timeText(r->entered_state).c_str());
  dprintfx(kMsgMask, 15, 37, "START               = %1$s\n", r->start.c_str());
  dprintfx(kMsgMask, 15, 38, "SUSPEND             = %1$s\n", r->suspend.c_str());
  dprintfx(kMsgMask, 15, 39, "CONTINUE            = %1$s\n", r->cont.c_str());
  dprintfx(kMsgMask, 15, 40, "VACATE              = %1$s\n", r->vacate.c_str());
  dprintfx(kMsgMask, 15, 41, "KILL                = %1$s\n", r->kill.c_str());
  dprintfx(kMsgMask, 15, 82, "Machine Mode        = %1$s\n", r->machine_mode.c_str());
  dprintfx(kMsgMask, 15, 42, "Running             = %1$d\n", r->running);
  dprintfx(kMsgMask, 15, 43, "ScheddAvail         = %1$d\n", r->schedd_avail);
  dprintfx(kMsgMask, 15, 44, "ScheddState         = %1$s\n", r->schedd_state.c_str());
  dprintfx(kMsgMask, 15, 45, "ScheddRunning       = %1$d\n", r->schedd_running);
  dprintfx(kMsgMask, 15, 46, "Pending             = %1$d\n", r->pending);
  dprintfx(kMsgMask, 15, 47, "Starting            = %1$d\n", r->starting);
  dprintfx(kMsgMask, 15, 48, "Idle                = %1$d\n", r->idle);
  dprintfx(kMsgMask, 15, 49, "Unexpanded          = %1$d\n", r->unexpanded);
  dprintfx(kMsgMask, 15, 50, "Held                = %1$d\n", r->held);
  dprintfx(kMsgMask, 15, 51, "Removed             = %1$d\n", r->removed);
  dprintfx(kMsgMask, 15, 52, "RemovedPending      = %1$d\n", r->remove_pending);
  dprintfx(kMsgMask, 15, 53, "Completed           = %1$d\n", r->completed);
  dprintfx(kMsgMask, 15, 54, "TotalJobs           = %1$d\n", r->total_jobs);
  dprintfx(kMsgMask, 15, 132, "Running Steps       = %1$s\n", r->running_steps.c_str());
  dprintfx(kMsgMask, 15, 133, "ReservationPermitted= %1$s\n", r->reservation_permitted ? "T" : "F");
  dprintfx(kMsgMask, 15, 134, "Reservations        = %1$s\n", r->reservations.c_str());
  dprintfx(kMsgMask, 15, 55, "TimeStamp           = %1$s\n", timeText(r->time_stamp).c_str());
}

// Collects one line per adapter, with the members of an aggregate adapter following it.
void CreateAdapterStatusLong(const QvMachine* m, ADAPTER_STATUS_LONG& r) {
  r.name = m->name();
  std::vector<string> texts;
  for (Context* c : m->adapters()) {
    const auto* a = dynamic_cast<const QvAdapter*>(c);
    if (a == nullptr) continue;
    // The newline is part of each text, so the join at the end uses flag 0 and adds no blanks. A
    // member that the machine also lists directly has the same text and is shown once.
    appendOnce(texts, a->text() + "\n");
    if (!a->isA(kAggregateAdapter)) continue;
    if (const auto* mgr = dynamic_cast<const QvAdapterManager*>(a))
      mgr->traverse([&](QvAdapter* member) {
        appendOnce(texts, member->text() + "\n");
        return true;
      });
  }
  r.adapters = VectorStringToChar3(texts, 0);
}

// The adapter text already ends in a newline when it is not empty, so the one added here leaves a
// blank line between machines.
void DisplayAdapterLongFormat(const ADAPTER_STATUS_LONG* r) {
  if (r == nullptr) {
    DisplayLongFormat(nullptr);
    return;
  }
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r->name.c_str());
  dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r->adapters.c_str());
}

// Fits the name into the 30-column field of the listings. A '-' shows that the name was cut, a '#'
// that the startd is down.
string MarkedMachineName(const MACH_STATUS_SHORT& r) {
  const string& n = r.name;
  // A 31-character name becomes 29 characters plus "-", exactly 30.
  if (r.startd_avail) return n.length() <= 30 ? n : string(n.c_str(), 29) + "-";
  // The '#' takes a column of its own, so a down machine keeps at most 29 characters of its name:
  // one with 30 becomes 28 characters plus "-#".
  return n.length() <= 29 ? n + "#" : string(n.c_str(), 28) + "-#";
}

// Prints the resource table followed by the notes for the marks used. If no record has any
// resource text, a single message replaces the table, its heading and the notes.
void DisplayMachineResources(const std::vector<MACH_STATUS_SHORT>& records) {
  bool any = false;
  for (const MACH_STATUS_SHORT& r : records) any = any || r.resources.length() > 0;
  if (!any) {
    dprintfx(kMsgMask, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName.c_str(), "consumable resources");
    return;
  }
  dprintfx(kMsgMask, 15, 99, "Machine                        Consumable Resource(Available, Total)\n");
  dprintfx(kMsgMask, 15, 100, "------------------------------ -------------------------------------------------\n");
  for (const MACH_STATUS_SHORT& r : records) {
    const string line = formatText("%-30.30s %s", MarkedMachineName(r).c_str(), r.resources.c_str());
    dprintfx(kMsgMask, 15, 6, "%1$s\n", line.c_str());
    // Set while the rows are printed, so the notes have to come after this loop.
    if (!r.startd_avail) some_startd_is_down = 1;
  }
  bool first = true;
  // Prints a note only if its flag is set, with one empty line before the first note printed and
  // none before the others. The text is used as a format without arguments, so a note must not
  // contain a '%' conversion.
  auto note = [&](int flag, int number, const char* text) {
    if (!flag) return;
    if (first) NewLine();
    first = false;
    // The texts are the literals below, each the default of its catalogue message.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
    dprintfx(kMsgMask, 15, number, text);
#pragma GCC diagnostic pop
  };
  note(schedule_by_resources_flag1, 110,
       "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n");
  note(resources_from_startd, 113,
       "Resources with \"+\" appended to their names have the Total value reported from Startd.\n");
  note(resource_generated, 153, "Resources with \"<\" appended to their names were created automatically.\n");
  note(some_startd_is_down, 111, "Qorva_startd daemons of machines with \"#\" appended to their names are down.\n");
}

// Each machine's name goes on a line of its own, since the MCM text below it spans several lines.
// The table is printed if at least one record has text; records without any then show their name
// and an empty line.
void DisplayMachineMcms(const std::vector<MACH_STATUS_SHORT>& records) {
  bool any = false;
  for (const MACH_STATUS_SHORT& r : records) any = any || (r.has_mcm_text && r.mcm_text.length() > 0);
  if (!any) {
    dprintfx(kMsgMask, 15, 207, "%1$s: No machine in the list of specified machine(s) is configured to use %2$s.\n",
             MyName.c_str(), "MCMs");
    return;
  }
  dprintfx(D_ALWAYS | D_NOHEADER, "Machine               MCM details \n");
  dprintfx(D_ALWAYS | D_NOHEADER, "--------------------- -------------------------------------------------\n");
  for (const MACH_STATUS_SHORT& r : records) {
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", MarkedMachineName(r).c_str());
    dprintfx(D_ALWAYS | D_NOHEADER, "%s\n", r.has_mcm_text ? r.mcm_text.c_str() : "");
  }
}

/*
 * Fills the startd's machine record from system readings, configuration and the run policy, and
 * marks the attributes that changed for the next report. reset takes the start-up values,
 * evaluateLoad refreshes the quick-changing ones at each poll, and evaluateConfig brings in the
 * configuration-derived ones before a report. These three take the machine lock themselves, while
 * helpers such as getStateInfo, evaluateSwitch and evaluateRSet run under the lock their caller
 * holds. A changed START result or a drained class leads to forceUpdate, which is called once the
 * lock is released. The configuration stamp is file-wide and reaches the record only when
 * evaluateConfig copies it.
 */
#include "startd/StartdMachine.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include "qvapi/base/Clock.h"
#include "qvapi/base/version.h"
#include "qvapi/config/Runpolicy.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Spec.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/files/SafeOpen.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/process/ArgList.h"
#include "qvapi/process/Process.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Event.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/QvMachineExpr.h"
#include "qvapi/machine/QvSwitchAdapter.h"
#include "startd/StartdCpuAffinity.h"
#include "qvapi/platform/Numa.h"

namespace {

// The attributes every machine report carries.
constexpr int kForcedSpecs[] = {
    25003, 25006, 25010, 25012, 25014, 25016, 25029, 25031, 25033, 25034, 25035, 25037, 25041,
    25054, 25056, 25059, 25083, 25086, 25088, 25089, 25090, 25091, 25098, 25099, 25116, 25117,
    25118, 25119, 25120, 25132, 25134, 25135, 25136, 25137, 25138, 25149, 25150, 25157, 25159,
};

// The configuration's time stamp as the reports carry it.
int g_configTime = 0;
int g_configMicrosec = 0;

const char* truth(int v) { return v ? "TRUE" : "FALSE"; }

// Parses a START expression as the run policy keeps it ("START = ..." or the bare text).
EXPR* parseStart(const string& text) {
  // Null comes back only when both scanners refuse the text; the callers turn that into an
  // evaluation failure (rc -1). The caller owns the expression and hands it to free_expr.
  EXPR* e = scan_expression(text.c_str());
  if (e == nullptr) e = scan(text.c_str());
  return e;
}

}  // namespace

// Every marking setter stores a differing value through the base and marks it.
#define SM_SETTER(fn, type, reader, spec) \
  void StartdMachine::fn(type v) {        \
    if (v == reader()) return;            \
    QvMachine::fn(v);                     \
    setChangebit(spec);                   \
  }

// The comparison comes first, so storing 8 CPUs over 8 marks nothing, while 8 over 4 stores and
// marks. The qualified QvMachine:: call is needed: for the virtual setters an unqualified one
// would come back to the same override. An attribute that must be reported even when its value
// never changes belongs in kForcedSpecs.
SM_SETTER(set_architecture, string, architecture, QVM_ARCHITECTURE)
SM_SETTER(set_opsys, string, opsys, QVM_OPSYS)
SM_SETTER(set_startd_state, string, startdState, QVM_STARTD_STATE)
SM_SETTER(set_subnet, string, subnet, QVM_SUBNET)
SM_SETTER(set_startd_qvversion, string, startdVersion, QVM_STARTD_QVVERSION)
SM_SETTER(set_level, const string&, level, QVM_LEVEL)
SM_SETTER(set_cpus, int, cpus, QVM_CPUS)
SM_SETTER(set_custom_metric, int, customMetric, QVM_CUSTOM_METRIC)
SM_SETTER(set_disk, int64_t, disk, QVM_DISK)
SM_SETTER(set_large_page_size, int64_t, largePageSize, QVM_LARGE_PAGE_SIZE)
SM_SETTER(set_large_page_count, int64_t, largePageCount, QVM_LARGE_PAGE_COUNT)
SM_SETTER(set_large_page_free, int64_t, largePageFree, QVM_LARGE_PAGE_FREE)
SM_SETTER(set_large_page_real_memory, int64_t, largePageRealMemory, QVM_LARGE_PAGE_REAL_MEMORY)
SM_SETTER(set_total_real_memory, int64_t, totalRealMemory, QVM_TOTAL_REAL_MEMORY)
SM_SETTER(set_load_average, double, loadAverage, QVM_LOAD_AVERAGE)
SM_SETTER(set_machine_speed, double, machineSpeed, QVM_MACHINE_SPEED)
SM_SETTER(set_master_node_exclusive, int, masterNodeExclusive, QVM_MASTER_NODE_EXCLUSIVE)
SM_SETTER(set_mach_operating_system, int, machOperatingSystem, QVM_OS_CODE)
SM_SETTER(set_pages_freed, int64_t, pagesFreed, QVM_PAGES_FREED)
SM_SETTER(set_pages_paged_in, int64_t, pagesPagedIn, QVM_PAGES_PAGED_IN)
SM_SETTER(set_pages_paged_out, int64_t, pagesPagedOut, QVM_PAGES_PAGED_OUT)
SM_SETTER(set_pages_scanned, int64_t, pagesScanned, QVM_PAGES_SCANNED)
SM_SETTER(set_real_memory, int64_t, realMemory, QVM_REAL_MEMORY)
SM_SETTER(set_swap_space, int64_t, swapSpace, QVM_SWAP_SPACE)
SM_SETTER(set_startd_configtime, int, startdConfigTime, QVM_STARTD_CONFIGTIME)
SM_SETTER(set_startd_microsec_time, int, startdMicrosecTime, QVM_STARTD_MICROSEC_TIME)
SM_SETTER(set_startd_enteredstate, int, startdEnteredState, QVM_STARTD_ENTEREDSTATE)
SM_SETTER(set_startd_running, int, startdRunning, QVM_STARTD_RUNNING)
SM_SETTER(set_startd_ckptversion, int, startdCkptVersion, QVM_STARTD_CKPTVERSION)
SM_SETTER(set_keyboard_idle, int, keyboardIdle, QVM_KEYBOARD_IDLE)
SM_SETTER(set_tmp, int64_t, tmp, QVM_TMP)

#undef SM_SETTER

StartdMachine::StartdMachine() : meas_(&Measurements::local()) { construct(); }

StartdMachine::StartdMachine(const string& name) : QvMachine(name), meas_(&Measurements::local()) { construct(); }

// Shared by both constructors. The virtual call to set_level resolves to this class's setter,
// since the base part is already built when the constructor body runs.
void StartdMachine::construct() {
  setChangebits();
  set_level(qv_release());
}

// Gives back the policy reference that setCurrentRunpolicy took. The measurements are not owned,
// so they are left alone.
StartdMachine::~StartdMachine() {
  setCpuManager(nullptr);
  setMcmManager(nullptr);
  if (policy_ != nullptr) policy_->rel_ref(__PRETTY_FUNCTION__);
}

Machine* StartdMachine::createStartdMachine() { return new StartdMachine(); }

int StartdMachine::init(const string& name) { return QvMachine::init(name); }

// ---- the machine lock ------------------------------------------------------------------------

void StartdMachine::writeLock(const char* caller) {
  // The value logged here is read before the lock is held, so another thread may change it before
  // p() returns; it serves the trace only.
  dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for write, value = %d\n", caller, name().c_str(),
           machine_lock.value());
  machine_lock.p();
  dprintfx(D_LOCKING, "%s : Got Machine write lock, value = %d\n", caller, machine_lock.value());
}

void StartdMachine::readLock(const char* caller) {
  dprintfx(D_LOCKING, "%s: Attempting to lock Machine %s for read, value = %d\n", caller, name().c_str(),
           machine_lock.value());
  // The shared form of the lock: for code that only reads attributes, since the setters need the
  // write lock.
  machine_lock.pr();
  dprintfx(D_LOCKING, "%s : Got Machine read lock, value = %d\n", caller, machine_lock.value());
}

void StartdMachine::unlock(const char* caller) {
  dprintfx(D_LOCKING, "%s: Releasing lock on Machine %s , value = %d\n", caller, name().c_str(), machine_lock.value());
  // The same v() ends a read and a write hold, so callers need not say which one they had. The
  // caller's name is used for the log alone.
  machine_lock.v();
}

// ---- change bits -------------------------------------------------------------------------------

void StartdMachine::setChangebits() {
  for (int spec : kForcedSpecs) setChangebit(spec);
}

void StartdMachine::displayChangebits() {
  dprintfx(D_ALWAYS, "StartdMachine: Changed members: ");
  for (int bit = 0; bit < kChangeBits; bit++) {
    if (!changebits().test(bit)) continue;
    // A bit's position is its distance from kFirstSpec, so bit 3 stands for specification
    // kFirstSpec + 3. A marked bit without a name is still shown, as "?".
    const char* n = specification_name(kFirstSpec + bit);
    dprintfx(D_ALWAYS | D_NOHEADER, "%s ", n != nullptr ? n : "?");
  }
  dprintfx(D_ALWAYS | D_NOHEADER, "\n");
}

// ---- setters that always mark ---------------------------------------------------------------

int StartdMachine::append_feature(string name) {
  // The bit is set whatever the base returns, so a refused addition also puts the list in the next
  // report; the caller learns of the refusal from rc. The list and pool functions below work the
  // same way.
  int rc = QvMachine::append_feature(name);
  setChangebit(QVM_FEATURE_LIST);
  return rc;
}

int StartdMachine::set_feature_list(Element* list) {
  int rc = QvMachine::set_feature_list(list);
  setChangebit(QVM_FEATURE_LIST);
  return rc;
}

int StartdMachine::append_feature_list(Element* list) {
  int rc = QvMachine::append_feature_list(list);
  setChangebit(QVM_FEATURE_LIST);
  return rc;
}

int StartdMachine::set_pool_list(Element* list) {
  int rc = QvMachine::set_pool_list(list);
  setChangebit(QVM_POOL_LIST);
  return rc;
}

int StartdMachine::append_pool_list(Element* list) {
  int rc = QvMachine::append_pool_list(list);
  setChangebit(QVM_POOL_LIST);
  return rc;
}

int StartdMachine::append_pool(int pool) {
  int rc = QvMachine::append_pool(pool);
  setChangebit(QVM_POOL_LIST);
  return rc;
}

void StartdMachine::set_free_real_memory(int64_t kb) {
  if (kb == freeRealMemory()) return;
  int64_t mb = kbToMb(kb);
  // A conversion result below 0 is stored as 0, so the report never carries negative free memory.
  QvMachine::set_free_real_memory(mb > 0 ? mb : 0);
  setChangebit(QVM_FREE_REAL_MEMORY);
}

void StartdMachine::set_hierarchical_level_delay(double v) {
  // Each new value weighs half: stored 4.0 and v 2.0 give 3.0, then another 2.0 gives 2.5. A
  // stored 0 counts as no earlier value, so the next v is taken whole. Stored 1.0 with v -3.0
  // gives -1.0, which is kept as 0 and starts the averaging afresh.
  double stored = hierarchicalLevelDelay();
  double next = stored > 0.0 ? (stored + v) / 2.0 : v;
  QvMachine::set_hierarchical_level_delay(next > 0.0 ? next : 0.0);
  setChangebit(QVM_HIERARCHICAL_LEVEL_DELAY);
}

void StartdMachine::setCurrentRunpolicy(QvRunpolicy* p) {
  // The new policy is referenced before the old one is released, so passing the policy already in
  // force cannot drop its last reference in between. The caller holds the machine lock, as
  // reportDrainedClasses requires.
  if (p != nullptr) p->get_ref(__PRETTY_FUNCTION__);
  if (policy_ != nullptr) policy_->rel_ref(__PRETTY_FUNCTION__);
  policy_ = p;
  // Without a policy the machine reports no starters at all, 0 of 0.
  int max = p != nullptr ? p->max_starters() : 0;
  int inUse = p != nullptr ? p->starter_inuse() : 0;
  set_starters(max, inUse);
  setChangebit(QVM_STARTERS_IN_USE);
  // The negotiator bounds what it gives this machine by the maximum configured here.
  setChangebit(QVM_MAX_STARTERS);
  reportDrainedClasses();
  dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__, max,
           inUse);
}

// ---- state ---------------------------------------------------------------------------------------

int StartdMachine::startersInUse() const {
  // This hides the base's function of the same name, which returns the stored count;
  // evaluateConfig compares the two and must qualify the base's call.
  if (hooks_.startersInUse) return hooks_.startersInUse();
  return policy_ != nullptr ? policy_->starter_inuse() : 0;
}

void StartdMachine::getStateInfo(string& word) {
  // With a maximum of 4, no starter in use gives "Idle", 2 give "Running" and 4 or more give
  // "Busy". A maximum of 0 gives "None" even while starters are still running.
  int max = policy_ != nullptr ? policy_->effective_max_starters() : 0;
  int inUse = startersInUse();
  if (max == 0)
    word = "None";
  else if (inUse == 0)
    word = "Idle";
  else if (inUse < max)
    word = "Running";
  else
    word = "Busy";
  // The tests run in order of precedence: with suspend and drain both set (0x600) the word is
  // "Suspend".
  int global = hooks_.globalState ? hooks_.globalState() : 0;
  if (global & 0x400)
    word = "Suspend";
  else if (global & 0x100)
    word = "Flush";
  else if (global & 0x200)
    word = "Drain";
}

void StartdMachine::initState() {
  // The word and its time are stored under one hold of the lock, so a reader that takes the lock
  // never sees a new state with the old time.
  writeLock(__PRETTY_FUNCTION__);
  string word;
  getStateInfo(word);
  set_startd_state(word);
  dprintfx(D_FULLDEBUG, "StartdMachine: set state to %s\n", word.c_str());
  set_startd_enteredstate(static_cast<int>(qv_time()));
  unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::timeStamp(int when) {
  writeLock(__PRETTY_FUNCTION__);
  set_startd_enteredstate(when);
  unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::forceUpdate() {
  if (hooks_.forceUpdate) hooks_.forceUpdate();
}

void StartdMachine::stampConfigTime() {
  // Writes only the file-wide stamp and touches no attribute, so callers run it after releasing
  // the machine lock.
  struct timeval tv;
  qv_timeofday(&tv);
  g_configTime = static_cast<int>(tv.tv_sec);
  g_configMicrosec = static_cast<int>(tv.tv_usec);
}

// ---- start-up and reports -------------------------------------------------------------------------

void StartdMachine::reset() {
  writeLock(__PRETTY_FUNCTION__);
  Measurements& m = *meas_;
  m.read_proc_fs();
  int64_t totalKb = m.calc_total_regular_real_mem();
  // A total that is not above 0, or that converts to 0 MB, is recorded as 16 MB, so the machine
  // never reports itself without memory.
  int64_t realMb = totalKb > 0 ? kbToMb(totalKb) : 0;
  set_real_memory(realMb > 0 ? realMb : 16);
  // Rounds to the nearest megabyte: 1536 KB is 1.5, plus 0.5 gives 2, while 1535 KB gives 1. Below
  // 512 KB the result is 0 and the 16 MB floor applies.
  double np = static_cast<double>(m.calc_total_nonpinned_real_mem()) / 1024.0;
  int64_t npMb = static_cast<int64_t>(np + 0.5);
  nonpinned_real_memory = npMb > 0 ? npMb : 16;

  // The machine's hardware and system names, as the job's Arch and OpSys requirements
  // compare them.
  struct utsname u;
  // If uname fails, the names already in the record stay.
  if (uname(&u) == 0) {
    set_architecture(u.machine);
    set_opsys(u.sysname);
  }

  HostEntry entry;
  // The check for an empty address list guards the addresses[0] below. When the lookup fails the
  // subnet keeps its earlier value and the rest of the reset goes on.
  if (get_host_entry(entry) < 0 || entry.name.length() == 0 || entry.addresses.empty()) {
    dprintfx(D_ALWAYS, "StartdMachine: Couldn't resolve hostname %s.\n", name().c_str());
  } else {
    string net = entry.addresses[0];
    net.strtrunc('.');
    set_subnet(net);
  }
  // Only an unset metric gets the default 1; a configured program's result replaces it in
  // evaluateConfig.
  if (customMetric() == 0) set_custom_metric(1);
  // Restarts the bound that userIdleTime puts on its result: the first computation after this can
  // give at most 86400 plus the seconds passed since now.
  user_idle = 86400;
  user_idle_stamp = static_cast<int>(qv_time());

  set_swap_space(m.calc_free_virt_mem());
  set_pages_paged_in(static_cast<int64_t>(m.calc_pages_paged_in()));
  set_pages_paged_out(static_cast<int64_t>(m.calc_pages_paged_out()));
  set_pages_freed(m.calc_pages_freed());
  set_pages_scanned(m.calc_pages_scanned());
  set_free_real_memory(m.calc_free_real_mem());
  set_large_page_size(m.calc_large_page_size());
  set_large_page_count(m.calc_large_page_count());
  set_large_page_free(m.calc_large_page_free());
  set_large_page_real_memory(m.calc_total_large_page_real_mem());
  int64_t total = m.calc_total_config_real_mem();
  set_total_real_memory(total > 0 ? total : 16);
  unlock(__PRETTY_FUNCTION__);
  stampConfigTime();
}

void StartdMachine::evaluateConfig() {
  // The table is logged and the job keys are fetched before the machine lock is taken, so these
  // two hooks are free to take locks of their own. The keys only supply the count in the RDMA log
  // line at the end.
  if (hooks_.logStarterTable) hooks_.logStarterTable();
  std::vector<int> keys = hooks_.jobKeys ? hooks_.jobKeys() : std::vector<int>();
  string command = customMetricCommand();
  int metric = 1;
  // forkCustomMetric waits for the program to end. Running it under the lock would block every
  // other user of the record for as long as the program takes.
  if (command.length() > 0) metric = forkCustomMetric(command.c_str());

  writeLock(__PRETTY_FUNCTION__);
  set_startd_qvversion(qv_release());
  set_startd_ckptversion(2);
  set_startd_configtime(g_configTime);
  set_startd_microsec_time(g_configMicrosec);
  // sysconf returns -1 on failure; the machine then counts as having one CPU.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  set_cpus(n > 0 ? static_cast<int>(n) : 1);
  string word;
  getStateInfo(word);
  set_startd_state(word);
  dprintfx(D_FULLDEBUG, "%s: set state to %s\n", __PRETTY_FUNCTION__, word.c_str());
  const int inUse = startersInUse();
  set_startd_running(inUse);
  // The negotiator reads the starters in use (25034) to know how many more steps the machine
  // takes: the count the starter table keeps now, not the one of the last run policy.
  if (inUse != QvMachine::startersInUse()) {
    // Keeps the stored maximum and replaces only the count in use. The base's setter marks
    // nothing, so the bit is set by hand.
    QvMachine::set_starters(maxStarters(), inUse);
    setChangebit(QVM_STARTERS_IN_USE);
  }
  // Without a configured command the stored metric stays, rather than being overwritten by the
  // default 1.
  if (command.length() > 0) set_custom_metric(metric);
  evaluateSwitch();
  evaluateRSet(configuredRSetSupport(name()), param("NUMA_NODE_DIR"));
  dprintfx(D_FULLDEBUG, "%s: Checking for RDMA resource. %d known jobs\n", __PRETTY_FUNCTION__,
           static_cast<int>(keys.size()));
  unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::memoryRealVirtual() {
  writeLock(__PRETTY_FUNCTION__);
  Measurements& m = *meas_;
  m.read_proc_fs();
  // Only the readings that move while jobs run are refreshed here. Total memory and the size and
  // count of large pages are taken in reset.
  set_swap_space(m.calc_free_virt_mem());
  set_pages_paged_in(static_cast<int64_t>(m.calc_pages_paged_in()));
  set_pages_paged_out(static_cast<int64_t>(m.calc_pages_paged_out()));
  set_pages_freed(m.calc_pages_freed());
  set_pages_scanned(m.calc_pages_scanned());
  set_free_real_memory(m.calc_free_real_mem());
  set_large_page_free(m.calc_large_page_free());
  unlock(__PRETTY_FUNCTION__);
}

void StartdMachine::evaluateLoad() {
  writeLock(__PRETTY_FUNCTION__);
  Measurements& m = *meas_;
  string word;
  getStateInfo(word);
  // The global state overrides the word, so a machine that is empty but draining reads "Drain" and
  // skips this reading after its first poll. The word only decides this step; evaluateLoad does
  // not store it.
  if (first_evaluation || word == "Idle") {
    m.read_proc_fs();
    set_swap_space(m.calc_free_virt_mem());
    set_pages_paged_in(static_cast<int64_t>(m.calc_pages_paged_in()));
    set_pages_paged_out(static_cast<int64_t>(m.calc_pages_paged_out()));
    set_pages_freed(m.calc_pages_freed());
    set_pages_scanned(m.calc_pages_scanned());
    set_free_real_memory(m.calc_free_real_mem());
    set_large_page_free(m.calc_large_page_free());
  }
  set_disk(static_cast<int64_t>(calcDisk(executeDir().c_str())));
  set_tmp(static_cast<int64_t>(calcDisk("/tmp")));
  set_keyboard_idle(userIdleTime());
  set_load_average(m.calc_load_avg());
  // Code 1 is the system whose starter can suspend a step, as the starter here does (SIGSTOP
  // and SIGCONT to the step's processes); the negotiator suspends steps only on such machines.
  set_mach_operating_system(1);

  bool force = false;
  if (!first_evaluation && !noEarlyReport()) {
    // An empty START expression, or no policy, counts as true. START is evaluated after the
    // setters above because the record itself is its context, so it sees this poll's load, disk
    // and idle time.
    int result = 1;
    int rc = 0;
    string text = policy_ != nullptr ? policy_->start_expr() : string();
    if (text.length() > 0) {
      EXPR* e = parseStart(text);
      QvMachineExpr machine(this);
      // Only the machine is given as context here, with no step; jobMatch adds the step.
      rc = e != nullptr ? evaluate_bool(e, &result, &machine) : -1;
      free_expr(e);
    }
    if (rc < 0) {
      dprintfx(D_FULLDEBUG, "Can't evaluate START expression, forcing an update\n");
      // start_result is left as it was, so an expression that keeps failing forces an update at
      // each such poll, and the first success is compared with the last known result.
      force = true;
    } else if ((result != 0) != (start_result != 0)) {
      dprintfx(D_FULLDEBUG, "START expression evaluation changes from %s to %s\n", truth(start_result), truth(result));
      // Stored as 0 or 1, and compared by truth value: a result of 5 after a 1 is no change, while
      // a 0 after a 1 is logged as "TRUE to FALSE" and forces an update.
      start_result = result != 0 ? 1 : 0;
      force = true;
    }
  }
  // Cleared only here, since both the memory reading and the START check above depend on it.
  first_evaluation = 0;
  unlock(__PRETTY_FUNCTION__);
  // The hook calls into the startd to wake the poll, so it runs with the machine lock released.
  if (force) forceUpdate();
}

void StartdMachine::evaluateSwitch() {
  for (Context* c : adapters()) {
    auto* a = dynamic_cast<QvSwitchAdapter*>(c);
    if (a == nullptr || !a->isA(QV_ADAPTER_SWITCH)) continue;
    // The values are copied before refreshStatus updates the adapter in place; taken afterwards,
    // they would have nothing older to be compared with.
    const std::vector<int> windows = a->windowIds().windowList();
    const uint64_t minMemory = a->windowMemory(), maxMemory = a->windowMemory(), total = a->totalMemory();
    const std::vector<int> available = a->availableWindows();
    string error;
    if (a->refreshStatus(error) != 0) {
      dprintfx(D_ALWAYS, "%s\n", error.c_str());
      continue;
    }
    // The adapter keeps one window memory, so its smallest and largest are the same value.
    if (windows != a->windowIds().windowList() || minMemory != a->windowMemory() || maxMemory != a->windowMemory() ||
        total != a->totalMemory() || available != a->availableWindows())
      setChangebit(25003);
    string text = a->text();
    dprintfx(D_FULLDEBUG, "%s: (%p) %s\n", __PRETTY_FUNCTION__, static_cast<void*>(a), text.c_str());
  }
}

void StartdMachine::evaluateCPU() {
  // A machine without a CPU manager gives null here and nothing is done, so evaluateRSet's callees
  // need no check of their own.
  if (CpuManager* m = dynamic_cast<CpuManager*>(cpuManager())) {
    if (m->evaluate()) setChangebit(QVM_CPU_MANAGER);
  }
}

void StartdMachine::evaluateMCM() {
  auto* m = dynamic_cast<McmManager*>(mcmManager());
  if (m == nullptr || !m->evaluate()) return;
  setChangebit(QVM_MCM_MANAGER);
  // The CPUs the negotiator may give out are those of the modules.
  if (auto* c = dynamic_cast<CpuManager*>(cpuManager())) {
    // Joins the CPU sets of all modules: modules holding CPUs 0-3 and 4-7 make 0-7 available. A
    // CPU that belongs to no module is left out.
    BitArray all;
    for (const QvMcm* mcm : m->mcms()) all |= mcm->cpus();
    c->setAvailableCpus(all);
    setChangebit(QVM_CPU_MANAGER);
  }
}

void StartdMachine::evaluateRSet(const string& setting, const string& nodeDir) {
  const int type = rsetSupportOf(setting);
  // The support type is marked only when it differs from the stored one; type 0 is the one that
  // uses the managers.
  if (type != rsetSupport()) {
    set_rset_support(type);
    setChangebit(QVM_RSET_SUPPORT);
  }
  if (type != 0) {
    // Managers are routed only while the machine has them.
    setMcmManager(nullptr);
    setCpuManager(nullptr);
    return;
  }
  // Existing managers are kept from one report to the next, so their evaluate() can tell whether
  // anything changed since the last one.
  if (mcmManager() == nullptr) setMcmManager(McmManager::allocate());
  if (cpuManager() == nullptr) setCpuManager(CpuManager::allocate());
  // The directory must be in place before evaluateMCM, which makes the manager read the modules.
  if (auto* m = dynamic_cast<StartdMcmManager*>(mcmManager())) m->setNodeDirectory(nodeDir);
  // The modules go first because they set the CPU manager's available CPUs, which evaluateCPU
  // should already find in place.
  evaluateMCM();
  evaluateCPU();
}

int StartdMachine::jobMatch(Step* step) {
  string text = policy_ != nullptr ? policy_->start_expr() : string();
  // No policy or an empty expression lets each step start. The lock is not taken here and
  // start_result is not touched: this answer concerns one step, not the machine.
  int result = 1;
  int rc = 0;
  if (text.length() > 0) {
    EXPR* e = parseStart(text);
    ContextExpr stepCtx(step);
    QvMachineExpr machine(this);
    rc = e != nullptr ? evaluate_bool(e, &result, &stepCtx, &machine) : -1;
    free_expr(e);
  }
  string id = step != nullptr ? step->id() : string();
  // An expression that cannot be parsed or evaluated refuses the step, unlike an empty one, which
  // accepts it.
  if (rc < 0) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s Can't evaluate \"START\" expression.\n", id.c_str());
    return 0;
  }
  if (!result) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s \"START\" expression returns FALSE.\n", id.c_str());
    return 0;
  }
  return 1;
}

void StartdMachine::setClassesDrained(const Vector<string>& names, bool drained) {
  // An empty list changes nothing: no new stamp and no forced report. It also guards the names[0]
  // below.
  if (names.size() == 0) return;
  writeLock(__PRETTY_FUNCTION__);
  QvRunpolicy* p = policy_;
  if (p != nullptr) {
    // Only the first name is tested for the special word: {"allclasses", "small"} covers every
    // class, while {"small", "allclasses"} covers just the classes bearing those names. Names that
    // match no class are passed over silently.
    bool all = strcmp(names[0].c_str(), "allclasses") == 0;
    for (int i = 0; i < p->runclassCount(); i++) {
      QvRunclass* rc = p->runclass(i);
      bool named = all;
      for (int j = 0; !named && j < names.size(); j++) named = strcmp(names[j].c_str(), rc->name().c_str()) == 0;
      if (!named) continue;
      if (drained)
        rc->setFlags(RUNCLASS_DRAINED);
      else
        rc->clearFlags(RUNCLASS_DRAINED);
    }
  }
  dprintfx(D_STARTD, "%s: The max_starters  are (%d) and the starters in use are (%d).\n", __PRETTY_FUNCTION__,
           p != nullptr ? p->max_starters() : 0, p != nullptr ? p->starter_inuse() : 0);
  setChangebit(QVM_STARTERS_IN_USE);
  reportDrainedClasses();
  unlock(__PRETTY_FUNCTION__);
  // The stamp is renewed before the report is asked for, so that the evaluateConfig of that report
  // can carry the new time.
  stampConfigTime();
  forceUpdate();
}

void StartdMachine::reportDrainedClasses() {
  // The list is rebuilt whole from the policy's flags and marked even when empty; otherwise
  // resuming the last drained class would leave its name standing in the reports' receiver.
  std::vector<string> names;
  if (policy_ != nullptr) {
    for (int i = 0; i < policy_->runclassCount(); i++)
      if (policy_->runclass(i)->drained()) names.push_back(policy_->runclass(i)->name());
  }
  // The negotiator gives a drained class no initiators, so it sends no step of it here.
  set_drained_classes(names);
  setChangebit(QVM_DRAINED_CLASSES);
}

void StartdMachine::drain_class(Vector<string> names) {
  dprintfx(D_ALWAYS, "Got DRAIN_CLASS command.\n");
  setClassesDrained(names, true);
}

void StartdMachine::resume_class(Vector<string> names) {
  dprintfx(D_ALWAYS, "Got RESUMECLASS command.\n");
  setClassesDrained(names, false);
}

int StartdMachine::encode(QvStream& s) { return QvMachine::encode(s); }

// ---- measurements -----------------------------------------------------------------------------------

int StartdMachine::forkCustomMetric(const char* command) {
  // The answer for each failure: no command, nothing executable, a failed spawn or a child that
  // did not exit by itself.
  int result = 1;
  ArgList args;
  if (command == nullptr || args.make(command) <= 0) return result;
  dprintfx(D_FULLDEBUG, "%s:Forking Custom Metric Process Command =%s\n", __PRETTY_FUNCTION__, command);
  // The startd waits for this child itself, so the process manager does not reap it.
  // A program that cannot be executed is refused here: after the fork its failure would
  // look like an exit status the program chose.
  if (access(args.arg(0), X_OK) != 0) {
    dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", __PRETTY_FUNCTION__, command);
    return result;
  }
  Process* child = new Process();
  child->setManaged(false);
  Event done;
  if (child->spawnv(&done, 0, nullptr, args.arg(0), args.argv()) < 0) {
    dprintfx(D_ALWAYS, "%s:Cannot spawn new CustomMetric Process Command =%s\n", __PRETTY_FUNCTION__, command);
    delete child;
    return result;
  }
  dprintfx(D_FULLDEBUG, "%s:%s started, pid = %d\n", __PRETTY_FUNCTION__, args.arg(0), static_cast<int>(child->pid()));
  // Blocks until the child ends; no time limit is set here.
  int status = child->wait();
  // An exit status fits in 0 to 255, so that is the metric's range: exit 7 gives 7 and exit 0
  // gives 0. A child ended by a signal fails WIFEXITED and leaves 1.
  if (status >= 0 && WIFEXITED(status)) {
    result = WEXITSTATUS(status);
    dprintfx(D_FULLDEBUG, "%s:Setting Custom Metric Value to %d \n", __PRETTY_FUNCTION__, result);
  }
  delete child;
  return result;
}

uint64_t StartdMachine::calcDisk(const char* path) {
  int64_t blocks = get_fs_freeblocks(path);
  // A failed reading is taken as 50000 blocks, which reports 49488. Otherwise 600 free blocks
  // report 88, and 512 report 0.
  if (blocks == -1) blocks = 50000;
  // Fewer free blocks than the reserve report as none, not as a wrapped huge value.
  return blocks < 512 ? 0 : static_cast<uint64_t>(blocks - 512);
}

int StartdMachine::ttyIdleTime(const string& device) {
  string path = paths_.devDir + device;
  struct stat st;
  // If stat fails the access time stays 0, so the idle time becomes the whole time since the
  // epoch: a missing device never looks recently used.
  time_t atime = 0;
  if (stat(path.c_str(), &st) != 0) {
    dprintfx(D_FULLDEBUG, "Error on stat(%s,0x%x), errno = %d\n", path.c_str(), 0, errno);
  } else {
    atime = st.st_atime;
  }
  long idle = static_cast<long>(qv_time() - atime);
  // An access time ahead of the clock gives 0, and the result is capped to what an int holds
  // before the cast.
  return idle < 0 ? 0 : static_cast<int>(idle > 2147483647L ? 2147483647L : idle);
}

int StartdMachine::userIdleTime() {
  long minimum = 2147483647L;
  FILE* f = fopen(paths_.utmp.c_str(), "r");
  if (f == nullptr) {
    // A machine without a login file lacks it at every poll: said once until it appears.
    int level = utmp_missing_logged ? D_FULLDEBUG : D_ALWAYS;
    utmp_missing_logged = true;
    dprintfx(level, "fopen failure of /var/run/utmp\n");
    dprintfx(level, "Cannot calculate user idle time\n");
    // Returns before the idle devices, the keyboard time and the bound are looked at, and leaves
    // user_idle and its stamp untouched for the next successful poll.
    return 2147483647;
  }
  utmp_missing_logged = false;
  struct utmp rec;
  static_assert(sizeof rec == 384, "login records are 384 bytes");
  while (fread(&rec, sizeof rec, 1, f) == 1) {
    if (rec.ut_type != USER_PROCESS) continue;
    // ut_line need not end in a null when the terminal name fills the field, so it is copied into
    // a buffer one byte longer and ended there.
    char line[sizeof rec.ut_line + 1];
    memcpy(line, rec.ut_line, sizeof rec.ut_line);
    line[sizeof rec.ut_line] = '\0';
    long t = ttyIdleTime(line);
    if (t < minimum) minimum = t;
  }
  fclose(f);
  for (const string* dev : {&idle_device_1, &idle_device_2}) {
    if (dev->length() == 0) continue;
    int t = ttyIdleTime(*dev);
    if (t < minimum) minimum = t;
    dprintfx(D_FULLDEBUG, "/dev/%s idle %d seconds\n", dev->c_str(), t);
  }
  long now = static_cast<long>(qv_time());
  // Before any keyboard event last_x_event is 0, so the difference is the time since the epoch and
  // does not lower the minimum.
  if (now - last_x_event < minimum) minimum = now - last_x_event;
  // Keeps the idle time from jumping when an active terminal disappears, as at logout: 10 seconds
  // idle at time 1000 allows at most 40 at time 1030, even if the remaining terminals say 500.
  long bound = static_cast<long>(user_idle) + (now - user_idle_stamp);
  if (bound < minimum) minimum = bound;
  // A keyboard event stamped ahead of the clock would make the result negative; it counts as
  // activity now.
  if (minimum < 0) minimum = 0;
  // The result and its time become the base of the next call's bound, so both must be stored
  // together.
  user_idle = static_cast<int>(minimum);
  user_idle_stamp = static_cast<int>(now);
  dprintfx(D_FULLDEBUG, "User Idle Time is %d seconds\n", user_idle);
  return user_idle;
}

/*
 * Fills a machine record from the configuration, from element lists and from reported values, and
 * holds references on its adapters and its two managers. init reads the parameters and the machine
 * stanza, and reInit repeats that under the same name. The plain setters store a value and then
 * pass its spec to attributeChanged, while the list setters check the element before they touch
 * the stored list. For adapters, mergeAdapterList takes in a report and scrubAdapterList later
 * drops whatever is not current, so a record that enters the list is marked current first.
 */
#include "qvapi/machine/QvMachine.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/config/param.h"
#include "qvapi/element/Factory.h"
#include "qvapi/element/SimpleElements.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvAggregateAdapter.h"
#include "qvapi/machine/QvSwitchAdapter.h"

// Shared by all machine records. While it is null, reInit of a machine that is not hybrid returns
// 0 and reads nothing.
QvMachine* QvMachine::default_values = nullptr;

namespace {

// Every decoded machine record is of the class the program installed for get_machine.
Context* allocMachineContext() { return Machine::_allocFcn ? Machine::_allocFcn() : new QvMachine(); }

// A machine record carries its adapters, so whoever decodes machines decodes adapters too.
const bool g_factoryRegistered = [] {
  // Registration runs during static initialization, but allocMachineContext looks at _allocFcn on
  // each call, so a program may install its own allocator later and still have it used.
  Factory::registerAlloc(QV_QvMachine, &allocMachineContext);
  QvAdapter::registerRouting();
  // The task instances of a query answer carry their CPUs.
  CpuUsage::registerRouting();
  return true;
}();

// The names an element list carries: an array of strings or one string element. -1 for
// anything else.
int namesOf(Element* list, std::vector<string>& out) {
  // The output is emptied before the type is checked, so after a -1 the caller holds an empty
  // vector and not stale names.
  out.clear();
  if (list->type() == QV_STRING) {
    string s;
    list->to_string(s);
    out.push_back(s);
    return 1;
  }
  if (list->type() != QV_ARRAY) return -1;
  ArrayElement* a = static_cast<ArrayElement*>(list);
  // The item type is checked before to_values, so an array of numbers is refused here and not
  // converted to strings.
  if (a->itemType() != QV_STRING) return -1;
  return a->to_values(out);
}

// The numbers an element list carries: an array of integers or one integer element.
int numbersOf(Element* list, std::vector<int>& out) {
  // Same contract as namesOf: the output is emptied first, one integer element gives a list of
  // one, and a string is refused even if it spells a number.
  out.clear();
  if (list->type() == QV_INTEGER) {
    int v = 0;
    list->to_int(v);
    out.push_back(v);
    return 1;
  }
  if (list->type() != QV_ARRAY) return -1;
  ArrayElement* a = static_cast<ArrayElement*>(list);
  if (a->itemType() != QV_INTEGER) return -1;
  return a->to_values(out);
}

// The message promises an unchanged list, so callers must come here before they clear or extend
// anything.
void refusedList(const char* who, const Element* list) {
  dprintfx(D_ALWAYS, "%s: refused a list element of type %s; the list is unchanged.\n", who, list->type_name());
}

}  // namespace

QvMachine::QvMachine() = default;

QvMachine::QvMachine(const string& name) : Machine(name) {}

QvMachine::~QvMachine() {
  // Setting a manager to null gives back its reference through replaceRef. The setMachine call is
  // skipped, because dynamic_cast of a null pointer gives null.
  setCpuManager(nullptr);
  setMcmManager(nullptr);
  clearAdapters();
}

// ---- configuration ------------------------------------------------------------------------

int QvMachine::init(const string& name) {
  // A reconfiguration names the record by the name it has; other threads read that name
  // (reference traces, queues) without a lock, so it is written only when it changes.
  if (name != this->name()) setName(name);
  // The stanza is looked up by this record's name, so the name has to be in place before the
  // configuration is read.
  readConfiguration();
  return 1;
}

int QvMachine::reInit() {
  // A hybrid configuration counts as success, yet nothing is read again and the fields stay as
  // they are.
  if (QvConfig::isHybrid(sub_type())) return 1;
  if (default_values == nullptr) return 0;
  // Passing the record's own name makes the comparison in init equal, so only the configuration is
  // read and the name is not written.
  init(this->name());
  return 1;
}

void QvMachine::readConfiguration() {
  // These parameters are assigned on every read and before the stanza is looked up, so they are
  // refreshed even when the method returns early for want of a stanza.
  logDir_ = param("LOG");
  spoolDir_ = param("SPOOL");
  executeDir_ = param("EXECUTE");
  commDir_ = param("COMM");
  starter_ = param("STARTER");
  jobProlog_ = param("JOB_PROLOG");
  jobEpilog_ = param("JOB_EPILOG");
  jobUserProlog_ = param("JOB_USER_PROLOG");
  jobUserEpilog_ = param("JOB_USER_EPILOG");
  startdCoreDir_ = param("STARTD_COREDIR");
  starterCoreDir_ = param("STARTER_COREDIR");
  starterLog_ = param("STARTER_LOG");
  master_ = param("MASTER");
  masterLog_ = param("MASTER_LOG");
  bin_ = param("BIN");
  customMetricCommand_ = param("CUSTOM_METRIC_COMMAND");

  // The machine stanza (its "default" stanza, then the built-in defaults, when the machine
  // has none of its own). Without a configuration in force the fields keep their values.
  QvConfigRef stanza(QvConfig::get_stanza(this->name().c_str(), STANZA_MACHINE), "QvMachine");
  if (!stanza) return;
  // From here on the values go straight into the fields, without the attributeChanged calls that
  // the setters make.
  machineMode_ = stanza->value("machine_mode");
  // Flags are kept as the integers 1 and 0, here and in the five lines below.
  centralManager_ = stanza->boolValue("central_manager") ? 1 : 0;
  scheddHost_ = stanza->boolValue("schedd_host") ? 1 : 0;
  submitOnly_ = stanza->boolValue("submit_only") ? 1 : 0;
  scheddFenced_ = stanza->boolValue("schedd_fenced") ? 1 : 0;
  masterNodeExclusive_ = stanza->boolValue("master_node_exclusive") ? 1 : 0;
  cpuSpeedScale_ = stanza->boolValue("cpu_speed_scale") ? 1 : 0;
  maxJobsScheduled_ = static_cast<int>(stanza->intValue("max_jobs_scheduled"));
  maxStarters_ = static_cast<int>(stanza->intValue("MAX_STARTERS"));
  machineSpeed_ = stanza->floatValue("speed");
  aliases_ = stanza->listValue("alias");
  string error;
  // A negative result is only logged: the values read above stay in force and init still returns
  // 1.
  if (setResourceStatement(stanza->value("resources").c_str(), error) < 0) {
    dprintfx(D_ALWAYS, "Machine %s: resources statement ignored: %s\n", this->name().c_str(), error.c_str());
  }
}

// ---- plain setters --------------------------------------------------------------------------

#define QVM_SETTER(fn, type, member, spec) \
  void QvMachine::fn(type v) {             \
    member = v;                            \
    attributeChanged(spec);                \
  }

// Each generated setter stores first and marks the attribute second, so whatever attributeChanged
// does sees the new value. There is no comparison with the old value, so setting the same value
// again marks the attribute too.
QVM_SETTER(set_architecture, const string&, architecture_, QVM_ARCHITECTURE)
QVM_SETTER(set_custom_metric, int, customMetric_, QVM_CUSTOM_METRIC)
QVM_SETTER(set_disk, int64_t, disk_, QVM_DISK)
QVM_SETTER(set_free_real_memory, int64_t, freeRealMemory_, QVM_FREE_REAL_MEMORY)
QVM_SETTER(set_large_page_size, int64_t, largePageSize_, QVM_LARGE_PAGE_SIZE)
QVM_SETTER(set_large_page_count, int64_t, largePageCount_, QVM_LARGE_PAGE_COUNT)
QVM_SETTER(set_large_page_free, int64_t, largePageFree_, QVM_LARGE_PAGE_FREE)
QVM_SETTER(set_large_page_real_memory, int64_t, largePageRealMemory_, QVM_LARGE_PAGE_REAL_MEMORY)
QVM_SETTER(set_total_real_memory, int64_t, totalRealMemory_, QVM_TOTAL_REAL_MEMORY)
QVM_SETTER(set_load_average, double, loadAverage_, QVM_LOAD_AVERAGE)
QVM_SETTER(set_machine_speed, double, machineSpeed_, QVM_MACHINE_SPEED)
QVM_SETTER(set_master_node_exclusive, int, masterNodeExclusive_, QVM_MASTER_NODE_EXCLUSIVE)
QVM_SETTER(set_opsys, const string&, opsys_, QVM_OPSYS)
QVM_SETTER(set_mach_operating_system, int, machOperatingSystem_, QVM_OS_CODE)
QVM_SETTER(set_pages_freed, int64_t, pagesFreed_, QVM_PAGES_FREED)
QVM_SETTER(set_pages_paged_in, int64_t, pagesPagedIn_, QVM_PAGES_PAGED_IN)
QVM_SETTER(set_pages_paged_out, int64_t, pagesPagedOut_, QVM_PAGES_PAGED_OUT)
QVM_SETTER(set_pages_scanned, int64_t, pagesScanned_, QVM_PAGES_SCANNED)
QVM_SETTER(set_real_memory, int64_t, realMemory_, QVM_REAL_MEMORY)
QVM_SETTER(set_subnet, const string&, subnet_, QVM_SUBNET)
QVM_SETTER(set_swap_space, int64_t, swapSpace_, QVM_SWAP_SPACE)
QVM_SETTER(set_startd_configtime, int, startdConfigTime_, QVM_STARTD_CONFIGTIME)
QVM_SETTER(set_startd_microsec_time, int, startdMicrosecTime_, QVM_STARTD_MICROSEC_TIME)
QVM_SETTER(set_startd_enteredstate, int, startdEnteredState_, QVM_STARTD_ENTEREDSTATE)
QVM_SETTER(set_startd_running, int, startdRunning_, QVM_STARTD_RUNNING)
QVM_SETTER(set_startd_state, const string&, startdState_, QVM_STARTD_STATE)
QVM_SETTER(set_startd_qvversion, const string&, startdVersion_, QVM_STARTD_QVVERSION)
QVM_SETTER(set_startd_ckptversion, int, startdCkptVersion_, QVM_STARTD_CKPTVERSION)
QVM_SETTER(set_keyboard_idle, int, keyboardIdle_, QVM_KEYBOARD_IDLE)
QVM_SETTER(set_tmp, int64_t, tmp_, QVM_TMP)
QVM_SETTER(set_level, const string&, level_, QVM_LEVEL)
QVM_SETTER(set_schedd_state, int, scheddState_, QVM_SCHEDD_STATE)
QVM_SETTER(set_schedd_fenced, int, scheddFenced_, QVM_SCHEDD_FENCED)
QVM_SETTER(set_rdma_count, int, rdmaCount_, QVM_RDMA_COUNT)

#undef QVM_SETTER

void QvMachine::set_cpus(int v) {
  // The count is stored as well as handed to the resources, because setResourceStatement passes
  // cpus_ on when a statement is configured later.
  cpus_ = v;
  // A "ConsumableCpus(ALL)" total is the CPU count the startd reports.
  resources_.setAllCpus(v);
  attributeChanged(QVM_CPUS);
}

namespace {

// Asks the multicluster record in force, held for the question; 0 without one.
template <typename Ask>
int askMCluster(Ask ask) {
  QvCluster* c = QvConfig::this_cluster;
  QvMCluster* mc = c != nullptr ? c->getMCluster() : nullptr;
  if (mc == nullptr) return 0;
  // The answer is copied into rc before the reference goes, since the release may end the record
  // that gave it.
  int rc = ask(*mc);
  mc->rel_ref(QV_FUNC_NAME);
  return rc;
}

}  // namespace

int QvMachine::amIGatewayMachine() const {
  return askMCluster([this](const QvMCluster& mc) { return mc.amIGatewayMachine(name().c_str()); });
}

int QvMachine::amIInboundMachine(const char* cluster) const {
  // The lambda captures the bare cluster pointer, which works because askMCluster runs it before
  // returning and does not keep it.
  return askMCluster([this, cluster](const QvMCluster& mc) { return mc.amIInboundMachine(name().c_str(), cluster); });
}

int QvMachine::amIOutboundMachine(const char* cluster) const {
  return askMCluster([this, cluster](const QvMCluster& mc) { return mc.amIOutboundMachine(name().c_str(), cluster); });
}

int QvMachine::setResourceStatement(const char* text, string& error) {
  // Parsing goes into a local list, so a text that does not parse returns -1 with the configured
  // resources untouched.
  std::vector<ResourceSpec> specs;
  if (parseResourceSpecs(text, specs, error) < 0) return -1;
  // Uses the CPU count known at this moment. A count that arrives afterwards reaches the resources
  // through set_cpus, so the two calls may come in either order.
  return resources_.configure(specs, cpus_);
}

void QvMachine::set_hierarchical_level_delay(double v) {
  // "v > 0.0" is false for NaN, so NaN lands on 0.0 with the negatives.
  hierarchicalLevelDelay_ = v > 0.0 ? v : 0.0;
  attributeChanged(QVM_HIERARCHICAL_LEVEL_DELAY);
}

// Returns a copy, so a caller can change or keep it without touching the record.
std::vector<string> QvMachine::get_reservation_list() { return reservations_; }

void QvMachine::set_reservation_list(const std::vector<string>& ids) {
  reservations_ = ids;
  attributeChanged(QVM_RESERVATION_LIST);
}

void QvMachine::set_schedd_state_counts(int pending, int starting, int unexpanded, int removed, int removePending,
                                        int completed) {
  // Each counter stands beside its own argument. A new counter needs an entry here and its spec in
  // the loop that marks the attributes.
  const std::pair<int QvMachine::*, int> values[] = {{&QvMachine::scheddPendingJobs_, pending},
                                                     {&QvMachine::scheddStartingJobs_, starting},
                                                     {&QvMachine::scheddUnexpandedJobs_, unexpanded},
                                                     {&QvMachine::scheddRemovedJobs_, removed},
                                                     {&QvMachine::scheddRemovePendingJobs_, removePending},
                                                     {&QvMachine::scheddCompletedJobs_, completed}};
  // All six counters are stored before the first attribute is marked, so attributeChanged never
  // runs on a half-updated set.
  for (const auto& [member, v] : values) this->*member = v;
  for (int spec : {QVM_SCHEDD_PENDING_JOBS, QVM_SCHEDD_STARTING_JOBS, QVM_SCHEDD_UNEXPANDED_JOBS,
                   QVM_SCHEDD_REMOVED_JOBS, QVM_SCHEDD_REMOVE_PENDING_JOBS, QVM_SCHEDD_COMPLETED_JOBS})
    attributeChanged(spec);
}

void QvMachine::set_policy_texts(int prestarted, const string& start, const string& suspend, const string& cont,
                                 const string& vacate, const string& kill) {
  prestartedStarters_ = prestarted;
  startExpr_ = start;
  suspendExpr_ = suspend;
  continueExpr_ = cont;
  vacateExpr_ = vacate;
  killExpr_ = kill;
}

std::vector<QvMachine::RunClassView> QvMachine::runClassViews() const {
  // The four lists are parallel and index i describes one class in each, so the shortest length
  // bounds the loop. With 3 names, 3 slot counts, 2 in-use counts and 3 flags, two views are
  // returned and the third name is left out.
  const size_t n =
      std::min({runClassNames_.size(), runClassSlots_.size(), runClassInUse_.size(), runClassFlags_.size()});
  std::vector<RunClassView> out;
  for (size_t i = 0; i < n; i++)
    out.push_back({runClassNames_[i], runClassSlots_[i], runClassInUse_[i], runClassFlags_[i]});
  return out;
}

void QvMachine::set_run_class_views(const std::vector<RunClassView>& classes) {
  // All four lists are emptied and then grow together, one entry per class, which keeps their
  // lengths equal for runClassViews.
  runClassNames_.clear();
  runClassSlots_.clear();
  runClassInUse_.clear();
  runClassFlags_.clear();
  for (const RunClassView& c : classes) {
    runClassNames_.push_back(c.name);
    runClassSlots_.push_back(c.slots);
    runClassInUse_.push_back(c.inUse);
    runClassFlags_.push_back(c.flags);
  }
}

void QvMachine::set_schedd_counts(int total, int running, int idle, int held) {
  // The four counts belong together, so they are all stored before the first one is marked.
  scheddTotalJobs_ = total;
  scheddRunningJobs_ = running;
  scheddIdleJobs_ = idle;
  scheddHeldJobs_ = held;
  attributeChanged(QVM_SCHEDD_TOTAL_JOBS);
  attributeChanged(QVM_SCHEDD_RUNNING_JOBS);
  attributeChanged(QVM_SCHEDD_IDLE_JOBS);
  attributeChanged(QVM_SCHEDD_HELD_JOBS);
}

void QvMachine::set_starters(int maxStarters, int inUse) {
  maxStarters_ = maxStarters;
  startersInUse_ = inUse;
  attributeChanged(QVM_MAX_STARTERS);
  attributeChanged(QVM_STARTERS_IN_USE);
}

void QvMachine::set_drained_classes(const std::vector<string>& names) {
  drainedClasses_ = names;
  attributeChanged(QVM_DRAINED_CLASSES);
}

// ---- feature, pool and step lists -------------------------------------------------------------

int QvMachine::set_feature_list(Element* list) {
  std::vector<string> names;
  // The element is checked before the stored list is cleared, so a refused element costs nothing.
  // A null element is not refused: it empties the list and the method returns 0.
  if (list != nullptr && namesOf(list, names) < 0) {
    refusedList(__PRETTY_FUNCTION__, list);
    return -1;
  }
  features_.clear();
  if (list != nullptr) {
    QvConfig::add_stringlist(names, STANZA_FEATURE);  // < 0 without a configuration: no stanzas
    QvConfig::insert_stringlist(names, features_);
  }
  attributeChanged(QVM_FEATURE_LIST);
  // This counts the names the element carried, not the length of the stored list.
  return static_cast<int>(names.size());
}

int QvMachine::append_feature_list(Element* list) {
  // Null means nothing to append: the list stays and no attribute is marked, whereas
  // set_feature_list takes null as a request to empty it.
  if (list == nullptr) return 0;
  std::vector<string> names;
  if (namesOf(list, names) < 0) {
    refusedList(__PRETTY_FUNCTION__, list);
    return -1;
  }
  QvConfig::add_stringlist(names, STANZA_FEATURE);
  QvConfig::insert_stringlist(names, features_);
  attributeChanged(QVM_FEATURE_LIST);
  return static_cast<int>(names.size());
}

int QvMachine::append_feature(const string& name) {
  // The result is how often the name was already there, and 0 means it was added now. With the
  // list a, b, a, appending a returns 2 and changes nothing, while appending c returns 0 and makes
  // c the fourth entry.
  int occurrences = 0;
  for (const string& f : features_) occurrences += f == name;
  if (occurrences > 0) return occurrences;
  features_.push_back(name);
  QvConfig* stanza = QvConfig::add_stanza(name.c_str(), STANZA_FEATURE);
  // Only the stanza's existence matters here, so its reference is given back at once. The name is
  // already in the list by then and stays there even when no stanza came back.
  if (stanza != nullptr) stanza->rel_ref(__PRETTY_FUNCTION__);
  attributeChanged(QVM_FEATURE_LIST);
  return 0;
}

int QvMachine::set_pool_list(Element* list) {
  std::vector<int> numbers;
  // As with features, the numbers are checked before the old pools go, and a null element empties
  // the list.
  if (list != nullptr && numbersOf(list, numbers) < 0) {
    refusedList(__PRETTY_FUNCTION__, list);
    return -1;
  }
  pools_.clear();
  if (list != nullptr) {
    QvConfig::add_intlist(numbers, STANZA_POOL);
    QvConfig::insert_intlist(numbers, pools_);
  }
  attributeChanged(QVM_POOL_LIST);
  return static_cast<int>(numbers.size());
}

int QvMachine::append_pool_list(Element* list) {
  if (list == nullptr) return 0;
  std::vector<int> numbers;
  if (numbersOf(list, numbers) < 0) {
    refusedList(__PRETTY_FUNCTION__, list);
    return -1;
  }
  // Pools are stanzas too, so the numbers are added to the configuration as well as to this
  // machine's list.
  QvConfig::add_intlist(numbers, STANZA_POOL);
  QvConfig::insert_intlist(numbers, pools_);
  attributeChanged(QVM_POOL_LIST);
  return static_cast<int>(numbers.size());
}

int QvMachine::append_pool(int pool) {
  // Counts as append_feature does: with pools 1, 2, 1, appending 1 returns 2 and adds nothing, and
  // appending 3 returns 0.
  int occurrences = 0;
  for (int p : pools_) occurrences += p == pool;
  if (occurrences > 0) return occurrences;
  pools_.push_back(pool);
  // The temporary string lives until the end of this statement, so its text is valid for the whole
  // add_stanza call but must not be used after it.
  QvConfig* stanza = QvConfig::add_stanza(string(pool).c_str(), STANZA_POOL);
  if (stanza != nullptr) stanza->rel_ref(__PRETTY_FUNCTION__);
  attributeChanged(QVM_POOL_LIST);
  return 0;
}

int QvMachine::set_step_list(Element* list) {
  std::vector<string> names;
  if (list != nullptr && namesOf(list, names) < 0) {
    refusedList(__PRETTY_FUNCTION__, list);
    return -1;
  }
  // With a null element the names are empty, so the list ends up cleared. Steps have no stanzas in
  // the configuration, hence no add_stringlist call as there is for features.
  steps_.clear();
  QvConfig::insert_stringlist(names, steps_);
  attributeChanged(QVM_STEP_LIST);
  return static_cast<int>(names.size());
}

int QvMachine::append_step_list(Element* list) {
  if (list == nullptr) return 0;
  std::vector<string> names;
  if (namesOf(list, names) < 0) {
    refusedList(__PRETTY_FUNCTION__, list);
    return -1;
  }
  QvConfig::insert_stringlist(names, steps_);
  attributeChanged(QVM_STEP_LIST);
  return static_cast<int>(names.size());
}

int QvMachine::append_step(const string& name) {
  // Unlike append_feature, this does not look for duplicates and returns the new length. Appending
  // the same step twice to an empty list returns 1 and then 2.
  steps_.push_back(name);
  attributeChanged(QVM_STEP_LIST);
  return static_cast<int>(steps_.size());
}

// ---- managers and adapters --------------------------------------------------------------------

namespace {
void replaceRef(Context*& slot, Context* m, const char* label) {
  // Setting the manager that is already held must not change its reference count.
  if (m == slot) return;
  // The new reference comes first and the slot is switched before the old one goes, so if that
  // release ends the old object, the slot no longer points to it. The label must be the same for
  // taking and giving back.
  if (m != nullptr) m->get_ref(label);
  Context* old = slot;
  slot = m;
  if (old != nullptr) old->rel_ref(label);
}
}  // namespace

void QvMachine::setCpuManager(Context* m) {
  // The manager learns its machine before it is put in the slot, and is told again even when it is
  // the one already held. A context of another class is stored without this step.
  if (auto* c = dynamic_cast<CpuManager*>(m)) c->setMachine(this);
  replaceRef(cpuManager_, m, "QvMachine cpu manager");
}

void QvMachine::setMcmManager(Context* m) {
  if (auto* c = dynamic_cast<McmManager*>(m)) c->setMachine(this);
  replaceRef(mcmManager_, m, "QvMachine mcm manager");
}

void QvMachine::addAdapter(Context* a) {
  if (a == nullptr) return;
  // The list holds one reference per entry, under the label that clearAdapters, scrubAdapterList
  // and mergeAdapterList use to release it. There is no check for duplicates: an adapter added
  // twice is listed twice and holds two references.
  a->get_ref("QvMachine adapter list");
  adapters_.push_back(a);
}

void QvMachine::clearAdapters() {
  std::vector<Context*> old;
  // The member list is empty before the first release, so nothing that runs during a release can
  // find an adapter that is on its way out.
  old.swap(adapters_);
  for (Context* a : old) a->rel_ref("QvMachine adapter list");
}

QvAdapter* QvMachine::get_adapter(const string& name) const {
  for (Context* c : adapters_) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    // The first adapter of that name wins, and entries that are not adapters are passed over. The
    // caller gets no reference of its own, so the pointer is good only as long as something else
    // holds the adapter.
    if (a != nullptr && a->adapterName() == name) return a;
  }
  return nullptr;
}

QvAdapter* QvMachine::get_adapter(const AdapterReq& req) const {
  QvAdapter* first = nullptr;
  for (Context* c : adapters_) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr || !a->matches(req)) continue;
    // A ready match ends the search at once, even when an earlier adapter matched without being
    // ready. If A matches but is not ready and B matches and is ready, B is returned.
    if (a->isReady()) return a;
    // Remembers the first match that is not ready as the fallback, so null means that no adapter
    // matched, not that none was ready.
    if (first == nullptr) first = a;
  }
  return first;
}

QvAdapter* QvMachine::get_adapter_by_ifname(const string& interfaceName) const {
  for (Context* c : adapters_) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a != nullptr && a->interfaceName() == interfaceName) return a;
  }
  return nullptr;
}

std::vector<QvSwitchAdapter*> QvMachine::getSwitchAdapters() const {
  std::vector<QvSwitchAdapter*> out;
  for (Context* c : adapters_) {
    auto* a = dynamic_cast<QvSwitchAdapter*>(c);
    // An entry must be of the switch class and also answer the switch kind. Only the machine's own
    // list is searched, so the members of a manager are not looked up through it.
    if (a != nullptr && a->isA(QV_ADAPTER_SWITCH) == 1) out.push_back(a);
  }
  return out;
}

int QvMachine::makeAdaptersCurrent() {
  int n = 0;
  for (Context* c : adapters_) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr) continue;
    a->makeCurrent();
    // Counts markings, not distinct adapters. Two switch adapters and an aggregate over both give
    // 3 for the list and, with traverse visiting both members, 2 more, so 5 in all.
    n++;
    if (auto* manager = dynamic_cast<QvAdapterManager*>(a)) {
      manager->traverse([&n](QvAdapter* managed) {
        managed->makeCurrent();
        n++;
        return true;
      });
    }
  }
  return n;
}

int QvMachine::scrubAdapterList() {
  std::vector<Context*> keep, gone;
  int n = 0;
  for (Context* c : adapters_) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    // An entry that is not an adapter has no current state and is kept.
    if (a != nullptr && !a->isCurrent()) {
      gone.push_back(c);
      continue;
    }
    // Only managers that stay are scrubbed, and what they drop is added to the count. For an entry
    // that is not an adapter the cast starts from null and gives null.
    if (auto* manager = dynamic_cast<QvAdapterManager*>(a)) n += manager->scrub();
    keep.push_back(c);
  }
  // The shortened list, still in its old order, is in place before any reference goes, so the
  // machine never lists an adapter already released.
  adapters_.swap(keep);
  for (Context* c : gone) {
    // The name is logged before the release, which may end the adapter. The static_cast holds
    // because only entries that passed the dynamic_cast above were put in this list.
    dprintfx(D_ADAPTER, "Machine %s: adapter %s is no longer current and leaves the adapter list\n",
             this->name().c_str(), static_cast<QvAdapter*>(c)->adapterName().c_str());
    c->rel_ref("QvMachine adapter list");
  }
  // If a kept manager dropped two members and one adapter left the list, the result is 3.
  return n + static_cast<int>(gone.size());
}

int QvMachine::mergeAdapterList(const std::vector<QvAdapter*>& reported) {
  for (QvAdapter* r : reported) {
    // Entries of the report must not be null. The lookup sees the list as changed so far, so a
    // second record of the same name meets the one that was just added.
    QvAdapter* mine = get_adapter(r->adapterName());
    // A result of 0 means the listed adapter took the reported values in, so it stays the same
    // object and pointers to it remain good.
    if (mine != nullptr && mine->takeReported(*r) == 0) continue;
    // The reported record itself is about to enter the list, and one that is not current would be
    // dropped by the next scrubAdapterList.
    r->makeCurrent();
    if (mine == nullptr) {
      addAdapter(r);
      continue;
    }
    // The adapter changed kind: the reported record takes its place in the list.
    for (Context*& slot : adapters_) {
      if (slot != mine) continue;
      // The list takes its own reference on the new record before it releases the old one, and the
      // new record keeps the old position. After the release the old pointer must not be used, so
      // the search stops right there.
      r->get_ref("QvMachine adapter list");
      slot = r;
      mine->rel_ref("QvMachine adapter list");
      break;
    }
  }
  // An aggregate's members are this machine's switch adapters, not copies of them, so that
  // what is booked on an adapter shows on the member.
  for (Context* c : adapters_) {
    // This runs after the whole report is merged, because an aggregate may be reported ahead of
    // its members and a lookup made earlier would miss them or find an adapter that is replaced
    // later.
    if (auto* aggregate = dynamic_cast<QvAggregateAdapter*>(c))
      aggregate->shareMembers([this](const string& name) { return get_adapter(name); });
  }
  // The size of the report, whatever became of each record. Adapters that the report does not name
  // are left in the list by this method; taking them out is the work of scrubAdapterList.
  return static_cast<int>(reported.size());
}

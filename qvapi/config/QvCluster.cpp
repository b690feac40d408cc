/*
 * Builds the cluster-wide record from the configuration file and the stanza tables, and answers
 * questions about it. build() runs once through the keywords, replaces values it cannot use,
 * collects the diagnostics, and ends with the machine lists and the per-class rules. Afterwards
 * the record is read without locking, apart from the floating amounts and the active central
 * manager, which change later under availableMu_, and the atomic active switches. The class
 * permission checks at the end do not use the record; they look up the class stanza through
 * QvConfig.
 */
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"

#include <strings.h>

#include <algorithm>

#include "qvapi/config/ConfigFile.h"
#include "qvapi/config/ConfigLines.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/base/Mutex.h"

namespace {

// The value of a keyword of the file, else its built-in default.
string valueOf(const ConfigFile& f, const char* kw) {
  // A keyword written with nothing after the equals sign counts as unset and gets the default as
  // well.
  const string* v = f.lookup(kw);
  return v && !v->empty() ? *v : string(Keyword::defaultOf(kw));
}

// Only a result of 1 is true; any other text reads as false, without a diagnostic from here.
bool boolOf(const ConfigFile& f, const char* kw) { return Keyword::boolValue(valueOf(f, kw)) == 1; }

int intOf(const ConfigFile& f, const char* kw) {
  int64_t v = 0;
  // Text that is not an integer gives the built-in default without a diagnostic; range checks are
  // left to the caller.
  if (!Keyword::intValue(valueOf(f, kw), &v)) Keyword::intValue(Keyword::defaultOf(kw), &v);
  return static_cast<int>(v);
}

void report(const ConfigFile& f, const char* kw, const string& why, ConfigDiags& errors) {
  // The problem is placed at the statement that set the keyword; when the file has none, the file
  // name stays empty and the line is 0.
  const ConfigEntry* e = f.entry(kw);
  errors.push_back({e ? e->file : string(), e ? e->line : 0, string(kw) + ": " + why});
}

// "PREEMPT_CLASS[small]" -> "small" when the entry is of that keyword.
bool subscriptOf(const string& name, const char* keyword, string& sub) {
  int open = name.find('[');
  if (open < 0) return false;
  string base = name.substr(0, open);
  if (strcasecmp(base, keyword) != 0) return false;
  // The 2 stands for the two brackets. For PREEMPT_CLASS[small], 20 characters long with the
  // bracket at index 13, the length is 20 - 13 - 2 = 5, giving small.
  sub = name.substr(open + 1, name.length() - open - 2);
  return true;
}

int allowed(const char* who, const std::vector<string>& include, const std::vector<string>& exclude) {
  // Exclusion is tested first, so a name on both lists is refused. An empty include list admits
  // everyone who is not excluded.
  if (std::find(exclude.begin(), exclude.end(), string(who)) != exclude.end()) return 0;
  if (!include.empty() && std::find(include.begin(), include.end(), string(who)) == include.end()) return 0;
  return 1;
}

}  // namespace

namespace {
// A record decoded from a sender that does not route the interval has the built-in one, so
// that it is not taken for an interval of 0 (cycles on demand only).
int builtInNegotiatorInterval() {
  int64_t v = 0;
  Keyword::intValue(Keyword::defaultOf("NEGOTIATOR_INTERVAL"), &v);
  return static_cast<int>(v);
}
}  // namespace

QvCluster::QvCluster() : negotiator_interval_(builtInNegotiatorInterval()) {
  name_ = "cluster";
  // The holder's reference, never released: the ConfigSet member is destroyed with its set.
  get_ref("QvCluster: held by its configuration");
}

QvCluster::QvCluster(Decoded) : negotiator_interval_(builtInNegotiatorInterval()) { name_ = "cluster"; }

std::vector<int64_t> QvCluster::floating_available() const {
  // The list is returned by value, copied while the lock is held, so a caller never sees an update
  // half done.
  MutexLock g(availableMu_);
  return floating_available_;
}

void QvCluster::set_floating_available(const std::vector<int64_t>& amounts) {
  MutexLock g(availableMu_);
  floating_available_ = amounts;
}

string QvCluster::active_central_manager() const {
  MutexLock g(availableMu_);
  return active_cm_;
}

void QvCluster::set_active_central_manager(const string& name) {
  MutexLock g(availableMu_);
  active_cm_ = name;
}

QvCluster::~QvCluster() {
  // Gives back the reference that build() stored; callers of getMCluster() hold their own and are
  // not affected.
  if (mcluster_ != nullptr) mcluster_->rel_ref(QV_FUNC_NAME);
}

QvMCluster* QvCluster::getMCluster() const {
  if (!multicluster_ || mcluster_ == nullptr) return nullptr;
  // The extra reference is the caller's to release, as isThisMyLocalCluster() does below.
  mcluster_->get_ref(QV_FUNC_NAME);
  return mcluster_;
}

int QvCluster::isThisMyLocalCluster(const char* cluster) const {
  QvMCluster* mc = getMCluster();
  if (mc == nullptr) return 0;
  int rc = mc->isThisMyLocalCluster(cluster);
  mc->rel_ref(QV_FUNC_NAME);
  return rc;
}

int QvCluster::build(const ConfigFile& f, const StanzaTables& tables, ConfigDiags& errors) {
  // The caller's list may already hold problems, so success is judged by growth from this size. No
  // bad value ends the function early, which lets one pass report all of them.
  size_t before = errors.size();

  static const struct {
    const char* word;
    Sched_Type type;
  } kSched[] = {{"GANG", SCHED_GANG},
                {"BACKFILL", SCHED_BACKFILL},
                {"API", SCHED_API},
                {"QV_DEFAULT", SCHED_QV_DEFAULT},
                // The setting's numeric codes: 0 gang, 1 backfill, 2 external, 3 the default.
                {"0", SCHED_GANG},
                {"1", SCHED_BACKFILL},
                {"2", SCHED_API},
                {"3", SCHED_QV_DEFAULT}};
  string sched = valueOf(f, "SCHEDULER_TYPE");
  bool found = false;
  // Words match in any letter case and digits are accepted too: both backfill and 1 select
  // SCHED_BACKFILL. Without a match the field keeps what it had, SCHED_QV_DEFAULT in a new record.
  for (const auto& s : kSched)
    if (strcasecmp(sched, s.word) == 0) {
      sched_type_ = s.type;
      found = true;
    }
  if (!found) report(f, "SCHEDULER_TYPE", "\"" + sched + "\" is not GANG, BACKFILL, API or QV_DEFAULT", errors);

  static const struct {
    const char* word;
    PmptSupType type;
  } kPmpt[] = {{"NONE", PMPT_NONE}, {"DEFAULT", PMPT_DEFAULT}, {"FULL", PMPT_FULL}, {"NO_ADAPTER", PMPT_NO_ADAPTER}};
  string pmpt = valueOf(f, "PREEMPTION_SUPPORT");
  // The flag is shared with the scheduler search above; unless it is cleared, a bad preemption
  // word would go unreported.
  found = false;
  for (const auto& p : kPmpt)
    if (strcasecmp(pmpt, p.word) == 0) {
      preemption_support_ = p.type;
      found = true;
    }
  if (!found) report(f, "PREEMPTION_SUPPORT", "\"" + pmpt + "\" is not NONE, DEFAULT, FULL or NO_ADAPTER", errors);

  string method = valueOf(f, "DEFAULT_PREEMPT_METHOD");
  // Must be settled before the class rules are parsed further down, because parsePreempt()
  // receives it as the method to assume. An unknown word is therefore replaced by PREEMPT_SUSPEND
  // at once, besides being reported.
  default_preempt_method_ = ClassRules::preemptMethodOf(method);
  if (default_preempt_method_ < 0) {
    report(f, "DEFAULT_PREEMPT_METHOD", "unknown preemption method \"" + method + "\"", errors);
    default_preempt_method_ = PREEMPT_SUSPEND;
  }

  // Uses lookup() instead of valueOf() because the record also remembers whether the administrator
  // gave an expression. Either way the stored text is a whole statement, keyword included, not
  // just the expression.
  const string* mp = f.lookup("MACHPRIO");
  machprio_configured_ = mp && !mp->empty();
  machprio_ = machprio_configured_ ? string("MACHPRIO = ") + *mp : string("MACHPRIO = 0 - (LoadAvg)");
  const string* sp = f.lookup("SYSPRIO");
  sysprio_configured_ = sp && !sp->empty();
  sysprio_ = sysprio_configured_ ? string("SYSPRIO = ") + *sp : string("SYSPRIO = 0");

  schedule_by_resources_ = ConfigLines::words(valueOf(f, "SCHEDULE_BY_RESOURCES"));
  floating_resources_ = ConfigLines::words(valueOf(f, "FLOATING_RESOURCES"));
  preemptable_resources_ = ConfigLines::words(valueOf(f, "PREEMPTABLE_RESOURCES"));
  vm_image_algorithm_ = valueOf(f, "VM_IMAGE_ALGORITHM");
  admin_list_ = ConfigLines::words(valueOf(f, "QORVA_ADMIN"));
  central_manager_list_ = ConfigLines::words(valueOf(f, "CENTRAL_MANAGER_LIST"));
  multicluster_ = boolOf(f, "MULTICLUSTER");
  cluster_metric_ = valueOf(f, "CLUSTER_METRIC");
  cluster_user_mapper_ = valueOf(f, "CLUSTER_USER_MAPPER");
  cluster_exit_timeout_ = intOf(f, "CLUSTER_EXIT_TIMEOUT");
  // Zero is refused as well as negatives. The record gets a usable 60, but the report still makes
  // build() return -1.
  if (cluster_exit_timeout_ <= 0) {
    report(f, "CLUSTER_EXIT_TIMEOUT", "\"" + valueOf(f, "CLUSTER_EXIT_TIMEOUT") + "\" is not above 0", errors);
    cluster_exit_timeout_ = 60;
  }
  sysprio_threshold_ = intOf(f, "SYSPRIO_THRESHOLD_TO_IGNORE_STEP");
  cycle_time_limit_ = intOf(f, "NEGOTIATOR_CYCLE_TIME_LIMIT");
  starting_step_wait_limit_ = intOf(f, "STARTING_STEP_WAIT_LIMIT");
  gang_preempt_pending_limit_ = intOf(f, "GANG_PREEMPT_PENDING_LIMIT");
  gang_order_wait_limit_ = intOf(f, "GANG_ORDER_WAIT_LIMIT");
  gang_order_poll_ = intOf(f, "GANG_ORDER_POLL");
  gang_preempt_cut_limit_ = intOf(f, "GANG_PREEMPT_CUT_LIMIT");
  negotiator_interval_ = intOf(f, "NEGOTIATOR_INTERVAL");
  // The cluster stanzas matter (and are checked) only with MULTICLUSTER on.
  size_t mcBefore = errors.size();
  // An earlier record is released before the pointer is replaced, and with MULTICLUSTER off the
  // pointer becomes null, so no stale cluster remains reachable.
  if (mcluster_ != nullptr) mcluster_->rel_ref(QV_FUNC_NAME);
  mcluster_ = multicluster_ ? QvMCluster::build(tables, errors) : nullptr;
  const string* admin = f.lookup("ADMIN_FILE");
  // Problems from the stanzas that carry no file name are given the admin file's. The loop starts
  // at mcBefore so that earlier entries, whose empty name means a built-in value, are left alone.
  for (size_t i = mcBefore; i < errors.size(); ++i)
    if (errors[i].file.empty() && admin != nullptr) errors[i].file = *admin;
  wlm_enabled_ = boolOf(f, "WLM_ENABLE");
  // The workload manager starts out active whenever it is enabled; set_wlm_active() can change
  // that later.
  wlm_active_.store(wlm_enabled_);
  wlm_total_memory_ = boolOf(f, "WLM_TOTAL_MEMORY");
  gf_enabled_ = boolOf(f, "GRIDFRAME_ENABLE");
  // The Gridframe system reads as active only once a bridge is connected: the bridge loader
  // (GfManager::initializeGf) sets the flag, and a failed load or machine read clears it.
  gf_active_.store(false);
  gf_bridge_messages_ = boolOf(f, "GRIDFRAME_BRIDGE_MESSAGES");
  gf_reuse_ = boolOf(f, "GRIDFRAME_REUSE");
  gf_minimum_size_ = intOf(f, "GRIDFRAME_MINIMUM_SIZE");
  gf_machine_name_ = valueOf(f, "GRIDFRAME_MACHINE_NAME");
  gf_cleanup_interval_ = intOf(f, "GRIDFRAME_CLEANUP_INTERVAL");
  // Zero is valid and turns the collection off, so only negatives are replaced. The default is
  // read straight from the table, since intOf() would return the same negative number again.
  if (gf_cleanup_interval_ < 0) {
    report(f, "GRIDFRAME_CLEANUP_INTERVAL", "\"" + valueOf(f, "GRIDFRAME_CLEANUP_INTERVAL") + "\" is below 0", errors);
    int64_t builtIn = 0;
    Keyword::intValue(Keyword::defaultOf("GRIDFRAME_CLEANUP_INTERVAL"), &builtIn);
    gf_cleanup_interval_ = static_cast<int>(builtIn);
  }

  auto machines = tables.find(STANZA_MACHINE);
  if (machines != tables.end()) {
    for (const auto& [key, stanza] : machines->second) {
      // The stanza named default is not a machine and must not appear in the lists. A submit_only
      // machine is put in both lists, not moved from one to the other.
      if (stanza->name() == "default") continue;
      machine_list_.push_back(stanza->name());
      if (stanza->boolValue("submit_only")) submit_only_.push_back(stanza->name());
    }
  }

  for (const ConfigEntry* e : f.entries()) {
    string cls;
    string why;
    // The class comes from the subscript, so each class has its own entry in the file. A negative
    // parse result is an error, 0 means there is nothing to store and the class stays without a
    // rule, and a positive one stores it. If a class comes up twice, the later entry replaces the
    // earlier.
    if (subscriptOf(e->name, "PREEMPT_CLASS", cls)) {
      PreemptRule rule;
      int n = ClassRules::parsePreempt(e->value, default_preempt_method_, rule, why);
      if (n < 0)
        errors.push_back({e->file, e->line, e->name + ": " + why});
      else if (n > 0)
        preempt_[cls] = rule;
    } else if (subscriptOf(e->name, "START_CLASS", cls)) {
      StartRule rule;
      int n = ClassRules::parseStart(e->value, rule, why);
      if (n < 0)
        errors.push_back({e->file, e->line, e->name + ": " + why});
      else if (n > 0)
        start_[cls] = rule;
    }
  }
  // Compares with the size at entry, so problems the caller already had do not turn a good build
  // into -1.
  return errors.size() == before ? 0 : -1;
}

const PreemptRule* QvCluster::getPreemptclass(const char* className) const {
  auto it = preempt_.find(string(className));
  // The pointer refers to the map's own element: it is valid only while this record lives, and the
  // caller must not delete it.
  return it == preempt_.end() ? nullptr : &it->second;
}

const StartRule* QvCluster::getCMStartclass(const char* className) const {
  auto it = start_.find(string(className));
  return it == start_.end() ? nullptr : &it->second;
}

std::vector<string> QvCluster::preemptRuleClasses() const {
  std::vector<string> out;
  // The sorted order is that of the map's keys; no separate sort is needed.
  for (const auto& kv : preempt_) out.push_back(kv.first);
  return out;
}

int QvCluster::parse_user_in_class(const char* user, const char* className) {
  QvConfigRef stanza(QvConfig::get_stanza(className, STANZA_CLASS), QV_FUNC_NAME);
  // A class without a stanza sets no restriction, so every user is allowed.
  if (!stanza) return 1;
  return allowed(user, stanza->listValue("include_users"), stanza->listValue("exclude_users"));
}

int QvCluster::parse_group_in_class(const char* group, const char* className) {
  QvConfigRef stanza(QvConfig::get_stanza(className, STANZA_CLASS), QV_FUNC_NAME);
  if (!stanza) return 1;
  // Same rule as for users, on the group lists: with include_groups naming only staff, staff gives
  // 1 and any other group 0.
  return allowed(group, stanza->listValue("include_groups"), stanza->listValue("exclude_groups"));
}

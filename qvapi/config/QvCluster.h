// The cluster-wide settings of one configuration: the scheduler type, preemption, the default
// priority expressions, administrators, central managers, the machine lists and the class rules.
// Built once by ConfigSet from the configuration file and the machine stanzas.
//
// The record travels as a Context (sub_type QvCluster): the cluster query of the central manager
// routes the configuration's record and the public interface decodes it into a record of its
// own. attributeRows() lists what travels.
//
// Lifetime: a configuration's record is a member of its ConfigSet and holds one reference for
// it from construction, so references others take and drop never delete it. A decoded record
// (made by the element factory) lives by references alone, as every Context.
//
// Thread safety: immutable once built, except the WLM and Gridframe "active" switches, which are
// atomic, and the floating resources' available amounts and the active central manager's name,
// which are under their own lock.
#ifndef QV_CONFIG_QVCLUSTER_H
#define QV_CONFIG_QVCLUSTER_H

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

#include "lib/string.h"
#include "qvapi/config/AdminFile.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/ConfigContext.h"
#include "qvapi/config/ConfigDiag.h"
#include "qvapi/base/Mutex.h"

class ConfigFile;
class QvMCluster;

// The configured scheduler: SCHEDULER_TYPE GANG, BACKFILL, API, QV_DEFAULT.
enum Sched_Type { SCHED_GANG = 0, SCHED_BACKFILL = 1, SCHED_API = 2, SCHED_QV_DEFAULT = 3 };

// PREEMPTION_SUPPORT NONE, DEFAULT (both off), FULL, NO_ADAPTER (preempt without the adapter
// windows being freed).
enum PmptSupType { PMPT_NONE = 0, PMPT_DEFAULT = 1, PMPT_FULL = 2, PMPT_NO_ADAPTER = 3 };

class QvCluster : public ConfigContext {
 public:
  // A configuration's own record (see Lifetime above).
  QvCluster();
  ~QvCluster() override;
  QvCluster(const QvCluster&) = delete;
  QvCluster& operator=(const QvCluster&) = delete;

  // Reads the settings. Bad values are reported against their statement; the settings then
  // hold the built-in defaults for them. Returns 0 or -1.
  int build(const ConfigFile& file, const StanzaTables& tables, ConfigDiags& errors);

  Sched_Type sched_type() const { return sched_type_; }
  PmptSupType preemption_support() const { return preemption_support_; }
  int default_preempt_method() const { return default_preempt_method_; }
  // The priority statements; the built-in forms when the file gives no expression.
  const string& machprio() const { return machprio_; }
  const string& sysprio() const { return sysprio_; }
  bool machprioConfigured() const { return machprio_configured_; }
  bool sysprioConfigured() const { return sysprio_configured_; }
  const std::vector<string>& schedule_by_resources() const { return schedule_by_resources_; }
  const std::vector<string>& floating_resources() const { return floating_resources_; }
  // PREEMPTABLE_RESOURCES: the names of the resources a suspension gives up.
  const std::vector<string>& preemptable_resources() const { return preemptable_resources_; }
  const string& vm_image_algorithm() const { return vm_image_algorithm_; }
  const std::vector<string>& admin_list() const { return admin_list_; }
  // CENTRAL_MANAGER_LIST, the primary first.
  const std::vector<string>& central_manager_list() const { return central_manager_list_; }
  // Machine stanzas (not "default"), in name order; those marked submit_only are also listed in
  // submit_only_machines().
  const std::vector<string>& machine_list() const { return machine_list_; }
  const std::vector<string>& submit_only_machines() const { return submit_only_; }
  bool multicluster() const { return multicluster_; }
  // The local cluster's multicluster record (from the cluster stanzas), referenced: the caller
  // releases it. Null when MULTICLUSTER is off or no cluster stanza is configured.
  QvMCluster* getMCluster() const;
  // Through getMCluster(): 1 when cluster is the local cluster's name; 0 otherwise (also when
  // there is no multicluster set).
  int isThisMyLocalCluster(const char* cluster) const;
  // CLUSTER_METRIC: the path of the cluster metric installation exit ("" none).
  const string& cluster_metric() const { return cluster_metric_; }
  // CLUSTER_USER_MAPPER: the path of the user mapper installation exit ("" none), and
  // CLUSTER_EXIT_TIMEOUT: the seconds an installation exit may run (the built-in 60 when not
  // above 0).
  const string& cluster_user_mapper() const { return cluster_user_mapper_; }
  int cluster_exit_timeout() const { return cluster_exit_timeout_; }
  // Steps whose system priority is below this are not considered (SYSPRIO_THRESHOLD_TO_IGNORE_STEP).
  int sysprio_threshold_to_ignore_step() const { return sysprio_threshold_; }
  int negotiator_cycle_time_limit() const { return cycle_time_limit_; }
  // Seconds a backfill step may wait for its preemptions (STARTING_STEP_WAIT_LIMIT).
  int starting_step_wait_limit() const { return starting_step_wait_limit_; }
  // Gang preemption, in seconds: GANG_PREEMPT_PENDING_LIMIT, GANG_ORDER_WAIT_LIMIT,
  // GANG_ORDER_POLL and GANG_PREEMPT_CUT_LIMIT.
  int gang_preempt_pending_limit() const { return gang_preempt_pending_limit_; }
  int gang_order_wait_limit() const { return gang_order_wait_limit_; }
  int gang_order_poll() const { return gang_order_poll_; }
  int gang_preempt_cut_limit() const { return gang_preempt_cut_limit_; }
  // NEGOTIATOR_INTERVAL as configured, in seconds; below 1 cycles run only when asked for.
  int negotiator_interval() const { return negotiator_interval_; }

  // The central manager that serves the cluster: set by the negotiator (its own machine's
  // name) before it routes the record; empty in a configuration's own record until then, and
  // in a decoded record whose sender did not name one. Thread-safe.
  string active_central_manager() const;
  void set_active_central_manager(const string& name);

  bool wlm_enabled() const { return wlm_enabled_; }
  bool wlm_active() const { return wlm_active_.load(); }
  void set_wlm_active(bool on) { wlm_active_.store(on); }
  // WLM_TOTAL_MEMORY: under the workload manager, a machine's ConsumableMemory is bounded by
  // the total real memory its startd reports instead of the real memory (off by default).
  bool wlm_total_memory() const { return wlm_total_memory_; }
  bool gridframe_enabled() const { return gf_enabled_; }
  bool gridframe_active() const { return gf_active_.load(); }
  void set_gridframe_active(bool on) { gf_active_.store(on); }
  bool gridframe_bridge_messages() const { return gf_bridge_messages_; }
  bool gridframe_reuse() const { return gf_reuse_; }
  int gridframe_minimum_size() const { return gf_minimum_size_; }
  // GRIDFRAME_MACHINE_NAME: the Gridframe machine's name in queries.
  const string& gridframe_machine_name() const { return gf_machine_name_; }
  // GRIDFRAME_CLEANUP_INTERVAL in seconds (0: no collection of left-over partitions).
  int gridframe_cleanup_interval() const { return gf_cleanup_interval_; }

  // The class's PREEMPT_CLASS rule, or null when it has none (or it has no entries).
  const PreemptRule* getPreemptclass(const char* className) const;
  // The class's START_CLASS rule, or null. getStartclass is the machine-side reader of the same
  // rule.
  const StartRule* getCMStartclass(const char* className) const;
  const StartRule* getStartclass(const char* className) const { return getCMStartclass(className); }
  // Classes with a preempt / start rule, sorted.
  std::vector<string> preemptRuleClasses() const;

  // The amounts of the floating resources the negotiator has not handed out, one per entry of
  // floating_resources() (an empty list: nothing is in use, every total is available). The
  // negotiator sets them before it routes the record. Thread-safe.
  std::vector<int64_t> floating_available() const;
  void set_floating_available(const std::vector<int64_t>& amounts);

  // ---- routing -------------------------------------------------------------------------------
  int sub_type() const override { return QV_QvCluster; }
  const char* type_name() const override { return "QvCluster"; }
  const std::vector<const SpecRow*>& routeRows() const override { return attributeRows(); }
  Element* fetch(int spec) override;
  int do_insert(int spec, Element* value) override;
  // The attributes the record routes (also in the shared specification table).
  static const std::vector<const SpecRow*>& attributeRows();
  // Makes the element factory build decoded cluster records as QvCluster. Idempotent.
  static void registerRecord();

  // Whether user is named in the class stanza's include_users (when it has one) and not in its
  // exclude_users; the group form likewise. 1 allowed, 0 not.
  static int parse_user_in_class(const char* user, const char* className);
  static int parse_group_in_class(const char* group, const char* className);

 private:
  friend class QvClusterAttributes;
  struct Decoded {};
  // A record the element factory makes for a decoded cluster record: no holder's reference.
  explicit QvCluster(Decoded);

  Sched_Type sched_type_ = SCHED_QV_DEFAULT;
  PmptSupType preemption_support_ = PMPT_NONE;
  int default_preempt_method_ = PREEMPT_SUSPEND;
  string machprio_;
  string sysprio_;
  bool machprio_configured_ = false;
  bool sysprio_configured_ = false;
  std::vector<string> schedule_by_resources_;
  std::vector<string> floating_resources_;
  std::vector<string> preemptable_resources_;
  string vm_image_algorithm_;
  std::vector<string> admin_list_;
  std::vector<string> central_manager_list_;
  std::vector<string> machine_list_;
  std::vector<string> submit_only_;
  bool multicluster_ = false;
  QvMCluster* mcluster_ = nullptr;  // referenced; null without cluster stanzas
  string cluster_metric_;
  string cluster_user_mapper_;
  int cluster_exit_timeout_ = 60;
  int sysprio_threshold_ = 0;
  mutable Mutex availableMu_;
  std::vector<int64_t> floating_available_ GUARDED_BY(availableMu_);
  string active_cm_ GUARDED_BY(availableMu_);
  int cycle_time_limit_ = 0;
  int starting_step_wait_limit_ = 1800;
  int gang_preempt_pending_limit_ = 160;
  int gang_order_wait_limit_ = 180;
  int gang_order_poll_ = 1;
  int gang_preempt_cut_limit_ = 300;
  int negotiator_interval_ = 0;
  bool wlm_enabled_ = false;
  std::atomic<bool> wlm_active_{false};
  bool wlm_total_memory_ = false;
  bool gf_enabled_ = false;
  std::atomic<bool> gf_active_{false};
  bool gf_bridge_messages_ = false;
  bool gf_reuse_ = false;
  int gf_minimum_size_ = 0;
  string gf_machine_name_;
  int gf_cleanup_interval_ = 0;
  std::map<string, PreemptRule> preempt_;
  std::map<string, StartRule> start_;
};

#endif

// QvMachine: the record of one cluster machine as its configuration describes it and as its
// startd reports it. Every attribute has a specification number in 25001-25161
// (machine_specs.def) and routes by it: DISPATCH and the other whole-record routings send
// every attribute; a machine report (route word 0x43000014) sends only the attributes whose
// change bit (number - 25001) is set, in bit order; the adapter routing (0x43000078) sends the
// adapter list alone; a schedd's report (route word 0x23000013, or 0x23000017 for the command
// form) sends the name and the schedd's own figures alone (scheddOwned).
//
// Who owns what. A report is decoded into the receiver's live record, so a sender may only
// change what is its own: while the decoding stream carries a schedd's report word, every
// attribute but the name and the schedd's figures is read and dropped; while it carries the
// startd's report word (0x43000014), the schedd's figures are read and dropped. Any other
// word decodes everything it reads.
//
// The setters are virtual so a program's record can intercept them. The base setters store
// and then call attributeChanged(spec), which does nothing here; the startd's record
// overrides it to set the change bit. CPU and MCM managers are held but not built here: they
// are opaque records the CPU layer fills.
//
// Adapters. A decoded adapter list is merged, not swapped in: each record goes into the
// machine's adapter of the same name and kind (QvAdapter::takeReported), which becomes
// current; a new name is added; an adapter the list does not name is left as it is, so one
// that was marked not current before the decode stays so until scrubAdapterList() drops it.
// A list that holds anything but adapter records, a nameless adapter or more than
// kMaxAdapters of them is refused whole and the machine's adapters stay unchanged.
//
// Thread safety: needs external locking (the program's machine lock) for every attribute,
// the change bits included. The reference count and the Machine parts are thread-safe.
#ifndef QV_MACHINE_QVMACHINE_H
#define QV_MACHINE_QVMACHINE_H

#include <cstdint>
#include <vector>

#include "lib/BitVector.h"
#include "lib/string.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/element/Spec.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvResource.h"

class AdapterReq;
class QvAdapter;
class QvSwitchAdapter;

// The machine attribute numbers (see machine_specs.def).
enum QvMachineSpec : int {
#define QV_MACHINE_ATTR(number, symbol, name, kind, member) symbol = number,
#define QV_MACHINE_SPECIAL(number, symbol, name) symbol = number,
#include "qvapi/machine/machine_specs.def"
#undef QV_MACHINE_ATTR
#undef QV_MACHINE_SPECIAL
};

class QvMachine : public Machine {
 public:
  static constexpr int kFirstSpec = 25001;
  static constexpr int kChangeBits = 161;  // numbers 25001..25161

  QvMachine();
  explicit QvMachine(const string& name);
  ~QvMachine() override;

  int sub_type() const override { return QV_QvMachine; }
  const char* type_name() const override { return "QvMachine"; }

  // The machine defaults, once the configuration has set them (null before). Not owned.
  static QvMachine* default_values;
  int default_is_initialized() const { return default_values != nullptr ? 1 : 0; }

  // Names the record and reads its configuration record (directories, programs, stanza
  // flags). Returns 1.
  virtual int init(const string& name);
  // 1 at once for a hybrid type; 0 when no machine defaults are set; else init(name()) and 1.
  virtual int reInit();

  // ---- routing ------------------------------------------------------------------------------
  int encode(QvStream& s) override;
  Element* fetch(int spec) override;
  using Context::fetch;
  int do_insert(int spec, Element* value) override;
  const std::vector<const SpecRow*>& routeRows() const override;
  bool knowsSpecification(int spec) const override;
  // Every attribute row, in number order (the same rows whatever the record holds).
  static const std::vector<const SpecRow*>& attributeRows();
  // The attribute's name, or null for a number that is no machine attribute.
  static const char* attributeName(int spec);
  // Reads one attribute; drops it (still read off the stream) when the stream's route word
  // is a report whose sender does not own spec (see the class comment).
  int decode(int spec, QvStream& s) override;
  // Decodes 25155 or 25156 into a new manager of the registered class.
  int decodeManager(int spec, QvStream& s);
  using Context::decode;

  // Who a route word says a machine report comes from.
  enum ReportSender { REPORT_NONE, REPORT_SCHEDD, REPORT_STARTD };
  static ReportSender reportSender(unsigned routeWord);
  // Route words of the schedd's report (ScheddInfo 19) and of the startd's (StartdInfo 20).
  static constexpr unsigned kScheddReportWord = routeWord(kOriginSchedd, kOriginNegotiator, tx::ScheddInfo);
  static constexpr unsigned kScheddCommandWord = routeWord(kOriginSchedd, kOriginNegotiator, tx::ScheddInfoCommand);
  static constexpr unsigned kStartdReportWord = routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo);
  // The attributes a schedd reports and owns: its state and its job counts (the name aside).
  static bool scheddOwned(int spec);

  // ---- change bits --------------------------------------------------------------------------
  // Called by every base setter after it stored its value; spec is the attribute's number.
  virtual void attributeChanged(int /*spec*/) {}
  // Sets the bit of spec. 0, or -1 for a number that is no machine attribute (nothing set).
  int setChangebit(int spec);
  int clearChangebit(int spec);
  int isChanged(int spec) const;
  void resetChangebits() { changebits_.reset(0); }
  const BitVector& changebits() const { return changebits_; }

  // ---- setters ------------------------------------------------------------------------------
  virtual void set_architecture(const string& v);
  virtual void set_cpus(int v);
  virtual void set_custom_metric(int v);
  virtual void set_disk(int64_t v);
  virtual void set_free_real_memory(int64_t v);
  virtual void set_large_page_size(int64_t v);
  virtual void set_large_page_count(int64_t v);
  virtual void set_large_page_free(int64_t v);
  virtual void set_large_page_real_memory(int64_t v);
  virtual void set_total_real_memory(int64_t v);
  virtual void set_load_average(double v);
  virtual void set_machine_speed(double v);
  virtual void set_master_node_exclusive(int v);
  virtual void set_opsys(const string& v);
  virtual void set_mach_operating_system(int v);
  virtual void set_pages_freed(int64_t v);
  virtual void set_pages_paged_in(int64_t v);
  virtual void set_pages_paged_out(int64_t v);
  virtual void set_pages_scanned(int64_t v);
  virtual void set_real_memory(int64_t v);
  virtual void set_subnet(const string& v);
  virtual void set_swap_space(int64_t v);
  // The reservation ids that hold the machine (a copy).
  virtual std::vector<string> get_reservation_list();
  virtual void set_startd_configtime(int v);
  virtual void set_startd_microsec_time(int v);
  virtual void set_startd_enteredstate(int v);
  virtual void set_startd_running(int v);
  virtual void set_startd_state(const string& v);
  virtual void set_startd_qvversion(const string& v);
  virtual void set_startd_ckptversion(int v);
  virtual void set_keyboard_idle(int v);
  virtual void set_tmp(int64_t v);
  // Stores v when it is above 0.0; anything else (negative, zero, NaN) stores 0.0.
  virtual void set_hierarchical_level_delay(double v);
  virtual void set_level(const string& v);

  // Lists. An Element list is an array of strings (features, steps) or of integers (pools),
  // or one string / integer element. A list of the wrong kind is refused with -1 and leaves
  // the record unchanged; null clears (set_) or does nothing (append_). Otherwise the count
  // of names taken. Features and pools are registered as configuration stanzas (types 4 and
  // 8) when a configuration is in force.
  virtual int set_feature_list(Element* list);
  virtual int append_feature_list(Element* list);
  // Appends name and registers its stanza; when name is already listed, returns how many
  // times it occurs and changes nothing. 0 when appended.
  virtual int append_feature(const string& name);
  virtual int set_pool_list(Element* list);
  virtual int append_pool_list(Element* list);
  virtual int append_pool(int pool);
  virtual int set_step_list(Element* list);
  virtual int append_step_list(Element* list);
  // Appends the step name (duplicates allowed). Returns the new count.
  virtual int append_step(const string& name);
  // The hook a program's record uses to take up its adapters at a configuration (0 here).
  virtual int initAdapters() { return 0; }
  virtual void cancelTransactions() {}
  // The reservation ids routed as 25154; a program with reservations overrides it.
  virtual std::vector<string> build_reservation_list() { return reservations_; }
  void set_reservation_list(const std::vector<string>& ids);

  // ---- schedd state, counts, run policy figures ---------------------------------------------
  void set_schedd_state(int v);
  // The stanza's schedd_fenced (the negotiator's answers carry it to the purge tool).
  void set_schedd_fenced(int v);
  void set_schedd_counts(int total, int running, int idle, int held);
  // The schedd's further counts: pending, starting, unexpanded, removed, remove pending and
  // completed job steps.
  void set_schedd_state_counts(int pending, int starting, int unexpanded, int removed, int removePending,
                               int completed);
  // What the machine query shows of the run policy: prestarted starters and the five policy
  // expressions (START, SUSPEND, CONTINUE, VACATE, KILL).
  void set_policy_texts(int prestarted, const string& start, const string& suspend, const string& cont,
                        const string& vacate, const string& kill);
  // One run class as the machine query shows it.
  struct RunClassView {
    string name;
    int slots = 0, inUse = 0, flags = 0;
  };
  // The run classes in policy order (lists of unequal length are cut to the shortest).
  std::vector<RunClassView> runClassViews() const;
  void set_run_class_views(const std::vector<RunClassView>& classes);
  void set_last_update(int t) { lastUpdate_ = t; }
  void set_reservation_permitted(int v) { reservationPermitted_ = v; }
  // 0 MCM affinity, 1 consumable CPUs, 2 user defined, 3 none.
  void set_rset_support(int v) { rsetSupport_ = v; }
  // Whether the machine's own configuration runs a startd (STARTD_RUNS_HERE), as its schedd
  // reports it; 1 until a report says otherwise.
  void set_startd_runs_here(int v) { startdRunsHere_ = v; }
  void set_starters(int maxStarters, int inUse);
  // The run classes the startd holds drained (no new step of them starts there). A peer that
  // does not know the attribute skips it; a report without it leaves none drained.
  void set_drained_classes(const std::vector<string>& names);
  void set_rdma_count(int v);

  // ---- managers and adapters ----------------------------------------------------------------
  // The CPU / MCM manager records (sub_type 123), or null. Setting one references the new
  // and releases the old.
  Context* cpuManager() const { return cpuManager_; }
  Context* mcmManager() const { return mcmManager_; }
  void setCpuManager(Context* m);
  void setMcmManager(Context* m);
  // The adapter records, in list order (each a QvAdapter).
  const std::vector<Context*>& adapters() const { return adapters_; }
  // Appends an adapter record (referenced).
  void addAdapter(Context* a);
  void clearAdapters();
  static constexpr int kMaxAdapters = 256;
  // The adapter of that name, or of that interface name; null when none. Still the
  // machine's (no reference taken).
  QvAdapter* get_adapter(const string& name) const;
  QvAdapter* get_adapter_by_ifname(const string& interfaceName) const;
  // The adapter that stands for an adapter requirement: of the adapters it names (by adapter
  // name or network type), the first that is ready, else the first; null when it names none.
  QvAdapter* get_adapter(const AdapterReq& req) const;
  // The switch adapters (kind 67), in list order; not referenced.
  std::vector<QvSwitchAdapter*> getSwitchAdapters() const;
  // Makes every adapter, and every adapter a manager manages, current. Returns how many.
  int makeAdaptersCurrent();
  // Drops the adapters that are not current, and the managed adapters that are not. Returns
  // how many went.
  int scrubAdapterList();
  // Merges decoded adapter records into the list (see the class comment); the records stay
  // the caller's, those added are referenced. Then each aggregate's members are bound to the
  // machine's adapters of the same name. Returns how many were taken.
  int mergeAdapterList(const std::vector<QvAdapter*>& reported);

  // ---- consumable resources ------------------------------------------------------------------
  // The machine stanza's "resources" statement, as read by init(); "ALL" follows set_cpus.
  QvResourceList& resources() { return resources_; }
  const QvResourceList& resources() const { return resources_; }
  // Replaces the resource statement ("ConsumableCpus(4) ConsumableMemory(1024)"). A bad
  // statement is refused with -1 and error set, the resources unchanged; else their count.
  int setResourceStatement(const char* text, string& error);
  // The resource of that name at MPL level, or null.
  QvResource* getResource(const string& name, int mpl) { return resources_.getResource(name, mpl); }
  QvResource* getFirstResource() { return resources_.getFirstResource(); }
  QvResource* getNextResource() { return resources_.getNextResource(); }
  int scrubResourceList() { return resources_.scrubResourceList(); }
  void initResolveResources() { resources_.initResolveResources(); }
  void initFuture() { resources_.initFuture(); }
  // Whether the machine's stanza makes its CPUs a consumable resource (ConsumableCpus).
  bool isConsumableCpusEnabled() const {
    const QvResource* r = resources_.find("ConsumableCpus");
    return r != nullptr && r->configured();
  }

  // ---- multicluster membership ---------------------------------------------------------------
  // Whether this machine is one of the local cluster's inbound or outbound schedds (for some
  // cluster), an inbound schedd serving cluster, or an outbound schedd serving cluster, by
  // the multicluster record of the configuration in force. 1 yes; 0 no, also without a
  // configuration, with MULTICLUSTER off, or for a cluster that is unknown or the local one.
  int amIGatewayMachine() const;
  int amIInboundMachine(const char* cluster) const;
  int amIOutboundMachine(const char* cluster) const;

  // ---- readers ------------------------------------------------------------------------------
  const string& architecture() const { return architecture_; }
  const string& opsys() const { return opsys_; }
  const string& subnet() const { return subnet_; }
  const string& startdState() const { return startdState_; }
  const string& startdVersion() const { return startdVersion_; }
  const string& level() const { return level_; }
  int cpus() const { return cpus_; }
  int customMetric() const { return customMetric_; }
  int masterNodeExclusive() const { return masterNodeExclusive_; }
  int machOperatingSystem() const { return machOperatingSystem_; }
  int startdConfigTime() const { return startdConfigTime_; }
  int startdMicrosecTime() const { return startdMicrosecTime_; }
  int startdEnteredState() const { return startdEnteredState_; }
  int startdRunning() const { return startdRunning_; }
  int startdCkptVersion() const { return startdCkptVersion_; }
  int keyboardIdle() const { return keyboardIdle_; }
  int64_t disk() const { return disk_; }
  int64_t tmp() const { return tmp_; }
  int64_t freeRealMemory() const { return freeRealMemory_; }
  int64_t realMemory() const { return realMemory_; }
  int64_t totalRealMemory() const { return totalRealMemory_; }
  int64_t swapSpace() const { return swapSpace_; }
  int64_t largePageSize() const { return largePageSize_; }
  int64_t largePageCount() const { return largePageCount_; }
  int64_t largePageFree() const { return largePageFree_; }
  int64_t largePageRealMemory() const { return largePageRealMemory_; }
  int64_t pagesFreed() const { return pagesFreed_; }
  int64_t pagesPagedIn() const { return pagesPagedIn_; }
  int64_t pagesPagedOut() const { return pagesPagedOut_; }
  int64_t pagesScanned() const { return pagesScanned_; }
  double loadAverage() const { return loadAverage_; }
  double machineSpeed() const { return machineSpeed_; }
  double hierarchicalLevelDelay() const { return hierarchicalLevelDelay_; }
  const std::vector<string>& features() const { return features_; }
  const std::vector<int>& pools() const { return pools_; }
  const std::vector<string>& steps() const { return steps_; }
  const std::vector<string>& aliases() const { return aliases_; }
  const std::vector<string>& drainedClasses() const { return drainedClasses_; }
  int scheddState() const { return scheddState_; }
  int scheddTotalJobs() const { return scheddTotalJobs_; }
  int scheddRunningJobs() const { return scheddRunningJobs_; }
  int scheddIdleJobs() const { return scheddIdleJobs_; }
  int scheddHeldJobs() const { return scheddHeldJobs_; }
  int scheddPendingJobs() const { return scheddPendingJobs_; }
  int scheddStartingJobs() const { return scheddStartingJobs_; }
  int scheddUnexpandedJobs() const { return scheddUnexpandedJobs_; }
  int scheddRemovedJobs() const { return scheddRemovedJobs_; }
  int scheddRemovePendingJobs() const { return scheddRemovePendingJobs_; }
  int scheddCompletedJobs() const { return scheddCompletedJobs_; }
  int prestartedStarters() const { return prestartedStarters_; }
  const string& startExpr() const { return startExpr_; }
  const string& suspendExpr() const { return suspendExpr_; }
  const string& continueExpr() const { return continueExpr_; }
  const string& vacateExpr() const { return vacateExpr_; }
  const string& killExpr() const { return killExpr_; }
  int lastUpdate() const { return lastUpdate_; }
  int reservationPermitted() const { return reservationPermitted_; }
  int startdRunsHere() const { return startdRunsHere_; }
  int maxStarters() const { return maxStarters_; }
  int startersInUse() const { return startersInUse_; }
  int rdmaCount() const { return rdmaCount_; }
  int rsetSupport() const { return rsetSupport_; }
  int noEarlyReport() const { return noEarlyReport_; }
  // The configuration record.
  const string& logDir() const { return logDir_; }
  const string& spoolDir() const { return spoolDir_; }
  const string& executeDir() const { return executeDir_; }
  const string& commDir() const { return commDir_; }
  const string& starter() const { return starter_; }
  const string& jobProlog() const { return jobProlog_; }
  const string& jobEpilog() const { return jobEpilog_; }
  const string& jobUserProlog() const { return jobUserProlog_; }
  const string& jobUserEpilog() const { return jobUserEpilog_; }
  const string& startdCoreDir() const { return startdCoreDir_; }
  const string& starterCoreDir() const { return starterCoreDir_; }
  const string& starterLog() const { return starterLog_; }
  const string& master() const { return master_; }
  const string& masterLog() const { return masterLog_; }
  const string& bin() const { return bin_; }
  const string& machineMode() const { return machineMode_; }
  const string& customMetricCommand() const { return customMetricCommand_; }
  int centralManager() const { return centralManager_; }
  int scheddHost() const { return scheddHost_; }
  int submitOnly() const { return submitOnly_; }
  int scheddFenced() const { return scheddFenced_; }
  int maxJobsScheduled() const { return maxJobsScheduled_; }
  int cpuSpeedScale() const { return cpuSpeedScale_; }

 private:
  friend class QvMachineAttributes;  // the attribute table (member pointers)

  // Reads the configuration file's values and this machine's stanza.
  void readConfiguration();

  BitVector changebits_{kChangeBits};
  // Rows routeRows() answers: the table without the absent managers (rebuilt per call).
  mutable std::vector<const SpecRow*> activeRows_;

  // Reported by the startd.
  string architecture_, opsys_, subnet_, startdState_, startdVersion_, level_;
  int cpus_ = 0, customMetric_ = 0, masterNodeExclusive_ = 0, machOperatingSystem_ = 0;
  int startdConfigTime_ = 0, startdMicrosecTime_ = 0, startdEnteredState_ = 0;
  int startdRunning_ = 0, startdCkptVersion_ = 0, keyboardIdle_ = 0;
  int64_t disk_ = 0, tmp_ = 0, freeRealMemory_ = 0, realMemory_ = 0, totalRealMemory_ = 0;
  int64_t swapSpace_ = 0, largePageSize_ = 0, largePageCount_ = 0, largePageFree_ = 0;
  int64_t largePageRealMemory_ = 0, pagesFreed_ = 0, pagesPagedIn_ = 0, pagesPagedOut_ = 0;
  int64_t pagesScanned_ = 0;
  double loadAverage_ = 0.0, machineSpeed_ = 0.0, hierarchicalLevelDelay_ = 0.0;
  std::vector<string> features_, steps_, reservations_, aliases_, drainedClasses_;
  std::vector<int> pools_;
  // Schedd and run policy figures.
  int scheddState_ = 0, scheddTotalJobs_ = 0, scheddRunningJobs_ = 0, scheddIdleJobs_ = 0;
  int scheddHeldJobs_ = 0, maxStarters_ = -1, startersInUse_ = 0, rdmaCount_ = 0;
  int scheddPendingJobs_ = 0, scheddStartingJobs_ = 0, scheddUnexpandedJobs_ = 0, scheddRemovedJobs_ = 0;
  int scheddRemovePendingJobs_ = 0, scheddCompletedJobs_ = 0;
  // The run policy and run classes as the machine query shows them.
  int prestartedStarters_ = 0;
  string startExpr_, suspendExpr_, continueExpr_, vacateExpr_, killExpr_;
  std::vector<string> runClassNames_;
  std::vector<int> runClassSlots_, runClassInUse_, runClassFlags_;
  int lastUpdate_ = 0, reservationPermitted_ = 0, startdRunsHere_ = 1;
  // Resource-set support: 0 MCM affinity, 1 consumable CPUs, 2 user defined, 3 none (the
  // startd of this build binds no resource sets).
  int rsetSupport_ = 3, noEarlyReport_ = 0;
  // The configuration record.
  string logDir_, spoolDir_, executeDir_, commDir_, starter_, jobProlog_, jobEpilog_;
  string jobUserProlog_, jobUserEpilog_, startdCoreDir_, starterCoreDir_, starterLog_;
  string master_, masterLog_, bin_, machineMode_, customMetricCommand_;
  int centralManager_ = 0, scheddHost_ = 0, submitOnly_ = 0, scheddFenced_ = 0;
  int maxJobsScheduled_ = -1, cpuSpeedScale_ = 0;

  Context* cpuManager_ = nullptr;   // referenced
  Context* mcmManager_ = nullptr;   // referenced
  std::vector<Context*> adapters_;  // each referenced
  QvResourceList resources_;
};

#endif

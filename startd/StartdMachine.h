// StartdMachine: the startd's record of the machine it runs on.
//
// It adds to the library's machine record the change bits that decide what the next machine
// report carries: every setter of this class stores a value that differs from the stored one
// and marks its attribute (list setters and a few others mark on every call), and a fixed set
// of attributes is marked again whenever setChangebits() runs. Nothing clears the bits in
// the startd's flow, so each report carries that set and everything changed since start-up.
// The record also measures the machine (memory and paging through Measurements, disk, user
// idle time, load average, the custom metric program) and holds the last START result.
//
// The string setters set_architecture, set_opsys, set_startd_state, set_subnet,
// set_startd_qvversion and append_feature take their value by copy and hide the base's
// virtual ones: a call through the base record stores without marking a bit.
//
// What the record needs of the startd (its global state, the poll wake-up, the starter
// table's job keys) comes through the hooks, so the record is tested without a daemon.
//
// Thread safety: needs external locking for the attributes; the operations below that say
// so take the machine lock ("Machine") themselves. Lock order: the machine lock is taken
// with no starter-table lock held.
#ifndef QV_STARTD_STARTDMACHINE_H
#define QV_STARTD_STARTDMACHINE_H

#include <cstdint>
#include <functional>
#include <vector>

#include "lib/Vector.h"
#include "lib/string.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/thread/Semaphore.h"
#include "startd/Measurements.h"

class QvRunpolicy;
class Step;

class StartdMachine : public QvMachine {
 public:
  // What the record asks of the startd. Each may be left empty.
  struct Hooks {
    // The starter table's global state bits (suspend 0x400, drain 0x200, flush 0x100).
    std::function<int()> globalState;
    // Sets the poll count to 0 and wakes the poll, so the next poll reports the machine.
    std::function<void()> forceUpdate;
    // The job keys of the known steps that are not preempted.
    std::function<std::vector<int>()> jobKeys;
    // The starters in use, read under the starter table's lock (else the run policy's count).
    std::function<int()> startersInUse;
    // Logs the starter table (the first thing the machine report does).
    std::function<void()> logStarterTable;
  };

  // Where the measured files are; tests point them at fixtures.
  struct Paths {
    string utmp = "/var/run/utmp";
    string devDir = "/dev/";
  };

  StartdMachine();
  explicit StartdMachine(const string& name);
  ~StartdMachine() override;

  // The machine factory the startd installs: every machine record the library makes in the
  // startd is one of these.
  static Machine* createStartdMachine();

  int sub_type() const override { return QV_QvMachine; }

  void setHooks(const Hooks& h) { hooks_ = h; }
  void setPaths(const Paths& p) { paths_ = p; }
  // The readings this record uses (Measurements::local() unless a test gives its own; not
  // owned).
  void setMeasurements(Measurements* m) { meas_ = m; }
  Measurements& measurements() { return *meas_; }

  int init(const string& name) override;

  // ---- the machine lock ----------------------------------------------------------------------
  void writeLock(const char* caller) ACQUIRE(machine_lock);
  void readLock(const char* caller) ACQUIRE_SHARED(machine_lock);
  void unlock(const char* caller) RELEASE_GENERIC(machine_lock);

  // ---- change bits -------------------------------------------------------------------------
  // Adds the fixed set of attributes every report carries.
  void setChangebits();
  // Logs the marked attributes by name.
  void displayChangebits();

  // ---- setters that mark their bit -------------------------------------------------------
  // These take their text by value and are deliberately not overrides: the machine's own
  // virtual setters of the same names, reached through the base, store without marking.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Woverloaded-virtual"
#endif
  void set_architecture(string v);
  void set_opsys(string v);
  void set_startd_state(string v);
  void set_subnet(string v);
  void set_startd_qvversion(string v);
  int append_feature(string name);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
  void set_level(const string& v) override;

  void set_cpus(int v) override;
  void set_custom_metric(int v) override;
  void set_disk(int64_t v) override;
  void set_free_real_memory(int64_t kb) override;
  void set_large_page_size(int64_t v) override;
  void set_large_page_count(int64_t v) override;
  void set_large_page_free(int64_t v) override;
  void set_large_page_real_memory(int64_t v) override;
  void set_total_real_memory(int64_t v) override;
  void set_load_average(double v) override;
  void set_machine_speed(double v) override;
  void set_master_node_exclusive(int v) override;
  void set_mach_operating_system(int v) override;
  void set_pages_freed(int64_t v) override;
  void set_pages_paged_in(int64_t v) override;
  void set_pages_paged_out(int64_t v) override;
  void set_pages_scanned(int64_t v) override;
  void set_real_memory(int64_t v) override;
  void set_swap_space(int64_t v) override;
  void set_startd_configtime(int v) override;
  void set_startd_microsec_time(int v) override;
  void set_startd_enteredstate(int v) override;
  void set_startd_running(int v) override;
  void set_startd_ckptversion(int v) override;
  void set_keyboard_idle(int v) override;
  void set_tmp(int64_t v) override;
  // The mean of the stored delay and v when the stored one is above 0, else v; a result not
  // above 0 is stored as 0.
  void set_hierarchical_level_delay(double v) override;
  int set_feature_list(Element* list) override;
  int append_feature_list(Element* list) override;
  int set_pool_list(Element* list) override;
  int append_pool_list(Element* list) override;
  int append_pool(int pool) override;

  // The run policy in force (referenced; the old one released). Marks the starters bit.
  void setCurrentRunpolicy(QvRunpolicy* p);
  QvRunpolicy* currentRunpolicy() const { return policy_; }

  // ---- state -------------------------------------------------------------------------------
  // "None", "Idle", "Running" or "Busy" from the run policy, overridden by the global state:
  // "Suspend", else "Flush", else "Drain".
  void getStateInfo(string& word);
  // Takes the lock: the state word and the time it was entered.
  void initState() EXCLUDES(machine_lock);
  // Takes the lock: the time the startd entered its state.
  void timeStamp(int when) EXCLUDES(machine_lock);

  // ---- start-up, reconfiguration, reports --------------------------------------------------
  // Takes the lock: re-reads memory, subnet, devices, the custom metric and idle start.
  void reset() EXCLUDES(machine_lock);
  // Refreshes the configuration-derived values before a report (runs the custom metric
  // program before it takes the lock).
  void evaluateConfig() EXCLUDES(machine_lock);
  // Every poll, taking the lock: memory (idle or first time only), disk, idle, load, START.
  void evaluateLoad() EXCLUDES(machine_lock);
  // Takes the lock: memory and paging from a fresh reading.
  void memoryRealVirtual() EXCLUDES(machine_lock);
  // Under the lock (evaluateConfig): each switch adapter's status is refreshed through the
  // switch driver; a change of its windows, window memory or available windows marks the
  // adapter list (25003) for the next report. A failed refresh is logged and compares nothing.
  void evaluateSwitch();
  void evaluateCPU();
  void evaluateMCM();
  // The machine's resource-set support from its setting (RSET_SUPPORT); with MCM affinity the
  // managers are made and the modules read from the NUMA nodes under nodeDir. Marks what
  // changed. Under the machine's write lock.
  void evaluateRSet(const string& setting, const string& nodeDir);

  // 1 when the START expression lets the step start, else 0 (logged).
  int jobMatch(Step* step);
  // Marks the named run classes drained (resume: not drained); "allclasses" as the first
  // name means every class.
  void drain_class(Vector<string> names);
  void resume_class(Vector<string> names);

  // The machine report (route word 0x43000014) carries the marked attributes in bit order;
  // any other routing is the base's.
  int encode(QvStream& s) override;

  // ---- measurements ------------------------------------------------------------------------
  // The custom metric program's exit status; 1 when it cannot run or is killed.
  int forkCustomMetric(const char* command);
  // Free space where path lives, less 512; 0 when less than that is free.
  uint64_t calcDisk(const char* path);
  // Seconds since the last user activity (login terminals, idle devices, keyboard events);
  // never grows faster than the clock since the last computation.
  int userIdleTime();
  int ttyIdleTime(const string& device);

  // The keyboard daemon saw activity at when (seconds since the epoch).
  void setLastXEvent(int when) { last_x_event = when; }
  int startResult() const { return start_result; }
  int64_t nonpinnedRealMemory() const { return nonpinned_real_memory; }
  // The time of the configuration in force, as a report carries it.
  static void stampConfigTime();

 private:
  void construct();
  void forceUpdate();
  int startersInUse() const;
  void setClassesDrained(const Vector<string>& names, bool drained);
  // Puts the run policy's drained classes into the report (caller holds the machine lock).
  void reportDrainedClasses();

  Semaphore machine_lock{1, 0};
  string idle_device_1, idle_device_2;
  int first_evaluation = 1;
  int last_x_event = 0;
  int user_idle = 86400;
  int user_idle_stamp = 0;
  // The login file was missing at the last poll: its failure is logged once, not every poll.
  bool utmp_missing_logged = false;
  int start_result = 1;
  int64_t nonpinned_real_memory = 0;

  QvRunpolicy* policy_ = nullptr;  // referenced
  Hooks hooks_;
  Paths paths_;
  Measurements* meas_;
};

#endif

// Startd: the process object of Qorva_startd, on the library's daemon framework.
//
// DESIGN. The framework's main thread runs the start-up in order (initialize: options and the
// 40-entry command table; config: the step factory, the parameters and their checks, the
// banner, the environment; set_sigs; startThreads: the timers, the listeners and the
// prestarted-starter thread) and then waits for shutdown. Orders arrive on the listeners'
// handler threads, one connection per thread, each holding the library's thread control while
// its transaction runs. Other threads: one per interval timer (poll, accounting, limit,
// terminated steps), the prestarted-starter monitor, and one wait thread per starter child.
// State crosses threads only through the starter table (its own locks) and the atomics below;
// the configuration values are read once per configuration under the configuration lock.
//
// Thread safety: thread-safe as described above.
#ifndef QV_STARTD_STARTD_H
#define QV_STARTD_STARTD_H

#include <atomic>
#include <memory>
#include <vector>

#include "lib/string.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/thread/IntervalTimer.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "startd/AdapterEvents.h"
#include "startd/StartdGangMatrices.h"
#include "startd/StarterTable.h"
#include "startd/SwitchFaults.h"

struct rusage64;
struct timeval;
class ConfigSet;
class Gee;
class QvPrinter;
class StartdStep;

class Startd : public QvNetProcess {
 public:
  Startd();
  ~Startd() override;
  static Startd* theStartd;

  // ---- framework steps -------------------------------------------------------------------
  int initialize(int argc, char** argv) override;
  // Fills the command table from the startd's one table (startd/StartdCommandTable.cpp).
  void initCommandTable() override;
  // The object lives as long as the process: starter wait threads may still be blocked in it
  // when the framework returns.
  bool outlivesMain() override { return true; }
  int config() override;
  int init_params() override;
  void set_sigs() override;
  int startThreads() override;
  void usage() override;

  const char* myName() override { return startdName; }
  const char* myDebugName() override { return "startd_debug"; }
  const char* myDCEName() override { return startdName_DCE; }
  const char* netprocessService() override { return StartdService; }
  int netprocessStreamPort() override;
  int netprocessDgramPort() override;
  const char* netprocessUnixPath() override;
  const char* netprocessUnixDgramPath() override;
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  // MAX_STARTD_LOG (bytes; the built-in 64000 when unset or not above 0) and
  // TRUNC_STARTD_LOG_ON_OPEN.
  long get_max_log_size() override;
  int get_trunc_on_open() override;
  const char* debugKeyword() override { return "STARTD"; }
  ConfigSet* allocateConfig() override;
  int transactionOrigin() override { return 4; }

  void handleSigterm() override;
  void handleSigint() override;
  void handleSigquit() override;
  void handleSighup() override;
  void check_orphan() override;
  // The central manager has been silent for seconds: beyond CM_TIMEOUT the local master hears
  // of it (CMtimeout), and decides whether another central manager takes over.
  void cmRecovery(string name, int seconds) override;
  // A gang matrix or a cancellation from the library's matrix transactions. Under the gang
  // scheduler each goes to the gang execution engine; without one each is logged, and the
  // matrices are kept (gangMatrices()) until cancelled or pushed out by newer ones.
  void newGangSchedulingMatrix(GangSchedulingMatrix* m) override;
  void cancelGangSchedulingMatrix(long id) override;
  // A matrix sent here could not be read (transaction number): under the gang scheduler the
  // next machine report asks the central manager for this machine's matrices again.
  void gangMatrixNotReceived(int number);
  // True from start-up, and again after a matrix was lost, until a matrix arrives: while it
  // holds, every machine report under the gang scheduler is followed by a matrix request
  // (108), so a startd that started after its set's matrix went out, or that lost one, is sent
  // its set's matrices.
  bool gangMatrixWanted() const { return gangMatrixWanted_.load(); }
  // The gang execution engine with a reference (give it back with rel_ref), or null when the
  // configuration in force does not name the gang scheduler.
  Gee* acquireGee() EXCLUDES(geeMu_);

  // ---- what the rest of the startd uses --------------------------------------------------
  StartdGangMatrices& gangMatrices() { return gangMatrices_; }
  StarterTable& starterTable() { return starterTable_; }
  // What the starter table needs of this daemon.
  StarterTable::Hooks starterTableHooks();
  bool shuttingDownStartd() const { return shutting_down.load(); }
  Semaphore& shutdownLock() RETURN_CAPABILITY(shutdown_lock) { return shutdown_lock; }
  const string& starterPath() const { return starter_path; }
  const string& terminatedDir() const { return terminated_dir; }
  const string& startdCoreDir() const { return startdCoreDir_; }
  const string& starterCoreDir() const { return starterCoreDir_; }
  const string& machineName() const { return machineName_; }
  // The START expression text of the run policy ("" = TRUE).
  string startExpression();
  // 1 when the START expression lets the step start; 0 (logged) when it is false or cannot
  // be evaluated.
  int jobMatch(StartdStep* step);
  const string& commDirectory() override;
  // Checkpointable steps are taken exactly when KRESTLINE_ENABLEMENT is true (the setting
  // the checkpoint command needs too); otherwise they are rejected with reason 20.
  bool checkpointSupported() const;

  // Removes "job_status.<id>" and "job_usage.<id>" from the terminated-steps directory. With
  // dropControl the removals run without thread control (freeing a file's blocks may wait
  // for the device); the caller then holds no mutex.
  void delete_status_files(const string& stepId, bool dropControl = false);
  // Marks the startd drained (the -d option and the I/O error path).
  void drainStartd();
  // A status file could not be made or written: the startd drains, and the first such error
  // until the startd is resumed mails the administrators the last lines of the log (the
  // startd's own, or starterPid's starter log).
  void handleIOerror(const char* caller, pid_t starterPid = -1);
  // The failed switch adapters and the switch table error path.
  SwitchFaults& switchFaults() { return switchFaults_; }
  void adapterFailure(QvSwitchAdapter* a) override { switchFaults_.adapterFailure(a); }
  void adapterRecovery(QvSwitchAdapter* a) override { switchFaults_.adapterRecovery(a); }
  // The start-up scan found the status file of a step that was active when the startd last
  // stopped: it is rebuilt in startThreads, once the listeners run (its starter may need to
  // reach this startd before it can answer the Ping).
  void deferRebuild(const string& path) { pendingRebuilds_.push_back(path); }
  // Rebuilds an ended step from its status file in "terminated" and re-sends its final
  // status (no usage): 1 sent; 0 not, and a file that does not rebuild is reported vacated
  // and loses both of the step's files. Found before the queues run (the start-up scan), the
  // file is kept for startThreads and 0 comes back.
  int reconstruct_terminated_step(const string& path);
  // Appends the starter's own logs ("<starter log>.<pid>.old", then "<starter log>.<pid>")
  // to the starter log and removes them.
  void clean_starter_log(pid_t pid);
  // Removes a directory tree as its owner (owner -1: the directory's own), in a child that
  // takes that identity; the startd itself never changes its effective uid.
  // later: the removal runs after the rename in a child the process manager reaps (the
  // program qvremovedir beside the starter, as root; remove_dir_later), for an ended step's
  // directory; otherwise it is done before the call returns (the start-up scan).
  void cleanup_dir(const string& path, int owner, bool later = false);
  // Starts the ordered shutdown on a thread of its own (SIGTERM, the orphan check, another
  // scheduler type at the central manager); returns at once.
  void sigShutdown();
  // Re-reads the configuration (SIGHUP): timers, prestarted starters, the machine report and
  // the adapter list follow it. Nothing once shutting down.
  void reconfig();
  // ---- adapter reconfiguration ------------------------------------------------------------
  // The adapter events ask for a reconfiguration when the machine's adapters changed
  // (set_reconfig_adapters); the next poll carries it out, but only while the configuration
  // lets adapters change under a running startd (DYNAMIC_ADAPTERS, read at every
  // configuration: set_dynamic_adapters or clear_dynamic_adapters). Until then the request
  // stays.
  void set_reconfig_adapters() override { reconfig_adapters.store(1); }
  int get_reconfig_adapters() override { return reconfig_adapters.load(); }
  void clear_reconfig_adapters() override { reconfig_adapters.store(0); }
  void set_dynamic_adapters() override { dynamic_adapters.store(1); }
  int get_dynamic_adapters() override { return dynamic_adapters.load(); }
  void clear_dynamic_adapters() override { dynamic_adapters.store(0); }
  // The poll's step: reconfigAdapters() when a reconfiguration is asked for and allowed.
  void checkReconfigAdapters();
  // A complete reconfiguration for changed adapters, under the configuration lock held
  // exclusive (the caller's shared hold is traded for it and given back). It is the SIGHUP
  // re-read except that the prestarted starters are left as they are.
  void reconfigAdapters();
  // True while reconfigAdapters() runs its re-read.
  bool dynamicReconfiguring() const { return dynamicReconfig_.load(); }
  // Mails the administrators that the prolog or epilog (kind "job_prolog" or "job_epilog") at
  // path cannot be run and the startd is drained.
  void PrologErrorMail(const char* kind, const string& path);
  // Queues the adapter list (120) with the scheduler check to the collector.
  void sendAdapters();
  // The ordered shutdown: the starters get SIGTERM and up to 60 s to report their vacated
  // steps, the collector gets the shutdown notice (27), the prestarted starters go, the
  // timers stop, every queued step report gets one attempt (10 s at most in all), then the
  // startd exits with status 0. Returns at once when a shutdown is already under way.
  void orderedShutdown();
  // Sets every timer's period to 0 and waits until none is running its action.
  void cancelAllTimers();
  // Removes the step from this machine on a thread of its own (the schedd does not know it).
  void removeJob(const string& stepId);
  // Counts a final status delivered to the schedd, by its status code.
  void incrJobCount(int code);
  int jobCount(int code);

  // ---- CPU scaling by the machine factor ---------------------------------------------------
  // v times factor, truncated toward zero and capped at 2147483647; v itself when negative or
  // exactly 2147483647.
  static int limitsUnFactor(int v, double factor);
  // Scales seconds and microseconds apart, then carries every whole second out of the
  // microseconds. Null: nothing.
  static void cpuscaleTimeval(struct timeval* tv, double factor);
  // User time, then system time, of a usage block (microsecond counts).
  static void cpuscaleRusage(rusage64* ru, double factor);
  double machineFactor() const { return machine_factor; }
  // Runs one poll at once, reporting the machine when report is set.
  void wakePoll(bool report);

  // The periods in force (tests read them from the log; kept for the poll).
  int pollsPerUpdate() const { return polls_per_update.load(); }

  // For testing: runs one poll on the calling thread.
  void TEST_poll() { updateContext(); }
  // For testing: the polls the poll timer's thread has run.
  int64_t TEST_timerPolls() const;
  // For testing: marks the startd as shutting down without running the shutdown.
  void TEST_setShuttingDown(bool on) { shutting_down.store(on); }
  // For testing: this machine's name as the configuration would give it.
  void TEST_setMachineName(const string& name) { machineName_ = name; }
  // For testing: the terminated-steps directory that config() would make.
  void TEST_setTerminatedDir(const string& dir) { terminated_dir = dir; }

 private:
  // Under SCHEDULER_TYPE = GANG with GANG_MAX_MPL above 1 (at start-up and at every
  // reconfiguration) the engine is made, or given the new GANG_TIME_SLICE; otherwise it is let go.
  void configureGee(ConfigSet* set) EXCLUDES(geeMu_);
  // The configuration in force names the gang scheduler.
  static bool gangScheduling();
  StartdGangMatrices gangMatrices_;
  std::atomic<bool> gangMatrixWanted_{true};
  Mutex geeMu_;
  Gee* gee_ GUARDED_BY(geeMu_) = nullptr;  // one reference
  class ContextTimer;
  class AcctTimer;
  class LimitTimer;
  class TerminatedJobTimer;

  void init_wakeup_timers();
  void updateContext();

  StarterTable starterTable_;
  SwitchFaults switchFaults_;
  // The subscription to the cluster suite's adapter events (tried every poll; without a
  // dynamic machine, which this configuration never has, nothing starts).
  AdapterEvents adapterEvents_;
  string starter_path;
  string terminated_dir;
  string startdCoreDir_, starterCoreDir_;
  string machineName_;
  string unix_stream_path, unix_dgram_path;
  std::atomic<int> polls_per_update{24};
  std::atomic<int> poll_count{0};
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> startDrained_{false};
  // Held around the shutting-down decision, the timer changes and each starter spawn, so no
  // starter starts and no timer is set again once the shutdown began; the shutdown gives it
  // up while it waits for the starters to end.
  Semaphore shutdown_lock{1, 0};
  std::unique_ptr<ContextTimer> context_timer;
  std::unique_ptr<AcctTimer> acct_timer;
  std::unique_ptr<LimitTimer> limit_timer;
  std::unique_ptr<TerminatedJobTimer> terminated_job_timer;
  std::atomic<bool> ioErrorReported_{false};
  string commOption_;                      // -c
  std::vector<string> pendingRebuilds_;    // main thread only, during start-up
  std::vector<string> pendingTerminated_;  // main thread only, during start-up
  std::atomic<bool> threadsStarted_{false};
  std::atomic<bool> reconfiguring_{false};
  std::atomic<int> reconfig_adapters{0};
  std::atomic<int> dynamic_adapters{0};
  std::atomic<bool> dynamicReconfig_{false};
  double machine_factor = 1.0;
  Mutex count_lock;
  int job_counts[32] GUARDED_BY(count_lock) = {};
};

#endif

// StarterTable: the steps active on this machine and what concerns all of them at once:
// admission bookkeeping (starters in use, run-class counts, job keys), the global Drain,
// Flush and Suspend state, lookups by step id or starter pid, reaping, and the pool of
// prestarted starters with its monitor thread.
//
// The table holds one reference on each listed step (Step::get_ref, which counts on the
// job); every getEntry() returns the step with one more reference that the caller releases.
//
// What the table needs of the startd (the poll wake-up, the job match, the settings it reads,
// the starter log clean-up and the spawning of prestarted starters) comes through the hooks,
// so the table is tested without a daemon.
//
// Thread safety: thread-safe. Lock order: the table lock, then a step lock. The prestarter
// lock and the run-policy lock are each taken alone: no other lock of the table is held with
// either. No starter is forked under any of the table's locks (a fork copies the process
// with the lock held and lasts as long as the exec takes); the monitor thread, the only one
// that spawns prestarted starters, files each after its fork.
#ifndef QV_STARTD_STARTERTABLE_H
#define QV_STARTD_STARTERTABLE_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "startd/PrestarterSignal.h"
#include "startd/StartdCpuAffinity.h"

class ExprContext;
class ProcessTable;
class QvRunpolicy;
class StartdStep;
class Identity;
class QvStream;
class StarterProcess;
struct CkptQueues;
struct rusage64;

class StarterTable {
 public:
  enum GlobalState { FLUSH = 0x100, DRAIN = 0x200, SUSPEND = 0x400, SWTBL_DRAIN = 0x2000 };

  // What the table asks of the startd. Each may be left empty: the table then does without
  // (no wake-up, no job match refusal, no log clean-up, no prestarted starter).
  struct Hooks {
    // Wakes the poll; report true makes the next poll report the machine.
    std::function<void(bool report)> wakePoll;
    // Whether the startd can checkpoint steps on this platform.
    std::function<bool()> checkpointSupported;
    // Whether the machine matches the step's requirements (logged when not).
    std::function<bool(StartdStep*)> jobMatch;
    // The execute directory a rebuilt step's files are under.
    std::function<string()> executeDirectory;
    // Whether the startd is shutting down (the prestarter monitor then ends).
    std::function<bool()> shuttingDown;
    // Removes the log a starter of that pid left.
    std::function<void(pid_t)> cleanStarterLog;
    // A new prestarted starter, spawned (the caller owns it), or null when none could be.
    std::function<StarterProcess*()> spawnStarter;
    // The startd's accounting flags (QvNetProcess::ACCT_JOBS ...).
    std::function<int()> accountingFlags;
    // Scales a starter's sampled usage by the machine's speed factor.
    std::function<void(rusage64&)> scaleUsage;
    // The startd was resumed: its error reports may be sent again.
    std::function<void()> resumed;
    // A step's starter was started, or a step rebuilt at start-up is still run by its
    // starter (the step lock is not held).
    std::function<void(StartdStep*)> jobStarted;
  };

  StarterTable();
  ~StarterTable();
  StarterTable(const StarterTable&) = delete;
  StarterTable& operator=(const StarterTable&) = delete;

  // Set before the table is used (the startd does it at construction).
  void setHooks(const Hooks& h) { hooks_ = h; }

  // The table lock, for the admission decision of StartdStep.
  Mutex& lock() RETURN_CAPABILITY(mu_) { return mu_; }
  // A listed step of this id (no reference taken), or null. Needs lock().
  StartdStep* findLocked(const string& id) REQUIRES(mu_);

  // 1 admitted; -2 rejected (duplicate job key: reason 14).
  int addEntry(StartdStep* step);
  void removeEntry(StartdStep* step);
  // Under the backfill scheduler, a step entering (leaving) Preempted gives back (takes
  // again) its initiators from the starters in use and its class's count, and the machine is
  // reported at once; other schedulers keep a suspended step's starters counted.
  void preemptEntry(StartdStep* step);
  void unpreemptEntry(StartdStep* step);
  // 0 started, else the reason the step was rejected with.
  int start_job_request(StartdStep* step);
  int startdStateOk();
  int jobStarts(StartdStep* step);
  StartdStep* getEntry(const string& id);
  StartdStep* getEntry(pid_t starterPid);
  // Hands the connection under stream (76 PassOpenSocket, 130 SpawnParallelTaskManager) to
  // the starter of step id when id names a listed step whose starter id may reach
  // (StartdStep::passSocketAllowed): 0. Otherwise logged, the rest of the record skipped and
  // -8 answered in its own record: -8.
  int pass_open_socket(QvStream& stream, const string& id, int order, const Identity* peer);
  int size();

  void drain(int type);
  // 47: no new steps; every listed step is checkpointed and vacated (SIGUSR2).
  void flush();
  // 48: no new steps; every step with a starter is stopped (SIGUSR1).
  void suspend();
  // 46: clears the global state; suspended steps continue (SIGCONT).
  void resume();
  // The failed adapters have recovered: a startd drained only because of a switch table
  // error (global state exactly DRAIN | SWTBL_DRAIN) is resumed.
  void resumeStartdOnAdapterRecovery();
  int globalState();
  // A starter ended: its step's reaper, or the prestarted pool's bookkeeping. False, with
  // nothing done, when neither knows the pid while handingOver() says the starter is still
  // being handed to a step that has not recorded its pid yet: the caller waits for the
  // hand-over and asks again.
  bool reaper(pid_t pid, int waitStatus, const std::function<bool()>& handingOver = nullptr);
  // The per-poll policy: each step's KILL, VACATE, SUSPEND and CONTINUE expressions against
  // the machine record (machine may be null), then the kills and flushes they made pending.
  // hold(true)/hold(false) take and release the machine record's lock around the evaluations
  // only, so the orders they cause run without it.
  void evaluate_situation(ExprContext* machine, const std::function<void(bool)>& hold);
  // A status decoded for step (statusLock held by the caller).
  void receive_status(StartdStep* step);
  // how 1 removes the step (SIGINT to its starter), 0 kills it (SIGQUIT).
  void terminate_job(int how, const string& id);
  void vacate_order(StartdStep* step);
  // Sends sig to the starter of every listed step that has one.
  void kill_starters(int sig);

  // ---- sweeps over every step -----------------------------------------------------------------
  // Re-reads /proc and samples each starter's usage into its step (kind and event recorded
  // when event is not empty). 0, or -1 when /proc could not be walked (logged).
  int calc_job_usage(int kind, const char* event);
  // 61: with steps listed and job accounting on, the usage sweep under event's name.
  void job_usage(int kind, const char* event);
  // The accounting event name for one step (preempt_start, preempt_end): with job
  // accounting on, a fresh usage sample of that step carries it (kind 1); otherwise it is
  // recorded with the last sample. Takes the step lock.
  void recordAcctingEvent(StartdStep* step, const char* name);
  // 1 when some step has a task CPU limit in force.
  int jobLimits();
  // The limit timer: samples usage, then fires each reached task CPU limit once.
  void job_limit_check();
  // The accounting timer: an AcctUpdate (60) for each step with a starter.
  void send_acct_totals();
  // 50: re-sends the status of every step that is READY (its starter is waiting for it).
  void verifySteps();
  // Logs the table: a heading, then one line per listed step with its starter's pid, the
  // job's submitting machine, its owner, the step's state and flag words, its id and the
  // time of its last state change.
  void display_table();
  // The job keys of the listed steps that are not preempted.
  std::vector<int> jobKeys();
  // Appends the current steps' counts: running, pending, suspended, all with a starter.
  void setCurrentJobCounts(std::vector<int>& counts);
  // The process table the sweeps read (tests point it at fixtures).
  ProcessTable& processTable() { return *procs_; }

  // ---- shutdown ------------------------------------------------------------------------------
  // Listed steps whose starter runs (the shutdown waits for them; idle prestarted starters do
  // not count).
  int activeStarters();
  // Waits, at most seconds on the installed clock, until no listed step has a starter, and
  // logs the outcome. Called with shutdownLock held; it is released for the wait.
  void active_starters_wait(int seconds, Semaphore& shutdownLock) REQUIRES(shutdownLock) EXCLUDES(mu_);
  // Sends SIGTERM to every idle prestarted starter and stops their monitor.
  void cleanPrestarters();
  // A listed step lost its starter without leaving the table: the shutdown wait looks again.
  void starterGone();

  // The checkpoint time queues (StartdCkptTimers.h).
  CkptQueues& ckptQueues() { return *ckptQueues_; }

  // For testing: lists step (with a reference of the table's own) without admitting it.
  void TEST_insert(StartdStep* step);
  // ---- rebuilding after a restart ------------------------------------------------------------
  // Rebuilds the step of the status file at path and lists it; its starter is pinged and the
  // step goes on with it, or ends as its file and the starter's death leave it.
  void reconstruct_step(const string& path);
  // The step its living starter sent (88) after the status file did not rebuild: initialised
  // on the existing status file, listed and its status sent. 1 listed, else 0.
  int insertStep(StartdStep* step);
  // A step that could not be rebuilt nor fetched: listed and ended as a failed recovery.
  void insertReconStep(StartdStep* step);
  // Gives every rebuilt step whose starter is gone to reaper (those starters are not this
  // startd's children, so no wait thread sees them end).
  void checkAdoptedStarters();

  // Every listed step, each with one reference the caller releases.
  std::vector<StartdStep*> referencedSteps();

  // ---- run policy ------------------------------------------------------------------------
  // The machine's run policy in force (referenced; null when none). Changed under policyLock.
  void setRunpolicy(QvRunpolicy* p) EXCLUDES(policyMu_);
  int startersInUse() EXCLUDES(policyMu_);
  // The prestarted count after the configuration's corrections.
  void setPrestartedStarters(int n) { prestartedStarters_.store(n); }

  // ---- CPU affinity ------------------------------------------------------------------------
  // The machine's CPU table: admission reserves a CPU (reason 25 when none is free), the
  // start binds the starter, rejection, removal and the reaper give it back. Idle unless its
  // mode is "PHYSICAL" or "LOGICAL".
  StartdLinuxCpuAffinity& cpuAffinity() { return *cpuAffinity_; }
  // For testing: a table on a fake topology.
  void TEST_setCpuAffinity(std::unique_ptr<StartdLinuxCpuAffinity> a) { cpuAffinity_ = std::move(a); }

  // ---- prestarted starters ---------------------------------------------------------------
  int startPrestartersThread();
  void post(int code) { signal_.post(code); }
  // The code posted and not yet taken by the monitor thread (PrestarterSignal::NONE: none).
  int postedCode() const { return signal_.pending(); }
  StarterProcess* getAvailableStarterProcess() EXCLUDES(preMu_);
  void makeAvailable(pid_t pid) EXCLUDES(preMu_);
  int removeStarterProcess(pid_t pid) EXCLUDES(preMu_);
  // Stops the monitor thread (tests and exit); idle starters are left alone.
  void stopPrestarters();
  int spawnedCount() EXCLUDES(preMu_);

 private:
  // preemptEntry (sign -1) and unpreemptEntry (sign 1).
  void adjustPreempted(StartdStep* step, int sign) EXCLUDES(policyMu_);
  static void preStartersMain(void* self);
  void monitorPrestarters() EXCLUDES(preMu_);
  // Brings the pool to its target: the global state and the run policy are read first, each
  // under its own lock, then the excess is killed under the prestarter lock, and the missing
  // starters are spawned with no lock held, each filed under the prestarter lock after its
  // fork.
  void updatePrestarters(int code) EXCLUDES(preMu_, mu_, policyMu_);
  void killAll(int sig) REQUIRES(preMu_);
  int duplicateJobKey(int key) REQUIRES(mu_);
  // Wakes the shutdown's wait on changed_.
  void notifyChanged() EXCLUDES(mu_);
  // hooks_.wakePoll when set.
  void wakePoll(bool report);
  // Whether job accounting is on (ACCT_JOBS in the accounting flags).
  bool jobAccounting() const;

  Hooks hooks_;
  std::unique_ptr<StartdLinuxCpuAffinity> cpuAffinity_ = std::make_unique<StartdLinuxCpuAffinity>();

  std::unique_ptr<ProcessTable> procs_;  // its own lock(); taken before mu_
  std::unique_ptr<CkptQueues> ckptQueues_;
  Mutex mu_;
  // The shutdown's wait: changed_ (a step left the list or lost its starter) is waited on
  // under waitMu_, on the installed clock, whose waits take a std::mutex; the test reads the
  // table under mu_, taken after waitMu_. Notifiers take waitMu_ after mu_ is released.
  std::mutex waitMu_;
  std::condition_variable changed_;
  std::vector<StartdStep*> steps_ GUARDED_BY(mu_);
  int globalState_ GUARDED_BY(mu_) = 0;

  Mutex policyMu_;
  QvRunpolicy* policy_ GUARDED_BY(policyMu_) = nullptr;
  std::atomic<int> prestartedStarters_{0};

  Mutex preMu_;
  std::vector<StarterProcess*> spawned_ GUARDED_BY(preMu_);
  std::vector<StarterProcess*> available_ GUARDED_BY(preMu_);
  PrestarterSignal signal_;
  std::atomic<bool> monitorRunning_{false};
  // monitorDone_ is under doneMu_ (std types: only stopPrestarters waits on it, untimed).
  std::mutex doneMu_;
  std::condition_variable doneCv_;
  bool monitorDone_ = true;
};

#endif

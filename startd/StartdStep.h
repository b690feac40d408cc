// StartdStep: the startd's record of one step that runs, or is about to run, here. It is the
// library's Step (the startd registers createStartdStep as the step factory, so every step
// decoded in the startd is one) plus what only the executing machine knows: the starter's
// pid, the startd's state word for the step, the CPU limits multiplied out by the initiators,
// the step's status file and who dispatched it.
//
// Lifetime: the step lives by its job's reference count; the starter table and every lookup
// hold a reference (Step::get_ref / rel_ref).
//
// Thread safety: needs external locking. Fields change under the step lock (Step::writeLock);
// machineStatus is processed under statusLock; admission runs under the starter table's lock.
// Lock order: statusLock, then the step lock; a status goes out with the step lock given up.
#ifndef QV_STARTD_STARTDSTEP_H
#define QV_STARTD_STARTDSTEP_H

#include <atomic>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>

#include "lib/string.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/model/Limits.h"
#include "qvapi/model/Usage.h"
#include "qvapi/model/Step.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/base/Mutex.h"
#include "startd/ProcessTable.h"

class Context;
class ExprContext;
class Machine;
class MachineQueue;

class Identity;
class QvStream;
class UnixSocket;

struct WallClockWatch;

class StartdStep : public Step {
 public:
  // Values of state (set only by change_state, except the initial 1).
  enum State {
    ACCEPTED = 0x1,
    RUNNING = 0x2,
    KILLING = 0x4,
    VACATING = 0x8,
    SUSPENDED = 0x10,
    RECOVERY = 0x80,
    PENDING = 0x800,
    COMPLETED = 0x1000,
    ENDING = 0x4000,
  };
  // Bits of flags.
  enum FlagBits {
    STARTER_STARTED = 0x4,
    USAGE_SAVED = 0x100,
    PENDING_KILL = 0x800,
    PENDING_FLUSH = 0x1000,
    DELIVERED = 0x2000,
    RECOVERY_STARTER = 0x4000,
    REBUILT_ENDED = 0x8000,
  };

  explicit StartdStep(int initialFlags = 0);
  ~StartdStep() override;
  static Context* createStartdStep();

  // 0 ready; 1 this machine is not among the step's machines (logged).
  int initialize();
  // The JobStart decision, under the starter table's lock: 1 accepted (status file made and
  // written), 2 ignored (same step and dispatch time active or ended here), -1 refused (active
  // with another dispatch time), 0 the status file could not be made or written.
  int accept_start_job_request();
  // Starts (or takes) a starter for the step: its pid, 0 on failure. Called under the step lock.
  int start_job();
  void rejectJob(int reason, const string& text);
  // The starter's socket for passed connections (COMM/.<starterPid>_pos_sun), connected;
  // null (logged) when the starter cannot be reached.
  UnixSocket* contact_starter();
  // Hands the connection under stream to the step's starter with order (76 or 130): the order
  // word, then the descriptor. The stream no longer holds the connection afterwards; every
  // failure is logged and the startd's copy is closed.
  void pass_open_socket(QvStream& stream, int order);
  // Whether the MUNGE identity id may have a connection passed to this step's starter: the
  // step's owner, root or the administrative account, and over TCP only from one of the
  // step's machines. Logs a refusal naming the identity.
  bool passSocketAllowed(const Identity* id, const char* order) const;
  void doRejectJob(int reason, const string& text);
  static int64_t limitsFactor(int64_t limit, int initiators);
  // The text of a reject reason ("" for a reason without one).
  static string rejectText(int reason);

  void delete_files();
  // Whether the step's status here is no longer active.
  bool isTerminated() const;
  // A status file of this step in "terminated" carries the same dispatch time.
  bool alreadyTerminated() const;
  void change_state(int newState);
  // Writes the admission records of the status file: 0 written, 2 a save failed.
  int saveToFile();
  // saveToFile and the status record's first state (PENDING) as one group of the status
  // file; 0 written, 2 not.
  int saveAdmission();
  // Sends the step's status to its schedd (or the purge tool), unless it went back from
  // RUNNING to READY. Called with statusLock held and the step lock free.
  void processStatus() REQUIRES(statusLock);
  // The same without the RUNNING-to-READY test: for a terminated step also the final usage
  // (60) and the step's removal from the starter table.
  void processStatusAlways();
  int isPrimaryNode();

  // ---- status from the starter and the step's end -----------------------------------------
  // A status decoded from the starter: acts on it and forwards it. statusLock held, the step
  // lock free.
  void receive_status() REQUIRES(statusLock);
  // The state word for a status code. Step lock held.
  void handle_state_change(int code);
  // The starter ended (wait status). Takes statusLock and the step lock itself.
  void reaper(int waitStatus) EXCLUDES(statusLock);
  // The end of the step here: the final status goes out. statusLock held, step lock free.
  void step_dies() REQUIRES(statusLock);
  // A starter that died before its final report: READY and before become REJECTED, running
  // VACATED, each with the abnormal-end message. Step lock held.
  void validateStatus();
  // Leaves the machine: the run directory goes (as its owner), the starter's log is merged
  // and the files move into "terminated". Called once, by the starter table.
  void finish();
  void move_files();
  void cleanup_dir();
  // Sends SIGKILL to each process group the starter recorded (list record 108) that still
  // holds a process of the step's user: a dead starter's tasks must not outlive the step.
  void killRecordedGroups();

  // ---- rebuilding after a startd restart ---------------------------------------------------------
  // Reads the status and admission records back (a missing record 6 or 19 to 22 counts as
  // 0): 0, or the result of the first record that could not be read.
  int restoreFromFile();
  // Rebuilds this new step, with a job of its own, from the status file at path: 1 rebuilt, 0
  // not. On 1 the caller holds one reference on the step (released with rel_ref).
  int reconstruct(const string& path, const string& executeDir);
  // Pings the rebuilt step's starter and waits for the outcome (pingAnswered / pingFailed).
  void queueDeferredStatus();
  void pingAnswered() EXCLUDES(statusLock);
  void pingFailed() EXCLUDES(statusLock);
  // Replaces a starter that died before the step ended. statusLock and the step lock held
  // (the step lock is released while the step's status goes out).
  void recover_starter() REQUIRES(statusLock);
  // A step whose status file could not be rebuilt: vacated with record 101 and reported, after
  // the task groups its starter recorded are killed (killRecordedGroups).
  void failedRecovery() EXCLUDES(statusLock);
  // The job and starter usage blocks (records 2 and 3) of the status file into the status.
  void restoreUsageFromFile();
  // A rebuilt step's starter is not this startd's child, so no wait thread sees it end: true
  // when it is gone (no process of that pid, or one that is not a starter).
  bool adoptedStarterGone();
  void clearAdopted() { adoptedStarter_ = false; }
  // The step's starter (starterPid) was found alive, not started here: it is watched by the
  // poll instead of a wait thread. Step lock held.
  void adoptStarter() {
    if (starterPid_ > 0) {
      adoptedStarter_ = true;
      flags_ |= STARTER_STARTED;
    }
  }
  // Asks the starter for the whole step (88) and waits until the attempt has ended.
  void fetchJob();
  // Asks the step's schedd for its job (115; the purge tool's port when one is set) and waits
  // until the attempt has ended. An unknown schedd machine rejects the step and moves its
  // files to the terminated steps.
  void fetchJobSchedd();

  // ---- usage, limits and accounting -------------------------------------------------------
  // Samples the starter's own usage and that of every process below it (the job) from the
  // table's snapshot into the step's usage record, with event (kind, name) when name is not
  // empty. Nothing once the final usage is saved (flag USAGE_SAVED) or when the starter is not
  // in the snapshot (the old sample stays). Step lock held.
  void calc_job_usage(ProcessTable& table, int kind, const char* event) REQUIRES(table.lock());
  // 1 when a task CPU limit is in force, else 0.
  int jobLimits() const;
  // Fires each task CPU limit the job's CPU has reached, once per step. Step lock held.
  int job_limit_check();
  // The periodic AcctUpdate (60) with the sampled usage; the usage file is rewritten. Nothing
  // for an ended step or one whose status goes to a purge tool. Step lock held.
  void send_acct_totals();
  // Adds the accounting event (kind, name) with the last sampled usage to the usage record.
  // Step lock held.
  void recordEvent(int kind, const char* name);
  // The final accounting event, named after the final status code. Step lock held.
  void last_acct_event();
  // The sampled record (step lock held to read it).
  const DispatchUsage& sampledUsage() const { return usage_; }
  bool usageMark() const { return usageMark_; }
  void setUsageMark(bool on) { usageMark_ = on; }

  // ---- wall-clock limits ------------------------------------------------------------------
  // On the primary node only, which for a step that is not parallel is its one machine
  // (elsewhere each does nothing and answers 0). One timer per set
  // limit, armed at admission and watched by a thread of its own (waitForWallClock) that
  // reports an expiry to the central manager (StepLimit 90: 2 hard, 3 soft) and waits again;
  // the destructor ends the threads. Step lock held for all four.
  void setupWallClock();
  // Resumes the suspended timers: what is left of the hard limit in seconds when that timer
  // was resumed, else of the soft one, else 0.
  int monitorWallClock();
  // Suspends the running timers: the seconds used as the hard timer counts them, else as the
  // soft one does, else 0.
  int ignoreWallClock();
  // Adds seconds to the hard limit (hard != 0) and the soft one (soft != 0), and prolongs each
  // timer that has not yet run out. A limit that is not set stays unset.
  void adjustWallClock(int64_t seconds, int hard, int soft);
  // For testing: the wall-clock watches made (0 to 2), and the milliseconds left on the timer
  // of kind 2 (hard) or 3 (soft), -1 without one.
  int TEST_wallClockWatches() const;
  int64_t TEST_wallClockRemainingMs(int kind) const;
  // For testing: where the wall-clock threads' reports go instead of the central manager
  // (null: back to the central manager).
  static void TEST_setStepLimitSink(std::function<void(const string& stepId, int kind)> sink);
  // For testing: the step id initialize() would take.
  void TEST_setStepId(const string& id) { id_ = id; }
  // For testing: the primary-node answer without a node list.
  void TEST_setPrimaryNode(int primary) { primaryNode_ = primary; }

  // ---- checkpoint timers (StartdCkptTimers.h) -----------------------------------------------
  // On the primary node only, under the step lock. The interval: the first is the minimum,
  // each later one twice the last, and one out of the bounds is the maximum; it is filed only
  // for a step checkpointed at intervals by the product. stopCkptInterval keeps the value, so
  // the next start doubles it.
  void startCkptInterval();
  void stopCkptInterval();
  // The time limits of a running checkpoint, from ckptLimit: the hard one always, the soft one
  // only below the hard one. Suspend keeps what is left; resume files it again (a stopped
  // timer starts afresh from the full limits); stop takes the step out and gives ckptLimit
  // back the step's own limits.
  void startCkptTimers();
  void suspendCkptTimers();
  void resumeCkptTimers();
  void stopCkptTimers();
  // Takes the step out of all three queues (the step has ended here).
  void dropCkptTimers();

  // Seconds: the current interval and the due times (0: not filed) and what a suspension left.
  int ckptInterval = 0;
  int ckptIntervalDue = 0;
  int hardCkptDue = 0;
  int hardCkptLeft = 0;
  int softCkptDue = 0;
  int softCkptLeft = 0;
  // The limits of the checkpoint in progress: the step's own, or what its order asked for.
  QvLimit ckptLimit{QvLimit::CKPT_TIME};
  // The end of the last checkpoint as the status file keeps it (records 21 and 22).
  int ckptEndTime = 0;
  int ckptEndCode = 0;

  // ---- orders ------------------------------------------------------------------------------
  // ok 1 removes (SIGINT), 0 kills (SIGQUIT); without a starter the step is rejected (7).
  void kill_job(int ok);
  // signal SIGTSTP (vacate) or SIGUSR2 (checkpoint and vacate).
  void vacate_order(int signal);
  void ckpt_and_vacate_order();
  void suspend_order();
  void resume_order();
  // Signals the starter (the startd runs as root; no identity change is needed).
  void kill_starter(int signal);
  // 1 skipped or failed, 0 sent (or remembered until READY).
  int preempt();
  int unpreempt();
  // ---- gang time slices (step lock held) ---------------------------------------------------
  // The step leaves (enters) its time slice. Nothing is stopped on this platform: a stop
  // suspends the wall-clock watch and marks the step stopped, a resume undoes both. stop: 0
  // done or already stopped; 3 the step is being killed or vacated (the stop is kept pending).
  // resume: 3 terminated, else 0. The signal is not used.
  int stop(int signal);
  int resume();
  // Marks the step stopped. The mark is kept in the status file (kStoppedRecord), so a
  // restarted startd takes the step back stopped: its wall clock stays paused until resumed.
  void update_stop() { setStopped(1); }
  // The status file record holding whether the step is stopped (int 0 or 1; absent: 0).
  static constexpr int kStoppedRecord = 26;
  // Logs what a stop or resume result means for the step.
  static void explainStopResumeRC(int rc, const string& stepId);
  int stopResult() const { return stopResult_; }
  int resumeResult() const { return resumeResult_; }
  // The administrators' mails (QORVA_ADMIN) about a step that could not be swapped out
  // (stopErrorMail, by the last stop's result) or in (resumeErrorMail, by the last resume's)
  // for a context switch: the step and this machine, what failed, then the last lines of the
  // startd's log (ADMIN_MAIL_LOG_LINES, 20 when not above 0). Sent through the configured
  // mail program. Nothing calls them on this platform, where a stop or resume cannot fail so.
  void stopErrorMail();
  void resumeErrorMail();
  int stopPending() const { return stopPending_; }
  // 1 once the gang execution engine took the step.
  int gangRecorded() const { return gangRecorded_; }
  void setGangRecorded() { gangRecorded_ = 1; }
  // Tells the starter a limit was exceeded (78); type 2 hard wall clock, otherwise soft.
  void redline_cpu(int type, const string& label, int64_t value, const QvLimit& limit);
  // The policy expressions for this step: 1 when a kill or flush is now pending. An
  // expression that cannot be evaluated is logged and counts as false. Step lock held.
  // machine lets the expressions read the machine record (may be null).
  int evaluate_situation(const string& killExpr, const string& vacateExpr, const string& suspendExpr,
                         const string& continueExpr, ExprContext* machine);

  // The step's starter queue (its Unix socket), made on first use; null without a starter.
  MachineQueue* unixStreamQueue();
  // Takes the starter queue away (the step has ended).
  void dropStarterQueue();
  void setFlag(int bits) { flags_ |= bits; }
  void clearFlag(int bits) { flags_ &= ~bits; }
  int stateTimer() const { return stateTimer_; }
  int purgePort() const { return purgePort_; }
  const string& purgeHost() const { return purgeHost_; }
  int pendingPreempt() const { return pendingPreempt_; }
  // 1 while the step is stopped (preempted, or a gang time slice's stop), else 0.
  int stopped() const { return stopped_; }
  const Rusage& jobUsage() const { return jobUsage_; }

  // For testing: the owner's uid that initialize() takes from the job's credential.
  void TEST_setUserId(int uid) { userId_ = uid; }
  // For testing: the step's status on this machine (the caller keeps it alive).
  void TEST_setMachineStatus(Status* st) { machineStatus_ = st; }
  // For testing: the results a stop and a resume on a platform that manages adapter windows
  // or process states could leave.
  void TEST_setStopResumeResults(int stop, int resume) {
    stopResult_ = stop;
    resumeResult_ = resume;
  }
  // For testing: a step that has a starter without starting one.
  void TEST_setStarterPid(pid_t pid) { starterPid_ = pid; }
  // For testing: the run class and initiator count initialize() would take from the step.
  void TEST_setClass(const string& name, int initiators) {
    className_ = name;
    initiators_ = initiators;
  }
  // For testing: the task CPU limits the admission would set.
  void TEST_setCpuLimits(int64_t hard, int64_t soft) {
    cpuHardLimit_ = hard;
    cpuSoftLimit_ = soft;
  }
  // Step lock held.
  void setStarterPid(pid_t pid) { starterPid_ = pid; }

  const string& stepId() const { return id_; }
  pid_t starterPid() const { return starterPid_; }
  int stateWord() const { return state_; }
  int flagsWord() const { return flags_.load(); }
  const string& className() const { return className_; }
  int initiators() const { return initiators_; }
  int userId() const { return userId_; }
  int64_t cpuHardLimit() const { return cpuHardLimit_; }
  int64_t cpuSoftLimit() const { return cpuSoftLimit_; }
  Status* machineStatusEntry() const { return machineStatus_; }
  StatusFileStore* statusFile() const { return statusFile_.get(); }
  // The machine that sent the JobStart (the step's host part for a rebuilt one).
  const string& dispatcher() const { return dispatcher_; }
  void setDispatcher(const string& m) { dispatcher_ = m; }
  void setPurge(const string& host, int port) {
    purgeHost_ = host;
    purgePort_ = port;
  }

  Semaphore statusLock{1, 0};

 private:
  string id_;
  std::atomic<pid_t> starterPid_{0};  // read by the starter table without the step lock
  int state_ = ACCEPTED;
  // Set and cleared under the step lock by the policy timer, read and set by the reaper and the
  // status threads under the status lock only: every change is one atomic operation.
  std::atomic<int> flags_;
  string className_;
  int stateTimer_ = 0;
  int64_t cpuHardLimit_ = -1;
  int64_t cpuSoftLimit_ = -1;
  int startTime_ = 0;
  int userId_ = -1;
  string userName_;
  Status* machineStatus_ = nullptr;  // the step's list owns it
  std::unique_ptr<StatusFileStore> statusFile_;
  int initiators_ = 0;
  int primaryNode_ = -1;
  string purgeHost_;
  int purgePort_ = -1;
  string dispatcher_;
  Mutex queueMu_;
  MachineQueue* starterQueue_ GUARDED_BY(queueMu_) = nullptr;  // one reference
  int pendingPreempt_ = 0;
  int stopPending_ = 0;
  int stopped_ = 0;
  // Sets stopped_ and, when it changes, saves it in the status file.
  void setStopped(int on);
  int stopResult_ = 0;
  int resumeResult_ = 0;
  int gangRecorded_ = 0;
  int runningReports_ = 0;
  bool finished_ = false;
  // The starter was found at a rebuild, not started here (read by signal senders without
  // the step lock).
  std::atomic<bool> adoptedStarter_{false};
  // A rebuilt step whose file names a checkpoint: its state goes to the schedd once, with the
  // first status the new startd sends.
  bool ckptResend_ = false;
  // That one update (93): a start while the checkpoint is in progress, else its end.
  void resendCkptState(Machine* schedd);
  Rusage jobUsage_;
  Rusage starterUsage_;
  DispatchUsage usage_;     // the sampled usage of the starter and of the job, and its events
  bool usageMark_ = false;  // sampled in the current sweep
  // The wall-clock watches; each is shared with the thread that waits on it, which frees it.
  std::shared_ptr<WallClockWatch> softClock_;
  std::shared_ptr<WallClockWatch> hardClock_;
  // stopErrorMail (out) and resumeErrorMail.
  void swapErrorMail(bool out);
  // Tells the watches' threads to end (the destructor).
  void endWallClock();
  // Whether this machine keeps the step's wall-clock timers: its primary node, or the one
  // machine of a step that is not parallel.
  bool keepsWallClock();
};

// The step's task count on this machine: the tasks its nodes' usages of machine hold (a
// blocking or task-geometry step's share there); without such a usage the initiators of its
// nodes (at least 1).
int stepInitiatorCount(Step& s, const string& machine = string());

// "job_status.<id>" and "job_usage.<id>" in dir.
string statusFilePath(const string& dir, const string& stepId);
string usageFilePath(const string& dir, const string& stepId);

#endif

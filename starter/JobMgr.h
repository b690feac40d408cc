// JobMgr: the step run sequence every step manager shares (SerialMgr for serial steps,
// ParallelMgr for parallel ones and every recovery); the managers differ in the virtual
// operations below. It carries a step through its life on this machine — the administrator's
// prolog, the user's credentials, the user environment prolog, the file-access check, the
// master task as the user, the user environment epilog and the administrator's epilog —
// reporting each change of the step's status to the startd (63) and keeping the step's
// status file records. Each stage either goes on at once or starts one child and returns to
// the dispatcher; the child's exit runs the stage's exit operation.
//
// Identity: the starter stays root; every program runs in a child that takes its identity
// (administrative account or user) before it execs, and file work "as the user" runs in a
// short user child (Process::runAsUser). A child that cannot start its program reports why
// over the starter's child socket (87; the prolog, which runs before that socket exists,
// over the starter's own socket) before it ends, and childStartupFailure records it. What
// else a child writes for the starter (the user environment prolog's output, the checker's
// report, and a start-up failure that could not be sent) goes to a file of the starter's in
// the execute directory, read once the child has ended, so no child can block the starter by
// not reading or not closing a pipe.
//
// The stages are in JobMgr.cpp, the orders and the signals in JobMgrOrders.cpp; the
// children are StepChild (StepChild.h) and the reports StepReportOutboundTransaction
// (StepReports.h).
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_JOBMGR_H
#define QV_STARTER_JOBMGR_H

#include <signal.h>
#include <sys/resource.h>

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "lib/string.h"
#include "qvapi/process/ChildIdentity.h"
#include "qvapi/model/Limits.h"
#include "qvapi/platform/Tarvik.h"
#include "qvapi/thread/Timer.h"
#include "starter/Environment.h"
#include "starter/ExitGrace.h"
#include "starter/StatusMgr.h"

class CkptParms;
class CkptUpdateData;
class Job;
class Machine;
class RSetStandIn;
class Status;
class Starter;
class StatusFileStore;
class Step;
class StepChild;

// kill(2) to one process. A pid of 0 or less (a child that never started) is never signalled:
// kill would reach the caller's process group, or every process the starter may signal.
inline void signalProcess(pid_t pid, int sig) {
  if (pid > 0) ::kill(pid, sig);
}

class JobMgr {
 public:
  enum Stage {
    KX_START = 0,
    PROLOG = 1,
    UE_PROLOG = 2,
    CHECKPRIV = 3,
    MASTER = 4,
    TASK = 5,
    EPILOG = 6,
    UE_EPILOG = 7,
    KX_STOP = 8,
    CKPT = 9
  };
  // Status file records of the starter besides the status manager's (StatusMgr.h: 7 to 10,
  // 25, 104, 106): 108, the master task's process group; 109: the process groups of the tasks a launcher
  // started, as decimal numbers separated by blanks (rewritten whole with each new task);
  // 120: the process group of the running checkpoint program (0 once it ended; absent in the
  // files of older starters, which read as none).
  enum { kRecTaskGroup = 108, kRecLauncherTaskGroups = 109, kRecCkptGroup = 120 };

  // Takes one reference of job. starter is the process that runs the step, which sends the
  // manager's reports to the startd and ends with the step; null when none runs it (a unit
  // test): the reports then go nowhere and the end leaves the process be.
  JobMgr(Job* job, Starter* starter);
  virtual ~JobMgr();

  // Starts the step. 1 when it failed at once (stepError has run), else 0.
  int runJob();
  // Recovery mode (-r): the step's earlier starter died. The step is not run again: the
  // processes the old starter left (its checkpoint program of record 120 first, then the
  // task groups of records 108 and 109) are killed, the step is reported rejected
  // (never READY) or vacated, and the closing stages run with the epilogs still owed.
  // Always 0.
  int jobRecovery();
  // Called by a child's terminated().
  void childExited(StepChild* child);
  // A child (pid) reported over the child socket that it could not start its program: the
  // step ends rejected (12) with message, or, for an epilog, only keeps the message. The
  // child's exit that follows runs the closing stages. An unknown pid changes nothing.
  void childStartupFailure(int pid, const string& message);

  // "SERIAL" or "PARALLEL": the job type the step's programs see.
  virtual const char* jobType() const = 0;
  // The startd's order to start the executable (InitiateExec, 64). A serial step starts its
  // master task itself, so the order has nothing to start there.
  virtual void initiateExecOrder();
  // A launcher's connection (fd, owned from here on) passed by the startd under command (76
  // or 130): start the task it asks for. A serial step has no such task: closed.
  virtual void runSlaveTask(int fd, int command);
  // The task instances' process ids from the launcher's task manager (122), in task order. A
  // serial step takes none (its master task reports its own).
  virtual void updateTaskPids(const std::vector<int>& pids);

  // The whole job (every node, task and machine of the step) when the manager fetched it
  // from the job's schedd (getFullJob), else null: the job the startd handed over is only
  // this machine's share.
  Job* fetchedJob() const { return fullJob_ != job_ ? fullJob_ : nullptr; }

  // The step's status file holds its saves from runJob/jobRecovery on, so the saves of one
  // change of the step reach the disk as one group under one sync; this writes them. Called
  // before anything that rests on them leaves the starter (every transaction to the startd,
  // every child started) and when the starter ends: a crash before then is as if it came
  // before those saves, since nobody has heard of them.
  void flushStatus();

  // ---- orders (signals from the startd and its transactions) -------------------------------
  // Each is refused with a log line once the step's status is terminated, so a second order
  // changes nothing. The termination orders record the step's final status and signal the
  // step's processes; their exits then run the closing stages (epilogs, final report). They
  // differ only in their row of the order table in JobMgrOrders.cpp: message, status, signal.
  enum TerminationOrder { VACATE, REMOVE, REJECT, KILL, FLUSH };
  void terminationOrder(TerminationOrder order);
  void vacateOrder() { terminationOrder(VACATE); }
  void removeOrder() { terminationOrder(REMOVE); }
  void rejectOrder() { terminationOrder(REJECT); }
  void killOrder() { terminationOrder(KILL); }
  void flushOrder() { terminationOrder(FLUSH); }
  void completeOrder();
  void suspendOrder();
  void resumeOrder();
  // Preempt (95) stops the step's processes and reports PREEMPTED; Unpreempt (96) continues
  // them and reports the state before.
  void preemptOrder();
  void unpreemptOrder();
  // JobLimit (78): types 0, 2, 4 hard (the job ends, SIGKILL for a serial step); 1, 3, 5 soft
  // (SIGXCPU to the master task); others ignored. limit carries the values for the message.
  void limitExceeded(int type, const QvLimit& limit);
  // The grace timer after a termination signal ran out: SIGKILL to what is left.
  void killStep();
  // With a child alive: sig (then SIGCONT) to the process groups of the user's programs (the
  // master task, the user environment prolog and epilog; the administrator's programs and
  // the checker are left to finish) and the grace timer armed; the exits then lead into the
  // closing stages. With nothing alive: the closing stages (cleanupJob) at once.
  void terminateStep(int sig);
  // Sends sig to every live child's process group (the checker's own process only).
  void signalStep(int sig);
  void signalMaster(int sig);
  int processCount() const { return static_cast<int>(children_.size()); }

  // ---- checkpoints (JobMgrCkpt.cpp) --------------------------------------------------------
  // A checkpoint runs the program qvckptstarter (beside the configured starter) as the user,
  // in a process group of its own, with the new generation, the previous one, the error file,
  // "continue" or "terminate" and the master task's group; its report goes to a file of the
  // starter's and is read when it has ended. Its start and its end are reported to the startd
  // (93), and the status file keeps them (records 19-22).
  // The startd's order (94). The serial and parallel managers carry it out; others refuse it.
  virtual void ckptOrder(CkptParms& order);
  // The name of a checkpoint order type ("CKPT_AND_HOLD"...), "UNKNOWN" out of range.
  static const char* ckptOrderName(int type);
  // Starts the checkpoint program for order type; false when it did not start (reported).
  bool runCkptProcess(int type);
  // After a checkpoint ended (result 0 good) or failed (-1): what the pending order type asks
  // for (removed, vacated, or going on); a flush that came meanwhile vacates the step.
  void enforceActionAfterCkpt(int result, int terminating);
  bool ckptRunning() const { return ckptChild_ != nullptr; }
  // Whether a checkpoint may start now: the step starting or running and no checkpoint
  // pending; otherwise the refusal is reported (start failure) and false.
  bool okayToCkpt();
  // Asks the startd (93, event 0) whether the step may checkpoint at time; 1 accepted, else 0
  // with the reason in message.
  int requestCkpt(int time, string& message);
  void returnCkptStartFailure(const string& message);
  void ckptFailed(const string& message);
  void saveCkptStartData();
  void saveCkptEndData(int endTime, int rc);
  // Sends report to the startd (93); the report is released after the send.
  void sendCkptUpdate(CkptUpdateData* report);
  // sig to the running checkpoint program (an abort: SIGINT).
  void signalCkptStarter(int sig);
  // The soft checkpoint time limit (JobLimit type 5): SIGINT to the running checkpoint
  // program; with none, to the master task's group only where the product checkpoints
  // inside it. A parallel step's manager signals its tasks instead.
  virtual void softCkptLimitExceeded();
  // The signal a hard limit ends the step's tasks with: SIGKILL here; a parallel step's
  // tasks get SIGTERM, so its launcher can take the other machines' tasks down with them.
  virtual int hardLimitSignal() const { return SIGKILL; }
  // Sets CHECKPOINT=yes and QORVA_CKPT_FILE for a checkpointable step (a parallel step's
  // manager sets its own variables).
  virtual void setCkptVars();
  // What a restart from a checkpoint hands the restarted step ("" here; the serial and
  // parallel managers build their own).
  virtual string setRestartData() const { return string(); }
  // A step that restarts from its checkpoint: the restart file names and the restart data go
  // to the checkpoint/restart group's restart, logged. Without a checkpoint product that
  // restart restores nothing (it succeeds), so the task runs again from its start. 0, or 1
  // when the restart failed (stepError has run).
  // The error file ("<tag>.err") is removed first, so an earlier restart's report is never
  // read as this one's; what the restart leaves there is given to the job's user. After a
  // good restart it is removed; after a failed one it stays, and its record (primary and
  // secondary error, text) is the step's message (the errno of the restart when the file
  // holds none).
  int restartFromCkpt();
  // Whether the step starts again from its checkpoint (the schedd marked it so).
  bool restarting() const;

 protected:
  // The checkpoint/restart group's restart (Crid.h) of the master task from file, errors to
  // errFile: 0 restarted, else failed with errno set.
  virtual int restartGroup(const string& file, const string& errFile, const string& data);
  // The job the step's task list is read from: by default the job itself (0). A parallel
  // step's first machine fetches the whole job from the schedd; 1 when that failed
  // (stepError has run).
  virtual int getFullJob();
  int runProlog();
  // Exclusive-use accounting, for a step of node usage not_shared where ACCT has A_KX: the
  // start program runs as root with the user's uid before the prolog, the stop program after
  // the epilog (and after the owed epilogs of a recovery). A program that cannot be started is
  // logged in the step's messages and the step goes on without it. Their paths are fixed at
  // build time (QV_KX_ACCT_START, QV_KX_ACCT_STOP); the environment variables of the same
  // names replace them for tests, read only by a starter that was not given its root by
  // a set-uid bit.
  int enableKxAcct();
  void kxAcctEnableExit(StepChild* c);
  void disableKxAcct();
  void kxAcctDisableExit(StepChild* c);
  int startKxProgram(int stage);
  void kxAcctEnabled(bool on);
  // Resource sets: the task attributes' setup records the sets it made with the status
  // manager (records 25 and 106); the closing stages free each of them, in a recovery starter
  // those the earlier starter recorded.
  //
  // setupTaskProcessAttrs makes the sets, at set-up, when the machine's RSET_SUPPORT and the
  // step's rset request call for them: both MCM affinity (each instance's CPUs from one NUMA
  // node), both user-defined (every instance on the administrator's set the step names; such
  // a set is not the step's to free, so it is not recorded), or a consumable-CPU machine
  // (each instance's ConsumableCpus CPUs). One set per task instance of this machine, named
  // "<step id>.<task id>", through the stand-in of RSET_STANDIN_DIR (qvapi/platform/RSet.h);
  // a set that cannot be made is logged and its instance runs unbound.
  // A set whose instance the central manager chose CPUs for (the machine usage's usage_cpus)
  // is made with exactly those; when they cannot be had (one is not the starter's to use, or
  // another set holds it) that is logged and the CPUs are picked here as without a choice.
  void setupTaskProcessAttrs();
  void cleanupTaskProcessAttrs();
  // The central manager's CPUs for this machine's task instances, one list per instance in
  // the order of localTaskIds (over the step's nodes in order); empty when it chose none.
  std::vector<std::vector<int>> chosenCpus() const;
  // Makes set name for task with the CPUs wanted: true with them in cpus; false (logged,
  // nothing made) when one is not in usable or the stand-in refuses them.
  bool makeChosenSet(RSetStandIn& sets, const string& name, int task, const std::vector<int>& wanted,
                     const std::set<int>& usable, std::vector<int>& cpus);
  // The task ids of the step's task instances on this machine (a serial step: its one, 0).
  virtual std::vector<int> localTaskIds() const { return {0}; }
  // The CPUs the master task is bound to: a serial step's instance's set (none without one).
  virtual std::vector<int> masterCpus() const { return rsetCpusOf(localTaskIds()); }
  // The CPUs of the sets of the given instances together, ascending (none without a set).
  std::vector<int> rsetCpusOf(const std::vector<int>& taskIds) const;
  // Binds pid to the set of instance taskId, logged; nothing when it has none.
  void attachRSet(int taskId, int pid);
  static string kxProgram(int stage);
  int continueSetup();
  // The user's credentials from the schedd (81) when the credential asks for it; 1 when the
  // step failed (stepError has run), else 0.
  int fetchCredentials(Machine* schedd);
  // Stages the master task's executable from the schedd (59) into the run directory and
  // makes it the command; 1 when the step failed (stepError has run), else 0.
  int masterSetup(Machine* schedd);
  int runUeProlog();
  // The nice increment the step's class stanza gives its tasks.
  int classNice() const;
  // What the step's environment takes from this starter (release, communication directory,
  // startd port, nice increment, pid, job type), for a run and for a recovery alike.
  Environment::Settings environmentSettings() const;
  int runCheckPriv();
  // Set-up is done: a serial step reports READY and starts its master task.
  virtual int setupComplete();
  int runMaster();
  // Mails the step's owner that the master task has started (the caller decided it is due).
  virtual void sendStartupMail();
  void prologExit(StepChild* c);
  void uePrologExit(StepChild* c);
  void checkPrivExit(StepChild* c);
  virtual void masterTaskExit(StepChild* c);
  // After the master task's end has been recorded: a serial step closes (cleanupJob).
  virtual void taskCompletes();
  // The master task (pid) has started: a serial step tells the startd (116).
  virtual void registerMaster(int pid);
  // The master task has started: the step state that calls for (a serial step runs).
  virtual int masterStarted();
  // A launcher's task (stage TASK) ended. A serial step has none.
  virtual void taskExit(StepChild* c);
  // The master task died of SIGXCPU or SIGXFSZ: removed when this starter signalled a soft
  // limit to it, else completed with the message of the process limit that the kernel enforced.
  void limitSignalEnd(int sig);
  void cleanupJob();
  // The first closing stage: switch tables the starter loaded come off (none for a serial step).
  virtual void unloadSwitchTables() {}
  // SIGKILL to every recorded task group (the master's and the launcher's tasks') that still
  // holds a process of the step's user.
  void killLeftGroup();
  // SIGKILL to group pgid when it still holds a process of uid; waits (bounded) until it is gone.
  static void killGroupOf(int pgid, uid_t uid);
  void runUeEpilog();
  void runEpilog();
  void stepComplete();
  void recordTaskUsage();
  // A stage failed: msg and code become the step's end, and terminateStep closes the step
  // (no child is alive where this is called, so the closing stages run at once).
  void stepError(const string& msg, int code);
  // Records the final status and message of an order (no report: the final one follows).
  void stepTerminated(const string& msg, int code);
  // True (logged) when the step is already terminated and the order must be ignored.
  bool ignoredWhenTerminated(const char* order);
  void setState(int code);
  void report();
  // An anonymous file for what a child stage writes (a file in the execute directory, named
  // in path, for the checkpoint report or where anonymous files are not had); its descriptor
  // or -1.
  int openCapture(int stage, string& path);
  // What the ended child wrote there (a named file is removed).
  string readCapture(const StepChild& c);
  int start(StepChild* c);
  // printf into a string (cut at 4 KiB), for the step's messages.
  static string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

  Starter* const starter_;  // may be null (see the constructor)
  Job* job_;
  Job* fullJob_ = nullptr;  // job_, or a job of its own (one reference, released with the manager)
  Step* step_;
  Status* status_ = nullptr;
  std::unique_ptr<StatusFileStore> store_;
  // The recovery facts of the status file; without a store (no step yet) it writes nothing.
  std::unique_ptr<StatusMgr> statusMgr_;
  Environment env_;
  ChildIdentity user_;
  ChildIdentity admin_;
  std::vector<StepChild*> children_;
  string programName_ = "Qorva_starter";
  string executeDir_;
  string runDir_;  // the step's run directory in the execute directory
  string machine_;
  string command_;
  std::map<int, string> rsetNames_;           // task id -> its set
  std::map<int, std::vector<int>> rsetCpus_;  // task id -> the set's CPUs
  bool terminated_ = false;
  bool closing_ = false;  // the closing stages (cleanupJob, the epilogs) have begun
  bool done_ = false;
  bool ordered_ = false;  // an order has set the final status
  int preemptedFrom_ = -1;
  struct rusage childrenBefore_ {};
  // The checkpoint program and the status marks of a checkpoint.
  void ckptStarterExit(StepChild* c);
  void ckptStarterCompleted(int waitStatus, const string& reportPath);
  // The checkpoint program while it runs; its marks are the status manager's (ckptMarks).
  StepChild* ckptChild_ = nullptr;
  // The bridge to the checkpoint product, for a step with Krestline processing.
  Tarvik tarvik_;
  // Runs out ExitGrace::kGraceMs after the last termination signal: killStep.
  ExitGrace exitGrace_{[this] { killStep(); }};
};

#endif

// QmDaemon: the schedd's process object (one per process, theQmDaemon). It owns the job,
// step and reservation trees (ScheddTrees), the three keyed queue files, the per-state step counters, the
// timers and the status listener.
//
// DESIGN. Threads: the main thread runs start-up (initialize, config with recovery,
// startThreads) and then waits in listen(); the stream and status listeners run one handler
// per connection through the command table; the signal thread runs handleSig*; the library
// timer threads run the timers. State and locks:
//   the trees' two locks   see ScheddTrees.h (held only for a lookup or change; the
//                          record found is then locked with its own lock)
//   count_lock             the per-state counters (a leaf: no other lock, the tree locks
//                          included, is taken while it is held)
//   each record            its own reference count; holders release what they take
// A step's state changes only through requeueStep (dequeue, set, enqueue), which keeps the
// counters: every step is counted once, in its current state.
//
// Shutdown runs once: the first caller does the orderly work; a second signal during it ends
// the process at once; any other caller waits until it is done.
//
// Thread safety: thread-safe as described; the do* tree operations need the tree lock
// (trees().treeLock()) held by the caller in the mode their public forms take.
#ifndef QV_SCHEDD_QMDAEMON_H
#define QV_SCHEDD_QMDAEMON_H

#include <atomic>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "lib/string.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "schedd/ScheddEndWrites.h"
#include "schedd/ScheddTimers.h"
#include "schedd/ScheddTrees.h"
#include "schedd/ScheddWorkThreads.h"
#include "schedd/SpoolStage.h"
#include "schedd/SpoolSync.h"

class FairShareHashtable;
class FairShareQueue;
class Job;
class JobQueue;
class Machine;
class OutboundTransAction;
class OutputReturns;
class QvStream;
class QvError;
class Reservation;
class ReservationQueue;
class ScheddGateway;
class ScheddJob;
class ScheddPerfData;
class ScheddStep;
class Step;
class QmJob;
class QueryInboundTransaction;
class QvHoldParms;
class TransAction;

class QmDaemon : public QvNetProcess {
 public:
  // Daemon states.
  enum { RUNNING = 0, DRAINED = 1, DRAINING = 2, FLUSHED = 3, FLUSHING = 4 };

  // Installs the machine and job builders and publishes the object in theQmDaemon.
  explicit QmDaemon(int flag = 1);
  ~QmDaemon() override;
  static QmDaemon* theQmDaemon;
  // The schedd whose listener received transaction t: the process object every handler it
  // runs is given; for a handler run by another server (a test's), the process's schedd.
  static QmDaemon* receiving(const TransAction& t);

  // ---- framework steps ----------------------------------------------------------------------
  int initialize(int argc, char** argv) override;
  int config() override;
  int do_sec_setup() override;
  void set_sigs() override;
  int startThreads() override;
  void exit(int code) override;
  void shutdown() override;
  int init_params() override;
  // The spool directory (SPOOL) must be a directory the schedd can write: the job queue and
  // every job's files live there. -1, logged naming the keyword, otherwise; at start-up the
  // schedd then does not start, on a re-read the old configuration stays.
  int init_spool() override;

  const char* netprocessService() override;
  int netprocessStreamPort() override;
  int netprocessDgramPort() override { return 0; }
  const char* netprocessUnixPath() override { return nullptr; }
  const char* myName() override;
  const char* myDebugName() override { return "schedd_debug"; }
  const char* myDCEName() override;
  const char* debugKeyword() override { return "SCHEDD"; }
  // SCHEDD_DEBUG of the configuration in force: the log's flags.
  const char* get_debugflags() override;
  // MAX_SCHEDD_LOG (bytes; the built-in 64000 when unset or not above 0) and
  // TRUNC_SCHEDD_LOG_ON_OPEN.
  long get_max_log_size() override;
  int get_trunc_on_open() override;
  void form_logfilename(string& name) override;
  int transactionOrigin() override { return 2; }
  int switchTableIndex() override;

  void handleSigint() override;
  void handleSigquit() override;
  void handleSigterm() override;
  void handleSighup() override;

  // The status port (9606 unless configured).
  int statusPort();
  // The real port the status listener got (0 before it starts).
  int statusListeningPort() const { return statusListener_ ? statusListener_->port() : 0; }

  // ---- multicluster ---------------------------------------------------------------------------
  // The trust between this schedd and the other clusters' gateways, configured by
  // init_params(); its TLS listener starts with the other listeners.
  ScheddGateway& gateway() { return *gateway_; }
  // The jobs this schedd sent to other clusters whose output files are to come back here
  // (CopyOutputFiles, 58): where they go and for whom.
  // The records live in the spool's "output_returns", read at the first use.
  OutputReturns& outputReturns();
  // Starts the mode-4 listener on the secure schedd port when this schedd is a gateway (once
  // per daemon). 0 (also when it is none), or the listener's error (logged).
  int startSecureConnectionThread();

  // ---- start-up pieces ------------------------------------------------------------------------
  static Machine* allocateMachine();
  // Fills the command table from the schedd's one table (schedd/ScheddCommands.cpp).
  void initCommandTable() override;
  // A worker, or a thread made by Thread::start (a sending thread that outlived the
  // shutdown's waits), still runs: it uses the daemon object and the static objects.
  bool busyAtEnd() override;
  // Reads SCHEDD_INTERVAL and CKPT_CLEANUP_INTERVAL and sets the timers.
  void init_wakeup_timers();
  void initWakeupTimers(int scheddInterval, int ckptCleanupInterval);
  ContextTimer& contextTimer() { return contextTimer_; }
  JobQueueTimer& jobQueueTimer() { return jobQueueTimer_; }
  CkptCleanupTimer& ckptCleanupTimer() { return ckptCleanupTimer_; }
  // The worker threads the shutdown waits for (see ScheddWorkThreads).
  ScheddWorkThreads& workThreads() { return workThreads_; }

  // ---- queue files ---------------------------------------------------------------------------
  // Each opens its queue in the spool directory (mode 0660 whatever the mask); null, or an
  // error object (the caller explains and deletes it).
  QvError* createJobQueue();
  QvError* createReservationQueue();
  QvError* createFairShareQueue();
  JobQueue* jobQueue() const { return jobQueue_; }
  ReservationQueue* reservationQueue() const { return reservationQueue_; }
  FairShareQueue* fairShareQueue() const { return fairShareQueue_; }
  // The spool directory the schedd works in (the configuration's, unless a test set one).
  const string& spool() const;
  void TEST_setSpool(const char* dir) { testSpool_ = dir; }

  // ---- trees (each delegates to trees(); see ScheddTrees.h) ----------------------------------
  ScheddTrees& trees() { return trees_; }
  ScheddStep* findStep(const string& id, const char* caller);
  ScheddStep* findStep(Step* step, const char* caller);
  ScheddStep* getStep(Step* step, const char* caller);
  ScheddJob* findJob(const string& id);
  ScheddJob* getJob(QmJob* job);
  QmJob* fetchJob(string& id);
  // Removes the job and its steps from the trees. A job that is not filed belongs to the
  // caller, whose reference this releases.
  void deleteJob(Job* job);
  ScheddStep* doFindStep(const string& id, const char* caller) REQUIRES_SHARED(trees_.treeLock());
  ScheddStep* doFindStep(Step* step, const char* caller) REQUIRES_SHARED(trees_.treeLock());
  ScheddStep* doGetStep(Step* step, const char* caller) REQUIRES(trees_.treeLock());
  ScheddJob* doFindJob(const string& id) REQUIRES_SHARED(trees_.treeLock());
  void doDeleteJob(Job* job) REQUIRES(trees_.treeLock());
  ScheddJob* doGetJob(QmJob* job) REQUIRES(trees_.treeLock());
  void displayScheddJobTree(const char* caller);
  void displayScheddStepTree(const char* caller);
  // Every step of the tree, each with a step reference (label) the caller releases; taken
  // under the shared tree lock, which is released on return.
  std::vector<ScheddStep*> referencedSteps(const char* label);
  // The step and reservation dumps of SIGHUP: only with print_btree_info_schedd true and a
  // tree that is not empty. The file is made afresh (old one removed, exclusive create, no
  // symlink followed, 0600); one that cannot be made so is skipped with a log line.
  void print_Step(const char* path);
  void print_Reservation(const char* path);
  int jobCount();
  int stepCount();
  int reservationCount();
  // The reservation with that id, with a reference for the caller; null when none.
  Reservation* findReservation(const string& id);
  // Every reservation of the tree in tree order, each with a reference for the caller (taken
  // under a shared tree lock).
  std::vector<Reservation*> reservationSnapshot();
  // Puts r (the caller's reference stays the caller's) into the tree and the queue file under
  // the tree's write lock, replacing a reservation of the same id; a new one also moves the
  // queue file's number counter. Log lines carry prefix.
  void adoptReservation(Reservation* r, const char* prefix);
  // The central manager's copy of r (the caller's reference stays the caller's) replaces the
  // tree's and the queue file's under the tree's write lock: one entry, one key.
  void changeReservation(Reservation* r);
  // Takes the reservation id out of the tree and the queue file under the tree's write lock;
  // with reservation accounting on its history line is written first, with actualEnd as its
  // actual end time. false when the tree did not hold it.
  bool removeReservation(const string& id, int64_t actualEnd);
  // Answers one make-reservation command on s (see ScheddReservations.h).
  void makeReservationCommand(QvStream& s);

  // ---- filing and ending jobs --------------------------------------------------------------
  // 0 when the job and all its steps were filed; 1 for a null or duplicate job (nothing
  // changed); 2 when a step could not be filed (what was filed is taken back out; the job
  // stays the caller's). The job is referenced by its record, never taken from the caller.
  int insertJob(Job* job, int recovery);
  ScheddStep* insertStep(Step* step, int recovery);
  // For a filed job whose step list was replaced (a re-parse decodes new steps into it):
  // each record filed under one of previousStepIds (the ids of the steps the job had) that
  // does not hold the job's own step of that id leaves the counts and the trees, and the
  // job's step is filed in its place as insertJob files a step. A step of the job that had
  // no record is left unfiled (a job that was not filed stays so). The number of records
  // replaced or dropped.
  int refileSteps(Job* job, const std::vector<string>& previousStepIds);
  void syncNewStep(ScheddStep* s);
  int terminateJob(Job* job, int history);
  void clearSpoolDirectory(Job* job);
  void putJobOnUserHold(Job* job);
  void dontRun(Job* job, const string& text);
  // The spool file names of a job.
  string spoolFile(const char* pattern, int key, int index = -1) const;

  // ---- counting and requeueing ---------------------------------------------------------------
  void enqueueStep(ScheddStep* s);
  void dequeueStep(ScheddStep* s) EXCLUDES(count_lock);
  void setStepCounts(ScheddStep* s) EXCLUDES(count_lock);
  void requeueStep(ScheddStep* s, int newState);
  void requeueStepFlags(ScheddStep* s, int flags);
  // The counter of a step state (-1 for a state without one); heldCount() the held steps.
  int stateCount(int state) EXCLUDES(count_lock);
  int heldCount() EXCLUDES(count_lock);
  // The end of a job whose steps have all terminated runs on a thread of its own, which holds
  // a job reference: the thread's number, or a negative result when none could start (the
  // job then stays until the next start-up).
  virtual int startStepsTerminatedThread(ScheddJob* job);
  // Counts the step (once: COUNTED_FOR_JOB) among its job's terminated steps and starts the
  // job's end when it was the last. The caller holds the step lock; count_lock is taken here.
  void countTerminatedStep(ScheddStep* step) EXCLUDES(count_lock);
  // The thread's body: stepsHaveTerminated, then its reference released.
  void stepsTerminatedThread(ScheddJob* job);
  // Ends the job under its write lock: spool cleared, history, queue file and trees.
  void stepsHaveTerminated(ScheddJob* job);

  // ---- recovery ------------------------------------------------------------------------------
  void readReservationQueue();
  void readJobQueue();
  void reservationFromSpool(Reservation* r) REQUIRES(trees_.reservationLock());
  void jobFromSpool(Job* job);
  void doScanQueueJob(Job* job);
  void requeueAllSteps();
  // Removes spool files "job<digits>..." whose number is no start-up job's queue key. 0, or
  // -1 when the spool cannot be listed (nothing removed).
  int removeJobFilesFromSpool();

  // ---- job numbers and arrival -----------------------------------------------------------------
  // The next job number from the job queue; -1 without a job queue.
  int createCluster();
  // The next reservation number from the reservation queue; -1 without one.
  int createRid();
  // Takes in one job from a submitter on s (the JobArrived conversation: the job, an ack, its
  // executables and job command file, a second ack, the exported credentials) and hands it to
  // the central manager. Whatever a refusal had filed is undone. Returns 1 when the job was
  // taken in, 0 when it was refused. answered (when given) is set false when the refusal
  // sent no answer: the job record itself could not be read.
  int jobArrivedFromSubmit(QvStream& s, bool* answered = nullptr);
  // Receives the job's executables into the spool (final names only once a file arrived
  // whole); on a failure removes the ones this call put in place. 1 when all arrived; -1 when
  // a file could not be written here but every file was read to its end (the stream is in
  // step and the submitter can be answered); 0 when the transfer failed. failure (when given)
  // is set to the reason when a file could not be written here.
  int receiveSubmitExecutables(Job* job, QvStream& s, string* failure = nullptr);
  // Receives the user's job command file into the spool. 1, or 0 (nothing left behind).
  int receiveSubmitUsersJCF(Job* job, QvStream& s, string* failure = nullptr);
  // Undoes a refused arrival: its spool files, its queue records and its records in the
  // trees. No history record: the job never was taken.
  void abandonArrival(Job* job);
  // Makes files just placed in the spool durable, and the spool directory's names for them;
  // concurrent arrivals share the syncs (SpoolSync). 0, or -1 with *why set.
  int syncSpoolFiles(const std::vector<string>& files, string* why);
  // The spool's group commit, for tests that make its syncs fail.
  SpoolSync& TEST_spoolSync() { return spoolSync_; }
  SpoolStage& TEST_spoolStage() { return spoolStage_; }
  // Where an arrival writes the spool file finalPath of queue key key before it takes its
  // name (SpoolStage), and the move to that name: 0, or -1 with *why set (staged file gone).
  string stagedSpoolFile(const string& finalPath, int key) const { return spoolStage_.path(finalPath, key); }
  static int placeSpoolFile(const string& staged, const string& finalPath, string* why) {
    return SpoolStage::place(staged, finalPath, why);
  }
  // The integrity check of an arriving job: the credential's user must be the connection's
  // authenticated user. 0 accepts, <0 refuses.
  virtual int deCryption(Job* job, QvStream& s);
  // Reads the exported-credential record: 0 nothing to take over, >0 credentials taken
  // over, <0 delegated credentials could not be obtained.
  virtual int receiveExportedCreds(Job* job, QvStream& s);
  // Steps filed through arrival and recovery (DaemonInfo's total); takes count_lock.
  int totalSteps() EXCLUDES(count_lock);
  // Adds n to that total (a job admitted from another cluster, schedd/QmConvoy.cpp).
  void addTotalSteps(int n) EXCLUDES(count_lock);

  // JobTerminate on a known step (locked here): 0 removes, 1 vacates, 2 vacates with a user
  // hold, 3 vacates marked removed-before-run, other types only note who terminated it. The
  // answer for the central manager (1 done, -1 not done).
  int terminateStepCommand(ScheddStep* step, const string& user, int type);

  // ---- starting dispatched steps -------------------------------------------------------------
  // Carries out one JobStart order of the central manager read from s: the step becomes
  // Pending on its machines, is stored, the central manager is answered (1 or -1) and every
  // machine's startd gets a JobStart.
  void jobStartCommand(QvStream& s);
  // The central manager's JobPreempt (95: step id, preempting step id) and JobResume (96:
  // step id) read from s and answered 1: an active step is filed Preempt Pending (Resume
  // Pending) and every machine's startd gets the order; an idle or ending step is left
  // alone; an unknown step is reported removed (JobRemoved, 8). An order that cannot be read
  // gets no answer.
  void jobPreemptCommand(QvStream& s);
  void jobResumeCommand(QvStream& s);
  // Moves an idle step to Pending on count machines and stores it. 1 when it may start, -1
  // otherwise (the reason logged and, where due, reported).
  int markStepPending(ScheddStep* step, int count);
  // A machine could not take the step: the step is rejected there with text as the reason
  // (a thread of its own feeds 12 for the machine at index; see the forced transitions).
  virtual void forceRejectStep(ScheddStep* step, int index, const string& text);
  // Applies the status that machine now has for step (stored already) to the step state
  // machine; the step is locked by the caller. A machine that is not the step's, or has no
  // status there, is logged and changes nothing.
  virtual void jobStatusCommand(Machine* machine, ScheddStep* step);
  // 0 when the job id is queued here with exactly the submission time submitted (0 never
  // matches), -1 otherwise.
  int jobCheckCommand(string& jobId, long submitted);

  // ---- the step state machine ------------------------------------------------------------------
  // The one decision point for a machine's report: applies code, reported by the machine at
  // index of the step, from the step's current state. The caller holds the step's exclusive
  // lock and a reference. While draining, the report that leaves no pending, starting,
  // running or remove-pending step makes the schedd drained. Returns 1.
  int updateJobStatus(ScheddStep* step, int code, int index);
  // Every machine at 1 goes to 2, then the report is handled as in Starting.
  void switchToStarting(ScheddStep* step, int code, int index);
  // With every machine at 2: Starting (unless preempt-pending), InitiateExec to the first
  // machine of a parallel or PVM step, the step stored.
  void tryToEnqueue(ScheddStep* step);
  // The step runs once every machine (interactive) is at 2 or the first machine (batch) is at
  // 4: dispatch counted, Running, the job's process and the central manager told.
  void markStepRunning(ScheddStep* step);
  // The first machine completed: the other machines of a parallel step are told to complete;
  // the step completes when every machine is done.
  void handleCompletion(ScheddStep* step);
  void switchToPreempted(ScheddStep* step);
  void resumeStep(ScheddStep* step);
  // Appends the messages of the machine at index to the step's message text.
  void setStepMessages(ScheddStep* step, int index);

  // ---- reports to the central manager and the job's process ----------------------------------
  // A step's state for the central manager (114, 9, 10, 11, 8, 12, 98 by state; 13 queues
  // nothing and counts nothing, as the central manager keeps no not-run report).
  void tellCM(ScheddStep* step, int state);
  // State 8 only: JobCompleted with the completion code.
  void tellCM(ScheddStep* step, int state, int completionCode);
  // State 9 only: JobRejected naming the rejecting machine.
  void tellCM(ScheddStep* step, int state, const string& rejectMachine);
  // State 3 only: ResumedJob (99) when previous is 22, else JobStarted (9).
  enum PreviousState : int {};
  void tellCM(ScheddStep* step, int state, PreviousState previous);
  // Counts (states 8, 9, 10, 11), traces and queues one report on the negotiator queue.
  void doTellCM(OutboundTransAction* report, ScheddStep* step, int state);
  // How many reports of state 8, 9, 10 or 11 were queued (0 for other states).
  int reportCount(int state);
  // The step's current state to the job's submitting process (29, on its notification
  // port); tellISS the same as the notification that the step starts no machines.
  virtual void tellAPI(ScheddStep* step);
  virtual void tellISS(ScheddStep* step);
  // The step's run ended (completed, removed, vacated or rejected): a checkpoint requester
  // still waiting hears that the step ended before the checkpoint's status was known, and
  // the step's checkpoint state is cleared, so that an order of the ended run never blocks
  // the orders of the next one.
  virtual void tellCkptAPI(ScheddStep* step);
  // Queues tx on the "API" queue of host at port (a waiting checkpoint command); false, with
  // tx let go, when host names no machine or port is negative.
  virtual bool queueCkptAnswer(const string& host, int port, OutboundTransAction* tx);

  // ---- reject, vacate, remove, completion ----------------------------------------------------
  // The settings that decide what too many rejects do (a negative maximum never acts; action
  // 0 cancels, another holds; hold kind 0 a user hold, another a system hold).
  void setRejectLimits(int maximum, int action, int holdKind);
  // Sets them from the configuration in force: MAX_REJECTS (the maximum), ACTION_ON_MAX_REJECTS
  // (HOLD or CANCEL) and REJECT_HOLD_KIND (SYSTEM or USER). A word it does not know is logged
  // and the keyword's built-in default is used. Run at start-up and at every re-read.
  void configureRejectLimits();
  // Each runs with the step's exclusive lock held by the caller.
  void rejectStep(ScheddStep* step, int index);
  void vacateStep(ScheddStep* step);
  void removeStep(ScheddStep* step);
  // A hold request of the schedd for the step: Hold (40) to the central manager with hold
  // type 0 (user) or 1 (system); sendHoldCmd completes and queues a request (a reference
  // on parms is the order's).
  virtual void holdStep(ScheddStep* step, int holdType);
  void sendHoldCmd(QvHoldParms* parms, int holdType);
  // Ends a step in state 8, 10 or 13: stored, mailed, reported, filed (the job's end follows
  // its last step), the startds told to delete the step's files.
  void completeStep(ScheddStep* step, int state);
  // Appends the step's checkpoint file name to the spool's "ckpt_file_list" (only for a
  // checkpointing step while CKPT_CLEANUP_INTERVAL is above 0; a name with a line end is
  // skipped; a relative name is taken in the step's initial directory). The file belongs to
  // the administrative account; no user switch is made.
  void recordCkptFileName(ScheddStep* step);
  // Writes the step to the job queue as if it were in state; memory keeps its state.
  void storeCompleteStepStatus(Step* step, int state);
  // Ends a step that may not run again, as removed.
  void completeNonRestartableJob(ScheddStep* step, int mailId);
  // The start of every removal: nothing for a step already on its way out; a step that never
  // ran is marked so (no mail), then removeStep.
  void doJobRemoveCommand(ScheddStep* step);
  // CompleteJob of an interactive job's process: every step of the job completes on all its
  // machines. 0 done, -1 unknown job, wrong submission time, already completing, missing step.
  int completeJobCommand(const string& jobId, int64_t submitTime);
  // Rewrites the step in the job queue, traced with the queue's growth; the update's result
  // (0 without a job queue).
  int storeStep(Step* step, const char* fn);

  // ---- the end writes (ScheddEndWrites) ---------------------------------------------------------
  // The writes that record an end go through one ordered list: one that cannot be made is
  // kept and made again by retryEndWrites (the context timer) with those after it, in order.
  // The step's record as it stands now (the caller holds the step).
  void keepStepEnd(Step* step);
  // The job's history record; takes over the caller's reference on record. A record without
  // a completion date gets one: the latest completion time of its steps, or now when none has.
  void keepJobHistory(Job* record);
  // The removal of the job's records from the job queue.
  void keepJobRemoval(Job* job);
  // The order to the startds of machines to remove the ended step's files, sent once the
  // writes before it are made (the startds hold the step's end until then).
  void keepStartdFilesOrder(ScheddStep* s, const std::vector<string>& machines);
  void retryEndWrites();
  int endWritesPending() const { return endWrites_.pending(); }

  // ---- outcomes of startd orders (forced transitions) -----------------------------------------
  // The forced transitions return at once: each starts a thread of its own (holding a step
  // reference) that takes the step lock, writes the reason into the machine's status and
  // feeds 12 (reject), 13 (remove) or 15 (idle) to updateJobStatus. A thread that cannot
  // start is logged and changes nothing. forceRemoveByMachine does nothing for a machine at
  // 11 or 13; forceRemove is it for the machine at index.
  virtual void forceRemove(ScheddStep* step, int index);
  virtual void forceIdle(ScheddStep* step, int index);
  virtual void forceRemoveByMachine(ScheddStep* step, int index);
  // The thread bodies (each releases the reference its starter took).
  void forceRejectThread(ScheddStep* step, Machine* machine, const string* reason);
  void forceRemoveThread(ScheddStep* step, Machine* machine);
  void forceIdleThread(ScheddStep* step, Machine* machine);
  // A status stored before a restart and not yet applied: jobStatusCommand under the lock.
  void startJobStatusCommand(ScheddStep* step, Machine* machine);
  // The purge feeds: a dropped order reports the machine at index as 12, 13, 15 or 11. Run
  // on the thread that drops the order; inside removeStep's own purge the step lock is
  // already that thread's, otherwise the feed takes it. updateJobStatus's result.
  virtual int purgeReject(ScheddStep* step, int index);
  virtual int purgeRemove(ScheddStep* step, int index);
  virtual int purgeIdle(ScheddStep* step, int index);
  virtual int purgeComplete(ScheddStep* step, int index);

  // ---- reconciling with the startds -------------------------------------------------------
  // Tells the central manager the real end of a step in 8, 0, 10 or 13; otherwise asks each
  // machine's startd about it (VerifyJob 55), except where a start or verify order is still
  // queued. The caller holds the step lock.
  void verifyJobStatus(ScheddStep* step);
  // A startd that does not know a step it should hold (VerifyJob answered 0), by state.
  virtual void noVerification(ScheddStep* step, int index);
  // Re-sends the start order to the machine at index from a thread of its own.
  void nodeReStartCommand(ScheddStep* step, int index);
  void nodeReStartThread(ScheddStep* step, int index);
  // Queues one JobStart to the machine at index (flag RESTART_IN_FLIGHT set); false when the
  // machine entry is empty.
  bool queueJobStart(ScheddStep* step, int index);

  // Queues tx on the startd queue of m (tx is the queue's from then on).
  virtual void queueStartd(Machine* m, OutboundTransAction* tx);

  // ---- outbound work before the security set-up ----------------------------------------------
  // Recovery runs in config, before do_sec_setup makes the MUNGE authenticator: a connection
  // opened then could not be signed. From holdOutboundUntilSecure (the start of config) to
  // releaseOutboundHeld (the end of a successful do_sec_setup) the startd and central-manager
  // orders are held here, in order, and then handed to their queues; the shutdown drops what
  // is still held. holdForSecurity is true when it took tx (and a reference on m).
  void holdOutboundUntilSecure();
  void releaseOutboundHeld();
  bool holdForSecurity(Machine* m, OutboundTransAction* tx);
  int heldOutboundCount();

  // ---- job queries ----------------------------------------------------------------------------
  // Each routes the matching jobs on s (0x2100001f, filtered by q's enableRoute) and the
  // ending integer: every job; by job or step id; by owner, class or reservation.
  void queryAllCmd(QvStream& s, QueryInboundTransaction& q);
  void queryIdCmd(QvStream& s, QueryInboundTransaction& q);
  void queryCmd(QvStream& s, QueryInboundTransaction& q);

  // ---- control orders, drain states and timers ----------------------------------------------
  // JobRemove (6) of the central manager read from s: step id and the cancelling user's
  // name. The step is removed (doJobRemoveCommand); an unknown step is answered 1 and
  // reported removed. Answers -1 for an order it cannot read or an empty step id.
  void jobRemoveCommand(QvStream& s);
  // JobNotRun (65) read from s: step id and the central manager's messages. A batch step
  // ends as Not Run with code 1002 (mailed, not reported back); an interactive one waits at
  // Not Run for its process. Answers 1 (also for an unknown step), -1 when it cannot read.
  void jobNotrunCommand(QvStream& s);
  // Drops every order queued to the startd of host and vacates each step queued on the
  // machine (VacateJob with the purge's requeue mode). An unknown host is only logged.
  void purgeCommand(const char* host);
  // Queues a purge vacate order to every machine of step (under the step's shared lock).
  void queueVacateOrder(ScheddStep* step);
  // Whether no step is pending, starting, running or remove-pending (takes count_lock).
  bool scheddIsIdle() EXCLUDES(count_lock);
  // DrainSchedd, FlushSchedd, ResumeSchedd: the daemon state from the idle test (drained
  // or draining, flushed or flushing) or back to running; each wakes the context timer so
  // the central manager hears of it.
  void drainCommand();
  void flushCommand();
  void resumeCommand();

  // ---- central manager -----------------------------------------------------------------------
  // The integer element 9 that ends a job list, then the end of the record. Non-zero on
  // success.
  static int sendEndingInteger(QvStream& s);
  // One int answer in a record of its own; the write's result when it failed, else the end
  // of record's.
  static int send_ack(QvStream& s, int value);
  // Asks the central manager to collect all jobs again (ScheddReset, 22).
  void resetCM();
  // Fills the own machine record and reports it to the collector (ScheddInfo, 19).
  void updateCentralManager();
  void updateQvMachine();
  // Writes every job (routed for the central manager) on s; returns how many.
  int sendAllJobs(QvStream& s);
  // DaemonInfo's answer: one ScheddPerfData record (the step counters read under one shared
  // hold of count_lock, then the process's transaction counts) and the end of the record.
  // Non-zero on success, 0 when the record could not be routed.
  int performanceDataRequest(QvStream& s);
  void fillPerformanceData(ScheddPerfData& data) EXCLUDES(count_lock);
  // While the negotiator queue is blocked (from SendAllJobs until EnableNegotiatorQueue)
  // transactions to the central manager are held here in order and handed on when it is
  // unblocked, so that no report overtakes the job list.
  int queueNegotiator(OutboundTransAction* tx) override;
  void blockNegotiatorQueue();
  void unblockNegotiatorQueue();
  bool negotiatorQueueBlocked();
  // The central manager has been silent for seconds: past the threshold the local master is
  // asked for fail-over (CMtimeout, 66).
  void cmRecovery(string name, int seconds) override;

  // ---- mail ----------------------------------------------------------------------------------
  void sendRemoteMail(string& cluster, string& user, string& host, string& subject, string* text) override;
  void sendLocalMailAdmin(string& to, string& from, string& subject, string& text, string& extra) override;

  // The administrators (QORVA_ADMIN of the configuration in force).
  virtual std::vector<string> administrators();

  int daemonState() const { return daemonState_.load(); }
  int shuttingDownFlag() const { return shuttingDownFlag_.load(); }
  FairShareHashtable* fairShareTable() const { return fairShareTable_; }
  // Fair share (schedd/ScheddFairShare.cpp). sendStepFairShare adds a completed step's usage
  // (Step::getFairShareData, taken over) to the table and its stored copy and queues it to the
  // central manager. sendFairShareTable queues the whole table when fair share is on (with
  // onlyWaiting, only when it is marked to be sent), else marks it to be sent later (without
  // onlyWaiting). replaceFairShareTable empties the table and its stored copy and adds with's
  // records (null: none). storeFairShareTable stores every entry; the table lock is held.
  void sendStepFairShare(FairShareHashtable* stepData);
  void sendFairShareTable(bool onlyWaiting);
  void replaceFairShareTable(FairShareHashtable* with, const char* caller);
  void storeFairShareTable(const char* caller);
  // How many times the administrators were mailed about a user hold (process-wide).
  static std::atomic<int> userHoldMails;

  Semaphore count_lock{1, 0};
  Semaphore ckpt_cleanup_lock{1, 0};

 protected:
  // The orderly shutdown's work (steps after the flag is set); idempotence is shutdown()'s.
  void orderlyShutdown();

 private:
  void treeLockShared(const char* caller) ACQUIRE_SHARED(trees_.treeLock()) { trees_.lockShared(caller); }
  void treeLockExclusive(const char* caller) ACQUIRE(trees_.treeLock()) { trees_.lockExclusive(caller); }
  void treeUnlock(const char* caller) RELEASE_GENERIC(trees_.treeLock()) { trees_.unlock(caller); }
  bool waitForShutdownDone();
  void loadFairShareTable();
  void logBanner();
  int startStatusConnectionThread();

  ScheddTrees trees_;
  FairShareHashtable* fairShareTable_ = nullptr;
  std::unique_ptr<InetListenInfo> statusListener_;
  std::unique_ptr<ScheddGateway> gateway_;        // made by the constructor; outlives the listeners
  std::unique_ptr<OutputReturns> outputReturns_;  // made by the constructor
  bool secureListening_ = false;                  // main thread only
  int makeEndWrite(const ScheddEndWrites::Write& w);

  ContextTimer contextTimer_;
  JobQueueTimer jobQueueTimer_{75};
  CkptCleanupTimer ckptCleanupTimer_;
  ScheddWorkThreads workThreads_;
  std::vector<Job*> startupJobs_;  // recovery list: one reference each
  std::vector<int> startupKeys_;   // the queue keys read back at start-up
  string jobQueuePath_, reservationQueuePath_, fairShareQueuePath_;
  std::atomic<int> daemonState_{RUNNING};
  JobQueue* jobQueue_ = nullptr;
  ScheddEndWrites endWrites_;  // writes to jobQueue_ and the history
  ReservationQueue* reservationQueue_ = nullptr;
  FairShareQueue* fairShareQueue_ = nullptr;
  int counts_[23] GUARDED_BY(count_lock) = {};  // by step state
  int reports_[4] GUARDED_BY(count_lock) = {};  // reports of states 8, 9, 10, 11
  std::atomic<int> maxRejects_{-1};
  std::atomic<int> actionOnMaxRejects_{1};
  std::atomic<int> rejectHoldKind_{0};
  int held_ GUARDED_BY(count_lock) = 0;
  std::atomic<int> shuttingDownFlag_{0};
  Mutex shutdownMu_;
  CondVar shutdownCv_{&shutdownMu_};
  bool shutdownDone_ GUARDED_BY(shutdownMu_) = false;
  Semaphore switchTableLock_{1, 0};
  int switchTableIndex_ GUARDED_BY(switchTableLock_) = 0;
  string testSpool_;
  int totalSteps_ GUARDED_BY(count_lock) = 0;
  Mutex negotiatorGateMu_;
  bool negotiatorBlocked_ GUARDED_BY(negotiatorGateMu_) = false;
  std::vector<OutboundTransAction*> heldForCm_ GUARDED_BY(negotiatorGateMu_);  // one reference each
  bool securityPending_ GUARDED_BY(negotiatorGateMu_) = false;
  // Startd orders held until security is set up; one reference on each transaction and machine.
  std::vector<std::pair<Machine*, OutboundTransAction*>> heldForStartds_ GUARDED_BY(negotiatorGateMu_);
  void dropOutboundHeld();
  // Queue keys of arrivals under way: the key names the spool files an arrival writes, so no
  // two arrivals, and no arrival and a queued job, may share one.
  Mutex arrivingMu_;
  std::set<int> arrivingKeys_ GUARDED_BY(arrivingMu_);
  // The arrivals' spool syncs, shared by arrivals that wait at the same time.
  SpoolSync spoolSync_;
  // The shards an arrival makes its spool files in; prepared with the job queue.
  SpoolStage spoolStage_;

 public:
  // Claims key for an arrival: false when the key is not positive, is a queued job's, or is
  // claimed by another arrival. releaseArrivalKey gives it back.
  bool claimArrivalKey(int key);
  void releaseArrivalKey(int key);
};

#endif

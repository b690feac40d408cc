// cm: the negotiator's process object. One per process, reachable as cm::thecm; the parts of
// the negotiator reach the shared state (paths, timed queues, timers, locks, the scheduler,
// the job keys) through it. Its timed queues and the user commands' source
// (userCmdSource) are handed the object when they are made, and so are the schedd reports
// and the reservation and bind commands (the command table's form of their constructors
// looks it up once); the rest still look it up themselves.
//
// DESIGN
//   Start-up (the library's framework drives it): initCommandTable fills the command table;
//   config reads the configuration and, the first time, makes the scheduler; set_sigs hands
//   SIGINT, SIGTERM and SIGHUP to handleSigint/handleSigterm/handleSighup; startThreads opens
//   the stream port, the collector port and the Unix socket, tells the local master we are up
//   (CMnotify) and starts "negotiateThread".
//
//   Shutdown (SIGINT/SIGTERM, or the end of main): the listeners stop, then the queue to the
//   local master is blocked and its sending thread waited for, since the framework deletes
//   the local machine record that thread works on right after this object.
//
//   Threads:
//     - the listeners and their connection handlers run inbound transactions under the
//       library's thread-control lock;
//     - the signal thread runs the handlers: SIGHUP reconfigures, SIGINT/SIGTERM shut down;
//     - "negotiateThread" runs startNegotiations(): a dispatching cycle at the negotiation
//       interval, sooner when asked (negotiate_event), never closer than Min_CM_cycle_delay;
//       both pauses are kept in seconds and reckoned in milliseconds of the monotonic clock;
//     - the timed queues and the interval timers each have their own thread.
//   Work crosses to the negotiation thread only through negotiate_event (posted by the timer,
//   by tapNegotiatorThread and by reconfig) and immediate_steps_list.
//
//   Locks, in order: the configuration lock, serverpath, "Update Queues", the machine and
//   step locks, the paths' own locks; the negotiation event's lock last and alone. The job
//   keys have their own "job key lock", taken alone.
//
//   What is not built yet says so in the log, or ends the daemon through qvexcept when
//   reaching it would mean a broken invariant; nothing unbuilt reports success.
//
// Thread safety: thread-safe as described above; fields read by the negotiation thread and
// set by configuration are atomics.
#ifndef QV_CM_CM_H
#define QV_CM_CM_H

#include <atomic>
#include <climits>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "cm/core/CmBridgeLog.h"
#include "cm/core/CmFairShare.h"
#include "cm/core/CmIntervalTimers.h"
#include "cm/core/CmLayers.h"
#include "cm/core/CmMachineSteps.h"
#include "cm/core/CmRecords.h"
#include "cm/core/CmStepQueues.h"
#include "cm/core/CmTimedQueues.h"
#include "cm/core/CmUserCmdSource.h"
#include "cm/core/Scheduler.h"
#include "lib/BitVector.h"
#include "lib/string.h"
#include "qvapi/config/Ports.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/thread/Event.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/thread/Timer.h"

struct EXPR;
class QvStream;
class Machine;
class ConfigSet;
class ScanSteps;
namespace cm_judge {
class MachineReads;
}

// For testing: receives the Not Run orders (step id, message text) instead of the schedd
// queues while set; null restores queueing.
using NotRunSink = std::function<void(const string& step, const string& message)>;
void TEST_setNotRunSink(NotRunSink sink);
// For testing: receives the mails to the administrators (subject, text) instead of the mail
// program while set; null restores mailing.
void TEST_setAdminMailSink(NotRunSink sink);

class cm : public QvNetProcess {
  // First of the members: the names of its queues below refer into it.
  CmStepQueues stepQueues_;

 public:
  // A job key held by more than one step: one record per extra holder; every record of a key
  // carries the number of steps holding it.
  struct DuplicateKey {
    int key;
    cmStep* step;
    int holders;
  };

  static constexpr int kJobKeys = 65519;
  static constexpr int kDefaultStreamPort = Port::kNegotiatorStream;
  static constexpr int kDefaultCollectorPort = Port::kNegotiatorCollector;
  static constexpr int kDefaultFairShareInterval = 168;

  // layers: what the layers above core lend this object (cm/core/CmLayers.h); none for core
  // alone.
  explicit cm(CmLayers layers = {});
  // Stops the negotiation loop, the timed queues and timers and the machine queues (whose
  // sending threads reach this object through thecm) first; then deletes the scheduler and
  // the members in reverse order, and clears thecm last. The fair-share table lives as long
  // as the process and is not deleted.
  ~cm() override;

  static cm* thecm;

  // ---- start-up and the framework's hooks ----------------------------------------------------
  int initialize(int argc, char** argv) override;
  // Fills the command table from the negotiator's one table (cm/CmCommandTable.cpp).
  void initCommandTable() override;
  int config() override;
  int init_params() override;
  void set_sigs() override;
  int startThreads() override;
  void handleSigint() override;
  void handleSigterm() override;
  void handleSighup() override;
  // The framework's shutdown, then the collector listener and the master queue. Idempotent.
  void shutdown() override;

  const char* netprocessService() override;
  int netprocessStreamPort() override;
  const char* netprocessUnixPath() override;
  const char* myName() override;
  const char* myDebugName() override { return "cm_debug"; }
  const char* myDCEName() override;
  const char* debugKeyword() override { return "NEGOTIATOR"; }
  void form_logfilename(string& name) override;
  const char* get_debugflags() override;
  long get_max_log_size() override;
  int get_trunc_on_open() override;
  int init_cm() override;
  int init_cm_recovery() override { return 0; }
  int transactionOrigin() override { return 3; }
  void failedToSendGangSchedulingMatrix(long id) override;
  int default_timer_interval() { return 60; }
  void init_admin_lists() {}

  // ---- configuration ------------------------------------------------------------------------
  // Re-reads the configuration and re-applies it, then asks for a negotiation cycle.
  void reconfig();

  // ---- negotiation ----------------------------------------------------------------------------
  static void negotiateThread(void* self);
  // The negotiation loop; returns only after TEST_stopNegotiations (a daemon never stops it).
  void startNegotiations();
  // Turns a set cycle_wanted into one post of negotiate_event (when the interval is above 0).
  // 1 when this call posted the event, else 0.
  int tapNegotiatorThread();
  // One cycle of the hold-and-defer scheduler (see CmDispatch.cpp): the defer-and-rescan
  // pass over the run classes, then pairs of negotiate_machs with pass 1 (preferences) and
  // pass 0, each followed by the load adjustment of the machines that took steps, until a pair
  // places nothing; then either the next cycle at once (something was placed) or the start of
  // the parallel steps that have their minimum. Takes "Update Queues" itself.
  void do_negotiations() EXCLUDES(stepQueues_.updateQueuesLock());
  // One pass over the server path: each available machine with a free starter that has not
  // taken a step this pass gets the best step its run classes offer (negotiate_steps over
  // each class not scanned since it last changed), assigned and, when complete, started. In
  // pass 0 a run class that gave nothing is stamped (and deferred when a refusal can pass
  // with time). Machines whose load must rise are appended to touched. 1 when a step was
  // selected for at least one machine, else 0.
  int negotiate_machs(std::vector<cmMachine*>* touched, int pass) REQUIRES(stepQueues_.updateQueuesLock());
  // Off: every machine walks its class queues itself, however alike (what the grouping of
  // like machines must agree with). How many walks were taken from a like machine's since the
  // process started.
  static void TEST_groupLikeMachines(bool on);
  static int TEST_likeWalksTaken();
  // Walks one class's idle steps (best first, queue) on machine for the run class rc, until
  // one is admitted: candidate becomes it when candidate is null or it orders before
  // candidate (step_prio_compare). 1 when a step was admitted; -1 when none was and a step was
  // refused for a reason that can pass with time (START, master, adapters, consumables,
  // undecidable REQUIREMENTS, schedd not up); 0 otherwise. Steps stamped before rc's
  // run_stamp are bypassed. The schedd, user and group limit bits of each step looked at
  // are set or cleared. Takes each step's lock. reads, when given, receives every name the
  // walk's expressions asked the machine for, and bound is set when a step was judged by
  // something of this machine alone (its name, its adapters, consumables or CPUs, the
  // machines a step already holds); a walk that found nothing and left bound clear gives the
  // same result on every machine alike in what it read (see negotiate_machs).
  int negotiate_steps(cmMachine* machine, RunClassRec* rc, const std::vector<cmStep*>& queue, cmStep*& candidate,
                      int pass, cm_judge::MachineReads* reads = nullptr, bool* bound = nullptr)
      REQUIRES(stepQueues_.updateQueuesLock(), machine->machineLock());
  // Raises the reckoned load of each machine that took steps by counts[i] tasks (1 each
  // without counts) and files it again on the server path under its new priority. Takes each
  // machine's lock.
  void adjust_loadavg_machs(const std::vector<cmMachine*>& machines, const std::vector<int>* counts = nullptr)
      REQUIRES(stepQueues_.updateQueuesLock());
  int startCollectorConnectionThread();
  // Start-up: ShowThreadCount runs every 300000 ms when the log shows debug flag 0x20000000
  // (D_ACCOUNT); otherwise it stays idle.
  void setThreadCountInterval();

  // ---- machines -------------------------------------------------------------------------------
  // Stops every queue of every registered machine and of the schedds of the steps held (no
  // order is taken or retried after this), then waits at most timeoutMs in all for their
  // sending threads to end. 0 when none is left sending, -1 otherwise (logged). The queues stay
  // stopped: for the end of the negotiator only.
  int stopMachineQueues(int timeoutMs);
  // Hands a machine that has its index to the scheduler; nothing while there is none.
  void incMachineIndex(cmMachine* machine);
  static int CmpNoCase(const string& a, const string& b);
  // Numbers a new machine record: stores it at the next index of machines_by_index and returns
  // that index (indexes are never reused). forgetMachine clears the slot of a deleted record.
  int numberMachine(cmMachine* machine) EXCLUDES(machine_number_lock);
  void forgetMachine(cmMachine* machine) EXCLUDES(machine_number_lock);

  // ---- step queues by state ------------------------------------------------------------------
  // Files a step into the queues of its state (a new step also into global_steppath), after
  // deciding holds, deferral and owner limits for an idle one. Terminated steps (14) leave
  // every queue and, with the last step, their job leaves the job path. States a schedd never
  // reports for filing (4, 5, 9, 11, 15, 16, 17, 18, above 22) end the daemon. A second record
  // under the id of a step the index holds is refused (logged) and filed nowhere; the first
  // stays as it was.
  void add_step_queue(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Lets steps held at their owners' max-queued limit in, best first, while their user and
  // group are below their limits (each through addmax_step); clears the at-max flag of an
  // owner with nothing left held.
  void release_maxqueued() REQUIRES(stepQueues_.updateQueuesLock());
  // The reconfiguration's turn for the external scheduler: every step of assignedQueue is
  // filed again (its machines given back), stamped now and its class flagged for rescan.
  void refile_assigned_steps() REQUIRES(stepQueues_.updateQueuesLock());
  // A step that held a running place (pending, starting, running, vacate pending) and is filed
  // idle or finished: a schedd, user or group that was at its running limit with it gets
  // its waiting steps marked for rescan.
  void check_maxrunning(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Files a held step into the queues as if it had just arrived (queue date and order key
  // now, SYSPRIO afresh).
  void addmax_step(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Takes the step out of the queues of its state. Held, deferred and not-queued steps go back
  // to Idle; every other state stays.
  void dequeue_step(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Checks new steps (by id) against the scheduler: a step the scheduler cannot run gets
  // the reasons in its message text, JobNotRun (65) to its schedd and state Not Run; one that
  // asks to be scheduled at once enters immediate_steps_list. Nothing is checked for the
  // external scheduler.
  void check_new_steps(const std::vector<string>& ids) REQUIRES(stepQueues_.updateQueuesLock());
  // The step's dependency: 1 true (or none), 0 false or unparsable, -1 not decidable yet
  // (a named step it reads has not ended).
  int evaluate_dependency(cmStep* step);
  // A step whose dependency is false: Not Run, "machine.<name>" = "" on its job, the 2544-869
  // text in its message, and JobNotRun to its schedd. The caller files it.
  void not_runnable(cmStep* step);
  // For a named step that finished: its exit value as a job attribute named after the step.
  // 1 when recorded (the step is named), else 0.
  int record_step_result(cmStep* step);
  // Files again the later steps of the step's job that wait, not queued, on a dependency.
  void release_dependents(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Queues JobNotRun (65) with the step's id and message text to its schedd.
  void send_not_run(cmStep* step);
  // A step that names a reservation (bound or requested id): under BACKFILL it is bound when
  // the reservation exists and its owner may use it (a bound id the reservation does not list
  // counts as a request), else it waits on orphanpath (1; an idle one is then not queued);
  // under any other scheduler it loses both ids (0). 0 for a step bound or naming none. The
  // dequeue form takes the step out of its reservation's paths or out of orphanpath.
  int enqueue_step_reservation(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  void dequeue_step_reservation(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // The global wait queue: under the backfill scheduler the idle steps bound to no reservation
  // and asking for none, which the cycle's last pass walks. A step enters it as it is filed
  // idle and leaves it as it leaves the idle queue; the two fail only on a broken queue (fatal).
  bool isGlobalWaitStep(const cmStep* step) const;
  void enqueue_globalwait(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  void dequeue_globalwait(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // A preempted step (states 20 and 21) is filed by who preempted it: system preempted when
  // preemptingStepId is set, else user preempted; its machines count its tasks as preempted
  // starters until it leaves these states.
  void enqueue_preempted(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  void dequeue_preempted(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Takes the step out of immediate_steps_list, keeping the order of the others.
  void drop_immediate(cmStep* step);
  // Enter or leave the job path / the step index (1 done, 0 already in / not in; enterStep
  // answers -1 when the index holds another record under the step's id).
  int enterJob(cmJob* job);
  int leaveJob(cmJob* job);
  int enterStep(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  int leaveStep(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // The steps by state, the step index and "Update Queues" (see CmStepQueues.h); the names
  // below are its queues.
  CmStepQueues& stepQueues() { return stepQueues_; }
  // "Update Queues" as the thread-safety analysis names it, for REQUIRES outside cm's members.
  Semaphore& queuesLock() RETURN_CAPABILITY(stepQueues_.updateQueuesLock()) { return stepQueues_.updateQueuesLock(); }
  // Tells the analysis the caller holds "Update Queues" where it cannot see it: a part reached
  // through thecm whose contract says its callers hold the lock. Checks nothing at run time.
  void assertQueuesLocked() ASSERT_CAPABILITY(stepQueues_.updateQueuesLock()) {}
  BTreeManager<cmStep, cmStep>& idle_steps = stepQueues_.idle_steps;
  BTreeManager<cmStep, cmStep>& maxqueued_steps = stepQueues_.maxqueued_steps;
  BTreeManager<cmStep, cmStep>& active_steps = stepQueues_.active_steps;
  BTreeManager<cmStep, cmStep>& completed_steps = stepQueues_.completed_steps;

  // ---- steps a schedd reports ------------------------------------------------------------
  // "Update Queues" for writing / its release, traced with the caller.
  void lockQueues(const char* caller) ACQUIRE(stepQueues_.updateQueuesLock());
  void unlockQueues(const char* caller) RELEASE(stepQueues_.updateQueuesLock());
  // Holds "Update Queues" from its making to the end of its scope or to release(), whichever
  // comes first, through lockQueues and unlockQueues (so with their traces, under caller's
  // name). Made over a null negotiator (unit tests run some parts without one) it holds
  // nothing: the analysis takes the lock as held, and the code under it reaches the
  // negotiator only through that same pointer.
  class SCOPED_CAPABILITY QueuesHold {
   public:
    QueuesHold(cm& c, const char* caller) ACQUIRE(c.stepQueues_.updateQueuesLock()) : c_(&c), caller_(caller) {
      c_->lockQueues(caller_);
    }
    QueuesHold(cm* c, const char* caller) ACQUIRE(c->stepQueues_.updateQueuesLock()) : c_(c), caller_(caller) {
      if (c_ != nullptr) c_->lockQueues(caller_);
    }
    ~QueuesHold() RELEASE() { release(); }
    // Gives the lock back before the scope ends (a path that must not hold it on);
    // the destructor then releases nothing.
    void release() RELEASE() {
      if (c_ != nullptr) c_->unlockQueues(caller_);
      c_ = nullptr;
    }
    QueuesHold(const QueuesHold&) = delete;
    QueuesHold& operator=(const QueuesHold&) = delete;

   private:
    cm* c_;
    const char* caller_;
  };
  // The last protocol version of a back-level schedd.
  static constexpr int kLastBacklevelVersion = 89;
  // A job new to the negotiator from a schedd whose last known protocol version is 89 or
  // lower, under the backfill scheduler without PREEMPTION_SUPPORT DEFAULT: logs the 2544-880
  // message, makes every step of the job non-preemptable and, when the schedd machine's
  // back-level mail bit is clear, sets it and mails the administrators. 1 when the job was
  // marked, else 0. Takes the machine lock itself.
  int mark_backlevel_job(cmJob* job, Machine* schedd);
  // Mails the administrators (QORVA_ADMIN); nothing without any. Failures are logged.
  void mailAdministrators(const char* subject, const string& text);
  // Reads routed jobs off stream until the ending integer element. Each job read is added to
  // jobs with one reference; one the job path does not hold yet passes mark_backlevel_job. 1 when the whole list was read; 0 otherwise (the jobs read so far
  // stay in jobs for the caller to release). A job whose schedd is not from is refused and
  // logged, and reading stops (0).
  int receive_steps(QvStream& stream, std::vector<cmJob*>& jobs, Machine* from);
  // Files the steps of the received jobs: a new job enters the job path and each step is
  // initialized and queued by its state; a step already known only loses its verify mark. A
  // new job's step whose id the step index holds already is refused (logged) and leaves its
  // job: the step held keeps its place. Releases the references of jobs.
  void process_received_steps(std::vector<cmJob*>& jobs) REQUIRES(stepQueues_.updateQueuesLock());
  // Releases the references of jobs not filed, logging why.
  static void release_received(std::vector<cmJob*>& jobs, const char* why);
  // Reconciles the step held (mine) with the schedd's report of it (reported, not changed
  // beyond its state normalisation): a schedd-down mark is lifted (a not-queued step goes back
  // to the queued queue), the verify mark cleared, and mine follows the reported state where
  // the two may differ that way; otherwise the difference is logged and nothing changes.
  // Reported states that cannot be filed are logged as differing.
  void update_step_queue(cmStep* mine, Step* reported) REQUIRES(stepQueues_.updateQueuesLock());
  // A step its schedd now holds preempted (filed Preempted already): under the backfill
  // scheduler it gives back what it held on its machines, its preemption time is noted, it
  // leaves the wall-clock queues and the parked steps waiting for it are told. The caller
  // holds the step's write lock.
  void note_preempted(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // The step of that id with a reference the caller releases, or null.
  cmStep* findStep(const string& id);
  // Every step whose schedd is machine (null: all), each with a reference.
  std::vector<cmStep*> stepsOf(cmMachine* machine);
  // Ends a step: out of its queues, Terminated, purged.
  void terminate_step(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Moves a step to state: out of its queues, the new state (logged), back in.
  void change_state(cmStep* step, int state) REQUIRES(stepQueues_.updateQueuesLock());
  // Gives back the initiators and starters a step held on its machines, each machine's under
  // its lock (the caller holds none).
  void release_machines(cmStep* step);

  // ---- dispatch ---------------------------------------------------------------------------
  // Gives the step one more machine: books the class initiator and lists the machine. 1 when
  // the step has all it needs and may start now, 0 when it waits for more. With tasks above 0
  // the machine serves that share of the node's tasks (a blocking or task-geometry placement),
  // else one instance of the node. With counts false the machine's and owners' counts are left
  // to the caller (the backfill scheduler's tracker books them once the step has its machines).
  int assign_step(cmMachine* machine, cmStep* step, std::vector<cmMachine*>* touched, Node* node = nullptr,
                  int tasks = 0, bool counts = true);
  // Dispatches a step whose machines are complete: job key, dispatch time, end times, state
  // Pending, and JobStart (3) to its schedd.
  void start_step(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Whether machine may take step now; why holds the reason when not. With capacity false the
  // machine's free initiators and starters are not asked (whether it could take the step once
  // they are free). With masterRules false the master-node rules are left to the caller (a
  // walk that knows which row or node a machine would serve). With consumables false the
  // consumable resources are not asked either (a look-ahead that judges them itself).
  bool machine_fits(cmMachine* machine, cmStep* step, string& why, bool capacity = true, Node* node = nullptr,
                    bool masterRules = true, bool consumables = true);
  // ---- parallel steps ----
  // A parallel step below its minimum waits in assignedQueue; one between its minimum and its
  // maximum in minimumpath, until it reaches its maximum or a cycle selects nothing.
  // Gives back the machines a waiting parallel step holds and files it again as a new
  // competitor ("Released processors held by step %s"). 1 when it held any.
  int release_parallel_hold(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // release_parallel_hold for every waiting parallel step that holds machine.
  void release_parallel_steps_on(cmMachine* machine) REQUIRES(stepQueues_.updateQueuesLock());
  // Starts every step of minimumpath, first to last (a step no longer idle only leaves it).
  void start_minimum_steps() REQUIRES(stepQueues_.updateQueuesLock());
  BTreeManager<cmStep, cmStep> minimumpath{&step_compare};

  // ---- accounting records -------------------------------------------------------------------
  // The record of that name, made from its stanza (or "default") on first use. Never null;
  // owned by the process object. Callers hold "Update Queues".
  UserRec* do_get_user(const char* name);
  GroupRec* do_get_group(const char* name);
  // The class records by name (owned by the negotiator). Needs "Update Queues".
  const std::map<std::string, ClassRec*>& classTable() const { return classes_; }
  ClassRec* do_get_class(const char* name);
  // The class record of that name, or null (never makes one).
  ClassRec* do_find_class(const char* name);
  // Every record made so far, in name order (callers hold "Update Queues").
  std::vector<UserRec*> userRecords() const;
  std::vector<GroupRec*> groupRecords() const;
  std::vector<ClassRec*> classRecords() const;
  // Re-reads the class's PREEMPT_CLASS and START_CLASS rules.
  void readClassRules(ClassRec* c);
  // Sets the class's rescan bit and renews the step_stamp of each of its idle steps.
  void rescan_class(ClassRec* c);
  // Microseconds since the negotiator started (the step_stamp clock).
  double stepStampNow() const;
  // Exchanges the order keys of two steps (queue SYSPRIO with its previous value, order_key
  // and step_seq); nothing when either has the fixed-SYSPRIO bit. Callers take the steps out
  // of the ordered queues first.
  void swap_key(cmStep* a, cmStep* b);
  // After step joined its user x class queue: neighbours whose system keys contradict the
  // user's order exchange keys with it, so the class walk meets the user's steps in the
  // user's order.
  void repair_user_order(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Take a queued step out of / back into its user x class queue around a change of the
  // keys that queue is ordered by. Nothing for a step not counted queued.
  void leave_user_queue(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Into / out of the not-queued queues: the system's and the step's user x class and group
  // x class ones.
  void enter_not_queued(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  void leave_not_queued(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Lets the group's held steps in while the group is below its limits: each round takes the
  // first held step (bits 0x20, 0x40 or 0x80) of every group x class record, in class-name
  // order, whose user and user x class record are below their limits (a user at its limit
  // gets its at-max flag), and queues the best of them by step_prio_compare (a tie keeps the
  // earlier class) through addmax_step. Sets the group's at-max flag when it reaches a limit,
  // clears it when nothing is left to queue.
  void check_maxqueued_group(GroupRec* group) REQUIRES(stepQueues_.updateQueuesLock());
  // The listings of the step's user x class, group x class and class queues, and of every
  // user x class and group x class queue, under D_QUEUE.
  void show_queues(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  void show_queues_usergroup() REQUIRES(stepQueues_.updateQueuesLock());

  // ---- step scans and status walks (CmStepScans.cpp) ----------------------------------------
  // Each scan_steps offers steps to scanner (ScanSteps::update_step_list): the ones it keeps
  // are appended to out with one reference each, which the caller releases.
  // The steps of one user: each of its user x class records in class-name order, the queued
  // steps and then the not-queued ones.
  void scan_steps(std::vector<cmStep*>* out, UserRec* user, ScanSteps* scanner)
      REQUIRES(stepQueues_.updateQueuesLock());
  // The steps submitted through the schedd of machine, in step-id order.
  void scan_steps(std::vector<cmStep*>* out, cmMachine* schedd, ScanSteps* scanner);
  // The steps of job jobId ("host.job") in job order that the step index still holds;
  // nothing for an unknown job.
  void scan_steps(std::vector<cmStep*>* out, string* jobId, ScanSteps* scanner);
  // Every step filed on a machine or waiting: the running and then the pending tree of each
  // current machine in name order, then per class (name order) the idle and the not-queued
  // steps, the deferred steps, the held steps and the finished ones. Preempted steps are not
  // offered. Takes "Update Queues" itself.
  void scan_steps(std::vector<cmStep*>* out, ScanSteps* scanner) EXCLUDES(stepQueues_.updateQueuesLock());
  // Calls fn(machine, arg) for every current machine (in name order) that has had a
  // collector transaction since the last reconfiguration, under that machine's lock, until a
  // call answers 0. The last answer; 1 when fn was never called. No other lock is held
  // while fn runs.
  int send_status(int (*fn)(cmMachine*, void*), void* arg);
  // fn(null, arg) once; its answer.
  int send_cluster_status(int (*fn)(cmMachine*, void*), void* arg);
  // Whether machine belongs to the configuration in force (it has a machine stanza there).
  static bool machineIsCurrent(const cmMachine* machine);
  // A step of a state that holds machines (pending, starting, resume pending; running,
  // vacate pending) enters the pending or running tree of its first machine; every other
  // state files nothing. unfile_on_machine takes it out of whichever tree holds it (nothing
  // when none does).
  void file_on_machine(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  void unfile_on_machine(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // Empties every machine's pending and running tree (the end of the negotiator).
  void release_machine_trees();
  // Empties the reservation paths and timed queues, each reservation giving back its
  // machines first (a reservation holds a reference on each of its machines).
  void releaseReservations();
  void enter_user_queue(cmStep* step) REQUIRES(stepQueues_.updateQueuesLock());
  // The step's SYSPRIO by the configured expression (0 without one, or when it cannot be
  // evaluated). A step with the fixed-SYSPRIO flag keeps its value.
  int calculate_sysprio(cmStep* step);
  // Marks an idle step (other than skip) for a fresh look: its step_stamp is renewed. A
  // step in any other state is left as it is.
  void set_rescan_on(cmStep* step, cmStep* skip) REQUIRES(stepQueues_.updateQueuesLock());
  // set_rescan_on for every known step which selects.
  void rescan_steps_where(const std::function<bool(cmStep*)>& which) REQUIRES(stepQueues_.updateQueuesLock());
  // Re-reads every accounting record's stanza ("reconfig:: UserRec ..." lines); an owner whose
  // running limit now lets more run has its steps marked for rescan.
  void reconfigAccounts() REQUIRES(stepQueues_.updateQueuesLock());
  // One rebalance pass: every waiting step (not pending, starting, running, vacating or
  // finished) whose SYSPRIO now differs from the stored value is taken out of its queues,
  // given the new value and filed again, so it moves in its queue. Steps with the
  // fixed-SYSPRIO flag keep theirs. Takes "Update Queues" itself.
  void rebalance_sysprio() EXCLUDES(stepQueues_.updateQueuesLock());

  // ---- job keys -------------------------------------------------------------------------------
  // A free key, now marked used; -1 when all are in use (nothing changes then).
  int createJobKey();
  // Enters the key the step carries into the pool (nothing for a step without one).
  void recordJobKey(cmStep* step);
  // Gives the step's key back (nothing for a step without one); the step's field is the
  // caller's to clear.
  void getJobKey(cmStep* step);

  // ---- dumps ----------------------------------------------------------------------------------
  // The reservation / step index into dir/name, written afresh (0600, temporary file renamed
  // over the name) when B-tree dumps are asked for: each reservation's text and an empty line;
  // for the steps an "orphanpath: <id>" line per orphan, an empty line, then each step's text.
  // 1 written, 0 not asked, -1 failure.
  int print_cmReservation(const char* dir, const char* name);
  int print_cmStep(const char* dir, const char* name);

  // ---- the object's state ---------------------------------------------------------------------
  // What the user commands and queries change and read here (CmUserCmdSource::current()
  // hands it out while this is the process's object).
  CmUserCmdNegotiator& userCmdSource() { return userCmdSource_; }
  Scheduler* scheduler() const { return scheduler_; }
  int Min_CM_cycle_delay() const { return min_cycle_delay_.load(); }
  int Max_CM_cycle_delay() const { return max_cycle_delay_.load(); }
  int rescan_queue_interval() const { return rescan_queue_interval_; }
  double loadavg_increment() const { return loadavg_increment_; }
  int max_steps_running_per_machine() const { return max_steps_running_per_machine_; }
  int external_scheduler() const { return external_scheduler_; }
  time_t start_time() const { return start_time_; }
  // Under the gang scheduler: when the last cycle whose wait-queue pass ran to its end ended
  // (the start time until one did). Set by the negotiation thread only.
  time_t gang_preempt_time() const { return gang_preempt_time_; }
  void set_gang_preempt_time(time_t t) { gang_preempt_time_ = t; }
  // Whether some step is preempt pending (in either preempted queue, state 21).
  bool pendingPreempt() REQUIRES(stepQueues_.updateQueuesLock());
  cmFairShareHashtable* fair_share_table() const { return fair_share_table_; }
  int MachineNumber() const EXCLUDES(machine_number_lock) {
    ExclusiveHold h(machine_number_lock);
    return machine_number_;
  }
  double cumulative_dispatch_time = 0.0;
  int last_job_key() const EXCLUDES(job_key_lock_) {
    ExclusiveHold h(job_key_lock_);
    return last_job_key_;
  }
  bool jobKeyInUse(int key) const EXCLUDES(job_key_lock_) {
    ExclusiveHold h(job_key_lock_);
    return key >= 1 && key <= kJobKeys && job_key_map_.test(key - 1);
  }

  // Set by whoever wants another cycle; tapNegotiatorThread exchanges it for 0.
  std::atomic<int> cycle_wanted{0};
  Event negotiate_event;
  // Steps that asked to be scheduled at once. A leaf lock: nothing else is taken while it is held.
  Semaphore immediate_lock{1, 0};
  std::vector<cmStep*> immediate_steps_list GUARDED_BY(immediate_lock);

  ShowThreadCount showThreadCount;
  MonitorMachines monitorMachines;
  Rebalance rebalance{this};
  CleanGfPartitions cleanGfPartitions{this};
  // The Gridframe bridge's messages into the log (started by init_params).
  GfBridgeLog bridgeLog;

  BTreeManager<cmMachine, cmMachine> serverpath{&machine_prio_compare};
  BTreeManager<cmStep, string>& global_steppath = stepQueues_.global_steppath;
  // The steps holding each machine (add_step_queue lists them).
  CmMachineSteps machineSteps;
  BTreeManager<cmJob, string> jobpath{&job_id_compare};
  InactiveQueue inactiveQueue{this, 0, &job_date_compare};
  RejectQueue rejectQueue{this, 0, &step_rejected_date_compare};
  WallClockHardQueue wallClockHardQueue{this, 0, &step_wallclock_hard_date_compare};
  WallClockSoftQueue wallClockSoftQueue{this, 0, &step_wallclock_soft_date_compare};
  BTreeManager<ClassRec, char> classpath{&class_name_compare};
  std::vector<cmMachine*> machines_by_index GUARDED_BY(machine_number_lock);
  BTreeManager<Gdisjset, Gdisjset> Gdisjsetpath{&set_mpl_compare};
  BTreeManager<cmStep, string>& userpreemptedpath = stepQueues_.userpreemptedpath;
  BTreeManager<cmStep, cmStep>& systempreemptedpath = stepQueues_.systempreemptedpath;
  BTreeManager<cmStep, cmStep> recoverypath{&step_prio_compare};
  BTreeManager<cmStep, cmStep> globalwaitpath{&step_prio_compare};
  BTreeManager<cmMachine, cmMachine> RESserverpath{&RESmachine_prio_compare};
  BTreeManager<cmStep, cmStep>& orphanpath = stepQueues_.orphanpath;
  BTreeManager<cmReservation, string> global_reservation_path{&reservation_id_compare};
  BTreeManager<cmReservation, cmReservation> active_reservation_path{&reservation_start_time_compare};
  ReservationSetupQueue reservationSetupQueue{this, 0, &reservation_start_time_compare};
  ReservationStartQueue reservationStartQueue{this, 0, &reservation_start_time_compare};
  ReservationEndQueue reservationEndQueue{this, 0, &reservation_end_time_compare};
  ReservationRemoveQueue reservationRemoveQueue{this, 0, &reservation_end_time_compare};
  InetListenInfo collector_listen_info;
  Semaphore& update_queues_lock = stepQueues_.updateQueuesLock();  // "Update Queues"
  mutable Semaphore machine_number_lock{1, 0};                     // "MachineNumber"
  AssignedQueue assignedQueue{this, 0, &step_assigned_date_compare};
  DeferredQueue deferredQueue{this, 0, &step_date_compare};
  UnixListenInfo unix_listen_info;

  // The installed priority expressions (owned; null until the first configuration).
  EXPR* machprio_expr() const { return machprio_; }
  EXPR* sysprio_expr() const { return sysprio_; }

  // ---- for testing ----------------------------------------------------------------------------
  // Installs (and owns) a scheduler in place of the configured one.
  void TEST_setScheduler(Scheduler* s);
  void TEST_setCycleDelays(int min, int max);
  // How many rows the command table has (one number may be filled twice): core's and the
  // layers'.
  int TEST_fillingCount() const;
  const CmLayers& layers() const { return layers_; }
  // Ends startNegotiations at its next wake-up.
  void TEST_stopNegotiations();
  // How many times the commDirectory() behind the Unix path was asked for.
  int TEST_commDirectoryCalls() const { return comm_directory_calls_; }
  const string& commDirectory() override;
  // Hooks the loop calls (the orphan check, the timer arming); tests count or fail them.
  void check_orphan() override;
  virtual int armNegotiationTimer(Timer& timer, int64_t ms);

 private:
  void applyParams() REQUIRES(stepQueues_.updateQueuesLock());
  // Fair share follows FAIR_SHARE_TOTAL_SHARES (on while above 0) and FAIR_SHARE_INTERVAL.
  void applyFairShareSettings(const ConfigSet& set);
  void releaseAccounts();
  // Breaks the job <-> step references of the jobs still held, so they go with the paths.
  void releaseJobs();
  // cmInit of every configured machine (made as a cmMachine on first sight); a schedd whose
  // limit on scheduled steps now lets more run has its steps marked for rescan.
  void configureMachines(const ConfigSet& set) REQUIRES(stepQueues_.updateQueuesLock());
  // Reconfiguration: with MACHINE_REMOVAL on, a machine a schedd spoke from that is no longer
  // in the configuration is marked down; a fenced machine whose schedd is up has its schedd
  // taken down.
  void takeDownDroppedMachines(const ConfigSet& set);
  void makeScheduler();
  void installPrioExpressions();
  void writeDumps();
  void requestCycleAfterReconfig();
  void waitResetEvent(Timer& timer, int64_t ms, bool* timedOut, bool* armFailed);
  bool immediateStepsWaiting();
  int dumpIndex(const char* dir, const char* name, int kind);

  const CmLayers layers_;
  CmUserCmdNegotiator userCmdSource_{this};
  time_t start_time_;
  int rescan_queue_interval_ = 0;
  double loadavg_increment_ = 0.0;
  time_t gang_preempt_time_;
  int machine_number_ GUARDED_BY(machine_number_lock) = 0;
  Scheduler* scheduler_ = nullptr;  // owned
  std::atomic<int> min_cycle_delay_{0};
  std::atomic<int> max_cycle_delay_{0};
  cmFairShareHashtable* fair_share_table_ = nullptr;  // lives as long as the process
  int max_steps_running_per_machine_ = INT_MAX;
  string unix_stream_path_;
  int external_scheduler_ = 0;
  EXPR* machprio_ = nullptr;
  EXPR* sysprio_ = nullptr;
  const char* config_caller_ = "cm::config";
  int comm_directory_calls_ = 0;
  std::atomic<bool> stop_negotiations_{false};
  // Set when startNegotiations has returned (or never started).
  Mutex loop_mu_;
  CondVar loop_cv_{&loop_mu_};
  bool loop_running_ GUARDED_BY(loop_mu_) = false;

  // Accounting records by name (owned; guarded by "Update Queues").
  std::map<std::string, UserRec*> users_;
  std::map<std::string, GroupRec*> groups_;
  std::map<std::string, ClassRec*> classes_;

  mutable Semaphore job_key_lock_{1, 0};
  std::list<DuplicateKey> duplicate_keys_ GUARDED_BY(job_key_lock_);
  BitVector job_key_map_ GUARDED_BY(job_key_lock_){kJobKeys};
  int last_job_key_ GUARDED_BY(job_key_lock_) = -1;
};

#endif

// cmStep: the negotiator's record of one job step a schedd reported. Adds to the library step
// its links to the negotiator's user, group, class and job records, the machines it runs on,
// its order keys, the SYSPRIO variables, its end times and the rejections it met.
//
// Every step decoded in the negotiator is a cmStep (alloc is installed as the step factory).
// initialize() completes a received step once its job is in the job path.
//
// Thread safety: needs external locking: the negotiator's "Update Queues" lock guards every
// field added here and the step's state; the reference count is the library's (thread-safe).
#ifndef QV_CM_CMSTEP_H
#define QV_CM_CMSTEP_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <vector>

#include "lib/BitVector.h"
#include "lib/string.h"
#include "qvapi/base/version.h"
#include "qvapi/model/LazyVector.h"
#include "qvapi/model/Step.h"
#include "qvapi/thread/Semaphore.h"

class cmJob;
class OutboundTransAction;
class cmMachine;
class UserRec;
class GroupRec;
class ClassRec;
class AuxClassRec;
class cmReservation;
class Scheduler;
class QvAdapter;
class CpuUsage;
class QvAdapterUsage;
class cmGfPartition;

// The states in which a step is filed as holding machines.
inline bool heldOnMachines(int state) {
  switch (state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: return true;
    default: return false;
  }
}

class cmStep : public Step {
 public:
  // Bits of queue_flags.
  // REMOVING_COUNTED: a step being removed under the backfill scheduler that still counts as
  // running (its schedd's, owners' and class's running counts) while it holds its machines.
  enum QueueFlag : int {
    VERIFY = 0x01,
    DEQUEUED = 0x02,
    COUNTED_QUEUED = 0x08,
    INITIALIZED = 0x10,
    REMOVING_COUNTED = 0x20
  };
  // Bits of negotiatorFlags a limit sets when it holds a queued step back.
  enum HoldBit : int { USER_MAX_QUEUED = 0x20, GROUP_MAX_QUEUED = 0x40, CLASS_MAX_QUEUED = 0x80 };
  // The not-queued marks; every filing of the step clears them, and a limit that still holds
  // sets its mark again.
  static constexpr int kNotQueuedMarks = USER_MAX_QUEUED | GROUP_MAX_QUEUED | CLASS_MAX_QUEUED;
  // Bit of the library step's flags word: the step's class has reached its maximum of running
  // steps (rewritten by a job query that asks for the refresh).
  static constexpr int kClassAtMaxFlag = 0x04000000;
  // The reasons the negotiator keeps in the library step's flags word: the task and
  // class-user quota bits (0xF00, 0x2000), schedd unavailable (0x02000000), class at maximum,
  // the user and group running limits (0x08000000, 0x10000000), the unresolved dependency
  // (0x40000000) and the schedd running limit (0x80000000).
  static constexpr int kReasonFlags = static_cast<int>(0xDE002F00u);
  // Bit of the library step's flags word set by the order-job command: the step sorts first.
  static constexpr int kOrderedFlag = 0x4;
  static constexpr int kDispatchTimeSpec = 40003;
  static constexpr int kPreemptWaitListSpec = 40078;
  // The eleven SYSPRIO variables, in this order.
  enum SysprioVar {
    GroupQueuedJobs,
    GroupRunningJobs,
    GroupTotalJobs,
    GroupTotalShares,
    GroupUsedShares,
    UserQueuedJobs,
    UserRunningJobs,
    UserTotalJobs,
    UserTotalShares,
    UserUsedShares,
    QDate,
    kSysprioVars
  };
  static const char* const kSysprioNames[kSysprioVars];

  cmStep();
  // Gives back the job key and every reference the step holds.
  ~cmStep() override;
  const char* type_name() const override { return "cmStep"; }
  static Context* alloc();

  Element* fetch(int spec) override;
  // The step's flag word of a query answer (negotiator_flags) is reasonWord(), not the
  // negotiatorFlags member alone.
  bool fetchesItself(int spec) const override {
    return spec == kDispatchTimeSpec || spec == kPreemptWaitListSpec || spec == QV_SPEC_STEP_NEGOTIATOR_FLAGS ||
           Step::fetchesItself(spec);
  }
  // The SYSPRIO variables by name (any case). The element stays the step's (the expression
  // evaluator copies the value out); the next fetch of the same name replaces it.
  Element* fetch(const char* name) override;
  int insert(int spec, Element* value) override;

  // Completes a received step: links the schedd machine, user, group, class and job records,
  // sizes run_mach, takes the queue date, numbers the step and normalises a transitional
  // state. The job must be in the process object's job path. Needs "Update Queues".
  void initialize();
  // Every reason the negotiator holds against the step, in one word: the not-queued marks of
  // negotiatorFlags and the reason bits of the flags word (kReasonFlags). A step the
  // negotiator has not taken in (a decoded copy, such as the one an answer naming some of a
  // job's steps routes) carries the word it was decoded with. Needs the step lock or
  // "Update Queues".
  int reasonWord() const {
    if (!(queue_flags & INITIALIZED)) return negotiatorFlags;
    return (negotiatorFlags & kNotQueuedMarks) | (flags & kReasonFlags);
  }
  // The number of machines the nodes may use (sum of the nodes' maximum machine counts).
  int maxMachines() const;
  // The orders about this step still queued to its schedd. enqueued takes a reference on t
  // and lists it; dequeued drops the first listing of t and its reference (nothing when t is
  // not listed); purgeTransActions purges every listed order, in order, and drops them all.
  // Thread-safe (the list has its own lock, "activeTransactions").
  void enqueued(OutboundTransAction* t);
  void dequeued(OutboundTransAction* t);
  void purgeTransActions();
  int activeTransactionCount();
  // enqueued/dequeued for a library step that is a cmStep (nothing for any other).
  static void noteEnqueued(Step* s, OutboundTransAction* t);
  static void noteDequeued(Step* s, OutboundTransAction* t);

  // The dispatch of the step at when (seconds; 0: its dispatch is undone). The job key the
  // step holds goes back to the pool; a non-zero when stamps the dispatch time and gives the
  // step its keys (createJobKey). reserved, when not -1, is a job key the caller took for
  // the step already: it is used instead of a new one (or given back when none is due).
  void dispatched(int64_t when, int reserved = -1);
  // The job key (1..65519, -1 none): a step that carries an accounting key gets a new one
  // only when one of its adapter requirements asks for user space (mode 1); a step without
  // an accounting key gets that too.
  void createJobKey(int reserved = -1);
  // (the job's queue date << 32) | the job key, stored as the step's accounting key.
  int64_t createAcctKey();
  // The least daemon version among the step's machines (QV_PROTOCOL_VERSION before any).
  void updateOldestQVVersion();
  int oldestQVVersion() const { return oldest_qv_version; }
  // The step's reservation (by its reservation id) with a reference, or null.
  cmReservation* getReservation();
  // Whether the running step, lasting add_time seconds more, meets a reservation on one of
  // its machines (its own reservation and shared ones aside).
  bool overlapWithReservation(int add_time);
  // Whether the step, started at start, ends by t under its hard wall-clock limit (never,
  // without one). The one-argument form starts it when a step tested in the current virtual
  // space would start (startInCurrentSpace).
  bool willEndBy(int64_t start, int64_t t);
  bool willEndBy(int64_t t);
  // When a step tested in the backfill scheduler's current virtual space would start: that
  // space's time, and in space 0 (now) no earlier than the clock, since a cycle takes time and
  // a dispatch stamps the moment it is sent.
  static int64_t startInCurrentSpace();
  // Takes every machine off every node.
  void removeMachines();
  // Back to the node requirements as submitted, without what a dispatch gave the step (its
  // machine statuses, the nodes' machine usages, switch tables, dispatch and start times; the
  // state is the caller's); logs a change of the node count. For a step filed Idle that holds
  // no machine.
  void transformStep();
  cmJob* job() const { return cm_job; }
  // The step's owner (the job's credential user), "" when unknown.
  string owner() const;
  string className() const;
  string groupName() const;
  // Tasks of the step on one machine (the first node's tasks per machine, at least 1).
  int tasksPerMachine() const;
  // The tasks of a step placed by blocking or packing: the total it carries, else its first
  // node requirement's minimum of instances (at least 1).
  int totalBlockTasks();
  int minMachines() const;
  // Books a step the negotiator did not place itself (one a schedd reports as started or
  // running, e.g. after a negotiator restart): run_mach from its nodes' machines, one
  // initiator, the tasks and one step on each machine, the tasks on its class, user and
  // group, and its wall-clock end times rebuilt from its dispatch time. Needs "Update Queues";
  // takes each machine's lock itself.
  void increment_count();
  // The gang scheduler's form of increment_count: the step's tasks booked on its owners and
  // kept on its machines as recovery initiators, and the step put on recoverypath, where the
  // next cycle gives it its time slice back.
  void increment_gang_count(Scheduler* gang, const std::vector<cmMachine*>& machines);
  // The "after increment" trace of the owners' tasks.
  void logTasks(const char* me) const;
  // The tasks of the step on machine: per node, its tasks per machine times the node's count
  // of that machine (the first node's tasks per machine when no node lists the machine).
  int tasksOn(const cmMachine* machine) const;
  // The initiators of its class the step takes on machine: under the backfill scheduler one
  // per task there (the startd gives each task a starter of the class), elsewhere one per
  // step, as the other schedulers book it.
  int classInitiatorsOn(const cmMachine* machine) const;
  // Whether the step takes its machines alone: its node usage is not shared, or slice not
  // shared outside the gang scheduler (which shares machines by time slices and judges a step
  // that wants a machine alone slice by slice itself). While such a step holds a machine, the
  // machine's exclusive use is 1 and no other step is placed there.
  bool takesMachinesAlone() const;

  // Kind 0 removes the step: Remove Pending, a cycle wanted, the orders still listed for it
  // purged in the order they were queued, then JobTerminate "JOB_REMOVE" naming requester to
  // its schedd. Any other kind vacates it: Vacate Pending, its orders left alone,
  // "JOB_VACATE". The step's machines stay booked until the schedd reports it. Needs
  // "Update Queues".
  void terminate(const string& requester, int kind);

  // ---- preemption -----------------------------------------------------------------------
  // Orders the step's schedd to preempt it (PreemptJob, 95, with the preempting step's id),
  // asks for a cycle and, unless the backfill scheduler keeps its own account, gives the
  // step's machine counts back (preempt_used_resources). Needs "Update Queues".
  void preempt();
  // preempt(), then the step is filed again in state Preempt Pending; stamped_state keeps the
  // state it had. The two are the same; callers say by the name which they mean.
  void preempt_hold();
  void preempt_nohold();
  // A step a user preempted (in the user-preempted queue) now counts as system preempted and
  // may resume when the scheduler finds room. Logged and nothing else for any other step.
  void preempt_unhold();
  // Gives back the initiators, tasks and steps the step holds on its machines (once), its
  // CPUs and what give_back_preempted_holdings gives; the step queues count its starters
  // there as preempted while it is preempted.
  void preempt_used_resources();
  // Move the expected (soft-limit) end time seconds later; a sum past the largest int becomes
  // the largest int, and seconds <= 0 change nothing.
  void adj_expected_end_time(int seconds);
  void adj_soft_limit_end_time(int seconds);
  // Takes back what preempt_used_resources gave (once), for a step that resumes on its
  // machines.
  void resume_used_resources();
  // What a preemption gives back on machine (locked) besides the counts and CPUs: the
  // consumable resources the configuration marks preemptable and, unless PREEMPTION_SUPPORT
  // is NO_ADAPTER, the adapter windows. Kept in preempted_holdings for the resume. Whether
  // anything was given back.
  bool give_back_preempted_holdings(cmMachine* machine);
  // The resume's side: each machine books again what give_back_preempted_holdings gave there
  // (the windows its status recorded, else by requirement), and the record is forgotten.
  void retake_preempted_holdings();
  // Whether every machine of the step can suspend it (operating-system code 1), as last judged
  // (judge_suspendability, cm/core/StepSuspendability.h); not before its first judgement.
  bool suspendable() const { return suspendable_.load(std::memory_order_relaxed); }
  void setSuspendable(bool on) { suspendable_.store(on, std::memory_order_relaxed); }
  std::atomic<bool> suspendable_{false};
  // The backfill resume of a system-preempted step on its own machines: its machine counts
  // taken back, Resume Pending with no preemptor, and ResumeJob (96) to its schedd. Needs
  // "Update Queues" and the step's write lock. queueOrder false leaves the order to the
  // caller (the gang scheduler sends it from a thread of its own).
  void resume(bool queueOrder = true);
  // Whether this step's class rule lets it preempt other's class; type and method of the
  // matching entry. A step never preempts a step of its own class.
  bool getPreemptRuleForStep(cmStep* other, int& type, int& method);
  bool getPreemptRuleForStep(cmStep* other, int& type);
  bool canPreemptStep(cmStep* other);
  // Whether the two steps use a common machine: their machines, or for a step being placed
  // the machines its preemption search marked for it.
  bool sharesMachinesWithStep(cmStep* other);
  // When was the step rejected by machine; 0 never.
  time_t rejectedAt(const string& machine) const;

  static unsigned int GlobalStepCnt;

  // ---- what the schedulers write on the step --------------------------------------------
  // Each group is a plain value the step holds privately, reached through its accessor; the
  // step itself keeps no invariant across a group's fields.

  // The gang scheduler's recovery of a running step learned again after a negotiator restart:
  // in_path is set while it waits in recoverypath for its time slice, since is when it was so
  // learned.
  struct GangRecovery {
    int in_path = 0;
    int since = 0;
  };
  // The preemption marks.
  // resources_released: set once a preemption gave the step's machine counts back (so they go
  // back only once).
  // floating_released: set while a preemption search counts the running step as preempted:
  // the cluster's floating resources it holds count as free meanwhile.
  // starters_released: set while, under the backfill scheduler, a suspended step's starters
  // are given back (the startd frees them): its machines' preempt counts then leave its tasks
  // out.
  // booked: set while the step sits in the preempted queues with its machine counts still
  // booked: its machines' preempt_booked then hold its tasks.
  // dependency: set by each backfill cycle on a system-preempted step that a step behind it in
  // the preempted queue may preempt again (its class rule names this step's class or all
  // classes), for the starting-step collection to hold back from its dispatch once (cleared
  // when the collection dispatches the step).
  struct PreemptMarks {
    int resources_released = 0;
    int floating_released = 0;
    int starters_released = 0;
    int booked = 0;
    bool dependency = false;
  };
  // The machine map (Scheduler::create_vector_map): per_node holds per node requirement the
  // machines (by machine index) that may run it, a single vector for a step with a task
  // geometry; machine_count and built_at are the negotiator's machine count and the time of
  // the last build (0: evaluate every machine next time); recreate above 0 asks for a rebuild
  // from scratch; max_cluster_tasks and max_machine_tasks are the tasks the cluster and each
  // machine (by index) can take; for a task geometry, node_qualified is the first row each
  // machine (by index) qualified for, -1 for none.
  struct VectorMap {
    LazyVector<BitVector> per_node;
    int machine_count = 0;
    time_t built_at = 0;
    int recreate = 0;
    int max_cluster_tasks = 0;
    LazyVector<int> max_machine_tasks;
    LazyVector<int> node_qualified;
  };

  cmMachine* schedd_machine = nullptr;  // referenced
  cmMachine* first_machine = nullptr;
  // The machine whose pending or running tree holds the step (null: neither). Kept apart
  // from run_mach so the step leaves the tree it entered even if its machines change.
  cmMachine* tree_machine = nullptr;
  // The machines whose machine-steps tree holds the step (see cmMachine::enqueue_pending).
  LazyVector<cmMachine*> steps_tree_machines;
  UserRec* user_rec = nullptr;
  GroupRec* group_rec = nullptr;
  ClassRec* class_rec = nullptr;
  // The step's user x class record (owned by user_rec); null until initialize.
  AuxClassRec* user_class_rec = nullptr;
  // The step's group x class record (owned by group_rec); null until initialize.
  AuxClassRec* group_class_rec = nullptr;
  // 0 when the step may not be preempted (a Gridframe step, or one a back-level schedd sent
  // under backfill).
  int preemptable = 1;
  cmJob* cm_job = nullptr;  // referenced
  LazyVector<cmMachine*> run_mach;
  int run_mach_count = 0;
  int task_count = 0;
  int q_date = 0;
  int order_key = 0;
  int64_t disk_needed = 0;
  unsigned int step_seq = 0;
  int stamped_state = -1;
  int state_time_sec = 0;
  int state_time_usec = 0;
  int assigned_time = 0;
  double step_stamp = 0.0;
  int queue_flags = 0;
  LazyVector<int> node_order;
  // The machines the step names, one per node requirement (node i takes entry i); empty when
  // it names none. Placed by host list under the backfill scheduler.
  LazyVector<string> host_list;
  // The step must run over one switch fabric: its placement is tried on each listed fabric in
  // turn (no fabric listed: none). No job command keyword asks for one, so it stays false but
  // in tests.
  bool requires_fabric = false;
  int expected_end_time = 0;
  int planned_end_time = 0;
  int soft_limit_end_time = 0;
  int sysprio_vars[kSysprioVars] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
  int soft_limit_passed = 0;
  int dispatch_time = 0;
  int oldest_qv_version = QV_PROTOCOL_VERSION;  // see updateOldestQVVersion
  int preempt_count = 0;
  int vacated = 0;
  int mpl_id = 0;
  // Gang scheduler: the recovery of a step learned again as running after a negotiator
  // restart (see GangRecovery).
  GangRecovery& gangRecovery() { return gang_recovery_; }
  const GangRecovery& gangRecovery() const { return gang_recovery_; }
  // Gang scheduler: the running steps preempted to make room for this one, each referenced;
  // its start (or resume) order waits until they have left preempt pending, and the order's
  // thread takes the list over (empties it). Under the step's lock.
  LazyVector<cmStep*> gang_preempted;
  // What preemptions gave back per machine for the resume to take again: the switch window
  // records of the step's status there, whether it held windows there, and each preemptable
  // resource given back (name, MPL level, amount). Emptied by the resume and when the step's
  // machines are given back.
  struct PreemptedHolding {
    cmMachine* machine;
    bool windows;
    std::vector<string> windowRecords;
    struct Amount {
      string name;
      int level;
      uint64_t amount;
    };
    std::vector<Amount> resources;
  };
  LazyVector<PreemptedHolding> preempted_holdings;
  // What the preemptions and the backfill scheduler's preemption searches mark on the step
  // (see PreemptMarks).
  PreemptMarks& preemptMarks() { return preempt_marks_; }
  const PreemptMarks& preemptMarks() const { return preempt_marks_; }
  int sysprio_value = 0;
  // The step's machine map (see VectorMap).
  VectorMap& vectorMap() { return vector_map_; }
  const VectorMap& vectorMap() const { return vector_map_; }
  // Machines that rejected the step, with the time of each rejection.
  struct Rejection {
    string machine;
    time_t when;
  };
  LazyVector<Rejection> rejected_machs;
  // The adapter windows the step holds, one booking per requirement and machine (the adapter
  // and the usage each referenced). See cm/core/CmAdapterWindows.h.
  struct WindowBooking {
    cmMachine* machine;
    QvAdapter* adapter;
    QvAdapterUsage* usage;
  };
  LazyVector<WindowBooking> windows;
  // The bookings (window and CPU usages) the step's query instances were last derived from,
  // and the instances and machine usage records they replaced, kept while the step lives.
  // See cm/core/CmQueryInstances.h.
  LazyVector<const Context*> published_query_bookings;
  RefList<TaskInstance> retired_query_instances;
  RefList<Context> retired_query_parts;
  // The CPUs the step holds, one booking per task instance and machine (the usage referenced),
  // taken from the machine's CPU manager, its MCM manager or both. See cm/core/CmCpuBookings.h.
  // A preemption gives the CPUs back but keeps the record (given_back), so the resume books
  // as many task instances again.
  struct CpuBooking {
    cmMachine* machine;
    CpuUsage* usage;
    bool cpus;
    bool modules;
    bool given_back = false;
  };
  LazyVector<CpuBooking> cpu_bookings;
  // The reason the last cycle left the step idle (for the log and queries).
  string why_not;

  // ---- Gridframe ------------------------------------------------------------------------
  // The Gridframe partition the step holds, with one reference; null when it holds none.
  // gfPartition(p) releases the reference on the partition held (when there is one), keeps p
  // and takes a reference on it (when it is not null). The setter is defined with the
  // partition record (cm/gridframe), the only layer that knows it; the destructor gives the
  // reference back through the Context the setter kept. Under the step's lock.
  cmGfPartition* gfPartition() const { return gf_partition_; }
  void gfPartition(cmGfPartition* p);
  // What the backfill scheduler marks on a Gridframe step.
  // interfering_partitions: the names of the partitions that interfere with the step's
  // partition (filled at its virtual assignment, emptied once the dispatch removed them).
  // assigned: the step's Gridframe resources are virtually assigned (cleared when they are
  // given back). starting: the step waits in the start-preempt collection (cleared when it
  // leaves it or its start is dispatched).
  struct GridframeMarks {
    std::vector<string> interfering_partitions;
    bool assigned = false;
    bool starting = false;
  };
  GridframeMarks& gridframeMarks() { return gridframe_marks_; }
  const GridframeMarks& gridframeMarks() const { return gridframe_marks_; }
  // True unless a partition named in interfering_partitions is known to the partition manager
  // in a state other than free (0); true without a Gridframe layer.
  bool interferingPartitionsAreFree() const;
  // The step lets go of its partition (the partition's step link cleared when it names this
  // step) and of its virtual assignment; with allocation, the partition id, size, shape and
  // connection its dispatch wrote are cleared too (the request is never touched). Under the
  // step's lock.
  void leaveGfPartition(bool allocation);

 private:
  cmGfPartition* gf_partition_ = nullptr;
  Context* gf_partition_ref_ = nullptr;  // the same record as gf_partition_, referenced
  GridframeMarks gridframe_marks_;
  GangRecovery gang_recovery_;
  PreemptMarks preempt_marks_;
  VectorMap vector_map_;
  // The elements fetch(name) answered, owned; made on the first such fetch (most steps are
  // never asked, and eleven pointers a queued step add up).
  std::unique_ptr<Element*[]> sysprio_elems_;
  Semaphore transactions_lock_{1, 0};  // "activeTransactions"
  LazyVector<OutboundTransAction*> active_transactions_ GUARDED_BY(transactions_lock_);
};

// Orders of steps: by id against a string key; by id of two steps; by priority (SYSPRIO higher
// first, then order_key, then step_seq).
int step_id_compare(void* a, void* b);
int step_compare(void* a, void* b);
int step_prio_compare(void* a, void* b);
int step_preempted_prio_compare(void* a, void* b);

#endif

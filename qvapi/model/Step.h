// Step: one step of a job — its state, priorities, times, the machines it runs on with
// their Status, its nodes (and through them tasks and task instances), adapter
// requirements, usages, variables (StepVars) and the scheduler's last result.
//
// id() is the job's id, ".", and the step number (the schedd host may hold dots). A step of
// a job counts its holders on the job: get_ref/rel_ref on the step also take and drop one
// reference of the job, so the job lives while any of its steps is held, and the job's last
// release deletes the job and its steps.
//
// Thread safety: the reference count is thread-safe; everything else needs the step lock
// (contextLock for writing, contextReadLock for reading) or the job's lock.
#ifndef QV_MODEL_STEP_H
#define QV_MODEL_STEP_H

#include <cstdint>

#include "qvapi/model/JobStep.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

class FairShareHashtable;
class Job;

// What Step::traverseAdapters calls for each adapter of the step's task instances, with the
// instance's usage of it (null when the instance has fewer usages than adapters): non-zero
// goes on, 0 stops the walk. The label names the caller in traces.
class StepAdapterFunctor {
 public:
  explicit StepAdapterFunctor(const char* label) : label(label) {}
  virtual ~StepAdapterFunctor() = default;
  virtual int operator()(Context* adapter, Context* usage) = 0;

  string label;
};

class Step : public JobStep {
 public:
  enum Type { SERIAL = 0, PARALLEL = 1, PVM = 2, NQS = 3, GRIDFRAME = 4 };
  enum Flags {
    USER_ENV_PROLOG = 0x1,
    MOVE_HOLD = 0x2,
    // An administrator favoured the step (qvfavorjob): the negotiator considers it first and
    // tells the schedd with JOB_FLAGS.
    FAVOURED = 0x4,
    SYSTEM_HOLD = 0x8,
    USER_HOLD = 0x10,
    BULKXFER = 0x1000,
    IMMEDIATE = 0x10000,
    NO_ALLOCATE = 0x20000,
    SYSPRIO_FIXED = 0x200000,
    UNRESOLVED_DEPENDENCY = 0x40000000,
  };
  // The job command file's node_usage words are shared (0), not_shared (3) and
  // slice_not_shared (4); 1 and 2 are the step-level sharing forms.
  enum NodeUsage {
    SHARED = 0,
    SHARED_STEP = 1,
    NOT_SHARED_STEP = 2,
    NOT_SHARED = 3,
    SLICE_NOT_SHARED = 4,
  };
  static constexpr int UNPREEMPTABLE_FACTOR = 99;

  Step();
  ~Step() override;
  int sub_type() const override { return QV_Step; }
  void visitFields(FieldVisitor& v) override;

  string id() const;
  // The fixed reference traces ("+REF(STEP): <id>: ..."), plus the job's count.
  int get_ref(const char* label) override;
  int rel_ref(const char* label) override;
  string& to_string(string& s) const override { return s = id(); }

  // The step lock, traced under D_LOCKING with the step id and the lock's value.
  void contextLock() override;
  void contextReadLock() override;
  void contextUnLock() override;
  // The same for a step pointer that may be null: a null step is logged, nothing taken.
  static void writeLock(Step* s, const char* caller);
  static void readLock(Step* s, const char* caller);
  static void unlock(Step* s, const char* caller);

  // The list a step belongs to keeps it as a key: its number.
  Element* key() const { return Element::allocate_int(number_); }
  int matches(Element* k) const;
  int enableRoute();

  int state() const { return state_; }
  int previousState() const { return previousState_; }
  // Records the current state as the previous one.
  void setState(int s);
  const char* stateName() const;
  bool isIdleLike() const { return step_state::isIdleLike(state_); }
  bool isRunningLike() const { return step_state::isRunningLike(state_); }
  bool isTerminating() const { return step_state::isTerminating(state_); }
  bool isTerminal() const { return step_state::isTerminal(state_); }

  Job* job() const { return job_; }
  // Whether user owns the step (the job's credential names user).
  bool isOwner(const char* user) const;

  // The machine-status list: one Status per machine the step was given, in dispatch order.
  // addMachineStatus makes the entry on the machine's first call; returns the entry.
  Status* addMachineStatus(const char* machine);
  Status* machineStatus(const char* machine) const;
  // The first machine of the list, "" when the step has none.
  string getFirstMachine() const;
  // Drops entries whose status is terminated, keeping the active machines.
  void refreshMachineList();
  // Forgets where and when the step ran: machines, dispatch time and start time.
  void removeDispatchData();
  // The step's usage totals (task and starter) become the sums of its machines' latest
  // usages. A step without machines keeps the totals it has.
  void recalcUsageTotal();
  // The step's CPU (user and system time of its tasks, in seconds) as a new fair-share table
  // of two records, "USER_<owner>" and "GROUP_<group>", stamped with the completion time (now
  // when there is none). name null: "NewTable". The caller owns the table; null when the step
  // has no owner.
  FairShareHashtable* getFairShareData(const char* name) const;
  // Back to Idle after a failed start or a vacate: no machines, no dispatch data.
  void restoreStepToIdle();

  Task* masterTask() const;
  // The largest executable size among the step's tasks.
  int64_t execSize() const;
  QvResourceReq* getQvResourceReq(const char* name) const;
  StepVars& stepVars() { return *vars_.get(); }
  const StepVars& stepVars() const { return *vars_.get(); }
  void setStepVars(StepVars* v);
  StepScheduleResult* scheduleResult() const { return schedResult_.get(); }
  void setScheduleResult(StepScheduleResult* r) { schedResult_.set(r); }

  // The step's switch tables, one text per table in the form of switchTablesOf
  // (qvapi/machine/StepSwitchTables.h); empty for a step without switch windows, and then
  // not sent, so such a step travels as before.
  const std::vector<string>& switchTableTexts() const { return switchTables_; }
  void setSwitchTableTexts(const std::vector<string>& t) { switchTables_ = t; }

  Element* fetch(int spec) override;
  using JobStep::fetch;

  // "Step <id> state <word>" plus the fields that identify it, for logs.
  string printMe() const;

  int type = SERIAL;
  int flags = 0;
  int userPriority = 50;
  int priority = 0;
  int qSysprio = 0;
  // The queue SYSPRIO before its last change, as the negotiator keeps it (a swap of queue
  // places keeps it too). It travels in query answers only.
  int prev_q_sysprio = 0;
  int classSysprio = 0;
  int groupSysprio = 0;
  int userSysprio = 0;
  int dispatchCount = 0;
  int64_t dispatchTime = 0;  // 0 = not dispatched ("UNKNOWN")
  int64_t startTime = 0;
  int64_t completionTime = 0;
  int completionCode = 0;
  int executionFactor = 1;
  // The texts are shared between the steps that hold the same one (SharedText): most are
  // empty, and the set ones repeat across a queue.
  SharedText message;
  SharedText preemptText;
  std::vector<string> preemptWaitList;
  // The step for whose sake this step is preempted ("" when none, or when a user asked for
  // it), when the step was last preempted, and the seconds it has spent preempted in all.
  // Each travels only when set.
  SharedText preemptingStepId;
  int64_t preempt_time = 0;
  int64_t preemptAccumTime = 0;
  SharedText reservationId;
  // The reservation the step asks to be bound to ("MAKERES": the one its job's make command
  // is making); cleared once the central manager binds it.
  SharedText requestedReservationId;
  SharedText dependency;
  SharedText taskGeometry;
  int nodeUsage = SHARED;
  int negotiatorFlags = 0;
  int64_t accountingKey = 0;
  SharedText negotiatorMessage;
  int gfJobState = 0;
  int gfPartitionState = 0;
  SharedText gfPartitionId;
  int gfBridgeJob = 0;
  int gfAllocatedSize = 0;
  // The partition the negotiator gave a Gridframe step: its shape in base partitions (x 0:
  // none, as for a small partition) and its connection (a gf_connection_t; -1: none given).
  // The negotiator's dispatch writes them (never the request in stepVars()); a step sent
  // back to Idle has them cleared.
  Size3D gfAllocatedShape;
  int gfAllocatedConnection = -1;
  // Why the last attempt to make, boot or hand over the step's partition failed ("" when none
  // did); each failure replaces the text before it.
  SharedText gfErrorText;
  RefList<Status> machineStatusList;
  RefList<Node> nodes;
  RefList<AdapterReq> adapterReqs;
  Rusage stepRusage;
  Rusage starterRusage;
  // Checkpoint state: the in-progress flag (1 from an accepted order or a start report to the
  // end of the checkpoint), when the running checkpoint started and when the last good one
  // ended; the current order's type (0 none) and who waits for its answer (port -1: nobody);
  // the start word (positive once a start report was taken) and the word that asks for the
  // central manager to be told of a failed start. The time spent checkpointing: the seconds
  // the last good checkpoint took, when the last failed one ended, and the seconds of every
  // checkpoint that ran, good or failed.
  int ckptInProgress = 0;
  int ckptElapseTime = 0;
  int64_t ckptStartTime = 0;
  int64_t goodCkptTime = 0;
  int64_t failCkptTime = 0;
  int ckptAccumTime = 0;
  int ckptOrderType = 0;
  SharedText ckptRequesterHost;
  int ckptRequesterPort = -1;
  int ckptStartWord = 0;
  int ckptCmReportPending = 0;
  // The routing data of the current order when it came from another cluster (its answer goes
  // back there), else null; kept in the job queue with the step. Setting references the new
  // record and releases the old one.
  RemoteCmdParms* ckptRemoteParms() const { return ckptRemote_.get(); }
  void setCkptRemoteParms(RemoteCmdParms* p) { ckptRemote_.set(p); }

  // Calls f for every adapter of every task instance, in node, task, instance and adapter
  // order, until f answers 0. 0 when stopped, else 1.
  int traverseAdapters(StepAdapterFunctor& f) const;

 protected:
  bool fetchesItself(int spec) const override {
    return spec == QV_SPEC_STEP_SWITCH_TABLES || spec == QV_SPEC_STEP_CKPT_ELAPSE_TIME ||
           spec == QV_SPEC_STEP_FAIL_CKPT_TIME || spec == QV_SPEC_STEP_CKPT_ACCUM_TIME ||
           spec == QV_SPEC_STEP_PREEMPTING_STEP || spec == QV_SPEC_STEP_PREEMPT_TIME ||
           spec == QV_SPEC_STEP_PREEMPT_ACCUM_TIME || spec == QV_SPEC_STEP_GF_ALLOCATED_SHAPE ||
           spec == QV_SPEC_STEP_GF_ALLOCATED_CONNECTION || spec == QV_SPEC_STEP_GF_ERROR_TEXT;
  }

 private:
  friend class StepList;
  // Set by the step list of the job (after it took its own reference on the step, so that
  // reference does not count on the job) and cleared before the list lets go.
  void setJob(Job* j) { job_ = j; }
  void traceLockLine(const char* fmt, const char* caller, bool withId);

  int state_ = STATE_IDLE;
  int previousState_ = STATE_IDLE;
  Job* job_ = nullptr;
  Ref<StepVars> vars_;
  Ref<StepScheduleResult> schedResult_;
  Ref<RemoteCmdParms> ckptRemote_;
  std::vector<string> switchTables_;
};

#endif

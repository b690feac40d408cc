#include "qvapi/model/Step.h"

#include <algorithm>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Job.h"
#include "qvapi/thread/LockTrace.h"

namespace {

// The line numbers the null-step traces have always named; tools that read the logs key on
// them.
constexpr int kNullWriteLine = 1276;
constexpr int kNullReadLine = 1279;
constexpr int kNullReleaseLine = 1282;

}  // namespace

Step::Step() { vars_.set(new StepVars); }

Step::~Step() = default;

void Step::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_STEP_USER_PRIORITY, userPriority);
  v.field(QV_SPEC_STEP_DISPATCH_TIME, dispatchTime);
  v.field(QV_SPEC_STEP_DISPATCH_COUNT, dispatchCount);
  v.field(QV_SPEC_STEP_START_TIME, startTime);
  v.field(QV_SPEC_STEP_STATE, state_);
  v.field(QV_SPEC_STEP_PREVIOUS_STATE, previousState_);
  v.field(QV_SPEC_STEP_TYPE, type);
  v.field(QV_SPEC_STEP_COMPLETION_TIME, completionTime);
  v.field(QV_SPEC_STEP_FLAGS, flags);
  v.field(QV_SPEC_STEP_COMPLETION_CODE, completionCode);
  v.list(QV_SPEC_STEP_MACHINE_STATUS, machineStatusList);
  v.list(QV_SPEC_STEP_NODES, nodes);
  v.field(QV_SPEC_STEP_MESSAGE, message);
  v.field(QV_SPEC_STEP_EXECUTION_FACTOR, executionFactor);
  v.field(QV_SPEC_STEP_RESERVATION_ID, reservationId);
  v.field(QV_SPEC_STEP_DEPENDENCY, dependency);
  v.field(QV_SPEC_STEP_TASK_GEOMETRY, taskGeometry);
  v.field(QV_SPEC_STEP_NODE_USAGE, nodeUsage);
  v.field(QV_SPEC_STEP_MPL_ID, mplId);
  v.field(QV_SPEC_STEP_JOB_KEY, jobKey);
  v.field(QV_SPEC_STEP_ACCOUNTING_KEY, accountingKey);
  v.list(QV_SPEC_STEP_ADAPTER_REQS, adapterReqs);
  v.field(QV_SPEC_STEP_PRIO, priority);
  v.field(QV_SPEC_STEP_CLASS_SYSPRIO, classSysprio);
  v.field(QV_SPEC_STEP_GROUP_SYSPRIO, groupSysprio);
  v.field(QV_SPEC_STEP_USER_SYSPRIO, userSysprio);
  v.field(QV_SPEC_STEP_NEGOTIATOR_FLAGS, negotiatorFlags);
  v.field(QV_SPEC_STEP_NEGOTIATOR_MESSAGE, negotiatorMessage);
  v.ref(QV_SPEC_STEP_SCHEDULE_RESULT, schedResult_);
  v.field(QV_SPEC_STEP_SYSPRIO, qSysprio);
  v.field(QV_SPEC_STEP_NUMBER, number_);
  v.field(QV_SPEC_STEP_NAME, name_);
  v.field(QV_SPEC_STEP_PREEMPT_WAIT_LIST, preemptWaitList);
  v.field(QV_SPEC_STEP_PREEMPT_TEXT, preemptText);
  v.embedded(QV_SPEC_STEP_RUSAGE, stepRusage);
  v.embedded(QV_SPEC_STEP_STARTER_RUSAGE, starterRusage);
  v.field(QV_SPEC_STEP_GF_JOB_STATE, gfJobState);
  v.field(QV_SPEC_STEP_GF_PARTITION_ID, gfPartitionId);
  v.field(QV_SPEC_STEP_GF_PARTITION_STATE, gfPartitionState);
  v.field(QV_SPEC_STEP_GF_BRIDGE_JOB, gfBridgeJob);
  v.field(QV_SPEC_STEP_GF_ALLOCATED_SIZE, gfAllocatedSize);
  v.ref(QV_SPEC_STEP_VARS, vars_);
  v.field(QV_SPEC_STEP_CKPT_IN_PROGRESS, ckptInProgress);
  v.field(QV_SPEC_STEP_CKPT_START_TIME, ckptStartTime);
  v.field(QV_SPEC_STEP_GOOD_CKPT_TIME, goodCkptTime);
  v.field(QV_SPEC_STEP_CKPT_ORDER_TYPE, ckptOrderType);
  v.field(QV_SPEC_STEP_CKPT_REQUESTER_HOST, ckptRequesterHost);
  v.field(QV_SPEC_STEP_CKPT_REQUESTER_PORT, ckptRequesterPort);
  v.field(QV_SPEC_STEP_CKPT_START_WORD, ckptStartWord);
  v.field(QV_SPEC_STEP_CKPT_CM_REPORT, ckptCmReportPending);
  v.ref(QV_SPEC_STEP_CKPT_REMOTE_PARMS, ckptRemote_);
  v.field(QV_SPEC_STEP_REQUESTED_RES_ID, requestedReservationId);
  v.field(QV_SPEC_STEP_PREV_Q_SYSPRIO, prev_q_sysprio);
  v.field(QV_SPEC_STEP_SWITCH_TABLES, switchTables_);
  v.field(QV_SPEC_STEP_CKPT_ELAPSE_TIME, ckptElapseTime);
  v.field(QV_SPEC_STEP_FAIL_CKPT_TIME, failCkptTime);
  v.field(QV_SPEC_STEP_CKPT_ACCUM_TIME, ckptAccumTime);
  v.field(QV_SPEC_STEP_PREEMPTING_STEP, preemptingStepId);
  v.field(QV_SPEC_STEP_PREEMPT_TIME, preempt_time);
  v.field(QV_SPEC_STEP_PREEMPT_ACCUM_TIME, preemptAccumTime);
  // The shape travels as three ints, made for the visit only and stored back only by a visit
  // that writes (a send only reads, and two sends of one step may run at once).
  std::vector<int> shapeWire = {gfAllocatedShape.x, gfAllocatedShape.y, gfAllocatedShape.z};
  v.field(QV_SPEC_STEP_GF_ALLOCATED_SHAPE, shapeWire);
  if (v.writes() && shapeWire.size() == 3) gfAllocatedShape = Size3D{shapeWire[0], shapeWire[1], shapeWire[2]};
  v.field(QV_SPEC_STEP_GF_ALLOCATED_CONNECTION, gfAllocatedConnection);
  v.field(QV_SPEC_STEP_GF_ERROR_TEXT, gfErrorText);
}

// Fields a step has only sometimes are sent only when set, so a step without them reads and
// encodes as it did before they existed.
Element* Step::fetch(int spec) {
  if (spec == QV_SPEC_STEP_SWITCH_TABLES && switchTables_.empty()) return nullptr;
  if (spec == QV_SPEC_STEP_CKPT_ELAPSE_TIME && ckptElapseTime == 0) return nullptr;
  if (spec == QV_SPEC_STEP_FAIL_CKPT_TIME && failCkptTime == 0) return nullptr;
  if (spec == QV_SPEC_STEP_CKPT_ACCUM_TIME && ckptAccumTime == 0) return nullptr;
  if (spec == QV_SPEC_STEP_PREEMPTING_STEP && preemptingStepId.empty()) return nullptr;
  if (spec == QV_SPEC_STEP_PREEMPT_TIME && preempt_time == 0) return nullptr;
  if (spec == QV_SPEC_STEP_PREEMPT_ACCUM_TIME && preemptAccumTime == 0) return nullptr;
  // A Gridframe step always carries its placement, cleared or not: the schedd decodes a start
  // order into the step it holds, where a field left out would keep the last placement's value.
  if (type != GRIDFRAME) {
    if (spec == QV_SPEC_STEP_GF_ALLOCATED_SHAPE && gfAllocatedShape.x == 0 && gfAllocatedShape.y == 0 &&
        gfAllocatedShape.z == 0)
      return nullptr;
    if (spec == QV_SPEC_STEP_GF_ALLOCATED_CONNECTION && gfAllocatedConnection == -1) return nullptr;
    if (spec == QV_SPEC_STEP_GF_ERROR_TEXT && gfErrorText.empty()) return nullptr;
  }
  return JobStep::fetch(spec);
}

int Step::traverseAdapters(StepAdapterFunctor& f) const {
  for (Node* n : nodes)
    for (Task* t : n->tasks)
      for (TaskInstance* ti : t->instances)
        for (int i = 0; i < ti->adapters.count(); i++)
          if (f(ti->adapters.at(i), ti->adapterUsages.at(i)) == 0) return 0;
  return 1;
}

string Step::id() const {
  string s = job_ != nullptr ? job_->id() : string();
  s += ".";
  s += number_;
  return s;
}

// The id names the step in the reference traces alone: it is built only when they print,
// since a listing or a decode takes step references by the hundred thousand.
namespace {
string refName(const Step& s) { return dprintf_flag_is_set(D_REFCOUNT) ? s.id() : string(); }
}  // namespace

int Step::get_ref(const char* label) {
  const string name = refName(*this);
  int n = tracedGetRef("STEP", name, label, false);
  if (job_ != nullptr) job_->stepHolderRef(label, name);
  return n;
}

int Step::rel_ref(const char* label) {
  // The job may go with the release below, and the step with it: keep what the job's
  // count needs first.
  Job* j = job_;
  string name = refName(*this);
  if (j != nullptr) {
    // The step list holds a reference of its own, so the step outlives this call while it
    // belongs to the job; the job's release comes last because it may delete both.
    int n = tracedRelRef("STEP", name, label, false);
    j->stepHolderUnref(label, name);
    return n;
  }
  return tracedRelRef("STEP", name, label, false);
}

// The lock functions: each hold passes to or from the caller, so the analysis cannot pair a
// take with its release here.
void Step::contextLock() NO_THREAD_SAFETY_ANALYSIS {
  // The step's id is built only for the trace: every lock of a step passes here.
  if (!qv_lock_tracing()) {
    stepLock().p();
    return;
  }
  const string sid = id();
  qv_lock_trace_linef("%s: Attempting to lock Step %s for write, value = %d\n", __PRETTY_FUNCTION__, sid.c_str(),
                      stepLock().value());
  stepLock().p();
  qv_lock_trace_linef("%s: Got Step write lock, value = %d\n", __PRETTY_FUNCTION__, nullptr, stepLock().value());
}

// As contextLock: the shared hold passes to the caller.
void Step::contextReadLock() NO_THREAD_SAFETY_ANALYSIS {
  if (!qv_lock_tracing()) {
    stepLock().pr();
    return;
  }
  const string sid = id();
  qv_lock_trace_linef("%s: Attempting to lock Step %s for read, value = %d\n", __PRETTY_FUNCTION__, sid.c_str(),
                      stepLock().value());
  stepLock().pr();
  qv_lock_trace_linef("%s: Got Step read lock, value = %d\n", __PRETTY_FUNCTION__, nullptr, stepLock().value());
}

// Gives back the hold contextLock or contextReadLock passed to the caller.
void Step::contextUnLock() NO_THREAD_SAFETY_ANALYSIS {
  if (qv_lock_tracing()) {
    const string sid = id();
    qv_lock_trace_linef("%s: Releasing lock on Step %s , value = %d\n", __PRETTY_FUNCTION__, sid.c_str(),
                        stepLock().value());
  }
  stepLock().v();
}

void Step::writeLock(Step* s, const char* caller) {
  if (s != nullptr) {
    s->contextLock();
    return;
  }
  if (!qv_lock_tracing()) return;
  string line;
  line.sprintf("%s: Attempt to lock null Step exclusive at line %d\n", caller, kNullWriteLine);
  qv_lock_trace_line(line.c_str());
}

void Step::readLock(Step* s, const char* caller) {
  if (s != nullptr) {
    s->contextReadLock();
    return;
  }
  if (!qv_lock_tracing()) return;
  string line;
  line.sprintf("%s: Attempt to lock null Step shared at line %d\n", caller, kNullReadLine);
  qv_lock_trace_line(line.c_str());
}

void Step::unlock(Step* s, const char* caller) {
  if (s != nullptr) {
    s->contextUnLock();
    return;
  }
  if (!qv_lock_tracing()) return;
  string line;
  line.sprintf("%s: Attempt to release lock on null Step at line %d\n", caller, kNullReleaseLine);
  qv_lock_trace_line(line.c_str());
}

int Step::matches(Element* k) const {
  int n = 0;
  return k != nullptr && k->to_int(n) && n == number_;
}

int Step::enableRoute() { return 1; }

void Step::setState(int s) {
  previousState_ = state_;
  state_ = s;
}

const char* Step::stateName() const {
  return step_state::name(state_, (flags & USER_HOLD) != 0, (flags & SYSTEM_HOLD) != 0);
}

bool Step::isOwner(const char* user) const {
  if (job_ == nullptr || user == nullptr) return false;
  Credential* c = job_->credential();
  return c != nullptr && c->userName == user;
}

Status* Step::machineStatus(const char* machine) const {
  for (Status* s : machineStatusList) {
    if (s->machine() == machine) return s;
  }
  return nullptr;
}

Status* Step::addMachineStatus(const char* machine) {
  if (Status* s = machineStatus(machine)) return s;
  auto* s = new Status(machine);
  machineStatusList.append(s);
  return s;
}

string Step::getFirstMachine() const {
  Status* s = machineStatusList.at(0);
  return s ? s->machine() : string();
}

void Step::refreshMachineList() {
  std::vector<Status*> ended;
  for (Status* s : machineStatusList) {
    if (s->isTerminated()) ended.push_back(s);
  }
  for (Status* s : ended) machineStatusList.remove(s);
}

void Step::removeDispatchData() {
  machineStatusList.clear();
  switchTables_.clear();
  for (Node* n : nodes) n->machines.clear();
  dispatchTime = 0;
  startTime = 0;
}

void Step::recalcUsageTotal() {
  if (machineStatusList.count() == 0) return;
  stepRusage.clear();
  starterRusage.clear();
  for (Status* m : machineStatusList) {
    stepRusage.accumulate(m->taskRusage());
    starterRusage.accumulate(m->starterRusage());
  }
}

FairShareHashtable* Step::getFairShareData(const char* name) const {
  Job* j = job();
  if (j == nullptr || j->credential() == nullptr || j->credential()->userName.length() == 0) return nullptr;
  const rusage64& u = stepRusage.usage();
  const double cpu = static_cast<double>(u.utime_usec + u.stime_usec) / 1e6;
  const int64_t stamp = completionTime > 0 ? completionTime : qv_time();
  string group = const_cast<Step*>(this)->stepVars().group;
  // Named as the negotiator names the step's group, so both ends use one key.
  if (group.length() == 0) group = "No_Group";
  auto* table = new FairShareHashtable(name);
  const char* label = "Step::getFairShareData";
  for (const auto& [who, type] : {std::pair<string, int>{j->credential()->userName, FairShare::USER},
                                  std::pair<string, int>{group, FairShare::GROUP}}) {
    auto* d = new FairShareData(who, cpu, stamp, type);
    d->get_ref(label);
    table->do_insert(d->key(), d, label);
    d->rel_ref(label);
  }
  return table;
}

void Step::restoreStepToIdle() {
  removeDispatchData();
  setState(STATE_IDLE);
}

Task* Step::masterTask() const {
  Task* first = nullptr;
  for (Node* n : nodes) {
    for (Task* t : n->tasks) {
      if (t->kind == Task::MASTER) return t;
      if (first == nullptr) first = t;
    }
  }
  // A batch serial step has one plain task, and it plays the master's part: it is what the
  // starter runs and what names the spooled executable. An interactive step has none.
  if (type == PARALLEL || (job() != nullptr && job()->type == Job::INTERACTIVE)) return nullptr;
  return first;
}

int64_t Step::execSize() const {
  int64_t size = 0;
  for (Node* n : nodes) {
    for (Task* t : n->tasks) size = std::max(size, t->taskVars().execSize);
  }
  return size;
}

QvResourceReq* Step::getQvResourceReq(const char* name) const {
  for (Node* n : nodes) {
    for (Task* t : n->tasks) {
      if (QvResourceReq* r = t->resourceReq(name)) return r;
    }
  }
  return nullptr;
}

void Step::setStepVars(StepVars* v) {
  if (v != nullptr) vars_.set(v);
}

string Step::printMe() const {
  string s;
  s.sprintf("Step %s state %s dispatch_time %s machines %d", id().c_str(), step_state::word(state_),
            dispatchTime == 0 ? "UNKNOWN" : string(static_cast<long>(dispatchTime)).c_str(), machineStatusList.count());
  return s;
}

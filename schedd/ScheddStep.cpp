/*
 * Keeps one job step's place on its machines' queues in line with the machine-status codes stored
 * in the step. A code enters through enqueueStep, is sorted into a class, and then stops the
 * proxy, queues the record on a machine or leaves things alone; the constructor replays stored
 * codes through the same path. Machines are addressed by index, while their status entries are
 * looked up in the step by machine name. Outbound transactions are tracked separately under their
 * own lock, so they can finish or be purged without the step lock. References taken along the way
 * are given back in the destructor, or earlier when a list or the proxy is replaced.
 */
#include "schedd/ScheddStep.h"

#include <signal.h>

#include <algorithm>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/TaskInstance.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/GetDceProcess.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"

namespace {

// What a machine-status code does to the machine's place in the step.
enum class CodeClass { kStopsProxy, kQueues, kNoChange };

// Codes outside both lists, such as 3, 12 or a negative number, fall to kNoChange, so enqueueStep
// neither stores nor queues them.
CodeClass classOf(int code) {
  switch (code) {
    case 0:
    case 11:
    case 13: return CodeClass::kStopsProxy;
    case 1:
    case 2:
    case 4:
    case 6:
    case 7:
    case 8:
    case 10:
    case 14:
    case 18:
    case 19:
    case 20: return CodeClass::kQueues;
    default: return CodeClass::kNoChange;
  }
}

}  // namespace

// A null step is accepted and gives a record with no machines; methods that reach through step
// test it first.
ScheddStep::ScheddStep(Step* s) : step(s), stepId(s != nullptr ? s->id() : string()) {
  if (step == nullptr) return;
  step->get_ref(QV_FUNC_NAME);
  if (step->machineStatusList.count() == 0) return;
  createMachineList();
  // A record made for a step read back from the job queue queues itself again wherever it
  // has work.
  for (int i = 0; i < machineCount(); i++) {
    // The stored state is passed back as the code, so the entry keeps its value and the codes of
    // the queueing class put the record on a queue. No proxy exists yet, so the stopping codes
    // have nothing to kill.
    Status* st = statusOf(i);
    if (st != nullptr) enqueueStep(i, st->state());
  }
}

ScheddStep::~ScheddStep() {
  if (scheddJob != nullptr) {
    // The id is copied before the release because that release may delete the job, and the trace
    // still needs it.
    string id = scheddJob->job != nullptr ? scheddJob->job->id() : string();
    int n = scheddJob->rel_ref(__PRETTY_FUNCTION__);
    ScheddJob::traceRelease(__PRETTY_FUNCTION__, id, n);
  }
  freeMachines();
  if (proxyProcess_ != nullptr) killProxy(__PRETTY_FUNCTION__);
  // The record owns savedTaskVars, so whoever sets it hands over the object.
  delete savedTaskVars;
  if (step != nullptr) step->rel_ref(QV_FUNC_NAME);
}

// Null slots are normal here, since a list may have been cut short or had an entry replaced. The
// status pointers are dropped without a release because the step owns them.
void ScheddStep::freeMachines() {
  for (ScheddMachine* m : machines)
    if (m != nullptr) m->rel_ref(QV_FUNC_NAME);
  machines.clear();
  machineStatus.clear();
  machineFlags.clear();
}

void ScheddStep::createMachineList() {
  // The index refers to the old list, so it cannot survive a rebuild.
  rejectMachineIndex = -1;
  freeMachines();
  if (step == nullptr) return;
  const int n = step->machineStatusList.count();
  // All three arrays get their full length before any lookup. With three entries and the second
  // machine missing, the result is {m0, null, null} and machineCount() is still 3, which is why
  // users of an index also test for null.
  machines.assign(n, nullptr);
  machineStatus.assign(n, nullptr);
  machineFlags.assign(n, 0);
  for (int i = 0; i < n; i++) {
    Status* st = step->machineStatusList.at(i);
    string name = st != nullptr ? st->machine() : string();
    Machine* m = name.length() ? Machine::get_machine(name.c_str()) : nullptr;
    auto* sm = dynamic_cast<ScheddMachine*>(m);
    if (sm == nullptr) {
      // Not a schedd machine record (or no name): the list stops at the first missing one.
      if (m != nullptr) m->rel_ref(QV_FUNC_NAME);
      break;
    }
    // The reference that came with get_machine is kept by this slot until freeMachines or a
    // replacement releases it.
    machines[i] = sm;
    dprintfx(D_JOB | D_MACHINE, "createMachineList: Step %s on %s.\n", stepId.c_str(), sm->name().c_str());
  }
}

Status* ScheddStep::statusOf(int index) const {
  if (index < 0 || index >= machineCount() || machines[index] == nullptr || step == nullptr) return nullptr;
  return step->machineStatus(machines[index]->name().c_str());
}

void ScheddStep::killProxy(const char* caller) {
  GetDceProcess* p = proxyProcess_;
  // Clearing the proxy drops the record's reference, possibly the last one, so a temporary
  // reference keeps the process object alive until the end. Callers check that a proxy is set, as
  // p is used here without a test.
  p->get_ref(caller);
  p->kill(SIGTERM);
  proxy(nullptr);
  p->rel_ref(caller);
}

int ScheddStep::enqueueStep(int index, int code) {
  ScheddMachine* m = (index >= 0 && index < machineCount()) ? machines[index] : nullptr;
  Status* st = statusOf(index);
  switch (classOf(code)) {
    case CodeClass::kStopsProxy:
      if (proxyProcess_ != nullptr) killProxy(__PRETTY_FUNCTION__);
      if (st != nullptr) st->state(code);
      break;
    case CodeClass::kQueues:
      if (m == nullptr) {
        dprintfx(D_ALWAYS, "enqueueStep: Unable to find machine object, index(%d) for non-idle step %s.\n", index,
                 stepId.c_str());
        return -1;
      }
      // A machine without a status entry is still queued; the problem is logged and the final
      // return gives -1.
      if (st != nullptr)
        st->state(code);
      else
        dprintfx(D_ALWAYS, "enqueueStep: Status requested for machine %s not allocated to step %s.\n",
                 m->name().c_str(), stepId.c_str());
      m->enqueueStep(this);
      break;
    case CodeClass::kNoChange: break;
  }
  return st != nullptr ? st->state() : -1;
}

// A bad index or an empty slot is ignored, and the status is then left untouched.
void ScheddStep::dequeueStep(int index) {
  if (index < 0 || index >= machineCount() || machines[index] == nullptr) return;
  machines[index]->dequeueStep(this);
  Status* st = statusOf(index);
  if (st != nullptr) st->state(0);
}

void ScheddStep::leaveMachines() {
  // Hold a reference of our own: the queues' may be the last ones.
  get_stepRef(__PRETTY_FUNCTION__);
  for (int i = 0; i < machineCount(); i++) {
    ScheddMachine* m = machines[i];
    // The same machine may fill several slots, and dequeueAll has already removed all entries at
    // its first one. With {A, B, A}, index 2 finds A among the first two and is skipped.
    if (m == nullptr || std::find(machines.begin(), machines.begin() + i, m) != machines.begin() + i) continue;
    m->dequeueAll(this);
  }
  rel_stepRef(__PRETTY_FUNCTION__);
}

// The status passes through 0 in between. Code 4 ends queued with status 4, whereas code 3 changes
// nothing after the dequeue, so the step stays off the queue and 0 is returned if it has an entry.
int ScheddStep::requeueStep(int index, int code) {
  dequeueStep(index);
  return enqueueStep(index, code);
}

void ScheddStep::enqueued(OutboundTransAction* tx) {
  if (tx == nullptr) return;
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 1);
  activeTransactionsLock_.p();
  dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  activeTransactions_.push_back(tx);
  // The reference is taken before the lock is let go, so a dequeued() on another thread cannot
  // find the entry and release a reference not yet taken.
  int n = tx->get_ref(__PRETTY_FUNCTION__);
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  activeTransactionsLock_.v();
  dprintfx(D_LOCKING, "%s: Transaction reference count incremented to %d\n", __PRETTY_FUNCTION__, n);
}

void ScheddStep::dequeued(OutboundTransAction* tx) {
  bool removed = false;
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 1);
  activeTransactionsLock_.p();
  dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  auto it = std::find(activeTransactions_.begin(), activeTransactions_.end(), tx);
  // Only the call that erases the entry releases its reference. If a purge took the list first,
  // nothing is found and the purge does the release.
  if (it != activeTransactions_.end()) {
    activeTransactions_.erase(it);
    removed = true;
  }
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  activeTransactionsLock_.v();
  if (removed) {
    // The count is read before the release, since the transaction may be gone afterwards.
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
             tx->display_ref() - 1);
    tx->rel_ref(__PRETTY_FUNCTION__);
  }
}

void ScheddStep::purgeTransActions() {
  std::vector<OutboundTransAction*> local;
  dprintfx(D_LOCKING, "%s: Attempting to get activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 1);
  activeTransactionsLock_.p();
  dprintfx(D_LOCKING, "%s: Got activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  // The swap moves the entries and their references to this call in one step. A transaction
  // enqueued after it lands in the fresh list and is not purged by this call.
  local.swap(activeTransactions_);
  dprintfx(D_LOCKING, "%s: Releasing activeTransactions lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  activeTransactionsLock_.v();
  // The lock is free here: a purge may call back into dequeued(), which then finds nothing.
  for (OutboundTransAction* tx : local) {
    tx->purge();
    dprintfx(D_LOCKING, "%s: Transaction reference count decremented to %d\n", __PRETTY_FUNCTION__,
             tx->display_ref() - 1);
    tx->rel_ref(__PRETTY_FUNCTION__);
  }
}

// The result is a snapshot; it may be out of date as soon as the lock is released.
int ScheddStep::activeTransactionCount() {
  ExclusiveHold hold(activeTransactionsLock_);
  return static_cast<int>(activeTransactions_.size());
}

void ScheddStep::get_stepRef(const char* caller) {
  int n = get_ref(caller);
  dprintfx(D_LOCKING, "%s: Step %s stepRef count incremented to %d.\n", caller, stepId.c_str(), n);
}

void ScheddStep::rel_stepRef(const char* caller) {
  // Both traces use stepId, so they come before the release that may delete this record. A count
  // of 1 here means this release is the last.
  int before = display_ref();
  dprintfx(D_LOCKING, "%s: Step %s stepRef count decremented to %d.\n", caller, stepId.c_str(), before - 1);
  if (before == 1)
    dprintfx(D_ALWAYS, "%s: Step %s stepRef count decremented to 0. ScheddStep deleted.\n", caller, stepId.c_str());
  rel_ref(caller);
}

// With a null step no lock is taken, and UnLock likewise releases none. As step is const, a Lock
// and UnLock pair sees the same case both times.
void ScheddStep::Lock(const char* caller) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step exclusive at line %d\n", caller, 269);
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for write, value = %d\n", caller, stepId.c_str(), 1);
  step->contextLock();
  dprintfx(D_LOCKING, "%s: Got Step write lock, value = %d\n", caller, 0);
}

void ScheddStep::ShareLock(const char* caller) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Step shared at line %d\n", caller, 278);
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempting to lock Step %s for read, value = %d\n", caller, stepId.c_str(), 1);
  step->contextReadLock();
  dprintfx(D_LOCKING, "%s: Got Step read lock, value = %d\n", caller, 0);
}

void ScheddStep::UnLock(const char* caller) {
  if (step == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to release lock on null Step at line %d\n", caller, 273);
    return;
  }
  dprintfx(D_LOCKING, "%s: Releasing lock on Step %s , value = %d\n", caller, stepId.c_str(), 0);
  step->contextUnLock();
}

// The caller must release the returned process when it is not null.
GetDceProcess* ScheddStep::proxy() {
  if (proxyProcess_ != nullptr) proxyProcess_->get_ref(__PRETTY_FUNCTION__);
  return proxyProcess_;
}

void ScheddStep::proxy(GetDceProcess* p) {
  if (proxyProcess_ != nullptr) proxyProcess_->rel_ref(__PRETTY_FUNCTION__);
  if (p != nullptr) p->get_ref(__PRETTY_FUNCTION__);
  proxyProcess_ = p;
}

int ScheddStep::startProxy() {
  Lock(__PRETTY_FUNCTION__);
  int rc = 1;
  if (proxyProcess_ == nullptr) {
    // Credential proxies are DCE's; DCE is not available in this system.
    dprintfx(D_ALWAYS, "ScheddStep::startProxy failed to start proxy for job step %s.\n", stepId.c_str());
    rc = -1;
  }
  UnLock(__PRETTY_FUNCTION__);
  return rc;
}

void ScheddStep::TEST_setMachine(int index, ScheddMachine* m) {
  if (index < 0 || index >= machineCount()) return;
  if (machines[index] != nullptr) machines[index]->rel_ref(QV_FUNC_NAME);
  // The slot needs its own reference because freeMachines will release whatever it holds.
  if (m != nullptr) m->get_ref(QV_FUNC_NAME);
  machines[index] = m;
}

string ScheddStep::getPrimaryMachine() const {
  if (step == nullptr) return string();
  // A step that is not parallel has no master task: its one machine leads it.
  if (step->type != Step::PARALLEL) return step->getFirstMachine();
  // A step without a job is handled as not interactive.
  const bool interactive = step->job() != nullptr && step->job()->type == Job::INTERACTIVE;
  for (Node* n : step->nodes) {
    for (Task* t : n->tasks) {
      if (interactive) {
        for (TaskInstance* i : t->instances)
          if (i->taskId == 0) return i->machine;
      } else if (t->kind == Task::MASTER) {
        // The first master task ends the search even when it has no instances; later nodes are not
        // tried.
        return t->instances.count() > 0 ? t->instances.at(0)->machine : string();
      }
    }
  }
  return string();
}

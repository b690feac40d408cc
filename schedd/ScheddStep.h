// ScheddStep: the schedd's working record of one job step: the library Step (one reference
// held), its machines by index with their status entries and flags, the outbound
// transactions in flight for it, the link to its ScheddJob (one job reference, released
// with the record) and its credential proxy child. The record is never routed or stored; it
// is rebuilt from the Step whenever the job is read back.
//
// Invariants: machines, machineStatus and machineFlags have the same length (the machine
// count at the last createMachineList) and index i names the same machine in all three;
// activeTransactions holds each transaction at most once, with one reference each.
//
// Thread safety: the reference count and activeTransactions are thread-safe. The machine
// arrays, flags and counters need the step lock (Lock) or the daemon's thread control.
#ifndef QV_SCHEDD_SCHEDDSTEP_H
#define QV_SCHEDD_SCHEDDSTEP_H

#include <algorithm>
#include <atomic>
#include <vector>

#include "lib/string.h"
#include "qvapi/element/Context.h"
#include "qvapi/model/LazyVector.h"
#include "qvapi/model/Step.h"
#include "qvapi/thread/Semaphore.h"

class GetDceProcess;
class OutboundTransAction;
class ScheddJob;
class ScheddMachine;
class Status;
class TaskVars;

class ScheddStep : public Context {
 public:
  // stepFlags bits.
  enum {
    NOT_TO_RUN = 0x1,
    PURGING = 0x2,
    REMOVED_BEFORE_RUN = 0x8,
    FILED_AT_RECOVERY = 0x20,
    // Counted among its job's terminated steps: a step is counted once, whichever of its
    // terminal states (13, then 10) or callers (the requeue, CompleteJob) come first.
    COUNTED_FOR_JOB = 0x40,
  };
  // machineFlags bits.
  enum { VERIFY_IN_FLIGHT = 0x4, RESTART_IN_FLIGHT = 0x10 };

  // Takes a step reference. With machines in the step's status list, builds the machine list
  // and queues itself on every machine whose status entry asks for it.
  explicit ScheddStep(Step* step);

  // Never routed: encode, decode and insert report success and do nothing.
  int encode(QvStream&) override { return 1; }
  int decode(int, QvStream&) override { return 1; }
  Element* fetch(int) override { return nullptr; }
  Element* fetch(const char* name) override { return Context::fetch(name); }
  // insert() frees the value after this; nothing is kept.
  int do_insert(int, Element*) override { return 1; }

  // (Re)builds the three per-machine arrays from the step's machine-status list.
  void createMachineList();
  int machineCount() const { return static_cast<int>(machines.size()); }

  // Applies a machine-status code to the machine at index (see the code classes in the
  // .cpp) and returns that machine's status afterwards; -1 when there is no machine there or
  // it has no status entry (so callers never mistake it for 1, pending).
  int enqueueStep(int index, int code);
  // Takes the step off the machine's queue and sets its status to 0.
  void dequeueStep(int index);
  // Takes the record off the queue of every machine it sits on, all its entries, leaving the
  // status entries as they are. A machine's queue and the record reference each other, so
  // whoever lets go of the record for good (the daemon emptying its trees) breaks the cycle
  // here; otherwise both would outlive everyone who can reach them.
  void leaveMachines();
  // dequeueStep then enqueueStep.
  int requeueStep(int index, int code);
  // The machine's status entry in the step (null when none).
  Status* statusOf(int index) const;
  // The host of the step's lead task: for a step that is not parallel its first machine; for
  // an interactive job the machine of the first task
  // instance numbered 0, otherwise that of the master task's first instance. "" when there is
  // none (a step not dispatched, a master task without instances).
  string getPrimaryMachine() const;

  // Transactions in flight (the queue hooks of the step's outbound transactions).
  void enqueued(OutboundTransAction* tx);
  void dequeued(OutboundTransAction* tx);
  // Purges every transaction in flight, without holding the list lock while they purge.
  void purgeTransActions();
  int activeTransactionCount();

  void get_stepRef(const char* caller);
  // The release that reaches 0 also logs the deletion at D_ALWAYS.
  void rel_stepRef(const char* caller);

  // The library step's lock; a record without a step only traces.
  void Lock(const char* caller);
  void ShareLock(const char* caller);
  void UnLock(const char* caller);

  // The proxy with a reference taken for the caller, or null.
  GetDceProcess* proxy();
  // Replaces the proxy (null clears), moving the record's reference.
  void proxy(GetDceProcess* p);
  // No DCE here: 1 when a proxy is already set, else logged and -1.
  int startProxy();

  Step* const step;
  const string stepId;
  TaskVars* savedTaskVars = nullptr;
  ScheddJob* scheddJob = nullptr;
  int stepFlags = 0;
  LazyVector<ScheddMachine*> machines;  // each holds a machine reference
  LazyVector<Status*> machineStatus;    // not owned: the step's own statuses
  // After the step's statuses were dropped (dispatch data removed), none may be read here.
  void dropStatusCache() { std::fill(machineStatus.begin(), machineStatus.end(), nullptr); }
  // The in-flight bits of each machine. An order sets its bit when it is made (under the
  // step's lock) and clears it when it is let go, on the machine queue's sending thread
  // without that lock, so each entry is changed and read only as an atomic word (out of
  // range indexes are ignored and read as 0).
  LazyVector<int> machineFlags;
  void setMachineFlag(int index, int bits) {
    if (index >= 0 && index < static_cast<int>(machineFlags.size()))
      std::atomic_ref<int>(machineFlags[static_cast<size_t>(index)]).fetch_or(bits);
  }
  void clearMachineFlag(int index, int bits) {
    if (index >= 0 && index < static_cast<int>(machineFlags.size()))
      std::atomic_ref<int>(machineFlags[static_cast<size_t>(index)]).fetch_and(~bits);
  }
  int machineFlag(int index) {
    if (index < 0 || index >= static_cast<int>(machineFlags.size())) return 0;
    return std::atomic_ref<int>(machineFlags[static_cast<size_t>(index)]).load();
  }
  int reject_count = 0;
  int rejectMachineIndex = -1;
  int acctUpdateCount = 0;
  // Whether the daemon counted this step as held when it entered its state: exit takes off
  // only what entry added.
  bool heldCounted = false;

  // For tests: replaces the machine at index (null allowed), keeping the arrays' length.
  void TEST_setMachine(int index, ScheddMachine* m);

 private:
  ~ScheddStep() override;
  void freeMachines();
  void killProxy(const char* caller);

  GetDceProcess* proxyProcess_ = nullptr;
  Semaphore activeTransactionsLock_{1, 0};
  LazyVector<OutboundTransAction*> activeTransactions_ GUARDED_BY(activeTransactionsLock_);
};

#endif

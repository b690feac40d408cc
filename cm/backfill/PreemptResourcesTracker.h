// The backfill scheduler's resource bookkeeping over the records' use counters.
//
// For one step and one method (BF_SUSPEND, BF_TERMINATE, BF_ASSIGN_STEP,
// BF_ASSIGN_SUSPENDED_STEP) the tracker works out what the step holds on each record it
// touches, into the requirement of each counter, and applies that either to the counters'
// virtual spaces (what a search assumes and takes back) or to their real amounts. It keeps
// nothing of its own: every operation is static and the amounts live in the requirements.
//
// The counters it keeps (each a use counter over the virtual spaces):
// - the step's user and group records: steps_running, cur_total_tasks;
// - its user x class record: steps_running (1 under every method), cur_total_tasks;
// - its class record: steps_running, cur_total_tasks;
// - its schedd machine: scheduled_steps (1 when the method counts the step);
// - each machine of its nodes, once per listing: steps_running +1, tasks_running + the tasks
//   there, exclusive_use +1 when the step takes its machines alone and the requirement is not
//   above 0, and the run-class record of the step's class: its tasks there (the startd gives
//   each task a starter of the class);
// - each consumable resource of those machines, at level 0: what the step holds of it there
//   (a placement: the tasks there times what a task of its node asks, unless the name is one
//   of the cluster's floating resources), only the preemptable ones under BF_SUSPEND and
//   BF_ASSIGN_SUSPENDED_STEP;
// - the adapter windows it holds on those machines (its window bookings there), under
//   BF_TERMINATE and, unless PREEMPTION_SUPPORT is NO_ADAPTER, under the other methods; a
//   placement it does not hold books none.
// Only the virtual spaces take the consumables and windows: the step's assignment takes them
// for real (the resolver's booking records the step's share, the adapters keep its usages),
// so the real claim leaves them alone.
// The step count of the user, group, class and schedd records is 1 under BF_SUSPEND and
// BF_TERMINATE, 0 under the two assign methods (their owners' counts are booked when the step
// is counted running).
//
// Spaces and the arithmetic of an application are ResourceAmount's (lib/ResourceAmount.h):
// ResourceAmountTime's current and last interfering spaces say where a change lands.
//
// Thread safety: the caller holds "Update Queues" (the steps' machines and records stay).
// The building blocks and composites expect the step's write lock and its machines' locks
// (lockMachinesOf) held by the caller; the WithLocking forms take them. Lock order: the step,
// then its machines in node and list order, each once, then "gf_machine.lock" (the WithLocking
// forms hold it over the whole operation when the cycle has a scheduling machine; otherwise
// each Gridframe booking takes it for itself). initializeVirtualResourcesFromVirtualSpace
// takes each machine's lock itself, and expects none held. Negotiation thread, or a transaction
// thread holding the thread-control lock.
#ifndef QV_CM_PREEMPTRESOURCESTRACKER_H
#define QV_CM_PREEMPTRESOURCESTRACKER_H

#include <vector>

#include "cm/backfill/HardPreempt.h"
#include "cm/core/cm.h"

class cmStep;
class cmGfMachine;
class cmGfPartition;
class Semaphore;
class cmMachine;
class Node;
class QvResourceList;

class PreemptResourcesTracker {
 public:
  // One machine of the step: the machine, the tasks there and, for a placement that is not
  // (yet) the step's, the node requirement those tasks serve (null: the step's first).
  // booked: a parked step's booking there (JobStartPreemptCollection), which is what it holds
  // while it waits: its CPUs, windows and consumable resources there are its records (what it
  // booked, whatever the method), they are already net of what the steps it waits for hold
  // there (which are not taken off them again), and its tasks count on no owner record.
  struct MachineTask {
    cmMachine* machine;
    int tasks;
    const Node* node = nullptr;
    bool booked = false;
  };
  using MachineTasks = std::vector<MachineTask>;

  // The method's text: "SUSPEND", "TERMINATE", "ASSIGN_STEP", "ASSIGN_SUSPENDED_STEP", else
  // "UNDEFINED".
  static const char* toString(int method);

  // ---- building blocks ----------------------------------------------------------------------
  // Each also does the scheduling machine's operation of the same name on the Gridframe
  // partition the step holds (the real claim with the step; a step without a partition books
  // nothing there).
  // Clears the requirement of every counter the step touches.
  static void initializeRequirementsOnResources(cmStep* step, int method);
  // Adds the step's holdings under method to those requirements.
  static void increaseRequirementsOnResourcesBy(cmStep* step, int method);
  // The same for a placement the step does not hold yet (the machines with their tasks).
  static void initializeRequirementsOnResources(cmStep* step, const MachineTasks& placement);
  static void increaseRequirementsOnResourcesBy(cmStep* step, const MachineTasks& placement, int method);
  // Releases (claims) the requirements in the virtual spaces; delta is added to (taken off)
  // each machine's virtuallyPreemptedStepCount.
  static void increaseVirtualResourcesByRequirements(cmStep* step, int method, int delta);
  static void decreaseVirtualResourcesByRequirements(cmStep* step, int method, int delta);
  static void increaseVirtualResourcesByRequirements(cmStep* step, const MachineTasks& placement, int delta);
  static void decreaseVirtualResourcesByRequirements(cmStep* step, const MachineTasks& placement, int delta);
  // Claims the requirements for real: now and in the spaces up to the last interfering one.
  static void decreaseRealResourcesByRequirements(cmStep* step, int method);
  // Take (release) the "cm_machine" write lock of each machine of the step's nodes, in node
  // and list order, once for a machine listed twice; the placement forms, of its machines in
  // its order (a placement lists each machine once).
  static void lockMachinesOf(const cmStep* step);
  static void unlockMachinesOf(const cmStep* step);
  static void lockMachinesOf(const MachineTasks& placement);
  static void unlockMachinesOf(const MachineTasks& placement);
  // Makes every space from space on equal to the one before it (the real amounts for 0), for
  // every user, group, class and machine record of the negotiator.
  // At space 0 (each backfill cycle's start) it first marks the machines' consumable
  // resources by PREEMPTABLE_RESOURCES (markPreemptableResources).
  static void initializeVirtualResourcesFromVirtualSpace(cm& c, int space);

  // The Gridframe scheduling machine the virtual bookings reach (set by the backfill cycle;
  // null without Gridframe) and its lock ("gf_machine.lock"; null: the caller holds it). A
  // step that holds a partition has it given back and taken again in the virtual spaces with
  // its machines (taken after their locks), and the machine's spaces are reset with theirs.
  // The real bookings of a partition are the start's and the cycle rebuild's, not these.
  static void setGridframeMachine(cmGfMachine* machine, Semaphore* lock);
  // A parked Gridframe step's partition taken (take) or given back in the virtual spaces the
  // library's settings name, on machine under lock (null: the caller holds it). False, with
  // nothing booked, when there is no machine or no partition, or when the partition's BPs are
  // not the machine's (it was built before the machine was read again).
  static bool bookParkedPartition(cmGfPartition* p, bool take, cmGfMachine* machine, Semaphore* lock);
  // Whether a Gridframe step's partition is still free for it in the current virtual space of
  // the scheduling machine (under "gf_machine.lock" unless this thread holds it already); the
  // machine's reasons are logged. True for a step without a partition or without a machine.
  static bool gridframePartitionFits(cmStep* step);
  // The resources PREEMPTABLE_RESOURCES names become preemptable (QvResource::PREEMPTABLE),
  // the others not; without the keyword every kind stays as it is.
  static void markPreemptableResources(QvResourceList& resources);

  // What a preempted step frees for a starting one, under the preempted step's method, taken
  // off the starting step's requirements (filled for its machines, which are marked): on the
  // machines both hold, P's steps, tasks, exclusive use, run-class initiators (of S's class
  // when P has it), adapter windows (under TERMINATE and ASSIGN_STEP, else unless the cluster
  // keeps them), CPUs and modules, and its consumable resources there (every one, or under
  // SUSPEND and ASSIGN_SUSPENDED_STEP the preemptable ones); on the owner records both have,
  // one step and P's tasks on all its machines, whatever the method. A requirement that goes
  // below 0 is applied as 0. On the scheduling machine, when both hold a partition, P's own
  // partition comes off (a preempted step without one frees none of S's BPs).
  static void decreaseRequirementsOnResourcesBy(cmStep* preempted, cmStep* starting, int method);

  // One step a starting step waits for, with the method it is preempted by.
  struct Dependency {
    cmStep* step;
    int method;
  };
  using Dependencies = std::vector<Dependency>;
  // The extra of a starting step: what it needs on its placement (empty: the machines it holds)
  // beyond what the steps it waits for free, released ("BF PR: VR +eV%d(%s by %s)") or claimed
  // ("BF PR: VR -eV%d(%s by %s)") in the virtual spaces, with no preempted-count delta. A
  // waiting step claims its extra while it waits; the release gives it back before its
  // dependencies change. With no dependencies the extra is all its holdings under method.
  // A starting step holding a Gridframe partition moves it with its machines, less the
  // partitions its dependencies hold.
  // A placement of booked machines moves a parked step's booking: the counts it needs there
  // beyond what its dependencies hold, and what it booked of the rest.
  static void increaseVirtualResourcesByExtra(cmStep* starting, const MachineTasks& placement, int method,
                                              const Dependencies& deps);
  static void decreaseVirtualResourcesByExtra(cmStep* starting, const MachineTasks& placement, int method,
                                              const Dependencies& deps);
  // The same inside the lock sequence: the starting step's write lock unless it is held (the
  // caller's, may be null), then its dependencies' (but held), then its machines', then
  // "gf_machine.lock" when the cycle has a scheduling machine; released the other way round.
  static void increaseVirtualResourcesWithLockingByExtra(cmStep* starting, const MachineTasks& placement, int method,
                                                         const Dependencies& deps, cmStep* held);
  static void decreaseVirtualResourcesWithLockingByExtra(cmStep* starting, const MachineTasks& placement, int method,
                                                         const Dependencies& deps, cmStep* held);
  // A parked step's booking (JobStartPreemptCollection::bookedExtra) as a placement of booked
  // machines and the dependencies to take off it, appended to placement and deps.
  static void fromBooking(const JobStartPreemptCollection::BookedExtra& booked, MachineTasks& placement,
                          Dependencies& deps);

  // ---- composites (each starts from fresh requirements) -------------------------------------
  // "BF PR: VR +V%d(%s by %s)": the step's holdings are free in the spaces current..last.
  static void increaseVirtualResourcesBy(cmStep* step, int method);
  // "BF PR: VR -V%d(%s by %s)": they are taken in those spaces.
  static void decreaseVirtualResourcesBy(cmStep* step, int method);
  // "BF PR: VR -R(%s by %s)": they are taken for real.
  static void decreaseRealResourcesBy(cmStep* step, int method);
  // The real claim of a step whose filing counts it among its owners' running steps (as the
  // step queues do once it runs): the step's holdings under method, with the owners' step
  // counts that method adds taken off again, each by decreaseReal at the last interfering
  // space (so the filing's count is the only one, in every space).
  static void decreaseRealResourcesOfFiledStepBy(cmStep* step, int method);
  // The three composites inside the step's lock sequence: its write lock, then its machines'.
  static void increaseVirtualResourcesWithLockingBy(cmStep* step, int method);
  static void decreaseVirtualResourcesWithLockingBy(cmStep* step, int method);
  static void decreaseRealResourcesWithLockingBy(cmStep* step, int method);
  // A placement taken (given back) in the virtual spaces, as a step would hold it. partition
  // is the placement's Gridframe partition, booked with its machines on the scheduling
  // machine (null: the partition the step holds, if any).
  static void decreaseVirtualResourcesBy(cmStep* step, const MachineTasks& placement,
                                         cmGfPartition* partition = nullptr);
  static void increaseVirtualResourcesBy(cmStep* step, const MachineTasks& placement,
                                         cmGfPartition* partition = nullptr);

  // The machines of the step's nodes in node and list order, once per listing.
  static MachineTasks machinesOf(const cmStep* step);

  // ---- dumps (TrackerDumps.cpp) -------------------------------------------------------------
  // Whether any mismatch was written.
  static bool printAnalysis(cm& c) REQUIRES(c.queuesLock());
  static void printInventory(cm& c) REQUIRES(c.queuesLock());
  // The Gridframe part of printInventory, on the process object's scheduling machine.
  static void printInventoryGridframe(cm& c);
  // The Gridframe machine's partitions (printGridframePartitionInventory: each with its
  // exclusive counter, whether it is our own and reusable, shape, size, state and id), then
  // every BP (with its quarters and node cards), switch (with its port connections) and wire;
  // without a machine only its error line.
  static void printGridframeInventory(cmGfMachine* machine);
  static void printGridframePartitionInventory(cmGfMachine* machine);
  static void printGlobalStepPath(cm& c) REQUIRES(c.queuesLock());
  static void printMachineList(const cmStep* step);
};

#endif

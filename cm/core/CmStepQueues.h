// CmStepQueues: the negotiator's steps by state, the step index, and the "Update Queues" lock
// that guards where a step sits.
//
// The negotiator holds one (cm's stepQueues()). Every queue holds one reference on each step
// it lists. A step is in the queues of its state only: the waiting queues (idle, held at an
// owner's max-queued limit, orphaned by a reservation), the queues of steps on machines
// (active, and by who preempted them) and the finished one. Deciding which state a step's
// filing leads to is cm's (add_step_queue); the entering and leaving of each queue, with the
// owners' per-class queues that go with it, are here.
//
// Thread safety: thread-safe. The operations below that say REQUIRES need "Update Queues"
// held (lock() ... unlock()); each queue has its own lock besides, taken inside. cm's operations
// that walk or change a queue say REQUIRES of "Update Queues" (cm::queuesLock()).
#ifndef QV_CM_CMSTEPQUEUES_H
#define QV_CM_CMSTEPQUEUES_H

#include <vector>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmStep.h"
#include "lib/string.h"
#include "qvapi/element/BTreeManager.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/base/ThreadAnnotations.h"

class CmStepQueues {
 public:
  CmStepQueues() = default;
  CmStepQueues(const CmStepQueues&) = delete;
  CmStepQueues& operator=(const CmStepQueues&) = delete;

  // ---- "Update Queues" -----------------------------------------------------------------------
  // Taken exclusive and released, traced with the caller under D_LOCKING.
  void lock(const char* caller) ACQUIRE(lock_);
  void unlock(const char* caller) RELEASE(lock_);
  Semaphore& updateQueuesLock() RETURN_CAPABILITY(lock_) { return lock_; }
  // Tells the analysis the caller holds "Update Queues" where it cannot see it: the
  // negotiator's operations whose contracts say "Needs Update Queues".
  void assertLocked() const ASSERT_CAPABILITY(lock_) {}

  // ---- the step index --------------------------------------------------------------------------
  // Enter the index of every known step: 1 entered, 0 the step is in already, -1 the index
  // holds another record under the step's id (and keeps it).
  int enterStep(cmStep* step) REQUIRES(lock_);
  // Leave it: 1 done, 0 not in.
  int leaveStep(cmStep* step) REQUIRES(lock_);
  // The step of that id with a reference the caller releases, or null. Needs only the
  // index's own lock (taken inside), not "Update Queues".
  cmStep* findStep(const string& id);

  // ---- waiting steps ---------------------------------------------------------------------------
  // Into / out of the idle queue (best first by step_prio_compare). 1 done, 0 already in /
  // not in.
  int enterIdle(cmStep* step) REQUIRES(lock_);
  int leaveIdle(cmStep* step) REQUIRES(lock_);
  // Into / out of the not-queued queues: the system's (best first) and the step's user x class
  // and group x class ones.
  void enterNotQueued(cmStep* step) REQUIRES(lock_);
  void leaveNotQueued(cmStep* step) REQUIRES(lock_);
  // Into / out of the step's user x class and group x class queues, for a step counted queued
  // (nothing for one that is not).
  void enterUserQueue(cmStep* step) REQUIRES(lock_);
  void leaveUserQueue(cmStep* step) REQUIRES(lock_);

  // ---- steps on machines and finished steps ----------------------------------------------------
  // Into / out of the queue of steps that hold machines. 1 done, 0 already in / not in.
  int enterActive(cmStep* step) REQUIRES(lock_);
  int leaveActive(cmStep* step) REQUIRES(lock_);
  // Into / out of the queue of finished steps waiting for their job to end. 1 done, 0
  // already in / not in.
  int enterCompleted(cmStep* step) REQUIRES(lock_);
  int leaveCompleted(cmStep* step) REQUIRES(lock_);

  // Which queue by state lists the step: "idle", "not queued", "active", "completed", or
  // "none" (the orphan and preempted queues are not states of their own).
  const char* queueOf(cmStep* step) REQUIRES(lock_);

  // The queues themselves, for the parts of the negotiator that walk them under "Update
  // Queues" (cm keeps these names as its own).
  BTreeManager<cmStep, string> global_steppath{&step_id_compare};
  // Idle steps waiting for machines, best first.
  BTreeManager<cmStep, cmStep> idle_steps{&step_prio_compare};
  // Steps not queued because an owner is at its max-queued limit, best first.
  BTreeManager<cmStep, cmStep> maxqueued_steps{&step_prio_compare};
  // Steps that hold machines (pending, starting, running ...).
  BTreeManager<cmStep, cmStep> active_steps{&step_compare};
  // Completed steps waiting for their job to end.
  BTreeManager<cmStep, cmStep> completed_steps{&step_compare};
  // Steps that name a reservation that does not exist.
  BTreeManager<cmStep, cmStep> orphanpath{&step_compare};
  // Preempted steps: by a user (by id) and by the system (by preemption priority).
  BTreeManager<cmStep, string> userpreemptedpath{&step_id_compare};
  BTreeManager<cmStep, cmStep> systempreemptedpath{&step_preempted_prio_compare};

 private:
  Semaphore lock_{1, 0};  // "Update Queues"
};

// The steps of q in its order, each with a reference of who's (the caller releases them). The
// caller holds the lock that guards q ("Update Queues" for the step queues and the owners'
// queues).
std::vector<cmStep*> referencedSteps(BTreeManager<cmStep, cmStep>& q, const char* who);

#endif

// The dependency bookkeeping of the steps parked until the steps they preempt are gone: one
// StartingCMStepContainer per parked ("starting") step, one PreemptPendingCMStepContainer per
// step being preempted for them, and PreemptDependencies, which owns both and keeps the links
// between them valid in both directions.
//
// A starting entry waits directly for the steps ordered preempted for it and indirectly for
// further steps being preempted whose end it also waits for. A pending entry knows the starting
// entry it was last ordered preempted for (its direct preemptor, which a later starting entry
// that needs the same step takes over) and the starting entries that wait for it indirectly.
//
// Invariants (kept by PreemptDependencies):
//  - every dependency of a starting entry is an entry of the preempt-pending set, and every
//    direct or indirect preemptor of a pending entry is an entry of the starting list;
//  - a starting entry is in the indirect-preemptor list of exactly its indirect dependencies;
//  - an entry leaving either structure is first taken out of every list that names it;
//  - the set holds at most one pending entry per step.
//
// Thread safety: needs external locking. The collection that owns a PreemptDependencies runs
// under the negotiator's "Update Queues" lock; the lock operations here take the steps' own
// write locks, below that one.
#ifndef QV_CM_PREEMPTPENDING_H
#define QV_CM_PREEMPTPENDING_H

#include <time.h>

#include <list>
#include <map>
#include <memory>
#include <vector>

class cmStep;
class PreemptPendingCMStepContainer;

// A parked step and what it waits for. Owned by PreemptDependencies; the step is referenced
// while the entry lives.
class StartingCMStepContainer {
 public:
  StartingCMStepContainer(cmStep* step, time_t created);
  ~StartingCMStepContainer();
  StartingCMStepContainer(const StartingCMStepContainer&) = delete;
  StartingCMStepContainer& operator=(const StartingCMStepContainer&) = delete;

  // Takes (releases) the starting step's write lock, unless the starting step is held, whose
  // lock the caller already has. A null starting step is logged and nothing is taken.
  void lock_step(cmStep* held);
  void unlock_step(cmStep* held);

  // Every direct dependency is preempted (an empty list counts as independent).
  bool isIndependentDirectly() const;
  // Every indirect dependency is preempted (an empty list counts as independent).
  bool isIndependentIndirectly() const;
  // The step is idle or preempted and independent both directly and indirectly: it may start.
  bool isIndependent() const;

  cmStep* step;
  // The steps whose preemption this step waits for, in the order they were added.
  std::vector<PreemptPendingCMStepContainer*> direct;
  // Further steps being preempted whose end it also waits for.
  std::vector<PreemptPendingCMStepContainer*> indirect;
  // The backfill method its extra resources are counted with: BF_TERMINATE for a step to be
  // started, BF_SUSPEND for a preempted step to be resumed (its state when it was parked).
  int method;
  time_t created;
};

// A step being preempted for starting steps. Owned by PreemptDependencies; the step is
// referenced while the entry lives.
class PreemptPendingCMStepContainer {
 public:
  explicit PreemptPendingCMStepContainer(cmStep* step);
  ~PreemptPendingCMStepContainer();
  PreemptPendingCMStepContainer(const PreemptPendingCMStepContainer&) = delete;
  PreemptPendingCMStepContainer& operator=(const PreemptPendingCMStepContainer&) = delete;

  // Takes the write lock of the step being preempted; the caller releases it with
  // Step::unlock once the preemption is ordered. A null step is logged and nothing is taken.
  void lock_step();
  // BF_SUSPEND (0) when the rule's method suspends in place, BF_TERMINATE (1) for any other.
  int getPreemptMethod() const;
  // The step was reported preempted or ended, or its state says so (Completed, Removed,
  // Vacated, Canceled, Terminated, Preempted).
  bool isPreempted() const;
  // The step can be preempted now: it is Pending or Running.
  bool isPreemptable() const;

  cmStep* step;
  // The starting entry it was last ordered preempted for; null when none.
  StartingCMStepContainer* directPreemptor = nullptr;
  // The starting entries that list it among their indirect dependencies.
  std::vector<StartingCMStepContainer*> indirectPreemptors;
  bool preempted = false;
  // The class rule's method by which the direct preemptor preempts it (PREEMPT_SUSPEND ..
  // PREEMPT_USER_HOLD); PREEMPT_SUSPEND until one is known.
  int preemptMethod = 0;
  // It is on the collection's to-be-preempted list (its preemption waits for its start).
  bool toBePreempted = false;
};

// The starting list (in the order the steps were parked) and the preempt-pending set (by step).
// Entries keep their addresses while others come and go, so a pointer to one is a position.
class PreemptDependencies {
 public:
  PreemptDependencies() = default;
  // Every entry deleted (their steps' references dropped).
  ~PreemptDependencies();
  PreemptDependencies(const PreemptDependencies&) = delete;
  PreemptDependencies& operator=(const PreemptDependencies&) = delete;

  // Appends a starting entry for step (method from its state) and answers it.
  StartingCMStepContainer* addStarting(cmStep* step, time_t now);
  // The step's pending entry, created (no preemptor, method 0, flags clear) when it has none.
  PreemptPendingCMStepContainer* getPreemptPendingCMStepContainer(cmStep* step);
  // The entries of a step; null when it has none.
  StartingCMStepContainer* findStarting(const cmStep* step) const;
  PreemptPendingCMStepContainer* findPending(const cmStep* step) const;

  // s waits directly for p and becomes p's direct preemptor (an earlier one keeps p in its
  // own direct list). Adding the same dependency twice lists it once.
  void addDirect(StartingCMStepContainer* s, PreemptPendingCMStepContainer* p);
  // s waits indirectly for p; p lists s among its indirect preemptors.
  void addIndirect(StartingCMStepContainer* s, PreemptPendingCMStepContainer* p);

  // Drops the direct dependencies of s that are preempted: each is taken out of every list
  // that names it and erased from the set. Answers how many were dropped.
  int removePreemptSuccessDirectDependencies(StartingCMStepContainer* s);
  // Takes s out of the starting list after removing all its dependencies (its preempted
  // direct ones are erased, the others lose s as their preemptor), and deletes it.
  void removeStarting(StartingCMStepContainer* s);
  // p's step was reported preempted or ended: p is marked preempted. Without a direct
  // preemptor p is taken out of its indirect preemptors' lists and erased at once; with one it
  // stays (preempted) until its starting entry drops it. Answers the starting entries that may
  // no longer wait: the direct preemptor, or the former indirect preemptors.
  std::vector<StartingCMStepContainer*> reportPreempted(PreemptPendingCMStepContainer* p);
  // Takes p out of every starting entry's lists and erases it from the set.
  void erasePending(PreemptPendingCMStepContainer* p);

  const std::list<std::unique_ptr<StartingCMStepContainer>>& starting() const { return starting_; }
  const std::map<const cmStep*, std::unique_ptr<PreemptPendingCMStepContainer>>& pending() const { return pending_; }
  // Drops every entry.
  void clear();

 private:
  std::list<std::unique_ptr<StartingCMStepContainer>> starting_;
  std::map<const cmStep*, std::unique_ptr<PreemptPendingCMStepContainer>> pending_;
};

#endif

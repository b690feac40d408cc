// Preemption by class rule under the backfill scheduler: the candidates a waiting step may
// preempt (the preemption space), the order in which they are tried (the heuristic) and the
// collection that parks a step until the steps it preempts have given their machines up.
//
// A candidate counted as preempted has its share taken off its machines' counts (initiators
// of its class, starters, tasks, steps) and off its owners' running-step counts, and what its
// method frees of its holdings there: vacated or removed, every consumable resource it holds,
// its adapter windows and its CPUs (and modules); suspended, its CPUs, the resources marked
// preemptable and, unless PREEMPTION_SUPPORT is NO_ADAPTER, its windows. So the ordinary
// placement sees the room it would leave; taking it back puts exactly those amounts on again.
// Every search ends with every candidate taken back (PreemptCandidate::outstanding() is 0
// between searches).
//
// Thread safety: everything here runs under the negotiator's "Update Queues" lock (the cycle
// and the schedd reports that feed the collection hold it); machine counts are changed under
// each machine's own lock.
#ifndef QV_CM_HARDPREEMPT_H
#define QV_CM_HARDPREEMPT_H

#include <time.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "cm/backfill/PreemptPending.h"
#include "lib/string.h"

class cmStep;
class cmMachine;
class QvResourceList;
class QvResource;
class QvAdapter;
class QvAdapterUsage;
class CpuUsage;
class Hard;
class cmGfMachine;
class cmGfPartition;
class Semaphore;

// The backfill scheduler's preemption methods.
enum { BF_SUSPEND = 0, BF_TERMINATE = 1, BF_ASSIGN_STEP = 2, BF_ASSIGN_SUSPENDED_STEP = 3 };
const char* backfillPreemptMethodName(int method);

// One step that may be preempted for the waiting step: a running one, or (starting) a step
// parked in the collection, whose booking of its placement is what counting it gives back and
// which is dropped from the collection, not preempted, when the search needs it.
class PreemptCandidate {
 public:
  PreemptCandidate(cmStep* step, int ruleType, int ruleMethod, int method);
  // A parked step ending at end.
  PreemptCandidate(cmStep* parked, int ruleType, int end);
  ~PreemptCandidate();
  PreemptCandidate(const PreemptCandidate&) = delete;
  PreemptCandidate& operator=(const PreemptCandidate&) = delete;

  // Counts the step as preempted: its share comes off its machines and owners (once).
  void increaseVirtualResources();
  // Puts back what increaseVirtualResources took (once); nothing for a disabled candidate.
  void decreaseVirtualResources();
  bool released() const { return released_; }
  // The parked step's entry was dropped while it was counted: nothing is put back for it.
  void forget();
  string name() const;

  cmStep* step;           // referenced
  bool starting = false;  // a parked step of the collection
  int ruleType;           // PREEMPT_ALL or PREEMPT_ENOUGH
  int ruleMethod;         // su, vc, rm, sh, uh (ClassRules)
  int method;             // BF_SUSPEND or BF_TERMINATE
  int expectedEnd;
  bool enabled = true;

  // Candidates counted as preempted right now, over all searches.
  static int outstanding();

 private:
  struct MachineShare {
    cmMachine* machine;
    int classUsed;  // initiators of its class taken off the machine
    int steps;
    int tasks;
    // Whether it added one to the machine's virtuallyPreemptedStepCount (counted now).
    bool marked;
    // Whether it took the machine's exclusive use (a step that takes its machines alone).
    bool exclusive = false;
    // What the method gives up of its holdings there, taken off the real amounts: consumable
    // resources (each level's amount), adapter window usages and CPU (module) bookings.
    struct Amount {
      QvResource* resource;
      int level;
      uint64_t amount;
    };
    std::vector<Amount> resources;
    std::vector<std::pair<QvAdapter*, const QvAdapterUsage*>> windows;
    struct Cpus {
      CpuUsage* usage;
      bool cpus, modules;
    };
    std::vector<Cpus> cpus;
  };
  // Gives up (takes again) what the method frees on share's machine besides its counts; keep:
  // the amounts stay in use at the top dog's start.
  void releaseHoldings(MachineShare& share, bool keep);
  void retakeHoldings(MachineShare& share);
  // The last interfering space the holdings were given up with (the take-back uses the same).
  int holdingsLast_ = 0;
  // Counted as ended at the top dog's start (the search tests there too).
  void releaseAtTopDogStart();
  void takeBackAtTopDogStart();
  std::vector<MachineShare> taken_;
  bool knownAtTopDog_ = false, releasedAtTopDog_ = false;
  // Whether what the real amounts gave up was taken again at the top dog's start (space 1):
  // there the step still runs, or the reckoning already counted it as ended.
  bool keptAtTopDog_ = false;
  bool userTaken_ = false, groupTaken_ = false, classTaken_ = false, userClassTaken_ = false, scheddTaken_ = false;
  bool released_ = false;
  static int outstanding_;
};

// The rule by which a running step becomes a candidate. state: the step's state; toBePreempted:
// it is already listed for a preemption after its start; preemptPending: it is already being
// preempted for a parked step; resourcesPreempted: its counts were given back already.
// Answers the backfill method (BF_SUSPEND or BF_TERMINATE), or -1 when it is skipped (logged
// as the scheduler's trace says).
int preemptCandidateMethod(const string& id, int state, bool toBePreempted, bool preemptPending,
                           bool resourcesPreempted, int ruleMethod, bool suspendable);

// The candidates of one search, in their current order, and how many count as preempted.
class PreemptSpace {
 public:
  explicit PreemptSpace(cmStep* step);
  // Every candidate taken back and freed.
  ~PreemptSpace();
  PreemptSpace(const PreemptSpace&) = delete;
  PreemptSpace& operator=(const PreemptSpace&) = delete;

  // Fills the candidates from the steps on the server path's machines; their number.
  int retrieveResourceContainers();
  // Candidates 0 .. i (enabled ones) count as preempted, the others not; -1: none.
  void setIndex(int i);
  int index() const { return index_; }
  std::vector<PreemptCandidate*> candidates;

 private:
  cmStep* step_;
  int index_ = -1;
};

// The candidates' order: one sorter per constraint the step runs into (its user's, group's
// and schedd's running-step limits, its owners' task limits, the cluster's floating resources
// it asks more of than is left), an ALL-before-ENOUGH sorter and
// a machine-count sorter, merged by picking a sorter at random and taking its best candidate
// not yet taken. The generator is the heuristic's own, seeded from the clock's seconds, so two
// sorts in the same second give the same order.
class JobSortHeuristic {
 public:
  JobSortHeuristic(cmStep* step, std::vector<PreemptCandidate*>& candidates);
  void sort();
  // The sorters' names, in creation order (empty with fewer than two candidates).
  const std::vector<string>& sorterNames() const { return names_; }

  // x comes first: values meeting need first, smallest first, then the others, largest first.
  static bool greater_than_heuristic(int64_t need, int64_t x, int64_t y);
  // a comes first: fewer preemptions, then the earlier last preemption, then the smaller id.
  static bool greater_than_heuristic_2(const cmStep* a, const cmStep* b);
  // Orders positions 0 .. weights.size()-1 by weight under need (ties by the steps).
  static std::vector<int> orderByWeight(int64_t need, const std::vector<int64_t>& weights,
                                        const std::vector<PreemptCandidate*>& candidates, bool flags);
  // Orders positions with own set first, by weight under need among themselves (ties by the
  // steps); the others after them by the steps alone.
  static std::vector<int> ownersFirst(int64_t need, const std::vector<int64_t>& weights, const std::vector<bool>& own,
                                      const std::vector<PreemptCandidate*>& candidates);
  // Each sorter's order of the candidates' positions, by sorter (as sorterNames()).
  const std::vector<std::vector<int>>& sorterOrders() const { return orders_; }

 private:
  cmStep* step_;
  std::vector<PreemptCandidate*>& candidates_;
  std::vector<string> names_;
  std::vector<std::vector<int>> orders_;
};

// The steps parked until the steps they preempt have given up their machines.
class JobStartPreemptCollection {
 public:
  static JobStartPreemptCollection* me;
  Hard* scheduler = nullptr;

  // Parks step (referenced) until every step of toPreempt is gone; each is ordered preempted
  // by its candidate's method. indirect: further steps being preempted (already ordered) whose
  // end it waits for as well; they are not ordered preempted again. With nothing to wait for
  // and its preempt-dependency mark clear the step is started (a preempted step: resumed on
  // its own machines) at once; a marked step is parked all the same, so that the steps behind
  // it in the cycle may still take its machines, and starts at the next cycle's start.
  // machines: the placement found for it, which it takes once it starts (by name).
  void addStartingCMStep(cmStep* step, const std::vector<PreemptCandidate*>& toPreempt,
                         const std::vector<cmMachine*>& machines = {}, const std::vector<cmStep*>& indirect = {});
  // The step's preempt-pending entry, created (no direct preemptor, method PREEMPT_SUSPEND,
  // flags clear) when it has none: registers a step as being preempted for parked steps.
  PreemptPendingCMStepContainer* getPreemptPendingCMStepContainer(cmStep* step) {
    return deps_.getPreemptPendingCMStepContainer(step);
  }
  // The starting list and the preempt-pending set with their links (read-only).
  const PreemptDependencies& dependencies() const { return deps_; }
  // Orders the preemption of one step for the parked step (0..4: the rule's method). A step
  // still starting or resuming goes on the to-be-preempted list instead, and is preempted by
  // the same method once its start or resume is reported.
  void preemptStep(cmStep* victim, cmStep* forStep, int ruleMethod, int method);
  // The same for a preemptor that is not a step (a reservation's setup): its id is what the
  // preempted step records, so that it resumes by itself once the preemptor is gone.
  void preemptStep(cmStep* victim, const string& preemptor, int ruleMethod, int method);
  // Whether step waits on the to-be-preempted list.
  bool findToBePreemptedStep(const cmStep* step) const;
  // The schedd reported step started or resumed: when it waits on the to-be-preempted list it
  // leaves it and is preempted now.
  void startSuccessEventHandler(cmStep* step);
  // A parked step the search needs the machines of: a step already started is preempted, an
  // idle or preempted one is only dropped (its booking given back); the entry goes in any case.
  void preemptStartingCMStep(cmStep* parked);
  // While it waits a parked step books on its placement's machines (an initiator of its
  // class, a starter slot, its tasks, the machine's exclusive use when it takes its machines
  // alone, the CPUs of its task instances, its consumable resources and, where none of the
  // steps it waits for holds windows there, its adapter windows) and on its owners' running-step counts what the steps it waits for do not
  // already hold there, so that no other step takes what it will start on. Counting it as preempted in a search gives the booking back; these put it back on.
  void releaseBooking(const cmStep* parked);
  void claimBooking(const cmStep* parked);
  // The booking's counts and consumable resources given back (release) or taken again in the
  // virtual spaces from the current one to the last interfering one: a parked step the top-dog
  // reckoning counts as ended by then holds nothing there. With withCpus, its CPUs and modules as
  // well; a caller that gives the booking back for real in between leaves them out (a CPU set
  // taken again is not the one given back, so a set cannot be made good by a release).
  // Nothing for a step that books nothing.
  // With withCpus the booking moves as the parked step's extra (PreemptResourcesTracker's extra
  // operations over the machines it booked on, inside their lock sequence: the caller holds no
  // lock of the step or of the steps it waits for); without, its counts, resources and windows
  // move by themselves.
  void virtualBooking(const cmStep* parked, bool release, bool withCpus = true);
  // A parked step's booking as the tracker's extra operations take it: the machines it booked
  // on, each with its tasks there, and the steps it waits for that still hold their machines,
  // each with the method it is preempted by (BF_SUSPEND or BF_TERMINATE). False, with out left
  // empty, when it books nothing (not parked, or its booking given back).
  struct BookedExtra {
    std::vector<std::pair<cmMachine*, int>> machines;
    std::vector<std::pair<cmStep*, int>> waitsFor;
    int method = BF_TERMINATE;  // its starting entry's
  };
  bool bookedExtra(const cmStep* parked, BookedExtra& out) const;
  // What a parked step books on m now: initiators of its class, steps, tasks, the task
  // instances whose CPUs it holds, its adapter windows and the amount of its consumable
  // resources (all resources summed; zeros when it books nothing there).
  struct Booked {
    int classUse = 0, steps = 0, tasks = 0, cpus = 0, windows = 0;
    uint64_t resources = 0;
    int exclusive = 0;
    bool operator==(const Booked& o) const {
      return classUse == o.classUse && steps == o.steps && tasks == o.tasks && cpus == o.cpus && windows == o.windows &&
             resources == o.resources && exclusive == o.exclusive;
    }
  };
  Booked bookedOn(const cmStep* parked, const cmMachine* m) const;
  // Of the steps a parked step waits for, the number of their task instances on m whose CPUs
  // it counts as its own (it takes them over once they are gone, and books none of its own
  // for those); empty while its booking is given back or when it is not parked.
  std::map<const cmStep*, int> cpusTakenOverOn(const cmStep* parked, const cmMachine* m) const;
  // The number of machines of a parked step's placement (0 when it is not parked).
  int placementSize(const cmStep* parked) const;
  // The steps a parked step waits for that still hold their machines, in the order it waits
  // for them (empty when it is not parked): what they hold is the parked step's once it starts.
  std::vector<cmStep*> waitedForHolding(const cmStep* parked) const;
  bool isStarting(const cmStep* step) const;
  // Whether step is being preempted for a parked step that still lists it (directly or
  // indirectly).
  bool findPreemptPendingStep(const cmStep* step) const;
  // The ids of the steps a parked step still waits for (empty when it is not parked).
  std::vector<string> buildPreemptWaitList(const cmStep* step) const;
  // The same as last published by the collection, for readers that do not hold "Update
  // Queues" (the job query); any thread.
  static std::vector<string> publishedWaitList(const cmStep* step);
  // The schedd reported step preempted (98), or gone from its machines (vacated, removed,
  // completed, rejected): the steps waiting only for it are started.
  void preemptSuccessEventHandler(cmStep* step);
  void terminateSuccessEventHandler(cmStep* step);
  // Starts every parked step that no longer waits for anything, and books the others' shares
  // afresh from what the steps they wait for hold now. Without withHeld a step that waits only
  // because of its preempt-dependency mark stays parked (a report between cycles).
  void startStartableCMSteps(bool withHeld = true);
  // Cycle start: every parked step drops the dependencies that were preempted meanwhile, then
  // startStartableCMSteps().
  void removePreemptSuccessCMSteps();
  // Drops entries older than STARTING_STEP_WAIT_LIMIT seconds (their steps stay as they are).
  void removeStuckStartingCMSteps();
  int count() const { return static_cast<int>(entries_.size()); }
  // The parked steps, in the order they were parked.
  std::vector<cmStep*> startingSteps() const;
  // The parked steps whose placement holds machine m (each once).
  std::vector<const cmStep*> startingOn(const cmMachine* m) const;
  // Drops every entry (tests).
  void clear();
  // The cycle's rebuild of the Gridframe machine wiped the parked steps' partition bookings:
  // each starting Gridframe step that holds a partition (and whose booking, if it has one, is
  // held) has it taken again in the virtual spaces from space 0 through every space
  // (its booking then gives it back when the step leaves), on machine under lock (null: the
  // caller holds it). Called with "Update Queues" held, which keeps the entries.
  void rebookGridframePartitions(cmGfMachine* machine, Semaphore* lock);
  // Writes the parked steps with the steps they wait for (each only with D_NEGOTIATE or
  // D_FULLDEBUG on), then every step being preempted for them with the parked step it was
  // last ordered preempted for (its direct preemptor).
  void print() const;

 private:
  struct Share {
    cmMachine* machine;  // referenced while booked
    int classUse, steps, tasks;
    int cpus = 0;                                        // task instances booked on the machine's CPU manager
    int cpusTakenOver = 0;                               // task instances whose CPUs the waited-for steps hold
    int windows = 0;                                     // adapter requirements booked there
    std::vector<std::pair<string, uint64_t>> resources;  // consumable resources taken there
    int exclusive = 0;                                   // the machine's exclusive use, when none held it
  };
  struct Booking {
    std::vector<Share> shares;
    int user = 0, group = 0, cls = 0, userClass = 0, schedd = 0;
    // A Gridframe step's partition, taken in the scheduling machine's virtual spaces from
    // space 0 through every space (referenced while booked; null: none booked).
    cmGfPartition* partition = nullptr;
    bool held = false;
  };
  struct Entry {
    cmStep* step;  // referenced
    time_t made;
    std::vector<cmStep*> waitsFor;  // referenced
    std::vector<string> machines;   // its placement's machines
    Booking booking;
    // Its starting entry in deps_ (waitsFor are the direct dependencies still held).
    StartingCMStepContainer* deps = nullptr;
    // Parked with nothing to wait for, held back by its preempt-dependency mark alone.
    bool heldByMark = false;
  };
  // A step whose preemption was ordered while it was still starting or resuming.
  struct ToBePreempted {
    cmStep* step;  // referenced
    string preemptor;
    int ruleMethod, method;
  };
  // Carries out a preemption ordered for the step preemptor (its id, "" for none).
  static void orderPreemption(cmStep* victim, const string& preemptor, int ruleMethod, int method);
  // Takes step off the to-be-preempted list (it was preempted or ended).
  void removeToBePreemptedStep(const cmStep* step);
  Entry* entryOf(const cmStep* step);
  const Entry* entryOf(const cmStep* step) const;
  static void claim(Entry& e);
  // The parked step's CPUs, adapter windows and consumable resources on m (locked) into share.
  static void claimHoldings(Entry& e, cmMachine* m, const QvResourceList& floating, Share& share);
  static void giveBack(Entry& e);
  // Gives the entry's booking back, takes its starting entry out of deps_ and drops its
  // references (the entry is gone after).
  void release(Entry& e);
  // Takes the entry's starting entry out of deps_ (with all its links).
  void forgetDependencies(Entry& e);
  // Whether a parked step may start: it waits for no step that still holds its machines and
  // every one of its dependencies, direct and indirect, is preempted.
  bool startable(const Entry& e, bool withHeld) const;
  // step was reported preempted (ended false) or gone from its machines (ended true).
  void dependencyGone(cmStep* step, bool ended);
  // Publishes every parked step's wait list for publishedWaitList (after each change).
  void publishWaitLists() const;
  // Gives the entry's booking back and dispatches its step (the entry is gone after).
  void startEntry(Entry& e);
  // A parked step that waits no more: an idle one is placed afresh and started, a preempted
  // one resumed (ResumeJob, its preemptor cleared) once its machines are still there and
  // leave it room. A step that no longer fits is left for a later cycle. Needs "Update
  // Queues" and the step's write lock.
  void dispatchStartCMStepTransaction(cmStep* step);
  std::vector<Entry> entries_;
  std::vector<ToBePreempted> to_be_preempted_;  // in the order the preemptions were ordered
  PreemptDependencies deps_;
};

// The machines a search marked as the waiting step's placement (for sharesMachinesWithStep).
void markMachinesOf(const cmStep* step, const std::vector<cmMachine*>& machines);
void unmarkMachinesOf(const cmStep* step);
const std::vector<cmMachine*>* markedMachinesOf(const cmStep* step);

#endif

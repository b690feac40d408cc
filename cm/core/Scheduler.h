// The negotiator's schedulers. The process object makes one, at its first configuration, from
// the cluster's SCHEDULER_TYPE, and keeps it for the life of the process (a later change of the
// setting takes effect only at the next start). The negotiation thread calls do_dispatching()
// once per cycle.
//
//   kind 0 HoldandDefer   the default; its cycle is cm::do_negotiations
//   kind 1 Hard           backfill; makes the single JobStartPreemptCollection
//   kind 2 API_scheduler  an external scheduler starts the steps; a cycle does nothing
//   kind 3 Gang           gang scheduling; keeps its matrix settings
//
// The gang cycle is Gang::do_dispatching (cm/gang/GangCycle.cpp, placement in cm/gang/GangPlace.cpp);
// the backfill cycle is Hard::do_dispatching (cm/backfill/HardCycle.cpp).
//
// Thread safety: owned by the process object; do_dispatching runs on the negotiation thread
// only; the Gang settings are written under the configuration's locks and read by the cycle
// (atomics).
#ifndef QV_CM_SCHEDULER_H
#define QV_CM_SCHEDULER_H

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/gang/GangMatrixManager.h"
#include "cm/gang/GangUpkeep.h"
#include "cm/backfill/HardPreempt.h"
#include "lib/BitVector.h"
#include "lib/string.h"
#include "qvapi/thread/Semaphore.h"

class cmMachine;
class cmStep;
class cmReservation;
struct Backfill;
class OutboundTransAction;
struct Machine_Allocation;
class Accumulator;
class NodeMachineUsage;
struct Slot;
class Node;
template <class T, class K>
class BTreeManager;

// The reasons a placement attempt collected for the user, in order, each once. One list for
// the negotiator: the backfill cycle empties it before each placement and copies it into the
// step's explanation. Used by the negotiation thread only.
struct SchedulingReasons {
  static std::vector<string> reasons;
  // Appends text unless the same text is already there.
  static void add(const string& text);
};

class Scheduler {
 public:
  enum Kind { HOLD_AND_DEFER = 0, BACKFILL = 1, API = 2, GANG = 3 };

  explicit Scheduler(int kind) : kind_(kind) {}
  virtual ~Scheduler() = default;
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Called once, after construction and once the configured machines are made: numbers the
  // class domains (numberClassDomains). The caller holds no queue lock.
  virtual void scheduler_init();
  // Whether some step of the global step path holds machines (pending, starting, running,
  // remove pending or resume pending). Needs "Update Queues".
  static bool anyStepHoldsMachines();
  // The record a scheduler keeps of the waiting steps it judged while nothing could start
  // (Hard::dispatch_while_nothing_can_start, Gang::do_dispatching): by pass stamp, on the
  // step_stamp clock, valid while every pass since found that state under configuration
  // generation config. The keys are never followed: a step freed and another made at its
  // address has a newer step_stamp. Owned by the cycle's thread.
  struct UnchangedSteps {
    // When a step was judged (the pass's stamp), and how far its judgement turned the fabric
    // order on (a step passed over turns it as far).
    struct Judged {
      double stamp;
      uint64_t turns;
    };
    bool valid = false;
    int config = 0;
    double lastPass = 0;
    std::unordered_map<const cmStep*, Judged> judged;
    // A pass in the state begins: the record holds if the state held at every pass since,
    // under the same configuration, and the clock has not gone back.
    void begin(int generation, double stamp) {
      if (!valid || config != generation || stamp < lastPass) judged.clear();
      valid = true;
      config = generation;
      lastPass = stamp;
    }
    // What was judged of s in the state, or null when it was not or has been stamped since
    // (stamps change under "Update Queues", which the cycle holds).
    const Judged* unchanged(const cmStep* s, double stamp) const {
      auto it = judged.find(s);
      return it != judged.end() && stamp < it->second.stamp ? &it->second : nullptr;
    }
    void end() {
      valid = false;
      judged.clear();
    }
    // Drops what was judged of steps no longer waiting once it outgrows the queue.
    void prune(const std::vector<cmStep*>& waiting) {
      if (judged.size() <= 2 * waiting.size() + 64) return;
      std::unordered_map<const cmStep*, Judged> kept;
      for (const cmStep* w : waiting)
        if (auto it = judged.find(w); it != judged.end()) kept.insert(*it);
      judged.swap(kept);
    }
  };
  // One dispatching cycle.
  virtual void do_dispatching() = 0;
  // Whether the step may start by the class rules; 0 = no objection.
  virtual int checkStartClass(cmStep* /*step*/, bool /*flag*/) { return 0; }
  virtual int checkStartClass(cmStep* /*step*/, cmMachine* /*machine*/, bool /*flag*/) { return 0; }
  // Told of every machine record once it has its index.
  virtual void addMachine(int /*index*/, cmMachine& /*machine*/) {}
  // Told that a machine changed what the scheduler may rely on (initiators, adapters): the
  // scheduler's change time and the machine's are set to one current time (logged). The
  // hold-and-defer and external schedulers read machines afresh and keep nothing to update.
  virtual void inform_changes(cmMachine* machine);
  // Files a step with a hard (soft) wall-clock limit in the wall-clock hard (soft) queue
  // when it is Pending or Running with an end time, and takes it out once it is no longer
  // on machines, so a limit order goes out only for a step that still runs. Needs
  // "Update Queues".
  virtual void manage_wallclockqueue(cmStep* step);

  // The limits that do not depend on a machine: the step must have a hard wall-clock limit,
  // and its schedd, user, group, user in class (backfill only) and class must each be below
  // their maximum of running steps. 0 when the step may be scheduled, -1 when held back (its
  // one limit-reason bit set, the catalogued message appended for an immediate step). A step
  // whose schedd is flagged down is logged and held back (-1), never passed on.
  int check_global_quotas(cmStep* step);
  // The task limits (max_total_tasks, negative: none) of the step's user, group, user in
  // class (backfill only) and class, in that order, against their tasks in use plus the
  // fewest tasks the step runs with. 0 when none stops it (any scheduler but the backfill one
  // then clears the four reason bits); -1 at the first that does, with its one reason bit
  // set (kMaxLimitUser ... kMaxLimitClassUser) and logged.
  int check_max_limit(cmStep* step);
  static constexpr int kMaxLimitUser = 0x100;
  static constexpr int kMaxLimitGroup = 0x200;
  static constexpr int kMaxLimitClass = 0x400;
  static constexpr int kMaxLimitClassUser = 0x800;
  static constexpr int kMaxLimitBits = 0xF00;
  // The same limits for a step placed by host list while higher-priority top dogs hold their
  // machines: each reserved top dog of the step's user, group, class or schedd counts as one
  // more running step of it. 0 when the step may be scheduled, -1 on the first limit reached
  // (the catalogued message appended for an immediate step; the reason bits unchanged).
  int check_policy(cmStep* step, const std::vector<Backfill*>& reserved);
  // Takes a placement's tasks off the counts its machines keep beside reserved top dogs: for
  // each share, per record whose top dog holds the share's machine (in a node requirement's
  // map), the node's tasks times the share's instances off the machine's backfill starters,
  // and off its class initiators when the record's class is the step's.
  // For a top dog that cannot start now: on which machines and from when one more block of
  // block tasks fits as the steps running there end (by their hard limits), each such block
  // a slot in *slots in time order; answers how many it added. Initiators and starters only,
  // less what the top dog holds on the machine at its delay time; a machine with nothing
  // running gives none. Only machines of the step's machine map for its first node requirement
  // are looked at: map when given (the gang front end's eligibility bitmap), else the step's
  // own map (step_vector) once built; with neither every machine. Takes each machine's lock
  // itself.
  int get_future_machine_slots(Slot** slots, cmStep* step, Node* node, int block, const BitVector* map = nullptr);
  // For a top dog that found the machine short now: the earliest time at which enough of the
  // steps running there have ended (by their expected ends) for one instance of the node, as
  // a new slot the caller owns; null when the machine cannot serve the node even then (the
  // machine test refuses it, nothing running there would free what it lacks). Counts
  // starters, the initiators of the step's class, exclusive use, consumable resources and the
  // adapters (each running step's bookings released in turn, at any level); a not-shared step
  // waits for every running step. Needs the machine's lock.
  Slot* update_busy_list(Backfill* record, cmStep* step, Node* node, cmMachine* machine);
  // Takes masters + workers machines for the top dog's node requirement index from the slot
  // list, in time order: a master-only machine only while masters are needed, any other only
  // while workers are. Each machine taken is set in the record's map of the node, the delay
  // time becomes its slot's time, and for a blocking top dog its top_dog_inits_at_delay_time
  // rises by the block (1 for unlimited blocking). 0 when all were taken (also for none
  // needed), -1 when the list is empty or runs out first. Needs no machine lock.
  int reserving_nodes(Backfill* record, int index, Slot* list, int masters, int workers);
  void adjust_resource_count(const std::vector<Backfill*>& reserved, const std::vector<Machine_Allocation*>& shares,
                             cmStep* step, Node* node);
  // A kept top dog's window on one of its machines (cm/gang/GangHostListWindows.cpp): the
  // machine's starters and initiators of the top dog's class still free at its delay time, what
  // runs now and ends by then counted free. Takes the machine's lock itself. 0.
  int resource_at_delay_time(Backfill* record, cmMachine* machine, Node* node);
  // The tasks of the step's node the machine's adapters serve at the delay time of the top
  // dog's window: in the adapters' future view the steps ended by then hold nothing and the
  // top dog's reserved tasks are booked first, at the window's level (0 when even they do not
  // fit; INT_MAX when the step asks for no adapter). Needs the machine's lock and "Update
  // Queues"; the view is dropped again.
  int adapter_window_tasks(cmStep* step, Node* node, cmMachine* machine, const Backfill* record, int reserved);
  // Whether the node requirement of step may start on the machine now beside the top dog of
  // record (whose node topNode holds the machine): 0 when it ends by the delay time or the
  // window still holds its tasks beside the top dog's (starters, class initiators,
  // consumables and, when both ask for adapters, the adapters at the delay time with the
  // steps ending by then released), -1 (2544-868 for an immediate step)
  // when it would take what the top dog needs. Needs the machine's lock.
  int check_for_resource_window(cmStep* step, Node* node, cmMachine* machine, Backfill* record, Node* topNode);
  // The window test of every top dog holding the machine, unless the step's class may preempt
  // that top dog under the gang scheduler: 0 when none refuses, else the first refusal. Needs
  // the machine's lock.
  int check_backfill_windows(cmStep* step, Node* node, cmMachine* machine, const std::vector<Backfill*>& records);
  // The MPL level of check_adapter_usage that asks for any level of the machine (the gang
  // scheduler tries each in turn); a value apart from every real level, so that a machine's
  // third time slice is still asked as itself.
  static constexpr int ANY_MPL = -2;
  // How many of the node's tasks the machine's adapters can serve for every adapter
  // requirement of the step at the moment `when` (QvAdapter::_can_service_when) and MPL level
  // mpl: each requirement named by an adapter of the machine that can serve them, the least
  // answer of those adapters; 0 when a requirement finds none. A step without adapter
  // requirements, or one that already holds a window for each of its requirements on the
  // machine, needs nothing more: INT_MAX. Only the gang scheduler has levels: any other asks
  // level 0, and so does PREEMPTION_SUPPORT NO_ADAPTER (which also judges a resume as now).
  // Nothing stays booked. Needs the machine's lock.
  virtual int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl);
  // The resource-set test of a machine's share (cm/core/SchedulerRSet.cpp): how many task
  // instances the share's machine's CPUs or modules can serve at moment `when` (0 none,
  // INT_MAX no limit). A step with a blocking setting asks for one instance of its total
  // tasks, any other for t instances of t tasks, t the node's tasks per machine. Placing now
  // (when 0) the usages found go onto the share (Machine_Allocation::addUsages) with the
  // result and the preference level; the adapter usages only when there are more of them
  // than instances asked and the step's module options place adapters. At any other moment
  // nothing is kept. A machine of the step's support type that reports no CPU manager gives
  // its CPUs out by count alone: INT_MAX, nothing kept. Needs the machine's lock.
  int check_rset_usage(cmStep* step, Node* node, Machine_Allocation* share, int when);
  // The resource-set and adapter tests of a machine's resource check for a share, now: unless
  // both the machine's support type and the step's request type are "none", check_rset_usage
  // must serve an instance (an affinity asked only as a preference passes all the same);
  // then, when the step has adapter requirements and the share holds no adapter usages from
  // that test, check_adapter_usage must serve its tasks. 0 usable, -1 not (a refused adapter
  // is explained to an immediate step with a host list, 2544-867). The machine's use (not
  // shared, exclusive, starters, class initiators, consumables) is judged by the callers'
  // own tests. Needs the machine's lock.
  int check_affinity_resources(cmStep* step, Node* node, Machine_Allocation* share);

  // ---- the resource inventories (cm/core/SchedulerInventory.cpp) -------------------------------
  // Log dumps a cycle starts with; nothing they compute is used. Each does nothing (no line,
  // no lock) unless the negotiation and full-debug categories are on. The machine forms need
  // the machine's lock.
  // The machine's adapters, then its consumable resources.
  static void printResourceInventoryForMachine(cmMachine* machine);
  // Each consumable resource of the machine: avail (0 when more is used than the total), total,
  // and whether the cluster schedules by it; the steps holding it when any is used.
  static void consumableResourceInventoryForMachine(cmMachine* machine);
  // The cluster's floating resources, then each class's machines and initiators.
  static void printResourceInventoryForCluster();
  static void consumableResourceInventoryForCluster();
  // Every machine of the server path under its lock, then the cluster: with adapters the full
  // inventories (the backfill cycle), else the consumable ones (the hold-and-defer cycle). The
  // class listing needs "Update Queues".
  static void printResourceInventory(bool adapters);
  static bool inventoryEnabled();

  // Builds or refreshes the step's machine map: per node requirement the machines whose run
  // class, task limit (MAX_STARTERS, the class's initiators, the machine's consumables for
  // the first node's tasks), adapters and REQUIREMENTS allow it. Only machines changed since
  // the last build are judged again, unless a rebuild is asked for or the machine count
  // outgrew the map. A REQUIREMENTS that cannot be determined leaves the map time 0, so the
  // next build judges every machine. A step with a task geometry gets one vector: its rows are
  // judged in order, each by the node requirement serving it, and the first row a machine
  // qualifies for is its node_qualified entry (-1: none). Takes each machine's lock itself.
  void create_vector_map(cmStep* step);
  // Whether the step's map must be rebuilt before it is placed: it covers fewer machines than
  // the negotiator has, a rebuild is asked for, or it is not newer than the last change.
  bool vector_map_stale(const cmStep* step) const;
  // The step's map rebuilt under the server path's lock.
  void step_init(cmStep* step);
  // The rows of a step's task geometry: for each row the node requirement that serves it (its
  // own when the step has one per row, else the first, which then stands for every row) and
  // the row's tasks. False (both empty) when the step has no readable geometry or no node.
  static bool geometry_rows(const cmStep* step, std::vector<int>* row_node, std::vector<int>* row_tasks);

  int kind() const { return kind_; }
  time_t changeTime() const { return change_time_; }
  // The immediate steps that found no machine in this cycle get JobNotRun and Not Run
  // (queues locked).
  static void turnBackImmediateSteps();
  int bitmapWidth() const { return bitmap_width_; }
  int counter1() const { return counter1_; }
  int counter2() const { return counter2_; }
  // The number of class domains the last numbering found.
  int numDomains() const { return num_domains_; }
  // Numbers the class domains: every class gets its own number in class-name order (from 0
  // under the gang scheduler, from 1 under the others), then the classes a machine runs
  // together take the smallest number among them, over and over until every class a machine
  // runs has the same number, so classes joined through a chain of machines end up in one
  // domain. The domains are the distinct numbers of the machines' first run classes; a
  // machine without run classes is in a domain of its own (kNoDomain), counted once. Takes
  // "Update Queues" and each machine's lock in turn.
  void numberClassDomains();
  static constexpr int kNoDomain = 99999999;

  // The cluster's switch fabric numbers, in the order a placement's attempts index them.
  // Nothing in the configuration or in the machines' reports lists switch fabrics here, so the
  // list stays empty and a step, which cannot ask for a fabric, is placed once, at fabric 0.
  const std::vector<uint64_t>& fabricList() const { return fabric_list_; }
  // The fabric of entry i of the list (0 with none listed).
  uint64_t fabricAt(uint64_t i) const { return i < fabric_list_.size() ? fabric_list_[i] : 0; }
  // For tests: the fabrics a cluster would list.
  void TEST_setFabricList(std::vector<uint64_t> fabrics) { fabric_list_ = std::move(fabrics); }

 private:
  std::vector<uint64_t> fabric_list_;
  const int kind_;
  time_t change_time_ = 1;
  int num_domains_ = 0;
  int counter1_ = 0;
  int counter2_ = 0;
  int bitmap_width_ = 32;
};

class HoldandDefer : public Scheduler {
 public:
  HoldandDefer() : Scheduler(HOLD_AND_DEFER) {}
  void scheduler_init() override {}
  void do_dispatching() override;
  void inform_changes(cmMachine* /*machine*/) override {}
};

class API_scheduler : public Scheduler {
 public:
  API_scheduler() : Scheduler(API) {}
  void scheduler_init() override {}
  void inform_changes(cmMachine* /*machine*/) override {}
  // The external scheduler starts steps itself (StartCommand): nothing to do in a cycle.
  void do_dispatching() override {}
};

class Hard;

// The one job-start preemption collection of the backfill scheduler (cm/backfill/HardPreempt.h). Made
// once, never freed.

// The backfill scheduler. A cycle walks the waiting steps best first and starts each that fits
// now; the first that cannot start (the top dog) gets the earliest time at which it fits once
// running steps end, and every later step starts only where it does not delay that time: it
// ends before it, or it also fits at that time beside what still runs and the top dog.
//
// The top dog's start is found over the top-dog space (cm/backfill/ClusterAvailabilitySpace.h): the
// end times of the running steps and reservations, each a moment at which the whole step is
// placed again in space 1 with what ended by then counted free. Space 1 then keeps what is
// free at the top dog's start, and the top dog's own share is booked on the machines it was
// given for the rest of the cycle.
class Hard : public Scheduler {
 public:
  // A placement: the machines chosen for the step, in order.
  using Placement = std::vector<cmMachine*>;

  Hard() : Scheduler(BACKFILL) {}
  // The limit-reason bits of a step's flags that a decision clears first. The schedd-limit
  // bit lies outside the group the quota checks clear on a pass, so it is among them: a query
  // must not show a schedd limit that no longer holds.
  static constexpr int kDecisionBits = 0x1C002F00 | static_cast<int>(0x80000000u);
  // The class domains (as the base), then the starting-step collection.
  void scheduler_init() override;
  // Makes the starting-step collection when there is none yet and points it at this object.
  void makeCollection();
  // Marks each system-preempted step that a step behind it in the queue may preempt again:
  // its class rule names the earlier step's class, or all classes. A rule's name for a class
  // that does not exist (no class stanza and no machine runs it) is logged and left out; the
  // rule's other names count. Called by each cycle under "Update Queues".
  void computeStepPreemptDependencies();
  // The cycle's resource inventory: per class the machines of the server path with a free
  // initiator of the class and a free starter, and the free initiators of the class there
  // (each machine's capped by its free starters), in real time and in space 0 (the same here:
  // the negotiator's counts carry no change per space); each machine's and the cluster's
  // inventory written to the log. free_machines: the machines with a free starter; domains is
  // only logged. Needs "Update Queues"; takes each machine's lock in turn.
  void initializeResources(int& free_machines, int& domains);
  // One cycle: the preempted steps, the reservations' steps and the global wait queue, each
  // pass as below; then the immediate steps that found no machine get JOB_NOT_RUN.
  void do_dispatching() override;

  // True (logged) when the deadline has passed; a deadline of 0 never passes.
  bool do_dispatching_time_is_up(long deadline, const char* queueName);
  // One pass over queue; top_dog is read and may be set. reservation: the active reservation
  // whose waiting bound steps the queue holds, or null.
  void do_dispatching(BTreeManager<cmStep, cmStep>& queue, cmStep*& top_dog, long& deadline,
                      cmReservation* reservation = nullptr);
  // Phase 2 of a cycle: a pass over each active reservation's waiting bound steps (the top
  // dog of phase 1 carries in, else each starts without one), then the REMOVE_ON_IDLE and
  // SHARED decisions. True when a reservation was cancelled or opened to other work.
  bool dispatchReservations(cmStep*& top_dog, bool phase1TopDog, long& deadline);
  // Whether a system-preempted step fits again on its own machines: each on the server path
  // and available, and then test_schedule_with_requirements (BF_SUSPEND); in a probe of the
  // top-dog reckoning, whether each takes its tasks back at that space's time.
  bool resumable_on_own_machines(cmStep* step);
  // Whether the step fits where it already is, on its own machines, with no search. Reads the
  // owners' running steps and task totals, the schedd's scheduled steps, the class's free
  // initiators over the server path, and on each machine the server path, steps and tasks
  // against the starters, exclusive use, the class's initiators, reservations, adapters, and
  // for a preempted step the CPUs and consumable resources its preemption gave back; then the
  // cluster's floating resources (under BF_SUSPEND only preemptable resources are asked). Each
  // count is taken as it stands, less what a preempted step itself still holds in it. False
  // at the first check that fails (one trace line), true with "There is solution." Takes
  // each machine's lock in turn: the caller holds none.
  // With placed, the step holds no machines yet and is judged on those of its placement: each
  // machine with the node requirement it serves and its tasks there, nothing of its own left
  // out of a count, and what it needs there asked in full (starters, its class's initiator,
  // its CPUs, consumable resources and adapters at its requests).
  struct PlacedShare {
    cmMachine* machine;
    Node* node;
    int tasks;
  };
  bool test_schedule_with_requirements(cmStep* step, int method, const std::vector<PlacedShare>* placed = nullptr);
  // The machines of the last placement found, as test_schedule_with_requirements takes them.
  std::vector<PlacedShare> placedShares(cmStep* step, const Placement& placement) const;
  // The decision for one step (the caller holds its write lock).
  void do_dispatching_schedule_step(cmStep* step, int& index, long& now, cmStep*& top_dog);
  // 1 (and the last interfering space set to 1) when the step would still run at the top
  // dog's start, else 0.
  int compute_top_dog_interference(cmStep* step, cmStep* top_dog);
  // Machines for the step now (and at the top dog's start when it interferes), or false with
  // the reasons in SchedulingReasons::reasons.
  bool schedule_step(cmStep* step, int for_reservation, Placement& out);
  // The earliest time at which the step fits once running steps end: true with the time in
  // space 1 and the step's machines booked there; false (logged) with space 1 as it was.
  bool compute_top_dog_start_time(cmStep* step);
  // Keeps the reasons the reckoning added to those of the step's placement (top_dog_reasons_).
  void keepTopDogReasons(const std::vector<string>& placement);
  // Whether s still holds its machines at t: in space 1 once a top dog was reckoned, unless
  // its container was counted as ended; otherwise (and for steps started since) by
  // endOfHolding.
  bool stillRunsAt(const cmStep* s, time_t t) const;
  // When s gives its machines up: its expected end time (a step without one runs on); for a
  // parked step now plus its limit, and for a step a parked step waits for, that step's end.
  int endOfHolding(const cmStep* s) const;
  // Whether a step started now still runs at the top dog's start (false without a top dog's
  // space): its hard wall-clock limit takes it past that time, or it has none.
  bool runsAtTopDogStart(cmStep* s) const;
  // The use counters' space 1 made from their real amounts for a top dog starting at start:
  // each step that still holds a machine now and has ended by then (by stillRunsAt, or only
  // those of the reckoning's containers when endedByTime is false, which release themselves)
  // gives its holdings back there, and the top dog takes its placement (machine, tasks; nodes
  // names the node requirement each machine serves, the first where it names none).
  void bookSpaceOne(cmStep* topDog, const std::map<const cmMachine*, int>& placement,
                    const std::map<const cmMachine*, int>& nodes, time_t start, bool endedByTime);
  // The steps space 1 counts as ended.
  const VirtualReleases& topDogReleases() const { return releases_; }
  // A preemption candidate the search counts as preempted while it tests at the top dog's
  // start too: there it counts as ended (once); the second takes back what the first did.
  void releaseAtTopDogStart(const cmStep* s, bool& addedKnown, bool& addedReleased);
  void takeBackAtTopDogStart(const cmStep* s, bool& addedKnown, bool& addedReleased);
  // A step a parked step has just begun to wait for: what it holds is the parked step's from
  // now on, so where the reckoning counted it as ended by the top dog's start it holds there
  // again (the parked step books only what it does not hold).
  void handOverAtTopDogStart(cmStep* s);
  // When the step cannot start now: the running steps its class may preempt, the shortest
  // prefix of them (in the heuristic's order) with which it fits, pruned of those it fits
  // beside; they are ordered preempted and the step is parked until they are gone. True when
  // the step was parked (or started); false, with nothing changed, when preemption cannot help.
  bool schedule_step_using_preemption(cmStep* step, cmStep*& top_dog);
  // Whether every machine the step was given is still on the server path.
  bool verify_assigned_resources(cmStep* step);

  // The last placement found (placedNodes, placedTasks) as the cycle carries it into a start:
  // per node requirement the shares of its machines in the search's order, each with the
  // instances of the node's tasks placed there.
  std::unique_ptr<Accumulator> placement_accumulator(cmStep* step, const Placement& placement) const;
  // Assigns the step to the placement's machines in the negotiator's model, telling no other
  // daemon: node requirement by node requirement, each share's instances become machine
  // usages of the node with their consumable resources, adapter windows and CPUs (the
  // negotiator's one assignment, cm::assign_step, without the counts: the real claim books
  // those), and the usages the share's resource-set check found are handed to them. Every
  // machine is locked for the whole assignment. reinit: the placement was found at another
  // moment than now (the adapters are judged afresh by their bookings). False, with nothing
  // assigned, when a machine no longer runs the step's class. Needs "Update Queues"; the
  // caller holds no machine lock.
  bool virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit, std::vector<cmMachine*>* touched = nullptr);
  // Hands the share's next n CPU and adapter usages to the machine usage.
  static void virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* share, int n);
  // Takes back everything virtual_assign_step put on a step that has not started: its
  // consumable resources, windows and CPUs on each machine, its machine usages and statuses,
  // its machines and task count. The counts the real claim books are not touched. Needs
  // "Update Queues"; the caller holds no machine lock.
  void virtual_unassign_step(cmStep* step);

  // START_CLASS: 0 when the step's class rules and the cluster-wide "allclasses" rules allow
  // it on the machine now, -1 (traced) otherwise; the step form asks every machine the step
  // holds.
  int checkStartClass(cmStep* step, cmMachine* machine, bool with_requirements) override;
  int checkStartClass(cmStep* step, bool with_requirements) override;
  // The same at time t, counting the tasks still running there then; with topDog also the
  // limits the top dog's rules leave on its machines.
  int checkStartClassAt(cmStep* step, cmMachine* machine, time_t t, bool topDog);
  // Writes the top dog's START_CLASS limits, less one, onto its machines for this cycle.
  void setTopDogStartClassConstraints(cmStep* top_dog);
  // The top-dog limits of a machine: per class name, and "" for its starters (all tasks).
  const std::map<string, int>* topDogLimits(const cmMachine* machine) const;

  // The node selection method of a step (cm/backfill/HardNodeSelect.cpp), first match: its host list,
  // its task geometry, its blocking kind (0 by nodes, 1 by packing, else by blocking). Each
  // answers 0 with the machines in out (placedNodes() and placedTasks() filled), else -1.
  int select_nodes(cmStep* step, Placement& out, int for_reservation);
  // Each node requirement on the machine its host-list entry names, or -1. First the floating
  // resources all its nodes ask together must fit what the running steps leave of the
  // cluster's totals (at a probe time, what those still running then leave; for a
  // reservation's window, the totals). An immediate step collects why a named machine cannot
  // serve in its explanation text.
  int schedule_by_hostlist(cmStep* step, Placement& out, int for_reservation);
  // Whether the floating resources the step's node requirements ask together (tasksOf gives
  // each one's tasks) fit what the steps holding machines leave of the cluster's totals: now
  // all of them hold theirs, at a later moment (at > 0) those still running then, and for a
  // reservation's window the totals alone count; now, floatingShortAtTopDog too. A refusal is
  // logged with caller's name.
  bool floating_fits(cmStep* step, const std::function<int(const Node*)>& tasksOf, int for_reservation, time_t at,
                     const char* caller);
  // Why a step judged now (at 0) that would still run at the top dog's start would leave the
  // top dog less than its share of a floating resource then, beside the steps still running at
  // that time; "" when it leaves enough, or when no such check applies.
  string floatingShortAtTopDog(cmStep* step, const std::function<int(const Node*)>& tasksOf, int for_reservation,
                               time_t at);
  // The tasks in blocks of the blocking factor, machine after machine in path order, sweep
  // after sweep; the remainder as one block on the first machine with room for it.
  int schedule_by_blocking(cmStep* step, Placement& out, int for_reservation);
  // The tasks on the machines with the most free task slots first.
  int schedule_by_packing(cmStep* step, Placement& out, int for_reservation);
  // One machine per row of the task geometry, the rows filled strictly from the top; a machine
  // that serves a lower row first waits in that row's candidates, one that misses the
  // PREFERENCES in one list used only when the preferred machines do not fill every row.
  int schedule_by_task_geometry(cmStep* step, Placement& out, int for_reservation);
  // The tasks each machine of the last placement takes.
  const std::map<const cmMachine*, int>& placedTasks() const { return placed_tasks_; }
  // Whether the step is placed by host list, blocking or task geometry (not by nodes).
  static bool has_own_node_selection(cmStep* step);
  // The top dog's start for such a step: the first of now and the running steps' end times at
  // which its own node selection places it, counting what still runs there then. True with
  // the time in space 1 and its machines booked there.
  bool top_dog_by_own_selection(cmStep* step);

  uint64_t fabricCounter() const { return fabric_counter_; }
  // The fabric indexes a placement tries, in order, with the rotation counter at counter
  // (already advanced for this call) and fabrics listed in the cluster: from counter mod
  // fabrics on, each once, so the next call starts one further (the sums in unsigned 64-bit
  // arithmetic). A step that needs no fabric gets one attempt, index 0; a
  // required fabric with none listed gets none.
  static std::vector<uint64_t> fabric_order(uint64_t counter, uint64_t fabrics, bool required);
  friend class JobStartPreemptCollection;  // starts the steps it parked
  // For tests: called after each step a pass examined (a manual clock advanced here makes the
  // cycle's time limit pass).
  std::function<void()> TEST_afterStep;
  // For tests: the global wait pass judges every step, as if the cluster could always start
  // one (see dispatch_while_nothing_can_start), so that a case can compare both ways.
  bool TEST_judgesEveryStep = false;
  // For tests: books and starts a placed step as the cycle does ("Update Queues" held).
  void TEST_startPlaced(cmStep* step, const Placement& placement) { start_placed(step, placement); }
  // What the top dog holds at its start: machine -> number of its tasks there.
  const std::map<const cmMachine*, int>& topDogBooking() const { return top_dog_booking_; }
  // The node requirement (its index) each machine of the last placement serves.
  const std::map<const cmMachine*, int>& placedNodes() const { return placed_node_; }

 private:
  // Whether machine can take one more step of step's class (on tasks starters) at time t,
  // counting what still runs there then and, with topDog, the top dog's booking. A step that
  // takes its machines alone fits only where nothing else runs then, and nothing fits beside
  // one. At space 1's time (the top dog's start, or the moment a probe of the reckoning stands
  // at) the counts are the use counters' there; at another time, the steps on the machine's.
  bool fitsAt(cmMachine* machine, cmStep* step, time_t t, bool topDog, int tasks = 1);
  // Node selection over the server path's machines: node requirement by node requirement,
  // each machine gives one instance to the first that still wants one, up to each maximum;
  // the placement holds when every requirement has its minimum. Outside
  // the reservation mode (for_reservation 1) a machine the step would hold into a reservation
  // not its own is passed over, and a step bound to a reservation takes only its machines. In
  // the reservation mode the step is placed for a reservation's window: over the machines of
  // the last gathering (RESserverpath) in its order, each judged by what the step needs of a
  // machine (class, START, memory, disk, consumables), not by what runs there now.
  int schedule_by_nodes(cmStep* step, Placement& out, int for_reservation);
  // Whether machine serves node of step now (its lock held): what the step needs of it, the
  // class rules and, when the step would still run then, room at the top dog's start; in the
  // reservation mode (for_reservation 1) only what the step needs of a machine. With
  // masterRules false the master-node rules are the caller's.
  bool node_selectable(cmMachine* machine, cmStep* step, Node* node, int for_reservation, bool masterRules = true);
  // Whether the machine's consumable resources (its lock held) serve one instance of the node
  // at t, once what the steps ending by then hold there is free (a step a parked step still
  // holding the machine then waits for keeps its share: the parked step takes it over). Nothing
  // stays changed.
  bool consumablesFitAt(cmMachine* machine, cmStep* step, Node* node, time_t t);
  // The same for the step's adapter windows: whether the machine's adapters serve the node at
  // t once the windows those steps hold there are free.
  bool adaptersFitAt(cmMachine* machine, cmStep* step, Node* node, time_t t);
  // The steps whose holdings on machine count free at t: those cpusEndedAt finds, less those a
  // parked step still holding the machine then takes over.
  std::vector<const cmStep*> holdersEndedAt(cmMachine* machine, const cmStep* step, time_t t) const;
  // Free task slots of the machine for the step now, or at the probe time once the steps
  // ending by then are gone (its lock held): its starters, its class's initiators, CPUs, and
  // the consumable resources and adapter windows of the node's tasks (the first node's when
  // none is named).
  int free_task_slots(cmMachine* machine, cmStep* step, Node* node = nullptr);
  // How many of most tasks of the node (the first when none is named) the machine's consumable
  // resources and adapter windows serve, now or at the probe time (its lock held). Nothing
  // stays changed.
  int resource_task_slots(cmMachine* machine, cmStep* step, Node* node, int most);
  // Whether the machine's CPUs (or modules) can take tasks instances of the node's tasks (its
  // lock held): now, or at the probe time once the steps ending by then are gone. Always in the
  // reservation mode, which judges no use.
  bool cpus_take(cmMachine* machine, cmStep* step, Node* node, int tasks, int for_reservation);
  // Whether the machine's CPUs (or modules) can take tasks instances of the step's tasks at t,
  // once the steps ending by then are gone (its lock held).
  bool cpusFreeAt(cmMachine* machine, cmStep* step, int tasks, time_t t) const;
  // Whether the step would hold machine into a reservation not its own (at the probe time
  // while a top dog's start is sought).
  bool overlaps(cmMachine* machine, cmStep* step);
  // Empties a placement that failed, with its nodes and tasks.
  void forget(Placement& out);
  // Dispatches a placed step at once: books each machine and starts it.
  void start_placed(cmStep* step, const Placement& placement);
  // One step of a pass (its write lock taken and given back here): skipped as the pass's
  // rules say, or decided (do_dispatching_schedule_step).
  void examine_waiting_step(BTreeManager<cmStep, cmStep>& queue, cmStep* step, int& examined, long& now,
                            cmStep*& top_dog);
  // Whether no step of the global wait can start or become the top dog now, whatever it asks:
  // preemption is off, no step is parked, no reservation exists, no machine of the server
  // path is available with a free starter, and no step holds machines (so the top-dog space
  // has no moment). Each step is then refused by the placement's machine or initiator count,
  // a fact of the step alone, and no top dog is found.
  bool nothing_can_start();
  // The global wait pass in that state. A step judged in an earlier pass of the state, and not
  // stamped since (its filing, a change of its own, a rescan of its class), would be judged
  // the same again: its explanation, limit bits and report stand, and it is passed over (one
  // D_NEGOTIATE line counts them). Any other step is judged as the plain pass judges it, with
  // the top-dog reckoning of an empty space made without its set-up. Should a step be placed
  // or reserved after all, the rest of the pass is judged in full and the record dropped.
  void dispatch_while_nothing_can_start(BTreeManager<cmStep, cmStep>& queue, cmStep*& top_dog, long& deadline);

  // Tasks of class cls ("" all classes) on machine still running at t, other than self's (a
  // preempted step is still filed on its machines).
  int tasksAt(cmMachine* machine, const string& cls, time_t t, const cmStep* self = nullptr);
  // The parked steps (but step) that hold machine at t: each takes its placement's machines
  // once it starts and holds them until it ends.
  std::vector<const cmStep*> parkedHoldingAt(const cmMachine* machine, const cmStep* step, time_t t) const;
  // What of machine's CPUs (its lock held) counts free at t: those of the steps on it that
  // have ended by then and of the parked steps that have, into ended, less the task instances
  // of theirs whose CPUs a parked step still holding the machine then takes over (into kept).
  void cpusEndedAt(cmMachine* machine, const cmStep* step, time_t t, std::vector<const cmStep*>& ended,
                   std::map<const cmStep*, int>& kept) const;

  uint64_t fabric_counter_ = 0;
  VirtualReleases releases_;
  std::map<const cmMachine*, int> top_dog_booking_;
  // The top dog's share of the cluster's floating resources at its start (by name), and its
  // id (the share is its own when it is placed again).
  std::map<string, uint64_t> top_dog_floating_;
  string top_dog_id_;
  std::map<const cmMachine*, int> placed_node_;
  std::map<const cmMachine*, int> placed_tasks_;
  // While a top dog's start is sought: the time a node selection judges the machines at (0:
  // now, by their real use).
  time_t probe_at_ = 0;
  std::map<const cmMachine*, std::map<string, int>> top_dog_limits_;
  string top_dog_class_;
  // Whether the top dog takes its machines alone.
  bool top_dog_alone_ = false;
  // The reasons the last top-dog reckoning found beyond those its step's placement had given.
  std::vector<string> top_dog_reasons_;
  // The steps the global wait passes judged while nothing could start.
  UnchangedSteps unchanged_;
  // Set by dispatch_while_nothing_can_start while its state holds: the top-dog space is empty.
  bool space_known_empty_ = false;
  // The machines of the server path available with a free starter, as a pass last counted
  // them (examine_waiting_step); known until the pass decides a step or a new pass begins.
  bool free_machines_known_ = false;
  int free_machines_ = 0;
};

struct GangAccumulator;
class QvMachine;

class Gang : public Scheduler {
 public:
  Gang();
  ~Gang() override;
  // Groups the machines of each class domain into disjoint node sets of node_subset_size
  // machines (one empty set when there are none). The matrix settings must be stored first.
  void scheduler_init() override;
  // The class domain of the machine's first run class (-1 without run classes), and of the
  // step's class. Need "Update Queues".
  static int machineDomain(cmMachine* m);
  static int stepDomain(const cmStep* step);
  // Whether a record of backfill_list (a top dog kept this cycle) is of the domain.
  static bool domainHasTopDog(const std::vector<Backfill*>& backfill_list, int domain);
  // One gang cycle: the sets' counts rebuilt from the machine inventory (machines in no set
  // placed), the sets dumped; the steps learned again after a restart given their time slice
  // back (recoverypath); the global wait queue's steps placed in queue order, the first that
  // cannot start kept as the top dog with machines reserved from its delay time, the later
  // ones started only beside it; immediate steps that found nothing turned back; the sets
  // merged while steps wait or reorganised every reorg_cycle-th idle cycle.
  void do_dispatching() override;
  // For tests: called after each step the wait-queue pass examined (a manual clock advanced
  // here makes the cycle's time limit pass).
  std::function<void()> TEST_afterStep;
  // For tests: schedule_others tries every step, as if no step could be passed over (see
  // passesOver), and the wait-queue pass judges every step while nothing can start (see
  // nothingCanStart), so that a case can compare the cycle's choices both ways.
  bool TEST_triesEveryStep = false;
  // The gang scheduler keeps no wall-clock queue.
  void manage_wallclockqueue(cmStep* /*step*/) override {}

  // The three matrix settings, stored at every configuration.
  void setMatrixSettings(int nodeSubsetSize, int broadcastCycle, int reorgCycle);
  int nodeSubsetSize() const { return node_subset_size_.load(); }
  int broadcastCycle() const { return broadcast_cycle_.load(); }
  int reorgCycle() const { return reorg_cycle_.load(); }
  time_t created() const { return created_; }

  // A machine the negotiator numbered: its name goes into the matrix manager's table.
  void addMachine(int index, cmMachine& machine) override;
  // At ANY_MPL the machine's levels from 0 up (at least level 0) until one serves the step;
  // any other level as the base asks it.
  int check_adapter_usage(cmStep* step, cmMachine* machine, Node* node, int when, int mpl) override;
  // The matrices sent and still relevant; the schedule a node has now.
  MatrixManager& matrixManager() { return matrices_; }
  NodeSchedule* getExpandedNodeSchedule(const string& node) { return matrices_.getExpandedNodeSchedule(node); }

  // Resets the per-cycle counts of every set (taken off the path and filed again).
  void init_disjsets();
  // Puts a machine that is in no set into one (see GangSetKeeper). Needs the set path lock
  // and the machine's lock.
  void do_disjoint_add_node(cmMachine* machine);
  // The lock of the cm's set path ("Gdisjsetpath"), taken after "Update Queues".
  void lockSetPath(const char* caller);
  void unlockSetPath(const char* caller);
  int bitmapLength() const { return room_.bitmap_length; }
  int cycleCount() const { return cycle_count_; }
  int freeInitMachines() const { return free_init_machines_; }
  uint64_t fabricCounter() const { return fabric_counter_; }

  // ---- placement (cm/gang/GangPlace.cpp); each runs inside a cycle on the negotiation thread ----
  // A waiting step while its domain has no top dog: started when it fits now (1); kept as the
  // top dog (-1) with its machines booked in record from the delay time; 1 when it neither
  // started nor could be given a reservation (record stays spare).
  int schedule_top_dog(cmStep* step, Backfill* record, std::vector<Backfill*>& backfill_list);
  // A later step of the domain: started when it fits now without taking what a top dog holds
  // (a machine reserved by a top dog is used only by a step that ends before its delay time).
  // The placement result: 0 or above when started.
  int schedule_others(cmStep* step, std::vector<Backfill*>& backfill_list);
  // Whether schedule_others may pass the step over untried, its outcome known: no machine of
  // the server path has a free CPU cell at any slice it offers (see noFreeCell), and the step
  // is one that only a free cell can start and whose trial leaves nothing behind: placed by
  // nodes (no host list, no blocking), each node wanting a machine at least, not immediate
  // (whose trial explains itself), of a class that may not preempt, and with the cluster in
  // one node set or its class's initiators taken on every machine (a trial that reaches the
  // slot search over several sets merges them; one that no machine's class admits stops short).
  bool passesOver(cmStep* step);
  // Whether no waiting step can start or be kept as a top dog, whatever it asks: no machine is
  // on the server path, no step holds machines, none waits for recovery or was preempted by
  // the system, no reservation exists, and the pass found no top dog before it. A step placed
  // by nodes that each want a machine then fails its eligibility on every node, and its limit
  // check reads no running step: its judgement is a fact of the step alone.
  bool nothingCanStart(const std::vector<Backfill*>& backfill_list);
  // Whether such a step's judgement is the one nothingCanStart describes (by nodes, each
  // wanting a machine; no host list, blocking, immediacy or preemption rule).
  static bool judgedAlone(cmStep* step);
  // The fabric list indexes one placement tries, in order; raises the rotation counter, so the
  // next placement starts one entry further (caller names the operation in the log).
  std::vector<uint64_t> fabric_attempts(cmStep* step, const char* caller);
  // Candidate machines per node requirement (the serverpath's machines that serve it, not
  // holding recovering steps, not kept for a top dog, passing START_CLASS), then the slot
  // search over the sets. 0 placed; -4 too few eligible machines; -2 too few usable ones;
  // -1, -2 or -9 from schedule_by_disjset.
  int schedule_by_nodes(cmStep* step, GangAccumulator* acc, uint64_t fabric, Backfill* record,
                        std::vector<Backfill*>& backfill_list);
  // The resource test of a gang placement on one machine now: not in exclusive use, no step
  // running there for a not-shared step, a free initiator of the step's class, and CPUs (or
  // modules) for the node's tasks when the step asks for a resource set. The starters are the
  // machine's CPU slots, which the slot search judges.
  // True when the machine passes; otherwise why holds the shortfall. Needs the machine's lock.
  bool resources_fit(cmMachine* machine, cmStep* step, Node* node, string& why);
  // A step with a host list (cm/gang/GangHostListWindows.cpp): while top dogs are kept, the
  // running-step limits counted with them first (-2 when one is reached); then the floating
  // resources all its node requirements ask together against what the running steps leave of
  // the cluster's totals (-4 when they exceed it, before any machine is looked up); then each node requirement on the
  // machine its host-list entry names (2544-860 not in the cluster, -861 unavailable, -875
  // interactive on a batch machine, -867 no free adapter), judged as by nodes and, for a
  // secondary step, against the top dogs' windows; -4 when a node found no usable machine;
  // otherwise the slot search over the sets (schedule_by_disjset's result). When the limits,
  // the floating resources or a named machine refuse it and its class may preempt, it
  // preempts on the machines its host list names and no others (schedule_by_preemption,
  // restricted); a name that is not in the cluster cancels that, and the earlier result
  // stands.
  int schedule_by_hostlist(cmStep* step, GangAccumulator* acc, uint64_t fabric, Backfill* record,
                           std::vector<Backfill*>& backfill_list);
  // ---- total tasks, by blocking factor or packed (cm/gang/GangBlocking.cpp) -----------------------
  // A step with a blocking setting (one node requirement, its total tasks): every machine with
  // the tasks it may take now (get_free_machine_slots, its CPU slots at most) that can take
  // the remainder block or a full one is a candidate, START_CLASS is judged over them, then the
  // slot search over the sets. For a top dog that cannot start, its candidates' tasks are
  // held for it and the blocks that free up later are its slots. 0 placed; -4 no node
  // requirement; -1, -2 or -9 from schedule_by_disjset.
  int schedule_by_blocking(cmStep* step, GangAccumulator* acc, uint64_t fabric, Backfill* record,
                           std::vector<Backfill*>& backfill_list);
  // How many of the node's tasks the machine can take now (none for a not-shared step on a
  // machine running steps): the fewer of the starters and the step's class's initiators free,
  // adapters, consumables, and beside each window whose top dog the step would outlast what
  // that top dog leaves at its delay time. 0 when none. Needs the machine's lock.
  int get_free_machine_slots(cmStep* step, Node* node, cmMachine* machine, const std::vector<Backfill*>& windows);
  // START_CLASS over node n's candidates: a machine the rules refuse leaves the run list and
  // becomes a slot at the latest end of the steps in its cells. Always 0. The caller holds no
  // machine lock.
  int ChkStartExpression(cmStep* step, GangAccumulator* acc, int n);
  // The START_CLASS filter of a front end (named front, afterName in its second trace): when
  // the step's class has START_CLASS rules or the cluster one for "allclasses", every node's
  // candidates through ChkStartExpression.
  void startClassFilter(cmStep* step, GangAccumulator* acc, const char* front, const char* afterName);
  // The blocking slot search: the lowest slice in [lo, hi) at which the candidates (acc's
  // node 0, in order) that are members of select take every task in blocks of the blocking
  // factor. 0 with the placement (machines, tasks, CPU columns) in work; -1 with the best
  // slice (most tasks placed; -1: none) in work->mpl_id and that search's last slice's
  // assignments without CPU columns.
  int schedule_gang_slot_blocking(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                                  GangAccumulator* work);
  // The packing slot search (unlimited blocking): as above, the candidates with the most
  // tasks first each taking as many as fit. On -1 the best slice is the first at which a
  // machine could take any.
  int schedule_gang_slot_packing(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                                 GangAccumulator* work);
  // The front end the step asks for: by host list when it has one, else by blocking for a step
  // with a blocking setting, else by nodes.
  int place_by_front_end(cmStep* step, GangAccumulator* acc, Backfill* record, std::vector<Backfill*>& backfill_list);
  // A secondary step started: its tasks come off the windows of the top dogs holding its
  // machines (each node's machines locked together).
  void adjust_windows_for(cmStep* step, GangAccumulator* acc, std::vector<Backfill*>& backfill_list);
  // The sets of the step's domain sharing a machine with its candidates, in path order. 0
  // when one was found, else -1.
  int schedule_disjset_select(cmStep* step, const GangAccumulator* acc, std::vector<Gdisjset*>& out);
  // The slot search over the selected sets (all sets merged into one when none fits), the
  // best result copied into acc: 0 placed; -1 no slice fits (acc holds the best partial
  // placement and, for a top dog, the future slots); -2 no set qualifies; -9 no set had
  // enough free CPUs, machines and slices.
  int schedule_by_disjset(cmStep* step, GangAccumulator* acc, Backfill* record);
  // The plain slot search: the lowest slice in [lo, hi) at which every node requirement finds
  // its machines among the set's members (select), with free CPU slots for its tasks. 0 with
  // the placement in work; -1 with the best possible slice in work->mpl_id (-1: none) and the
  // partial placement of that slice. Negative slices are never searched.
  int schedule_gang_slot(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                         GangAccumulator* work);
  // Commits a placement: the machines assigned to the step, its CPU slots at acc's slice
  // taken, the set's level counts lowered, and the step started (JOB_START to its schedd).
  // Always 0.
  int go_start_job(cmStep* step, GangAccumulator* acc, uint64_t fabric, int when);
  // Raises the record's delay time to the latest expected end of the steps occupying slice
  // on the machines of bitmap.
  int reserving_nodes_mpl(Backfill* record, const BitVector& bitmap, int slice);
  // The recovery phase: every step of recoverypath that can have a time slice common to all
  // its machines gets it back (its slots, counts and set levels booked) and leaves the queue.
  void schedule_recovery_steps(std::vector<Backfill*>& backfill_list);
  // ---- rescheduling (cm/gang/GangReschedule.cpp) -----------------------------------------------
  // The recovery (mode 0, recoverypath) or preempted (mode 1, the system-preempted queue)
  // phase: each eligible step of the queue as it stands now (mode 0: Pending, Starting,
  // Running, Resume Pending; mode 1: Preempted) looks for a time slice common to all its own
  // machines and is re-booked there (reassign_step). The first step of a class domain that
  // gets no slice for another reason than a hard refusal (-3) keeps a top-dog record for the
  // domain in backfill_list; every later step of the domain is then secondary: a recovering
  // one waits for the next cycle, a preempted one resumes only beside the domain's windows.
  // Mode 1 stops once the preempted phase's deadline has passed (the remaining steps are
  // left untouched). Inside a cycle.
  void reschedule_steps(std::vector<Backfill*>& backfill_list, int mode);
  // One step of reschedule_steps (its write lock held); spare is the phase's spare record.
  void reschedule_one(cmStep* step, std::vector<Backfill*>& backfill_list, Backfill*& spare, int mode);
  // The time slice of a step on its own machines (acc's run lists: per node requirement the
  // machines it holds). 0 with the step's mpl set and its machines' running count of that
  // level raised; -2 when no slice fits all of them (or one left the set); -3 on a hard
  // refusal: a machine down and not draining, its class's job limit reached, a machine
  // check failed, steps not reported by their schedd, and in mode 1 a machine reserved for
  // recovery or running an unpreemptable step; also -3 when a top dog (record) finds too few
  // future slots to reserve. Mode 1 judges the machine's resources (beside the windows of list
  // without a record) and consumable resources; with rules, a preempted step that fits no
  // level preempts again (recursive); with a record and still no fit, the record reserves the
  // step's machines from the latest of its slots (-2).
  int reschedule_step(cmStep* step, Gdisjset* set, Backfill* record, std::vector<Backfill*>* list, GangAccumulator* acc,
                      int mode, bool recursive = true);
  // Re-books the step at its slice. Mode 0 books a recovering step on its machines: 0; -1 when
  // a machine's adapters cannot take the step's adapter usages again, and then nothing this
  // call booked on the machines before it is kept. Mode 1 takes the step's cells at its slice,
  // moves it to Resume Pending (its counts and holdings taken again) and starts its resume
  // order. With no machines nothing is booked.
  int reassign_step(cmStep* step, int mode);
  // The preempted phase's deadline (0: none) and the limit it came from, for its log line.
  void setPreemptedPhaseDeadline(time_t deadline, int limit);
  // A step's machines give their gang slots back (release_machines): each cell the step holds
  // at its slice is freed, the running count of the slice lowered, a recovering step's
  // recovery initiators given back and the step taken off recoverypath, and the set's level
  // counts raised. False when the machines' initiator counts were never booked for the step
  // (a recovering step without its slice), so the caller must not give them back.
  bool release_gang_slots(cmStep* step);
  // Merges every set into one (a step learned again as running may span sets). Takes the set
  // path lock unless this thread holds it.
  void merge_all_sets();

  // ---- preemption (cm/gang/GangPreempt.cpp) ------------------------------------------------------
  // A step that found no free slots, whose class may preempt: the machines that are free or
  // whose preemptable steps the class may preempt (the free or, restricted, the named
  // collection), tried set by set (merged once when none serves), and in a set the lowest slice
  // at which the victims, added one at a time in path order, free the cells, adapter windows
  // and consumable resources the step asks (the plain, blocking, packing or preempted-step
  // search), then the START_CLASS filter. 0 with acc holding the placement, its victims
  // preempted (cells and counts freed, state preempt pending) and listed on the step
  // (step->gang_preempted); -2 when no slice has room, nothing changed. Needs the cycle's
  // locks and the step's write lock. restricted: each node requirement takes one machine, the
  // one its bitmap holds (a host-list step's named machine), whatever its instance counts.
  int schedule_by_preemption(cmStep* step, GangAccumulator* acc, bool restricted = false);
  // Just before a placed step starts (or a preempted one resumes): every running step on the
  // machines of acc's run lists (those in the set of the first node's first machine) that the
  // step's class rule marks ALL is preempted for it, whether or not the placement needs its
  // cells. The steps found go to the end of acc->preempt_steps (referenced) and through
  // update_machine_step_preemption; with none found acc is left as it was. No set for that
  // machine: logged, nothing done. Needs the cycle's locks and the step's write lock.
  void do_preempt_alls(cmStep* step, GangAccumulator* acc);
  // Preempts the steps of acc->preempt_steps for step, in order: each, under its write lock,
  // joins the step's gang_preempted list (a reference taken); one that still holds a slice
  // gives its cells and counts back and is preempted without hold (95 to its schedd, preempt
  // pending) naming the step; one that holds none is listed only.
  void update_machine_step_preemption(cmStep* step, GangAccumulator* acc);
  // A preempted step for which no slice of its machines is free, whose class may preempt: the
  // lowest slice at which the steps its rule may preempt (ALL and ENOUGH) make room for it on
  // the machines each of its nodes held, with the tasks it had there. 0 with the step's mpl
  // set and those steps preempted and listed on it (its resume order waits for them); -2
  // when no slice has room, nothing changed. Inside the preempted phase, the step locked.
  int preempt_again(cmStep* step);
  // The preempted phase: every system-preempted step (state 20) for which a slice of its own
  // machines has room again gets its cells and counts back, goes to resume pending and has its
  // resume order sent from "Gang::sendJobResume". Inside a cycle.
  void schedule_preempted_steps(std::vector<Backfill*>& backfill_list);
  // Sends the start (resume false) or resume order of the step from a thread of its own, which
  // first waits for the steps on the step's gang_preempted list (taken over from the step).
  // When no thread can be made the order is queued at once (logged). Needs the step's lock.
  // While the negotiator is ending (stopOrderThreads) no thread starts: the preempted steps are
  // let go and no order is sent.
  static void startOrderThread(cmStep* step, bool resume);
  // The negotiator's end: every order thread is woken from its wait and lets its order go
  // unsent; returns once none runs (true), or after timeoutMs of the clock (false, logged).
  // Called before the records and machine queues the threads use go.
  static bool stopOrderThreads(int timeoutMs);
  // The order threads' bodies (arg: the step, referenced for the thread) and their wait: the
  // preempted steps of list (referenced; released here) are looked at in order until each has
  // left preempt pending, a step still pending GANG_PREEMPT_PENDING_LIMIT seconds after the
  // wait began is moved to remove pending and its schedd told to remove it, and after at most
  // GANG_ORDER_WAIT_LIMIT seconds order goes to the step's schedd, unless the step has left
  // the state it waits in (started or resumed), when the order is dropped.
  static void sendJobStart(void* step);
  static void sendJobResume(void* step);
  static void sendJobOrder(cmStep* step, std::vector<cmStep*> list, OutboundTransAction* order, int waitingState);
  // The pending-preempt cut, decided at the start of a cycle's pass and logged.
  bool preemptCut(time_t now);

  // ---- matrix distribution (cm/gang/GangMatrixSend.cpp); after a cycle, holding no lock -------
  // The distribution pass: each set's matrix goes out whole (a broadcast is due, a node never
  // had one, force_broadcast, or the compression moves a step), to the changed nodes only, or
  // not at all; nodes without a startd up are left out. Takes "Update Queues", then the set
  // path lock.
  void matrix_send();
  // The steps of a compressed matrix whose time slice moved down are booked at their new
  // slice: their CPU cells move on every machine, and their mpl follows. Needs "Update
  // Queues", the set path lock and the set's lock.
  void move_mpl(GangSchedulingMatrix* m);
  // Sends one matrix (the caller keeps its reference): commit time from the delivery delay,
  // added to the matrix manager, one 105 to the startd of each of its nodes.
  void do_matrix_send(GangSchedulingMatrix* m);
  // Twice the mean positive level delay of the nodes when more than half report one, else -1.
  double transmissionDelay(const std::vector<string>& nodes);
  // A startd asked for its matrices: every managed matrix naming it goes out in one 105. 0
  // queued, -1 for no machine.
  int refreshMatrix(QvMachine* machine);
  // The failure handling of one matrix (after the scheduler check): it is cancelled on its
  // nodes and sent again, at most three attempts in all, then discarded with the next
  // distribution pass sending every matrix whole.
  void failedToSend(int64_t id);
  // A 105 carrying m was given up: reported as a failure of m when m is still the managed
  // matrix of its identifier (a later copy or a discard makes it moot).
  void matrixUndelivered(GangSchedulingMatrix* m);
  bool forceBroadcast() const { return force_broadcast_.load(); }
  void setForceBroadcast(bool on) { force_broadcast_.store(on); }

 private:
  GangSetKeeper& keeper();
  // Whether this thread holds the set path lock (the cycle does while it starts steps, whose
  // failure may give their machines back).
  bool holdsSetPath() const;
  void notePathHeld(bool held);
  // The wait queue's steps, best first, each with a reference.
  std::vector<cmStep*> waitingSteps();
  // The set holding the machine index (a reference taken), or null.
  Gdisjset* setOf(int machineIndex);
  // Lowers (raises) the level counts of the set holding the step's first machine.
  void updateSetLevels(cmStep* step, int level, int cpuDelta, int nodeDelta);
  // Whether no machine of the server path has a free gang CPU cell (of its max_smp_tasks, at a
  // slice below its max_mpl_cnt), the only place the slot search starts a step. Judged once
  // and kept while no cell anywhere changes (GangSlots::changes) and the path keeps its
  // length; forgotten at each cycle's start. Needs "Update Queues".
  bool noFreeCell();
  // Whether no machine of the server path has a free initiator of the class (none, or all its
  // initiators in use), so that the machine test of a trial admits none. Judged once per class
  // and kept as noFreeCell's verdict is. Needs "Update Queues".
  bool classFullEverywhere(const string& cls);
  // The host-list walk of schedule_by_hostlist, from the named machines to the slot search.
  int place_on_hostlist(cmStep* step, GangAccumulator* acc, Backfill* record, std::vector<Backfill*>& backfill_list);
  // The preemption of a host-list step on its named machines: rc when a name is not in the
  // cluster or no slice has room; else 0 with acc holding the placement.
  int preempt_on_hostlist(cmStep* step, GangAccumulator* acc, int rc);

  const time_t created_;
  MatrixManager matrices_;
  std::atomic<int> node_subset_size_{0};
  std::atomic<int> broadcast_cycle_{0};
  std::atomic<int> reorg_cycle_{0};
  GangSetRoom room_;
  GangSetKeeper* keeper_ = nullptr;
  Semaphore set_path_lock_{1, 0};  // "Gdisjsetpath"
  int cycle_count_ = 0;
  int free_init_machines_ = 0;
  uint64_t fabric_counter_ = 0;
  std::atomic<bool> path_held_{false};
  std::atomic<unsigned long> path_holder_{0};
  std::atomic<bool> force_broadcast_{false};
  // The last identifier given to a sent matrix (each send gets its own, above the last).
  std::atomic<int64_t> last_matrix_id_{0};
  // The preempted phase's deadline (0: none) and NEGOTIATOR_CYCLE_TIME_LIMIT it came from;
  // negotiation thread only.
  time_t preempted_deadline_ = 0;
  int preempted_limit_ = 0;
  // noFreeCell's last verdict, the cell count and path length it was judged at; negotiation
  // thread only.
  struct CellVerdict {
    bool known = false;
    bool none = false;
    uint64_t changes = 0;
    int onPath = 0;
  } cell_verdict_;
  // classFullEverywhere's verdicts by class name, judged at the same counts as cell_verdict_.
  std::map<std::string, CellVerdict> class_verdicts_;
  // Steps schedule_others passed over this cycle, for the cycle's summary line.
  int passed_over_ = 0;
  // The waiting steps judged while nothing could start (see nothingCanStart).
  UnchangedSteps unchanged_;
};

#endif

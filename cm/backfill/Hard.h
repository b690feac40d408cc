// The backfill scheduler, kind 1 of cm/core/Scheduler.h: its cycle is Hard::do_dispatching
// (cm/backfill/HardCycle.cpp); it makes the single JobStartPreemptCollection.
//
// Thread safety: owned by the process object; do_dispatching runs on the negotiation thread only.
#ifndef QV_CM_BACKFILL_HARD_H
#define QV_CM_BACKFILL_HARD_H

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
#include "cm/backfill/HardPreempt.h"
#include "cm/core/CycleContext.h"
#include "cm/core/Scheduler.h"
#include "lib/BitVector.h"
#include "lib/Size3D.h"
#include "lib/string.h"

class cm;
class Hard;
class Semaphore;
class cmGfMachine;
class cmGfManager;
class cmGfPartition;
class cmGfPartitionManager;
namespace cm_geometry {
struct Geometry;
}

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
  // The process's starting-step collection outlives the scheduler: it forgets this one.
  ~Hard() override;
  // The limit-reason bits of a step's flags that a decision clears first. The schedd-limit
  // bit lies outside the group the quota checks clear on a pass, so it is among them: a query
  // must not show a schedd limit that no longer holds.
  static constexpr int kDecisionBits = 0x1C002F00 | static_cast<int>(0x80000000u);
  // The class domains (as the base), then the starting-step collection.
  void scheduler_init() override;
  // Makes the starting-step collection when there is none yet and points it at this object.
  void makeCollection();
  void prepare() override { makeCollection(); }
  bool placeForReservation(cmStep* step, std::vector<cmMachine*>* placement,
                           std::map<const cmMachine*, int>* nodes) override;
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
  // Gridframe around the global wait queue
  // Phase 4's pass with partition reuse: when Gridframe is enabled and active, reuse is on
  // and the cycle's loads succeeded, the idle steps first claim reusable partitions (their
  // reuse weights), the reusable partitions are given back in the virtual spaces for the pass
  // and taken again after it, each booking under "gf_machine.lock" (write) and
  // "gf_part_manager.lock" (read); the pass itself runs without them, as the placement takes
  // them. Otherwise only the pass runs.
  void dispatchWithReusablePartitions(BTreeManager<cmStep, cmStep>& idle, const std::function<void()>& pass);
  // Whether the cycle books reusable partitions around the global wait queue (as above).
  bool gridframeReuseInCycle() const;
  // The top dog's start found: for a Gridframe step with partition reuse on, the reusable
  // partitions it interferes with (its list of interfering partitions) are marked and every
  // other mark cleared, under "gf_part_manager.lock" (read). placed is the partition its
  // placement at that start found (null: none); when it carries reuse weights the step's list
  // becomes the partitions that interfere with it first, as its virtual assignment would make
  // it. Nothing for any other step.
  void markGridframeTopDogInterference(cmStep* topDog, const cmGfPartition* placed = nullptr);
  // End of Gridframe around the global wait queue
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
  // the reasons in cycle().reasons().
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
  // names the node requirement each machine serves, the first where it names none) and, for a
  // Gridframe step, the partition its placement found (null: none) on the scheduling machine.
  void bookSpaceOne(cmStep* topDog, const std::map<const cmMachine*, int>& placement,
                    const std::map<const cmMachine*, int>& nodes, time_t start, bool endedByTime,
                    cmGfPartition* partition = nullptr);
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
  // The context of the cycle in progress (or of the last one): its reasons and virtual spaces.
  // do_dispatching begins it afresh; a placement tried outside a cycle works in it as it stands.
  CycleContext& cycle() { return cycle_; }

  // Gridframe placement
  //
  // A Gridframe step (job type 4) gets a partition instead of machines: a named one, a new one
  // built from free BPs and wires for a shape (given, or derived from a size), or for 32 and 128
  // compute nodes a small one of node cards of one BP. The partition found goes into the
  // placement's partition slot (Accumulator::partition, one reference); refusals are the
  // cycle's reasons. Each operation answers 0 when the placement holds a partition, else -1.
  //
  // What the placement works on, set by the cycle before it places steps (from the Gridframe
  // layer and the cluster's configuration) and by tests directly. Neither object is owned.
  struct GridframeResources {
    cmGfMachine* machine = nullptr;
    cmGfPartitionManager* partitions = nullptr;
    Semaphore* machineLock = nullptr;  // "gf_machine.lock"; null: the caller holds it
    bool enabled = false;              // GRIDFRAME_ENABLE
    bool active = false;               // the bridge answered the last machine load
    bool reuse = false;                // GRIDFRAME_REUSE
    int minimumSize = 32;              // GRIDFRAME_MINIMUM_SIZE, compute nodes
    // The search of the reusable partitions for a step: 0 when it put one into the placement.
    // Unset, schedule_gridframe_by_reusable_partition (tests put their own in its place).
    std::function<int(cmStep*, Accumulator*)> reusableSearch;
  };
  GridframeResources& gridframe() { return gf_; }
  // The whole placement of a Gridframe step: the cluster's flags, the machine initialized and
  // the cycle's loads done (gridframeResourcesUsable), the request traced, both locks taken
  // ("gf_machine.lock", then "gf_part_manager.lock", for writing; the caller holds neither), a
  // reusable partition first when reuse is on, then by partition name, size or shape.
  int schedule_gridframe(cmStep* step, Accumulator* acc);
  // The partition the step names, when it is not reusable, the job's owner may use it, a small
  // one has node cards on exactly one BP, and its components are usable now.
  int schedule_gridframe_by_partition(cmStep* step, Accumulator* acc, cmGfPartition* p);
  // Each shape in turn (with PREFER_TORUS first as TORUS, then as MESH when TORUS found none).
  int schedule_gridframe_by_shapes(cmStep* step, const std::vector<Size3D>& shapes, Accumulator* acc);
  // New partitions of one shape and connection (GF_MESH or GF_TORUS) over the machine's wirings.
  int schedule_gridframe_by_shape(cmStep* step, const Size3D& shape, int connection, Accumulator* acc);
  // The requested size rounded to a small size (32, 128) or to whole BPs, then by small
  // partition or by every shape of that many BPs. Sizes in 64 bits; a request above the
  // machine's compute nodes is refused before any rounding.
  int schedule_gridframe_by_size(cmStep* step, Accumulator* acc);
  // A small partition of size 32 (one node card) or 128 (one quarter) inside one BP, packed
  // onto the BPs and quarters that already run small partitions.
  int schedule_gridframe_by_small(cmStep* step, int size, Accumulator* acc);
  // After each candidate: whether cur becomes the best so far and whether the search ends
  // (true). With reuse off the first candidate wins; with reuse on one touching no reusable
  // partition wins, else the preferable reuse weight vector is kept. A dropped candidate
  // loses the search's reference (cur or best may become null).
  bool evaluate_and_compare_gridframe_solutions(cmGfPartition*& cur, cmGfPartition*& best, const char* caller);
  // The placement's partition slot: p (may be null) gets a reference, the one held is released.
  static void putGfPartition(Accumulator* acc, cmGfPartition* p);
  static cmGfPartition* gfPartitionOf(const Accumulator* acc);
  // Whether a requested shape counts: every side at least 1.
  static bool gfHasShape(const Size3D& shape) { return shape.x >= 1 && shape.y >= 1 && shape.z >= 1; }
  // The size a request of requested compute nodes is placed with (32, 128, or whole BPs of
  // bpSize): the cluster minimum chooses the band, the step's own size the rounding.
  static int64_t gfAllowedSize(int64_t requested, int64_t minimum, int64_t bpSize);
  // End of Gridframe placement

  // Gridframe resources in the cycle
  //
  // At the start of each cycle the Gridframe picture is rebuilt from the bridge: the machine,
  // the drain file, the partitions and the bridge jobs are loaded, the Gridframe steps are
  // linked again with their partitions, the partitions in use are booked for real, and what the
  // starting steps wait for is settled in the virtual spaces (partition reuse on) or the
  // reusable partitions are freed (reuse off). A load that fails (machine, partitions or jobs)
  // ends the rebuild there: that cycle makes no Gridframe placement and no reuse decision, and
  // frees nothing; a Gridframe step waits with kGfNotLoaded. The objects and flags are
  // gridframe()'s; the bridge manager is gridframeCycle()'s (neither owned).
  static constexpr const char* kGfNotLoaded = "Gridframe resources could not be loaded from the bridge.";
  // A negotiator that does not know every schedd's steps yet (just started, or taking in a
  // schedd's queue) would take a partition a running step holds for a reusable one and free or
  // reuse it under the job: until it knows them all, the rebuild links and books what it knows
  // but the cycle makes no Gridframe placement and no reuse decision, and a step waits with this.
  static constexpr const char* kGfStepsUnknown = "Gridframe steps are not placed until every schedd's steps are known.";
  struct GridframeCycle {
    cmGfManager* manager = nullptr;  // the bridge manager; null: Gridframe is not configured
    bool loaded = false;             // the last rebuild loaded machine, partitions and jobs
    cm* owner = nullptr;             // the process object the cycle runs for (null: none)
    // A schedd whose steps the negotiator does not know in full yet, "" when it knows every
    // schedd's; the cycle's start sets it (QueryJobs::scheddStillReporting).
    string scheddPending;
    bool stepsUnknown = false;  // the last rebuild stopped short for scheddPending
  };
  GridframeCycle& gridframeCycle() { return gf_cycle_; }
  // The rebuild; nothing unless gridframe().enabled. steps: the Gridframe steps in the global
  // step tree's order (null: those of the process object's tree, walked under "Update
  // Queues"). 0 when everything loaded; else the failed load's code, or -1 when an object is
  // missing. Takes the Gridframe locks itself (the machine's from gridframe().machineLock).
  int initializeGridframeResources(const std::vector<cmStep*>* steps = nullptr);
  // The cycle's start (Hard::initializeResources): gridframe() and gridframeCycle() set from
  // the process object's Gridframe layer and the cluster's flags, then the rebuild. A cluster
  // without Gridframe (or a process object without the layer) clears gridframe().enabled and
  // does nothing else. The rebuild's result.
  int startGridframeCycle(cm* owner);
  // Whether this cycle may place Gridframe steps and decide on reusable partitions: the last
  // rebuild loaded everything, every schedd's steps were known and the machine is initialized;
  // else false with kGfStepsUnknown (steps not known) or kGfNotLoaded (as a line, ending in a
  // newline) added to cycle (may be null).
  bool gridframeResourcesUsable(CycleContext* cycle) const;
  // A reusable partition for step put into acc's partition slot: 0, else -1. Needs the
  // machine's and the partition manager's locks held for writing (the placement's).
  int schedule_gridframe_by_reusable_partition(cmStep* step, Accumulator* acc);
  // Whether step can use the reusable partition p (reusable, connection, drain, shape or
  // size): 0, else -1.
  int check_gridframe_reusable_partition(cmStep* step, cmGfPartition* p);
  // The reuse weights: every reusable partition 2, then each Gridframe step of idle in queue
  // order claims the first still unclaimed one it can use; the first claim weighs most (from
  // 3 up). Takes "gf_part_manager.lock", each step's lock and the machine's lock itself.
  void preschedule_gridframe_reusable_partitions(BTreeManager<cmStep, cmStep>& idle);

 private:
  // The rebuild's step 8 for one Gridframe step (its lock and the partition manager's held):
  // a copy read from the bridge is dropped, then a step with a partition id that its
  // assignment marks or its running-like state shows is given its partition again. caller:
  // the rebuild's signature text for the log.
  void relinkGridframeStep(cmStep* step, const char* caller);
  // The rebuild's step 10 with reuse on: the partitions the starting steps' partitions
  // interfere with count free from the current space on (the starting steps' own are taken
  // as used, with or without reuse, by JobStartPreemptCollection's rebook).
  void settleGridframeStartingSteps();
  // The rebuild's step 10 with reuse off: every reusable partition is freed in the bridge, and
  // the real booking the rebuild made of each one freed is given back.
  void freeReusableGridframePartitions();
  GridframeCycle gf_cycle_;

 public:
  // End of Gridframe resources in the cycle

  // Gridframe dispatch
  //
  // What a start does with a Gridframe step's partition, on the path of immediate and parked
  // starts alike (start_placed), and what the start-preempt collection does with the partitions
  // a parked step waits for. Each is called with the step's lock held and takes the Gridframe
  // locks itself ("gf_part_manager.lock" alone, or "gf_machine.lock" after the machine locks).
  static constexpr const char* kGfDispatchSignature =
      "void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep*)";
  static constexpr const char* kGfWaitingText = "Step waiting on following partitions to become FREE:\n";
  // Readies the step's partition: its interfering partitions removed from the bridge, a new one
  // written into the bridge, entered in the partition manager's table and booted, a loaded one
  // of our own handed to the job's owner; then the partition's step and the step's allocation
  // (id, size, shape, {0,0,0} for a small one, connection, state). A partition in state 2 that
  // the cycle booked for real is given back (it is taken again with the step's start). False
  // when the step cannot start (logged, the failure's line in the step's gfErrorText, the step
  // without its partition); the caller undoes the virtual assignment.
  bool dispatch_gridframe_partition(cmStep* step);
  // The step's partition taken for real on the Gridframe machine (the start's booking); the
  // caller holds the step's machine locks.
  void book_gridframe_partition(cmStep* step);
  // A parked Gridframe step with a partition and interfering partitions: the waiting text with
  // the names the partition manager knows goes to the step's message, and each of them that is
  // booted (state 2) and not yet destroyed is marked as being freed (reuse weight 1) and
  // destroyed in the bridge.
  void free_gridframe_interfering_partitions(cmStep* step);
  // Whether a Gridframe step with a partition waits for interfering partitions to be freed.
  static bool gridframe_waits_for_partitions(const cmStep* step);
  // At a Gridframe step's end, with Gridframe enabled and partition reuse off: its partition is
  // destroyed in the bridge (the result is only logged).
  void destroy_gridframe_partition_at_end(cmStep* step);
  // End of Gridframe dispatch

  // Gridframe placement carried into the start
  //
  // The partition a Gridframe step's last node selection found travels with placedNodes()
  // into placement_accumulator (the Accumulator's partition slot) and from there, at the
  // step's virtual assignment, onto the step; the reverse gives it up.
  class PlacedPartition {
   public:
    PlacedPartition() = default;
    PlacedPartition(const PlacedPartition&) = delete;
    PlacedPartition& operator=(const PlacedPartition&) = delete;
    ~PlacedPartition();
    // Keeps p with one reference (null: none), letting the previous one go.
    void keep(cmGfPartition* p);
    cmGfPartition* get() const { return p_; }

   private:
    cmGfPartition* p_ = nullptr;
  };
  // After a node selection found the step's machines: its partition (schedule_gridframe),
  // kept for the start. False, traced, when there is none.
  bool place_gridframe_partition(cmStep* step);
  // The virtual assignment's part: the placement's partition moves onto the step, named,
  // marked assigned, with the partitions it interferes with when it carries reuse weights.
  void assign_gridframe_partition(cmStep* step, Accumulator* acc);
  // The reverse: the step gives its partition up, unnamed and unmarked.
  static void unassign_gridframe_partition(cmStep* step);
  cmGfPartition* placedPartition() const { return placed_partition_.get(); }
  // End of Gridframe placement carried into the start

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
  // One node selection of schedule_by_nodes, in steps (cm/backfill/HardPlacement.cpp).
  struct NodesWalk;
  // schedule_by_task_geometry's judgement of one machine (its lock held). The rows of the
  // geometry g the machine can take (rowOk: its node requirement served, the row's tasks within
  // its free task slots, on its CPUs, and at the top dog's start when the step would still run
  // then), none above qualified, the row of its map; the first of them, or -1.
  int geometry_rows_taken(cmStep* step, cmMachine* m, cm_geometry::Geometry& g, bool perRow, int qualified, bool master,
                          int for_reservation, std::vector<bool>& rowOk);
  // The machine placed in the first free row it can take from firstRow on (the master's row, the
  // top row when it meets the PREFERENCES, else kept aside or a secondary row). True when that
  // filled the geometry.
  bool geometry_row_filled(cmStep* step, cmMachine* m, cm_geometry::Geometry& g, int firstRow,
                           const std::vector<bool>& rowOk, bool master);
  // The opening the selections by blocking and by packing share: the last placement forgotten
  // (out, placedNodes(), placedTasks()), then the step's first node requirement (null: none)
  // and all its tasks, which together must fit the cluster's floating resources (false, logged
  // with caller's name, when they do not).
  bool openTaskSelection(cmStep* step, Placement& out, int for_reservation, const char* caller, Node** node,
                         int* tasks);
  // Their end when workers_needed of the step's tasks found no machine: logged, the reason kept
  // for the cycle, the placement forgotten. -1.
  int tasksShort(const string& sid, int tasks, int workers_needed, Placement& out);
  // One test of test_schedule_with_requirements, in steps (cm/backfill/HardSufficiency.cpp).
  struct SufficiencyTest;
  // schedule_step_using_preemption's steps (cm/backfill/HardPreempt.cpp). Whether the step
  // starts with the top dog alone preempted (placement, saved the last interfering space to
  // put back; fn the name its step locks carry): then it is parked for it, the top dog's start
  // reckoned again (top_dog null when none is found) and true.
  bool preempting_top_dog_helps(cmStep* step, cmStep*& top_dog, Placement& placement, int saved, const char* fn);
  // The shortest prefix of the sorted candidates (count of them) with which the step fits: the
  // index of its last candidate.
  int shortest_preemption_prefix(cmStep* step, PreemptSpace& space, int count);
  // Of the prefix up to found, those the step cannot fit beside, in the candidates' order; the
  // placement found again when some are left running.
  std::vector<PreemptCandidate*> candidates_to_preempt(cmStep* step, PreemptSpace& space, int found,
                                                       Placement& placement);
  // compute_top_dog_start_time's reckoning over the top-dog space once the step has no node
  // selection of its own (cm/backfill/HardTopDog.cpp): the spaces saved and space 1 made anew,
  // the search, then everything put back but the start found (all of it when none is).
  bool reckon_top_dog_start(cmStep* step, time_t now, const string& sid);
  // The search over the space's end times, stretch by stretch between the reservations'
  // setups (earliest first): the first moment at which the step fits books it in space 1.
  void search_top_dog_start(cmStep* step, ClusterAvailabilityTDSpace& space, const std::vector<int64_t>& setups,
                            const string& sid, bool preempted);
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

  CycleContext cycle_;
  GridframeResources gf_;  // Gridframe placement
  uint64_t fabric_counter_ = 0;
  VirtualReleases releases_;
  std::map<const cmMachine*, int> top_dog_booking_;
  // The top dog's share of the cluster's floating resources at its start (by name), and its
  // id (the share is its own when it is placed again).
  std::map<string, uint64_t> top_dog_floating_;
  string top_dog_id_;
  std::map<const cmMachine*, int> placed_node_;
  std::map<const cmMachine*, int> placed_tasks_;
  PlacedPartition placed_partition_;  // a Gridframe step's, beside placed_node_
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

#endif

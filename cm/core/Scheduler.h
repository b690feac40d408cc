// The negotiator's schedulers. The process object makes one, at its first configuration, from
// the cluster's SCHEDULER_TYPE, and keeps it for the life of the process (a later change of the
// setting takes effect only at the next start). The negotiation thread calls do_dispatching()
// once per cycle.
//
//   kind 0 HoldandDefer   the default; its cycle is cm::do_negotiations
//   kind 1 Hard           backfill (cm/backfill/Hard.h); makes the single JobStartPreemptCollection
//   kind 2 API_scheduler  an external scheduler starts the steps; a cycle does nothing
//   kind 3 Gang           gang scheduling (cm/gang/Gang.h); keeps its matrix settings
//
// Core holds the base and the two schedulers that need no layer above it; the process object
// asks the layers for the others (cm/core/CmLayers.h) and reaches them only through the base.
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
class ConfigSet;
template <class T, class K>
class BTreeManager;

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

  // ---- what the process object asks of its scheduler; neutral here -----------------------
  // Right after the first configuration made this scheduler, before any cycle (the backfill
  // scheduler makes its starting-step collection).
  virtual void prepare() {}
  // Reads the scheduler's own settings from a configuration being applied (the gang matrix
  // settings). Needs "Update Queues".
  virtual void readSettings(ConfigSet& /*set*/) {}
  // A master could not deliver the matrix with this identifier: false when this scheduler
  // sends no matrices (the process object logs the notice as ignored).
  virtual bool matrixNotDelivered(long /*id*/) { return false; }
  // A step recovered from its schedd's report is about to be counted on its machines (the gang
  // scheduler merges the sets its machines lie in first).
  virtual void stepRelearned() {}
  // The step leaves its machines: false when its machines' counts were never booked (a gang
  // step learned again that has not had its slice back), true otherwise.
  virtual bool releaseSlots(cmStep* /*step*/) { return true; }
  // For a reservation made by the step: the machines a placement of the step would take, in
  // order, and the node requirement each serves (the backfill scheduler's own placement).
  // False when this scheduler does not place for reservations or the step does not fit.
  virtual bool placeForReservation(cmStep* /*step*/, std::vector<cmMachine*>* /*placement*/,
                                   std::map<const cmMachine*, int>* /*nodes*/) {
    return false;
  }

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
  // own map (vectorMap()) once built; with neither every machine. Takes each machine's lock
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
  // time becomes its slot's time, and for a blocking top dog its topDog().inits_at_delay_time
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
  // The fabric indexes a placement tries, in order, with the rotation counter at counter
  // (already advanced for this call) and fabrics listed in the cluster: from counter mod
  // fabrics on, each once, so the next call starts one further (the sums in unsigned 64-bit
  // arithmetic). A step that needs no fabric gets one attempt, index 0; a
  // required fabric with none listed gets none.
  static std::vector<uint64_t> fabric_order(uint64_t counter, uint64_t fabrics, bool required);
  // For tests: the fabrics a cluster would list.
  void TEST_setFabricList(std::vector<uint64_t> fabrics) { fabric_list_ = std::move(fabrics); }

 private:
  // One build of a step's machine map, in steps (cm/core/SchedulerVectorMap.cpp).
  struct VectorMapBuild;
  // One search of get_future_machine_slots, in steps (cm/core/SchedulerFutureSlots.cpp).
  struct FutureSlotSearch;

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

#endif

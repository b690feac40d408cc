// Working records of one placement search of the backfill scheduler, kept only within one
// cycle on the negotiation thread (no lock of their own): a machine's share of a candidate
// placement, and the machines ordered by the free task slots they offer a step.
#ifndef QV_CM_HARDALLOCATION_H
#define QV_CM_HARDALLOCATION_H

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/BitVector.h"
#include "lib/GenericFunctor.h"
#include "lib/UiList.h"
#include "lib/Vector.h"

class cmMachine;
class cmStep;
class UserRec;
class GroupRec;
class ClassRec;
class CpuUsage;
class QvAdapterUsage;
class NodeMachineUsage;
class GfPartition;

// One machine's share of a candidate placement. The machine is not owned. The share owns
// its two usage sequences and one reference (get_ref/rel_ref with a null label) on each
// non-null element of them: the CPU sets and adapter usages the resource-set check found
// there, one per task instance, handed out from the front.
struct Machine_Allocation {
  cmMachine* machine = nullptr;
  int max_tasks = 0;       // free task slots the machine offers the step, where a search needs it
  int tasks = 1;           // instances of the step's node requirement placed on the machine
  int pref_level = 0;      // below -1: the machine meets the step's affinity only as not preferred
  int rset_instances = 0;  // instances the resource-set check could place there
  std::vector<CpuUsage*> cpu_usages;
  std::vector<QvAdapterUsage*> adapter_usages;

  Machine_Allocation() = default;
  // A copy holds its own references on the same usages.
  Machine_Allocation(const Machine_Allocation& other);
  // Releases the reference on every usage still held.
  ~Machine_Allocation();
  // Copies the share (its usages with references of its own; the old ones released) but
  // keeps this one's max_tasks.
  Machine_Allocation& operator=(const Machine_Allocation& other);

  // Puts the given usages in front of those held (each range in its own order), taking a
  // reference on every non-null one, then records the instances the check placed and the
  // preference level it reported.
  void addUsages(const std::vector<CpuUsage*>& cpus, const std::vector<QvAdapterUsage*>& adapters, int instances,
                 int prefLevel);
  // Hands the first n usages to a machine usage of the step's node requirement: its CPU
  // usages become the first n CPU usages held; for each of the first n adapter usages the
  // machine's switch adapter of that name gets a new usage on the machine usage with the
  // same values. An adapter usage whose adapter the machine no longer has is dropped without
  // a usage. Either way the handed-out usages leave the share with their references.
  void assignUsages(NodeMachineUsage* usage, int n);
  // Keeps the first tasks usages of each sequence and releases the rest.
  void scrubUsages();
};

// A list of machines by free task slots, most first; equal counts keep their insertion order.
// An element owns its allocation until a holder takes it (and clears the field).
struct Machine_Tasks {
  int free_tasks = 0;
  cmMachine* machine = nullptr;
  Machine_Allocation* allocation = nullptr;
  Machine_Tasks* next = nullptr;

  // Links this element into the list at *head by its free_tasks.
  void order_insert(Machine_Tasks** head);
  // Frees this element and every one after it, with their allocations.
  void delete_list();
};

// A machine from which one more block of a step's tasks fits, in a list ordered by time
// (ascending; equal times keep their insertion order).
struct Slot {
  int machine_number = 0;
  cmMachine* machine = nullptr;
  int time = 0;
  int prefer = 0;
  Slot* next = nullptr;

  // Links this slot into the list at *head by its time.
  void order_insert(Slot** head);
  // Keeps the first count + 1 slots of the non-empty list at *head and frees the rest;
  // answers how many it freed.
  static int within_bound(Slot** head, int count);
  // Frees this slot and every one after it.
  void delete_list();
  // Unlinks and frees the first slot of machine, if any.
  static void find_delete(Slot** head, const cmMachine* machine);
};

// A step running on a machine, in a list ordered by the time it is expected to end
// (ascending; equal times keep their insertion order). The step is not owned.
struct Step_Task {
  int initiators = 0;  // the step's initiators on the machine, over its node requirements
  int end_time = 0;    // when the step is expected to end
  int same_class = 0;  // 1: the step has the class of the step being placed
  cmStep* step = nullptr;
  Step_Task* next = nullptr;
  int resource_slots = 0;  // task slots the consumables allow once the step ends; 0: no limit

  // Links this element into the list at *head by its end_time.
  void order_insert(Step_Task** head);
  // Frees this element and every one after it.
  void delete_list();
};

// One candidate placement of a step: per node requirement (by its position in the step's
// node list) the machine shares chosen, those that qualify but miss the step's preferences,
// and the candidate slots a search keeps, with the search's working counts. Made with the
// step's total task count, which bounds the machines a placement can use and is never less
// than the number of node requirements. Owns its shares, its slot lists and one reference on
// its partition; the machines and the steps it preempts are not owned.
class Accumulator {
 public:
  explicit Accumulator(int n);
  ~Accumulator();
  Accumulator(const Accumulator&) = delete;
  Accumulator& operator=(const Accumulator&) = delete;

  // Files a chosen share of node requirement node: a master-only machine's share first,
  // every other one last. The accumulator owns it from now on.
  void addShare(int node, Machine_Allocation* share);

  void incrementTaskCount(int n) { task_count += n; }
  int taskCount() const { return task_count; }
  void setTaskCount(int n) { task_count = n; }

  // Applies f to every share of run_list[i] and then of non_pref_list[i], for each node
  // requirement i in turn. Answers 0.
  int traverseMachineAllocations(const GenericFunctor<Machine_Allocation>* f);

  std::unique_ptr<UiList<Machine_Allocation>[]> run_list;
  std::unique_ptr<UiList<Machine_Allocation>[]> non_pref_list;
  std::vector<Slot*> slots;                    // list heads, null when empty
  std::vector<std::vector<int>> run_list_cpu;  // CPU numbers the gang scheduler chose
  std::vector<int> num_slots;
  Vector<int> machine_seq{0, 5};  // by machine number: the geometry row of its non-preferred filing
  int masters_needed = 0;
  int workers_needed = 0;
  int top_row = 0;
  int mpl_id = 0;
  UiList<cmStep> preempt_steps;  // holds no references
  uint64_t fabric = 0;
  int task_count = 0;
  int max_nodes = 0;
  GfPartition* partition = nullptr;  // one reference held when set
};

// A top dog's window for the gang scheduler: the step, its owners and the time it starts.
// Read by the policy check of host-list placements; the records it points to are not owned.
struct Backfill {
  cmStep* top_dog = nullptr;
  UserRec* user = nullptr;
  GroupRec* group = nullptr;
  cmMachine* schedd = nullptr;
  ClassRec* class_rec = nullptr;
  int delay_time = 0;
  int count = 0;
  int mpl = 0;
  int secondary = 0;

  Backfill() = default;
  // A window for n node requirements over machines machine numbers, none reserved yet;
  // caller names the operation in the trace.
  Backfill(const char* caller, int n, int machines);
  // Drops the reserved machines and makes the map again as the constructor does.
  void reallocate_vector_map_to_run(int n, int machines);

  // Per node requirement of the top dog, the machines held for it at delay_time (bit =
  // machine number).
  std::vector<BitVector> vector_map;
  int max_nodes = 0;  // entries of vector_map
};

#endif

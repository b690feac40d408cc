// Working records of one placement search of the backfill scheduler, kept only within one
// cycle on the negotiation thread (no lock of their own): a machine's share of a candidate
// placement, and the machines ordered by the free task slots they offer a step.
#ifndef QV_CM_HARDALLOCATION_H
#define QV_CM_HARDALLOCATION_H

#include <vector>

#include "lib/BitVector.h"

class cmMachine;
class cmStep;
class UserRec;
class GroupRec;
class ClassRec;

// One machine's share of a candidate placement. The machine is not owned.
struct Machine_Allocation {
  cmMachine* machine = nullptr;
  int max_tasks = 0;       // free task slots the machine offers the step, where a search needs it
  int tasks = 1;           // instances of the step's node requirement placed on the machine
  int pref_level = 0;      // below -1: the machine meets the step's affinity only as not preferred
  int rset_instances = 0;  // instances the resource-set check could place there

  // Copies the share but keeps this one's max_tasks.
  Machine_Allocation& operator=(const Machine_Allocation& other);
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
  // Per node requirement of the top dog, the machines held for it at delay_time (bit =
  // machine number).
  std::vector<BitVector> vector_map;
};

#endif

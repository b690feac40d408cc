// The working record of one gang placement attempt: per node requirement of the step the
// candidate machines, then the machines and CPU columns the slot search chose, and for a top
// dog the machines that free up later (slots, by time). Kept within one cycle on the
// negotiation thread (no lock of its own).
#ifndef QV_CM_GANGPLACE_H
#define QV_CM_GANGPLACE_H

#include <cstdint>
#include <vector>

#include "cm/core/Allocation.h"
#include "lib/BitVector.h"

class cmMachine;
class cmStep;

struct GangAccumulator {
  struct NodeList {
    // The machines of the node, in order (candidates, then the placement).
    std::vector<cmMachine*> run_list;
    // For a step with a blocking setting, beside run_list: each candidate's maximum of tasks,
    // then each placed machine's share of the tasks. Empty for other steps (one instance of
    // the node per machine).
    std::vector<int> tasks;
    // The CPU columns chosen for the node, machine after machine in run_list order.
    std::vector<int> run_list_cpu;
    // Machines that can serve the node only later, ascending by time (equal times keep their
    // insertion order); owned by the accumulator.
    Slot* slots = nullptr;
    // The length of slots.
    int num_slots = 0;
    // The machines that may serve the node at all (its eligibility bitmap).
    BitVector eligible;
    // Machines (beyond run_list) the node still needs at the delay time.
    int additional = 0;
    // The slot insertSlot linked last, and the head and length it left the list with: a list
    // changed elsewhere since (reset, or slots linked by another hand) drops the hint. A top
    // dog files a slot for each busy machine, mostly at the same or a later time than the
    // last, so a walk from the hint saves walking the whole list each time.
    Slot* hint = nullptr;
    Slot* hint_head = nullptr;
    int hint_count = -1;
    // Forgets the hint (a caller that links or frees slots itself calls it first).
    void dropHint() { hint = hint_head = nullptr, hint_count = -1; }
  };

  explicit GangAccumulator(int nodes) : node(static_cast<size_t>(nodes)) {}
  // Lets go of the slot lists and of the references preempt_steps holds.
  ~GangAccumulator();
  GangAccumulator(const GangAccumulator&) = delete;
  GangAccumulator& operator=(const GangAccumulator&) = delete;

  // Files slot (taken over) in node n's list, after those of equal time.
  void insertSlot(int n, Slot* slot) {
    NodeList& list = node[static_cast<size_t>(n)];
    // Every slot up to the hint is no later than it: one no earlier goes after it.
    const bool fromHint = list.hint != nullptr && list.slots == list.hint_head && list.num_slots == list.hint_count &&
                          list.hint->time <= slot->time;
    slot->order_insert(fromHint ? &list.hint->next : &list.slots);
    list.num_slots++;
    list.hint = slot;
    list.hint_head = list.slots;
    list.hint_count = list.num_slots;
  }
  // Makes and files a slot of machine m at time in node n's list.
  void insertSlot(int n, cmMachine* m, int time);
  // Takes the first slot of machine m off node n's list, if it has one.
  void deleteSlot(int n, const cmMachine* m) {
    NodeList& list = node[static_cast<size_t>(n)];
    for (Slot* s = list.slots; s != nullptr; s = s->next)
      if (s->machine == m) {
        list.dropHint();
        Slot::find_delete(&list.slots, m);
        list.num_slots--;
        return;
      }
  }
  bool holds(int n, const cmMachine* m) const {
    for (const cmMachine* x : node[static_cast<size_t>(n)].run_list)
      if (x == m) return true;
    return false;
  }

  std::vector<NodeList> node;
  int master_needed = 0;
  int workers_needed = 0;
  int mpl_id = -1;
  int taskCount = 0;
  uint64_t fabric = 0;
  // The running steps to preempt for the placement, each holding a reference of its own
  // (let go with the accumulator).
  std::vector<cmStep*> preempt_steps;
};

#endif

// The working record of one gang placement attempt: per node requirement of the step the
// candidate machines, then the machines and CPU columns the slot search chose, and for a top
// dog the machines that free up later (slots, by time). Kept within one cycle on the
// negotiation thread (no lock of its own).
#ifndef QV_CM_GANGPLACE_H
#define QV_CM_GANGPLACE_H

#include <cstdint>
#include <vector>

#include "lib/BitVector.h"

class cmMachine;

struct GangAccumulator {
  struct FutureSlot {
    cmMachine* machine = nullptr;
    int time = 0;
  };
  struct NodeList {
    // The machines of the node, in order (candidates, then the placement).
    std::vector<cmMachine*> run_list;
    // The CPU columns chosen for the node, machine after machine in run_list order.
    std::vector<int> run_list_cpu;
    // Machines that can serve the node only later, ascending by time (equal times keep their
    // insertion order).
    std::vector<FutureSlot> slots;
    // The machines that may serve the node at all (its eligibility bitmap).
    BitVector eligible;
    // Machines (beyond run_list) the node still needs at the delay time.
    int additional = 0;
  };

  explicit GangAccumulator(int nodes) : node(static_cast<size_t>(nodes)) {}

  // Inserts a slot after those of equal time.
  static void insertSlot(std::vector<FutureSlot>& slots, cmMachine* m, int time) {
    auto at = slots.begin();
    while (at != slots.end() && at->time <= time) ++at;
    slots.insert(at, FutureSlot{m, time});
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
};

#endif

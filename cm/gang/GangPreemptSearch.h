// GangPreemptSearch: the pieces of the gang scheduler's search for room that preempting
// running steps would make (Gang::schedule_by_preemption, cm/gang/GangPreempt.cpp): the
// collection of candidate machines, and the slot searches of one time slice that judge a
// machine once a growing list of victims is gone: its cells, the steps wanting a machine
// alone, its class initiators, and its adapters and consumable resources in the machine's
// future view with the victims released there (reset again before the machine is let go).
//
// Thread safety: runs on the negotiation thread inside the gang cycle, with the cycle's locks
// and the disjoint set's lock held by the caller; each machine is locked here, one at a time
// (the caller holds no machine lock), except where a function says it needs the lock.
#ifndef QV_CM_GANGPREEMPTSEARCH_H
#define QV_CM_GANGPREEMPTSEARCH_H

#include <vector>

#include "lib/string.h"

class cmMachine;
class cmStep;
class Gang;
class Gdisjset;
class Node;
struct GangAccumulator;

namespace gang_preempt {

// A node's tasks on one machine (its initiator count, at least 1).
int instanceTasks(const Node* n);
bool holds(const std::vector<cmMachine*>& list, const cmMachine* m);
// The order in which the step's node requirements are looked at: the task geometry's node
// order (descending initiator count) when the step has a geometry and that order names every
// node once, else by index.
std::vector<int> nodeOrder(const cmStep* step);

// The placement of one slice: per node the machines and their CPU columns.
struct SlicePlacement {
  std::vector<std::vector<cmMachine*>> machines;
  std::vector<std::vector<int>> cpus;
  // For a step placed by its total tasks: each machine's share (beside machines).
  std::vector<std::vector<int>> tasks;
  void reset(int nodes) {
    machines.assign(static_cast<size_t>(nodes), {});
    cpus.assign(static_cast<size_t>(nodes), {});
    tasks.assign(static_cast<size_t>(nodes), {});
  }
};

// What a search is given at one slice: per node the machines usable for it there (free cells,
// or cells of a listed step), their union in machine order, and the listed steps.
struct SliceRow {
  std::vector<std::vector<cmMachine*>> perNode;
  std::vector<cmMachine*> combined;
  std::vector<cmStep*> victims;
  int slice = 0;
  bool usable(int n, const cmMachine* m) const { return holds(perNode[static_cast<size_t>(n)], m); }
};

// One machine's cells at a slice: the CPU columns free or held by a listed step, how many
// another step holds, and whether such a step wants the slice of the machine alone.
struct CellUse {
  std::vector<int> usable;
  int occupied = 0;
  bool alone = false;
};

// The machine's cells at slice (victims' cells count as usable). Needs the machine's lock.
CellUse cellsAt(cmMachine* m, int slice, const std::vector<cmStep*>& victims);
// Whether a cell of the machine is free at slice. Needs the machine's lock.
bool hasFreeCellAt(cmMachine* m, int slice);
// The search the step asks for at the row's slice: the preempted-step search for a step in
// state preempted (its own machines, with the tasks it had on each), else the plain one
// (one machine per instance), the packing one (unlimited blocking) or the blocking one.
// true with the placement in out when every node is served.
bool slotSearch(Gang& gang, cmStep* step, const SliceRow& row, bool restricted, SlicePlacement* out);
// Whether victim holds a cell at slice on one of the placement's machines.
bool givesRoom(const cmStep* victim, const SlicePlacement& p, int slice);
// The candidate collections: machines the preemption could serve the step on are added to
// cand's run lists, and classes receives (once each, the newest first) the classes of the
// steps found preemptable there. Free: every machine of machines that no node holds yet, that
// a node's bitmap (cand's eligible) holds, whose START holds for the step, that runs a step
// the rule may preempt or has a free cell, offered to every node whose class initiators have
// room. Restricted: node by node, the machines its bitmap names, joining that node only.
void collectFree(cmStep* step, GangAccumulator* cand, const std::vector<cmMachine*>& machines,
                 std::vector<string>& classes);
void collectRestricted(cmStep* step, GangAccumulator* cand, const std::vector<cmMachine*>& machines,
                       std::vector<string>& classes);
// Lets go of the sets' references and empties the list.
void releaseSetRefs(std::vector<Gdisjset*>& sets);

}  // namespace gang_preempt

#endif

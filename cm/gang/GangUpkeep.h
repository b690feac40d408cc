// GangSetKeeper: keeps the gang scheduler's disjoint node sets in shape. Every machine is in
// exactly one set; the machines of a running gang step are in one set (two machines are
// connected when one step uses both); sets hold about node_subset_size machines so that their
// matrices stay small.
//
//   do_disjoint_add_node     puts a machine that is in no set into one: the only set, else a
//                            machine running nothing joins the first set of its domain; else
//                            every set holding a machine connected to it is merged and it
//                            joins the result.
//   merge_all_disjoint_sets  merges the sets of each class domain into one (the domain's first
//                            set); sets of different domains stay apart.
//   reorganize_disjoint_sets per class domain, pools the sets not of node_subset_size, groups
//                            their machines by connectivity, combines small groups to the size
//                            and splits the combined groups off while the pool keeps at least
//                            that size.
//
// Thread safety: runs on the negotiation thread inside a gang cycle, with the set path's lock
// and "Update Queues" held (the steps' fields and the machines' step trees are read under
// it). Set locks are taken one after the other; machine locks nest along the connectivity
// walk. do_disjoint_add_node is called with the machine's lock held; the others with no set
// or machine lock held.
#ifndef QV_CM_GANGUPKEEP_H
#define QV_CM_GANGUPKEEP_H

#include <functional>
#include <vector>

#include "cm/core/GangSet.h"
#include "lib/BitVector.h"
#include "qvapi/element/BTreeManager.h"

class cmMachine;
class cmStep;

class GangSetKeeper {
 public:
  GangSetKeeper(BTreeManager<Gdisjset, Gdisjset>& path, GangSetRoom& room) : path_(path), room_(room) {}

  // The steps running on a machine, with a reference each (default: the machine's
  // machine-steps tree, every pending or running step that uses it).
  std::function<std::vector<cmStep*>(cmMachine*)> runningSteps;
  // The class domain of the machine's first run class; -1 for a machine without run classes,
  // which matches no set by domain (default: 0 for every class).
  std::function<int(cmMachine*)> machineDomain;

  void do_disjoint_add_node(cmMachine* machine);
  void merge_all_disjoint_sets();
  void reorganize_disjoint_sets();
  // Sets the bit of every machine reachable from step that is not in bitmap yet and answers
  // how many it set; visited collects the steps walked (not referenced).
  int create_subset_by_step(cmStep* step, BitVector& bitmap, std::vector<cmStep*>& visited);
  // Appends the set holding the step's first machine to sets (with a reference the caller
  // releases): 0, or 1 when no set holds it (or the step has no machine).
  int InitGangDisjSet(cmStep* step, std::vector<Gdisjset*>& sets);
  // Combines the small groups (bitmaps with their machine counts) into groups of at least
  // size machines, largest first, and appends those to out; 1 when it appended any.
  static int merge_subset_by_size(int size, const std::vector<BitVector>& small, const std::vector<int>& smallCounts,
                                  std::vector<BitVector>& out, std::vector<int>& outCounts);

 private:
  std::vector<cmStep*> stepsOn(cmMachine* m);
  int domainOf(cmMachine* m);
  // reorganize_disjoint_sets for the sets of one class domain.
  void reorganize_domain(int domain);
  cmMachine* machineAt(int i) const { return room_.machineAt ? room_.machineAt(i) : nullptr; }
  // The sets in path order, each with a reference the caller releases.
  std::vector<Gdisjset*> sets();
  // Takes a locked set off the path keeping it alive (the caller holds a reference).
  void takeOff(Gdisjset* s, const char* caller) REQUIRES(s->setLock());
  // Files the set on the path again, unlocks it and drops the caller's reference.
  void putBack(Gdisjset* s, const char* caller) RELEASE(s->setLock());
  // Merges src into target and destroys src (src off the path, locked, one caller reference).
  void absorb(Gdisjset* target, Gdisjset* src, const char* caller) REQUIRES(target->setLock()) RELEASE(src->setLock());

  BTreeManager<Gdisjset, Gdisjset>& path_;
  GangSetRoom& room_;
};

#endif

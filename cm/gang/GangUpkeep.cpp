/*
 * Adds a machine to the node sets on the set path, folds sets together, or regroups them by size.
 * To change a set, the code locks it, takes it off the path, alters its members, and then files it
 * again through putBack or dissolves it through absorb. Which machines belong together comes from
 * create_subset_by_step, which spreads from step to machine to step and marks a bitmap.
 * reorganize_domain passes such bitmaps through merge_subset_by_size and splits the results off
 * one pooled set. References from a path walk must each be given up once, directly or inside
 * putBack or absorb.
 */
#include "cm/gang/GangUpkeep.h"

#include <algorithm>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

bool visitedHas(const std::vector<cmStep*>& visited, cmStep* s) {
  return std::find(visited.begin(), visited.end(), s) != visited.end();
}

// Clearing the list after the releases keeps a caller from using or releasing the same pointers
// twice.
void releaseAll(std::vector<cmStep*>& steps) {
  for (cmStep* s : steps) s->rel_ref(QV_FUNC_NAME);
  steps.clear();
}

}  // namespace

// Either source hands over one reference per step, so the caller must pass the result to
// releaseAll when done.
std::vector<cmStep*> GangSetKeeper::stepsOn(cmMachine* m) {
  if (runningSteps) return runningSteps(m);
  std::vector<cmStep*> out;
  for (int i = 0;; i++) {
    cmStep* s = m->machine_steps_tree.at(i, QV_FUNC_NAME);
    if (s == nullptr) break;
    out.push_back(s);
  }
  return out;
}

int GangSetKeeper::domainOf(cmMachine* m) {
  if (machineDomain) return machineDomain(m);
  return m->run_classes.empty() ? -1 : 0;
}

// A snapshot lets callers enqueue and dequeue sets while looping; indexing the live path would
// skip or repeat sets as positions shift.
std::vector<Gdisjset*> GangSetKeeper::sets() {
  std::vector<Gdisjset*> out;
  for (int i = 0;; i++) {
    Gdisjset* s = path_.at(i, QV_FUNC_NAME);
    if (s == nullptr) break;
    out.push_back(s);
  }
  return out;
}

// Sets come off before their members change because the path is ordered by set size (the tests see
// the smallest set first); a set altered in place would sit at the wrong position.
void GangSetKeeper::takeOff(Gdisjset* s, const char* caller) {
  if (path_.dequeue(s) != 1) dprintfx(D_FULLDEBUG, "%s: can't dequeue disjoint set %d\n", caller, s->set_id);
}

// The enqueue comes first so that the path holds the set before the caller's reference goes. The
// unlock must precede rel_ref, after which the caller has no claim on the set.
void GangSetKeeper::putBack(Gdisjset* s, const char* caller) {
  path_.enqueue(s, nullptr);
  s->unlockSet(caller);
  s->rel_ref(QV_FUNC_NAME);
}

void GangSetKeeper::absorb(Gdisjset* target, Gdisjset* src, const char* caller) {
  target->set_merge(src);
  src->unlockSet(caller);
  src->rel_ref(QV_FUNC_NAME);  // the last reference: the set is destroyed
}

// A depth-first walk: the bitmap stops a machine from being counted or locked twice, and visited
// does the same for steps, so cycles end. With step A on machines 0 and 1 and step B on 1 and 2,
// starting from A with an empty bitmap marks 0, then 1, reaches B through 1, marks 2 and returns
// 3.
int GangSetKeeper::create_subset_by_step(cmStep* step, BitVector& bitmap, std::vector<cmStep*>& visited) {
  int count = 0;
  // The smaller of the two sizes bounds the loop, so a count larger than the vector cannot index
  // past its end.
  const int n = std::min(step->run_mach_count, static_cast<int>(step->run_mach.size()));
  for (int i = 0; i < n; i++) {
    cmMachine* m = step->run_mach[i];
    if (m == nullptr || bitmap.test(m->machine_index)) continue;
    if (bitmap.set(m->machine_index) != 0) continue;  // outside the bitmap: cannot be marked
    // The lock stays held through the recursion below, so a long chain of connected machines holds
    // one lock per level.
    gangLockMachine(m, QV_FUNC_NAME);
    count++;
    std::vector<cmStep*> on = stepsOn(m);
    for (cmStep* s : on) {
      if (visitedHas(visited, s)) continue;
      visited.push_back(s);
      count += create_subset_by_step(s, bitmap, visited);
    }
    releaseAll(on);
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  return count;
}

int GangSetKeeper::InitGangDisjSet(cmStep* step, std::vector<Gdisjset*>& out) {
  cmMachine* first = step->run_mach_count > 0 && !step->run_mach.empty() ? step->run_mach[0] : nullptr;
  int rc = 1;
  // The loop runs on after a match because the remaining sets still carry references to release;
  // only the matching set's reference passes to the caller.
  for (Gdisjset* s : sets()) {
    if (rc != 0 && first != nullptr && s->members().test(first->machine_index)) {
      out.push_back(s);
      rc = 0;
      continue;
    }
    s->rel_ref(QV_FUNC_NAME);
  }
  return rc;
}

// Unchecked by the thread-safety analysis: the first candidate set stays locked as target while
// the loop locks the others, a hold through another name the analysis cannot follow.
void GangSetKeeper::do_disjoint_add_node(cmMachine* machine) NO_THREAD_SAFETY_ANALYSIS {
  const int domain = domainOf(machine);
  std::vector<Gdisjset*> all = sets();
  std::vector<cmStep*> on = stepsOn(machine);
  Gdisjset* target = nullptr;
  // A lone set takes the machine whatever its domain. An idle machine needs no connectivity walk,
  // but if no set matches its domain it falls through to the fallback below.
  if (all.size() == 1) {
    target = all[0];
  } else if (on.empty()) {
    for (Gdisjset* s : all)
      if (domain >= 0 && s->domain == domain) {
        target = s;
        break;
      }
  }
  if (target != nullptr) {
    // putBack drops this reference, while the one held through the snapshot is released separately
    // below.
    target->get_ref(QV_FUNC_NAME);
    target->lockSet(QV_FUNC_NAME);
    takeOff(target, QV_FUNC_NAME);
    target->set_node_add(machine, 1);
    putBack(target, QV_FUNC_NAME);
    releaseAll(on);
    for (Gdisjset* s : all) s->rel_ref(QV_FUNC_NAME);
    return;
  }

  // The machines connected to this one through running steps.
  BitVector bitmap(std::max(room_.bitmap_length, machine->machine_index + 1));
  // Marked up front because the caller already holds this machine's lock: the walk skips marked
  // machines and so never locks it again.
  bitmap.set(machine->machine_index);
  std::vector<cmStep*> visited;
  for (cmStep* s : on) {
    if (visitedHas(visited, s)) continue;
    visited.push_back(s);
    create_subset_by_step(s, bitmap, visited);
  }
  releaseAll(on);

  std::vector<Gdisjset*> candidates;
  // Candidates come in order of machine index, so the set with the lowest connected machine
  // becomes the target. With sets {0,1}, {2,3} and {4}, and machine 5 sharing a step with 1 and 3,
  // the first two merge and the result is {0-3,5}.
  for (int i = 0; i < bitmap.length(); i++) {
    if (!bitmap.test(i)) continue;
    for (Gdisjset* s : all)
      if (s->members().test(i) && std::find(candidates.begin(), candidates.end(), s) == candidates.end())
        candidates.push_back(s);
  }
  // No set holds a connected machine, so the choice falls to the first set of the same domain,
  // then to the first set on the path.
  if (candidates.empty()) {
    for (Gdisjset* s : all)
      if (domain >= 0 && s->domain == domain) {
        target = s;
        break;
      }
    if (target == nullptr && !all.empty()) target = all[0];
    if (target != nullptr) candidates.push_back(target);
  }
  for (size_t k = 0; k < candidates.size(); k++) {
    Gdisjset* s = candidates[k];
    s->get_ref(QV_FUNC_NAME);
    s->lockSet(QV_FUNC_NAME);
    takeOff(s, QV_FUNC_NAME);
    if (k == 0)
      target = s;
    else
      absorb(target, s, QV_FUNC_NAME);
  }
  // Absorbed sets live until here, since the snapshot still holds a reference to each of them.
  for (Gdisjset* s : all) s->rel_ref(QV_FUNC_NAME);
  if (target == nullptr) {
    dprintfx(D_ALWAYS, "%s: no disjoint set for machine %s\n", QV_FUNC_NAME, machine->name().c_str());
    return;
  }
  target->set_node_add(machine, 1);
  putBack(target, QV_FUNC_NAME);
}

// Unchecked by the thread-safety analysis: the first set of each domain stays locked among the
// targets while the loop locks the later ones, a list of holds the analysis cannot follow.
void GangSetKeeper::merge_all_disjoint_sets() NO_THREAD_SAFETY_ANALYSIS {
  // One set per class domain: the first set of each domain takes in the later ones. Sets of
  // different domains stay apart, or the steps of every domain but one would find no set.
  std::vector<Gdisjset*> targets;
  // Position 0 is read each time because every pass removes the front set. The reference from at()
  // is kept until absorb or putBack drops it.
  while (Gdisjset* s = path_.at(0, QV_FUNC_NAME)) {
    s->lockSet(QV_FUNC_NAME);
    if (path_.dequeue(s) != 1) {
      dprintfx(D_FULLDEBUG, "%s: can't dequeue disjoint set %d\n", QV_FUNC_NAME, s->set_id);
      s->unlockSet(QV_FUNC_NAME);
      s->rel_ref(QV_FUNC_NAME);
      break;  // a set that will not leave the path would hold this loop for ever
    }
    auto same = std::find_if(targets.begin(), targets.end(), [s](Gdisjset* t) { return t->domain == s->domain; });
    if (same == targets.end())
      targets.push_back(s);
    else
      absorb(*same, s, QV_FUNC_NAME);
  }
  // Targets are filed only once the path is drained; putting one back earlier would let the loop
  // above fetch it again.
  for (Gdisjset* t : targets) putBack(t, QV_FUNC_NAME);
}

int GangSetKeeper::merge_subset_by_size(int size, const std::vector<BitVector>& small,
                                        const std::vector<int>& smallCounts, std::vector<BitVector>& out,
                                        std::vector<int>& outCounts) {
  const int n = static_cast<int>(std::min(small.size(), smallCounts.size()));
  dprintfx(D_FULLDEBUG, "%s: Number of bitmaps in: %d.\n", QV_FUNC_NAME, n);
  std::vector<int> order(n);
  for (int i = 0; i < n; i++) order[i] = i;
  for (int i = 1; i < n; i++)
    for (int j = i - 1; j >= 0; j--)
      if (smallCounts[order[i]] > smallCounts[order[j]]) std::swap(order[i], order[j]);
  std::vector<bool> taken(n, false);
  int appended = 0;
  for (int p = 0; p < n; p++) {
    if (taken[order[p]]) continue;
    taken[order[p]] = true;
    BitVector acc = small[order[p]];
    int count = smallCounts[order[p]];
    // Takes the first free group that fits the remaining room. For size 4 and counts 3, 2, 2, 1,
    // 1, the 3 leaves room for 1, skips both 2s and takes a 1; the two 2s then pair up, and the
    // last 1 is dropped.
    while (count < size) {
      int pick = -1;
      for (int q = p + 1; q < n && pick < 0; q++)
        if (!taken[order[q]] && smallCounts[order[q]] <= size - count) pick = q;
      bool last = false;
      if (pick < 0) {
        // Nothing fits the room left: the last free group goes in, and the search ends.
        for (int q = p + 1; q < n; q++)
          if (!taken[order[q]]) pick = q;
        // No free group is left at all, so this one stays below the size. A group taken as the
        // last resort is larger than the room and therefore overshoots: 3 and 2 give 5 for size 4.
        if (pick < 0) break;
        last = true;
      }
      taken[order[pick]] = true;
      const BitVector& add = small[order[pick]];
      BitVector merged(std::max(acc.length(), add.length()));
      for (int i = 0; i < merged.length(); i++)
        if (acc.test(i) || add.test(i)) merged.set(i);
      acc = merged;
      count += smallCounts[order[pick]];
      if (last) break;
    }
    if (count < size) continue;  // dropped: its machines stay in the pooled set
    out.push_back(acc);
    outCounts.push_back(count);
    appended = 1;
  }
  return appended;
}

void GangSetKeeper::reorganize_disjoint_sets() {
  // Each class domain's sets are regrouped among themselves.
  std::vector<int> domains;
  // Domains are gathered as plain numbers first, because reorganize_domain takes sets off the path
  // and destroys some of them.
  for (Gdisjset* s : sets()) {
    s->lockSet(QV_FUNC_NAME);
    if (std::find(domains.begin(), domains.end(), s->domain) == domains.end()) domains.push_back(s->domain);
    s->unlockSet(QV_FUNC_NAME);
    s->rel_ref(QV_FUNC_NAME);
  }
  for (int d : domains) reorganize_domain(d);
}

// Unchecked by the thread-safety analysis: the pool's sets are locked in a loop and the split
// sets come back locked from set_bisect, holds the analysis cannot follow.
void GangSetKeeper::reorganize_domain(int domain) NO_THREAD_SAFETY_ANALYSIS {
  const int size = room_.node_subset_size;
  BitVector notAssigned(room_.bitmap_length);
  std::vector<Gdisjset*> pool;
  int total = 0;
  for (Gdisjset* s : sets()) {
    s->lockSet(QV_FUNC_NAME);
    // A set already at the exact size stays on the path untouched; smaller and larger ones are
    // both pooled.
    if (s->set_nodes == size || s->domain != domain) {
      s->unlockSet(QV_FUNC_NAME);
      s->rel_ref(QV_FUNC_NAME);
      continue;
    }
    const BitVector& members = s->members();
    if (members.length() > notAssigned.length()) {
      BitVector wider(members.length());
      for (int i = 0; i < notAssigned.length(); i++)
        if (notAssigned.test(i)) wider.set(i);
      notAssigned = wider;
    }
    for (int i = 0; i < members.length(); i++)
      if (members.test(i)) notAssigned.set(i);
    total += s->set_nodes;
    takeOff(s, QV_FUNC_NAME);
    // Unlocked again so that no set lock is held while the connectivity walk below takes machine
    // locks.
    s->unlockSet(QV_FUNC_NAME);
    pool.push_back(s);  // keeps the walk's reference
  }
  if (pool.empty()) {
    dprintfx(D_FULLDEBUG, "%s: disjoints sets do not need to be reorganized.\n", QV_FUNC_NAME);
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: not_assign_vec: %s\n", QV_FUNC_NAME, notAssigned.output_vector().c_str());

  std::vector<BitVector> small, large;
  std::vector<int> smallCounts, largeCounts;
  const int machines = room_.machineCount ? room_.machineCount() : notAssigned.length();
  for (int i = 0; i < machines; i++) {
    if (!notAssigned.test(i)) continue;
    cmMachine* m = machineAt(i);
    // An unknown machine joins no group, so it is never split off and stays with the pooled set.
    if (m == nullptr) continue;
    BitVector group(notAssigned.length());
    group.set(i);
    int count = 1;
    std::vector<cmStep*> visited;
    gangLockMachine(m, QV_FUNC_NAME);
    std::vector<cmStep*> on = stepsOn(m);
    dprintfx(D_FULLDEBUG, "%s: Looking at machine %s, running steps = %d.\n", QV_FUNC_NAME, m->name().c_str(),
             static_cast<int>(on.size()));
    // The walk never takes this machine's lock again: its bit is set already.
    for (cmStep* s : on) {
      if (visitedHas(visited, s)) continue;
      visited.push_back(s);
      count += create_subset_by_step(s, group, visited);
    }
    releaseAll(on);
    gangUnlockMachine(m, QV_FUNC_NAME);
    dprintfx(D_FULLDEBUG, "%s: After create_subset_by_step tmp_set_vec = %s\n", QV_FUNC_NAME,
             group.output_vector().c_str());
    // The whole group leaves notAssigned, so later indexes in it are skipped and each machine
    // starts or joins one group only.
    for (int b = 0; b < group.length(); b++)
      if (group.test(b)) notAssigned.clear(b);
    if (count < size) {
      small.push_back(group);
      smallCounts.push_back(count);
    } else {
      large.push_back(group);
      largeCounts.push_back(count);
    }
  }
  // Combined groups land behind those that reached the size on their own, and both kinds are split
  // off by the same loop below.
  merge_subset_by_size(size, small, smallCounts, large, largeCounts);

  Gdisjset* target = pool[0];
  target->lockSet(QV_FUNC_NAME);
  for (size_t k = 1; k < pool.size(); k++) {
    pool[k]->lockSet(QV_FUNC_NAME);
    absorb(target, pool[k], QV_FUNC_NAME);
  }
  for (size_t g = 0; g < large.size(); g++) {
    // The remainder must itself keep at least size machines. With nine idle machines and size 4,
    // {0-3} goes since 9 - 4 = 5, but {4-7} stays since 5 - 4 = 1, leaving {4-8} in the pool.
    if (total - largeCounts[g] < size) continue;
    total -= largeCounts[g];
    Gdisjset* split = target->set_bisect(large[g]);
    // Gives putBack a reference to drop; the split set arrives already locked, as putBack
    // requires.
    split->get_ref(QV_FUNC_NAME);
    putBack(split, QV_FUNC_NAME);
  }
  putBack(target, QV_FUNC_NAME);
}

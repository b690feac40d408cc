/*
 * Keeps running sums for a set of machines under gang scheduling: free CPU slots and nodes at each
 * multiprogramming level, the lowest level with room, and the level counts the members share.
 * Members are bits at their machine_index, turned back into machines through the room's machineAt.
 * Adding a machine writes raised level counts to the new_ fields first; update_mpl_counts then
 * brings the marked machines up to them and makes them the set's own. That pass locks the machines
 * one by one, so set_node_update lets its machine's lock go before calling it. Splitting and
 * merging are built from the same add and delete steps.
 */
#include "cm/core/GangSet.h"

#include <algorithm>

#include "cm/core/CmMachine.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GangSchedulingMatrix.h"

namespace {

// Trace bits of the sets: membership changes, level counts, locks.
constexpr uint64_t kMembership = D_MACHINE;
constexpr uint64_t kCounts = D_FULLDEBUG;

// A copy of b at length bits (never shorter than b).
BitVector* resized(const BitVector* b, int length) {
  auto* out = new BitVector(std::max(length, b->length()));
  for (int i = 0; i < b->length(); i++)
    if (b->test(i)) out->set(i);
  return out;
}

}  // namespace

// Walks the CPU slots from 0 and gives step the free cells at level until it has tasks of them.
// With 4 slots, 0 and 2 held and tasks 3, it takes 1 and 3 and returns 2. A shortfall is not
// undone, so the caller must compare the result with tasks. A machine not yet sized (max_smp_tasks
// -2) gives 0.
int takeFreeGangCells(cmMachine* m, int level, cmStep* step, int tasks) {
  int taken = 0;
  for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks) && taken < tasks; cpu++) {
    if (m->queryGangMatrixSlot(cpu, level) != nullptr) continue;
    m->consumeGangMatrixSlot(cpu, level, step);
    taken++;
  }
  // Levels count from 0, so work at level 2 needs 3 slices. This runs even when no cell was taken.
  if (m->getCurrentMPL() < level + 1) m->setCurrentMPL(level + 1);
  return taken;
}

// The request is traced before the call that may block, so a request without its "Acquired" line
// shows which caller is waiting.
void gangLockMachine(cmMachine* m, const char* caller) {
  dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", caller, m->name().c_str());
  m->lockMachine(caller);
  dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", caller, m->name().c_str());
}

void gangUnlockMachine(cmMachine* m, const char* caller) {
  m->unlockMachine(caller);
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", caller, m->name().c_str());
}

// Without a room the set has id 0, no size limit of its own (0) and a matrix built from zeros.
Gdisjset::Gdisjset(int bitmapLength, GangSetRoom* room)
    : room_(room),
      max_set_size(room != nullptr ? room->node_subset_size : 0),
      member_bitmap(new BitVector(bitmapLength)),
      update_bitmap(new BitVector(bitmapLength)),
      matrix_(
          new GangSchedulingMatrix(room != nullptr ? room->matrix_config : 0, room != nullptr ? room->created : 0)) {
  set_id = room != nullptr ? room->nextSetId() : 0;
  // This reference is the set's own hold on the matrix; the destructor gives it back with rel_ref
  // instead of deleting the matrix.
  matrix_->get_ref(QV_FUNC_NAME);
}

// Gives back one reference per entry, so whoever adds a victim must have taken one on its step.
// The references go before the clear, which drops the pointers.
void Gdisjset::clearPreemptable() {
  for (GangVictim& v : preemptable_steppath) v.step->rel_ref("Gdisjset::preemptable_steppath");
  preemptable_steppath.clear();
  preempt_all_steps = 0;
}

Gdisjset::~Gdisjset() {
  clearPreemptable();
  delete member_bitmap;
  delete update_bitmap;
  matrix_->rel_ref(QV_FUNC_NAME);
}

string Gdisjset::id() const {
  char buf[32];
  snprintf(buf, sizeof buf, "%d", set_id);
  return string(buf);
}

void Gdisjset::lockSet(const char* caller) {
  dprintfx(D_LOCKING, "%s: Requesting lock for disjoint set %d.\n", caller, set_id);
  set_lock_.p();
  dprintfx(D_LOCKING, "%s: Acquired lock for disjoint set %d.\n", caller, set_id);
}

void Gdisjset::unlockSet(const char* caller) {
  set_lock_.v();
  dprintfx(D_LOCKING, "%s: Released lock for disjoint set %d.\n", caller, set_id);
}

// A level outside the vector reads as 0, because the vectors grow only when a level is written.
// Readers need not call grow first.
int Gdisjset::mplCpus(int level) const {
  return level >= 0 && level < static_cast<int>(set_mpl_cpus.size()) ? set_mpl_cpus[level] : 0;
}

int Gdisjset::mplNodes(int level) const {
  return level >= 0 && level < static_cast<int>(set_mpl_nodes.size()) ? set_mpl_nodes[level] : 0;
}

// Only lengthens, with zeros: level 3 on a vector of 2 makes it 4 long. A negative level passes
// through unchanged, so callers must rule it out before indexing.
void Gdisjset::grow(std::vector<int>& v, int level) {
  if (level >= static_cast<int>(v.size())) v.resize(level + 1, 0);
}

// The room's bitmap_length only rises here, and the set's member bitmap follows it. update_bitmap
// is left to the callers.
void Gdisjset::fitBitmaps() {
  if (room_ == nullptr) return;
  const int machines = room_->machineCount ? room_->machineCount() : 0;
  if (room_->bitmap_length < machines) room_->bitmap_length = machines;
  if (member_bitmap->length() < room_->bitmap_length) {
    BitVector* b = resized(member_bitmap, room_->bitmap_length);
    delete member_bitmap;
    member_bitmap = b;
  }
}

// The caller holds the machine's lock. With flag 0 the raised level counts stay pending in the
// new_ fields until update_mpl_counts runs; otherwise they are settled before this returns.
void Gdisjset::set_node_add(cmMachine* machine, int flag) {
  dprintfx(kMembership, "%s: Add machine %s (index=%d) to set %d.\n", QV_FUNC_NAME, machine->name().c_str(),
           machine->machine_index, set_id);
  fitBitmaps();
  if (update_bitmap->length() < member_bitmap->length()) {
    BitVector* b = resized(update_bitmap, room_ != nullptr ? room_->bitmap_length : member_bitmap->length());
    delete update_bitmap;
    update_bitmap = b;
  }
  matrix_->addNode(machine->nodeSchedule());
  set_node_update(machine, flag);
}

void Gdisjset::set_node_add(const std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) {
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    set_node_add(m, 0);
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  // Adding with flag 0 puts the levelling off to this one pass over all machines. It comes after
  // the last unlock because the pass takes the machine locks itself.
  if (new_max_mpl_cnt != set_max_mpl_cnt || new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
}

void Gdisjset::set_node_add(const BitVector& machines) {
  std::vector<cmMachine*> list;
  for (int i = 0; i < machines.length(); i++) {
    if (!machines.test(i)) continue;
    // A bit whose index has no machine is skipped silently.
    cmMachine* m = room_ != nullptr && room_->machineAt ? room_->machineAt(i) : nullptr;
    if (m != nullptr) list.push_back(m);
  }
  set_node_add(list);
}

// Unchecked by the thread-safety analysis: with flag set it lets the caller's machine lock go and
// takes it again around update_mpl_counts, a hold of the caller the analysis cannot name.
void Gdisjset::set_node_update(cmMachine* machine, int flag) NO_THREAD_SAFETY_ANALYSIS {
  const int index = machine->machine_index;
  if (index >= member_bitmap->length()) {
    // A machine numbered after the last fitting: the bitmaps follow it, no member is lost.
    BitVector* b = resized(member_bitmap, index + 1);
    delete member_bitmap;
    member_bitmap = b;
  }
  if (index >= update_bitmap->length()) {
    BitVector* b = resized(update_bitmap, member_bitmap->length());
    delete update_bitmap;
    update_bitmap = b;
  }
  member_bitmap->set(index);
  update_bitmap->set(index);

  // A joining machine can only lower the set's available level: at 1, a machine with a free cell
  // at level 0 brings it to 0, and one free only from level 2 leaves it.
  const int lowest = machine->getLowestAvailableMPL();
  if (lowest < set_avail_mpl && lowest < new_set_avail_mpl) new_set_avail_mpl = lowest;

  // The larger maximum wins. A machine with 4 joining a set at 2 makes 4 pending for all; a
  // machine with 1 is raised to 2 at once.
  if (machine->max_mpl_cnt > set_max_mpl_cnt) {
    if (machine->max_mpl_cnt > new_max_mpl_cnt) new_max_mpl_cnt = machine->max_mpl_cnt;
  } else if (machine->max_mpl_cnt < set_max_mpl_cnt) {
    machine->max_mpl_cnt = set_max_mpl_cnt;
    machine->noteGangChange();
  }
  const int current = machine->getCurrentMPL();
  if (current > set_cur_mpl_cnt) {
    if (current > new_cur_mpl_cnt) new_cur_mpl_cnt = current;
  } else if (current < set_cur_mpl_cnt) {
    machine->setCurrentMPL(set_cur_mpl_cnt);
  }

  set_cpus += std::max(0, machine->max_smp_tasks);  // -2: not sized for the gang scheduler
  member_count++;
  // Counts only the levels already settled. Going from a maximum of 2 to 4, levels 0 and 1 are
  // added here, and 2 and 3 by update_mpl_counts, so no level is counted twice.
  for (int level = 0; level < set_max_mpl_cnt; level++) {
    grow(set_mpl_cpus, level);
    grow(set_mpl_nodes, level);
    set_mpl_cpus[level] += machine->freeGangSlots(level);
    set_mpl_nodes[level] += 1;
  }
  set_avail_mpl = new_set_avail_mpl;
  set_nodes = member_count;

  if (flag != 0 && (new_max_mpl_cnt != set_max_mpl_cnt || new_cur_mpl_cnt != set_cur_mpl_cnt)) {
    // The caller's hold is broken here, so what it read from the machine before the call may have
    // changed by the time the lock is back.
    gangUnlockMachine(machine, QV_FUNC_NAME);
    update_mpl_counts();
    gangLockMachine(machine, QV_FUNC_NAME);
  }
}

void Gdisjset::update_mpl_counts() {
  dprintfx(kCounts, "%s: set_max_mpl_cnt=%d, new_max_mpl_cnt=%d, set_cur_mpl_cnt=%d, new_cur_mpl_cnt=%d\n",
           QV_FUNC_NAME, set_max_mpl_cnt, new_max_mpl_cnt, set_cur_mpl_cnt, new_cur_mpl_cnt);
  for (int i = 0; i < update_bitmap->length(); i++) {
    if (!update_bitmap->test(i)) continue;
    cmMachine* m = room_ != nullptr && room_->machineAt ? room_->machineAt(i) : nullptr;
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    if (m->max_mpl_cnt != new_max_mpl_cnt) {
      m->max_mpl_cnt = new_max_mpl_cnt;
      m->noteGangChange();
    }
    m->setCurrentMPL(new_cur_mpl_cnt);
    // Starts at the old maximum, which is why set_max_mpl_cnt may move only after the loop over
    // the machines: each one needs the same starting level.
    for (int level = set_max_mpl_cnt; level < new_max_mpl_cnt; level++) {
      grow(set_mpl_cpus, level);
      grow(set_mpl_nodes, level);
      set_mpl_cpus[level] += m->freeGangSlots(level);
      set_mpl_nodes[level] += 1;
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  set_max_mpl_cnt = new_max_mpl_cnt;
  set_cur_mpl_cnt = new_cur_mpl_cnt;
}

// Takes the machine's free slots as they are now out of the sums. Slots taken or freed since it
// joined must therefore have gone through set_mpl_update, or the sums drift. For a machine that is
// no member, the counts stay untouched.
void Gdisjset::set_node_delete(cmMachine* machine) {
  const int index = machine->machine_index;
  dprintfx(kMembership, "%s: Delete machine %s (index=%d) from set %d.\n", QV_FUNC_NAME, machine->name().c_str(), index,
           set_id);
  if (member_bitmap->test(index)) {
    set_cpus -= std::max(0, machine->max_smp_tasks);
    member_count--;
    bool availGone = false;
    for (int level = 0; level < machine->max_mpl_cnt; level++) {
      grow(set_mpl_cpus, level);
      grow(set_mpl_nodes, level);
      const int free = machine->freeGangSlots(level);
      if (free > 0) set_mpl_cpus[level] -= free;
      set_mpl_nodes[level] -= 1;
      if (set_mpl_cpus[level] <= 0 && level == set_avail_mpl) availGone = true;
    }
    if (availGone) {
      // The lowest level that still has free slots; with none, one below (never below 0).
      int lowest = -1;
      for (int level = 0; level < set_max_mpl_cnt && lowest < 0; level++)
        if (mplCpus(level) > 0) lowest = level;
      new_set_avail_mpl = lowest >= 0 ? lowest : std::max(0, set_avail_mpl - 1);
    }
    member_bitmap->clear(index);
    update_bitmap->clear(index);
  }
  matrix_->removeNode(machine->name());
  set_avail_mpl = new_set_avail_mpl;
  set_nodes = member_count;
}

// The sign of nodeDelta tells the direction: negative when slots are taken, positive when they are
// given back. With 0 only the CPU sum can move.
void Gdisjset::set_mpl_update(int level, int cpuDelta, int nodeDelta) {
  if (level < 0) return;  // a step without a level holds no slots
  new_set_avail_mpl = set_avail_mpl;
  grow(set_mpl_cpus, level);
  grow(set_mpl_nodes, level);
  set_mpl_cpus[level] += cpuDelta;
  set_mpl_nodes[level] += nodeDelta;
  if (nodeDelta < 0) {
    // With one current level, taking slots at level 1 makes the new count 2, and the
    // update_mpl_counts call below gives the members their second slice.
    if (set_cur_mpl_cnt <= level) new_cur_mpl_cnt = level + 1;
    if (set_mpl_cpus[level] <= 0 && level == set_avail_mpl) {
      // The lowest free level has run dry, so the search goes upwards; if no higher level has
      // room, the value stays.
      for (int l = level + 1; l < new_cur_mpl_cnt; l++) {
        if (mplCpus(l) > 0) {
          new_set_avail_mpl = l;
          break;
        }
      }
    }
  } else if (nodeDelta > 0) {
    // Freed slots can only lower the available level: from 2, slots given back at level 0 make it
    // 0.
    if (new_set_avail_mpl > level) new_set_avail_mpl = level;
  }
  set_avail_mpl = new_set_avail_mpl;
  if (new_cur_mpl_cnt != set_cur_mpl_cnt) update_mpl_counts();
  dprintfx(kCounts, "%s: new_set_avail_mpl=%d, set_cur_mpl_cnt=%d, set_mpl_cpus[%d]=%d\n", QV_FUNC_NAME,
           new_set_avail_mpl, set_cur_mpl_cnt, level, set_mpl_cpus[level]);
}

// Unchecked by the thread-safety analysis: the new set is handed back locked, a hold the analysis
// cannot follow to the caller.
Gdisjset* Gdisjset::set_bisect(const BitVector& machines) NO_THREAD_SAFETY_ANALYSIS {
  dprintfx(kMembership, "%s: Before: set_id=%d: %s\n", QV_FUNC_NAME, set_id, bits(*member_bitmap).c_str());
  for (int i = 0; i < member_bitmap->length(); i++) {
    if (!member_bitmap->test(i) || !machines.test(i)) continue;
    cmMachine* m = room_ != nullptr && room_->machineAt ? room_->machineAt(i) : nullptr;
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    // Machines leave this set before the new one counts them, so none is in both sums at once.
    set_node_delete(m);
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  auto* split = new Gdisjset(room_ != nullptr ? room_->bitmap_length : member_bitmap->length(), room_);
  // Locked before it is filled, so the order is set lock first, then machine locks. The caller
  // receives the set locked and must unlock it.
  split->lockSet(QV_FUNC_NAME);
  split->domain = domain;
  split->set_node_add(machines);
  dprintfx(kMembership, "%s: After - original set %d: %s\n", QV_FUNC_NAME, set_id, bits(*member_bitmap).c_str());
  dprintfx(kMembership, "%s: After - new set %d: %s\n", QV_FUNC_NAME, split->set_id,
           bits(*split->member_bitmap).c_str());
  return split;
}

void Gdisjset::set_merge(Gdisjset* other) {
  dprintfx(kMembership, "%s: this set %d: %s\n", QV_FUNC_NAME, set_id, bits(*member_bitmap).c_str());
  dprintfx(kMembership, "%s: in set %d: %s\n", QV_FUNC_NAME, other->set_id, bits(*other->member_bitmap).c_str());
  // Works from a copy of the bits; other keeps its own members and counts.
  const BitVector theirs = *other->member_bitmap;
  set_node_add(theirs);
  dprintfx(kMembership, "%s: after merge: set_id=%d: %s\n", QV_FUNC_NAME, set_id, bits(*member_bitmap).c_str());
}

// Zeroes the sums but leaves the member bits, so machines must be added again before the counts
// mean anything. The available level restarts at 1, and the first machine with a free cell at
// level 0 lowers it.
void Gdisjset::set_reset_data() {
  set_avail_mpl = 1;
  new_set_avail_mpl = 1;
  set_cur_mpl_cnt = new_cur_mpl_cnt = 0;
  set_max_mpl_cnt = new_max_mpl_cnt = 0;
  set_cpus = 0;
  set_nodes = 0;
  member_count = 0;
  std::fill(set_mpl_cpus.begin(), set_mpl_cpus.end(), 0);
  std::fill(set_mpl_nodes.begin(), set_mpl_nodes.end(), 0);
  fitBitmaps();
  // A new bitmap drops the old marks, so update_mpl_counts touches only machines added from here
  // on.
  delete update_bitmap;
  update_bitmap = new BitVector(room_ != nullptr ? room_->bitmap_length : member_bitmap->length());
}

// Sorts the set with the lowest available level first, then the one with fewer nodes: level 0 with
// 8 nodes comes before level 1 with 2. Domain and set_id break ties, so 0 means equal ids too.
int set_mpl_compare(void* a, void* b) {
  const auto* x = static_cast<const Gdisjset*>(a);
  const auto* y = static_cast<const Gdisjset*>(b);
  if (x->set_avail_mpl != y->set_avail_mpl) return x->set_avail_mpl < y->set_avail_mpl ? -1 : 1;
  if (x->set_nodes != y->set_nodes) return x->set_nodes < y->set_nodes ? -1 : 1;
  if (x->domain != y->domain) return x->domain < y->domain ? -1 : 1;
  if (x->set_id != y->set_id) return x->set_id < y->set_id ? -1 : 1;
  return 0;
}

// Gdisjset: one disjoint node set of the gang scheduler. Every machine belongs to at most one
// set; a gang step's machines all lie in one set; the members offer the same number of
// multiprogramming levels (time slices) and run at the same current level. The set keeps per
// level the free CPU slots and the machines that offer the level, so that a placement can
// pass over sets that cannot hold a step, and it holds the gang matrix of its machines.
//
// GangSetRoom is what the sets share with their scheduler: the bitmap length, the machines
// by index, the matrix values and the set numbering.
//
// The path of sets (cm::Gdisjsetpath) is ordered by set_mpl_compare: lowest available level,
// then fewest machines, then domain, then set_id. A set is taken off the path before any
// change of those counts and filed again afterwards.
//
// Thread safety: every operation runs with the set's lock held by the caller (lockSet). The
// machine forms expect the caller to hold the machine's lock; the list and bitmap forms,
// set_bisect and update_mpl_counts take each machine's lock themselves, one at a time in
// ascending index order, so their callers hold none.
#ifndef QV_CM_GANGSET_H
#define QV_CM_GANGSET_H

#include <functional>
#include <vector>

#include "cm/core/CmMachine.h"
#include "lib/BitVector.h"
#include "lib/string.h"
#include "qvapi/element/Context.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/thread/Semaphore.h"

class cmMachine;
class cmStep;

// Takes (releases) a machine's lock with the lock trace of the gang code around it.
void gangLockMachine(cmMachine* m, const char* caller) ACQUIRE(m->machineLock());
void gangUnlockMachine(cmMachine* m, const char* caller) RELEASE(m->machineLock());
// Books up to tasks of the machine's free CPU cells at slice level for step, lowest CPU first,
// and raises the machine's current MPL to cover the slice. Answers the cells taken. The caller
// holds the machine's lock.
int takeFreeGangCells(cmMachine* m, int level, cmStep* step, int tasks);
class GangSchedulingMatrix;

struct GangSetRoom {
  // The bitmap length the sets' member bitmaps keep; raised to the machine count on demand.
  int bitmap_length = 0;
  // The number of machine indexes handed out, and the machine of an index (null: none).
  std::function<int()> machineCount;
  std::function<cmMachine*(int)> machineAt;
  // The cluster's node subset size, the value each set's matrix is made with, and the
  // scheduler's start time (the matrices' identifier).
  int node_subset_size = 0;
  int matrix_config = 0;
  long created = 0;
  int nextSetId() { return ++last_set_id_; }

 private:
  int last_set_id_ = 0;
};

// One running step that may be preempted for the waiting step, at the slice it holds.
struct GangVictim {
  cmStep* step;  // referenced by the search that found it
  int type;      // PREEMPT_ALL or PREEMPT_ENOUGH, from the waiting step's class rule
  int slice;
  // How far its size is from what the waiting step asks (0: the same size; a larger step
  // next; a smaller one last). 0 where the search does not weigh sizes.
  int bias = 0;
};

class Gdisjset : public Context {
 public:
  // A new set: counts 0, available level 1, one level of counts (0), empty bitmaps of
  // bitmapLength, maximum size from room, a new matrix with one reference.
  Gdisjset(int bitmapLength, GangSetRoom* room);
  ~Gdisjset() override;
  Gdisjset(const Gdisjset&) = delete;
  Gdisjset& operator=(const Gdisjset&) = delete;
  string id() const;

  // The set's lock, taken and given back traced with the caller under D_LOCKING.
  void lockSet(const char* caller) ACQUIRE(set_lock_);
  void unlockSet(const char* caller) RELEASE(set_lock_);
  // The set's lock as the analysis names it, for the contracts of the set's users.
  Semaphore& setLock() RETURN_CAPABILITY(set_lock_) { return set_lock_; }

  // Adds one machine: its node schedule joins the matrix, then set_node_update.
  void set_node_add(cmMachine* machine, int flag);
  // Adds every machine of the list (each under its lock) with flag 0, then applies the
  // pending counts when one differs.
  void set_node_add(const std::vector<cmMachine*>& machines);
  // The same for the machines whose bit is set, in ascending index order.
  void set_node_add(const BitVector& machines);
  // Counts a member (or a machine being added) into the set. With flag set and a pending
  // count that differs, the caller's machine lock is let go while update_mpl_counts runs and
  // taken again before this returns.
  void set_node_update(cmMachine* machine, int flag);
  // Removes a machine (only its matrix schedule when it is not a member).
  void set_node_delete(cmMachine* machine);
  // Brings the update-bitmap members to the pending level counts.
  void update_mpl_counts();
  // A step took (negative deltas) or gave back (positive deltas) slots at level.
  void set_mpl_update(int level, int cpuDelta, int nodeDelta);
  // Moves the given machines out of this set into a new set (of this set's domain), which is
  // returned locked and not on the path.
  Gdisjset* set_bisect(const BitVector& machines);
  // Adds the other set's members; the other set is left as it was.
  void set_merge(Gdisjset* other);
  // Clears the per-cycle counts (the members stay).
  void set_reset_data();
  // Fills preemptable_steppath with the running steps, on the machines of the bitmap, that
  // step's class rule (PREEMPT_CLASS) may preempt: mode 1 ALL and ENOUGH steps, mode 0 ALL
  // steps only. Steps without a slice, of the step's own class, or on a machine running an
  // unpreemptable step are left out. preempt_all_steps counts the ALL steps. Defined with
  // the gang preemption (cm/gang/GangPreempt.cpp). Takes each machine's lock in turn; the caller
  // holds the set's lock and no machine lock.
  void set_preemptable_create(cmStep* step, const BitVector& machines, int mode);
  // Empties preemptable_steppath (its references let go) and zeroes preempt_all_steps.
  void clearPreemptable();

  // Free CPU slots and machines at a level (0 for a level the set does not count).
  int mplCpus(int level) const;
  int mplNodes(int level) const;
  const BitVector& members() const { return *member_bitmap; }
  const BitVector& updates() const { return *update_bitmap; }
  int memberCount() const { return member_count; }
  GangSchedulingMatrix* matrix() const { return matrix_; }
  int maxSetSize() const { return max_set_size; }

  int set_cur_mpl_cnt = 0;
  int new_cur_mpl_cnt = 0;
  int set_max_mpl_cnt = 0;
  int new_max_mpl_cnt = 0;
  int set_cpus = 0;
  int set_nodes = 0;
  int domain = 0;
  int set_id = 0;
  int set_avail_mpl = 1;
  int new_set_avail_mpl = 1;
  // Per level: free CPU slots, and the members offering the level less the machines taken at
  // it by running steps.
  std::vector<int> set_mpl_cpus{0};
  std::vector<int> set_mpl_nodes{0};
  // The steps set_preemptable_create found, in gangVictimBefore order, each referenced; and
  // how many of them are ALL steps.
  std::vector<GangVictim> preemptable_steppath;
  int preempt_all_steps = 0;

 private:
  void fitBitmaps();
  static void grow(std::vector<int>& v, int level);
  static string bits(const BitVector& b) { return b.output_vector(); }

  GangSetRoom* room_;
  int member_count = 0;
  int max_set_size = 0;
  BitVector* member_bitmap;
  BitVector* update_bitmap;
  GangSchedulingMatrix* matrix_;
  Semaphore set_lock_{1, 0};
};

// The order of the set path (see above).
int set_mpl_compare(void* a, void* b);

#endif

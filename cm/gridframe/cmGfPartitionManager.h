// cmGfPartitionManager: every Gridframe partition the negotiator knows, by name — those read
// from the bridge at each backfill cycle and those the negotiator makes for its steps. It books
// the partitions in use on the scheduling machine for real, selects the reusable ones (booted,
// made by this program, no bridge job, no step, still usable) and gives their components back
// in the scheduler's virtual spaces while the wait queue is scheduled, and collects the
// left-over partitions of its own from the bridge (garbageCollector, run by an interval timer).
//
// Ownership: the table holds one reference on each partition in it. Steps and placements hold
// references of their own, so a partition dropped from the table lives on while one of them
// refers to it. The manager sets the machine's forEachManagedPartition to walk its table, so
// the machine-wide bookings reach the partitions too; the destructor clears it again.
//
// Loads keep what was there: loadPartitions builds the new table aside and puts it in place
// only when every partition of the bridge's list was read, so a failure halfway leaves the last
// good table (no partition in use reads as free or reusable because a read failed).
//
// A partition the dispatch writes into the bridge is in no table until the next load, and the
// collector would remove it as a free left-over between its creation and its boot: the
// dispatch enters it with enterPartition as soon as it has its id, under the lock it holds.
//
// Thread safety: `lock` ("gf_part_manager.lock") guards the table; the callers hold it, for
// writing where the table changes (loadPartitions, getPartition, enterPartition,
// removeInterferingPartitions), for reading otherwise. garbageCollector takes it itself, for
// reading around each look-up, and calls the bridge without it. The bookings
// (setupPartitionData, the virtual forms) also need the machine's lock ("gf_machine.lock",
// taken before this one) held for writing.
#ifndef QV_CM_GRIDFRAME_CMGFPARTITIONMANAGER_H
#define QV_CM_GRIDFRAME_CMGFPARTITIONMANAGER_H

#include <memory>
#include <vector>

#include "lib/Hashtable.h"
#include "lib/string.h"
#include "qvapi/thread/Semaphore.h"

class GfMachine;
class cmGfMachine;
class cmGfManager;
class cmGfPartition;
class cmStep;

class cmGfPartitionManager {
 public:
  static constexpr const char* kLockName = "gf_part_manager.lock";

  // An empty table over the scheduling machine (not owned; it outlives the manager).
  explicit cmGfPartitionManager(cmGfMachine* machine);
  ~cmGfPartitionManager();
  cmGfPartitionManager(const cmGfPartitionManager&) = delete;
  cmGfPartitionManager& operator=(const cmGfPartitionManager&) = delete;

  // ---- loading --------------------------------------------------------------------------------
  // Rebuilds the table from the bridge's partitions in a state other than free, each read on
  // the machine (a later one of the same name replaces an earlier one). 0; 1 (logged) when the
  // list or a partition could not be read, and then the table stays as it was.
  int loadPartitions();
  // The Gridframe query's form: fills record's partition list with the partitions named (read
  // one by one, names the bridge does not know dropped) or, when the first name is "all" in any
  // case, with every partition of the bridge. The table is not touched. 0; 1 (logged) when the
  // bridge's list could not be read.
  int loadPartitions(GfMachine* record, const std::vector<string>& names) const;

  // ---- booking --------------------------------------------------------------------------------
  // Clears the machine's requirements, adds every partition in use (a state of 1 to 6, or any
  // state with a step), but none whose step carries the starting mark (it waits in the
  // start-preempt collection for the steps it preempts), notes on each the bridge job the
  // manager knows on it, and takes them all on the machine for real. 0.
  int setupPartitionData(cmGfManager* manager);

  // ---- look-ups -------------------------------------------------------------------------------
  // The partition of that name; when the table has none, a new empty one (not loaded) is made on
  // the machine, entered and returned. The table's reference is the only one taken.
  cmGfPartition* getPartition(const string& name);
  // The partition of that name, or null.
  cmGfPartition* findPartition(const string& name) const;
  // Enters p (which has its bridge id) in the table with a reference, replacing an entry of the
  // same name. 0; 1 (logged, nothing entered) when p has no id yet.
  int enterPartition(cmGfPartition* p);
  // Removes from the bridge each named partition of the table that no step holds, and takes its
  // name off names; a partition a step holds is left alone (logged) and stays named, as does one
  // whose removal failed. Names the table does not know are taken off. Returns how many named
  // partitions remain.
  int removeInterferingPartitions(std::vector<string>& names);

  // ---- reuse ----------------------------------------------------------------------------------
  // Appends every reusable partition of the table to out, then reorders out so that the TORUS
  // ones come first (an unstable two-ended exchange: the order within each group is not kept).
  void getReusablePartitions(std::vector<cmGfPartition*>& out) const;
  // Clears topDogInterference on every partition, then sets it on the partitions named
  // (the top-dog step's interfering partitions) that the table holds.
  void setReusablePartitionTopDogInterference(const std::vector<string>& names);
  // The same with the top-dog step's list of interfering partitions.
  void setReusablePartitionTopDogInterference(const cmStep* topDog);
  // Gives the components of the reusable partitions back in the virtual spaces from the current
  // to the last interfering one; those that interfere with the top dog, when the current space
  // is 0 and a top dog's space follows, only in the current space. The decrease takes back
  // exactly what the increase gave, while the spaces and flags are unchanged. 0.
  int increaseVirtualByReusablePartitions();
  int decreaseVirtualByReusablePartitions();

  // ---- the collector --------------------------------------------------------------------------
  // Removes from the bridge every partition of its own ("Qorvane Partition") that is free or in
  // error and that the table does not hold; logs each removal or failure and the count.
  void garbageCollector();
  // The collector's timer action: runs garbageCollector when the cluster has Gridframe enabled
  // and active; true when it ran.
  bool collectIfActive();
  // The collector's interval in milliseconds, from GRIDFRAME_CLEANUP_INTERVAL (seconds; 600 by
  // default, and without a configuration); 0 keeps the collector idle.
  static int cleanupIntervalMs();

  // "gf_part_manager.lock": guards the table.
  Semaphore lock;

 private:
  using Table = Hashtable<string, cmGfPartition*>;
  // Releases the table's reference on each of table's partitions and empties it.
  static void releaseAll(Table& table);
  // Adds or withdraws the reusable partitions in the virtual spaces (the two public forms).
  int bookReusableVirtually(bool giveBack);

  cmGfMachine* machine_;
  std::unique_ptr<Table> table_;
};

#endif

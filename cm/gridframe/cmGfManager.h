// cmGfManager: the negotiator's entry to the Gridframe bridge. It loads the machine model from
// the bridge's machine description (the scheduling machine at every backfill cycle, level 1; a
// query's machine, level 2), reads the base-partition drain file named by QV_BP_DRAIN_FILE,
// keeps two tables built from the bridge's job list (job name -> bridge job number, partition
// id -> name of the bridge job on it), fills a step's Gridframe status for the job query, and
// counts the Gridframe steps in the queues (all but terminated ones, and those running or
// vacate pending) for the Gridframe query. One instance lives as long as the negotiator.
//
// Return codes are GfManager::return_codes: 0 success; 1 a bridge read, rm_free_GFK or the
// machine's initialization or update failed; 2 Gridframe not enabled; 3 the bridge library
// could not be loaded; 5 (inside loadResources only) the machine changed and was rebuilt.
//
// Loads that fail keep what was there before: loadJobs builds its two tables aside and puts
// them in place only when the whole job list was read, so a failure halfway leaves the tables
// of the last good load (a partition in use never reads as free because a read failed).
//
// Thread safety: `lock` ("gf_manager.lock") guards the two tables; the callers hold it (for
// writing around loadJobs and getGfJobStatus, for reading around setupPartitionData). The job
// counts are guarded by the manager's own "gf_job_count_lock", taken inside the three count
// operations. loadResources, readBPDrainFile and cleanPartitionData need the machine's lock
// held for writing by the caller ("gf_machine.lock" for the scheduling machine; a query
// machine belongs to its query's thread).
#ifndef QV_CM_GRIDFRAME_CMGFMANAGER_H
#define QV_CM_GRIDFRAME_CMGFMANAGER_H

#include <memory>

#include "lib/Hashtable.h"
#include "lib/string.h"
#include "qvapi/platform/GfBridge.h"
#include "qvapi/platform/GfManager.h"
#include "qvapi/thread/Semaphore.h"

class cmGfMachine;
class cmGfPartitionManager;
class cmStep;

class cmGfManager : public GfManager {
 public:
  static constexpr const char* kLockName = "gf_manager.lock";
  static constexpr const char* kJobCountLockName = "gf_job_count_lock";
  // Load levels: the backfill cycle's scheduling machine, and a Gridframe query's machine.
  static constexpr int kCycleLevel = 1;
  static constexpr int kQueryLevel = 2;

  cmGfManager();
  ~cmGfManager() override;
  cmGfManager(const cmGfManager&) = delete;
  cmGfManager& operator=(const cmGfManager&) = delete;

  // ---- the machine model ----------------------------------------------------------------------
  // Loads machine from the bridge: 2 when Gridframe is not enabled (the bridge untouched); the
  // bridge library loaded again first when the cluster's Gridframe-active flag is clear (3 when
  // that fails); a failed rm_get_GFK clears the active flag and gives 1. An initialized machine
  // is updated in place, and wiped and initialized again when it changed; one that is not is
  // initialized (what a failed initialization left is wiped first). 0, or the failing step's code.
  int loadResources(cmGfMachine* machine, int level);
  // The machine's first load from description, then its update. 0, or the failing code.
  int initResources(rm_GFK description, cmGfMachine* machine, int level);
  // The machine's update from description. 0, or its code (5: the machine changed).
  int updateResources(rm_GFK description, cmGfMachine* machine, int level);
  // rm_free_GFK on description: 0, or 1 (logged) when the bridge refused.
  int free_GF(rm_GFK description);
  // The machine back to its empty state. 0.
  int wipeResources(cmGfMachine* machine);
  // The machine's partition data forgotten (before a cycle's partitions are read).
  int cleanPartitionData(cmGfMachine* machine) const;
  // A Gridframe query's machine: loaded at level 2, then given the two job counts, the time of
  // the load and the configured machine name (GRIDFRAME_MACHINE_NAME). 0, or loadResources's
  // code (the machine then carries no counts).
  int loadQueryMachine(cmGfMachine* machine);

  // ---- the drain file -------------------------------------------------------------------------
  // Empties machine's drainedBPs and clears every BP's onDrainList, then reads the file
  // QV_BP_DRAIN_FILE names: one BP id per line, taken whole (blanks included); lines empty or of
  // blanks and tabs only, and lines whose first character other than a blank or tab is '#', are
  // skipped; an id no BP has is logged; a line of more than 254 characters ends the reading. 0
  // when the file was read; -1 (no BP drained) when the variable is unset or the file cannot be
  // opened.
  int readBPDrainFile(cmGfMachine* machine) const;

  // ---- Gridframe steps in the queues ----------------------------------------------------------
  // A step of job type 4 enqueued or dequeued with its state code: every state but terminated
  // (14) counts in the Gridframe step count; running (3) and vacate pending (7) also in the
  // running count. The decrement skips what the increment skips, so the counts never drift.
  void incrementGfJobCounts(int state);
  void decrementGfJobCounts(int state);
  // The two counts (all, running).
  void getGfJobCounts(int& all, int& running) const;

  // ---- bridge jobs ----------------------------------------------------------------------------
  // Fills step's Gridframe status from the bridge: the partition state of its partition, the
  // bridge job number of its job (the job list read again once when the job is not known) and
  // that job's state (12 while it is not found). Nothing when the step names no partition.
  // Needs `lock` held for writing.
  void getGfJobStatus(cmStep* step);
  // Reads the bridge's job list into the two tables (partitions only of jobs in a bridge state
  // other than 0, 3 and 5). 0; 1 (logged) when the list or a job's data could not be read, and
  // then both tables stay as they were. Needs `lock` held for writing.
  int loadJobs();
  // The bridge job number of job name, or null. The pointer is valid until the next loadJobs.
  const int* jobToDbJob(const string& name) const;
  // The name of the bridge job on partition id, or null; valid until the next loadJobs.
  const string* partitionToJob(const string& id) const;
  // The partition manager's setupPartitionData with this manager. Needs `lock` held for reading.
  int setupPartitionData(cmGfPartitionManager* partitions);

  // "gf_manager.lock": guards the two job tables.
  Semaphore lock;

 private:
  using JobTable = Hashtable<string, int>;
  using PartitionJobTable = Hashtable<string, string>;

  std::unique_ptr<JobTable> jobs_;                    // bridge job name -> bridge job number
  std::unique_ptr<PartitionJobTable> partitionJobs_;  // partition id -> bridge job name
  mutable Semaphore jobCountLock_;                    // "gf_job_count_lock"
  int gfJobs_ = 0;                                    // Gridframe steps queued, terminated ones excluded
  int gfRunningJobs_ = 0;                             // of them, running or vacate pending
};

#endif

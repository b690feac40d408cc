/*
 * Drives the Gridframe bridge through function pointers and turns a null read pointer or a nonzero
 * return into a logged failure code. On the machine side, loadResources takes one description from
 * the bridge, hands it to initResources or updateResources, and gives it back through free_GF
 * before it returns. On the job side, loadJobs fills the two tables that jobToDbJob and
 * partitionToJob search, and getGfJobStatus calls it when a look-up misses. loadQueryMachine joins
 * machine and step counts. Callers hold the locks for the machine and the tables; the count
 * operations take their own.
 */
#include "cm/gridframe/cmGfManager.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfBridgeRead.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/StepState.h"

namespace {

// These texts are output, used in log messages and lock holds, and not a mirror of the
// declarations: some name return_codes where the method returns int. Tests compare whole log lines
// with them, so a change here shows up there.
const char* const kWipeSignature = "GfManager::return_codes cmGfManager::wipeResources(cmGfMachine*)";
const char* const kDrainSignature = "int cmGfManager::readBPDrainFile(cmGfMachine*) const";
const char* const kStatusSignature = "void cmGfManager::getGfJobStatus(cmStep*)";
const char* const kLoadJobsSignature = "GfManager::return_codes cmGfManager::loadJobs()";
const char* const kIncrementSignature = "void cmGfManager::incrementGfJobCounts(Step::state_code)";
const char* const kDecrementSignature = "void cmGfManager::decrementGfJobCounts(Step::state_code)";
const char* const kCountsSignature = "void cmGfManager::getGfJobCounts(int&, int&) const";

// The longest drain file line taken: the reader's 255-byte buffer less its terminator.
constexpr size_t kDrainLineMax = 254;

// Both count operations ask these two predicates, so a decrement undoes exactly what an increment
// with the same state did. A state that running() accepts must pass counted() too, or the running
// count could exceed the total.
bool counted(int state) { return state != STATE_TERMINATED; }
bool running(int state) { return state == STATE_RUNNING || state == STATE_VACATE_PENDING; }

// Whether a drain file line (newline removed) is to be skipped: empty, blanks and tabs only,
// or a comment (its first character other than a blank or tab is '#').
bool skipDrainLine(const char* line) {
  const char* c = line;
  while (*c == ' ' || *c == '\t') ++c;
  // The advanced pointer serves this decision only. "\t#R010 x" stops at '#' and is skipped; "
  // R000" stops at 'R' and is kept, and the caller then looks it up with its leading blank.
  return *c == '\0' || *c == '#';
}

// A bridge job state whose partition is not taken as the job's: idle, terminated, error.
bool jobHoldsPartition(int state) { return state != 0 && state != 3 && state != 5; }

}  // namespace

// Both tables exist, empty, from the start, so a look-up before the first loadJobs gives null
// instead of going through a null table pointer.
cmGfManager::cmGfManager() : jobs_(new JobTable(19)), partitionJobs_(new PartitionJobTable(19)) {}

cmGfManager::~cmGfManager() = default;

// ---- the machine model ------------------------------------------------------------------------

int cmGfManager::loadResources(cmGfMachine* machine, int level) {
  dprintfx(D_FULLDEBUG, "GF: cmGfManager::loadResources() start\n");
  QvCluster* cluster = QvConfig::this_cluster;
  // A missing cluster configuration is answered like a disabled Gridframe, and the machine is left
  // as it was.
  if (cluster == nullptr || !cluster->gridframe_enabled()) {
    dprintfx(D_FULLDEBUG, "GF: cmGfManager::loadResources() - exiting since gfSupported() returns false\n");
    return NOT_SUPPORTED;
  }
  if (!cluster->gridframe_active()) {
    dprintfx(D_FULLDEBUG, "GF: cmGfManager::loadResources() - Gridframe is not active\n");
    // Whatever code initializeGf fails with, the caller sees LIBRARY_LOAD_FAILED. No description
    // has been taken yet, so there is nothing to free on this return.
    if (GfManager::initializeGf(machine) != SUCCESS) return LIBRARY_LOAD_FAILED;
    dprintfx(D_FULLDEBUG, "GF: cmGfManager::loadResources() - successfully loaded Gridframe libraries\n");
  }

  rm_GFK description = nullptr;
  // A null entry point counts as return code 1, so it takes the same path as a call the bridge
  // refused, including the clearing of the active flag.
  int rc = rm_get_GFK_p != nullptr ? rm_get_GFK_p(&description) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - rm_get_GFK failed (rc=%d)\n", rc);
    // A failed call may still have set the handle. The result of this free is not looked at, since
    // the load is reported as failed either way.
    if (description != nullptr) free_GF(description);
    // The next load loads the bridge library again before it reads.
    cluster->set_gridframe_active(false);
    return FAILURE;
  }
  dprintfx(D_NEGOTIATE, "GF: BRIDGE API - read of GFK data from DB completed. Now populating CM data.\n");

  int result;
  if (machine->initialized) {
    // Only MACHINE_CHANGED leads to a rebuild; another update failure leaves the machine unwiped
    // and its code goes to the caller.
    result = updateResources(description, machine, level);
    if (result == MACHINE_CHANGED) {
      dprintfx(D_ALWAYS,
               "GF: cmGfManager::loadResources() - resources have changed. Must wipe old info and re-init!\n");
      wipeResources(machine);
      // The rebuild uses the description already in hand, without a second bridge read. It also
      // overwrites result, so the caller gets the outcome of the rebuild.
      result = initResources(description, machine, level);
    }
  } else {
    dprintfx(D_NEGOTIATE, "GF: cmGfManager::loadResources() - resources not initialized; invoking initResources()\n");
    // A failed initialization leaves its components and tables behind, and a machine that is
    // not empty refuses to be initialized: without the wipe it would never load again, even
    // once the bridge answers well.
    if (machine->bps != nullptr || machine->GfMachine::bps.count() > 0 || machine->switches.count() > 0 ||
        machine->wires.count() > 0)
      wipeResources(machine);
    result = initResources(description, machine, level);
  }

  // The description goes back to the bridge whether or not the load worked. A failed free outranks
  // result: even a machine that was loaded completely is then reported as FAILURE.
  if (free_GF(description) != 0) return FAILURE;
  if (result != 0) return result;
  dprintfx(D_FULLDEBUG, "GF: cmGfManager::loadResources() - end successfully\n");
  return SUCCESS;
}

int cmGfManager::initResources(rm_GFK description, cmGfMachine* machine, int level) {
  dprintfx(D_ALWAYS, "GF: cmGfManager::initResources() - starting initialization of GF resources\n");
  const char* server = getenv("VXCS_SERVER_IP");
  dprintfx(D_FULLDEBUG, "GF: VXCS_SERVER_IP=%s\n", server != nullptr ? server : "<NULL>");
  int rc = machine->initResources(description, level);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR initializing GF Machine resources (rc=%d)\n", rc);
    return rc;
  }
  // A first load also runs the update, from the same description, so it ends with the step that
  // later loads consist of. If that step fails, its code is returned although the initialization
  // itself succeeded.
  rc = updateResources(description, machine, level);
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR updating GF Machine resources (rc=%d)\n", rc);
    return rc;
  }
  dprintfx(D_ALWAYS, "GF: cmGfManager::initResources() - initialization of GF resources completed successfully\n");
  return SUCCESS;
}

int cmGfManager::updateResources(rm_GFK description, cmGfMachine* machine, int level) {
  dprintfx(D_FULLDEBUG, "GF: cmGfManager::updateResources() - start\n");
  int rc = machine->updateResources(description, level);
  // MACHINE_CHANGED is nonzero as well, so a changed machine passes through here and logs this
  // line before loadResources rebuilds it.
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR updating GF Machine resources (rc=%d)\n", rc);
    return rc;
  }
  dprintfx(D_FULLDEBUG, "GF: cmGfManager::updateResources() - end successfully\n");
  return SUCCESS;
}

int cmGfManager::free_GF(rm_GFK description) {
  int rc = rm_free_GFK_p != nullptr ? rm_free_GFK_p(description) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR - rm_free_GFK failed (rc=%d)\n", rc);
    return FAILURE;
  }
  return SUCCESS;
}

int cmGfManager::wipeResources(cmGfMachine* machine) {
  dprintfx(D_ALWAYS, "GF: %s: wipeResources() start\n", kWipeSignature);
  machine->wipeResources();
  dprintfx(D_ALWAYS, "GF: %s: wipeResources() end\n", kWipeSignature);
  return SUCCESS;
}

int cmGfManager::cleanPartitionData(cmGfMachine* machine) const { return machine->cleanPartitionData(); }

int cmGfManager::loadQueryMachine(cmGfMachine* machine) {
  int rc = loadResources(machine, kQueryLevel);
  if (rc != SUCCESS) return rc;
  getGfJobCounts(machine->jobsInQueue, machine->jobsRunning);
  machine->setLastUpdate();
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster != nullptr) machine->name = cluster->gridframe_machine_name();
  return SUCCESS;
}

// ---- the drain file ---------------------------------------------------------------------------

int cmGfManager::readBPDrainFile(cmGfMachine* machine) const {
  // Both records of the last reading, the table and the flags on the BPs, are emptied before the
  // first possible return. That is why an unset variable or a file that cannot be opened leaves no
  // BP drained.
  machine->drainedBPs.clear();
  UiList<GfBP>::cursor_t c = nullptr;
  while (GfBP* bp = machine->GfMachine::bps.list().next(c)) static_cast<cmGfBP*>(bp)->onDrainList = false;

  const char* path = getenv("QV_BP_DRAIN_FILE");
  // An unset variable traces as an empty value.
  dprintfx(D_FULLDEBUG, "QV_GF_DRAIN_FILE=%s\n", path != nullptr ? path : "");
  if (path == nullptr) {
    dprintfx(D_FULLDEBUG, "%s: Environment variable, QV_BP_DRAIN_FILE, is not set\n", "readBPDrainFile");
    return -1;
  }
  FILE* f = fopen(path, "r");
  if (f == nullptr) {
    // Saved at once, because the logging and strerror calls that follow could change errno.
    const int err = errno;
    dprintfx(D_ALWAYS, "ERROR in %s: Cannot open drain bp file, %s. errno=%d [%s]\n", kDrainSignature, path, err,
             strerror(err));
    return -1;
  }
  char* line = nullptr;
  size_t cap = 0;
  ssize_t got;
  // getline allocates and grows the buffer, and line and cap carry it from one pass to the next,
  // so it is freed once, after the loop.
  while ((got = getline(&line, &cap, f)) > 0) {
    size_t len = static_cast<size_t>(got);
    // The loop admits only got > 0, so len - 1 is a valid index. The newline has to go before the
    // length test: 254 characters and a newline arrive as got = 255 and must be measured as 254.
    if (line[len - 1] == '\n') line[--len] = '\0';
    // A line the reader's buffer cannot hold ends the reading; what came before stays drained.
    if (len > kDrainLineMax) break;
    if (skipDrainLine(line)) continue;
    cmGfBP** bp = machine->bpsByName.find(string(line));
    if (bp != nullptr) {
      // Table entry and flag are set together, since readers may use either one. An id listed
      // twice reaches the same BP again and leaves one entry.
      machine->drainedBPs.insert((*bp)->id, *bp);
      (*bp)->onDrainList = true;
      dprintfx(D_FULLDEBUG, "GF: %s: BP \"%s\" added to drain list\n", "readBPDrainFile", line);
    } else {
      dprintfx(D_ALWAYS, "GF: ERROR in %s: BP \"%s\" listed in drain file %s is not a valid BP\n", kDrainSignature,
               line, path);
    }
  }
  free(line);
  fclose(f);
  return 0;
}

// ---- Gridframe steps in the queues ------------------------------------------------------------

void cmGfManager::incrementGfJobCounts(int state) {
  // One hold covers both changes, so a reader never sees a step in one count and not yet in the
  // other.
  GfWriteHold hold(jobCountLock_, kJobCountLockName, kIncrementSignature);
  if (counted(state)) ++gfJobs_;
  if (running(state)) ++gfRunningJobs_;
}

void cmGfManager::decrementGfJobCounts(int state) {
  // The state passed must be the one the step was counted under, not its new one. A step going
  // from idle to running is taken off with idle (1 and 0 become 0 and 0) and added with running (1
  // and 1).
  GfWriteHold hold(jobCountLock_, kJobCountLockName, kDecrementSignature);
  // A terminated step was never counted, so it is not taken off either.
  if (counted(state)) --gfJobs_;
  if (running(state)) --gfRunningJobs_;
}

void cmGfManager::getGfJobCounts(int& all, int& runningCount) const {
  GfReadHold hold(jobCountLock_, kJobCountLockName, kCountsSignature);
  all = gfJobs_;
  runningCount = gfRunningJobs_;
}

// ---- bridge jobs ------------------------------------------------------------------------------

void cmGfManager::getGfJobStatus(cmStep* step) {
  const string partitionId = step->gfPartitionId.str();
  if (partitionId.length() == 0) return;

  // The partition is read before the job fields are touched. If it cannot be read, the method ends
  // and the step keeps its earlier job state and bridge job number.
  rm_partition p = nullptr;
  int rc = rm_get_partition_p != nullptr ? rm_get_partition_p(partitionId.c_str(), &p) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Unable to read partition data from database (rm_get_partition %s)\n",
             kStatusSignature, partitionId.c_str());
    return;
  }
  int partState = 0;
  if (gf_bridge::get(p, RM_PartitionState, &partState) == 0)
    step->gfPartitionState = rm_to_GfPartitionState_t(partState);
  rm_free_partition_p(p);

  // Set before the look-up, so that the early returns below do not leave a job state from an
  // earlier call. gfBridgeJob is not reset; it changes only once a number is found.
  step->gfJobState = GF_JOB_NAV;
  const string stepId = step->id();
  const int* number = jobToDbJob(stepId);
  if (number == nullptr) {
    // The whole job list is read only on a miss. The result needs no check: after a failed read
    // the old tables are still there and the second look-up misses again.
    loadJobs();
    number = jobToDbJob(stepId);
  }
  if (number == nullptr) {
    dprintfx(D_NEGOTIATE, "GF: getGfJobStatus(): Job %s not found in database.\n", stepId.c_str());
    return;
  }
  const int jobNumber = *number;
  step->gfBridgeJob = jobNumber;
  rm_job job = nullptr;
  rc = rm_get_job_p != nullptr ? rm_get_job_p(jobNumber, &job) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Unable to read job data from database (rm_get_job %d)\n", kStatusSignature,
             jobNumber);
    return;
  }
  int jobState = 0;
  if (gf_bridge::get(job, RM_JobState, &jobState) == 0) step->gfJobState = rm_to_GfJobState_t(jobState);
  rm_free_job_p(job);
}

int cmGfManager::loadJobs() {
  rm_job_list list = nullptr;
  int rc = rm_get_jobs_p != nullptr ? rm_get_jobs_p(RM_JOB_ALL, &list) : 1;
  if (rc != 0) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Unable to read job list data from database (rm_get_jobs)\n",
             kLoadJobsSignature);
    return FAILURE;
  }
  // The new tables are built aside: a read that fails halfway keeps the last good ones.
  std::unique_ptr<JobTable> jobs(new JobTable(19));
  std::unique_ptr<PartitionJobTable> partitionJobs(new PartitionJobTable(19));
  int count = 0;
  // A failed size read skips the loop and reaches the common failure exit, which frees the list.
  bool failed = gf_bridge::get(list, RM_JobListSize, &count) != 0;
  for (int i = 0; !failed && i < count; ++i) {
    rm_job job = nullptr;
    gf_bridge::Text name;
    gf_bridge::Text partition;
    int number = 0;
    int state = 0;
    // The list works as a cursor: the first job is asked for with one code, the following ones
    // with another. Entries therefore have to be read in order, and a failed step ends the
    // reading.
    int sum = gf_bridge::get(list, i == 0 ? RM_JobListFirstJob : RM_JobListNextJob, &job);
    // The job handle is used only after its own read has worked. The codes of the four field reads
    // are added up, so a single test below covers them.
    if (sum == 0) {
      sum += name.read(job, RM_JobID);
      sum += partition.read(job, RM_JobPartitionID);
      sum += gf_bridge::get(job, RM_JobDBJobID, &number);
      sum += gf_bridge::get(job, RM_JobState, &state);
    }
    if (sum != 0) {
      failed = true;
      break;
    }
    dprintfx(D_FULLDEBUG, "GF: loadJobs: DBJobID=\"%d\" JobID=\"%s\" JobState=%d PartitionID=\"%s\"\n", number,
             name.c_str(), state, partition.c_str());
    // Each job gets a number entry, even one with no partition or one that no longer holds it. A
    // job in state 3 on P2 is found by name, while P2 gives no job.
    jobs->insert(name.str(), number);
    if (!partition.null() && partition.c_str()[0] != '\0' && jobHoldsPartition(state))
      partitionJobs->insert(partition.str(), name.str());
  }
  if (failed) {
    dprintfx(D_ALWAYS, "GF: ERROR in %s: Unable to read job info from queried data (rm_get_data)\n",
             kLoadJobsSignature);
    rm_free_job_list_p(list);
    return FAILURE;
  }
  dprintfx(D_NEGOTIATE, "GF: loadJobs() retrieved %d jobs total.\n", count);
  rm_free_job_list_p(list);
  // Nothing can fail from here on, so both tables change together. The locals now own the former
  // tables and destroy them on return, which ends pointers handed out earlier.
  jobs_.swap(jobs);
  partitionJobs_.swap(partitionJobs);
  return SUCCESS;
}

const int* cmGfManager::jobToDbJob(const string& name) const { return jobs_->find(name); }

const string* cmGfManager::partitionToJob(const string& id) const { return partitionJobs_->find(id); }

int cmGfManager::setupPartitionData(cmGfPartitionManager* partitions) { return partitions->setupPartitionData(this); }

// ScheddTrees: the schedd's job, step and reservation trees and their two locks.
//
// The job tree holds one ScheddJob per job and the step tree one ScheddStep per step, both
// keyed by id; each holds one reference on what it files. The reservation tree holds one
// reference on each Reservation, keyed by id. The schedd's process object owns one of these;
// what it adds (the queue files, the machines' queues, the history) stays there.
//
// The public lookups take the lock themselves; the do* forms need it held by the caller in
// the mode named (a shared need is met by an exclusive hold too). A record found is then
// locked with its own lock, after the tree lock is released: a step's lock comes before the
// tree lock in lock order.
//
// Thread safety: thread-safe as described. Locks: "globalScheddTreeLock" (the job and step
// trees) and "globalScheddReservationTreeLock" (the reservation tree), never held together.
#ifndef QV_SCHEDD_SCHEDDTREES_H
#define QV_SCHEDD_SCHEDDTREES_H

#include <functional>
#include <vector>

#include "lib/BTree.h"
#include "lib/string.h"
#include "qvapi/thread/Semaphore.h"
#include "qvapi/base/ThreadAnnotations.h"

class Job;
class QmJob;
class Reservation;
class ScheddJob;
class ScheddStep;
class Step;

// The trees' key comparisons (a key string against a record), for callers that walk a path.
int qmdaemon_step_key_compare(void* key, void* elem);
int qmdaemon_job_key_compare(void* key, void* elem);

class ScheddTrees {
 public:
  ScheddTrees();
  // Releases whatever is still filed (emptyJobTrees, emptyReservationTree).
  ~ScheddTrees();
  ScheddTrees(const ScheddTrees&) = delete;
  ScheddTrees& operator=(const ScheddTrees&) = delete;

  // ---- the job and step trees' lock (traced with the caller under D_LOCKING) ----------------
  Semaphore& treeLock() RETURN_CAPABILITY(treeLock_) { return treeLock_; }
  void lockShared(const char* caller) ACQUIRE_SHARED(treeLock_);
  void lockExclusive(const char* caller) ACQUIRE(treeLock_);
  void unlock(const char* caller) RELEASE_GENERIC(treeLock_);

  // ---- steps and jobs ---------------------------------------------------------------------------
  // The step of that id with a step reference (caller) the caller releases, or null.
  ScheddStep* findStep(const string& id, const char* caller) EXCLUDES(treeLock_);
  ScheddStep* doFindStep(const string& id, const char* caller) REQUIRES_SHARED(treeLock_);
  // The step's record, filed afresh (with the record of its job, when that is filed) when
  // there is none. No reference for the caller: the tree's is the record's only one.
  ScheddStep* getStep(Step* step, const char* caller) EXCLUDES(treeLock_);
  ScheddStep* doGetStep(Step* step, const char* caller) REQUIRES(treeLock_);
  // Takes the step record of that id out of the step tree: the tree's reference becomes the
  // caller's, who releases it. Null when none is filed.
  ScheddStep* doTakeStep(const string& id) REQUIRES(treeLock_);
  // The job record of that id with a reference the caller releases, or null.
  ScheddJob* findJob(const string& id) EXCLUDES(treeLock_);
  ScheddJob* doFindJob(const string& id) REQUIRES_SHARED(treeLock_);
  // The job's record, filed afresh when there is none (the tree's reference; no more for
  // the caller).
  ScheddJob* getJob(QmJob* job) EXCLUDES(treeLock_);
  ScheddJob* doGetJob(QmJob* job) REQUIRES(treeLock_);
  // Takes the job's record and the records of its steps out of the trees, releasing the
  // trees' references; a job that is not filed is the caller's, whose reference this
  // releases. deleteJob stops an interactive job's heartbeat first.
  void deleteJob(Job* job) EXCLUDES(treeLock_);
  void doDeleteJob(Job* job) REQUIRES(treeLock_);

  // fn for every job record in id order (no reference taken).
  void forEachJob(const std::function<void(ScheddJob*)>& fn) REQUIRES_SHARED(treeLock_);
  // Every step record in id order, each with a step reference (label) the caller releases;
  // taken under the shared lock.
  std::vector<ScheddStep*> referencedSteps(const char* label) EXCLUDES(treeLock_);
  int jobCount() EXCLUDES(treeLock_);
  int stepCount() EXCLUDES(treeLock_);
  int jobsFiled() REQUIRES_SHARED(treeLock_);
  // The job ids (and the step ids with their states) under D_JOB, headed by caller.
  void displayJobTree(const char* caller) EXCLUDES(treeLock_);
  void displayStepTree(const char* caller) EXCLUDES(treeLock_);
  // The step dump: path made afresh (old file removed, exclusive create, no symlink
  // followed, 0600) with one line per step (its printMe), when the tree is not empty. A file
  // that cannot be made so is skipped with a log line.
  void dumpSteps(const char* path) EXCLUDES(treeLock_);
  // Empties both trees, the last job first: each step record leaves its machines' queues
  // and is released, then its job record; step records left without a job go last.
  void emptyJobTrees() REQUIRES(treeLock_);

  // ---- the reservation tree -------------------------------------------------------------------
  Semaphore& reservationLock() RETURN_CAPABILITY(reservationLock_) { return reservationLock_; }
  int reservationCount() EXCLUDES(reservationLock_);
  int reservationsFiled() REQUIRES_SHARED(reservationLock_);
  // The reservation of that id with a reference for the caller; null when none.
  Reservation* findReservation(const string& id) EXCLUDES(reservationLock_);
  // Every reservation in tree order, each with a reference (label) for the caller.
  std::vector<Reservation*> referencedReservations(const char* label) EXCLUDES(reservationLock_);
  // Files r with a reference of the tree's own (label). The tree must not hold its id.
  void putReservation(Reservation* r, const char* label) REQUIRES(reservationLock_);
  // Takes the reservation of that id out of the tree and hands its reference to the caller;
  // null when none.
  Reservation* takeReservation(const string& id) REQUIRES(reservationLock_);
  // The reservation dump, made as dumpSteps makes its file: each reservation's text and a
  // blank line.
  void dumpReservations(const char* path) EXCLUDES(reservationLock_);
  // Releases every reservation, the last first.
  void emptyReservationTree() REQUIRES(reservationLock_);

 private:
  Semaphore treeLock_{1, 0};
  Semaphore reservationLock_{1, 0};
  BTree reservationTree_ GUARDED_BY(reservationLock_);
  BT_Path reservationPath_ GUARDED_BY(reservationLock_){&reservationTree_};
  BTree stepTree_ GUARDED_BY(treeLock_);
  BT_Path stepPath_ GUARDED_BY(treeLock_){&stepTree_};
  BTree jobTree_ GUARDED_BY(treeLock_);
  BT_Path jobPath_ GUARDED_BY(treeLock_){&jobTree_};
};

#endif

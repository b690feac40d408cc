// JobQueue: the schedd's jobs on disk ("<spool>/job_queue"), one record per job and one per
// step, so a step's change rewrites only that step:
//   "J:<queue key>"            the job without its steps (its step list empty, order kept)
//   "S:<queue key>:<step no>"  one step with its machine-status list and everything else
// The queue key is the job's queueKey (which names its spool files), or its number when the
// key is not set. A job's J record is written after its S records, so a crash in the middle
// of a store leaves steps without a job, which scan() passes over, never a job missing steps.
//
// Durability: store(job, 1) returns only once the job is on disk (the schedd acknowledges a
// submission after it); store(job, 0) leaves the sync to a later call. update() and
// terminate() are synced as well, since a state change or an end that is lost would come
// back at the next start. Job numbers (getCluster) come in blocks of kNumberBlock: one
// synced write of the counter a block (see KeyedQueue).
//
// Thread safety: thread-safe; the job or step passed in must be locked by the caller (its
// fields are read while it is encoded).
#ifndef QV_FILES_JOBQUEUE_H
#define QV_FILES_JOBQUEUE_H

#include <functional>
#include <memory>

#include "qvapi/files/KeyedQueue.h"

class Job;
class Step;

class JobQueue : public KeyedQueue {
 public:
  // Opens or creates base.dir/base.pag. Throws a QvError* (severity 1) on failure; the
  // caller explains and deletes it.
  explicit JobQueue(const char* base);
  // The same without the throw: null and *err set (the caller deletes it) on failure.
  static std::unique_ptr<JobQueue> open(const char* base, QvError** err);
  // Opens existing files to read them only: nothing on disk changes (KeyedQueue's read-only
  // access), and every store, update and removal fails. Null and *err set as open() does.
  static std::unique_ptr<JobQueue> openReadOnly(const char* base, QvError** err);
  // The constructor of that choice: throws as JobQueue(base) does.
  JobQueue(const char* base, Access access);

  // Stores a new job and all its steps. sync 1: durable on return. 0 ok, <0 failure
  // (-1 null job or write failure, -2 a step that does not encode).
  int store(Job* job, int sync);
  // Rewrites the job's own record and every step; step records of numbers the job no
  // longer has are removed. 0 ok, <0 failure.
  int update(Job* job);
  // Rewrites one step (its job gives the queue key). 0 ok, <0 failure (-1 also for a step
  // without a job).
  int update(Step* step);
  // One step's record as update(step) would store it: its job's queue key and its bytes.
  // False for a step without a job or one that does not encode.
  static bool stepRecord(Step* step, int* key, std::string* bytes);
  // Stores bytes made by stepRecord as step number's record under key, synced. 0 ok, <0
  // failure.
  int putStep(int key, int number, const std::string& bytes);
  // Removes the job and its steps. 0 ok (also when it was not stored), <0 failure.
  int terminate(Job* job);
  // Removes whatever is stored under a queue key (a job that left for another cluster
  // frees its key). The number of records removed, or <0 on failure; a key <= 0 is
  // returned as it is and nothing is touched.
  int clearJobQueueKey(int key);

  // The job stored under a queue key with its steps, holding one reference for the caller;
  // null when absent or unreadable.
  Job* fetch(int queueKey);
  // Calls fn once per stored job, in queue-key order, each assembled with its steps in
  // step-number order. The job holds a reference for the duration of the call; fn takes its
  // own to keep it. A step record that cannot be decoded is logged and left out; the rest
  // of its job comes back. Returns the number of jobs passed to fn.
  int scan(const std::function<void(Job*)>& fn);

  static int queueKeyOf(const Job* job);
  // Whether a job is stored under the queue key.
  bool holds(int queueKey) const { return numberInUse(queueKey); }

 protected:
  bool numberInUse(int n) const override;
  int numberBlock() const override { return kNumberBlock; }

 private:
  int putJobRecord(Job* job, int64_t* end);
  int putStepRecord(int key, Step* step, int64_t* end);
  Job* assemble(int key, const std::string& jobBytes, const std::vector<std::pair<int, std::string>>& steps);
};

#endif

// ScheddJob: the schedd's record of a job while it is in the job tree. It holds one
// reference on its QmJob (released with the record, which deletes the job when that was the
// last), counts the job's steps and terminated steps and has a reference count of its own,
// held by the job tree, every step record of the job and every short-term user. The last
// rel_ref destroys the record.
//
// An interactive job's record runs its heartbeat timer (HeartbeatTimer, first at one minute);
// the record stops and deletes it.
//
// Thread safety: the reference count is thread-safe; the counters need the job lock (Lock)
// or the daemon's count lock as their users say.
#ifndef QV_SCHEDD_SCHEDDJOB_H
#define QV_SCHEDD_SCHEDDJOB_H

#include "qvapi/base/Mutex.h"
#include "schedd/QmJob.h"

class IntervalTimer;

class CAPABILITY("job") ScheddJob {
 public:
  // Takes a reference on job. Made only by the job tree's find-or-create.
  explicit ScheddJob(QmJob* job);
  ScheddJob(const ScheddJob&) = delete;
  ScheddJob& operator=(const ScheddJob&) = delete;

  virtual int get_ref(const char* caller);
  // At 0 the record is destroyed; below 0 the process stops.
  virtual int rel_ref(const char* caller);
  virtual int display_ref();

  // The job's own lock (Lock and ShareLock both take it: the library job lock is exclusive).
  // The record stands for the lock in the thread-safety analysis, so callers' pairs are checked.
  void Lock(const char* caller) ACQUIRE();
  void ShareLock(const char* caller) ACQUIRE_SHARED();
  void UnLock(const char* caller) RELEASE_GENERIC();

  // Has the library resolve the remote cluster file names for the job's owner here; always 0
  // (a name left relative is the caller's to refuse, as it reads the lists).
  int resolvePathNames() {
    if (job != nullptr) job->resolveRemoteClusterFiles();
    return 0;
  }

  // Traces a release the way every holder does: debug line, or the D_ALWAYS line at 0.
  static void traceRelease(const char* caller, const string& jobId, int count);

  QmJob* job;
  int stepCount;
  int terminatedStepCount = 0;
  int completing = 0;
  // Under the job's lock: the job's end has taken its history record (it is written once).
  bool historyTaken = false;
  IntervalTimer* heartbeat = nullptr;

 protected:
  // Virtual: rel_ref deletes the record through this class whatever it was made as.
  virtual ~ScheddJob();

 private:
  Mutex refLock_;
  int refCount_ GUARDED_BY(refLock_) = 0;
};

#endif

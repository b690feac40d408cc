/*
 * Ties the life of a job's record to a count that starts at zero and has its own mutex, separate
 * from the job's lock. Construction pins the job and, for an interactive one, sets the heartbeat
 * going; the release that brings the count back to zero undoes both. The three lock methods
 * forward to the job, or just trace when there is none.
 */
#include "schedd/ScheddJob.h"

#include <stdlib.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/thread/IntervalTimer.h"
#include "schedd/ScheddTimers.h"

ScheddJob::ScheddJob(QmJob* j) : job(j), stepCount(j != nullptr ? j->stepList().size() : 0) {
  if (job != nullptr) {
    job->get_ref(QV_FUNC_NAME);
    if (job->type == Job::INTERACTIVE) {
      heartbeat = new HeartbeatTimer(this);
      heartbeat->update_interval(HeartbeatTimer::kFirstIntervalMs);
    }
  }
}

ScheddJob::~ScheddJob() {
  if (heartbeat != nullptr) {
    // The timer was given this record, so it has to be idle before it is deleted and before the
    // job reference goes.
    heartbeat->update_interval(0);
    heartbeat->wait_till_inactive();
    delete heartbeat;
  }
  if (job != nullptr) job->rel_ref(QV_FUNC_NAME);
}

int ScheddJob::get_ref(const char*) {
  MutexLock g(refLock_);
  return ++refCount_;
}

int ScheddJob::rel_ref(const char* caller) {
  int n;
  {
    MutexLock g(refLock_);
    n = --refCount_;
  }
  if (n < 0) {
    dprintfx(D_ALWAYS, "%s: ScheddJob reference count below zero (%d)\n", caller ? caller : "", n);
    abort();
  }
  // Done outside the guarded block: the mutex is a member of the record, and the guard would
  // otherwise unlock freed memory.
  if (n == 0) delete this;
  return n;
}

int ScheddJob::display_ref() {
  MutexLock g(refLock_);
  return refCount_;
}

// Callers copy the id before rel_ref, since the record may be gone once the count is known.
void ScheddJob::traceRelease(const char* caller, const string& jobId, int count) {
  if (count == 0)
    dprintfx(D_ALWAYS, "%s: Job %s, jobRef count decremented to %d. Job deleted.\n", caller, jobId.c_str(), count);
  else
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count decremented to %d.\n", caller, jobId.c_str(), count);
}

void ScheddJob::Lock(const char* caller) {
  if (job == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Job exclusive at line %d\n", caller, 95);
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for write, value = %d\n", caller, job->id().c_str(), 1);
  job->lock();
  dprintfx(D_LOCKING, "%s: Got Job write lock, value = %d\n", caller, 0);
}

void ScheddJob::ShareLock(const char* caller) {
  if (job == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to lock null Job shared at line %d\n", caller, 103);
    return;
  }
  dprintfx(D_LOCKING, "%s: Attempting to lock Job %s for read, value = %d\n", caller, job->id().c_str(), 1);
  job->lock();
  dprintfx(D_LOCKING, "%s: Got Job read lock, value = %d\n", caller, 0);
}

void ScheddJob::UnLock(const char* caller) {
  // Mirrors the null test in Lock and ShareLock, which took nothing in that case.
  if (job == nullptr) {
    dprintfx(D_LOCKING, "%s: Attempt to release lock on null Job at line %d\n", caller, 99);
    return;
  }
  dprintfx(D_LOCKING, "%s: Releasing lock on Job %s , value = %d\n", caller, job->id().c_str(), 0);
  job->unlock();
}

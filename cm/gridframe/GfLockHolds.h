// Scoped holds of the Gridframe model's named locks ("gf_manager.lock", "gf_part_manager.lock",
// "gf_job_count_lock", ...): the take and the release go through the traced named-lock calls,
// so each prints its D_LOCKING trace with the lock's name and the caller's text, and every
// return path releases the hold.
//
// Thread safety: a hold belongs to the thread that made it.
#ifndef QV_CM_GRIDFRAME_GFLOCKHOLDS_H
#define QV_CM_GRIDFRAME_GFLOCKHOLDS_H

#include "qvapi/thread/LockTrace.h"
#include "qvapi/thread/Semaphore.h"

// Holds a named lock for writing for its scope.
class SCOPED_CAPABILITY GfWriteHold {
 public:
  GfWriteHold(Semaphore& s, const char* name, const char* caller) ACQUIRE(s) : s_(s), name_(name), caller_(caller) {
    qv_lock_write(s_, name_, caller_);
  }
  ~GfWriteHold() RELEASE() { qv_lock_release(s_, name_, caller_); }
  GfWriteHold(const GfWriteHold&) = delete;
  GfWriteHold& operator=(const GfWriteHold&) = delete;

 private:
  Semaphore& s_;
  const char* name_;
  const char* caller_;
};

// Holds a named lock for reading for its scope.
class SCOPED_CAPABILITY GfReadHold {
 public:
  GfReadHold(Semaphore& s, const char* name, const char* caller) ACQUIRE_SHARED(s)
      : s_(s), name_(name), caller_(caller) {
    qv_lock_read(s_, name_, caller_);
  }
  ~GfReadHold() RELEASE() { qv_lock_release(s_, name_, caller_); }
  GfReadHold(const GfReadHold&) = delete;
  GfReadHold& operator=(const GfReadHold&) = delete;

 private:
  Semaphore& s_;
  const char* name_;
  const char* caller_;
};

#endif

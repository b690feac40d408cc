// Job keys: numbers 1..65519 unique among the steps holding one. The pool lives in memory and
// is re-learned from the steps the schedds report.
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"

namespace {
constexpr const char* kJobKeyLock = "job key lock";
}

int cm::createJobKey() {
  // Search and marking share one hold of the lock; otherwise two callers could pick the same free
  // key.
  QV_WRITE_LOCK(job_key_lock_, kJobKeyLock);
  // -1 means no key was handed out or recorded yet. The mask caps the clock value at 0xffef, which
  // is 65519, the top key; a result of 0 becomes 1 in the loop.
  int start = last_job_key_ == -1 ? static_cast<int>(qv_time() & 0xffef) : last_job_key_ + 1;
  int candidate = start;
  int found = -1;
  for (int looked = 0; looked < kJobKeys; looked++, candidate++) {
    if (candidate < 1 || candidate > kJobKeys) candidate = 1;
    if (!job_key_map_.test(candidate - 1)) {
      found = candidate;
      break;
    }
  }
  if (found > 0) {
    job_key_map_.set(found - 1);
    last_job_key_ = found;
  }
  // A full pool changes nothing, last_job_key included.
  QV_RELEASE_LOCK(job_key_lock_, kJobKeyLock);
  return found;
}

void cm::recordJobKey(cmStep* step) {
  if (step == nullptr || step->jobKey == -1) return;
  int k = step->jobKey;
  QV_WRITE_LOCK(job_key_lock_, kJobKeyLock);
  dprintfx(D_FULLDEBUG, "Job key %d was previously assigned to step %s.\n", k, step->id().c_str());
  if (k < 1 || k > kJobKeys) {
    // A key outside the pool cannot collide with one we hand out; nothing to record.
    dprintfx(D_ALWAYS, "Job key %d of step %s is outside 1..%d; not recorded.\n", k, step->id().c_str(), kJobKeys);
  } else if (!job_key_map_.test(k - 1)) {
    job_key_map_.set(k - 1);
    // The next search starts after this key; a duplicate leaves the starting point alone.
    last_job_key_ = k;
  } else {
    // The first holder has no entry of its own, so the first duplicate counts 2. Entries for one
    // key all carry the same count: a third holder raises the existing entry to 3 and adds its own
    // with 3.
    int holders = 2;
    for (DuplicateKey& d : duplicate_keys_)
      if (d.key == k) holders = ++d.holders;
    duplicate_keys_.push_back(DuplicateKey{k, step, holders});
    dprintfx(D_ALWAYS, "Job key %d is assigned to more than one step.\n", k);
    dprintfx(D_FULLDEBUG, "Duplicate count for job key %d is %d.\n", k, holders);
  }
  QV_RELEASE_LOCK(job_key_lock_, kJobKeyLock);
}

void cm::getJobKey(cmStep* step) {
  if (step == nullptr || step->jobKey == -1) return;
  int k = step->jobKey;
  if (k < 1 || k > kJobKeys) return;  // never recorded (see recordJobKey)
  QV_WRITE_LOCK(job_key_lock_, kJobKeyLock);
  int remaining = 0;
  for (auto it = duplicate_keys_.begin(); it != duplicate_keys_.end();) {
    if (it->key != k) {
      ++it;
      continue;
    }
    // Lower every entry of the key, whichever step lets go, to keep the counts equal. With three
    // holders, releasing the first leaves two entries at 2, and releasing another leaves one at 1.
    remaining = --it->holders;
    if (it->step == step)
      it = duplicate_keys_.erase(it);
    else
      ++it;
  }
  dprintfx(D_FULLDEBUG, "Job key %d is removed from step %s.\n", k, step->id().c_str());
  // Zero means either the last duplicate let go or no entry was left, so this step was the sole
  // holder.
  if (remaining != 0) {
    dprintfx(D_FULLDEBUG, "Duplicate count for job key %d is reduced to %d.\n", k, remaining);
  } else {
    job_key_map_.clear(k - 1);
    dprintfx(D_FULLDEBUG, "Job key %d is now available to be reassigned .\n", k);
  }
  QV_RELEASE_LOCK(job_key_lock_, kJobKeyLock);
}

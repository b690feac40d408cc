/*
 * Runs a single-writer queue: entries join at the back under mu_, and a thread that finds busy_
 * clear makes them from the front through the caller's attempt. failing_ outlasts a pass that
 * stopped on an error, so add() then only queues and retry() starts the next pass.
 */
#include "schedd/ScheddEndWrites.h"

#include <string.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"

ScheddEndWrites::~ScheddEndWrites() {
  MutexLock g(mu_);
  if (!writes_.empty())
    dprintfx(D_ALWAYS,
             "%d end writes of steps and jobs were not made before the schedd stopped, the first being %s %s.\n",
             static_cast<int>(writes_.size()), kindName(writes_.front().kind), writes_.front().what.c_str());
  for (Write& w : writes_)
    if (w.record != nullptr) w.record->rel_ref(QV_FUNC_NAME);
  writes_.clear();
}

const char* ScheddEndWrites::kindName(Write::Kind k) {
  switch (k) {
    case Write::STEP: return "the final record of step";
    case Write::HISTORY: return "the history record of job";
    case Write::REMOVAL: return "the removal from the job queue of job";
    case Write::ORDER: return "the order that frees the startds' files of step";
  }
  return "the write for";
}

void ScheddEndWrites::add(Write w, const Attempt& attempt) {
  MutexLock g(mu_);
  writes_.push_back(std::move(w));
  if (busy_ || failing_) return;  // the writer at work, or the next retry, takes it in order
  drain(attempt);
}

void ScheddEndWrites::retry(const Attempt& attempt) {
  MutexLock g(mu_);
  if (busy_ || writes_.empty()) return;
  drain(attempt);
}

int ScheddEndWrites::pending() const {
  MutexLock g(mu_);
  return static_cast<int>(writes_.size());
}

void ScheddEndWrites::drain(const Attempt& attempt) {
  busy_ = true;
  while (!writes_.empty()) {
    // The head stays in the list while it is written: a write added meanwhile goes behind it.
    Write& head = writes_.front();
    // busy_ is already set, so no other thread pops while mu_ is free, and push_back on a deque
    // keeps references to its elements valid; head therefore still holds after the attempt.
    mu_.unlock();
    const int err = attempt(head);
    mu_.lock();
    if (err != 0) {
      if (!failing_)
        dprintfx(D_ALWAYS,
                 "%s %s cannot be written, errno = %d (%s); it and the end writes after it are kept and tried "
                 "again in order.\n",
                 kindName(head.kind), head.what.c_str(), err, strerror(err));
      failing_ = true;
      break;
    }
    if (head.record != nullptr) head.record->rel_ref(QV_FUNC_NAME);
    writes_.pop_front();
    // Counts across passes: with three entries kept, a retry that makes one and then fails leaves
    // made_ at 1, and a later one that makes the other two logs 3 writes.
    if (failing_) made_++;
  }
  if (failing_ && writes_.empty()) {
    dprintfx(D_ALWAYS, "The kept end writes of steps and jobs are all written again (%d writes).\n", made_);
    failing_ = false;
    made_ = 0;
  }
  busy_ = false;
}

// The job, step and reservation trees of the schedd: lookups, find-or-create, deletion,
// listings, the emptying at the end and the SIGHUP dumps.
#include "schedd/ScheddTrees.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/thread/IntervalTimer.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

namespace {

// The trees compare a record with a key string (lookups call compare(key, element); inserts
// compare two records, told apart by the second argument's kind through the tree in use).
int compareStepKey(void* key, void* elem) {
  // strcmp orders ids as text, not as numbers: "alpha.10" sorts before "alpha.9" because '1' is
  // less than '9'. Listings come out in that order.
  return strcmp(static_cast<string*>(key)->c_str(), static_cast<ScheddStep*>(elem)->stepId.c_str());
}
int compareSteps(void* a, void* b) {
  // Inserts use this one and lookups use compareStepKey, so both must order ids the same way, or a
  // lookup would miss a step that is filed.
  return strcmp(static_cast<ScheddStep*>(a)->stepId.c_str(), static_cast<ScheddStep*>(b)->stepId.c_str());
}
int compareJobKey(void* key, void* elem) {
  // A job record's key is read through its job, so job must stay valid, with its id unchanged, for
  // as long as the record is filed.
  return strcmp(static_cast<string*>(key)->c_str(), static_cast<ScheddJob*>(elem)->job->id().c_str());
}
int compareJobs(void* a, void* b) {
  return strcmp(static_cast<ScheddJob*>(a)->job->id().c_str(), static_cast<ScheddJob*>(b)->job->id().c_str());
}
int compareReservations(void* a, void* b) {
  return strcmp(static_cast<Reservation*>(a)->id().c_str(), static_cast<Reservation*>(b)->id().c_str());
}

// Makes path afresh for the dump: the old file goes, the new one is created exclusively
// without following a symlink, readable by its owner only. -1 (logged) when that fails.
int openDumpFile(const char* path) {
  // unlink removes a symlink itself and leaves its target alone. ENOENT only means that there was
  // no old dump, so it does not stop the new one.
  if (unlink(path) != 0 && errno != ENOENT) {
    dprintfx(D_ALWAYS, "%s: cannot remove the old dump %s: %s; dump skipped\n", scheddName, path, strerror(errno));
    return -1;
  }
  // O_EXCL makes the open fail if something appears at path after the unlink, so the dump never
  // goes into a file that someone else put there.
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    dprintfx(D_ALWAYS, "%s: cannot create the dump %s: %s; dump skipped\n", scheddName, path, strerror(errno));
  return fd;
}

void writeAll(int fd, const string& text) {
  const char* p = text.c_str();
  size_t left = static_cast<size_t>(text.length());
  while (left > 0) {
    // write may accept only part of the text. If it takes 60 of 100 bytes, p moves on by 60 and
    // the next round writes the remaining 40. An empty text never enters the loop.
    ssize_t n = write(fd, p, left);
    if (n <= 0) return;  // a dump that cannot be written is only incomplete
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// The trees' last word on a step record: off every machine queue (whose entries would keep
// the record, and through it its job, alive with nobody left to take them off), then the
// tree's reference released.
void releaseForGood(ScheddStep* s) {
  s->Lock("void QmDaemon::shutdown()");
  s->leaveMachines();
  s->UnLock("void QmDaemon::shutdown()");
  // The release comes after UnLock because it may drop the last reference and end the record,
  // together with the lock inside it.
  s->rel_stepRef("void QmDaemon::shutdown()");
}

}  // namespace

// The comparison functions above are local to this source, so these two wrappers give other
// callers the same ordering for their own walks.
int qmdaemon_step_key_compare(void* key, void* elem) { return compareStepKey(key, elem); }
int qmdaemon_job_key_compare(void* key, void* elem) { return compareJobKey(key, elem); }

// Each tree gets its record-to-record comparison here, for inserts. Lookups by id pass a key
// comparison of their own to locate_value.
ScheddTrees::ScheddTrees()
    : reservationTree_(compareReservations, {32, 32}),
      stepTree_(compareSteps, {32, 32}),
      jobTree_(compareJobs, {32, 32}) {}

ScheddTrees::~ScheddTrees() {
  // The two locks are taken one after the other, never together. The reservation hold ends with
  // the destructor's body, before the members, and so the lock itself, are destroyed.
  lockExclusive(QV_FUNC_NAME);
  emptyJobTrees();
  unlock(QV_FUNC_NAME);
  ExclusiveHold hold(reservationLock_);
  emptyReservationTree();
}

// ---- the lock ----------------------------------------------------------------------------------

void ScheddTrees::lockShared(const char* caller) {
  // A trace goes out on each side of the wait, so a caller stuck on the lock shows in the log as
  // an "Attempting" line with no "Got" line after it.
  dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", caller, 1);
  treeLock_.pr();
  dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", caller, 0);
}

void ScheddTrees::lockExclusive(const char* caller) {
  dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", caller, 1);
  treeLock_.p();
  dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", caller, 0);
}

// Ends a shared hold and an exclusive one alike, as both are given back with v().
void ScheddTrees::unlock(const char* caller) {
  dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", caller, 0);
  treeLock_.v();
}

// ---- steps and jobs ------------------------------------------------------------------------------

ScheddStep* ScheddTrees::findStep(const string& id, const char* caller) {
  lockShared(caller);
  // doFindStep takes the caller's reference while the lock is still held. Taken after the unlock,
  // it could come too late, with the record already deleted by another thread.
  ScheddStep* s = doFindStep(id, caller);
  unlock(caller);
  return s;
}

ScheddStep* ScheddTrees::doFindStep(const string& id, const char* caller) {
  BT_Path::Path path;
  // The comparisons take plain void pointers, which the const id cannot be passed as, so a local
  // copy serves as the key.
  string key = id;
  auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(path, &key, qmdaemon_step_key_compare));
  if (s != nullptr) s->get_stepRef(caller);
  return s;
}

ScheddStep* ScheddTrees::getStep(Step* step, const char* caller) {
  lockExclusive(caller);
  ScheddStep* s = doGetStep(step, caller);
  unlock(caller);
  return s;
}

ScheddStep* ScheddTrees::doGetStep(Step* step, const char*) {
  if (step == nullptr) return nullptr;
  string key = step->id();
  BT_Path::Path path;
  auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(path, &key, qmdaemon_step_key_compare));
  // A record already filed comes back with no new reference, so filing the same step twice changes
  // neither the step count nor any reference count.
  if (s != nullptr) return s;
  s = new ScheddStep(step);
  // The insert compares stepId, so the record must have its id by now. The job link is filled in
  // afterwards, which no other thread can notice because the tree is held exclusively.
  stepPath_.insert_element(path, s);
  // The job reference the lookup takes becomes the step record's.
  if (step->job() != nullptr) s->scheddJob = doFindJob(step->job()->id());
  // This is the tree's own reference, which doTakeStep later hands over and doDeleteJob or
  // emptyJobTrees releases. A caller that needs the record beyond its time in the tree must take
  // one too.
  s->get_stepRef("virtual ScheddStep* QmDaemon::doGetStep(Step*, const char*)");
  return s;
}

ScheddStep* ScheddTrees::doTakeStep(const string& id) {
  BT_Path::Path path;
  string key = id;
  auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(path, &key, qmdaemon_step_key_compare));
  // The reference count is left alone here, since the tree's reference passes to the caller.
  if (s != nullptr) stepPath_.delete_element(path);
  return s;
}

ScheddJob* ScheddTrees::findJob(const string& id) {
  lockExclusive("QmDaemon::findJob");
  ScheddJob* j = doFindJob(id);
  unlock("QmDaemon::findJob");
  return j;
}

ScheddJob* ScheddTrees::doFindJob(const string& id) {
  BT_Path::Path path;
  string key = id;
  auto* j = static_cast<ScheddJob*>(jobPath_.locate_value(path, &key, qmdaemon_job_key_compare));
  if (j != nullptr) {
    // The trace below prints the count that get_ref returned, not one read later, which other
    // threads might have changed by then. Jobs with an empty scheddHost are counted but not
    // traced.
    int n = j->get_ref(__PRETTY_FUNCTION__);
    if (j->job->scheddHost().length())
      dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", __PRETTY_FUNCTION__, id.c_str(), n);
  }
  return j;
}

ScheddJob* ScheddTrees::getJob(QmJob* job) {
  lockExclusive("QmDaemon::getJob");
  ScheddJob* j = doGetJob(job);
  unlock("QmDaemon::getJob");
  return j;
}

ScheddJob* ScheddTrees::doGetJob(QmJob* job) {
  if (job == nullptr) return nullptr;
  string key = job->id();
  BT_Path::Path path;
  auto* j = static_cast<ScheddJob*>(jobPath_.locate_value(path, &key, qmdaemon_job_key_compare));
  if (j != nullptr) return j;
  j = new ScheddJob(job);
  jobPath_.insert_element(path, j);
  // Taken only on the path that files a new record. The early return above adds none, so the tree
  // holds one reference however often getJob is called.
  int n = j->get_ref("virtual ScheddJob* QmDaemon::doGetJob(QmJob*)");
  if (job->scheddHost().length())
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* QmDaemon::doGetJob(QmJob*)", key.c_str(), n);
  return j;
}

void ScheddTrees::deleteJob(Job* job) {
  if (job == nullptr) return;
  // The id is copied because the trace further down needs it after a reference has been released,
  // when the record may no longer be there to ask.
  string id = job->id();
  ScheddJob* j = findJob(id);
  if (j != nullptr) {
    if (j->heartbeat != nullptr) {
      // The timer is stopped and waited for before the tree lock is taken, so other threads'
      // lookups are not held up by the wait. The reference from findJob keeps the record valid
      // meanwhile.
      j->heartbeat->update_interval(0);
      j->heartbeat->wait_till_inactive();
    }
    int n = j->rel_ref("void QmDaemon::deleteJob(Job*)");
    ScheddJob::traceRelease("void QmDaemon::deleteJob(Job*)", id, n);
  }
  // The lock was free during the wait, so doDeleteJob looks the job up again and does not rely on
  // the record found above.
  lockExclusive("QmDaemon::deleteJob");
  doDeleteJob(job);
  unlock("QmDaemon::deleteJob");
}

void ScheddTrees::doDeleteJob(Job* job) {
  string key = job->id();
  BT_Path::Path path;
  auto* j = static_cast<ScheddJob*>(jobPath_.locate_value(path, &key, qmdaemon_job_key_compare));
  if (j == nullptr) {
    // Never filed: the caller's job, whose reference ends here.
    job->rel_ref("virtual void QmDaemon::doDeleteJob(Job*)");
    return;
  }
  StepList& steps = job->stepList();
  // The walk follows the job's own step list and skips steps that were never filed. With jobs of
  // one and three steps filed, deleting the second takes the step count from 4 to 1.
  for (int i = 0; i < steps.size(); i++) {
    string sid = steps.step(i)->id();
    BT_Path::Path sp;
    auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(sp, &sid, qmdaemon_step_key_compare));
    if (s == nullptr) continue;
    stepPath_.delete_element(sp);
    s->rel_stepRef("virtual void QmDaemon::doDeleteJob(Job*)");
  }
  jobPath_.locate_value(path, &key, qmdaemon_job_key_compare);
  jobPath_.delete_element(path);
  // The job record goes last because the loop above still reads the job's step list, and this
  // release may be what ends the job. The trace therefore uses the copied key.
  int n = j->rel_ref("virtual void QmDaemon::doDeleteJob(Job*)");
  ScheddJob::traceRelease("virtual void QmDaemon::doDeleteJob(Job*)", key, n);
}

// fn runs under the caller's hold, so it must not call a method that takes the tree lock itself,
// nor file or delete jobs while the walk is under way.
void ScheddTrees::forEachJob(const std::function<void(ScheddJob*)>& fn) {
  BT_Path::Path path;
  for (void* e = jobPath_.locate_first(path); e != nullptr; e = jobPath_.locate_next(path))
    fn(static_cast<ScheddJob*>(e));
}

std::vector<ScheddStep*> ScheddTrees::referencedSteps(const char* label) {
  std::vector<ScheddStep*> steps;
  lockShared(label);
  BT_Path::Path path;
  for (void* e = stepPath_.locate_first(path); e != nullptr; e = stepPath_.locate_next(path)) {
    auto* s = static_cast<ScheddStep*>(e);
    // The reference is taken before the lock is released, so the caller can use the step later
    // even if its job is deleted in between.
    s->get_stepRef(label);
    steps.push_back(s);
  }
  unlock(label);
  return steps;
}

int ScheddTrees::jobCount() {
  lockShared("QmDaemon::jobCount");
  int n = jobTree_.count();
  unlock("QmDaemon::jobCount");
  return n;
}

int ScheddTrees::stepCount() {
  lockShared("QmDaemon::stepCount");
  int n = stepTree_.count();
  unlock("QmDaemon::stepCount");
  return n;
}

// For callers that already hold the tree lock. jobCount would try to take it a second time.
int ScheddTrees::jobsFiled() { return jobTree_.count(); }

void ScheddTrees::displayJobTree(const char* caller) {
  lockShared(caller);
  if (jobTree_.count() > 0) {
    dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", caller);
    // Only ids are printed, so no record's own lock is needed and the listing can run entirely
    // under the tree lock, unlike displayStepTree.
    forEachJob([](ScheddJob* j) { dprintfx(D_JOB, "Job id: %s \n", j->job->id().c_str()); });
  }
  unlock(caller);
}

void ScheddTrees::displayStepTree(const char* caller) {
  // Leaves early when D_JOB is off, which saves walking the tree and taking a reference on each
  // step for output nobody would see.
  if (!dprintf_flag_is_set(D_JOB)) return;
  // A step's state is read under its own lock, which comes before the tree lock in lock
  // order: the steps are collected under the tree lock and shown after it is released.
  std::vector<ScheddStep*> steps = referencedSteps(caller);
  if (!steps.empty()) dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", caller);
  for (ScheddStep* s : steps) {
    s->Lock(caller);
    dprintfx(D_JOB, "Step id: %s, State: %s \n", s->stepId.c_str(), s->step->stateName());
    s->UnLock(caller);
    // Released only after UnLock: if the step was deleted while it was being listed, this may be
    // the last reference, and the record's lock would go with it.
    s->rel_stepRef(caller);
  }
}

void ScheddTrees::dumpSteps(const char* path) {
  lockShared("QmDaemon::print_Step");
  // With an empty tree the path is not touched at all, so an earlier dump, or a symlink in its
  // place, stays as it was.
  if (stepTree_.count() > 0) {
    int fd = openDumpFile(path);
    if (fd >= 0) {
      BT_Path::Path p;
      for (void* e = stepPath_.locate_first(p); e != nullptr; e = stepPath_.locate_next(p))
        writeAll(fd, static_cast<ScheddStep*>(e)->step->printMe() + "\n");
      close(fd);
    }
  }
  unlock("QmDaemon::print_Step");
}

void ScheddTrees::emptyJobTrees() {
  BT_Path::Path path;
  // Each round walks the whole job tree to find its last entry and removes that one: three jobs
  // take 3, then 2, then 1 visits. The loop ends only because each round deletes a job.
  while (jobTree_.count() > 0) {
    // The last job first, as the trees are emptied from the end.
    ScheddJob* last = nullptr;
    for (void* e = jobPath_.locate_first(path); e != nullptr; e = jobPath_.locate_next(path))
      last = static_cast<ScheddJob*>(e);
    string key = last->job->id();
    jobPath_.locate_value(path, &key, qmdaemon_job_key_compare);
    StepList& steps = last->job->stepList();
    for (int i = 0; i < steps.size(); i++) {
      string sid = steps.step(i)->id();
      BT_Path::Path sp;
      auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(sp, &sid, qmdaemon_step_key_compare));
      if (s != nullptr) {
        stepPath_.delete_element(sp);
        releaseForGood(s);
      }
    }
    jobPath_.locate_value(path, &key, qmdaemon_job_key_compare);
    jobPath_.delete_element(path);
    // The steps were released first, since their records hold references on this job record. The
    // key copied above still names the job for the trace once the record may be gone.
    int n = last->rel_ref("void QmDaemon::shutdown()");
    ScheddJob::traceRelease("void QmDaemon::shutdown()", key, n);
  }
  // Steps whose job record was missing (filed without a job link).
  while (stepTree_.count() > 0) {
    BT_Path::Path sp;
    auto* s = static_cast<ScheddStep*>(stepPath_.locate_first(sp));
    stepPath_.delete_element(sp);
    releaseForGood(s);
  }
}

// ---- reservations --------------------------------------------------------------------------------

int ScheddTrees::reservationCount() {
  SharedHold hold(reservationLock_);
  return reservationTree_.count();
}

int ScheddTrees::reservationsFiled() { return reservationTree_.count(); }

Reservation* ScheddTrees::findReservation(const string& id) {
  Reservation* found = nullptr;
  SharedHold hold(reservationLock_);
  BT_Path::Path path;
  // The tree's comparison takes two reservations, not an id and a reservation, so a search by id
  // walks the entries until one matches.
  for (void* e = reservationPath_.locate_first(path); e != nullptr; e = reservationPath_.locate_next(path)) {
    auto* r = static_cast<Reservation*>(e);
    if (r->id() == id) {
      found = r;
      // Taken while the shared hold is still in force. The caller must release it when done with
      // the reservation.
      found->get_ref("QmDaemon::findReservation");
      break;
    }
  }
  return found;
}

std::vector<Reservation*> ScheddTrees::referencedReservations(const char* label) {
  std::vector<Reservation*> out;
  SharedHold hold(reservationLock_);
  BT_Path::Path path;
  for (void* e = reservationPath_.locate_first(path); e != nullptr; e = reservationPath_.locate_next(path)) {
    auto* r = static_cast<Reservation*>(e);
    r->get_ref(label);
    out.push_back(r);
  }
  return out;
}

void ScheddTrees::putReservation(Reservation* r, const char* label) {
  BT_Path::Path path;
  reservationPath_.insert_element(path, r);
  // This reference is the tree's and comes on top of the caller's, which the caller still has to
  // release itself.
  r->get_ref(label);
}

Reservation* ScheddTrees::takeReservation(const string& id) {
  BT_Path::Path path;
  for (void* e = reservationPath_.locate_first(path); e != nullptr; e = reservationPath_.locate_next(path)) {
    auto* r = static_cast<Reservation*>(e);
    if (r->id() == id) {
      // The walk stops with path on the matching entry, so this removes exactly that one. Its
      // count stays the same, as the tree's reference goes to the caller.
      reservationPath_.delete_element(path);
      return r;
    }
  }
  return nullptr;
}

void ScheddTrees::dumpReservations(const char* path) {
  dprintfx(D_LOCKING, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n",
           "QmDaemon::print_Reservation", 1);
  SharedHold hold(reservationLock_);
  dprintfx(D_LOCKING, "RES: %s: Got share of globalScheddReservationTreeLock lock, value = %d\n",
           "QmDaemon::print_Reservation", 0);
  if (reservationTree_.count() > 0) {
    int fd = openDumpFile(path);
    if (fd >= 0) {
      BT_Path::Path p;
      for (void* e = reservationPath_.locate_first(p); e != nullptr; e = reservationPath_.locate_next(p)) {
        string text;
        static_cast<Reservation*>(e)->to_string(text);
        writeAll(fd, text + "\n\n");
      }
      close(fd);
    }
  }
  // This trace comes just before the lock is really given up, which happens when hold goes out of
  // scope at the end of the function.
  dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", "QmDaemon::print_Reservation",
           0);
}

void ScheddTrees::emptyReservationTree() {
  while (reservationTree_.count() > 0) {
    BT_Path::Path path;
    Reservation* last = nullptr;
    for (void* e = reservationPath_.locate_first(path); e != nullptr; e = reservationPath_.locate_next(path))
      last = static_cast<Reservation*>(e);
    reservationPath_.delete_element(path);
    last->rel_ref("void QmDaemon::shutdown()");
  }
}

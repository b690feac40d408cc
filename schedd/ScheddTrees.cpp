// The job, step and reservation trees of QmDaemon: lookups, find-or-create, deletion,
// listings and the SIGHUP dumps.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

int qmdaemon_step_key_compare(void* key, void* elem);
int qmdaemon_job_key_compare(void* key, void* elem);

void QmDaemon::treeLockShared(const char* caller) {
  dprintfx(D_LOCKING, "%s: Attempting to get share of globalScheddTreeLock, value = %d\n", caller, 1);
  globalScheddTreeLock.pr();
  dprintfx(D_LOCKING, "%s: Got share of globalScheddTreeLock lock, value = %d\n", caller, 0);
}

void QmDaemon::treeLockExclusive(const char* caller) {
  dprintfx(D_LOCKING, "%s: Attempting to get globalScheddTreeLock, value = %d\n", caller, 1);
  globalScheddTreeLock.p();
  dprintfx(D_LOCKING, "%s: Got globalScheddTreeLock lock, value = %d\n", caller, 0);
}

void QmDaemon::treeUnlock(const char* caller) {
  dprintfx(D_LOCKING, "%s: Releasing globalScheddTreeLock, value = %d\n", caller, 0);
  globalScheddTreeLock.v();
}

ScheddStep* QmDaemon::findStep(const string& id, const char* caller) {
  treeLockShared(caller);
  ScheddStep* s = doFindStep(id, caller);
  treeUnlock(caller);
  return s;
}

ScheddStep* QmDaemon::findStep(Step* step, const char* caller) {
  treeLockShared(caller);
  ScheddStep* s = doFindStep(step, caller);
  treeUnlock(caller);
  return s;
}

ScheddStep* QmDaemon::doFindStep(const string& id, const char* caller) {
  BT_Path::Path path;
  string key = id;
  auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(path, &key, qmdaemon_step_key_compare));
  if (s != nullptr) s->get_stepRef(caller);
  return s;
}

ScheddStep* QmDaemon::doFindStep(Step* step, const char* caller) {
  return step != nullptr ? doFindStep(step->id(), caller) : nullptr;
}

ScheddStep* QmDaemon::getStep(Step* step, const char* caller) {
  treeLockExclusive(caller);
  ScheddStep* s = doGetStep(step, caller);
  treeUnlock(caller);
  return s;
}

ScheddStep* QmDaemon::doGetStep(Step* step, const char*) {
  if (step == nullptr) return nullptr;
  string key = step->id();
  BT_Path::Path path;
  auto* s = static_cast<ScheddStep*>(stepPath_.locate_value(path, &key, qmdaemon_step_key_compare));
  if (s != nullptr) return s;
  s = new ScheddStep(step);
  stepPath_.insert_element(path, s);
  // The job reference the lookup takes becomes the step record's.
  if (step->job() != nullptr) s->scheddJob = doFindJob(step->job()->id());
  s->get_stepRef("virtual ScheddStep* QmDaemon::doGetStep(Step*, const char*)");
  return s;
}

ScheddJob* QmDaemon::findJob(const string& id) {
  treeLockExclusive("QmDaemon::findJob");
  ScheddJob* j = doFindJob(id);
  treeUnlock("QmDaemon::findJob");
  return j;
}

ScheddJob* QmDaemon::doFindJob(const string& id) {
  BT_Path::Path path;
  string key = id;
  auto* j = static_cast<ScheddJob*>(jobPath_.locate_value(path, &key, qmdaemon_job_key_compare));
  if (j != nullptr) {
    int n = j->get_ref(__PRETTY_FUNCTION__);
    if (j->job->scheddHost().length())
      dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", __PRETTY_FUNCTION__, id.c_str(), n);
  }
  return j;
}

ScheddJob* QmDaemon::getJob(QmJob* job) {
  treeLockExclusive("QmDaemon::getJob");
  ScheddJob* j = doGetJob(job);
  treeUnlock("QmDaemon::getJob");
  return j;
}

ScheddJob* QmDaemon::doGetJob(QmJob* job) {
  if (job == nullptr) return nullptr;
  string key = job->id();
  BT_Path::Path path;
  auto* j = static_cast<ScheddJob*>(jobPath_.locate_value(path, &key, qmdaemon_job_key_compare));
  if (j != nullptr) return j;
  j = new ScheddJob(job);
  jobPath_.insert_element(path, j);
  int n = j->get_ref("virtual ScheddJob* QmDaemon::doGetJob(QmJob*)");
  if (job->scheddHost().length())
    dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n",
             "virtual ScheddJob* QmDaemon::doGetJob(QmJob*)", key.c_str(), n);
  return j;
}

QmJob* QmDaemon::fetchJob(string& id) {
  ScheddJob* j = findJob(id);
  if (j == nullptr) {
    displayScheddJobTree("fetchJob");
    return nullptr;
  }
  QmJob* job = j->job;
  int n = j->rel_ref("Job* QmDaemon::fetchJob(string&)");
  ScheddJob::traceRelease("Job* QmDaemon::fetchJob(string&)", id, n);
  return job;
}

void QmDaemon::deleteJob(Job* job) {
  if (job == nullptr) return;
  string id = job->id();
  ScheddJob* j = findJob(id);
  if (j != nullptr) {
    if (j->heartbeat != nullptr) {
      j->heartbeat->update_interval(0);
      j->heartbeat->wait_till_inactive();
    }
    int n = j->rel_ref("void QmDaemon::deleteJob(Job*)");
    ScheddJob::traceRelease("void QmDaemon::deleteJob(Job*)", id, n);
  }
  treeLockExclusive("QmDaemon::deleteJob");
  doDeleteJob(job);
  treeUnlock("QmDaemon::deleteJob");
}

void QmDaemon::doDeleteJob(Job* job) {
  string key = job->id();
  BT_Path::Path path;
  auto* j = static_cast<ScheddJob*>(jobPath_.locate_value(path, &key, qmdaemon_job_key_compare));
  if (j == nullptr) {
    // Never filed: the caller's job, whose reference ends here.
    job->rel_ref("virtual void QmDaemon::doDeleteJob(Job*)");
    return;
  }
  StepList& steps = job->stepList();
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
  int n = j->rel_ref("virtual void QmDaemon::doDeleteJob(Job*)");
  ScheddJob::traceRelease("virtual void QmDaemon::doDeleteJob(Job*)", key, n);
}

void QmDaemon::displayScheddJobTree(const char* caller) {
  treeLockShared(caller);
  if (jobTree_.count() > 0) {
    dprintfx(D_JOB, "%s: Display ScheddJobTree: \n", caller);
    BT_Path::Path path;
    for (void* e = jobPath_.locate_first(path); e != nullptr; e = jobPath_.locate_next(path))
      dprintfx(D_JOB, "Job id: %s \n", static_cast<ScheddJob*>(e)->job->id().c_str());
  }
  treeUnlock(caller);
}

std::vector<ScheddStep*> QmDaemon::referencedSteps(const char* label) {
  std::vector<ScheddStep*> steps;
  treeLockShared(label);
  BT_Path::Path path;
  for (void* e = stepPath_.locate_first(path); e != nullptr; e = stepPath_.locate_next(path)) {
    auto* s = static_cast<ScheddStep*>(e);
    s->get_stepRef(label);
    steps.push_back(s);
  }
  treeUnlock(label);
  return steps;
}

void QmDaemon::displayScheddStepTree(const char* caller) {
  if (!dprintf_flag_is_set(D_JOB)) return;
  // A step's state is read under its own lock, which comes before the tree lock in lock
  // order: the steps are collected under the tree lock and shown after it is released.
  std::vector<ScheddStep*> steps = referencedSteps(caller);
  if (!steps.empty()) dprintfx(D_JOB, "%s: Display ScheddStepTree: \n", caller);
  for (ScheddStep* s : steps) {
    s->Lock(caller);
    dprintfx(D_JOB, "Step id: %s, State: %s \n", s->stepId.c_str(), s->step->stateName());
    s->UnLock(caller);
    s->rel_stepRef(caller);
  }
}

int QmDaemon::jobCount() {
  treeLockShared("QmDaemon::jobCount");
  int n = jobTree_.count();
  treeUnlock("QmDaemon::jobCount");
  return n;
}

int QmDaemon::stepCount() {
  treeLockShared("QmDaemon::stepCount");
  int n = stepTree_.count();
  treeUnlock("QmDaemon::stepCount");
  return n;
}

int QmDaemon::reservationCount() {
  globalScheddReservationTreeLock.pr();
  int n = reservationTree_.count();
  globalScheddReservationTreeLock.v();
  return n;
}

Reservation* QmDaemon::findReservation(const string& id) {
  Reservation* found = nullptr;
  globalScheddReservationTreeLock.pr();
  BT_Path::Path path;
  for (void* e = reservationPath_.locate_first(path); e != nullptr; e = reservationPath_.locate_next(path)) {
    auto* r = static_cast<Reservation*>(e);
    if (r->id() == id) {
      found = r;
      found->get_ref("QmDaemon::findReservation");
      break;
    }
  }
  globalScheddReservationTreeLock.v();
  return found;
}

namespace {

// Makes path afresh for the dump: the old file goes, the new one is created exclusively
// without following a symlink, readable by its owner only. -1 (logged) when that fails.
int openDumpFile(const char* path) {
  if (unlink(path) != 0 && errno != ENOENT) {
    dprintfx(D_ALWAYS, "%s: cannot remove the old dump %s: %s; dump skipped\n", scheddName, path, strerror(errno));
    return -1;
  }
  int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    dprintfx(D_ALWAYS, "%s: cannot create the dump %s: %s; dump skipped\n", scheddName, path, strerror(errno));
  return fd;
}

void writeAll(int fd, const string& text) {
  const char* p = text.c_str();
  size_t left = static_cast<size_t>(text.length());
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n <= 0) return;  // a dump that cannot be written is only incomplete
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void QmDaemon::print_Step(const char* path) {
  if (!param_has_value_ic("print_btree_info_schedd", "true")) return;
  treeLockShared("QmDaemon::print_Step");
  if (stepTree_.count() > 0) {
    int fd = openDumpFile(path);
    if (fd >= 0) {
      BT_Path::Path p;
      for (void* e = stepPath_.locate_first(p); e != nullptr; e = stepPath_.locate_next(p))
        writeAll(fd, static_cast<ScheddStep*>(e)->step->printMe() + "\n");
      close(fd);
    }
  }
  treeUnlock("QmDaemon::print_Step");
}

void QmDaemon::print_Reservation(const char* path) {
  if (!param_has_value_ic("print_btree_info_schedd", "true")) return;
  dprintfx(D_LOCKING, "RES: %s: Attempting to get share of globalScheddReservationTreeLock, value = %d\n",
           "QmDaemon::print_Reservation", 1);
  globalScheddReservationTreeLock.pr();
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
  dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", "QmDaemon::print_Reservation",
           0);
  globalScheddReservationTreeLock.v();
}

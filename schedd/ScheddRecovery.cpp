// QmDaemon's step counting and requeueing, and the recovery of reservations and jobs from
// their queue files at start-up.
#include <glob.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "qvapi/base/timetext.h"
#include "qvapi/files/FairShareQueue.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShareData.h"
#include "qvapi/model/FairShareHashtable.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/process/LocalMailer.h"
#include "qvapi/thread/Thread.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

namespace {

// States with a counter of their own.
bool counted(int state) {
  switch (state) {
    case 0:
    case 1:
    case 2:
    case 3:
    case 6:
    case 8:
    case 10:
    case 13:
    case 15:
    case 20:
    case 21:
    case 22: return true;
    default: return false;
  }
}

// States in which a held step counts as held.
bool holdCounts(int state) { return state == 0 || state == 1 || state == 2 || state == 3 || state == 6 || state == 15; }

bool isHeld(Step* s) {
  int h = s->stepVars().hold;
  return h == StepVars::USER_HOLD || h == StepVars::SYSTEM_HOLD;
}

}  // namespace

int QmDaemon::stateCount(int state) {
  if (state < 0 || state > 22 || !counted(state)) return -1;
  SharedHold hold(count_lock);
  return counts_[state];
}

int QmDaemon::heldCount() {
  SharedHold hold(count_lock);
  return held_;
}

void QmDaemon::setStepCounts(ScheddStep* s) {
  int state = s->step->state();
  dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", __PRETTY_FUNCTION__, 1);
  count_lock.p();
  dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  if (counted(state)) counts_[state]++;
  s->heldCounted = holdCounts(state) && isHeld(s->step);
  if (s->heldCounted) held_++;
  dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  count_lock.v();
}

void QmDaemon::dequeueStep(ScheddStep* s) {
  int state = s->step->state();
  dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", __PRETTY_FUNCTION__, 1);
  count_lock.p();
  dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  if (counted(state)) counts_[state]--;
  // Exit takes off only what entry added for this step.
  if (s->heldCounted) held_--;
  s->heldCounted = false;
  dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", __PRETTY_FUNCTION__, 0);
  count_lock.v();
}

void QmDaemon::enqueueStep(ScheddStep* s) {
  setStepCounts(s);
  Step* st = s->step;
  switch (st->state()) {
    case STATE_IDLE:
    case STATE_UNEXPANDED: {
      st->startTime = 0;
      st->removeDispatchData();
      s->dropStatusCache();
      int n = s->activeTransactionCount();
      if (n > 0) {
        dprintfx(D_SCHEDD, "enqueueStep: Step %s being moved to IDLE state, purging %d transactions.\n",
                 s->stepId.c_str(), n);
        s->stepFlags |= ScheddStep::PURGING;
        s->purgeTransActions();
        s->stepFlags &= ~ScheddStep::PURGING;
      }
      break;
    }
    case STATE_REJECT_PENDING: s->reject_count++; break;
    case STATE_COMPLETED:
    case STATE_REMOVED:
    case STATE_NOTRUN: {
      ScheddJob* j = s->scheddJob;
      if (j == nullptr || (s->stepFlags & ScheddStep::FILED_AT_RECOVERY)) break;
      if (j->job->type == Job::INTERACTIVE && !j->completing) break;
      countTerminatedStep(s);
      break;
    }
    default: break;
  }
}

void QmDaemon::requeueStep(ScheddStep* s, int newState) {
  dequeueStep(s);
  Step* st = s->step;
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->stepId.c_str(),
           step_state::name(st->previousState()), st->stateName(), step_state::name(newState));
  st->setState(newState);  // the current state becomes the previous one
  enqueueStep(s);
}

void QmDaemon::countTerminatedStep(ScheddStep* s) {
  ScheddJob* j = s->scheddJob;
  if (j == nullptr || (s->stepFlags & ScheddStep::COUNTED_FOR_JOB)) return;
  s->stepFlags |= ScheddStep::COUNTED_FOR_JOB;
  // Counted and compared as one step under count_lock: steps of one job end on several
  // threads, and exactly one of them may start the job's end.
  bool last = false;
  {
    ExclusiveHold hold(count_lock);
    last = ++j->terminatedStepCount == j->stepCount;
  }
  if (last) startStepsTerminatedThread(j);
}

void QmDaemon::requeueStepFlags(ScheddStep* s, int flags) {
  dequeueStep(s);
  s->step->flags = flags;
  enqueueStep(s);
}

// ---- recovery -----------------------------------------------------------------------------------

void QmDaemon::readReservationQueue() {
  ExclusiveHold hold(trees_.reservationLock());
  dprintfx(D_RESERVATION, "RES: Calling QmDaemon::readReservationQueue\n");
  // Collected (each with a reference of the scan's) and filed after the scan, under the
  // reservation lock held here.
  std::vector<Reservation*> read;
  if (reservationQueue_ != nullptr)
    reservationQueue_->scan([&read, fn = QV_FUNC_NAME](Context* c) {
      if (auto* r = dynamic_cast<Reservation*>(c)) {
        r->get_ref(fn);
        read.push_back(r);
      }
    });
  for (Reservation* r : read) {
    reservationFromSpool(r);
    r->rel_ref(QV_FUNC_NAME);
  }
  dprintfx(D_RESERVATION, "RES: %s: Reservation Queue scanned -- Data size = %d, File size = %d\n", __PRETTY_FUNCTION__,
           reservationQueue_ ? static_cast<int>(reservationQueue_->dataSize()) : 0,
           reservationQueue_ ? static_cast<int>(reservationQueue_->fileSize()) : 0);
}

void QmDaemon::reservationFromSpool(Reservation* r) {
  trees_.putReservation(r, QV_FUNC_NAME);
  dprintfx(D_RESERVATION | D_ALWAYS,
           "RES: QmDaemon::reservationFromSpool: Reservation %s has been added to "
           "globalScheddReservationTreePath(size=%d).\n",
           r->id().c_str(), trees_.reservationsFiled());
  string text;
  r->to_string(text);
  dprintfx(D_RESERVATION, "\n%s\n", text.c_str());
}

void QmDaemon::jobFromSpool(Job* job) {
  job->get_ref(QV_FUNC_NAME);
  startupJobs_.push_back(job);
  startupKeys_.push_back(JobQueue::queueKeyOf(job));
}

namespace {

// The first of the job's initial executables that is not in the spool, or "" when all are
// there (or the job brings none: an interactive job).
string missingExecutable(const QmDaemon& d, Job* job) {
  if (job->type == Job::INTERACTIVE) return "";
  const int key = JobQueue::queueKeyOf(job);
  for (int i = 0; i < static_cast<int>(job->executables.size()); i++) {
    string path = d.spoolFile("%s/job%06d.ickpt.%d", key, i);
    if (access(path.c_str(), F_OK) != 0) return path;
  }
  return "";
}

// A job stored before its files had all arrived (a schedd of an earlier version stored the
// job first) and cut off there: it lacks an executable, and no step has ever been dispatched
// or has ended. Such a job was never acknowledged to its submitter. A job whose end was cut
// short after its spool was cleared has ended steps, and is ended again instead.
bool incompleteArrival(const QmDaemon& d, Job* job, string* missing) {
  *missing = missingExecutable(d, job);
  if (missing->length() == 0) return false;
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* st = steps.step(i);
    if (st->dispatchCount > 0 || st->dispatchTime != 0) return false;
    int state = st->state();
    if (state == STATE_COMPLETED || state == STATE_REMOVED || state == STATE_NOTRUN) return false;
  }
  return true;
}

}  // namespace

void QmDaemon::readJobQueue() {
  for (Job* j : startupJobs_) j->rel_ref(QV_FUNC_NAME);
  startupJobs_.clear();
  startupKeys_.clear();
  if (jobQueue_ != nullptr) jobQueue_->scan([this](Job* j) { jobFromSpool(j); });
  // Arrivals that did not complete are dropped before the spool is swept, so the sweep takes
  // their files too.
  for (size_t i = 0; i < startupJobs_.size();) {
    Job* j = startupJobs_[i];
    string missing;
    if (!incompleteArrival(*this, j, &missing)) {
      i++;
      continue;
    }
    dprintfx(D_ALWAYS, "%s: The arrival of job %s did not complete (%s is missing); the job is dropped.\n",
             __PRETTY_FUNCTION__, j->id().c_str(), missing.c_str());
    if (jobQueue_->terminate(j) < 0) {
      // Kept out of the trees all the same; the next start tries the removal again.
      dprintfx(D_ALWAYS, "%s: Cannot remove job %s from the JobQueue.\n", __PRETTY_FUNCTION__, j->id().c_str());
    }
    j->rel_ref(QV_FUNC_NAME);
    startupJobs_.erase(startupJobs_.begin() + static_cast<long>(i));
    startupKeys_.erase(startupKeys_.begin() + static_cast<long>(i));
  }
  if (removeJobFilesFromSpool() != 0)
    dprintfx(D_FULLDEBUG, "%s: Error during recovery processing of jcf and executable files.\n", __PRETTY_FUNCTION__);
  std::vector<Job*> jobs;
  jobs.swap(startupJobs_);
  for (Job* j : jobs) {
    doScanQueueJob(j);
    j->rel_ref(QV_FUNC_NAME);
  }
  if (jobQueue_ != nullptr && dprintf_flag_is_set(D_FULLDEBUG))
    dprintfx(D_FULLDEBUG, "%s: Job Queue scanned -- Data size = %d, File size = %d\n", __PRETTY_FUNCTION__,
             static_cast<int>(jobQueue_->dataSize()), static_cast<int>(jobQueue_->fileSize()));
  requeueAllSteps();
}

namespace {

// The status thread of the recovery: its step reference and machine reference are released
// here.
void runStartJobStatus(void* step, void* machine) {
  auto* m = static_cast<Machine*>(machine);
  QmDaemon* d = QmDaemon::theQmDaemon;
  d->startJobStatusCommand(static_cast<ScheddStep*>(step), m);
  if (m != nullptr) m->rel_ref("doScanQueueJob");
  d->workThreads().leave();
}

}  // namespace

void QmDaemon::doScanQueueJob(Job* job) {
  insertJob(job, 1);
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* st = steps.step(i);
    if (st->dispatchTime != 0) {
      char when[QV_TIME_TEXT_MAX];
      NLS_Time_r(when, static_cast<time_t>(st->dispatchTime));
      dprintfx(D_SCHEDD, "doScanQueue: Step %s was dispatched at %s.\n", st->id().c_str(), when);
    }
    ScheddStep* s = findStep(st->id(), QV_FUNC);
    if (s == nullptr) continue;
    s->Lock("doScanQueueStep");
    // Statuses stored but not applied before the restart are applied now, each on a thread
    // of its own that waits for this lock.
    for (int k = 0; k < st->machineStatusList.count(); k++) {
      Status* ms = st->machineStatusList.at(k);
      if (ms == nullptr || !ms->pendingStore()) continue;
      if (!workThreads().enter()) {
        dprintfx(D_ALWAYS, "doScanQueueJob: The schedd is shutting down; the status of step %s is not applied now.\n",
                 s->stepId.c_str());
        continue;
      }
      Machine* m = Machine::get_machine(ms->machine().c_str());
      s->get_stepRef("startJobStatusCommand");
      int rc = Thread::start(ThreadAttrs(), &runStartJobStatus, s, m, 0, "startJobStatusCommand");
      if (rc < 0) {
        workThreads().leave();
        dprintfx(D_ALWAYS, "doScanQueueJob: Cannot start thread to update status for step %s.  rc = %d\n",
                 s->stepId.c_str(), rc);
        if (m != nullptr) m->rel_ref("doScanQueueJob");
        s->rel_stepRef("startJobStatusCommand");
      } else {
        dprintfx(D_SCHEDD, "doScanQueueJob: Thread TI-%d successfully started to perform jobStatusCommand.\n", rc);
      }
    }
    dprintfx(D_ALWAYS, "doScanQueueJob: Step %s is marked %s.\n", s->stepId.c_str(), s->step->stateName());
    int state = s->step->state();
    if ((state >= 1 && state <= 7) || (state >= 20 && state <= 22)) {
      verifyJobStatus(s);
    } else if ((state == STATE_COMPLETED || state == STATE_REMOVED) && s->machineCount() > 0) {
      for (int k = 0; k < st->machineStatusList.count(); k++) {
        Status* ms = st->machineStatusList.at(k);
        Machine* m = ms != nullptr ? Machine::get_machine(ms->machine().c_str()) : nullptr;
        if (m == nullptr) continue;
        queueStartd(m, new RmStartdFilesOutboundTransaction(s));
        m->rel_ref("doScanQueueJob");
      }
    }
    s->UnLock("doScanQueueStep");
    s->rel_stepRef(QV_FUNC);
  }
}

void QmDaemon::requeueAllSteps() {
  for (ScheddStep* s : referencedSteps(QV_FUNC)) {
    s->Lock(QV_FUNC);
    s->stepFlags &= ~ScheddStep::FILED_AT_RECOVERY;
    // Requeued in its own state: counted once, previous state = current state.
    requeueStep(s, s->step->state());
    s->UnLock(QV_FUNC);
    s->rel_stepRef(QV_FUNC);
  }
}

namespace {

// Whether rest (what follows "job<digits>" in a spool name) is that of a file being received:
// ".ickpt.<i>", ".ckpt.<i>" or ".jcf" followed by ".tmp" or by a dot and six characters.
bool spoolTemporary(const char* rest) {
  const char* p = rest;
  if (strncmp(p, ".ickpt.", 7) == 0 || strncmp(p, ".ckpt.", 6) == 0) {
    p += p[1] == 'i' ? 7 : 6;
    if (*p < '0' || *p > '9') return false;
    while (*p >= '0' && *p <= '9') p++;
  } else if (strncmp(p, ".jcf", 4) == 0) {
    p += 4;
  } else {
    return false;
  }
  if (*p == '\0') return false;  // a final name
  return strcmp(p, ".tmp") == 0 || (p[0] == '.' && strlen(p) == 7);
}

}  // namespace

int QmDaemon::removeJobFilesFromSpool() {
  const char* fn = "int QmDaemon::removeJobFilesFromSpool()";
  string pattern = spool() + "/job*";
  glob_t g;
  memset(&g, 0, sizeof g);
  int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
  if (rc == GLOB_NOMATCH) {
    dprintfx(D_FULLDEBUG, "%s: No job files were found in the %s directory.\n", fn, spool().c_str());
    globfree(&g);
    return 0;
  }
  if (rc != 0) {
    dprintfx(D_ALWAYS, "%s: glob system call failed. glob_rc=%d\n", fn, rc);
    globfree(&g);
    return -1;
  }
  for (size_t i = 0; i < g.gl_pathc; i++) {
    const char* path = g.gl_pathv[i];
    const char* slash = strrchr(path, '/');
    const char* name = slash != nullptr ? slash + 1 : path;
    if (strcmp(name, "job_queue.dir") == 0 || strcmp(name, "job_queue.pag") == 0) continue;
    dprintfx(D_FULLDEBUG, "%s: Processing file %s \n", fn, path);
    // Only "job<digits>" followed by the end or a dot names a job's file; anything else (a
    // file of the queue store, a temporary file) is left alone.
    const char* p = name + 3;
    if (strncmp(name, "job", 3) != 0 || *p < '0' || *p > '9') continue;
    long number = 0;
    while (*p >= '0' && *p <= '9' && number < 1000000000L) number = number * 10 + (*p++ - '0');
    if (*p != '\0' && *p != '.') continue;
    // A file still being received when the schedd stopped (a ".tmp" name, or the receiver's
    // private name: a final name and six more characters) is never finished now.
    if (spoolTemporary(p)) {
      dprintfx(D_ALWAYS, "%s: Found a job file that was not received whole, removing file %s.\n", fn, path);
      unlink(path);
      continue;
    }
    // The number names the job's spool files: it is the job's queue key, not its number.
    if (std::find(startupKeys_.begin(), startupKeys_.end(), static_cast<int>(number)) != startupKeys_.end()) continue;
    dprintfx(D_ALWAYS, "%s: Found job file that isn't owned by a current job, removing file %s.\n", fn, path);
    unlink(path);
  }
  globfree(&g);
  return 0;
}

void QmDaemon::loadFairShareTable() {
  dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %p, &fairShareQueue = %p\n", static_cast<void*>(fairShareQueue_),
           static_cast<void*>(&fairShareQueue_));
  if (fairShareQueue_ == nullptr) return;
  // A reset or restore empties the stored copy with the table.
  fairShareTable_->setStore([this] {
    if (fairShareQueue_ != nullptr && fairShareQueue_->clear() < 0)
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: the fair-share queue could not be cleared.\n");
  });
  fairShareTable_->writeLock(QV_FUNC_NAME);
  fairShareQueue_->scan([this](const char* key, Context* entry) {
    if (auto* d = dynamic_cast<FairShareData*>(entry)) fairShareTable_->do_insert(key, d, "QmDaemon::config");
  });
  fairShareTable_->unlock(QV_FUNC_NAME);
}

// The schedd's mail entries (sendRemoteMail, sendLocalMailAdmin) are in ScheddRemoteMail.cpp.

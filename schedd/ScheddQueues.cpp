// QmDaemon's queue files and spool: creating the three queues, filing a job and its steps,
// ending a job, clearing its spool files, and the two whole-job actions taken when a job's
// delegated credentials are missing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "qvapi/base/QvError.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/files/FairShareQueue.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/LocalMailer.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddHistory.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"

namespace {

// Opens one queue file with the library's opener; null, or the error to explain.
template <class Q>
QvError* openQueue(const string& path, Q*& out, const char* text, const char* fn) {
  QvError* cause = nullptr;
  std::unique_ptr<Q> q = Q::open(path.c_str(), &cause);
  if (!q) return new QvError(-1, 1, cause, text, fn);
  out = q.release();
  return nullptr;
}

}  // namespace

QvError* QmDaemon::createJobQueue() {
  jobQueuePath_ = spool() + "/job_queue";
  // Before the queue is read: a file a crash left half received goes first. Without the
  // shards, arrivals write their files in place, as they always did.
  string stageWhy;
  if (spoolStage_.prepare(spool(), &stageWhy) != 0)
    dprintfx(D_ALWAYS, "%s: %s; arriving files are written in the spool directory itself.\n", __PRETTY_FUNCTION__,
             stageWhy.c_str());
  QvError* e = openQueue(jobQueuePath_, jobQueue_, "%s: Cannot create job queue.", __PRETTY_FUNCTION__);
  if (e == nullptr) jobQueueTimer_.setQueue(jobQueue_);
  return e;
}

QvError* QmDaemon::createReservationQueue() {
  reservationQueuePath_ = spool() + "/reservation_queue";
  return openQueue(reservationQueuePath_, reservationQueue_, "%s: Cannot create reservation queue.",
                   __PRETTY_FUNCTION__);
}

QvError* QmDaemon::createFairShareQueue() {
  fairShareQueuePath_ = spool() + "/fair_share_queue";
  return openQueue(fairShareQueuePath_, fairShareQueue_, "%s: Cannot create Fair Share queue.", __PRETTY_FUNCTION__);
}

string QmDaemon::spoolFile(const char* pattern, int key, int index) const {
  string s;
  if (index < 0)
    s.sprintf(pattern, spool().c_str(), key);
  else
    s.sprintf(pattern, spool().c_str(), key, index);
  return s;
}

std::vector<string> QmDaemon::administrators() {
  QvCluster* c = QvConfig::this_cluster;
  return c != nullptr ? c->admin_list() : std::vector<string>();
}

// ---- filing -----------------------------------------------------------------------------------

int QmDaemon::insertJob(Job* job, int recovery) {
  auto* qj = dynamic_cast<QmJob*>(job);
  if (qj == nullptr) return 1;
  string id = qj->id();
  treeLockExclusive(QV_FUNC_NAME);
  ScheddJob* dup = doFindJob(id);
  if (dup != nullptr) {
    dprintfx(D_ALWAYS, "insertJob: ATTENTION Job %s is a duplicate.\n", id.c_str());
    int n = dup->rel_ref(QV_FUNC);
    ScheddJob::traceRelease(QV_FUNC, id, n);
    treeUnlock(QV_FUNC_NAME);
    return 1;
  }
  doGetJob(qj);
  treeUnlock(QV_FUNC_NAME);

  StepList& steps = qj->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* s = steps.step(i);
    ScheddStep* rec = insertStep(s, recovery);
    if (rec != nullptr) continue;
    dprintfx(D_ALWAYS, "insertJob: Cannot insert Step %s into ScheddStep tree.\n", s->id().c_str());
    dprintfx(D_ALWAYS, "insertJob: ATTENTION Unable to recover from this error. Aborting.\n");
    // Take back what was filed: the steps before this one and the job record. The steps
    // are uncounted first so the counters stay those of the filed steps.
    for (int k = 0; k < i; k++) {
      ScheddStep* done = findStep(steps.step(k), QV_FUNC);
      if (done == nullptr) continue;
      done->Lock(QV_FUNC);
      dequeueStep(done);
      done->UnLock(QV_FUNC);
      done->rel_stepRef(QV_FUNC);
    }
    // The job record holds its own reference on the job; the caller's stays the caller's.
    treeLockExclusive(QV_FUNC_NAME);
    doDeleteJob(qj);
    treeUnlock(QV_FUNC_NAME);
    return 2;
  }
  return 0;
}

ScheddStep* QmDaemon::insertStep(Step* step, int recovery) {
  ScheddStep* dup = findStep(step, QV_FUNC);
  if (dup != nullptr) {
    dprintfx(D_ALWAYS, "insertStep: ATTENTION Step %s is a duplicate.\n", dup->stepId.c_str());
    dup->rel_stepRef(QV_FUNC);
    return nullptr;
  }
  ScheddStep* s = getStep(step, QV_FUNC);
  if (recovery) s->stepFlags |= ScheddStep::FILED_AT_RECOVERY;
  s->Lock(QV_FUNC);
  enqueueStep(s);
  syncNewStep(s);
  s->UnLock(QV_FUNC);
  dprintfx(D_FULLDEBUG, "insertStep: Step %s reference count incremented to %d.\n", s->stepId.c_str(),
           s->display_ref());
  return s;
}

int QmDaemon::refileSteps(Job* job, const std::vector<string>& previousStepIds) {
  if (job == nullptr) return 0;
  StepList& steps = job->stepList();
  auto currentStep = [&steps](const string& id) -> Step* {
    for (int i = 0; i < steps.size(); i++)
      if (steps.step(i) != nullptr && steps.step(i)->id() == id) return steps.step(i);
    return nullptr;
  };
  int changed = 0;
  for (const string& id : previousStepIds) {
    Step* now = currentStep(id);
    ScheddTrees& t = trees();
    t.lockExclusive(QV_FUNC_NAME);
    ScheddStep* old = t.doFindStep(id, QV_FUNC);
    const bool stale = old != nullptr && old->step != now;
    if (old != nullptr) old->rel_stepRef(QV_FUNC);
    // The tree's reference is this function's from here.
    ScheddStep* taken = stale ? t.doTakeStep(id) : nullptr;
    t.unlock(QV_FUNC_NAME);
    if (taken == nullptr) continue;
    changed++;
    // The step lock comes before the tree lock: the record leaves the counts after the tree.
    taken->Lock(QV_FUNC);
    dequeueStep(taken);
    taken->UnLock(QV_FUNC);
    taken->leaveMachines();
    dprintfx(D_SCHEDD, "refileSteps: Step %s of job %s is filed again with the job's new step.\n", id.c_str(),
             job->id().c_str());
    taken->rel_stepRef(QV_FUNC);
    if (now != nullptr && insertStep(now, 0) == nullptr)
      dprintfx(D_ALWAYS, "refileSteps: Cannot insert Step %s into ScheddStep tree.\n", id.c_str());
  }
  return changed;
}

void QmDaemon::syncNewStep(ScheddStep* s) {
  int state = s->step->state();
  if (state != STATE_REJECT_PENDING && state != STATE_REMOVE_PENDING && state != STATE_VACATE_PENDING) return;
  for (int i = 0; i < s->machineCount(); i++) {
    Status* st = s->statusOf(i);
    if (st == nullptr) continue;
    if (st->state() == 6 || st->state() == 7) s->requeueStep(i, 4);
  }
}

// ---- ending a job -------------------------------------------------------------------------------

int QmDaemon::terminateJob(Job* job, int history) {
  string id = job->id();
  dprintfx(D_SCHEDD, "TERMINATE_JOB: Job %s is terminating.\n", id.c_str());
  // The record and the removal go through the end writes: kept while they cannot be made,
  // and the removal never before the record.
  if (history) {
    job->get_ref(__PRETTY_FUNCTION__);
    keepJobHistory(job);
  }
  int rc = 0;
  if (jobQueue_ != nullptr) {
    int64_t data = jobQueue_->dataSize(), file = jobQueue_->fileSize();
    keepJobRemoval(job);
    if (dprintf_flag_is_set(D_FULLDEBUG))
      dprintfx(D_FULLDEBUG,
               "%s: Job %s[%s] removed from Job Queue -- Removed data size = %d(%d), File size decreased by %d(%d)\n",
               __PRETTY_FUNCTION__, id.c_str(), job->name.c_str(), static_cast<int>(data - jobQueue_->dataSize()),
               static_cast<int>(jobQueue_->dataSize()), static_cast<int>(file - jobQueue_->fileSize()),
               static_cast<int>(jobQueue_->fileSize()));
  }
  deleteJob(job);
  return rc;
}

void QmDaemon::clearSpoolDirectory(Job* job) {
  const int key = JobQueue::queueKeyOf(job);
  StepList& steps = job->stepList();
  // Executable i belongs to step i while there is one; a job may bring more executables
  // than it has steps, and those go with the job.
  const int exes = std::max(steps.size(), static_cast<int>(job->executables.size()));
  for (int i = 0; i < exes; i++) {
    ScheddStep* s = nullptr;
    if (i < steps.size()) {
      s = findStep(steps.step(i), QV_FUNC);
      if (s == nullptr) continue;  // a step not in the tree keeps its files
    }
    struct stat sb;
    if (s != nullptr) {
      string ckpt = spoolFile("%s/job%06d.ckpt.%d", key, i);
      if (stat(ckpt.c_str(), &sb) == 0) {
        dprintfx(D_ALWAYS, "CLEAR_SPOOL: Step %s.%d removing checkpoint file %s.\n", job->id().c_str(), i,
                 ckpt.c_str());
        unlink(ckpt.c_str());
      }
    }
    string exe = spoolFile("%s/job%06d.ickpt.%d", key, i);
    if (stat(exe.c_str(), &sb) == 0) {
      dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Step %s.%d removing executable %s.\n", job->id().c_str(), i, exe.c_str());
      unlink(exe.c_str());
    }
    if (s != nullptr) s->rel_stepRef(QV_FUNC);
  }
  string jcf = spoolFile("%s/job%06d.jcf", key);
  struct stat sb;
  if (stat(jcf.c_str(), &sb) == 0) {
    dprintfx(D_FULLDEBUG, "CLEAR_SPOOL: Job %s removing user's JCF %s.\n", job->id().c_str(), jcf.c_str());
    unlink(jcf.c_str());
  }
  if (auto* qj = dynamic_cast<QmJob*>(job)) {
    string text;
    qj->deleteClusterFiles(text);
  }
}

void QmDaemon::putJobOnUserHold(Job* job) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_ALWAYS,
           "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
           fn, job->id().c_str(), job->name.c_str());
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* st = steps.step(i);
    // The step leaves the counters before its hold changes and comes back after it, so the
    // held figure follows the new hold.
    ScheddStep* s = findStep(st, fn);
    if (s != nullptr) dequeueStep(s);
    st->flags |= Step::USER_HOLD;
    st->stepVars().hold = StepVars::USER_HOLD;
    if (s != nullptr) {
      setStepCounts(s);
      s->rel_stepRef(fn);
    }
    if (jobQueue_ != nullptr) jobQueue_->update(st);
  }
  if (jobQueue_ == nullptr || jobQueue_->update(job) < 0)
    dprintfx(D_ALWAYS,
             "%s: Unable to update JobQueue with job %s[%s], for failure to obtain delegated DCE credentials.\n", fn,
             job->id().c_str(), job->name.c_str());
  string to;
  if (userHoldMails.fetch_add(1) == 0)
    for (const string& a : administrators()) to += a + " ";
  Credential* c = job->credential();
  if (c != nullptr) to += c->userName;
  LocalMailer mail;
  mail.initialize(to.c_str(), "", "");
  mail.append_line(
      "%s: Error occured obtaining delegated DCE credentials for job %s[%s]. Job will be placed on User Hold.\n",
      myName(), job->id().c_str(), job->name.c_str());
  mail.send();
}

void QmDaemon::dontRun(Job* job, const string& text) {
  const char* fn = __PRETTY_FUNCTION__;
  dprintfx(D_ALWAYS, "%s: %s\n", fn, text.c_str());
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) {
    Step* st = steps.step(i);
    ScheddStep* s = findStep(st, fn);
    // Uncounted before the direct change and counted after it, so the not-run and idle
    // figures stay right.
    if (s != nullptr) dequeueStep(s);
    st->message += text;
    st->startTime = 0;
    dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
    dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", st->id().c_str(),
             step_state::name(st->previousState()), st->stateName(), step_state::name(STATE_NOTRUN));
    st->setState(STATE_NOTRUN);
    st->completionCode = 1002;
    if (s != nullptr) {
      s->stepFlags |= ScheddStep::NOT_TO_RUN;
      setStepCounts(s);
    } else {
      // A job that never reached the tree: a record of its own carries the step's event.
      s = new ScheddStep(st);
      s->get_stepRef(fn);
    }
    // The process that submitted the job waits on its notification port for each step.
    tellAPI(s);
    s->rel_stepRef(fn);
  }
}

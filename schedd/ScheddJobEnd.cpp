// The end of a job whose steps have all terminated. It runs on a thread of its own so that
// the thread that filed the last step (a report handler, a timer) does not carry the spool
// clearing and the queue file removal.
#include <errno.h>

#include <algorithm>

#include "qvapi/base/Clock.h"
#include "qvapi/files/HistoryFile.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/element/DiscardElement.h"
#include "schedd/CopyOutputFiles.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddHistory.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

namespace {

// Whether an ended job's record would be written now.
bool historyWanted() {
  ScheddHistory& h = ScheddHistory::instance();
  return h.jobAccounting() && h.jobFile() != nullptr;
}

// The job as its history record carries it: a decoded copy of its history encoding, with one
// reference for the caller; null when the copy cannot be made.
Job* historyCopy(QmJob* job) {
  MemoryStream m;
  m.encode();
  {
    RouteWordScope scope(m, JobHistoryFile::kHistoryRoute);
    Element* e = job;
    if (!m.route(e)) return nullptr;
  }
  m.setDirection(QvStream::DECODE);
  RouteWordScope scope(m, JobHistoryFile::kHistoryRoute);
  ElementPtr decoded = Element::route_decode(m);
  Job* copy = element_cast<Job>(decoded).release();
  if (copy == nullptr) return nullptr;
  copy->get_ref(__func__);  // a decoded record comes without one
  return copy;
}

// When the job ended: the latest end of its steps, or now for a job none of whose steps has
// one (a job that ends as it arrives, before any step ran or was removed).
int64_t completionDateOf(Job* job) {
  int64_t latest = 0;
  StepList& steps = job->stepList();
  for (int i = 0; i < steps.size(); i++) latest = std::max(latest, steps.step(i)->completionTime);
  return latest > 0 ? latest : static_cast<int64_t>(qv_time());
}

void runStepsTerminated(void* daemon, void* job) {
  static_cast<QmDaemon*>(daemon)->stepsTerminatedThread(static_cast<ScheddJob*>(job));
}

}  // namespace

int QmDaemon::startStepsTerminatedThread(ScheddJob* j) {
  const char* fn = QV_FUNC;
  if (j == nullptr) return -1;
  const string id = j->job != nullptr ? j->job->id() : string();
  if (!workThreads().enter()) {
    dprintfx(D_ALWAYS, "%s: The schedd is shutting down; job %s is ended at its next start.\n", fn, id.c_str());
    return -1;
  }
  int n = j->get_ref(fn);
  dprintfx(D_LOCKING, "%s: Job %s, jobRef count incremented to %d.\n", fn, id.c_str(), n);
  int rc = Thread::start(ThreadAttrs(), &runStepsTerminated, this, j, 0, "stepsTerminatedThread");
  if (rc < 0) {
    workThreads().leave();
    dprintfx(D_ALWAYS, "%s: Cannot start thread to complete job termination for job %s, rc = %d\n", fn, id.c_str(), rc);
    ScheddJob::traceRelease(fn, id, j->rel_ref(fn));
    return rc;
  }
  dprintfx(D_SCHEDD, "%s: Thread TI-%d successfully started to complete job termination for job %s.\n", fn, rc,
           id.c_str());
  return rc;
}

void QmDaemon::stepsTerminatedThread(ScheddJob* j) {
  const char* fn = QV_FUNC;
  const string id = j->job != nullptr ? j->job->id() : string();
  stepsHaveTerminated(j);
  ScheddJob::traceRelease(fn, id, j->rel_ref(fn));
  workThreads().leave();
}

void QmDaemon::stepsHaveTerminated(ScheddJob* j) {
  const char* fn = QV_FUNC;
  j->Lock(fn);
  QmJob* job = j->job;
  if (job == nullptr || j->historyTaken) {
    j->UnLock(fn);
    return;
  }
  // The history record is written from a copy taken under the job's lock, with the lock
  // released: the write waits while a collector holds the history file (until it answers),
  // and the job's queries, which take the job's lock, must not wait with it.
  j->historyTaken = true;
  const bool wanted = historyWanted();
  Job* record = wanted ? historyCopy(job) : nullptr;
  j->UnLock(fn);
  if (record != nullptr) {
    dprintfx(D_FULLDEBUG, "%s: Writing the history record of job %s.\n", fn, record->id().c_str());
    keepJobHistory(record);
  }

  j->Lock(fn);
  job = j->job;
  if (job == nullptr) {
    j->UnLock(fn);
    return;
  }
  // Without a copy the record is written from the job itself, as the job leaves.
  const int history = wanted && record == nullptr ? 1 : 0;
  if (job->clusterOutputFiles.count() > 0 && !job->submittedHere()) {
    // The output files of a job from another cluster go back there (58), which then ends the
    // job here; the lock is not held meanwhile, as the transaction takes it on its own thread.
    j->UnLock(fn);
    if (returnOutputFiles(*this, j, history)) return;
    j->Lock(fn);
    job = j->job;
    if (job == nullptr) {
      j->UnLock(fn);
      return;
    }
  } else if (job->clusterOutputFiles.count() > 0) {
    string text;
    if (job->copyLocalClusterOutputFiles(text) != 0) dprintfx(D_ALWAYS, "%s: %s", fn, text.c_str());
  }
  clearSpoolDirectory(job);
  terminateJob(job, history);
  j->UnLock(fn);
}

// ---- the end writes -----------------------------------------------------------------------------

void QmDaemon::keepStepEnd(Step* st) {
  if (jobQueue_ == nullptr) return;
  ScheddEndWrites::Write w;
  w.kind = ScheddEndWrites::Write::STEP;
  w.what = st->id();
  w.step = st->number();
  if (!JobQueue::stepRecord(st, &w.key, &w.bytes)) {
    dprintfx(D_ALWAYS, "%s: The record of step %s cannot be made; it is not stored.\n", __PRETTY_FUNCTION__,
             st->id().c_str());
    return;
  }
  endWrites_.add(std::move(w), [this](const ScheddEndWrites::Write& x) { return makeEndWrite(x); });
}

void QmDaemon::keepJobHistory(Job* record) {
  // The summaries select and show jobs by this date; nothing else gives it to the job.
  if (record->completionDate == 0) record->completionDate = completionDateOf(record);
  ScheddEndWrites::Write w;
  w.kind = ScheddEndWrites::Write::HISTORY;
  w.what = record->id();
  w.record = record;
  endWrites_.add(std::move(w), [this](const ScheddEndWrites::Write& x) { return makeEndWrite(x); });
}

void QmDaemon::keepJobRemoval(Job* job) {
  if (jobQueue_ == nullptr) return;
  ScheddEndWrites::Write w;
  w.kind = ScheddEndWrites::Write::REMOVAL;
  w.what = job->id();
  w.key = JobQueue::queueKeyOf(job);
  endWrites_.add(std::move(w), [this](const ScheddEndWrites::Write& x) { return makeEndWrite(x); });
}

void QmDaemon::keepStartdFilesOrder(ScheddStep* s, const std::vector<string>& machines) {
  if (machines.empty()) return;
  const char* fn = QV_FUNC_NAME;
  s->get_stepRef(fn);
  std::shared_ptr<ScheddStep> held(s, [fn](ScheddStep* p) { p->rel_stepRef(fn); });
  ScheddEndWrites::Write w;
  w.kind = ScheddEndWrites::Write::ORDER;
  w.what = s->stepId;
  w.order = [this, held, machines, fn] {
    for (const string& n : machines) {
      Machine* m = Machine::get_machine(n.c_str());
      if (m == nullptr) continue;
      queueStartd(m, new RmStartdFilesOutboundTransaction(held.get()));
      m->rel_ref(fn);
    }
  };
  endWrites_.add(std::move(w), [this](const ScheddEndWrites::Write& x) { return makeEndWrite(x); });
}

void QmDaemon::retryEndWrites() {
  endWrites_.retry([this](const ScheddEndWrites::Write& x) { return makeEndWrite(x); });
}

int QmDaemon::makeEndWrite(const ScheddEndWrites::Write& w) {
  switch (w.kind) {
    case ScheddEndWrites::Write::STEP:
      if (jobQueue_ == nullptr || jobQueue_->putStep(w.key, w.step, w.bytes) == 0) return 0;
      return jobQueue_->lastErrno() != 0 ? jobQueue_->lastErrno() : EIO;
    case ScheddEndWrites::Write::HISTORY: {
      // Only a want of room keeps the record; any other failure turns job accounting off and
      // tells the administrators, as an append that fails always has.
      if (ScheddHistory::instance().appendJob(w.record, true) != -2) return 0;
      std::shared_ptr<JobHistoryFile> f = ScheddHistory::instance().jobFile();
      return f && f->lastErrno() != 0 ? f->lastErrno() : ENOSPC;
    }
    case ScheddEndWrites::Write::REMOVAL:
      if (jobQueue_ == nullptr || jobQueue_->clearJobQueueKey(w.key) >= 0) return 0;
      return jobQueue_->lastErrno() != 0 ? jobQueue_->lastErrno() : EIO;
    case ScheddEndWrites::Write::ORDER:
      if (w.order) w.order();
      return 0;
  }
  return 0;
}

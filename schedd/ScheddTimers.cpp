/*
 * Runs the periodic work of the schedd: daemon upkeep, compaction of the job queue file and the
 * heartbeat of interactive jobs. The queue and heartbeat actions set their own pace through
 * update_interval, one from the measured waste, the other from the number of beats so far. A
 * heartbeat that gets no answer passes a heap copy of the job's identifier to a new thread, which
 * completes the job. That thread is counted in the daemon's workThreads from before its start
 * until its last statement.
 */
#include "schedd/ScheddTimers.h"

#include <cstdint>

#include "qvapi/base/timetext.h"
#include "qvapi/files/KeyedQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/thread/Timer.h"
#include "qvapi/transaction/Destinations.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"

// ---- ContextTimer ---------------------------------------------------------------------------

void ContextTimer::IntervalAction() {
  QmDaemon* d = QmDaemon::theQmDaemon;
  if (d == nullptr) return;
  d->check_orphan();
  d->retryEndWrites();
  d->updateCentralManager();
}

// ---- JobQueueTimer --------------------------------------------------------------------------

int JobQueueTimer::clamp(int t) { return t < 10 ? 10 : (t > 90 ? 90 : t); }

JobQueueTimer::JobQueueTimer(int threshold, KeyedQueue* q) : threshold_(clamp(threshold)), queue_(q) {}

int JobQueueTimer::queueEfficiency() { return queue()->efficiency(); }
int64_t JobQueueTimer::queueFileSize() { return queue()->fileSize(); }
int JobQueueTimer::compressQueue() { return queue()->compress(); }

// With a threshold of 40, a file over 20000 bytes is compacted when its efficiency is below 60. If
// it was below 30, the interval also shrinks by a third, for example from 12 to 8 hours. With
// waste under 20 the interval grows by half, from 12 to 18 hours. In between it stays, as it does
// for a wasteful file too small to compact.
void JobQueueTimer::IntervalAction() {
  const char* fn = "virtual void JobQueueTimer::IntervalAction()";
  if (!hasQueue()) return;
  const int t = threshold();
  const int64_t p = interval();
  const int efficiency = queueEfficiency();
  const int64_t size = queueFileSize();
  const int waste = 100 - efficiency;

  if (waste > t && size > kMinCompactBytes) {
    dprintfx(D_ALWAYS, "%s: JobQueue efficiency, %d, is less than %d -- compression being performed\n", fn, efficiency,
             100 - t);
    if (compressQueue() != 0) dprintfx(D_ALWAYS, "%s: JobQueue compression failed; the old file stays in use\n", fn);
    dprintfx(D_ALWAYS, "%s: JobQueue reduced from %d bytes to %d\n", fn, static_cast<int>(size),
             static_cast<int>(queueFileSize()));
    // Judges by the efficiency measured before the compaction; a fresh reading would hide how
    // wasteful the queue had become.
    if (efficiency >= (100 - t) / 2) return;
    // Still far too wasteful: look again sooner, but never more often than hourly.
    int64_t next = p / 3 * 2;
    if (next < kMinIntervalMs) next = kMinIntervalMs;
    if (next == p) return;
    dprintfx(D_ALWAYS, "%s: JobQueue compression interval being reduced from %d to %d\n", fn, static_cast<int>(p),
             static_cast<int>(next));
    update_interval(next);
    return;
  }
  if (waste >= t / 2) return;
  // A tidy queue is looked at ever less often; the product would pass the int range.
  const int64_t next = p > 1431655763 ? kMaxIntervalMs : static_cast<int64_t>(0.5 * static_cast<double>(p) * 3);
  if (next == p) return;
  dprintfx(D_ALWAYS, "%s: JobQueue compression interval being increased from %d to %d\n", fn, static_cast<int>(p),
           static_cast<int>(next));
  update_interval(next);
}

// ---- HeartbeatTimer -------------------------------------------------------------------------

namespace {

string localTimeText(int64_t when) {
  char buf[QV_TIME_TEXT_MAX];
  return string(NLS_Time_r(buf, static_cast<time_t>(when)));
}

}  // namespace

HeartbeatTimer::HeartbeatTimer(ScheddJob* record) {
  if (record == nullptr) {
    dprintfx(D_ALWAYS, "heartbeatAPI: NULL ScheddJob received as input. Heartbeating will not take place.\n");
    return;
  }
  Job* job = record->job;
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain job from ScheddJob. Heartbeating will not take place.\n");
    return;
  }
  host_ = job->submitHost;
  Machine* m = Machine::find_machine(host_.c_str());
  // An unknown host ends in a log line, not an early return: the fields below are still filled,
  // and attempt looks the host up again. A machine that is found was wanted only for this check,
  // so its reference goes back at once.
  if (m == nullptr)
    dprintfx(D_ALWAYS, "heartbeatAPI: Unable to obtain machine for %s. Heartbeating will not take place for job %s.\n",
             host_.c_str(), job->id().c_str());
  else
    m->rel_ref(QV_FUNC_NAME);
  jobId_ = job->id();
  port_ = job->commandPort;
  submitTime_ = job->queueDate;
}

void HeartbeatTimer::IntervalAction() {
  if (interval() == 0) return;
  if (jobId_.length() == 0) {
    update_interval(kNoJobIntervalMs);
    return;
  }
  connectToAPI();
  // beats_ starts at 1, so the first action counts 2 and the slower pace at 15 comes with the 14th
  // action. Beats are counted whatever connectToAPI returned.
  const int beats = ++beats_;
  if (beats == 15) {
    dprintfx(D_SCHEDD, "HeartbeatTimer: Updating heartbeat interval to 2 minutes.\n");
    update_interval(120000);
  } else if (beats == 30) {
    dprintfx(D_SCHEDD, "HeartbeatTimer: Updating heartbeat interval to 5 minutes.\n");
    update_interval(300000);
  } else if (beats == 42) {
    dprintfx(D_SCHEDD, "HeartbeatTimer: Setting heartbeat interval to maximum of 10 minutes.\n");
    update_interval(600000);
  }
}

int HeartbeatTimer::attempt() {
  Machine* m = Machine::find_machine(host_.c_str());
  if (m == nullptr) return -1;
  // Connect by the record's name: the name the job carried may be a short form.
  const string name = m->name();
  // The name is copied before this release, because the machine may go away afterwards.
  m->rel_ref(QV_FUNC_NAME);
  // Folds other results into 0, so that a negative value can only mean an unknown host.
  return attemptConnection(name.c_str(), port_, "API", SOCKET_STREAM) == 1 ? 1 : 0;
}

int HeartbeatTimer::connectToAPI() {
  int64_t delayMs = 1000;
  for (int tries = 1;; tries++) {
    const int rc = attempt();
    if (rc == 1) return 1;
    if (rc < 0) {
      // An unknown host says nothing about the process: never complete the job for it.
      dprintfx(D_ALWAYS, "HEARTBEAT: Machine %s of job %s is not known; heartbeat skipped.\n", host_.c_str(),
               jobId_.c_str());
      return -1;
    }
    // Checked before the delay, so no time is spent waiting after the last failure. The full run
    // is: fail, 1 s, fail, 2 s, fail, at most 3 s of delay on the calling thread.
    if (tries == 3) break;
    dprintfx(D_ALWAYS, 28, 21, "%1$s: Delaying %2$d seconds and retrying ...\n", dprintf_command(),
             static_cast<int>(delayMs / 1000));
    Timer::delay(delayMs);
    delayMs *= 2;
  }
  dprintfx(D_ALWAYS, "HEARTBEAT: API Process not responding. Job %s submission time %s is being removed.\n",
           jobId_.c_str(), localTimeText(submitTime_).c_str());
  // The thread needs its own copy, since the completion deletes this timer and jobId_ with it.
  // Once the start succeeds the copy belongs to the thread; it is deleted here only when rc is
  // negative.
  auto* id = new string(jobId_);
  const int rc = startForceComplete(id, submitTime_);
  if (rc < 0) {
    dprintfx(D_ALWAYS, "HEARTBEAT: Cannot start thread to force completion of job %s.  rc = %d\n", jobId_.c_str(), rc);
    delete id;
  } else {
    dprintfx(D_SCHEDD, "HEARTBEAT: Thread TI-%d successfully started to force completion of job %s.\n", rc,
             jobId_.c_str());
  }
  return 0;
}

int HeartbeatTimer::startForceComplete(string* id, int64_t submitTime) {
  // The completion deletes the job's record and with it this timer: it must not run on the
  // timer's own thread, so "no thread made here" counts as a failure too.
  QmDaemon* d = QmDaemon::theQmDaemon;
  // Each successful enter needs one leave: the thread does it at its end, or the failure branch
  // below when no thread was made.
  if (d == nullptr || !d->workThreads().enter()) return -1;
  const int rc = Thread::start(ThreadAttrs{}, &HeartbeatTimer::forceCompleteThread, id,
                               reinterpret_cast<void*>(static_cast<intptr_t>(submitTime)), 1, "forceCompleteThread");
  if (rc < 0) d->workThreads().leave();
  return rc;
}

void HeartbeatTimer::forceCompleteThread(void* id, void* submitTime) {
  auto* jobId = static_cast<string*>(id);
  QmDaemon* d = QmDaemon::theQmDaemon;
  if (d != nullptr) d->completeJobCommand(*jobId, static_cast<int64_t>(reinterpret_cast<intptr_t>(submitTime)));
  // Freed even when there is no daemon to complete the job. The leave comes last, so the thread
  // counts as working until it has nothing left to do.
  delete jobId;
  if (d != nullptr) d->workThreads().leave();
}

// CkptCleanupTimer::IntervalAction is with the cleanup (ScheddCkptCleanup.cpp).

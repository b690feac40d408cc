/*
 * Carries the startd's side of its exchanges with a step's starter and schedd. A transaction's
 * constructor pins the step and copies what must not change while it waits in the queue;
 * do_command() then runs the exchange on stream_ and leaves the outcome in status_. After a failed
 * attempt reInit() answers 1 for another try or 0 for none, and on some paths also does the
 * fallback work, such as listing the old step or vacating it. A count shared by the transactions
 * and guarded by liveMu lets awaitNoneLive() wait until the last of them is destroyed.
 */
#include "startd/StartdStepOutbound.h"

#include <errno.h>
#include <time.h>

#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "qvapi/base/Clock.h"
#include "qvapi/base/timetext.h"

#include "qvapi/element/Element.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "startd/Startd.h"
#include "startd/StartdStep.h"
#include "startd/StepCompletion.h"

namespace {

// Route words are built from a sender, a receiver and a transaction number. The second one names
// the schedd as sender because it is used here for reading a job that the schedd sends.
constexpr unsigned kRouteJobStep = routeWord(kOriginStartd, kOriginStarter, tx::JobStepCmd);
constexpr unsigned kRouteJobStart = routeWord(kOriginSchedd, kOriginStartd, tx::JobStart);
// Compared with counters that have already been raised for the failed attempt, so 3 allows three
// retries after the first try.
constexpr int kRetryLimit = 3;

// Without a Startd object the answer is false, so the reInit() methods that ask go on to their
// other retry rules.
bool shuttingDown() { return Startd::theStartd != nullptr && Startd::theStartd->shuttingDownStartd(); }

// A copy of a status with every routed value, detached from any status file.
std::unique_ptr<Status> copyOf(const Status& s) {
  auto c = std::make_unique<Status>(s.machine().c_str());
  c->update(const_cast<Status&>(s));
  // Done after update(), so that the copy ends up without a file whatever update() brought over.
  c->setStatusFile(nullptr);
  return c;
}

// A duplicate of a usage record with its events, holding one reference for the caller.
DispatchUsage* dupUsage(const DispatchUsage& u) {
  DispatchUsage* d = new DispatchUsage();
  d->get_ref(__PRETTY_FUNCTION__);
  d->starterUsage.setUsage(u.starterUsage.usage());
  d->stepUsage.setUsage(u.stepUsage.usage());
  d->dispatchNumber = u.dispatchNumber;
  // The events are rebuilt one by one as new objects, so events added to or changed in the source
  // record later do not show up in the duplicate.
  for (EventUsage* e : u.events) {
    EventUsage* c = new EventUsage();
    c->event = e->event;
    c->name = e->name;
    c->time = e->time;
    c->starterUsage.setUsage(e->starterUsage.usage());
    c->stepUsage.setUsage(e->stepUsage.usage());
    d->events.append(c);
  }
  return d;
}

std::mutex liveMu;
std::condition_variable liveCv;
int live = 0;  // guarded by liveMu

}  // namespace

// Sets the startd-to-starter route as the default; the transactions bound for the schedd replace
// it in their own constructors, which run after this one. The step reference keeps step_ valid
// however long the transaction is queued.
StartdOutboundTransaction::StartdOutboundTransaction(int number, StartdStep* step)
    : OutboundTransAction(number, SOCKET_STREAM), step_(step) {
  setRouteNibbles(kOriginStartd, kOriginStarter);
  step_->get_ref("StartdOutboundTransaction::StartdOutboundTransaction(int, SocketType, StartdStep*)");
  std::unique_lock<std::mutex> g(liveMu);
  live++;
}

// The step reference is dropped before the count goes down, so when awaitNoneLive() sees zero no
// transaction still holds a step. A derived destructor runs before this one: a waiter released by
// giveDone() may therefore wake while the transaction is still counted and still holds its
// reference.
StartdOutboundTransaction::~StartdOutboundTransaction() {
  step_->rel_ref(QV_FUNC);
  std::unique_lock<std::mutex> g(liveMu);
  if (--live == 0) liveCv.notify_all();
}

int StartdOutboundTransaction::liveCount() {
  std::unique_lock<std::mutex> g(liveMu);
  return live;
}

// The wait becomes a deadline on the clock's monotonic time: at 5000 with ms 2000 it is 7000. The
// condition reads live under liveMu, the same mutex the destructor holds when it notifies, so the
// drop to zero cannot slip between check and sleep.
bool StartdOutboundTransaction::awaitNoneLive(int64_t ms) {
  std::unique_lock<std::mutex> lk(liveMu);
  Clock& clock = Clock::get();
  return clock.waitUntil(lk, liveCv, clock.monotonicMs() + ms, [] { return live == 0; });
}

// ---- to the starter --------------------------------------------------------------------------

PingOutboundTransaction::~PingOutboundTransaction() {
  // Releasing in the destructor covers success, failure and a transaction destroyed without being
  // run, so the waiter needs no separate signal for each. A null done means nobody waits.
  if (done_ != nullptr) giveDone(*done_);
}

// Sends an empty record and reads one int back. The value is not looked at: an int followed by a
// readable end of record is what counts as alive, and a failure at any step leaves status_ zero
// without telling the step.
void PingOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (!status_) return;
  stream_->decode();
  int answer = 0;
  status_ = stream_->route(answer);
  if (status_) status_ = stream_->skiprecord();
  if (status_) step_->pingAnswered();
}

int PingOutboundTransaction::reInit(int) {
  step_->pingFailed();
  return _reinit_rc = 0;
}

SendJobOutboundTransaction::~SendJobOutboundTransaction() {
  if (done_ != nullptr) giveDone(*done_);
}

// The request is an empty record; the reply is the starter's job followed by its pid. Clearing
// status_ on a bad reply or a refused insertion marks the attempt as failed, which is what brings
// reInit() and its fallback into play.
void SendJobOutboundTransaction::do_command() {
  const char* me = "SendJobOutboundTransaction:";
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send transaction to starter, errno=%d.\n", me, errno);
    return;
  }
  // The reply is decoded as a job travelling from starter to startd. The word is put back to 0
  // right after the element, before the pid is read.
  stream_->setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::SendJobStepCmd));
  stream_->decode();
  ElementPtr e = Element::route_decode(*stream_);
  status_ = e != nullptr;
  stream_->setRouteWord(0);
  Job* job = element_cast<Job>(e).release();
  if (job == nullptr) {
    dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", me, errno);
    status_ = 0;
    return;
  }
  // From here the raw pointer is kept alive by this reference, so the exits below must release it.
  job->get_ref(__PRETTY_FUNCTION__);
  void* cursor = nullptr;
  StartdStep* fresh = dynamic_cast<StartdStep*>(job->stepList().getFirstJobStep(cursor));
  int pid = -1;
  // The pid is optional: if it cannot be read, the step is still listed, with pid -1, and the
  // attempt does not fail for that reason.
  if (!stream_->route(pid)) pid = -1;
  stream_->skiprecord();
  if (fresh == nullptr) {
    dprintfx(D_ALWAYS, "%s Could not receive job from starter. errno=%d.\n", me, 0);
    job->rel_ref(__PRETTY_FUNCTION__);
    status_ = 0;
    return;
  }
  // The step was reached through the job's list, so it gets its own reference before the job's is
  // given up; in the other order it could go away with the job.
  fresh->get_ref(__PRETTY_FUNCTION__);
  job->rel_ref(__PRETTY_FUNCTION__);
  // The pid is set before insertStep() lists the step, so other threads that find it in the table
  // see the pid already in place.
  Step::writeLock(fresh, __PRETTY_FUNCTION__);
  fresh->setStarterPid(pid);
  Step::unlock(fresh, __PRETTY_FUNCTION__);
  inserted_ = Startd::theStartd->starterTable().insertStep(fresh) == 1;
  fresh->rel_ref(__PRETTY_FUNCTION__);
  if (!inserted_) status_ = 0;
}

// inserted_ decides the fallback: the old step is listed only if the fresh one was not, so the two
// do not both end up in the table.
int SendJobOutboundTransaction::reInit(int) {
  // No second attempt: the old step is listed and ends as a failed recovery.
  if (!inserted_) Startd::theStartd->starterTable().insertReconStep(step_);
  return _reinit_rc = 0;
}

// Keeping the write lock until the acknowledgement is in means the job cannot change while it is
// encoded, and DELIVERED is set before another thread can lock the step. The price is that other
// users of the lock wait as long as the starter takes to answer.
int handJobToStarter(QvStream& stream, StartdStep* step, unsigned route, const char* who) {
  Step::writeLock(step, who);
  stream.encode();
  Job* job = step->job();
  int status;
  {
    RouteWordScope scope(stream, route);
    // A step without a job takes the same path as a failed write: nothing is routed, no
    // acknowledgement is awaited, and 0 is returned.
    status = job != nullptr ? stream.route(job) : 0;
  }
  if (status) status = stream.endofrecord(1);
  if (status) {
    // Only the arrival of the acknowledgement matters; its value is not examined.
    int ack = 0;
    status = recv_ack(stream, ack);
    if (status)
      step->setFlag(StartdStep::DELIVERED);
    else
      dprintfx(D_ALWAYS, "%s: Cannot receive ack from Starter for step %s, errno = %d\n", who, step->stepId().c_str(),
               errno);
  } else {
    dprintfx(D_ALWAYS, "%s: Cannot send job to Starter for step %s, errno = %d\n", who, step->stepId().c_str(), errno);
  }
  Step::unlock(step, who);
  return status;
}

void JobStepOutboundTransaction::do_command() {
  status_ = handJobToStarter(*stream_, step_, kRouteJobStep, __PRETTY_FUNCTION__);
}

// The count goes up before the comparison: failures 1, 2 and 3 give 1, the fourth gives 0. During
// shutdown the attempt is given up without being counted.
int JobStepOutboundTransaction::reInit(int) {
  if (shuttingDown()) return _reinit_rc = 0;
  retryCount_++;
  dprintfx(D_ALWAYS, "JobStep outbound transaction failed, retry_count=%d.\n", retryCount_);
  return _reinit_rc = retryCount_ <= kRetryLimit ? 1 : 0;
}

// The limit is taken into a member at construction, so do_command() and its retries do not go back
// to the caller's object.
JobLimitOutboundTransaction::JobLimitOutboundTransaction(StartdStep* step, int type, const QvLimit& limit)
    : StartdOutboundTransaction(tx::JobLimit, step), limit_(limit.kind()), type_(type) {
  limit_.assignFrom(const_cast<QvLimit&>(limit));
}

void JobLimitOutboundTransaction::do_command() {
  stream_->encode();
  // route() serves both directions and takes a variable it could write to, so a local is passed
  // and type_ stays as it was for a retry.
  int type = type_;
  status_ = stream_->route(type);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: Could not send limit type to Starter, errno=%d.\n", __PRETTY_FUNCTION__, errno);
    return;
  }
  Element* e = &limit_;
  status_ = stream_->route(e);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: Could not send limit to Starter, errno=%d.\n", __PRETTY_FUNCTION__, errno);
    return;
  }
  status_ = stream_->endofrecord(1);
  if (status_)
    dprintfx(D_STARTD, "JobLimit: sent limit type %d for step %s to its starter.\n", type_, step_->stepId().c_str());
}

int JobLimitOutboundTransaction::reInit(int) {
  if (shuttingDown()) return _reinit_rc = 0;
  retryCount_++;
  dprintfx(D_ALWAYS, "JobLimit outbound transaction failed, retry_count=%d.\n", retryCount_);
  return _reinit_rc = retryCount_ <= kRetryLimit ? 1 : 0;
}

// The transaction number is the whole message, so all that is written here is the end of an empty
// record. Success means the record was sent, not that the starter acted on it.
void StarterOrderOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
}

int StarterOrderOutboundTransaction::reInit(int) {
  switch (number()) {
    case tx::InitiateExec:
      dprintfx(D_STARTD, "Unable to pass start executable order to starter for step %s. Vacating step.\n",
               step_->stepId().c_str());
      Startd::theStartd->starterTable().vacate_order(step_);
      return _reinit_rc = 0;
    case tx::CompleteJob: Startd::theStartd->starterTable().terminate_job(0, step_->stepId()); return _reinit_rc = 0;
    default: {
      // The budget is tested before it is lowered: 3, 2 and 1 give another try, 0 gives none.
      // Unlike the job and limit transactions, this path does not look at shutdown.
      int rc = budget_ > 0 ? 1 : 0;
      budget_--;
      return _reinit_rc = rc;
    }
  }
}

// ---- to the schedd ---------------------------------------------------------------------------

SendJobObjectOutboundTransaction::SendJobObjectOutboundTransaction(StartdStep* step, Semaphore* done)
    : StartdOutboundTransaction(tx::SendJobObject, step), stepId_(step->stepId()), done_(done) {
  setRouteNibbles(kOriginStartd, kOriginSchedd);
}

SendJobObjectOutboundTransaction::~SendJobObjectOutboundTransaction() {
  if (done_ != nullptr) giveDone(*done_);
}

// Runs in four steps: the step id goes out, a flag comes back, the job is read, and an
// acknowledgement is returned. Apart from that last one, a failed step clears status_ so that
// reInit() can list the rebuilt step.
void SendJobObjectOutboundTransaction::do_command() {
  const char* me = "SendJobObjectOutboundTransaction:";
  dprintfx(D_ALWAYS, "Sending request for job step to schedd, %s.\n", getQueueMachineName().c_str());
  stream_->encode();
  string id = stepId_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s Could not send job step id, errno=%d.\n", me, errno);
    return;
  }
  int flag = 0;
  if (!(status_ = recv_ack(*stream_, flag))) {
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from Schedd, errno=%d.\n", me, errno);
    return;
  }
  // A refusal is a complete exchange as far as the stream goes, so status_ has to be cleared by
  // hand to count as a failure.
  if (flag == 0) {
    dprintfx(D_ALWAYS, "%s Request for job step from Schedd failed.\n", me);
    status_ = 0;
    return;
  }
  ElementPtr e;
  {
    // The schedd routes the job as it does for a JobStart.
    RouteWordScope scope(*stream_, kRouteJobStart);
    stream_->decode();
    e = Element::route_decode(*stream_);
    status_ = e != nullptr;
  }
  Job* job = element_cast<Job>(e).release();
  e.reset();  // what came instead of a job
  void* cursor = nullptr;
  StartdStep* fresh = nullptr;
  if (job != nullptr) {
    job->get_ref(__PRETTY_FUNCTION__);
    fresh = dynamic_cast<StartdStep*>(job->stepList().getFirstJobStep(cursor));
  }
  // A step with another id is turned away like a missing one, since listing it would put the wrong
  // step in the table. The null test must come first because id() is called on fresh.
  if (fresh == nullptr || fresh->id() != stepId_) {
    dprintfx(D_ALWAYS, "%s Route of job step from Schedd failed.\n", me);
    if (job != nullptr) job->rel_ref(__PRETTY_FUNCTION__);
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  fresh->get_ref(__PRETTY_FUNCTION__);
  job->rel_ref(__PRETTY_FUNCTION__);
  inserted_ = Startd::theStartd->starterTable().insertStep(fresh) == 1;
  fresh->rel_ref(__PRETTY_FUNCTION__);
  // Sent after the insertion. If it fails, that is only logged: the step may already be listed,
  // and status_ depends on inserted_ alone.
  if (!send_ack(*stream_, 1)) dprintfx(D_ALWAYS, "Job %s could not send ack to Startd.\n", stepId_.c_str());
  if (!inserted_) status_ = 0;
}

int SendJobObjectOutboundTransaction::reInit(int) {
  // No second attempt: the rebuilt step is listed and ends as a failed recovery.
  if (!inserted_) Startd::theStartd->starterTable().insertReconStep(step_);
  return _reinit_rc = 0;
}

// Id, dispatch time, purge port and status are captured now, so a retry reports the same moment
// even if the step has moved on. With no status entry for this machine status_copy_ stays null and
// do_command() sends nothing.
SendStatusOutboundTransaction::SendStatusOutboundTransaction(StartdStep* step)
    : StartdOutboundTransaction(tx::JobStatus, step),
      stepId_(step->stepId()),
      dispatch_(static_cast<int>(step->dispatchTime)),
      purgePort_(step->purgePort()) {
  setRouteNibbles(kOriginStartd, kOriginSchedd);
  Status* s = step->machineStatusEntry();
  if (s == nullptr) {
    dprintfx(D_ALWAYS, "JOB_CLEAN: Step %s cannot find status object for %s.\n", stepId_.c_str(),
             Startd::theStartd->machineName().c_str());
    return;
  }
  status_copy_ = copyOf(*s);
  // The startd already counts the step as running: a late READY goes out as RUNNING.
  if (status_copy_->state() == Status::READY && step->stateWord() == StartdStep::RUNNING)
    status_copy_->state(Status::RUNNING);
}

void SendStatusOutboundTransaction::do_command() {
  if (status_copy_ == nullptr) return;
  string where = getQueueMachineName();
  const char* stateName = Status::stateName(status_copy_->state());
  dprintfx(D_STARTD, "JOB_STATUS: Routing status %s, to schedd at %s for job step %s, dispatched at (%s).\n", stateName,
           where.c_str(), stepId_.c_str(), dateTimeText(dispatch_).c_str());
  stream_->encode();
  // The scope lasts to the end of the function, so the id, the dispatch time, the status and the
  // wait for the answer all run under this route word.
  RouteWordScope scope(*stream_, routeFlag());
  string id = stepId_;
  const char* me = "Qorva_startd";
  if (!(status_ = stream_->route(id))) {
    dprintfx(D_ALWAYS | D_NLS, 28, 52, "%1$s: 2539-426 Cannot send step id %2$s.\n", me, stepId_.c_str());
    return;
  }
  int dispatch = dispatch_;
  if (!(status_ = stream_->route(dispatch))) {
    dprintfx(D_ALWAYS, "%s: Cannot send step %s dispatch time.\n", me, stepId_.c_str());
    return;
  }
  Element* e = status_copy_.get();
  if (!(status_ = stream_->route(e))) {
    dprintfx(D_ALWAYS, "%s: Cannot send step %s status.\n", me, stepId_.c_str());
    return;
  }
  if (!(status_ = stream_->endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s status.\n", me, stepId_.c_str());
    return;
  }
  if (!(status_ = stream_->endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s: Cannot send second end of record for step %s status.\n", me, stepId_.c_str());
    return;
  }
  int answer = 0;
  if (!(status_ = recv_ack(*stream_, answer))) {
    dprintfx(D_ALWAYS | D_NLS, 28, 53, "%1$s: 2539-427 Error receiving acknowledgement for step %2$s.\n", me,
             stepId_.c_str());
    return;
  }
  dprintfx(D_STARTD, "JOB_STATUS: Status %s routed successfully to schedd at %s for step %s, dispatched at (%s).\n",
           stateName, where.c_str(), stepId_.c_str(), dateTimeText(dispatch_).c_str());
  bool terminated = status_copy_->isTerminated();
  // Counted only once the answer has arrived, so an attempt that failed earlier and is repeated
  // does not count the job twice.
  if (terminated) Startd::theStartd->incrJobCount(status_copy_->state());
  dprintfx(D_STARTD, "JOB_STATUS: Acknowledgement, %d, received from Schedd on %s for job step %s.\n", answer,
           where.c_str(), stepId_.c_str());
  // Zero or more means the schedd knows the step. A negative answer means it does not, and the
  // startd then cleans up: only files for a finished step, the whole job for one that is not.
  // status_ stays set either way, so this does not cause a retry.
  if (answer >= 0) return;
  if (terminated) {
    dprintfx(D_STARTD,
             "JOB_STATUS: The Schedd on %s, does not recognize terminated job step %s.  Files for this job step will "
             "be removed from the Qorvane execute directory.\n",
             where.c_str(), stepId_.c_str());
    Startd::theStartd->delete_status_files(stepId_);
    return;
  }
  dprintfx(D_STARTD,
           "JOB_STATUS: The Schedd on %s, does not recognize job step %s. The job step will be removed from this "
           "node.\n",
           where.c_str(), stepId_.c_str());
  Startd::theStartd->removeJob(stepId_);
}

int SendStatusOutboundTransaction::reInit(int) {
  dprintfx(D_ALWAYS, "JOB_STATUS: SendStatusOutboundTransaction failed.\n");
  if (shuttingDown()) return _reinit_rc = 0;
  bool finalStatus = status_copy_ != nullptr && status_copy_->isTerminated();
  // Only the step's presence in the table matters here, so the reference that comes with the entry
  // is released at once.
  StartdStep* listed = Startd::theStartd->starterTable().getEntry(stepId_);
  if (listed != nullptr) {
    listed->rel_ref(__PRETTY_FUNCTION__);
  } else {
    // A step no longer in the table is looked for by its status file in the terminated directory.
    // No file means there is nothing left to report; a file means the step has ended, so a queued
    // RUNNING status is dropped while a final one goes on to the retry.
    string path = statusFilePath(Startd::theStartd->terminatedDir(), stepId_);
    if (access(path.c_str(), F_OK) != 0) {
      dprintfx(D_ALWAYS, "JOB_STATUS: Unable to locate job data for step %s. Will not retry.\n", stepId_.c_str());
      return _reinit_rc = 0;
    }
    if (!finalStatus) {
      dprintfx(D_STARTD,
               "JOB_STATUS: Step %s has already terminated. Will not retry sending of non-terminating "
               "status %s.\n",
               stepId_.c_str(), status_copy_ != nullptr ? Status::stateName(status_copy_->state()) : "UNKNOWN");
      return _reinit_rc = 0;
    }
  }
  // Only a status with a purge port is limited: tries_ 1, 2 and 3 allow another attempt, 4 gives
  // up. For the schedd there is no count, and the checks above decide when to stop.
  if (purgePort_ >= 0) {
    tries_++;
    if (tries_ > kRetryLimit) {
      dprintfx(D_ALWAYS, "JOB_STATUS: Step %s tried to send to purge command on %s %d times. Giving up.\n",
               stepId_.c_str(), getQueueMachineName().c_str(), kRetryLimit);
      return _reinit_rc = 0;
    }
  }
  return _reinit_rc = 1;
}

// A null status leaves status_copy_ null, which setUsage(), do_command() and reInit() each test
// for.
AcctUpdateOutboundTransaction::AcctUpdateOutboundTransaction(StartdStep* step, const Status* status,
                                                             const DispatchUsage* usage)
    : StartdOutboundTransaction(tx::AcctUpdate, step), stepId_(step->stepId()) {
  setRouteNibbles(kOriginStartd, kOriginSchedd);
  if (status == nullptr) return;
  status_copy_ = copyOf(*status);
  // The copy has a record of its own: the step's goes on changing while this one is queued.
  if (usage != nullptr) {
    DispatchUsage* d = dupUsage(*usage);
    status_copy_->setDispatchUsage(d);
    // Drops the reference dupUsage() took for its caller, now that the status copy has been given
    // the record.
    d->rel_ref(__PRETTY_FUNCTION__);
  }
}

void AcctUpdateOutboundTransaction::do_command() {
  if (status_copy_ == nullptr) return;
  const char* me = "Qorva_startd";
  stream_->encode();
  string id = stepId_;
  // The id is routed before the route word is set; the scope below covers just the status and its
  // end of record.
  status_ = stream_->route(id);
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: Cannot send step id %s.\n", me, stepId_.c_str());
  } else {
    RouteWordScope scope(*stream_, routeFlag());
    Element* e = status_copy_.get();
    status_ = stream_->route(e);
    if (!status_)
      dprintfx(D_ALWAYS, "%s: Cannot send step %s.\n", me, stepId_.c_str());
    else if (!(status_ = stream_->endofrecord(1)))
      dprintfx(D_ALWAYS, "%s: Cannot send end of record for step %s.\n", me, stepId_.c_str());
  }
  // The answer is read even after a failed write (that read then fails too).
  int answer = -1;
  // The result goes into rc rather than status_, so an answer that does arrive cannot hide an
  // earlier failed write.
  int rc = recv_ack(*stream_, answer);
  if (!rc) {
    dprintfx(D_ALWAYS, "%s: Error receiving acknowledgement for step %s.\n", me, stepId_.c_str());
    status_ = 0;
  } else if (answer == -1) {
    // A negative acknowledgement is logged but leaves status_ alone: after a good write the
    // attempt still counts as done and is not repeated.
    dprintfx(D_ALWAYS, "%s: Negative acknowledgement received for step %s.\n", me, stepId_.c_str());
  } else {
    dprintfx(D_STARTD, "%s: ACCT_UPDATE: %s acknowledgement received.\n", me, stepId_.c_str());
  }
}

// There is no attempt count, so for a final status shutdown is the only thing here that ends the
// retries.
int AcctUpdateOutboundTransaction::reInit(int) {
  // Final usage is tried until it gets through; intermediate totals are not.
  return _reinit_rc = !shuttingDown() && status_copy_ != nullptr && status_copy_->isTerminated() ? 1 : 0;
}

/*
 * Carries a schedd's orders about one job step to startds, and turns a bad answer or lost contact
 * into a change of that step. A do_command encodes the step id, ends the record and, for orders
 * that expect one, reads an int answer; status_ keeps the result of the stream calls, non-zero for
 * success. A reInit returns 1 to have the order tried again and 0 to drop it, and a cancel_requeue
 * hands the step and machine index to a purge call of the daemon. The step lock is taken here
 * around vacateStep and noVerification, while the force and purge calls are made without it.
 */
#include "schedd/StartdStepOrders.h"

#include <errno.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"

// The index is stored unchecked; machineName() tests it before use, and the daemon receives it as
// given. Setting the nibbles here gives the schedd-to-startd route word to the orders derived from
// this class. RmStartdFiles derives from OutboundStepTransAction directly and so does not pass
// through here.
StartdStepOrder::StartdStepOrder(int number, ScheddStep* step, int index, QmDaemon& daemon, Requeue mode)
    : OutboundStepTransAction(number, SOCKET_STREAM, step, mode), index_(index), daemon_(daemon) {
  setRouteNibbles(kOriginSchedd, kOriginStartd);
}

// Falls back to the queue's machine name when the index lies outside the step's list or the entry
// is null, so log lines can be built for such an order too. With three machines, indexes 0 to 2
// are looked up, while -1 and 3 take the fallback.
string StartdStepOrder::machineName() const {
  ScheddMachine* m = index_ >= 0 && index_ < step_->machineCount() ? step_->machines[index_] : nullptr;
  return m != nullptr ? m->name() : getQueueMachineName();
}

// failText is a printf format that must take exactly a string, a string and an int, in that order:
// step id, machine name, errno. It is used only when routing the id fails; a failed end of record
// is reported through the return value and status_ alone.
int StartdStepOrder::sendStepId(const char* failText) {
  QvStream& s = *stream_;
  s.encode();
  // The stream gets a local copy, so the step's own id is never handed to route().
  string id = step_->stepId;
  if (!(status_ = s.route(id))) {
    dprintfx(D_ALWAYS, failText, step_->stepId.c_str(), machineName().c_str(), errno);
    return 0;
  }
  return status_ = s.endofrecord(1);
}

// The preset replaces the answer of an earlier attempt, as the same order may be sent again.
// Without it, a 0 read last time could still stand in answer_ when this read fails.
int StartdStepOrder::readAnswer(int preset) {
  answer_ = preset;
  return status_ = recv_ack(*stream_, answer_);
}

// ---- InitiateExec (64) ----------------------------------------------------------------------

void InitiateExecOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "EXEC_START: Step %s transmitting to Startd.\n", step_->stepId.c_str());
  if (!sendStepId("EXEC_START: Step %s cannot send step id to %s. errno = %d.\n")) return;
  // Only a negative answer that was really read goes on to the vacate. An answer of 0 or 5 stops
  // here, and so does a failed read, so a lost connection alone does not vacate the step.
  if (!readAnswer(0) || answer_ >= 0) return;
  dprintfx(D_ALWAYS, "EXEC_START: Step %s Startd unable to process exec start on %s. Vacating job step.\n",
           step_->stepId.c_str(), machineName().c_str());
  // vacateStep is called with the step lock held, so each path out of this block has to release
  // it.
  step_->Lock("InitiateExec::do_command");
  daemon_.vacateStep(step_);
  step_->UnLock("InitiateExec::do_command");
}

void InitiateExecOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "EXEC_START: Rejecting job step %s.\n", step_->stepId.c_str());
  daemon_.purgeReject(step_, index_);
}

// ---- CompleteJob (89) -----------------------------------------------------------------------

void CompleteJobOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "COMPLETE_JOB: Step %s transmitting step id to Startd at %s.\n", step_->stepId.c_str(),
           machineName().c_str());
  if (!sendStepId("COMPLETE_JOB: Step %s cannot send step id to Startd %s.\n")) return;
  if (!readAnswer(-1)) {
    dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s cannot receive ack from Startd at %s.\n", step_->stepId.c_str(),
             machineName().c_str());
    return;
  }
  // The test is the reverse of InitiateExec's: 0 is the answer that acts, while 1 or -3 leaves the
  // step as it is.
  if (answer_ != 0) return;
  dprintfx(D_ALWAYS, "COMPLETE_JOB: Startd cannot find step %s on %s. Calling forceRemoveByMachine.\n",
           step_->stepId.c_str(), machineName().c_str());
  daemon_.forceRemoveByMachine(step_, index_);
}

// The count goes up before the test. Starting from 0 with a limit of 5, calls one to five return
// 1; the sixth makes the count 6, removes the step on this machine and returns 0. The argument is
// ignored, since the count lives in the order itself.
int CompleteJobOutboundTransaction::reInit(int) {
  setRetryCount(retryCount() + 1);
  if (retryCount() <= kRetryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "COMPLETE_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
           step_->stepId.c_str(), machineName().c_str(), retryCount());
  dprintfx(D_ALWAYS, "COMPLETE_JOB: Removing job step.\n");
  daemon_.forceRemove(step_, index_);
  return _reinit_rc = 0;
}

// ---- KillJob (53) ---------------------------------------------------------------------------

StartdRemoveOutboundTransaction::StartdRemoveOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
    : StartdStepOrder(53, step, index, daemon) {
  // A step without a job record takes no reference, and the destructor makes the same null test.
  // The two balance only while scheddJob stays the same for the life of the order.
  if (step_->scheddJob != nullptr) step_->scheddJob->get_ref("StartdRemoveOutboundTransaction");
}

StartdRemoveOutboundTransaction::~StartdRemoveOutboundTransaction() {
  ScheddJob* j = step_->scheddJob;
  if (j == nullptr) return;
  // The id is copied before rel_ref, because the release may give up the last reference, after
  // which the job record must not be read.
  string id = j->job != nullptr ? j->job->id() : string();
  ScheddJob::traceRelease(__PRETTY_FUNCTION__, id, j->rel_ref(__PRETTY_FUNCTION__));
}

void StartdRemoveOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "REMOVE_FRGN_JOB: Step %s enqueued to Startd on machine %s.\n", step_->stepId.c_str(),
           machineName().c_str());
  if (!sendStepId("REMOVE_FRGN_JOB: Step %s cannot send id (%s). errno=%d.\n")) return;
  // The preset and a received -1 are treated alike, so neither can be mistaken for the 0 that
  // removes the step below.
  if (!readAnswer(-1) || answer_ == -1) {
    dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s cannot receive ack. Will requeue.\n", step_->stepId.c_str());
    return;
  }
  if (answer_ != 0) return;
  dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Startd on machine %s doesn't recognize step %s. Calling forceRemove.\n",
           machineName().c_str(), step_->stepId.c_str());
  daemon_.forceRemove(step_, index_);
}

// Ends in one of two ways: a machine with nothing left to kill drops the order without touching
// the step, while a spent count calls forceRemove first. A null status skips the first test and is
// simply counted. From 0 with a limit of 1, the first call returns 1 and the second gives up.
int StartdRemoveOutboundTransaction::reInit(int) {
  Status* st = step_->statusOf(index_);
  // A machine already done with the step, or one the central manager reported failed, has
  // nothing left to kill. Its status 8 is this order's own mark (a kill sent), not an end.
  if (st != nullptr && st->state() != Status::REMOVE_SENT && (st->isTerminated() || st->state() == 14))
    return _reinit_rc = 0;
  setRetryCount(retryCount() + 1);
  if (retryCount() <= kRetryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Step %s tried to send to Startd on %s %d times. Giving up.\n",
           step_->stepId.c_str(), machineName().c_str(), retryCount());
  daemon_.forceRemove(step_, index_);
  return _reinit_rc = 0;
}

void StartdRemoveOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "REMOVE_FRGN_JOB: Calling purgeRemove for step %s.\n", step_->stepId.c_str());
  daemon_.purgeRemove(step_, index_);
}

// ---- VacateJob (56) -------------------------------------------------------------------------

void StartdVacateOutboundTransaction::do_command() {
  dprintfx(D_SCHEDD, "VACATE_FRGN_JOB: Step %s enqueued to Startd on %s.\n", step_->stepId.c_str(),
           machineName().c_str());
  if (!sendStepId("VACATE_FRGN_JOB: Step %s cannot send id to %s. errno = %d.\n")) return;
  if (!readAnswer(-1) || answer_ == -1)
    dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot receive ack from machine %s. Will requeue.\n",
             step_->stepId.c_str(), machineName().c_str());
}

// Only an order built as REQUEUE_PURGED is counted; in other modes the count stays untouched and
// the result is 1 each time. From 0 with a limit of 3, the fourth call makes the count 4, forces
// the step idle on this machine and drops the order.
int StartdVacateOutboundTransaction::reInit(int) {
  if (requeue_ == REQUEUE_PURGED) {
    setRetryCount(retryCount() + 1);
    if (retryCount() > kRetryLimit) {
      dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s cannot contact Startd on %s. Purging vacate request.\n",
               step_->stepId.c_str(), machineName().c_str());
      daemon_.forceIdle(step_, index_);
      return _reinit_rc = 0;
    }
  }
  dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Step %s retrying vacate request to %s.\n", step_->stepId.c_str(),
           machineName().c_str());
  return _reinit_rc = 1;
}

void StartdVacateOutboundTransaction::cancel_requeue() {
  dprintfx(D_ALWAYS, "VACATE_FRGN_JOB: Calling purgeIdle for step %s.\n", step_->stepId.c_str());
  daemon_.purgeIdle(step_, index_);
}

// ---- RmStartdFiles (17) ---------------------------------------------------------------------

void RmStartdFilesOutboundTransaction::do_command() {
  // This order has no machine index, so it names the queue's machine in its messages.
  const string host = getQueueMachineName();
  dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s sending transaction to Startd on %s.\n", step_->stepId.c_str(),
           host.c_str());
  QvStream& s = *stream_;
  s.encode();
  string id = step_->stepId;
  if (!(status_ = s.route(id))) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send id to %s. errno = %d.\n", step_->stepId.c_str(),
             host.c_str(), errno);
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "REMOVE_STARTD_FILES: Step %s cannot send transaction to %s. errno = %d.\n",
             step_->stepId.c_str(), host.c_str(), errno);
    return;
  }
  dprintfx(D_SCHEDD, "REMOVE_STARTD_FILES: Step %s successfully sent transaction to Startd on %s.\n",
           step_->stepId.c_str(), host.c_str());
}

// Giving up only logs: no daemon call follows, so the step's state does not depend on whether the
// files were removed.
int RmStartdFilesOutboundTransaction::reInit(int) {
  setRetryCount(retryCount() + 1);
  if (retryCount() <= kRetryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS,
           "Tried to send \"remove startd files\" transaction for step %s to Startd on %s %d times. Giving up.\n",
           step_->stepId.c_str(), getQueueMachineName().c_str(), retryCount());
  return _reinit_rc = 0;
}

// ---- VerifyJob (55) ---------------------------------------------------------------------------

VerifyJobOutboundTransaction::VerifyJobOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon)
    : StartdStepOrder(55, step, index, daemon) {
  // The flag is set on construction and cleared in the destructor, so it covers the time in the
  // queue and the retries as well as the exchange itself. The destructor still uses step_, which
  // therefore has to outlive the order.
  step_->setMachineFlag(index_, ScheddStep::VERIFY_IN_FLIGHT);
}

VerifyJobOutboundTransaction::~VerifyJobOutboundTransaction() {
  step_->clearMachineFlag(index_, ScheddStep::VERIFY_IN_FLIGHT);
}

void VerifyJobOutboundTransaction::do_command() {
  const int64_t dispatch = step_->step->dispatchTime;
  // UNKNOWN appears only in the log text; an unset dispatch time is still sent, as 0.
  const string when = dispatch == 0 ? string("UNKNOWN") : string(std::to_string(dispatch).c_str());
  dprintfx(D_SCHEDD, "VERIFY_JOB: Step %s (dispatched at %s) status requested from machine %s.\n",
           step_->stepId.c_str(), when.c_str(), machineName().c_str());
  QvStream& s = *stream_;
  s.encode();
  string id = step_->stepId;
  if (!(status_ = s.route(id))) {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot send step id %s to machine %s.\n", step_->stepId.c_str(),
             machineName().c_str());
    return;
  }
  // The time follows the id in the same record and travels as an int, narrowed from the step's
  // 64-bit value.
  int d = static_cast<int>(dispatch);
  if (!(status_ = s.route(d))) {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot send dispatch time %s for step id %s to machine %s.\n", when.c_str(),
             step_->stepId.c_str(), machineName().c_str());
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Error sending endofrecord.\n");
    return;
  }
  if (!readAnswer(-1) || answer_ == -1) {
    dprintfx(D_ALWAYS, "VERIFY_JOB: Cannot receive ack from Startd on machine %s for step %s. Will requeue.\n",
             machineName().c_str(), step_->stepId.c_str());
    // A -1 that did arrive leaves status_ non-zero from readAnswer. Clearing it makes that case
    // count as a failed exchange, like an answer that never came.
    status_ = 0;
    return;
  }
  if (answer_ != 0) return;
  // The startd does not know the step: decided under the step's lock, as every step change.
  step_->Lock("VerifyJob::do_command");
  daemon_.noVerification(step_, index_);
  step_->UnLock("VerifyJob::do_command");
}

void VerifyJobOutboundTransaction::cancel_requeue() {
  Status* st = step_->statusOf(index_);
  // A missing status becomes -1, which matches no case and so ends in the default branch with
  // purgeRemove. State 14 goes the same way, and both are logged as invalid.
  const int c = st != nullptr ? st->state() : -1;
  switch (c) {
    case 1:
    case 2:
    case 7:
    case 10:
      dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeIdle for step %s.\n", step_->stepId.c_str());
      daemon_.purgeIdle(step_, index_);
      break;
    case 6:
      dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeComplete for step %s.\n", step_->stepId.c_str());
      daemon_.purgeComplete(step_, index_);
      break;
    case 8:
      dprintfx(D_SCHEDD, "VERIFY_JOB::cancel_requeue: Calling purgeRemove for step %s.\n", step_->stepId.c_str());
      daemon_.purgeRemove(step_, index_);
      break;
    default:
      dprintfx(D_ALWAYS, "VERIFY_JOB::cancel_requeue: Invalid state %d for step %s. Calling purgeRemove.\n", c,
               step_->stepId.c_str());
      daemon_.purgeRemove(step_, index_);
      break;
  }
}

// ---- JobPreempt (95) and JobResume (96) ---------------------------------------------------------

static void sendIdOnly(StartdStepOrder& o, const char* tag, const string& id, const string& machine, QvStream& s,
                       int& status) {
  dprintfx(D_SCHEDD, "%s: Step %s enqueued to Startd on %s.\n", tag, id.c_str(), machine.c_str());
  s.encode();
  string sid = id;
  if (!(status = s.route(sid))) {
    dprintfx(D_ALWAYS, "%s: Step %s cannot send id to %s.  errno = %d.\n", tag, id.c_str(), machine.c_str(), errno);
    return;
  }
  if (!(status = s.endofrecord(1)))
    dprintfx(D_ALWAYS, "%s: Cannot send endofrecord to %s. errno = %d.\n", tag, machine.c_str(), errno);
  (void)o;
}

// No answer is read, so a non-zero status_ says only that the record was sent, and answer_ keeps
// its initial -9. The same holds for the resume order below.
void StartdPreemptOutboundTransaction::do_command() {
  sendIdOnly(*this, "PREEMPT_JOB", step_->stepId, machineName(), *stream_, status_);
}

void StartdResumeOutboundTransaction::do_command() {
  sendIdOnly(*this, "RESUME_JOB", step_->stepId, machineName(), *stream_, status_);
}

/*
 * Reports a step's state to the central manager as a short record and waits for the
 * acknowledgement. do_command writes the common fields, calls routeExtra for what a subclass adds,
 * then closes the record, so the subclasses supply only their field and log prefix. Each failing
 * stage leaves status_ zero and ends the attempt, and reInit decides whether another follows.
 */
#include "schedd/JobStatusOutboundTransaction.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/CmNoticeOutbound.h"

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int number, Step* step)
    : OutboundStepTransAction(number, SOCKET_STREAM, nullptr) {
  // A null step leaves the id empty and the dispatch time 0.
  if (step != nullptr) {
    stepId_ = step->id();
    dispatchTime_ = static_cast<int>(step->dispatchTime);
  }
}

JobStatusOutboundTransaction::JobStatusOutboundTransaction(int number, const string& stepId)
    : OutboundStepTransAction(number, SOCKET_STREAM, nullptr), stepId_(stepId) {
  dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", stepId.c_str());
}

// The attempt count is ignored: only stopRetryingAtShutdown() ends the retries.
int JobStatusOutboundTransaction::reInit(int) { return _reinit_rc = stopRetryingAtShutdown() ? 0 : 1; }

string JobStatusOutboundTransaction::dispatchText() const {
  return dispatchTime_ == 0 ? string("UNKNOWN") : string(std::to_string(dispatchTime_).c_str());
}

void JobStatusOutboundTransaction::do_command() {
  const char* p = prefix();
  const string when = dispatchText();
  dprintfx(D_SCHEDD, "%s: Sending status update for step %s, dispatched at %s, to central manager.\n", p,
           stepId_.c_str(), when.c_str());
  QvStream& s = *stream_;
  s.encode();
  if (!(status_ = s.route(stepId_))) {
    dprintfx(D_ALWAYS, "%s: Cannot send step id %s to central manager. Will retry.\n", p, stepId_.c_str());
    return;
  }
  if (!(status_ = s.route(dispatchTime_))) {
    dprintfx(D_ALWAYS, "%s: Cannot send dispatch time, %s, for step id %s to central manager. Will retry.\n", p,
             when.c_str(), stepId_.c_str());
    return;
  }
  // No log line here because the routeExtra overrides write their own, naming the value that could
  // not be sent.
  if (!(status_ = routeExtra())) return;
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "%s: Cannot send endofrecord for step %s to central manager. Will retry.\n", p, stepId_.c_str());
    return;
  }
  int ack = 0;
  if (!(status_ = recv_ack(s, ack)))
    dprintfx(D_ALWAYS, "%s: Cannot receive acknowledgement for step %s from central manager. Will retry.\n", p,
             stepId_.c_str());
}

// Runs between the dispatch time and the end of record; the receiver reads by position, so the
// field must stay there.
int CMCompletionOutboundTransaction::routeExtra() {
  if (stream_->route(code_)) return 1;
  dprintfx(D_ALWAYS, "CMCompletionOutTx: Cannot send completion, %d, for step id %s to central manager. Will retry.\n",
           code_, stepId_.c_str());
  return 0;
}

int CMRejectOutboundTransaction::routeExtra() {
  if (stream_->route(machineName_)) return 1;
  dprintfx(D_ALWAYS, "CMRejectOutTx: Cannot send reject machine, %s, for step id %s to central manager. Will retry.\n",
           machineName_.c_str(), stepId_.c_str());
  return 0;
}

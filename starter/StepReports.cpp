/*
 * Builds the three kinds of report and runs the exchange that sends one. The transaction number
 * chosen by the factory decides later which content follows the step identifier and which log
 * lines are used. A status report is encoded in its factory, so do_command sends stored bytes and
 * never reads the Step. The exchange stops at the first part that fails, with status_ zero and one
 * failure line logged.
 */
#include "starter/StepReports.h"

#include <errno.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "starter/Starter.h"

namespace {
// The encoded step can only be read back under this same word; the tests set it on the decoding
// stream before they route the step.
constexpr unsigned kRouteStepToStartd = routeWord(kOriginStarter, kOriginStartd, tx::JobStatus);
}  // namespace

StepReportOutboundTransaction::StepReportOutboundTransaction(int number, int retryLimit, const string& stepId)
    : StarterOutboundTransaction(number, retryLimit), id_(stepId) {}

StepReportOutboundTransaction* StepReportOutboundTransaction::stepStatus(Step* step) {
  auto* tx = new StepReportOutboundTransaction(tx::JobStatus, 3, step->id());
  Status* st = step->machineStatusList.count() > 0 ? step->machineStatusList.at(0) : nullptr;
  // Only the first machine status names the state in the log; a step without one keeps the
  // "UNKNOWN" default.
  if (st != nullptr) tx->stateName_ = Status::stateName(st->state());
  dprintfx(D_STARTER, "%s Preparing step buffer to send %s status to Startd\n", Starter::step_id, tx->stateName_);
  MemoryStream out(&tx->buffer_, QvStream::ENCODE);
  out.setRouteWord(kRouteStepToStartd);
  Step* s = step;
  // The flush belongs to the encoding: if it fails, the buffer counts as incomplete, just as when
  // the route fails.
  if (!out.route(s) || !out.flush()) {
    dprintfx(D_ALWAYS, "%s Failed to buffer step.\n", Starter::step_id);
    // The caller still gets a transaction. The cleared flag makes do_command return before it
    // touches the stream, so a partial step is never sent.
    tx->buffer_.clear();
    tx->buffered_ = false;
  }
  return tx;
}

StepReportOutboundTransaction* StepReportOutboundTransaction::masterTaskStarted(const string& stepId, int pid) {
  auto* tx = new StepReportOutboundTransaction(tx::MasterTaskStartedCmd, 3, stepId);
  tx->pid_ = pid;
  return tx;
}

StepReportOutboundTransaction* StepReportOutboundTransaction::userTasksTerminated(const string& stepId) {
  return new StepReportOutboundTransaction(tx::UserTasksTerminatedTx, 10, stepId);
}

void StepReportOutboundTransaction::do_command() {
  logSending();
  if (!buffered_) return;
  stream_->encode();
  // route gets a local copy, so whatever it does to its argument, id_ is unchanged for the next
  // try and for the failure line.
  string id = id_;
  status_ = stream_->route(id);
  if (!status_) return logFailure(STEP_ID);
  status_ = sendContent();
  if (!status_) return logFailure(CONTENT);
  status_ = stream_->endofrecord(1);
  if (!status_) return logFailure(END_OF_RECORD);
  int ack = -1;
  // Here only the arrival of an acknowledgement matters; the value read into ack is not looked at.
  status_ = recv_ack(*stream_, ack);
  if (!status_) logFailure(ACKNOWLEDGEMENT);
}

// Returns the stream's result. A report without content (117) yields 1, so do_command goes
// straight on to the end of the record.
int StepReportOutboundTransaction::sendContent() {
  switch (number()) {
    case tx::JobStatus: return stream_->route(buffer_);
    case tx::MasterTaskStartedCmd: {
      int pid = pid_;
      return stream_->route(pid);
    }
    default: return 1;
  }
}

void StepReportOutboundTransaction::logSending() const {
  switch (number()) {
    case tx::JobStatus: dprintfx(D_ALWAYS, "%s Sending %s status to Startd\n", Starter::step_id, stateName_); break;
    case tx::MasterTaskStartedCmd:
      dprintfx(D_FULLDEBUG, "%s Sending MasterTaskStartedCmd to startd.\n", Starter::step_id);
      break;
    default: dprintfx(D_STARTER, "%s Sending UserTasksTerminatedTx to startd.\n", Starter::step_id);
  }
}

void StepReportOutboundTransaction::logFailure(Part part) const {
  // Saved before any logging, since the log calls may change errno themselves.
  const int err = errno;
  if (number() == tx::JobStatus) {
    const char* id = id_.c_str();
    switch (part) {
      case STEP_ID: dprintfx(D_ALWAYS, "Qorva_starter: 2539-426 Cannot send step id %s.\n", id); break;
      case CONTENT: dprintfx(D_ALWAYS, "Qorva_starter: 2539-424 Cannot send step %s.\n", id); break;
      case END_OF_RECORD:
        dprintfx(D_ALWAYS, "Qorva_starter: 2539-425 Cannot send end of record for step %s.\n", id);
        break;
      case ACKNOWLEDGEMENT:
        dprintfx(D_ALWAYS, "Qorva_starter: 2539-427 Error receiving acknowledgement for step %s.\n", id);
        break;
    }
    return;
  }
  // These two reports share three lines. A 117 has no content, so its failed end of record is
  // logged as a failure to send the step id; a 116 that fails at the same point gets the
  // master_pid line.
  if (part == ACKNOWLEDGEMENT)
    dprintfx(D_ALWAYS, "%s Could not receive ack of step id from the Startd, errno=%d.\n", Starter::step_id, err);
  else if (part == STEP_ID || number() == tx::UserTasksTerminatedTx)
    dprintfx(D_ALWAYS, "%s Could not send step id to Startd, errno=%d.\n", Starter::step_id, err);
  else
    dprintfx(D_ALWAYS, "%s Could not send master_pid to startd, errno=%d.\n", Starter::step_id, err);
}

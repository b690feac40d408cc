/*
 * Each attempt writes the same job id and status, then reads one int and reduces it to status_: 1
 * for success, 0 for a failed attempt. Failed writes and missing acks are logged at once, but a
 * refusal stays silent until reInit logs that the order could not be sent.
 */
#include "schedd/RemoveMovedJobOutbound.h"

#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

RemoveMovedJobOutboundTransaction::RemoveMovedJobOutboundTransaction(const string& jobId, int status)
    : OutboundTransAction(tx::RemoveMovedJobCmd, SOCKET_STREAM), jobId_(jobId), status_value_(status) {
  RetryLimit(kRetryLimit);
}

void RemoveMovedJobOutboundTransaction::do_command() {
  const char* fn = "RemoveMovedJobOutboundTransaction::do_command";
  QvStream& s = *stream_;
  s.encode();
  // route takes a modifiable reference, so the const members go out through local copies.
  string id = jobId_;
  int value = status_value_;
  if (!s.route(id) || !s.route(value) || !s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "%s: Cannot send data to schedd on %s\n", fn, getQueueMachineName().c_str());
    status_ = 0;
    return;
  }
  int answer = 0;
  if (!recv_ack(s, answer)) {
    dprintfx(D_ALWAYS, "%s: Error receiving ack from %s\n", fn, getQueueMachineName().c_str());
    status_ = 0;
    return;
  }
  status_ = answer == 1 ? 1 : 0;
}

int RemoveMovedJobOutboundTransaction::reInit(int attempts) {
  // A non-zero result is passed on without the give-up line.
  if (OutboundTransAction::reInit(attempts) != 0) return _reinit_rc;
  dprintfx(D_ALWAYS, "%s: Could not send cancel order for job %s to schedd on %s.\n",
           "RemoveMovedJobOutboundTransaction::reInit", jobId_.c_str(), getQueueMachineName().c_str());
  return _reinit_rc;
}

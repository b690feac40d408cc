/*
 * Sends one step-limit order and waits for its acknowledgement, leaving in status_ whether the
 * exchange worked; a failed send returns before any acknowledgement is awaited.
 */
#include "qvapi/transaction/lib/StepLimit.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/stream/QvStream.h"

const char* StepLimitOutboundTransaction::limitName(int kind) {
  return kind == HARD ? "Hard Wall Clock" : "Soft Wall Clock";
}

void StepLimitOutboundTransaction::do_command() {
  string host = getQueueMachineName();
  dprintfx(D_DAEMON, "Sent STEP_LIMIT (%d) for %s limit for step %s to %s\n", kind_, limitName(kind_), stepId_.c_str(),
           host.c_str());
  stream_->encode();
  // route() works through a reference and can also decode into it, so local copies are encoded and
  // the members stay untouched.
  string id = stepId_;
  int kind = kind_;
  status_ = stream_->route(id);
  if (status_) status_ = stream_->route(kind);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send STEP_LIMIT data to %s\n", host.c_str());
    return;
  }
  int ack = 0;
  status_ = recv_ack(*stream_, ack);
  if (!status_) dprintfx(D_ALWAYS, "Error receiving STEP_LIMIT ack from %s\n", host.c_str());
}

/*
 * Carries out the negotiator's side of recovering a schedd: it fetches the jobs, brings the step
 * queues into line with them, and only then queues the request that enables the schedd's queue.
 * Each exchange sends an empty record and reads the answer from the same stream, with status_
 * below 1 marking a failed send. reInit decides by check_schedd whether a failed exchange is sent
 * again.
 */
#include "cm/core/CmScheddRecovery.h"

#include <vector>

#include "cm/core/cm.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

SendAllJobsCommand::SendAllJobsCommand(cmMachine* schedd)
    : OutboundTransAction(tx::SendAllJobs, SOCKET_STREAM), schedd_(schedd) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
}

void SendAllJobsCommand::do_command() {
  cm* c = cm::thecm;
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (status_ < 1) return;
  dprintfx(D_FULLDEBUG, "Sent %s (%d) to %s\n", transaction_name(tx::SendAllJobs), tx::SendAllJobs,
           schedd_->name().c_str());
  std::vector<cmJob*> jobs;
  status_ = c->receive_steps(*stream_, jobs, schedd_);
  // Moves past the end of the answer's record, and only after a good read; a failure here also
  // keeps the jobs from being filed.
  if (status_) status_ = stream_->skiprecord();
  bool filed = false;
  // Taken after the network reads, so a slow schedd does not hold up the queues. The schedd may
  // have gone down meanwhile, hence the check under the hold.
  cm::QueuesHold hold(*c, "SendAllJobs::do_command");
  if (!schedd_->check_schedd()) {
    dprintfx(D_ALWAYS, "Not continuing SendAllJobs because schedd on %s went down.\n", schedd_->name().c_str());
    // Counts the exchange as done, so it is not sent again to a schedd that is down.
    status_ = 1;
  } else if (status_ == 1) {
    c->process_received_steps(jobs);
    filed = true;
    // Must follow process_received_steps: this ends the steps still marked as not reported, so
    // running it first would terminate steps the schedd has just sent.
    schedd_->verify_steps();
    queueSchedd(schedd_, new EnableNegotiatorQueueOutboundTransaction(schedd_));
  }
  hold.release();
  // Jobs of a failed or abandoned exchange are not kept: the retry reads them again.
  if (!filed) cm::release_received(jobs, "SendAllJobsCommand:Deleting cm job %s because schedd is down\n");
  c->tapNegotiatorThread();
}

// Returns 1 to send again and 0 to drop the request, and keeps the same value in _reinit_rc.
int SendAllJobsCommand::reInit(int) {
  cm* c = cm::thecm;
  cm::QueuesHold hold(*c, "SendAllJobsCommand::reInit");
  int rc = 0;
  if (schedd_->check_schedd()) {
    // The broken exchange may have cleared some marks, so all steps are marked again before the
    // full list is read anew.
    schedd_->set_verify_on();
    dprintfx(D_ALWAYS, "Resending SendAllJobs to %s\n", schedd_->name().c_str());
    rc = 1;
  } else {
    dprintfx(D_ALWAYS, "Canceling SendAllJobs because schedd on %s is down\n", schedd_->name().c_str());
  }
  hold.release();
  return _reinit_rc = rc;
}

EnableNegotiatorQueueOutboundTransaction::EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd)
    : OutboundTransAction(tx::EnableNegotiatorQueue, SOCKET_STREAM), schedd_(schedd) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
}

void EnableNegotiatorQueueOutboundTransaction::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (status_ < 1) {
    dprintfx(D_ALWAYS, "%s: Failed to send transaction to %s\n", __PRETTY_FUNCTION__, schedd_->name().c_str());
    return;
  }
  // The value is read but not judged: 1, 0 or -3 all complete the exchange, and only a missing
  // answer fails it.
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (status_ < 1)
    dprintfx(D_ALWAYS, "%s: Failed to receive acknowledgement from %s\n", __PRETTY_FUNCTION__, schedd_->name().c_str());
}

int EnableNegotiatorQueueOutboundTransaction::reInit(int) {
  if (schedd_->check_schedd()) {
    dprintfx(D_ALWAYS, "Resending EnableNegotiatorQueueOutboundTransaction to %s\n", schedd_->name().c_str());
    return _reinit_rc = 1;
  }
  dprintfx(D_ALWAYS, "Canceling EnableNegotiatorQueueOutboundTransaction because schedd on %s is down\n",
           schedd_->name().c_str());
  return _reinit_rc = 0;
}

SendAllReservationsOutboundTransaction::SendAllReservationsOutboundTransaction(cmMachine* schedd)
    : OutboundTransAction(tx::SendAllReservationsCmd, SOCKET_STREAM), schedd_(schedd) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
}

// The answer only acknowledges the request; the reservations do not arrive on this stream.
void SendAllReservationsOutboundTransaction::do_command() {
  dprintfx(D_NEGOTIATE, "RES:%s: Requesting reservations from schedd on %s.\n", __PRETTY_FUNCTION__,
           schedd_->name().c_str());
  stream_->encode();
  status_ = stream_->endofrecord(1);
  if (status_ < 1) {
    dprintfx(D_ALWAYS, "RES:%s: Failed to send transaction to %s\n", __PRETTY_FUNCTION__, schedd_->name().c_str());
    return;
  }
  int ack = -1;
  status_ = recv_ack(*stream_, ack);
  if (status_ < 1)
    dprintfx(D_ALWAYS, "RES:%s: Failed to receive acknowledgement from %s\n", __PRETTY_FUNCTION__,
             schedd_->name().c_str());
}

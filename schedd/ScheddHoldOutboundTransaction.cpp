/*
 * Sends one hold request to the central manager and waits for its acknowledgement. The parameters
 * are routed, the record is closed and an int is read, in that order; the first step to fail is
 * logged, ends the exchange and leaves its zero in status_. reInit decides from the attempt count
 * whether the order may go again.
 */
#include "schedd/ScheddHoldOutboundTransaction.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

ScheddHoldOutboundTransaction::ScheddHoldOutboundTransaction(QvHoldParms* parms)
    : OutboundTransAction(tx::Hold, SOCKET_STREAM), parms_(parms) {
  parms_->get_ref("ScheddHoldOutboundTransaction");
}

ScheddHoldOutboundTransaction::~ScheddHoldOutboundTransaction() { parms_->rel_ref("ScheddHoldOutboundTransaction"); }

// Checks each list before taking its front, so a request with neither steps nor jobs can still be
// logged.
string ScheddHoldOutboundTransaction::named() const {
  if (!parms_->stepList.empty()) return parms_->stepList.front();
  if (!parms_->jobList.empty()) return parms_->jobList.front();
  return string("unknown");
}

void ScheddHoldOutboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.encode();
  Element* e = parms_;
  if (!(status_ = s.route(e))) {
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot send hold parameters to CM for step %s.\n", named().c_str());
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Error sending endofrecord for step %s.\n", named().c_str());
    return;
  }
  int answer = 0;
  if (!(status_ = recv_ack(s, answer)))
    dprintfx(D_ALWAYS, "SCHEDD_HOLD: Cannot receive acknowledgement for step %s from central manager. Will retry.\n",
             named().c_str());
}

int ScheddHoldOutboundTransaction::reInit(int attempts) {
  setRetryCount(attempts);
  // With a limit of 5, attempts = 5 still returns 1, while 6 logs and returns 0.
  if (attempts <= kRetryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "SCHEDD_HOLD: Step %s tried to send to central manager %d times. Giving up.\n", named().c_str(),
           attempts);
  return _reinit_rc = 0;
}

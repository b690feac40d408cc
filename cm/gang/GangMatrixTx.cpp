/*
 * Checks a requesting peer's identity, acknowledges the request on its own stream, then passes the
 * peer's machine to the gang scheduler, whose refreshMatrix does the resending.
 */
#include "cm/gang/GangMatrixTx.h"

#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "cm/gang/Gang.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"

// Returns kFilterAccept or the refusal code; a missing identity is settled first because
// peerIsDaemon needs an object to refer to.
int RequestMatrixInboundTransaction::commandFilter() {
  const Identity* id = identity();
  const int rc = id == nullptr ? kFilterNotAuthenticated : peerIsDaemon(*id);
  if (rc != kFilterAccept)
    dprintfx(D_ALWAYS, "RequestMatrixCmd refused: %s is not a daemon of this cluster\n",
             id != nullptr ? id->getIdentity().c_str() : "an unauthenticated peer");
  return rc;
}

void RequestMatrixInboundTransaction::do_command() {
  stream_->encode();
  // The 1 confirms receipt only: it is written before the scheduler is looked at, so it does not
  // tell the peer whether matrices follow.
  int one = 1;
  status_ = stream_->route(one);
  if (status_) status_ = stream_->endofrecord(1);
  auto* peer = dynamic_cast<QvMachine*>(machine());
  const char* name = peer != nullptr ? peer->name().c_str() : "an unknown machine";
  // Null both when there is no negotiator object and when its scheduler is of another type.
  Gang* gang = cm::thecm != nullptr ? dynamic_cast<Gang*>(cm::thecm->scheduler()) : nullptr;
  if (gang == nullptr) {
    dprintfx(D_ALWAYS,
             "Received a request to refresh the gang scheduling matricies from %s but Gang Scheduling is not active\n",
             name);
    return;
  }
  dprintfx(D_FULLDEBUG, "%s: Request for Matrix Refresh received from %s\n", __PRETTY_FUNCTION__, name);
  // The null test comes first, so refreshMatrix is not called without a machine; an unknown peer
  // and a negative result share one message.
  if (peer == nullptr || gang->refreshMatrix(peer) < 0)
    dprintfx(D_ALWAYS, "Cannot start thread to refresh matrix list to startd\n");
}

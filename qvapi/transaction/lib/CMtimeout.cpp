/*
 * Carries one central-manager name from sender to receiver. The sender's status tells only that
 * the record went out, since nothing is answered. The receiver filters first and logs a refusal,
 * then reads the name and passes it to the virtual cmTimedOut.
 */
#include "qvapi/transaction/lib/CMtimeout.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"

void CMtimeoutOutboundTransaction::do_command() {
  stream_->encode();
  string name = cmName_;
  status_ = stream_->route(name);
  if (status_) status_ = stream_->endofrecord(1);
}

int CMtimeoutInboundTransaction::commandFilter() {
  const Identity* id = identity();
  const int rc = id == nullptr ? kFilterNotAuthenticated : peerIsLocalDaemon(*id);
  // A forged time-out could start a fail-over: who sent it goes to the log.
  if (rc != kFilterAccept) {
    string who;
    Machine* m = machine();
    // The log gets the best name there is: the authenticated identity, else a machine that did not
    // fail validation, else the address.
    if (id != nullptr && id->authenticated())
      who = id->getIdentity();
    else if (m != nullptr && !isFailedValidation(m))
      who = string("an unauthenticated peer on ") + m->name();
    else
      who = string("an unauthenticated peer at ") + (id != nullptr ? id->peerAddress() : string("an unknown address"));
    dprintfx(D_ALWAYS, "CMtimeout refused: %s is not a daemon of this machine\n", who.c_str());
  }
  return rc;
}

void CMtimeoutInboundTransaction::do_command() {
  stream_->decode();
  status_ = stream_->route(cmName_);
  if (status_) status_ = stream_->skiprecord();
  // Reached only when the whole record was read, so a truncated notice never gets to an override
  // that may start a fail-over.
  if (status_) cmTimedOut(cmName_);
}

void CMtimeoutInboundTransaction::cmTimedOut(const string& cmName) {
  dprintfx(D_ALWAYS, "%s: central manager %s timed out\n", dprintf_command(), cmName.c_str());
}

/*
 * Delivers checkpoint orders and decides on arrival whether they may be carried out. The sender
 * stamps the order, then routes it. On the other side do_command reads into a referenced CkptParms
 * and receiveData splits by sender: a daemon's order must pass verifyParmsStamp, while a user's is
 * bound to the authenticated name and cut down to that user's rights. Only an order that passes
 * reaches orderReceived.
 */
#include "qvapi/transaction/lib/CkptOrder.h"

#include <atomic>

#include "qvapi/log/dprintf.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/lib/ParmsStamp.h"

namespace {
// Not owned: nothing here deletes it, so whoever sets it must keep it alive until it is replaced.
std::atomic<Authenticator*> g_stampAuth{nullptr};
}  // namespace

void CkptOrderInboundTransaction::setStampAuthenticator(Authenticator* auth) { g_stampAuth.store(auth); }

int CkptOrderInboundTransaction::receiveData(CkptParms& parms) {
  stream_->decode();
  CkptParms* into = &parms;
  status_ = stream_->route(into);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot receive the checkpoint order\n", dprintf_command());
    return -1;
  }
  const Identity* id = identity();
  if (id == nullptr || !id->authenticated() || id->policy() == nullptr) {
    dprintfx(D_ALWAYS, "%s: checkpoint order for %s from an unauthenticated peer dropped\n", dprintf_command(),
             parms.stepId.c_str());
    return -2;
  }
  if (id->isDaemon()) {
    string why;
    if (verifyParmsStamp(parms, tx::CkptOrder, g_stampAuth.load(), *id->policy(), why) < 0) {
      dprintfx(D_ALWAYS | D_SECURITY, "%s: checkpoint order for %s from %s refused: %s\n", dprintf_command(),
               parms.stepId.c_str(), id->getIdentity().c_str(), why.c_str());
      return -2;
    }
  } else {
    // Binding has to come before isAdministrator below, which judges the bound userName().
    if (!initialize_for_usercommand(&parms)) return -2;
    parms.isAdmin = 0;
    if (parms.limitSource == 1 && !isAdministrator()) {
      dprintfx(D_SECURITY, "%s: %s may not set checkpoint limits as given; class limits apply\n", dprintf_command(),
               userName().c_str());
      // The order is cut down, not refused: a plain user who asks with 1 still gets the
      // checkpoint, under class limits.
      parms.limitSource = 0;
    }
  }
  parms.sourceMachine = id->peerMachine().name;
  return 0;
}

void CkptOrderInboundTransaction::do_command() {
  CkptParms* parms = allocateParms();
  // An orderReceived override that keeps the order past this call must take its own reference, as
  // this one is released right after.
  parms->get_ref(__PRETTY_FUNCTION__);
  if (receiveData(*parms) == 0) orderReceived(*parms);
  parms->rel_ref(__PRETTY_FUNCTION__);
}

void CkptOrderInboundTransaction::orderReceived(CkptParms& parms) {
  dprintfx(D_CKPT, "%s: checkpoint order for %s is not handled here\n", dprintf_command(), parms.stepId.c_str());
}

CkptOrderOutboundTransaction::CkptOrderOutboundTransaction(CkptParms* parms)
    : OutboundTransAction(tx::CkptOrder, SOCKET_STREAM), parms_(parms) {
  if (parms_ != nullptr) parms_->get_ref(__PRETTY_FUNCTION__);
  setRetryCount(0);
  RetryLimit(3);
}

CkptOrderOutboundTransaction::~CkptOrderOutboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref(__PRETTY_FUNCTION__);
}

void CkptOrderOutboundTransaction::do_command() {
  if (parms_ == nullptr) {
    status_ = 0;
    return;
  }
  string err;
  // Nothing in parms_ may change between this stamp and the route below, or the receiving side
  // refuses the order.
  if (stampParms(*parms_, tx::CkptOrder, nullptr, err) < 0) {
    dprintfx(D_ALWAYS, "%s: cannot stamp the checkpoint order for %s: %s\n", dprintf_command(), parms_->stepId.c_str(),
             err.c_str());
    status_ = 0;
    return;
  }
  stream_->encode();
  status_ = stream_->route(parms_);
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_)
    dprintfx(D_ALWAYS, "%s: cannot send the checkpoint order for %s to %s\n", dprintf_command(), parms_->stepId.c_str(),
             getQueueMachineName().c_str());
}

int CkptOrderOutboundTransaction::reInit(int attempts) {
  int rc = OutboundTransAction::reInit(attempts);
  // The base class returns 0 once it gives up, so ckptOrderFailure is called at the end and not
  // after each failed try.
  if (rc == 0 && parms_ != nullptr) {
    dprintfx(D_ALWAYS, "%s: checkpoint order for %s could not be delivered to %s\n", dprintf_command(),
             parms_->stepId.c_str(), getQueueMachineName().c_str());
    parms_->ckptOrderFailure();
  }
  return rc;
}

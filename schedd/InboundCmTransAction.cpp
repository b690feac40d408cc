/*
 * Decides whether a transaction's sender may be served, by comparing machine names and by testing
 * the account in the connection's credential. The three from... checks take both from the
 * transaction and read nothing from its stream, so they can run before any decoding.
 * fromCentralManager only gathers the values and leaves the decision to cmDaemon, which needs no
 * transaction or process object. readStepReportHead is the one function here that consumes input.
 */
#include "schedd/InboundCmTransAction.h"

#include "qvapi/base/hostname.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"

namespace {

// The text a refusal names the sender by.
string senderText(const Identity* who, const string& peer) {
  // peer is used because such a sender has no identity to print; the null test must come first.
  if (who == nullptr || !who->authenticated()) return string("an unauthenticated peer on ") + peer;
  return who->getIdentity();
}

}  // namespace

bool InboundCmTransAction::cmDaemon(const Identity* who, const string& peer, const string& cm, int number) {
  // The machine first: the listener bound it from the connection's address.
  if (cm.length() == 0 || peer.length() == 0 || nameCompare(peer.c_str(), cm.c_str()) != 0) {
    // An empty cm or peer lands here too, so two unknown names never count as a match.
    dprintfx(D_ALWAYS, "Transaction %d refused: %s is not the central manager %s.\n", number,
             senderText(who, peer).c_str(), cm.length() > 0 ? cm.c_str() : "(none)");
    return false;
  }
  // Then who sent it: anyone may connect from the central manager's machine, but only its
  // daemons (root or the administrative account, as the credential says) give its orders.
  if (who == nullptr || peerIsDaemon(*who) != kFilterAccept) {
    dprintfx(D_ALWAYS, "Transaction %d refused: %s is not a daemon of the central manager.\n", number,
             senderText(who, peer).c_str());
    return false;
  }
  return true;
}

bool InboundCmTransAction::fromCentralManager(InboundTransAction& tx) {
  Machine* peer = tx.machine();
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  // Without a process object cm stays empty, and cmDaemon then refuses everyone.
  string cm = p != nullptr ? p->currentCM() : string();
  return cmDaemon(tx.identity(), peer != nullptr ? peer->name() : string(), cm, tx.transactionNumber());
}

bool InboundCmTransAction::fromLocalDaemon(InboundTransAction& tx, const char* label) {
  Machine* peer = tx.machine();
  QvNetProcess* p = QvNetProcess::theQvNetProcess;
  QvMachine* self = p != nullptr ? p->localMachine() : nullptr;
  // Refusals up to the uid test are silent; only an authenticated user on this machine is logged.
  if (peer == nullptr || self == nullptr || nameCompare(peer->name().c_str(), self->name().c_str()) != 0) return false;
  const Identity* who = tx.identity();
  if (who == nullptr || !who->authenticated()) return false;
  // An adminUid of -1 matches nobody, which leaves uid 0 as the only accepted account.
  if (who->uid() == 0 || (p->adminUid() != static_cast<uid_t>(-1) && who->uid() == p->adminUid())) return true;
  dprintfx(D_ALWAYS, "%s: Refused from user %s: only root or the administrative account may send it.\n", label,
           who->userName().c_str());
  return false;
}

bool InboundCmTransAction::fromStepDaemon(InboundTransAction& tx, const char* label) {
  const Identity* who = tx.identity();
  if (who != nullptr && peerIsDaemon(*who) == kFilterAccept) return true;
  // The machine is looked up just for the log text and plays no part in the decision.
  Machine* peer = tx.machine();
  dprintfx(D_ALWAYS, "%s: Refused from %s: only a daemon of the step's machine may ask for it.\n", label,
           senderText(who, peer != nullptr ? peer->name() : string("unknown")).c_str());
  return false;
}

bool InboundCmTransAction::readStepReportHead(InboundTransAction& tx, string& from, string& id) {
  Machine* peer = tx.machine();
  // Set before the read, so the caller can name the sender even when no id arrives.
  from = peer != nullptr ? peer->name() : string("unknown");
  QvStream& s = *tx.stream();
  s.decode();
  return s.route(id) != 0;
}

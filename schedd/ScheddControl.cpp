/*
 * Takes the schedd's control orders off a connection and hands each one to QmDaemon::theQmDaemon;
 * with no daemon set, nothing is drained, purged or removed. Drain, resume and flush run between
 * log_trans_start and log_trans_end, which trade a shared configuration hold for the write hold
 * and back, with exchanged_ as the link between them. Purge decodes its parameters, sends the
 * verdict of judge() and then works through the hosts. The remove and not-run orders pass the
 * stream itself on, so the daemon's method reads the order and answers it.
 */
#include "schedd/ScheddControl.h"

#include <pwd.h>
#include <unistd.h>

#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/SemaphoreConfig.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddHistoryCommands.h"

namespace {

QmDaemon* daemon() { return QmDaemon::theQmDaemon; }

}  // namespace

// ---- drain, flush, resume -------------------------------------------------------------------

int ScheddStateTransaction::commandFilter() {
  return InboundCmTransAction::fromLocalDaemon(*this, "SCHEDD_STATE") ? 0 : 1;
}

void ScheddStateTransaction::log_trans_start() {
  InboundTransAction::log_trans_start();
  if (daemon() == nullptr) return;
  SemaphoreConfig& c = SemaphoreConfig::process();
  // Only a shared hold is traded; a caller without one (no listener around it) runs as it is.
  if (c.heldByMe() > 0) exchanged_ = c.readToWrite(QV_FUNC) >= 0;
}

// Trades back only what log_trans_start traded, and before the base class ends the transaction,
// the reverse of the order at the start. Clearing exchanged_ keeps a second call from trading
// again.
void ScheddStateTransaction::log_trans_end() {
  if (daemon() != nullptr && exchanged_) {
    SemaphoreConfig::process().writeToRead(QV_FUNC);
    exchanged_ = false;
  }
  InboundTransAction::log_trans_end();
}

void DrainInboundTransaction::do_command() {
  if (daemon() != nullptr) daemon()->drainCommand();
}

void ResumeInboundTransaction::do_command() {
  if (daemon() != nullptr) daemon()->resumeCommand();
}

void FlushInboundTransaction::do_command() {
  if (daemon() != nullptr) daemon()->flushCommand();
}

// ---- Purge (71) -----------------------------------------------------------------------------

ControlInboundTransaction::ControlInboundTransaction(QvStream& stream, Machine* machine)
    : InboundTransAction(stream, machine) {}

ControlInboundTransaction::~ControlInboundTransaction() {
  if (parms_ != nullptr) parms_->rel_ref(QV_FUNC_NAME);
}

// Needs parms_ set, so do_command calls it after decoding. The checks build on each other: uid 0
// with the name "root" sent by another user passes the password lookup and the name test, and
// fails on the connection's identity.
int ControlInboundTransaction::judge() {
  const int uid = parms_->getUid();
  const string& claimed = parms_->getUserName();
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[128];
  // The sign is tested before the cast, since uid_t is unsigned. getpwuid_r returns 0 for an
  // unknown uid too and leaves found null, so both results count.
  if (uid < 0 || getpwuid_r(static_cast<uid_t>(uid), &pw, buf, sizeof buf, &found) != 0 || found == nullptr) {
    dprintfx(D_ALWAYS, "PURGE: Invalid userid %d specified by qvctl.\n", uid);
    return -3;
  }
  if (claimed != string(found->pw_name)) {
    dprintfx(D_ALWAYS, "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
             claimed.c_str(), found->pw_name, uid);
    return -3;
  }
  // The claim must be the connection's own: a request speaks for nobody but its sender.
  const Identity* who = identity();
  if (who == nullptr || !who->authenticated() || who->uid() != static_cast<uid_t>(uid) || who->userName() != claimed) {
    dprintfx(D_ALWAYS, "PURGE: Sender's %s name does not match userid name %s for id %d on this system.\n",
             claimed.c_str(), who != nullptr ? who->userName().c_str() : "",
             who != nullptr ? static_cast<int>(who->uid()) : -1);
    return -3;
  }
  if (!scheddSenderIsAdmin(*this, "PURGE")) {
    dprintfx(D_ALWAYS, "PURGE: Only QV admin is permitted to issue control commands.\n");
    return -3;
  }
  return 1;
}

void ControlInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  if (e == nullptr) {
    dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from qvctl.\n");
    // No ack is sent on this path, so the sender sees no answer at all.
    status_ = 0;
    return;
  }
  parms_ = element_cast<CmdParms>(e).release();
  if (parms_ == nullptr) {
    dprintfx(D_ALWAYS, "PURGE: Cannot receive cmd parameters from qvctl.\n");
    status_ = 0;
    return;
  }
  parms_->get_ref(__PRETTY_FUNCTION__);
  s.skiprecord();

  // The verdict goes back before any machine is purged: a purge can take long.
  const int verdict = judge();
  // A failed ack only marks the status: an accepted purge is still carried out.
  if (send_ack(s, verdict) <= 0) status_ = 0;
  if (verdict != 1 || daemon() == nullptr) return;
  if (parms_->hostList.empty()) {
    dprintfx(D_ALWAYS, "PURGE: No host specified.\n");
    return;
  }
  for (const string& host : parms_->hostList) {
    dprintfx(D_ALWAYS, "PURGE: Purging machine %s.\n", host.c_str());
    daemon()->purgeCommand(host.c_str());
  }
}

// ---- JobRemove (6), JobNotRun (65) ----------------------------------------------------------

void JobRemoveInboundTransaction::do_command() {
  if (daemon() != nullptr) daemon()->jobRemoveCommand(*stream_);
}

void JobNotrunInboundTransaction::do_command() {
  if (daemon() != nullptr) daemon()->jobNotrunCommand(*stream_);
}

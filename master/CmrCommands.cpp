/*
 * Carries out the masters' fail-over messages and the protocol reset. An inbound fail-over message
 * passes a sender filter first; then its do_command() logs the sender, reads a name if one
 * follows, and hands the event to the CmRecovery that recovery() returns. Outbound objects write a
 * name or an empty record, and two of them decide here, in reInit(), what a failed send leads to.
 * The shuttingDown and resend hooks are static, so one setting serves all objects of the class.
 */
#include "master/CmrCommands.h"

#include "master/Master.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/hostname.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"

namespace {

bool notShuttingDown() { return false; }

// The fail-over keeps its own lock and may wait (for a negotiator's end, a mail program, a
// queue) while holding it: the callers give up thread control first, so a thread that holds
// the lock never waits for thread control held by one that waits for the lock.
CmRecovery* recovery() {
  Thread::loseControl();
  // Null while no Master exists. Callers test for it, and the message is then logged and dropped.
  return Master::theMaster != nullptr ? &Master::theMaster->recovery() : nullptr;
}

}  // namespace

// reInit() calls this without a null test, so it needs a function from the start; resend may stay
// null and is tested before use.
bool (*CMnotifyStreamCommandOut::shuttingDown)() = &notShuttingDown;
void (*CMheartbeatCommandOut::resend)(Machine*) = nullptr;

int CmrInbound::commandFilter() {
  const Identity* id = identity();
  const int rc = id == nullptr ? kFilterNotAuthenticated : peerIsDaemon(*id);
  // A forged fail-over message is worth an administrator's look: who sent it goes to the log.
  if (rc != kFilterAccept) {
    const string who =
        id != nullptr && id->authenticated() ? id->getIdentity() : string("an unauthenticated peer on ") + senderName();
    dprintfx(D_ALWAYS, "%s refused: %s is not a daemon of this cluster\n", transaction_name(transactionNumber()),
             who.c_str());
  }
  return rc;
}

string CmrInbound::senderName() const {
  Machine* m = machine();
  // Falls from the resolved machine to the identity's machine name, then to the peer address, then
  // to unknown. The result is more than log text: CmRecovery matches it against the candidates and
  // answers a request to it.
  if (m != nullptr && !isFailedValidation(m)) return m->name();
  const Identity* id = identity();
  if (id != nullptr && id->peerMachine().name.length() > 0) return id->peerMachine().name;
  return id != nullptr ? id->peerAddress() : string("unknown");
}

void CMheartbeatCommandIn::do_command() {
  const string from = senderName();
  dprintfx(D_ALWAYS, "CMheartbeatCommandIn::do_command: Received CMheartbeat from machine = %s\n", from.c_str());
  stream_->skiprecord();
  if (CmRecovery* r = recovery()) r->cmHeartbeat(from);
}

void CMnotifyCommandIn::do_command() {
  const string from = senderName();
  dprintfx(D_ALWAYS, "CMnotifyCommandIn::do_command: Received CMnotify from machine = %s\n", from.c_str());
  CmRecovery* r = recovery();
  Master* m = Master::theMaster;
  if (m != nullptr && nameCompare(from.c_str(), m->localHostName().c_str()) == 0) {
    // The local negotiator announces itself; it sends no name.
    dprintfx(D_ALWAYS,
             "CMnotifyCommandIn::do_command: Notification received from local CM. Forwarding notifications to the "
             "cluster.\n");
    if (r) r->sendCmNotifications();
    return;
  }
  stream_->decode();
  // An empty name is refused like a failed read, so cmNotify() never gets one from here.
  if (!stream_->route(cmName_) || cmName_.length() == 0) {
    dprintfx(D_ALWAYS, "CM_NOTIFY: Cannot receive central manager name.\n");
    status_ = 0;
    return;
  }
  stream_->skiprecord();
  dprintfx(D_ALWAYS, "CM_NOTIFY: Received new central manager: %s\n", cmName_.c_str());
  if (r) r->cmNotify(cmName_);
}

void CMrequestCommandIn::do_command() {
  const string from = senderName();
  dprintfx(D_ALWAYS, "CMrequestCommandIn::do_command: Received CM_request from machine = %s\n", from.c_str());
  stream_->skiprecord();
  if (CmRecovery* r = recovery()) r->cmRequest(from);
}

void CMretiringCommandIn::do_command() {
  const string from = senderName();
  dprintfx(D_ALWAYS, "CMretiringCommand::do_command:Received CMretiring from machine = %s\n", from.c_str());
  stream_->skiprecord();
  if (CmRecovery* r = recovery()) r->cmRetiring(from);
}

void CMtimeoutCommand::do_command() {
  Machine* m = machine();
  // This class does not derive from CmrInbound and has no senderName(), so an unresolved machine
  // is logged as unknown.
  const string from = m != nullptr && !isFailedValidation(m) ? m->name() : string("unknown");
  dprintfx(D_ALWAYS, "CMtimeoutCommand::do_command: Received CMtimeout from machine = %s\n", from.c_str());
  stream_->decode();
  string name;
  status_ = stream_->route(name);
  if (!status_) {
    dprintfx(D_ALWAYS, "CM_TIMEOUT: Cannot receive central manager name.\n");
    return;
  }
  stream_->skiprecord();
  dprintfx(D_ALWAYS, "CM_TIMEOUT: Received timeout on central manager \"%s\"\n", name.c_str());
  cmTimedOut(name);
}

void CMtimeoutCommand::cmTimedOut(const string& cmName) {
  if (CmRecovery* r = recovery()) r->cmTimeout(cmName);
}

void CMnotifyStreamCommandOut::do_command() {
  // Nothing here touches the master's shared state.
  Thread::loseControl();
  stream_->encode();
  // A copy, because route() gets the string itself and the member must still hold the name for the
  // retry.
  string name = cmNameToSend_;
  if (!stream_->route(name)) {
    dprintfx(D_ALWAYS, "MasterCmnotifyStreamCommandOut: Cannot send Central Manager Name.\n");
    status_ = 0;
    return;
  }
  status_ = stream_->endofrecord(1);
}

int CMnotifyStreamCommandOut::reInit(int) {
  if (shuttingDown()) {
    dprintfx(D_ALWAYS, "%s: Shutdown in progress, transaction will not be retried.\n", QV_FUNC_NAME);
    _reinit_rc = 0;
    return 0;
  }
  // The budget starts at 1: the first call sees 1 and returns 1, the next sees 0 and returns 0.
  // The shutdown path leaves the budget untouched.
  _reinit_rc = retryBudget_-- > 0 ? 1 : 0;
  return _reinit_rc;
}

void CMheartbeatCommandOut::do_command() {
  dprintfx(D_FULLDEBUG, "Sending heartbeat to %s.\n", to_ != nullptr ? to_->name().c_str() : "unknown");
  stream_->encode();
  status_ = stream_->endofrecord(1);
}

int CMheartbeatCommandOut::reInit(int) {
  // The stream copy is a new transaction, so this one still returns 0. If that copy fails too, it
  // does not pass the SOCKET_DATAGRAM test, which ends the chain after one resend.
  if (socketType() == SOCKET_DATAGRAM && to_ != nullptr && resend != nullptr) resend(to_);
  _reinit_rc = 0;
  return 0;
}

void CMrequestCommandOut::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
}

void CMretiringCommandOut::do_command() {
  stream_->encode();
  status_ = stream_->endofrecord(1);
}

std::vector<int> protocolResetRelayOrder(const bool occupied[5]) {
  std::vector<int> out;
  // This list fixes the order, not the slot numbers; slots outside it are ignored even when
  // occupied.
  for (int slot : {CM_DAEMON, STARTD_DAEMON, SCHEDD_DAEMON})
    if (occupied[slot]) out.push_back(slot);
  return out;
}

int MasterProtocolResetCommand::reset_protocol(const string& name, int version) {
  Master* m = Master::theMaster;
  if (m == nullptr) return -1;
  m->reset_protocol(name, version);
  return 0;
}

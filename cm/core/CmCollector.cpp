/*
 * Receives the reports that startds and schedds send about themselves and brings the sender's
 * machine record up to date. Each command first passes fromDaemon; the buffered forms then read
 * one raw buffer from the connection and queue a local transaction that decodes it from memory,
 * while ScheddInfoCommand decodes straight from the connection. Both schedd paths meet in
 * cmMachine::scheddInfo, which also settles differences between the reported schedd state and the
 * SCHEDD_UP flag. Where the queue lock and the machine lock are both needed, the queue lock is
 * taken first.
 */
#include "cm/core/CmCollector.h"

#include <unistd.h>

#include "cm/core/CmMachineDown.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

cmMachine* InboundColTransAction::sender() const { return dynamic_cast<cmMachine*>(machine()); }

void InboundColTransAction::log_trans_start() {
  InboundTransAction::log_trans_start();
  cmMachine* m = sender();
  if (m == nullptr) qvexcept("InboundColTransAction created with qvmachine NULL.", __FILE__, __LINE__);
  // The flag is changed under the machine lock, as the other changes to the record here are.
  m->lockMachine(QV_FUNC_NAME);
  m->setFlag(cmMachine::SCHEDD_SEEN);
  m->unlockMachine(QV_FUNC_NAME);
}

namespace {

// Whether name has a machine stanza of its own in the configuration in force.
bool configuredMachine(const string& name) {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return false;
  QvConfig* stanza = set->findStanza(name.c_str(), STANZA_MACHINE);
  // The stanza is released at once; after that the pointer is only compared with null, never
  // followed.
  if (stanza != nullptr) stanza->rel_ref("InboundColTransAction::fromDaemon");
  set->rel_ref("InboundColTransAction::fromDaemon");
  return stanza != nullptr;
}

}  // namespace

// A true result also means that sender() is not null, which lets callers use the machine without a
// check of their own. The text in what only names the command in the log.
bool InboundColTransAction::fromDaemon(const char* what) const {
  const Identity* id = identity();
  const char* from = sender() != nullptr ? sender()->name().c_str() : "?";
  // The cluster's daemons run as root or as the account this negotiator runs as.
  if (id == nullptr || !id->authenticated() || (id->uid() != 0 && id->uid() != geteuid())) {
    dprintfx(D_ALWAYS, "%s from %s refused: the sender is not a cluster daemon\n", what, from);
    return false;
  }
  // A daemon on a machine outside the configuration is no schedd or startd of this cluster.
  if (sender() == nullptr || !configuredMachine(sender()->name())) {
    dprintfx(D_ALWAYS, "%s from %s refused: the machine is not in the configuration\n", what, from);
    return false;
  }
  return true;
}

// ---- 20 ------------------------------------------------------------------------------------

int StartdInfoInboundTransaction::set_thread_control() {
  Thread::loseControl();
  return 1;
}

void StartdInfoInboundTransaction::do_command() {
  cmMachine* m = sender();
  if (!fromDaemon("StartdInfo")) {
    status_ = 0;
    return;
  }
  stream_->decode();
  datum buffer;
  // Only the raw bytes are read here; whether they hold a valid machine record shows later, when
  // the local transaction decodes them.
  if (!stream_->route(buffer)) {
    dprintfx(D_ALWAYS, "Cannot receive context buffer from startd at %s\n", m->name().c_str());
    status_ = 0;
    return;
  }
  queueLocal(m, new StartdInfoLocalTransaction(m, std::move(buffer)));
}

// Though built as an outbound transaction, it sends nothing: its do_command decodes the buffer it
// took over from the inbound side.
StartdInfoLocalTransaction::StartdInfoLocalTransaction(cmMachine* machine, datum&& buffer)
    : OutboundTransAction(tx::StartdInfo, SOCKET_STREAM), machine_(machine), buffer_(std::move(buffer)) {}

void StartdInfoLocalTransaction::do_command() {
  MemoryStream s(&buffer_, QvStream::DECODE);
  // The startd's report: it sets what the startd owns, never the schedd's figures.
  s.setRouteWord(QvMachine::kStartdReportWord);
  // A failed decode shows up in this transaction's status_, not in that of the inbound one, which
  // has only queued the work.
  status_ = machine_->startdInfo(s);
}

// ---- 19 and 23 -----------------------------------------------------------------------------

int ScheddInfoInboundTransaction::set_thread_control() {
  Thread::loseControl();
  return 1;
}

void ScheddInfoInboundTransaction::do_command() {
  cmMachine* m = sender();
  if (!fromDaemon("ScheddInfo")) {
    status_ = 0;
    return;
  }
  stream_->decode();
  datum buffer;
  if (!stream_->route(buffer)) {
    dprintfx(D_ALWAYS, "Cannot receive context buffer from schedd at %s\n", m->name().c_str());
    status_ = 0;
    return;
  }
  const int version = remoteVersion();
  // Queued before the reply is tried, so a reply that fails below sets status_ to 0 but does not
  // take the report back.
  queueLocal(m, new ScheddInfoLocalTransaction(m, std::move(buffer)));
  // A schedd at version 129 gets no reply and the command ends here; from 130 on, one integer and
  // an end of record follow.
  if (version < 130) return;
  // The schedd reports its fair-share usage (153) at this interval; 0 tells it not to.
  int value = FairShare::isOn.load() != 0 ? FairShare::fair_share_interval.load() : 0;
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send FAIR_SHARE_INTERVAL=%d to %s\n", __PRETTY_FUNCTION__, value,
           m->name().c_str());
  stream_->encode();
  if (!stream_->route(value)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send ack=%d to %s\n", __PRETTY_FUNCTION__, value,
             m->name().c_str());
    status_ = 0;
    return;
  }
  if (!stream_->endofrecord(1)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to %s\n", __PRETTY_FUNCTION__,
             m->name().c_str());
    status_ = 0;
  }
}

ScheddInfoLocalTransaction::ScheddInfoLocalTransaction(cmMachine* machine, datum&& buffer)
    : OutboundTransAction(tx::ScheddInfo, SOCKET_STREAM), machine_(machine), buffer_(std::move(buffer)) {}

// Sets no route word, unlike the startd's counterpart, because scheddInfo sets and restores it
// itself.
void ScheddInfoLocalTransaction::do_command() {
  MemoryStream s(&buffer_, QvStream::DECODE);
  status_ = machine_->scheddInfo(s);
}

void ScheddInfoCommand::do_command() {
  if (!fromDaemon("ScheddInfo")) {
    status_ = 0;
    return;
  }
  // Here scheddInfo reads from the live connection, so its result tells whether the record
  // arrived.
  status_ = sender()->scheddInfo(*stream_);
}

// ---- 22 ------------------------------------------------------------------------------------

void ScheddResetCommand::do_command() {
  cmMachine* m = sender();
  dprintfx(D_FULLDEBUG, "Got ScheddReset command from %s\n", m->name().c_str());
  if (!fromDaemon("ScheddReset")) {
    status_ = 0;
    return;
  }
  // A fenced schedd's reset is dropped without setting status_ to 0, so it does not count as a
  // failure the way a refusal does.
  if (m->fenced) {
    dprintfx(D_ALWAYS, "ScheddReset command for \"%s\" discarded. Schedd has been fenced.\n", m->name().c_str());
    return;
  }
  cm* c = cm::thecm;
  cm::QueuesHold hold(*c, "ScheddResetCommand::do_command");
  m->lockMachine("ScheddResetCommand::do_command");
  m->time_stamp = qv_time();
  m->set_schedd_state(0);
  m->set_connected(1);
  m->unlockMachine("ScheddResetCommand::do_command");
  // Called with the queue lock still held but the machine lock released, just as scheddInfo calls
  // it.
  m->schedd_reset();
}

// ---- the schedd's machine record -----------------------------------------------------------

int cmMachine::scheddInfo(QvStream& stream) {
  dprintfx(D_FULLDEBUG, "SCHEDD update for \"%s\"\n", name().c_str());
  stream.decode();
  // The schedd's report sets the schedd's figures alone: the architecture, the operating
  // system, the startd's state and load stay what the startd last reported.
  const unsigned outerWord = stream.routeWord();
  stream.setRouteWord(QvMachine::kScheddReportWord);
  // The stream belongs to the caller, so its route word is put back on every return, early ones
  // included.
  struct RestoreWord {
    QvStream& s;
    unsigned w;
    ~RestoreWord() { s.setRouteWord(w); }
  } restore{stream, outerWord};
  if (fenced) {
    // The record is still read off the stream, but into an element of its own, so this machine
    // stays unchanged. A readable record returns 1 even though it is dropped.
    const int rc = Element::route_decode(stream) != nullptr;  // read and dropped
    dprintfx(D_ALWAYS, "SCHEDD update for \"%s\" discarded. Schedd has been fenced.\n", name().c_str());
    return rc;
  }
  lockMachine("ScheddInfoCommand::do_command");
  // Handing this object to route_decode makes it fill the existing record instead of building a
  // new one, which is why the machine lock is held around it.
  Element* self = this;
  int rc = Element::route_decode(stream, self);
  if (!rc) {
    dprintfx(D_ALWAYS, "Cannot receive machine from schedd\n");
    unlockMachine("ScheddInfoCommand::do_command");
    return 0;
  }
  time_stamp = qv_time();
  set_connected(1);
  // State 0 stands for a schedd that is up, so equal truth values mean a conflict. State 0 with
  // the flag clear compares false with false and disagrees; state 0 with the flag set compares
  // false with true and agrees. A nonzero state with the flag set disagrees as well.
  const bool disagree = (scheddState() != 0) == hasFlag(SCHEDD_UP);
  unlockMachine("ScheddInfoCommand::do_command");
  if (disagree && cm::thecm != nullptr) {
    // The machine lock was let go above so that the queue lock can be taken first; taking them the
    // other way round could deadlock with ScheddResetCommand.
    cm::QueuesHold hold(*cm::thecm, "ScheddInfoCommand::do_command");
    lockMachine("ScheddInfoCommand::do_command");
    // Both values are read again, since another thread may have changed them while no lock was
    // held. If they agree by now, neither branch runs.
    const bool reset = scheddState() == 0 && !hasFlag(SCHEDD_UP);
    // The schedd reports itself down while the flag still says up; this is handled under both
    // locks, whereas the reset waits until the machine lock is released.
    if (!reset && scheddState() != 0 && hasFlag(SCHEDD_UP)) cm_schedd_down(this);
    unlockMachine("ScheddInfoCommand::do_command");
    if (reset) schedd_reset();
  }
  return rc;
}

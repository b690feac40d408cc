/*
 * Sends and receives the notice that a machine speaks another protocol version. Both sides route
 * name, then version, then close the record, so a change to one do_command needs the same change
 * in the other.
 */
#include "qvapi/transaction/lib/ProtocolReset.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Filters.h"
#include "qvapi/stream/QvStream.h"

int InProtocolResetCommand::commandFilter() {
  const Identity* id = identity();
  // The null test comes first because peerIsDaemon is given the dereferenced identity.
  return id == nullptr ? kFilterNotAuthenticated : peerIsDaemon(*id);
}

void InProtocolResetCommand::do_command() {
  stream_->decode();
  status_ = stream_->route(name_);
  if (status_) status_ = stream_->route(version_);
  if (status_) status_ = stream_->skiprecord();
  if (!status_) {
    dprintfx(D_ALWAYS, "%s: cannot read the protocol reset\n", dprintf_command());
    return;
  }
  // Reached only when both fields and the record end were read. The result is dropped, so status_
  // tells of the reading and not of whether the version was applied.
  reset_protocol(name_, version_);
}

int InProtocolResetCommand::reset_protocol(const string& name, int version) {
  Machine* m = Machine::find_machine(name.c_str());
  if (m == nullptr) {
    dprintfx(D_FULLDEBUG, "%s: protocol reset for unknown machine %s ignored\n", dprintf_command(), name.c_str());
    return -1;
  }
  int rc = m->setLastKnownVersion(version);
  m->rel_ref("reset_protocol");
  dprintfx(D_FULLDEBUG, "%s: protocol of %s reset to %d\n", dprintf_command(), name.c_str(), version);
  return rc;
}

OutProtocolResetCommand::OutProtocolResetCommand(int retryCount, int retryLimit, int version, const string& name)
    : OutboundTransAction(tx::ProtocolReset, SOCKET_STREAM), version_(version), name_(name) {
  setRetryCount(retryCount);
  RetryLimit(retryLimit);
}

void OutProtocolResetCommand::do_command() {
  stream_->encode();
  // route works on a variable it may also write when decoding, so copies are routed and the
  // members stay as built.
  string name = name_;
  int version = version_;
  status_ = stream_->route(name);
  if (status_) status_ = stream_->route(version);
  if (status_) status_ = stream_->endofrecord(1);
}

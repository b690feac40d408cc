#include "qvapi/transaction/lib/CMtimeout.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/security/Filters.h"
#include "qvapi/stream/QvStream.h"

void CMtimeoutOutboundTransaction::do_command() {
  stream_->encode();
  string name = cmName_;
  status_ = stream_->route(name);
  if (status_) status_ = stream_->endofrecord(1);
}

int CMtimeoutInboundTransaction::commandFilter() {
  const Identity* id = identity();
  return id == nullptr ? kFilterNotAuthenticated : peerIsLocalDaemon(*id);
}

void CMtimeoutInboundTransaction::do_command() {
  stream_->decode();
  status_ = stream_->route(cmName_);
  if (status_) status_ = stream_->skiprecord();
  if (status_) cmTimedOut(cmName_);
}

void CMtimeoutInboundTransaction::cmTimedOut(const string& cmName) {
  dprintfx(D_ALWAYS, "%s: central manager %s timed out\n", dprintf_command(), cmName.c_str());
}

#include "schedd/SendQvMachineOutboundTransaction.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/FairShare.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/QmDaemon.h"

SendQvMachineOutboundTransaction::SendQvMachineOutboundTransaction(QvMachine* machine)
    : OutboundTransAction(tx::ScheddInfo, SOCKET_STREAM) {
  setRouteNibbles(kOriginSchedd, kOriginNegotiator);
  MemoryStream buf;
  buf.setRouteWord(routeWord(kOriginSchedd, kOriginNegotiator, tx::ScheddInfo));
  Element* e = machine;
  buffered_ = machine != nullptr && buf.route(e) && buf.endofrecord(1);
  buf.setRouteWord(0);
  if (buffered_)
    buffer_.assign(buf.bytes(), buf.bytes() + buf.size());
  else
    dprintfx(D_ALWAYS, "SendQvMachine: Failed to buffer machine context.\n");
}

void SendQvMachineOutboundTransaction::do_command() {
  static const char* const fn = "virtual void SendQvMachineOutboundTransaction::do_command()";
  QvStream& s = *stream_;
  s.encode();
  // One counted opaque: the central manager reads it as a datum and decodes the machine from it.
  datum body(buffer_.data(), static_cast<int>(buffer_.size()));
  if (!buffered_ || !(status_ = s.route(body))) {
    status_ = 0;
    dprintfx(D_ALWAYS, "SendQvMachine: Failed to send machine context to central manager.\n");
    return;
  }
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "SendQvMachine: Failed to send endofrecord to central manager.\n");
    return;
  }
  int interval = -1;
  if (!recv_ack(s, interval)) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
    return;
  }
  dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: FAIR_SHARE_INTERVAL = %d in the CM.\n", fn, interval);
  if (interval == 0) {
    if (FairShare::isOn.load()) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
      FairShare::isOn.store(0);
    }
    return;
  }
  if (interval < 0) {
    dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n", fn);
    if (!FairShare::isOn.load()) return;
  } else {
    int old = FairShare::fair_share_interval.load();
    if (interval != old) {
      dprintfx(
          D_ALWAYS,
          "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with the CM.\n",
          fn, old, interval);
      FairShare::fair_share_interval.store(interval);
    }
    if (!FairShare::isOn.load()) {
      dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
      FairShare::isOn.store(1);
    }
  }
  if (QmDaemon::theQmDaemon != nullptr) QmDaemon::theQmDaemon->sendFairShareTable(true);
}

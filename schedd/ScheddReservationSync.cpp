#include "schedd/ScheddReservationSync.h"

#include <vector>

#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/CmNoticeOutbound.h"
#include "qvapi/element/DiscardElement.h"
#include "schedd/QmDaemon.h"

void SendAllReservationsInboundTransaction::do_command() {
  dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: SEND_ALL_RESERVATIONS received from CM.\n");
  QvStream& s = *stream_;
  s.skiprecord();
  if (!(status_ = send_ack(s, 1))) {
    dprintfx(D_ALWAYS, "RES: SEND_ALL_RESERVATIONS: Error sending acknowledgement to CM.\n");
    return;
  }
  if (QmDaemon::theQmDaemon != nullptr)
    QmDaemon::theQmDaemon->queueNegotiator(new ReservationSyncOutboundTransaction(QmDaemon::theQmDaemon));
}

ReservationSyncOutboundTransaction::ReservationSyncOutboundTransaction(QmDaemon* schedd)
    : OutboundTransAction(tx::ReservationSync, SOCKET_STREAM), schedd_(schedd) {}

int ReservationSyncOutboundTransaction::reInit(int) {
  if (stopRetryingAtShutdown()) return _reinit_rc = 0;
  return _reinit_rc = (++tries_ <= kTryLimit) ? 1 : 0;
}

void ReservationSyncOutboundTransaction::do_command() {
  QvStream& s = *stream_;
  sent_ = received_ = 0;
  status_ = 0;
  dprintfx(D_RESERVATION, "RES_SYNC: Sending all reservations to CM.\n");
  std::vector<Reservation*> snapshot = schedd_->reservationSnapshot();
  s.encode();
  bool ok = true;
  for (Reservation* r : snapshot) {
    if (ok) {
      r->readLock(__PRETTY_FUNCTION__);
      dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s.\n", r->id().c_str());
      Element* e = r;
      ok = s.route(e) != 0;
      r->unlock(__PRETTY_FUNCTION__);
      if (ok) sent_++;
    }
    r->rel_ref(__PRETTY_FUNCTION__);
  }
  if (!ok) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to CM.\n");
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
  Element* marker = Element::allocate_int(-1);
  ok = s.route(marker) != 0;
  marker->deallocate();
  if (!ok) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to CM.\n");
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to CM.\n");
    return;
  }

  dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from CM.\n");
  s.decode();
  std::vector<Reservation*> got;
  bool decoded = true;
  for (;;) {
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from CM.\n");
      decoded = false;
      break;
    }
    // A reservation comes as a context of subtype 100.
    if (Reservation* r = element_cast<Reservation>(e).release()) {
      r->get_ref(__PRETTY_FUNCTION__);
      got.push_back(r);
      received_++;
      dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservation %s, update_count %d, from CM.\n", r->id().c_str(),
               r->updateCount());
      continue;
    }
    const int type = e->type();
    e.reset();  // also a context of another kind
    if (type == QV_INTEGER) {
      dprintfx(D_RESERVATION, "RES_SYNC: End of reservations from CM.\n");
    } else {
      dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from CM.\n", type, type_to_string(type));
    }
    break;
  }
  for (Reservation* r : got) {
    schedd_->adoptReservation(r, "RES_SYNC");
    r->rel_ref(__PRETTY_FUNCTION__);
  }
  if (!decoded) return;

  dprintfx(D_RESERVATION, "RES_SYNC: Receiving endofrecord.\n");
  if (!s.skiprecord()) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord.\n");
  } else {
    dprintfx(D_RESERVATION, "RES_SYNC: Sending acknowledgement to CM.\n");
    s.encode();
    int zero = 0;
    if (!s.route(zero)) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error Sending acknowledgement to CM.\n");
    } else {
      dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
      if (!s.endofrecord(1))
        dprintfx(D_ALWAYS, "RES_SYNC: Error Sending endofrecord.\n");
      else
        status_ = 1;
    }
  }
  dprintfx(D_NEGOTIATE | D_RESERVATION, "RES_SYNC: Sent %d reservations to CM, received %d reservations from CM.\n",
           sent_, received_);
}

// ---- the tree side ---------------------------------------------------------------------------------

std::vector<Reservation*> QmDaemon::reservationSnapshot() { return trees_.referencedReservations(QV_FUNC_NAME); }

void QmDaemon::adoptReservation(Reservation* r, const char* prefix) {
  ExclusiveHold hold(trees_.reservationLock());
  Reservation* old = trees_.takeReservation(r->id());
  if (old != nullptr) {
    dprintfx(D_RESERVATION, "%s: Replacing existing reservation with reservation from CM.\n", prefix);
    int rc = reservationQueue_ != nullptr ? reservationQueue_->update(r) : 0;
    dprintfx(D_RESERVATION, "%s: Update Reservation %s in ReservationQueue, rc=%d.\n", prefix, r->id().c_str(), rc);
    old->rel_ref(QV_FUNC_NAME);
  } else {
    int rc = 0;
    if (reservationQueue_ != nullptr) {
      reservationQueue_->setCluster(r->number());
      rc = reservationQueue_->store(r);
    }
    dprintfx(D_RESERVATION, "%s: Store Reservation %s in ReservationQueue, rc=%d.\n", prefix, r->id().c_str(), rc);
  }
  trees_.putReservation(r, QV_FUNC_NAME);
}

/*
 * Runs the negotiator's side of a reservation exchange over one connection. do_command() collects
 * the incoming reservations in reservations_, passes them to process_reservations(), sends back
 * whatever that leaves in the list and closes with an end marker and an acknowledgement. As
 * process_reservations() currently empties the list, only the marker goes out. Each entry in the
 * list holds one reference, and releaseAll() is the one place that gives these back.
 */
#include "cm/CmReservationSync.h"

#include "cm/cm.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/stream/QvStream.h"

ReservationSyncInboundTransaction::~ReservationSyncInboundTransaction() { releaseAll(); }

// May be called repeatedly: the list is cleared, so no reference is dropped twice. The
// destructor's call covers the early returns that leave entries behind.
void ReservationSyncInboundTransaction::releaseAll() {
  for (Reservation* r : reservations_) r->rel_ref("ReservationSyncInboundTransaction");
  reservations_.clear();
}

// The "?" keeps a null pointer out of the %s of the log lines when the connection has no machine.
const char* ReservationSyncInboundTransaction::scheddName() {
  return machine() != nullptr ? machine()->name().c_str() : "?";
}

void ReservationSyncInboundTransaction::do_command() {
  QvStream& s = *stream_;
  received_ = sent_ = 0;
  dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from schedd on %s.\n", scheddName());
  s.decode();
  status_ = 1;
  for (;;) {
    // Starting from null lets the check below treat a route() that succeeds but delivers nothing
    // as an error too.
    Element* e = nullptr;
    if (!s.route(e) || e == nullptr) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", scheddName());
      status_ = 0;
      break;
    }
    if (auto* r = dynamic_cast<Reservation*>(e)) {
      r->get_ref("ReservationSyncInboundTransaction");
      dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->id().c_str());
      reservations_.push_back(r);
      received_++;
      continue;
    }
    // Read before the element is given up, as the log lines below still need it.
    const int type = e->sub_type();
    if (auto* ctx = dynamic_cast<Context*>(e)) {
      ctx->get_ref("ReservationSyncInboundTransaction");
      ctx->rel_ref("ReservationSyncInboundTransaction");
    } else {
      e->deallocate();
    }
    // Any integer ends the list; its value is not looked at. Anything else that is not a
    // reservation fails the exchange.
    if (type == QV_INTEGER) {
      dprintfx(D_RESERVATION, "RES_SYNC: Received end of reservations from schedd.\n");
    } else {
      dprintfx(D_ALWAYS, "RES_SYNC: Received unexpected data type (%d:%s) from schedd.\n", type, type_to_string(type));
      status_ = 0;
    }
    break;
  }
  if (!status_) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", scheddName());
    return;
  }
  // Runs before the end of record is checked, so the reservations have been dealt with even if
  // that check then fails.
  process_reservations();
  if (!(status_ = s.skiprecord())) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", scheddName());
    return;
  }
  s.encode();
  for (Reservation* r : reservations_) {
    if (!status_) break;
    // Held while the reservation is being routed, so that it is not changed halfway through.
    r->readLock(QV_FUNC_NAME);
    dprintfx(D_RESERVATION, "RES_SYNC: Sending reservation %s to schedd.\n", r->id().c_str());
    Element* e = r;
    status_ = s.route(e);
    r->unlock(QV_FUNC_NAME);
    if (status_) sent_++;
  }
  releaseAll();
  if (!status_) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending reservations to schedd on %s.\n", scheddName());
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending end of reservations marker.\n");
  Element* marker = Element::allocate_int(-1);
  status_ = s.route(marker);
  marker->deallocate();
  if (!status_) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending end of reservations marker to schedd on %s.\n", scheddName());
    return;
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Sending endofrecord.\n");
  if (!(status_ = s.endofrecord(1))) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error sending endofrecord to schedd on %s.\n", scheddName());
    return;
  }
  s.decode();
  dprintfx(D_RESERVATION, "RES_SYNC: Receiving acknowldegement from schedd.\n");
  int ack = 0;
  // The received value is ignored, and a failure leaves status_ as endofrecord() set it.
  if (!s.route(ack)) {
    // Only logged: the exchange itself is complete.
    dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", scheddName());
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received_, scheddName(),
           sent_);
}

// Unchecked by the thread-safety analysis: the queues lock is taken only when a negotiator
// object exists (unit tests run this without one), a conditional hold it cannot follow.
void ReservationSyncInboundTransaction::process_reservations() NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  if (c != nullptr) c->lockQueues(QV_FUNC_NAME);
  // The negotiator's reservation model is not built: nothing received is adopted or refused,
  // and with no reservation of its own there is nothing the schedd lacks.
  for (Reservation* r : reservations_)
    dprintfx(D_ALWAYS, "RES_SYNC: taking up reservation %s from schedd on %s is not built; it stays with the schedd.\n",
             r->id().c_str(), scheddName());
  // The references are dropped after the queues are unlocked, not under the lock.
  if (c != nullptr) c->unlockQueues(QV_FUNC_NAME);
  releaseAll();
}

#include "cm/reservations/CmReservationSync.h"

#include <algorithm>

#include "cm/core/CmReservation.h"
#include "cm/reservations/CmReservationCmds.h"
#include "cm/core/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/security/Identity.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/Element.h"
#include "qvapi/element/QvType.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/stream/QvStream.h"

ReservationSyncInboundTransaction::~ReservationSyncInboundTransaction() { releaseAll(); }

void ReservationSyncInboundTransaction::releaseAll() {
  for (Reservation* r : reservations_) r->rel_ref("ReservationSyncInboundTransaction");
  reservations_.clear();
}

const char* ReservationSyncInboundTransaction::scheddName() {
  return machine() != nullptr ? machine()->name().c_str() : "?";
}

void ReservationSyncInboundTransaction::do_command() {
  QvStream& s = *stream_;
  received_ = sent_ = 0;
  dprintfx(D_RESERVATION, "RES_SYNC: Receiving reservations from schedd on %s.\n", scheddName());
  if (!resv_cmd::peerIsClusterSchedd(identity())) {
    const Identity* id = identity();
    dprintfx(D_ALWAYS, "RES_SYNC: refused: the exchange did not come from a schedd of the cluster (%s).\n",
             id != nullptr ? id->peerMachine().name.c_str() : "no identity");
    status_ = 0;
    return;
  }
  s.decode();
  status_ = 1;
  for (;;) {
    ElementPtr e = Element::route_decode(s);
    if (e == nullptr) {
      dprintfx(D_ALWAYS, "RES_SYNC: Error receiving reservations from schedd on %s.\n", scheddName());
      status_ = 0;
      break;
    }
    if (Reservation* r = element_cast<Reservation>(e).release()) {
      r->get_ref("ReservationSyncInboundTransaction");
      dprintfx(D_RESERVATION, "RES_SYNC: Received reservation %s from schedd.\n", r->id().c_str());
      reservations_.push_back(r);
      received_++;
      continue;
    }
    const int type = e->sub_type();
    e.reset();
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
  process_reservations();
  if (!(status_ = s.skiprecord())) {
    dprintfx(D_ALWAYS, "RES_SYNC: Error receiving endofrecord from schedd on %s.\n", scheddName());
    return;
  }
  s.encode();
  for (Reservation* r : reservations_) {
    if (!status_) break;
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
  if (!s.route(ack)) {
    // Only logged: the exchange itself is complete.
    dprintfx(D_ALWAYS, "RES_SYNC: Error Receiving acknowldegement from schedd on %s.\n", scheddName());
  }
  dprintfx(D_RESERVATION, "RES_SYNC: Received %d reservations from schedd on %s, sent %d.\n", received_, scheddName(),
           sent_);
}

namespace {

const char* kSyncLabel = "ReservationSyncInboundTransaction::process_reservations";

// Every reservation of global_reservation_path, each with a reference: the reservation locks
// are taken after the walk, never under the path's lock.
std::vector<cmReservation*> allReservations(cm* c) {
  std::vector<cmReservation*> all;
  c->global_reservation_path.scan(
      [](cmReservation* r, void* out, void*) {
        r->get_ref(kSyncLabel);
        static_cast<std::vector<cmReservation*>*>(out)->push_back(r);
      },
      &all, nullptr);
  return all;
}

bool sharesName(const std::vector<string>& a, const std::vector<string>& b) {
  for (const string& n : a)
    if (std::find(b.begin(), b.end(), n) != b.end()) return true;
  return false;
}

bool contains(const std::vector<cmReservation*>& v, const cmReservation* r) {
  return std::find(v.begin(), v.end(), r) != v.end();
}

bool isEnded(int state) { return state == Reservation::CANCEL || state == Reservation::COMPLETE; }
bool isActive(int state) { return state == Reservation::ACTIVE || state == Reservation::ACTIVE_SHARED; }

// A reservation a schedd sent, as the synchronisation judges it against those held.
struct Received {
  const string& id;
  const string& peer;  // the schedd that sent it
  int state;
  int64_t start;
  int64_t end;
  int64_t created;
  const std::vector<string>& nodes;
};

// Whether nothing the negotiator holds stands in the way of the received reservation n (those
// already beaten, toCancel, passed over): an overlapping one that is active, of another schedd
// or created earlier keeps it out (*conflict set); one it beats joins beaten (referenced). fn
// is the name the locks carry.
bool noneInTheWay(cm* c, const Received& n, const std::vector<cmReservation*>& toCancel, bool* conflict,
                  std::vector<cmReservation*>* beaten, const char* fn) {
  const string& id = n.id;
  const string& peer = n.peer;
  const int64_t start = n.start;
  const int64_t end = n.end;
  bool kept = true;
  std::vector<cmReservation*> all = allReservations(c);
  for (cmReservation* x : all) {
    if (!kept || contains(toCancel, x)) continue;
    x->readLock(fn);
    const int xState = x->state();
    const int64_t xStart = x->startTime();
    const int64_t xEnd = x->endTime();
    const int64_t xCreated = x->creationTime();
    const string xSchedd = x->scheddHost();
    const bool shared = sharesName(n.nodes, x->reservedNodes());
    x->unlock(fn);
    // An ended reservation holds no machines any more: it cannot stand in the way.
    if (isEnded(xState) || !shared || xStart > end || start > xEnd) continue;
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s overlaps existing reservation %s.\n", id.c_str(),
             x->id().c_str());
    if (isActive(xState)) {
      dprintfx(D_RESERVATION,
               "RES_SYNC: Existing reservation %s is already active; discarding newly received reservation.\n",
               x->id().c_str());
      kept = false;
    } else if (xSchedd != peer) {
      // The creation time is the sending schedd's word: it never beats the reservation of
      // another schedd.
      dprintfx(D_ALWAYS,
               "RES_SYNC: Reservation %s from the schedd on %s conflicts with reservation %s of the schedd on "
               "%s; discarding newly received reservation.\n",
               id.c_str(), peer.c_str(), x->id().c_str(), xSchedd.c_str());
      kept = false;
    } else if (isActive(n.state) || n.created < xCreated) {
      dprintfx(D_RESERVATION,
               "RES_SYNC: Removing existing reservation %s due to a conflict with reservation %s received from "
               "Schedd.\n",
               x->id().c_str(), id.c_str());
      x->get_ref(kSyncLabel);
      beaten->push_back(x);
    } else {
      dprintfx(D_RESERVATION,
               "RES_SYNC: Existing reservation %s created earlier than newly received reservation; discarding "
               "newly received reservation.\n",
               x->id().c_str());
      kept = false;
    }
    if (!kept) *conflict = true;
  }
  for (cmReservation* x : all) x->rel_ref(kSyncLabel);
  return kept;
}

// The received reservation r taken as the negotiator's own, on its machines (nodes); queued,
// it goes back to the schedd (sendBack, referenced).
void adoptReceived(Reservation* r, const std::vector<string>& nodes, std::vector<cmReservation*>* sendBack,
                   const char* fn) {
  auto* nr = new cmReservation(*r);
  nr->get_ref(fn);
  nr->initializeCM(nullptr, nullptr);
  nr->addMachines(nodes);
  if (enqueue_reservation(nr, true)) {
    nr->writeLock(fn);
    nr->incrementReservationUpdateCount();
    nr->unlock(fn);
    nr->get_ref(kSyncLabel);
    sendBack->push_back(nr);
  }
  if (dprintf_flag_is_set(D_RESERVATION)) {
    string text;
    nr->readLock(fn);
    nr->to_string(text);
    nr->unlock(fn);
    dprintfx(D_RESERVATION, "RES_SYNC: Adding reservation:\n%s", text.c_str());
  }
  nr->rel_ref(fn);
}

// The received reservation r refused: ended now and its removal ordered, the mail sent when a
// conflict refused it.
void refuseReceived(Reservation* r, int64_t now, bool conflict, const char* fn) {
  r->get_ref(fn);
  r->writeLock(fn);
  r->incrementReservationUpdateCount();
  r->setActualReservationEndTime(now);
  r->unlock(fn);
  sendReservationRemoveOrder(r);
  if (conflict) {
    // The received copy is the library's record: the negotiator's record of it sends the
    // mail.
    r->readLock(fn);
    auto* mail = new cmReservation(*r);
    r->unlock(fn);
    mail->get_ref(fn);
    mail->reservationRemoveMail();
    mail->rel_ref(fn);
  }
  r->rel_ref(fn);
}

}  // namespace

void ReservationSyncInboundTransaction::process_reservations() {
  cm* c = cm::thecm;
  if (c == nullptr) {
    releaseAll();
    return;
  }
  const string peer = scheddName();
  const int64_t now = qv_time();
  std::vector<cmReservation*> sendBack;  // each holds a reference
  std::vector<cmReservation*> toCancel;  // each holds a reference
  std::vector<string> receivedIds;
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  for (Reservation* r : reservations_) {
    r->readLock(QV_FUNC_NAME);
    const string id = r->id();
    const string scheddHost = r->scheddHost();
    const int state = r->state();
    const int updates = r->updateCount();
    const int64_t start = r->startTime();
    const int64_t end = r->endTime();
    const int64_t created = r->creationTime();
    const std::vector<string> nodes = r->reservedNodes();
    r->unlock(QV_FUNC_NAME);
    // A schedd speaks for its own reservations only: taking another's word here would let it
    // replace, or have removed, reservations it does not own.
    if (scheddHost != peer) {
      dprintfx(D_ALWAYS, "RES_SYNC: Reservation %s belongs to the schedd on %s, not to %s; it is refused.\n",
               id.c_str(), scheddHost.c_str(), peer.c_str());
      continue;
    }
    receivedIds.push_back(id);
    if (cmReservation* e = find_reservation(id)) {
      e->readLock(QV_FUNC_NAME);
      const int mine = e->updateCount();
      e->unlock(QV_FUNC_NAME);
      if (updates < mine) {
        sendBack.push_back(e);  // keeps the lookup's reference
      } else {
        e->rel_ref(QV_FUNC_NAME);
      }
      continue;
    }
    dprintfx(D_RESERVATION, "RES_SYNC: New reservation %s has start time %d, end time %d.\n", id.c_str(),
             static_cast<int>(start), static_cast<int>(end));
    bool kept = !isEnded(state) && end > now;
    bool conflict = false;
    std::vector<cmReservation*> beaten;  // each holds a reference
    if (kept)
      kept = noneInTheWay(c, {id, peer, state, start, end, created, nodes}, toCancel, &conflict, &beaten, QV_FUNC_NAME);
    if (kept) {
      adoptReceived(r, nodes, &sendBack, QV_FUNC_NAME);
      for (cmReservation* x : beaten) toCancel.push_back(x);
    } else {
      refuseReceived(r, now, conflict, QV_FUNC_NAME);
      for (cmReservation* x : beaten) x->rel_ref(kSyncLabel);
    }
  }
  // What the negotiator holds for this schedd and the schedd did not send.
  for (cmReservation* x : allReservations(c)) {
    x->readLock(QV_FUNC_NAME);
    const bool ours = x->scheddHost() == peer;
    const string id = x->id();
    x->unlock(QV_FUNC_NAME);
    if (ours && std::find(receivedIds.begin(), receivedIds.end(), id) == receivedIds.end() && !contains(sendBack, x)) {
      dprintfx(D_RESERVATION,
               "RES_SYNC: Updating Schedd on %s with reservation %s, which was not received from "
               "schedd.\n",
               peer.c_str(), id.c_str());
      sendBack.push_back(x);  // keeps the walk's reference
    } else {
      x->rel_ref(kSyncLabel);
    }
  }
  for (cmReservation* x : toCancel) {
    c->reservationSetupQueue.dequeue(x);
    c->reservationStartQueue.dequeue(x);
    c->reservationEndQueue.dequeue(x);
    c->reservationRemoveQueue.dequeue(x);
    c->active_reservation_path.dequeue(x);
    // The change to CANCEL raises the update count itself (once).
    x->setReservationStatus(Reservation::CANCEL);
    c->reservationRemoveQueue.enqueue(x);
    x->readLock(QV_FUNC_NAME);
    x->reservationRemoveMail();
    x->unlock(QV_FUNC_NAME);
    x->rel_ref(kSyncLabel);
  }
  hold.release();
  releaseAll();
  for (cmReservation* x : sendBack) {
    x->get_ref("ReservationSyncInboundTransaction");
    x->rel_ref(kSyncLabel);
    reservations_.push_back(x);
  }
}

#include "schedd/ScheddReservations.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "qvapi/base/funclabel.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/Element.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/files/ReservationQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Reservation.h"
#include "qvapi/model/ReservationCodes.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QvMakeReservationParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/thread/Event.h"
#include "qvapi/transaction/Ack.h"
#include "schedd/CmNoticeOutbound.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddHistory.h"
#include "schedd/ScheddStep.h"

namespace {

QmDaemon& daemon() { return *QmDaemon::theQmDaemon; }

// The primary group of uid's account; "" when the account is unknown.
string primaryGroupOf(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return string();
  return groupNameOf(found->pw_gid);
}

}  // namespace

// ---- MakeReservation (123) ------------------------------------------------------------------

void MakeReservationInboundTransaction::do_command() {
  if (QmDaemon::theQmDaemon == nullptr) {
    status_ = 0;
    return;
  }
  daemon().makeReservationCommand(*stream_);
}

int QmDaemon::createRid() {
  if (reservationQueue_ == nullptr) return -1;
  dprintfx(D_LOCKING, "RES: %s: Attempting to get globalScheddReservationTreeLock, value = %d\n", QV_FUNC_NAME, 1);
  ExclusiveHold hold(trees_.reservationLock());
  dprintfx(D_LOCKING, "RES: %s: Got globalScheddReservationTreeLock lock, value = %d\n", QV_FUNC_NAME, 0);
  int n = reservationQueue_->getCluster();
  dprintfx(D_LOCKING, "RES: %s: Releasing globalScheddReservationTreeLock, value = %d\n", QV_FUNC_NAME, 0);
  return n;
}

void QmDaemon::makeReservationCommand(QvStream& s) {
  auto done = std::make_shared<Event>();
  s.decode();
  ElementPtr e = Element::route_decode(s);
  QvMakeReservationParms* parms = element_cast<QvMakeReservationParms>(e).release();
  if (parms == nullptr) {
    dprintfx(D_ALWAYS, "RES: QmDaemon::makeReservationCommand: Cannot receive reservation request.\n");
    return;
  }
  parms->get_ref(QV_FUNC_NAME);
  s.skiprecord();

  // Who asks, whether an administrator, and from where are the connection's word (its
  // authenticated identity), never the record's.
  const Identity* who = s.identity().get();
  parms->number = createRid();
  parms->scheddHost = localMachine() != nullptr ? localMachine()->name() : string();
  parms->owner = who != nullptr ? who->userName() : string();
  parms->setUserName(parms->owner);
  parms->setUid(who != nullptr ? static_cast<int>(who->uid()) : -1);
  parms->isAdmin = who != nullptr && who->isQorvaneAdministrator() ? 1 : 0;
  parms->submitHost = who != nullptr ? who->peerMachine().name : string();
  if (parms->ownerGroup.length() == 0 && who != nullptr) parms->ownerGroup = primaryGroupOf(who->uid());
  dprintfx(D_RESERVATION,
           "RES: QmDaemon::makeReservationCommand: request %s: owner=%s, group=%s, admin=%d, submit_host=%s, "
           "data_type=%d, start_time=%lld, duration=%d, nodes=%d, hosts=%d, step=%s, mode=%d\n",
           parms->reservationId().c_str(), parms->owner.c_str(), parms->ownerGroup.c_str(), parms->isAdmin,
           parms->submitHost.c_str(), parms->dataType, static_cast<long long>(parms->startTime), parms->duration,
           parms->nodeCount, static_cast<int>(parms->hosts.size()), parms->stepId.c_str(), parms->mode);

  if (parms->dataType == QvMakeReservationParms::BY_JOBSTEP) {
    // Taking the step's lock makes the request wait while the step is still being handed on.
    ScheddStep* step = findStep(parms->stepId, QV_FUNC_NAME);
    if (step != nullptr) {
      step->Lock(QV_FUNC_NAME);
      dprintfx(D_RESERVATION, "RES: %s: Wait for the jobstep %s to be queued to the CM.\n", QV_FUNC_NAME,
               parms->stepId.c_str());
      step->UnLock(QV_FUNC_NAME);
      step->rel_stepRef(QV_FUNC_NAME);
    }
  }

  int rc;
  if (parms->number < 1) {
    rc = RESERVATION_NO_NUMBER;
    dprintfx(D_ALWAYS, "RES: QmDaemon::makeReservationCommand: ack = %d(%s), rid = %d\n", rc, reservation_rc(rc),
             parms->number);
  } else {
    queueNegotiator(new MakeReservationOutboundTransaction(parms, done));
    // Drops thread control while it waits, so a negotiator queue held until the central
    // manager enables it cannot stall the daemon.
    rc = done->wait();
    dprintfx(D_RESERVATION, "RES: QmDaemon::makeReservationCommand: ack = %d(%s)\n", rc, reservation_rc(rc));
  }

  s.encode();
  if (!send_ack(s, rc)) dprintfx(D_ALWAYS, "RES: QmDaemon::makeReservationCommand: Error sending ack\n");
  int number = parms->number;
  string host = parms->scheddHost;
  if (!(s.route(number) && s.route(host) && s.endofrecord(1)))
    dprintfx(D_ALWAYS, "RES: QmDaemon::makeReservationCommand: Error sending reservation number\n");
  parms->rel_ref(QV_FUNC_NAME);
}

MakeReservationOutboundTransaction::MakeReservationOutboundTransaction(QvMakeReservationParms* parms,
                                                                       std::shared_ptr<Event> done)
    : OutboundTransAction(tx::MakeReservationCmd, SOCKET_STREAM),
      parms_(parms),
      done_(std::move(done)),
      result_(RESERVATION_NO_CM_ANSWER) {
  parms_->get_ref("MakeReservationOutboundTransaction");
}

MakeReservationOutboundTransaction::~MakeReservationOutboundTransaction() {
  // The first post counts; a handler that already has its answer is not posted again.
  if (done_) done_->do_post(result_);
  parms_->rel_ref("MakeReservationOutboundTransaction");
}

int MakeReservationOutboundTransaction::reInit(int) {
  if (stopRetryingAtShutdown()) return _reinit_rc = 0;
  if (++tries_ <= kTryLimit) return _reinit_rc = 1;
  dprintfx(D_ALWAYS, "RES: Tried to send request to make reservation %s.%d.r to CM %d times. Giving up.\n",
           parms_->scheddHost.c_str(), parms_->number, tries_);
  return _reinit_rc = 0;
}

void MakeReservationOutboundTransaction::do_command() {
  QvStream& s = *stream_;
  status_ = 0;
  const string id = parms_->reservationId();
  dprintfx(D_RESERVATION,
           "RES: MakeReservationOutboundTransaction::do_command: send request to make reservation %s to CM\n",
           id.c_str());
  s.encode();
  Element* e = parms_;
  if (!s.route(e)) {
    dprintfx(
        D_ALWAYS,
        "RES: MakeReservationOutboundTransaction::do_command: Cannot send reservation_request for %s. Will retry.\n",
        id.c_str());
    return;
  }
  dprintfx(D_RESERVATION, "RES: MakeReservationOutboundTransaction::do_command: endofrecord\n");
  if (!s.endofrecord(1)) {
    dprintfx(D_ALWAYS, "RES: MakeReservationOutboundTransaction::do_command: Cannot send endofrecord. Will retry.\n");
    return;
  }
  dprintfx(D_RESERVATION, "RES: MakeReservationOutboundTransaction::do_command: receive acknowledgement from CM\n");
  int rc = 0;
  if (!recv_ack(s, rc)) {
    dprintfx(D_ALWAYS,
             "RES: MakeReservationOutboundTransaction::do_command: Cannot receive acknowledgement. Will retry.\n");
    return;
  }
  result_ = rc;
  status_ = 1;
  if (rc == 0)
    dprintfx(D_RESERVATION, "RES: MakeReservationOutboundTransaction::do_command: CM made reservation %s, rc=%d(%s).\n",
             id.c_str(), rc, reservation_rc(rc));
  else
    dprintfx(D_ALWAYS,
             "RES: MakeReservationOutboundTransaction::do_command: CM failed to make reservation %s, rc=%d(%s).\n",
             id.c_str(), rc, reservation_rc(rc));
}

// ---- ChangeReservation (124) ----------------------------------------------------------------

void ChangeReservationInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  Reservation* r = element_cast<Reservation>(e).release();
  if (r == nullptr) {
    dprintfx(D_ALWAYS, "RES: ChangeReservationCmd: failed to receive a Reservation object from the CM.\n");
    status_ = 0;
    return;
  }
  r->get_ref(QV_FUNC_NAME);
  s.skiprecord();
  s.encode();
  send_ack(s, 0);
  dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Received Reservation %s from the CM.\n", r->id().c_str());
  string text;
  r->to_string(text);
  dprintfx(D_RESERVATION, "%s\n", text.c_str());
  daemon().changeReservation(r);
  r->rel_ref(QV_FUNC_NAME);
}

void QmDaemon::changeReservation(Reservation* r) {
  ExclusiveHold hold(trees_.reservationLock());
  Reservation* old = trees_.takeReservation(r->id());
  int rc = 0;
  if (old != nullptr) {
    dprintfx(D_RESERVATION,
             "RES: ChangeReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
             old->id().c_str());
    old->rel_ref(QV_FUNC_NAME);
    if (reservationQueue_ != nullptr) rc = reservationQueue_->update(r);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Update Reservation %s in ReservationQueue, rc=%d.\n",
             r->id().c_str(), rc);
  } else {
    if (reservationQueue_ != nullptr) rc = reservationQueue_->store(r);
    dprintfx(D_RESERVATION, "RES: ChangeReservationCmd: Store Reservation %s in ReservationQueue, rc=%d.\n",
             r->id().c_str(), rc);
  }
  trees_.putReservation(r, QV_FUNC_NAME);
  dprintfx(D_RESERVATION,
           "RES: ChangeReservationCmd: Added Reservation %s: globalScheddReservationTreePath.size()=%d\n",
           r->id().c_str(), trees_.reservationsFiled());
}

// ---- RemoveReservation (125) ----------------------------------------------------------------

void RemoveReservationInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  string id;
  int end = 0;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive reservation_id from CM.\n");
    s.encode();
    send_ack(s, -1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received reservation_id=%s\n", id.c_str());
  if (!s.route(end)) {
    dprintfx(D_ALWAYS, "RES: RemoveReservationCmd: Cannot receive actual reservation end time from CM.\n");
    s.encode();
    send_ack(s, -1);
    return;
  }
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Received actual reservaiton end time %d\n", end);
  s.skiprecord();
  daemon().removeReservation(id, end);
  s.encode();
  send_ack(s, 0);
}

bool QmDaemon::removeReservation(const string& id, int64_t actualEnd) {
  ExclusiveHold hold(trees_.reservationLock());
  Reservation* r = trees_.takeReservation(id);
  if (r == nullptr) return false;
  ScheddHistory& history = ScheddHistory::instance();
  if (history.reservationAccounting()) {
    dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Appending reservation %s to history file.\n", id.c_str());
    r->writeLock("void Reservation::setActualReservationEndTime(long int)");
    r->setActualReservationEndTime(actualEnd);
    r->unlock("void Reservation::setActualReservationEndTime(long int)");
    history.appendReservation(r);
  }
  int rc = reservationQueue_ != nullptr ? reservationQueue_->eliminate(id.c_str()) : 0;
  dprintfx(D_RESERVATION, "RES: RemoveReservationCmd: Removed Reservation %s from ReservationQueue, rc=%d.\n",
           id.c_str(), rc);
  dprintfx(D_RESERVATION,
           "RES: RemoveReservationCmd: Delete existing reservation %s in globalScheddReservationTreePath.\n",
           id.c_str());
  r->rel_ref(QV_FUNC_NAME);
  return true;
}

// ---- JobBind (126) --------------------------------------------------------------------------

void JobBindInboundTransaction::do_command() {
  QvStream& s = *stream_;
  dprintfx(D_RESERVATION, "RES: Enter JobBindInboundTransaction::do_command\n");
  s.decode();
  string stepId, rid;
  if (!s.route(stepId)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive stepid from CM.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received stepid=%s\n", stepId.c_str());
  if (!s.route(rid)) {
    dprintfx(D_ALWAYS, "RES: JobBindCmd: Cannot receive reservation_id from CM.\n");
    status_ = 0;
    return;
  }
  dprintfx(D_RESERVATION, "RES: JobBindCmd: Received reservation_id=%s\n", rid.c_str());
  s.skiprecord();
  s.encode();
  int rc = send_ack(s, 0);
  dprintfx(D_RESERVATION, "RES: JobBindCmd: send_ack to CM, rc = %d\n", rc);

  ScheddStep* step = daemon().findStep(stepId, "RES: JobBindCmd: findStep");
  if (step == nullptr) {
    dprintfx(D_RESERVATION, "RES: JobBindCmd: Cannot find step %s.\n", stepId.c_str());
    return;
  }
  step->Lock("RES: JobBindCmd");
  string before = step->step->reservationId;
  step->step->reservationId = rid;
  step->step->requestedReservationId = string();
  dprintfx(D_RESERVATION, "RES: JobBindCmd: step %s: change reservation_id from (%s) to (%s).\n", stepId.c_str(),
           before.c_str(), rid.c_str());
  JobQueue* q = daemon().jobQueue();
  if (q == nullptr || q->update(step->step) < 0)
    dprintfx(D_ALWAYS, "RES: JobBindCmd: JobQueue update failed for Step %s.\n", stepId.c_str());
  step->UnLock("RES: JobBindCmd");
  step->rel_stepRef("RES: JobBindCmd: findStep");
}

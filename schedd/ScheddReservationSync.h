// Bringing the schedd's reservations and the central manager's to the same set after the
// central manager (re)starts:
//
//   SendAllReservations (131)  the central manager asks (an empty request) → int 1; the
//                              schedd then opens ReservationSync.
//   ReservationSync (132)      schedd → every reservation of its tree, routed, then the
//                              integer element -1, end of record; central manager → the
//                              reservations the schedd must store (element type 100) until an
//                              integer element, end of record; schedd → int 0, end of record.
//
// A failed ReservationSync is tried again by the negotiator queue, five times at most.
//
// Thread safety: each transaction runs on the thread of its connection or queue; the tree
// and queue file are QmDaemon's, under its reservation tree lock.
#ifndef QV_SCHEDD_SCHEDDRESERVATIONSYNC_H
#define QV_SCHEDD_SCHEDDRESERVATIONSYNC_H

#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/InboundCmTransAction.h"

class QmDaemon;

class SendAllReservationsInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class ReservationSyncOutboundTransaction : public OutboundTransAction {
 public:
  explicit ReservationSyncOutboundTransaction(QmDaemon* schedd);
  void do_command() override;
  int reInit(int attempts) override;

  static constexpr int kTryLimit = 5;
  int sent() const { return sent_; }
  int received() const { return received_; }

 private:
  QmDaemon* schedd_;
  int tries_ = 0;
  int sent_ = 0;
  int received_ = 0;
};

#endif

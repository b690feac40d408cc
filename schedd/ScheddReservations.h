// The schedd's side of the reservations it owns (their sync after a central-manager restart
// is in ScheddReservationSync):
//
//   MakeReservationCmd (123)   any user's command: one routed QvMakeReservationParms. The
//                              schedd numbers the request, names its owner, administrator
//                              flag, submit host (and, when the command named none, the owning
//                              group: the owner's primary group) from the connection's
//                              authenticated identity, never from the record, and hands it to
//                              the central manager (MakeReservation 123 out). Answer: the
//                              result code, end of record; then the number and this schedd's
//                              host name, end of record. -9: no number; -8: no answer.
//   ChangeReservationCmd (124) central manager: one routed Reservation → int 0; the copy
//                              replaces the tree's and the queue file's (one entry, one key).
//   RemoveReservationCmd (125) central manager: id (string), actual end time (int) → int 0
//                              (-1 when unreadable); history line when reservation accounting
//                              is on, then the copy leaves the queue file and the tree.
//   JobBindCmd (126)           central manager: step id, reservation id ("" unbinds) → int 0;
//                              the step's reservation id is set, its requested one cleared,
//                              and the job queue updated.
//
// Thread safety: each transaction runs on the thread of its connection or queue. The
// make handler blocks on an Event (which drops thread control while it waits) until the
// outbound transaction is destroyed; the two share the Event through a shared_ptr.
#ifndef QV_SCHEDD_SCHEDDRESERVATIONS_H
#define QV_SCHEDD_SCHEDDRESERVATIONS_H

#include <memory>

#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/InboundCmTransAction.h"

class Event;
class QvMakeReservationParms;

// Every sender may ask: who may reserve is the central manager's decision, made from the
// owner and administrator flag the schedd puts into the request.
class MakeReservationInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class MakeReservationOutboundTransaction : public OutboundTransAction {
 public:
  // Takes a reference on parms; posts its result to done when destroyed.
  MakeReservationOutboundTransaction(QvMakeReservationParms* parms, std::shared_ptr<Event> done);
  ~MakeReservationOutboundTransaction() override;
  void do_command() override;
  // Two more tries after the first; the third failure gives up (result stays -8).
  int reInit(int attempts) override;

  static constexpr int kTryLimit = 2;
  int result() const { return result_; }

 private:
  QvMakeReservationParms* parms_;
  std::shared_ptr<Event> done_;
  int tries_ = 0;
  int result_;
};

class ChangeReservationInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class RemoveReservationInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class JobBindInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

#endif

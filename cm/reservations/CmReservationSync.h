// ReservationSync (132): a schedd that was asked for its reservations (131) opens this
// transaction and sends every reservation it stores; the negotiator answers with the ones the
// schedd must store or update, and the schedd acknowledges.
//
// Wire (one connection, opened by the schedd):
//   schedd -> negotiator  routed Reservations (element type 100), then the integer element -1,
//                         end of record;
//   negotiator -> schedd  routed Reservations to store, then the integer element -1, end of
//                         record;
//   schedd -> negotiator  one XDR int (not examined), end of record.
//
// The reconciliation (under "Update Queues"): a received reservation the negotiator knows is
// answered with the negotiator's copy when that has the higher update count. One it does not
// know (after a negotiator restart) is taken up as a cmReservation with its machines, state,
// timed queue and bound steps, unless it has ended, is cancelled or complete, or conflicts
// (same machine, windows sharing a second) with an active reservation, an older one, or any
// reservation of another schedd; a refused one gets a removal order (125). An existing
// reservation of this schedd that a received older or active one beats is cancelled. Sent
// back: the negotiator's newer copies, the reservations taken up whose modes a restart reset,
// and every reservation of this schedd the schedd did not send.
//
// Only a schedd of the cluster may open it (a daemon identity on a machine running a schedd),
// and it speaks only for its own reservations: one naming another schedd host is refused and
// logged, nothing is ordered about it.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_CM_CMRESERVATIONSYNC_H
#define QV_CM_CMRESERVATIONSYNC_H

#include <vector>

#include "qvapi/transaction/InboundTransAction.h"

class Reservation;

class ReservationSyncInboundTransaction : public InboundTransAction {
 public:
  ReservationSyncInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
  // Releases the references of reservations still held.
  ~ReservationSyncInboundTransaction() override;
  void do_command() override;

  // How many reservations were received / sent back by the last do_command.
  int received() const { return received_; }
  int sent() const { return sent_; }

 private:
  // The reconciliation: leaves in reservations_ the ones to send back.
  void process_reservations();
  void releaseAll();
  const char* scheddName();

  std::vector<Reservation*> reservations_;  // each holds one reference
  int received_ = 0;
  int sent_ = 0;
};

#endif

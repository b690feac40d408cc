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
// Taking reservations into the negotiator's model belongs to the reservations work, which is
// not built: every received reservation is logged as not taken up, and since the negotiator
// then holds none of its own, it answers with the end marker alone. The schedd keeps what it
// stores.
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

// ScheddInfo (19): the schedd's own machine record to the central manager's collector.
//
// The record is encoded once, when the report is built, so the report carries the machine's
// state of that moment whenever the queue gets to send it. Wire, schedd to central manager:
// the encoded machine record, end of record; the central manager answers its
// FAIR_SHARE_INTERVAL (one int), which turns fair share here off (0) or on (a positive
// value, adopted). A failed report is not retried: the next periodic report replaces it.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_SENDQVMACHINEOUTBOUNDTRANSACTION_H
#define QV_SCHEDD_SENDQVMACHINEOUTBOUNDTRANSACTION_H

#include <vector>

#include "qvapi/transaction/OutboundTransAction.h"

class QvMachine;

class SendQvMachineOutboundTransaction : public OutboundTransAction {
 public:
  // Encodes machine now (logged when that fails; the report then sends nothing useful and
  // fails at once).
  explicit SendQvMachineOutboundTransaction(QvMachine* machine);

  void do_command() override;
  int reInit(int) override { return _reinit_rc = 0; }
  bool buffered() const { return buffered_; }

 private:
  std::vector<char> buffer_;
  bool buffered_ = false;
};

#endif

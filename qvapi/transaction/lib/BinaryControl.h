// The on/off orders a master gives its local daemons: 111 logging on/off, 112 saving of old
// logs on/off (and, at the schedd, 113/145 accounting). Wire: one integer element, 1 on or 0
// off, one record; the answer is int 1 in a record of its own.
//
// BinaryControlCommandIn reads the value and applies it through the handler installed for
// its number (setBinaryControlHandler); 111 and 112 always also update the switches below,
// which the log layer's owner consults. Only a daemon of this machine may send them.
//
// Thread safety: the switches and the handler table are thread-safe; each transaction object
// is owned by the thread running it.
#ifndef QV_TRANSACTION_LIB_BINARYCONTROL_H
#define QV_TRANSACTION_LIB_BINARYCONTROL_H

#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

// The switches as the last order left them (both on at start).
bool loggingEnabled();
bool saveLogsEnabled();
// A program's own reaction to the order number (on = 1 or 0); null removes it. -1 for a
// number outside the transaction table.
using BinaryControlHandler = void (*)(int number, int on);
int setBinaryControlHandler(int number, BinaryControlHandler handler);
// The daemons' own reactions (negotiator, schedd, startd): 111 switches the default printer's
// printing (Printer::switchPrinting), 112 its log's save directory: SAVELOGS of the
// configuration in force when on, none when off.
void installLogSwitches();
// The reaction installed for number, or null.
BinaryControlHandler binaryControlHandler(int number);

class BinaryControlCommandIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
  // The value read: 1 on, 0 off; -1 before one was read.
  int value() const { return value_; }

 private:
  int value_ = -1;
};

// The order itself: value 1 on, anything else off; retries gives the number of sends after a
// failed first one.
class BinaryControlCommand : public OutboundTransAction {
 public:
  BinaryControlCommand(int number, int value, int retries);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  int value_;
  int retries_;
};

#endif

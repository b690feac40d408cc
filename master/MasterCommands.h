// The master's inbound transactions and its command table (MasterCommands.cpp): one row per
// transaction it answers, with its number and name, and the rows whose handlers are not built
// (102, 103), which log "<name> is not built" and close the connection without reading or
// answering.
//
// Thread safety: each command runs on the thread of its connection.
#ifndef QV_MASTER_MASTERCOMMANDS_H
#define QV_MASTER_MASTERCOMMANDS_H

#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"

// Control (71): decodes the control parameters, checks that the authenticated sender is an
// administrator, answers 0 (or -1), and only then carries the order out: 1 shutdown, 2
// recycle, 3 reconfiguration; 4-8 and 10-15 are passed on to the local startd and schedd
// (ControlForwarding.h). Any other code is answered 0 and logged as unknown.
class ControlInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// The reply a control code gets from an administrator: 0 for every code (the known ones are
// carried out after the answer, unknown ones are logged).
int controlReply(int code);

// The master's rows, and their count.
extern const CommandRow kMasterCommands[];
extern const int kMasterCommandCount;
// Fills table from the master's rows (Master::initCommandTable).
void initMasterCommandTable(CommandTable& table);

#endif

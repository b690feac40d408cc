// CleanMachCommand (21): an administrator (or a cluster daemon) says that machines are gone.
// Wire: one routed element, an array of machine names (strings); no answer. Every known
// machine is marked down, and the schedd of each step that ran on the named machines hears
// one MachineDown (2) naming all of the step's lost machines. A request from anyone else is
// logged and changes nothing.
//
// Thread safety: owned by the connection's thread; the work runs under "Update Queues".
#ifndef QV_CM_CMCLEANMACHINE_H
#define QV_CM_CMCLEANMACHINE_H

#include "qvapi/transaction/InboundTransAction.h"

class CleanMachCommand : public InboundTransAction {
 public:
  CleanMachCommand(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
  // Asks the negotiation thread for a cycle.
  ~CleanMachCommand() override;
  void do_command() override;

 private:
  // An authenticated administrator, or a daemon of the cluster (root or this account).
  bool mayClean() const;
};

#endif

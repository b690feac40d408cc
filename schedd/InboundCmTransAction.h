// InboundCmTransAction: the base of every schedd transaction that only the current central
// manager may send. Its filter compares the peer machine (which the listener takes from the
// connection's address, never from anything the request says) with the process's current
// central manager; any other sender is refused before the handler reads a byte.
//
// Thread safety: owned by the thread that runs the connection.
#ifndef QV_SCHEDD_INBOUNDCMTRANSACTION_H
#define QV_SCHEDD_INBOUNDCMTRANSACTION_H

#include "qvapi/transaction/InboundTransAction.h"

class InboundCmTransAction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return fromCentralManager(*this) ? 0 : 1; }

  // Whether tx came from the current central manager's machine.
  static bool fromCentralManager(InboundTransAction& tx);
  // Whether tx came from this schedd's own machine on a connection authenticated as root or
  // the administrative account (the local master). label names the caller in the log line
  // of a refused user.
  static bool fromLocalDaemon(InboundTransAction& tx, const char* label);
};

#endif

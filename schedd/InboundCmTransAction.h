// InboundCmTransAction: the base of every schedd transaction that only the current central
// manager may send. Its filter admits a transaction only when both hold: the peer machine
// (which the listener takes from the connection's address, never from anything the request
// says) is the process's current central manager, and the connection's credential names a
// daemon account (root or the administrative account). A user logged in on the central
// manager's machine is refused like any other sender, before the handler reads a byte.
//
// Thread safety: owned by the thread that runs the connection; the checks are stateless.
#ifndef QV_SCHEDD_INBOUNDCMTRANSACTION_H
#define QV_SCHEDD_INBOUNDCMTRANSACTION_H

#include "qvapi/transaction/InboundTransAction.h"

class Identity;

class InboundCmTransAction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return fromCentralManager(*this) ? 0 : 1; }

  // Whether tx came from a daemon of the current central manager's machine.
  static bool fromCentralManager(InboundTransAction& tx);
  // The test behind it: who (null: unauthenticated) on the machine named peer is a daemon
  // account and peer is cm. A refusal is logged with the transaction number.
  static bool cmDaemon(const Identity* who, const string& peer, const string& cm, int number);
  // Whether tx came from this schedd's own machine on a connection authenticated as root or
  // the administrative account (the local master). label names the caller in the log line
  // of a refused user.
  static bool fromLocalDaemon(InboundTransAction& tx, const char* label);
  // Whether tx came from a daemon account (a startd or starter) on a cluster machine; the
  // handler still checks that the machine holds the step. A refusal is logged under label.
  static bool fromStepDaemon(InboundTransAction& tx, const char* label);
  // The head of a step daemon's report on a step: from is set to the peer machine's name
  // ("unknown" without one), then tx's stream is turned to decoding and the step id read into
  // id. false when no id comes (the caller logs and ends the transaction).
  static bool readStepReportHead(InboundTransAction& tx, string& from, string& id);
};

#endif

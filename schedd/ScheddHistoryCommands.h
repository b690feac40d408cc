// The schedd's history and accounting transactions:
//
//   GetHistory (49)   an administrator collects the job (or reservation) history file:
//                     [selector int, only from peers above version 89] →
//                     size int (or -3 refused, -2 no file, -1 empty), then the file as the
//                     library's file transfer sends it, then [ack int]; the file is emptied
//                     on a non-zero ack (peers of versions below 7 and exactly 70 are not
//                     waited for: emptied at once).
//   ControlAccounting (113), ControlReservationAccounting (145)
//                     this machine's master (a daemon account on the local machine: its
//                     file-system monitor) or an administrator turns job (reservation)
//                     accounting off (integer element 0) or on (any other integer) → int 1;
//                     a refused sender gets -3 and nothing changes.
//
// Administrators are judged by the connection's authenticated identity against QORVA_ADMIN;
// the DCE and HXSEC group checks are not available in this system, so a cluster configured
// for them refuses every sender (logged).
//
// Thread safety: each command runs on the thread of its connection; the shared state is
// ScheddHistory's.
#ifndef QV_SCHEDD_SCHEDDHISTORYCOMMANDS_H
#define QV_SCHEDD_SCHEDDHISTORYCOMMANDS_H

#include "qvapi/transaction/InboundTransAction.h"

class GetHistoryInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
  int validateFailure() override;

  // How the collector of a protocol version is treated after the file was sent:
  // 1 wait for its ack, 0 empty the file without one.
  static int waitsForAck(int version);
};

class ControlAccountingCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

class ControlReservationAccountingCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Whether the configuration in force asks for the administrator check of DCE (DCE_ENABLEMENT,
// or SECURITY_MECHANISM "DCE") or of the HXSEC security service (SECURITY_MECHANISM "HXSEC"),
// any letter case. Neither exists in this system.
bool scheddSecurityServiceConfigured();

// Whether the sender of a command is a Qorvane administrator, by its authenticated identity;
// always false (logged) while a security service is configured.
// fn names the caller in the refusal's log line when the security method cannot be checked.
bool scheddSenderIsAdmin(const InboundTransAction& t, const char* fn);

#endif

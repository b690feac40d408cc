// The startd's inbound transactions: the two bases every startd order derives from (their
// filter refuses every order once shutdown has begun); the table of the 40 numbers the
// startd answers is StartdCommandTable.cpp. The per-step orders of schedds and the purge tool are built here; the
// entries whose work is later (machine and control orders, the starters' transactions,
// queries, checkpoint and gang traffic) refuse with a "not built" log line and close.
//
// Senders: per-step orders run only for a peer authenticated as root or the administrative
// account (the purge and remove-files orders also for a configured administrator on any
// host); JobStart only from the machine of the job's schedd, and the later orders for a
// listed step only from the machine that sent its JobStart. A refused
// sender, or a step id that is not host.job.step, is answered as for an unknown step and
// touches no file.
//
// Thread safety: each transaction object belongs to the handler thread that runs it.
#ifndef QV_STARTD_STARTDCOMMANDS_H
#define QV_STARTD_STARTDCOMMANDS_H

#include "qvapi/transaction/InboundTransAction.h"

class CommandTable;

class InboundStartd : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;

 protected:
  // Whether the peer may give per-step orders (root or the administrative account);
  // orAdministrator also lets a configured administrator through. Logs a refusal.
  bool senderAllowed(const char* order, bool orAdministrator);
  // The name of the peer's machine ("" when unknown).
  string peerMachineName() const;
  // Whether the peer may give the central manager's orders (cmOrderAllowed with the startd's
  // current central manager). Logs a refusal.
  bool fromCentralManager(const char* order);
};

class InboundUserCmd : public InboundStartd {
 public:
  using InboundStartd::InboundStartd;
};

// Fills the startd's 40 entries from its one table, StartdCommandTable.cpp (after the
// framework's own).
void fillStartdCommandTable(CommandTable& table);

class Identity;
// Whether id may give an order of the central manager cm: root or the administrative account
// on cm's machine, as the connection's credential and address say. Logs a refusal naming
// order. id null: an unauthenticated peer.
bool cmOrderAllowed(const Identity* id, const char* cm, const char* order);
// Whether id may start a step of a job whose schedd runs on scheddHost: root or the
// administrative account on that machine. Logs a refusal.
bool scheddOrderAllowed(const Identity* id, const char* scheddHost, const char* order);

// The starters' own transactions (63, 88, 92, 116, 117, 129) come only from a peer
// authenticated as root or the administrative account, over the startd's Unix socket or, from
// this machine only (localHost, the startd's own name), over TCP: the starter falls back to
// the startd's port when the socket fails it. 0 then; else 1, with the refusal logged. id
// null: an unauthenticated peer. localHost null or empty: TCP is refused.
int starterPeerCheck(const Identity* id, int number, const char* localHost);
// The same, with this process's local machine as localHost.
int starterPeerCheck(const Identity* id, int number);

#endif

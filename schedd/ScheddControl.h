// The schedd's control transactions and the central manager's remove and not-run orders:
//
//   DrainSchedd (45), ResumeSchedd (46), FlushSchedd (47)
//                     the local master, nothing on the wire beyond the transaction, no answer.
//                     Only from this machine, on a connection of root or the administrative
//                     account. The body runs with the configuration lock held exclusively: the
//                     shared hold every transaction has is traded for the write hold at the
//                     start and back at the end, so no other unit of work runs meanwhile.
//   Purge (71)        the control command: a routed CmdParms (uid, user name, host list) →
//                     int 1 (accepted) or -3 (refused), then each host is purged in list
//                     order. The claimed uid and name must be the connection's authenticated
//                     ones and name an administrator; an unreadable request gets no answer.
//   JobRemove (6), JobNotRun (65)
//                     the central manager: step id and a user name (6) or its messages (65)
//                     → int 1 or -1 (QmDaemon::jobRemoveCommand, jobNotrunCommand).
//
// Thread safety: each object is owned by the thread that runs its connection.
#ifndef QV_SCHEDD_SCHEDDCONTROL_H
#define QV_SCHEDD_SCHEDDCONTROL_H

#include <memory>

#include "qvapi/transaction/InboundTransAction.h"
#include "schedd/InboundCmTransAction.h"

class CmdParms;

// What drain, flush and resume share: the filter and the configuration-lock exchange.
class ScheddStateTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void log_trans_start() override;
  void log_trans_end() override;

 private:
  // Whether log_trans_start traded a shared hold for the write hold (and so log_trans_end
  // must trade it back).
  bool exchanged_ = false;
};

class DrainInboundTransaction : public ScheddStateTransaction {
 public:
  using ScheddStateTransaction::ScheddStateTransaction;
  void do_command() override;
};

class ResumeInboundTransaction : public ScheddStateTransaction {
 public:
  using ScheddStateTransaction::ScheddStateTransaction;
  void do_command() override;
};

class FlushInboundTransaction : public ScheddStateTransaction {
 public:
  using ScheddStateTransaction::ScheddStateTransaction;
  void do_command() override;
};

class ControlInboundTransaction : public InboundTransAction {
 public:
  ControlInboundTransaction(QvStream& stream, Machine* machine);
  ~ControlInboundTransaction() override;
  void do_command() override;

  // The purge request's verdict: 1 accepted, -3 refused (the reason logged).
  int judge();

 private:
  CmdParms* parms_ = nullptr;  // one reference, released with the transaction
};

class JobRemoveInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

// Its own filter, the central manager's test.
class JobNotrunInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override { return InboundCmTransAction::fromCentralManager(*this) ? 0 : 1; }
  void do_command() override;
};

#endif

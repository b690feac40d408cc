// The delivery of a remote command in the cluster that carries it out: the inbound schedd,
// having taken a ScheddRemoteCmd (142), hands the command to its central manager (cancel 39,
// hold or release 40, priority 38: UserCmdOutboundTransaction; modify 35:
// ModifyCmdOutboundTransaction) or to the schedd that owns the job (checkpoint 94:
// CkptCmdOutboundTransaction), and tells the waiting command what became of it.
//
//   39/40/38  the parameters (renumbered and stamped) | one int: 0 accepted, -1 refused (the
//             requester may not change the steps), anything else an error
//   35        the parameters as the command built them | one int, 0 or not 0; after not 0 one
//             more record: the per-item codes (int array) and names (string array)
//   94        the checkpoint parameters | one int (not used)
//
// Answers go through the origin cluster's outbound schedd (return type 0), data type 1,
// command 135:
//   user commands  reply 0: "The remote command has been sent to the central manager in
//                  cluster %s." with status 1; reply -1: status -1 (the command prints its
//                  not-authorised text); any other reply status -2 with the reason. (A
//                  refusal is never reported as sent.) Given up: 2539-849, status -9.
//   modify         a ModifyReturnData: status 0 with that text, or -2 with the central
//                  manager's codes and names and 2539-849; given up: 2539-849, status -1.
//   checkpoint     without the wait flag "The remote command has been sent to the Schedd in
//                  cluster %s." with status 0 (with it nothing: the checkpoint's own update
//                  answers later); given up: 2512-839 naming the inbound schedd, status -9.
// A broken stream is never answered by do_command: each transaction makes four attempts (the
// first and three retries) and its give-up answers.
//
// Thread safety: each transaction runs on the sending thread of its queue and touches only its
// own parameters.
#ifndef QV_SCHEDD_REMOTECMDDELIVERY_H
#define QV_SCHEDD_REMOTECMDDELIVERY_H

#include "schedd/RemoteParmsTransaction.h"

class CkptParms;

class UserCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  // number 39, 40 or 38; takes over the caller's reference on parms.
  UserCmdOutboundTransaction(int number, CmdParms* parms) : RemoteParmsOutboundTransaction(number, parms) {}
  void do_command() override;
  int reInit(int attempts) override;
};

class ModifyCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  explicit ModifyCmdOutboundTransaction(CmdParms* parms) : RemoteParmsOutboundTransaction(tx::ModifyJob, parms) {}
  void do_command() override;
  int reInit(int attempts) override;
};

class CkptCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  // Takes over the caller's reference on parms (a CkptParms).
  explicit CkptCmdOutboundTransaction(CkptParms* parms);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  CkptParms* ckpt_;  // parms_, as its class
};

#endif

// RemoteReturnInboundTransaction (136, "RemoteReturnCmd"): the answer of a multicluster command
// (a submission, a move, a remote user command or query) on its way back to the command process
// that waits for it. Wire: one routed ReturnData; the answer is one int, 1 when it was decoded
// and 0 when not (nothing is relayed then).
//
// The relay: the answer goes to the waiting command, on the "API" queue of its host
// (ReturnData::desthostname) at its port (socketport); the command checks the MUNGE credential
// of whoever delivers it (RemoteAnswer.h). An answer to a move (cmd 143) marked final (flags 1)
// also tells the job's schedd the outcome (RemoveMovedJob, 144), whether or not the command
// could be reached.
//
// Who may send: a gateway of a configured remote cluster over its mutual TLS link while
// multicluster work is on here, or a daemon of this cluster. Where it may go (the command, and
// a moved job's schedd): only to a machine of this cluster, as the administration file names
// them, so an answer from another cluster never makes this schedd connect anywhere else. A
// refused sender gets no answer and nothing is read; an answer for another destination is
// answered (it was decoded) and dropped.
//
// Thread safety: runs on the connection's thread; the answer is kept alive by the reference
// the relaying transaction takes.
#ifndef QV_SCHEDD_REMOTERETURNINBOUND_H
#define QV_SCHEDD_REMOTERETURNINBOUND_H

#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"

class Identity;
class ReturnData;

class RemoteReturnInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;

  // Why peer may not hand this schedd an answer to relay ("" when it may): a gateway of a
  // remote cluster over TLS (only while multicluster work is on: offReason says why not), or a
  // daemon of this cluster. peer null: an unauthenticated connection.
  static string refusal(const Identity* peer, bool multiclusterOn, const string& offReason);
  // Whether host is one of machines (this cluster's machines, as the administration file
  // names them; short or full names match).
  static bool inCluster(const string& host, const std::vector<string>& machines);
  // Queues rd to the command it names when its host is one of machines; 0 queued, -1 not
  // (logged).
  static int relay(ReturnData* rd, const std::vector<string>& machines);
  // For a move's outcome: queues RemoveMovedJob (144) with the job id and the answer's
  // status to the job's schedd host when that is one of machines, else to the host the job's
  // id names when that is; 0 queued, -1 not (logged).
  static int notifyMovedJob(const ReturnData& rd, const std::vector<string>& machines);
};

#endif

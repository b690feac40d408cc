// RemoteReturn (136): the answer of a remote command or job (a ReturnData) on its way back to
// the command process that waits for it on a host and port ("API"). Wire: the routed
// ReturnData, one record; the answer is int 1 when it was decoded.
//
// The road: a daemon of the cluster that did the work sends the answer to the origin
// cluster's local outbound schedd (sendReturnData), which relays it to the waiting command
// (sendReturnDataTo). A schedd sends only where the configuration allows: sendReturnData
// only to a schedd the configuration names for that cluster, sendReturnDataTo only to a
// machine this process already knows. A peer's text therefore never picks where this
// process connects.
//
// Thread safety: the functions are thread-safe; each transaction object is owned by the
// queue's sending thread.
#ifndef QV_TRANSACTION_LIB_REMOTERETURNDATA_H
#define QV_TRANSACTION_LIB_REMOTERETURNDATA_H

#include <functional>

#include "lib/string.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Job;
class Machine;
class RemoteCmdParms;

class RemoteReturnDataOutboundTransaction : public OutboundTransAction {
 public:
  // Takes a reference on rd. 4 attempts (limit 3).
  explicit RemoteReturnDataOutboundTransaction(ReturnData* rd);
  ~RemoteReturnDataOutboundTransaction() override;
  void do_command() override;
  ReturnData* returnData() const { return rd_; }

 private:
  ReturnData* rd_;
};

// Queues rd to the waiting command: host's "API" queue at port. -1 (nothing queued) when
// host is not a machine this process knows or port is not a port.
int sendReturnDataTo(ReturnData* rd, const string& host, int port);
// Queues rd to host, a schedd of cluster (the origin cluster's local outbound schedd), at
// that cluster's inbound schedd port, on the queue between clusters (see
// setInterClusterQueue). -1 when the configuration in force names no such schedd for the
// cluster.
int sendReturnData(ReturnData* rd, const string& cluster, const string& host);
// Builds the answer for the command the remote parameters name (its host and port): the
// return command type, the data type (ReturnDataType: information the command shows while it
// waits, or the outcome that ends its wait), the command number, the result code and the
// text, flags 1. It goes straight to the command for RETURN_DIRECT, otherwise through the
// origin cluster's local outbound schedd.
int sendCmdReturnData(const RemoteCmdParms& parms, int returnType, int dataType, int command, int rc,
                      const string& text);
// The answer to a job's submitter, flags 1, with the job's id and schedd host. It waits on the
// job's command port on its submit host, or for a moved job (ClusterInfo::moved) on the
// command host of the move. RETURN_DIRECT sends it straight there; RETURN_VIA_SCHEDD sends it
// by sendReturnData to the schedd that sent the job here (ClusterInfo's sending schedd of its
// sending cluster), which relays it. -1 when nothing was queued: no port, an unknown host, or
// a relayed answer for a job without a sending schedd.
int sendSubmitReturnData(Job& job, int returnType, int dataType, int command, int rc, const string& text);

// How sendReturnData queues a transaction for a schedd of another cluster: on machine's queue
// between clusters at port; the result as queueTransaction's. Until the schedd installs its
// own (the authenticated queue between clusters), the plain schedd queue is used. Passing an
// empty function restores that. Install before any answer is sent.
using InterClusterQueue = std::function<int(Machine* machine, int port, OutboundTransAction* tx)>;
void setInterClusterQueue(InterClusterQueue queue);

#endif

/*
 * Carries the answer of a remote command or job back towards the command that waits for it. The
 * two public builders fill a ReturnData through newAnswer, then pick the direct way
 * (sendReturnDataTo) or the relay through a schedd (sendReturnData). Each way checks its
 * destination before it creates a transaction. The builder and the transaction hold separate
 * references on the ReturnData, so the builder can let go as soon as queueing returns. The
 * installed inter-cluster queue is the one piece of shared state, guarded by g_queueMu.
 */
#include "qvapi/transaction/lib/RemoteReturnData.h"

#include <algorithm>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"

namespace {

// The port the configuration gives host as a schedd of cluster, or -1 when it names no such
// schedd.
int configuredScheddPort(const string& cluster, const string& host) {
  // Without a local cluster or a multicluster configuration no schedd can be named, so the answer
  // is -1 and sendReturnData refuses.
  QvCluster* local = QvConfig::this_cluster;
  if (local == nullptr) return -1;
  QvMCluster* mc = local->getMCluster();
  if (mc == nullptr) return -1;
  int port = -1;
  std::vector<string> schedds;
  // host must equal a listed name exactly. The port is then the cluster's own if positive, else
  // the general schedd port: an inbound_schedd_port of 0 falls back to the setting.
  if (mc->getRemoteScheddList(cluster.c_str(), schedds) == 0 &&
      std::find(schedds.begin(), schedds.end(), host) != schedds.end()) {
    QvMCluster* member = mc->findMember(cluster.c_str());
    port = member != nullptr && member->inbound_schedd_port() > 0 ? member->inbound_schedd_port()
                                                                  : destinationSettings().scheddPort;
  }
  mc->rel_ref(__PRETTY_FUNCTION__);
  return port;
}

int queueReturn(ReturnData* rd, Machine* m, const char* service, int port) {
  return queueTransaction(m, service, port, new RemoteReturnDataOutboundTransaction(rd), SOCKET_STREAM);
}

Mutex g_queueMu;
InterClusterQueue g_interClusterQueue GUARDED_BY(g_queueMu);

int queueBetweenClusters(ReturnData* rd, Machine* m, int port) {
  // The function is copied under the lock and called after it is released, so a slow queue does
  // not block other senders, and one that calls setInterClusterQueue does not deadlock.
  InterClusterQueue queue;
  {
    MutexLock g(g_queueMu);
    queue = g_interClusterQueue;
  }
  if (!queue) return queueReturn(rd, m, "Qorva_schedd", port);
  return queue(m, port, new RemoteReturnDataOutboundTransaction(rd));
}

// The result comes with one reference that belongs to the caller, who must release it after
// queueing.
ReturnData* newAnswer(int returnType, int dataType, int command, int rc, const string& text) {
  auto* rd = new ReturnData(returnType);
  rd->get_ref(__PRETTY_FUNCTION__);
  rd->rc = rc;
  rd->cmd = command;
  rd->dataType = dataType;
  rd->flags = 1;
  rd->timestamp = static_cast<int>(qv_time());
  rd->addMessage(text);
  return rd;
}

}  // namespace

void setInterClusterQueue(InterClusterQueue queue) {
  MutexLock g(g_queueMu);
  g_interClusterQueue = std::move(queue);
}

RemoteReturnDataOutboundTransaction::RemoteReturnDataOutboundTransaction(ReturnData* rd)
    : OutboundTransAction(tx::RemoteReturnCmd, SOCKET_STREAM), rd_(rd) {
  // This reference keeps the data alive until the queue has finished with the transaction, long
  // after the sender has dropped its own.
  if (rd_ != nullptr) rd_->get_ref(__PRETTY_FUNCTION__);
  RetryLimit(3);
}

RemoteReturnDataOutboundTransaction::~RemoteReturnDataOutboundTransaction() {
  if (rd_ != nullptr) rd_->rel_ref(__PRETTY_FUNCTION__);
}

void RemoteReturnDataOutboundTransaction::do_command() {
  // With no data nothing is written to the stream, and the transaction counts as failed.
  if (rd_ == nullptr) {
    status_ = 0;
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending return data to host %s.\n", __PRETTY_FUNCTION__,
           getQueueMachineName().c_str());
  status_ = send_object_recv_ack(*stream_, rd_);
  if (!status_)
    dprintfx(D_ALWAYS, "(CONVOY) %s: cannot send return data to %s\n", __PRETTY_FUNCTION__,
             getQueueMachineName().c_str());
}

int sendReturnDataTo(ReturnData* rd, const string& host, int port) {
  if (rd == nullptr) return -1;
  // 1 to 65535 pass; 0, -1 and 65536 are refused before any machine is looked up.
  if (port <= 0 || port > 65535) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: no port to return data to on %s (%d)\n", __PRETTY_FUNCTION__, host.c_str(), port);
    return -1;
  }
  // find_machine only looks up, so an unknown host name, which may come from a peer, does not add
  // a machine here.
  Machine* m = Machine::find_machine(host.c_str());
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Could not obtain machine object for host %s.\n", __PRETTY_FUNCTION__,
             host.c_str());
    return -1;
  }
  int rc = queueReturn(rd, m, "API", port);
  m->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

int sendReturnData(ReturnData* rd, const string& cluster, const string& host) {
  if (rd == nullptr) return -1;
  // This check must stay ahead of get_machine, so that a host the configuration does not name
  // never gets a machine object.
  const int port = configuredScheddPort(cluster, host);
  if (port < 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: %s is not a configured schedd of cluster %s; return data dropped\n",
             __PRETTY_FUNCTION__, host.c_str(), cluster.c_str());
    return -1;
  }
  Machine* m = Machine::get_machine(host.c_str());
  int rc = queueBetweenClusters(rd, m, port);
  if (m != nullptr) m->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

int sendCmdReturnData(const RemoteCmdParms& parms, int returnType, int dataType, int command, int rc,
                      const string& text) {
  ReturnData* rd = newAnswer(returnType, dataType, command, rc, text);
  rd->desthostname = parms.origHostName;
  rd->socketport = parms.socketPort;
  dprintfx(D_CONVOY, "(CONVOY) %s: return type %d, data type %d, command %d, rc %d for %s:%d\n", __PRETTY_FUNCTION__,
           returnType, dataType, command, rc, parms.origHostName.c_str(), parms.socketPort);
  // The direct way uses the command's own host and port. Any other return type uses only the
  // origin cluster and its outbound schedd; the host and port then travel inside rd for the relay.
  int result = returnType == RETURN_DIRECT ? sendReturnDataTo(rd, parms.origHostName, parms.socketPort)
                                           : sendReturnData(rd, parms.origClusterName, parms.localOutboundSchedd);
  rd->rel_ref(__PRETTY_FUNCTION__);
  return result;
}

int sendSubmitReturnData(Job& job, int returnType, int dataType, int command, int rc, const string& text) {
  ClusterInfo* ci = job.clusterInfo();
  ReturnData* rd = newAnswer(returnType, dataType, command, rc, text);
  // A move's answers go to the host the move command waits on, a submission's to the host it
  // was submitted from; both wait on the job's command port.
  rd->desthostname = ci != nullptr && ci->moved == 1 ? ci->commandHost : string(job.submitHost);
  rd->socketport = job.commandPort;
  rd->jobId = job.id();
  rd->jobScheddHost = job.scheddHost();
  dprintfx(D_CONVOY, "(CONVOY) %s: return type %d, data type %d, command %d, rc %d for job %s at %s:%d\n",
           __PRETTY_FUNCTION__, returnType, dataType, command, rc, job.id().c_str(), rd->desthostname.c_str(),
           rd->socketport);
  // Stays -1 when there is no sending schedd, and that path still reaches the rel_ref below.
  int result = -1;
  if (returnType == RETURN_DIRECT) {
    result = sendReturnDataTo(rd, rd->desthostname, rd->socketport);
  } else if (ci == nullptr || ci->sendingSchedd.length() == 0) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: job %s has no sending schedd to relay its answer through\n", __PRETTY_FUNCTION__,
             job.id().c_str());
  } else {
    result = sendReturnData(rd, ci->sendingCluster, ci->sendingSchedd);
  }
  rd->rel_ref(__PRETTY_FUNCTION__);
  return result;
}

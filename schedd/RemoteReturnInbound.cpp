/*
 * Takes one routed answer off a connection, acknowledges it and queues it to the command waiting
 * for it; the final outcome of a move also goes to the job's schedd. The filter judges the peer
 * first, then do_command decodes, acknowledges and passes one list of cluster machine names to
 * both outbound steps. Because the ack precedes the queueing, it tells the sender only that the
 * answer was decoded. Each outbound step checks its host against that list before asking for a
 * Machine, and drops its Machine reference after queueing.
 */
#include "schedd/RemoteReturnInbound.h"

#include "qvapi/base/hostname.h"
#include "qvapi/config/ClusterMachines.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/security/Filters.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoveMovedJobOutbound.h"
#include "schedd/ScheddGateway.h"

namespace {

const char* const kFn = "RemoteReturnInboundTransaction::do_command";

}  // namespace

string RemoteReturnInboundTransaction::refusal(const Identity* peer, bool multiclusterOn, const string& offReason) {
  if (peer == nullptr || !peer->authenticated()) return "the connection is not authenticated";
  // A peer with a remote cluster name is judged by the gateway rules alone and never reaches the
  // daemon test below.
  if (!peer->remoteCluster().empty()) {
    if (peerIsRemoteSchedd(*peer, peer->remoteCluster()) != kFilterAccept)
      return "answers of another cluster arrive only over its authenticated TLS link";
    // An empty result means acceptance to the caller, so offReason must hold text whenever
    // multiclusterOn is false.
    if (!multiclusterOn) return offReason;
    return "";
  }
  if (peerIsDaemon(*peer) != kFilterAccept)
    return "only a daemon of this cluster or a gateway of another one may send it";
  return "";
}

bool RemoteReturnInboundTransaction::inCluster(const string& host, const std::vector<string>& machines) {
  if (host.length() == 0) return false;
  // The comparison takes whole names and ignores case: with w1 in the list, "W1" matches and "w"
  // does not.
  for (const string& m : machines)
    if (nameCompare(m.c_str(), host.c_str()) == 0) return true;
  return false;
}

int RemoteReturnInboundTransaction::relay(ReturnData* rd, const std::vector<string>& machines) {
  dprintfx(D_CONVOY, "(CONVOY) %s: Sending return data to host %s.\n", kFn, rd->desthostname.c_str());
  // This comes before get_machine, so a name from outside the cluster gets no machine record.
  if (!inCluster(rd->desthostname, machines)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Host %s is not a machine of this cluster; the return data is not relayed.\n", kFn,
             rd->desthostname.c_str());
    return -1;
  }
  if (rd->socketport <= 0 || rd->socketport > 65535) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: No port to return data to on host %s (%d).\n", kFn, rd->desthostname.c_str(),
             rd->socketport);
    return -1;
  }
  Machine* m = Machine::get_machine(rd->desthostname.c_str());
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Could not obtain machine object for host %s.\n", kFn, rd->desthostname.c_str());
    return -1;
  }
  const int rc =
      queueTransaction(m, "API", rd->socketport, new RemoteReturnDataOutboundTransaction(rd), SOCKET_STREAM) == 0 ? 0
                                                                                                                  : -1;
  m->rel_ref(kFn);
  return rc;
}

int RemoteReturnInboundTransaction::notifyMovedJob(const ReturnData& rd, const std::vector<string>& machines) {
  // The job's schedd is one of this cluster's: an answer never names a schedd elsewhere to
  // cancel or release a job. The other cluster names the job's schedd there (its inbound
  // schedd took the job over); the copy here waits on the schedd the job's id names.
  string host = rd.jobScheddHost;
  if (!inCluster(host, machines)) {
    // Splitting at the last dot keeps a host name that has dots itself. With jobScheddHost
    // "w1.example" and jobId "localhost.7", idHost becomes "localhost", which is used if it is in
    // the list. An id that starts with a dot leaves idHost empty, and inCluster refuses that.
    const int dot = rd.jobId.rfind('.');
    const string idHost = dot > 0 ? rd.jobId.substr(0, dot) : string();
    if (inCluster(idHost, machines)) host = idHost;
  }
  if (!inCluster(host, machines)) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Could not obtain machine object for host %s.\n", kFn, rd.jobScheddHost.c_str());
    return -1;
  }
  Machine* m = Machine::get_machine(host.c_str());
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Could not obtain machine object for host %s.\n", kFn, host.c_str());
    return -1;
  }
  // The answer's rc travels as the status: the receiving handler cancels the job on 0 and releases
  // it from hold on any other value.
  const int rc = queueSchedd(m, new RemoveMovedJobOutboundTransaction(rd.jobId, rd.rc)) == 0 ? 0 : -1;
  m->rel_ref(kFn);
  return rc;
}

int RemoteReturnInboundTransaction::commandFilter() {
  QmDaemon* d = QmDaemon::receiving(*this);
  // Without a daemon object this is false, which refuses gateways; a daemon of this cluster still
  // passes, since refusal does not consult the switch for it.
  const bool on = d != nullptr && d->gateway().on();
  const string why = refusal(identity(), on, d != nullptr ? d->gateway().offReason() : string("no schedd"));
  if (why.length() == 0) return 0;
  const Identity* peer = identity();
  dprintfx(D_ALWAYS, "(CONVOY) %s: RemoteReturnCmd from %s is refused: %s\n", kFn,
           peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
  return 1;
}

void RemoteReturnInboundTransaction::do_command() {
  QvStream& s = *stream_;
  dprintfx(D_CONVOY, "(CONVOY) %s: Received RemoteReturnCmd.\n", kFn);
  s.decode();
  ElementPtr e = Element::route_decode(s);
  ReturnData* rd = element_cast<ReturnData>(e).release();
  if (rd == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY) %s: Cannot returnData object.\n", kFn);
    if (send_ack(s, 0) <= 0) dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending ack = %d.\n", kFn, 0);
    // The rest of a record that was not one answer cannot be told from a next request.
    status_ = 0;
    return;
  }
  // Held until the end of the method, because rd is still read after relay has handed it to an
  // outbound transaction.
  rd->get_ref(kFn);
  dprintfx(
      D_CONVOY,
      "(CONVOY) ReturnData data members: rc = %d, desthostname = %s socketport = %d type = %d, cmd = %d flags = %d "
      "timestamp = %d\nmessages = %s\n",
      rd->rc, rd->desthostname.c_str(), rd->socketport, rd->type, rd->cmd, rd->flags, rd->timestamp,
      rd->messages.c_str());
  if (send_ack(s, 1) <= 0) dprintfx(D_ALWAYS, "(CONVOY) %s: Error sending ack %d.\n", kFn, 1);

  std::vector<string> machines;
  // A failed lookup leaves the list empty, so inCluster refuses every host and nothing is queued.
  if (getClusterMachineNames(machines, nullptr, nullptr, 0) != 0) machines.clear();
  // The result is not used: a command that cannot be reached must not keep the job's schedd from
  // learning the outcome.
  relay(rd, machines);

  // Only the move's outcome ends it: its information texts (the other cluster's schedds
  // taking the job on) must not cancel the copy here before the job is in.
  if (rd->cmd == tx::MoveJob && rd->flags == 1 && rd->dataType == RETURN_OUTCOME) notifyMovedJob(*rd, machines);
  rd->rel_ref(kFn);
}

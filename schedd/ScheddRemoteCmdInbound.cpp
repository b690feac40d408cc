/*
 * Carries out the commands and queries that another cluster sends to this schedd over TLS. The
 * filter judges the connection's peer; do_command then decodes the record, verifies its stamp and
 * origin, and acknowledges it. After that, user names are mapped to this cluster's and the request
 * is handed to the central manager or a schedd, or answered here. Once the acknowledgement has
 * gone out, failures travel back as separate answers through the origin cluster's schedd. One
 * reference on the parameters, taken after decoding, is either released on the way or passed on
 * with the outbound transaction.
 */
#include "schedd/ScheddRemoteCmdInbound.h"

#include "qvapi/base/UserDb.h"
#include "qvapi/config/ClusterMachines.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/CkptParms.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/parms/QvCancelParms.h"
#include "qvapi/model/parms/QvHoldParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/security/Tls.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/ParmsStamp.h"
#include "schedd/QmConvoy.h"
#include "schedd/QmDaemon.h"
#include "schedd/QvqsProcess.h"
#include "schedd/RemoteCmdDelivery.h"
#include "schedd/RemoteParmsTransaction.h"
#include "schedd/RemoteQueries.h"
#include "schedd/RemoteReturnInbound.h"
#include "schedd/ScheddGateway.h"

namespace {

// Serves both as the log prefix and as the label on references. The helpers below release under
// this same label what do_command has taken.
const char* const kFn = "ScheddRemoteCmdInboundTransaction::do_command";
constexpr int kRemoteCmd = tx::RemoteCmd;

// The answer of a mapping or host failure: through the origin cluster's schedd, status -9.
void refuseCommand(const RemoteCmdParms& r, const char* op, const string& text) {
  // The format adds no newline because the catalogue texts passed in bring their own.
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", op, text.c_str());
  remoteCmdAnswer(r, RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, -9, text);
}

// The user list a cancel, hold or query selects, or null.
std::vector<string>* userListOf(CmdParms& p) {
  // The pointer leads into the parameters themselves, so assigning through it changes the command
  // that is sent on. Prio, modify and checkpoint requests have no such list and give null.
  switch (p.sub_type()) {
    case QV_QvCancelParms: return &static_cast<QvCancelParms&>(p).userList;
    case QV_QvHoldParms: return &static_cast<QvHoldParms&>(p).userList;
    case QV_QueryParms: return static_cast<QueryParms&>(p).list(QueryParms::USERS);
    default: return nullptr;
  }
}

}  // namespace

// Returns the reason for refusing a peer, or an empty string to accept it. The tests build on each
// other: the peer must exist before its transport is read, and must have a cluster name before its
// address is looked up under that name.
string ScheddRemoteCmdInboundTransaction::refusal(const Identity* peer, bool multiclusterOn, const string& offReason,
                                                  const OutboundCheck& isOutbound) {
  if (peer == nullptr || !peer->authenticated()) return "the connection is not authenticated";
  if (peer->transport() != Transport::Tls || peer->remoteCluster().empty())
    return "remote commands of another cluster arrive only over its authenticated TLS link";
  // The reason is passed back unchanged, so the caller must supply a text that is not empty: an
  // empty result means acceptance.
  if (!multiclusterOn) return offReason;
  // An empty check function counts as a refusal, just like an address that it does not find.
  if (!isOutbound || !isOutbound(peer->peerAddress(), peer->remoteCluster())) {
    string why;
    why.sprintf("address %s is not an outbound host of cluster %s", peer->peerAddress().c_str(),
                peer->remoteCluster().c_str());
    return why;
  }
  return "";
}

// Returns 0 to let the command through and 1 to refuse it. Without a daemon the gateway counts as
// off with the reason "no schedd", so the refusal is still logged with a cause.
int ScheddRemoteCmdInboundTransaction::commandFilter() {
  QmDaemon* d = QmDaemon::receiving(*this);
  const bool on = d != nullptr && d->gateway().on();
  const string why = refusal(identity(), on, d != nullptr ? d->gateway().offReason() : string("no schedd"),
                             [d](const string& address, const string& cluster) {
                               return d != nullptr && d->gateway().isOutboundAddress(address, cluster);
                             });
  if (why.length() == 0) return 0;
  const Identity* peer = identity();
  dprintfx(D_ALWAYS, "(CONVOY) %s: ScheddRemoteCmd from %s is refused: %s\n", kFn,
           peer != nullptr ? peer->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
  return 1;
}

// Collects the settings and the ways out that carryOut uses. With a null daemon the names stay
// empty and the mapper fails. The mapping function keeps the bare daemon pointer, so the result
// must not outlive the daemon.
ScheddRemoteCmdInboundTransaction::Services ScheddRemoteCmdInboundTransaction::scheddServices(QmDaemon* d) {
  Services s;
  const QvMachine* own = d != nullptr ? d->localMachine() : nullptr;
  s.localSchedd = own != nullptr ? own->name() : string();
  s.binDir = own != nullptr ? own->bin() : string();
  s.userMapper = QmConvoy::userMapperPath();
  s.exitTimeout = QmConvoy::exitTimeout();
  s.minUid = QmConvoy::minJobUid();
  // A failed lookup empties the list, so that no target host is matched against names that were
  // only partly collected.
  if (getClusterMachineNames(s.machines, nullptr, nullptr, 0) != 0) s.machines.clear();
  s.mapUser = [d](const string& user, const string& cluster, string& mapped, string& message) {
    if (d == nullptr) {
      // The message is filled in along with the -1, because userMapper sends this text back to the
      // origin.
      message = "RemoteCmd: no schedd to run the user mapper.\n";
      return -1;
    }
    return QmConvoy(*d).userMapperProcess(user, cluster, mapped, message);
  };
  s.toCentralManager = [](OutboundTransAction* tx) { return queueNegotiator(tx); };
  s.toSchedd = [](const string& host, OutboundTransAction* tx) {
    Machine* m = Machine::get_machine(host.c_str());
    const int rc = queueSchedd(m, tx);
    // The lookup's reference is given back only after queueSchedd has returned, since the machine
    // must last through that call; the result is saved first for the same reason.
    if (m != nullptr) m->rel_ref("ScheddRemoteCmdInboundTransaction::scheddServices");
    return rc;
  };
  s.stamp = [](CmdParms& parms, int transaction, string& err) { return stampParms(parms, transaction, nullptr, err); };
  return s;
}

// Turns the sender's user into one of this cluster. With a mapper, the mapped name must have an
// account here or the command is refused; without one, an unknown name passes unchanged. On a
// refusal the answer has already been sent when -1 returns, so the caller has nothing left to do
// but release the parameters.
int ScheddRemoteCmdInboundTransaction::userMapper(CmdParms& parms, const Services& sv) {
  const RemoteCmdParms& r = *parms.remoteCmdParms();
  const char* op = "ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper";
  string local = parms.getUserName();
  if (sv.userMapper.length() > 0) {
    string mapped, message;
    const int rc = sv.mapUser(parms.getUserName(), r.origClusterName, mapped, message);
    dprintfx(D_CONVOY,
             "(CONVOY) ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: user name is %s, mapped user name is "
             "%s, message is %s, rc = %d\n",
             parms.getUserName().c_str(), mapped.c_str(), message.c_str(), rc);
    if (rc != 0) {
      dprintfx(D_CONVOY,
               "(CONVOY)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return data "
               "to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
               r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str());
      string text = message;
      // A mapper that fails in silence gets the catalogue text with its program name and rc;
      // otherwise its own words are sent behind the "RemoteCmd: " prefix.
      if (text.length() == 0)
        dprintfToBuf(text, kRemoteMessage, 56, 7, "%s2539-832 The user mapper program %s failed with rc = %d.\n",
                     "RemoteCmd: ", sv.userMapper.c_str(), rc);
      else
        text = string("RemoteCmd: ") + text;
      refuseCommand(r, op, text);
      return -1;
    }
    local = mapped;
  }
  UserAccount account;
  if (UserDb::accountByName(local.c_str(), &account) != 0) {
    // Only a name that went through no mapper may lack an account. The mapper's result is checked
    // because the command will act under that name.
    if (sv.userMapper.length() == 0) {
      // Names pass unchanged without a mapper; the uid is only ever this cluster's.
      parms.setUid(-1);
      return 0;
    }
    dprintfx(D_CONVOY,
             "(CONVOY)ScheddRemoteCmdInboundTransaction::RemoteCmdUserMapper: User mapper failed, send return data to "
             "the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
             r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str());
    string text;
    dprintfToBuf(text, kRemoteMessage, 56, 22,
                 "%s2539-847 The mapped user name %s is not a valid user in cluster %s. The user mapping failed.\n", "",
                 local.c_str(), r.remoteCluster.c_str());
    refuseCommand(r, op, text);
    return -1;
  }
  // Name and uid are set together and only after the account was found. If "ann" is mapped to
  // "guest1", both come from guest1; with no mapper the name stays, yet the uid that came with the
  // record is still replaced by the local one.
  parms.setUserName(local);
  parms.setUid(static_cast<int>(account.uid));
  return 0;
}

// Maps every user named in a cancel, hold or job query, running the mapper once per name. It is
// all or nothing: if the second of three names fails, the third is not tried, the list stays as it
// was and the command is refused. An empty list succeeds and stays empty.
int ScheddRemoteCmdInboundTransaction::userListMapper(CmdParms& parms, const Services& sv) {
  if (sv.userMapper.length() == 0) return 0;
  const RemoteCmdParms& r = *parms.remoteCmdParms();
  dprintfx(D_CONVOY,
           "(CONVOY) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: sub_type in CmdParms is %d\n",
           parms.sub_type());
  std::vector<string>* list = userListOf(parms);
  // Parameters without a user list count as a failure once a mapper is configured, so this may be
  // called only for the kinds that userListOf knows.
  bool ok = list != nullptr;
  std::vector<string> mappedList;
  if (ok) {
    for (const string& name : *list) {
      string mapped, message;
      const int rc = sv.mapUser(name, r.origClusterName, mapped, message);
      dprintfx(D_CONVOY,
               "(CONVOY) ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: user name is %s, mapped user name "
               "is %s, message is %s, rc = %d\n",
               name.c_str(), mapped.c_str(), message.c_str(), rc);
      if (rc != 0) {
        ok = false;
        break;
      }
      mappedList.push_back(mapped);
    }
  }
  if (ok) {
    *list = mappedList;
    return 0;
  }
  dprintfx(D_CONVOY,
           "(CONVOY)ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper: User list mapper failed, send return "
           "data to the local inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
           r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str());
  // The mapper's own message appears in the log alone; the origin receives this fixed text,
  // whichever name failed.
  string text;
  dprintfToBuf(text, kRemoteMessage, 56, 23, "%s2539-848 The user list mapper failed in cluster %s.\n",
               "RemoteCmd: ", r.remoteCluster.c_str());
  refuseCommand(r, "ScheddRemoteCmdInboundTransaction::RemoteCmdUserListMapper", text);
  return -1;
}

namespace {

// Queues a user command (39, 40, 38) renumbered and stamped.
void deliverUserCommand(CmdParms* parms, int number, const char* kind,
                        const ScheddRemoteCmdInboundTransaction::Services& sv) {
  string err;
  if (sv.stamp(*parms, number, err) < 0) {
    // The number must agree with the transaction that carries the parameters, so it is set here
    // even when no stamp could be made.
    parms->commandNumber = number;
    dprintfx(D_ALWAYS, "(CONVOY) %s: the %s request is sent without a stamp: %s\n", kFn, kind, err.c_str());
  }
  dprintfx(D_CONVOY,
           "(CONVOY) ScheddRemoteCmdInbound::do_command: Sending UserCmdOutboundTransaction to CM for %s request.\n",
           kind);
  sv.toCentralManager(new UserCmdOutboundTransaction(number, parms));
}

// An empty job answer (rc -3) for a job query whose schedd is no machine of this cluster.
void answerUnknownJobHost(const RemoteCmdParms& r, const string& header) {
  string text;
  text.sprintf("%s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Host %s could not be found in cluster %s.\n",
               header.c_str(), r.targetHost.c_str(), r.remoteCluster.c_str());
  dprintfx(D_ALWAYS, "(CONVOY) %s: %s", kFn, text.c_str());
  auto* rd = new QJobReturnData(RETURN_VIA_SCHEDD);
  // This reference keeps the answer in being until remoteDataAnswer has returned, whatever that
  // call does with its own.
  rd->get_ref(kFn);
  rd->flags = 1;
  rd->rc = -3;
  rd->addMessage(text);
  // Host and port name the command that is waiting in the origin cluster, while the cluster and
  // outbound schedd below choose the route to it.
  rd->desthostname = r.origHostName;
  rd->socketport = r.socketPort;
  remoteDataAnswer(rd, r.origClusterName, r.localOutboundSchedd);
  rd->rel_ref(kFn);
}

// The queries of another cluster. Takes over the reference on parms.
void carryOutQuery(QueryParms* qp, const ScheddRemoteCmdInboundTransaction::Services& sv) {
  // do_command has checked that this part exists. It belongs to qp, so r may not be used after qp
  // is released.
  RemoteCmdParms& r = *qp->remoteCmdParms();
  // Job queries are left out here: they get this field after their user list is mapped, and their
  // log header is then built a second time.
  if (r.queryNumber != tx::QueryJobs) r.remoteInboundSchedd = sv.localSchedd;
  const string header = makeQueryDebugHeader(r);
  const bool knownTarget = RemoteReturnInboundTransaction::inCluster(r.targetHost, sv.machines);
  switch (r.queryNumber) {
    case tx::QueryClusters:
      dprintfx(
          D_CONVOY,
          "%s:ScheddRemoteCmdInbound::do_command: QueryClustersCmd: Sending QueryClustersCmdOutboundTransaction to "
          "CM for status request.\n",
          header.c_str());
      // The transaction takes qp along with its reference. That is why this case, like the others
      // that queue a transaction, returns without a release.
      sv.toCentralManager(new QueryRecordsCmdOutboundTransaction(tx::QueryClusters, qp));
      return;
    case tx::QueryMachines:
      dprintfx(
          D_CONVOY,
          "%s:ScheddRemoteCmdInbound::do_command: QueryMachinesCmd: Sending QueryMachinesCmdOutboundTransaction to "
          "CM for status request.\n",
          header.c_str());
      sv.toCentralManager(new QueryRecordsCmdOutboundTransaction(tx::QueryMachines, qp));
      return;
    case tx::QueryClasses:
      dprintfx(D_CONVOY,
               "%s:ScheddRemoteCmdInbound::do_command: QueryClassesCmd: Sending QueryClassesCmdOutboundTransaction to "
               "CM.\n",
               header.c_str());
      sv.toCentralManager(new QueryClassesCmdOutboundTransaction(qp));
      return;
    case tx::QueryGridframe:
      dprintfx(D_CONVOY,
               "%s:ScheddRemoteCmdInbound::do_command: QueryGfCmd: Sending QueryGfCmdOutboundTransaction to CM for "
               "status request.\n",
               header.c_str());
      sv.toCentralManager(new QueryGfCmdOutboundTransaction(qp));
      return;
    case tx::QueryJobs: {
      // On failure the mapper has already answered the origin, so all that remains is to release
      // the query.
      if (ScheddRemoteCmdInboundTransaction::userListMapper(*qp, sv) != 0) {
        qp->rel_ref(kFn);
        return;
      }
      r.remoteInboundSchedd = sv.localSchedd;
      const string h = makeQueryDebugHeader(r);
      // An analysis is run here to its end and answered with the program's output, so no
      // transaction takes qp over. The test comes before the one for a target host, which
      // therefore has no influence on an analysis.
      if ((qp->flags & QueryParms::QUERY_ANALYSE) != 0) {
        string steps;
        // Job ids come first and then step ids, each followed by a blank: job alpha.1 and step
        // alpha.2.0 give "alpha.1 alpha.2.0 ".
        for (int kind : {static_cast<int>(QueryParms::JOBS), static_cast<int>(QueryParms::STEPS)})
          for (const string& id : *qp->list(kind)) steps += id + " ";
        dprintfx(D_CONVOY, "(CONVOY) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: qvq -s %s\n", h.c_str(),
                 steps.c_str());
        QvqsRun run;
        run.binDir = sv.binDir;
        // By now this is the local name that userMapper put in, not the one the origin sent.
        run.user = qp->getUserName();
        run.timeoutSec = sv.exitTimeout;
        run.minUid = sv.minUid;
        string output;
        const int rc = qvqsProcess(run, steps, r.remoteCluster, output);
        dprintfx(D_CONVOY,
                 "(CONVOY)ScheddRemoteCmdInboundTransaction::QueryJobsCmd: send qvq -s output to the local "
                 "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
                 r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str());
        remoteCmdAnswer(r, RETURN_VIA_SCHEDD, RETURN_OUTCOME, kRemoteCmd, rc, output);
        qp->rel_ref(kFn);
        return;
      }
      // A named host must be a machine of this cluster, and the query then goes to its schedd;
      // with no host named, the central manager gets it.
      if (r.targetHost.length() > 0) {
        if (!RemoteReturnInboundTransaction::inCluster(r.targetHost, sv.machines)) {
          answerUnknownJobHost(r, h);
          qp->rel_ref(kFn);
          return;
        }
        dprintfx(
            D_CONVOY,
            "(CONVOY) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction "
            "to Schedd on %s.\n",
            h.c_str(), r.targetHost.c_str());
        sv.toSchedd(r.targetHost, new QueryRemoteJobOutboundTransaction(qp));
        return;
      }
      dprintfx(
          D_CONVOY,
          "(CONVOY) %s:ScheddRemoteCmdInbound::do_command: QueryJobsCmd: Sending QueryRemoteJobOutboundTransaction "
          "to CM.\n",
          h.c_str());
      sv.toCentralManager(new QueryRemoteJobOutboundTransaction(qp));
      return;
    }
    case tx::QueryMClusterCmd: {
      // Without a target this schedd itself is asked. Only a host that was named and is not in the
      // cluster leads to the answer of an unknown host.
      const string host = r.targetHost.length() > 0 ? r.targetHost : sv.localSchedd;
      if (r.targetHost.length() > 0 && !knownTarget) {
        answerUnknownScheddHost(r);
        qp->rel_ref(kFn);
        return;
      }
      dprintfx(
          D_CONVOY,
          "%s:ScheddRemoteCmdInbound::do_command: QueryMClusterCmd: Sending QueryMClusterCmdOutboundTransaction to "
          "Schedd for status request.\n",
          header.c_str());
      sv.toSchedd(host, new QueryMClusterCmdOutboundTransaction(qp));
      return;
    }
    default:
      dprintfx(D_CONVOY, "%s:ScheddRemoteCmdInbound::do_command: Error receiving the query orig cmd.\n",
               header.c_str());
      qp->rel_ref(kFn);
      return;
  }
}

}  // namespace

// Takes over the caller's reference on parms. In the switch, break leads to the release at the end
// and return means that the reference has been passed on; a new case must choose accordingly, or
// the parameters leak or are released twice.
void ScheddRemoteCmdInboundTransaction::carryOut(CmdParms* parms, const Services& sv) {
  if (userMapper(*parms, sv) != 0) {
    parms->rel_ref(kFn);
    return;
  }
  RemoteCmdParms& r = *parms->remoteCmdParms();
  switch (parms->sub_type()) {
    case QV_QvCancelParms:
    case QV_QvHoldParms:
      // Both names and list are mapped before deliverUserCommand makes the stamp, because the
      // stamp vouches for the record as it stands at that moment.
      if (userListMapper(*parms, sv) != 0) break;
      deliverUserCommand(parms, parms->sub_type() == QV_QvCancelParms ? tx::Remove : tx::Hold,
                         parms->sub_type() == QV_QvCancelParms ? "cancel" : "hold", sv);
      return;
    // No list mapping here: userListOf has no list for a prio request, and userListMapper would
    // refuse it for that reason.
    case QV_QvPrioParms: deliverUserCommand(parms, tx::Prio, "prio", sv); return;
    case QV_QvModifyParms:
      dprintfx(D_CONVOY,
               "(CONVOY) ScheddRemoteCmdInbound::do_command: Sending ModifyCmdOutboundTransaction to CM for modify "
               "request.\n");
      sv.toCentralManager(new ModifyCmdOutboundTransaction(parms));
      return;
    case QV_CkptParms: {
      dprintfx(
          D_CONVOY,
          "(CONVOY) ScheddRemoteCmdInbound::do_command: Sending CkptCmdOutboundTransaction to Schedd for checkpoint "
          "request.\n");
      // Set before the stamp is made below, since a later change would no longer match what was
      // stamped.
      r.remoteInboundSchedd = sv.localSchedd;
      // A missing host and a host outside this cluster are treated alike: both end in the refusal
      // below.
      if (r.targetHost.length() > 0 && RemoteReturnInboundTransaction::inCluster(r.targetHost, sv.machines)) {
        string err;
        if (sv.stamp(*parms, tx::CkptOrder, err) < 0) {
          parms->commandNumber = tx::CkptOrder;
          dprintfx(D_ALWAYS, "(CONVOY) %s: the checkpoint order is sent without a stamp: %s\n", kFn, err.c_str());
        }
        dprintfx(D_CONVOY, "(CONVOY) ScheddRemoteCmdInbound::do_command: queuing transaction to schedd\n");
        sv.toSchedd(r.targetHost, new CkptCmdOutboundTransaction(static_cast<CkptParms*>(parms)));
        return;
      }
      dprintfx(D_ALWAYS, "(CONVOY)ScheddRemoteCmdInbound: Cannot get job Schedd name.\n");
      dprintfx(D_CONVOY,
               "(CONVOY)ScheddRemoteCmdInbound::do_command:  Cannot get job Schedd name, send return data to the local "
               "inboundSchedd. OrigHostName = %s, SocketPort = %d, cluster name = %s\n",
               r.origHostName.c_str(), r.socketPort, r.origClusterName.c_str());
      string text;
      dprintfToBuf(text, kRemoteMessage, 56, 21,
                   "%s2539-846 A host name is missing from the remote checkpoint request in cluster %s.\n",
                   "RemoteCmd: ", r.remoteCluster.c_str());
      refuseCommand(r, kFn, text);
      break;
    }
    // carryOutQuery takes the reference over and releases it or passes it on, so breaking out to
    // the release below would drop it twice.
    case QV_QueryParms: carryOutQuery(static_cast<QueryParms*>(parms), sv); return;
    default:
      dprintfx(D_ALWAYS, "(CONVOY)ScheddRemoteCmdInbound: Error receiving the subtype = %d.\n", parms->sub_type());
      break;
  }
  parms->rel_ref(kFn);
}

void ScheddRemoteCmdInboundTransaction::do_command() {
  QvStream& s = *stream_;
  s.decode();
  ElementPtr e = Element::route_decode(s);
  // An element of another type becomes null here. The owning pointer is given up and the counted
  // reference of the next line takes its place, to be released on each early return.
  CmdParms* parms = element_cast<CmdParms>(e).release();
  if (parms != nullptr) parms->get_ref(kFn);
  // The mappers and carryOut use the remote part without testing it again, so a record without one
  // has to stop here.
  if (parms == nullptr || parms->remoteCmdParms() == nullptr) {
    dprintfx(D_ALWAYS, "(CONVOY)ScheddRemoteCmdInbound: Cannot receive command parameters.\n");
    if (send_ack(s, -1) <= 0)
      dprintfx(D_ALWAYS, "(CONVOY)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
    if (parms != nullptr) parms->rel_ref(kFn);
    status_ = 0;
    return;
  }
  dprintfx(D_CONVOY,
           "(CONVOY) ScheddRemoteCmdInboundTransaction::do_command: Returned from route_decode. sub_type = %d\n",
           parms->sub_type());
  // Nothing in a record is believed, its origin included, before its stamp proves that the
  // peer at the other end of this very TLS session made it as it is.
  string why;
  // The stamp is checked for this very transaction number and TLS session, so one made for another
  // command or another connection does not pass.
  if (verifyParmsStampTls(*parms, tx::ScheddRemoteCmd, SslFileDesc::sessionOf(stream_), why) < 0) {
    const Identity* from = identity();
    dprintfx(D_ALWAYS, "(CONVOY)ScheddRemoteCmdInbound: The command parameters from %s are refused: %s.\n",
             from != nullptr ? from->getIdentity().c_str() : "an unauthenticated peer", why.c_str());
    if (send_ack(s, -1) <= 0)
      dprintfx(D_ALWAYS, "(CONVOY)ScheddRemoteCmdInbound: Error sending ack to command process.\n");
    parms->rel_ref(kFn);
    return;
  }
  const RemoteCmdParms& r = *parms->remoteCmdParms();
  dprintfx(
      D_CONVOY,
      "(CONVOY) ScheddRemoteCmdInbound: Checking if I am an inbound Schedd for the issuing command's cluster %s.\n",
      r.origClusterName.c_str());
  QmDaemon* d = QmDaemon::receiving(*this);
  const QvMachine* own = d != nullptr ? d->localMachine() : nullptr;
  // The origin is the cluster whose certificate the peer holds, whatever the record says.
  const Identity* peer = identity();
  // A record that names cluster "east" but arrives over the link of "west" fails here, even if
  // this machine is an inbound schedd for both.
  const bool fromOrigin = peer != nullptr && peer->remoteCluster() == r.origClusterName;
  // The order matters: own is tested for null before it is asked whether it serves as an inbound
  // machine for that cluster.
  if (!fromOrigin || own == nullptr || own->amIInboundMachine(r.origClusterName.c_str()) == 0) {
    dprintfx(
        D_ALWAYS,
        "(CONVOY) ScheddRemoteCmdInbound: This machine %s is not configured to receive remote command from cluster "
        "%s\n",
        own != nullptr ? own->name().c_str() : "", r.origClusterName.c_str());
    if (!fromOrigin)
      dprintfx(D_ALWAYS, "(CONVOY) ScheddRemoteCmdInbound: the command names cluster %s but comes from cluster %s\n",
               r.origClusterName.c_str(), peer != nullptr ? peer->remoteCluster().c_str() : "");
    // The sender can tell the outcomes apart: -1 for parameters that could not be read or whose
    // stamp failed, 2 for an origin that is not served here, 0 for a command that was accepted.
    send_ack(s, 2);
    parms->rel_ref(kFn);
    return;
  }
  dprintfx(D_CONVOY, "(CONVOY)ScheddRemoteCmdInbound: Send ack = %d\n", 0);
  // A failed acknowledgement is only logged and the command is still carried out. Its results do
  // not need this connection, as they go back through the origin's schedd.
  if (send_ack(s, 0) <= 0)
    dprintfx(D_ALWAYS, "(CONVOY) ScheddRemoteCmdInbound: Error sending ack to outbound Schedd.\n");
  // The record's claim of the origin was checked; the command's own users are mapped next.
  carryOut(parms, scheddServices(QmDaemon::receiving(*this)));
}

// ScheddRemoteCmd (142) on an inbound schedd: a user command of another cluster, forwarded by
// that cluster's outbound schedd (RemoteCmdInbound.h), is checked, its users are mapped to
// this cluster's and it is handed to whoever carries it out here.
//
//   one routed CmdParms with its routing data, command number 142, stamped with the HMAC of
//   this TLS session (ParmsStamp.h) | one int: 0 taken, 2 this schedd is not an inbound
//   schedd for the origin cluster, -1 the parameters were not received or their stamp is
//   missing or wrong (a credential stamp included: the other cluster's authentication
//   service is not this one's), and nothing is done
//
// Who may send: only a gateway of the origin cluster over mutual TLS whose address is one of
// that cluster's outbound hosts, while multicluster work is on here. The origin cluster the
// record names must be the TLS peer's. Any other peer is refused before a byte is read; a
// record naming another origin gets 2 and nothing is done.
//
// Users: the requesting user is mapped by the cluster's user mapper (CLUSTER_USER_MAPPER) to a
// local account, whose name and uid (from the local password database) replace the record's;
// without a mapper the name passes unchanged and the uid is the local account's of that name
// (-1 when there is none). The user lists of a cancel, hold or job query are mapped name by
// name; one failure refuses the whole command (2539-848).
//
// What carries it out (RemoteCmdDelivery.h, RemoteQueries.h, QvqsProcess.h):
//   cancel 39, hold 40, priority 38    UserCmdOutboundTransaction to the central manager
//   modify 35                          ModifyCmdOutboundTransaction to the central manager
//   checkpoint 94                      CkptCmdOutboundTransaction to the job's schedd host,
//                                      a machine of this cluster (else 2539-846)
//   queries 18, 32, 119, 150           to the central manager
//   query 31                           to the named schedd of this cluster, else the central
//                                      manager; with the analysis flag, qvq -s here
//   query 141                          to the named schedd of this cluster (this one when none)
// A target host that is no machine of this cluster is answered at once (rc -3) and nothing is
// sent; an unknown sub type or query number gets no answer.
//
// Thread safety: runs on the connection's thread; the user mapper and qvq block it.
#ifndef QV_SCHEDD_SCHEDDREMOTECMDINBOUND_H
#define QV_SCHEDD_SCHEDDREMOTECMDINBOUND_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"

class CmdParms;
class Identity;
class OutboundTransAction;
class QmDaemon;

class ScheddRemoteCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;

  // Why peer may not send 142 ("" when it may): a TLS peer of another cluster (whose address
  // isOutbound says is one of that cluster's outbound hosts) while multicluster work is on.
  using OutboundCheck = std::function<bool(const string& address, const string& cluster)>;
  static string refusal(const Identity* peer, bool multiclusterOn, const string& offReason,
                        const OutboundCheck& isOutbound);

  // What this schedd needs to carry out a command; the schedd's own by default.
  struct Services {
    string localSchedd;            // this schedd's machine name
    string userMapper;             // CLUSTER_USER_MAPPER ("" none)
    std::vector<string> machines;  // this cluster's machines
    string binDir;                 // where qvq is
    int exitTimeout = 60;          // CLUSTER_EXIT_TIMEOUT
    int minUid = 1;                // MIN_JOB_UID
    // The user mapper exit: 0 with mapped set, else -1 with the refusal in message.
    std::function<int(const string& user, const string& cluster, string& mapped, string& message)> mapUser;
    // Where the transactions go: the central manager, or a schedd of this cluster (by name).
    std::function<int(OutboundTransAction* tx)> toCentralManager;
    std::function<int(const string& host, OutboundTransAction* tx)> toSchedd;
    // Stamps parms for transaction (0, or <0 with err set).
    std::function<int(CmdParms& parms, int transaction, string& err)> stamp;
  };
  // The services of the schedd d (nullptr: none found, every service refuses).
  static Services scheddServices(QmDaemon* d);

  // Maps the users of accepted parameters and hands them to their carrier (the steps after
  // the acknowledgement 0). Takes over the caller's reference on parms.
  static void carryOut(CmdParms* parms, const Services& services);

  // The requesting user: 0, or -1 answered (2539-832 family, 2539-847).
  static int userMapper(CmdParms& parms, const Services& services);
  // The selected users of a cancel, hold or query: 0, or -1 answered (2539-848).
  static int userListMapper(CmdParms& parms, const Services& services);
};

#endif

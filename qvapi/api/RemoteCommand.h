// RemoteCommand: a request for another cluster of a multicluster set (RemoteCmd, 135). The
// command does not talk to the other cluster: it sends its parameter record, carrying the
// routing data (RemoteCmdParms: this cluster, the cluster named, this host and the port it
// waits on), to a schedd of its own cluster that may send to the named cluster — this
// machine's schedd when it is an outbound schedd for that cluster, else the first of the
// cluster's local outbound schedds. That schedd acknowledges with one int (0 taken, -1 the
// record was not received) and the outcome comes back later as return data on the command's
// port (RemoteAnswerListener), with any information before it.
//
// Thread safety: reentrant; each call has its own connection and port.
#ifndef QV_API_REMOTECOMMAND_H
#define QV_API_REMOTECOMMAND_H

#include <functional>

#include "lib/string.h"
#include "qvapi/api/ApiSettings.h"

class CmdParms;
class ReturnData;

// The first name of a QV_CLUSTER_LIST text ("" for none or a blank one).
string firstClusterName(const char* list);

// Where a request for cluster goes. 0 with host (a schedd of this cluster) and localCluster
// (this cluster's name) set; 1 when cluster is this cluster (the request needs no routing);
// -1 with why set to the text for the user (prefixed with program) when no schedd can take
// it: no multicluster in force, an unknown cluster, a cluster without inbound schedds, no
// outbound schedd for it.
int routeRemoteCommand(const ApiSettings& settings, const char* program, const char* cluster, string& host,
                       string& localCluster, string& why);

// Sends parms (its uid and user name filled with this process's, command number 135) for
// cluster and waits at most settings.remoteCommandWaitMs for the outcome, handing each
// information answer to onInfo (may be empty) as it comes. Returns
//    0  the outcome came: *outcome holds it with one reference (the caller releases it);
//    1  cluster is this cluster: nothing was sent;
//   -1  not sent, or sent and no outcome came in time: why holds the text for the user.
// parms keeps the routing data afterwards. A query names its number and the host to ask there
// ("" its central manager) in queryNumber and targetHost.
int sendRemoteRequest(CmdParms* parms, const char* program, const char* cluster,
                      const std::function<void(const ReturnData&)>& onInfo, ReturnData** outcome, string& why,
                      int queryNumber = -1, const string& targetHost = string());

#endif

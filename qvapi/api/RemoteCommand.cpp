/*
 * Carries a request to another cluster by way of a schedd of this one and blocks until its outcome
 * arrives on a port of this process. Routing is settled first, and any result but 0 ends
 * sendRemoteRequest before a port or connection is opened. Then the listener is opened, its port
 * is written into the record, the record is sent and acknowledged, and only then does the wait
 * begin. The settings are copied once at the start, so routing, sending and waiting use the same
 * values.
 */
#include "qvapi/api/RemoteCommand.h"

#include <string.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "qvapi/api/ApiConnection.h"
#include "qvapi/api/RemoteAnswer.h"
#include "qvapi/base/RouteWord.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/element/Element.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/parms/CmdParms.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/Ack.h"

namespace {

// The multicluster record in force (one reference), or null when multicluster is off.
QvMCluster* multicluster() {
  ConfigSet* cfg = ConfigSet::acquireCurrent();
  if (cfg == nullptr) return nullptr;
  QvMCluster* mc = cfg->cluster().multicluster() ? cfg->cluster().getMCluster() : nullptr;
  // The record is fetched before the configuration is released; its own reference is given back at
  // the end of routeRemoteCommand.
  cfg->rel_ref(__PRETTY_FUNCTION__);
  return mc;
}

}  // namespace

// Only blanks and tabs separate names: "  west north" skips 2 characters and takes 4, giving
// "west", while a comma would stay in the name.
string firstClusterName(const char* list) {
  if (list == nullptr) return string();
  const char* p = list + strspn(list, " \t");
  return string(p, static_cast<int>(strcspn(p, " \t")));
}

int routeRemoteCommand(const ApiSettings& settings, const char* program, const char* cluster, string& host,
                       string& localCluster, string& why) {
  QvMCluster* mc = multicluster();
  if (mc == nullptr) {
    dprintfToBuf(why, D_ALWAYS | D_NOHEADER, "%s: No multicluster environment found.\n", program);
    return -1;
  }
  int rc = 0;
  std::vector<string> outbound;
  // Asked first, because this machine may also be an outbound host of its own cluster, and such a
  // request must still return 1.
  if (mc->isThisMyLocalCluster(cluster)) {
    rc = 1;
  } else if (mc->amIOutboundMachine(settings.localHost.c_str(), cluster)) {
    host = settings.localHost;
  } else {
    switch (mc->getLocalOutboundScheddList(cluster, outbound)) {
      case 0: host = outbound[0]; break;
      case 3:
        dprintfToBuf(why, D_NLS | D_NOHEADER, 1, 123,
                     "%1$s: 2512-259 No inbound_hosts are configured for the remote cluster \"%2$s\".\n", program,
                     cluster);
        rc = -1;
        break;
      default:
        dprintfToBuf(why, D_NLS | D_NOHEADER, 1, 120,
                     "%1$s: 2512-256 An outbound schedd for cluster \"%2$s\" is not configured.\n", program, cluster);
        rc = -1;
    }
  }
  if (rc == 0) {
    QvMCluster* local = mc->localCluster();
    localCluster = local != nullptr ? local->name() : mc->name();
  }
  // Failures above set rc instead of returning, so every path that got the record releases it
  // here.
  mc->rel_ref(__PRETTY_FUNCTION__);
  return rc;
}

int sendRemoteRequest(CmdParms* parms, const char* program, const char* cluster,
                      const std::function<void(const ReturnData&)>& onInfo, ReturnData** outcome, string& why,
                      int queryNumber, const string& targetHost) {
  *outcome = nullptr;
  const ApiSettings settings = ApiSettings::current();
  string host, localCluster;
  const int routed = routeRemoteCommand(settings, program, cluster, host, localCluster, why);
  if (routed != 0) return routed;
  // The answer's port exists before the request leaves.
  RemoteAnswerListener listener(settings);
  if (!listener.ok()) {
    why = string(program) + ": " + listener.why() + ".\n";
    return -1;
  }
  auto* back = new RemoteCmdParms();
  back->origClusterName = localCluster;
  back->remoteCluster = cluster;
  back->origHostName = settings.localHost;
  back->socketPort = listener.port();
  back->queryNumber = queryNumber;
  back->targetHost = targetHost;
  parms->setRemoteCmdParms(back);
  // For the schedd's logs only; it replaces both with the connection's identity.
  parms->setUid(static_cast<int>(getuid()));
  parms->setUserName(userNameOf(getuid()));
  // Replaces the record's own number and is not undone here; a query's number travels in
  // queryNumber instead.
  parms->commandNumber = tx::RemoteCmd;

  string failed;
  std::unique_ptr<ApiConnection> c = ApiConnection::open(settings, host.c_str(), settings.scheddPort, failed);
  // Starts as not taken, so a failed open that leaves no text still ends in the error branch.
  int ack = -1;
  if (c) {
    const unsigned word = routeWord(kOriginCommand, kOriginSchedd, tx::RemoteCmd);
    NetRecordStream& s = c->stream();
    bool sent = false;
    if (c->begin(word)) {
      RouteWordScope scope(s, word);
      Element* e = parms;
      sent = s.route(e) && s.endofrecord(1);
    }
    if (!sent || !recv_ack(s, ack)) failed = string("the request could not be sent to the schedd on ") + host;
    // The outcome comes over another connection, so this one is not held open during the wait.
    c.reset();
  }
  if (failed.length() > 0 || ack != 0) {
    if (failed.length() == 0) failed = string("the schedd on ") + host + " did not take the request";
    why = string(program) + ": " + failed + ".\n";
    return -1;
  }
  if (listener.waitForOutcome(settings.remoteCommandWaitMs, onInfo, outcome) != 0) {
    // Whole seconds: 60000 ms is told as 60, 1500 ms as 1.
    why.sprintf("%s: no answer came from cluster %s within %d seconds.\n", program, cluster,
                settings.remoteCommandWaitMs / 1000);
    return -1;
  }
  return 0;
}

// RemoteCmdParms: the routing data of a command carried out in another cluster — where it
// was typed (origin cluster and host, the port the command waits on), the schedds on the
// way (the origin cluster's outbound schedd, the remote inbound schedd), which query it is
// and the host to ask. Port and query are -1 while unset.
//
// Thread safety: needs external locking (owned by one parameter record or step).
#ifndef QV_MODEL_REMOTECMDPARMS_H
#define QV_MODEL_REMOTECMDPARMS_H

#include "qvapi/model/ModelContext.h"

class RemoteCmdParms : public ModelContext {
 public:
  int sub_type() const override { return QV_RemoteCmdParms; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_RCP_ORIG_CLUSTER, origClusterName);
    v.field(QV_SPEC_RCP_REMOTE_CLUSTER, remoteCluster);
    v.field(QV_SPEC_RCP_ORIG_HOST, origHostName);
    v.field(QV_SPEC_RCP_OUTBOUND, localOutboundSchedd);
    v.field(QV_SPEC_RCP_INBOUND, remoteInboundSchedd);
    v.field(QV_SPEC_RCP_PORT, socketPort);
    v.field(QV_SPEC_RCP_QUERY, queryNumber);
    v.field(QV_SPEC_RCP_TARGET, targetHost);
  }
  // Copies every field of other (the copy a report takes of its step's data).
  void copyFrom(const RemoteCmdParms& other) {
    origClusterName = other.origClusterName;
    remoteCluster = other.remoteCluster;
    origHostName = other.origHostName;
    localOutboundSchedd = other.localOutboundSchedd;
    remoteInboundSchedd = other.remoteInboundSchedd;
    socketPort = other.socketPort;
    queryNumber = other.queryNumber;
    targetHost = other.targetHost;
  }

  string origClusterName;
  string remoteCluster;
  string origHostName;
  string localOutboundSchedd;
  string remoteInboundSchedd;
  int socketPort = -1;
  int queryNumber = -1;
  string targetHost;
};

#endif

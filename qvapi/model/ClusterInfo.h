// ClusterInfo: a job's multicluster record — the scheduling, submitting and sending
// clusters, whether the metric exit is to choose the cluster, whether the job travels by a
// move, the clusters it asked for (element 0 the target once chosen), the schedds it passed
// and the move's fields.
//
// Thread safety: needs external locking (the owning job's lock).
#ifndef QV_MODEL_CLUSTERINFO_H
#define QV_MODEL_CLUSTERINFO_H

#include <vector>

#include "qvapi/model/ModelContext.h"

class ClusterInfo : public ModelContext {
 public:
  int sub_type() const override { return QV_ClusterInfo; }
  void visitFields(FieldVisitor& v) override {
    v.field(QV_SPEC_CI_SCHEDULING, schedulingCluster);
    v.field(QV_SPEC_CI_SUBMITTING, submittingCluster);
    v.field(QV_SPEC_CI_SENDING, sendingCluster);
    v.field(QV_SPEC_CI_METRIC, metricRequest);
    v.field(QV_SPEC_CI_MOVED, moved);
    v.field(QV_SPEC_CI_REQUESTED, requestedClusters);
    v.field(QV_SPEC_CI_OUTBOUND, outboundSchedds);
    v.field(QV_SPEC_CI_SENDING_SCHEDD, sendingSchedd);
    v.field(QV_SPEC_CI_HISTORY, scheddHistory);
    v.field(QV_SPEC_CI_USER, submittingUser);
    v.field(QV_SPEC_CI_DEST, destinationCluster);
    v.field(QV_SPEC_CI_CMD_CLUSTER, commandCluster);
    v.field(QV_SPEC_CI_CMD_HOST, commandHost);
    v.field(QV_SPEC_CI_SUBMITTING_SCHEDD, submittingSchedd);
  }
  // The command number and program name of answers: a move (143, "qvmovejob") or a submit
  // (34, "qvsubmit").
  int answerCommand() const { return moved == 1 ? 143 : 34; }
  const char* answerProgram() const { return moved == 1 ? "qvmovejob" : "qvsubmit"; }

  string schedulingCluster;
  string submittingCluster;
  string sendingCluster;
  int metricRequest = 0;
  int moved = 0;
  std::vector<string> requestedClusters;
  std::vector<string> outboundSchedds;
  string sendingSchedd;
  std::vector<string> scheddHistory;
  string submittingUser;
  string destinationCluster;
  string commandCluster;
  string commandHost;
  string submittingSchedd;
};

#endif

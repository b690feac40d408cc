// QvMoveJobParms: move a job to another schedd or cluster.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVMOVEJOBPARMS_H
#define QV_MODEL_PARMS_QVMOVEJOBPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvMoveJobParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvMoveJobParms, QV_QvMoveJobParms)
  explicit QvMoveJobParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_MOVE_JOB, jobId);
    v.field(QV_SPEC_MOVE_SCHEDD, targetSchedd);
    v.field(QV_SPEC_MOVE_CLUSTER, targetCluster);
  }
  string jobId;
  string targetSchedd;
  string targetCluster;
};

#endif

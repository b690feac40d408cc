// QvFavorjobParms: favour (1) or unfavour (0) the listed steps.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVFAVORJOBPARMS_H
#define QV_MODEL_PARMS_QVFAVORJOBPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvFavorjobParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvFavorjobParms, QV_QvFavorjobParms)
  explicit QvFavorjobParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_FAVJ_FLAG, favor);
    v.field(QV_SPEC_FAVJ_STEPS, stepList);
    v.field(QV_SPEC_FAVJ_JOBS, jobList);
  }
  int favor = 1;
  std::vector<string> stepList;
  std::vector<string> jobList;  // whole jobs ("host.job"): every step of each
};

#endif

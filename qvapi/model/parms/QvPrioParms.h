// QvPrioParms: a priority change — absolute (0) or relative (1), the value and the steps.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVPRIOPARMS_H
#define QV_MODEL_PARMS_QVPRIOPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvPrioParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvPrioParms, QV_QvPrioParms)
  enum PrioType { ABSOLUTE = 0, RELATIVE = 1 };
  explicit QvPrioParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_PRIO_TYPE, prioType);
    v.field(QV_SPEC_PRIO_VALUE, value);
    v.field(QV_SPEC_PRIO_STEPS, stepList);
    v.field(QV_SPEC_PRIO_JOBS, jobList);
  }
  int prioType = ABSOLUTE;
  int value = 0;
  std::vector<string> stepList;
  std::vector<string> jobList;  // whole jobs ("host.job"): every step of each
};

#endif

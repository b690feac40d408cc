// QvCancelParms: a cancel — the users, jobs, steps and hosts it selects, and flags.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVCANCELPARMS_H
#define QV_MODEL_PARMS_QVCANCELPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvCancelParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvCancelParms, QV_QvCancelParms)
  explicit QvCancelParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_CANCEL_USERS, userList);
    v.field(QV_SPEC_CANCEL_JOBS, jobList);
    v.field(QV_SPEC_CANCEL_STEPS, stepList);
    v.field(QV_SPEC_CANCEL_HOSTS, hostNames);
    v.field(QV_SPEC_CANCEL_FLAGS, flags);
  }
  std::vector<string> userList;
  std::vector<string> jobList;
  std::vector<string> stepList;
  std::vector<string> hostNames;
  int flags = 0;
};

#endif

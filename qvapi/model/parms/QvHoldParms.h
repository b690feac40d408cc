// QvHoldParms: a hold or release — its kind (QvHoldType), who asked (origin 2 = a schedd)
// and the users, jobs, steps and hosts it selects.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVHOLDPARMS_H
#define QV_MODEL_PARMS_QVHOLDPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvHoldParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvHoldParms, QV_QvHoldParms)
  enum QvHoldType { USER_HOLD = 0, SYSTEM_HOLD = 1, RELEASE = 2, SYSTEM_RELEASE = 3 };
  enum Origin { FROM_COMMAND = 0, FROM_SCHEDD = 2 };
  explicit QvHoldParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_HOLD_TYPE, holdType);
    v.field(QV_SPEC_HOLD_ORIGIN, origin);
    v.field(QV_SPEC_HOLD_USERS, userList);
    v.field(QV_SPEC_HOLD_JOBS, jobList);
    v.field(QV_SPEC_HOLD_STEPS, stepList);
    v.field(QV_SPEC_HOLD_HOSTS, hostNames);
  }
  // Whether t is one of the four kinds.
  static bool validHoldType(int t) { return t >= USER_HOLD && t <= SYSTEM_RELEASE; }
  int holdType = USER_HOLD;
  int origin = FROM_COMMAND;
  std::vector<string> userList;
  std::vector<string> jobList;
  std::vector<string> stepList;
  std::vector<string> hostNames;
};

#endif

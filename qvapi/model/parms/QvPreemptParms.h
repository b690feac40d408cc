// QvPreemptParms: preempt (type 0 hold, 1 resume, 2 no hold) by a method (0 suspend ... 4
// user hold) the listed steps, users, hosts or jobs; a name and a message text.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVPREEMPTPARMS_H
#define QV_MODEL_PARMS_QVPREEMPTPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvPreemptParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvPreemptParms, QV_QvPreemptParms)
  enum PreemptType { PREEMPT_HOLD = 0, PREEMPT_RESUME = 1, PREEMPT_NO_HOLD = 2 };
  enum Method { SUSPEND = 0, VACATE = 1, REMOVE = 2, SYSTEM_HOLD = 3, USER_HOLD = 4 };
  explicit QvPreemptParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_PREEMPT_NAME, name);
    v.field(QV_SPEC_PREEMPT_TYPE, type);
    v.field(QV_SPEC_PREEMPT_METHOD, method);
    v.field(QV_SPEC_PREEMPT_STEPS, stepList);
    v.field(QV_SPEC_PREEMPT_USERS, userList);
    v.field(QV_SPEC_PREEMPT_HOSTS, hostNames);
    v.field(QV_SPEC_PREEMPT_JOBS, jobList);
    v.field(QV_SPEC_PREEMPT_TEXT, message);
  }
  string name;
  int type = PREEMPT_HOLD;
  int method = SUSPEND;
  std::vector<string> stepList;
  std::vector<string> userList;
  std::vector<string> hostNames;
  std::vector<string> jobList;
  string message;
};

#endif

// QvBindParms: bind the listed idle steps to a reservation, or unbind them (unbind 1).
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVBINDPARMS_H
#define QV_MODEL_PARMS_QVBINDPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvBindParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvBindParms, QV_QvBindParms)
  explicit QvBindParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_BIND_ID, reservationId);
    v.field(QV_SPEC_BIND_STEPS, stepList);
    v.field(QV_SPEC_BIND_UNBIND, unbind);
  }
  string reservationId;
  std::vector<string> stepList;
  int unbind = 0;
};

#endif

// CtlParms: a control order — the operation, the classes it applies to ("allclasses" first
// = every class) and the hosts.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_CTLPARMS_H
#define QV_MODEL_PARMS_CTLPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class CtlParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(CtlParms, QV_CtlParms)
  explicit CtlParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_CTL_OP, operation);
    v.field(QV_SPEC_CTL_CLASSES, classList);
    v.field(QV_SPEC_CTL_HOSTS, hostNames);
  }
  // The order names every class: its class list starts with "allclasses".
  bool allClasses() const { return !classList.empty() && classList[0] == "allclasses"; }
  int operation = 0;
  std::vector<string> classList;
  std::vector<string> hostNames;
};

#endif

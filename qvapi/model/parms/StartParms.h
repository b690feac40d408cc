// StartParms: start steps on named hosts — a name, four lists (steps, hosts, two more), an
// int list and a 64-bit list.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_STARTPARMS_H
#define QV_MODEL_PARMS_STARTPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class StartParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(StartParms, QV_StartParms)
  explicit StartParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_START_NAME, name);
    v.field(QV_SPEC_START_STEPS, stepList);
    v.field(QV_SPEC_START_HOSTS, hostNames);
    v.field(QV_SPEC_START_LIST3, list3);
    v.field(QV_SPEC_START_LIST4, list4);
    v.field(QV_SPEC_START_INTS, ints);
    v.field(QV_SPEC_START_INT64S, int64s);
  }
  string name;
  std::vector<string> stepList;
  std::vector<string> hostNames;
  std::vector<string> list3;
  std::vector<string> list4;
  std::vector<int> ints;
  std::vector<int64_t> int64s;
};

#endif

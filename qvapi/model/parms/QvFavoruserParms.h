// QvFavoruserParms: favour (1) or unfavour (0) the listed users.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVFAVORUSERPARMS_H
#define QV_MODEL_PARMS_QVFAVORUSERPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvFavoruserParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvFavoruserParms, QV_QvFavoruserParms)
  explicit QvFavoruserParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_FAVU_FLAG, favor);
    v.field(QV_SPEC_FAVU_USERS, userList);
  }
  int favor = 1;
  std::vector<string> userList;
};

#endif

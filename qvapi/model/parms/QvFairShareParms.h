// QvFairShareParms: a fair-share order — reset (0) or save (1), with the save directory
// and the file of a restore.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVFAIRSHAREPARMS_H
#define QV_MODEL_PARMS_QVFAIRSHAREPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvFairShareParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvFairShareParms, QV_QvFairShareParms)
  enum Operation { RESET = 0, SAVE = 1 };
  explicit QvFairShareParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_FSP_OP, operation);
    v.field(QV_SPEC_FSP_DIR, directory);
    v.field(QV_SPEC_FSP_FILE, file);
  }
  int operation = RESET;
  string directory;
  string file;
};

#endif

// QvRemoveReservationParms: which reservations to cancel — by id, owner, host or group.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVREMOVERESERVATIONPARMS_H
#define QV_MODEL_PARMS_QVREMOVERESERVATIONPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvRemoveReservationParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvRemoveReservationParms, QV_QvRemoveReservationParms)
  explicit QvRemoveReservationParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_RMRES_IDS, ids);
    v.field(QV_SPEC_RMRES_USERS, users);
    v.field(QV_SPEC_RMRES_HOSTS, hosts);
    v.field(QV_SPEC_RMRES_GROUPS, groups);
  }
  std::vector<string> ids;
  std::vector<string> users;
  std::vector<string> hosts;
  std::vector<string> groups;
};

#endif

// QvMakeReservationParms: a reservation request — number and schedd host (set by the
// schedd), administrator flag, window, the data type that says how machines are chosen
// (node count, host list, a job step, a job command file) and its data, mode, users, groups,
// owner and owning group.
//
// Thread safety: needs external locking (built by one thread, then sent or handed over).
#ifndef QV_MODEL_PARMS_QVMAKERESERVATIONPARMS_H
#define QV_MODEL_PARMS_QVMAKERESERVATIONPARMS_H

#include "qvapi/model/parms/CmdParms.h"

class QvMakeReservationParms : public CmdParms {
 public:
  QV_CMDPARMS_CLASS(QvMakeReservationParms, QV_QvMakeReservationParms)
  enum DataType { BY_NODE = 4, BY_HOSTLIST = 6, BY_JOBSTEP = 9, BY_JCF = 10 };
  explicit QvMakeReservationParms(CmdType t = CMD_FROM_USER) : CmdParms(t) {}
  void visitFields(FieldVisitor& v) override {
    CmdParms::visitFields(v);
    v.field(QV_SPEC_MKRES_NUMBER, number);
    v.field(QV_SPEC_MKRES_SCHEDD, scheddHost);
    v.field(QV_SPEC_MKRES_ADMIN, isAdmin);
    v.field(QV_SPEC_MKRES_START, startTime);
    v.field(QV_SPEC_MKRES_DURATION, duration);
    v.field(QV_SPEC_MKRES_TYPE, dataType);
    v.field(QV_SPEC_MKRES_NODES, nodeCount);
    v.field(QV_SPEC_MKRES_HOSTS, hosts);
    v.field(QV_SPEC_MKRES_STEP, stepId);
    v.field(QV_SPEC_MKRES_JCF, jcf);
    v.field(QV_SPEC_MKRES_MODE, mode);
    v.field(QV_SPEC_MKRES_USERS, users);
    v.field(QV_SPEC_MKRES_GROUPS, groups);
    v.field(QV_SPEC_MKRES_GROUP, ownerGroup);
    v.field(QV_SPEC_MKRES_OWNER, owner);
    v.field(QV_SPEC_MKRES_SUBMIT_HOST, submitHost);
  }
  // "host.N.r", the identifier the reservation will have.
  string reservationId() const { return scheddHost + "." + string(number) + ".r"; }
  int number = 0;
  string scheddHost;
  int isAdmin = 0;
  int64_t startTime = 0;
  int duration = 0;  // minutes
  int dataType = BY_NODE;
  int nodeCount = 0;
  std::vector<string> hosts;
  string stepId;
  string jcf;
  int mode = 0;
  std::vector<string> users;
  std::vector<string> groups;
  string ownerGroup;
  string owner;
  string submitHost;  // the machine the command ran on (set by the schedd)
};

#endif

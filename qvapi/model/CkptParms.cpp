/*
 * Routes a checkpoint order: the base class's fields go first, then the order's own, each under
 * its own number, with the time limit visited as an embedded object.
 */
#include "qvapi/model/CkptParms.h"

CkptParms::CkptParms(CmdType t) : CmdParms(t) {}

void CkptParms::visitFields(FieldVisitor& v) {
  CmdParms::visitFields(v);
  v.field(QV_SPEC_CKP_STEP, stepId);
  v.field(QV_SPEC_CKP_TYPE, ckptType);
  v.field(QV_SPEC_CKP_REPLY, replyFlag);
  v.field(QV_SPEC_CKP_PORT, requesterPort);
  v.field(QV_SPEC_CKP_HOST, requesterHost);
  v.field(QV_SPEC_CKP_ADMIN, isAdmin);
  v.field(QV_SPEC_CKP_LIMIT_SOURCE, limitSource);
  v.embedded(QV_SPEC_CKP_LIMIT, ckptLimit);
  v.field(QV_SPEC_CKP_SOURCE, sourceMachine);
  v.field(QV_SPEC_CKP_WAIT, waitFlag);
}

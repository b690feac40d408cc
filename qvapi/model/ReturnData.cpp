/*
 * Routes the result a command gets back: the base record carries the return code, messages and job
 * identity, and each derived record adds its own fields after them.
 */
#include "qvapi/model/ReturnData.h"

#include "qvapi/base/Clock.h"

// Stamps the record with the time it is made; decoding overwrites that with the sender's time.
ReturnData::ReturnData(int t) : type(t), timestamp(static_cast<int>(qv_time())) {}

void ReturnData::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_RD_RC, rc);
  v.field(QV_SPEC_RD_HOST, desthostname);
  v.field(QV_SPEC_RD_PORT, socketport);
  v.field(QV_SPEC_RD_CMD, cmd);
  v.field(QV_SPEC_RD_TYPE, type);
  v.field(QV_SPEC_RD_FLAGS, flags);
  v.field(QV_SPEC_RD_TIME, timestamp);
  v.field(QV_SPEC_RD_MESSAGES, messages);
  v.field(QV_SPEC_RD_JOB_ID, jobId);
  v.field(QV_SPEC_RD_JOB_SCHEDD, jobScheddHost);
  v.field(QV_SPEC_RD_DATA_TYPE, dataType);
}

void QclassReturnData::visitFields(FieldVisitor& v) {
  // The base call comes first in each derived record; without it the return code and messages
  // would not be routed.
  ReturnData::visitFields(v);
  v.field(QV_SPEC_QCLRD_NAMES, classNames);
  v.field(QV_SPEC_QCLRD_MAX, maxSlots);
  v.field(QV_SPEC_QCLRD_FREE, freeSlots);
  v.field(QV_SPEC_QCLRD_CONSTRAINTS, constraints);
  v.field(QV_SPEC_QCLRD_LOCAL, localClassNames);
}

void ModifyReturnData::visitFields(FieldVisitor& v) {
  ReturnData::visitFields(v);
  v.field(QV_SPEC_MRD_TEXTS, texts);
  v.field(QV_SPEC_MRD_INTS, results);
}

void CkptReturnData::visitFields(FieldVisitor& v) {
  ReturnData::visitFields(v);
  v.field(QV_SPEC_CRD_KIND, returnKind);
  v.field(QV_SPEC_CRD_STEP, stepId);
  v.field(QV_SPEC_CRD_EVENT, event);
}

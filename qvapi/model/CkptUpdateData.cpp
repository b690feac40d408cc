#include "qvapi/model/CkptUpdateData.h"

void CkptUpdateData::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_CKU_STEP, stepId);
  v.field(QV_SPEC_CKU_EVENT, event);
  v.field(QV_SPEC_CKU_START, startTime);
  v.field(QV_SPEC_CKU_RC, rc);
  v.field(QV_SPEC_CKU_WALL, wallClock);
  v.field(QV_SPEC_CKU_MESSAGE, message);
  v.field(QV_SPEC_CKU_ANSWER, answer);
  v.field(QV_SPEC_CKU_END, endTime);
  v.field(QV_SPEC_CKU_FILE, ckptFile);
  v.ref(QV_SPEC_CKU_REMOTE, remote_);
}

int CkptUpdateData::processData(Step* step) {
  if (step == nullptr) return -1;
  switch (event) {
    case REQUEST: return requestCkpt(step);
    case STARTED: return processCkptStart(step);
    case FAILED:
    case ENDED: return processCkptEnd(step);
    case START_FAILED: return processCkptStartFail(step);
    default: return -1;
  }
}

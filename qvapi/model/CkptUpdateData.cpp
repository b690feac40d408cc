#include "qvapi/model/CkptUpdateData.h"

#include "qvapi/base/Clock.h"
#include "qvapi/model/Step.h"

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
  v.field(QV_SPEC_CKU_SECONDARY0, secondaryError[0]);
  v.field(QV_SPEC_CKU_SECONDARY1, secondaryError[1]);
}

int CkptUpdateData::processCkptStart(Step* step) {
  if (step == nullptr) return 0;
  step->ckptInProgress = 1;
  step->ckptStartTime = startTime > 0 ? startTime : qv_time();
  step->ckptStartWord = 1;
  return 0;
}

int CkptUpdateData::processCkptEnd(Step* step) {
  if (step == nullptr) return 0;
  step->ckptInProgress = 0;
  step->ckptStartTime = 0;
  step->ckptStartWord = 0;
  if (rc == 0) step->goodCkptTime = endTime > 0 ? endTime : qv_time();
  return 0;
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

/*
 * Routes a checkpoint report and applies it to a step. processData picks a hook by the event: the
 * start hook marks the step and stores the start time, and the end hook clears both and books the
 * duration. An end without a start time of its own depends on the one stored by an earlier start.
 */
#include "qvapi/model/CkptUpdateData.h"

#include <algorithm>
#include <climits>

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
  const int64_t end = endTime > 0 ? endTime : qv_time();
  // The stored start and the repeat check must be read before the fields below are cleared.
  const int64_t start = startTime > 0 ? startTime : step->ckptStartTime;
  // The same end sent again (a restarted startd re-sends its step's last checkpoint) is
  // recorded once: a step that is not checkpointing and already holds this end has it.
  const int64_t& last = rc == 0 ? step->goodCkptTime : step->failCkptTime;
  const bool again = step->ckptInProgress == 0 && step->ckptStartTime == 0 && last == end;
  step->ckptInProgress = 0;
  step->ckptStartTime = 0;
  step->ckptStartWord = 0;
  if (again) return 0;
  const int took = start > 0 && end > start ? static_cast<int>(std::min<int64_t>(end - start, INT_MAX)) : 0;
  // The test subtracts instead of adding, so it cannot overflow itself: with INT_MAX - 1
  // accumulated and 10 more seconds, 10 > 1 and the sum stays at INT_MAX.
  step->ckptAccumTime = took > INT_MAX - step->ckptAccumTime ? INT_MAX : step->ckptAccumTime + took;
  if (rc == 0) {
    step->goodCkptTime = end;
    step->ckptElapseTime = took;
  } else {
    // A failed end leaves ckptElapseTime at the last good checkpoint's seconds.
    step->failCkptTime = end;
  }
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

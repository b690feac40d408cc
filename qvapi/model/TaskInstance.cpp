#include "qvapi/model/TaskInstance.h"

void TaskInstance::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_TI_TASK_ID, taskId);
  v.field(QV_SPEC_TI_STATE, state_);
  v.field(QV_SPEC_TI_MACHINE, machine);
  v.field(QV_SPEC_TI_PID, pid_);
}

int TaskInstance::setState(int s) {
  if (s < INITIAL || s > SYSTEM_REMOVED) return -1;
  state_ = s;
  return 0;
}

const char* TaskInstance::stateName() const {
  static const char* const names[] = {"INITIAL",  "READY",   "RUNNING", "ENDED",
                                      "REJECTED", "REMOVED", "VACATED", "SYSTEM_REMOVED"};
  if (state_ < INITIAL || state_ > SYSTEM_REMOVED) return "UNKNOWN";
  return names[state_];
}

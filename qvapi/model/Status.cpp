#include "qvapi/model/Status.h"

void Status::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_STATUS_STATE, state_);
  v.field(QV_SPEC_STATUS_PREVIOUS, previous_);
  v.field(QV_SPEC_STATUS_FLAGS, flags_);
  v.field(QV_SPEC_STATUS_PENDING_STORE, pendingStore_);
  v.field(QV_SPEC_STATUS_MESSAGES, messages_);
  v.field(QV_SPEC_STATUS_MESSAGE_LEVELS, levels_);
  v.field(QV_SPEC_STATUS_START_TIME, startTime_);
  v.field(QV_SPEC_STATUS_EXIT_STATUS, exitStatus_);
  v.embedded(QV_SPEC_STATUS_TASK_RUSAGE, taskUsage_);
  v.embedded(QV_SPEC_STATUS_STARTER_RUSAGE, starterUsage_);
  v.field(QV_SPEC_STATUS_MACHINE, machine_);
}

const char* Status::stateName(int code) {
  switch (code) {
    case NONE: return "NONE";
    case PENDING: return "PENDING";
    case READY: return "READY";
    case STARTING: return "STARTING";
    case RUNNING: return "RUNNING";
    case SUSPENDED: return "SUSPENDED";
    case REMOVE_SENT: return "REMOVE_SENT";
    case VACATE_SENT: return "VACATE_SENT";
    case COMPLETED: return "COMPLETED";
    case REJECTED: return "REJECTED";
    case REMOVED: return "REMOVED";
    case VACATED:
    case VACATED_2: return "VACATED";
    case REMOVED_BY_SYSTEM: return "REMOVED_BY_SYSTEM";
    case PREEMPTED: return "PREEMPTED";
    case PREEMPTING: return "PREEMPTING";
    case RESUMING: return "RESUMING";
    default: return "UNKNOWN";
  }
}

int Status::state(int code) {
  previous_ = state_;
  state_ = code;
  return 0;
}

void Status::setMessage(const char* text, int level) {
  messages_.push_back(string(text));
  levels_.push_back(level == MSG_INFO ? MSG_INFO : MSG_ERROR);
}

void Status::clearMessages() {
  messages_.clear();
  levels_.clear();
}

void Status::setStarterRusage(const Rusage& r) {
  starterUsage_.clear();
  starterUsage_.accumulate(r);
}

/*
 * Answers questions about a step state from one constant table indexed by the state number, so the
 * texts and the classes of a state come from the same row. The lookups go through row(), whose
 * null for a number outside the table becomes the unknown text or false. The kind of hold and the
 * completion code are decided from the state directly.
 */
#include "qvapi/model/StepState.h"

namespace {

struct StateRow {
  // Not unique: states 0 and 15 both show as Idle, and only their words differ.
  const char* name;
  const char* word;
  bool idle;
  bool running;
  bool terminating;
  bool terminal;
};

// Row order must follow the StepState numbers: Completed is at index 8 because STATE_COMPLETED is
// 8. A row put in the middle would shift the meaning of those after it. The flags can overlap or
// all be false: Completed is both terminating and terminal, Rejected is neither.
constexpr StateRow kStates[] = {
    {"Idle", "IDLE", true, false, false, false},
    {"Pending", "PENDING", false, true, false, false},
    {"Starting", "STARTING", false, true, false, false},
    {"Running", "RUNNING", false, true, false, false},
    {"Complete Pending", "COMPLETE_PENDING", false, false, true, false},
    {"Reject Pending", "REJECT_PENDING", false, false, false, false},
    {"Remove Pending", "REMOVE_PENDING", false, false, true, false},
    {"Vacate Pending", "VACATE_PENDING", false, false, false, false},
    {"Completed", "COMPLETED", false, false, true, true},
    {"Rejected", "REJECTED", false, false, false, false},
    {"Removed", "REMOVED", false, false, true, true},
    {"Vacated", "VACATED", false, false, false, false},
    {"Canceled", "CANCELED", false, false, true, false},
    {"Not Run", "NOTRUN", false, false, false, true},
    {"Terminated", "TERMINATED", false, false, true, false},
    {"Idle", "UNEXPANDED", true, false, false, false},
    {"Submission Error", "SUBMISSION_ERR", false, false, false, false},
    {"Hold", "HOLD", true, false, false, false},
    {"Deferred", "DEFERRED", true, false, false, false},
    {"Not Queued", "NOTQUEUED", true, false, false, false},
    {"Preempted", "PREEMPTED", false, true, false, false},
    {"Preempt Pending", "PREEMPT_PENDING", false, true, false, false},
    {"Resume Pending", "RESUME_PENDING", false, true, false, false},
};
constexpr int kCount = sizeof kStates / sizeof kStates[0];

const StateRow* row(int state) { return state >= 0 && state < kCount ? &kStates[state] : nullptr; }

}  // namespace

namespace step_state {

const char* name(int state, bool userHold, bool systemHold) {
  // With neither flag set a hold falls through to the table and reads Hold; for other states the
  // flags are ignored.
  if (state == STATE_HOLD) {
    if (userHold && systemHold) return "User & System Hold";
    if (userHold) return "User Hold";
    if (systemHold) return "System Hold";
  }
  const StateRow* r = row(state);
  return r ? r->name : "Unknown";
}

const char* word(int state) {
  const StateRow* r = row(state);
  return r ? r->word : "UNKNOWN";
}

bool isIdleLike(int state) { return row(state) && row(state)->idle; }
bool isRunningLike(int state) { return row(state) && row(state)->running; }
bool isTerminating(int state) { return row(state) && row(state)->terminating; }
// Not a subset of terminating: Not Run is terminal only, while Canceled is terminating but not yet
// terminal.
bool isTerminal(int state) { return row(state) && row(state)->terminal; }

int completionCodeFor(int state) {
  switch (state) {
    case STATE_REMOVED:
    case STATE_REMOVE_PENDING:
    case STATE_CANCELED: return 1001;
    case STATE_NOTRUN: return 1002;
    default: return -1;
  }
}

}  // namespace step_state

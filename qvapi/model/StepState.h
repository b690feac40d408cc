// The states of a step in the schedd, with their display names and log words, and the
// classes the schedd treats alike: idle-like (waiting for a start), running-like (given to
// machines), terminating (no longer to run) and terminal (finished for good).
//
// Thread safety: constants and pure functions.
#ifndef QV_MODEL_STEPSTATE_H
#define QV_MODEL_STEPSTATE_H

enum StepState {
  STATE_IDLE = 0,
  STATE_PENDING = 1,
  STATE_STARTING = 2,
  STATE_RUNNING = 3,
  STATE_COMPLETE_PENDING = 4,
  STATE_REJECT_PENDING = 5,
  STATE_REMOVE_PENDING = 6,
  STATE_VACATE_PENDING = 7,
  STATE_COMPLETED = 8,
  STATE_REJECTED = 9,
  STATE_REMOVED = 10,
  STATE_VACATED = 11,
  STATE_CANCELED = 12,
  STATE_NOTRUN = 13,
  STATE_TERMINATED = 14,
  STATE_UNEXPANDED = 15,
  STATE_SUBMISSION_ERR = 16,
  STATE_HOLD = 17,
  STATE_DEFERRED = 18,
  STATE_NOTQUEUED = 19,
  STATE_PREEMPTED = 20,
  STATE_PREEMPT_PENDING = 21,
  STATE_RESUME_PENDING = 22,
};

namespace step_state {

// "Idle", "Complete Pending" ...; for STATE_HOLD the hold kind decides ("User Hold",
// "System Hold", "User & System Hold", "Hold" with neither). "Unknown" out of range.
const char* name(int state, bool userHold = false, bool systemHold = false);
// "IDLE", "COMPLETE_PENDING" ...; "UNKNOWN" out of range.
const char* word(int state);
bool isIdleLike(int state);
bool isRunningLike(int state);
bool isTerminating(int state);
bool isTerminal(int state);
// What the step's completion code means for a state: 1001 removed, remove pending,
// canceled; 1002 not run; otherwise the code is a wait status (-1 here).
int completionCodeFor(int state);

}  // namespace step_state

#endif

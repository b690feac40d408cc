// qv_ckpt: asks the schedd of a running step for a checkpoint (CkptOrder, 94) and, when the
// caller waits, takes the outcome the schedd sends back (CkptUpdate, 93) on a port of this
// process.
//
// Records: real C structs in the order the checkpoint command fills and reads them.
//
// Thread safety: reentrant; each call has its own connection and listening port.
#ifndef QV_API_CKPTCALL_H
#define QV_API_CKPTCALL_H

// The outcome of a checkpoint the caller waited for.
struct QV_CKPT_RESULT {
  char* msg;               // malloc'ed text (the caller frees it), or null
  int primary_error;       // the checkpoint's result code; 0 success
  int secondary_error[2];  // more detail from the checkpointer (0 when it gave none)
  int reserved0;
  int msg_len;  // strlen(msg), 0 for none
  int reserved[4];
};

struct QV_CKPT_REQUEST {
  int version;             // QV_API_VERSION
  char* step_id;           // "host.jobid.stepid"
  int ckpt_action;         // QV_CKPT_CONTINUE, QV_CKPT_TERMINATE or QV_CKPT_HOLD
  int wait;                // 1 wait for the outcome, 0 return once the order was handed over
  int origin;              // 2 (a user's command)
  QV_CKPT_RESULT* result;  // may be null
  int ckpt_status;         // set by qv_ckpt: 0, or non-zero when the checkpoint failed
  int reserved[2];
};

enum QvCkptAction { QV_CKPT_CONTINUE = 0, QV_CKPT_TERMINATE = 1, QV_CKPT_HOLD = 2 };

// Returns 0 when the checkpoint completed (wait 1) or the order was handed over (wait 0);
// 1 when the checkpoint was reported started but its outcome did not come within the wait;
// -1 for an invalid request, -2 when the order could not be delivered, -3 when the schedd
// refused it or the checkpoint failed, -4 when no outcome came in time. On failure the result
// block (when given) holds the reason in msg and the result code in primary_error.
int qv_ckpt(QV_CKPT_REQUEST* request);

// Test hook: the longest wait for the outcome in milliseconds (<= 0: back to the default of
// two hours).
void TEST_setCkptWaitLimit(int ms);

#endif

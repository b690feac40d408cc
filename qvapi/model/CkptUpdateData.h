// CkptUpdateData: a report on a step's checkpoint, sent by the starter up to the startd and
// the schedd — the event, its start time, result code, wall-clock value, message, the answer
// to a request, the end time and file, and (owned) the routing data of a remote command.
//
// Events: 0 the starter asks whether it may checkpoint, 1 started (the default), 2 failed,
// 3 ended, 4 could not start. processData() calls the hook of the event; the daemons' records
// override the hooks.
//
// Thread safety: needs external locking (reference counted; processData runs under the
// step's write lock).
#ifndef QV_MODEL_CKPTUPDATEDATA_H
#define QV_MODEL_CKPTUPDATEDATA_H

#include "qvapi/model/RemoteCmdParms.h"

class Step;

class CkptUpdateData : public ModelContext {
 public:
  enum Event { REQUEST = 0, STARTED = 1, FAILED = 2, ENDED = 3, START_FAILED = 4 };
  enum Answer { REFUSED = 0, GRANTED = 1 };

  CkptUpdateData() = default;
  int sub_type() const override { return QV_CkptUpdateData; }
  void visitFields(FieldVisitor& v) override;

  // Applies the report to step by its event: REQUEST → requestCkpt, STARTED →
  // processCkptStart, FAILED and ENDED → processCkptEnd, START_FAILED → processCkptStartFail.
  // Returns the hook's result; -1 for an unknown event or a null step (nothing called).
  int processData(Step* step);

  // The hooks. The library's record the progress in the step (the daemons' hooks call them
  // first): a start sets the in-progress flag, the start time (the report's, or now when it
  // gave none) and the start word; an end clears the flag, the start time and the start word,
  // adds the seconds from start to end to the step's accumulated checkpoint time, and records
  // the end time (the report's, or now) as the last good checkpoint with its seconds on result
  // 0, as the last failed one otherwise. An end the step already holds is not counted again.
  // Both return 0. A request is granted (answer 1, result 1); a failed start returns 0.
  virtual int processCkptStart(Step* step);
  virtual int processCkptEnd(Step* step);
  virtual int processCkptStartFail(Step* /*step*/) { return 0; }
  virtual int requestCkpt(Step* /*step*/) {
    answer = GRANTED;
    return 1;
  }

  RemoteCmdParms* remoteCmdParms() const { return remote_.get(); }
  void setRemoteCmdParms(RemoteCmdParms* p) { remote_.set(p); }

  string stepId;
  int event = STARTED;
  int startTime = 0;
  int rc = 0;
  int wallClock = 0;
  string message;
  int answer = REFUSED;
  int endTime = 0;
  string ckptFile;
  // More detail on a failure from the checkpoint program (0 when it gave none).
  int secondaryError[2] = {0, 0};

 private:
  Ref<RemoteCmdParms> remote_;
};

#endif

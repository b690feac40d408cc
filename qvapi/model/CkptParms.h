// CkptParms: a checkpoint order for one step — the order type (ckpt_type), the reply flag,
// who waits for the answer (host, port -1 none), the administrator flag, the source of the
// time limit and the limit asked for, the machine the order came from and the command's
// wait flag.
//
// Order types: 0 and 1 checkpoint and continue, 2-5 checkpoint and terminate (2 cancel,
// 3 user hold, 4 vacate, 5 flush), 6 abort a checkpoint in progress.
//
// Thread safety: needs external locking (reference counted; one thread at a time).
#ifndef QV_MODEL_CKPTPARMS_H
#define QV_MODEL_CKPTPARMS_H

#include "qvapi/model/Limits.h"
#include "qvapi/model/parms/CmdParms.h"

class CkptParms : public CmdParms {
 public:
  enum ckpt_type {
    CKPT_AND_CONTINUE = 0,
    CKPT_CONTINUE = 1,
    CKPT_AND_CANCEL = 2,
    CKPT_AND_HOLD = 3,
    CKPT_AND_VACATE = 4,
    CKPT_AND_FLUSH = 5,
    CKPT_ABORT = 6,
  };

  explicit CkptParms(CmdType t = CMD_FROM_USER);
  QV_CMDPARMS_CLASS(CkptParms, QV_CkptParms)
  void visitFields(FieldVisitor& v) override;

  // Whether the order ends the step after its checkpoint (types 2-5).
  static bool terminates(int type) { return type >= CKPT_AND_CANCEL && type <= CKPT_AND_FLUSH; }
  static bool continues(int type) { return type == CKPT_AND_CONTINUE || type == CKPT_CONTINUE; }

  // Called when the order cannot be delivered to the next daemon; the daemons' records
  // report it. The library's does nothing.
  virtual void ckptOrderFailure() {}

  string stepId;
  int ckptType = CKPT_CONTINUE;
  int replyFlag = 1;
  int requesterPort = -1;
  string requesterHost;
  int isAdmin = 0;
  int limitSource = 0;                    // 1: the requested limits are taken as given
  QvLimit ckptLimit{QvLimit::CKPT_TIME};  // -1 = not asked
  string sourceMachine;
  int waitFlag = 0;
};

#endif

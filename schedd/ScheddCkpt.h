// The schedd's side of checkpointing: orders from the checkpoint command (CkptOrder 94),
// checked and passed to the startd of the step's first machine; reports from that startd
// (CkptUpdate 93), applied to the step, passed on to the central manager and answered to the
// waiting command on its answer port.
//
// An order is refused, with the catalogued text sent to the requester as a start failure
// (event 4), when the step is unknown (not for an abort), a checkpoint is pending or running,
// the step was not submitted for checkpointing, the (authenticated) user may not touch it, or
// it is not running. A refusal undoes only what this order recorded on the step; the fields
// of a checkpoint already pending stay as they are.
//
// Reports are taken only from a daemon on the step's first machine: the startd the order
// went to.
//
// An order that an inbound schedd of this cluster delivers for a command of another cluster
// carries that command's routing data (kept with the step while the order waits); its answer,
// the end of the checkpoint or a start failure, goes back by RemoteCkptUpdate (146) to the
// inbound schedd the routing data names, never to the requester's port. Routing data is
// taken only from an order a daemon of this cluster sent; a user's own order is answered on
// its own port.
//
// Thread safety: each transaction is owned by the thread that runs its connection; the step
// is changed only under its write lock; the dispatch to the startd runs on a thread of its
// own that takes the step lock again.
#ifndef QV_SCHEDD_SCHEDDCKPT_H
#define QV_SCHEDD_SCHEDDCKPT_H

#include "qvapi/model/CkptParms.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/transaction/lib/CkptOrder.h"
#include "qvapi/transaction/lib/CkptUpdate.h"

class ScheddStep;

class ScheddCkptUpdateData : public CkptUpdateData {
 public:
  // Applies the report to its step (unknown steps are dropped without a word).
  void runProcessData();
  // Start: the library's start, the report to the central manager, the step stored.
  int processCkptStart(Step* step) override;
  // End: the library's end; on result 0 the restart-from-checkpoint flag; the message
  // appended; type 3 marks the step for user hold at its vacate; the requester answered;
  // the central manager told; the step stored.
  int processCkptEnd(Step* step) override;
  // A start that failed: the message appended, the requester answered, the step's order
  // cleared; the central manager told when the step asked for it.
  int processCkptStartFail(Step* step) override;
};

class ScheddCkptParms : public CkptParms {
 public:
  ScheddCkptParms() : CkptParms(CMD_FROM_USER) {}
  // The dispatch thread's body: finds the step again and starts the checkpoint.
  void runCkptOrder();
  // Queues the order (a reference) to the startd of the step's first machine; a step without
  // machines loses its order. The step is locked by the caller.
  void startCkpt(ScheddStep* step);
  // Sends text to the requester as a start failure (nothing when nobody waits).
  void sendStartError(const string& text);
  // The order could not reach the startd: the requester hears why; the step's order is
  // cleared.
  void ckptOrderFailure() override;

  string startdHost;  // the machine the order was queued to
};

class ScheddCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  void do_command() override;
  CkptUpdateData* allocateData() override { return new ScheddCkptUpdateData; }
};

class ScheddCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  void do_command() override;
  CkptParms* allocateParms() override { return new ScheddCkptParms; }
};

#endif

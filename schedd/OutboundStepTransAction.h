// OutboundStepTransAction: the schedd's outbound transaction bound to one step. It keeps the
// step alive while the order exists (one step reference, when it has a step) and tells the
// step which of its transactions are in flight; the subclasses' reInit count attempts with the
// library's retry count. When a queue drops the order unsent (cancel), cancel_requeue feeds
// that back into the step; the base does nothing there.
//
// The reports to the central manager are built with a null step: the hooks then do nothing
// and no reference is held.
//
// Thread safety: owned by the queue's sending thread while queued (as OutboundTransAction).
#ifndef QV_SCHEDD_OUTBOUNDSTEPTRANSACTION_H
#define QV_SCHEDD_OUTBOUNDSTEPTRANSACTION_H

#include "qvapi/transaction/OutboundTransAction.h"

class ScheddStep;

class OutboundStepTransAction : public OutboundTransAction {
 public:
  // Requeue modes: only the vacate orders built when a machine's orders are purged use 1.
  enum Requeue { REQUEUE_NONE = 0, REQUEUE_PURGED = 1 };

  OutboundStepTransAction(int number, SocketType type, ScheddStep* step, Requeue mode = REQUEUE_NONE);
  ~OutboundStepTransAction() override;

  void enqueued(MachineQueue* q) override;
  void dequeued() override;
  void cancel() override { cancel_requeue(); }
  // What a dropped order tells the state machine; nothing here.
  virtual void cancel_requeue() {}

  ScheddStep* step() const { return step_; }
  Requeue requeueMode() const { return requeue_; }

 protected:
  ScheddStep* const step_;
  const Requeue requeue_;
};

#endif

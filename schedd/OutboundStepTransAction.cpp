/*
 * Ties a transaction's lifetime and queue membership to its step, through a reference and two
 * hooks.
 */
#include "schedd/OutboundStepTransAction.h"

#include "schedd/ScheddStep.h"

OutboundStepTransAction::OutboundStepTransAction(int number, SocketType type, ScheddStep* step, Requeue mode)
    : OutboundTransAction(number, type), step_(step), requeue_(mode) {
  if (step_ != nullptr)
    step_->get_stepRef("OutboundStepTransAction::OutboundStepTransAction(int, SocketType, ScheddStep*, Requeue)");
}

OutboundStepTransAction::~OutboundStepTransAction() {
  if (step_ != nullptr) step_->rel_stepRef("virtual OutboundStepTransAction::~OutboundStepTransAction()");
}

void OutboundStepTransAction::enqueued(MachineQueue* q) {
  OutboundTransAction::enqueued(q);
  if (step_ != nullptr) step_->enqueued(this);
}

void OutboundStepTransAction::dequeued() {
  // The reverse of enqueued: the step is told before the base class leaves the queue, so the step
  // lists the transaction only while it is queued.
  if (step_ != nullptr) step_->dequeued(this);
  OutboundTransAction::dequeued();
}

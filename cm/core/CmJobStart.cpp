/*
 * Carries one start order to a step's schedd and moves the step according to the outcome.
 * do_command takes "Update Queues" twice, once to encode the step and once to change its state, so
 * the wait for the ack runs without it. The step can move in that gap, which is why both
 * do_command and reInit test for STATE_PENDING before they change its state.
 */
#include "cm/core/CmJobStart.h"

#include "cm/core/cm.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"

JobStartCommand::JobStartCommand(cmStep* step) : OutboundTransAction(tx::JobStart, SOCKET_STREAM), step_(step) {
  setRouteNibbles(kOriginNegotiator, kOriginSchedd);
  // Pairs with rel_ref in the destructor, so step_ stays valid while the order waits in a queue.
  step_->get_ref("JobStartCommand");
}

JobStartCommand::~JobStartCommand() { step_->rel_ref("JobStartCommand"); }

void JobStartCommand::do_command() {
  cm* c = cm::thecm;
  string id = step_->id();
  dprintfx(D_FULLDEBUG, "Sent %s (%d) for %s\n", transaction_name(tx::JobStart), tx::JobStart, id.c_str());
  const char* where = step_->schedd_machine != nullptr ? step_->schedd_machine->name().c_str() : "?";
  stream_->encode();
  {
    // The step is encoded under "Update Queues"; the record goes out after it is let go.
    cm::QueuesHold hold(*c, QV_FUNC_NAME);
    status_ = stream_->route(id);
    if (status_) {
      RouteWordScope scope(*stream_, kRouteWord);
      Element* e = step_;
      status_ = stream_->route(e);
    }
  }
  if (status_) status_ = stream_->endofrecord(1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send JOB_START command to schedd on %s\n", where);
    return;
  }
  int ack = 0;
  status_ = recv_ack(*stream_, ack);
  if (!status_) {
    dprintfx(D_ALWAYS, "Error receiving JOB_START ack from %s\n", where);
    return;
  }
  dprintfx(D_FULLDEBUG, "Received ack=%d from JOB_START for %s\n", ack, id.c_str());
  // status_ stays non-zero here, so a refusal counts as a finished exchange, unlike in
  // JobTerminateCommand.
  if (ack != 1) return;
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  if (step_->state() == STATE_PENDING) c->change_state(step_, STATE_STARTING);
}

// The attempt count is ignored: SCHEDD_UP alone decides, so an order to a schedd marked up has no
// retry limit.
int JobStartCommand::reInit(int) {
  cm* c = cm::thecm;
  cmMachine* m = step_->schedd_machine;
  if (m != nullptr && m->hasFlag(cmMachine::SCHEDD_UP)) {
    dprintfx(D_ALWAYS, "JOB_START: Job %s retrying on %s.\n", step_->id().c_str(), m->name().c_str());
    return _reinit_rc = 1;
  }
  dprintfx(D_ALWAYS,
           "JOB_START: Job %s Cannot contact schedd on %s because schedd is down.  Job Start will not be retried.\n",
           step_->id().c_str(), m != nullptr ? m->name().c_str() : "?");
  cm::QueuesHold hold(*c, "JobStartCommand::reInit");
  if (step_->state() == STATE_PENDING) {
    // The step leaves its queue while still Pending and is filed again only once it is Idle with
    // its dispatch data cleared.
    c->dequeue_step(step_);
    c->release_machines(step_);
    step_->setState(STATE_IDLE);
    step_->dispatched(0);
    step_->dispatch_time = 0;
    c->add_step_queue(step_);
    dprintfx(D_NEGOTIATE, "JobStartCommand::reInit requests NEGOTIATOR CYCLE\n");
    if (c->Max_CM_cycle_delay() > 0) c->negotiate_event.do_post(1);
  } else {
    dprintfx(D_ALWAYS, "Step not pending when JobStart command aborted.\n");
  }
  hold.release();
  return _reinit_rc = 0;
}

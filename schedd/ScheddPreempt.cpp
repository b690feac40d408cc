// The central manager's preempt and resume orders for a step of this schedd: relayed to the
// startd of every machine of the step, whose reports then finish the change (the state
// machine's preempt and resume rows).
#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/QvStream.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

namespace {

// Idle or on its way out: nothing runs that could be preempted or resumed.
bool inactive(int state) {
  switch (state) {
    case STATE_IDLE:
    case STATE_COMPLETE_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
    case STATE_COMPLETED:
    case STATE_REMOVED: return true;
    default: return false;
  }
}

}  // namespace

void QmDaemon::jobPreemptCommand(QvStream& s) {
  const char* const fn = __PRETTY_FUNCTION__;
  dprintfx(D_SCHEDD, "PREEMPT command received.\n");
  s.decode();
  string id, preemptor;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "PREEMPT: Cannot receive stepid from CM.\n");
    return;
  }
  if (!s.route(preemptor)) {
    dprintfx(D_ALWAYS, "PREEMPT: Step %s cannot receive preempting step id from CM.\n", id.c_str());
    return;
  }
  s.skiprecord();
  if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "PREEMPT: Error sending ack to CM for step %s.\n", id.c_str());
  dprintfx(D_SCHEDD, "Got PREEMPT command for step %s, preempting step %s.\n", id.c_str(), preemptor.c_str());
  ScheddStep* step = findStep(id, fn);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "PREEMPT: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
    queueNegotiator(new JobStatusOutboundTransaction(tx::JobRemoved, id));
    return;
  }
  step->Lock(fn);
  if (inactive(step->step->state())) {
    dprintfx(D_SCHEDD, "PREEMPT: Step %s not running.  Unable to preempt.\n", id.c_str());
  } else {
    requeueStep(step, STATE_PREEMPT_PENDING);
    for (int i = 0; i < step->machineCount(); i++) {
      ScheddMachine* m = step->machines[i];
      if (m == nullptr) continue;
      queueStartd(m, new StartdPreemptOutboundTransaction(step, i, *this));
    }
    step->step->preemptingStepId = preemptor;
    step->step->preempt_time = qv_time();
    storeStep(step->step, fn);
  }
  step->UnLock(fn);
  step->rel_stepRef(fn);
}

void QmDaemon::jobResumeCommand(QvStream& s) {
  const char* const fn = __PRETTY_FUNCTION__;
  dprintfx(D_SCHEDD, "RESUME command received.\n");
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "RESUME: Cannot receive stepid from CM.\n");
    return;
  }
  s.skiprecord();
  if (!send_ack(s, 1)) dprintfx(D_ALWAYS, "RESUME: Error sending ack to CM for step %s.\n", id.c_str());
  dprintfx(D_SCHEDD, "Got RESUME command for step %s.\n", id.c_str());
  ScheddStep* step = findStep(id, fn);
  if (step == nullptr) {
    dprintfx(D_ALWAYS, "RESUME: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n", id.c_str());
    queueNegotiator(new JobStatusOutboundTransaction(tx::JobRemoved, id));
    return;
  }
  step->Lock(fn);
  if (inactive(step->step->state())) {
    dprintfx(D_SCHEDD, "RESUME: Step %s not running or preempted.  Unable to resume.\n", id.c_str());
  } else {
    requeueStep(step, STATE_RESUME_PENDING);
    for (int i = 0; i < step->machineCount(); i++) {
      ScheddMachine* m = step->machines[i];
      if (m == nullptr) continue;
      queueStartd(m, new StartdResumeOutboundTransaction(step, i, *this));
    }
    // The preemption time stays: the state machine adds the time spent preempted from it
    // once the machines report the step resumed.
    step->step->preemptingStepId.clear();
    storeStep(step->step, fn);
  }
  step->UnLock(fn);
  step->rel_stepRef(fn);
}

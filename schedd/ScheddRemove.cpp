// The central manager's remove and not-run orders, and the purge of one execution machine.
//
// Lock order: a machine's step queue lock is the innermost lock of the schedd (steps are
// queued on machines with their own lock held). The purge therefore collects the machine's
// steps first, each with a reference of its own, and takes their locks only after the scan.
#include <stdlib.h>
#include <time.h>

#include <vector>

#include "qvapi/config/param.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/base/Clock.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

namespace {

bool interactive(ScheddStep* s) {
  Job* job = s->step->job();
  return job != nullptr && job->type == Job::INTERACTIVE;
}

string nowText() {
  char buf[64];
  time_t now = qv_time();
  return ctime_r(&now, buf) != nullptr ? string(buf) : string("?\n");
}

}  // namespace

// ---- JobRemove (6) ----------------------------------------------------------------------------

void QmDaemon::jobRemoveCommand(QvStream& s) {
  const char* fn = QV_FUNC;
  s.decode();
  string stepId, user;
  if (!s.route(stepId)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving step id from CM.\n");
    send_ack(s, -1);
    return;
  }
  if (!s.route(user)) {
    dprintfx(D_ALWAYS, "REMOVE_STEP: Error receiving user name from CM.\n");
    send_ack(s, -1);
    return;
  }
  s.skiprecord();
  if (stepId.length() == 0) {
    dprintfx(D_FULLDEBUG, "REMOVE_STEP: Step id sent by CM was NULL. Sending CM -1 ack.\n");
    send_ack(s, -1);
    return;
  }
  dprintfx(D_SCHEDD, "REMOVE_STEP: Step %s queueing remove.\n", stepId.c_str());
  ScheddStep* step = findStep(stepId, fn);
  if (step == nullptr) {
    dprintfx(D_SCHEDD, "REMOVE_STEP: No ScheddStep found for step %s.\n", stepId.c_str());
    dprintfx(D_SCHEDD, "REMOVE_STEP: Assuming step %s already removed.\n", stepId.c_str());
    send_ack(s, 1);
    queueNegotiator(new JobStatusOutboundTransaction(tx::JobRemoved, stepId));
    return;
  }
  step->Lock(fn);
  Step* st = step->step;
  if (interactive(step)) {
    string line;
    dprintfToBuf(line, D_ALWAYS | D_NOHEADER | D_NLS, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(),
                 nowText().c_str());
    st->message += line;
  } else if (user.length() > 0) {
    st->message += user;
  } else {
    dprintfx(D_SCHEDD, "REMOVE_STEP: No user name stored for cancelled step %s.\n", stepId.c_str());
  }
  doJobRemoveCommand(step);
  step->UnLock(fn);
  step->rel_stepRef(fn);
  send_ack(s, 1);
}

// ---- JobNotRun (65) ---------------------------------------------------------------------------

void QmDaemon::jobNotrunCommand(QvStream& s) {
  const char* fn = QV_FUNC;
  s.decode();
  string stepId, messages;
  if (!s.route(stepId)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive stepid from CM.\n");
    send_ack(s, -1);
    return;
  }
  if (!s.route(messages)) {
    dprintfx(D_ALWAYS, "NOT_RUN: Cannot receive messages from CM.\n");
    send_ack(s, -1);
    return;
  }
  s.skiprecord();
  dprintfx(D_FULLDEBUG, "NOT_RUN: Received messages: %s", messages.c_str());
  dprintfx(D_SCHEDD, "NOT_RUN: Marking step %s \"not runnable\".\n", stepId.c_str());
  ScheddStep* step = findStep(stepId, fn);
  if (step != nullptr) {
    step->Lock(fn);
    Step* st = step->step;
    st->completionCode = 1002;
    st->message += messages;
    step->stepFlags |= ScheddStep::NOT_TO_RUN;
    if (interactive(step)) {
      // The job's process decides what becomes of the step; until then it waits at Not Run.
      dprintfx(D_SCHEDD, "NOT_RUN: Forwarding NOTRUN to API.\n");
      requeueStep(step, STATE_NOTRUN);
      st->startTime = 0;
      tellAPI(step);
    } else {
      completeStep(step, STATE_NOTRUN);
    }
    step->UnLock(fn);
    step->rel_stepRef(fn);
  }
  send_ack(s, 1);
}

// ---- Purge ----------------------------------------------------------------------------------

void QmDaemon::purgeCommand(const char* host) {
  const char* fn = QV_FUNC;
  Machine* found = host != nullptr ? Machine::find_machine(host) : nullptr;
  if (found == nullptr) {
    dprintfx(D_ALWAYS, "PURGE: Machine %s not known. Purge complete.\n", host != nullptr ? host : "");
    return;
  }
  // Every order still queued to the machine's startd is dropped; each dropped step order
  // feeds its outcome back into the state machine (its cancel_requeue).
  if (MachineQueues* queues = MachineQueues::existing(found)) {
    if (MachineQueue* q = queues->find(startdName, startdStreamPort(), SOCKET_STREAM)) {
      q->cancelTransactions();
      q->rel_ref(fn);
    }
  }
  if (auto* m = dynamic_cast<ScheddMachine*>(found)) {
    std::vector<ScheddStep*> steps;
    // Only references are taken inside the scan: see the lock order above.
    m->scanQueuedSteps([&](ScheddStep* s) {
      s->get_stepRef(fn);
      steps.push_back(s);
    });
    for (ScheddStep* s : steps) {
      queueVacateOrder(s);
      s->rel_stepRef(fn);
    }
  }
  dprintfx(D_ALWAYS, "PURGE: All transactions to machine %s are purged.\n", found->name().c_str());
  found->rel_ref(fn);
}

void QmDaemon::queueVacateOrder(ScheddStep* s) {
  const char* fn = QV_FUNC;
  s->ShareLock(fn);
  for (int i = 0; i < s->machineCount(); i++) {
    ScheddMachine* m = s->machines[i];
    if (m == nullptr) {
      Status* st = s->statusOf(i);
      dprintfx(D_ALWAYS, "REJECT_PROC: %s unable to queue vacate order to %s.\n", s->stepId.c_str(),
               st != nullptr ? st->machine().c_str() : "");
      continue;
    }
    queueStartd(m, new StartdVacateOutboundTransaction(s, i, *this, OutboundStepTransAction::REQUEUE_PURGED));
  }
  s->UnLock(fn);
}

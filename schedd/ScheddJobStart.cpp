// The central manager's JobStart order: the dispatched step is made Pending on its machines
// and each machine's startd is ordered to start it.
#include <stdlib.h>

#include "qvapi/config/param.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/machine/StepSwitchTables.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "schedd/JobStartOutboundTransaction.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"

namespace {

string dispatchText(int64_t t) { return t == 0 ? string("UNKNOWN") : string(std::to_string(t).c_str()); }

}  // namespace

int QmDaemon::markStepPending(ScheddStep* s, int count) {
  Step* st = s->step;
  const int state = st->state();
  if (state != STATE_IDLE && state != 15 && state != 16) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s not marked idle.\n", s->stepId.c_str());
    verifyJobStatus(s);
    return -1;
  }
  if (st->dispatchCount > 0 && (st->type == Step::NQS || !(st->stepVars().flags & StepVars::RESTART))) {
    // The machines of this order never got the step: its removal has nothing to ask of them.
    st->removeDispatchData();
    s->dropStatusCache();
    completeNonRestartableJob(s, ScheddNotify::COMPLETE_NONRESTARTABLE);
    return -1;
  }
  if (st->flags & Step::NO_ALLOCATE) return 1;
  for (int i = 0; i < count; i++) {
    if (s->enqueueStep(i, 1) == 1) continue;
    ScheddMachine* m = i < s->machineCount() ? s->machines[i] : nullptr;
    // The name the central manager gave, from the step's own list when no record was made.
    Status* status = s->statusOf(i) != nullptr ? s->statusOf(i) : st->machineStatusList.at(i);
    dprintfx(D_ALWAYS, "JOB_START: Step %s unknown hostname \"%s\". Rejecting job.\n", s->stepId.c_str(),
             m != nullptr ? m->name().c_str() : (status != nullptr ? status->machine().c_str() : ""));
    for (int k = 0; k < i; k++) s->enqueueStep(k, 0);
    tellCM(s, STATE_REJECTED);
    return -1;
  }
  requeueStep(s, STATE_PENDING);
  if (jobQueue_ != nullptr) {
    int64_t data = jobQueue_->dataSize(), file = jobQueue_->fileSize();
    jobQueue_->update(st);
    if (dprintf_flag_is_set(D_FULLDEBUG))
      dprintfx(D_FULLDEBUG, "%s: Step %s updated in Job Queue -- Data size = %d(%d), File size increased by %d(%d)\n",
               __PRETTY_FUNCTION__, s->stepId.c_str(), static_cast<int>(jobQueue_->dataSize() - data),
               static_cast<int>(jobQueue_->dataSize()), static_cast<int>(jobQueue_->fileSize() - file),
               static_cast<int>(jobQueue_->fileSize()));
  }
  return 1;
}

void QmDaemon::jobStartCommand(QvStream& s) {
  const char* const kFn = QV_FUNC;
  s.decode();
  string id;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step id from CM.\n");
    return;
  }
  dprintfx(D_ALWAYS, "JOB_START: Step id %s received from CM.\n", id.c_str());
  RouteWordScope scope(s, routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart));
  ScheddStep* step = findStep(id, kFn);
  bool accepted = false;
  if (step != nullptr) {
    step->Lock(kFn);
    if (step->step->state() != STATE_IDLE) {
      dprintfx(D_ALWAYS, "JOB_START:  CM sent start order for Step %s whose state is %s.\n", id.c_str(),
               step->step->stateName());
      dprintfx(D_ALWAYS, "JOB_START:  ScheddReset is being sent to CM.\n");
      resetCM();
    } else {
      accepted = true;
    }
  } else {
    dprintfx(D_ALWAYS, "JOB_START:  Step %s cannot be found in Schedd.\n", id.c_str());
    queueNegotiator(new JobStatusOutboundTransaction(tx::JobRemoved, id));
  }
  auto done = [&]() {
    if (step == nullptr) return;
    step->UnLock(kFn);
    step->rel_stepRef(kFn);
  };

  Element* e = accepted ? static_cast<Element*>(step->step) : nullptr;
  // The central manager's copy of the step carries its own state (Pending by then) and
  // dispatch count; the schedd's step keeps its own, which the start below moves on.
  const int ownState = accepted ? step->step->state() : 0;
  const int ownPrevious = accepted ? step->step->previousState() : 0;
  const int ownDispatches = accepted ? step->step->dispatchCount : 0;
  // So does the mark that the step restarts from its checkpoint: the central manager's copy
  // predates the checkpoint that set it.
  const int ownRestart = accepted ? step->step->stepVars().flags & StepVars::RESTART_FROM_CKPT : 0;
  if (!Element::route_decode(s, e)) {
    dprintfx(D_ALWAYS, "JOB_START: Cannot receive step from CM.\n");
    if (accepted) {
      step->step->removeDispatchData();
      step->dropStatusCache();
    }
    done();
    return;
  }
  s.skiprecord();
  if (!accepted) {
    send_ack(s, -1);
    discardElement(e);
    done();
    return;
  }
  Step* st = step->step;
  st->setState(ownPrevious);
  st->setState(ownState);
  st->dispatchCount = ownDispatches;
  st->stepVars().flags |= ownRestart;
  Job* job = st->job();
  const bool interactive = job != nullptr && job->type == Job::INTERACTIVE;
  // A machine list that does not hold together is this order's fault alone: the order is
  // refused and the central manager collects the jobs again, the daemon goes on.
  if (!interactive && st->machineStatusList.count() == 0 && !(st->flags & Step::NO_ALLOCATE)) {
    dprintfx(D_ALWAYS, "STEP(%s) MACHINELIST IS CORRUPTED! ABORTING.\n", id.c_str());
    string names;
    for (int k = 0; k < st->machineStatusList.count(); k++)
      if (Status* m = st->machineStatusList.at(k)) names += string(" ") + m->machine();
    int nodes = 0;
    for (int k = 0; k < st->nodes.count(); k++) nodes += st->nodes.at(k)->machines.count();
    dprintfx(D_ALWAYS, "JOB_START: Step %s machine list:%s; %d machines assigned through its nodes.\n", id.c_str(),
             names.c_str(), nodes);
    st->removeDispatchData();
    step->dropStatusCache();
    send_ack(s, -1);
    resetCM();
    done();
    return;
  }
  const int count = st->machineStatusList.count();
  dprintfx(D_ALWAYS, "JOB_START: Step %s on (%d) servers:\n", id.c_str(), count);
  dprintfx(D_ALWAYS, "JOB_START: Step %s was dispatched at %s.\n", id.c_str(), dispatchText(st->dispatchTime).c_str());
  if (daemonState() != RUNNING) {
    dprintfx(D_ALWAYS, "JOB_START: Step %s rejected. Schedd flushed or drained.\n", id.c_str());
    send_ack(s, -1);
    // The report names the dispatch it refuses (the central manager drops a report of another
    // dispatch), so it is made before the dispatch data go.
    OutboundTransAction* rejected = interactive ? nullptr : new CMRejectOutboundTransaction(st, string(""));
    dprintfx(D_FULLDEBUG, "JOB_START: Removing dispatch data for Step %s.\n", id.c_str());
    st->removeDispatchData();
    step->dropStatusCache();
    if (interactive) {
      dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", id.c_str(),
               step_state::name(st->previousState()), st->stateName(), step_state::name(STATE_NOTRUN));
      requeueStep(step, STATE_NOTRUN);
      tellAPI(step);
    } else {
      doTellCM(rejected, step, STATE_REJECTED);
    }
    done();
    return;
  }
  step->createMachineList();
  // Every startd of the step gets the tables with the step (the windows of all its machines).
  buildSwitchTable(*st);
  displaySwitchTable(*st);
  int rc = markStepPending(step, count);
  send_ack(s, rc);
  if (rc == 1) {
    if (st->flags & Step::NO_ALLOCATE) {
      dprintfx(D_SCHEDD, "JOB_START: Step %s starting remove for NO_ALLOCATE job.\n", id.c_str());
      if (interactive) tellISS(step);
    } else {
      for (int i = 0; i < step->machineCount(); i++) {
        if (queueJobStart(step, i)) continue;
        Status* status = step->statusOf(i);
        dprintfx(D_ALWAYS, "JOB_START: Step %s unable to queue job start to %s.\n", id.c_str(),
                 status != nullptr ? status->machine().c_str() : "");
      }
    }
  }
  done();
}

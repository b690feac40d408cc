// The step state machine: every machine report of a step goes through updateJobStatus, which
// decides from the step's state and the reported machine-status code what the whole step does.
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddMachine.h"
#include "schedd/ScheddNotify.h"
#include "schedd/ScheddStep.h"
#include "schedd/StartdStepOrders.h"

namespace {

bool interactiveOf(ScheddStep* s) {
  Job* j = s->step->job();
  return j != nullptr && j->type == Job::INTERACTIVE;
}

// A machine without a status entry (an idle step's, one given up) holds nothing: 0.
int statusCode(ScheddStep* s, int i) {
  Status* st = s->statusOf(i);
  return st != nullptr ? st->state() : Status::NONE;
}

bool allAt(ScheddStep* s, std::initializer_list<int> codes) {
  for (int i = 0; i < s->machineCount(); i++) {
    int c = statusCode(s, i);
    bool ok = false;
    for (int w : codes) ok = ok || c == w;
    if (!ok) return false;
  }
  return true;
}

// Codes 1 to 4 and 18: the machine still has the step active.
bool activeCode(int code) { return (code >= 1 && code <= 4) || code == 18; }

}  // namespace

void QmDaemon::jobStatusCommand(Machine* machine, ScheddStep* step) {
  const string name = machine != nullptr ? machine->name() : string("unknown");
  Status* status = step->step != nullptr ? step->step->machineStatus(name.c_str()) : nullptr;
  int index = -1;
  for (int i = 0; i < step->machineCount(); i++)
    if (step->machines[i] != nullptr && step->machines[i]->name() == name) index = i;
  if (status == nullptr || index < 0) {
    dprintfx(D_ALWAYS, "JOB_STATUS: Step %s unable to update status for machine %s.\n", step->stepId.c_str(),
             name.c_str());
    return;
  }
  status->setPendingStore(0);
  if (step->step->startTime == 0 && status->startTime() > 0) step->step->startTime = status->startTime();
  step->machineStatus[index] = status;
  updateJobStatus(step, status->state(), index);
}

int QmDaemon::updateJobStatus(ScheddStep* s, int code, int i) {
  Step* st = s->step;
  ScheddMachine* m = i >= 0 && i < s->machineCount() ? s->machines[i] : nullptr;
  dprintfx(D_SCHEDD, "JOB_STATUS: Step %s has current state (%s) on server (%s). Updating to new state.\n",
           s->stepId.c_str(), st->stateName(), m != nullptr ? m->name().c_str() : "unknown");
  const bool interactive = interactiveOf(s);
  const int state = st->state();

  // The reactions shared by most states.
  auto giveUp = [&] {
    setStepMessages(s, i);
    s->requeueStep(i, Status::REMOVED);
    removeStep(s);
  };
  auto complete = [&] {
    s->requeueStep(i, Status::COMPLETED);
    handleCompletion(s);
  };
  auto reject = [&] {
    if (interactive) return giveUp();
    s->requeueStep(i, Status::NONE);
    if (state != STATE_REJECT_PENDING) requeueStep(s, STATE_REJECT_PENDING);
    rejectStep(s, i);
  };
  auto remove = [&] {
    if (interactive) setStepMessages(s, i);
    s->requeueStep(i, Status::REMOVED);
    removeStep(s);
  };
  auto vacate = [&] {
    if (interactive) return giveUp();
    s->requeueStep(i, Status::NONE);
    vacateStep(s);
  };
  auto systemRemove = [&] {
    s->requeueStep(i, Status::REMOVED);
    removeStep(s);
  };
  // The ending codes every active state answers the same way; true when code was one.
  auto ending = [&](bool withSystemRemove) {
    switch (code) {
      case 11: complete(); return true;
      case 12: reject(); return true;
      case 13: remove(); return true;
      case 14:
      case 15: vacate(); return true;
      case 16:
        if (withSystemRemove) systemRemove();
        return withSystemRemove;
      default: return false;
    }
  };

  switch (state) {
    case STATE_IDLE:
    case STATE_UNEXPANDED:
      if (code == 12 || code == 15) {
        if (interactive) removeStep(s);
      } else if (code == 13) {
        removeStep(s);
      }
      break;
    case STATE_PENDING:
      if (code == 2) {
        s->requeueStep(i, Status::READY);
        if (interactive)
          markStepRunning(s);
        else
          tryToEnqueue(s);
      } else if (code == 3 || code == 4) {
        switchToStarting(s, code, i);
      } else {
        ending(true);
      }
      break;
    case STATE_STARTING:
      if (code == 3 || code == 4) {
        s->requeueStep(i, Status::RUNNING);
        markStepRunning(s);
      } else {
        ending(true);
      }
      break;
    case STATE_RUNNING:
      if (code == 16) {
        st->message += "Qorvane";
        systemRemove();
      } else {
        ending(false);
      }
      break;
    case STATE_COMPLETE_PENDING:
      if (activeCode(code))
        handleCompletion(s);
      else
        ending(true);
      break;
    case STATE_REJECT_PENDING:
      if (activeCode(code)) {
        rejectStep(s, i);
      } else if (code == 11) {
        s->requeueStep(i, Status::NONE);
        rejectStep(s, i);
      } else if (code == 12 || code == 14 || code == 15) {
        if (interactive) {
          giveUp();
        } else {
          s->requeueStep(i, Status::NONE);
          rejectStep(s, i);
        }
      } else if (code == 13 || code == 16) {
        systemRemove();
      }
      break;
    case STATE_REMOVE_PENDING:
      if (activeCode(code))
        removeStep(s);
      else if (code >= 11 && code <= 16)
        systemRemove();
      break;
    case STATE_VACATE_PENDING:
      if (activeCode(code)) {
        vacateStep(s);
      } else if (code == 11 || code == 12 || code == 14 || code == 15) {
        if (interactive) {
          giveUp();
        } else {
          s->requeueStep(i, Status::NONE);
          vacateStep(s);
        }
      } else if (code == 13 || code == 16) {
        systemRemove();
      }
      break;
    case STATE_PREEMPTED:
      if (code == 1 || code == 2) {
        s->requeueStep(i, code);
        requeueStep(s, STATE_RESUME_PENDING);
      } else if (code == 3 || code == 4) {
        s->requeueStep(i, Status::RUNNING);
        requeueStep(s, STATE_RESUME_PENDING);
        resumeStep(s);
      } else {
        ending(true);
      }
      break;
    case STATE_PREEMPT_PENDING:
      if (code == 2) {
        if (s->scheddJob != nullptr && s->scheddJob->job != nullptr && s->scheddJob->job->type == Job::BATCH) {
          s->requeueStep(i, Status::READY);
          tryToEnqueue(s);
        }
      } else if (code == 18) {
        s->requeueStep(i, Status::PREEMPTED);
        switchToPreempted(s);
      } else {
        ending(true);
      }
      break;
    case STATE_RESUME_PENDING:
      if (code == 1 || code == 2) {
        s->requeueStep(i, code);
        resumeStep(s);
      } else if (code == 3 || code == 4) {
        s->requeueStep(i, Status::RUNNING);
        resumeStep(s);
      } else {
        ending(true);
      }
      break;
    default: break;
  }

  if (daemonState() == DRAINING) {
    const char* label = "QmDaemon::scheddIsIdle";
    dprintfx(D_LOCKING, "%s: Attempting to get share of count_lock, value = %d\n", label, 1);
    count_lock.p();
    dprintfx(D_LOCKING, "%s: Got share of count_lock, value = %d\n", label, 0);
    const bool idle = counts_[STATE_RUNNING] == 0 && counts_[STATE_STARTING] == 0 && counts_[STATE_PENDING] == 0 &&
                      counts_[STATE_REMOVE_PENDING] == 0;
    dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, 0);
    count_lock.v();
    if (idle) {
      daemonState_.store(DRAINED);
      contextTimer_.wakeup();
    }
  }
  return 1;
}

void QmDaemon::switchToStarting(ScheddStep* s, int code, int index) {
  for (int i = 0; i < s->machineCount(); i++)
    if (statusCode(s, i) == Status::PENDING) s->requeueStep(i, Status::READY);
  // As a Starting step would take the report: the reporting machine runs.
  if (code == 3 || code == 4) {
    s->requeueStep(index, Status::RUNNING);
    markStepRunning(s);
  }
}

void QmDaemon::tryToEnqueue(ScheddStep* s) {
  if (!allAt(s, {Status::READY})) return;
  Step* st = s->step;
  if (st->state() != STATE_PREEMPT_PENDING) requeueStep(s, STATE_STARTING);
  if (st->type == Step::PARALLEL || st->type == Step::PVM) {
    ScheddMachine* m = s->machineCount() > 0 ? s->machines[0] : nullptr;
    if (m == nullptr) {
      dprintfx(D_ALWAYS, "START_EXEC: Step %s cannot queue InitiateExecOutbound to %s.\n", s->stepId.c_str(),
               st->getFirstMachine().c_str());
    } else {
      queueStartd(m, new InitiateExecOutboundTransaction(s, 0, *this));
      dprintfx(D_ALWAYS, "START_EXEC: Step %s InitiateExecOutbound sent to Startd on %s.\n", s->stepId.c_str(),
               m->name().c_str());
    }
  }
  storeStep(st, __PRETTY_FUNCTION__);
}

void QmDaemon::markStepRunning(ScheddStep* s) {
  Step* st = s->step;
  if (st->state() == STATE_RUNNING) return;
  const bool interactive = interactiveOf(s);
  if (interactive ? !allAt(s, {Status::READY}) : statusCode(s, 0) != Status::RUNNING) return;
  st->dispatchCount++;
  requeueStep(s, STATE_RUNNING);
  // On disk before anyone hears of it: a schedd killed after the report restarts with the step running.
  storeStep(st, __PRETTY_FUNCTION__);
  if (interactive) tellAPI(s);
  tellCM(s, STATE_RUNNING);
  ScheddNotify::notifyUser(s, ScheddNotify::JOB_START, STATE_RUNNING);
}

void QmDaemon::handleCompletion(ScheddStep* s) {
  Step* st = s->step;
  Status* first = s->statusOf(0);
  const bool firstDone = first != nullptr && first->state() == Status::COMPLETED;
  if (firstDone) st->completionCode = first->exitStatus();
  if (st->type == Step::PARALLEL && firstDone && st->state() != STATE_COMPLETE_PENDING) {
    dprintfx(D_ALWAYS, "handleCompletion: Send CompleteJobCmd for step %s to %d machines.\n", s->stepId.c_str(),
             s->machineCount() - 1);
    for (int i = 1; i < s->machineCount(); i++) {
      ScheddMachine* m = s->machines[i];
      Machine* found = m != nullptr ? Machine::get_machine(m->name().c_str()) : nullptr;
      if (found != nullptr) {
        auto* tx = new CompleteJobOutboundTransaction(s, i, *this);
        queueStartd(found, tx);
        dprintfx(D_SCHEDD, "handleCompletion: Sending CompleteJobCmd to %s.\n", found->name().c_str());
        found->rel_ref(__PRETTY_FUNCTION__);
      } else {
        Status* status = st->machineStatusList.at(i);
        dprintfx(D_ALWAYS, "handleCompletion: Unable to queue CompleteJobCmd to %s.\n",
                 status != nullptr ? status->machine().c_str() : "unknown");
      }
    }
    requeueStep(s, STATE_COMPLETE_PENDING);
  }
  bool done = true;
  for (int i = 0; i < s->machineCount(); i++) {
    int c = statusCode(s, i);
    if (c == Status::NONE || c == Status::REMOVED) {
      s->requeueStep(i, Status::COMPLETED);
    } else if (c != Status::COMPLETED) {
      done = false;
    }
  }
  if (done) completeStep(s, STATE_COMPLETED);
}

void QmDaemon::switchToPreempted(ScheddStep* s) {
  if (!allAt(s, {Status::PREEMPTED})) return;
  requeueStep(s, STATE_PREEMPTED);
  storeStep(s->step, __PRETTY_FUNCTION__);
  tellCM(s, STATE_PREEMPTED);
}

void QmDaemon::resumeStep(ScheddStep* s) {
  // Each new state is stored before the central manager hears of it, so that a restart
  // finds the state the central manager was told. The preempted time is not kept by the
  // step record yet.
  if (allAt(s, {Status::PENDING, Status::READY})) {
    requeueStep(s, STATE_PENDING);
    storeStep(s->step, __PRETTY_FUNCTION__);
    tellCM(s, STATE_PENDING);
    if (interactiveOf(s))
      markStepRunning(s);
    else
      tryToEnqueue(s);
    // What the start above changed is stored too.
    storeStep(s->step, __PRETTY_FUNCTION__);
  } else if (allAt(s, {Status::READY, Status::RUNNING})) {
    requeueStep(s, STATE_RUNNING);
    storeStep(s->step, __PRETTY_FUNCTION__);
    tellCM(s, STATE_RUNNING, PreviousState(STATE_RESUME_PENDING));
  }
}

void QmDaemon::setStepMessages(ScheddStep* s, int index) {
  Status* st = index >= 0 && index < static_cast<int>(s->machineStatus.size()) ? s->machineStatus[index] : nullptr;
  if (st == nullptr || st->messages().empty()) {
    dprintfx(D_SCHEDD, "setStepMessages: No messages found within the status object.\n");
    return;
  }
  for (const string& m : st->messages()) s->step->message += m;
}

// The step state machine: every machine report of a step goes through updateJobStatus, which
// decides from the step's state and the reported machine-status code what the whole step does.
#include "qvapi/base/Clock.h"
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

// A resumed step adds the time since its preemption to its time spent preempted; a
// preemption time that is not in the past adds nothing, and neither does none at all (a step
// stored before the time was kept would otherwise add the whole epoch).
void addPreemptedSpan(Step* st) {
  if (st->preempt_time <= 0) return;
  const int64_t span = static_cast<int64_t>(qv_time()) - st->preempt_time;
  if (span > 0) st->preemptAccumTime += span;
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

namespace {

// One machine's report of a step on its way through the state machine: the step, the code
// the machine at index reported, and the reactions most states share. Each state's rule is
// one function below; the caller holds the step's exclusive lock.
class StatusReport {
 public:
  StatusReport(QmDaemon& q, ScheddStep* s, int code, int index)
      : q_(q), s_(s), code_(code), i_(index), interactive_(interactiveOf(s)), state_(s->step->state()) {}

  void apply() {
    switch (state_) {
      case STATE_IDLE:
      case STATE_UNEXPANDED: fromIdle(); break;
      case STATE_PENDING: fromPending(); break;
      case STATE_STARTING: fromStarting(); break;
      case STATE_RUNNING: fromRunning(); break;
      case STATE_COMPLETE_PENDING: fromCompletePending(); break;
      case STATE_REJECT_PENDING: fromRejectPending(); break;
      case STATE_REMOVE_PENDING: fromRemovePending(); break;
      case STATE_VACATE_PENDING: fromVacatePending(); break;
      case STATE_PREEMPTED: fromPreempted(); break;
      case STATE_PREEMPT_PENDING: fromPreemptPending(); break;
      case STATE_RESUME_PENDING: fromResumePending(); break;
      default: break;
    }
  }

 private:
  // ---- the reactions shared by most states ----
  void giveUp() {
    q_.setStepMessages(s_, i_);
    s_->requeueStep(i_, Status::REMOVED);
    q_.removeStep(s_);
  }
  void complete() {
    s_->requeueStep(i_, Status::COMPLETED);
    q_.handleCompletion(s_);
  }
  void reject() {
    if (interactive_) return giveUp();
    s_->requeueStep(i_, Status::NONE);
    if (state_ != STATE_REJECT_PENDING) q_.requeueStep(s_, STATE_REJECT_PENDING);
    q_.rejectStep(s_, i_);
  }
  void remove() {
    if (interactive_) q_.setStepMessages(s_, i_);
    s_->requeueStep(i_, Status::REMOVED);
    q_.removeStep(s_);
  }
  void vacate() {
    if (interactive_) return giveUp();
    s_->requeueStep(i_, Status::NONE);
    q_.vacateStep(s_);
  }
  void systemRemove() {
    s_->requeueStep(i_, Status::REMOVED);
    q_.removeStep(s_);
  }
  // The ending codes every active state answers the same way (16 only withSystemRemove).
  void ending(bool withSystemRemove) {
    switch (code_) {
      case 11: complete(); break;
      case 12: reject(); break;
      case 13: remove(); break;
      case 14:
      case 15: vacate(); break;
      case 16:
        if (withSystemRemove) systemRemove();
        break;
      default: break;
    }
  }
  // A machine that let the step go while the step waited for it to finish: an interactive
  // step is given up, a batch one has the machine cleared and goes on with then().
  template <class Then>
  void releasedOrGiveUp(Then then) {
    if (interactive_) return giveUp();
    s_->requeueStep(i_, Status::NONE);
    then();
  }

  // ---- one rule per state ----
  void fromIdle() {
    if (code_ == 12 || code_ == 15) {
      if (interactive_) q_.removeStep(s_);
    } else if (code_ == 13) {
      q_.removeStep(s_);
    }
  }
  void fromPending() {
    if (code_ == 2) {
      s_->requeueStep(i_, Status::READY);
      if (interactive_)
        q_.markStepRunning(s_);
      else
        q_.tryToEnqueue(s_);
    } else if (code_ == 3 || code_ == 4) {
      q_.switchToStarting(s_, code_, i_);
    } else {
      ending(true);
    }
  }
  void fromStarting() {
    if (code_ == 3 || code_ == 4) {
      s_->requeueStep(i_, Status::RUNNING);
      q_.markStepRunning(s_);
    } else {
      ending(true);
    }
  }
  void fromRunning() {
    if (code_ == 16) {
      s_->step->message += "Qorvane";
      systemRemove();
    } else {
      ending(false);
    }
  }
  void fromCompletePending() {
    if (activeCode(code_))
      q_.handleCompletion(s_);
    else
      ending(true);
  }
  void fromRejectPending() {
    if (activeCode(code_)) {
      q_.rejectStep(s_, i_);
    } else if (code_ == 11) {
      s_->requeueStep(i_, Status::NONE);
      q_.rejectStep(s_, i_);
    } else if (code_ == 12 || code_ == 14 || code_ == 15) {
      releasedOrGiveUp([this] { q_.rejectStep(s_, i_); });
    } else if (code_ == 13 || code_ == 16) {
      systemRemove();
    }
  }
  void fromRemovePending() {
    if (activeCode(code_))
      q_.removeStep(s_);
    else if (code_ >= 11 && code_ <= 16)
      systemRemove();
  }
  void fromVacatePending() {
    if (activeCode(code_)) {
      q_.vacateStep(s_);
    } else if (code_ == 11 || code_ == 12 || code_ == 14 || code_ == 15) {
      releasedOrGiveUp([this] { q_.vacateStep(s_); });
    } else if (code_ == 13 || code_ == 16) {
      systemRemove();
    }
  }
  void fromPreempted() {
    if (code_ == 1 || code_ == 2) {
      s_->requeueStep(i_, code_);
      q_.requeueStep(s_, STATE_RESUME_PENDING);
    } else if (code_ == 3 || code_ == 4) {
      s_->requeueStep(i_, Status::RUNNING);
      q_.requeueStep(s_, STATE_RESUME_PENDING);
      q_.resumeStep(s_);
    } else {
      ending(true);
    }
  }
  void fromPreemptPending() {
    if (code_ == 2) {
      if (s_->scheddJob != nullptr && s_->scheddJob->job != nullptr && s_->scheddJob->job->type == Job::BATCH) {
        s_->requeueStep(i_, Status::READY);
        q_.tryToEnqueue(s_);
      }
    } else if (code_ == 18) {
      s_->requeueStep(i_, Status::PREEMPTED);
      q_.switchToPreempted(s_);
    } else {
      ending(true);
    }
  }
  void fromResumePending() {
    if (code_ == 1 || code_ == 2) {
      s_->requeueStep(i_, code_);
      q_.resumeStep(s_);
    } else if (code_ == 3 || code_ == 4) {
      s_->requeueStep(i_, Status::RUNNING);
      q_.resumeStep(s_);
    } else {
      ending(true);
    }
  }

  QmDaemon& q_;
  ScheddStep* const s_;
  const int code_;
  const int i_;
  const bool interactive_;
  const int state_;
};

}  // namespace

int QmDaemon::updateJobStatus(ScheddStep* s, int code, int i) {
  ScheddMachine* m = i >= 0 && i < s->machineCount() ? s->machines[i] : nullptr;
  dprintfx(D_SCHEDD, "JOB_STATUS: Step %s has current state (%s) on server (%s). Updating to new state.\n",
           s->stepId.c_str(), s->step->stateName(), m != nullptr ? m->name().c_str() : "unknown");
  StatusReport(*this, s, code, i).apply();
  // A draining schedd is drained by the report that leaves no active step.
  if (daemonState() == DRAINING && scheddIsIdle()) {
    daemonState_.store(DRAINED);
    contextTimer_.wakeup();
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
  // finds the state the central manager was told; the time spent preempted is stored with it.
  if (allAt(s, {Status::PENDING, Status::READY})) {
    requeueStep(s, STATE_PENDING);
    addPreemptedSpan(s->step);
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
    addPreemptedSpan(s->step);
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

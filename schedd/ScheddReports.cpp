// Reports of step states to the central manager. Every report is copied from the step when
// it is built and queued on the single negotiator queue, so reports of one step leave in the
// order they were made.
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"
#include "schedd/ZrxEventOutboundTransaction.h"

namespace {

string dispatchText(int64_t t) { return t == 0 ? string("UNKNOWN") : string(std::to_string(t).c_str()); }

// The report number of a state; 0 for a state without one.
int reportNumber(int state) {
  switch (state) {
    case STATE_PENDING: return tx::StartingJob;
    case STATE_RUNNING: return tx::JobStarted;
    case STATE_COMPLETED: return tx::JobCompleted;
    case STATE_REJECTED: return tx::JobRejected;
    case STATE_REMOVED: return tx::JobRemoved;
    case STATE_VACATED: return tx::JobVacated;
    case STATE_PREEMPTED: return tx::PreemptedJob;
    default: return 0;
  }
}

int counterOf(int state) {
  switch (state) {
    case STATE_COMPLETED: return 0;
    case STATE_REJECTED: return 1;
    case STATE_REMOVED: return 2;
    case STATE_VACATED: return 3;
    default: return -1;
  }
}

void traceBuilt(ScheddStep* s) {
  dprintfx(D_SCHEDD,
           "JobStatusOutboundTransAction instantiated with ScheddStep object, step id = %s, dispatched at %s.\n",
           s->stepId.c_str(), dispatchText(s->step->dispatchTime).c_str());
}

}  // namespace

void QmDaemon::tellCM(ScheddStep* s, int state) {
  OutboundTransAction* tx = nullptr;
  if (state == STATE_REJECTED) {
    tx = new CMRejectOutboundTransaction(s->step, string(""));
  } else {
    int number = reportNumber(state);
    if (number == 0) {
      // The central manager keeps no report for a step that was not run; it learns of it
      // from the job list it collects.
      dprintfx(D_SCHEDD, "tellCM: Step %s state %s has no report for the CM.\n", s->stepId.c_str(),
               step_state::name(state));
      return;
    }
    tx = new JobStatusOutboundTransaction(number, s->step);
  }
  traceBuilt(s);
  doTellCM(tx, s, state);
}

void QmDaemon::tellCM(ScheddStep* s, int state, int completionCode) {
  if (state != STATE_COMPLETED) {
    dprintfx(D_ALWAYS, "tellCM: ERROR JobCompleteCmd not sent. State parameter for step %s was not STATE_COMPLETED.\n",
             s->stepId.c_str());
    return;
  }
  traceBuilt(s);
  doTellCM(new CMCompletionOutboundTransaction(s->step, completionCode), s, state);
}

void QmDaemon::tellCM(ScheddStep* s, int state, const string& rejectMachine) {
  if (state != STATE_REJECTED) {
    dprintfx(D_ALWAYS, "tellCM: ERROR JobRejectedCmd not sent. State parameter for step %s was not STATE_REJECTED.\n",
             s->stepId.c_str());
    return;
  }
  traceBuilt(s);
  doTellCM(new CMRejectOutboundTransaction(s->step, rejectMachine), s, state);
}

void QmDaemon::tellCM(ScheddStep* s, int state, PreviousState previous) {
  if (state != STATE_RUNNING) {
    dprintfx(D_ALWAYS,
             "tellCM: ERROR JobResumedCmd/JobStartedCmd not sent. State parameter for step %s was not STATE_RUNNING.\n",
             s->stepId.c_str());
    return;
  }
  traceBuilt(s);
  const int number = static_cast<int>(previous) == STATE_RESUME_PENDING ? 99 : 9;
  doTellCM(new JobStatusOutboundTransaction(number, s->step), s, state);
}

void QmDaemon::doTellCM(OutboundTransAction* report, ScheddStep* s, int state) {
  if (s == nullptr) {
    queueNegotiator(report);
    return;
  }
  const char* label = "QmDaemon::doTellCM";
  dprintfx(D_LOCKING, "%s: Attempting to get count_lock, value = %d\n", label, 1);
  count_lock.p();
  dprintfx(D_LOCKING, "%s: Got count_lock, value = %d\n", label, 0);
  int c = counterOf(state);
  if (c >= 0) reports_[c]++;
  dprintfx(D_LOCKING, "%s: Releasing count_lock, value = %d\n", label, 0);
  count_lock.v();
  const char* text =
      state == STATE_RUNNING && report->transactionNumber() == tx::ResumedJob ? "JOB_RESUMED" : step_state::name(state);
  dprintfx(D_SCHEDD, "doTellCM: Step %s (dispatched at %s) reports status (%s) to CM. # of machines = %d\n",
           s->stepId.c_str(), dispatchText(s->step->dispatchTime).c_str(), text, s->machineCount());
  queueNegotiator(report);
}

int QmDaemon::reportCount(int state) {
  int c = counterOf(state);
  if (c < 0) return 0;
  ExclusiveHold hold(count_lock);
  return reports_[c];
}

// The job's submitting process: the event goes to the queue "API" on its host at the job's
// notification port.
static void queueApiEvent(QmDaemon& d, ScheddStep* s, OutboundTransAction* tx, const char* sent, const char* unable) {
  Job* j = s->step->job();
  Machine* m = j != nullptr ? Machine::get_machine(j->submitHost.c_str()) : nullptr;
  const string host = j != nullptr ? j->submitHost : string("unknown");
  if (m == nullptr || j->commandPort <= 0) {
    dprintfx(D_ALWAYS, unable, s->step->stateName(), host.c_str());
    if (m != nullptr) m->rel_ref("QmDaemon::tellAPI");
    tx->get_ref("QmDaemon::tellAPI");
    tx->rel_ref("QmDaemon::tellAPI");
    return;
  }
  MachineQueue* q = MachineQueues::of(m)->queue("API", j->commandPort, SOCKET_STREAM, kOriginCommand);
  q->enQueue(tx, m);
  q->rel_ref("QmDaemon::tellAPI");
  dprintfx(D_SCHEDD, sent, s->step->stateName(), host.c_str());
  m->rel_ref("QmDaemon::tellAPI");
  (void)d;
}

void QmDaemon::tellAPI(ScheddStep* s) {
  if (s->step == nullptr) return;
  queueApiEvent(*this, s, new ZrxEventOutboundTransaction(s, *this), "tellAPI: Sent state %s to %s.\n",
                "tellAPI: Unable to send state %s to %s.\n");
}

void QmDaemon::tellISS(ScheddStep* s) {
  if (s->step == nullptr) return;
  queueApiEvent(*this, s, new APINotifyOutboundTransaction(s, *this),
                "tellISS: Sending APINotifyOutboundTx (%s) to %s.\n",
                "tellISS: Unable to queue APINotifyOutboundTx (%s) to %s.\n");
}

// tellCkptAPI is with the checkpoint orders (ScheddCkpt.cpp).

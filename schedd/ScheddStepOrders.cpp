// The central manager's orders on a known step: flags, priority and termination.
#include "schedd/ScheddStepOrders.h"

#include <errno.h>
#include <string.h>
#include <time.h>

#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/stream/QvStream.h"
#include "schedd/JobStatusOutboundTransaction.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddStep.h"

namespace {

QmDaemon& daemon() { return *QmDaemon::theQmDaemon; }

bool removedOrCompleted(int state) {
  return state == STATE_REMOVE_PENDING || state == STATE_COMPLETED || state == STATE_REMOVED;
}

// The texts of one of the two orders.
struct OrderTexts {
  const char* noId;
  const char* noValue;
  const char* newValue;
  const char* findLabel;
  const char* lockLabel;
  const char* ended;
  const char* notStored;  // step id, value, errno, text
  const char* unknown;
};

const OrderTexts kFlags = {
    "JOB_FLAGS: Cannot receive stepid from CM.\n",
    "JOB_FLAGS: Step %s cannot receive flags from CM.\n",
    "JOB_FLAGS: Step %s new flags %d.\n",
    "jobFlagsCommand->findStep",
    "QmDaemon::jobFlagsCommand",
    "JOB_FLAGS: Step %s is REMOVED or COMPLETED.\n",
    "JOB_FLAGS: Step %s cannot store new flags %d. errno = %d (%s)\n",
    "JOB_FLAGS: Cannot find step %s. Sending REMOVED to CM.\n",
};

const OrderTexts kPrio = {
    "PRIO: Cannot receive stepid from CM.\n",
    "PRIO: Step %s cannot receive priority from CM.\n",
    "PRIO: Step %s new priority %d.\n",
    "jobPrioCommand->findStep",
    "QmDaemon::jobPrioCommand",
    "PRIO: Step %s is REMOVED or COMPLETED.\n",
    "PRIO: %s can not store new priority of %d. errno = %d (%s)\n",
    "PRIO: Cannot find step %s. Sending Step::STATE_REMOVED to CM.\n",
};

// Reads the order and applies value through apply (which gives the old value back for a
// failed store); always answers 1.
template <class Apply, class Undo>
int stepValueOrder(QvStream& s, const OrderTexts& t, Apply apply, Undo undo) {
  s.decode();
  string id;
  int value = 0;
  if (!s.route(id)) {
    dprintfx(D_ALWAYS, "%s", t.noId);
    return 0;
  }
  if (!s.route(value)) {
    dprintfx(D_ALWAYS, t.noValue, id.c_str());
    return 0;
  }
  s.skiprecord();
  dprintfx(D_SCHEDD, t.newValue, id.c_str(), value);
  QmDaemon& d = daemon();
  ScheddStep* step = d.findStep(id, t.findLabel);
  if (step != nullptr) {
    step->Lock(t.lockLabel);
    if (removedOrCompleted(step->step->state())) {
      dprintfx(D_ALWAYS, t.ended, id.c_str());
      d.tellCM(step, STATE_REMOVED);
    } else {
      const int old = apply(d, step, value);
      if (d.storeStep(step->step, t.lockLabel) < 0) {
        const int e = errno;
        dprintfx(D_ALWAYS, t.notStored, id.c_str(), value, e, strerror(e));
        undo(d, step, old);
      }
    }
    step->UnLock(t.lockLabel);
    step->rel_stepRef(t.findLabel);
  } else {
    dprintfx(D_ALWAYS, t.unknown, id.c_str());
    dprintfx(D_SCHEDD, "JobStatusOutboundTransAction instantiated with STRING step id = %s.\n", id.c_str());
    d.queueNegotiator(new JobStatusOutboundTransaction(tx::JobRemoved, id));
  }
  if (QmDaemon::send_ack(s, 1) <= 0) {
    dprintfx(D_ALWAYS, "JOB_FLAGS: Error sending ack to CM for step %s.\n", id.c_str());
    return 0;
  }
  return 1;
}

}  // namespace

void JobFlagsInboundTransaction::do_command() {
  status_ = stepValueOrder(
      *stream_, kFlags,
      [](QmDaemon& d, ScheddStep* s, int v) {
        const int old = s->step->flags;
        d.requeueStepFlags(s, v);
        return old;
      },
      [](QmDaemon& d, ScheddStep* s, int old) { d.requeueStepFlags(s, old); });
}

void JobPrioInboundTransaction::do_command() {
  status_ = stepValueOrder(
      *stream_, kPrio,
      [](QmDaemon&, ScheddStep* s, int v) {
        const int old = s->step->priority;
        s->step->priority = v;
        return old;
      },
      [](QmDaemon&, ScheddStep* s, int old) { s->step->priority = old; });
}

int QmDaemon::terminateStepCommand(ScheddStep* step, const string& user, int type) {
  const char* label = "QmDaemon::TerminateCommand";
  step->Lock(label);
  Step* st = step->step;
  Job* job = st->job();
  const bool interactive = job != nullptr && job->type == Job::INTERACTIVE;
  // Who ended the step goes into the text its completion mail carries.
  if (interactive) {
    char when[64];
    time_t now = qv_time();
    if (ctime_r(&now, when) == nullptr) when[0] = '\0';
    string note;
    dprintfToBuf(note, D_ALWAYS | D_NOHEADER | D_NLS, 20, 47, "The job step was cancelled by %s at: %s\n", user.c_str(),
                 when);
    st->message += note;
  } else if (user.length() > 0) {
    st->message += user;
  } else {
    dprintfx(D_SCHEDD, "TERMINATE_STEP: No user name stored for terminated step %s.\n", step->stepId.c_str());
  }
  if (interactive && type != 0) {
    dprintfx(D_ALWAYS, "Interactive step %s can not be vacated, the step will be removed.\n", step->stepId.c_str());
    type = 0;
  }
  switch (type) {
    case 0: doJobRemoveCommand(step); break;
    case 1: vacateStep(step); break;
    case 2:
      st->flags |= Step::USER_HOLD;
      vacateStep(step);
      break;
    case 3:
      st->flags |= Step::SYSTEM_HOLD;
      vacateStep(step);
      break;
    default: break;
  }
  step->UnLock(label);
  return 1;
}

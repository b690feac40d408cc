/*
 * Decodes one request, tests it for readability, requester and flag in that order, and then writes
 * the scheduler's state to the log. The dump has two stages, each under its own queues hold: the
 * tracker dump, if a negotiator has one installed, then the steps and machines listed by the
 * command source. machinesOf supplies the machine column of a step's line and is called while that
 * step is read-locked.
 */
#include "cm/core/CmDaemonInfo.h"

#include "cm/core/CmMachine.h"
#include "cm/core/CmUserCmdSource.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/thread/Semaphore.h"

namespace {

// The names of the step's machines, blank-separated ("" when it has none).
string machinesOf(Step* s) {
  string names;
  for (Status* m : s->machineStatusList) {
    if (m == nullptr) continue;
    if (names.length() > 0) names += " ";
    names += m->machine();
  }
  return names;
}

}  // namespace

void DaemonInfoInboundTransaction::do_command() {
  QueryParms* p = new QueryParms;
  p->get_ref(QV_FUNC_NAME);
  const int ok = decodeRequest(p);
  // Copied out first, since p may be gone once its reference is dropped below.
  const int flags = p->flags;
  p->rel_ref(QV_FUNC_NAME);
  // Stays 0 on each early return; only a request that passes all three checks sets it to 1.
  status_ = 0;
  if (!ok) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Cannot receive command parameters.\n");
    return;
  }
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: %s is not a Qorvane administrator, request refused.\n", requesterText());
    return;
  }
  // Only this bit is tested, so flags of 0x81 pass and 0x01 is refused.
  if ((flags & kSchedulerInfo) == 0) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Request for unknown data type.\n");
    return;
  }
  status_ = 1;
  dprintfx(D_ALWAYS, "DAEMON_INFO: Got request for daemon info.\n");
  if (cm* c = cm::thecm) {
    // The negotiator's own accounting: the machines' counts against their steps, and its steps.
    cm::QueuesHold hold(*c, QV_FUNC_NAME);
    if (c->layers().dumpTrackers) c->layers().dumpTrackers(*c);
  }
  if (cm::thecm == nullptr || !cm::thecm->layers().dumpTrackers) {
    dprintfx(D_ALWAYS, "DAEMON_INFO: Preemption analysis: empty (no preemption resources are tracked).\n");
    dprintfx(D_ALWAYS, "DAEMON_INFO: Job start preempt collection: empty (no step waits for preemption).\n");
  }

  CmUserCmdSource& src = source();
  std::vector<Step*> steps = src.allSteps();
  std::vector<QvMachine*> machines = src.machines();
  CmUserCmdSource::QueuesHold hold(src, QV_FUNC_NAME);
  dprintfx(D_ALWAYS, "DAEMON_INFO: Global step path: %d steps\n", static_cast<int>(steps.size()));
  for (Step* s : steps) {
    Step::readLock(s, QV_FUNC_NAME);
    dprintfx(D_ALWAYS | D_NOHEADER, "   %s %s machines: %s\n", s->id().c_str(), s->stateName(), machinesOf(s).c_str());
    Step::unlock(s, QV_FUNC_NAME);
  }
  dprintfx(D_ALWAYS, "DAEMON_INFO: Machine inventory: %d machines\n", static_cast<int>(machines.size()));
  for (QvMachine* qm : machines) {
    auto* m = dynamic_cast<cmMachine*>(qm);
    // Skipped entries still count in the total logged above, so fewer lines than that number may
    // follow.
    if (m == nullptr) continue;
    SharedHold hold(m->machineLock());
    string onIt;
    // Each id brings its own leading blank, so a machine without steps ends in a bare "steps:".
    for (const string& id : m->step_list()) onIt += " " + id;
    dprintfx(D_ALWAYS | D_NOHEADER, "   %s state %s, starters %d of %d, steps:%s\n", m->name().c_str(),
             m->startdState().c_str(), m->startersInUse(), m->maxStarters(), onIt.c_str());
  }
  // The queues are let go before the references are dropped, so a final release does not run under
  // the hold.
  hold.release();
  for (Step* s : steps) s->rel_ref(QV_FUNC_NAME);
  for (QvMachine* m : machines) m->rel_ref(QV_FUNC_NAME);
}

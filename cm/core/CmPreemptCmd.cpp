/*
 * Carries out an administrator's request to preempt or resume steps. do_command decodes the
 * request, answers it, and gathers candidates through the inherited scans, with check_step
 * deciding which steps qualify. process_step then changes each chosen step under the queue lock
 * and the step's write lock. The answer goes out before any step is examined, so a refusal shows
 * up only in the log. The type and method members must be set before the scans run, because both
 * step methods read them.
 */
#include "cm/core/CmPreemptCmd.h"

#include "cm/core/CmMachine.h"
#include "cm/core/CmRecords.h"
#include "cm/core/CmStep.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "cm/core/StepSuspendability.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/parms/QvPreemptParms.h"

namespace {

constexpr int kUnpreemptable = 99;  // the execution factor of a step that may not be preempted

// Without a negotiator or scheduler this falls back to HOLD_AND_DEFER, so check_step then refuses
// suspensions and skips the BACKFILL and API tests.
int schedulerKind() {
  cm* c = cm::thecm;
  Scheduler* s = c != nullptr ? c->scheduler() : nullptr;
  return s != nullptr ? s->kind() : Scheduler::HOLD_AND_DEFER;
}

}  // namespace

void PreemptJobInboundTransaction::do_command() {
  dprintfx(D_ALWAYS, "Got Preempt command\n");
  QvPreemptParms* p = new QvPreemptParms;
  p->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing Preempt command\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  // Everything needed is copied out of the parameters here, because the reference is dropped
  // before the steps are scanned.
  takeLists(*p);
  preemptType_ = p->type;
  preemptMethod_ = p->method;
  if (p->name.length() > 0) {
    // A single step named alone replaces every list.
    userList.clear();
    hostList.clear();
    jobList.clear();
    stepList.assign(1, p->name);
  }
  p->rel_ref(__PRETTY_FUNCTION__);
  // userName() is the connection's authenticated user (decodeRequest bound it).
  if (!requesterIsAdministrator()) {
    dprintfx(D_ALWAYS, "Qorvane administrator must issue PREEMPT command\n");
    status_ = reply(-1);
    return;
  }
  // The requester learns only that the request was accepted. Even the unknown command type below
  // returns after this 0 has been sent.
  status_ = reply(0);

  std::vector<Step*> steps;
  hostFilter = 0;
  // The lists have a precedence: a user list wins and a host list beside it only narrows it, a
  // host list alone selects by machine, and job and step lists count only when both others are
  // empty. Jobs and steps may be combined.
  if (!userList.empty()) {
    hostFilter = hostList.empty() ? 0 : 1;
    scan_userlist(&steps);
  } else if (!hostList.empty()) {
    scan_hostlist(&steps);
  } else if (jobList.empty() && stepList.empty()) {
    dprintfx(D_ALWAYS, "Unknown preempt command type.\n");
    return;
  } else {
    if (!jobList.empty()) scan_cmdjoblist(&steps);
    if (!stepList.empty()) scan_cmdsteplist(&steps);
  }
  CmUserCmdSource& src = source();
  // A suspension asks whether the steps' machines suspend: the machines back on the server
  // path since the last cycle have their steps judged first.
  if (cm* c = cm::thecm) {
    // This hold ends with the block, before the second hold on the queues is taken for the step
    // changes.
    cm::QueuesHold hold(*c, "PreemptCommand::do_command");
    judge_returned_machines(*c);
  }
  CmUserCmdSource::QueuesHold hold(src, "PreemptCommand::do_command");
  process_step_list(&steps);
  // The queues are let go before the negotiator is tapped, so the woken thread does not find them
  // still held by this command.
  hold.release();
  cm* c = cm::thecm;
  if (c != nullptr && c->cycle_wanted.load() == 1) {
    dprintfx(D_ALWAYS, "Tapping the negotiator thread.\n");
    c->tapNegotiatorThread();
  }
}

int PreemptJobInboundTransaction::check_step(Step* s) {
  // A step the host filter refuses is left out before foundMark is set, so it does not count as
  // found.
  if (hostFilterRefuses(s)) return 0;
  foundMark = 1;
  auto* step = dynamic_cast<cmStep*>(s);
  if (step == nullptr) return 0;
  const string id = step->id();
  const char* sid = id.c_str();
  const int state = step->state();
  const int kind = schedulerKind();
  if (preemptType_ == QvPreemptParms::PREEMPT_RESUME) {
    if (state == STATE_PREEMPTED) return 1;
    dprintfx(D_ALWAYS, "Step %s found not preempted by Resume command.\n", sid);
    return 0;
  }
  if (preemptType_ != QvPreemptParms::PREEMPT_HOLD && preemptType_ != QvPreemptParms::PREEMPT_NO_HOLD) return 0;
  // A pending step qualifies under every scheduler kind except GANG. The other four states qualify
  // under all kinds, and an already preempted step passes so that a system preemption can be
  // turned into a user one.
  const bool stateOk = state == STATE_RUNNING || (state == STATE_PENDING && kind != Scheduler::GANG) ||
                       state == STATE_STARTING || state == STATE_PREEMPTED || state == STATE_RESUME_PENDING;
  if (!stateOk) {
    dprintfx(D_ALWAYS,
             "Step %s found not running, pending, resume pending, system preempted, or starting by Preempt command, so "
             "cannot preempt this step.\n",
             sid);
    return 0;
  }
  if (step->executionFactor == kUnpreemptable) {
    dprintfx(D_ALWAYS, "Step %s has execution factor 99, meaning unpreemptable, so cannot preempt this step.\n", sid);
    return 0;
  }
  // These two kinds honour the step's own preemptable mark for every method. Whether the step can
  // be suspended is asked only for SUSPEND under BACKFILL.
  if (kind == Scheduler::BACKFILL || kind == Scheduler::API) {
    if (step->preemptable == 0) {
      dprintfx(D_ALWAYS, "Step %s has been marked non preemptable, the step will not be preempted.\n", sid);
      return 0;
    }
    if (kind == Scheduler::BACKFILL && preemptMethod_ == QvPreemptParms::SUSPEND && !step->suspendable()) {
      dprintfx(D_ALWAYS,
               "Step %s is not suspendable (running on non-norvo machine?), the step will not be preempted.\n", sid);
      return 0;
    }
  }
  // Nothing resumes a suspended step under HOLD_AND_DEFER: it would stay stopped for ever.
  if (kind == Scheduler::HOLD_AND_DEFER && preemptMethod_ == QvPreemptParms::SUSPEND) {
    dprintfx(D_ALWAYS,
             "Step %s cannot be suspended under the HOLD_AND_DEFER scheduler, the step will not be preempted.\n", sid);
    return 0;
  }
  return 1;
}

// The command holds "Update Queues" through its source.
void PreemptJobInboundTransaction::process_step(Step* s) {
  auto* step = dynamic_cast<cmStep*>(s);
  if (step == nullptr) return;
  cm* c = cm::thecm;
  const string sid = step->id();
  const char* who = userName_.c_str();
  // The write lock spans the whole change, so the state tested in the branches below and the
  // action taken on it belong together.
  Step::writeLock(step, __PRETTY_FUNCTION__);
  if (preemptType_ == QvPreemptParms::PREEMPT_RESUME) {
    step->preempt_unhold();
    dprintfx(D_FULLDEBUG, "Step %s resumed by user %s\n", sid.c_str(), who);
  } else if (preemptType_ == QvPreemptParms::PREEMPT_HOLD && step->state() == STATE_PREEMPTED) {
    // A system preemption becomes a user one, which only a resume ends; nothing is sent.
    if (c != nullptr && c->systempreemptedpath.dequeue(step) != 0) {
      step->preemptingStepId = "";
      KeyIsRecord scope;  // the user-preempted queue is keyed by step id
      if (!c->userpreemptedpath.enqueue(step, nullptr))
        dprintfx(D_ALWAYS, "Step %s already in user preempted queue.\n", sid.c_str());
    } else {
      dprintfx(D_ALWAYS, "step %s not found in system preempted queue\n", sid.c_str());
    }
  } else if (preemptType_ == QvPreemptParms::PREEMPT_HOLD || preemptType_ == QvPreemptParms::PREEMPT_NO_HOLD) {
    // The method is copied because an interactive step may replace it below. Changing the member
    // instead would carry REMOVE over to the later steps of the same request.
    int method = preemptMethod_;
    Job* job = step->job();
    const bool vacates = method == QvPreemptParms::VACATE || method == QvPreemptParms::SYSTEM_HOLD ||
                         method == QvPreemptParms::USER_HOLD;
    if (job != nullptr && job->type == Job::INTERACTIVE && vacates) {
      method = QvPreemptParms::REMOVE;
      dprintfx(D_ALWAYS, "Interactive step %s can not be preempted by a vacate method, the step will be removed.\n",
               sid.c_str());
    }
    bool done = true;
    switch (method) {
      case QvPreemptParms::SUSPEND:
        if (preemptType_ == QvPreemptParms::PREEMPT_HOLD) {
          // preemptingStepId is set before the suspension starts: empty for a user preemption, a
          // fixed name instead of a step id for a system one.
          step->preemptingStepId = "";
          step->preempt_hold();
        } else {
          step->preemptingStepId = "Qorvane";
          step->preempt_nohold();
        }
        break;
      // The second argument of terminate is its own code, not the method number of the request:
      // REMOVE is method 2 but passes 0, and USER_HOLD is method 4 but passes 2.
      case QvPreemptParms::VACATE: step->terminate(userName_, 1); break;
      case QvPreemptParms::REMOVE: step->terminate(userName_, 0); break;
      case QvPreemptParms::SYSTEM_HOLD: step->terminate(userName_, 3); break;
      case QvPreemptParms::USER_HOLD: step->terminate(userName_, 2); break;
      // check_step does not look at unknown method numbers. They end here, leaving the step alone
      // and skipping the success log line.
      default: done = false; break;
    }
    if (done)
      dprintfx(D_FULLDEBUG, "Step %s preempted by method %s by user %s\n", sid.c_str(),
               ClassRules::preemptMethodName(method), who);
  }
  Step::unlock(step, __PRETTY_FUNCTION__);
}

/*
 * Cancels the chosen steps. do_command decodes the request, lets check_step pick the steps and
 * answers before changing any of them. Under the Update Queues lock it then splits them: those
 * that pass externalNotRun go through notRun, and the rest are handed to process_step_list for
 * process_step.
 */
#include "cm/core/CmUserCmdRemove.h"

#include <ctime>

#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/parms/QvCancelParms.h"

namespace {
constexpr int kExternalScheduler = 2;
}

void RemoveCommand::do_command() {
  dprintfx(D_FULLDEBUG, "Got Remove command.\n");
  QvCancelParms* p = new QvCancelParms;
  p->get_ref(__PRETTY_FUNCTION__);
  if (!decodeRequest(p)) {
    dprintfx(D_ALWAYS, "Error found processing Remove command.\n");
    status_ = 0;
    p->rel_ref(__PRETTY_FUNCTION__);
    return;
  }
  takeLists(*p);
  p->rel_ref(__PRETTY_FUNCTION__);

  std::vector<Step*> steps;
  if (!select_steps(&steps)) {
    dprintfx(D_ALWAYS, "Unknown remove command type.\n");
    status_ = 0;
    return;
  }
  // One refused step makes the whole answer a refusal, whatever step came last.
  status_ = reply(permission_ == 0 || anyRefused_ ? -1 : 0);

  CmUserCmdSource& src = source();
  CmUserCmdSource::QueuesHold hold(src, "RemoveCommand::do_command");
  std::vector<Step*> rest;
  for (Step* s : steps) {
    if (externalNotRun(s)) {
      notRun(s);
      // A step settled here drops the reference it got from the selection; the others carry theirs
      // into process_step_list.
      s->rel_ref(__PRETTY_FUNCTION__);
    } else {
      rest.push_back(s);
    }
  }
  process_step_list(&rest);
  hold.release();
  src.tapCycle();
}

// The null test of job() also serves notRun, which uses the job without testing it again.
bool RemoveCommand::externalNotRun(Step* s) {
  return source().schedulerType() == kExternalScheduler && s->state() == STATE_IDLE && s->job() != nullptr &&
         s->job()->type == Job::INTERACTIVE;
}

void RemoveCommand::notRun(Step* s) {
  dprintfx(D_FULLDEBUG, "Got Remove command from external Scheduler.\n");
  Step::writeLock(s, __PRETTY_FUNCTION__);
  char when[256];
  time_t now = qv_time();
  struct tm local;
  localtime_r(&now, &local);
  strftime(when, sizeof when, "%c", &local);
  char text[512];
  snprintf(text, sizeof text, "The job step was canceled by %s at: %s\n", "the external scheduler", when);
  s->message += text;
  source().sendNotRun(s);
  dprintfx(D_ALWAYS,
           "Sent JobNotRunCommand to Schedd on %s for immediate step %s that was not scheduled by the "
           "external scheduler.\n",
           s->job()->scheddHost().c_str(), s->id().c_str());
  // Dequeued while it still has its old state and requeued after setState, since the queues go by
  // state.
  source().dequeue(s);
  const char* old = step_state::name(s->previousState());
  const char* cur = s->stateName();
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", s->id().c_str(), old, cur,
           step_state::name(STATE_NOTRUN));
  s->setState(STATE_NOTRUN);
  source().requeue(s);
  Step::unlock(s, __PRETTY_FUNCTION__);
}

int RemoveCommand::check_step(Step* s) {
  if (hostFilterRefuses(s)) return 0;
  foundMark = 1;
  // Set anew for each step, so it tells only of the last one. With steps owned, foreign, owned it
  // ends at 1, but anyRefused_ stays true and the answer is -1.
  permission_ = 1;
  if (check_permission(userName_, ownerOf(s)) != 0) {
    // A finished step that passes the owner test is dropped without a refusal, so on its own it
    // still gives the answer 0.
    if (cm_step_completed_or_removed(s->state())) {
      dprintfx(D_ALWAYS, "Step %s is completed or removed\n", s->id().c_str());
      return 0;
    }
    return 1;
  }
  permission_ = 0;
  anyRefused_ = true;
  dprintfx(D_ALWAYS, "User %s cannot remove step %s\n", requesterText(), s->id().c_str());
  return 0;
}

void RemoveCommand::process_step(Step* s) {
  // do_command already holds the Update Queues lock; the step's lock is taken inside it, in the
  // same order as in notRun.
  Step::writeLock(s, __PRETTY_FUNCTION__);
  source().terminate(s, userName_);
  Step::unlock(s, __PRETTY_FUNCTION__);
  dprintfx(D_FULLDEBUG, "Removed step %s by user %s\n", s->id().c_str(), userName_.c_str());
}

// Step queues by state: where a step sits is decided only here, so a step is always in exactly
// the queues of its state. Callers hold "Update Queues".
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "cm/CmMachineDown.h"
#include "cm/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

void fatalState(cmStep* step, const char* why) {
  string text;
  text.sprintf("Step %s: %s (state %d)", step->id().c_str(), why, step->state());
  qvexcept(text.c_str(), __FILE__, __LINE__);
}

// A negative max_steps_queued means no limit, and a missing record never blocks. With a limit of 2
// the third step is stopped, since 2 >= 2; a limit of 0 stops the first one.
bool atLimit(const AccountRec* r) { return r != nullptr && r->max_steps_queued >= 0 && r->steps_queued >= r->max_steps_queued; }

// The time is taken once per state: stamped_state remembers which state the stamp belongs to, so
// filing a step again in the same state keeps its first time.
void stamp(cmStep* step) {
  if (step->stamped_state != step->state()) {
    struct timeval now {};
    qv_timeofday(&now);
    step->state_time_sec = static_cast<int>(now.tv_sec);
    step->state_time_usec = static_cast<int>(now.tv_usec);
    step->stamped_state = step->state();
  }
}

}  // namespace

// Files a step by its state, and for an Idle step first decides whether it may be Idle at all. The
// Idle checks run in a fixed order: hold, start date, orphan, schedd down, dependency, queued
// limits. The first that applies changes the state and ends the search, so a held step with a
// future start date becomes Hold, not Deferred. The step must already be out of its old state's
// queue if that queue differs.
void cm::add_step_queue(cmStep* step) {
  if (step == nullptr) qvexcept("add_step_queue: null step", __FILE__, __LINE__);
  string sid = step->id();
  enterStep(step);
  step->queue_flags &= ~cmStep::DEQUEUED;
  // Every state change passes here, so the wall-clock queues follow the state from here.
  if (scheduler_ != nullptr) scheduler_->manage_wallclockqueue(step);
  // A step that names a reservation: the negotiator holds no reservations (binding them is
  // not built), so the one named does not exist and the step is an orphan.
  const bool orphan = step->reservationId.length() > 0 && file_orphan(step);
  UserRec* u = step->user_rec;
  GroupRec* g = step->group_rec;
  ClassRec* c = step->class_rec;
  // This is the state on entry. The Idle case may change the step's state, but the switch and the
  // later tests keep working on this copy.
  int state = step->state();
  switch (state) {
    case STATE_IDLE: {
      // A held step goes into no queue of its own; it stays reachable through the global step path
      // it entered above.
      if (step->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD | Step::MOVE_HOLD)) {
        step->setState(STATE_HOLD);
        break;
      }
      if (step->stepVars().startdate > qv_time()) {
        step->setState(STATE_DEFERRED);
        deferredQueue.enqueue(step);
        break;
      }
      if (orphan) {
        dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", sid.c_str());
        step->setState(STATE_NOTQUEUED);
        // No max-queued bit is set on this path, and release_maxqueued passes over steps without
        // one, so a freed place does not bring an orphan in.
        maxqueued_steps.enqueue(step, nullptr);
        break;
      }
      if (step->flags & kStepScheddDown) {
        // Its schedd is down: the step may not be dispatched, so it waits not queued until
        // the schedd reports it again (update_step_queue moves it back).
        dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", sid.c_str());
        step->setState(STATE_NOTQUEUED);
        maxqueued_steps.enqueue(step, nullptr);
        break;
      }
      if (step->flags & Step::UNRESOLVED_DEPENDENCY) {
        const int dep = evaluate_dependency(step);
        if (dep < 0) {
          // Filed again when an earlier step of the job completes.
          dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", sid.c_str());
          // UNRESOLVED_DEPENDENCY stays set here, because release_dependents looks for exactly
          // this flag together with NOTQUEUED.
          step->setState(STATE_NOTQUEUED);
          maxqueued_steps.enqueue(step, nullptr);
          break;
        }
        // The answer is now final, so the flag goes and a later filing does not evaluate the
        // dependency again.
        step->flags &= ~Step::UNRESOLVED_DEPENDENCY;
        if (dep == 0) {
          // not_runnable only changes the state to NOTRUN; the nested call then files the step as
          // finished and stamps it, so this call must return without going on.
          not_runnable(step);
          add_step_queue(step);
          return;
        }
        dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", sid.c_str());
      }
      // COUNTED_QUEUED marks a step that already holds a place in its owners' steps_queued. Such a
      // step, for example one that ran and is Idle again, skips the limits and is not counted
      // twice; it gives the place back only when it finishes.
      if (!(step->queue_flags & cmStep::COUNTED_QUEUED)) {
        int bits = 0;
        if (atLimit(u)) bits |= cmStep::USER_MAX_QUEUED;
        if (atLimit(g)) bits |= cmStep::GROUP_MAX_QUEUED;
        if (bits != 0) {
          // The bits record why the step waits, and release_maxqueued picks its candidates by
          // them. If user and group are both at their limit, both bits are set but only the user's
          // at_max is raised here.
          step->negotiatorFlags |= bits;
          if (bits & cmStep::USER_MAX_QUEUED) {
            u->at_max = 1;
            dprintfx(D_ALWAYS, "Step %s not queued; user %s at max queued.\n", sid.c_str(), u->name.c_str());
          } else {
            g->at_max = 1;
            dprintfx(D_ALWAYS, "Step %s not queued; group %s at max queued.\n", sid.c_str(), g->name.c_str());
          }
          step->setState(STATE_NOTQUEUED);
          maxqueued_steps.enqueue(step, nullptr);
          break;
        }
        step->queue_flags |= cmStep::COUNTED_QUEUED;
        step->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_queued++;
      }
      for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
        if (r != nullptr) r->steps_idle++;
      idle_steps.enqueue(step, nullptr);
      break;
    }
    case STATE_NOTQUEUED:
      maxqueued_steps.enqueue(step, nullptr);
      break;
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING:
      // The counters move only if the step really entered the queue. A step going from STARTING to
      // RUNNING without being dequeued is already there and must not be counted again.
      if (active_steps.enqueue(step, nullptr)) {
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_running++;
        if (step->schedd_machine != nullptr) step->schedd_machine->scheduled_steps++;
      }
      if ((state == STATE_RUNNING || state == STATE_VACATE_PENDING) && step->job() != nullptr &&
          step->name().length() > 0 && !step->run_mach.empty() && step->run_mach[0] != nullptr) {
        // Dependencies may name where a step runs ("machine.<step name>").
        string attr = string("machine.") + step->name();
        dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.c_str(), step->run_mach[0]->name().c_str());
        step->job()->addAttribute(attr.c_str(), Element::allocate_string(step->run_mach[0]->name()));
      }
      break;
    case STATE_COMPLETED:
    case STATE_REMOVE_PENDING:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN:
      // A second filing of a finished step stops here, before the counters, the job and the
      // dependent steps are touched again.
      if (completed_steps.enqueue(step, nullptr) == 0) {
        dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid.c_str());
        return;
      }
      // The code must be set before record_step_result publishes it to the job. A step in
      // COMPLETED keeps the code it came with.
      if (state == STATE_REMOVED || state == STATE_CANCELED || state == STATE_REMOVE_PENDING)
        step->completionCode = 1001;
      else if (state == STATE_NOTRUN)
        step->completionCode = 1002;
      // The flag is tested because a step can finish without ever having been counted, such as one
      // whose dependency was false at its first filing.
      if (step->queue_flags & cmStep::COUNTED_QUEUED) {
        step->queue_flags &= ~cmStep::COUNTED_QUEUED;
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_queued--;
      }
      // This case returns before the common stamp at the end, so it stamps for itself.
      stamp(step);
      drop_immediate(step);  // a finished step is no longer to be scheduled at once
      if (step->job() != nullptr) step->job()->job_completed();
      // Later steps of the job may depend on how this one ended.
      if (record_step_result(step)) release_dependents(step);
      // A queued place was given back: steps held at their owners' max-queued limit may
      // come in now.
      release_maxqueued();
      return;
    case STATE_TERMINATED: {
      // Leaving the queues below may drop the last references, and the step is still used after
      // that; this one keeps it alive until the end of the case.
      step->get_ref("cm::add_step_queue");
      drop_immediate(step);  // the list holds no reference: nothing may point at a purged step
      orphanpath.dequeue(step);
      completed_steps.dequeue(step);
      leaveStep(step);
      for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g)})
        if (r != nullptr) r->steps_total--;
      stamp(step);
      if (cmJob* job = step->job()) {
        job->job_terminated();
        // The step's reference on its job is dropped here: the job owns its steps, so a
        // terminated step that kept it would keep both alive for ever.
        step->cm_job = nullptr;
        job->rel_ref("cm::add_step_queue");
      }
      step->rel_ref("cm::add_step_queue");
      return;
    }
    // HOLD and DEFERRED have no case of their own, so a step in either must go through
    // dequeue_step, which makes it Idle, before it is filed again.
    default:
      fatalState(step, "cannot be filed in this state");
  }
  // Reads the state the step ended in, so an Idle step turned NOTQUEUED above is stamped as
  // NOTQUEUED.
  stamp(step);
}

// Takes a step out of its state's queue and undoes that queue's counters. The waiting states HOLD,
// DEFERRED and NOTQUEUED become IDLE, so that add_step_queue runs all its checks anew; other
// states are kept. The step stays in the global step path and keeps its COUNTED_QUEUED place.
void cm::dequeue_step(cmStep* step) {
  if (step == nullptr) return;
  UserRec* u = step->user_rec;
  GroupRec* g = step->group_rec;
  ClassRec* c = step->class_rec;
  step->get_ref("cm::dequeue_step");  // the queues below may hold the last references
  switch (step->state()) {
    case STATE_IDLE:
      if (idle_steps.dequeue(step))
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_idle--;
      break;
    case STATE_HOLD:
      step->setState(STATE_IDLE);
      break;
    case STATE_DEFERRED:
      deferredQueue.dequeue(step);
      step->setState(STATE_IDLE);
      break;
    case STATE_NOTQUEUED:
      maxqueued_steps.dequeue(step);
      step->setState(STATE_IDLE);
      break;
    default:
      // Counters go down only if the step was in the active queue, matching the entry side; for a
      // finished step this does nothing.
      if (active_steps.dequeue(step)) {
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_running--;
        if (step->schedd_machine != nullptr && step->schedd_machine->scheduled_steps > 0)
          step->schedd_machine->scheduled_steps--;
      }
      break;
  }
  step->queue_flags |= cmStep::DEQUEUED;
  step->rel_ref("cm::dequeue_step");
}

int cm::enterJob(cmJob* job) {
  KeyIsRecord scope;
  return jobpath.enqueue(job, nullptr);
}
int cm::leaveJob(cmJob* job) {
  KeyIsRecord scope;
  return jobpath.dequeue(job);
}
int cm::enterStep(cmStep* step) {
  KeyIsRecord scope;
  return global_steppath.enqueue(step, nullptr);
}
int cm::leaveStep(cmStep* step) {
  KeyIsRecord scope;
  return global_steppath.dequeue(step);
}

// Breaks the mutual references between jobs and steps, then empties the job path. The jobs are
// copied out first because leaveJob changes the path being scanned.
void cm::releaseJobs() {
  std::vector<cmJob*> jobs;
  jobpath.scan([](cmJob* j, void* out, void*) { static_cast<std::vector<cmJob*>*>(out)->push_back(j); }, &jobs,
               nullptr);
  for (cmJob* j : jobs) {
    // Holds the job while its steps' references are dropped one by one; the second loop releases
    // it after the job has left the path.
    j->get_ref("cm::releaseJobs");
    void* cursor = nullptr;
    for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor)) {
      auto* step = dynamic_cast<cmStep*>(s);
      // A terminated step has already given up its job reference in add_step_queue, so releasing
      // it again would drop one too many.
      if (step == nullptr || step->cm_job == nullptr) continue;
      step->cm_job = nullptr;
      j->rel_ref("cm::releaseJobs");
    }
  }
  for (cmJob* j : jobs) {
    leaveJob(j);
    j->rel_ref("cm::releaseJobs");
  }
}

// Lets held steps in one per round and scans again, since each admission changes the counts. With
// a limit of 5 and one step finished, the count is 4: the first round admits a step and makes it
// 5, the second finds the user at the limit and stops.
void cm::release_maxqueued() {
  for (;;) {
    // The held steps, best first; the first whose owners are below their limits comes in.
    std::vector<cmStep*> held;
    maxqueued_steps.scan(
        [](cmStep* st, void* out, void*) {
          // Admitting a step can finish it or others through its dependency, so each collected
          // step is held until the round is over.
          st->get_ref("cm::release_maxqueued");
          static_cast<std::vector<cmStep*>*>(out)->push_back(st);
        },
        &held, nullptr);
    cmStep* chosen = nullptr;
    for (cmStep* st : held) {
      const int bits = cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED;
      // Steps without a max-queued bit wait for something else, such as a dependency, and a free
      // place does not help them. addmax_step clears the bits of the chosen step, so one that
      // lands in NOTQUEUED for another reason is not chosen again and the loop ends.
      if (chosen != nullptr || !(st->negotiatorFlags & bits) || (st->flags & kStepScheddDown)) continue;
      if (atLimit(st->user_rec)) continue;
      if (atLimit(st->group_rec)) {
        st->group_rec->at_max = 1;
        continue;
      }
      chosen = st;
    }
    if (chosen != nullptr) addmax_step(chosen);
    for (cmStep* st : held) st->rel_ref("cm::release_maxqueued");
    if (chosen == nullptr) break;
  }
  // Whoever still has a held step stays at max; the others are below their limits now.
  std::vector<AccountRec*> still;
  // Collects the owners of every step left in the queue, whatever it waits for. The loops below
  // only clear at_max for owners not found; they never set it.
  maxqueued_steps.scan(
      [](cmStep* st, void* out, void*) {
        auto* v = static_cast<std::vector<AccountRec*>*>(out);
        if (st->user_rec != nullptr) v->push_back(st->user_rec);
        if (st->group_rec != nullptr) v->push_back(st->group_rec);
      },
      &still, nullptr);
  for (auto& [name, u] : users_)
    if (std::find(still.begin(), still.end(), u) == still.end()) u->at_max = 0;
  for (auto& [name, g] : groups_)
    if (std::find(still.begin(), still.end(), g) == still.end()) g->at_max = 0;
}

// Moves one held step back through the normal filing. Its sort keys are changed between
// dequeue_step and add_step_queue, while it is in neither the held nor the idle queue, so no
// ordered queue sees a key change under it.
void cm::addmax_step(cmStep* step) {
  Step::writeLock(step, "void cm::addmax_step(cmStep*)");
  dprintfx(D_FULLDEBUG, "Adding maxqueued step %s to system queues\n", step->id().c_str());
  dequeue_step(step);
  // dequeue_step turns a NOTQUEUED step into IDLE but leaves active and finished states alone, so
  // anything else here means the caller passed a step that was not waiting.
  if (step->state() != STATE_IDLE) {
    Step::unlock(step, "void cm::addmax_step(cmStep*)");
    fatalState(step, "Step at max queued and not idle.");
  }
  step->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
  // It sorts as if it had just arrived.
  const int now = static_cast<int>(qv_time());
  step->q_date = step->order_key = now;
  // Counted from start_time_: with a start of 1000 and now 1600 the value is 600.
  step->sysprio_vars[cmStep::QDate] = now - static_cast<int>(start_time_);
  step->sysprio_value = calculate_sysprio(step);
  dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", step->id().c_str(), step->sysprio_value);
  if (step->sysprio_value != step->qSysprio) step->qSysprio = step->sysprio_value;
  add_step_queue(step);
  Step::unlock(step, "void cm::addmax_step(cmStep*)");
}

// Returns 1 for true or no dependency, 0 for false and -1 for not yet known. add_step_queue acts
// on each differently: 0 ends the step as NOTRUN, -1 keeps it waiting.
int cm::evaluate_dependency(cmStep* step) {
  if (step->dependency.length() == 0) return 1;
  // Built in a string of its own (the text is the user's, of any length); exactly one
  // expression with nothing after it, or it cannot be evaluated.
  string text = string("DEPENDENCY = (") + step->dependency + ")";
  EXPR* expr = scan(text.c_str());
  dprintfx(D_FULLDEBUG, "Step %s has dependency %s \n", step->id().c_str(), text.c_str());
  if (expr == nullptr) {
    dprintfx(D_ALWAYS, "Step %s: the dependency cannot be parsed: %s\n", step->id().c_str(),
             scan_last_error().message.c_str());
    // Text that does not parse counts as false, so the step is marked not runnable instead of
    // waiting for ever.
    return 0;
  }
  // Starts at 1 so that a failed evaluation which leaves it alone reads as unknown: rc not 0 and
  // result 1 gives -1. A failure that did set result to 0 still counts as false.
  int result = 1;
  ContextExpr jobCtx(step->job());
  ContextExpr stepCtx(step);
  const int rc = evaluate_bool(expr, &result, &jobCtx, &stepCtx);
  free_expr(expr);
  if (rc != 0 && result != 0) return -1;
  return rc == 0 && result != 0 ? 1 : 0;
}

// Marks the step, leaves a message for it and sends the notice, but does not move it between
// queues; the caller must file it afterwards.
void cm::not_runnable(cmStep* step) {
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           step_state::name(step->previousState()), step_state::name(step->state()), step_state::name(STATE_NOTRUN));
  step->setState(STATE_NOTRUN);
  if (step->job() != nullptr) {
    string attr = string("machine.") + step->name();
    // The same key under which add_step_queue publishes a running step's machine, for example
    // "machine.prep" for a step named prep.
    step->job()->addAttribute(attr.c_str(), Element::allocate_string(string("")));
  }
  char when[64] = "";
  time_t now = qv_time();
  ctime_r(&now, when);
  // ctime_r ends its text with a newline, which would split the message line.
  if (char* nl = strchr(when, '\n')) *nl = '\0';
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 19,
               "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n", dprintf_command(),
               step->id().c_str(), when);
  step->message += text;
  send_not_run(step);
  dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", step->id().c_str());
}

// Publishes the step's result as a job attribute under the step's name, where dependencies can
// read it. Returns 1 only if it did, and add_step_queue calls release_dependents only then.
int cm::record_step_result(cmStep* step) {
  const string& name = step->name();
  // Only named steps: a name that begins with a digit (the default index) or is empty is not.
  if (name.length() == 0 || static_cast<unsigned char>(name.c_str()[0]) <= 0x40 || step->job() == nullptr) return 0;
  const int code = step->completionCode;
  int rc = code;
  // A wait status whose low seven bits are 0 is a normal exit with the exit code in the next byte:
  // 768 gives 3. A status of 9, ended by a signal, is kept as 9, and so are the two codes set for
  // removed and not-run steps.
  if (code != 1001 && code != 1002 && (code & 0x7f) == 0) rc = (code >> 8) & 0xff;
  step->job()->addAttribute(name.c_str(), Element::allocate_int(rc));
  dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
           step->id().c_str(), name.c_str(), code, rc);
  return 1;
}

// Files again the steps that come after this one in the job's list. If one proves not runnable,
// its own filing calls this again for the steps after it, so a false dependency can run down the
// job.
void cm::release_dependents(cmStep* step) {
  cmJob* job = step->job();
  if (job == nullptr) return;
  std::vector<cmStep*> later;
  bool seen = false;
  void* cursor = nullptr;
  for (Step* s = job->stepList().getFirstJobStep(cursor); s != nullptr; s = job->stepList().getNextJobStep(cursor)) {
    if (s == step) {
      seen = true;
      continue;
    }
    auto* cs = dynamic_cast<cmStep*>(s);
    if (seen && cs != nullptr) {
      // The steps are collected and held first, because filing one can finish it and change others
      // before the loop reaches them.
      cs->get_ref("cm::release_dependents");
      later.push_back(cs);
    }
  }
  for (cmStep* d : later) {
    // Tested now and not while collecting, since a nested call may already have dealt with this
    // step.
    if ((d->flags & Step::UNRESOLVED_DEPENDENCY) && d->state() == STATE_NOTQUEUED) {
      Step::writeLock(d, "cm::release_dependents");
      // Needed to make the step Idle: add_step_queue would put a NOTQUEUED step straight back
      // without looking at its dependency.
      dequeue_step(d);
      d->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
      add_step_queue(d);
      Step::unlock(d, "cm::release_dependents");
    }
    d->rel_ref("cm::release_dependents");
  }
}

int cm::file_orphan(cmStep* step) {
  // The line is logged only when the step is new to the orphan path, so filing it again does not
  // repeat the message. The result is 1 either way.
  if (orphanpath.enqueue(step, nullptr))
    dprintfx(D_ALWAYS,
             "Step %s names reservation %s, which does not exist: the step is an orphan (binding reservations is "
             "not built)\n",
             step->id().c_str(), step->reservationId.c_str());
  return 1;
}

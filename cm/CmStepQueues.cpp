// Step queues by state: where a step sits is decided only here, so a step is always in exactly
// the queues of its state. Callers hold "Update Queues".
#include "cm/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"

namespace {

void fatalState(cmStep* step, const char* why) {
  string text;
  text.sprintf("Step %s: %s (state %d)", step->id().c_str(), why, step->state());
  qvexcept(text.c_str(), __FILE__, __LINE__);
}

bool atLimit(const AccountRec* r) { return r != nullptr && r->max_steps_queued >= 0 && r->steps_queued >= r->max_steps_queued; }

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

void cm::add_step_queue(cmStep* step) {
  if (step == nullptr) qvexcept("add_step_queue: null step", __FILE__, __LINE__);
  string sid = step->id();
  enterStep(step);
  step->queue_flags &= ~cmStep::DEQUEUED;
  UserRec* u = step->user_rec;
  GroupRec* g = step->group_rec;
  ClassRec* c = step->class_rec;
  int state = step->state();
  switch (state) {
    case STATE_IDLE: {
      if (step->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD | Step::MOVE_HOLD)) {
        step->setState(STATE_HOLD);
        break;
      }
      if (step->stepVars().startdate > qv_time()) {
        step->setState(STATE_DEFERRED);
        deferredQueue.enqueue(step);
        break;
      }
      if (!(step->queue_flags & cmStep::COUNTED_QUEUED)) {
        int bits = 0;
        if (atLimit(u)) bits |= cmStep::USER_MAX_QUEUED;
        if (atLimit(g)) bits |= cmStep::GROUP_MAX_QUEUED;
        if (bits != 0) {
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
      for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
        if (r != nullptr) r->steps_running++;
      active_steps.enqueue(step, nullptr);
      break;
    case STATE_COMPLETED:
    case STATE_REMOVE_PENDING:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN:
      if (completed_steps.enqueue(step, nullptr) == 0) {
        dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", sid.c_str());
        return;
      }
      if (state == STATE_REMOVED || state == STATE_CANCELED || state == STATE_REMOVE_PENDING)
        step->completionCode = 1001;
      else if (state == STATE_NOTRUN)
        step->completionCode = 1002;
      if (step->queue_flags & cmStep::COUNTED_QUEUED) {
        step->queue_flags &= ~cmStep::COUNTED_QUEUED;
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_queued--;
      }
      stamp(step);
      if (step->job() != nullptr) step->job()->job_completed();
      return;
    case STATE_TERMINATED: {
      step->get_ref("cm::add_step_queue");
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
    default:
      fatalState(step, "cannot be filed in this state");
  }
  stamp(step);
}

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
      if (active_steps.dequeue(step))
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_running--;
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

void cm::releaseJobs() {
  std::vector<cmJob*> jobs;
  jobpath.scan([](cmJob* j, void* out, void*) { static_cast<std::vector<cmJob*>*>(out)->push_back(j); }, &jobs,
               nullptr);
  for (cmJob* j : jobs) {
    j->get_ref("cm::releaseJobs");
    void* cursor = nullptr;
    for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor)) {
      auto* step = dynamic_cast<cmStep*>(s);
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

// Filing a step in the queues of its state (add_step_queue) and taking it out (dequeue_step),
// with what a filing sets off: owners' max-queued and max-running limits, dependencies between
// steps, reservation orphans and the preempted queues. Callers hold "Update Queues".
#include <string.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <vector>

#include "cm/core/CmMachineDown.h"
#include "cm/core/CmRecords.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmReservation.h"
#include "cm/core/CmStepQueues.h"
#include "cm/core/cm.h"
#include "cm/core/StepSuspendability.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/expr/ContextExpr.h"
#include "qvapi/expr/Eval.h"
#include "qvapi/expr/Expr.h"
#include "qvapi/expr/Parser.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

void fatalState(cmStep* step, const char* why) {
  string text;
  text.sprintf("Step %s: %s (state %d)", step->id().c_str(), why, step->state());
  qvexcept(text.c_str(), __FILE__, __LINE__);
}

// Whether the owner's max-queued or max-idle limit holds a new queued step back.
bool atLimit(const AccountRec* r, const char* kind) { return r != nullptr && r->at_queue_limit(kind); }
bool atLimit(AuxClassRec* a) { return a != nullptr && !a->test_maxqueued(); }

void stamp(cmStep* step) {
  if (step->stamped_state != step->state()) {
    struct timeval now {};
    qv_timeofday(&now);
    step->state_time_sec = static_cast<int>(now.tv_sec);
    step->state_time_usec = static_cast<int>(now.tv_usec);
    step->stamped_state = step->state();
  }
}

bool booked(cmStep* step) { return !step->run_mach.empty() && step->run_mach[0] != nullptr; }

// A step in a state that holds machines, whose nodes list machines, but which this
// negotiator has not booked (its first run_mach entry is still empty).
bool reportedOnMachines(cmStep* step) {
  switch (step->state()) {
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: break;
    default: return false;
  }
  if (booked(step)) return false;
  for (Node* n : step->nodes)
    if (n->machines.count() > 0) return true;
  return false;
}

// Whether the step's first node lists no machine (assign_step and the schedd's report both
// put them there). A step without nodes says nothing either way and is not judged.
bool noMachinesAssigned(cmStep* step) { return step->nodes.count() > 0 && step->nodes.at(0)->machines.count() == 0; }

// ---- add_step_queue, one function per family of states ------------------------------------

// What filing knows of the step before its state's queues are chosen.
struct Filing {
  cmStep* step;
  string sid;
  bool wasDequeued;  // taken out of its queues before this filing
  bool orphan;       // names a reservation, so it waits in orphanpath
  UserRec* u;
  GroupRec* g;
  ClassRec* c;
  int state;
};

// The user, group and class records of the step, for the counts each of them keeps.
std::array<AccountRec*, 3> owners(const Filing& f) {
  return {static_cast<AccountRec*>(f.u), static_cast<AccountRec*>(f.g), static_cast<AccountRec*>(f.c)};
}

// The running counts a step holds while it is filed as active (fileOnMachines) or, under the
// backfill scheduler, while it is being removed: its schedd's scheduled steps and its user's,
// group's, class's and user-by-class record's running steps.
// A count is raised for real now and in the spaces up to the last interfering one: a step the
// backfill cycle starts that has ended by the top dog's start is not counted there.
void raiseRunningCounts(cmStep* step, const std::array<AccountRec*, 3>& owners) {
  for (AccountRec* r : owners)
    if (r != nullptr) r->steps_running.claimReal(1);
  if (step->user_class_rec != nullptr) step->user_class_rec->steps_running.claimReal(1);
  if (step->schedd_machine != nullptr) step->schedd_machine->scheduled_steps.claimReal(1);
}

void lowerRunningCounts(cmStep* step, const std::array<AccountRec*, 3>& owners) {
  for (AccountRec* r : owners)
    if (r != nullptr) r->steps_running--;
  if (step->user_class_rec != nullptr && step->user_class_rec->steps_running > 0) step->user_class_rec->steps_running--;
  if (step->schedd_machine != nullptr && step->schedd_machine->scheduled_steps > 0)
    step->schedd_machine->scheduled_steps--;
}

// Under the backfill scheduler a step being removed still holds the machines it was booked on
// (unless a preemption gave them back, or it was preempted): it goes on counting as running.
bool removingCountsAsRunning(cmStep* step) {
  const QvCluster* cl = QvConfig::this_cluster;
  return cl != nullptr && cl->sched_type() == SCHED_BACKFILL && booked(step) &&
         step->previousState() != STATE_PREEMPTED && step->preemptMarks().resources_released == 0;
}

// A step reported as holding machines that this negotiator did not place (after its restart,
// say) is booked from what the report carries. One in a state that holds machines but holds
// none, neither booked here nor reported on any, cannot be followed anywhere: it is
// discarded, loudly.
void bookReportedMachines(cm& q, cmStep* step, const string& sid) REQUIRES(q.queuesLock()) {
  if (reportedOnMachines(step)) {
    step->increment_count();
    judge_suspendability(q, step, "");
  }
  if (!heldOnMachines(step->state()) || !noMachinesAssigned(step)) return;
  if (booked(step)) {
    string why;
    why.sprintf("No machines assigned to pending or running step %s.", sid.c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  dprintfx(D_ALWAYS, ">>>>\n");
  dprintfx(D_ALWAYS, ">>>>\n");
  dprintfx(D_ALWAYS, ">>>> No machines assigned to pending or running step %s; step discarded\n", sid.c_str());
  dprintfx(D_ALWAYS, ">>>>\n");
  dprintfx(D_ALWAYS, ">>>>\n");
  step->setState(STATE_TERMINATED);
}

void notQueued(cm& q, cmStep* step) REQUIRES(q.queuesLock()) {
  step->setState(STATE_NOTQUEUED);
  q.enter_not_queued(step);
}

// Where an idle step that may not wait for machines goes instead.
enum class IdleWay { Queue, Diverted, Refiled };

// An idle step that is held (Hold), starts later (Deferred), names a reservation, lost its
// schedd, or waits on a dependency not yet decided (Not Queued) is diverted; one whose
// dependency is false becomes Not Run and is filed again as such (Refiled).
IdleWay divertIdle(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  const char* sid = f.sid.c_str();
  if (step->flags & (Step::USER_HOLD | Step::SYSTEM_HOLD | Step::MOVE_HOLD)) {
    step->setState(STATE_HOLD);
    return IdleWay::Diverted;
  }
  if (step->stepVars().startdate > qv_time()) {
    step->setState(STATE_DEFERRED);
    q.deferredQueue.enqueue(step);
    return IdleWay::Diverted;
  }
  if (f.orphan) {
    dprintfx(D_RESERVATION | D_FULLDEBUG, "RES: %s state change %s(old)->%s(cur)->%s(new)\n", sid,
             step_state::name(step->previousState()), step_state::name(step->state()),
             step_state::name(STATE_NOTQUEUED));
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: step state has been changed to STATE_NOTQUEUED.\n",
             sid);
    notQueued(q, step);
    return IdleWay::Diverted;
  }
  if (step->flags & kStepScheddDown) {
    // Its schedd is down: the step may not be dispatched, so it waits not queued until the
    // schedd reports it again (update_step_queue moves it back).
    dprintfx(D_FULLDEBUG, "Step %s enqueued NOTQUEUED\n", sid);
    notQueued(q, step);
    return IdleWay::Diverted;
  }
  if (step->flags & Step::UNRESOLVED_DEPENDENCY) {
    const int dep = q.evaluate_dependency(step);
    if (dep < 0) {
      // Filed again when an earlier step of the job completes.
      dprintfx(D_FULLDEBUG, "Step %s not queued; dependency cannot yet be determined\n", sid);
      notQueued(q, step);
      return IdleWay::Diverted;
    }
    step->flags &= ~Step::UNRESOLVED_DEPENDENCY;
    if (dep == 0) {
      q.not_runnable(step);
      return IdleWay::Refiled;
    }
    dprintfx(D_FULLDEBUG, "Step %s to be queued; dependency TRUE\n", sid);
  }
  return IdleWay::Queue;
}

// A step not yet counted queued whose user, group or user x class record is at its
// max-queued (or max-idle) limit is held back not queued, with a bit for every limit that
// holds. True when it was held back.
bool holdAtOwnerLimit(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  UserRec* u = f.u;
  GroupRec* g = f.g;
  AuxClassRec* uc = step->user_class_rec;
  const char* sid = f.sid.c_str();
  // The user first, then the group, then the user x class record; the first that holds ends
  // the test.
  if (!(atLimit(u, "user") || atLimit(g, "group") || atLimit(uc))) return false;
  int bits = 0;
  if (atLimit(u, "user")) {
    bits |= cmStep::USER_MAX_QUEUED;
    u->at_max = 1;
    dprintfx(D_ALWAYS, "Step %s not queued; user %s at max queued.\n", sid, u->name.c_str());
    dprintfx(D_FULLDEBUG, "User %s queued %d & running %d steps, maximum %d queued & %d idle.\n", u->name.c_str(),
             u->steps_queued, int(u->steps_running), u->max_steps_queued, u->max_steps_idle);
  }
  if (atLimit(g, "group")) {
    bits |= cmStep::GROUP_MAX_QUEUED;
    g->at_max = 1;
    dprintfx(D_ALWAYS, "Step %s not queued; group %s at max queued.\n", sid, g->name.c_str());
    dprintfx(D_FULLDEBUG, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", g->name.c_str(),
             g->steps_queued, int(g->steps_running), g->max_steps_queued, g->max_steps_idle);
  }
  if (atLimit(uc)) {
    bits |= cmStep::CLASS_MAX_QUEUED;
    dprintfx(D_ALWAYS, "Step %s not queued; user %s at max queued for class %s.\n", sid,
             u != nullptr ? u->name.c_str() : "", uc->className().c_str());
  }
  step->negotiatorFlags |= bits;
  notQueued(q, step);
  return true;
}

// The step counts as queued for its owners and joins its user x class queue (its keys
// repaired to the user's order) and then its group x class queue.
void countQueued(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  AuxClassRec* uc = step->user_class_rec;
  step->queue_flags |= cmStep::COUNTED_QUEUED;
  step->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
  for (AccountRec* r : owners(f))
    if (r != nullptr) r->steps_queued++;
  if (uc != nullptr && uc->user_class_queue.enqueue(step, nullptr)) {
    dprintfx(D_FULLDEBUG, "New step id - %s, New StepCnt %u\n", f.sid.c_str(), step->step_seq);
    q.repair_user_order(step);
  }
  // Its keys are final now that the user's order is repaired.
  if (step->group_class_rec != nullptr && step->group_class_rec->user_class_queue.enqueue(step, nullptr) == 0) {
    string why;
    why.sprintf("Step %s already in group class queue.", f.sid.c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
}

// The step waits for machines: counted idle and in idle_steps.
void enterIdle(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  for (AccountRec* r : owners(f))
    if (r != nullptr) r->steps_idle++;
  if (step->user_class_rec != nullptr) step->user_class_rec->steps_idle++;
  // A step that has just become idle, or was taken out and comes back, is news to the
  // negotiation: stamped now, and its class flagged, so run classes scanned before look at it.
  if (f.wasDequeued || step->stamped_state != STATE_IDLE) {
    step->step_stamp = q.stepStampNow();
    if (f.c != nullptr) f.c->flags |= ClassRec::RESCAN;
  }
  CmStepQueues& sq = q.stepQueues();
  sq.assertLocked();  // the lock REQUIRES names, reached through sq
  sq.enterIdle(step);
  if (q.isGlobalWaitStep(step)) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued globalwait IDLE\n", f.sid.c_str());
    q.enqueue_globalwait(step);
  } else if (step->reservationId.length() > 0 || step->requestedReservationId.length() > 0) {
    dprintfx(D_NEGOTIATE, "Step %s is bound to reservation %s, kept out of the global wait.\n", f.sid.c_str(),
             step->reservationId.length() > 0 ? step->reservationId.c_str() : step->requestedReservationId.c_str());
  }
}

// An Idle step holds machines only while it collects them (a parallel step, its machines
// booked in run_mach while it waits for the rest). One back from its machines (vacated,
// rejected, a start given up) keeps nothing of its last dispatch: release_machines gave the
// machines back, but the machine statuses assign_step made stay on the step, and a listing
// shows a waiting step that has them as allocated ("(alloc)").
// A vacated Gridframe step also lets go of its partition, and the allocation its dispatch wrote
// (id, size, shape, connection) is cleared, so it is placed afresh by its request; its vacated
// mark is spent then (a later Idle filing, while it waits for a start, keeps its partition).
void shedDispatch(cmStep* step) {
  if (step->vacated && step->type == Step::GRIDFRAME) {
    step->leaveGfPartition(true);
    step->vacated = 0;
  }
  if (step->run_mach_count == 0) step->transformStep();
}

// Idle: diverted, held at an owner's limit, or queued and idle. False when the step was
// filed again under another state (nothing is left to do).
bool fileIdle(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  shedDispatch(f.step);
  q.check_maxrunning(f.step);
  switch (divertIdle(q, f)) {
    case IdleWay::Diverted: return true;
    case IdleWay::Refiled: q.add_step_queue(f.step); return false;
    case IdleWay::Queue: break;
  }
  if (!(f.step->queue_flags & cmStep::COUNTED_QUEUED)) {
    if (holdAtOwnerLimit(q, f)) return true;
    countQueued(q, f);
  }
  enterIdle(q, f);
  return true;
}

// Pending to resume pending: the step holds machines. It is counted running once, a
// preempted one is filed by who preempted it, it enters its first machine's pending or
// running tree, and a running named step tells its job where it runs.
void fileOnMachines(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  CmStepQueues& sq = q.stepQueues();
  sq.assertLocked();  // the lock REQUIRES names, reached through sq
  if (sq.enterActive(step)) raiseRunningCounts(step, owners(f));
  if (f.state == STATE_PREEMPTED || f.state == STATE_PREEMPT_PENDING) q.enqueue_preempted(step);
  q.file_on_machine(step);  // pending or running tree of its first machine
  if ((f.state == STATE_RUNNING || f.state == STATE_VACATE_PENDING) && step->job() != nullptr &&
      step->name().length() > 0 && booked(step)) {
    // Dependencies may name where a step runs ("machine.<step name>").
    string attr = string("machine.") + step->name();
    dprintfx(D_FULLDEBUG, "Adding to job attributes %s and %s\n", attr.c_str(), step->run_mach[0]->name().c_str());
    step->job()->addAttribute(attr.c_str(), Element::allocate_string(step->run_mach[0]->name()));
  }
}

// Completed, removed, canceled or not run: the step waits in completed_steps for its job to
// end, gives back its queued place, and may release the steps that depend on it and those
// held at their owners' max-queued limit.
void fileFinished(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  CmStepQueues& sq = q.stepQueues();
  sq.assertLocked();  // the lock REQUIRES names, reached through sq
  if (sq.enterCompleted(step) == 0) {
    dprintfx(D_ALWAYS, "Step %s already COMPLETED\n", f.sid.c_str());
    return;
  }
  if (f.state == STATE_REMOVE_PENDING && (step->queue_flags & cmStep::REMOVING_COUNTED) == 0 &&
      removingCountsAsRunning(step)) {
    raiseRunningCounts(step, owners(f));
    step->queue_flags |= cmStep::REMOVING_COUNTED;
  }
  q.check_maxrunning(step);
  if (f.state == STATE_REMOVED || f.state == STATE_CANCELED || f.state == STATE_REMOVE_PENDING)
    step->completionCode = 1001;
  else if (f.state == STATE_NOTRUN)
    step->completionCode = 1002;
  if (step->queue_flags & cmStep::COUNTED_QUEUED) {
    step->queue_flags &= ~cmStep::COUNTED_QUEUED;
    for (AccountRec* r : owners(f))
      if (r != nullptr) r->steps_queued--;
    if (step->user_class_rec != nullptr) step->user_class_rec->user_class_queue.dequeue(step);
    if (step->group_class_rec != nullptr) step->group_class_rec->user_class_queue.dequeue(step);
  }
  stamp(step);
  q.drop_immediate(step);  // a finished step is no longer to be scheduled at once
  if (step->job() != nullptr) step->job()->job_completed();
  // Later steps of the job may depend on how this one ended.
  if (q.record_step_result(step)) q.release_dependents(step);
  // A queued place was given back: steps held at their owners' max-queued limit may come in
  // now.
  q.release_maxqueued();
}

// Terminated: the step leaves every queue and the step index, and drops its reference on its
// job (with the last step, the job leaves the job path).
void fileTerminated(cm& q, const Filing& f) REQUIRES(q.queuesLock()) {
  cmStep* step = f.step;
  step->get_ref("cm::add_step_queue");
  // Orders about the step still waiting for its schedd are of no use now.
  step->purgeTransActions();
  q.drop_immediate(step);  // the list holds no reference: nothing may point at a purged step
  q.orphanpath.dequeue(step);
  q.stepQueues().assertLocked();  // the lock REQUIRES names, reached through stepQueues()
  q.stepQueues().leaveCompleted(step);
  if (step->queue_flags & cmStep::REMOVING_COUNTED) {
    step->queue_flags &= ~cmStep::REMOVING_COUNTED;
    lowerRunningCounts(step, owners(f));
  }
  q.unfile_on_machine(step);
  q.leaveStep(step);
  for (AccountRec* r : {static_cast<AccountRec*>(f.u), static_cast<AccountRec*>(f.g)})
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
}

}  // namespace

void cm::add_step_queue(cmStep* step) {
  if (step == nullptr) qvexcept("add_step_queue: null step", __FILE__, __LINE__);
  Filing f{step, step->id(), (step->queue_flags & cmStep::DEQUEUED) != 0, false, nullptr, nullptr, nullptr, 0};
  if (enterStep(step) < 0) {
    // Filed on, the second record would sit in the queues beside the first and be counted and
    // dispatched as another step; the index keeps the first, and so do the queues.
    dprintfx(D_ALWAYS, "Step %s is already in the step queue; a second record of it is refused.\n", f.sid.c_str());
    return;
  }
  step->queue_flags &= ~cmStep::DEQUEUED;
  // The not-queued marks tell why the step was last held back: filed again, it is judged
  // again, and a limit that still holds sets its mark anew.
  step->negotiatorFlags &= ~cmStep::kNotQueuedMarks;
  bookReportedMachines(*this, step, f.sid);
  machineSteps.file(step);
  // Every state change passes here, so the wall-clock queues follow the state from here.
  if (scheduler_ != nullptr) scheduler_->manage_wallclockqueue(step);
  // A step that names a reservation is bound to it, or waits on orphanpath while it cannot be;
  // under a scheduler other than BACKFILL it loses both ids.
  const int filedState = step->state();
  f.orphan = enqueue_step_reservation(step);
  // The bridge manager counts the Gridframe steps in the queues by the state they came with.
  if (step->type == Step::GRIDFRAME && layers_.gridframe != nullptr) layers_.gridframe->stepFiled(filedState);
  f.u = step->user_rec;
  f.g = step->group_rec;
  f.c = step->class_rec;
  f.state = step->state();
  switch (f.state) {
    case STATE_IDLE:
      if (!fileIdle(*this, f)) return;
      break;
    case STATE_NOTQUEUED: enter_not_queued(step); break;
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_VACATE_PENDING:
    case STATE_PREEMPTED:
    case STATE_PREEMPT_PENDING:
    case STATE_RESUME_PENDING: fileOnMachines(*this, f); break;
    case STATE_COMPLETED:
    case STATE_REMOVE_PENDING:
    case STATE_REMOVED:
    case STATE_CANCELED:
    case STATE_NOTRUN: fileFinished(*this, f); return;
    case STATE_TERMINATED: fileTerminated(*this, f); return;
    default: fatalState(step, "cannot be filed in this state");
  }
  stamp(step);
}

void cm::dequeue_step(cmStep* step) {
  if (step == nullptr) return;
  UserRec* u = step->user_rec;
  GroupRec* g = step->group_rec;
  ClassRec* c = step->class_rec;
  step->get_ref(QV_FUNC_NAME);  // the queues below may hold the last references
  if (step->type == Step::GRIDFRAME && layers_.gridframe != nullptr) layers_.gridframe->stepUnfiled(step->state());
  switch (step->state()) {
    case STATE_IDLE:
      // A parallel step that leaves while collecting machines gives them back.
      {
        const bool held = assignedQueue.dequeue(step) != 0;
        const bool waiting = minimumpath.dequeue(step) != 0;
        if (held || waiting) release_machines(step);
      }
      if (globalwaitpath.position(step) >= 0) {
        dprintfx(D_FULLDEBUG, "Dequeue %s from globalwait queue\n", step->id().c_str());
        dequeue_globalwait(step);
      }
      if (stepQueues_.leaveIdle(step)) {
        for (AccountRec* r : {static_cast<AccountRec*>(u), static_cast<AccountRec*>(g), static_cast<AccountRec*>(c)})
          if (r != nullptr) r->steps_idle--;
        if (step->user_class_rec != nullptr) step->user_class_rec->steps_idle--;
      }
      break;
    case STATE_HOLD: step->setState(STATE_IDLE); break;
    case STATE_DEFERRED:
      deferredQueue.dequeue(step);
      step->setState(STATE_IDLE);
      break;
    case STATE_NOTQUEUED:
      leave_not_queued(step);
      step->setState(STATE_IDLE);
      break;
    default:
      if (step->state() == STATE_PREEMPTED || step->state() == STATE_PREEMPT_PENDING) dequeue_preempted(step);
      if (stepQueues_.leaveActive(step)) lowerRunningCounts(step, {u, g, c});
      // A step being removed gives back the running counts it kept (its end or a refiling).
      if (step->queue_flags & cmStep::REMOVING_COUNTED) {
        step->queue_flags &= ~cmStep::REMOVING_COUNTED;
        lowerRunningCounts(step, {u, g, c});
      }
      break;
  }
  dequeue_step_reservation(step);
  unfile_on_machine(step);  // out of its first machine's pending or running tree
  step->queue_flags |= cmStep::DEQUEUED;
  step->rel_ref(QV_FUNC_NAME);
}

int cm::enterJob(cmJob* job) {
  KeyIsRecord scope;
  return jobpath.enqueue(job, nullptr);
}
int cm::leaveJob(cmJob* job) {
  KeyIsRecord scope;
  return jobpath.dequeue(job);
}
int cm::enterStep(cmStep* step) { return stepQueues_.enterStep(step); }
int cm::leaveStep(cmStep* step) { return stepQueues_.leaveStep(step); }

void cm::releaseJobs() {
  std::vector<cmJob*> jobs;
  jobpath.scan([](cmJob* j, void* out, void*) { static_cast<std::vector<cmJob*>*>(out)->push_back(j); }, &jobs,
               nullptr);
  for (cmJob* j : jobs) {
    j->get_ref(QV_FUNC_NAME);
    void* cursor = nullptr;
    for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor)) {
      auto* step = dynamic_cast<cmStep*>(s);
      if (step == nullptr || step->cm_job == nullptr) continue;
      step->cm_job = nullptr;
      j->rel_ref(QV_FUNC_NAME);
    }
  }
  for (cmJob* j : jobs) {
    leaveJob(j);
    j->rel_ref(QV_FUNC_NAME);
  }
}

void cm::check_maxqueued_group(GroupRec* g) {
  if (g == nullptr) return;
  if (g->at_queue_limit("group")) {
    g->at_max = 1;
    return;
  }
  dprintfx(D_FULLDEBUG, "Group %s queued %d & running %d steps, maximum %d queued & %d idle.\n", g->name.c_str(),
           g->steps_queued, int(g->steps_running), g->max_steps_queued, g->max_steps_idle);
  const int heldBits = cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED;
  for (;;) {
    if (g->at_queue_limit("group")) {
      g->at_max = 1;
      return;
    }
    cmStep* candidate = nullptr;
    for (auto& [cn, gc] : g->gclasses) {
      std::vector<cmStep*> held = referencedSteps(gc->not_queued_queue, "GroupRec::check_maxqueued_group");
      cmStep* found = nullptr;
      for (cmStep* st : held) {
        if (found != nullptr || !(st->negotiatorFlags & heldBits) || (st->flags & kStepScheddDown)) continue;
        if (st->user_rec != nullptr && st->user_rec->at_queue_limit("user")) {
          st->user_rec->at_max = 1;
          continue;
        }
        if (atLimit(st->user_class_rec)) continue;
        found = st;
      }
      if (found != nullptr) {
        dprintfx(D_FULLDEBUG, "\tFound max queued step %s\n", found->id().c_str());
        // An earlier class's candidate stays unless this one comes strictly first.
        if (candidate == nullptr || step_prio_compare(candidate, found) >= 1) {
          if (candidate != nullptr) candidate->rel_ref("GroupRec::check_maxqueued_group");
          candidate = found;
          candidate->get_ref("GroupRec::check_maxqueued_group");
        }
      }
      for (cmStep* st : held) st->rel_ref("GroupRec::check_maxqueued_group");
    }
    if (candidate == nullptr) {
      g->at_max = 0;
      return;
    }
    addmax_step(candidate);
    candidate->rel_ref("GroupRec::check_maxqueued_group");
  }
}

void cm::release_maxqueued() {
  // A group at its limit lets its own held steps in first, class by class.
  for (auto& [name, g] : groups_)
    if (g->at_max) check_maxqueued_group(g);
  for (;;) {
    // The held steps, best first; the first whose owners are below their limits comes in.
    std::vector<cmStep*> held = referencedSteps(maxqueued_steps, QV_FUNC_NAME);
    cmStep* chosen = nullptr;
    for (cmStep* st : held) {
      const int bits = cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED;
      if (chosen != nullptr || !(st->negotiatorFlags & bits) || (st->flags & kStepScheddDown)) continue;
      if (atLimit(st->user_rec, "user")) continue;
      if (atLimit(st->group_rec, "group")) {
        st->group_rec->at_max = 1;
        continue;
      }
      if (atLimit(st->user_class_rec)) continue;
      chosen = st;
    }
    if (chosen != nullptr) addmax_step(chosen);
    for (cmStep* st : held) st->rel_ref(QV_FUNC_NAME);
    if (chosen == nullptr) break;
  }
  // Whoever still has a held step stays at max; the others are below their limits now.
  std::vector<AccountRec*> still;
  maxqueued_steps.scan(
      [](cmStep* st, void* out, void*) {
        auto* v = static_cast<std::vector<AccountRec*>*>(out);
        if (st->user_rec != nullptr) v->push_back(st->user_rec);
        if (st->group_rec != nullptr) v->push_back(st->group_rec);
      },
      &still, nullptr);
  std::vector<AuxClassRec*> stillClass;
  maxqueued_steps.scan(
      [](cmStep* st, void* out, void*) {
        if (st->user_class_rec != nullptr) static_cast<std::vector<AuxClassRec*>*>(out)->push_back(st->user_class_rec);
      },
      &stillClass, nullptr);
  for (auto& [name, u] : users_) {
    if (std::find(still.begin(), still.end(), u) == still.end()) u->at_max = 0;
    for (auto& [cn, a] : u->uclasses)
      if (std::find(stillClass.begin(), stillClass.end(), a) == stillClass.end()) a->at_max = 0;
  }
  for (auto& [name, g] : groups_)
    if (std::find(still.begin(), still.end(), g) == still.end()) g->at_max = 0;
}

void cm::addmax_step(cmStep* step) {
  Step::writeLock(step, "void cm::addmax_step(cmStep*)");
  const bool trace = dprintf_flag_is_set(D_QUEUE);
  dprintfx(D_FULLDEBUG, "Adding maxqueued step %s to system queues\n", step->id().c_str());
  if (trace) {
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues before adding maxqueued step\n");
    show_queues(step);
  }
  dequeue_step(step);
  if (step->state() != STATE_IDLE) {
    Step::unlock(step, "void cm::addmax_step(cmStep*)");
    fatalState(step, "Step at max queued and not idle.");
  }
  step->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
  // It sorts as if it had just arrived.
  const int now = static_cast<int>(qv_time());
  step->q_date = step->order_key = now;
  step->sysprio_vars[cmStep::QDate] = now - static_cast<int>(start_time_);
  step->sysprio_value = calculate_sysprio(step);
  dprintfx(D_FULLDEBUG, "SYSPRIO for step %s is %d\n", step->id().c_str(), step->sysprio_value);
  if (step->sysprio_value != step->qSysprio) step->qSysprio = step->sysprio_value;
  add_step_queue(step);
  if (trace) {
    dprintfx(D_QUEUE, "\n");
    dprintfx(D_QUEUE, "Queues after adding maxqueued step\n");
    show_queues(step);
    dprintfx(D_QUEUE, "\n");
  }
  Step::unlock(step, "void cm::addmax_step(cmStep*)");
}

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
    return 0;
  }
  int result = 1;
  ContextExpr jobCtx(step->job());
  ContextExpr stepCtx(step);
  const int rc = evaluate_bool(expr, &result, &jobCtx, &stepCtx);
  free_expr(expr);
  if (rc != 0 && result != 0) return -1;
  return rc == 0 && result != 0 ? 1 : 0;
}

void cm::not_runnable(cmStep* step) {
  dprintfx(D_FULLDEBUG, "%s state change %s(old)->%s(cur)->%s(new)\n", step->id().c_str(),
           step_state::name(step->previousState()), step_state::name(step->state()), step_state::name(STATE_NOTRUN));
  step->setState(STATE_NOTRUN);
  if (step->job() != nullptr) {
    string attr = string("machine.") + step->name();
    step->job()->addAttribute(attr.c_str(), Element::allocate_string(string("")));
  }
  char when[64] = "";
  time_t now = qv_time();
  ctime_r(&now, when);
  if (char* nl = strchr(when, '\n')) *nl = '\0';
  string text;
  dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 19,
               "%s: 2544-869 Step %s was marked \"not runnable\" at %s due to dependency.\n", dprintf_command(),
               step->id().c_str(), when);
  step->message += text;
  send_not_run(step);
  dprintfx(D_FULLDEBUG, "Step %s not run; dependency FALSE\n", step->id().c_str());
}

int cm::record_step_result(cmStep* step) {
  const string& name = step->name();
  // Only named steps: a name that begins with a digit (the default index) or is empty is not.
  if (name.length() == 0 || static_cast<unsigned char>(name.c_str()[0]) <= 0x40 || step->job() == nullptr) return 0;
  const int code = step->completionCode;
  int rc = code;
  if (code != 1001 && code != 1002 && (code & 0x7f) == 0) rc = (code >> 8) & 0xff;
  step->job()->addAttribute(name.c_str(), Element::allocate_int(rc));
  dprintfx(D_NEGOTIATE, "step %s is COMPLETED, step name is %s, wait status is %x (hex), rc is %d\n",
           step->id().c_str(), name.c_str(), code, rc);
  return 1;
}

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
      cs->get_ref(QV_FUNC_NAME);
      later.push_back(cs);
    }
  }
  for (cmStep* d : later) {
    if ((d->flags & Step::UNRESOLVED_DEPENDENCY) && d->state() == STATE_NOTQUEUED) {
      Step::writeLock(d, QV_FUNC_NAME);
      dequeue_step(d);
      d->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
      add_step_queue(d);
      Step::unlock(d, QV_FUNC_NAME);
    }
    d->rel_ref(QV_FUNC_NAME);
  }
}

namespace {

// The owner of the step's job, as its credential names it ("" when unknown).
string stepOwner(cmStep* step) {
  Job* job = step->job();
  Credential* cred = job != nullptr ? job->credential() : nullptr;
  return cred != nullptr ? cred->userName : string();
}

}  // namespace

bool cm::isGlobalWaitStep(const cmStep* step) const {
  const Sched_Type type = QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->sched_type() : SCHED_QV_DEFAULT;
  return type == SCHED_BACKFILL && step->reservationId.length() == 0 && step->requestedReservationId.length() == 0;
}

void cm::enqueue_globalwait(cmStep* step) {
  static const char* const me = "void cm::enqueue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, "%s: before enqueue, globalwaitpath count is %d\n", me, globalwaitpath.count());
  if (globalwaitpath.enqueue(step, nullptr) == 0) {
    string why;
    why.sprintf("Step %s already in global wait queue.", step->id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  dprintfx(D_QUEUE, "%s: after enqueue, globalwaitpath count is %d\n", me, globalwaitpath.count());
}

void cm::dequeue_globalwait(cmStep* step) {
  static const char* const me = "void cm::dequeue_globalwait(cmStep*)";
  dprintfx(D_QUEUE, "%s: before dequeue, globalwaitpath count is %d\n", me, globalwaitpath.count());
  if (globalwaitpath.dequeue(step) == 0) {
    string why;
    why.sprintf("Step %s not in global wait queue.", step->id().c_str());
    qvexcept(why.c_str(), __FILE__, __LINE__);
  }
  dprintfx(D_QUEUE, "%s: after dequeue, globalwaitpath count is %d\n", me, globalwaitpath.count());
}

int cm::enqueue_step_reservation(cmStep* step) {
  if (step->reservationId.length() == 0 && step->requestedReservationId.length() == 0) return 0;
  const string sid = step->id();
  // Only the backfill scheduler schedules inside reservations: under any other the step
  // drops both ids and runs as ordinary work (parked, it would never run).
  const Sched_Type type = QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->sched_type() : SCHED_QV_DEFAULT;
  if (type != SCHED_BACKFILL) {
    step->reservationId = "";
    step->requestedReservationId = "";
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_reservation: step %s: Advance Reservation does not support the %s scheduler.\n",
             sid.c_str(), resv_cmd::schedulerName(type));
    return 0;
  }
  if (step->state() == STATE_TERMINATED)
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: Step %s is in TERMINATED state.\n", sid.c_str());
  const bool requested = step->requestedReservationId.length() > 0;
  const string rid = requested ? step->requestedReservationId : step->reservationId;
  if (requested)
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: requested_reservation_id = %s\n", sid.c_str(),
             rid.c_str());
  else
    dprintfx(D_RESERVATION, "RES: enqueue_step_reservation: step %s: reservation_id = %s\n", sid.c_str(), rid.c_str());
  cmReservation* r = find_reservation(rid);
  if (r == nullptr) {
    orphanpath.enqueue(step, nullptr);
    dprintfx(D_RESERVATION,
             "RES: enqueue_step_reservation: Reservation %s doesn't exist. Step %s has been added to the orphanpath.\n",
             rid.c_str(), sid.c_str());
    return 1;
  }
  // A step that comes with a binding the reservation does not list (a record the submitter
  // filled in, say) is judged like a request: the binding is the negotiator's to give.
  r->readLock(QV_FUNC);
  const bool listed = !requested && r->isBound(sid);
  r->unlock(QV_FUNC);
  if (!listed && step->state() == STATE_TERMINATED) {
    // A step on its way out is not bound any more (its schedd would learn of a step it
    // dropped).
    r->rel_ref(QV_FUNC_NAME);
    return 0;
  }
  if (listed) {
    r->enqueue_step(step);
    r->rel_ref(QV_FUNC_NAME);
    return 0;
  }
  const string owner = stepOwner(step);
  r->readLock(QV_FUNC);
  const bool may = owner.length() > 0 && r->canUse(owner);
  r->unlock(QV_FUNC);
  if (may) {
    r->bind_step(step);
    r->rel_ref(QV_FUNC_NAME);
    return 0;
  }
  if (!requested) {
    // Kept as the request it really is, so the reservation's filing or a bind can settle it.
    step->requestedReservationId = rid;
    step->reservationId = "";
  }
  orphanpath.enqueue(step, nullptr);
  dprintfx(D_RESERVATION,
           "RES: enqueue_step_reservation: The step owner %s has no permission to use reservation %s. Step %s has "
           "been added to the orphanpath.\n",
           owner.c_str(), rid.c_str(), sid.c_str());
  r->rel_ref(QV_FUNC_NAME);
  return 1;
}

void cm::dequeue_step_reservation(cmStep* step) {
  const string sid = step->id();
  if (step->requestedReservationId.length() > 0) {
    const int rc = orphanpath.dequeue(step);
    dprintfx(D_RESERVATION,
             "RES: dequeue_step_reservation: Step %s(requested_reservation_id=%s) has been removed from the orphanpath "
             "(rc=%d).\n",
             sid.c_str(), step->requestedReservationId.c_str(), rc);
    return;
  }
  if (step->reservationId.length() == 0) return;
  dprintfx(D_RESERVATION, "RES: dequeue_step_reservation: step %s: reservation_id = %s\n", sid.c_str(),
           step->reservationId.c_str());
  if (cmReservation* r = find_reservation(step->reservationId)) {
    r->dequeue_step(step);
    r->rel_ref(QV_FUNC_NAME);
    return;
  }
  const int rc = orphanpath.dequeue(step);
  dprintfx(D_RESERVATION,
           "RES: dequeue_step_reservation: Reservation %s doesn't exist. Step %s has been removed from the orphanpath "
           "(rc=%d).\n",
           step->reservationId.c_str(), sid.c_str(), rc);
}

void cm::swap_key(cmStep* a, cmStep* b) {
  if ((a->flags & Step::SYSPRIO_FIXED) || (b->flags & Step::SYSPRIO_FIXED)) return;
  if (a->qSysprio != b->qSysprio) {
    const int aOld = a->qSysprio;
    b->prev_q_sysprio = b->qSysprio;
    b->qSysprio = aOld;
    a->prev_q_sysprio = aOld;
    a->qSysprio = b->prev_q_sysprio;
  }
  std::swap(a->order_key, b->order_key);
  std::swap(a->step_seq, b->step_seq);
}

void cm::leave_user_queue(cmStep* step) { stepQueues_.leaveUserQueue(step); }

void cm::enter_user_queue(cmStep* step) { stepQueues_.enterUserQueue(step); }

void cm::enter_not_queued(cmStep* step) { stepQueues_.enterNotQueued(step); }

void cm::leave_not_queued(cmStep* step) { stepQueues_.leaveNotQueued(step); }

void cm::enqueue_preempted(cmStep* step) {
  const string sid = step->id();
  // The preempted step still holds its machines' starters (suspended there). While its
  // machine counts are still booked, its run classes count those starters already.
  const bool booked = step->preemptMarks().resources_released == 0 && step->preemptMarks().booked == 0;
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    m->lockMachine(QV_FUNC_NAME);
    m->preempt_count += step->tasksOn(m);
    if (booked) m->preempt_booked += step->tasksOn(m);
    dprintfx(D_FULLDEBUG, "enqueue_step_preempted: preempted_initiators incremented to %d on machine %s\n",
             m->preempt_count, m->name().c_str());
    m->unlockMachine(QV_FUNC_NAME);
  }
  if (booked) step->preemptMarks().booked = 1;
  if (step->preemptingStepId.length() > 0) {
    dprintfx(D_FULLDEBUG, "Step %s enqueued system preempted\n", sid.c_str());
    if (!systempreemptedpath.enqueue(step, nullptr))
      dprintfx(D_ALWAYS, "Step %s already in system preempted queue.\n", sid.c_str());
  } else {
    dprintfx(D_FULLDEBUG, "Step %s enqueued user preempted\n", sid.c_str());
    KeyIsRecord scope;  // keyed by step id
    if (!userpreemptedpath.enqueue(step, nullptr))
      dprintfx(D_ALWAYS, "Step %s already in user preempted queue.\n", sid.c_str());
  }
}

void cm::dequeue_preempted(cmStep* step) {
  // Starters given back while suspended are no longer counted (see preempt_used_resources).
  const bool counted = step->preemptMarks().starters_released == 0;
  const bool booked = counted && step->preemptMarks().booked != 0;
  step->preemptMarks().starters_released = 0;
  step->preemptMarks().booked = 0;
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr || !counted) continue;
    m->lockMachine(QV_FUNC_NAME);
    m->preempt_count -= step->tasksOn(m);
    if (m->preempt_count < 0) m->preempt_count = 0;
    if (booked) {
      m->preempt_booked -= step->tasksOn(m);
      if (m->preempt_booked < 0) m->preempt_booked = 0;
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  systempreemptedpath.dequeue(step);
  KeyIsRecord scope;
  userpreemptedpath.dequeue(step);
}

void cm::check_maxrunning(cmStep* step) {
  // Only a step that held a running place until now frees one.
  switch (step->stamped_state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_VACATE_PENDING: break;
    default: return;
  }
  // Each owner that was at its running limit with this step has a place again: its waiting
  // steps deserve another look.
  if (cmMachine* m = step->schedd_machine; m != nullptr && m->scheduled_steps + 1 == m->schedd_max_running) {
    // The schedd's steps are found by their schedd (its own list of them is not kept).
    rescan_steps_where([m, step](cmStep* s) { return s != step && s->schedd_machine == m; });
  }
  if (UserRec* u = step->user_rec; u != nullptr && u->steps_running + 1 == u->max_steps_running) {
    for (auto& [cn, uc] : u->uclasses) {
      std::vector<cmStep*> mine = referencedSteps(uc->user_class_queue, QV_FUNC_NAME);
      for (cmStep* s : mine) {
        set_rescan_on(s, step);
        s->rel_ref(QV_FUNC_NAME);
      }
    }
  }
  if (GroupRec* g = step->group_rec; g != nullptr && g->steps_running + 1 == g->max_steps_running) {
    rescan_steps_where([g, step](cmStep* s) { return s != step && s->group_rec == g; });
  }
}

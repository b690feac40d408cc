#include "cm/CmTimedQueues.h"

#include <vector>

#include "cm/CmUserCmd.h"
#include "cm/cm.h"

#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/dprintf.h"

#define QV_CM_UNBUILT(text) qvexcept(text " is not built", __FILE__, __LINE__)

namespace {
int byTime(time_t a, time_t b) { return (a > b) - (a < b); }
}  // namespace

// Finished jobs by the time they became inactive, then by id.
int job_date_compare(cmJob* a, cmJob* b) {
  if (int r = byTime(a->inactive_since, b->inactive_since)) return r;
  return job_compare(a, b);
}
int step_rejected_date_compare(RejectedStepMach*, RejectedStepMach*) {
  QV_CM_UNBUILT("step_rejected_date_compare");
}
int step_wallclock_hard_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_wallclock_hard_date_compare"); }
int step_wallclock_soft_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_wallclock_soft_date_compare"); }
int step_assigned_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_assigned_date_compare"); }
// Deferred steps by their start date, then by id.
int step_date_compare(cmStep* a, cmStep* b) {
  if (int r = byTime(a->stepVars().startdate, b->stepVars().startdate)) return r;
  return step_compare(a, b);
}
int reservation_start_time_compare(cmReservation*, cmReservation*) {
  QV_CM_UNBUILT("reservation_start_time_compare");
}
int reservation_end_time_compare(cmReservation*, cmReservation*) {
  QV_CM_UNBUILT("reservation_end_time_compare");
}

#define QV_CM_QUEUE_BODIES(Name, T)                                                        \
  void Name::set_timestamp(T*) { QV_CM_UNBUILT(#Name "::set_timestamp"); }                 \
  time_t Name::get_timestamp(T*) { QV_CM_UNBUILT(#Name "::get_timestamp"); }              \
  int Name::process(T*) { QV_CM_UNBUILT(#Name "::process"); }

// A finished job waits "CM Remove Completed Interval" (the queue's delay) after it became
// inactive; then its steps are terminated and, with the last, the job leaves the job path.
void InactiveQueue::set_timestamp(cmJob* j) {
  if (j->inactive_since == 0) j->inactive_since = qv_time();
}
time_t InactiveQueue::get_timestamp(cmJob* j) { return j->inactive_since + delay(); }
int InactiveQueue::process(cmJob* j) {
  cm* c = cm::thecm;
  j->get_ref("InactiveQueue::process");
  dequeue(j);
  dprintfx(D_ALWAYS, "Terminating job %s\n", j->id().c_str());
  if (c != nullptr) {
    c->lockQueues("InactiveQueue::process");
    std::vector<cmStep*> steps;
    void* cursor = nullptr;
    for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor))
      if (auto* cs = dynamic_cast<cmStep*>(s)) {
        cs->get_ref("InactiveQueue::process");
        steps.push_back(cs);
      }
    for (cmStep* s : steps) {
      // A step that became active again meanwhile keeps its job.
      if (cm_step_completed_or_removed(s->state())) c->terminate_step(s);
      s->rel_ref("InactiveQueue::process");
    }
    c->unlockQueues("InactiveQueue::process");
  }
  j->rel_ref("InactiveQueue::process");
  return 0;
}

// A deferred step is due at its start date; releasing it is the dispatch work's.
void DeferredQueue::set_timestamp(cmStep*) {}
time_t DeferredQueue::get_timestamp(cmStep* s) { return s->stepVars().startdate; }
int DeferredQueue::process(cmStep* s) {
  dprintfx(D_ALWAYS, "DeferredQueue::process: releasing step %s is not built\n", s->id().c_str());
  dequeue(s);
  return 0;
}
QV_CM_QUEUE_BODIES(RejectQueue, RejectedStepMach)
QV_CM_QUEUE_BODIES(WallClockHardQueue, cmStep)
QV_CM_QUEUE_BODIES(WallClockSoftQueue, cmStep)
QV_CM_QUEUE_BODIES(AssignedQueue, cmStep)
QV_CM_QUEUE_BODIES(ReservationSetupQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationStartQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationEndQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationRemoveQueue, cmReservation)

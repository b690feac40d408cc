#include "cm/CmTimedQueues.h"

#include <vector>

#include "cm/CmUserCmd.h"
#include "cm/cm.h"

#include "lib/textutil.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/StepLimit.h"

#define QV_CM_UNBUILT(text) qvexcept(text " is not built", __FILE__, __LINE__)

namespace {
int byTime(time_t a, time_t b) { return (a > b) - (a < b); }
int sign(int r) { return (r > 0) - (r < 0); }
}  // namespace

// Finished jobs by the time they became inactive, then by id.
int job_date_compare(cmJob* a, cmJob* b) {
  if (int r = byTime(a->inactive_since, b->inactive_since)) return r;
  return job_compare(a, b);
}
// Rejections by when they fall due, then by step, then by machine name.
int step_rejected_date_compare(RejectedStepMach* a, RejectedStepMach* b) {
  if (int r = byTime(a->when(), b->when())) return r;
  if (int r = step_compare(a->step(), b->step())) return r;
  return sign(strcmpx(a->machine().c_str(), b->machine().c_str()));
}
// Running steps by their hard (soft) end time, then by step, then by id text.
int step_wallclock_hard_date_compare(cmStep* a, cmStep* b) {
  if (int r = byTime(a->expected_end_time, b->expected_end_time)) return r;
  if (int r = step_compare(a, b)) return r;
  return sign(strcmpx(a->id().c_str(), b->id().c_str()));
}
int step_wallclock_soft_date_compare(cmStep* a, cmStep* b) {
  if (int r = byTime(a->soft_limit_end_time, b->soft_limit_end_time)) return r;
  if (int r = step_compare(a, b)) return r;
  return sign(strcmpx(a->id().c_str(), b->id().c_str()));
}
// Parallel steps by when their hold falls due, then by step.
int step_assigned_date_compare(cmStep* a, cmStep* b) {
  if (int r = byTime(a->assigned_time, b->assigned_time)) return r;
  return step_compare(a, b);
}
// Deferred steps by their start date, then by id.
int step_date_compare(cmStep* a, cmStep* b) {
  if (int r = byTime(a->stepVars().startdate, b->stepVars().startdate)) return r;
  return step_compare(a, b);
}
int reservation_start_time_compare(cmReservation*, cmReservation*) { QV_CM_UNBUILT("reservation_start_time_compare"); }
int reservation_end_time_compare(cmReservation*, cmReservation*) { QV_CM_UNBUILT("reservation_end_time_compare"); }

#define QV_CM_QUEUE_BODIES(Name, T)                                          \
  void Name::set_timestamp(T*) { QV_CM_UNBUILT(#Name "::set_timestamp"); }   \
  time_t Name::get_timestamp(T*) { QV_CM_UNBUILT(#Name "::get_timestamp"); } \
  int Name::process(T*) { QV_CM_UNBUILT(#Name "::process"); }

// A finished job waits "CM Remove Completed Interval" (the queue's delay) after it became
// inactive; then its steps are terminated and, with the last, the job leaves the job path.
void InactiveQueue::set_timestamp(cmJob* j) {
  if (j->inactive_since == 0) j->inactive_since = qv_time();
}
time_t InactiveQueue::get_timestamp(cmJob* j) { return j->inactive_since + delay(); }
int InactiveQueue::process(cmJob* j) {
  cm* c = cm::thecm;
  j->get_ref(QV_FUNC_NAME);
  dequeue(j);
  dprintfx(D_ALWAYS, "Terminating job %s\n", j->id().c_str());
  if (c != nullptr) {
    c->lockQueues(QV_FUNC_NAME);
    std::vector<cmStep*> steps;
    void* cursor = nullptr;
    for (Step* s = j->stepList().getFirstJobStep(cursor); s != nullptr; s = j->stepList().getNextJobStep(cursor))
      if (auto* cs = dynamic_cast<cmStep*>(s)) {
        cs->get_ref(QV_FUNC_NAME);
        steps.push_back(cs);
      }
    for (cmStep* s : steps) {
      // A step that became active again meanwhile keeps its job.
      if (cm_step_completed_or_removed(s->state())) c->terminate_step(s);
      s->rel_ref(QV_FUNC_NAME);
    }
    c->unlockQueues(QV_FUNC_NAME);
  }
  j->rel_ref(QV_FUNC_NAME);
  return 0;
}

namespace {

// The queue's own request line, then a cycle (posted only with an interval above 0).
void requestCycle(cm* c, const char* line) {
  dprintfx(D_NEGOTIATE, "%s", line);
  c->cycle_wanted.store(1);
  c->tapNegotiatorThread();
}

}  // namespace

// A deferred step is due at its start date; then it is filed again as Idle.
void DeferredQueue::set_timestamp(cmStep*) {}
time_t DeferredQueue::get_timestamp(cmStep* s) { return s->stepVars().startdate; }
int DeferredQueue::process(cmStep* s) {
  cm* c = cm::thecm;
  if (c == nullptr) {
    dequeue(s);
    return 0;
  }
  c->lockQueues(QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  if (s->state() == STATE_DEFERRED) {
    dprintfx(D_FULLDEBUG, "Released step %s\n", s->id().c_str());
    // dequeue_step takes it off this queue and makes it Idle; filing it now queues it.
    c->dequeue_step(s);
    s->negotiatorFlags &= ~(cmStep::USER_MAX_QUEUED | cmStep::GROUP_MAX_QUEUED | cmStep::CLASS_MAX_QUEUED);
    c->add_step_queue(s);
  } else {
    dequeue(s);
  }
  Step::unlock(s, QV_FUNC_NAME);
  c->unlockQueues(QV_FUNC_NAME);
  requestCycle(c, "DeferredQueue:process requests NEGOTIATOR CYCLE\n");
  return 0;
}

// A rejection falls due "CM Reject Defer Interval" after it was made; then the machine may be
// offered the step again.
void RejectQueue::set_timestamp(RejectedStepMach*) {}
time_t RejectQueue::get_timestamp(RejectedStepMach* r) { return r->when() + delay(); }
// Unchecked by the thread-safety analysis: the queues lock is taken only when a negotiator
// object exists (unit tests run this without one), a conditional hold it cannot follow.
int RejectQueue::process(RejectedStepMach* r) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  r->get_ref(QV_FUNC_NAME);
  cmStep* s = r->step();
  if (!dequeue(r)) {
    string text;
    text.sprintf("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ", s->id().c_str(),
                 r->machine().c_str());
    qvexcept(text.c_str(), __FILE__, __LINE__);
  }
  if (c != nullptr) c->lockQueues(QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  dprintfx(D_FULLDEBUG, "Removing rejected_step_mach from rejectqueue for Step %s rejected by machine %s \n",
           s->id().c_str(), r->machine().c_str());
  auto& list = s->rejected_machs;
  for (auto it = list.begin(); it != list.end();)
    it = (it->machine == r->machine() && it->when == r->when()) ? list.erase(it) : it + 1;
  const bool idle = s->state() == STATE_IDLE;
  if (idle && c != nullptr) {
    // The machine may take the step again: run classes scanned since look at it anew.
    s->step_stamp = c->stepStampNow();
    if (s->class_rec != nullptr) s->class_rec->flags |= ClassRec::RESCAN;
  }
  Step::unlock(s, QV_FUNC_NAME);
  if (c != nullptr) {
    c->unlockQueues(QV_FUNC_NAME);
    if (idle) requestCycle(c, "RejectQueue::process requests NEGOTIATOR CYCLE\n");
  }
  r->rel_ref(QV_FUNC_NAME);
  return 0;
}

// Running steps are due at their end times; the startd of the first machine is told.
namespace {

Mutex g_limit_sink_mu;
StepLimitSink g_limit_sink GUARDED_BY(g_limit_sink_mu);

void sendLimit(cmStep* s, int kind, const char* queue) {
  cmMachine* m = s->first_machine;
  if (m == nullptr && !s->run_mach.empty()) m = s->run_mach[0];
  if (m == nullptr) {
    dprintfx(D_ALWAYS, "%s::process: Step %s has no machine to send its limit to\n", queue, s->id().c_str());
    return;
  }
  {
    MutexLock g(g_limit_sink_mu);
    if (g_limit_sink) {
      g_limit_sink(m->name(), s->id(), kind);
      return;
    }
  }
  queueStartd(m, new StepLimitOutboundTransaction(kind, s->id()));
  dprintfx(D_FULLDEBUG, "%s::process: Sent StepLimitOutboundTransaction for step %s to Startd on machine %s\n", queue,
           s->id().c_str(), m->name().c_str());
}

}  // namespace

void cm_send_step_limit(cmStep* step, int kind, const char* queue) { sendLimit(step, kind, queue); }

void WallClockHardQueue::set_timestamp(cmStep*) {}
time_t WallClockHardQueue::get_timestamp(cmStep* s) { return s->expected_end_time; }
// Unchecked by the thread-safety analysis: the queues lock is taken only when a negotiator
// object exists (unit tests run this without one), a conditional hold it cannot follow.
int WallClockHardQueue::process(cmStep* s) NO_THREAD_SAFETY_ANALYSIS {
  dprintfx(D_ALWAYS, "Step %s exceeded the hard wallclock limit\n", s->id().c_str());
  cm* c = cm::thecm;
  if (c != nullptr) c->lockQueues(QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  s->get_ref(QV_FUNC_NAME);
  dequeue(s);
  dprintfx(D_FULLDEBUG, "WallClockHardQueue::process: Step %s removed from the queue\n", s->id().c_str());
  sendLimit(s, StepLimitOutboundTransaction::HARD, "WallClockHardQueue");
  Step::unlock(s, QV_FUNC_NAME);
  if (c != nullptr) c->unlockQueues(QV_FUNC_NAME);
  s->rel_ref(QV_FUNC_NAME);
  return 0;
}

void WallClockSoftQueue::set_timestamp(cmStep*) {}
time_t WallClockSoftQueue::get_timestamp(cmStep* s) { return s->soft_limit_end_time; }
// Unchecked by the thread-safety analysis: the queues lock is taken only when a negotiator
// object exists (unit tests run this without one), a conditional hold it cannot follow.
int WallClockSoftQueue::process(cmStep* s) NO_THREAD_SAFETY_ANALYSIS {
  dprintfx(D_ALWAYS, "Step %s has reached soft wallclock limit\n", s->id().c_str());
  cm* c = cm::thecm;
  if (c != nullptr) c->lockQueues(QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  s->get_ref(QV_FUNC_NAME);
  dequeue(s);
  dprintfx(D_FULLDEBUG, "WallClockSoftQueue::process: Step %s removed from the queue\n", s->id().c_str());
  s->soft_limit_passed = 1;
  sendLimit(s, StepLimitOutboundTransaction::SOFT, "WallClockSoftQueue");
  Step::unlock(s, QV_FUNC_NAME);
  if (c != nullptr) c->unlockQueues(QV_FUNC_NAME);
  s->rel_ref(QV_FUNC_NAME);
  return 0;
}
// A parallel step below its minimum holds its machines for "Negotiator Parallel Hold Interval"
// after it got the first; then they are given back and the step competes afresh.
void AssignedQueue::set_timestamp(cmStep* s) { s->assigned_time = static_cast<int>(qv_time()); }
time_t AssignedQueue::get_timestamp(cmStep* s) { return static_cast<time_t>(s->assigned_time) + delay(); }
int AssignedQueue::process(cmStep* s) {
  cm* c = cm::thecm;
  if (c == nullptr) {
    dequeue(s);
    return 0;
  }
  c->lockQueues(QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  c->release_parallel_hold(s);
  Step::unlock(s, QV_FUNC_NAME);
  c->unlockQueues(QV_FUNC_NAME);
  requestCycle(c, "AssignedQueue::process requests NEGOTIATOR CYCLE\n");
  return 0;
}
QV_CM_QUEUE_BODIES(ReservationSetupQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationStartQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationEndQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationRemoveQueue, cmReservation)

void TEST_setStepLimitSink(StepLimitSink sink) {
  MutexLock g(g_limit_sink_mu);
  g_limit_sink = std::move(sink);
}

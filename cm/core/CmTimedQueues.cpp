#include "cm/core/CmTimedQueues.h"

#include <vector>

#include "cm/core/CmUserCmd.h"
#include "cm/core/cm.h"

#include "lib/textutil.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/lib/StepLimit.h"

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
// Reservations by start (end) time, then by id.
int reservation_start_time_compare(cmReservation* a, cmReservation* b) {
  if (int r = byTime(a->startTime(), b->startTime())) return r;
  return sign(strcmpx(a->id().c_str(), b->id().c_str()));
}
int reservation_end_time_compare(cmReservation* a, cmReservation* b) {
  if (int r = byTime(a->endTime(), b->endTime())) return r;
  return sign(strcmpx(a->id().c_str(), b->id().c_str()));
}

// A finished job waits "CM Remove Completed Interval" (the queue's delay) after it became
// inactive; then its steps are terminated and, with the last, the job leaves the job path.
void InactiveQueue::set_timestamp(cmJob* j) {
  if (j->inactive_since == 0) j->inactive_since = qv_time();
}
time_t InactiveQueue::get_timestamp(cmJob* j) { return j->inactive_since + delay(); }
int InactiveQueue::process(cmJob* j) {
  cm* c = cm_;
  j->get_ref(QV_FUNC_NAME);
  dequeue(j);
  dprintfx(D_ALWAYS, "Terminating job %s\n", j->id().c_str());
  if (c != nullptr) {
    cm::QueuesHold hold(*c, QV_FUNC_NAME);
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
  cm* c = cm_;
  if (c == nullptr) {
    dequeue(s);
    return 0;
  }
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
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
  hold.release();
  requestCycle(c, "DeferredQueue:process requests NEGOTIATOR CYCLE\n");
  return 0;
}

// A rejection falls due "CM Reject Defer Interval" after it was made; then the machine may be
// offered the step again.
void RejectQueue::set_timestamp(RejectedStepMach*) {}
time_t RejectQueue::get_timestamp(RejectedStepMach* r) { return r->when() + delay(); }
int RejectQueue::process(RejectedStepMach* r) {
  cm* c = cm_;
  r->get_ref(QV_FUNC_NAME);
  cmStep* s = r->step();
  if (!dequeue(r)) {
    string text;
    text.sprintf("Unable to remove step_mach from rejectqueue for Step %s rejected by machine %s ", s->id().c_str(),
                 r->machine().c_str());
    qvexcept(text.c_str(), __FILE__, __LINE__);
  }
  cm::QueuesHold hold(c, QV_FUNC_NAME);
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
  hold.release();
  if (c != nullptr) {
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

namespace {

// While the queue thread waited for the locks, the step was taken out (checkpoint,
// preemption, end) or filed again by a later end time (resume, a longer limit): that decides.
void notDueAnyMore(cmStep* s, const char* queue) {
  dprintfx(D_FULLDEBUG, "%s::process: Step %s is no longer due in the queue; no limit is sent\n", queue,
           s->id().c_str());
}

}  // namespace

void WallClockHardQueue::set_timestamp(cmStep*) {}
time_t WallClockHardQueue::get_timestamp(cmStep* s) { return s->expected_end_time; }
int WallClockHardQueue::process(cmStep* s) {
  dprintfx(D_ALWAYS, "Step %s exceeded the hard wallclock limit\n", s->id().c_str());
  cm* c = cm_;
  cm::QueuesHold hold(c, QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  s->get_ref(QV_FUNC_NAME);
  if (dequeue_due(s)) {
    dprintfx(D_FULLDEBUG, "WallClockHardQueue::process: Step %s removed from the queue\n", s->id().c_str());
    sendLimit(s, StepLimitOutboundTransaction::HARD, "WallClockHardQueue");
  } else {
    notDueAnyMore(s, "WallClockHardQueue");
  }
  Step::unlock(s, QV_FUNC_NAME);
  hold.release();
  s->rel_ref(QV_FUNC_NAME);
  return 0;
}

void WallClockSoftQueue::set_timestamp(cmStep*) {}
time_t WallClockSoftQueue::get_timestamp(cmStep* s) { return s->soft_limit_end_time; }
int WallClockSoftQueue::process(cmStep* s) {
  dprintfx(D_ALWAYS, "Step %s has reached soft wallclock limit\n", s->id().c_str());
  cm* c = cm_;
  cm::QueuesHold hold(c, QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  s->get_ref(QV_FUNC_NAME);
  if (dequeue_due(s)) {
    dprintfx(D_FULLDEBUG, "WallClockSoftQueue::process: Step %s removed from the queue\n", s->id().c_str());
    s->soft_limit_passed = 1;
    sendLimit(s, StepLimitOutboundTransaction::SOFT, "WallClockSoftQueue");
  } else {
    notDueAnyMore(s, "WallClockSoftQueue");
  }
  Step::unlock(s, QV_FUNC_NAME);
  hold.release();
  s->rel_ref(QV_FUNC_NAME);
  return 0;
}
// A parallel step below its minimum holds its machines for "Negotiator Parallel Hold Interval"
// after it got the first; then they are given back and the step competes afresh.
void AssignedQueue::set_timestamp(cmStep* s) { s->assigned_time = static_cast<int>(qv_time()); }
time_t AssignedQueue::get_timestamp(cmStep* s) { return static_cast<time_t>(s->assigned_time) + delay(); }
int AssignedQueue::process(cmStep* s) {
  cm* c = cm_;
  if (c == nullptr) {
    dequeue(s);
    return 0;
  }
  cm::QueuesHold hold(*c, QV_FUNC_NAME);
  Step::writeLock(s, QV_FUNC_NAME);
  c->release_parallel_hold(s);
  Step::unlock(s, QV_FUNC_NAME);
  hold.release();
  requestCycle(c, "AssignedQueue::process requests NEGOTIATOR CYCLE\n");
  return 0;
}

// ---- the reservation times --------------------------------------------------------------------
namespace {
// The cluster's removal delay in seconds, read afresh each time (a reconfiguration takes effect
// on the next reservation asked about).
time_t removalDelay() {
  ConfigSet* set = ConfigSet::acquireCurrent();
  if (set == nullptr) return 0;
  const int delay = set->fileInt("RESERVATION_REMOVAL_DELAY");
  set->rel_ref("removalDelay");
  return delay > 0 ? delay : 0;
}
const char* okText(int rc) { return rc != 0 ? "OK" : "FAILED"; }
}  // namespace

// A WAITING reservation falls due at its setup begin: it is checked and moves to SETUP.
void ReservationSetupQueue::set_timestamp(cmReservation*) {}
time_t ReservationSetupQueue::get_timestamp(cmReservation* r) { return static_cast<time_t>(r->setupTime()); }
int ReservationSetupQueue::process(cmReservation* r) {
  static const char* kWho = "ReservationSetupQueue::process";
  cm* c = cm_;
  dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has reached its setup begin time.\n",
           r->id().c_str());
  if (c == nullptr) {
    dequeue(r);
    return 0;
  }
  cm::QueuesHold hold(*c, kWho);
  r->get_ref(kWho);
  dequeue(r);
  dprintfx(D_RESERVATION, "RES: ReservationSetupQueue::process: Reservation %s has been removed from the queue.\n",
           r->id().c_str());
  r->setReservationStatus(Reservation::SETUP);
  dprintfx(D_RESERVATION,
           "RES: ReservationSetupQueue::process: the state of Reservation %s has been changed to SETUP.\n",
           r->id().c_str());
  const int rc = c->reservationStartQueue.enqueue(r);
  dprintfx(D_RESERVATION,
           "RES: ReservationSetupQueue::process: Reservation %s has been enqueued to reservationstartqueue(%s).\n",
           r->id().c_str(), okText(rc));
  r->rel_ref(kWho);
  return 0;
}

// A SETUP reservation falls due at its start: it becomes ACTIVE, its schedd learns it and a
// cycle is asked for so bound steps can start on its machines.
void ReservationStartQueue::set_timestamp(cmReservation*) {}
time_t ReservationStartQueue::get_timestamp(cmReservation* r) { return static_cast<time_t>(r->startTime()); }
int ReservationStartQueue::process(cmReservation* r) {
  static const char* kWho = "ReservationStartQueue::process";
  cm* c = cm_;
  dprintfx(D_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has reached its start time\n",
           r->id().c_str());
  if (c == nullptr) {
    dequeue(r);
    return 0;
  }
  cm::QueuesHold hold(*c, kWho);
  r->get_ref(kWho);
  int rc = dequeue(r);
  dprintfx(D_RESERVATION, "RES: ReservationStartQueue::process: Reservation %s has been removed from the queue(%s)\n",
           r->id().c_str(), okText(rc));
  // The change to ACTIVE raises the update count (once).
  r->setReservationStatus(Reservation::ACTIVE);
  const int64_t now = qv_time();
  r->writeLock(kWho);
  r->setActualReservationStartTime(now);
  r->unlock(kWho);
  sendReservationData(r);
  dprintfx(D_RESERVATION,
           "RES: ReservationStartQueue::process: the state of Reservation %s has been changed to ACTIVE\n",
           r->id().c_str());
  rc = c->reservationEndQueue.enqueue(r);
  dprintfx(D_RESERVATION,
           "RES: ReservationStartQueue::process: Reservation %s has been enqueued to reservationendqueue(%s)\n",
           r->id().c_str(), okText(rc));
  rc = c->active_reservation_path.enqueue(r, nullptr);
  dprintfx(D_RESERVATION,
           "RES: ReservationStartQueue::process: Reservation %s has been enqueued to active_reservation_path(%s). "
           "Actual start time=%d.\n",
           r->id().c_str(), okText(rc), static_cast<int>(now));
  r->rel_ref(kWho);
  hold.release();
  requestCycle(c, "ReservationStartQueue:process requests NEGOTIATOR CYCLE\n");
  return 0;
}

// An active reservation falls due at its end: COMPLETE, off the active path and on the remove
// queue, which frees its machines and bound steps at once.
void ReservationEndQueue::set_timestamp(cmReservation*) {}
time_t ReservationEndQueue::get_timestamp(cmReservation* r) { return static_cast<time_t>(r->endTime()); }
int ReservationEndQueue::process(cmReservation* r) {
  static const char* kWho = "ReservationEndQueue::process";
  cm* c = cm_;
  dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has reached its end time\n",
           r->id().c_str());
  if (c == nullptr) {
    dequeue(r);
    return 0;
  }
  cm::QueuesHold hold(*c, kWho);
  r->get_ref(kWho);
  int rc = dequeue(r);
  dprintfx(D_RESERVATION, "RES: ReservationEndQueue::process: Reservation %s has been removed from the queue(%s)\n",
           r->id().c_str(), okText(rc));
  // The change to COMPLETE raises the update count (once).
  r->setReservationStatus(Reservation::COMPLETE);
  dprintfx(D_RESERVATION,
           "RES: ReservationEndQueue::process: the state of Reservation %s has been changed to COMPLETE\n",
           r->id().c_str());
  rc = c->active_reservation_path.dequeue(r);
  dprintfx(D_RESERVATION,
           "RES: ReservationEndQueue::process: Reservation %s has been removed from active_reservation_path(%s)\n",
           r->id().c_str(), okText(rc));
  rc = c->reservationRemoveQueue.enqueue(r);
  dprintfx(D_RESERVATION,
           "RES: ReservationEndQueue::process: Reservation %s has been enqueued to reservationremovequeue(%s)\n",
           r->id().c_str(), okText(rc));
  r->rel_ref(kWho);
  return 0;
}

// Entering the remove queue ends the reservation's use at once: actual end now, bound steps
// unbound, machines given back, and a cycle so the machines are scheduled. It is due the
// removal delay later.
void ReservationRemoveQueue::set_timestamp(cmReservation* r) {
  static const char* kWho = "ReservationRemoveQueue::set_timestamp";
  r->get_ref(kWho);
  const int64_t now = qv_time();
  r->writeLock(kWho);
  // Filed again after an unanswered removal order: its use ended already.
  const bool first = r->actualEndTime() == 0;
  if (first) r->setActualReservationEndTime(now);
  r->remove_delay_from = now;
  r->unlock(kWho);
  dprintfx(D_RESERVATION,
           "RES: ReservationRemoveQueue::set_timestamp: Reservation %s has been enqueued to reservationremovequeue. "
           "Actual end time = %d.\n",
           r->id().c_str(), static_cast<int>(r->actualEndTime()));
  if (first) {
    r->unbind_all_steps();  // takes the reservation lock itself
    r->removeAllMachines();
    if (cm* c = cm_) {
      c->cycle_wanted.store(1);
      c->tapNegotiatorThread();
    }
  }
  r->rel_ref(kWho);
}
time_t ReservationRemoveQueue::get_timestamp(cmReservation* r) {
  return static_cast<time_t>(r->remove_delay_from.load()) + removalDelay();
}
int ReservationRemoveQueue::process(cmReservation* r) {
  static const char* kWho = "ReservationRemoveQueue::process";
  cm* c = cm_;
  dprintfx(D_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has reached its remove time\n",
           r->id().c_str());
  if (c == nullptr) {
    dequeue(r);
    return 0;
  }
  cm::QueuesHold hold(*c, kWho);
  r->get_ref(kWho);
  const int rc = dequeue(r);
  dprintfx(D_RESERVATION, "RES: ReservationRemoveQueue::process: Reservation %s has been removed from the queue(%s)\n",
           r->id().c_str(), okText(rc));
  sendReservationRemoveOrder(r);
  r->rel_ref(kWho);
  return 0;
}

void TEST_setStepLimitSink(StepLimitSink sink) {
  MutexLock g(g_limit_sink_mu);
  g_limit_sink = std::move(sink);
}

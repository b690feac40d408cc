// The negotiator's timed queues: finished jobs, rejected step-machine pairs, wall-clock ends,
// machines held for parallel steps, deferred steps and the four reservation times.
//
// Each is a TimeDelayQueue with its order. Their stamps, due times and actions belong to the
// timed-queues and reservations work; until then each of those bodies ends the daemon
// through qvexcept naming itself as not built. Nothing enqueues into them yet.
//
// Thread safety: thread-safe (TimeDelayQueue).
#ifndef QV_CM_CMTIMEDQUEUES_H
#define QV_CM_CMTIMEDQUEUES_H

#include "cm/CmRecords.h"
#include "qvapi/thread/TimeDelayQueue.h"

int job_date_compare(cmJob* a, cmJob* b);
int step_rejected_date_compare(RejectedStepMach* a, RejectedStepMach* b);
int step_wallclock_hard_date_compare(cmStep* a, cmStep* b);
int step_wallclock_soft_date_compare(cmStep* a, cmStep* b);
int step_assigned_date_compare(cmStep* a, cmStep* b);
int step_date_compare(cmStep* a, cmStep* b);
int reservation_start_time_compare(cmReservation* a, cmReservation* b);
int reservation_end_time_compare(cmReservation* a, cmReservation* b);

// One queue class whose three bodies are not built yet.
#define QV_CM_TIMED_QUEUE(Name, T)                                     \
  class Name : public TimeDelayQueue<T> {                              \
   public:                                                             \
    Name(int delay, Compare compare) : TimeDelayQueue<T>(delay, compare) {} \
    ~Name() override { stop(); }                                       \
    void set_timestamp(T* e) override;                                 \
    time_t get_timestamp(T* e) override;                               \
    int process(T* e) override;                                        \
  };

QV_CM_TIMED_QUEUE(InactiveQueue, cmJob)
QV_CM_TIMED_QUEUE(RejectQueue, RejectedStepMach)
QV_CM_TIMED_QUEUE(WallClockHardQueue, cmStep)
QV_CM_TIMED_QUEUE(WallClockSoftQueue, cmStep)
QV_CM_TIMED_QUEUE(AssignedQueue, cmStep)
QV_CM_TIMED_QUEUE(DeferredQueue, cmStep)
QV_CM_TIMED_QUEUE(ReservationSetupQueue, cmReservation)
QV_CM_TIMED_QUEUE(ReservationStartQueue, cmReservation)
QV_CM_TIMED_QUEUE(ReservationEndQueue, cmReservation)
QV_CM_TIMED_QUEUE(ReservationRemoveQueue, cmReservation)

#undef QV_CM_TIMED_QUEUE

#endif

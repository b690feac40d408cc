// The negotiator's timed queues: finished jobs, rejected step-machine pairs, wall-clock ends,
// machines held for parallel steps, deferred steps and the four reservation times.
//
// Each is a TimeDelayQueue with its order; its process runs on the queue's own thread, takes
// "Update Queues" and then the element's step lock:
//   InactiveQueue        a finished job, "CM Remove Completed Interval" after it became
//                        inactive: its steps are terminated and the job goes;
//   RejectQueue          a machine's rejection of a step, "CM Reject Defer Interval" after it
//                        was made: the machine may be offered the step again;
//   DeferredQueue        a step deferred to its start date: filed again as Idle then;
//   WallClockHard/Soft   a running step at its hard (soft) end time: StepLimit (90) to the
//                        startd of its first machine;
//   AssignedQueue        a parallel step below its minimum, "Negotiator Parallel Hold
//                        Interval" after its first machine: its machines are given back.
//   ReservationSetupQueue  a WAITING reservation at its setup begin: SETUP (machines checked);
//   ReservationStartQueue  a SETUP reservation at its start: ACTIVE, its schedd told (124);
//   ReservationEndQueue    an active reservation at its end: COMPLETE, on the remove queue;
//   ReservationRemoveQueue a CANCEL/COMPLETE reservation: filing it frees its machines and
//                          steps at once; "RESERVATION_REMOVAL_DELAY" later its schedd gets the
//                          removal order (125).
//
// Thread safety: thread-safe (TimeDelayQueue).
#ifndef QV_CM_CMTIMEDQUEUES_H
#define QV_CM_CMTIMEDQUEUES_H

#include <functional>

#include "cm/core/CmRecords.h"
#include "qvapi/thread/TimeDelayQueue.h"

class cm;

int job_date_compare(cmJob* a, cmJob* b);
int step_rejected_date_compare(RejectedStepMach* a, RejectedStepMach* b);
int step_wallclock_hard_date_compare(cmStep* a, cmStep* b);
int step_wallclock_soft_date_compare(cmStep* a, cmStep* b);
int step_assigned_date_compare(cmStep* a, cmStep* b);
int step_date_compare(cmStep* a, cmStep* b);
int reservation_start_time_compare(cmReservation* a, cmReservation* b);
int reservation_end_time_compare(cmReservation* a, cmReservation* b);

// One queue class with its three bodies. owner is the negotiator object whose records the
// bodies change (not owned; its member, so it outlives the queue), or null for a queue
// outside one (its bodies then take no "Update Queues" and reach no negotiator record).
#define QV_CM_TIMED_QUEUE(Name, T)                                                                 \
  class Name : public TimeDelayQueue<T> {                                                          \
   public:                                                                                         \
    Name(cm* owner, int delay, Compare compare) : TimeDelayQueue<T>(delay, compare), cm_(owner) {} \
    ~Name() override { stop(); }                                                                   \
    void set_timestamp(T* e) override;                                                             \
    time_t get_timestamp(T* e) override;                                                           \
    int process(T* e) override;                                                                    \
                                                                                                   \
   private:                                                                                        \
    cm* const cm_;                                                                                 \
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

// Sends the wall-clock limit order of a running step (StepLimit 90, kind 2 hard or 3 soft) to
// the startd of its first machine (or to the test sink); queue names the sender in the log.
void cm_send_step_limit(cmStep* step, int kind, const char* queue);

// ---- for testing ----------------------------------------------------------------------------
// Receives the wall-clock limit orders (first machine, step id, kind) instead of the startd
// queues while set; null restores queueing.
using StepLimitSink = std::function<void(const string& machine, const string& step, int kind)>;
void TEST_setStepLimitSink(StepLimitSink sink);

#endif

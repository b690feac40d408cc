#include "cm/CmTimedQueues.h"

#include "qvapi/base/qvexcept.h"

#define QV_CM_UNBUILT(text) qvexcept(text " is not built", __FILE__, __LINE__)

int job_date_compare(cmJob*, cmJob*) { QV_CM_UNBUILT("job_date_compare"); }
int step_rejected_date_compare(RejectedStepMach*, RejectedStepMach*) {
  QV_CM_UNBUILT("step_rejected_date_compare");
}
int step_wallclock_hard_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_wallclock_hard_date_compare"); }
int step_wallclock_soft_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_wallclock_soft_date_compare"); }
int step_assigned_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_assigned_date_compare"); }
int step_date_compare(cmStep*, cmStep*) { QV_CM_UNBUILT("step_date_compare"); }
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

QV_CM_QUEUE_BODIES(InactiveQueue, cmJob)
QV_CM_QUEUE_BODIES(RejectQueue, RejectedStepMach)
QV_CM_QUEUE_BODIES(WallClockHardQueue, cmStep)
QV_CM_QUEUE_BODIES(WallClockSoftQueue, cmStep)
QV_CM_QUEUE_BODIES(AssignedQueue, cmStep)
QV_CM_QUEUE_BODIES(DeferredQueue, cmStep)
QV_CM_QUEUE_BODIES(ReservationSetupQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationStartQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationEndQueue, cmReservation)
QV_CM_QUEUE_BODIES(ReservationRemoveQueue, cmReservation)

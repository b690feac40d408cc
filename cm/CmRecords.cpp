#include "cm/CmRecords.h"

#include "qvapi/base/qvexcept.h"

// Each order belongs to the records work; reaching one today means a record was filed into a
// path before its order exists, which is a broken invariant.
#define QV_CM_UNBUILT_ORDER(name)                                  \
  int name(void*, void*) {                                         \
    qvexcept(#name " is not built", __FILE__, __LINE__);           \
  }

QV_CM_UNBUILT_ORDER(machine_prio_compare)
QV_CM_UNBUILT_ORDER(RESmachine_prio_compare)
QV_CM_UNBUILT_ORDER(step_id_compare)
QV_CM_UNBUILT_ORDER(step_compare)
QV_CM_UNBUILT_ORDER(step_prio_compare)
QV_CM_UNBUILT_ORDER(step_preempted_prio_compare)
QV_CM_UNBUILT_ORDER(job_id_compare)
QV_CM_UNBUILT_ORDER(class_name_compare)
QV_CM_UNBUILT_ORDER(set_mpl_compare)
QV_CM_UNBUILT_ORDER(reservation_id_compare)
QV_CM_UNBUILT_ORDER(reservation_start_time_compare)

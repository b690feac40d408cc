/*
 * Stamps out one log-only IntervalAction body for each of the four timer classes.
 */
#include "cm/CmIntervalTimers.h"

#include "qvapi/log/dprintf.h"

// The argument serves as both class and text, so ShowThreadCount logs "ShowThreadCount: the
// interval action is not built".
#define QV_CM_ACTION_NOT_BUILT(Name)                                                 \
  void Name::IntervalAction() {                                                      \
    dprintfx(D_ALWAYS, "%s: the interval action is not built\n", #Name);             \
  }

QV_CM_ACTION_NOT_BUILT(ShowThreadCount)
QV_CM_ACTION_NOT_BUILT(MonitorMachines)
QV_CM_ACTION_NOT_BUILT(Rebalance)
QV_CM_ACTION_NOT_BUILT(CleanGfPartitions)

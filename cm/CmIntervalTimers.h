// The negotiator's four periodic actions: the thread count log, machine monitoring, the
// system-priority rebalance and the Gridframe partition clean-up. Each is an IntervalTimer
// made idle (interval 0); the configuration gives the intervals. The actions themselves come
// with the machines-and-queries work: until then each run only logs that it is not built.
//
// Thread safety: thread-safe (IntervalTimer).
#ifndef QV_CM_CMINTERVALTIMERS_H
#define QV_CM_CMINTERVALTIMERS_H

#include "qvapi/thread/IntervalTimer.h"

#define QV_CM_INTERVAL_TIMER(Name)              \
  class Name : public IntervalTimer {           \
   public:                                      \
    Name() = default;                           \
    ~Name() override { stop(); }                \
    void IntervalAction() override;             \
  };

QV_CM_INTERVAL_TIMER(ShowThreadCount)
QV_CM_INTERVAL_TIMER(MonitorMachines)
QV_CM_INTERVAL_TIMER(Rebalance)
QV_CM_INTERVAL_TIMER(CleanGfPartitions)

#undef QV_CM_INTERVAL_TIMER

#endif

// The negotiator's four periodic actions, each an IntervalTimer made idle (interval 0) whose
// interval the configuration and start-up give:
//   ShowThreadCount    300000 ms, only when debug flag 0x20000000 is on at start-up: logs the
//                      connection and transaction totals of every machine record;
//   MonitorMachines    "Machine Update Interval" s: one machine monitoring pass
//                      (MachineMonitor, with the interval in seconds);
//   Rebalance          "CM Recalculate sysprio Interval" s: recomputes SYSPRIO of waiting
//                      steps and refiles those whose value changed (cm::rebalance_sysprio);
//   CleanGfPartitions  only on a Gridframe cluster, whose support is not built: it logs so.
//
// Thread safety: thread-safe (IntervalTimer); each action runs on its timer's thread and
// takes the negotiator's locks it needs.
#ifndef QV_CM_CMINTERVALTIMERS_H
#define QV_CM_CMINTERVALTIMERS_H

#include "qvapi/thread/IntervalTimer.h"

#define QV_CM_INTERVAL_TIMER(Name)    \
  class Name : public IntervalTimer { \
   public:                            \
    Name() = default;                 \
    ~Name() override { stop(); }      \
    void IntervalAction() override;   \
  };

QV_CM_INTERVAL_TIMER(ShowThreadCount)
QV_CM_INTERVAL_TIMER(MonitorMachines)
QV_CM_INTERVAL_TIMER(Rebalance)
QV_CM_INTERVAL_TIMER(CleanGfPartitions)

#undef QV_CM_INTERVAL_TIMER

#endif

// The negotiator's four periodic actions, each an IntervalTimer made idle (interval 0) whose
// interval the configuration and start-up give:
//   ShowThreadCount    300000 ms, only when debug flag 0x20000000 is on at start-up: logs the
//                      connection and transaction totals of every machine record;
//   MonitorMachines    "Machine Update Interval" s: one machine monitoring pass
//                      (MachineMonitor, with the interval in seconds);
//   Rebalance          "CM Recalculate sysprio Interval" s: recomputes SYSPRIO of waiting
//                      steps and refiles those whose value changed (cm::rebalance_sysprio);
//   CleanGfPartitions  GRIDFRAME_CLEANUP_INTERVAL s, only on a Gridframe cluster: while its
//                      Gridframe system is enabled and active, the Gridframe layer's
//                      partition manager removes the left-over partitions of its own.
//
// Thread safety: thread-safe (IntervalTimer); each action runs on its timer's thread and
// takes the negotiator's locks it needs.
#ifndef QV_CM_CMINTERVALTIMERS_H
#define QV_CM_CMINTERVALTIMERS_H

#include "qvapi/thread/IntervalTimer.h"

class cm;

// owner: the process object an action works on (null: none, and the action does nothing that
// needs one).
#define QV_CM_INTERVAL_TIMER(Name)                        \
  class Name : public IntervalTimer {                     \
   public:                                                \
    explicit Name(cm* owner = nullptr) : owner_(owner) {} \
    ~Name() override { stop(); }                          \
    void IntervalAction() override;                       \
                                                          \
   private:                                               \
    [[maybe_unused]] cm* owner_;                          \
  };

QV_CM_INTERVAL_TIMER(ShowThreadCount)
QV_CM_INTERVAL_TIMER(MonitorMachines)
QV_CM_INTERVAL_TIMER(Rebalance)
QV_CM_INTERVAL_TIMER(CleanGfPartitions)

#undef QV_CM_INTERVAL_TIMER

#endif

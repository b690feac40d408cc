// The backfill scheduler's accounting, written to the negotiator's log at an administrator's
// request (daemon information, 82):
// - printAnalysis: each machine's running steps and tasks against what the steps that hold it
//   add up to ("BF PR: ERROR!!! ..." on a difference);
// - printGlobalStepPath: every step the negotiator holds, tagged s (parked to start once its
//   preemptions are done), p (its own preemption is pending for a parked step) or r, with
//   printMachineList's machines, tasks and adapter windows of each (only with D_NEGOTIATE on).
//
// A step holds a machine in the states Pending to Vacate Pending, Preempt Pending and Resume
// Pending, unless a preemption has given its resources back.
//
// Thread safety: the callers hold "Update Queues", under which the steps, their machines and
// the machines' counts stay; each machine is read under its own lock.
#ifndef QV_CM_TRACKERDUMPS_H
#define QV_CM_TRACKERDUMPS_H

#include "cm/cm.h"

class cmStep;

class PreemptResourcesTracker {
 public:
  // Whether any mismatch was written.
  static bool printAnalysis(cm& c) REQUIRES(c.queuesLock());
  static void printGlobalStepPath(cm& c) REQUIRES(c.queuesLock());
  static void printMachineList(const cmStep* step);
};

#endif

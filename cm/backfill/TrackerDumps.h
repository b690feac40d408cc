// The backfill scheduler's accounting, written to the negotiator's log at an administrator's
// request (daemon information, 82):
// - printAnalysis: each machine's running steps and tasks, and the use counts of its csss,
//   css0 and en0 adapters, against what the steps that hold it add up to ("BF PR: ERROR!!!
//   ..." on a difference; a preempted step's adapters stay held and count);
// - printInventory: every counter of the class, group and user records, of the machines
//   (with their run classes, consumable resources and adapters) and of the cluster's floating
//   resources, each as (r,v0,v1): its real amount and its amounts in virtual spaces 0 and 1;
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

#include "cm/backfill/PreemptResourcesTracker.h"

#endif

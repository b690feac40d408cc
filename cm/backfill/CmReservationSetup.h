// What a reservation's setup does to the work that stands on its machines: with
// RESERVATION_SETUP_PREEMPTION on, every preemptable step bound to no reservation that runs (or
// is starting, pending or resuming) on a reserved machine is preempted by the cluster's
// DEFAULT_PREEMPT_METHOD, its preemptor being the reservation; and every step the backfill
// scheduler parked to start on a reserved machine loses its place (a parked step that started
// already is preempted). Under the suspend method only suspendable steps are taken. A step
// bound to any reservation is never touched.
//
// A running or pending step is ordered preempted at once. A step whose start or resume is still
// on its way goes on the job-start preemption collection's to-be-preempted list and is
// preempted when its start is reported (one already there is passed over).
//
// Thread safety: needs external locking. The caller holds "Update Queues" (the setup queue's
// process does), and no step, machine or reservation lock; each step is examined under its own
// read lock, and the reservation's names are read under its read lock.
#ifndef QV_CM_CMRESERVATIONSETUP_H
#define QV_CM_CMRESERVATIONSETUP_H

#include <vector>

#include "cm/core/CmReservation.h"
#include "lib/string.h"

class cmReservation;
class cmStep;

// Whether a step is a setup candidate: preemptable, bound to no reservation the negotiator holds,
// in state Pending, Starting, Running or Resume Pending, suspendable when the method is suspend,
// and on one of the machines. A Starting or Resume Pending step already on the to-be-preempted
// list is not (its preemption is ordered).
bool setupPreemptionCandidate(cmStep* s, int method, bool toBePreempted, const std::vector<string>& machines);

// Carries out the preemption for r's setup (see above). Nothing happens with the switch off.
SetupPreemption preempt_for_reservation_setup(cmReservation* r);

#endif

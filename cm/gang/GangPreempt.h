// Preemption under the gang scheduler: the running steps a waiting step's class may preempt
// (PREEMPT_CLASS), the order in which they are given up, the search for a time slice that
// their CPU slots make room for, and the orders that wait for the preemptions.
//
// A step that cannot start in free CPU slots looks, slice by slice from the lowest, at the
// preemptable steps holding cells of that slice, adding them one by one in their order until
// the step fits in the cells that are free or held by the steps added so far. The machines
// looked at are the candidates the preemption could serve the step on (cm/gang/GangPreemptSearch.h),
// within one disjoint set at a time (all sets merged when none serves); a machine fits once its
// cells, its adapters and its consumable resources hold the step with those steps gone. The steps that
// give the placement cells are preempted at once (their cells and counts freed, 95 to their
// schedd, state preempt pending) and recorded on the step, which then starts: its JOB_START
// leaves from a thread of its own ("Gang::sendJobStart") once each of them has left preempt
// pending, or has been removed for staying there too long. A preempted step (state 20) is
// given its cells back by a later cycle when a slice of its own machines has room again; it
// goes to resume pending and its resume order (96) leaves from "Gang::sendJobResume".
//
// Thread safety: the search and the preempted phase run on the negotiation thread inside the
// gang cycle (serverpath, "Update Queues" and the set path held). The order threads hold a
// step's lock only while they read or change it, never while they sleep, and take "Update
// Queues" only to move a stuck step to remove pending. The order sink is process-wide and is
// set by tests before any order thread runs.
#ifndef QV_CM_GANGPREEMPT_H
#define QV_CM_GANGPREEMPT_H

#include <time.h>

#include <functional>
#include <vector>

#include "cm/core/GangSet.h"

class cmStep;
class Machine;
class OutboundTransAction;

// How long an order waits for its preemptions, in seconds (from the cluster configuration:
// GANG_PREEMPT_PENDING_LIMIT, GANG_ORDER_WAIT_LIMIT, GANG_ORDER_POLL; 160, 180 and 1 when
// there is none). pending: a step still preempt pending this long after the wait began is
// removed; wait: the whole wait; poll: between two looks at a pending step (at least 1).
struct GangOrderLimits {
  int pending = 160;
  int wait = 180;
  int poll = 1;
  static GangOrderLimits configured();
};

// The order in which victims are tried: ALL before ENOUGH, then the lower bias, then the step
// preempted fewer times, then the one preempted longer ago, then the lower step id.
bool gangVictimBefore(const GangVictim& a, const GangVictim& b);

// The bias of a running step of size count (machines, or CPUs for a waiting step placed by
// tasks) against the waiting step's request: count - request when it is at least as large,
// else (request - count) * request.
int gangVictimBias(int count, int request);

// Whether a cycle cuts its wait-queue pass because steps are preempt pending: not when none
// is; not when the last cycle that ran its pass to the end (lastInTime) ended limit seconds
// or more before now, so that pending preemptions cannot starve the queue for good (limit 0
// or below: the cut always applies while steps are pending).
bool gangPreemptCutApplies(bool pending, time_t now, time_t lastInTime, int limit);

// For testing: receives every order the order threads queue (JOB_START, resume, remove),
// with the schedd machine; the sink releases the order. null restores queueing.
using GangOrderSink = std::function<void(Machine* schedd, OutboundTransAction* order)>;
void TEST_setGangOrderSink(GangOrderSink sink);
// For testing: the order threads running, and of them those waiting out a poll (a thread
// counted waiting is already blocked on the clock, so a clock moved on then wakes it); polls:
// how many polls' waits have ended so far (a thread that wakes and at once waits out the next
// poll is counted waiting again before a look at waiting alone could see it woken).
void TEST_gangOrderThreads(int* running, int* waiting, int* polls = nullptr);

#endif

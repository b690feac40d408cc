// Which running steps the backfill scheduler may suspend: a step is suspendable when every
// machine it holds stops and continues its processes (operating-system code 1); a step on a
// machine of any other code can only be vacated or removed. The judgement is kept on the step
// (cmStep::suspendable) and made afresh when the step starts, when it is re-learned on its
// machines, and for every step on a machine that comes (back) onto the server path.
//
// Lock order: "Update Queues", then one machine lock at a time (never two at once). A
// judgement reads the step's machines (run_mach, which "Update Queues" keeps still) and each
// machine's code under that machine's lock alone, so its callers hold "Update Queues" and no
// machine lock. update_serverpath runs under its machine's lock, and not every caller of it
// holds "Update Queues": it only notes the machine (under a leaf mutex of this file, taken
// under no other lock of it), and the next holder of "Update Queues" that asks works the notes
// off (the backfill cycle, the preempt command).
#ifndef QV_CM_STEPSUSPENDABILITY_H
#define QV_CM_STEPSUSPENDABILITY_H

#include <vector>

#include "cm/core/cm.h"
#include "lib/string.h"

class cmStep;

// Judges the step afresh. Each of its machines of another code clears the flag and is logged
// "BF PR: <who>%s marked non-suspendable; mach %s not Norvo" (who empty or ending in a
// blank). A step on no machine is suspendable.
void judge_suspendability(cm& c, cmStep* step, const char* who) REQUIRES(c.queuesLock());

// Notes that the machine came onto the server path; any locks may be held.
void note_machine_returned(const string& machine);

// The machines noted and not yet worked off, in name order (for the tests).
std::vector<string> machines_returned();

// Judges afresh every step on each machine noted since the last call (update_step_suspendability),
// and forgets the notes.
void judge_returned_machines(cm& c) REQUIRES(c.queuesLock());

#endif

// Unpreemptable steps (execution factor 99). A running step made unpreemptable preempts every
// other step on its machines and holds them: while it does, each machine counts as not
// available to the schedulers (cmMachine::unpreemptable_step). The machines are let go when
// the step gives the factor up or gives its machines back.
//
// Thread safety: needs external locking ("Update Queues", and the step's write lock for the
// unpreemptable step); each machine's lock is taken here, one at a time, only for its flag
// and its gang cells.
#ifndef QV_CM_CMUNPREEMPTABLE_H
#define QV_CM_CMUNPREEMPTABLE_H

class cmMachine;
class cmStep;

// The step u, whose factor is now 99: every other step on its machines that holds or is about
// to hold them (Pending, Starting, Running, Resume Pending) goes to Preempt Pending with u as
// its preemptor, each with one preempt order (95) naming u; a step is preempted at most once
// per call. Steps already preempted or on their way out are left as they are. Then each
// machine is marked as held. The number of steps preempted.
int make_unpreemptable(cmStep* u);
// The step u, whose factor was 99 and is now another: its machines are no longer held, the
// gang cells that hold it are written again (the machines' matrices marked changed) and a
// negotiation cycle is wanted.
void give_up_unpreemptable(cmStep* u);
// A starting or running step whose factor changed (neither side 99): its gang cells are
// written again and a negotiation cycle is wanted.
void rewrite_factor_cells(cmStep* u);
// The step gives machine back (cm::release_machines): a machine it held as unpreemptable is
// let go. Called with the machine's lock not held.
void release_unpreemptable(cmStep* step, cmMachine* machine);
// A step learned again from its schedd's report (after a restart of this daemon) is booked on
// machine: when it is unpreemptable and holds its machines (Pending, Starting, Running or
// Resume Pending), the machine is held again, as it was before the restart. The steps beside
// it are not preempted again: their preemption was ordered before. Whether it was held.
bool hold_relearned_unpreemptable(cmStep* step, cmMachine* machine);

#endif

// The task instances a job query answer shows for a step that holds adapter windows. The
// negotiator keeps no task instances of its own; what it knows of them is its window
// bookings (cmStep::windows, one usage per adapter requirement and machine). For the answer
// it derives, per machine of the step, one instance per task it runs there, numbered as the
// parallel starter numbers them (machine i's first task is i times the tasks per machine),
// each with a copy of every adapter booked on that machine and its own share of the usage:
// its windows (the usage's windows dealt to its tasks in order, the same number to each) and
// the usage's memory divided among the tasks. They go on the first node's first task that is
// not the master task, in the query-only list (Task::queryInstances), so nothing is stored,
// dispatched or written to history.
//
// The instances are rebuilt only when the bookings changed since they were last derived;
// instances they replace stay alive with the step (cmStep::retired_query_instances), so an
// answer being routed at that moment never reads a freed instance.
//
// Thread safety: the caller holds "Update Queues" (which guards the bookings) and no machine or
// step lock; this takes each booked machine's lock in turn (its adapters), then the step's
// write lock.
#ifndef QV_CM_CMQUERYINSTANCES_H
#define QV_CM_CMQUERYINSTANCES_H

class cmStep;

// Derives the step's query instances from its bookings (none without bookings). Returns the
// number of instances the step shows.
int publish_query_instances(cmStep* step);

#endif

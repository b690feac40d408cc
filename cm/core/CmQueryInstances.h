// The task instances a job query answer shows for a step that holds adapter windows or CPUs.
// The negotiator keeps no task instances of its own; what it knows of them is its bookings:
// the window bookings (cmStep::windows, one usage per adapter requirement and machine) and the
// CPU bookings (cmStep::cpu_bookings, one CPU set per task instance and machine; those a
// preemption gave back are not shown). From them it builds, with build_query_instances
// (qvapi/machine/StepQueryInstances.h), the instances on every node's tasks and what each
// node's machine usage shows of its machine, in the query-only lists, so nothing is stored,
// dispatched or written to history.
//
// The instances are rebuilt only when the bookings changed since they were last derived;
// records they replace stay alive with the step (cmStep::retired_query_instances and
// retired_query_parts), so an answer being routed at that moment never reads a freed one.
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

// The task instances a query answer shows for a step, built from what a program knows of the
// step's use of each machine: the adapter usages it holds there and the CPUs of each task
// instance there. The negotiator knows them from its bookings, the schedd from the step's
// machine list (the windows recorded on each machine's status) and from the CPUs the
// negotiator's choice put in the node machine usages it dispatched.
//
// Placement: the tasks of a node on a machine are its initiator count times the machine's
// count in the node's machine usages; they go, node by node and machine by machine, to the
// node's tasks that are not the master task, each task taking up to its number of instances
// and the last one the rest. When no node lists any of the machines, the first node takes
// every machine, as many instances there as its adapter usages serve tasks or its CPU sets,
// at least one. Instances on a machine are numbered as the parallel starter numbers them
// (StepSwitchTables.h): machine i of the step's machine list starts at i times the tasks per
// machine. Instance k on a machine gets a copy of every adapter there with its share of the
// usage (the usage's windows dealt in order, the same number to each task, and the usage's
// memory divided among them) and the machine's k-th CPU set.
//
// The node's machine usage of each machine gets copies of the adapters with the whole usages
// and the CPU sets of the node's instances there.
//
// Everything built goes in the query-only lists (Task::queryInstances and the machine usages'
// adapters, adapterUsages and cpuUsages), so nothing is stored, dispatched or written to
// history.
//
// Thread safety: needs external locking (the step's write lock).
#ifndef QV_MACHINE_STEPQUERYINSTANCES_H
#define QV_MACHINE_STEPQUERYINSTANCES_H

#include <vector>

#include "lib/BitArray.h"
#include "lib/string.h"
#include "qvapi/model/ModelContext.h"

class QvAdapterUsage;
class Step;
class TaskInstance;

// What a program knows of a step's use of one machine.
struct QueryMachineShare {
  struct Adapter {
    string name;
    string network;
    bool isSwitch = false;
    const QvAdapterUsage* usage = nullptr;  // borrowed; the build copies it
  };
  string machine;
  std::vector<Adapter> adapters;
  std::vector<BitArray> cpus;  // one set per task instance, in order
};

// Replaces the step's query instances and its machine usages' query lists by what shares
// show (instance state instanceState, a TaskInstance state). What is replaced goes to
// retiredInstances and retiredParts when given (an answer being routed may still read it),
// else it is released. Without shares the step shows nothing. Returns the instances made.
int build_query_instances(Step& step, const std::vector<QueryMachineShare>& shares, int instanceState,
                          RefList<TaskInstance>* retiredInstances = nullptr, RefList<Context>* retiredParts = nullptr);

// The query instances the step shows, over all its nodes and tasks.
int count_query_instances(const Step& step);

#endif

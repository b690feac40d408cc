// The CPUs a step with a resource-set request holds on its machines: judged when a machine is
// tried for the step (cm::machine_fits), booked on the machine's CPU manager and, for module
// affinity, on its MCM manager when the step is placed there (assign_step) or re-learned there
// (cmStep::increment_count), and given back with its machines (cm::release_machines) or when
// the step goes away.
//
// A step takes part when its "rset" names rset_mcm_affinity or rset_consumable_cpus; a step
// without one is not judged here. A request the machine's resource-set support does not match
// is refused. A machine that reports no CPU manager limits nothing and books nothing.
// CPUs are booked only for a step asking ConsumableCpus, modules only for a step whose module
// options ask for affinity.
//
// Thread safety: needs external locking ("Update Queues"; the managers are the machine's, and
// the negotiator's step operations change them only under it).
#ifndef QV_CM_CMCPUBOOKINGS_H
#define QV_CM_CMCPUBOOKINGS_H

#include "lib/string.h"

class cmMachine;
class cmStep;
class Node;

// Whether the machine's CPUs (and modules) can take the node's tasks (the first node's when
// none is named) now; why says what lacks when not. Nothing stays booked.
bool cpus_fit(cmMachine* machine, cmStep* step, const Node* node, string& why);
// Books the CPUs of the node's tasks on machine, replacing what the step held there before.
// The number of task instances booked (0 when the step takes no CPUs there or they do not fit:
// a shortfall is logged and nothing is booked).
int book_cpus(cmStep* step, cmMachine* machine, const Node* node = nullptr);
// Gives back the step's CPUs on machine (on every machine when machine is null). The number of
// instances given back.
int release_cpus(cmStep* step, cmMachine* machine);
// The step's task instances holding CPUs on machine.
int cpus_booked_on(const cmStep* step, const cmMachine* machine);

#endif

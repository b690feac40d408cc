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

#include <map>
#include <utility>
#include <vector>

#include "lib/BitArray.h"
#include "lib/string.h"

class cmMachine;
class cmStep;
class Node;
struct McmReq;

// Whether the machine's CPUs (and modules) can take the node's tasks (the first node's when
// none is named; tasks instances of them when tasks is above 0) now; why says what lacks when
// not. Nothing stays booked.
bool cpus_fit(cmMachine* machine, cmStep* step, const Node* node, string& why, int tasks = 0);
// The module affinity request of the node's tasks (the first node's when none is named): the
// step's module options, the ConsumableCpus of one task and its first adapter requirement.
McmReq rset_request(cmStep* step, const Node* node);
// Whether cpus_fit looks at the machine for the step at all (a step without a resource-set
// request it judges fits everywhere).
bool cpus_judged(cmStep* step);
// Books the CPUs of the node's tasks (tasks instances when above 0) on machine, replacing what
// the step held there before. The number of task instances booked (0 when the step takes no
// CPUs there or they do not fit: a shortfall is logged and nothing is booked).
int book_cpus(cmStep* step, cmMachine* machine, const Node* node = nullptr, int tasks = 0);
// Gives back the step's CPUs on machine (on every machine when machine is null) and forgets
// the bookings. The number of instances given back to the managers.
int release_cpus(cmStep* step, cmMachine* machine);
// The step's task instances holding CPUs on machine (given back by a preemption: not counted).
int cpus_booked_on(const cmStep* step, const cmMachine* machine);

// How many task instances of the step (of its first node) the machine's CPUs (or modules) can
// give, up to most: INT_MAX when its request does not limit them there, 0 when its rset
// request does not match the machine. The CPUs the steps in ended hold there count as free (a
// look at the machine once they have ended). Nothing stays booked.
int cpu_task_slots(cmMachine* machine, cmStep* step, const std::vector<const cmStep*>& ended, int most);
// The same, where kept names steps of ended of which that many task instances keep their CPUs
// there all the same (another step takes them over once they end).
int cpu_task_slots(cmMachine* machine, cmStep* step, const std::vector<const cmStep*>& ended, int most,
                   const std::map<const cmStep*, int>& kept);
// The CPUs the node's tasks (tasks instances when above 0, each of the ConsumableCpus one asks)
// would take on machine once the steps in ended have given theirs back (kept as in
// cpu_task_slots): those the ending steps free first, then the lowest of those free now; fewer
// when not that many are free then. Empty when the step takes no CPUs of its own there (modules
// are not planned). Nothing is booked.
BitArray cpus_planned(cmMachine* machine, cmStep* step, const Node* node, int tasks,
                      const std::vector<const cmStep*>& ended, const std::map<const cmStep*, int>& kept);
// Adds the CPUs and modules the step holds on machine to the requirements of the machine's CPU
// and module managers (the backfill scheduler's virtual release and claim apply them). Those a
// preemption gave back are another step's to take and are left out.
void add_held_cpus_to_requirements(const cmStep* step, cmMachine* machine);
// Whether book_cpus books anything of the step on machine (CPUs or modules).
bool books_cpus(cmStep* step, cmMachine* machine);

// A preemption: the step's CPUs go back to the machine's managers, its bookings are kept as
// given back (once; a second call gives nothing). The instances given back.
int preempt_cpus(cmStep* step, cmMachine* machine);
// Whether the step's machines can take again the CPUs a preemption gave back; why names the
// first that cannot.
bool preempted_cpus_fit(cmStep* step, string& why);
// A step re-learned as preempted after a restart: it holds no CPUs on machine, but its resume
// books as many task instances as it would take there (bookings kept as given back, replacing
// what it had there). The instances noted.
int note_preempted_cpus(cmStep* step, cmMachine* machine);
// A resume: each machine where the step's CPUs were given back books that many task instances
// afresh (not the same CPUs: others may hold them now). The instances booked.
int resume_cpus(cmStep* step);

// Each machine of the list with the number of times it stands there, in order of first appearance.
std::vector<std::pair<cmMachine*, int>> machine_tally(const std::vector<cmMachine*>& machines);

#endif

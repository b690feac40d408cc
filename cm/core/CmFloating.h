// The cluster's floating consumable resources as the negotiator's placement sees them.
#ifndef QV_CM_CMFLOATING_H
#define QV_CM_CMFLOATING_H

#include <cstdint>
#include <functional>
#include <map>

#include "qvapi/machine/QvResource.h"

// The cluster's floating resources at their configured totals (the negotiator hands none
// out, so nothing of them is in use). Empty when none are configured or they do not parse
// (logged).
void floatingResources(QvResourceList& list);

class cmMachine;
class cmStep;
class Node;
struct Backfill;

// What one task of the node asks of the named resource (the requirements of its first task
// that is not a master stand for all of them; names compared without case), 0 when none.
uint64_t perTaskAmount(const Node* n, const string& resource);

// Whether a running step still holds what it holds at the moment a check asks about.
using FloatingHolder = std::function<bool(const cmStep*)>;

// The cluster's floating resources less what the steps holding machines now hold of them
// (each machine's tasks of each node, times the node's per-task amounts), other than self and
// any step a preemption search counts as preempted; with holds, only the steps for which it
// answers true (those still running at a later moment). Takes no machine lock (the caller may
// hold one); the step lists are read under their own lock and the caller's "Update Queues".
void floatingResourcesLeft(QvResourceList& list, const cmStep* self, const FloatingHolder& holds = nullptr);

// The sum over the step's node requirements of resolving each against the cluster's floating
// resources, the nodes' tentative bookings adding up: negative when all of them together ask
// for more than is left, which no choice of machines can change. Without holds the totals
// alone are judged (a reservation's window); with holds, what is left once the steps running
// on the server path's machines for which holds answers true take their shares (each
// machine's tasks of each node, times the node's per-task amounts). Each node's running sum is
// traced under the consumables flag with caller's name. Takes each machine's lock in turn:
// the caller holds none.
int floatingTotalResolution(cmStep* step, const char* caller, const FloatingHolder& holds = nullptr);

// Books into list (the floating resources) what each step running on the server path's
// machines, other than self and a step a preemption search counts as preempted, for which
// holds answers true holds of them, under the step's id
// (removeStepUsage takes one step's share off again). Takes each machine's lock in turn: the
// caller holds none.
void bookFloatingHeld(QvResourceList& list, const cmStep* self, const FloatingHolder& holds);

// Whether a check asks for the floating resource at all.
using FloatingAsked = std::function<bool(const QvResource&)>;

// The first floating resource of which the step's node requirements together ask more than is
// left (tasksOf gives each requirement's tasks), "" when they all fit. Without holds the
// totals alone are judged (a reservation's window); with holds, what is left once the steps
// holding machines for which holds answers true take their shares (as bookFloatingHeld). With
// asked, only the resources for which it answers true are judged. Takes each machine's lock in
// turn: the caller holds none.
// alsoHeld names amounts held besides (a top dog's share at its start), by resource name.
string floatingShortfall(cmStep* step, const std::function<int(const Node*)>& tasksOf, const FloatingHolder& holds,
                         const FloatingAsked& asked = nullptr, const std::map<string, uint64_t>* alsoHeld = nullptr);

// Whether the node's consumable resources leave a top dog its share on the machine at the delay
// time of its window: in the machine's future view the steps that will have ended by then hold
// nothing, the node's tasks are booked, and what is left must still hold the top dog's
// reserved tasks of topNode, both of the cluster's floating resources and of the machine's
// (the floating ones judged first; the machine is not asked when they fail). A node that asks
// for none always leaves the room. Each resolution is traced under the consumables flag with
// caller's name, as allResolved, or with asTasks as the tasks it allows (INT_MAX or 0). The
// future view is reset before and after. Takes no machine lock: the caller holds the
// machine's, and "Update Queues".
bool consumablesLeaveTopDogRoom(cmStep* step, Node* node, cmMachine* machine, const Backfill* record, Node* topNode,
                                int reserved, const char* caller, bool asTasks = false);

#endif

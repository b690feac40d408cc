#include "cm/core/CmRelearnedConsumables.h"

#include <utility>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"

namespace {

// The task whose requirements the node's tasks take, as the resolver picks it: the first
// task that is not a master, else the first.
const Task* requirementTask(const Node& node) {
  const Task* first = nullptr;
  for (const Task* t : node.tasks) {
    if (first == nullptr) first = t;
    if (t->kind != Task::MASTER) return t;
  }
  return first;
}

}  // namespace

int retake_consumables(cmStep* step, cmMachine* machine) {
  if (machine == nullptr || step->nodes.count() == 0) return 0;
  // What the step holds there: each node's share of tasks on the machine, as the placement
  // booked it; a machine no node lists is the first node's (one instance).
  std::vector<std::pair<Node*, int>> shares;
  for (Node* n : step->nodes) {
    NodeMachineUsage* u = n->machineUsage(machine->name().c_str());
    if (u == nullptr || u->count <= 0) continue;
    shares.push_back({n, (n->initiatorCount > 0 ? n->initiatorCount : 1) * u->count});
  }
  if (shares.empty()) shares.push_back({step->nodes.at(0), step->nodes.at(0)->initiatorCount});
  // The cluster's floating resources are never handed out (each check starts from their
  // totals), so only the machine's own are taken again.
  ResourceResolver r({machine}, nullptr);
  // Learned again: what an earlier report booked is replaced, not added to.
  r.releaseResources(step->id(), machine);
  bool fit = true;
  for (const auto& [n, tasks] : shares) {
    const Task* task = requirementTask(*n);
    if (task == nullptr) continue;
    // The step runs there whether or not the machine still has room: its usage is booked
    // as it is, so no other step is placed into what it holds.
    if (r.useResources(*n, tasks, step->id(), machine, 0) < 0) {
      fit = false;
      r.mustUseNodeResources(*n, step->id(), machine, 0);
      r.mustUseResources(*task, tasks, step->id(), machine, 0);
    }
    dprintfx(D_RESOURCE, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", QV_FUNC_NAME,
             machine->name().c_str(), step->id().c_str(), step_state::name(step->state()), 0);
  }
  if (!fit) {
    dprintfx(D_ALWAYS, "Consumable resources of step %s exceed what machine %s has left; booked as used\n",
             step->id().c_str(), machine->name().c_str());
    return -1;
  }
  return 0;
}

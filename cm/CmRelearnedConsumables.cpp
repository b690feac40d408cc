#include "cm/CmRelearnedConsumables.h"

#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/ResourceResolver.h"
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
  Node* n = step->nodes.count() > 0 ? step->nodes.at(0) : nullptr;
  const Task* task = n != nullptr ? requirementTask(*n) : nullptr;
  if (task == nullptr || machine == nullptr) return 0;
  // The cluster's floating resources are never handed out (each check starts from their
  // totals), so only the machine's own are taken again.
  ResourceResolver r({machine}, nullptr);
  // Learned again: what an earlier report booked is replaced, not added to.
  r.releaseResources(step->id(), machine);
  const int fits = r.resolveHowManyResources(*n, ResourceResolver::NOW, machine, 0);
  // The step runs there whether or not the machine still has room: its usage is booked
  // as it is, so no other step is placed into what it holds.
  r.mustUseResources(*task, n->initiatorCount, step->id(), machine, 0);
  dprintfx(D_RESOURCE, "CONS %s: called useResources on machine %s for step %s (STATE: %s) mpl: %d.\n", QV_FUNC_NAME,
           machine->name().c_str(), step->id().c_str(), step_state::name(step->state()), 0);
  if (fits <= 0) {
    dprintfx(D_ALWAYS, "Consumable resources of step %s exceed what machine %s has left; booked as used\n",
             step->id().c_str(), machine->name().c_str());
    return -1;
  }
  return 0;
}

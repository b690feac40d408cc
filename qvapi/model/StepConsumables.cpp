/*
 * Settles each task of the step on its own: a request the task already has is changed in place,
 * and otherwise a new one is added, so one call can update some tasks and create requests on
 * others.
 */
#include "qvapi/model/StepConsumables.h"

#include <strings.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

void setStepConsumable(Step& step, const char* resource, int64_t value, ConsumableLog log) {
  const bool parallel = step.type == Step::PARALLEL;
  const bool logged = log == ConsumableLog::EACH_TASK;
  for (Node* n : step.nodes) {
    for (Task* t : n->tasks) {
      QvResourceReq* found = nullptr;
      // The search runs on after a match, so a later duplicate wins: amounts 1 and 2 under one
      // name, set to 4, end as 1 and 4.
      for (QvResourceReq* r : t->resourceReqs)
        if (strcasecmp(r->name.c_str(), resource) == 0) found = r;
      if (found != nullptr) {
        found->mplStates.clear();
        found->amount = value;
        if (logged)
          dprintfx(D_FULLDEBUG, "MODIFY: Updated %s to %lld for step %s.\n", resource, static_cast<long long>(value),
                   step.id().c_str());
      } else if (!(parallel && t->kind == Task::MASTER)) {
        t->addResourceReq(resource, value);
        if (logged)
          dprintfx(D_FULLDEBUG, "MODIFY: Created %s with value %lld for step %s.\n", resource,
                   static_cast<long long>(value), step.id().c_str());
      }
    }
  }
}

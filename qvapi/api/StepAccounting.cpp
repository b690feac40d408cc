#include "qvapi/api/StepAccounting.h"

#include <strings.h>

#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"

int64_t accountingTotalConsumableUsed(const Step* step, const char* name) {
  if (step == nullptr || name == nullptr) return 0;
  int64_t total = 0;
  for (Node* n : step->nodes)
    for (Task* t : n->tasks)
      for (QvResourceReq* r : t->resourceReqs)
        if (strcasecmp(r->name.c_str(), name) == 0) total += r->amount * (t->numInstances > 0 ? t->numInstances : 0);
  return total;
}

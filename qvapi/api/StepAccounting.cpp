#include "qvapi/api/StepAccounting.h"

#include <strings.h>

#include "qvapi/machine/QvAdapter.h"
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

int64_t accountingTotalAdapterMemoryUsed(const Step* step) {
  if (step == nullptr) return 0;
  struct Sum : StepAdapterFunctor {
    Sum() : StepAdapterFunctor("int64_t accountingTotalAdapterMemoryUsed(const Step*)") {}
    int operator()(Context* adapter, Context* usage) override {
      auto* a = dynamic_cast<QvAdapter*>(adapter);
      auto* u = dynamic_cast<QvAdapterUsage*>(usage);
      if (u == nullptr) return 1;
      const bool blocks = a != nullptr && (a->isA(QV_ADAPTER_WINDOW_MEMORY32) || a->isA(QV_ADAPTER_RCXT_2));
      total += blocks ? u->rcxtBlocks : static_cast<int64_t>(u->memory);
      return 1;
    }
    int64_t total = 0;
  } sum;
  step->traverseAdapters(sum);
  return sum.total;
}

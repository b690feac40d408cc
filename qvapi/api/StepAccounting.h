// What a step as a whole asks of a consumable resource: the per-task amounts of its tasks
// times their instance counts, over all its nodes.
//
// Thread safety: reads the step; the caller holds it (its lock or its only copy).
#ifndef QV_API_STEPACCOUNTING_H
#define QV_API_STEPACCOUNTING_H

#include <cstdint>

class Step;

// The step's total of the named consumable resource (name compared ignoring case); 0 for a
// null step or name, or a resource no task asks for.
int64_t accountingTotalConsumableUsed(const Step* step, const char* name);

#endif

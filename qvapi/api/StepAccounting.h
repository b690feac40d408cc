// What a step as a whole asks of a consumable resource: the per-task amounts of its tasks
// times their instance counts, over all its nodes; and what its task instances' adapter
// usages hold of adapter memory.
//
// Thread safety: reads the step; the caller holds it (its lock or its only copy).
#ifndef QV_API_STEPACCOUNTING_H
#define QV_API_STEPACCOUNTING_H

#include <cstdint>

class Step;

// The step's total of the named consumable resource (name compared ignoring case); 0 for a
// null step or name, or a resource no task asks for.
int64_t accountingTotalConsumableUsed(const Step* step, const char* name);
// The adapter memory the step's task instances use, over all their adapter usages: in bytes,
// except that a usage of an adapter counting rCxt blocks (kinds 94 and 145) adds its blocks.
// 0 for a null step or one without usages.
int64_t accountingTotalAdapterMemoryUsed(const Step* step);

#endif

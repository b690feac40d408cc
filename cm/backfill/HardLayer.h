// The backfill layer's part of the negotiator (cm/core/CmLayers.h): the Hard scheduler for
// SCHEDULER_TYPE BACKFILL, and its job-start preemption collection, its tracker and the
// preemption of a reservation's setup behind core's hooks. The assembly (cm/CmAssembly.cpp)
// and this layer's tests add it.
//
// Thread safety: call before the process object is made.
#ifndef QV_CM_BACKFILL_HARDLAYER_H
#define QV_CM_BACKFILL_HARDLAYER_H

#include "cm/core/CmLayers.h"

// Fills the backfill hooks of layers; the scheduler it makes comes before any made so far.
void addBackfillLayer(CmLayers& layers);

#endif

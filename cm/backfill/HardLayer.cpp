/*
 * Plugs backfill scheduling into a CmLayers by assigning its function members. The scheduler
 * factory wraps whichever one was set before, while the other hooks are simply overwritten. The
 * step event hooks forward to the preemption collection and do nothing while none exists.
 */
#include "cm/backfill/HardLayer.h"

#include <utility>

#include "cm/backfill/CmReservationSetup.h"
#include "cm/backfill/Hard.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

// The collection exists once the backfill scheduler or a reservation's setup made it.
JobStartPreemptCollection* collection() { return JobStartPreemptCollection::me; }

// The caller holds "Update Queues" (cm/core/CmDaemonInfo.cpp).
void dumpTrackers(cm& c) NO_THREAD_SAFETY_ANALYSIS {
  PreemptResourcesTracker::printAnalysis(c);
  const JobStartPreemptCollection* parked = collection();
  // This line is printed even without a collection, with a count of 0.
  dprintfx(D_ALWAYS, "DAEMON_INFO: Job start preempt collection: %d steps waiting for preemption.\n",
           parked != nullptr ? parked->count() : 0);
  if (parked != nullptr) parked->print();
  PreemptResourcesTracker::printGlobalStepPath(c);
  PreemptResourcesTracker::printInventory(c);
}

}  // namespace

void addBackfillLayer(CmLayers& layers) {
  // The capture takes the old factory before the assignment replaces it, so layers added in turn
  // form a chain, the newest asked first.
  layers.makeScheduler = [next = std::move(layers.makeScheduler)](int type) -> Scheduler* {
    // Any other type goes down the chain, and yields null when no factory was set earlier.
    if (type != SCHED_BACKFILL) return next ? next(type) : nullptr;
    Scheduler* made = new Hard();
    dprintfx(D_ALWAYS, "The BACKFILL scheduler will be used, the bitmap is currently %d bit long .\n",
             made->bitmapWidth());
    return made;
  };
  layers.startSucceeded = [](cmStep* step) {
    // Looked up at each event rather than captured, since the collection may be made after the
    // hooks are set.
    if (collection() != nullptr) collection()->startSuccessEventHandler(step);
  };
  layers.terminateSucceeded = [](cmStep* step) {
    if (collection() != nullptr) collection()->terminateSuccessEventHandler(step);
  };
  layers.preemptSucceeded = [](cmStep* step) {
    if (collection() != nullptr) collection()->preemptSuccessEventHandler(step);
  };
  layers.isStarting = [](const cmStep* step) { return collection() != nullptr && collection()->isStarting(step); };
  layers.waitList = [](const cmStep* step) { return JobStartPreemptCollection::publishedWaitList(step); };
  layers.markedMachines = [](const cmStep* step) { return markedMachinesOf(step); };
  layers.releaseTrackedStep = [](cmStep* step) {
    // The decrease runs with the step's machines locked; an early return added before the unlock
    // would leave them locked.
    PreemptResourcesTracker::lockMachinesOf(step);
    PreemptResourcesTracker::decreaseRealResourcesOfFiledStepBy(step, BF_TERMINATE);
    PreemptResourcesTracker::unlockMachinesOf(step);
  };
  layers.dumpTrackers = &dumpTrackers;
  layers.preemptForReservationSetup = [](cmReservation* r) { return preempt_for_reservation_setup(r); };
}

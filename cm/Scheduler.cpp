/*
 * Gives the scheduler kinds their cycle and setup code: hold-and-defer passes its cycle to the cm
 * object, backfill attaches itself to a process-wide collection, and gang stores matrix settings
 * that other threads may read.
 */
#include "cm/Scheduler.h"

#include "cm/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/dprintf.h"

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

void HoldandDefer::do_dispatching() {
  // Without a cm object the cycle does nothing.
  if (cm::thecm != nullptr) cm::thecm->do_negotiations();
}

void Hard::scheduler_init() {
  // The collection outlives any one scheduler object; it is made once for the process.
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  // Set on every call, so the collection points to the latest Hard.
  JobStartPreemptCollection::me->scheduler = this;
}

void Hard::do_dispatching() {
  dprintfx(D_ALWAYS, "Hard::do_dispatching: the backfill dispatching cycle is not built\n");
}

Gang::Gang() : Scheduler(GANG), created_(qv_time()) {}

void Gang::do_dispatching() {
  dprintfx(D_ALWAYS, "Gang::do_dispatching: the gang dispatching cycle is not built\n");
}

void Gang::setMatrixSettings(int nodeSubsetSize, int broadcastCycle, int reorgCycle) {
  node_subset_size_.store(nodeSubsetSize);
  broadcast_cycle_.store(broadcastCycle);
  reorg_cycle_.store(reorgCycle);
}

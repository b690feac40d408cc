/*
 * Ties the current scheduler object to the process-wide starting-step collection, and finds
 * machines for a reservation's step.
 */
#include "cm/backfill/Hard.h"

#include "cm/backfill/HardPreempt.h"

JobStartPreemptCollection* JobStartPreemptCollection::me = nullptr;

void Hard::makeCollection() {
  // The collection outlives any one scheduler object; it is made once for the process.
  if (JobStartPreemptCollection::me == nullptr) JobStartPreemptCollection::me = new JobStartPreemptCollection();
  JobStartPreemptCollection::me->scheduler = this;
}

Hard::~Hard() {
  // A scheduler made later may have taken the collection over; its pointer must then survive this
  // destructor.
  if (JobStartPreemptCollection::me != nullptr && JobStartPreemptCollection::me->scheduler == this)
    JobStartPreemptCollection::me->scheduler = nullptr;
}

void Hard::scheduler_init() {
  Scheduler::scheduler_init();
  makeCollection();
}

bool Hard::placeForReservation(cmStep* step, std::vector<cmMachine*>* placement,
                               std::map<const cmMachine*, int>* nodes) {
  if (vector_map_stale(step)) create_vector_map(step);
  Placement found;
  // The 1 selects reservation mode; on failure or an empty result, both outputs keep their old
  // contents.
  if (!schedule_step(step, 1, found) || found.empty()) return false;
  *placement = found;
  *nodes = placedNodes();
  return true;
}

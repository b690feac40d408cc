/*
 * Works out when a step could be placed by lining up the future ends of whatever holds machines
 * and virtually ending the holders entry by entry. retrieveResourceContainers gathers, sorts and
 * merges the entries; dereferencing an iterator then moves the index, which gives back or reclaims
 * the entries in between, and tries a placement there. The containers share the VirtualReleases
 * sets, which record who counts as ended, and move the tracker's counters along with them.
 * Deleting a container takes nothing back, so the index must return to -1 before the entries go if
 * the counters are to be as they were.
 */
#include "cm/backfill/ClusterAvailabilitySpace.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <set>
#include <utility>

#include "cm/backfill/Hard.h"
#include "cm/core/CmReservation.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "cm/gridframe/cmGfPartition.h"
#include "lib/ResourceAmount.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

// INT_MAX doubles as the mark for "no end": retrieveResourceContainers tests for it and makes no
// entry for such a running step.
int expectedEndOf(const cmStep* s) { return s->expected_end_time > 0 ? s->expected_end_time : INT_MAX; }

// The sum is made in 64 bits so that a long limit is clamped instead of wrapping: now 1700000000
// plus a limit of 1000000000 is 2700000000, which becomes 2147483647. A negative limit means none.
int parkedEndOf(const cmStep* s, int64_t now) {
  const int64_t hard = s->stepVars().wallClockLimit.hard();
  return hard < 0 ? INT_MAX : static_cast<int>(std::min<int64_t>(now + hard, INT_MAX));
}

// For a known step t plays no part: the position of the index decides whether it has ended. For
// others an end equal to t counts as ended, so a step ending at 500 runs at 499 but not at 500.
bool VirtualReleases::stillRuns(const cmStep* s, time_t t) const {
  if (known.count(s) != 0) return released.count(s) == 0;
  return expectedEndOf(s) > t;
}

// ---- containers -----------------------------------------------------------------------------

ResourceUpdatingCMStepContainer::ResourceUpdatingCMStepContainer(cmStep* step, time_t end, VirtualReleases* space)
    : ResourceUpdatingContainer(end), step_(step), space_(space) {
  step_->get_ref("ResourceUpdatingCMStepContainer");
  // The destructor leaves this mark in place, so the step goes on being judged by the released set
  // until the sets are cleared.
  space_->known.insert(step_);
}

ResourceUpdatingCMStepContainer::~ResourceUpdatingCMStepContainer() {
  step_->rel_ref("ResourceUpdatingCMStepContainer");
}

namespace {
// The last space a container's change reaches: a container whose resources are free by the
// time of the last interfering space changes the current space only (the later spaces count
// it as ended already, by its end time).
int lastSpaceReached(time_t end) {
  // With current space 1 and last space 2 at time 900, a container ending at 900 or before changes
  // space 1 only, and one ending at 1000 changes spaces 1 to 2. The last space can be negative, so
  // it is checked before it indexes the times.
  ResourceAmountTime& rt = ResourceAmountTime::get();
  const int last = rt.lastInterferingVirtualSpace;
  if (rt.currentVirtualSpace != last && last >= 0 && rt.systemTimeAtVirtualSpace[last] >= end)
    return rt.currentVirtualSpace;
  return last;
}
}  // namespace

// Counting the step as ended gives its holdings back in the space (the counters' change
// there); taking it back claims them again. The step is a running one: the cycle holds only
// the top dog's lock, so the step's own locks are taken here.
void ResourceUpdatingCMStepContainer::increaseVirtualResources() {
  // The insert is also the once-only guard: a step already marked gives nothing back a second
  // time, which would count its resources as free twice.
  if (!enabled || !space_->released.insert(step_).second) return;
  VirtualSpaceScope reach(ResourceAmountTime::get().currentVirtualSpace, lastSpaceReached(expected_end_time));
  PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(step_, BF_TERMINATE);
}

void ResourceUpdatingCMStepContainer::decreaseVirtualResources() {
  // Only a step that was counted is claimed again. The enabled flag must not be cleared between
  // the two calls, or this returns early and the holdings stay given back.
  if (!enabled || space_->released.erase(step_) == 0) return;
  VirtualSpaceScope reach(ResourceAmountTime::get().currentVirtualSpace, lastSpaceReached(expected_end_time));
  PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(step_, BF_TERMINATE);
}

namespace {
StartingCMStepContainer* startingEntryOf(const cmStep* step) {
  const JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  return coll != nullptr ? coll->dependencies().findStarting(step) : nullptr;
}
}  // namespace

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(cmStep* step, time_t end,
                                                                                 VirtualReleases* space)
    : ResourceUpdatingCMStepContainer(step, end, space), entry_(startingEntryOf(step)) {
  // The entry's method has precedence. Without an entry the state decides, but moveExtra then
  // returns before it uses the method.
  method_ = entry_ != nullptr ? entry_->method : (step->state() == STATE_PREEMPTED ? BF_SUSPEND : BF_TERMINATE);
}

ResourceUpdatingStartingCMStepContainer::ResourceUpdatingStartingCMStepContainer(StartingCMStepContainer* entry,
                                                                                 time_t end, VirtualReleases* space)
    : ResourceUpdatingCMStepContainer(entry->step, end, space), entry_(entry), method_(entry->method) {}

ResourceUpdatingStartingCMStepContainer::~ResourceUpdatingStartingCMStepContainer() {
  // Drops the references only: if the container is deleted while counted, the counters and the
  // handed_over marks stay as they are.
  for (cmStep* r : handed_) r->rel_ref("ResourceUpdatingStartingCMStepContainer");
}

void ResourceUpdatingStartingCMStepContainer::moveExtra(bool release) {
  // entry_ may point to an entry that is gone, so it is only compared with a fresh lookup by step,
  // and read further down once both are the same.
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  // The entry may have left the collection since the space was built: then it books nothing.
  if (coll == nullptr || entry_ == nullptr || coll->dependencies().findStarting(step_) != entry_) return;
  JobStartPreemptCollection::BookedExtra booked;
  if (!coll->bookedExtra(step_, booked)) return;
  if (booked.machines.empty()) {
    // Booked on no machine (none of its placement is known): only its owners' counts.
    coll->virtualBooking(step_, release, false);
    return;
  }
  // The booking is read anew on each call, so a release and its later claim cancel out only while
  // the booking stays the same.
  PreemptResourcesTracker::MachineTasks placement;
  PreemptResourcesTracker::Dependencies deps;
  PreemptResourcesTracker::fromBooking(booked, placement, deps);
  if (release)
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(entry_->step, placement, method_, deps,
                                                                        nullptr);
  else
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(entry_->step, placement, method_, deps,
                                                                        nullptr);
}

void ResourceUpdatingStartingCMStepContainer::increaseVirtualResources() {
  // The step is marked as ended even when there is no collection, because stillRuns reads the
  // mark; only the counters then stay untouched.
  if (!enabled || !space_->released.insert(step_).second) return;
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  if (coll == nullptr) return;
  VirtualSpaceScope reach(ResourceAmountTime::get().currentVirtualSpace, lastSpaceReached(expected_end_time));
  moveExtra(true);
  // The steps it waits for hold on until it has run on their machines. One that has a
  // container of its own (its preemption not yet under way) ends by that one.
  for (cmStep* r : coll->waitedForHolding(step_)) {
    // If two parked steps wait for the same r, the first one counted inserts it and gives its
    // holdings back; the second finds it in handed_over and passes it by. Only the container that
    // kept r in handed_ claims it again.
    if (space_->known.count(r) != 0 || !space_->handed_over.insert(r).second) continue;
    r->get_ref("ResourceUpdatingStartingCMStepContainer");
    handed_.push_back(r);
    PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(r, BF_TERMINATE);
  }
}

void ResourceUpdatingStartingCMStepContainer::decreaseVirtualResources() {
  if (!enabled || space_->released.erase(step_) == 0) return;
  VirtualSpaceScope reach(ResourceAmountTime::get().currentVirtualSpace, lastSpaceReached(expected_end_time));
  // Undoes the increase backwards: the handed-over steps last to first, then the booking that was
  // given back first. It goes by handed_ rather than asking the collection again, whose answer may
  // have changed since. The reference is dropped last because the claim still uses r.
  for (auto it = handed_.rbegin(); it != handed_.rend(); ++it) {
    cmStep* r = *it;
    space_->handed_over.erase(r);
    PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(r, BF_TERMINATE);
    r->rel_ref("ResourceUpdatingStartingCMStepContainer");
  }
  handed_.clear();
  moveExtra(false);
}

string ResourceUpdatingCMStepContainer::name() const { return step_->id(); }

// The cast fits the %d format and loses nothing for the entries built here, whose ends are at most
// INT_MAX.
void ResourceUpdatingCMStepContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (r) is at %d\n", name().c_str(), static_cast<int>(expected_end_time));
}

void ResourceUpdatingStartingCMStepContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s (s) is at %d\n", name().c_str(), static_cast<int>(expected_end_time));
}

void ResourceUpdatingCMReservationContainer::dprintfMe() const {
  dprintfx(D_NEGOTIATE, "BF PR: end time of %s is at %d\n", id_.c_str(), static_cast<int>(expected_end_time));
}

ResourceUpdatingContainerList::~ResourceUpdatingContainerList() {
  for (ResourceUpdatingContainer* m : members) delete m;
}

// A disabled list holds back all its members, whatever their own flags say; an enabled one still
// leaves each member to check its own.
void ResourceUpdatingContainerList::increaseVirtualResources() {
  if (!enabled) return;
  for (ResourceUpdatingContainer* m : members) m->increaseVirtualResources();
}

void ResourceUpdatingContainerList::decreaseVirtualResources() {
  if (!enabled) return;
  for (ResourceUpdatingContainer* m : members) m->decreaseVirtualResources();
}

void ResourceUpdatingContainerList::dprintfMe() const {
  for (ResourceUpdatingContainer* m : members) m->dprintfMe();
}

// ---- the space ------------------------------------------------------------------------------

int ClusterAvailabilitySpaceIter::operator*() const {
  // Reading an iterator has side effects: it moves the counters and may replace the best
  // placement. A binary search leaves the index at its last probe, which need not be the position
  // it returns, and it expects that once the step fits at one index it fits at the later ones.
  space->setCurrentIndex(*this);
  return space->solutionExistsAtCurrentIndex();
}

namespace {
constexpr const char* kBestRef = "SpacePlacement::partition";
}  // namespace

SpacePlacement::SpacePlacement(std::vector<cmMachine*> machines, std::map<const cmMachine*, int> nodes,
                               cmGfPartition* partition)
    : machines(std::move(machines)), nodes(std::move(nodes)), partition(partition) {
  // The next placement attempt lets the scheduler's own reference go: the best one keeps its
  // partition for the top dog's booking.
  if (partition != nullptr) partition->get_ref(kBestRef);
}

SpacePlacement::~SpacePlacement() {
  if (partition != nullptr) partition->rel_ref(kBestRef);
}

// Frees the best placement only; a derived class must delete the containers in its own destructor.
ClusterAvailabilitySpace::~ClusterAvailabilitySpace() { delete best_placement; }

void ClusterAvailabilitySpace::deleteContainers() {
  for (ResourceUpdatingContainer* c : containers) delete c;
  containers.clear();
  count = 0;
}

// Going from -1 to 2 counts entries 0, 1 and 2; going from 2 back to 0 takes back 2, then 1. The
// end position is allowed: with 3 entries, moving from 3 to 1 starts at entry 2, the last that
// exists.
void ClusterAvailabilitySpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
  const int i = it.index;
  dprintfx(D_NEGOTIATE, "BF PR: setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", i, current_index);
  if (i == current_index || empty != 0) return;
  if (i > current_index) {
    for (int k = current_index + 1; k <= i && k < count; k++) containers[k]->increaseVirtualResources();
  } else {
    for (int k = std::min(current_index, count - 1); k > i; k--) containers[k]->decreaseVirtualResources();
  }
  current_index = i;
}

int ClusterAvailabilitySpace::solutionExistsAtCurrentIndex() {
  if (empty != 0) return 0;
  // A fit already known for this index is answered without another placement attempt. The starting
  // value of best_index lies far above real indexes, so the first fit is always recorded.
  if (current_index == best_index) return 1;
  last_tested_index = current_index;
  Hard::Placement placement;
  const bool found = scheduler->schedule_step(step, 0, placement);
  dprintfx(D_NEGOTIATE, "BF PR: solutionExistsAtCurrentIndex(), lo,mid,hi,sol?: %2d %2d %2d %s\n", 0, current_index,
           count - 1, found ? "T" : "F");
  if (!found) return 0;
  // Only a fit at a lower index replaces the best one: after fits at 5 and then 2, a fit at 3
  // still returns 1 but leaves the placement of 2.
  if (current_index < best_index) {
    delete best_placement;
    // Only a Gridframe step's placement has a partition (the scheduler's slot may still hold an
    // earlier step's).
    best_placement = new SpacePlacement(placement, scheduler->placedNodes(),
                                        step->type == Step::GRIDFRAME ? scheduler->placedPartition() : nullptr);
    best_index = current_index;
    // A fit at -1, with nothing counted as ended, has no entry to take a time from and records 0.
    best_end_time = current_index >= 0 && current_index < count ? containers[current_index]->getExpectedEndTime() : 0;
  }
  return 1;
}

// Relies on the entries being in ascending order and on a start that is not negative. With ends
// 100, 200 and 300, a search from 0 for t = 200 stops at 1, since an equal end is not before t; t
// = 301 gives 3, the count.
ClusterAvailabilitySpaceIter ClusterAvailabilitySpace::nextInterference(ClusterAvailabilitySpaceIter it,
                                                                        time_t t) const {
  while (it.index < count && containers[it.index]->getExpectedEndTime() < t) ++it;
  return it;
}

ClusterAvailabilityTDSpace::~ClusterAvailabilityTDSpace() { deleteContainers(); }

// Index -1 and the end position have no entry, so after a reset the space keeps the time it was
// last given.
void ClusterAvailabilityTDSpace::setCurrentIndex(ClusterAvailabilitySpaceIter it) {
  ClusterAvailabilitySpace::setCurrentIndex(it);
  ResourceAmountTime& rt = ResourceAmountTime::get();
  if (empty == 0 && it.index >= 0 && it.index < count)
    rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace] = containers[it.index]->getExpectedEndTime();
}

void ClusterAvailabilityTDSpace::retrieveResourceContainers() {
  cm* c = cm::thecm;
  deleteContainers();
  total_containers = unique_end_times = 0;
  std::vector<ResourceUpdatingContainer*> all;
  // The steps a parked step waits for: what they hold is its own once they are gone, so they
  // end with it, not by themselves.
  std::set<const cmStep*> takenOver;
  // The parked steps: each holds its machines from its start, now, to now plus its limit.
  if (JobStartPreemptCollection* coll = JobStartPreemptCollection::me) {
    const int64_t now = ResourceAmountTime::get().systemTimeAtVirtualSpace[0];
    // This pass has to finish before the step path is scanned, because the scan leaves out the
    // steps collected in takenOver.
    for (cmStep* s : coll->startingSteps()) {
      // Skipping here also keeps the steps it waits for out of takenOver, so they can get entries
      // of their own in the scan.
      if (s->state() == STATE_REMOVE_PENDING) continue;
      StartingCMStepContainer* entry = coll->dependencies().findStarting(s);
      all.push_back(entry != nullptr
                        ? new ResourceUpdatingStartingCMStepContainer(entry, parkedEndOf(s, now), releases_)
                        : new ResourceUpdatingStartingCMStepContainer(s, parkedEndOf(s, now), releases_));
      for (const cmStep* r : coll->waitedForHolding(s)) takenOver.insert(r);
    }
  }
  // The steps that hold machines, each ending at its expected end. One without an end runs on
  // and never gives its machines back in the reckoning.
  struct Walk {
    // The scan hands its callback one untyped pointer, so the three things the callback needs
    // travel together.
    std::vector<ResourceUpdatingContainer*>* all;
    VirtualReleases* releases;
    const std::set<const cmStep*>* takenOver;
  } walk{&all, releases_, &takenOver};
  c->global_steppath.scan(
      [](cmStep* s, void* v, void*) {
        auto* w = static_cast<Walk*>(v);
        const int state = s->state();
        if (state != STATE_PENDING && state != STATE_STARTING && state != STATE_RUNNING &&
            state != STATE_REMOVE_PENDING && state != STATE_RESUME_PENDING)
          return;
        // These holdings have already been given back; an entry would give them back again.
        if (s->preemptMarks().resources_released != 0) return;
        if (w->takenOver->count(s) != 0) {
          dprintfx(D_NEGOTIATE, "BF PR: step %s ends with the parked step that takes over its machines\n",
                   s->id().c_str());
          return;
        }
        const int end = expectedEndOf(s);
        if (end == INT_MAX) {
          dprintfx(D_NEGOTIATE, "BF PR: step %s has no expected end and is not counted as ending\n", s->id().c_str());
          return;
        }
        w->all->push_back(new ResourceUpdatingCMStepContainer(s, end, w->releases));
      },
      &walk, nullptr);
  // Each reservation marks its end.
  c->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        const int64_t e = std::min<int64_t>(r->endTime(), INT_MAX);
        static_cast<std::vector<ResourceUpdatingContainer*>*>(v)->push_back(
            new ResourceUpdatingCMReservationContainer(r->id(), static_cast<time_t>(e)));
      },
      &all, nullptr);
  // The flag makes setCurrentIndex do nothing and the placement test answer 0, so an empty space
  // never reports a fit.
  if (all.empty()) {
    empty = 1;
    count = 0;
    printResourceContainers();
    return;
  }
  // The stable sort keeps equal ends in the order gathered: parked steps, steps of the path,
  // reservations. A merged list counts its members in that order.
  std::stable_sort(all.begin(), all.end(), [](const ResourceUpdatingContainer* a, const ResourceUpdatingContainer* b) {
    return a->getExpectedEndTime() < b->getExpectedEndTime();
  });
  total_containers = static_cast<int>(all.size());
  for (ResourceUpdatingContainer* r : all) {
    // After the sort equal ends are neighbours, so comparing with the last entry is enough. Ends
    // 100, 200, 200, 200, 300 give three entries, the middle one a list of three, with
    // total_containers 5 and unique_end_times 3.
    ResourceUpdatingContainer* last = containers.empty() ? nullptr : containers.back();
    if (last == nullptr || last->getExpectedEndTime() != r->getExpectedEndTime()) {
      containers.push_back(r);
      continue;
    }
    if (last->type() != ResourceUpdatingContainer::LIST) {
      // The first duplicate turns the single entry into a list, which takes its place and becomes
      // its owner, so the entry is deleted once, through the list.
      auto* list = new ResourceUpdatingContainerList(last->getExpectedEndTime());
      list->members.push_back(last);
      containers.back() = list;
      last = list;
    }
    // The cast holds because the last entry either was a list already or has just been replaced by
    // one.
    static_cast<ResourceUpdatingContainerList*>(last)->members.push_back(r);
  }
  count = unique_end_times = static_cast<int>(containers.size());
  empty = 0;
  printResourceContainers();
}

void ClusterAvailabilityTDSpace::printResourceContainers() const {
  // The first figure also takes in parked steps and reservations: one running step ending at 100
  // and two reservations ending at 200 print 3 and 2.
  for (const ResourceUpdatingContainer* r : containers) r->dprintfMe();
  dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", total_containers,
           unique_end_times);
}

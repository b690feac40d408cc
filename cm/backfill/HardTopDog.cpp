// The top dog's start: the earliest moment, among the end times of what runs and of the
// reservations, at which the whole step can be placed, found by a lower bound over the
// top-dog space within each stretch of time that no reservation's setup cuts.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachineDown.h"
#include "cm/core/CmReservation.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/MachinePaths.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

int Hard::endOfHolding(const cmStep* s) const {
  const JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  if (coll == nullptr || coll->count() == 0) return expectedEndOf(s);
  // A parked step holds its machines from now to now plus its limit; the steps it waits for
  // hand theirs over to it and end with it.
  const int64_t now = cycle_.spaces().systemTimeAtVirtualSpace[0];
  if (coll->isStarting(s)) return parkedEndOf(s, now);
  for (const cmStep* p : coll->startingSteps())
    for (const cmStep* r : coll->waitedForHolding(p))
      if (r == s) return parkedEndOf(p, now);
  return expectedEndOf(s);
}

bool Hard::stillRunsAt(const cmStep* s, time_t t) const {
  // What the top dog's reckoning counted as ended answers for the top dog's start alone: at
  // any other moment (now among them) a step runs until its end.
  const VirtualReleases& r = releases_;
  const ResourceAmountTime& rt = cycle_.spaces();
  if (rt.numberVirtualSpaces >= 2 && t == rt.systemTimeAtVirtualSpace[1] && r.known.count(s) != 0)
    return r.released.count(s) == 0;
  return endOfHolding(s) > t;
}

bool Hard::runsAtTopDogStart(cmStep* s) const {
  const ResourceAmountTime& rt = cycle_.spaces();
  return rt.numberVirtualSpaces >= 2 && !s->willEndBy(qv_time(), rt.systemTimeAtVirtualSpace[1]);
}

void Hard::bookSpaceOne(cmStep* topDog, const std::map<const cmMachine*, int>& placement,
                        const std::map<const cmMachine*, int>& nodes, time_t start, bool endedByTime,
                        cmGfPartition* partition) {
  cm* c = cm::thecm;
  VirtualSpaceScope atStart(1, 1);
  if (endedByTime) {
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c, 1);
    // A step a parked step waits for hands its holdings over to it: they stay held while the
    // parked step still holds its machines then.
    std::set<const cmStep*> takenOver;
    if (const JobStartPreemptCollection* coll = JobStartPreemptCollection::me)
      for (cmStep* p : coll->startingSteps())
        if (stillRunsAt(p, start))
          for (const cmStep* r : coll->waitedForHolding(p)) takenOver.insert(r);
    std::set<cmStep*> ended;
    std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
    for (cmMachine* m : machines) {
      m->lockMachine(QV_FUNC_NAME);
      for (cmStep* s : c->machineSteps.on(m)) {
        if (s != topDog && !stillRunsAt(s, start) && takenOver.count(s) == 0 && ended.insert(s).second)
          s->get_ref(QV_FUNC_NAME);
      }
      m->unlockMachine(QV_FUNC_NAME);
    }
    cm_paths::releasePathMachines(machines);
    // Each is on record as ended there, as the reckoning's entries record theirs, so that what
    // is done to it later at that time (a search counting it as preempted, a step parked
    // since taking it over) knows space 1 holds it no more. The walks judge these steps by
    // their expected end all the same (they are not known to have an entry).
    for (cmStep* s : ended) {
      PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(s, BF_TERMINATE);
      releases_.released.insert(s);
      s->rel_ref(QV_FUNC_NAME);
    }
  }
  // The top dog's lock is the caller's.
  PreemptResourcesTracker::MachineTasks taken;
  for (const auto& [m, tasks] : placement) {
    auto node = nodes.find(m);
    const Node* n =
        node != nodes.end() && node->second < topDog->nodes.count() ? topDog->nodes.at(node->second) : nullptr;
    taken.push_back({const_cast<cmMachine*>(m), tasks, n});
  }
  // Its share of the floating resources then: each machine's tasks times what a task of the
  // node it serves there asks.
  top_dog_floating_.clear();
  top_dog_id_ = topDog->id();
  QvResourceList floating;
  floatingResources(floating);
  for (int i = 0; i < floating.size(); i++) {
    const string name = floating.at(i)->name();
    uint64_t share = 0;
    for (const PreemptResourcesTracker::MachineTask& t : taken) {
      const Node* n = t.node != nullptr ? t.node : (topDog->nodes.count() > 0 ? topDog->nodes.at(0) : nullptr);
      if (n == nullptr || t.tasks <= 0) continue;
      uint64_t q = 0;
      if (__builtin_mul_overflow(perTaskAmount(n, name), static_cast<uint64_t>(t.tasks), &q) ||
          __builtin_add_overflow(share, q, &share))
        share = UINT64_MAX;
    }
    if (share > 0) top_dog_floating_[name] = share;
  }
  PreemptResourcesTracker::lockMachinesOf(taken);
  // A Gridframe top dog holds no partition while it waits: the one its placement found is
  // booked with its machines, so that a step that would still run at the start finds those
  // BPs, wires and node cards set aside.
  PreemptResourcesTracker::decreaseVirtualResourcesBy(topDog, taken, partition);
  // Its CPUs then, held in space 1: a step that would still run at the start is judged over
  // both spaces and leaves them.
  for (const PreemptResourcesTracker::MachineTask& t : taken) {
    auto* cpus = dynamic_cast<CpuManager*>(t.machine->cpuManager());
    if (cpus == nullptr) continue;
    std::vector<const cmStep*> ended;
    std::map<const cmStep*, int> kept;
    cpusEndedAt(t.machine, topDog, start, ended, kept);
    const BitArray plan = cpus_planned(t.machine, topDog, t.node, t.tasks, ended, kept);
    if (plan.ones() == 0) continue;
    cpus->usedCpusBArray().space(1) |= plan;
    dprintfx(D_NEGOTIATE, "BF PR: top dog %s takes CPUs %s of machine %s at its start\n", top_dog_id_.c_str(),
             string(plan).c_str(), t.machine->name().c_str());
  }
  PreemptResourcesTracker::unlockMachinesOf(taken);
}

void Hard::releaseAtTopDogStart(const cmStep* s, bool& addedKnown, bool& addedReleased) {
  addedKnown = releases_.known.insert(s).second;
  addedReleased = releases_.released.insert(s).second;
}

void Hard::takeBackAtTopDogStart(const cmStep* s, bool& addedKnown, bool& addedReleased) {
  if (addedReleased) releases_.released.erase(s);
  if (addedKnown) releases_.known.erase(s);
  addedKnown = addedReleased = false;
}

void Hard::handOverAtTopDogStart(cmStep* s) {
  // The walks still count it as ended there (the parked step holds its machines then, in its
  // place); the counters hold it for the parked step, once.
  if (cycle_.spaces().numberVirtualSpaces < 2 || releases_.released.count(s) == 0 ||
      !releases_.taken_over.insert(s).second)
    return;
  VirtualSpaceScope atStart(1, 1);
  PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(s, BF_TERMINATE);
}

void Hard::keepTopDogReasons(const std::vector<string>& placement) {
  for (const string& r : cycle_.reasons())
    if (std::find(placement.begin(), placement.end(), r) == placement.end() &&
        std::find(top_dog_reasons_.begin(), top_dog_reasons_.end(), r) == top_dog_reasons_.end())
      top_dog_reasons_.push_back(r);
}

namespace {

// The setup times of the reservations, earliest first (each logged for the top dog sid).
std::vector<int64_t> reservationSetups(cm* c, const string& sid) {
  std::vector<int64_t> setups;
  struct Collect {
    std::vector<int64_t>* setups;
    const string* sid;
  } collect{&setups, &sid};
  c->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) {
        auto* k = static_cast<Collect*>(v);
        dprintfx(D_RESERVATION, "RES: %s: Adding reservation %s start time %d.\n", k->sid->c_str(), r->id().c_str(),
                 static_cast<int>(r->setupTime()));
        k->setups->push_back(r->setupTime());
      },
      &collect, nullptr);
  dprintfx(D_RESERVATION, "RES: %s: %d reservations in the system.\n", sid.c_str(), static_cast<int>(setups.size()));
  std::sort(setups.begin(), setups.end());
  return setups;
}

}  // namespace

bool Hard::compute_top_dog_start_time(cmStep* step) {
  cm* c = cm::thecm;
  ResourceAmountTime& rt = cycle_.spaces();
  const time_t now = rt.systemTimeAtVirtualSpace[0];
  const string sid = step->id();
  // How long the reckoning took, whatever its outcome (the benchmark reads it).
  struct Timed {
    cm* c;
    double began;
    ~Timed() {
      dprintfx(D_NEGOTIATE, "BF PR: top-dog start time computed in %f seconds\n", (c->stepStampNow() - began) / 1e6);
    }
  } timed{c, c->stepStampNow()};
  top_dog_reasons_.clear();
  // The limits judged at later moments tell the step nothing: its limit bits, its explanation
  // (an immediate step's catalogued reasons) and its schedule report keep what the placement
  // now found.
  struct KeptAccount {
    cmStep* step;
    int bits;
    string message;
    StepScheduleResult report;
    ~KeptAccount() {
      step->flags = (step->flags & ~kDecisionBits) | bits;
      step->negotiatorMessage = message;
      if (StepScheduleResult* r = step->scheduleResult()) {
        r->phase = report.phase;
        r->code = report.code;
        r->messages = report.messages;
      }
    }
  } kept{step, step->flags & kDecisionBits, step->negotiatorMessage, {}};
  if (const StepScheduleResult* r = step->scheduleResult()) {
    kept.report.phase = r->phase;
    kept.report.code = r->code;
    kept.report.messages = r->messages;
  }
  // A step whose schedd is down or that names no wall-clock limit has no later start either;
  // the owners' limits are judged at each moment tried, where the steps ended by then count
  // no more.
  if ((step->flags & kStepScheddDown) != 0 || step->stepVars().wallClockLimit.hard() == -1) {
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid.c_str(), static_cast<int>(now));
    return false;
  }
  // A host list, a task geometry or a blocking factor: the step's own selection is tried at
  // each end time.
  if (has_own_node_selection(step)) {
    const std::vector<string> placement = cycle_.reasons();
    const bool found = top_dog_by_own_selection(step);
    keepTopDogReasons(placement);
    return found;
  }
  // While the pass knows that nothing holds a machine, is parked or reserved (see
  // dispatch_while_nothing_can_start), the space has no moment to try: the reckoning below
  // would try none and put every space back as it was. Its lines are written all the same.
  if (space_known_empty_) {
    dprintfx(D_NEGOTIATE, "BF PR: total running steps = %d; total unique end times = %d\n", 0, 0);
    dprintfx(D_RESERVATION, "RES: %s: %d reservations in the system.\n", sid.c_str(), 0);
    dprintfx(D_NEGOTIATE, "BF PR: setCurrentIndex(thisIndex=%d, lastIndex=%d)\n", -1, -1);
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid.c_str(), static_cast<int>(now));
    return false;
  }
  return reckon_top_dog_start(step, now, sid);
}

bool Hard::reckon_top_dog_start(cmStep* step, time_t now, const string& sid) {
  cm* c = cm::thecm;
  ResourceAmountTime& rt = cycle_.spaces();
  // The reasons the cycle collected for the step stay what the placement now found; what the
  // probes below add is kept apart for the step's explanation when no start is found. The
  // spaces go back as they were, wholly when no start is found.
  const CycleContext::Mark saved = cycle_.mark();
  const std::map<const cmMachine*, int> savedPlaced = placed_node_;
  const std::map<const cmMachine*, int> savedBooking = top_dog_booking_;
  const std::map<string, uint64_t> savedFloating = top_dog_floating_;
  const string savedId = top_dog_id_;
  const std::map<const cmMachine*, std::map<string, int>> savedLimits = top_dog_limits_;
  const string savedClass = top_dog_class_;
  const bool savedAlone = top_dog_alone_;
  // Space 1 starts as space 0: nothing counted as ended yet, and the top dog's booking gone.
  rt.numberVirtualSpaces = 2;
  releases_.clear();
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c, 1);
  top_dog_booking_.clear();
  top_dog_floating_.clear();
  top_dog_id_ = string();
  top_dog_limits_.clear();
  rt.currentVirtualSpace = rt.lastInterferingVirtualSpace = 1;
  const bool preempted = step->state() == STATE_PREEMPTED;

  ClusterAvailabilityTDSpace space(step, this, &releases_);
  space.initialize();

  const std::vector<int64_t> setups = reservationSetups(c, sid);
  search_top_dog_start(step, space, setups, sid, preempted);
  const bool solved = space.best_placement != nullptr;
  // Without a start, what the probes counted as ended is taken back in the space it was
  // counted in (space 1), before the spaces are put back.
  if (!solved) space.reset();
  keepTopDogReasons(saved.reasons);
  cycle_.restore(saved, false);
  placed_node_ = savedPlaced;
  if (!solved) {
    // No start: the cycle goes on as if no reckoning had been made.
    releases_.clear();
    PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c, 1);
    cycle_.restore(saved, true);
    top_dog_booking_ = savedBooking;
    top_dog_floating_ = savedFloating;
    top_dog_id_ = savedId;
    top_dog_limits_ = savedLimits;
    top_dog_class_ = savedClass;
    top_dog_alone_ = savedAlone;
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid.c_str(), static_cast<int>(now));
    return false;
  }
  dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d\n", sid.c_str(), static_cast<int>(now),
           static_cast<int>(rt.systemTimeAtVirtualSpace[1]));
  return true;
}

void Hard::search_top_dog_start(cmStep* step, ClusterAvailabilityTDSpace& space, const std::vector<int64_t>& setups,
                                const string& sid, bool preempted) {
  ResourceAmountTime& rt = cycle_.spaces();
  const int64_t d = step->stepVars().wallClockLimit.hard();
  // A step bound to a reservation starts no later than its reservation admits: the moments
  // after that are left out, or the search would take their refusal for the tail of moments
  // that are all too early.
  const int64_t latest = latestReservationStart(step);
  int last = space.count;
  if (latest == INT64_MIN)
    last = 0;
  else if (latest < INT_MAX)
    last = space.nextInterference(ClusterAvailabilitySpaceIter(0, &space), static_cast<time_t>(latest + 1)).index;
  int lo = 0;
  size_t j = 0;
  while (lo < last) {
    const int64_t t = space.containers[lo]->getExpectedEndTime();
    dprintfx(D_RESERVATION, "RES: %s: Time at beginning of sub-interval: %d.\n", sid.c_str(), static_cast<int>(t));
    // A reservation whose setup begins no later than the step would end when started at t
    // cuts nothing in this stretch: the placement's own overlap test keeps the step off it.
    while (j < setups.size() && setups[j] - d <= t) j++;
    int hi;
    if (j == setups.size()) {
      hi = space.count;
      dprintfx(D_RESERVATION, "RES: %s: This is the last sub-interval.\n", sid.c_str());
    } else {
      // The stretch ends with the last moment from which the step still ends by the setup: a
      // start any later runs into it, and the search needs moments that fit from some point on.
      hi = space.nextInterference(ClusterAvailabilitySpaceIter(lo, &space), static_cast<time_t>(setups[j] - d + 1))
               .index;
      dprintfx(D_RESERVATION, "RES: %s: Time at end of sub-interval: %d.\n", sid.c_str(), static_cast<int>(setups[j]));
    }
    hi = std::min(hi, last);
    const int found =
        std::lower_bound(ClusterAvailabilitySpaceIter(lo, &space), ClusterAvailabilitySpaceIter(hi, &space), 1).index;
    if (space.best_placement != nullptr) {
      space.setCurrentIndex(ClusterAvailabilitySpaceIter(found, &space));
      rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace] = space.best_end_time;
      // The top dog's share of its machines at its start, for the rest of the pass.
      const SpacePlacement& best = *space.best_placement;
      for (cmMachine* m : best.machines) {
        auto it = best.nodes.find(m);
        const int node = it != best.nodes.end() ? it->second : 0;
        const Node* n = node < step->nodes.count() ? step->nodes.at(node) : nullptr;
        top_dog_booking_[m] = n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1;
      }
      top_dog_class_ = step->className();
      top_dog_alone_ = step->takesMachinesAlone();
      // What has ended by then is free in space 1 (the containers up to the index); the top
      // dog takes its share there.
      std::map<const cmMachine*, int> placed(top_dog_booking_.begin(), top_dog_booking_.end());
      bookSpaceOne(step, placed, best.nodes, space.best_end_time, false, best.partition);
      // The reusable partitions a Gridframe top dog would disturb count free only until its start.
      if (!preempted) markGridframeTopDogInterference(step, best.partition);
      if (!preempted) setTopDogStartClassConstraints(step);
      break;
    }
    lo = hi;
  }
}

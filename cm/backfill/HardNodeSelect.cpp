// Node selection of the backfill scheduler beyond the count of nodes: by host list, by
// blocking factor, by packing and by task geometry. Each fills the placement with the machines
// chosen (placed_node_: the node requirement each serves; placed_tasks_: its tasks there) or
// answers -1. Negotiation thread only; one machine lock at a time.
#include <algorithm>
#include <climits>
#include <map>
#include <set>

#include "cm/backfill/ClusterAvailabilitySpace.h"
#include "cm/backfill/Hard.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmJudgements.h"
#include "cm/core/CmReservation.h"
#include "cm/core/Allocation.h"
#include "cm/core/Geometry.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/MachinePaths.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "lib/ResourceAmount.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepVars.h"

namespace {

using cm_paths::reservationHolds;

using cm_paths::explain;

// The machine passes of the walks: first those on which steps are virtually preempted, then
// the others.
std::vector<cmMachine*> walkOrder(const std::vector<cmMachine*>& machines) {
  return cm_paths::virtuallyPreemptedFirst(machines);
}

int totalTasks(cmStep* step) { return step->totalBlockTasks(); }

// A bound step's reservation, with a reference (or null).
cmReservation* ownReservation(cmStep* step, int for_reservation) {
  if (for_reservation == 1 || step->reservationId.length() == 0) return nullptr;
  return find_reservation(step->reservationId);
}

// Whether the step's machine map of its first node requirement names m. A step whose maps were
// not made yet names every machine.
bool firstMapNames(const cmStep* step, const cmMachine* m) {
  return step->vectorMap().per_node.empty() || step->vectorMap().per_node[0].test(m->machine_index) != 0;
}

// The tasks of the step a machine can take for a reservation's window: its entry of the step's
// per-machine table, which the map's build leaves at 0 where the machine cannot serve. A step
// whose table was not made yet falls back on the machine's starters.
int windowTaskSlots(const cmStep* step, const cmMachine* m) {
  if (step->vectorMap().max_machine_tasks.empty()) return std::max(1, m->max_starters);
  const int index = m->machine_index;
  if (index < 0 || index >= static_cast<int>(step->vectorMap().max_machine_tasks.size())) return 0;
  return std::max(0, step->vectorMap().max_machine_tasks[index]);
}

// What some steps hold of a machine's consumable resources and adapter windows, free in space 0
// for the object's life (a look at the machine once they have ended) and taken back after.
class FreedHoldings {
 public:
  FreedHoldings(cmMachine* m, const std::vector<const cmStep*>& ended, bool resources, bool windows) {
    QvResourceList& own = m->resources();
    for (const cmStep* s : ended) {
      const string sid = s->id();
      for (int i = 0; resources && i < own.size(); i++)
        if (const uint64_t q = own.at(i)->stepUsage(sid, 0); q > 0) {
          ResourceUsed& u = own.at(i)->usedAt(0);
          u.releaseVirtual(q);
          resources_.emplace_back(&u, q);
        }
      if (windows)
        for (const cmStep::WindowBooking& b : s->windows)
          if (b.machine == m && b.adapter != nullptr && b.usage != nullptr) windows_.push_back(&b);
    }
    for (const cmStep::WindowBooking* b : windows_) b->adapter->releaseUsageVirtual(*b->usage);
  }
  ~FreedHoldings() {
    for (const cmStep::WindowBooking* b : windows_) b->adapter->claimUsageVirtual(*b->usage);
    for (auto it = resources_.rbegin(); it != resources_.rend(); ++it) it->first->claimVirtual(it->second);
  }
  FreedHoldings(const FreedHoldings&) = delete;
  FreedHoldings& operator=(const FreedHoldings&) = delete;

 private:
  std::vector<std::pair<ResourceUsed*, uint64_t>> resources_;
  std::vector<const cmStep::WindowBooking*> windows_;
};

}  // namespace

bool Hard::overlaps(cmMachine* m, cmStep* step) {
  return probe_at_ > 0 ? m->overlapWithReservationAt(step, probe_at_, 0) != 0 : m->overlapWithReservation(step, 0) != 0;
}

bool Hard::node_selectable(cmMachine* m, cmStep* step, Node* node, int for_reservation, bool masterRules) {
  cm* c = cm::thecm;
  ResourceAmountTime& rt = cycle_.spaces();
  const bool forWindow = for_reservation == 1;
  const bool probing = !forWindow && probe_at_ > 0;
  // The tasks an instance of the node puts on the machine, the least the machine takes.
  const int nodeTasks = node != nullptr && node->initiatorCount > 0 ? node->initiatorCount : 1;
  string why;
  // A probe judges the machine's consumable resources at its own moment.
  if (!c->machine_fits(m, step, why, !forWindow && !probing, node, masterRules, !probing)) {
    if (why.length() > 0) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
    return false;
  }
  if (forWindow) return true;
  if (probing)
    return consumablesFitAt(m, step, node, probe_at_) && adaptersFitAt(m, step, node, probe_at_) &&
           fitsAt(m, step, probe_at_, false, nodeTasks) && checkStartClassAt(step, m, probe_at_, false) == 0;
  if (checkStartClass(step, m, false) != 0) return false;
  // The step's adapter windows must be free now, and at the top dog's start too when it would
  // still run then (the top dog's own are taken there).
  const int adaptersWhen = rt.lastInterferingVirtualSpace >= 1 ? QvAdapter::FUTURE : QvAdapter::NOW;
  if (step->adapterReqs.count() > 0 && check_adapter_usage(step, m, node, adaptersWhen, 0) == 0) {
    const string sid = step->id();
    dprintfx(D_NEGOTIATE, "Machine %s does not have free adapter to run the job step %s\n", m->name().c_str(),
             sid.c_str());
    explain(step, 17, "%s: 2544-867 Machine %s does not have free adapter to run the Step %s.\n", m->name().c_str(),
            sid.c_str());
    return false;
  }
  if (rt.lastInterferingVirtualSpace >= 1) {
    const time_t topStart = rt.systemTimeAtVirtualSpace[1];
    if (!fitsAt(m, step, topStart, true, nodeTasks) || checkStartClassAt(step, m, topStart, true) != 0) {
      dprintfx(D_NEGOTIATE, "BF PR: machine %s cannot take step %s at the top dog's start\n", m->name().c_str(),
               step->id().c_str());
      return false;
    }
  }
  return true;
}

std::vector<const cmStep*> Hard::holdersEndedAt(cmMachine* m, const cmStep* step, time_t t) const {
  std::vector<const cmStep*> ended;
  std::map<const cmStep*, int> kept;
  cpusEndedAt(m, step, t, ended, kept);
  std::set<const cmStep*> handedOver;
  if (const JobStartPreemptCollection* coll = JobStartPreemptCollection::me)
    for (const cmStep* p : parkedHoldingAt(m, step, t))
      for (const cmStep* r : coll->waitedForHolding(p)) handedOver.insert(r);
  std::erase_if(ended, [&handedOver](const cmStep* s) { return handedOver.count(s) != 0; });
  return ended;
}

bool Hard::consumablesFitAt(cmMachine* m, cmStep* step, Node* node, time_t t) {
  Node* n = node != nullptr ? node : (step->nodes.count() > 0 ? step->nodes.at(0) : nullptr);
  if (n == nullptr) return true;
  // What the steps ended by then hold is free now for the length of the test, in space 0
  // alone, and taken back.
  VirtualSpaceScope now(0, 0);
  FreedHoldings freed(m, holdersEndedAt(m, step, t), true, false);
  QvResourceList floating;
  floatingResources(floating);
  ResourceResolver resolver({m}, &floating);
  resolver.initializeResourceReqState(*n);
  resolver.initResolveResources(m);
  const bool fits = resolver.resolveResources(*n, ResourceResolver::FUTURE, m, 0) == 0;
  resolver.undoResolveResources(*n, m, 0);
  if (!fits)
    dprintfx(D_NEGOTIATE, "BF PR: consumable resources of step %s do not fit on machine %s at %d\n", step->id().c_str(),
             m->name().c_str(), static_cast<int>(t));
  return fits;
}

bool Hard::adaptersFitAt(cmMachine* m, cmStep* step, Node* node, time_t t) {
  Node* n = node != nullptr ? node : (step->nodes.count() > 0 ? step->nodes.at(0) : nullptr);
  if (n == nullptr || step->adapterReqs.count() == 0) return true;
  // The windows the steps ended by then hold on the machine are free in space 0 for the length
  // of the test, and taken back.
  VirtualSpaceScope now(0, 0);
  const bool fits = [&] {
    FreedHoldings freed(m, holdersEndedAt(m, step, t), false, true);
    return check_adapter_usage(step, m, n, QvAdapter::FUTURE, 0) != 0;
  }();
  if (!fits)
    dprintfx(D_NEGOTIATE, "BF PR: adapter windows of step %s do not fit on machine %s at %d\n", step->id().c_str(),
             m->name().c_str(), static_cast<int>(t));
  return fits;
}

int Hard::resource_task_slots(cmMachine* m, cmStep* step, Node* node, int most) {
  Node* n = node != nullptr ? node : (step->nodes.count() > 0 ? step->nodes.at(0) : nullptr);
  if (n == nullptr || most <= 0) return std::max(0, most);
  const bool probing = probe_at_ > 0;
  // At a probe's moment what the steps ending by then hold on the machine is free, in space 0
  // for the length of the count, and taken back.
  const std::vector<const cmStep*> ended = probing ? holdersEndedAt(m, step, probe_at_) : std::vector<const cmStep*>{};
  // Now, a step that would still run at the top dog's start is counted over the spaces up to
  // that start: it leaves the top dog what space 1 books for it there.
  const int last = cycle_.spaces().lastInterferingVirtualSpace;
  const bool atTopDog = !probing && last >= 1;
  VirtualSpaceScope now(0, atTopDog ? last : 0);
  const FreedHoldings freed(m, ended, true, true);
  const int when = probing || atTopDog ? ResourceResolver::FUTURE : ResourceResolver::NOW;
  QvResourceList floating;
  floatingResources(floating);
  ResourceResolver resolver({m}, &floating);
  resolver.initializeResourceReqState(*n);
  resolver.initResolveResources(m);
  const int byResources = resolver.resolveHowManyResources(*n, when, m, 0);
  const int byAdapters =
      step->adapterReqs.count() > 0
          ? check_adapter_usage(step, m, n, probing || atTopDog ? QvAdapter::FUTURE : QvAdapter::NOW, 0)
          : INT_MAX;
  const int slots = std::max(0, std::min({most, byResources, byAdapters}));
  if (slots < most)
    dprintfx(D_NEGOTIATE, "Machine %s: consumable resources allow %d and adapters %d task(s) of step %s\n",
             m->name().c_str(), byResources == INT_MAX ? -1 : byResources, byAdapters == INT_MAX ? -1 : byAdapters,
             step->id().c_str());
  return slots;
}

int Hard::free_task_slots(cmMachine* m, cmStep* step, Node* node) {
  if (!m->isAvailable()) return 0;
  int slots = 0;
  // The steps whose CPUs are free by then (none now).
  std::vector<const cmStep*> ended;
  std::map<const cmStep*, int> kept;
  if (probe_at_ > 0) {
    // What is left once the steps that end by then are gone: the steps still running then (a
    // preempted one among them) and the parked steps still holding the machine then hold a
    // starter, and an initiator of their class, per task, as fitsAt counts them.
    const string cls = step->className();
    RunClassRec* rc = m->runClass(cls);
    int all = tasksAt(m, string(), probe_at_, step), ofClass = tasksAt(m, cls, probe_at_, step);
    for (const cmStep* p : parkedHoldingAt(m, step, probe_at_)) {
      all += p->tasksOn(m);
      if (p->className() == cls) ofClass += p->classInitiatorsOn(m);
    }
    const int byClass = rc == nullptr ? 0 : rc->max - ofClass;
    const int byStarters = m->max_starters - all;
    slots = std::max(0, std::min(byClass, byStarters));
    cpusEndedAt(m, step, probe_at_, ended, kept);
  } else {
    const int byClass = m->freeInitiators(step->className());
    const int byStarters = m->max_starters - m->tasks_running - m->preemptedOnlyStarters();
    slots = std::max(0, std::min(byClass, byStarters));
  }
  // A step with a resource-set request takes no more tasks than the machine's CPUs (or
  // modules) can give it.
  if (slots > 0) slots = std::min(slots, cpu_task_slots(m, step, ended, slots, kept));
  // Nor more than its consumable resources and adapter windows there can serve, each task
  // asking its own.
  if (slots > 0) slots = resource_task_slots(m, step, node, slots);
  return slots;
}

bool Hard::cpusFreeAt(cmMachine* m, cmStep* step, int tasks, time_t t) const {
  std::vector<const cmStep*> ended;
  std::map<const cmStep*, int> kept;
  cpusEndedAt(m, step, t, ended, kept);
  return cpu_task_slots(m, step, ended, tasks, kept) >= tasks;
}

bool Hard::cpus_take(cmMachine* m, cmStep* step, Node* node, int tasks, int for_reservation) {
  if (for_reservation == 1 || tasks <= 0) return true;
  string why;
  const bool fits = probe_at_ > 0 ? cpusFreeAt(m, step, tasks, probe_at_) : cpus_fit(m, step, node, why, tasks);
  if (!fits) {
    dprintfx(D_NEGOTIATE, "AFNT : RSET check fails on machine %s for step %s\n", m->name().c_str(), step->id().c_str());
    if (why.length() > 0) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
  }
  return fits;
}

bool Hard::has_own_node_selection(cmStep* step) {
  return !step->host_list.empty() || step->taskGeometry.length() > 0 ||
         step->stepVars().blocking != StepVars::UNSPECIFIED;
}

bool Hard::top_dog_by_own_selection(cmStep* step) {
  cm* c = cm::thecm;
  ResourceAmountTime& rt = cycle_.spaces();
  const time_t now = rt.systemTimeAtVirtualSpace[0];
  const string sid = step->id();
  // The moments the cluster's use falls: now, then as each running or parked step gives its
  // machines up and each reservation ends.
  std::vector<time_t> times{now};
  auto moment = [&times, now](int64_t t) {
    if (t > now && t < INT_MAX) times.push_back(static_cast<time_t>(t));
  };
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  for (cmMachine* m : machines) {
    m->lockMachine(QV_FUNC_NAME);
    for (cmStep* s : c->machineSteps.on(m)) {
      moment(endOfHolding(s));
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
  if (const JobStartPreemptCollection* coll = JobStartPreemptCollection::me)
    for (const cmStep* p : coll->startingSteps()) moment(endOfHolding(p));
  c->global_reservation_path.scan(
      [](cmReservation* r, void* v, void*) { (*static_cast<decltype(moment)*>(v))(r->endTime()); }, &moment, nullptr);
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  // The owners' limits at a moment are judged in space 1 with what has ended by then given
  // back there, as the reckoning by nodes counts them; the space is emptied again before
  // anything is booked in it.
  const int savedNumber = rt.numberVirtualSpaces;
  const time_t savedFuture = rt.systemTimeAtVirtualSpace[1];
  rt.numberVirtualSpaces = 2;
  releases_.clear();
  PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(*c, 1);
  ClusterAvailabilityTDSpace ends(step, this, &releases_);
  ends.initialize();
  auto ownersAllow = [&](time_t t) {
    int index = -1;
    while (index + 1 < ends.count && ends.containers[index + 1]->getExpectedEndTime() <= t) index++;
    VirtualSpaceScope at(1, 1);
    rt.numberVirtualSpaces = 2;
    ends.setCurrentIndex(ClusterAvailabilitySpaceIter(index, &ends));
    const bool allowed = check_global_quotas(step) >= 0 && check_max_limit(step) >= 0;
    rt.numberVirtualSpaces = savedNumber;
    rt.systemTimeAtVirtualSpace[1] = savedFuture;
    return allowed;
  };
  time_t best = INT_MAX;
  Placement out;
  for (time_t t : times) {
    if (t >= INT_MAX) break;
    if (!ownersAllow(t)) continue;
    probe_at_ = std::max<time_t>(t, 1);
    const int rc = select_nodes(step, out, 0);
    probe_at_ = 0;
    if (rc == 0) {
      best = t;
      break;
    }
  }
  {
    VirtualSpaceScope at(1, 1);
    rt.numberVirtualSpaces = 2;
    ends.reset();
  }
  releases_.clear();
  rt.numberVirtualSpaces = savedNumber;
  rt.systemTimeAtVirtualSpace[1] = savedFuture;
  if (best == INT_MAX) {
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid.c_str(), static_cast<int>(now));
    return false;
  }
  // Space 1 holds no released steps of an earlier reckoning: each step is judged there by its
  // own end time.
  releases_.clear();
  top_dog_limits_.clear();
  rt.numberVirtualSpaces = 2;
  rt.systemTimeAtVirtualSpace[1] = best;
  top_dog_booking_.clear();
  for (const auto& [m, tasks] : placed_tasks_) top_dog_booking_[m] = tasks;
  top_dog_class_ = step->className();
  top_dog_alone_ = step->takesMachinesAlone();
  {
    std::map<const cmMachine*, int> placed;
    for (const auto& [m, tasks] : placed_tasks_) placed[m] = tasks;
    bookSpaceOne(step, placed, placed_node_, best, true);
  }
  setTopDogStartClassConstraints(step);
  dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d\n", sid.c_str(), static_cast<int>(now),
           static_cast<int>(best));
  return true;
}

bool Hard::floating_fits(cmStep* step, const std::function<int(const Node*)>& tasksOf, int for_reservation, time_t at,
                         const char* caller) {
  FloatingHolder holds;
  if (for_reservation != 1) holds = [this, at](const cmStep* s) { return at <= 0 || stillRunsAt(s, at); };
  string why = floatingShortfall(step, tasksOf, holds);
  if (why.length() == 0) why = floatingShortAtTopDog(step, tasksOf, for_reservation, at);
  if (why.length() == 0) return true;
  dprintfx(D_NEGOTIATE, "%s: %s\n", caller, why.c_str());
  return false;
}

string Hard::floatingShortAtTopDog(cmStep* step, const std::function<int(const Node*)>& tasksOf, int for_reservation,
                                   time_t at) {
  const ResourceAmountTime& rt = cycle_.spaces();
  if (for_reservation == 1 || at > 0 || rt.currentVirtualSpace != 0 || rt.lastInterferingVirtualSpace < 1 ||
      top_dog_floating_.empty() || step->id() == top_dog_id_)
    return string();
  const time_t topStart = rt.systemTimeAtVirtualSpace[1];
  string why = floatingShortfall(
      step, tasksOf, [this, topStart](const cmStep* s) { return stillRunsAt(s, topStart); }, nullptr,
      &top_dog_floating_);
  if (why.length() > 0) why += " at the top dog's start";
  return why;
}

void Hard::forget(Placement& out) {
  out.clear();
  placed_node_.clear();
  placed_tasks_.clear();
}

int Hard::select_nodes(cmStep* step, Placement& out, int for_reservation) {
  placed_tasks_.clear();
  int rc;
  const int blocking = step->stepVars().blocking;
  if (!step->host_list.empty())
    rc = schedule_by_hostlist(step, out, for_reservation);
  else if (step->taskGeometry.length() > 0)
    rc = schedule_by_task_geometry(step, out, for_reservation);
  else if (blocking == StepVars::UNSPECIFIED)
    rc = schedule_by_nodes(step, out, for_reservation);
  else if (blocking == StepVars::UNLIMITED)
    rc = schedule_by_packing(step, out, for_reservation);
  else
    rc = schedule_by_blocking(step, out, for_reservation);
  if (rc != 0) {
    forget(out);
    return -1;
  }
  // By nodes: each machine takes its node requirement's tasks.
  for (cmMachine* m : out) {
    if (placed_tasks_.count(m) != 0) continue;
    auto it = placed_node_.find(m);
    Node* n = it != placed_node_.end() && it->second < step->nodes.count() ? step->nodes.at(it->second) : nullptr;
    placed_tasks_[m] = n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1;
  }
  return 0;
}

int Hard::schedule_by_hostlist(cmStep* step, Placement& out, int for_reservation) {
  cm* c = cm::thecm;
  out.clear();
  placed_node_.clear();
  placed_tasks_.clear();
  const string sid = step->id();
  const int nodes = step->nodes.count();
  int nodes_to_go = nodes;
  // What the running steps hold is left out now, and at a probe time only what those still
  // running then hold; a reservation's window asks about the totals.
  FloatingHolder holds;
  if (for_reservation != 1) holds = [this](const cmStep* s) { return probe_at_ <= 0 || stillRunsAt(s, probe_at_); };
  if (floatingTotalResolution(step, "Hard::schedule_by_hostlist", holds) < 0) {
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist: the floating resources of the cluster cannot hold step %s\n",
             sid.c_str());
    return -1;
  }
  const string shortAtTopDog = floatingShortAtTopDog(
      step, [](const Node* n) { return n->initiatorCount > 0 ? n->initiatorCount : 1; }, for_reservation, probe_at_);
  if (shortAtTopDog.length() > 0) {
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist: %s\n", shortAtTopDog.c_str());
    return -1;
  }
  cmReservation* own = ownReservation(step, for_reservation);
  std::vector<cmMachine*> path = cm_paths::pathMachines(for_reservation == 1 ? c->RESserverpath : c->serverpath);
  const bool anyReservation = c->global_reservation_path.count() > 0;
  const bool interactive = step->job() != nullptr && step->job()->type == Job::INTERACTIVE;
  bool ok = true;
  for (int i = 0; i < nodes; i++) {
    Node* node = step->nodes.at(i);
    cmMachine* m = cm_paths::hostListMachine(step, i, sid, D_NEGOTIATE);
    if (m == nullptr) {
      ok = false;
      continue;
    }
    const string name = m->name();
    if (own != nullptr && !reservationHolds(own, m)) {
      dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", name.c_str(),
               own->id().c_str());
      explain(step, 29,
              "%s: 2544-879 Machine %s in hostlist is not in reservation %s when step %s is being considered.\n",
              step->host_list[i].c_str(), own->id().c_str(), sid.c_str());
      ok = false;
      m->rel_ref(QV_FUNC_NAME);
      continue;
    }
    if (std::find(path.begin(), path.end(), m) == path.end()) {
      explain(step, 12, "%s: 2544-861 Machine %s in hostlist is unavailable when Step %s is being considered.\n",
              name.c_str(), sid.c_str());
      ok = false;
      m->rel_ref(QV_FUNC_NAME);
      continue;
    }
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_NEGOTIATE, "schedule_by_hostlist:Step %s is looking at Machine %s\n", sid.c_str(), name.c_str());
    // Judged under the machine's lock, which is given back on the one path below.
    [&] {
      if (for_reservation != 1 && anyReservation && overlaps(m, step)) {
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "RES(schedule_by_hostlist): Step %s cannot run on machine %s because it would overlap with a "
                 "reservation.\n",
                 sid.c_str(), name.c_str());
        return;
      }
      const string mode = m->machineMode();
      dprintfx(D_NEGOTIATE, "schedule_by_hostlist: machine %s mode is %s\n", name.c_str(), mode.c_str());
      if (interactive && mode == "batch") {
        dprintfx(D_NEGOTIATE, "Interactive step %s cannot run on machine %s, mode is %s\n", sid.c_str(), name.c_str(),
                 mode.c_str());
        explain(step, 25, "%s: 2544-875 Interactive step cannot run on machine %s, machine mode is %s.\n", name.c_str(),
                mode.c_str());
        ok = false;
        return;
      }
      if (!interactive && mode == "interactive") {
        dprintfx(D_NEGOTIATE, "Batch step %s cannot run on machine %s, mode is %s\n", sid.c_str(), name.c_str(),
                 mode.c_str());
        ok = false;
        return;
      }
      if (!ok) {
        return;
      }
      // The node's tasks must find their CPUs (and modules) on the machine: now, at the top
      // dog's probe time once the steps ending by then are gone, and for a reservation's window
      // on the machine's whole capacity.
      const int tasks = node->initiatorCount > 0 ? node->initiatorCount : 1;
      bool mcmFits;
      if (for_reservation == 1) {
        // The window's gathering books nothing yet: every step on the machine counts as gone.
        std::vector<const cmStep*> all;
        for (cmStep* s : c->machineSteps.on(m)) {
          all.push_back(s);  // the machine's tree keeps it
        }
        mcmFits = cpu_task_slots(m, step, all, tasks) >= tasks;
      } else {
        mcmFits = cpus_take(m, step, node, tasks, for_reservation);
      }
      // A shortage of the machine's modules or adapters: the step is told which (message 17).
      auto shortOf = [&](const char* check, const char* message) {
        dprintfx(D_NEGOTIATE, "%s check fails in machine %s for step %s\n", check, name.c_str(), sid.c_str());
        explain(step, 17, message, name.c_str(), sid.c_str());
        dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Hard::schedule_by_hostlist\n",
                 name.c_str());
      };
      if (!mcmFits) {
        shortOf("MCM", "%s: 2544-867 Machine %s does not have free mcm to run the Step %s.\n");
        return;
      }
      if (step->adapterReqs.count() > 0 && !check_adapter_usage(step, m, node, 1, 0)) {
        shortOf("Adapter", "%s: 2544-867 Machine %s does not have free adapter to run the Step %s.\n");
        return;
      }
      // The resource and machine checks are left to the window's own gathering in the
      // reservation mode; the mode and adapter checks above hold there too.
      const bool placed = for_reservation == 1 || node_selectable(m, step, node, for_reservation);
      if (placed && std::find(out.begin(), out.end(), m) == out.end()) {
        nodes_to_go--;
        out.push_back(m);
        placed_node_[m] = i;
        placed_tasks_[m] = node->initiatorCount > 0 ? node->initiatorCount : 1;
      }
    }();
    m->unlockMachine(QV_FUNC_NAME);
    m->rel_ref(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(path);
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  if (nodes_to_go == 0) return 0;
  forget(out);
  return -1;
}

bool Hard::openTaskSelection(cmStep* step, Placement& out, int for_reservation, const char* caller, Node** node,
                             int* tasks) {
  out.clear();
  placed_node_.clear();
  placed_tasks_.clear();
  Node* first = step->nodes.count() > 0 ? step->nodes.at(0) : nullptr;
  const int all = totalTasks(step);
  *node = first;
  *tasks = all;
  // All the tasks together must fit the cluster's floating resources (the first node's asks).
  return floating_fits(
      step, [first, all](const Node* n) { return n == first ? all : 0; }, for_reservation, probe_at_, caller);
}

int Hard::tasksShort(const string& sid, int tasks, int workers_needed, Placement& out) {
  string r;
  r.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "satisfied task instances", sid.c_str(),
            tasks - workers_needed, tasks);
  dprintfx(D_NEGOTIATE, "%s", r.c_str());
  cycle_.addReason(r);
  forget(out);
  return -1;
}

int Hard::schedule_by_blocking(cmStep* step, Placement& out, int for_reservation) {
  cm* c = cm::thecm;
  Node* node = nullptr;
  int tasks = 0;
  if (!openTaskSelection(step, out, for_reservation, "schedule_by_blocking", &node, &tasks)) return -1;
  const string sid = step->id();
  int factor = std::max(1, step->stepVars().blockingFactor);
  int workers_needed = tasks;
  int remainder = tasks % factor;
  dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
           sid.c_str(), factor, tasks, remainder);
  cmReservation* own = ownReservation(step, for_reservation);
  const bool anyReservation = for_reservation != 1 && c->global_reservation_path.count() > 0;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(for_reservation == 1 ? c->RESserverpath : c->serverpath);
  // The survey: each machine's free task slots for the step (0 where it cannot serve).
  std::map<const cmMachine*, int> max_tasks, assigned;
  for (cmMachine* m : walkOrder(machines)) {
    const bool inRes = own == nullptr || reservationHolds(own, m);
    m->lockMachine(QV_FUNC_NAME);
    int slots = 0;
    if (firstMapNames(step, m) && inRes && node_selectable(m, step, node, for_reservation)) {
      slots = for_reservation == 1 ? windowTaskSlots(step, m) : free_task_slots(m, step);
      dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: schedule_by_blocking: Machine %s [%d] has %d free task slots\n",
               m->name().c_str(), m->machine_index, slots);
    }
    max_tasks[m] = slots;
    assigned[m] = 0;
    m->unlockMachine(QV_FUNC_NAME);
  }
  // The sweeps, while tasks remain and the last sweep placed a block.
  int blocks = 1;
  while (workers_needed > 0 && blocks > 0) {
    blocks = 0;
    for (cmMachine* m : walkOrder(machines)) {
      if (workers_needed <= 0) break;
      if (!firstMapNames(step, m)) continue;
      if (own != nullptr && !reservationHolds(own, m)) {
        dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", m->name().c_str(),
                 own->id().c_str());
        continue;
      }
      m->lockMachine(QV_FUNC_NAME);
      const bool blocked = anyReservation && overlaps(m, step);
      m->unlockMachine(QV_FUNC_NAME);
      if (blocked) {
        dprintfx(D_NEGOTIATE | D_RESERVATION,
                 "RES(schedule_by_blocking): Step %s cannot run on machine %s because it would overlap with a "
                 "reservation.\n",
                 sid.c_str(), m->name().c_str());
        continue;
      }
      factor = std::min(workers_needed, factor);
      dprintfx(D_NEGOTIATE,
               "schedule_by_blocking : Consider machine %s, index = %d, max_tasks = %d, tasks assigned = %d, "
               "blocking_factor = %d, remainder = %d\n",
               m->name().c_str(), m->machine_index, max_tasks[m], assigned[m], factor, remainder);
      int assign = 0;
      if (remainder >= 1 && factor < workers_needed && max_tasks[m] % factor >= remainder) {
        assign = remainder;
        dprintfx(D_NEGOTIATE,
                 "schedule_by_blocking : Assigning remainder block of %d tasks to machine %s, index = %d\n", remainder,
                 m->name().c_str(), m->machine_index);
        remainder = 0;
      }
      if (workers_needed - assign >= factor && max_tasks[m] - assigned[m] - assign >= factor) assign += factor;
      if (assign < 1) continue;
      assigned[m] += assign;
      if (placed_tasks_.count(m) != 0) {
        placed_tasks_[m] += assign;
        dprintfx(D_NEGOTIATE,
                 "schedule_by_blocking: Subsequent block assignment of %d more tasks of Step %s to machine %s\n",
                 assign, sid.c_str(), m->name().c_str());
      } else {
        placed_tasks_[m] = assign;
        placed_node_[m] = 0;
        out.push_back(m);
        dprintfx(D_NEGOTIATE, "schedule_by_blocking: First block assignment of %d tasks of Step %s to machine %s\n",
                 assign, sid.c_str(), m->name().c_str());
      }
      workers_needed -= assign;
      blocks++;
      dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n",
               m->name().c_str(), m->machine_index, assign, assigned[m], workers_needed);
    }
  }
  cm_paths::releasePathMachines(machines);
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  if (workers_needed != 0) {
    dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s cannot start\n", sid.c_str());
    return tasksShort(sid, tasks, workers_needed, out);
  }
  dprintfx(D_NEGOTIATE, "schedule_by_blocking: Step %s can start\n", sid.c_str());
  return 0;
}

int Hard::schedule_by_packing(cmStep* step, Placement& out, int for_reservation) {
  cm* c = cm::thecm;
  Node* node = nullptr;
  int tasks = 0;
  if (!openTaskSelection(step, out, for_reservation, "schedule_by_packing", &node, &tasks)) return -1;
  const string sid = step->id();
  cmReservation* own = ownReservation(step, for_reservation);
  const bool anyReservation = for_reservation != 1 && c->global_reservation_path.count() > 0;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(for_reservation == 1 ? c->RESserverpath : c->serverpath);
  Machine_Tasks* list = nullptr;
  for (cmMachine* m : walkOrder(machines)) {
    const bool inRes = own == nullptr || reservationHolds(own, m);
    m->lockMachine(QV_FUNC_NAME);
    if (anyReservation && overlaps(m, step)) {
      dprintfx(D_NEGOTIATE | D_RESERVATION,
               "RES(schedule_by_packing): Step %s cannot run on machine %s because it would overlap with a "
               "reservation.\n",
               sid.c_str(), m->name().c_str());
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    if (firstMapNames(step, m) && inRes && node_selectable(m, step, node, for_reservation)) {
      const int slots = for_reservation == 1 ? windowTaskSlots(step, m) : free_task_slots(m, step);
      dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: schedule_by_packing: Machine %s [%d] has %d free task slots\n",
               m->name().c_str(), m->machine_index, slots);
      if (slots >= 1) {
        auto* e = new Machine_Tasks;
        e->free_tasks = slots;
        e->machine = m;
        e->allocation = new Machine_Allocation;
        e->allocation->machine = m;
        e->allocation->max_tasks = slots;
        e->order_insert(&list);
      }
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  int workers_needed = tasks;
  for (Machine_Tasks* e = list; e != nullptr && workers_needed > 0; e = e->next) {
    const int take = std::min(e->free_tasks, workers_needed);
    out.push_back(e->machine);
    placed_node_[e->machine] = 0;
    placed_tasks_[e->machine] = take;
    workers_needed -= take;
    dprintfx(D_NEGOTIATE, "Machine %s[%d] assigned %d tasks, tasks remaining = %d\n", e->machine->name().c_str(),
             e->machine->machine_index, take, workers_needed);
  }
  if (list != nullptr) list->delete_list();
  cm_paths::releasePathMachines(machines);
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  if (workers_needed == 0) {
    dprintfx(D_NEGOTIATE, "schedule_by_packing: Step %s can start\n", sid.c_str());
    return 0;
  }
  return tasksShort(sid, tasks, workers_needed, out);
}

using cm_geometry::Geometry;
using cm_geometry::move_top_row_down;
using cm_geometry::preference_nodes_for_tg;
using cm_geometry::process_secondary_nodes;

int Hard::schedule_by_task_geometry(cmStep* step, Placement& out, int for_reservation) {
  cm* c = cm::thecm;
  out.clear();
  placed_node_.clear();
  placed_tasks_.clear();
  const string sid = step->id();
  Geometry g;
  // A row is judged by its own node requirement when the step has one per row, else by the
  // first (which then stands for every row).
  if (!geometry_rows(step, &g.row_node, &g.row_tasks)) {
    dprintfx(D_ALWAYS, "Step %s has a task geometry that cannot be read: %s\n", sid.c_str(),
             step->taskGeometry.c_str());
    return -1;
  }
  const bool perRow = step->nodes.count() == g.rows();
  g.run.assign(g.rows(), nullptr);
  g.slots.assign(g.rows(), nullptr);
  g.num_slots.assign(g.rows(), 0);
  g.nodes_to_go = g.workers_needed = g.rows();
  g.master_class = step->class_rec != nullptr && (step->class_rec->flags & ClassRec::MASTER_NODE) != 0;
  if (g.master_class) {
    g.masters_needed = 1;
    g.workers_needed--;
    g.top_row = 1;
  }
  Node* first = step->nodes.at(0);
  g.has_prefs = first->preferences.length() > 0;
  cmReservation* own = ownReservation(step, for_reservation);
  const bool anyReservation = for_reservation != 1 && c->global_reservation_path.count() > 0;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(for_reservation == 1 ? c->RESserverpath : c->serverpath);
  bool done = false;
  for (cmMachine* m : walkOrder(machines)) {
    if (done) break;
    const string name = m->name();
    const bool inRes = own == nullptr || reservationHolds(own, m);
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_NEGOTIATE,
             "schedule_by_task_geometry:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
             sid.c_str(), name.c_str(), g.masters_needed, g.workers_needed, m->virtuallyPreemptedStepCount);
    const bool master = m->hasFlag(cmMachine::MASTER_ONLY);
    if ((master && g.masters_needed == 0) || (!master && g.workers_needed == 0)) {
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    if (anyReservation && overlaps(m, step)) {
      dprintfx(D_NEGOTIATE | D_RESERVATION,
               "RES(schedule_by_task_geometry): Step %s cannot run on machine %s because it would overlap with a "
               "reservation.\n",
               sid.c_str(), name.c_str());
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    // The step's machine map, where it has one, names the machines that qualified for a row and
    // the first row each qualified for; the rows above it are not the machine's.
    const int index = m->machine_index;
    int qualified = 0;
    if (!step->vectorMap().per_node.empty()) {
      const bool inMap = index >= 0 && step->vectorMap().per_node[0].test(index) != 0;
      qualified = inMap && index < static_cast<int>(step->vectorMap().node_qualified.size())
                      ? step->vectorMap().node_qualified[index]
                      : -1;
      if (qualified < 0) {
        dprintfx(D_NEGOTIATE, "schedule_by_task_geometry: machine %s is not in the map of step %s\n", name.c_str(),
                 sid.c_str());
        m->unlockMachine(QV_FUNC_NAME);
        continue;
      }
    }
    if (!inRes) {
      dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", name.c_str(),
               own->id().c_str());
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    std::vector<bool> rowOk(g.rows(), false);
    const int firstRow = geometry_rows_taken(step, m, g, perRow, qualified, master, for_reservation, rowOk);
    if (firstRow < 0) {
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    if (geometry_row_filled(step, m, g, firstRow, rowOk, master)) done = true;
    m->unlockMachine(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  if (!done && g.has_prefs && g.masters_needed == 0) done = preference_nodes_for_tg(g, step) == 0;
  if (!done) {
    // Traced only: an unfilled row leaves no reason of its own in the step's explanation.
    dprintfx(D_NEGOTIATE, "schedule_by_task_geometry: Step %s has %d of its %d rows filled\n", sid.c_str(),
             g.rows() - g.nodes_to_go, g.rows());
    forget(out);
    return -1;
  }
  for (int r = 0; r < g.rows(); r++) {
    out.push_back(g.run[r]);
    placed_node_[g.run[r]] = g.row_node[r];
    placed_tasks_[g.run[r]] = g.row_tasks[r];
  }
  return 0;
}

int Hard::geometry_rows_taken(cmStep* step, cmMachine* m, Geometry& g, bool perRow, int qualified, bool master,
                              int for_reservation, std::vector<bool>& rowOk) {
  // Which node requirements the machine serves, and so its first qualifying row.
  std::vector<bool> serves(step->nodes.count(), false);
  for (int n = 0; n < step->nodes.count(); n++)
    if (perRow || n == 0) serves[n] = node_selectable(m, step, step->nodes.at(n), for_reservation, false);
  // Which rows it can take: a row's tasks must fit in the machine's free task slots (its
  // starters and its class's initiators, now or at the probe's time; for a reservation's
  // window what the machine can take), at the top dog's start too when the step would still
  // run then, and on its CPUs (or modules), which a step with a resource-set request asks row
  // by row, each row its own number of tasks.
  // The slots by each node requirement's own consumables and adapters (by the first when one
  // stands for every row).
  std::map<int, int> slotsFor;
  auto freeSlotsOf = [&](int node) {
    auto at = slotsFor.find(node);
    if (at == slotsFor.end())
      at = slotsFor
               .emplace(node, for_reservation == 1 ? windowTaskSlots(step, m)
                                                   : free_task_slots(m, step, step->nodes.at(node)))
               .first;
    return at->second;
  };
  const bool atTopDog = for_reservation != 1 && probe_at_ <= 0 && cycle_.spaces().lastInterferingVirtualSpace >= 1;
  std::map<std::pair<int, int>, bool> cpusFor;  // by node requirement and task count
  for (int r = 0; r < g.rows(); r++) {
    if (r < qualified || !serves[g.row_node[r]] || !g.suits(r, master)) continue;
    const std::pair<int, int> key{g.row_node[r], g.row_tasks[r]};
    auto it = cpusFor.find(key);
    if (it == cpusFor.end())
      it = cpusFor.emplace(key, cpus_take(m, step, step->nodes.at(key.first), key.second, for_reservation)).first;
    rowOk[r] = it->second && g.row_tasks[r] <= freeSlotsOf(g.row_node[r]) &&
               (!atTopDog || fitsAt(m, step, cycle_.spaces().systemTimeAtVirtualSpace[1], true, g.row_tasks[r]));
  }
  int firstRow = -1;
  for (int r = 0; r < g.rows() && firstRow < 0; r++)
    if (rowOk[r]) firstRow = r;
  return firstRow;
}

bool Hard::geometry_row_filled(cmStep* step, cmMachine* m, Geometry& g, int firstRow, const std::vector<bool>& rowOk,
                               bool master) {
  const string sid = step->id();
  const string name = m->name();
  Node* first = step->nodes.at(0);
  dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %s, step %s, top row %d\n", name.c_str(), sid.c_str(), g.top_row);
  int prefer = 0;
  if (g.has_prefs) {
    cm_judge::MachineJudgements judge(m);
    const cm_judge::Verdict v = judge.statement("PREFERENCES", first->preferences, step);
    if (v == cm_judge::UNKNOWN_)
      dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid.c_str());
    prefer = v == cm_judge::TRUE_ ? 1 : 0;
    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, prefer = %d \n", sid.c_str(), first->preferences.c_str(),
             prefer);
  }
  for (int r = firstRow; r < g.rows(); r++) {
    if (g.run[r] != nullptr || !rowOk[r]) continue;
    dprintfx(D_NEGOTIATE, "Check_all_nodes: Machine %d is reserved for step %s node %d, master %d, worker %d, seq %d\n",
             m->machine_index, sid.c_str(), g.row_node[r], g.masters_needed, g.workers_needed, r);
    if (master) {
      // The master row, whatever the PREFERENCES say.
      g.fill_master(m);
      return g.nodes_to_go == 0;
    } else if (r == g.top_row) {
      if (!g.has_prefs || prefer == 1) {
        g.fill(r, m);
        g.top_row = r + 1;
        return g.nodes_to_go == 0 || move_top_row_down(g, step) == 1;
      } else {
        g.non_pref.push_back({m, r});
        dprintfx(D_NEGOTIATE,
                 "Check_all_nodes: Step %s has preference - machine %s is saved in non pref. list, seq %d, list "
                 "size %d\n",
                 sid.c_str(), name.c_str(), r, static_cast<int>(g.non_pref.size()));
      }
    } else {
      process_secondary_nodes(g, step, m, prefer, r, rowOk);
    }
    break;
  }
  return false;
}

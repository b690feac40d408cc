// Placement for the backfill scheduler: the machine-independent limits, the interference
// with the top dog, the choice of machines now, the top dog's start time and the dispatch of
// a placed step.
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>

#include "cm/backfill/Hard.h"
#include "cm/core/CmJudgements.h"
#include "cm/core/CmMachineDown.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmReservation.h"
#include "cm/core/Allocation.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/MachinePaths.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/ScheduleResult.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

using cm_paths::pathMachines;
using cm_paths::reservationHolds;

// The server path's machines in order.
std::vector<cmMachine*> pathMachines(cm* c) { return pathMachines(c->serverpath); }

// One node requirement of a step as the node selection counts it: its minimum and maximum of
// instances (machines) and its tasks on each. A step without one is one instance of one task.
struct NodeNeed {
  Node* node = nullptr;
  int min = 1;
  int max = 1;
  int tasks = 1;
};

std::vector<NodeNeed> nodeNeeds(cmStep* step) {
  std::vector<NodeNeed> needs;
  for (int i = 0; i < step->nodes.count(); i++) {
    Node* n = step->nodes.at(i);
    NodeNeed need;
    need.node = n;
    need.min = n->minInstances > 0 ? n->minInstances : 1;
    need.max = std::max(need.min, n->maxInstances);
    need.tasks = n->initiatorCount > 0 ? n->initiatorCount : 1;
    needs.push_back(need);
  }
  if (needs.empty()) needs.push_back(NodeNeed{});
  return needs;
}

// A step-wide limit stops the step: the result goes into its schedule report (made when it
// has none) and among the placement's reasons in cycle, so the cycle's explanation names it.
// false.
bool refuseForLimit(CycleContext& cycle, cmStep* step, int code, const string& text) {
  dprintfx(D_NEGOTIATE, "%s", text.c_str());
  StepScheduleResult* report = step->scheduleResult();
  if (report == nullptr) {
    report = new StepScheduleResult();
    step->setScheduleResult(report);
  }
  report->storeGlobalScheduleResult(code, "%s", text.c_str());
  cycle.addReason(text);
  return false;
}

}  // namespace

int Hard::compute_top_dog_interference(cmStep* step, cmStep* top_dog) {
  ResourceAmountTime& rt = cycle_.spaces();
  if (top_dog != nullptr) {
    const time_t topStart = rt.systemTimeAtVirtualSpace[1];
    // Started when it would start (now, in space 0: later than the cycle's start once the
    // cycle has taken time, as its dispatch will reckon its end), the step would still run at
    // the top dog's start.
    if (!step->willEndBy(topStart)) {
      rt.lastInterferingVirtualSpace = 1;
      dprintfx(D_NEGOTIATE, "BF PR: Step %s interferes with top dog.\n", step->id().c_str());
      string r;
      r.sprintf("This step is expected to end after start time %d of top-dog step %s.\n", static_cast<int>(topStart),
                top_dog->id().c_str());
      cycle_.addReason(r);
      return 1;
    }
  }
  rt.lastInterferingVirtualSpace = 0;
  return 0;
}

std::vector<const cmStep*> Hard::parkedHoldingAt(const cmMachine* m, const cmStep* step, time_t t) const {
  std::vector<const cmStep*> out;
  if (JobStartPreemptCollection::me != nullptr)
    for (const cmStep* s : JobStartPreemptCollection::me->startingOn(m))
      if (s != step && stillRunsAt(s, t)) out.push_back(s);
  return out;
}

void Hard::cpusEndedAt(cmMachine* m, const cmStep* step, time_t t, std::vector<const cmStep*>& ended,
                       std::map<const cmStep*, int>& kept) const {
  cm* c = cm::thecm;
  ended.clear();
  kept.clear();
  for (cmStep* s : c->machineSteps.on(m)) {
    if (!stillRunsAt(s, t)) ended.push_back(s);  // the machine's tree keeps it
  }
  const JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  if (coll == nullptr) return;
  const std::vector<const cmStep*> holding = parkedHoldingAt(m, step, t);
  for (const cmStep* p : coll->startingOn(m)) {
    if (p == step) continue;
    // One that has ended by then gives back what it booked.
    if (std::find(holding.begin(), holding.end(), p) == holding.end()) {
      ended.push_back(p);
      continue;
    }
    // One still holding the machine holds the CPUs it takes over from the steps it waits for.
    for (const auto& [r, n] : coll->cpusTakenOverOn(p, m)) kept[r] += n;
  }
}

bool Hard::fitsAt(cmMachine* m, cmStep* step, time_t t, bool topDog, int tasks) {
  cm* c = cm::thecm;
  const string cls = step->className();
  RunClassRec* rc = m->runClass(cls);
  if (rc == nullptr) return false;
  // Both counts are of tasks: a machine's starters and a class's initiators serve one task
  // each.
  int starters = 0, ofClass = 0;
  bool taken = false;  // a step that takes the machine alone still holds it then
  const ResourceAmountTime& rt = cycle_.spaces();
  if (rt.numberVirtualSpaces >= 2 && t == rt.systemTimeAtVirtualSpace[1] && (topDog || rt.currentVirtualSpace == 1)) {
    // Space 1 is that moment: its use counters hold what still runs then, the parked steps'
    // bookings (with their exclusive use), the steps started in this cycle that run past it and, once the top dog's start
    // is found, the top dog's share; the starters that preempted steps keep come on top, as
    // they do now.
    starters = m->tasks_running.valueAt(1) + m->preemptedOnlyStarters();
    ofClass = rc->used.valueAt(1);
    taken = m->exclusive_use.valueAt(1) > 0;
    // The step's own holdings there stay in space 1 unless the reckoning counted it as ended;
    // they are not another step's.
    const auto own = step->run_mach.begin() + std::min<std::ptrdiff_t>(step->run_mach_count, step->run_mach.size());
    if (step->preemptMarks().resources_released == 0 && releases_.released.count(step) == 0 &&
        releases_.handed_over.count(step) == 0 && std::find(step->run_mach.begin(), own, m) != own) {
      starters -= step->tasksOn(m);
      ofClass -= step->classInitiatorsOn(m);
      if (step->takesMachinesAlone()) taken = false;
    }
  } else {
    for (cmStep* s : c->machineSteps.on(m)) {
      if (s != step && stillRunsAt(s, t)) {
        starters += s->tasksOn(m);
        if (s->className() == cls) ofClass += s->classInitiatorsOn(m);
        taken = taken || s->takesMachinesAlone();
      }
    }
    for (const cmStep* s : parkedHoldingAt(m, step, t)) {
      starters += s->tasksOn(m);
      if (s->className() == cls) ofClass += s->classInitiatorsOn(m);
      taken = taken || s->takesMachinesAlone();
    }
    if (topDog) {
      auto it = top_dog_booking_.find(m);
      if (it != top_dog_booking_.end()) {
        starters += it->second;
        if (top_dog_class_ == cls) ofClass += it->second;
        taken = taken || top_dog_alone_;
      }
    }
  }
  if (taken || (starters > 0 && step->takesMachinesAlone())) return false;
  return starters + tasks <= m->max_starters && ofClass + tasks <= rc->max;
}

// One node selection of schedule_by_nodes: the step's node requirements and the machines each
// was given so far. The walk gives each machine to the first requirement short of its minimum
// that it serves; a machine that serves only requirements already at their minimum is kept
// aside and given out, in path order, up to the maxima once every minimum is met (so a
// requirement with room to grow never takes what another needs). Under a class with the
// master-node flag one instance of the first requirement is the master's: only a master-only
// machine takes it (and nothing else); the ordinary machines share the rest. Without the flag
// a master-only machine takes nothing. Runs on the cycle's thread; each machine is judged
// under its lock.
struct Hard::NodesWalk {
  NodesWalk(Hard& h, cm* c, cmStep* step, int for_reservation, const char* fn)
      : h(h),
        c(c),
        rt(h.cycle_.spaces()),
        step(step),
        forReservation(for_reservation),
        forWindow(for_reservation == 1),
        inFuture(!forWindow && rt.currentVirtualSpace >= 1),
        atTopDog(!forWindow && !inFuture && rt.lastInterferingVirtualSpace >= 1),
        topStart(rt.systemTimeAtVirtualSpace[1]),
        needs(nodeNeeds(step)),
        sid(step->id()),
        fn(fn) {}

  int workerMin(size_t i) const { return std::max(0, needs[i].min - (masterClass && i == 0 ? 1 : 0)); }
  int workerMax(size_t i) const { return std::max(0, needs[i].max - (masterClass && i == 0 ? 1 : 0)); }
  // The master's share, the minima and what the maxima add.
  void countNeeds();
  // Whether the step's maps name machines enough for its workers; refused for the cycle if not.
  bool enoughNamed();
  // Whether the minima fit the cluster's floating resources.
  bool floatingFits();
  // The reservations in the way, and the first requirement's PREFERENCES.
  void openReservations();
  // The machines of the path in order, each given out or kept aside.
  void walkPath();
  // Whether the machine is offered at all: a master-only machine while the master is wanted,
  // and one the step would not hold into a reservation (its lock held).
  bool offered(cmMachine* m, bool master);
  // Which requirements the machine serves (serves), and whether it meets the PREFERENCES: the
  // requirements' REQUIREMENTS and adapters, then the class rules now and at the top dog's
  // start (its lock held). False when it serves none.
  bool judged(cmMachine* m, bool master, std::vector<bool>& serves, bool& preferred);
  // The first requirement the machine serves (serves set for each), or -1.
  int servedNodes(cmMachine* m, bool master, std::vector<bool>& serves);
  // The machine given to a requirement short of its minimum, kept aside, or the master's.
  // False when a task limit stops the placement.
  bool taken(cmMachine* m, bool master, bool preferred, const std::vector<bool>& serves);
  void place(cmMachine* m, size_t i);
  // In the reservation mode the tasks stay within the step's per-cluster task limit: a
  // machine whose share would pass it is not taken.
  bool overClusterLimit(size_t i, const char* caller, const char* tail);
  // A requirement that may take more machines than its minimum keeps the step's owners within
  // their task limits (max_total_tasks, negative: none) with every machine it is given: the
  // step-wide check before the walk covers only the minima (and is not made for a window or
  // at the top dog's start). The first limit that a machine's tasks would pass stops the
  // placement: the walk ends, and no machine is given beyond the minima after it.
  bool overTaskLimit(size_t i);
  // The machines that miss the PREFERENCES, each used once: the first of them serving a
  // requirement goes to it while its run list is below target (its minimum, then its maximum),
  // each within the task limits too. The count taken.
  int takeNonPreferred(size_t i, int target);
  // The requirements still short of their minima take the machines that miss the PREFERENCES.
  void preferenceNodes();
  // Every minimum is met: the preferred machines kept aside go up to the maxima, then those
  // that miss the PREFERENCES.
  void fillToMaxima();
  // The placement, the master's share first.
  void emit(Placement& out);

  Hard& h;
  cm* c;
  ResourceAmountTime& rt;
  cmStep* step;
  const int forReservation;
  // In the reservation mode the step is placed for a future window: only on the machines the
  // last gathering found free for it (RESserverpath, in its preference order), judged by what
  // the step needs of a machine and not by what runs there now, and without the cycle's top dog.
  const bool forWindow;
  // A probe of the top-dog reckoning: the step is placed in space 1, at its time, with what
  // has ended by then counted free (and not by what is free now).
  const bool inFuture;
  const bool atTopDog;
  const time_t topStart;
  const std::vector<NodeNeed> needs;
  const string sid;
  const char* fn;  // the name the walk's locks carry
  // Per node requirement the machines it was given, and the machines kept aside.
  std::vector<std::vector<cmMachine*>> runList;
  std::vector<std::pair<cmMachine*, std::vector<bool>>> extras;
  bool masterClass = false;
  int masters_needed = 0;
  cmMachine* masterMachine = nullptr;
  int minimum = 0;
  int optional = 0;
  int shortOf = 0;
  bool anyReservation = false;
  cmReservation* own = nullptr;  // referenced
  // The first requirement's PREFERENCES sort the machines that qualify: those that meet them
  // are placed as they come, the others (nonPref, with the requirements each serves) only where
  // the preferred machines leave a requirement short of its minimum, and then up to the maxima
  // after every preferred machine. The master-only machine ignores them.
  string prefs;
  bool hasPrefs = false;
  std::vector<std::pair<cmMachine*, std::vector<bool>>> nonPref;
  std::vector<bool> used;  // per nonPref entry
  // The tasks placed on the workers so far.
  int task_count = 0;
  bool stopped = false;
};

int Hard::schedule_by_nodes(cmStep* step, Placement& out, int for_reservation) {
  NodesWalk w(*this, cm::thecm, step, for_reservation, QV_FUNC_NAME);
  out.clear();
  placed_node_.clear();
  placed_partition_.keep(nullptr);
  w.countNeeds();
  if (!w.enoughNamed() || !w.floatingFits()) return -1;
  w.openReservations();
  w.walkPath();
  if (w.own != nullptr) w.own->rel_ref(w.fn);
  w.preferenceNodes();
  if (w.shortOf > 0) {
    dprintfx(D_NEGOTIATE, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", w.sid.c_str(),
             w.minimum - w.shortOf, w.minimum);
    return -1;
  }
  w.fillToMaxima();
  w.emit(out);
  // A Gridframe step runs on its machines and on a partition of the Gridframe machine.
  if (step->type == Step::GRIDFRAME && !place_gridframe_partition(step)) {
    out.clear();
    return -1;
  }
  return 0;
}

void Hard::NodesWalk::countNeeds() {
  runList.resize(needs.size());
  masterClass = step->class_rec != nullptr && (step->class_rec->flags & ClassRec::MASTER_NODE) != 0;
  masters_needed = masterClass ? 1 : 0;
  minimum = masters_needed;
  for (size_t i = 0; i < needs.size(); i++) {
    minimum += workerMin(i);
    optional += workerMax(i) - workerMin(i);
  }
  shortOf = minimum;
}

bool Hard::NodesWalk::enoughNamed() {
  // The machines the step's maps name together must be at least as many as the workers it
  // cannot run without (its minima, the master-only machine left out), or the step goes no
  // further: no machine is looked at. Counting the maxima here would refuse for good a step
  // that runs on fewer machines than it could take ("available = 6, needed = 2"). A step whose
  // maps were not made yet names every machine.
  if (step->vectorMap().per_node.empty()) return true;
  int minimumSum = 0;
  for (const NodeNeed& need : needs) minimumSum += need.min;
  const int workers_needed = minimumSum - masters_needed;
  int width = 0;
  for (const BitVector& v : step->vectorMap().per_node) width = std::max(width, v.length());
  BitVector named(width);
  for (const BitVector& v : step->vectorMap().per_node)
    for (int b = 0; b < v.length(); b++)
      if (v.test(b) != 0) named.set(b);
  if (named.ones() < workers_needed) {
    string text;
    text.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid.c_str(), named.ones(),
                 minimumSum);
    refuseForLimit(h.cycle_, step, 709, text);
    return false;
  }
  return true;
}

bool Hard::NodesWalk::floatingFits() {
  // The minimum of every requirement together must fit the cluster's floating resources as the
  // steps holding machines leave them (at the top dog's start, those still running then).
  const time_t floatingAt = inFuture ? topStart : h.probe_at_;
  return h.floating_fits(
      step,
      [this](const Node* n) {
        for (const NodeNeed& need : needs)
          if (need.node == n) return need.min * need.tasks;
        return 0;
      },
      forReservation, floatingAt, "schedule_by_nodes");
}

void Hard::NodesWalk::openReservations() {
  anyReservation = c->global_reservation_path.count() > 0;
  own = !forWindow && step->reservationId.length() > 0 ? find_reservation(step->reservationId) : nullptr;
  prefs = needs[0].node != nullptr ? needs[0].node->preferences : string();
  hasPrefs = prefs.length() > 0;
}

bool Hard::NodesWalk::overClusterLimit(size_t i, const char* caller, const char* tail) {
  if (!forWindow || task_count + needs[i].tasks <= step->vectorMap().max_cluster_tasks) return false;
  dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Hard::%s: assigned_tasks(%d) exceeded max_cluster_tasks(%d).%s\n", caller,
           task_count + needs[i].tasks, step->vectorMap().max_cluster_tasks, tail);
  return true;
}

bool Hard::NodesWalk::overTaskLimit(size_t i) {
  if (needs[i].min == needs[i].max) return false;
  const int more = needs[i].tasks;
  auto passes = [&](int limit, int inUse) {
    return limit >= 0 && static_cast<int64_t>(limit) < static_cast<int64_t>(inUse) + task_count + more;
  };
  auto stop = [&](const char* what, int limit, int inUse) {
    dprintfx(D_NEGOTIATE,
             "Hard::schedule_by_nodes: max_total_tasks(%d) exceeded for %s. %d in use, %d already assigned, %d "
             "additional for this assignment.\n",
             limit, what, inUse, task_count, more);
    stopped = true;
    return true;
  };
  string what;
  if (UserRec* u = step->user_rec; u != nullptr && passes(u->max_total_tasks, u->cur_total_tasks)) {
    what.sprintf("user %s", u->name.c_str());
    return stop(what.c_str(), u->max_total_tasks, u->cur_total_tasks);
  }
  if (GroupRec* g = step->group_rec; g != nullptr && passes(g->max_total_tasks, g->cur_total_tasks)) {
    what.sprintf("group %s", g->name.c_str());
    return stop(what.c_str(), g->max_total_tasks, g->cur_total_tasks);
  }
  if (ClassRec* k = step->class_rec; k != nullptr && passes(k->max_total_tasks, k->cur_total_tasks)) {
    what.sprintf("class %s", k->name.c_str());
    return stop(what.c_str(), k->max_total_tasks, k->cur_total_tasks);
  }
  if (AuxClassRec* uc = step->user_class_rec; uc != nullptr && passes(uc->max_total_tasks, uc->cur_total_tasks)) {
    what.sprintf("class %s and user %s", uc->className().c_str(),
                 step->user_rec != nullptr ? step->user_rec->name.c_str() : "");
    return stop(what.c_str(), uc->max_total_tasks, uc->cur_total_tasks);
  }
  return false;
}

void Hard::NodesWalk::place(cmMachine* m, size_t i) {
  dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machine_index,
           sid.c_str(), static_cast<int>(i), 0, 1);
  runList[i].push_back(m);
  task_count += needs[i].tasks;
}

void Hard::NodesWalk::walkPath() {
  std::vector<cmMachine*> machines = forWindow ? pathMachines(c->RESserverpath) : pathMachines(c);
  for (cmMachine* m : cm_paths::virtuallyPreemptedFirst(machines)) {
    if (shortOf == 0 && static_cast<int>(extras.size()) >= optional) break;
    if (own != nullptr && !reservationHolds(own, m)) {
      dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", m->name().c_str(),
               own->id().c_str());
      continue;
    }
    m->lockMachine(fn);
    dprintfx(D_NEGOTIATE,
             "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
             sid.c_str(), m->name().c_str(), masters_needed, shortOf - masters_needed, m->virtuallyPreemptedStepCount);
    const bool master = m->hasFlag(cmMachine::MASTER_ONLY);
    std::vector<bool> serves(needs.size(), false);
    bool preferred = true;
    const bool any = offered(m, master) && judged(m, master, serves, preferred);
    m->unlockMachine(fn);
    if (any && !taken(m, master, preferred, serves)) break;
  }
  cm_paths::releasePathMachines(machines);
  used.assign(nonPref.size(), false);
}

bool Hard::NodesWalk::offered(cmMachine* m, bool master) {
  if (master && masters_needed == 0) return false;
  if (forReservation != 1 && anyReservation && m->overlapWithReservation(step, 0) != 0) {
    dprintfx(D_NEGOTIATE | D_RESERVATION,
             "RES(schedule_by_nodes): Step %s cannot run on machine %s because it would overlap with a "
             "reservation.\n",
             sid.c_str(), m->name().c_str());
    return false;
  }
  return true;
}

int Hard::NodesWalk::servedNodes(cmMachine* m, bool master, std::vector<bool>& serves) {
  int firstServed = -1;
  for (size_t i = 0; i < needs.size(); i++) {
    // A master-only machine is offered to the first requirement only.
    if (master && i > 0) break;
    if (!master && static_cast<int>(runList[i].size()) >= workerMax(i)) {
      dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n",
               static_cast<int>(runList[i].size()), static_cast<int>(runList[i].size()));
      continue;
    }
    // The step's machine map, where it has one, names the machines the requirement may use.
    if (i < step->vectorMap().per_node.size() && step->vectorMap().per_node[i].test(m->machine_index) == 0) {
      dprintfx(D_NEGOTIATE, "schedule_by_nodes: machine %s is not in the map of step %s node %d\n", m->name().c_str(),
               sid.c_str(), static_cast<int>(i));
      continue;
    }
    string why;
    serves[i] = c->machine_fits(m, step, why, !forWindow && !inFuture, needs[i].node, false);
    if (!serves[i] && why.length() > 0) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
    // Each requirement's adapters are judged by its own tasks: now, at full capacity for a
    // reservation's window, in a probe of the reckoning over its space (what has ended by
    // then gave its windows back there), and for a step that would still run at the top
    // dog's start over now and then (the top dog's windows are taken there).
    const int adaptersWhen = forWindow ? QvAdapter::IDEAL : inFuture || atTopDog ? QvAdapter::FUTURE : QvAdapter::NOW;
    if (serves[i] && !h.check_adapter_usage(step, m, needs[i].node, adaptersWhen, 0)) {
      dprintfx(D_NEGOTIATE, "Adapter check fails in machine %s for step %s node %d\n", m->name().c_str(), sid.c_str(),
               static_cast<int>(i));
      serves[i] = false;
    }
    if (serves[i] && firstServed < 0) firstServed = static_cast<int>(i);
  }
  return firstServed;
}

bool Hard::NodesWalk::judged(cmMachine* m, bool master, std::vector<bool>& serves, bool& preferred) {
  // Which requirements the machine serves (their REQUIREMENTS and its capacity now), then
  // whether the class rules let it take the step now, and at the top dog's start when the
  // step would still run then (for a reservation's window only what the step needs counts).
  const int firstServed = servedNodes(m, master, serves);
  bool any = firstServed >= 0;
  if (any && !forWindow && !inFuture && h.checkStartClass(step, m, false) != 0) any = false;
  // The tasks of the first node requirement the machine serves, the least it takes.
  const int firstTasks = firstServed >= 0 ? needs[firstServed].tasks : 1;
  // The machine's capacity then: its starters and initiators, its class rules and its CPUs
  // (those of the steps ended by then count as free).
  if (any && inFuture &&
      (!h.fitsAt(m, step, topStart, false, firstTasks) || h.checkStartClassAt(step, m, topStart, false) != 0 ||
       !h.cpusFreeAt(m, step, firstTasks, topStart))) {
    dprintfx(D_NEGOTIATE, "BF PR: machine %s cannot take step %s at %d\n", m->name().c_str(), sid.c_str(),
             static_cast<int>(topStart));
    any = false;
  }
  if (any && atTopDog &&
      (!h.fitsAt(m, step, topStart, true, firstTasks) || h.checkStartClassAt(step, m, topStart, true) != 0)) {
    dprintfx(D_NEGOTIATE, "BF PR: machine %s cannot take step %s at the top dog's start\n", m->name().c_str(),
             sid.c_str());
    any = false;
  }
  if (any && hasPrefs && !master) {
    cm_judge::MachineJudgements judge(m);
    const cm_judge::Verdict v = judge.statement("PREFERENCES", prefs, step);
    if (v == cm_judge::UNKNOWN_)
      dprintfx(D_NEGOTIATE, "Step %s has preferences which cannot yet be determined \n", sid.c_str());
    preferred = v == cm_judge::TRUE_;
    dprintfx(D_NEGOTIATE, "Step %s has preferences %s, i = %d \n", sid.c_str(), prefs.c_str(), firstServed);
  }
  return any;
}

bool Hard::NodesWalk::taken(cmMachine* m, bool master, bool preferred, const std::vector<bool>& serves) {
  if (master) {
    if (overTaskLimit(0)) return false;
    if (overClusterLimit(0, "schedule_by_nodes", " Break.")) return true;
    dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machine_index,
             sid.c_str(), 0, 1, 0);
    masterMachine = m;
    masters_needed--;
    shortOf--;
    return true;
  }
  if (!preferred) {
    dprintfx(D_NEGOTIATE, "schedule_by_nodes: Step %s has preference - machine %s is saved in non pref. list\n",
             sid.c_str(), m->name().c_str());
    nonPref.push_back({m, serves});
    return true;
  }
  bool placed = false, refused = false;
  for (size_t i = 0; i < needs.size() && !placed && !refused; i++) {
    if (!serves[i] || static_cast<int>(runList[i].size()) >= workerMin(i)) continue;
    if (overTaskLimit(i) || overClusterLimit(i, "schedule_by_nodes", " Break.")) {
      refused = true;
      break;
    }
    place(m, i);
    shortOf--;
    placed = true;
  }
  if (stopped) return false;
  if (!placed && !refused) extras.push_back({m, serves});
  return true;
}

int Hard::NodesWalk::takeNonPreferred(size_t i, int target) {
  int left = 0;
  for (size_t k = 0; k < nonPref.size(); k++)
    if (!used[k] && nonPref[k].second[i]) left++;
  dprintfx(D_NEGOTIATE | D_RESERVATION,
           "AR: Hard::preference_nodes: step %s: non_pref_list[%d].size()=%d, run_list[%d].size()=%d, "
           "cm_step->theNode(%d)->minInstances()=%d\n",
           sid.c_str(), static_cast<int>(i), left, static_cast<int>(i), static_cast<int>(runList[i].size()),
           static_cast<int>(i), needs[i].min);
  int got = 0;
  for (size_t k = 0; k < nonPref.size() && static_cast<int>(runList[i].size()) < target; k++) {
    if (used[k] || !nonPref[k].second[i]) continue;
    if (overTaskLimit(i) || overClusterLimit(i, "preference_nodes", "")) break;
    place(nonPref[k].first, i);
    used[k] = true;
    got++;
  }
  return got;
}

void Hard::NodesWalk::preferenceNodes() {
  if (!hasPrefs || shortOf <= 0 || masters_needed != 0) return;
  dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Hard::schedule_by_nodes: step %s: whatfor==%d: calling preference_nodes\n",
           sid.c_str(), forReservation);
  int nodes_to_go = static_cast<int>(needs.size());
  for (size_t i = 0; i < needs.size(); i++) {
    shortOf -= takeNonPreferred(i, workerMin(i));
    if (static_cast<int>(runList[i].size()) >= workerMin(i)) nodes_to_go--;
    dprintfx(D_NEGOTIATE | D_RESERVATION, "AR: Hard::preference_nodes: step %s: nodes_to_go = %d\n", sid.c_str(),
             nodes_to_go);
  }
}

void Hard::NodesWalk::fillToMaxima() {
  for (size_t e = 0; e < extras.size() && !stopped; e++) {
    const auto& [m, serves] = extras[e];
    for (size_t i = 0; i < needs.size(); i++) {
      if (!serves[i] || static_cast<int>(runList[i].size()) >= workerMax(i)) continue;
      if (!overTaskLimit(i) && !overClusterLimit(i, "schedule_by_nodes", " Break.")) place(m, i);
      break;
    }
  }
  for (size_t i = 0; i < needs.size() && !nonPref.empty() && !stopped; i++) takeNonPreferred(i, workerMax(i));
}

void Hard::NodesWalk::emit(Placement& out) {
  if (masterMachine != nullptr) runList[0].insert(runList[0].begin(), masterMachine);
  for (size_t i = 0; i < needs.size(); i++)
    for (cmMachine* m : runList[i]) {
      out.push_back(m);
      h.placed_node_[m] = static_cast<int>(i);
    }
}

bool Hard::resumable_on_own_machines(cmStep* step) {
  const string sid = step->id();
  if (step->run_mach.empty() || !verify_assigned_resources(step)) return false;
  ResourceAmountTime& rt = cycle_.spaces();
  if (rt.currentVirtualSpace >= 1) {
    // A probe of the top-dog reckoning: the step takes its own starters back at that space's
    // time once what still runs then leaves room for them.
    const time_t t = rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace];
    for (cmMachine* m : step->run_mach) {
      if (m == nullptr) return false;
      m->lockMachine(QV_FUNC_NAME);
      const bool ok = fitsAt(m, step, t, false, std::max(1, step->tasksOn(m)));
      m->unlockMachine(QV_FUNC_NAME);
      if (!ok) {
        dprintfx(D_NEGOTIATE, "BF PR: step %s cannot resume on machine %s at %d\n", sid.c_str(), m->name().c_str(),
                 static_cast<int>(t));
        return false;
      }
    }
    return true;
  }
  // Now: a machine whose startd is down, drained or held by an unpreemptable step could not
  // carry the resume out, whatever its counts leave; then the counts themselves.
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) return false;
    m->lockMachine(QV_FUNC_NAME);
    const bool available = m->isAvailable();
    // A reservation that holds the machine now (or before the step would end) keeps it: a step
    // its setup suspended resumes only after it.
    const bool reserved = available && m->overlapWithReservation(step, 0) != 0;
    m->unlockMachine(QV_FUNC_NAME);
    if (!available) {
      dprintfx(D_NEGOTIATE, "BF PR: step %s cannot resume yet: machine %s is not available\n", sid.c_str(),
               m->name().c_str());
      return false;
    }
    if (reserved) {
      dprintfx(D_NEGOTIATE, "BF PR: step %s cannot resume yet: machine %s is reserved\n", sid.c_str(),
               m->name().c_str());
      return false;
    }
  }
  return test_schedule_with_requirements(step, BF_SUSPEND);
}

bool Hard::schedule_step(cmStep* step, int for_reservation, Placement& out) {
  cycle_.clearReasons();
  out.clear();
  const string sid = step->id();
  if (step->state() == STATE_PREEMPTED) {
    // A preempted step resumes on its own machines once the sufficiency test passes.
    if (step->preemptingStepId.length() == 0) {
      dprintfx(D_NEGOTIATE, "BF PR: step %s was preempted by a user; only a resume releases it\n", sid.c_str());
      return false;
    }
    if (!resumable_on_own_machines(step)) return false;
    out = step->run_mach;
    dprintfx(D_NEGOTIATE, "BF PR: step %s can resume on its machines\n", sid.c_str());
    return true;
  }
  if (for_reservation != 1) {
    if (!reservationAdmitsStep(step, cmStep::startInCurrentSpace())) return false;
  }
  // In space 1 (the top-dog reckoning) what is free now says nothing: the node walk judges
  // each machine at that space's time. The owners' limits are judged in every space, on the
  // counts of the space the step is tested in.
  if (for_reservation != 1 && cycle_.spaces().currentVirtualSpace == 0) {
    // The class's free initiators over the machines that run it, against what the step needs.
    cm* c = cm::thecm;
    const string cls = step->className();
    int freeInit = 0, freeMach = 0;
    std::vector<cmMachine*> machines = pathMachines(c);
    for (cmMachine* m : machines) {
      m->lockMachine(QV_FUNC_NAME);
      const int f = m->isAvailable() ? std::min(m->freeInitiators(cls), m->freeStarters()) : 0;
      m->unlockMachine(QV_FUNC_NAME);
      freeInit += f;
      if (f > 0) freeMach++;
    }
    cm_paths::releasePathMachines(machines);
    const int neededMach = step->minMachines();
    int neededInit = 0;
    for (const NodeNeed& n : nodeNeeds(step)) neededInit += n.min * n.tasks;
    // A blocking step spreads its tasks over as few or as many machines as it finds: only
    // its initiators are counted.
    if (step->stepVars().blocking == StepVars::UNSPECIFIED && freeMach < neededMach) {
      string text;
      text.sprintf("Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid.c_str(), freeMach,
                   neededMach);
      return refuseForLimit(cycle_, step, StepScheduleResult::NOT_ENOUGH_MACHINES, text);
    }
    if (freeInit < neededInit) {
      string text;
      text.sprintf("Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
                   "class initiators", sid.c_str(), freeInit, neededInit);
      return refuseForLimit(cycle_, step, StepScheduleResult::NOT_ENOUGH_MACHINES, text);
    }
  }
  if (for_reservation != 1) {
    if (check_global_quotas(step) < 0) {
      string text;
      text.sprintf("User, group or schedd limits exceeded for step %s\n", sid.c_str());
      return refuseForLimit(cycle_, step, StepScheduleResult::LIMITS_EXCEEDED, text);
    }
    if (check_max_limit(step) < 0) {
      string text;
      text.sprintf("User, group class max_task limits exceeded for step %s \n", sid.c_str());
      return refuseForLimit(cycle_, step, StepScheduleResult::MAX_TASK_LIMITS, text);
    }
  }
  // The cluster keeps no list of switch fabrics and no step asks for one: one attempt, at
  // fabric 0.
  const uint64_t num = 1;
  dprintfx(D_NEGOTIATE, "schedule_step:: num_fabrics = %d.\n", static_cast<int>(num));
  fabric_counter_++;
  for (const uint64_t fabric : fabric_order(fabric_counter_, num, false)) {
    dprintfx(D_NEGOTIATE, "Attempting fabric number %llu.\n", static_cast<unsigned long long>(fabric));
    if (select_nodes(step, out, for_reservation) == 0) {
      // A probe of the top-dog reckoning places the step at a later time: it does not start.
      const ResourceAmountTime& rt = cycle_.spaces();
      if (rt.currentVirtualSpace == 0)
        dprintfx(D_NEGOTIATE, "Step %s can start\n", sid.c_str());
      else
        dprintfx(D_NEGOTIATE, "BF PR: step %s fits at %d in virtual space %d\n", sid.c_str(),
                 static_cast<int>(rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace]), rt.currentVirtualSpace);
      return true;
    }
  }
  return false;
}

std::unique_ptr<Accumulator> Hard::placement_accumulator(cmStep* step, const Placement& placement) const {
  const int nodes = step->nodes.count();
  auto acc = std::make_unique<Accumulator>(std::max({step->totalBlockTasks(), nodes, 1}));
  for (cmMachine* m : placement) {
    auto node = placed_node_.find(m);
    const int i = node != placed_node_.end() && node->second >= 0 && node->second < nodes ? node->second : 0;
    const Node* n = nodes > 0 ? step->nodes.at(i) : nullptr;
    const int perInstance = n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1;
    auto tasks = placed_tasks_.find(m);
    auto* share = new Machine_Allocation;
    share->machine = m;
    // A machine given no share of the tasks serves one instance of its node requirement.
    share->tasks = tasks != placed_tasks_.end() && tasks->second > 0 ? std::max(1, tasks->second / perInstance) : 1;
    // The search's order stands: its machines are filed as it chose them.
    acc->run_list[i].insert_last(share);
    acc->incrementTaskCount(share->tasks * perInstance);
  }
  if (step->type == Step::GRIDFRAME) putGfPartition(acc.get(), placed_partition_.get());
  return acc;
}

void Hard::virtual_assign_cpus_adps(NodeMachineUsage* usage, Machine_Allocation* share, int n) {
  share->assignUsages(usage, n);
}

// Unchecked by the thread-safety analysis: the share's machines are locked in a loop and given
// back together by unlockAll, a list of holds the analysis cannot follow.
bool Hard::virtual_assign_step(cmStep* step, Accumulator* acc, bool reinit,
                               std::vector<cmMachine*>* touched) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  c->assertQueuesLocked();
  const string sid = step->id();
  dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_step(%s)\n", sid.c_str());
  // A step without a node requirement is placed as one instance of one task (its shares are
  // filed as the first requirement's).
  const int nodes = std::min(std::max(1, step->nodes.count()), acc->max_nodes);
  // The machines that took the step, for the caller's load adjustment (kept here when the
  // caller wants none).
  std::vector<cmMachine*> took;
  if (touched == nullptr) touched = &took;
  // Every machine of the placement, locked for the whole assignment (a machine is in one
  // share only).
  std::vector<cmMachine*> locked;
  for (int i = 0; i < nodes; i++) {
    UiList<Machine_Allocation>::cursor_t at = nullptr;
    while (Machine_Allocation* share = acc->run_list[i].next(at)) {
      cmMachine* m = share->machine;
      if (m == nullptr) continue;
      dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
      m->lockMachine(QV_FUNC_NAME);
      dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
      locked.push_back(m);
    }
  }
  // Unchecked, as the function: it gives back the machine locks the loop above took.
  auto unlockAll = [&, me = QV_FUNC_NAME]() NO_THREAD_SAFETY_ANALYSIS {
    for (cmMachine* m : locked) {
      m->unlockMachine(me);
      dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", me, m->name().c_str());
    }
  };
  // A machine that lost the step's class since it was chosen cannot take it: the step is
  // assigned nowhere and waits for the next cycle.
  for (cmMachine* m : locked) {
    if (m->runClass(step->className()) != nullptr) continue;
    dprintfx(D_ALWAYS, "Server run class record not found for step %s on machine %s; step skipped\n", sid.c_str(),
             m->name().c_str());
    unlockAll();
    return false;
  }
  if (reinit) {
    // The adapters keep nothing of a judgement at another moment: the bookings below judge
    // each of them afresh now.
    dprintfx(D_FULLDEBUG, "BF PR: virtual_assign_step(%s) will re-init adapters by invoking canService()\n",
             sid.c_str());
  }
  for (int i = 0; i < nodes; i++) {
    Node* node = i < step->nodes.count() ? step->nodes.at(i) : nullptr;
    const int perInstance = node != nullptr && node->initiatorCount > 0 ? node->initiatorCount : 1;
    UiList<Machine_Allocation>::cursor_t at = nullptr;
    while (Machine_Allocation* share = acc->run_list[i].next(at)) {
      cmMachine* m = share->machine;
      if (m == nullptr) continue;
      const int instances = std::max(1, share->tasks);
      // The share's instances as machine usages of the node requirement, with the machine's
      // consumable resources, adapter windows and CPUs for their tasks.
      c->assign_step(m, step, touched, node, node != nullptr ? instances * perInstance : 0, false);
      // What the placement's resource-set check found there (one usage per task) goes to the
      // machine usage, which serves all the share's instances.
      if (NodeMachineUsage* usage = node != nullptr ? node->machineUsage(m->name().c_str()) : nullptr)
        virtual_assign_cpus_adps(usage, share, instances * perInstance);
    }
    if (node != nullptr) node->compactMachines();
  }
  if (step->type == Step::GRIDFRAME) assign_gridframe_partition(step, acc);
  unlockAll();
  return true;
}

void Hard::virtual_unassign_step(cmStep* step) {
  cm* c = cm::thecm;
  c->assertQueuesLocked();
  dprintfx(D_FULLDEBUG, "BF PR: virtual_unassign_step(%s)\n", step->id().c_str());
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    m->lockMachine(QV_FUNC_NAME);
    const int windows = release_adapter_windows(step, m);
    const int cpus = release_cpus(step, m);
    const int resources = ResourceResolver({m}, nullptr).releaseResources(step->id(), m);
    if (windows > 0 || cpus > 0 || resources > 0) m->rescanRunClasses();
    m->clearFlag(cmMachine::TOOK_STEP);
    m->unlockMachine(QV_FUNC_NAME);
  }
  // A parallel step is no longer waiting for machines either.
  c->assignedQueue.dequeue(step);
  c->minimumpath.dequeue(step);
  step->removeDispatchData();
  if (step->type == Step::GRIDFRAME) unassign_gridframe_partition(step);
  std::fill(step->run_mach.begin(), step->run_mach.end(), nullptr);
  step->run_mach_count = 0;
  step->first_machine = nullptr;
  step->task_count = 0;
}

void Hard::start_placed(cmStep* step, const Placement& placement) {
  cm* c = cm::thecm;
  c->assertQueuesLocked();
  // The step books for real now and in the spaces up to the last one it still runs in: at the
  // top dog's start too unless it has ended by then (space 1 keeps what is free there).
  VirtualSpaceScope now(0, runsAtTopDogStart(step) ? 1 : 0);
  std::vector<cmMachine*> touched;
  std::unique_ptr<Accumulator> acc = placement_accumulator(step, placement);
  if (!virtual_assign_step(step, acc.get(), false, &touched)) return;
  // The machines, their class initiators and the owners' tasks, claimed as a start order is
  // sent; the owners' running steps are counted by the step's filing as it starts.
  if (step->run_mach_count == 0) return;
  // A Gridframe step starts only on a partition made ready in the bridge.
  if (step->type == Step::GRIDFRAME && !dispatch_gridframe_partition(step)) {
    virtual_unassign_step(step);
    return;
  }
  PreemptResourcesTracker::lockMachinesOf(step);
  PreemptResourcesTracker::decreaseRealResourcesOfFiledStepBy(step, BF_ASSIGN_STEP);
  book_gridframe_partition(step);
  PreemptResourcesTracker::unlockMachinesOf(step);
  c->start_step(step);
  if (!touched.empty()) c->adjust_loadavg_machs(touched);
}

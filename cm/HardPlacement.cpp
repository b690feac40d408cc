// Placement for the backfill scheduler: the machine-independent limits, the interference
// with the top dog, the choice of machines now, the top dog's start time and the dispatch of
// a placed step.
#include <algorithm>
#include <climits>
#include <map>

#include "cm/CmMachineDown.h"
#include "cm/CmReservation.h"
#include "cm/Scheduler.h"
#include "cm/cm.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

constexpr int kScheddLimit = static_cast<int>(0x80000000u);
constexpr int kUserLimit = 0x08000000;
constexpr int kGroupLimit = 0x10000000;
constexpr int kClassLimit = 0x04000000;
constexpr int kUserClassLimit = 0x00002000;
constexpr int kLimitBits = kScheddLimit | kUserLimit | kGroupLimit | kClassLimit | kUserClassLimit;

// The step's expected end as the top-dog reckoning counts it: unknown (0) runs on.
int runsUntil(const cmStep* s) { return s->expected_end_time > 0 ? s->expected_end_time : INT_MAX; }

// A machine path's machines in order, each with a reference given back at the end.
std::vector<cmMachine*> pathMachines(BTreeManager<cmMachine, cmMachine>& path) {
  std::vector<cmMachine*> out;
  path.scan(
      [](cmMachine* m, void* v, void*) {
        m->get_ref("Hard::pathMachines");
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &out, nullptr);
  return out;
}

// The server path's machines in order.
std::vector<cmMachine*> pathMachines(cm* c) { return pathMachines(c->serverpath); }

void releaseMachines(std::vector<cmMachine*>& machines) {
  for (cmMachine* m : machines) m->rel_ref("Hard::pathMachines");
  machines.clear();
}

// Whether reservation r holds machine m (its bit in the reservation's bitmap).
bool reservationHolds(cmReservation* r, cmMachine* m) {
  r->readLock(QV_FUNC);
  const bool in = m->machine_index >= 0 && r->reservationBitmap() == m->machine_index;
  r->unlock(QV_FUNC);
  return in;
}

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

// Appends a catalogued explanation to an immediate step's message.
void explainImmediate(cmStep* s, int number, const string& text) {
  if ((s->flags & Step::IMMEDIATE) == 0) return;
  s->negotiatorMessage = s->negotiatorMessage + text;
  (void)number;
}

}  // namespace

int Scheduler::check_global_quotas(cmStep* step) {
  const string sid = step->id();
  if ((step->flags & kStepScheddDown) != 0) {
    // A peer's report can bring a step here whose schedd is down: that step is passed over,
    // not the daemon stopped.
    dprintfx(D_ALWAYS, "Schedd for step %s is not available; step skipped\n", sid.c_str());
    return -1;
  }
  const int64_t hard = step->stepVars().wallClockLimit.hard();
  dprintfx(D_NEGOTIATE, "Job step %s limit is %d\n", sid.c_str(), static_cast<int>(hard));
  if (hard == -1) {
    dprintfx(D_ALWAYS, "Job step %s is not scheduled because limit is not specified\n", sid.c_str());
    string text;
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 2,
                 "%s: 2544-851 Wall_clock_limit not specified, but is required when using this scheduler.\n",
                 dprintf_command());
    explainImmediate(step, 2, text);
    return -1;
  }
  auto holdBack = [&](int bit, int number, const string& text) {
    explainImmediate(step, number, text);
    step->flags = (step->flags & ~kLimitBits) | bit;
    return -1;
  };
  string text;
  if (cmMachine* sm = step->schedd_machine;
      sm != nullptr && sm->schedd_max_running >= 0 && sm->scheduled_steps >= sm->schedd_max_running) {
    dprintfx(D_NEGOTIATE, "\tSchedd on machine %s running %d real steps, %d virtual steps with maximum",
             sm->name().c_str(), sm->scheduled_steps, sm->scheduled_steps);
    dprintfx(D_NEGOTIATE | D_NOHEADER, " of %d; step skipped\n", sm->schedd_max_running);
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 10,
                 "%s: 2544-859 Schedd machine %s is running %d steps with maximum of %d when Step %s is being "
                 "considered.\n",
                 dprintf_command(), sm->name().c_str(), sm->scheduled_steps, sm->schedd_max_running, sid.c_str());
    return holdBack(kScheddLimit, 10, text);
  }
  if (UserRec* u = step->user_rec;
      u != nullptr && u->max_steps_running >= 0 && u->steps_running >= u->max_steps_running) {
    dprintfx(D_NEGOTIATE, "\tUser %s running %d real steps, %d virtual steps with maximum of %d;", u->name.c_str(),
             u->steps_running, u->steps_running, u->max_steps_running);
    dprintfx(D_NEGOTIATE | D_NOHEADER, " step skipped\n");
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 7,
                 "%s: 2544-856 User %s running %d steps with maximum of %d when Step %s is being considered.\n",
                 dprintf_command(), u->name.c_str(), u->steps_running, u->max_steps_running, sid.c_str());
    return holdBack(kUserLimit, 7, text);
  }
  if (GroupRec* g = step->group_rec;
      g != nullptr && g->max_steps_running >= 0 && g->steps_running >= g->max_steps_running) {
    dprintfx(D_NEGOTIATE, "\tGroup %s running %d real steps, %d virtual steps with maximum of %d;", g->name.c_str(),
             g->steps_running, g->steps_running, g->max_steps_running);
    dprintfx(D_NEGOTIATE | D_NOHEADER, " step skipped\n");
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 8,
                 "%s: 2544-857 Group %s running %d steps with maximum of %d when Step %s is being considered.\n",
                 dprintf_command(), g->name.c_str(), g->steps_running, g->max_steps_running, sid.c_str());
    return holdBack(kGroupLimit, 8, text);
  }
  ClassRec* cls = step->class_rec;
  if (AuxClassRec* uc = step->user_class_rec;
      kind() == BACKFILL && uc != nullptr && uc->max_steps_running >= 0 && uc->steps_running >= uc->max_steps_running) {
    const string cname = cls != nullptr ? cls->name : string();
    const string uname = step->user_rec != nullptr ? step->user_rec->name : string();
    dprintfx(D_NEGOTIATE, "\tClass-user %s-%s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", cname.c_str(),
             uname.c_str(), uc->steps_running, uc->steps_running, uc->max_steps_running);
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 31,
                 "%1$s: 2544-881 User %2$s in Class %3$s is busy: steps running=%4$d,  max=%5$d when Step %6$s is "
                 "being considered.\n",
                 dprintf_command(), uname.c_str(), cname.c_str(), uc->steps_running, uc->max_steps_running,
                 sid.c_str());
    return holdBack(kUserClassLimit, 31, text);
  }
  if (cls != nullptr && cls->max_steps_running >= 0 && cls->steps_running >= cls->max_steps_running) {
    dprintfx(D_NEGOTIATE, "\t\tClass %s is busy: steps_running(real, virt)=(%d, %d) max=%d\n", cls->name.c_str(),
             cls->steps_running, cls->steps_running, cls->max_steps_running);
    dprintfToBuf(text, D_ALWAYS | D_NLS | D_NOHEADER, 30, 9,
                 "%s: 2544-858 Class %s is busy: steps_running=%d,  max=%d when Step %s is being considered.\n",
                 dprintf_command(), cls->name.c_str(), cls->steps_running, cls->max_steps_running, sid.c_str());
    return holdBack(kClassLimit, 9, text);
  }
  // The backfill scheduler leaves the bits as they are (its decision clears them first).
  if (kind() != BACKFILL) step->flags &= ~kLimitBits;
  return 0;
}

int Hard::compute_top_dog_interference(cmStep* step, cmStep* top_dog) {
  ResourceAmountTime& rt = ResourceAmountTime::get();
  if (top_dog != nullptr) {
    const time_t at = rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace];
    const time_t topStart = rt.systemTimeAtVirtualSpace[1];
    const int64_t limit = step->stepVars().wallClockLimit.hard();
    // willEndBy: the step started at the current space's time ends by the top dog's start.
    const bool endsBy = limit >= 0 && static_cast<int64_t>(at) + limit <= static_cast<int64_t>(topStart);
    if (!endsBy) {
      rt.lastInterferingVirtualSpace = 1;
      dprintfx(D_NEGOTIATE, "BF PR: Step %s interferes with top dog.\n", step->id().c_str());
      string r;
      r.sprintf("This step is expected to end after start time %d of top-dog step %s.\n", static_cast<int>(topStart),
                top_dog->id().c_str());
      SchedulingReasons::add(r);
      return 1;
    }
  }
  rt.lastInterferingVirtualSpace = 0;
  return 0;
}

bool Hard::fitsAt(cmMachine* m, cmStep* step, time_t t, bool topDog) {
  cm* c = cm::thecm;
  const string cls = step->className();
  RunClassRec* rc = m->runClass(cls);
  if (rc == nullptr) return false;
  int starters = 0, ofClass = 0;
  for (cmStep* s : c->machineSteps.on(m)) {
    if (s != step && runsUntil(s) > t) {
      starters++;
      if (s->className() == cls) ofClass++;
    }
    s->rel_ref("cm_steps_on");
  }
  if (topDog) {
    auto it = top_dog_booking_.find(m);
    if (it != top_dog_booking_.end()) {
      starters++;
      if (top_dog_class_ == cls) ofClass++;
    }
  }
  return starters + 1 <= m->max_starters && ofClass + 1 <= rc->max;
}

int Hard::schedule_by_nodes(cmStep* step, Placement& out, int for_reservation) {
  cm* c = cm::thecm;
  ResourceAmountTime& rt = ResourceAmountTime::get();
  // In the reservation mode the step is placed for a future window: only on the machines the
  // last gathering found free for it (RESserverpath, in its preference order), judged by what
  // the step needs of a machine and not by what runs there now, and without the cycle's top dog.
  const bool forWindow = for_reservation == 1;
  const bool atTopDog = !forWindow && rt.lastInterferingVirtualSpace >= 1;
  const time_t topStart = rt.systemTimeAtVirtualSpace[1];
  const std::vector<NodeNeed> needs = nodeNeeds(step);
  const string sid = step->id();
  out.clear();
  placed_node_.clear();
  // Per node requirement the machines it was given. The walk gives each machine to the first
  // requirement short of its minimum that it serves; a machine that serves only requirements
  // already at their minimum is kept aside and given out, in path order, up to the maxima once
  // every minimum is met (so a requirement with room to grow never takes what another needs).
  std::vector<std::vector<cmMachine*>> runList(needs.size());
  std::vector<std::pair<cmMachine*, std::vector<bool>>> extras;
  int minimum = 0, optional = 0, shortOf = 0;
  for (const NodeNeed& n : needs) {
    minimum += n.min;
    optional += n.max - n.min;
  }
  shortOf = minimum;
  const bool anyReservation = c->global_reservation_path.count() > 0;
  cmReservation* own = !forWindow && step->reservationId.length() > 0 ? find_reservation(step->reservationId) : nullptr;
  std::vector<cmMachine*> machines = forWindow ? pathMachines(c->RESserverpath) : pathMachines(c);
  for (cmMachine* m : machines) {
    if (shortOf == 0 && static_cast<int>(extras.size()) >= optional) break;
    if (own != nullptr && !reservationHolds(own, m)) {
      dprintfx(D_NEGOTIATE | D_RESERVATION, "RES: Machine %s is not in reservation %s.\n", m->name().c_str(),
               own->id().c_str());
      continue;
    }
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_NEGOTIATE,
             "schedule_by_nodes:Step %s is looking at Machine %s, master %d, workers %d, virt preempt cnt=%d\n",
             sid.c_str(), m->name().c_str(), 0, shortOf, 0);
    if (for_reservation != 1 && anyReservation && m->overlapWithReservation(step, 0) != 0) {
      dprintfx(D_NEGOTIATE | D_RESERVATION,
               "RES(schedule_by_nodes): Step %s cannot run on machine %s because it would overlap with a "
               "reservation.\n",
               sid.c_str(), m->name().c_str());
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    // Which requirements the machine serves (their REQUIREMENTS and its capacity now), then
    // whether the class rules let it take the step now, and at the top dog's start when the
    // step would still run then (for a reservation's window only what the step needs counts).
    std::vector<bool> serves(needs.size(), false);
    bool any = false;
    for (size_t i = 0; i < needs.size(); i++) {
      if (static_cast<int>(runList[i].size()) >= needs[i].max) {
        dprintfx(D_NEGOTIATE, "schedule_by_nodes: runlist %d = max instance %d, skip\n",
                 static_cast<int>(runList[i].size()), static_cast<int>(runList[i].size()));
        continue;
      }
      string why;
      serves[i] = c->machine_fits(m, step, why, !forWindow, needs[i].node);
      if (!serves[i] && why.length() > 0) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
      any = any || serves[i];
    }
    if (any && !forWindow && checkStartClass(step, m, false) != 0) any = false;
    if (any && atTopDog && (!fitsAt(m, step, topStart, true) || checkStartClassAt(step, m, topStart, true) != 0)) {
      dprintfx(D_NEGOTIATE, "BF PR: machine %s cannot take step %s at the top dog's start\n", m->name().c_str(),
               sid.c_str());
      any = false;
    }
    m->unlockMachine(QV_FUNC_NAME);
    if (!any) continue;
    bool placed = false;
    for (size_t i = 0; i < needs.size() && !placed; i++) {
      if (!serves[i] || static_cast<int>(runList[i].size()) >= needs[i].min) continue;
      dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machine_index,
               sid.c_str(), static_cast<int>(i), 0, 1);
      runList[i].push_back(m);
      shortOf--;
      placed = true;
    }
    if (!placed) extras.push_back({m, serves});
  }
  releaseMachines(machines);
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  if (shortOf > 0) {
    dprintfx(D_NEGOTIATE, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid.c_str(),
             minimum - shortOf, minimum);
    return -1;
  }
  for (const auto& [m, serves] : extras) {
    for (size_t i = 0; i < needs.size(); i++) {
      if (!serves[i] || static_cast<int>(runList[i].size()) >= needs[i].max) continue;
      dprintfx(D_NEGOTIATE, "Machine %d is reserved for step %s node %d, master %d, worker %d\n", m->machine_index,
               sid.c_str(), static_cast<int>(i), 0, 1);
      runList[i].push_back(m);
      break;
    }
  }
  for (size_t i = 0; i < needs.size(); i++)
    for (cmMachine* m : runList[i]) {
      out.push_back(m);
      placed_node_[m] = static_cast<int>(i);
    }
  return 0;
}

bool Hard::resumable_on_own_machines(cmStep* step) {
  const string sid = step->id();
  if (step->run_mach.empty() || !verify_assigned_resources(step)) return false;
  const string cls = step->className();
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) return false;
    m->lockMachine(QV_FUNC_NAME);
    const int own = step->tasksOn(m);
    // A suspended step whose starters the startd gave back holds none of the preempted ones.
    const int held = step->starters_released ? 0 : own;
    int used = 0;
    for (const RunClassRec& rc : m->run_classes) used += rc.used;
    // The step's own suspended starters are counted as preempted on the machine.
    const int starters = m->max_starters - used - (m->preempt_count - held);
    RunClassRec* rc = m->runClass(cls);
    const int classFree = rc == nullptr ? 0 : rc->max - rc->used + (step->resources_released ? 0 : 1);
    const bool ok = m->isAvailable() && starters >= own && classFree >= 1;
    if (!ok)
      dprintfx(D_NEGOTIATE,
               "BF PR: step %s cannot resume yet: machine %s has %d starters and %d %s initiators free, needs %d\n",
               sid.c_str(), m->name().c_str(), starters, classFree, cls.c_str(), own);
    m->unlockMachine(QV_FUNC_NAME);
    if (!ok) return false;
  }
  return true;
}

bool Hard::schedule_step(cmStep* step, int for_reservation, Placement& out) {
  SchedulingReasons::reasons.clear();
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
    ResourceAmountTime& rt = ResourceAmountTime::get();
    if (!reservationAdmitsStep(step, rt.systemTimeAtVirtualSpace[rt.currentVirtualSpace])) return false;
  }
  if (for_reservation != 1) {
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
    releaseMachines(machines);
    const int neededMach = step->minMachines();
    int neededInit = 0;
    for (const NodeNeed& n : nodeNeeds(step)) neededInit += n.min * n.tasks;
    if (freeMach < neededMach) {
      dprintfx(D_NEGOTIATE, "Not enough %s to start step %s, available = %d, needed = %d\n", "machines", sid.c_str(),
               freeMach, neededMach);
      return false;
    }
    if (freeInit < neededInit) {
      dprintfx(D_NEGOTIATE, "Not enough %s to start step %s, initiators available = %d, initiators needed = %d\n",
               "class initiators", sid.c_str(), freeInit, neededInit);
      return false;
    }
    if (check_global_quotas(step) < 0) {
      dprintfx(D_NEGOTIATE, "User, group or schedd limits exceeded for step %s\n", sid.c_str());
      return false;
    }
  }
  // No fabric is required by a step here: one attempt.
  const uint64_t num = 1;
  dprintfx(D_NEGOTIATE, "schedule_step:: num_fabrics = %d.\n", static_cast<int>(num));
  fabric_counter_++;
  for (uint64_t k = 0; k < num; k++) {
    const unsigned long long fabric = (fabric_counter_ + k) % num;
    dprintfx(D_NEGOTIATE, "Attempting fabric number %llu.\n", fabric);
    if (select_nodes(step, out, for_reservation) == 0) {
      dprintfx(D_NEGOTIATE, "Step %s can start\n", sid.c_str());
      return true;
    }
  }
  return false;
}

bool Hard::compute_top_dog_start_time(cmStep* step) {
  cm* c = cm::thecm;
  ResourceAmountTime& rt = ResourceAmountTime::get();
  const time_t now = rt.systemTimeAtVirtualSpace[0];
  const string sid = step->id();
  time_t best = INT_MAX;
  const std::vector<NodeNeed> needs = nodeNeeds(step);
  const int needed = step->minMachines();
  // How long the reckoning took, whatever its outcome (the benchmark reads it).
  struct Timed {
    cm* c;
    double began;
    ~Timed() {
      dprintfx(D_NEGOTIATE, "BF PR: top-dog start time computed in %f seconds\n", (c->stepStampNow() - began) / 1e6);
    }
  } timed{c, c->stepStampNow()};
  // The machine-independent limits hold at any time: a step they keep back has no future
  // start either.
  if (check_global_quotas(step) < 0) {
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid.c_str(), static_cast<int>(now));
    return false;
  }
  if (has_own_node_selection(step)) return top_dog_by_own_selection(step);
  std::vector<cmMachine*> machines = pathMachines(c);
  cmReservation* own = step->reservationId.length() > 0 ? find_reservation(step->reservationId) : nullptr;
  // Per machine the earliest end time at which it could take the step; the step starts when
  // its needed count of machines can, the latest of those earliest times.
  std::vector<std::pair<time_t, cmMachine*>> starts;
  for (cmMachine* m : machines) {
    // A bound step has its reservation's machines only.
    if (own != nullptr && !reservationHolds(own, m)) continue;
    m->lockMachine(QV_FUNC_NAME);
    bool any = false;
    for (size_t i = 0; i < needs.size() && !any; i++) {
      string why;
      any = c->machine_fits(m, step, why, false, needs[i].node);
    }
    if (!any) {
      m->unlockMachine(QV_FUNC_NAME);
      continue;
    }
    // The moments the machine's use falls: now, then as each step on it ends and as each
    // reservation holding it ends (a step kept off only by a reservation starts at its end).
    std::vector<time_t> ends{now};
    for (cmStep* s : c->machineSteps.on(m)) {
      ends.push_back(runsUntil(s));
      s->rel_ref("cm_steps_on");
    }
    m->reservation_path.scan(
        [](cmReservation* r, void* v, void*) {
          const int64_t e = std::min<int64_t>(r->endTime(), INT_MAX);
          static_cast<std::vector<time_t>*>(v)->push_back(static_cast<time_t>(e));
        },
        &ends, nullptr);
    std::sort(ends.begin(), ends.end());
    // Equal end times are one moment.
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    for (time_t t : ends) {
      if (t == INT_MAX) break;
      const time_t at = std::max(t, now);
      if (fitsAt(m, step, t, false) && checkStartClassAt(step, m, t, false) == 0 &&
          m->overlapWithReservationAt(step, at, 0) == 0 && (own == nullptr || reservationAdmitsStep(step, at))) {
        starts.push_back({at, m});
        break;
      }
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  if (own != nullptr) own->rel_ref(QV_FUNC_NAME);
  // Earliest first (equal times in path order): each machine serves the first node
  // requirement short of its minimum whose requirements it meets, and the step starts when
  // the last of them is reached.
  std::stable_sort(starts.begin(), starts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<int> got(needs.size(), 0);
  int short_of = needed;
  std::map<const cmMachine*, int> booking;
  for (const auto& [at, m] : starts) {
    if (short_of == 0) break;
    m->lockMachine(QV_FUNC_NAME);
    for (size_t i = 0; i < needs.size(); i++) {
      string why;
      if (got[i] >= needs[i].min || !c->machine_fits(m, step, why, false, needs[i].node)) continue;
      got[i]++;
      short_of--;
      booking[m] = needs[i].tasks;
      best = at;
      break;
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  if (short_of > 0) best = INT_MAX;
  releaseMachines(machines);
  if (best == INT_MAX) {
    dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, NO SOLUTION :-(\n", sid.c_str(), static_cast<int>(now));
    return false;
  }
  rt.numberVirtualSpaces = 2;
  rt.systemTimeAtVirtualSpace[1] = best;
  top_dog_booking_.clear();
  top_dog_booking_ = booking;
  top_dog_class_ = step->className();
  setTopDogStartClassConstraints(step);
  dprintfx(D_ALWAYS, "BF PR: TopDog = %s, now = %d, future = %d\n", sid.c_str(), static_cast<int>(now),
           static_cast<int>(best));
  return true;
}

void Hard::start_placed(cmStep* step, const Placement& placement) {
  cm* c = cm::thecm;
  c->assertQueuesLocked();
  std::vector<cmMachine*> touched;
  int complete = 0;
  for (cmMachine* m : placement) {
    m->lockMachine(QV_FUNC_NAME);
    if (m->runClass(step->className()) == nullptr) {
      // The machine lost the class since it was chosen: the step waits for the next cycle.
      dprintfx(D_ALWAYS, "Server run class record not found for step %s on machine %s; step skipped\n",
               step->id().c_str(), m->name().c_str());
      m->unlockMachine(QV_FUNC_NAME);
      c->release_machines(step);
      return;
    }
    auto node = placed_node_.find(m);
    Node* n = node != placed_node_.end() && node->second < step->nodes.count() ? step->nodes.at(node->second) : nullptr;
    complete = c->assign_step(m, step, &touched, n);
    m->unlockMachine(QV_FUNC_NAME);
  }
  if (complete == 1 || step->run_mach_count > 0) c->start_step(step);
  if (!touched.empty()) c->adjust_loadavg_machs(touched);
}

// Whether a step fits where it already is, on the machines it was given, without a search for
// machines: a preempted step resuming on its own machines, or a step whose placement the
// preemption search found, while it prunes the candidates it would preempt (is there still
// room on those machines with one candidate left running?).
//
// The counts read are the negotiator's plain ones: each is what it is now, with whatever the
// preemption search has taken off or put back for its candidates at that moment (a candidate
// counted as preempted has its share taken off; putting it back is how a kept candidate's use
// is counted). There is no separate requirement beside a count, so each trace prints req=0.
// A preempted step is still filed as active: its owners' running steps and tasks and its
// schedd's scheduled steps count it, and until its preemption is reported its machines' counts
// hold its share too. That share is left out of each count first, so the test asks whether the
// step fits beside everything else, once.
//
// On a machine: the negotiator's limit of steps per machine is below INT_MAX only under the
// workload manager, which stands for the machine's flag; a run class counts an initiator per
// task there, so the step needs one of its class for each task it puts there. The CPUs, consumable resources and adapter
// windows a preempted step holds while suspended are not asked again; what its preemption gave
// back is. The cluster's floating resources stay held by a preempted step (a preemption does
// not give them back): its own share is left out of what the other holders leave, and asked.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <utility>
#include <vector>

#include "cm/backfill/Hard.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/core/MachinePaths.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

// A limit below 0 is no limit.
bool over(int limit, int64_t total) { return limit >= 0 && total > limit; }

// The step's own share of a machine's counts while they still hold it (a preempted step whose
// preemption is not reported yet), and the starters it holds suspended that the machine's
// preempt count keeps apart from every run class.
struct OwnShare {
  int steps = 0, tasks = 0, classUse = 0, suspended = 0, exclusive = 0;
};

OwnShare ownShareOn(const cmStep* step, const cmMachine* m, bool preempted) {
  OwnShare own;
  if (!preempted) return own;
  const int tasks = step->tasksOn(m);
  if (step->preemptMarks().resources_released == 0) {
    own.steps = 1;
    own.tasks = tasks;
    own.classUse = step->classInitiatorsOn(m);
    own.exclusive = step->takesMachinesAlone() ? 1 : 0;
  }
  if (step->preemptMarks().starters_released == 0 && step->preemptMarks().booked == 0) own.suspended = tasks;
  return own;
}

// The free initiators of class cls on the machines of the server path, as the placement counts
// them (each machine's free initiators of the class capped by its free starters), with the
// step's own share put back on its machines. Takes each machine's lock in turn: the caller
// holds none.
int classFreeInitiators(const cmStep* step, const string& cls, bool preempted) {
  cm* c = cm::thecm;
  if (c == nullptr) return 0;
  int sum = 0;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  for (cmMachine* m : machines) {
    m->lockMachine(QV_FUNC_NAME);
    const RunClassRec* rc = m->runClass(cls);
    if (rc != nullptr && m->isAvailable()) {
      const bool own = std::find(step->run_mach.begin(), step->run_mach.end(), m) != step->run_mach.end();
      const OwnShare share = own ? ownShareOn(step, m, preempted) : OwnShare{};
      int classUse = 0;
      for (const RunClassRec& r : m->run_classes) classUse += r.used;
      const int byClass = rc->max - std::max(0, rc->used - share.classUse);
      const int starters = m->max_starters - std::max(0, classUse - share.classUse) -
                           std::max(0, m->preemptedOnlyStarters() - share.suspended);
      sum += std::max(0, std::min(byClass, starters));
    }
    m->unlockMachine(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(machines);
  return sum;
}

}  // namespace

std::vector<Hard::PlacedShare> Hard::placedShares(cmStep* step, const Placement& placement) const {
  std::vector<PlacedShare> out;
  for (cmMachine* m : placement) {
    if (m == nullptr || std::any_of(out.begin(), out.end(), [m](const PlacedShare& p) { return p.machine == m; }))
      continue;
    auto node = placed_node_.find(m);
    Node* n = node != placed_node_.end() && node->second < step->nodes.count() ? step->nodes.at(node->second) : nullptr;
    auto share = placed_tasks_.find(m);
    const int tasks =
        share != placed_tasks_.end() ? share->second : (n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1);
    out.push_back({m, n, tasks});
  }
  return out;
}

namespace {

// A count less the step's own share of it.
int virt(int count, int own) { return std::max(0, count - own); }

}  // namespace

// One test of test_schedule_with_requirements: the step, the machines it is judged on and what
// it holds of the counts. Runs on the cycle's thread; each machine is judged under its lock.
struct Hard::SufficiencyTest {
  SufficiencyTest(Hard& hard, cmStep* step, int method, const std::vector<PlacedShare>* placed, const char* fn)
      : hard(hard), step(step), method(method), placed(placed), fn(fn) {}

  // The step's machines and its own share of the counts.
  void gather();
  Node* placedNode(const cmMachine* m) const;
  // Start class, on each machine the step is judged on (the check writes its own trace).
  bool startClassAllows();
  // The running steps of its schedd and owners, one more for the step.
  bool ownersRunSteps();
  // Its owners' tasks at the step's most, and the class's free initiators over the cluster.
  bool ownersTakeTasks();
  // Each of its machines, under the machine's lock; false at the first that fails.
  bool machinesServe();
  // The machine's steps, exclusive use, starters, class initiators and reservations.
  bool countsFit(cmMachine* m, const string& mname, int tasksHere);
  // The machine's adapters, and what a placed step asks or a preemption gave back there.
  bool resourcesFit(cmMachine* m, const string& mname, int tasksHere);
  // The CPUs a preemption gave back, then the cluster's floating resources.
  bool clusterServes();

  static constexpr int req = 0;

  Hard& hard;
  cmStep* const step;
  const int method;
  const std::vector<PlacedShare>* const placed;
  const char* const fn;  // the name the test's locks and trace carry
  // The step's machines, each once, with its tasks there: those it holds, or those of its
  // placement when it holds none yet.
  std::vector<std::pair<cmMachine*, int>> where;
  string sid;
  string cls;
  bool preempted = false;
  // The step's own running-step count and tasks on its owners (a preempted step holds them).
  int ownTasks = 0;
  int ownStep = 0;
  // The most tasks the step can run with.
  int tasks = 0;
  cm* c = nullptr;
  int perMachine = INT_MAX;
  bool exclusive = false;
  int adapterReqs = 0;
};

bool Hard::test_schedule_with_requirements(cmStep* step, int method, const std::vector<PlacedShare>* placed) {
  SufficiencyTest t(*this, step, method, placed, QV_FUNC_NAME);
  t.gather();
  if (!t.startClassAllows() || !t.ownersRunSteps() || !t.ownersTakeTasks() || !t.machinesServe() || !t.clusterServes())
    return false;
  // A Gridframe step's partition must still be free for it on the Gridframe machine.
  if (!PreemptResourcesTracker::gridframePartitionFits(step)) {
    dprintfx(D_NEGOTIATE, "GF: test_schedule_with_requirements() - Gridframe resources overbooked\n");
    return false;
  }
  dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements(%s) - There is solution.\n", t.sid.c_str());
  return true;
}

void Hard::SufficiencyTest::gather() {
  if (placed != nullptr) {
    for (const PlacedShare& p : *placed) where.emplace_back(p.machine, p.tasks);
  } else {
    for (cmMachine* m : step->run_mach)
      if (m != nullptr && std::none_of(where.begin(), where.end(), [m](const auto& w) { return w.first == m; }))
        where.emplace_back(m, step->tasksOn(m));
  }
  sid = step->id();
  cls = step->className();
  preempted = placed == nullptr && step->state() == STATE_PREEMPTED;
  if (preempted)
    for (const auto& w : where) ownTasks += w.second;
  ownStep = preempted ? 1 : 0;
}

Node* Hard::SufficiencyTest::placedNode(const cmMachine* m) const {
  if (placed == nullptr) return nullptr;
  for (const PlacedShare& p : *placed)
    if (p.machine == m) return p.node;
  return nullptr;
}

bool Hard::SufficiencyTest::startClassAllows() {
  for (const auto& [m, tasksHere] : where) {
    (void)tasksHere;
    m->lockMachine(fn);
    const int rc = hard.checkStartClass(step, m, true);
    m->unlockMachine(fn);
    if (rc != 0) return false;
  }
  return true;
}

bool Hard::SufficiencyTest::ownersRunSteps() {
  if (cmMachine* s = step->schedd_machine) {
    const int v = virt(s->scheduled_steps, ownStep);
    if (over(s->schedd_max_running, static_cast<int64_t>(v) + req + 1)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - cmMachine::steps_scheduled overbooked (step needs 1 req=%d "
               "virt=%d max=%d)\n",
               req, v, s->schedd_max_running);
      return false;
    }
  }
  if (UserRec* u = step->user_rec) {
    const int v = virt(u->steps_running, ownStep);
    if (over(u->max_steps_running, static_cast<int64_t>(v) + req + 1)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - UserRec::steps_running overbooked (step needs 1 req=%d "
               "virt=%d max=%d)\n",
               req, v, u->max_steps_running);
      return false;
    }
  }
  if (GroupRec* g = step->group_rec) {
    const int v = virt(g->steps_running, ownStep);
    if (over(g->max_steps_running, static_cast<int64_t>(v) + req + 1)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - GroupRec::steps_running overbooked (step needs 1 req=%d "
               "virt=%d max=%d)\n",
               req, v, g->max_steps_running);
      return false;
    }
  }
  if (AuxClassRec* uc = step->user_class_rec) {
    const int v = virt(uc->steps_running, ownStep);
    if (over(uc->max_steps_running, static_cast<int64_t>(v) + req + 1)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - AuxClassRec::steps_running (user) overbooked (step needs 1 "
               "req=%d virt=%d max=%d)\n",
               req, v, uc->max_steps_running);
      return false;
    }
  }
  if (ClassRec* c = step->class_rec) {
    const int v = virt(c->steps_running, ownStep);
    if (over(c->max_steps_running, static_cast<int64_t>(v) + req + 1)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - ClassRec::steps_running overbooked (step needs 1 req=%d "
               "virt=%d max=%d)\n",
               req, v, c->max_steps_running);
      return false;
    }
  }
  return true;
}

bool Hard::SufficiencyTest::ownersTakeTasks() {
  for (Node* n : step->nodes) tasks += std::max(0, n->maxInstances) * std::max(1, n->initiatorCount);

  if (UserRec* u = step->user_rec) {
    const int v = virt(u->cur_total_tasks, ownTasks);
    if (over(u->max_total_tasks, static_cast<int64_t>(v) + req + tasks)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - UserRec::cur_total_steps overbooked (step needs %d req=%d "
               "virt=%d max=%d)\n",
               tasks, req, v, u->max_total_tasks);
      return false;
    }
  }
  if (GroupRec* g = step->group_rec) {
    const int v = virt(g->cur_total_tasks, ownTasks);
    if (over(g->max_total_tasks, static_cast<int64_t>(v) + req + tasks)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - GroupRec::cur_total_steps overbooked (step needs %d req=%d "
               "virt=%d max=%d)\n",
               tasks, req, v, g->max_total_tasks);
      return false;
    }
  }
  if (AuxClassRec* uc = step->user_class_rec) {
    const int v = virt(uc->cur_total_tasks, ownTasks);
    if (over(uc->max_total_tasks, static_cast<int64_t>(v) + req + tasks)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - AuxClassRec::cur_total_tasks (user) overbooked (step needs "
               "%d req=%d virt=%d max=%d)\n",
               tasks, req, v, uc->max_total_tasks);
      return false;
    }
  }
  if (ClassRec* c = step->class_rec) {
    const int v = virt(c->cur_total_tasks, ownTasks);
    if (over(c->max_total_tasks, static_cast<int64_t>(v) + req + tasks)) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - ClassRec::cur_total_steps overbooked (step needs %d req=%d "
               "virt=%d max=%d)\n",
               tasks, req, v, c->max_total_tasks);
      return false;
    }
  }
  // The class's free initiators over the cluster, counted as the placement counts them: on each
  // machine of the server path that can take a step, the free initiators of its run class of
  // the step's class, at most the machine's free starters; on the step's own machines with
  // what the step itself still holds there put back. The class record's own free counts are
  // not kept up to date by the cycle, so the run classes are read instead.
  if (step->class_rec != nullptr) {
    const int avail = classFreeInitiators(step, cls, preempted);
    if (static_cast<int64_t>(tasks) + req > avail) {
      dprintfx(D_NEGOTIATE,
               "BF PR: test_schedule_with_requirements() - ClassRec::num_init_avail overbooked (step needs %d req=%d "
               "max=%d)\n",
               tasks, req, avail);
      return false;
    }
  }
  return true;
}

bool Hard::SufficiencyTest::machinesServe() {
  c = cm::thecm;
  perMachine = c != nullptr ? c->max_steps_running_per_machine() : INT_MAX;
  exclusive = step->takesMachinesAlone();
  for (AdapterReq* a : step->adapterReqs) adapterReqs += a != nullptr;
  for (const auto& [m, tasksHere] : where) {
    const string mname = m->name();
    m->lockMachine(fn);
    if (!m->hasFlag(cmMachine::ON_SERVERPATH)) {
      m->unlockMachine(fn);
      dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - machine %s is not on serverpath\n",
               mname.c_str());
      return false;
    }
    const bool served = countsFit(m, mname, tasksHere) && resourcesFit(m, mname, tasksHere);
    m->unlockMachine(fn);
    if (!served) return false;
  }
  return true;
}

bool Hard::SufficiencyTest::countsFit(cmMachine* m, const string& mname, int tasksHere) {
  bool failed = false;
  const OwnShare own = ownShareOn(step, m, preempted);
  const int steps = virt(m->steps_running, own.steps);
  // The starters in use: the running tasks, or the run classes' booked initiators when they
  // count more (the placement counts free starters by those), and the suspended tasks that
  // no run class counts any more; the step's own share left out of each.
  int classUse = 0;
  for (const RunClassRec& rc : m->run_classes) classUse += rc.used;
  const int used = std::max(virt(m->tasks_running, own.tasks), virt(classUse, own.classUse)) +
                   virt(m->preemptedOnlyStarters(), own.suspended);
  if (static_cast<int64_t>(steps) + req + 1 > perMachine) {
    dprintfx(D_NEGOTIATE,
             "BF PR: test_schedule_with_requirements() - machine::steps_running overbooked (mach=%s step needs 1 "
             "req=%d virt=%d max=%d)\n",
             mname.c_str(), req, steps, perMachine);
    failed = true;
  } else if (req > 0 || (exclusive && steps + req > 0) || virt(m->exclusive_use, own.exclusive) > 0) {
    dprintfx(D_NEGOTIATE,
             "BF PR: test_schedule_with_requirements() - machine::exclusive overbooked (mach=%s step needs "
             "exclusive=%s req=%d virt=%d step_running_req=%d steps_running_virtual=%d)\n",
             mname.c_str(), exclusive ? "TRUE" : "FALSE", req, virt(m->exclusive_use, own.exclusive), req, steps);
    failed = true;
  } else if (m->max_starters >= 0 && static_cast<int64_t>(used) + req + tasksHere > m->max_starters) {
    dprintfx(D_NEGOTIATE,
             "BF PR: test_schedule_with_requirements() - machine::tasks_running overbooked (mach=%s step needs %d "
             "req=%d virt=%d max=%d)\n",
             mname.c_str(), tasksHere, req, used, m->max_starters);
    failed = true;
  }
  if (!failed) {
    // One initiator of the class per task on a machine, as the cycle books it.
    if (RunClassRec* rc = m->runClass(cls); rc != nullptr && rc->max >= 0) {
      const int v = virt(rc->used, own.classUse);
      if (static_cast<int64_t>(v) + tasksHere + req > rc->max) {
        dprintfx(D_NEGOTIATE,
                 "BF PR: test_schedule_with_requirements() - mach->rcr::count overbooked (mach=%s rcr=%s step needs "
                 "%d req=%d virt=%d max=%d)\n",
                 mname.c_str(), cls.c_str(), tasksHere, req, v, rc->max);
        failed = true;
      }
    }
  }
  if (!failed && m->overlapWithReservation(step, 0) != 0) {
    dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - overlap with reservation.\n");
    failed = true;
  }
  return !failed;
}

bool Hard::SufficiencyTest::resourcesFit(cmMachine* m, const string& mname, int tasksHere) {
  bool failed = false;
  // A step that still holds its adapter windows here is not asked for them again.
  if (!failed && adapterReqs > 0 && adapter_windows_on(step, m) < adapterReqs) {
    Node* servedBy = placedNode(m);
    for (Node* n : step->nodes) {
      if (servedBy != nullptr ? n != servedBy : (n->machineUsage(mname.c_str()) == nullptr && step->nodes.count() > 1))
        continue;
      if (hard.check_adapter_usage(step, m, n, preempted ? QvAdapter::RESUME : QvAdapter::NOW, 0) <= 0) {
        dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - mach->adapters overbooked\n");
        failed = true;
        break;
      }
    }
  }
  if (!failed && placed != nullptr) {
    // A step not placed yet asks its consumable resources and its tasks' CPUs here in full.
    Node* n = placedNode(m);
    string why;
    if (c != nullptr && !c->machine_fits(m, step, why, false, n, false, true)) {
      dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - mach->qvres overbooked\n");
      if (why.length() > 0) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
      failed = true;
    } else if (!cpus_fit(m, step, n, why, tasksHere)) {
      dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - mach->cpus overbooked\n");
      if (why.length() > 0) dprintfx(D_NEGOTIATE, "\t%s\n", why.c_str());
      failed = true;
    }
  }
  if (!failed && preempted) {
    // What the preemption gave back of its consumable resources here must be free again.
    // The step holds the rest still (the preemption gives back only preemptable ones), so
    // they are not asked twice; under BF_SUSPEND only preemptable ones are asked at all.
    for (const cmStep::PreemptedHolding& h : step->preempted_holdings) {
      if (h.machine != m || failed) continue;
      for (const cmStep::PreemptedHolding::Amount& a : h.resources) {
        QvResource* r = m->resources().find(a.name);
        if (r == nullptr) continue;
        if (method == BF_SUSPEND && !r->isPreemptable()) continue;
        const int64_t left = static_cast<int64_t>(r->availableNow(a.level)) - static_cast<int64_t>(a.amount);
        if (left < 0) {
          dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - mach->qvres overbooked\n");
          failed = true;
          break;
        }
      }
    }
  }
  return !failed;
}

bool Hard::SufficiencyTest::clusterServes() {
  // The CPUs (and modules) a preemption gave back must be free again on its machines.
  if (preempted) {
    string why;
    if (!preempted_cpus_fit(step, why)) {
      dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - mach->cpus overbooked\n");
      return false;
    }
  }
  // The cluster's floating resources. A step holding machines, a preempted one too, counts as
  // holding its share of them (a preemption gives none back), so beside every other holder
  // what is left must take the step's whole share at its most tasks; under BF_SUSPEND only
  // the preemptable ones are asked.
  const string shortfall = floatingShortfall(
      step, [](const Node* n) { return std::max(0, n->maxInstances) * std::max(1, n->initiatorCount); },
      [](const cmStep*) { return true; },
      method == BF_SUSPEND ? FloatingAsked([](const QvResource& r) { return r.isPreemptable(); }) : nullptr);
  if (shortfall.length() > 0) {
    dprintfx(D_NEGOTIATE, "BF PR: test_schedule_with_requirements() - qvres overbooked\n");
    dprintfx(D_RESOURCE, "CONS %s: %s\n", fn, shortfall.c_str());
    return false;
  }
  return true;
}

#include "cm/backfill/PreemptResourcesTracker.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/backfill/HardPreempt.h"
#include "cm/backfill/StepResources.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfPartition.h"
#include "lib/ResourceAmount.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"

namespace {

// Where the step count of an owner record depends on the method (user, group, class, schedd),
// and the user x class record, whose step count is 1 under every method.
enum OwnerKind { USER, GROUP, CLASS, USER_CLASS, SCHEDD };

UseCount* ownerSteps(cmStep* s, int kind) {
  switch (kind) {
    case USER: return s->user_rec != nullptr ? &s->user_rec->steps_running : nullptr;
    case GROUP: return s->group_rec != nullptr ? &s->group_rec->steps_running : nullptr;
    case CLASS: return s->class_rec != nullptr ? &s->class_rec->steps_running : nullptr;
    case USER_CLASS: return s->user_class_rec != nullptr ? &s->user_class_rec->steps_running : nullptr;
    default: return s->schedd_machine != nullptr ? &s->schedd_machine->scheduled_steps : nullptr;
  }
}

UseCount* ownerTasks(cmStep* s, int kind) {
  switch (kind) {
    case USER: return s->user_rec != nullptr ? &s->user_rec->cur_total_tasks : nullptr;
    case GROUP: return s->group_rec != nullptr ? &s->group_rec->cur_total_tasks : nullptr;
    case CLASS: return s->class_rec != nullptr ? &s->class_rec->cur_total_tasks : nullptr;
    case USER_CLASS: return s->user_class_rec != nullptr ? &s->user_class_rec->cur_total_tasks : nullptr;
    default: return nullptr;  // a schedd machine counts steps only
  }
}

constexpr int kOwnerKinds = 5;

// Applies op to every counter of the step's owners.
template <class Op>
void eachOwnerCounter(cmStep* s, Op op) {
  for (int k = 0; k < kOwnerKinds; k++) {
    if (UseCount* c = ownerSteps(s, k)) op(*c);
    if (UseCount* c = ownerTasks(s, k)) op(*c);
  }
}

// The counters of one machine: its steps, tasks and exclusive use, and the step's run class
// there (null when the machine has none of the step's class).
template <class Op>
void eachMachineCounter(cmMachine* m, RunClassRec* rc, Op op) {
  op(m->steps_running);
  op(m->tasks_running);
  op(m->exclusive_use);
  if (rc != nullptr) op(rc->used);
}

bool countsSteps(int method) { return method != BF_ASSIGN_STEP && method != BF_ASSIGN_SUSPENDED_STEP; }

// Whether the method gives up every consumable resource (the suspending ones, only the
// preemptable).
bool releasesEveryResource(int method) { return method != BF_SUSPEND && method != BF_ASSIGN_SUSPENDED_STEP; }

// The machine's consumable resources at level 0, the only level the backfill scheduler uses.
template <class Op>
void eachResource(cmMachine* m, Op op) {
  QvResourceList& list = m->resources();
  for (int i = 0; i < list.size(); i++) op(*list.at(i), list.at(i)->usedAt(0));
}

// Every adapter of the machine, those a manager manages included.
template <class Op>
void eachAdapter(cmMachine* m, Op op) {
  for (Context* c : m->adapters()) {
    auto* a = dynamic_cast<QvAdapter*>(c);
    if (a == nullptr) continue;
    op(*a);
    if (auto* manager = dynamic_cast<QvAdapterManager*>(a))
      manager->traverse([&op](QvAdapter* managed) {
        op(*managed);
        return true;
      });
  }
}

// Whether a preemption gives the adapter windows up (PREEMPTION_SUPPORT other than
// NO_ADAPTER).
bool adaptersPreempted() {
  const QvCluster* cluster = QvConfig::this_cluster;
  return cluster == nullptr || cluster->preemption_support() != PMPT_NO_ADAPTER;
}

// The adapter usages the step holds on a machine it holds, by the adapter that books each.
void addHeldWindows(const cmStep* s, const cmMachine* m) {
  for (const cmStep::WindowBooking& b : s->windows)
    if (b.machine == m && b.adapter != nullptr && b.usage != nullptr) b.adapter->increaseRequirement(*b.usage);
}

void addToRequirement(ResourceUsed& u, uint64_t q) {
  uint64_t sum = 0;
  u.setRequirement(__builtin_add_overflow(u.requirement(), q, &sum) ? UINT64_MAX : sum);
}

// The step's consumable resources on a machine it holds: what it holds of each there.
void addHeldResources(const string& sid, cmMachine* m, bool every) {
  eachResource(m, [&](QvResource& r, ResourceUsed& u) {
    if (every || r.isPreemptable()) addToRequirement(u, r.stepUsage(sid, 0));
  });
}

// A placement's: the tasks there times what a task of the node asks of each resource the
// machine has (a floating resource's name draws on the cluster's instead).
void addPlacedResources(cmStep* s, const PreemptResourcesTracker::MachineTask& t, const QvResourceList& floating,
                        bool every) {
  const Node* node = t.node != nullptr ? t.node : (s->nodes.count() > 0 ? s->nodes.at(0) : nullptr);
  if (node == nullptr || t.tasks <= 0) return;
  eachResource(t.machine, [&](QvResource& r, ResourceUsed& u) {
    if ((!every && !r.isPreemptable()) || floating.find(r.name()) != nullptr) return;
    uint64_t q = 0;
    if (__builtin_mul_overflow(perTaskAmount(node, r.name()), static_cast<uint64_t>(t.tasks), &q)) q = UINT64_MAX;
    addToRequirement(u, q);
  });
  // The node's requirements of each machine as a whole, once per machine (a node model
  // without such a list has none).
  [&t, every](const auto* n) {
    if constexpr (requires { n->resourceReqs; }) {
      static const string me("PreemptResourcesTracker::increaseRequirementsOnResourcesBy");
      StepResources once(me, t.machine, every, StepResources::INCREASE);
      once.traverse(n->resourceReqs);
    }
  }(node);
}

// The owners' share of a step of total tasks under method.
void addOwnerRequirements(cmStep* s, int method, int total) {
  const int count = countsSteps(method) ? 1 : 0;
  for (int k = 0; k < kOwnerKinds; k++) {
    if (UseCount* c = ownerSteps(s, k)) c->setRequirement(c->requirement() + (k == USER_CLASS ? 1 : count));
    if (UseCount* c = ownerTasks(s, k)) c->setRequirement(c->requirement() + total);
  }
}

// A machine's share of a step with tasks there.
void addMachineRequirements(cmStep* s, cmMachine* m, int tasks) {
  m->steps_running.setRequirement(m->steps_running.requirement() + 1);
  m->tasks_running.setRequirement(m->tasks_running.requirement() + tasks);
  if (s->takesMachinesAlone() && m->exclusive_use.requirement() <= 0) m->exclusive_use.setRequirement(1);
  if (RunClassRec* rc = m->runClass(s->className())) rc->used.setRequirement(rc->used.requirement() + tasks);
}

// The machine's CPU and module managers, null where it reports none.
CpuManager* cpusOf(cmMachine* m) { return dynamic_cast<CpuManager*>(m->cpuManager()); }
McmManager* modulesOf(cmMachine* m) { return dynamic_cast<McmManager*>(m->mcmManager()); }

void clearRequirements(cmStep* s, const PreemptResourcesTracker::MachineTasks& machines) {
  eachOwnerCounter(s, [](UseCount& c) { c.setRequirement(0); });
  for (const PreemptResourcesTracker::MachineTask& t : machines) {
    cmMachine* m = t.machine;
    eachMachineCounter(m, nullptr, [](UseCount& c) { c.setRequirement(0); });
    for (RunClassRec& rc : m->run_classes) rc.used.setRequirement(0);
    eachResource(m, [](QvResource&, ResourceUsed& u) { u.setRequirement(0); });
    eachAdapter(m, [](QvAdapter& a) { a.clearRequirement(); });
    if (CpuManager* cpus = cpusOf(m)) cpus->initializeRequirementsOnResources();
    if (McmManager* modules = modulesOf(m)) modules->initializeRequirementsOnResources();
  }
}

// held: the step holds these machines (its consumables are what it holds there), else they
// are a placement it would take.
void addRequirements(cmStep* s, const PreemptResourcesTracker::MachineTasks& machines, int method, bool held) {
  const bool every = releasesEveryResource(method);
  const bool windows = held && (method == BF_TERMINATE || adaptersPreempted());
  bool anyResources = false;
  for (const PreemptResourcesTracker::MachineTask& t : machines)
    anyResources = anyResources || t.machine->resources().size() > 0;
  // Built only when a machine has resources to share out (the id and the configured floating
  // names are not free).
  const string sid = anyResources && held ? s->id() : string();
  QvResourceList floating;
  if (anyResources && !held) floatingResources(floating);
  int total = 0;
  for (const PreemptResourcesTracker::MachineTask& t : machines) {
    addMachineRequirements(s, t.machine, t.tasks);
    if (t.booked) {
      // What a parked step booked there is its own whole, and its tasks are on no owner yet.
      addHeldWindows(s, t.machine);
      add_held_cpus_to_requirements(s, t.machine);
      addHeldResources(s->id(), t.machine, true);
      continue;
    }
    if (windows) addHeldWindows(s, t.machine);
    if (held) {
      add_held_cpus_to_requirements(s, t.machine);
      addHeldResources(sid, t.machine, every);
    } else {
      addPlacedResources(s, t, floating, every);
      // The windows its assignment would book there.
      plan_adapter_windows(s, t.machine, t.node, t.tasks);
    }
    total += t.tasks;
  }
  addOwnerRequirements(s, method, total);
}

// Applies each counter's requirement by one of ResourceAmount's operations; delta goes to the
// machines' virtuallyPreemptedStepCount.
enum Application { RELEASE_VIRTUAL, CLAIM_VIRTUAL, CLAIM_REAL };

void apply(UseCount& c, Application how) {
  switch (how) {
    case RELEASE_VIRTUAL: c.releaseVirtual(c.requirement()); break;
    case CLAIM_VIRTUAL: c.claimVirtual(c.requirement()); break;
    case CLAIM_REAL: c.claimReal(c.requirement()); break;
  }
}

void applyRequirements(cmStep* s, const PreemptResourcesTracker::MachineTasks& machines, Application how, int delta) {
  const string cls = s->className();
  for (const PreemptResourcesTracker::MachineTask& t : machines) {
    cmMachine* m = t.machine;
    eachMachineCounter(m, m->runClass(cls), [how](UseCount& c) { apply(c, how); });
    // The real claim of CPUs and modules is the step's booking as it is assigned (book_cpus).
    CpuManager* cpus = cpusOf(m);
    McmManager* modules = modulesOf(m);
    if (how == RELEASE_VIRTUAL) {
      eachResource(m, [](QvResource&, ResourceUsed& u) { u.releaseVirtual(u.requirement()); });
      eachAdapter(m, [](QvAdapter& a) { a.releaseRequirementVirtual(); });
      if (modules != nullptr) modules->increaseVirtualResourcesByRequirements();
      if (cpus != nullptr) cpus->increaseVirtualResourcesByRequirements();
    }
    if (how == CLAIM_VIRTUAL) {
      eachResource(m, [](QvResource&, ResourceUsed& u) { u.claimVirtual(u.requirement()); });
      eachAdapter(m, [](QvAdapter& a) { a.claimRequirementVirtual(); });
      if (modules != nullptr) modules->decreaseVirtualResourcesByRequirements();
      if (cpus != nullptr) cpus->decreaseVirtualResourcesByRequirements();
    }
    if (how == RELEASE_VIRTUAL) m->virtuallyPreemptedStepCount += delta;
    if (how == CLAIM_VIRTUAL) m->virtuallyPreemptedStepCount -= delta;
  }
  eachOwnerCounter(s, [how](UseCount& c) { apply(c, how); });
}

int deltaNow() { return ResourceAmountTime::get().currentVirtualSpace == 0 ? 1 : 0; }

// The cycle sets and clears the target on its thread while bookings may be read elsewhere:
// the lock is set before the machine and cleared after it, and read after it.
struct GridframeTarget {
  std::atomic<cmGfMachine*> machine{nullptr};
  std::atomic<Semaphore*> lock{nullptr};
};
GridframeTarget& gridframeTarget() {
  static GridframeTarget target;
  return target;
}

// Set while this thread holds "gf_machine.lock" for an extra's lock sequence (taken after the
// machines' locks), so that the Gridframe part inside does not take it a second time.
thread_local bool t_gfMachineLockHeld = false;

// Runs f on the scheduling machine under its lock (when there is one to take and this thread
// does not hold it already).
template <class F>
void onGridframeMachine(F f) {
  GridframeTarget& t = gridframeTarget();
  cmGfMachine* machine = t.machine.load();
  if (machine == nullptr) return;
  Semaphore* lock = t.lock.load();
  std::optional<GfWriteHold> hold;
  if (lock != nullptr && !t_gfMachineLockHeld) hold.emplace(*lock, "gf_machine.lock", "PreemptResourcesTracker");
  f(*machine);
}

// "gf_machine.lock" for writing over a lock sequence, after the machines' locks, when the
// cycle has a scheduling machine (the Gridframe bookings inside then run under it).
class GridframeSequenceHold {
 public:
  explicit GridframeSequenceHold(const char* caller) {
    GridframeTarget& t = gridframeTarget();
    Semaphore* lock = t.lock.load();
    if (t.machine.load() == nullptr || lock == nullptr || t_gfMachineLockHeld) return;
    hold_ = std::make_unique<GfWriteHold>(*lock, "gf_machine.lock", caller);
    t_gfMachineLockHeld = true;
  }
  ~GridframeSequenceHold() {
    if (hold_) t_gfMachineLockHeld = false;
  }
  GridframeSequenceHold(const GridframeSequenceHold&) = delete;
  GridframeSequenceHold& operator=(const GridframeSequenceHold&) = delete;

 private:
  std::unique_ptr<GfWriteHold> hold_;  // on the heap: GCC misreads an optional hold as unset
};

// Whether p's BPs are the machine's own: a partition built before the rebuild read a changed
// machine again names BPs that are gone (they are compared, never read).
bool builtOn(const cmGfMachine& m, const cmGfPartition& p) {
  if (p.bps.size() != p.bpIds.size()) return false;
  for (size_t i = 0; i < p.bps.size(); ++i) {
    cmGfBP* const* now = m.bpsByName.find(p.bpIds[i]);
    if (now == nullptr || *now != p.bps[i]) return false;
  }
  return true;
}

// The partition (the one the step holds when null) given back or taken in the virtual spaces,
// as the step's machines were.
void applyGridframe(cmStep* s, cmGfPartition* placed, Application how) {
  cmGfPartition* p = placed != nullptr ? placed : s->gfPartition();
  if (p == nullptr || how == CLAIM_REAL) return;
  onGridframeMachine([p, how](cmGfMachine& m) {
    m.initializeRequirementsOnResources(p);
    m.increaseRequirementsOnResourcesBy(p);
    if (how == RELEASE_VIRTUAL)
      m.increaseVirtualResourcesByRequirements(p);
    else
      m.decreaseVirtualResourcesByRequirements(p);
  });
}

// A composite: the trace, fresh requirements, the step's holdings under method, applied.
void compose(cmStep* s, const PreemptResourcesTracker::MachineTasks& machines, bool held, int method, Application how,
             int delta, cmGfPartition* partition = nullptr) {
  const char* text = PreemptResourcesTracker::toString(method);
  const int cur = ResourceAmountTime::get().currentVirtualSpace;
  if (how == CLAIM_REAL)
    dprintfx(D_FULLDEBUG, "BF PR: VR -R(%s by %s)\n", s->id().c_str(), text);
  else
    dprintfx(D_NEGOTIATE, "BF PR: VR %cV%d(%s by %s)\n", how == RELEASE_VIRTUAL ? '+' : '-', cur, s->id().c_str(),
             text);
  clearRequirements(s, machines);
  addRequirements(s, machines, method, held);
  applyRequirements(s, machines, how, delta);
  applyGridframe(s, partition, how);
}

}  // namespace

const char* PreemptResourcesTracker::toString(int method) { return backfillPreemptMethodName(method); }

PreemptResourcesTracker::MachineTasks PreemptResourcesTracker::machinesOf(const cmStep* step) {
  MachineTasks out;
  const int n = std::min<int>(step->run_mach_count, static_cast<int>(step->run_mach.size()));
  // The tasks on each machine the nodes list, in one pass (cmStep::tasksOn walks them all per
  // machine); a machine the nodes do not list runs the step's tasks per machine.
  std::unordered_map<std::string, int> tasks;
  for (const Node* node : step->nodes) {
    std::unordered_set<std::string> listed;  // a node's first usage of a machine counts, as there
    for (const NodeMachineUsage* u : node->machines)
      if (listed.insert(u->machine.c_str()).second)
        tasks[u->machine.c_str()] += (node->initiatorCount > 0 ? node->initiatorCount : 1) * u->count;
  }
  std::unordered_set<const cmMachine*> seen;
  for (int i = 0; i < n; i++) {
    cmMachine* m = step->run_mach[i];
    if (m == nullptr || !seen.insert(m).second) continue;
    auto it = tasks.find(m->name().c_str());
    out.push_back({m, it != tasks.end() ? it->second : step->tasksPerMachine()});
  }
  return out;
}

// Each hold passes to the caller, so the analysis cannot pair a take with its release here.
void PreemptResourcesTracker::lockMachinesOf(const MachineTasks& machines) NO_THREAD_SAFETY_ANALYSIS {
  for (const MachineTask& t : machines) t.machine->lockMachine(QV_FUNC_NAME);
}

// Gives back the holds lockMachinesOf passed to the caller.
void PreemptResourcesTracker::unlockMachinesOf(const MachineTasks& machines) NO_THREAD_SAFETY_ANALYSIS {
  for (const MachineTask& t : machines) t.machine->unlockMachine(QV_FUNC_NAME);
}

void PreemptResourcesTracker::lockMachinesOf(const cmStep* step) { lockMachinesOf(machinesOf(step)); }

void PreemptResourcesTracker::unlockMachinesOf(const cmStep* step) { unlockMachinesOf(machinesOf(step)); }

namespace {

// The building blocks' Gridframe part: the scheduling machine's operation of the same name on
// the partition the step holds; nothing for a step without one or a cycle without the machine.
enum GridframeBlock { GF_INIT, GF_ADD, GF_RELEASE, GF_CLAIM, GF_CLAIM_REAL };

void gridframeBlock(cmStep* s, GridframeBlock op) {
  cmGfPartition* p = s->gfPartition();
  if (p == nullptr) return;
  onGridframeMachine([s, p, op](cmGfMachine& m) {
    switch (op) {
      case GF_INIT: m.initializeRequirementsOnResources(p); break;
      case GF_ADD: m.increaseRequirementsOnResourcesBy(p); break;
      case GF_RELEASE: m.increaseVirtualResourcesByRequirements(p); break;
      case GF_CLAIM: m.decreaseVirtualResourcesByRequirements(p); break;
      case GF_CLAIM_REAL: m.decreaseRealResourcesByRequirements(s, p); break;
    }
  });
}

}  // namespace

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, int /*method*/) {
  clearRequirements(step, machinesOf(step));
  gridframeBlock(step, GF_INIT);
}

void PreemptResourcesTracker::initializeRequirementsOnResources(cmStep* step, const MachineTasks& placement) {
  clearRequirements(step, placement);
  gridframeBlock(step, GF_INIT);
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, int method) {
  addRequirements(step, machinesOf(step), method, true);
  gridframeBlock(step, GF_ADD);
}

void PreemptResourcesTracker::increaseRequirementsOnResourcesBy(cmStep* step, const MachineTasks& placement,
                                                                int method) {
  addRequirements(step, placement, method, false);
  gridframeBlock(step, GF_ADD);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, int /*method*/, int delta) {
  applyRequirements(step, machinesOf(step), RELEASE_VIRTUAL, delta);
  gridframeBlock(step, GF_RELEASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, int /*method*/, int delta) {
  applyRequirements(step, machinesOf(step), CLAIM_VIRTUAL, delta);
  gridframeBlock(step, GF_CLAIM);
}

void PreemptResourcesTracker::increaseVirtualResourcesByRequirements(cmStep* step, const MachineTasks& placement,
                                                                     int delta) {
  applyRequirements(step, placement, RELEASE_VIRTUAL, delta);
  gridframeBlock(step, GF_RELEASE);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByRequirements(cmStep* step, const MachineTasks& placement,
                                                                     int delta) {
  applyRequirements(step, placement, CLAIM_VIRTUAL, delta);
  gridframeBlock(step, GF_CLAIM);
}

void PreemptResourcesTracker::decreaseRealResourcesByRequirements(cmStep* step, int /*method*/) {
  applyRequirements(step, machinesOf(step), CLAIM_REAL, 0);
  gridframeBlock(step, GF_CLAIM_REAL);
}

void PreemptResourcesTracker::markPreemptableResources(QvResourceList& resources) {
  const QvCluster* cluster = QvConfig::this_cluster;
  if (cluster == nullptr || cluster->preemptable_resources().empty()) return;
  const std::vector<string>& names = cluster->preemptable_resources();
  for (int i = 0; i < resources.size(); i++) {
    QvResource* r = resources.at(i);
    if (r == nullptr) continue;
    const bool named = std::find(names.begin(), names.end(), r->name()) != names.end();
    r->setKind(named ? QvResource::PREEMPTABLE : 0);
  }
}

void PreemptResourcesTracker::initializeVirtualResourcesFromVirtualSpace(cm& c, int space) {
  for (UserRec* u : c.userRecords()) {
    u->steps_running.resetFrom(space);
    u->cur_total_tasks.resetFrom(space);
    for (auto& [name, uc] : u->uclasses) {
      uc->steps_running.resetFrom(space);
      uc->cur_total_tasks.resetFrom(space);
    }
  }
  for (GroupRec* g : c.groupRecords()) {
    g->steps_running.resetFrom(space);
    g->cur_total_tasks.resetFrom(space);
  }
  for (ClassRec* k : c.classRecords()) {
    k->steps_running.resetFrom(space);
    k->cur_total_tasks.resetFrom(space);
  }
  qv_lock_read(c.machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  for (cmMachine* m : c.machines_by_index) {
    if (m == nullptr) continue;
    m->lockMachine(QV_FUNC_NAME);
    if (space == 0) markPreemptableResources(m->resources());
    m->scheduled_steps.resetFrom(space);
    eachMachineCounter(m, nullptr, [space](UseCount& n) { n.resetFrom(space); });
    for (RunClassRec& rc : m->run_classes) rc.used.resetFrom(space);
    QvResourceList& resources = m->resources();
    for (int i = 0; i < resources.size(); i++) resources.at(i)->initializeVirtualFromSpace(space);
    eachAdapter(m, [space](QvAdapter& a) { a.initializeVirtualFromSpace(space); });
    // The CPUs and modules in use: a space never set would read as nothing in use.
    if (CpuManager* cpus = cpusOf(m)) cpus->initializeVirtualResources(space);
    if (McmManager* modules = modulesOf(m)) modules->initializeVirtualResources(space);
    m->unlockMachine(QV_FUNC_NAME);
  }
  qv_lock_release(c.machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  onGridframeMachine([space](cmGfMachine& m) { m.initializeVirtualResourcesFromVirtualSpace(space); });
}

bool PreemptResourcesTracker::gridframePartitionFits(cmStep* step) {
  if (step == nullptr || step->type != Step::GRIDFRAME || step->gfPartition() == nullptr) return true;
  int rc = 0;
  onGridframeMachine(
      [&](cmGfMachine& m) { rc = m.test_schedule_with_requirements(step, step->gfPartition(), false, nullptr); });
  return rc == 0;
}

void PreemptResourcesTracker::setGridframeMachine(cmGfMachine* machine, Semaphore* lock) {
  GridframeTarget& t = gridframeTarget();
  if (machine != nullptr) {
    t.lock.store(lock);
    t.machine.store(machine);
  } else {
    t.machine.store(nullptr);
    t.lock.store(lock);
  }
}

bool PreemptResourcesTracker::bookParkedPartition(cmGfPartition* p, bool take, cmGfMachine* machine, Semaphore* lock) {
  if (p == nullptr || machine == nullptr) return false;
  std::optional<GfWriteHold> hold;
  if (lock != nullptr) hold.emplace(*lock, "gf_machine.lock", QV_FUNC_NAME);
  // A partition built on a machine the rebuild has since wiped and read again names BPs that
  // are gone: it books nothing (its BPs are compared, never read).
  if (!builtOn(*machine, *p)) {
    dprintfx(D_FULLDEBUG, "GF: parked partition %s on BP %s is not of the machine read now; it books nothing\n",
             p->id.c_str(), p->bpIds.empty() ? "" : p->bpIds[0].c_str());
    return false;
  }
  machine->initializeRequirementsOnResources(p);
  machine->increaseRequirementsOnResourcesBy(p);
  if (take)
    machine->decreaseVirtualResourcesByRequirements(p);
  else
    machine->increaseVirtualResourcesByRequirements(p);
  return true;
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, int method) {
  compose(step, machinesOf(step), true, method, RELEASE_VIRTUAL, deltaNow());
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, int method) {
  compose(step, machinesOf(step), true, method, CLAIM_VIRTUAL, deltaNow());
}

void PreemptResourcesTracker::decreaseRealResourcesBy(cmStep* step, int method) {
  compose(step, machinesOf(step), true, method, CLAIM_REAL, 0);
}

namespace {

// The step lock, then its machines' locks in node and list order; released the other way
// round, except that the machines go in the order they were taken.
void withStepLocks(cmStep* step, void (*composite)(cmStep*, int), int method) {
  const char* me = QV_FUNC_NAME;
  Step::writeLock(step, me);
  const PreemptResourcesTracker::MachineTasks machines = PreemptResourcesTracker::machinesOf(step);
  PreemptResourcesTracker::lockMachinesOf(machines);
  {
    GridframeSequenceHold gf(me);  // "gf_machine.lock" after the machines' locks
    composite(step, method);
  }
  PreemptResourcesTracker::unlockMachinesOf(machines);
  Step::unlock(step, me);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingBy(cmStep* step, int method) {
  withStepLocks(step, &PreemptResourcesTracker::increaseVirtualResourcesBy, method);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingBy(cmStep* step, int method) {
  withStepLocks(step, &PreemptResourcesTracker::decreaseVirtualResourcesBy, method);
}

void PreemptResourcesTracker::decreaseRealResourcesWithLockingBy(cmStep* step, int method) {
  withStepLocks(step, &PreemptResourcesTracker::decreaseRealResourcesBy, method);
}

void PreemptResourcesTracker::decreaseRealResourcesOfFiledStepBy(cmStep* step, int method) {
  decreaseRealResourcesBy(step, method);
  const int last = ResourceAmountTime::get().lastInterferingVirtualSpace;
  const int count = countsSteps(method) ? 1 : 0;
  for (int k = 0; k < kOwnerKinds; k++)
    if (UseCount* c = ownerSteps(step, k)) c->decreaseReal(k == USER_CLASS ? 1 : count, last);
}

void PreemptResourcesTracker::decreaseVirtualResourcesBy(cmStep* step, const MachineTasks& placement,
                                                         cmGfPartition* partition) {
  compose(step, placement, false, BF_TERMINATE, CLAIM_VIRTUAL, 0, partition);
}

void PreemptResourcesTracker::increaseVirtualResourcesBy(cmStep* step, const MachineTasks& placement,
                                                         cmGfPartition* partition) {
  compose(step, placement, false, BF_TERMINATE, RELEASE_VIRTUAL, 0, partition);
}

// ---- what a preempted step frees for a starting one, and the extra ----------------------------

namespace {

// The machines of the starting step whose extra is being worked out (between the mark and the
// unmark of one extra operation).
std::unordered_set<const cmMachine*>& trackerMarks() {
  static std::unordered_set<const cmMachine*> marked;
  return marked;
}
// Of those, the ones that hold a parked step's booking (net of what its dependencies hold).
std::unordered_set<const cmMachine*>& trackerBooked() {
  static std::unordered_set<const cmMachine*> booked;
  return booked;
}

void lessRequirement(UseCount& c, int q) { c.setRequirement(c.requirement() - q); }

void lessRequirement(ResourceUsed& u, uint64_t q) { u.setRequirement(u.requirement() > q ? u.requirement() - q : 0); }

}  // namespace

void PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(cmStep* p, cmStep* s, int method) {
  const bool terminate = method == BF_TERMINATE;
  const bool assign = method == BF_ASSIGN_STEP;
  const bool every = releasesEveryResource(method);
  const bool exclusive = p->takesMachinesAlone();
  bool shared = false;
  for (int k = 0; k < kOwnerKinds; k++) {
    UseCount* mine = ownerSteps(s, k);
    shared = shared || (mine != nullptr && mine == ownerSteps(p, k) && k != USER_CLASS);
  }
  const bool sameClass = p->className() == s->className();
  const string pid = p->id();
  int sharedTasks = 0;
  for (const MachineTask& t : machinesOf(p)) {
    cmMachine* m = t.machine;
    const bool marked = trackerMarks().count(m) != 0;
    if (!shared && !marked) continue;
    if (shared) sharedTasks += t.tasks;
    if (!marked) continue;
    lessRequirement(m->steps_running, 1);
    lessRequirement(m->tasks_running, t.tasks);
    if (exclusive && m->exclusive_use.requirement() > 0) lessRequirement(m->exclusive_use, 1);
    if (sameClass)
      if (RunClassRec* rc = m->runClass(s->className())) lessRequirement(rc->used, t.tasks);
    // A booking left out what p holds there of the rest already.
    if (trackerBooked().count(m) != 0) continue;
    if (terminate || assign || adaptersPreempted())
      for (const cmStep::WindowBooking& b : p->windows)
        if (b.machine == m && b.adapter != nullptr && b.usage != nullptr) b.adapter->decreaseRequirement(*b.usage);
    CpuManager* cpus = cpusOf(m);
    McmManager* modules = modulesOf(m);
    for (const cmStep::CpuBooking& b : p->cpu_bookings) {
      if (b.machine != m || b.given_back || b.usage == nullptr) continue;
      if (b.cpus && cpus != nullptr) cpus->decreaseRequirementsOnResources(*b.usage);
      if (b.modules && modules != nullptr) modules->decreaseRequirementsOnResources(*b.usage);
    }
    // What it holds there: its booking, its node's once-per-machine requirements among it (so
    // its node list is not walked again, which would take those off twice).
    dprintfx(D_RESOURCE, "CONS %s: Process resources on machine %s\n",
             "PreemptResourcesTracker::decreaseRequirementsOnResourcesBy", m->name().c_str());
    eachResource(m, [&](QvResource& r, ResourceUsed& u) {
      if (every || r.isPreemptable()) lessRequirement(u, r.stepUsage(pid, 0));
    });
  }
  // The owner records both count it on: one step and its tasks, whatever the method.
  for (int k = 0; k < kOwnerKinds; k++) {
    UseCount* steps = ownerSteps(s, k);
    if (steps == nullptr || steps != ownerSteps(p, k)) continue;
    lessRequirement(*steps, 1);
    if (UseCount* tasks = ownerTasks(s, k)) lessRequirement(*tasks, sharedTasks);
  }
  // On the scheduling machine p frees the partition it holds, and only that: a preempted step
  // without a partition frees none of the starting step's BPs (taking the starting step's own
  // partition off once per preempted step would leave a waiting step booking none of them).
  cmGfPartition* theirs = p->gfPartition();
  if (theirs != nullptr && s->gfPartition() != nullptr)
    onGridframeMachine([theirs](cmGfMachine& m) {
      if (builtOn(m, *theirs)) m.decreaseRequirementsOnResourcesBy(theirs);
    });
}

namespace {

void extra(cmStep* s, const PreemptResourcesTracker::MachineTasks& placement, int method,
           const PreemptResourcesTracker::Dependencies& deps, Application how) {
  dprintfx(D_FULLDEBUG, "BF PR: VR %ceV%d(%s by %s)\n", how == RELEASE_VIRTUAL ? '+' : '-',
           ResourceAmountTime::get().currentVirtualSpace, s->id().c_str(), PreemptResourcesTracker::toString(method));
  const bool held = placement.empty();
  const PreemptResourcesTracker::MachineTasks machines = held ? PreemptResourcesTracker::machinesOf(s) : placement;
  clearRequirements(s, machines);
  addRequirements(s, machines, method, held);
  // The starting step's partition, less the partitions its dependencies hold: every one's
  // requirements start from 0, so what a dependency frees outside the starting step's
  // partition (never applied) leaves nothing behind for a later booking to read.
  cmGfPartition* mine = s->gfPartition();
  if (mine != nullptr)
    onGridframeMachine([&](cmGfMachine& m) {
      if (!builtOn(m, *mine)) {
        mine = nullptr;  // built on a machine read again since: nothing of it is booked
        return;
      }
      m.initializeRequirementsOnResources(mine);
      for (const PreemptResourcesTracker::Dependency& d : deps)
        if (d.step != nullptr && d.step != s && d.step->gfPartition() != nullptr && builtOn(m, *d.step->gfPartition()))
          m.initializeRequirementsOnResources(d.step->gfPartition());
      m.increaseRequirementsOnResourcesBy(mine);
    });
  if (!deps.empty()) {
    for (const PreemptResourcesTracker::MachineTask& t : machines) {
      trackerMarks().insert(t.machine);
      if (t.booked) trackerBooked().insert(t.machine);
    }
    for (const PreemptResourcesTracker::Dependency& d : deps)
      if (d.step != nullptr && d.step != s)
        PreemptResourcesTracker::decreaseRequirementsOnResourcesBy(d.step, s, d.method);
    for (const PreemptResourcesTracker::MachineTask& t : machines) {
      trackerMarks().erase(t.machine);
      trackerBooked().erase(t.machine);
    }
  }
  applyRequirements(s, machines, how, 0);
  if (mine != nullptr)
    onGridframeMachine([mine, how](cmGfMachine& m) {
      if (how == RELEASE_VIRTUAL)
        m.increaseVirtualResourcesByRequirements(mine);
      else
        m.decreaseVirtualResourcesByRequirements(mine);
    });
}

// The starting step's lock unless held, its dependencies' (but held), then the machines'.
void withExtraLocks(cmStep* s, const PreemptResourcesTracker::MachineTasks& placement, int method,
                    const PreemptResourcesTracker::Dependencies& deps, cmStep* heldStep,
                    void (*op)(cmStep*, const PreemptResourcesTracker::MachineTasks&, int,
                               const PreemptResourcesTracker::Dependencies&)) {
  const char* me = QV_FUNC_NAME;
  if (s != heldStep) Step::writeLock(s, me);
  std::vector<cmStep*> locked;
  for (const PreemptResourcesTracker::Dependency& d : deps)
    if (d.step != nullptr && d.step != heldStep && d.step != s &&
        std::find(locked.begin(), locked.end(), d.step) == locked.end()) {
      Step::writeLock(d.step, me);
      locked.push_back(d.step);
    }
  const PreemptResourcesTracker::MachineTasks machines =
      placement.empty() ? PreemptResourcesTracker::machinesOf(s) : placement;
  PreemptResourcesTracker::lockMachinesOf(machines);
  {
    // "gf_machine.lock" after the machines' locks, released before them.
    GridframeSequenceHold gf(me);
    op(s, placement, method, deps);
  }
  PreemptResourcesTracker::unlockMachinesOf(machines);
  for (auto it = locked.rbegin(); it != locked.rend(); ++it) Step::unlock(*it, me);
  if (s != heldStep) Step::unlock(s, me);
}

}  // namespace

void PreemptResourcesTracker::increaseVirtualResourcesByExtra(cmStep* s, const MachineTasks& placement, int method,
                                                              const Dependencies& deps) {
  extra(s, placement, method, deps, RELEASE_VIRTUAL);
}

void PreemptResourcesTracker::decreaseVirtualResourcesByExtra(cmStep* s, const MachineTasks& placement, int method,
                                                              const Dependencies& deps) {
  extra(s, placement, method, deps, CLAIM_VIRTUAL);
}

void PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(cmStep* s, const MachineTasks& placement,
                                                                         int method, const Dependencies& deps,
                                                                         cmStep* held) {
  withExtraLocks(s, placement, method, deps, held, &PreemptResourcesTracker::increaseVirtualResourcesByExtra);
}

void PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(cmStep* s, const MachineTasks& placement,
                                                                         int method, const Dependencies& deps,
                                                                         cmStep* held) {
  withExtraLocks(s, placement, method, deps, held, &PreemptResourcesTracker::decreaseVirtualResourcesByExtra);
}

void PreemptResourcesTracker::fromBooking(const JobStartPreemptCollection::BookedExtra& booked, MachineTasks& placement,
                                          Dependencies& deps) {
  for (const auto& [m, tasks] : booked.machines) placement.push_back({m, tasks, nullptr, true});
  for (const auto& [step, method] : booked.waitsFor) deps.push_back({step, method});
}

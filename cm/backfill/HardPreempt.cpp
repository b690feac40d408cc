// Preemption by class rule under the backfill scheduler: candidates, their order, the search
// for the shortest prefix that lets the waiting step start, and the collection that parks the
// step until the steps it preempts are gone.
#include "cm/backfill/HardPreempt.h"

#include <strings.h>

#include <algorithm>
#include <climits>
#include <map>

#include "cm/backfill/Hard.h"
#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/backfill/HardSorters.h"
#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "cm/gridframe/cmGfPartition.h"
#include "lib/ResourceAmount.h"
#include "lib/textutil.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/McmManager.h"
#include "qvapi/machine/CpuManager.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Requirements.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

// The task whose requirements stand for the step's: the first, in node order, that is not a
// master task; else the first task of the first node.
const Task* requirementTaskOf(const cmStep* step) {
  for (Node* n : step->nodes)
    for (const Task* t : n->tasks)
      if (t->kind != Task::MASTER) return t;
  Node* first = step->nodes.count() > 0 ? step->nodes.at(0) : nullptr;
  return first != nullptr && first->tasks.count() > 0 ? first->tasks.at(0) : nullptr;
}

std::map<const cmStep*, std::vector<cmMachine*>>& marks() {
  static std::map<const cmStep*, std::vector<cmMachine*>> m;
  return m;
}

int startingStepWaitLimit() {
  const QvCluster* c = QvConfig::this_cluster;
  return c != nullptr ? c->starting_step_wait_limit() : 1800;
}

// Takes one off a count that is not already 0; whether it did.
bool takeOne(UseCount& n) {
  if (n <= 0) return false;
  n--;
  return true;
}

// q more (less, when negative) in use at the top dog's start, the last virtual space, alone.
void atTopDog(UseCount& n, int q) {
  if (q != 0) n.setChange(1, n.change(1) + q);
}

}  // namespace

const char* backfillPreemptMethodName(int method) {
  switch (method) {
    case BF_SUSPEND: return "SUSPEND";
    case BF_TERMINATE: return "TERMINATE";
    case BF_ASSIGN_STEP: return "ASSIGN_STEP";
    case BF_ASSIGN_SUSPENDED_STEP: return "ASSIGN_SUSPENDED_STEP";
    default: return "UNDEFINED";
  }
}

void markMachinesOf(const cmStep* step, const std::vector<cmMachine*>& machines) { marks()[step] = machines; }

void unmarkMachinesOf(const cmStep* step) { marks().erase(step); }

const std::vector<cmMachine*>* markedMachinesOf(const cmStep* step) {
  auto it = marks().find(step);
  return it == marks().end() ? nullptr : &it->second;
}

// ---- candidates -----------------------------------------------------------------------------

int PreemptCandidate::outstanding_ = 0;

int PreemptCandidate::outstanding() { return outstanding_; }

PreemptCandidate::PreemptCandidate(cmStep* s, int type, int ruleMeth, int meth)
    : step(s), ruleType(type), ruleMethod(ruleMeth), method(meth), expectedEnd(s->expected_end_time) {
  step->get_ref("PreemptCandidate");
}

PreemptCandidate::PreemptCandidate(cmStep* parked, int type, int end)
    : step(parked), starting(true), ruleType(type), ruleMethod(PREEMPT_VACATE), method(BF_TERMINATE), expectedEnd(end) {
  step->get_ref("PreemptCandidate");
}

PreemptCandidate::~PreemptCandidate() {
  const bool was = enabled;
  enabled = true;
  decreaseVirtualResources();
  enabled = was;
  step->rel_ref("PreemptCandidate");
}

string PreemptCandidate::name() const { return step->id(); }

void PreemptCandidate::forget() {
  if (!released_) return;
  takeBackAtTopDogStart();
  released_ = false;
  outstanding_--;
}

namespace {
Hard* backfillScheduler() {
  cm* c = cm::thecm;
  return c != nullptr ? dynamic_cast<Hard*>(c->scheduler()) : nullptr;
}
}  // namespace

void PreemptCandidate::releaseAtTopDogStart() {
  // A search whose step would still run at the top dog's start tests it there as well: what
  // it counts as preempted has ended by then, however long it would have run.
  if (ResourceAmountTime::get().lastInterferingVirtualSpace < 1) return;
  if (Hard* h = backfillScheduler()) h->releaseAtTopDogStart(step, knownAtTopDog_, releasedAtTopDog_);
}

void PreemptCandidate::takeBackAtTopDogStart() {
  if (!knownAtTopDog_ && !releasedAtTopDog_) return;
  if (Hard* h = backfillScheduler()) h->takeBackAtTopDogStart(step, knownAtTopDog_, releasedAtTopDog_);
}

void PreemptCandidate::increaseVirtualResources() {
  if (released_ || !enabled) return;
  releaseAtTopDogStart();
  if (starting) {
    if (JobStartPreemptCollection* coll = JobStartPreemptCollection::me) {
      // Its booking leaves every space; at the top dog's start it is taken again unless this
      // search counts it as ended there (the reckoning may have counted it so already).
      keptAtTopDog_ = ResourceAmountTime::get().numberVirtualSpaces >= 2 && !releasedAtTopDog_;
      if (keptAtTopDog_) {
        VirtualSpaceScope atStart(1, 1);
        coll->virtualBooking(step, false, false);
      }
      coll->releaseBooking(step);
    }
    released_ = true;
    outstanding_++;
    return;
  }
  const string cls = step->className();
  // Counted as preempted now (not at a later time a search tests), the step marks its machines
  // so the node selection tries them first.
  const bool now = ResourceAmountTime::get().currentVirtualSpace == 0;
  // Taken off the real amounts, the share is off every space; at the top dog's start it is
  // taken again unless this search counts the step as ended there (a step that still runs
  // then, or one the reckoning counted as ended already, which is not taken off twice).
  keptAtTopDog_ = ResourceAmountTime::get().numberVirtualSpaces >= 2 && !releasedAtTopDog_;
  const int keep = keptAtTopDog_ ? 1 : 0;
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    m->lockMachine(QV_FUNC_NAME);
    MachineShare share{};
    share.machine = m;
    share.marked = now;
    if (now) m->virtuallyPreemptedStepCount++;
    RunClassRec* rc = m->runClass(cls);
    if (rc != nullptr) {
      share.classUsed = std::max(0, std::min<int>(step->classInitiatorsOn(m), rc->used));
      rc->used -= share.classUsed;
    }
    share.steps = takeOne(m->steps_running) ? 1 : 0;
    share.tasks = std::min<int>(step->tasksOn(m), m->tasks_running);
    m->tasks_running -= share.tasks;
    if (step->takesMachinesAlone() && m->exclusive_use > 0) {
      share.exclusive = true;
      m->exclusive_use = 0;
    }
    if (rc != nullptr) atTopDog(rc->used, keep * share.classUsed);
    atTopDog(m->steps_running, keep * share.steps);
    atTopDog(m->tasks_running, keep * share.tasks);
    atTopDog(m->exclusive_use, keep * (share.exclusive ? 1 : 0));
    releaseHoldings(share, keptAtTopDog_);
    m->unlockMachine(QV_FUNC_NAME);
    taken_.push_back(std::move(share));
  }
  userTaken_ = step->user_rec != nullptr && takeOne(step->user_rec->steps_running);
  groupTaken_ = step->group_rec != nullptr && takeOne(step->group_rec->steps_running);
  classTaken_ = step->class_rec != nullptr && takeOne(step->class_rec->steps_running);
  userClassTaken_ = step->user_class_rec != nullptr && takeOne(step->user_class_rec->steps_running);
  scheddTaken_ = step->schedd_machine != nullptr && takeOne(step->schedd_machine->scheduled_steps);
  if (userTaken_) atTopDog(step->user_rec->steps_running, keep);
  if (groupTaken_) atTopDog(step->group_rec->steps_running, keep);
  if (classTaken_) atTopDog(step->class_rec->steps_running, keep);
  if (userClassTaken_) atTopDog(step->user_class_rec->steps_running, keep);
  if (scheddTaken_) atTopDog(step->schedd_machine->scheduled_steps, keep);
  // The floating resources it holds count as free while it counts as preempted.
  step->preemptMarks().floating_released++;
  released_ = true;
  outstanding_++;
}

namespace {
// Whether a preemption gives adapter windows up: PREEMPTION_SUPPORT other than NO_ADAPTER.
bool windowsPreempted() {
  const QvCluster* cluster = QvConfig::this_cluster;
  return cluster == nullptr || cluster->preemption_support() != PMPT_NO_ADAPTER;
}
}  // namespace

// What a preemption by the candidate's method frees of the step's holdings on one machine,
// besides the counts: vacating or removing it frees every consumable resource it holds there,
// its adapter windows and its CPUs (and modules); suspending it frees its CPUs, the resources
// the configuration marks preemptable and, unless the cluster keeps them, its windows. As the
// counts, they leave the real amounts (the placement judges what is free now by them) and,
// kept, stay in use at the top dog's start: the real change is made with the last interfering
// space 0, whose compensation lands on space 1; not kept, with the last space, which has none.
void PreemptCandidate::releaseHoldings(MachineShare& share, bool keep) {
  cmMachine* m = share.machine;
  const ResourceAmountTime& rt = ResourceAmountTime::get();
  holdingsLast_ = keep ? 0 : std::max(0, rt.numberVirtualSpaces - 1);
  VirtualSpaceScope scope(rt.currentVirtualSpace, holdingsLast_);
  const bool every = method != BF_SUSPEND;
  const string sid = step->id();
  QvResourceList& list = m->resources();
  for (int i = 0; i < list.size(); i++) {
    QvResource* r = list.at(i);
    if (r == nullptr || (!every && !r->isPreemptable())) continue;
    for (int level = 0; level < r->levels(); level++) {
      const uint64_t q = r->stepUsage(sid, level);
      if (q == 0) continue;
      ResourceUsed& u = r->usedAt(level);
      const uint64_t before = u.real();
      u.decreaseReal(q, holdingsLast_);
      // An amount never goes below 0: what came off is what goes back.
      const uint64_t freed = before - u.real();
      if (freed > 0) share.resources.push_back({r, level, freed});
    }
  }
  if (method == BF_TERMINATE || windowsPreempted())
    for (const cmStep::WindowBooking& b : step->windows)
      if (b.machine == m && b.adapter != nullptr && b.usage != nullptr) {
        b.adapter->releaseUsageReal(*b.usage);
        share.windows.emplace_back(b.adapter, b.usage);
      }
  auto* cpus = dynamic_cast<CpuManager*>(m->cpuManager());
  auto* modules = dynamic_cast<McmManager*>(m->mcmManager());
  for (const cmStep::CpuBooking& b : step->cpu_bookings) {
    if (b.machine != m || b.given_back || b.usage == nullptr) continue;
    const bool c = b.cpus && cpus != nullptr, md = b.modules && modules != nullptr;
    if (c) cpus->increaseRealResources(*b.usage);
    if (md) modules->increaseRealResources(*b.usage);
    if (c || md) share.cpus.push_back({b.usage, c, md});
  }
  if (!share.resources.empty() || !share.windows.empty() || !share.cpus.empty())
    dprintfx(D_NEGOTIATE, "BF PR: %s by %s frees on %s: %d resource amount(s), %d window usage(s), %d CPU set(s)\n",
             sid.c_str(), backfillPreemptMethodName(method), m->name().c_str(),
             static_cast<int>(share.resources.size()), static_cast<int>(share.windows.size()),
             static_cast<int>(share.cpus.size()));
}

void PreemptCandidate::retakeHoldings(MachineShare& share) {
  cmMachine* m = share.machine;
  VirtualSpaceScope scope(ResourceAmountTime::get().currentVirtualSpace, holdingsLast_);
  auto* cpus = dynamic_cast<CpuManager*>(m->cpuManager());
  auto* modules = dynamic_cast<McmManager*>(m->mcmManager());
  for (auto it = share.cpus.rbegin(); it != share.cpus.rend(); ++it) {
    if (it->modules) modules->decreaseRealResources(*it->usage);
    if (it->cpus) cpus->decreaseRealResources(*it->usage);
  }
  for (auto it = share.windows.rbegin(); it != share.windows.rend(); ++it) it->first->claimUsageReal(*it->second);
  for (auto it = share.resources.rbegin(); it != share.resources.rend(); ++it)
    it->resource->usedAt(it->level).claimReal(it->amount);
  share.resources.clear();
  share.windows.clear();
  share.cpus.clear();
}

void PreemptCandidate::decreaseVirtualResources() {
  if (!released_ || !enabled) return;
  takeBackAtTopDogStart();
  if (starting) {
    if (JobStartPreemptCollection* coll = JobStartPreemptCollection::me) {
      coll->claimBooking(step);
      if (keptAtTopDog_) {
        VirtualSpaceScope atStart(1, 1);
        coll->virtualBooking(step, true, false);
      }
    }
    keptAtTopDog_ = false;
    released_ = false;
    outstanding_--;
    return;
  }
  const string cls = step->className();
  const int keep = keptAtTopDog_ ? -1 : 0;
  for (MachineShare& share : taken_) {
    cmMachine* m = share.machine;
    m->lockMachine(QV_FUNC_NAME);
    if (share.classUsed > 0)
      if (RunClassRec* rc = m->runClass(cls)) {
        rc->used += share.classUsed;
        atTopDog(rc->used, keep * share.classUsed);
      }
    m->steps_running += share.steps;
    m->tasks_running += share.tasks;
    if (share.exclusive) m->exclusive_use = 1;
    atTopDog(m->steps_running, keep * share.steps);
    atTopDog(m->tasks_running, keep * share.tasks);
    atTopDog(m->exclusive_use, keep * (share.exclusive ? 1 : 0));
    retakeHoldings(share);
    if (share.marked && m->virtuallyPreemptedStepCount > 0) m->virtuallyPreemptedStepCount--;
    m->unlockMachine(QV_FUNC_NAME);
  }
  taken_.clear();
  if (userTaken_) atTopDog(++step->user_rec->steps_running, keep);
  if (groupTaken_) atTopDog(++step->group_rec->steps_running, keep);
  if (classTaken_) atTopDog(++step->class_rec->steps_running, keep);
  if (userClassTaken_) atTopDog(++step->user_class_rec->steps_running, keep);
  if (scheddTaken_) atTopDog(++step->schedd_machine->scheduled_steps, keep);
  keptAtTopDog_ = false;
  userTaken_ = groupTaken_ = classTaken_ = userClassTaken_ = scheddTaken_ = false;
  if (step->preemptMarks().floating_released > 0) step->preemptMarks().floating_released--;
  released_ = false;
  outstanding_--;
}

int preemptCandidateMethod(const string& id, int state, bool toBePreempted, bool preemptPending,
                           bool resourcesPreempted, int ruleMethod, bool suspendable) {
  bool maySuspend = false;
  switch (state) {
    case STATE_PENDING:
    case STATE_RUNNING: maySuspend = true; break;
    case STATE_STARTING:
    case STATE_RESUME_PENDING:
      if (toBePreempted) return -1;
      maySuspend = true;
      break;
    case STATE_COMPLETE_PENDING:
    case STATE_REJECT_PENDING:
    case STATE_REMOVE_PENDING:
    case STATE_VACATE_PENDING:
      if (preemptPending) {
        dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip on preempt list step %s\n", id.c_str());
        return -1;
      }
      if (resourcesPreempted) return -1;
      break;
    default:
      dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip %s step %s\n", step_state::name(state),
               id.c_str());
      return -1;
  }
  if (ruleMethod == PREEMPT_SUSPEND && !suspendable) {
    dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip non-suspendable step %s\n", id.c_str());
    return -1;
  }
  return maySuspend && ruleMethod == PREEMPT_SUSPEND ? BF_SUSPEND : BF_TERMINATE;
}

// ---- the space ------------------------------------------------------------------------------

PreemptSpace::PreemptSpace(cmStep* step) : step_(step) {}

PreemptSpace::~PreemptSpace() {
  for (PreemptCandidate* p : candidates) delete p;
}

int PreemptSpace::retrieveResourceContainers() {
  cm* c = cm::thecm;
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  // The parked steps: each would take its placement's machines from now to now plus its limit.
  if (coll != nullptr) {
    const int64_t now = ResourceAmountTime::get().systemTimeAtVirtualSpace[0];
    for (cmStep* s : coll->startingSteps()) {
      if (s == step_) continue;
      const string sid = s->id();
      int type = PREEMPT_ALL;
      if (s->state() == STATE_REMOVE_PENDING) {
        dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip remove-pending step %s\n", sid.c_str());
      } else if (s->preemptable == 0) {
        dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", sid.c_str());
      } else if (s->reservationId.length() > 0) {
        dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
                 sid.c_str());
      } else if (step_->getPreemptRuleForStep(s, type)) {
        const int64_t hard = s->stepVars().wallClockLimit.hard();
        const int64_t end = hard < 0 ? INT_MAX : std::min<int64_t>(now + hard, INT_MAX);
        dprintfx(D_NEGOTIATE, "BF PR:   - %s(s) is in %s rule for current step\n", sid.c_str(),
                 type == PREEMPT_ALL ? "A" : "E");
        candidates.push_back(new PreemptCandidate(s, type, static_cast<int>(end)));
      }
    }
  }
  std::vector<cmMachine*> machines;
  c->serverpath.scan(
      [](cmMachine* m, void* v, void*) {
        m->get_ref("PreemptSpace");
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &machines, nullptr);
  std::set<cmStep*> seen;
  for (cmMachine* m : machines) {
    for (cmStep* r : c->machineSteps.on(m)) {
      if (r != step_ && seen.insert(r).second) {
        const string rid = r->id();
        int type = PREEMPT_ALL, ruleMethod = PREEMPT_SUSPEND;
        const bool pending = coll != nullptr && coll->findPreemptPendingStep(r);
        if (r->mpl_id < 0 || r->preemptMarks().resources_released) {
          dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip %s step %s mplID=%d resourcesPreempted=%s\n",
                   step_state::name(r->state()), rid.c_str(), r->mpl_id,
                   r->preemptMarks().resources_released ? "T" : "F");
        } else if (r->preemptable == 0) {
          dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip non-preemptable step %s\n", rid.c_str());
        } else if (r->reservationId.length() > 0) {
          dprintfx(D_NEGOTIATE, "BF PR: retrieveResourceContainers() skip step %s which is bound to a reservation.\n",
                   rid.c_str());
        } else if (step_->getPreemptRuleForStep(r, type, ruleMethod)) {
          const bool susp = ruleMethod == PREEMPT_SUSPEND ? r->suspendable() : true;
          const int method =
              preemptCandidateMethod(rid, r->state(), coll != nullptr && coll->findToBePreemptedStep(r), pending,
                                     r->preemptMarks().resources_released != 0, ruleMethod, susp);
          if (method >= 0) {
            dprintfx(D_NEGOTIATE, "BF PR:   - %s(r,%s) in %s rule, using %s\n", rid.c_str(),
                     step_state::name(r->state()), type == PREEMPT_ALL ? "A" : "E", backfillPreemptMethodName(method));
            candidates.push_back(new PreemptCandidate(r, type, ruleMethod, method));
          }
        }
      }
    }
  }
  for (cmMachine* m : machines) m->rel_ref("PreemptSpace");
  return static_cast<int>(candidates.size());
}

void PreemptSpace::setIndex(int i) {
  const int n = static_cast<int>(candidates.size());
  if (i >= n) i = n - 1;
  for (int k = 0; k < n; k++) {
    if (k <= i)
      candidates[k]->increaseVirtualResources();
    else
      candidates[k]->decreaseVirtualResources();
  }
  index_ = i;
}

// ---- the order ------------------------------------------------------------------------------

// The one comparison of the sorters (cm/backfill/HardSorters.h); these forms serve the callers that
// hold plain weights rather than candidates.
bool JobSortHeuristic::greater_than_heuristic(int64_t need, int64_t x, int64_t y) {
  return ::greater_than_heuristic<int64_t>(need, x, y);
}

bool JobSortHeuristic::greater_than_heuristic_2(const cmStep* a, const cmStep* b) {
  return ::greater_than_heuristic_2(a, b);
}

namespace {

int clampToInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

// One position per candidate, in the candidates' order (a null candidate has no step).
struct Positions {
  explicit Positions(const std::vector<PreemptCandidate*>& candidates) : at(candidates.size()) {
    for (size_t i = 0; i < at.size(); i++) {
      at[i].step = candidates[i] != nullptr ? candidates[i]->step : nullptr;
      at[i].index = static_cast<int>(i);
      pointers.push_back(&at[i]);
    }
  }
  std::vector<StepPosition> at;
  std::vector<StepPosition*> pointers;
};

// Sorts s and gives the candidates' indexes in its order.
std::vector<int> sortedIndexes(StepSorter& s) {
  s.sort();
  std::vector<int> order;
  order.reserve(s.size());
  for (StepPosition* p : s) order.push_back(p->index);
  return order;
}

// The task sorter's order with the owner's candidates named by index.
class FlaggedOwnersSorter : public UserRec_tasksRunning_Sorter {
 public:
  FlaggedOwnersSorter(const std::vector<StepPosition*>& candidates, int req, const std::vector<bool>& own)
      : UserRec_tasksRunning_Sorter(nullptr, candidates, req), own_(own) {}

 protected:
  bool sameOwner(const StepPosition* p) const override { return own_.at(static_cast<size_t>(p->index)); }

 private:
  const std::vector<bool>& own_;
};

}  // namespace

std::vector<int> JobSortHeuristic::orderByWeight(int64_t need, const std::vector<int64_t>& weights,
                                                 const std::vector<PreemptCandidate*>& candidates, bool flags) {
  Positions pos(candidates);
  // Flags weigh 1 or 0 against a need of 1: the candidates flagged first.
  Global_initiators_Sorter s(nullptr, pos.pointers, flags ? 1 : clampToInt(need));
  s.compute_step_inits(false);
  for (size_t i = 0; i < weights.size(); i++) s.setWeight(static_cast<int>(i), clampToInt(weights[i]));
  return sortedIndexes(s);
}

std::vector<int> JobSortHeuristic::ownersFirst(int64_t need, const std::vector<int64_t>& weights,
                                               const std::vector<bool>& own,
                                               const std::vector<PreemptCandidate*>& candidates) {
  Positions pos(candidates);
  FlaggedOwnersSorter s(pos.pointers, clampToInt(need), own);
  s.compute_step_inits(false);
  for (size_t i = 0; i < weights.size(); i++) s.setWeight(static_cast<int>(i), clampToInt(weights[i]));
  return sortedIndexes(s);
}

JobSortHeuristic::JobSortHeuristic(cmStep* step, std::vector<PreemptCandidate*>& candidates)
    : step_(step), candidates_(candidates) {
  const int n = static_cast<int>(candidates.size());
  if (n < 2) return;
  const string sid = step->id();
  dprintfx(D_FULLDEBUG, "BF PR: JSH for %s:\n", sid.c_str());
  const int need = step->minMachines() * step->tasksPerMachine();
  dprintfx(D_FULLDEBUG, "BF PR: JSH - Need in total %d initiators\n", need);
  // Each sorter weighs the candidates once and is sorted at once: the weights do not change
  // while the heuristic lives, so the merge reads the orders kept here.
  Positions pos(candidates);
  auto keep = [&](const char* name, StepSorter& s) {
    names_.push_back(name);
    orders_.push_back(sortedIndexes(s));
  };
  UserRec* u = step->user_rec;
  if (u != nullptr && u->max_steps_running >= 0 && u->steps_running >= u->max_steps_running) {
    dprintfx(D_FULLDEBUG, "BF PR: JSH - too many user_rec->steps_running\n");
    UserRec_stepsRunning_Sorter s(step, pos.pointers);
    keep("UserRec_stepsRunning_Sorter", s);
  }
  GroupRec* g = step->group_rec;
  if (g != nullptr && g->max_steps_running >= 0 && g->steps_running >= g->max_steps_running) {
    dprintfx(D_FULLDEBUG, "BF PR: JSH - too many group_rec->steps_running\n");
    GroupRec_stepsRunning_Sorter s(step, pos.pointers);
    keep("GroupRec_stepsRunning_Sorter", s);
  }
  cmMachine* sm = step->schedd_machine;
  if (sm != nullptr && sm->schedd_max_running >= 0 && sm->scheduled_steps >= sm->schedd_max_running) {
    dprintfx(D_FULLDEBUG, "BF PR: JSH - too many cm_machine->steps_scheduled\n");
    Machine_stepsScheduled_Sorter s(step, pos.pointers);
    keep("Machine_stepsScheduled_Sorter", s);
  }
  // The owners' task limits: the candidates of the step's user (group) first, those that
  // cover the excess alone first among them; the others after them.
  const int inits = StepSorterImpl::initiatorsOf(step);
  auto excessOf = [&](const char* what, AccountRec* owner) {
    if (owner == nullptr || owner->max_total_tasks < 0) return 0;
    const int excess = inits + owner->cur_total_tasks - owner->max_total_tasks;
    if (excess > 0) dprintfx(D_FULLDEBUG, "BF PR: JSH - too many %s->cur_total_tasks (need %d more)\n", what, excess);
    return excess;
  };
  if (const int excess = excessOf("user_rec", u); excess > 0) {
    UserRec_tasksRunning_Sorter s(step, pos.pointers, excess);
    s.compute_step_inits(true);
    keep("UserRec_tasksRunning_Sorter", s);
  }
  if (const int excess = excessOf("group_rec", g); excess > 0) {
    GroupRec_tasksRunning_Sorter s(step, pos.pointers, excess);
    s.compute_step_inits(true);
    keep("GroupRec_tasksRunning_Sorter", s);
  }
  // The cluster's floating resources the step asks more of than is left: the candidates by
  // what they hold of the resource, against the shortfall.
  if (const Task* task = requirementTaskOf(step)) {
    QvResourceList floating;
    floatingResourcesLeft(floating, step);
    for (const QvResourceReq* req : task->resourceReqs) {
      QvResource* r = nullptr;
      for (int i = 0; i < floating.size() && r == nullptr; i++)
        if (strcasecmp(floating.at(i)->name().c_str(), req->name.c_str()) == 0) r = floating.at(i);
      if (r == nullptr || req->amount < 0) continue;
      const int64_t want = req->amount * static_cast<int64_t>(inits);
      const uint64_t used = r->usedNow(0);
      const int64_t available = r->total() < used ? 0 : static_cast<int64_t>(r->total() - used);
      if (want <= available) continue;
      dprintfx(D_FULLDEBUG, "BF PR: JSH - too many QvResource(%s) used (need %lld, but %lld is available)\n",
               req->name.c_str(), static_cast<long long>(want), static_cast<long long>(available));
      QvResource_floating_Sorter s(step, pos.pointers, inits, req->name.c_str(),
                                   static_cast<uint64_t>(want - available));
      s.compute_step_inits(true);
      s.compute_step_res();
      keep("QvResource_floating_Sorter", s);
    }
  }
  if (names_.empty()) dprintfx(D_FULLDEBUG, "BF PR: JSH - no global constraints found\n");
  {
    ALL_ENOUGH_Sorter s(step, pos.pointers);
    keep("ALL_ENOUGH_Sorter", s);
  }
  // Against the most machines the step may use: a candidate that frees that many alone comes
  // first. A parked step holds no machine yet: it counts those of its placement.
  NumberNodes_Sorter nodes(step, pos.pointers, step->maxMachines());
  nodes.compute_step_inits(false);
  const JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  for (int i = 0; i < n; i++)
    nodes.setWeight(i, candidates[i]->starting && coll != nullptr ? coll->placementSize(candidates[i]->step)
                                                                  : candidates[i]->step->run_mach_count);
  keep("NumberNodes_Sorter", nodes);
}

void JobSortHeuristic::sort() {
  const int n = static_cast<int>(candidates_.size());
  if (n < 2 || orders_.empty()) return;
  dprintfx(D_FULLDEBUG, "BF PR: JSH - sorting %d steps for each of %d resource(s)\n", n,
           static_cast<int>(orders_.size()));
  std::vector<size_t> cursor(orders_.size(), 0);
  std::vector<int> which(orders_.size());
  for (size_t k = 0; k < which.size(); k++) {
    which[k] = static_cast<int>(k);
    dprintfx(D_FULLDEBUG, "BF PR: JSH - StepSorter = %s\n", names_[k].c_str());
  }
  std::minstd_rand gen(static_cast<unsigned>(qv_time()));
  std::vector<bool> taken(n, false);
  std::vector<int> merged;
  int active = static_cast<int>(orders_.size());
  while (active > 0 && static_cast<int>(merged.size()) < n) {
    int k = 0;
    if (active > 1) k = static_cast<int>(gen() % static_cast<unsigned>(active));
    const std::vector<int>& order = orders_[which[k]];
    size_t& at = cursor[which[k]];
    while (at < order.size() && taken[order[at]]) at++;
    if (at < order.size()) {
      merged.push_back(order[at]);
      taken[order[at]] = true;
      at++;
    } else {
      active--;
      if (k != active) std::swap(which[k], which[active]);
    }
  }
  for (int i = 0; i < n; i++)
    if (!taken[i]) merged.push_back(i);
  std::vector<PreemptCandidate*> out(n);
  for (int i = 0; i < n; i++) {
    out[i] = candidates_[merged[i]];
    dprintfx(D_FULLDEBUG, "BF PR: JSH [%d] = %s\n", i, out[i]->name().c_str());
  }
  candidates_ = out;
}

// ---- the search -----------------------------------------------------------------------------

bool Hard::schedule_step_using_preemption(cmStep* step, cmStep*& top_dog) {
  if (JobStartPreemptCollection::me == nullptr) {
    JobStartPreemptCollection::me = new JobStartPreemptCollection();
    JobStartPreemptCollection::me->scheduler = this;
  }
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  const string sid = step->id();
  dprintfx(D_NEGOTIATE, "BF PR: schedule_step_using_preemption(%s)\n", sid.c_str());
  if (step->reservationId.length() > 0) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s is bound to reservation; preemption disabled for it.\n", sid.c_str());
    return false;
  }
  const ClassRec* cls = step->class_rec;
  if (cls == nullptr || cls->preempt_rules == nullptr || cls->preempt_rules->names.empty()) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. %s has no preempt rules defined.\n", sid.c_str());
    return false;
  }
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Will preemption help?\n");
  ResourceAmountTime& rt = ResourceAmountTime::get();
  const int saved = rt.lastInterferingVirtualSpace;
  Placement placement;
  if (top_dog != nullptr && top_dog != step && saved > 0 && top_dog->preemptable != 0 &&
      step->canPreemptStep(top_dog) && preempting_top_dog_helps(step, top_dog, placement, saved, QV_FUNC_NAME))
    return true;
  PreemptSpace space(step);
  const int count = space.retrieveResourceContainers();
  if (count == 0) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. There is nothing to be preempted.\n");
    rt.lastInterferingVirtualSpace = saved;
    return false;
  }
  JobSortHeuristic heuristic(step, space.candidates);
  space.setIndex(count - 1);
  if (!schedule_step(step, 0, placement)) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. If P_s is preempted, still no solution.\n");
    space.setIndex(-1);
    rt.lastInterferingVirtualSpace = saved;
    return false;
  }
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
  heuristic.sort();
  const int found = shortest_preemption_prefix(step, space, count);
  space.setIndex(found);
  placement.clear();
  if (!schedule_step(step, 0, placement)) {
    // Not expected (the same prefix was tested): nothing is preempted.
    dprintfx(D_ALWAYS, "BF PR: PREEMPT. Step %s no longer fits with %d steps preempted.\n", sid.c_str(), found + 1);
    space.setIndex(-1);
    rt.lastInterferingVirtualSpace = saved;
    return false;
  }
  markMachinesOf(step, placement);
  for (int i = found + 1; i < count; i++) space.candidates[i]->enabled = false;
  const std::vector<PreemptCandidate*> toPreempt = candidates_to_preempt(step, space, found, placement);
  unmarkMachinesOf(step);
  rt.lastInterferingVirtualSpace = saved;
  // Every candidate's share goes back on before anything is ordered.
  for (PreemptCandidate* cand : space.candidates) {
    if (!cand->starting) cand->enabled = true;
    cand->decreaseVirtualResources();
  }
  coll->addStartingCMStep(step, toPreempt, placement);
  return true;
}

bool Hard::preempting_top_dog_helps(cmStep* step, cmStep*& top_dog, Placement& placement, int saved, const char* fn) {
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  const string sid = step->id();
  ResourceAmountTime& rt = ResourceAmountTime::get();
  rt.lastInterferingVirtualSpace = 0;
  if (schedule_step(step, 0, placement)) {
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. Preemption helps!!!!\n");
    dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. TopDog %s preempted by %s. Recomputing TopDog start time\n",
             top_dog->id().c_str(), sid.c_str());
    rt.lastInterferingVirtualSpace = saved;
    coll->addStartingCMStep(step, {}, placement);
    Step::unlock(step, fn);
    Step::writeLock(top_dog, fn);
    if (!compute_top_dog_start_time(top_dog)) {
      dprintfx(D_ALWAYS, "BF PR: ERROR: After preempting only TopDog %s, could not recompute its future start time!!\n",
               top_dog->id().c_str());
      Step::unlock(top_dog, fn);
      top_dog = nullptr;
    } else {
      Step::unlock(top_dog, fn);
    }
    Step::writeLock(step, fn);
    return true;
  }
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT. With just TopDog preempted, not enough resources.\n");
  return false;
}

int Hard::shortest_preemption_prefix(cmStep* step, PreemptSpace& space, int count) {
  int found = count - 1;
  if (count > 1) {
    int lo = 0, hi = count - 1;  // the answer lies in [lo, hi]; hi = count-1 always works
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      space.setIndex(mid);
      Placement probe;
      if (schedule_step(step, 0, probe))
        hi = mid;
      else
        lo = mid + 1;
    }
    found = lo;
  }
  return found;
}

std::vector<PreemptCandidate*> Hard::candidates_to_preempt(cmStep* step, PreemptSpace& space, int found,
                                                           Placement& placement) {
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  const string sid = step->id();
  std::vector<PreemptCandidate*> toPreempt, kept;
  const bool preempted = step->state() == STATE_PREEMPTED;
  const std::vector<PlacedShare> shares = placedShares(step, placement);
  int n = found + 1;
  for (int i = 0; i <= found; i++) {
    PreemptCandidate* cand = space.candidates[i];
    if (cand->starting) {
      // A parked step whose machines the step needs leaves the collection; its booking is
      // what counting it gave back.
      cand->forget();
      cand->enabled = false;
      coll->preemptStartingCMStep(cand->step);
      continue;
    }
    int kind = PREEMPT_ENOUGH;
    step->getPreemptRuleForStep(cand->step, kind);
    if ((kind != PREEMPT_ALL || !step->sharesMachinesWithStep(cand->step)) && n > 1) {
      // Left running, the candidate's share is back on its machines and owners; the step is
      // asked whether it still fits where its placement put it (a preempted step: on its own
      // machines).
      dprintfx(D_NEGOTIATE, "BF PR: req=%s, cur=%s\n", cand->name().c_str(), sid.c_str());
      cand->decreaseVirtualResources();
      if (test_schedule_with_requirements(step, preempted ? BF_SUSPEND : BF_TERMINATE, preempted ? nullptr : &shares)) {
        cand->enabled = false;
        kept.push_back(cand);
        n--;
        continue;
      }
      cand->increaseVirtualResources();
    }
    toPreempt.push_back(cand);
  }
  // The test does not look at the top dog's start, and knows the step's placement only by its
  // machines: with the kept candidates running the step is placed once more. When it no
  // longer fits, they are preempted after all (the whole prefix was seen to make room).
  if (!kept.empty() && !preempted) {
    Placement confirmed;
    if (schedule_step(step, 0, confirmed)) {
      placement = confirmed;
    } else {
      dprintfx(D_NEGOTIATE,
               "BF PR: PREEMPT. Step %s does not fit beside the %d steps kept running; they are preempted.\n",
               sid.c_str(), static_cast<int>(kept.size()));
      for (PreemptCandidate* cand : kept) {
        cand->enabled = true;
        cand->increaseVirtualResources();
        toPreempt.push_back(cand);
      }
      std::stable_sort(toPreempt.begin(), toPreempt.end(), [&space](PreemptCandidate* a, PreemptCandidate* b) {
        auto at = [&space](PreemptCandidate* p) {
          return std::find(space.candidates.begin(), space.candidates.end(), p) - space.candidates.begin();
        };
        return at(a) < at(b);
      });
    }
  }
  return toPreempt;
}

// ---- the collection -------------------------------------------------------------------------

void JobStartPreemptCollection::preemptStep(cmStep* victim, cmStep* forStep, int ruleMethod, int method) {
  preemptStep(victim, forStep != nullptr ? forStep->id() : string(), ruleMethod, method);
}

void JobStartPreemptCollection::preemptStep(cmStep* victim, const string& preemptor, int ruleMethod, int method) {
  const int state = victim->state();
  if (state == STATE_STARTING || state == STATE_RESUME_PENDING) {
    // Its start or resume is on its way: it is preempted once that is reported.
    if (findToBePreemptedStep(victim)) {
      dprintfx(D_ALWAYS, "BF PR: ERROR tried adding duplicate step %s to to-be-preempted list\n", victim->id().c_str());
      return;
    }
    victim->get_ref("JobStartPreemptCollection");
    to_be_preempted_.push_back({victim, preemptor, ruleMethod, method});
    if (PreemptPendingCMStepContainer* p = deps_.findPending(victim)) p->toBePreempted = true;
    dprintfx(D_NEGOTIATE, "BF PR: add step %s to the to-be-preempted list\n", victim->id().c_str());
    return;
  }
  if (state != STATE_RUNNING && state != STATE_PENDING) {
    // An ending step gives its machines up by itself; a step that is not running has none.
    dprintfx(D_NEGOTIATE, "BF PR: step %s state %s != R/P/MP/ST so cannot preempt.\n", victim->id().c_str(),
             step_state::name(state));
    return;
  }
  orderPreemption(victim, preemptor, ruleMethod, method);
}

void JobStartPreemptCollection::orderPreemption(cmStep* victim, const string& preemptor, int ruleMethod, int method) {
  victim->preemptingStepId = preemptor;
  const char* const requester = "Qorvane";
  int m = method == BF_SUSPEND ? PREEMPT_SUSPEND : ruleMethod;
  if (m == PREEMPT_SUSPEND && method != BF_SUSPEND) m = PREEMPT_VACATE;
  switch (m) {
    case PREEMPT_SUSPEND: victim->preempt_nohold(); break;
    case PREEMPT_VACATE: victim->terminate(requester, 1); break;
    case PREEMPT_REMOVE: victim->terminate(requester, 0); break;
    case PREEMPT_SYSTEM_HOLD: victim->terminate(requester, 3); break;
    case PREEMPT_USER_HOLD: victim->terminate(requester, 2); break;
    default: break;
  }
  dprintfx(D_NEGOTIATE, "BF PR: step preempted %s with state = %s\n", victim->id().c_str(),
           step_state::name(victim->state()));
}

bool JobStartPreemptCollection::findToBePreemptedStep(const cmStep* step) const {
  for (const ToBePreempted& t : to_be_preempted_)
    if (t.step == step) return true;
  return false;
}

void JobStartPreemptCollection::removeToBePreemptedStep(const cmStep* step) {
  const size_t old = to_be_preempted_.size();
  for (size_t i = 0; i < to_be_preempted_.size(); i++)
    if (to_be_preempted_[i].step == step) {
      to_be_preempted_[i].step->rel_ref("JobStartPreemptCollection");
      to_be_preempted_.erase(to_be_preempted_.begin() + static_cast<long>(i));
      break;
    }
  if (PreemptPendingCMStepContainer* p = deps_.findPending(step)) p->toBePreempted = false;
  if (old == 0) return;
  dprintfx(D_NEGOTIATE,
           "BF PR: removeToBePreemptedStep(%s) %sfound on toBePreempted list; list size - old=%d, new=%d\n",
           step->id().c_str(), old == to_be_preempted_.size() ? "not " : "", static_cast<int>(old),
           static_cast<int>(to_be_preempted_.size()));
}

void JobStartPreemptCollection::startSuccessEventHandler(cmStep* step) {
  if (to_be_preempted_.empty()) return;
  dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler(%s) # of to-be-preempted steps=%d\n", step->id().c_str(),
           static_cast<int>(to_be_preempted_.size()));
  for (size_t i = 0; i < to_be_preempted_.size(); i++) {
    if (to_be_preempted_[i].step != step) continue;
    const ToBePreempted t = to_be_preempted_[i];
    to_be_preempted_.erase(to_be_preempted_.begin() + static_cast<long>(i));
    if (PreemptPendingCMStepContainer* p = deps_.findPending(step)) p->toBePreempted = false;
    dprintfx(D_NEGOTIATE, "BF PR: startSuccessEventHandler() will preempt %s\n", step->id().c_str());
    orderPreemption(step, t.preemptor, t.ruleMethod, t.method);
    step->rel_ref("JobStartPreemptCollection");
    return;
  }
}

namespace {
// Whether s holds machines and owners' counts now (it was placed and gave nothing back).
bool holdsNow(const cmStep* s) { return s->run_mach_count > 0 && s->preemptMarks().resources_released == 0; }

bool runsOn(const cmStep* s, const cmMachine* m) {
  for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
    if (s->run_mach[i] == m) return true;
  return false;
}

// What is left to book of one unit once the holders counted have theirs.
int leftOf(int need, int held) { return need > held ? need - held : 0; }

// Adds n to a count, or takes it off again (never below 0).
void addTo(UseCount& count, int n) { count = count + n < 0 ? 0 : count + n; }
// The last space, for a real change that holds in every space (as addTo's does).
int allSpaces() {
  const ResourceAmountTime& rt = ResourceAmountTime::get();
  return std::max(rt.numberVirtualSpaces - 1, rt.lastInterferingVirtualSpace);
}
// A parked Gridframe step's partition taken (given back) on the backfill scheduler's scheduling
// machine, which stays set between cycles (a step report may give a booking back then), from
// space 0 through every space whatever space a search is in, so that the give-back matches the
// take. False, with nothing booked, without Gridframe.
bool bookParked(cmGfPartition* p, bool take) {
  JobStartPreemptCollection* coll = JobStartPreemptCollection::me;
  Hard* h = coll != nullptr ? coll->scheduler : nullptr;
  if (h == nullptr || !h->gridframe().enabled || h->gridframe().machine == nullptr) return false;
  VirtualSpaceScope everySpace(0, allSpaces());
  return PreemptResourcesTracker::bookParkedPartition(p, take, h->gridframe().machine, h->gridframe().machineLock);
}
}  // namespace

void JobStartPreemptCollection::claimHoldings(Entry& e, cmMachine* m, const QvResourceList& floating, Share& share) {
  cmStep* s = e.step;
  // A step holding the machine already (it runs there) needs nothing more of it.
  if (holdsNow(s) && runsOn(s, m)) return;
  const int tasks = s->tasksOn(m);
  // The CPUs of its task instances that those of the steps it waits for do not give back. A
  // suspended step gave its CPUs back already: they are free, and the parked step takes them.
  int heldCpus = 0;
  bool heldWindows = false;
  for (const cmStep* r : e.waitsFor) {
    heldCpus += cpus_booked_on(r, m);
    // The shared IP use a step without adapter requirements holds hands over nothing.
    heldWindows = heldWindows || (r->adapterReqs.count() > 0 && adapter_windows_on(r, m) > 0);
  }
  if (cpus_booked_on(s, m) == 0 && books_cpus(s, m)) {
    share.cpusTakenOver = std::min(tasks, heldCpus);
    if (tasks > heldCpus) share.cpus = book_cpus(s, m, nullptr, tasks - heldCpus);
  }
  // Its adapter windows, unless a step it waits for holds windows there (they become its own).
  if (!heldWindows && adapter_windows_on(s, m) == 0) share.windows = book_adapter_windows(s, m, nullptr, tasks);
  // Its consumable resources there, less what the steps it waits for hold of each (up to
  // what is free: more cannot be kept for it).
  // The task whose requirements the node's instances ask (its first that is not a master).
  const Task* task = nullptr;
  if (s->nodes.count() > 0)
    for (const Task* t : s->nodes.at(0)->tasks) {
      if (task == nullptr) task = t;
      if (t->kind != Task::MASTER) {
        task = t;
        break;
      }
    }
  if (task == nullptr) return;
  for (const QvResourceReq* req : task->resourceReqs) {
    if (req == nullptr || req->amount <= 0 || floating.find(req->name) != nullptr) continue;
    QvResource* r = m->resources().find(req->name);
    if (r == nullptr || !r->configured() || r->stepUsage(s->id(), 0) > 0) continue;
    uint64_t want = 0;
    if (__builtin_mul_overflow(static_cast<uint64_t>(req->amount), static_cast<uint64_t>(tasks), &want)) continue;
    uint64_t held = 0;
    for (const cmStep* w : e.waitsFor) held += r->stepUsage(w->id(), 0);
    uint64_t take = want > held ? want - held : 0;
    take = std::min(take, r->availableNow(0));
    if (take == 0) continue;
    r->set_mpl_id(0);
    // Held in every space, as the booking's counts are (its entry gives it back in the spaces
    // the reckoning counts it as ended in).
    VirtualSpaceScope everySpace(ResourceAmountTime::get().currentVirtualSpace, allSpaces());
    r->consume(take, s->id());
    share.resources.emplace_back(r->name(), take);
  }
}

JobStartPreemptCollection::Entry* JobStartPreemptCollection::entryOf(const cmStep* step) {
  for (Entry& e : entries_)
    if (e.step == step) return &e;
  return nullptr;
}

const JobStartPreemptCollection::Entry* JobStartPreemptCollection::entryOf(const cmStep* step) const {
  for (const Entry& e : entries_)
    if (e.step == step) return &e;
  return nullptr;
}

void JobStartPreemptCollection::claim(Entry& e) {
  if (e.booking.held) return;
  cmStep* s = e.step;
  const string cls = s->className();
  const bool self = holdsNow(s);
  std::vector<const cmStep*> holders;
  for (const cmStep* r : e.waitsFor)
    if (holdsNow(r)) holders.push_back(r);
  Booking& b = e.booking;
  QvResourceList floating;
  floatingResources(floating);
  for (const string& name : e.machines) {
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m == nullptr) {
      if (found != nullptr) found->rel_ref("find_machine");
      continue;
    }
    // What the step needs there, less what it and the steps it waits for hold there already.
    int heldClass = 0, heldSteps = 0, heldTasks = 0;
    if (self && runsOn(s, m)) {
      heldClass += s->classInitiatorsOn(m);
      heldSteps++;
      heldTasks += s->tasksOn(m);
    }
    for (const cmStep* r : holders) {
      if (!runsOn(r, m)) continue;
      if (r->className() == cls) heldClass += r->classInitiatorsOn(m);
      heldSteps++;
      heldTasks += r->tasksOn(m);
    }
    m->lockMachine(QV_FUNC_NAME);
    RunClassRec* rc = m->runClass(cls);
    Share share{m,
                rc != nullptr ? leftOf(s->classInitiatorsOn(m), heldClass) : 0,
                leftOf(1, heldSteps),
                leftOf(s->tasksOn(m), heldTasks),
                0,
                0,
                0,
                {}};
    if (rc != nullptr) addTo(rc->used, share.classUse);
    addTo(m->steps_running, share.steps);
    addTo(m->tasks_running, share.tasks);
    // One that takes its machines alone holds each alone from now on (as a step placed there
    // does, unless a step already holds it so).
    share.exclusive = s->takesMachinesAlone() && int(m->exclusive_use) <= 0 ? 1 : 0;
    addTo(m->exclusive_use, share.exclusive);
    claimHoldings(e, m, floating, share);
    m->unlockMachine(QV_FUNC_NAME);
    dprintfx(D_NEGOTIATE,
             "BF PR: parked step %s books on %s: initiators %d, steps %d, tasks %d, cpus %d, windows %d, "
             "resources %d, exclusive %d\n",
             s->id().c_str(), name.c_str(), share.classUse, share.steps, share.tasks, share.cpus, share.windows,
             static_cast<int>(share.resources.size()), share.exclusive);
    b.shares.push_back(share);  // keeps find_machine's reference
  }
  auto owner = [&](auto rec, auto same) {
    if (rec == nullptr) return 0;
    int held = self ? 1 : 0;
    for (const cmStep* r : holders)
      if (same(r)) held++;
    return leftOf(1, held);
  };
  b.user = owner(s->user_rec, [s](const cmStep* r) { return r->user_rec == s->user_rec; });
  b.group = owner(s->group_rec, [s](const cmStep* r) { return r->group_rec == s->group_rec; });
  b.cls = owner(s->class_rec, [s](const cmStep* r) { return r->class_rec == s->class_rec; });
  b.userClass = owner(s->user_class_rec, [s](const cmStep* r) { return r->user_class_rec == s->user_class_rec; });
  b.schedd = owner(s->schedd_machine, [s](const cmStep* r) { return r->schedd_machine == s->schedd_machine; });
  if (b.user > 0) addTo(s->user_rec->steps_running, b.user);
  if (b.group > 0) addTo(s->group_rec->steps_running, b.group);
  if (b.cls > 0) addTo(s->class_rec->steps_running, b.cls);
  if (b.userClass > 0) addTo(s->user_class_rec->steps_running, b.userClass);
  if (b.schedd > 0) addTo(s->schedd_machine->scheduled_steps, b.schedd);
  // A Gridframe step's partition is booked by no one else while the step waits (the cycle's
  // rebuild books the partitions of started steps only), so another step could be placed on
  // its BPs: it is taken in every space after the machines ("gf_machine.lock" last).
  if (s->type == Step::GRIDFRAME && s->gfPartition() != nullptr) {
    if (bookParked(s->gfPartition(), true)) {
      b.partition = s->gfPartition();
      b.partition->get_ref("JobStartPreemptCollection::Booking");
    }
  }
  b.held = true;
}

void JobStartPreemptCollection::giveBack(Entry& e) {
  Booking& b = e.booking;
  if (!b.held) return;
  cmStep* s = e.step;
  const string cls = s->className();
  for (const Share& share : b.shares) {
    cmMachine* m = share.machine;
    m->lockMachine(QV_FUNC_NAME);
    if (RunClassRec* rc = m->runClass(cls)) addTo(rc->used, -share.classUse);
    addTo(m->steps_running, -share.steps);
    addTo(m->tasks_running, -share.tasks);
    addTo(m->exclusive_use, -share.exclusive);
    // An idle step holds nothing else on a machine: what it holds there is the booking.
    bool freed = false;
    if (share.cpus > 0) freed = release_cpus(s, m) > 0;
    if (share.windows > 0) freed = release_adapter_windows(s, m) > 0 || freed;
    {
      VirtualSpaceScope everySpace(ResourceAmountTime::get().currentVirtualSpace, allSpaces());
      for (const auto& [rname, amount] : share.resources)
        if (QvResource* r = m->resources().find(rname)) freed = r->removeStepUsage(s->id()) > 0 || freed;
    }
    // Steps refused there for what the booking held are judged afresh.
    if (freed) m->rescanRunClasses();
    m->unlockMachine(QV_FUNC_NAME);
    m->rel_ref("find_machine");
  }
  if (b.user > 0) addTo(s->user_rec->steps_running, -b.user);
  if (b.group > 0) addTo(s->group_rec->steps_running, -b.group);
  if (b.cls > 0) addTo(s->class_rec->steps_running, -b.cls);
  if (b.userClass > 0) addTo(s->user_class_rec->steps_running, -b.userClass);
  if (b.schedd > 0) addTo(s->schedd_machine->scheduled_steps, -b.schedd);
  if (b.partition != nullptr) {
    bookParked(b.partition, false);
    b.partition->rel_ref("JobStartPreemptCollection::Booking");
  }
  b = Booking();
}

void JobStartPreemptCollection::rebookGridframePartitions(cmGfMachine* machine, Semaphore* lock) {
  if (machine == nullptr) return;
  for (const auto& starting : deps_.starting()) {
    cmStep* s = starting->step;
    if (s == nullptr || s->type != Step::GRIDFRAME || s->gfPartition() == nullptr) continue;
    // A booking given back (a search counts the step preempted) takes its partition again
    // when it is claimed.
    Entry* e = entryOf(s);
    if (e != nullptr && !e->booking.held) continue;
    VirtualSpaceScope everySpace(0, allSpaces());
    const bool booked = PreemptResourcesTracker::bookParkedPartition(s->gfPartition(), true, machine, lock);
    if (e == nullptr) continue;
    // The rebuild wiped what the booking took: from now on it holds what was taken here.
    Booking& b = e->booking;
    if (b.partition != nullptr) b.partition->rel_ref("JobStartPreemptCollection::Booking");
    b.partition = booked ? s->gfPartition() : nullptr;
    if (b.partition != nullptr) b.partition->get_ref("JobStartPreemptCollection::Booking");
  }
}

void JobStartPreemptCollection::release(Entry& e) {
  e.step->gridframeMarks().starting = false;
  giveBack(e);
  forgetDependencies(e);
  for (cmStep* s : e.waitsFor) s->rel_ref("JobStartPreemptCollection");
  e.waitsFor.clear();
  e.step->rel_ref("JobStartPreemptCollection");
}

void JobStartPreemptCollection::forgetDependencies(Entry& e) {
  if (e.deps == nullptr) return;
  deps_.removeStarting(e.deps);
  e.deps = nullptr;
}

bool JobStartPreemptCollection::startable(const Entry& e, bool withHeld) const {
  if (!e.waitsFor.empty() || (e.deps != nullptr && !e.deps->isIndependent())) return false;
  if (Hard::gridframe_waits_for_partitions(e.step) && !e.step->interferingPartitionsAreFree()) return false;
  // Held back by its mark alone: it starts at a cycle's start.
  return withHeld || !e.heldByMark;
}

void JobStartPreemptCollection::releaseBooking(const cmStep* parked) {
  if (Entry* e = entryOf(parked)) giveBack(*e);
}

void JobStartPreemptCollection::claimBooking(const cmStep* parked) {
  if (Entry* e = entryOf(parked)) claim(*e);
}

bool JobStartPreemptCollection::bookedExtra(const cmStep* parked, BookedExtra& out) const {
  const Entry* e = entryOf(parked);
  if (e == nullptr || !e->booking.held) return false;
  for (const Share& share : e->booking.shares)
    out.machines.emplace_back(share.machine, e->step->tasksOn(share.machine));
  // Only those still holding their machines: the booking left out what they hold.
  for (cmStep* r : e->waitsFor) {
    if (!holdsNow(r)) continue;
    const PreemptPendingCMStepContainer* p = deps_.findPending(r);
    out.waitsFor.emplace_back(r, p != nullptr ? p->getPreemptMethod() : BF_TERMINATE);
  }
  out.method = e->deps != nullptr ? e->deps->method : (e->step->state() == STATE_PREEMPTED ? BF_SUSPEND : BF_TERMINATE);
  return true;
}

void JobStartPreemptCollection::virtualBooking(const cmStep* parked, bool release, bool withCpus) {
  Entry* e = entryOf(parked);
  if (e == nullptr || !e->booking.held) return;
  BookedExtra booked;
  if (withCpus && bookedExtra(parked, booked) && !booked.machines.empty()) {
    PreemptResourcesTracker::MachineTasks placement;
    PreemptResourcesTracker::Dependencies deps;
    PreemptResourcesTracker::fromBooking(booked, placement, deps);
    if (release)
      PreemptResourcesTracker::increaseVirtualResourcesWithLockingByExtra(e->step, placement, booked.method, deps,
                                                                          nullptr);
    else
      PreemptResourcesTracker::decreaseVirtualResourcesWithLockingByExtra(e->step, placement, booked.method, deps,
                                                                          nullptr);
    return;
  }
  auto apply = [release](UseCount& n, int q) {
    if (q <= 0) return;
    if (release)
      n.releaseVirtual(q);
    else
      n.claimVirtual(q);
  };
  const cmStep* s = e->step;
  const string cls = s->className();
  for (const Share& share : e->booking.shares) {
    cmMachine* m = share.machine;
    m->lockMachine(QV_FUNC_NAME);
    if (RunClassRec* rc = m->runClass(cls)) apply(rc->used, share.classUse);
    apply(m->steps_running, share.steps);
    apply(m->tasks_running, share.tasks);
    apply(m->exclusive_use, share.exclusive);
    for (const auto& [name, amount] : share.resources)
      if (QvResource* r = m->resources().find(name)) {
        ResourceUsed& u = r->usedAt(0);
        if (release)
          u.releaseVirtual(amount);
        else
          u.claimVirtual(amount);
      }
    // The windows it booked there, booking by booking.
    if (share.windows > 0)
      for (const cmStep::WindowBooking& w : s->windows) {
        if (w.machine != m || w.adapter == nullptr || w.usage == nullptr) continue;
        if (release)
          w.adapter->releaseUsageVirtual(*w.usage);
        else
          w.adapter->claimUsageVirtual(*w.usage);
      }
    m->unlockMachine(QV_FUNC_NAME);
  }
  const Booking& b = e->booking;
  if (s->user_rec != nullptr) apply(s->user_rec->steps_running, b.user);
  if (s->group_rec != nullptr) apply(s->group_rec->steps_running, b.group);
  if (s->class_rec != nullptr) apply(s->class_rec->steps_running, b.cls);
  if (s->user_class_rec != nullptr) apply(s->user_class_rec->steps_running, b.userClass);
  if (s->schedd_machine != nullptr) apply(s->schedd_machine->scheduled_steps, b.schedd);
}

JobStartPreemptCollection::Booked JobStartPreemptCollection::bookedOn(const cmStep* parked, const cmMachine* m) const {
  Booked out;
  if (const Entry* e = entryOf(parked))
    for (const Share& share : e->booking.shares)
      if (share.machine == m) {
        out.classUse += share.classUse;
        out.steps += share.steps;
        out.tasks += share.tasks;
        out.cpus += share.cpus;
        out.windows += share.windows;
        out.exclusive += share.exclusive;
        for (const auto& res : share.resources) out.resources += res.second;
      }
  return out;
}

std::map<const cmStep*, int> JobStartPreemptCollection::cpusTakenOverOn(const cmStep* parked,
                                                                        const cmMachine* m) const {
  std::map<const cmStep*, int> out;
  const Entry* e = entryOf(parked);
  if (e == nullptr || !e->booking.held) return out;
  for (const Share& share : e->booking.shares) {
    if (share.machine != m) continue;
    // The instances are the waited-for steps' in the order they are waited for.
    int left = share.cpusTakenOver;
    for (const cmStep* r : e->waitsFor) {
      const int take = std::min(left, cpus_booked_on(r, m));
      if (take > 0) out[r] += take;
      left -= take;
    }
  }
  return out;
}

int JobStartPreemptCollection::placementSize(const cmStep* parked) const {
  const Entry* e = entryOf(parked);
  return e != nullptr ? static_cast<int>(e->machines.size()) : 0;
}

std::vector<cmStep*> JobStartPreemptCollection::waitedForHolding(const cmStep* parked) const {
  std::vector<cmStep*> out;
  if (const Entry* e = entryOf(parked))
    for (cmStep* r : e->waitsFor)
      if (holdsNow(r)) out.push_back(r);
  return out;
}

void JobStartPreemptCollection::preemptStartingCMStep(cmStep* parked) {
  dprintfx(D_NEGOTIATE, "BF PR: PREEMPT_STARTING_CMSTEP(%s)\n", parked->id().c_str());
  const int state = parked->state();
  switch (state) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_RESUME_PENDING:
      // Registered as being preempted, so that no search counts it as a candidate again.
      deps_.getPreemptPendingCMStepContainer(parked);
      preemptStep(parked, nullptr, PREEMPT_SUSPEND, BF_SUSPEND);
      break;
    case STATE_IDLE:
    case STATE_PREEMPTED: break;
    default:
      dprintfx(D_NEGOTIATE, "BF PR: Cannot preempt starting step %s (s) in %s != R/P/ST/I/E\n", parked->id().c_str(),
               step_state::name(state));
      break;
  }
  for (size_t i = 0; i < entries_.size(); i++)
    if (entries_[i].step == parked) {
      Entry e = entries_[i];
      entries_.erase(entries_.begin() + static_cast<long>(i));
      release(e);
      break;
    }
  publishWaitLists();
}

void JobStartPreemptCollection::addStartingCMStep(cmStep* step, const std::vector<PreemptCandidate*>& toPreempt,
                                                  const std::vector<cmMachine*>& machines,
                                                  const std::vector<cmStep*>& indirect) {
  dprintfx(D_NEGOTIATE, "BF PR: addStartingCMStep(%s)\n", step->id().c_str());
  step->get_ref("JobStartPreemptCollection");
  Entry e{step, qv_time(), {}, {}, {}};
  for (const cmMachine* m : machines)
    if (m != nullptr) e.machines.push_back(m->name());
  e.deps = deps_.addStarting(step, e.made);
  for (PreemptCandidate* cand : toPreempt) {
    cand->step->get_ref("JobStartPreemptCollection");
    e.waitsFor.push_back(cand->step);
    // The latest starting step that needs it becomes its direct preemptor; an earlier one
    // keeps it in its own list.
    PreemptPendingCMStepContainer* p = deps_.getPreemptPendingCMStepContainer(cand->step);
    deps_.addDirect(e.deps, p);
    p->preemptMethod = cand->ruleMethod;
  }
  for (cmStep* s : indirect)
    if (s != nullptr && s != step) deps_.addIndirect(e.deps, deps_.getPreemptPendingCMStepContainer(s));
  for (PreemptCandidate* cand : toPreempt) preemptStep(cand->step, step, cand->ruleMethod, cand->method);
  // A step already gone (an ending one) is no longer waited for.
  std::vector<cmStep*> still;
  for (cmStep* s : e.waitsFor) {
    const int st = s->state();
    if (st == STATE_PREEMPTED || st == STATE_IDLE || st == STATE_COMPLETED || st == STATE_REMOVED ||
        st == STATE_VACATED || st == STATE_REJECTED || st == STATE_HOLD) {
      if (PreemptPendingCMStepContainer* p = deps_.findPending(s)) p->preempted = true;
      s->rel_ref("JobStartPreemptCollection");
    } else {
      still.push_back(s);
    }
  }
  e.waitsFor.swap(still);
  deps_.removePreemptSuccessDirectDependencies(e.deps);
  // A marked step (a preempted step that a step behind it in the preempted queue may preempt
  // again) is held back even with nothing to wait for: parked, it books its placement, the
  // steps behind it may drop it instead of preempting it once more, and it starts at the next
  // cycle's start.
  const bool held = step->preemptMarks().dependency;
  // A Gridframe step whose partition overlaps partitions still booted waits for them too.
  const bool waitsForPartitions = Hard::gridframe_waits_for_partitions(step);
  if (!held && !waitsForPartitions && e.waitsFor.empty() && e.deps->isIndependentIndirectly()) {
    startEntry(e);
    return;
  }
  if (step->type == Step::GRIDFRAME) step->gridframeMarks().starting = true;
  if (waitsForPartitions && scheduler != nullptr) scheduler->free_gridframe_interfering_partitions(step);
  e.heldByMark = held && toPreempt.empty() && indirect.empty();
  if (e.heldByMark)
    dprintfx(D_NEGOTIATE, "BF PR: step %s is held back by its preempt dependency\n", step->id().c_str());
  else
    dprintfx(D_NEGOTIATE, "BF PR: step %s waits for %d preemption(s)\n", step->id().c_str(),
             static_cast<int>(e.waitsFor.size() + e.deps->indirect.size()));
  entries_.push_back(e);
  claim(entries_.back());
  if (Hard* h = backfillScheduler())
    for (cmStep* s : entries_.back().waitsFor) h->handOverAtTopDogStart(s);
  publishWaitLists();
}

std::vector<cmStep*> JobStartPreemptCollection::startingSteps() const {
  std::vector<cmStep*> out;
  for (const Entry& e : entries_) out.push_back(e.step);
  return out;
}

std::vector<const cmStep*> JobStartPreemptCollection::startingOn(const cmMachine* m) const {
  std::vector<const cmStep*> out;
  const string name = m->name();
  for (const Entry& e : entries_)
    if (std::find(e.machines.begin(), e.machines.end(), name) != e.machines.end()) out.push_back(e.step);
  return out;
}

bool JobStartPreemptCollection::isStarting(const cmStep* step) const {
  for (const Entry& e : entries_)
    if (e.step == step) return true;
  return false;
}

bool JobStartPreemptCollection::findPreemptPendingStep(const cmStep* step) const {
  const PreemptPendingCMStepContainer* p = deps_.findPending(step);
  if (p == nullptr) return false;
  // An entry left behind by a parked step that went is only waiting for its report.
  for (const auto& sc : deps_.starting())
    if (std::find(sc->direct.begin(), sc->direct.end(), p) != sc->direct.end() ||
        std::find(sc->indirect.begin(), sc->indirect.end(), p) != sc->indirect.end())
      return true;
  return false;
}

std::vector<string> JobStartPreemptCollection::buildPreemptWaitList(const cmStep* step) const {
  std::vector<string> out;
  for (const Entry& e : entries_)
    if (e.step == step)
      for (const cmStep* s : e.waitsFor) out.push_back(s->id());
  return out;
}

namespace {
// The parked steps' wait lists as the collection last published them. A key is a parked
// step, which the collection keeps referenced while it is listed.
Mutex g_wait_lists_mu;
std::map<const cmStep*, std::vector<string>> g_wait_lists GUARDED_BY(g_wait_lists_mu);
}  // namespace

void JobStartPreemptCollection::publishWaitLists() const {
  std::map<const cmStep*, std::vector<string>> lists;
  for (const Entry& e : entries_) lists[e.step] = buildPreemptWaitList(e.step);
  MutexLock g(g_wait_lists_mu);
  g_wait_lists.swap(lists);
}

std::vector<string> JobStartPreemptCollection::publishedWaitList(const cmStep* step) {
  MutexLock g(g_wait_lists_mu);
  auto it = g_wait_lists.find(step);
  return it == g_wait_lists.end() ? std::vector<string>() : it->second;
}

void JobStartPreemptCollection::startEntry(Entry& e) {
  cmStep* step = e.step;
  giveBack(e);
  forgetDependencies(e);
  for (cmStep* s : e.waitsFor) s->rel_ref("JobStartPreemptCollection");
  e.waitsFor.clear();
  dispatchStartCMStepTransaction(step);
  step->gridframeMarks().starting = false;
  step->rel_ref("JobStartPreemptCollection");
}

void JobStartPreemptCollection::dispatchStartCMStepTransaction(cmStep* step) {
  const string sid = step->id();
  const int state = step->state();
  if ((state != STATE_IDLE && state != STATE_PREEMPTED) || scheduler == nullptr) {
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s is %s, not started\n", sid.c_str(), step_state::name(state));
    return;
  }
  // Held back once: a later cycle marks it again while it still waits in the preempted queue.
  step->preemptMarks().dependency = false;
  // A step suspended in place continues on its own machines; any other is placed and started.
  const bool resume = state == STATE_PREEMPTED;
  dprintfx(D_NEGOTIATE, "BF PR: dispatching %s order for %s\n", resume ? "resume" : "start", sid.c_str());
  if (resume && !scheduler->verify_assigned_resources(step)) {
    // It keeps its machines: a later cycle resumes it once they are back.
    dprintfx(D_ALWAYS, "BF PR: WARNING in %s - some resources of step %s are not available\n", QV_FUNC, sid.c_str());
    return;
  }
  VirtualSpaceScope now(0, 0);
  Hard::Placement placement;
  if (!scheduler->schedule_step(step, 0, placement)) {
    dprintfx(D_ALWAYS, "BF PR: step %s does not fit after its preemptions; it waits for a later cycle\n", sid.c_str());
  } else if (resume) {
    dprintfx(D_NEGOTIATE, "BF PR: resuming step %s, its preemptions are done\n", sid.c_str());
    step->resume();
    if (cm* c = cm::thecm) c->cycle_wanted.store(1);
  } else {
    dprintfx(D_NEGOTIATE, "BF PR: starting step %s, its preemptions are done\n", sid.c_str());
    scheduler->start_placed(step, placement);
  }
}

void JobStartPreemptCollection::dependencyGone(cmStep* step, bool ended) {
  bool any = false;
  if (PreemptPendingCMStepContainer* p = deps_.findPending(step)) {
    dprintfx(D_NEGOTIATE, "BF PR:   located step %s state %s in preempt pending list\n", step->id().c_str(),
             step->stateName());
    // Without a direct preemptor it goes now; with one it stays, preempted, until that starting
    // entry drops it (an ended step at once, a preempted one at the next cycle's start).
    StartingCMStepContainer* direct = p->directPreemptor;
    deps_.reportPreempted(p);  // p may be gone now
    if (ended && direct != nullptr) deps_.removePreemptSuccessDirectDependencies(direct);
    any = true;
  }
  for (Entry& e : entries_) {
    auto it = std::find(e.waitsFor.begin(), e.waitsFor.end(), step);
    if (it == e.waitsFor.end()) continue;
    // What it held is no longer counted for the parked step: the booking is made afresh.
    giveBack(e);
    (*it)->rel_ref("JobStartPreemptCollection");
    e.waitsFor.erase(it);
    any = true;
  }
  // A parked step that was itself preempted or ended leaves the collection.
  for (size_t i = 0; i < entries_.size();) {
    if (entries_[i].step == step) {
      Entry e = entries_[i];
      entries_.erase(entries_.begin() + static_cast<long>(i));
      release(e);
    } else {
      i++;
    }
  }
  publishWaitLists();
  // The parked steps it freed start first; the others book again after them.
  if (any) startStartableCMSteps(false);
}

void JobStartPreemptCollection::preemptSuccessEventHandler(cmStep* step) {
  dprintfx(D_NEGOTIATE, "BF PR: preemptSuccessEventHandler(%s)\n", step->id().c_str());
  removeToBePreemptedStep(step);
  dependencyGone(step, false);
}

void JobStartPreemptCollection::terminateSuccessEventHandler(cmStep* step) {
  dprintfx(D_NEGOTIATE, "BF PR: terminateSuccessEventHandler(%s)\n", step->id().c_str());
  if (scheduler != nullptr) scheduler->destroy_gridframe_partition_at_end(step);
  removeToBePreemptedStep(step);
  dependencyGone(step, true);
}

void JobStartPreemptCollection::removePreemptSuccessCMSteps() {
  dprintfx(D_NEGOTIATE, "BF PR: REMOVE_PREEMPT_SUCCESS_CMSTEPS\n");
  for (Entry& e : entries_)
    if (e.deps != nullptr) deps_.removePreemptSuccessDirectDependencies(e.deps);
  startStartableCMSteps();
}

void JobStartPreemptCollection::startStartableCMSteps(bool withHeld) {
  // Every booking is given back first: what the steps a parked step waits for hold may have
  // changed, and the steps that start now are placed on what is free without them.
  for (Entry& e : entries_) giveBack(e);
  // A parked step held, removed or otherwise gone from the idle queue waits no more.
  for (size_t i = 0; i < entries_.size();) {
    const int state = entries_[i].step->state();
    if (state == STATE_IDLE || state == STATE_PREEMPTED) {
      i++;
      continue;
    }
    dprintfx(D_NEGOTIATE, "BF PR: parked step %s is %s and waits no more\n", entries_[i].step->id().c_str(),
             step_state::name(state));
    Entry e = entries_[i];
    entries_.erase(entries_.begin() + static_cast<long>(i));
    release(e);
  }
  std::vector<Entry> ready;
  for (size_t i = 0; i < entries_.size();) {
    if (startable(entries_[i], withHeld)) {
      dprintfx(D_NEGOTIATE, "BF PR:   starting startable step %s\n", entries_[i].step->id().c_str());
      ready.push_back(entries_[i]);
      entries_.erase(entries_.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
  publishWaitLists();
  for (Entry& e : ready) {
    if (e.step == nullptr) continue;
    Step::writeLock(e.step, QV_FUNC_NAME);
    cmStep* s = e.step;
    e.step->get_ref(QV_FUNC_NAME);
    startEntry(e);
    Step::unlock(s, QV_FUNC_NAME);
    s->rel_ref(QV_FUNC_NAME);
  }
  for (Entry& e : entries_) claim(e);
}

void JobStartPreemptCollection::removeStuckStartingCMSteps() {
  dprintfx(D_FULLDEBUG, "BF PR: removeStuckStartingCMSteps()\n");
  const time_t now = qv_time();
  const int limit = startingStepWaitLimit();
  for (size_t i = 0; i < entries_.size();) {
    Entry& e = entries_[i];
    if (e.made + limit < now) {
      dprintfx(D_NEGOTIATE, "BF PR:   removing stuck starting step %s (created=%d, now=%d, diff=%d, max=%d)\n",
               e.step->id().c_str(), static_cast<int>(e.made), static_cast<int>(now), static_cast<int>(now - e.made),
               limit);
      release(e);
      entries_.erase(entries_.begin() + static_cast<long>(i));
    } else {
      i++;
    }
  }
  publishWaitLists();
}

void JobStartPreemptCollection::print() const {
  dprintfx(D_ALWAYS, "BF PR: StartingSet: \n");
  const bool detail = dprintf_flag_is_set(D_NEGOTIATE) || dprintf_flag_is_set(D_FULLDEBUG);
  // Each step being preempted once: first those the parked steps wait for directly, in the
  // order they are first listed, then the rest of the set.
  std::vector<const PreemptPendingCMStepContainer*> pending;
  auto note = [&pending](const PreemptPendingCMStepContainer* p) {
    if (std::find(pending.begin(), pending.end(), p) == pending.end()) pending.push_back(p);
  };
  for (const Entry& e : entries_) {
    if (detail) {
      dprintfx(D_ALWAYS, "BF PR: starting step %s in %s\n", e.step->id().c_str(), e.step->stateName());
      dprintfx(D_ALWAYS, "BF PR:   direct dep list:\n");
      if (e.deps != nullptr)
        for (const PreemptPendingCMStepContainer* p : e.deps->direct)
          dprintfx(D_ALWAYS, "BF PR:     - %s\n", p->step->id().c_str());
      dprintfx(D_ALWAYS, "BF PR:   indirect dep list:\n");
      if (e.deps != nullptr)
        for (const PreemptPendingCMStepContainer* p : e.deps->indirect)
          dprintfx(D_ALWAYS, "BF PR:     - %s\n", p->step->id().c_str());
    }
    if (e.deps != nullptr)
      for (const PreemptPendingCMStepContainer* p : e.deps->direct) note(p);
  }
  for (const auto& [step, p] : deps_.pending()) note(p.get());
  dprintfx(D_ALWAYS, "BF PR: PreemptPendingSet: \n");
  for (const PreemptPendingCMStepContainer* p : pending) {
    const StartingCMStepContainer* direct = p->directPreemptor;
    dprintfx(D_ALWAYS, "BF PR:     %s in state %s\n", p->step->id().c_str(), p->step->stateName());
    dprintfx(D_ALWAYS, "BF PR:        Direct preemptor step:   %s\n",
             direct != nullptr ? direct->step->id().c_str() : "(none)");
    dprintfx(D_ALWAYS, "BF PR:        Indirect preemptor list:\n");
    for (const StartingCMStepContainer* sc : p->indirectPreemptors)
      dprintfx(D_ALWAYS, "BF PR:         - indirect preemptor step = %s\n", sc->step->id().c_str());
  }
}

void JobStartPreemptCollection::clear() {
  for (Entry& e : entries_) release(e);
  entries_.clear();
  for (ToBePreempted& t : to_be_preempted_) t.step->rel_ref("JobStartPreemptCollection");
  to_be_preempted_.clear();
  deps_.clear();
  publishWaitLists();
}

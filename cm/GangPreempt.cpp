// The gang scheduler's preemption: the search for room that preemptable steps free, the
// preemption of the steps chosen, the resumption of preempted steps on their own machines,
// the threads whose start and resume orders wait for the preemptions, and the cut of a
// cycle's pass while preemptions are pending. See cm/GangPreempt.h.
#include "cm/GangPreempt.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "cm/CmJobStart.h"
#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "cm/CmStepOrders.h"
#include "cm/GangPlace.h"
#include "cm/GangSet.h"
#include "cm/MachinePaths.h"
#include "cm/Scheduler.h"
#include "cm/cm.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;    // the scheduler's traces
constexpr uint64_t kDetail = D_NEGOTIATE;  // placement detail and outcomes

std::mutex sinkLock;
GangOrderSink orderSink;

// The order threads still running, and whether they are told to let go (the negotiator is
// ending). Never destroyed: a thread that outlived the wait of stopOrderThreads must not find
// it gone on the way out of the process.
struct OrderThreads {
  std::mutex lock;
  std::condition_variable changed;
  int running = 0;
  int waiting = 0;  // of them, in a poll's wait
  int polls = 0;    // the polls' waits ended, since the process began
  bool stopping = false;
};

OrderThreads& orderThreads() {
  static OrderThreads* const threads = new OrderThreads();
  return *threads;
}

// Counts an order thread in; false while the negotiator is ending (no thread may start).
bool orderThreadEnters() {
  OrderThreads& t = orderThreads();
  std::lock_guard<std::mutex> hold(t.lock);
  if (t.stopping) return false;
  t.running++;
  return true;
}

// Counts an order thread out: its last touch of the negotiator's records is behind it.
void orderThreadLeaves() {
  OrderThreads& t = orderThreads();
  std::lock_guard<std::mutex> hold(t.lock);
  t.running--;
  t.changed.notify_all();
}

// One poll's wait of an order thread, ended early when the threads are told to let go.
// false when told so.
bool orderThreadWaits(int64_t ms) {
  OrderThreads& t = orderThreads();
  std::unique_lock<std::mutex> hold(t.lock);
  Clock& clock = Clock::get();
  t.waiting++;
  clock.waitUntil(hold, t.changed, clock.monotonicMs() + ms, [&t] { return t.stopping; });
  t.waiting--;
  t.polls++;
  return !t.stopping;
}

// Queues an order of an order thread: to the test sink while one is set, else to the schedd.
void queueOrder(Machine* schedd, OutboundTransAction* order, bool resume) {
  {
    std::lock_guard<std::mutex> hold(sinkLock);
    if (orderSink) {
      // The sink is handed a reference of its own, as a queue would take one.
      order->get_ref(QV_FUNC_NAME);
      orderSink(schedd, order);
      return;
    }
  }
  if (resume)
    queueResumeOrder(schedd, static_cast<ResumeJobOutboundTransaction*>(order));
  else
    queueSchedd(schedd, order);
}

// Lets go of an order that was never queued (an order is made with no reference).
void dropOrder(OutboundTransAction* order) {
  order->get_ref(QV_FUNC_NAME);
  order->rel_ref(QV_FUNC_NAME);
}

bool exclusive(const cmStep* s) {
  return s != nullptr && (s->nodeUsage == Step::NOT_SHARED || s->nodeUsage == Step::SLICE_NOT_SHARED);
}

int instanceTasks(const Node* n) { return n->initiatorCount > 0 ? n->initiatorCount : 1; }

bool listed(const std::vector<cmStep*>& list, const cmStep* s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The placement of one slice: per node the machines and their CPU columns.
struct SlicePlacement {
  std::vector<std::vector<cmMachine*>> machines;
  std::vector<std::vector<int>> cpus;
  // For a step placed by its total tasks: each machine's share (beside machines).
  std::vector<std::vector<int>> tasks;
};

// Whether a step with a blocking setting fits at slice on the machines of its eligibility
// bitmap (server path order) when the cells of the victims count as free: all its tasks on
// its first node requirement, in passes of one block per machine (the remainder block first
// where it fits what is left over the machine's blocks) or, for unlimited blocking, as many as
// each machine has room for in one pass.
bool blocksFitAt(cmStep* step, const GangAccumulator* acc, const std::vector<cmMachine*>& machines, int slice,
                 const std::vector<cmStep*>& victims, SlicePlacement* out) {
  static const char* const me = "Gang::schedule_preempt_gang_slot_blocking";
  const int nodes = step->nodes.count();
  out->machines.assign(static_cast<size_t>(nodes), {});
  out->cpus.assign(static_cast<size_t>(nodes), {});
  out->tasks.assign(static_cast<size_t>(nodes), {});
  if (nodes == 0 || acc->node.empty()) return false;
  const BitVector& eligible = acc->node[0].eligible;
  const string cls = step->className();
  struct Candidate {
    cmMachine* m;
    std::vector<int> usable;
    int room;
    int given;
  };
  std::vector<Candidate> cands;
  for (cmMachine* m : machines) {
    const int index = m->machine_index;
    if (index < 0 || index >= eligible.length() || !eligible.test(index)) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    Candidate k{m, {}, 0, 0};
    int occupied = 0;
    bool alone = false;
    for (int cpu = 0; slice < m->max_mpl_cnt && cpu < std::max(0, m->max_smp_tasks); cpu++) {
      cmStep* occupant = m->queryGangMatrixSlot(cpu, slice);
      if (occupant == nullptr || listed(victims, occupant)) {
        k.usable.push_back(cpu);
        continue;
      }
      occupied++;
      alone = alone || exclusive(occupant);
    }
    k.room = static_cast<int>(k.usable.size());
    if (const RunClassRec* rc = m->runClass(cls)) k.room = std::min(k.room, std::max(0, rc->max - rc->used));
    if (alone || (exclusive(step) && occupied > 0)) {
      dprintfx(kGang, "Machine %s cannot be used. job_cnt = %d smp_cnt = %d, alone = %d, initiatorCount = %d \n",
               m->name().c_str(), occupied, m->max_smp_tasks, alone ? 1 : 0, instanceTasks(step->nodes.at(0)));
      k.room = 0;
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
    if (k.room > 0) cands.push_back(std::move(k));
  }
  const bool unlimited = step->stepVars().blocking == StepVars::UNLIMITED;
  const int total = step->totalBlockTasks();
  int need = total;
  if (unlimited) {
    for (Candidate& k : cands) {
      const int t = std::min(k.room, need);
      k.given += t;
      need -= t;
    }
  } else {
    int block = std::max(1, step->stepVars().blockingFactor);
    const int remainder = total % block;
    bool pending = remainder > 0;
    bool progress = true;
    while (need > 0 && progress) {
      progress = false;
      for (Candidate& k : cands) {
        if (need <= 0) break;
        int free = k.room - k.given;
        if (free <= 0) {
          dprintfx(kGang, "%s: no free slots on machine %s.\n", me, k.m->name().c_str());
          continue;
        }
        block = std::min(block, need);
        if (pending && remainder <= free % block) {
          dprintfx(kGang,
                   "schedule_preempt_gang_slot_blocking : Assigning remainder block of %d tasks to machine %s, "
                   "index = %d, mpl = %d\n",
                   remainder, k.m->name().c_str(), k.m->machine_index, slice);
          k.given += remainder;
          need -= remainder;
          free -= remainder;
          pending = false;
          progress = true;
        }
        if (block <= free && block <= need) {
          k.given += block;
          need -= block;
          progress = true;
        }
      }
    }
  }
  if (need > 0) return false;
  for (Candidate& k : cands) {
    if (k.given <= 0) continue;
    out->machines[0].push_back(k.m);
    out->tasks[0].push_back(k.given);
    out->cpus[0].insert(out->cpus[0].end(), k.usable.begin(), k.usable.begin() + k.given);
  }
  return true;
}

// Whether the step fits at slice on the machines (server path order) when the cells of the
// victims count as free: every node requirement gets its maxInstances machines (one when
// restricted) among those of its eligibility bitmap, a machine serving one node. The placement
// goes to out.
bool fitsAt(cmStep* step, const GangAccumulator* acc, const std::vector<cmMachine*>& machines, int slice,
            const std::vector<cmStep*>& victims, SlicePlacement* out, bool restricted) {
  if (step->stepVars().blocking != StepVars::UNSPECIFIED && step->state() != STATE_PREEMPTED)
    return blocksFitAt(step, acc, machines, slice, victims, out);
  const int nodes = step->nodes.count();
  out->tasks.assign(static_cast<size_t>(nodes), {});
  const string cls = step->className();
  out->machines.assign(static_cast<size_t>(nodes), {});
  out->cpus.assign(static_cast<size_t>(nodes), {});
  std::set<const cmMachine*> used;
  for (int n = 0; n < nodes; n++) {
    Node* node = step->nodes.at(n);
    const BitVector& eligible = acc->node[static_cast<size_t>(n)].eligible;
    // A preempted step goes back to the machines its node held (its eligibility bitmap), with
    // the tasks it had on each.
    const bool again = step->state() == STATE_PREEMPTED;
    const int want = again ? eligible.ones() : restricted ? 1 : std::max(1, node->maxInstances);
    for (cmMachine* m : machines) {
      if (static_cast<int>(out->machines[n].size()) >= want) break;
      const int index = m->machine_index;
      if (used.count(m) != 0 || index < 0 || index >= eligible.length() || !eligible.test(index)) continue;
      const NodeMachineUsage* held = again ? node->machineUsage(m->name().c_str()) : nullptr;
      if (again && held == nullptr) continue;
      const int tasks = instanceTasks(node) * (held != nullptr ? std::max(1, held->count) : 1);
      gangLockMachine(m, QV_FUNC_NAME);
      bool fits = slice < m->max_mpl_cnt;
      std::vector<int> usable;
      int occupied = 0;
      bool alone = false;
      for (int cpu = 0; fits && cpu < std::max(0, m->max_smp_tasks); cpu++) {
        cmStep* occupant = m->queryGangMatrixSlot(cpu, slice);
        if (occupant == nullptr || listed(victims, occupant)) {
          usable.push_back(cpu);
          continue;
        }
        occupied++;
        alone = alone || exclusive(occupant);
      }
      // One initiator of the step's class per machine, as a placement books it.
      const RunClassRec* rc = m->runClass(cls);
      fits = fits && static_cast<int>(usable.size()) >= tasks && occupied + tasks <= m->max_smp_tasks && !alone &&
             !(exclusive(step) && occupied > 0) && (rc == nullptr || rc->used < rc->max);
      if (fits) {
        dprintfx(kGang, "Gang::schedule_preempt_gang_slot: ok at mpl=%d for machine %s\n", slice, m->name().c_str());
        out->machines[n].push_back(m);
        out->cpus[n].insert(out->cpus[n].end(), usable.begin(), usable.begin() + tasks);
        used.insert(m);
      }
      gangUnlockMachine(m, QV_FUNC_NAME);
    }
    if (static_cast<int>(out->machines[n].size()) < want) return false;
  }
  return true;
}

// Whether victim holds a cell at slice on one of the placement's machines.
bool givesRoom(const cmStep* victim, const SlicePlacement& p, int slice) {
  for (const std::vector<cmMachine*>& list : p.machines)
    for (cmMachine* m : list)
      for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++)
        if (m->queryGangMatrixSlot(cpu, slice) == victim) return true;
  return false;
}

}  // namespace

GangOrderLimits GangOrderLimits::configured() {
  GangOrderLimits l;
  if (const QvCluster* cluster = QvConfig::this_cluster) {
    l.pending = cluster->gang_preempt_pending_limit();
    l.wait = cluster->gang_order_wait_limit();
    l.poll = cluster->gang_order_poll();
  }
  l.poll = std::max(1, l.poll);
  return l;
}

bool gangVictimBefore(const GangVictim& a, const GangVictim& b) {
  if (a.type != b.type) return a.type == PREEMPT_ALL;
  if (a.bias != b.bias) return a.bias < b.bias;
  if (a.step->preempt_count != b.step->preempt_count) return a.step->preempt_count < b.step->preempt_count;
  if (a.step->preempt_time != b.step->preempt_time) return a.step->preempt_time < b.step->preempt_time;
  return a.step->step_seq < b.step->step_seq;
}

int gangVictimBias(int count, int request) { return count < request ? (request - count) * request : count - request; }

bool gangPreemptCutApplies(bool pending, time_t now, time_t lastInTime, int limit) {
  if (!pending) return false;
  return limit <= 0 || now - lastInTime < limit;
}

void TEST_gangOrderThreads(int* running, int* waiting, int* polls) {
  OrderThreads& t = orderThreads();
  std::lock_guard<std::mutex> hold(t.lock);
  *running = t.running;
  *waiting = t.waiting;
  if (polls != nullptr) *polls = t.polls;
}

void TEST_setGangOrderSink(GangOrderSink sink) {
  std::lock_guard<std::mutex> hold(sinkLock);
  orderSink = std::move(sink);
}

bool cm::pendingPreempt() {
  bool pending = false;
  auto look = [](cmStep* s, void* v, void*) {
    if (s->state() == STATE_PREEMPT_PENDING) *static_cast<bool*>(v) = true;
  };
  systempreemptedpath.scan(look, &pending, nullptr);
  if (!pending) {
    KeyIsRecord scope;  // keyed by step id
    userpreemptedpath.scan(look, &pending, nullptr);
  }
  return pending;
}

bool Gang::preemptCut(time_t now) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  const QvCluster* cluster = QvConfig::this_cluster;
  const int limit = cluster != nullptr ? cluster->gang_preempt_cut_limit() : 300;
  const bool pending = c->pendingPreempt();
  if (!pending) return false;
  if (!gangPreemptCutApplies(pending, now, c->gang_preempt_time(), limit)) {
    dprintfx(kGang,
             "%s: steps in pending preempt state, but no scheduling cycle has run to its end for %d seconds; this "
             "cycle is not cancelled\n",
             QV_FUNC_NAME, static_cast<int>(now - c->gang_preempt_time()));
    return false;
  }
  dprintfx(kGang, "%s: steps in pending preempt state cancelling this scheduling cycle \n", QV_FUNC_NAME);
  return true;
}

int Gang::schedule_by_preemption(cmStep* step, GangAccumulator* acc, bool restricted) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  const string sid = step->id();
  const PreemptClassRec* rule = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
  if (rule == nullptr || rule->names.empty() || static_cast<int>(acc->node.size()) < step->nodes.count()) return -2;

  // The preemptable steps holding cells of the server path's machines, once each, at the
  // slice they hold. Only running steps are given up: one still starting has no process yet
  // that a preemption could suspend.
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  std::vector<GangVictim> victims;
  std::set<cmStep*> seen;
  int slices = 0;
  for (cmMachine* m : machines) {
    gangLockMachine(m, QV_FUNC_NAME);
    slices = std::max(slices, m->max_mpl_cnt);
    for (int s = 0; s < m->max_mpl_cnt; s++)
      for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
        cmStep* occupant = m->queryGangMatrixSlot(cpu, s);
        int type = 0;
        if (occupant == nullptr || occupant == step || seen.count(occupant) != 0) continue;
        seen.insert(occupant);
        if (occupant->mpl_id != s || occupant->state() != STATE_RUNNING || !step->getPreemptRuleForStep(occupant, type))
          continue;
        occupant->get_ref(QV_FUNC_NAME);
        victims.push_back({occupant, type, s});
      }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  std::stable_sort(victims.begin(), victims.end(), gangVictimBefore);
  dprintfx(kDetail, "Gang::schedule_by_preemption: step %s has %d preemptable steps\n", sid.c_str(),
           static_cast<int>(victims.size()));

  int rc = -2;
  int slice = -1;
  SlicePlacement placement;
  std::vector<cmStep*> chosen;
  for (int s = 0; s < slices && rc != 0; s++) {
    chosen.clear();
    for (const GangVictim& v : victims) {
      if (v.slice != s) continue;
      chosen.push_back(v.step);
      if (fitsAt(step, acc, machines, s, chosen, &placement, restricted)) {
        rc = 0;
        slice = s;
        break;
      }
    }
  }
  cm_paths::releasePathMachines(machines);
  if (rc != 0) {
    dprintfx(kDetail, "Gang::schedule_by_preemption: preemptable_steppath gives step %s no room.\n", sid.c_str());
    for (GangVictim& v : victims) v.step->rel_ref(QV_FUNC_NAME);
    return rc;
  }

  // A step listed before the one that made room, whose cells lie on none of the placement's
  // machines, frees nothing the step uses and keeps running.
  std::vector<cmStep*> preempt;
  for (cmStep* v : chosen)
    if (givesRoom(v, placement, slice)) preempt.push_back(v);
  dprintfx(kGang, "Gang::schedule_by_preempt_disjset(R=%d): successful at mpl %d\n", 0, slice);
  {
    // The victims of this placement are kept apart from the caller's accumulator, whose
    // preempt_steps do_preempt_alls fills before the start.
    GangAccumulator chosenAcc(0);
    for (cmStep* v : preempt) {
      v->get_ref("Gang::preempt_steps");
      chosenAcc.preempt_steps.push_back(v);
    }
    update_machine_step_preemption(step, &chosenAcc);
  }
  for (GangVictim& v : victims) v.step->rel_ref(QV_FUNC_NAME);

  for (int n = 0; n < step->nodes.count(); n++) {
    GangAccumulator::NodeList& list = acc->node[static_cast<size_t>(n)];
    list.run_list = placement.machines[static_cast<size_t>(n)];
    list.run_list_cpu = placement.cpus[static_cast<size_t>(n)];
    list.tasks = placement.tasks[static_cast<size_t>(n)];
  }
  acc->mpl_id = slice;
  dprintfx(kDetail, "Gang: Step %s can start at mpl = %d with number of nodes = %d \n", sid.c_str(), slice,
           static_cast<int>(placement.machines.empty() ? 0 : placement.machines[0].size()));
  return 0;
}

int Gang::preempt_again(cmStep* step) {
  static const char* const me = "Gang::reschedule_step";
  const string sid = step->id();
  dprintfx(kGang, "%s: Try recursive preemption\n", me);
  const int nodes = step->nodes.count();
  GangAccumulator acc(nodes);
  const int length = std::max(room_.bitmap_length, room_.machineCount ? room_.machineCount() : 0);
  for (int n = 0; n < nodes; n++) {
    BitVector& own = acc.node[static_cast<size_t>(n)].eligible;
    own = BitVector(length);
    for (cmMachine* m : step->run_mach)
      if (m != nullptr && step->nodes.at(n)->machineUsage(m->name().c_str()) != nullptr) own.set(m->machine_index);
  }
  const int rc = schedule_by_preemption(step, &acc, true);
  dprintfx(kGang, "%s: schedule_by_preempt_disjset returned %d\n", me, rc);
  if (rc != 0) return rc;
  step->mpl_id = acc.mpl_id;
  dprintfx(kGang, "%s: After schedule_by_preempt_disjset, step %s has mplID %d\n", me, sid.c_str(), step->mpl_id);
  // Counted at its slice on each of its machines, as a slice found free counts it.
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    if (static_cast<int>(m->running_steps_mpl.size()) <= step->mpl_id) m->running_steps_mpl.resize(step->mpl_id + 1, 0);
    m->running_steps_mpl[step->mpl_id]++;
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  return 0;
}

void Gang::update_machine_step_preemption(cmStep* step, GangAccumulator* acc) NO_THREAD_SAFETY_ANALYSIS {
  const string sid = step->id();
  dprintfx(kGang, "Gang::update_machine_step_preeemption: number of preempt_steps %d\n",
           static_cast<int>(acc->preempt_steps.size()));
  for (cmStep* v : acc->preempt_steps) {
    Step::writeLock(v, QV_FUNC_NAME);
    v->get_ref("Gang::preempted");
    step->gang_preempted.push_back(v);
    if (v->mpl_id >= 0) {
      v->preemptingStepId = sid;
      // Its cells go first (preempt clears its slice), then its counts with the order.
      release_gang_slots(v);
      v->preempt_nohold();
      dprintfx(kGang, "Gang::step preempted %s with state = %s\n", v->id().c_str(), step_state::name(v->state()));
    }
    Step::unlock(v, QV_FUNC_NAME);
  }
}

void Gang::do_preempt_alls(cmStep* step, GangAccumulator* acc) NO_THREAD_SAFETY_ANALYSIS {
  cmMachine* first = acc->node.empty() || acc->node[0].run_list.empty() ? nullptr : acc->node[0].run_list[0];
  Gdisjset* set = first != nullptr ? setOf(first->machine_index) : nullptr;
  if (set == nullptr) {
    dprintfx(D_ALWAYS, "%s: couldn't find disjset for cm_step THIS IS BEYOND BELIEF\n", QV_FUNC_NAME);
    return;
  }
  set->lockSet(QV_FUNC_NAME);
  // The step's machines that lie in the set.
  BitVector cm_step_bitvec(std::max(room_.bitmap_length, set->members().length()));
  for (const GangAccumulator::NodeList& list : acc->node)
    for (cmMachine* m : list.run_list)
      if (m != nullptr && set->members().test(m->machine_index) == 1) cm_step_bitvec.set(m->machine_index);
  set->set_preemptable_create(step, cm_step_bitvec, 0);
  const int all = set->preempt_all_steps;
  if (all >= 1) {
    for (int i = 0; i < all && i < static_cast<int>(set->preemptable_steppath.size()); i++) {
      cmStep* v = set->preemptable_steppath[static_cast<size_t>(i)].step;
      v->get_ref("Gang::preempt_steps");
      acc->preempt_steps.push_back(v);
    }
  }
  set->clearPreemptable();
  set->unlockSet(QV_FUNC_NAME);
  set->rel_ref("Gang::setOf");
  if (all >= 1) update_machine_step_preemption(step, acc);
}

void Gdisjset::clearPreemptable() {
  for (GangVictim& v : preemptable_steppath) v.step->rel_ref("Gdisjset::preemptable_steppath");
  preemptable_steppath.clear();
  preempt_all_steps = 0;
}

void Gdisjset::set_preemptable_create(cmStep* step, const BitVector& machines, int mode) NO_THREAD_SAFETY_ANALYSIS {
  static const char* const me = "Gang::Gdisjset:set_preemptable_create";
  clearPreemptable();
  const PreemptClassRec* rule = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
  if (rule == nullptr || rule->names.empty()) return;
  // The request: the tasks of a step placed by tasks, else its machines.
  const bool byTasks = step->stepVars().blocking != StepVars::UNSPECIFIED;
  int request = 0;
  if (byTasks) {
    request = step->totalBlockTasks();
  } else {
    for (int n = 0; n < step->nodes.count(); n++) request += step->nodes.at(n)->maxInstances;
  }
  std::set<const cmStep*> onPath;
  for (int i = 0; i < machines.length(); i++) {
    if (machines.test(i) != 1 || !room_->machineAt) continue;
    cmMachine* m = room_->machineAt(i);
    if (m == nullptr) continue;
    gangLockMachine(m, me);
    // A machine running a step that may not be preempted gives nothing up.
    if (m->unpreemptable_step.load() != 0) {
      gangUnlockMachine(m, me);
      continue;
    }
    for (int slice = 0; slice < m->max_mpl_cnt; slice++)
      for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
        cmStep* running = m->queryGangMatrixSlot(cpu, slice);
        if (running == nullptr || running == step || onPath.count(running) != 0) continue;
        dprintfx(kDetail, "%s: running step %s on machine %s\n", me, running->id().c_str(), m->name().c_str());
        if (running->mpl_id < 0) {
          dprintfx(kDetail, "%s: skip preeempted step %s\n", me, running->id().c_str());
          continue;
        }
        // A step still starting has no process yet that a preemption could suspend.
        int type = 0;
        if (running->mpl_id != slice || running->state() != STATE_RUNNING ||
            !step->getPreemptRuleForStep(running, type))
          continue;
        if (mode == 0 && type != PREEMPT_ALL) continue;
        dprintfx(kDetail, "%s: %s\n", me, mode == 0 ? "to add only ALLs" : "to add ALLs and ENOUGHs");
        onPath.insert(running);
        int count = 0;
        if (byTasks) {
          for (cmMachine* rm : running->run_mach)
            if (rm != nullptr) count += running->tasksOn(rm);
        } else {
          count = running->run_mach_count;
        }
        running->get_ref("Gdisjset::preemptable_steppath");
        GangVictim v{running, type, slice};
        v.bias = gangVictimBias(count, request);
        preemptable_steppath.push_back(v);
        if (type == PREEMPT_ALL) preempt_all_steps++;
        dprintfx(kDetail, "%s: add preemptable step %s with bias %d\n", me, running->id().c_str(), v.bias);
      }
    gangUnlockMachine(m, me);
  }
  std::stable_sort(preemptable_steppath.begin(), preemptable_steppath.end(), gangVictimBefore);
  if (dprintf_flag_is_set(kDetail)) {
    dprintfx(kDetail, "%s: preemptable_steppath contains %d steps:\n", me,
             static_cast<int>(preemptable_steppath.size()));
    for (const GangVictim& v : preemptable_steppath)
      dprintfx(kDetail, "\t%s  type(%d) use_pre(%d) bias(%d) preempts(%d) time(%d)\n", v.step->id().c_str(), v.type, 0,
               v.bias, v.step->preempt_count, static_cast<int>(v.step->preempt_time));
  }
  dprintfx(kDetail, "%s: number of ALL steps is %d\n", me, preempt_all_steps);
}

void Gang::schedule_preempted_steps(std::vector<Backfill*>& /*backfill_list*/) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  std::vector<cmStep*> steps;
  c->systempreemptedpath.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Gang::schedule_preempted_steps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &steps, nullptr);
  for (cmStep* step : steps) {
    Step::writeLock(step, QV_FUNC_NAME);
    const string sid = step->id();
    // A step still preempt pending has not given its machines up yet.
    if (step->state() == STATE_PREEMPTED) {
      dprintfx(kGang, "Gang::reschedule_steps: looking at step %s\n", sid.c_str());
      cmMachine* first = step->run_mach.empty() ? nullptr : step->run_mach[0];
      bool resumes = first == nullptr;
      if (first == nullptr) {
        dprintfx(D_ALWAYS, "Gang::reschedule_steps: step with no assigned nodes\n");
      } else if (Gdisjset* set = setOf(first->machine_index)) {
        int rc = reschedule_step(step, set);
        if (rc == -2 && step->class_rec != nullptr && step->class_rec->preempt_rules != nullptr &&
            !step->class_rec->preempt_rules->names.empty())
          rc = preempt_again(step);
        if (rc == 0) {
          // The ALL steps on its machines go before it resumes; its resume order waits for
          // them.
          {
            GangAccumulator own(1);
            for (cmMachine* m : step->run_mach)
              if (m != nullptr) own.node[0].run_list.push_back(m);
            do_preempt_alls(step, &own);
          }
          // Its cells at the new slice; its machine counts come back with the resume.
          const int level = step->mpl_id;
          int cpus = 0;
          int count = 0;
          for (cmMachine* m : step->run_mach) {
            if (m == nullptr) continue;
            gangLockMachine(m, QV_FUNC_NAME);
            cpus += takeFreeGangCells(m, level, step, step->tasksOn(m));
            count++;
            gangUnlockMachine(m, QV_FUNC_NAME);
          }
          updateSetLevels(step, level, -cpus, -count);
          resumes = true;
        }
        set->rel_ref("Gang::setOf");
      }
      if (resumes) {
        step->resume(false);
        startOrderThread(step, true);
      }
    }
    Step::unlock(step, QV_FUNC_NAME);
    step->rel_ref("Gang::schedule_preempted_steps");
  }
}

// ---- the order threads ------------------------------------------------------------------------

bool Gang::stopOrderThreads(int timeoutMs) {
  OrderThreads& t = orderThreads();
  std::unique_lock<std::mutex> hold(t.lock);
  t.stopping = true;
  t.changed.notify_all();
  Clock& clock = Clock::get();
  const bool ended = clock.waitUntil(hold, t.changed, clock.monotonicMs() + timeoutMs, [&t] { return t.running == 0; });
  if (!ended) dprintfx(D_ALWAYS, "Gang: %d order threads did not end within %d milliseconds\n", t.running, timeoutMs);
  // A negotiator made after this one may start order threads again.
  t.stopping = false;
  return ended;
}

void Gang::startOrderThread(cmStep* step, bool resume) {
  const char* name = resume ? "Gang::sendJobResume" : "Gang::sendJobStart";
  if (!orderThreadEnters()) {
    // The negotiator is ending: the order would outlive it.
    dprintfx(D_ALWAYS, "%s: the negotiator is ending; the order of step %s is not sent\n", name, step->id().c_str());
    for (cmStep* v : step->gang_preempted) v->rel_ref("Gang::preempted");
    step->gang_preempted.clear();
    return;
  }
  step->get_ref(name);
  const int rc = Thread::start(ThreadAttrs(), resume ? &Gang::sendJobResume : &Gang::sendJobStart, step, 0, name);
  if (rc >= 1) return;
  orderThreadLeaves();
  // No thread: the order cannot wait without holding up the cycle, so it leaves now.
  dprintfx(D_ALWAYS, "%s: Unable to allocate thread, running thread count = %d.  Reason is %s\n", name,
           Thread::runningCount(), rc == Thread::NO_THREAD ? "no thread may be started" : "the system refused");
  for (cmStep* v : step->gang_preempted) v->rel_ref("Gang::preempted");
  step->gang_preempted.clear();
  if (resume)
    queueOrder(step->schedd_machine, new ResumeJobOutboundTransaction(step->id()), true);
  else
    queueOrder(step->schedd_machine, new JobStartCommand(step), false);
  step->rel_ref(name);
}

void Gang::sendJobStart(void* arg) {
  auto* step = static_cast<cmStep*>(arg);
  Step::writeLock(step, QV_FUNC_NAME);
  std::vector<cmStep*> list;
  list.swap(step->gang_preempted);
  OutboundTransAction* order = new JobStartCommand(step);
  Step::unlock(step, QV_FUNC_NAME);
  sendJobOrder(step, std::move(list), order, STATE_PENDING);
  step->rel_ref("Gang::sendJobStart");
  orderThreadLeaves();
}

void Gang::sendJobResume(void* arg) {
  auto* step = static_cast<cmStep*>(arg);
  Step::writeLock(step, QV_FUNC_NAME);
  std::vector<cmStep*> list;
  list.swap(step->gang_preempted);
  OutboundTransAction* order = new ResumeJobOutboundTransaction(step->id());
  Step::unlock(step, QV_FUNC_NAME);
  sendJobOrder(step, std::move(list), order, STATE_RESUME_PENDING);
  step->rel_ref("Gang::sendJobResume");
  orderThreadLeaves();
}

void Gang::sendJobOrder(cmStep* step, std::vector<cmStep*> list, OutboundTransAction* order,
                        int waitingState) NO_THREAD_SAFETY_ANALYSIS {
  cm* c = cm::thecm;
  const GangOrderLimits limits = GangOrderLimits::configured();
  const time_t began = qv_time();
  const time_t end = began + limits.wait;
  const time_t giveUp = began + limits.pending;
  time_t now = began;
  size_t next = 0;
  bool ranOut = false;
  bool stopped = false;
  for (; next < list.size() && now < end && !stopped; next++) {
    cmStep* p = list[next];
    Step::readLock(p, QV_FUNC_NAME);
    const string pid = p->id();
    while (p->state() == STATE_PREEMPT_PENDING) {
      Step::unlock(p, QV_FUNC_NAME);
      stopped = !orderThreadWaits(static_cast<int64_t>(limits.poll) * 1000);
      if (stopped) {
        Step::readLock(p, QV_FUNC_NAME);
        break;
      }
      now = qv_time();
      if (now >= giveUp) {
        dprintfx(D_ALWAYS,
                 " step %s did not change state from preempt pending to preempted within %d seconds. "
                 "Cancelling... \n",
                 pid.c_str(), limits.pending);
        dprintfx(D_LOCKING, " LOCK: Update Queues lock requested for %s\n", "Gang::do_dispatching");
        c->lockQueues("Gang::do_dispatching");
        dprintfx(D_LOCKING, " LOCK: Update Queues lock was acquired for %s\n", "Gang::do_dispatching");
        Step::writeLock(p, QV_FUNC_NAME);
        const bool stuck = p->state() == STATE_PREEMPT_PENDING;
        if (stuck) {
          c->dequeue_step(p);
          dprintfx(kGang, "%s state change %s(old)->%s(cur)->%s(new)\n", pid.c_str(),
                   step_state::name(p->previousState()), step_state::name(p->state()),
                   step_state::name(STATE_REMOVE_PENDING));
          p->setState(STATE_REMOVE_PENDING);
          c->add_step_queue(p);
        }
        Step::unlock(p, QV_FUNC_NAME);
        c->unlockQueues("Gang::do_dispatching");
        dprintfx(D_LOCKING, " LOCK: Queues lock was released for %s\n", "Gang::do_dispatching");
        if (stuck) {
          p->purgeTransActions();
          const QvCluster* cluster = QvConfig::this_cluster;
          const string admin =
              cluster != nullptr && !cluster->admin_list().empty() ? cluster->admin_list()[0] : string();
          queueOrder(p->schedd_machine, new JobRemoveCommand(p, admin), false);
        }
      }
      Step::readLock(p, QV_FUNC_NAME);
      if (now >= end) break;
    }
    const bool left = p->state() != STATE_PREEMPT_PENDING;
    if (left) dprintfx(D_ALWAYS, " step %s changed state to preempted\n", pid.c_str());
    ranOut = !left;
    Step::unlock(p, QV_FUNC_NAME);
  }
  ranOut = ranOut || next < list.size();
  for (cmStep* p : list) p->rel_ref("Gang::preempted");
  if (stopped) {
    dprintfx(D_ALWAYS, "%s: the negotiator is ending; the order of step %s is not sent\n", QV_FUNC_NAME,
             step->id().c_str());
    dropOrder(order);
    return;
  }
  if (ranOut)
    dprintfx(D_ALWAYS, "%s: step %s waited %d seconds for its preemptions; its order is sent without them\n",
             QV_FUNC_NAME, step->id().c_str(), static_cast<int>(now - began));
  dprintfx(kGang, " all steps changed state to preempted in %d seconds\n", static_cast<int>(now - began));

  Step::readLock(step, QV_FUNC_NAME);
  const bool still = step->state() == waitingState;
  Machine* schedd = step->schedd_machine;
  const string sid = step->id();
  Step::unlock(step, QV_FUNC_NAME);
  if (!still) {
    // The step was removed (or otherwise left its start) while it waited: an order now would
    // start or resume a step its schedd no longer runs.
    dprintfx(D_ALWAYS, "%s: step %s left state %s while it waited; its order is not sent\n", QV_FUNC_NAME, sid.c_str(),
             step_state::name(waitingState));
    dropOrder(order);
    return;
  }
  queueOrder(schedd, order, waitingState == STATE_RESUME_PENDING);
}

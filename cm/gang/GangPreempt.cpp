// The gang scheduler's preemption: the search for room that preemptable steps free, the
// preemption of the steps chosen, the resumption of preempted steps on their own machines,
// the threads whose start and resume orders wait for the preemptions, and the cut of a
// cycle's pass while preemptions are pending. See cm/gang/GangPreempt.h.
#include "cm/gang/GangPreempt.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmJobStart.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/CmStepOrders.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/gang/GangPreemptSearch.h"
#include "cm/core/GangSet.h"
#include "cm/gang/GangStartClass.h"
#include "cm/core/MachinePaths.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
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
constexpr uint64_t kNotice = D_NEGOTIATE;  // why a machine or a set was passed over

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

}  // namespace

using gang_preempt::collectFree;
using gang_preempt::collectRestricted;
using gang_preempt::givesRoom;
using gang_preempt::hasFreeCellAt;
using gang_preempt::holds;
using gang_preempt::instanceTasks;
using gang_preempt::releaseSetRefs;
using gang_preempt::SlicePlacement;
using gang_preempt::SliceRow;
using gang_preempt::slotSearch;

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

// Unchecked by the thread-safety analysis: the cycle holds "Update Queues" of the negotiator
// this reaches through cm::thecm, a name the analysis cannot match to the cycle's hold.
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

// The state one schedule_by_preemption shares with its steps: what the step asks, its
// candidate machines and sets, and the placement found with the victims that make room.
// Negotiation thread only.
struct Gang::PreemptionSearch {
  PreemptionSearch(cmStep* step, GangAccumulator* acc, bool restricted, const char* fn)
      : step(step),
        acc(acc),
        restricted(restricted),
        R(restricted ? 1 : 0),
        sid(step->id()),
        nodes(step->nodes.count()),
        blocking(step->stepVars().blocking != StepVars::UNSPECIFIED),
        again(step->state() == STATE_PREEMPTED),
        wanted(static_cast<size_t>(nodes)),
        cand(nodes),
        fn(fn) {}

  static constexpr const char* me = "Gang::schedule_by_preempt_disjset";  // the name its traces carry
  cmStep* const step;
  GangAccumulator* const acc;
  const bool restricted;
  const int R;
  const string sid;
  const int nodes;
  const bool blocking;
  const bool again;
  // What the step asks at least, and per node requirement the machines it wants.
  int min_cpus = 1;
  int min_nodes = 1;
  std::vector<int> wanted;
  GangAccumulator cand;         // the candidate machines
  std::vector<Gdisjset*> sets;  // the candidate sets, referenced
  SlicePlacement placement;
  std::vector<cmStep*> chosen;  // the victims of the slice found, referenced
  int slice = -1;
  const char* const fn;  // the name the search's locks and references carry
};

int Gang::schedule_by_preemption(cmStep* step, GangAccumulator* acc, bool restricted) {
  const PreemptClassRec* rule = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
  const int nodes = step->nodes.count();
  if (rule == nullptr || rule->names.empty() || static_cast<int>(acc->node.size()) < nodes || nodes == 0) return -2;
  PreemptionSearch p(step, acc, restricted, QV_FUNC_NAME);
  countPreemptionWants(p);
  if (!collectPreemptionCandidates(p)) return -2;
  if (const int rc = choosePreemptionSets(p); rc != 0) return rc;
  if (searchPreemptionSets(p) != 0) {
    dprintfx(kDetail, "Gang::schedule_by_preemption: preemptable_steppath gives step %s no room.\n", p.sid.c_str());
    return -2;
  }
  takePreemptionPlacement(p);
  return 0;
}

void Gang::countPreemptionWants(PreemptionSearch& p) {
  // A step placed by its tasks is judged by the search alone.
  cmStep* step = p.step;
  if (!p.blocking) p.min_cpus = p.min_nodes = 0;
  for (int n = 0; n < p.nodes; n++) {
    Node* node = step->nodes.at(n);
    if (!p.blocking) {
      p.min_cpus += instanceTasks(node) * node->minInstances;
      p.min_nodes += node->minInstances;
    }
    int w = node->minInstances > 0 ? node->minInstances : node->maxInstances;
    if (p.again) {
      w = 0;
      for (cmMachine* m : step->run_mach)
        if (m != nullptr && node->machineUsage(m->name().c_str()) != nullptr) w++;
    } else if (p.restricted) {
      w = 1;
    }
    p.wanted[static_cast<size_t>(n)] = w;
  }
}

bool Gang::collectPreemptionCandidates(PreemptionSearch& p) {
  // The candidates: the machines the caller found free, then those that preempting the
  // steps the rule names would free (collected with the classes of those steps).
  cm* c = cm::thecm;
  cmStep* step = p.step;
  GangAccumulator& cand = p.cand;
  const char* const me = p.me;
  const int R = p.R;
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  // The free collection judges the machines by the step's machine map, which asks what the
  // machines could serve at all: the caller's eligibility bitmaps leave out the machines
  // whose resources running steps hold now, the very ones a preemption would free.
  if (!p.restricted && vector_map_stale(step)) create_vector_map(step);
  const bool geometry = step->taskGeometry.length() > 0;
  for (int n = 0; n < p.nodes; n++) {
    const size_t map = geometry ? 0 : static_cast<size_t>(n);
    cand.node[static_cast<size_t>(n)].eligible = !p.restricted && map < step->vectorMap().per_node.size()
                                                     ? step->vectorMap().per_node[map]
                                                     : p.acc->node[static_cast<size_t>(n)].eligible;
    for (cmMachine* m : p.acc->node[static_cast<size_t>(n)].run_list)
      if (m != nullptr && !holds(cand.node[static_cast<size_t>(n)].run_list, m))
        cand.node[static_cast<size_t>(n)].run_list.push_back(m);
    dprintfx(kGang, "%s(R=%d): number of machines available before resources by preemption %d\n", me, R,
             static_cast<int>(cand.node[static_cast<size_t>(n)].run_list.size()));
  }
  GangStartClass startClass;
  if (p.restricted)
    collectRestricted(step, &cand, machines, startClass.preemptedClasses);
  else
    collectFree(step, &cand, machines, startClass.preemptedClasses);
  cm_paths::releasePathMachines(machines);
  int total = 0;
  for (const GangAccumulator::NodeList& list : cand.node) total += static_cast<int>(list.run_list.size());
  if (total == 0) {
    dprintfx(kGang, "%s(R=%d): no resource after resource_by_preemption\n", me, R);
    return false;
  }
  if (step->class_rec->start_rules != nullptr) {
    for (int n = 0; n < p.nodes; n++) ChkStartExpression(step, &cand, n);
    startClass.TestStartExprRules(step, &cand);
  }
  total = 0;
  for (int n = 0; n < p.nodes; n++) {
    const int got = static_cast<int>(cand.node[static_cast<size_t>(n)].run_list.size());
    dprintfx(kGang, "%s(R=%d): node %d number of machines obtained by preempting jobs %d\n", me, R, n, got);
    total += got;
  }
  if (total < 1) {
    dprintfx(kGang, "%s(R=%d): failed to find a set of schedulable machines\n", me, R);
    return false;
  }
  return true;
}

int Gang::choosePreemptionSets(PreemptionSearch& p) {
  // The candidate sets: those the step's candidates lie in, or for a step that held machines
  // before, the set of its first one.
  cmStep* step = p.step;
  int rc = 0;
  if (!p.restricted || step->state() == STATE_IDLE) {
    rc = schedule_disjset_select(step, &p.cand, p.sets);
  } else {
    cmMachine* first = !step->run_mach.empty()           ? step->run_mach[0]
                       : p.cand.node[0].run_list.empty() ? nullptr
                                                         : p.cand.node[0].run_list[0];
    Gdisjset* s = first != nullptr ? setOf(first->machine_index) : nullptr;
    if (s != nullptr)
      p.sets.push_back(s);
    else
      rc = 1;
  }
  if (rc != 0) dprintfx(kGang, "%s(R=%d): failed to find a set of schedulable machines\n", p.me, p.R);
  return rc;
}

int Gang::searchPreemptionSets(PreemptionSearch& p) {
  // Set by set while none makes room; then once more in the one set all are merged into.
  int rc = -2;
  for (Gdisjset* set : p.sets) {
    if (rc == 0) break;
    set->lockSet(p.fn);
    if (set->set_cpus >= p.min_cpus && set->set_nodes >= p.min_nodes) rc = searchPreemptionSet(p, set);
    set->unlockSet(p.fn);
  }
  releaseSetRefs(p.sets);
  if (rc == 0) return rc;
  dprintfx(kGang, "%s(R=%d) merging all disjoint sets\n", p.me, p.R);
  merge_all_sets();
  cmMachine* first = p.cand.node[0].run_list.empty() ? nullptr : p.cand.node[0].run_list[0];
  for (size_t n = 1; first == nullptr && n < p.cand.node.size(); n++)
    if (!p.cand.node[n].run_list.empty()) first = p.cand.node[n].run_list[0];
  if (Gdisjset* set = first != nullptr ? setOf(first->machine_index) : nullptr) {
    set->lockSet(p.fn);
    if (set->set_cpus < p.min_cpus || set->set_nodes < p.min_nodes)
      dprintfx(kNotice, "%s(R=%d) failed by combined disjoint set due to insufficient nodes=%d cpus=%d\n", p.me, p.R,
               set->set_nodes, set->set_cpus);
    else
      rc = searchPreemptionSet(p, set);
    set->unlockSet(p.fn);
    set->rel_ref("Gang::setOf");
  }
  return rc;
}

int Gang::searchPreemptionSet(PreemptionSearch& p, Gdisjset* set) {
  // The lowest slice at which the shortest prefix, in path order, of the slice's preemptable
  // steps makes room.
  const int length = std::max(room_.bitmap_length, set->members().length());
  BitVector reducedBits(length);
  std::vector<std::vector<cmMachine*>> reduced(static_cast<size_t>(p.nodes));
  int count = 0;
  int min_nodes_needed = 0;
  for (int n = 0; n < p.nodes; n++) {
    min_nodes_needed += p.wanted[static_cast<size_t>(n)];
    for (cmMachine* m : p.cand.node[static_cast<size_t>(n)].run_list) {
      const int i = m->machine_index;
      if (i < 0 || i >= set->members().length() || set->members().test(i) != 1) continue;
      reduced[static_cast<size_t>(n)].push_back(m);
      reducedBits.set(i);
      count++;
    }
  }
  if (count < min_nodes_needed && !p.blocking) return -2;
  set->set_preemptable_create(p.step, reducedBits, 1);
  if (set->preemptable_steppath.empty()) {
    dprintfx(kGang, "Gang::schedule_by_preemption: preemptable_steppath is empty.\n");
    return -2;
  }
  std::vector<GangVictim> path = set->preemptable_steppath;
  for (GangVictim& v : path) v.step->get_ref(p.fn);
  set->clearPreemptable();
  int found = -2;
  for (int s = 0; s < set->set_max_mpl_cnt && found != 0; s++)
    if (sliceMakesRoom(p, s, reduced, reducedBits, length, path)) found = 0;
  for (GangVictim& v : path) v.step->rel_ref(p.fn);
  return found;
}

bool Gang::sliceMakesRoom(PreemptionSearch& p, int s, const std::vector<std::vector<cmMachine*>>& reduced,
                          const BitVector& reducedBits, int length, const std::vector<GangVictim>& path) {
  SliceRow row;
  row.slice = s;
  row.perNode.assign(static_cast<size_t>(p.nodes), {});
  for (int n = 0; n < p.nodes; n++)
    for (cmMachine* m : reduced[static_cast<size_t>(n)]) {
      gangLockMachine(m, p.fn);
      const bool free = hasFreeCellAt(m, s);
      gangUnlockMachine(m, p.fn);
      if (free) row.perNode[static_cast<size_t>(n)].push_back(m);
    }
  for (const GangVictim& v : path) {
    if (v.slice != s) continue;
    row.victims.push_back(v.step);
    for (cmMachine* m : v.step->run_mach) {
      if (m == nullptr || m->machine_index < 0 || m->machine_index >= length || reducedBits.test(m->machine_index) != 1)
        continue;
      for (std::vector<cmMachine*>& list : row.perNode)
        if (!holds(list, m)) list.push_back(m);
    }
    row.combined.clear();
    for (const std::vector<cmMachine*>& list : row.perNode)
      for (cmMachine* m : list)
        if (!holds(row.combined, m)) row.combined.push_back(m);
    std::sort(row.combined.begin(), row.combined.end(),
              [](const cmMachine* a, const cmMachine* b) { return a->machine_index < b->machine_index; });
    if (slotSearch(*this, p.step, row, p.restricted, &p.placement)) {
      p.slice = s;
      p.chosen = row.victims;
      for (cmStep* x : p.chosen) x->get_ref(p.fn);
      return true;
    }
  }
  return false;
}

void Gang::takePreemptionPlacement(PreemptionSearch& p) {
  // A step listed before the one that made room, whose cells lie on none of the placement's
  // machines, frees nothing the step uses and keeps running.
  dprintfx(kGang, "%s(R=%d): successful at mpl %d\n", p.me, p.R, p.slice);
  {
    // The victims of this placement are kept apart from the caller's accumulator, whose
    // preempt_steps do_preempt_alls fills before the start.
    GangAccumulator chosenAcc(0);
    for (cmStep* v : p.chosen)
      if (givesRoom(v, p.placement, p.slice)) {
        v->get_ref("Gang::preempt_steps");
        chosenAcc.preempt_steps.push_back(v);
      }
    update_machine_step_preemption(p.step, &chosenAcc);
  }
  for (cmStep* v : p.chosen) v->rel_ref(p.fn);

  for (int n = 0; n < p.nodes; n++) {
    GangAccumulator::NodeList& list = p.acc->node[static_cast<size_t>(n)];
    list.run_list = p.placement.machines[static_cast<size_t>(n)];
    list.run_list_cpu = p.placement.cpus[static_cast<size_t>(n)];
    list.tasks = p.placement.tasks[static_cast<size_t>(n)];
  }
  p.acc->mpl_id = p.slice;
  dprintfx(kDetail, "Gang: Step %s can start at mpl = %d with number of nodes = %d \n", p.sid.c_str(), p.slice,
           static_cast<int>(p.placement.machines.empty() ? 0 : p.placement.machines[0].size()));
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

void Gang::update_machine_step_preemption(cmStep* step, GangAccumulator* acc) {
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

void Gang::do_preempt_alls(cmStep* step, GangAccumulator* acc) {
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

void Gdisjset::set_preemptable_create(cmStep* step, const BitVector& machines, int mode) {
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

void Gang::schedule_preempted_steps(std::vector<Backfill*>& backfill_list) {
  dprintfx(D_FULLDEBUG, "Gang::schedule_preempted_steps: reschedule steps due to preemption\n");
  reschedule_steps(backfill_list, 1);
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

void Gang::sendJobOrder(cmStep* step, std::vector<cmStep*> list, OutboundTransAction* order, int waitingState) {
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
        cm::QueuesHold hold(*c, "Gang::do_dispatching");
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
        hold.release();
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

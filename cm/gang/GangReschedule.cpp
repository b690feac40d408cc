// The gang scheduler giving steps back the time slices they already had: the recovery phase
// (steps a restarted negotiator learned again, on recoverypath) and the preempted phase
// (system-preempted steps, which keep their machines). Both look, for each step, for one time
// slice in which it fits on all of its own machines, re-book it there, and let the first step
// of a class domain that cannot be placed keep the domain's top-dog record for the rest of the
// cycle. Runs on the negotiation thread inside a gang cycle.
#include <algorithm>
#include <climits>
#include <memory>

#include "cm/core/CmAccounting.h"
#include "cm/core/CmAdapterWindows.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/core/GangSet.h"
#include "cm/gang/GangStartClass.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;  // the scheduler's traces

int tasksPerInstance(const Node* n) { return n->initiatorCount > 0 ? n->initiatorCount : 1; }

bool sliceNotShared(const cmStep* s) { return s != nullptr && s->nodeUsage == Step::SLICE_NOT_SHARED; }

// The node's instances on the machine (0 when the node does not use it).
int instancesOn(Node* node, const cmMachine* m) {
  const NodeMachineUsage* u = node->machineUsage(m->name().c_str());
  return u != nullptr ? std::max(1, u->count) : 0;
}

// The step's machines that serve node n, in the order of its machine array.
std::vector<cmMachine*> nodeMachines(cmStep* step, int n) {
  std::vector<cmMachine*> out;
  Node* node = step->nodes.at(n);
  for (cmMachine* m : step->run_mach)
    if (m != nullptr && instancesOn(node, m) > 0) out.push_back(m);
  // A step learned without per-node usages still names its machines: the first node has them.
  if (out.empty() && n == 0)
    for (cmMachine* m : step->run_mach)
      if (m != nullptr) out.push_back(m);
  return out;
}

// The machine as such for a step that already holds it: the step's class still runs there,
// every adapter requirement has its adapter and each switch adapter is ready, and the machine
// did not reject the step lately. 0 usable, -1 not. Needs the machine's lock.
int checkOwnMachine(cmStep* step, cmMachine* m) {
  if (m->runClass(step->className()) == nullptr) return -1;
  int notReady = 0;
  for (AdapterReq* req : step->adapterReqs) {
    if (req == nullptr) continue;
    QvAdapter* a = m->get_adapter(*req);
    if (a == nullptr) return -1;
    if (a->isA(QV_ADAPTER_SWITCH) && !a->isReady()) notReady++;
  }
  if (notReady > 0) return -1;
  return step->rejectedAt(m->name()) != 0 ? -1 : 0;
}

// Whether the preemptable consumable resources the step's preemption gave back on the
// machine are free at level again. What it did not give back it still holds: judging its whole
// request anew would count that twice. Needs the machine's lock and the step's.
bool givenBackFree(const cmStep* step, cmMachine* m, int level) {
  for (const cmStep::PreemptedHolding& h : step->preempted_holdings) {
    if (h.machine != m) continue;
    for (const cmStep::PreemptedHolding::Amount& a : h.resources) {
      const QvResource* r = m->resources().find(a.name);
      if (r != nullptr && r->availableNow(level) < a.amount) return false;
    }
  }
  return true;
}

// When a machine the step already holds can take it again as the steps in its cells end (by
// their expected ends): the earliest time at which some level has room for requested more
// CPU slots (all of them for a step or occupant that takes a slice alone). A new slot the
// caller owns; null when no level frees up (its occupants run without end). The placement's
// update_busy_list judges a machine for a step not on it yet and refuses the step's own.
// Needs the machine's lock.
Slot* ownMachineFreeAt(cmStep* step, cmMachine* m, int requested) {
  int best = INT_MAX;
  for (int level = 0; level < m->max_mpl_cnt; level++) {
    std::vector<int> ends;
    bool alone = sliceNotShared(step);
    for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
      cmStep* occupant = m->queryGangMatrixSlot(cpu, level);
      if (occupant == nullptr || occupant == step) continue;
      ends.push_back(occupant->expected_end_time > 0 ? occupant->expected_end_time : INT_MAX);
      alone = alone || sliceNotShared(occupant);
    }
    const int used = static_cast<int>(ends.size());
    if (requested > m->max_smp_tasks) continue;
    const int toFree = alone ? used : used + requested - m->max_smp_tasks;
    int at = 0;
    if (toFree > 0) {
      std::sort(ends.begin(), ends.end());
      at = ends[static_cast<size_t>(toFree - 1)];
    }
    best = std::min(best, at);
  }
  if (best == INT_MAX) return nullptr;
  auto* slot = new Slot;
  slot->machine_number = m->machine_index;
  slot->machine = m;
  slot->time = best;
  return slot;
}

}  // namespace

void Gang::setPreemptedPhaseDeadline(time_t deadline, int limit) {
  preempted_deadline_ = deadline;
  preempted_limit_ = limit;
}

void Gang::schedule_recovery_steps(std::vector<Backfill*>& backfill_list) {
  dprintfx(kGang, "Gang::schedule_recovery_steps: reschedule steps due to recovery\n");
  reschedule_steps(backfill_list, 0);
}

void Gang::reschedule_steps(std::vector<Backfill*>& backfill_list, int mode) {
  cm* c = cm::thecm;
  if (c == nullptr) return;
  // The steps as the queue holds them now: later changes of the queue do not affect the phase.
  std::vector<cmStep*> steps;
  auto& queue = mode == 1 ? c->systempreemptedpath : c->recoverypath;
  queue.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("Gang::reschedule_steps");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &steps, nullptr);

  Backfill* spare = nullptr;
  bool stopped = false;
  int looked = 0;
  for (cmStep* step : steps) {
    Step::writeLock(step, QV_FUNC_NAME);
    const string sid = step->id();
    if (!stopped) {
      dprintfx(kGang, "Gang::reschedule_steps: looking at step %s\n", sid.c_str());
      if (mode == 1 && preempted_deadline_ != 0) {
        looked++;
        if (qv_time() > preempted_deadline_) {
          dprintfx(D_ALWAYS,
                   "Exceeded NEGOTIATOR_CYCLE_TIME_LIMIT of %d, ending this dispatching cycle after looking at %d "
                   "steps\n",
                   preempted_limit_, looked);
          stopped = true;
        }
      }
    }
    const int st = step->state();
    const bool eligible =
        mode == 1 ? st == STATE_PREEMPTED
                  : (st == STATE_PENDING || st == STATE_STARTING || st == STATE_RUNNING || st == STATE_RESUME_PENDING);
    if (!stopped && eligible) reschedule_one(step, backfill_list, spare, mode);
    Step::unlock(step, QV_FUNC_NAME);
    step->rel_ref("Gang::reschedule_steps");
  }
  if (spare != nullptr) {
    dprintfx(kGang, "%s: delete backfill_pointer = %p\n", QV_FUNC_NAME, static_cast<void*>(spare));
    delete spare;
  }
}

void Gang::reschedule_one(cmStep* step, std::vector<Backfill*>& backfill_list, Backfill*& spare, int mode) {
  cm* c = cm::thecm;
  const string sid = step->id();
  if (vector_map_stale(step)) create_vector_map(step);
  cmMachine* first = step->run_mach.empty() ? nullptr : step->run_mach[0];
  if (step->run_mach_count == 0 || first == nullptr) {
    // Nothing to book: a preempted step resumes at once; a recovering one stays on the queue
    // and is looked at again in the next cycle, when its schedd may have told more.
    dprintfx(D_ALWAYS, "Gang::reschedule_steps: step with no assigned nodes\n");
    reassign_step(step, mode);
    return;
  }
  Gdisjset* set = setOf(first->machine_index);
  if (set == nullptr) return;
  const int nodes = std::max(1, step->nodes.count());
  GangAccumulator acc(nodes);
  for (int n = 0; n < step->nodes.count(); n++) acc.node[static_cast<size_t>(n)].run_list = nodeMachines(step, n);

  // The set's counts at the step's level lose the step's CPUs and machines.
  auto takeFromSet = [&]() {
    int cpus = 0;
    for (cmMachine* m : step->run_mach)
      if (m != nullptr) cpus += step->tasksOn(m);
    updateSetLevels(step, step->mpl_id, -cpus, -step->run_mach_count);
  };
  // A recovering step whose re-booking failed lets go of the level it was counted in.
  auto forgetLevel = [&, fn = QV_FUNC_NAME]() {
    for (cmMachine* m : step->run_mach) {
      if (m == nullptr) continue;
      gangLockMachine(m, fn);
      if (step->mpl_id >= 0 && step->mpl_id < static_cast<int>(m->running_steps_mpl.size()) &&
          m->running_steps_mpl[step->mpl_id] > 0)
        m->running_steps_mpl[step->mpl_id]--;
      gangUnlockMachine(m, fn);
    }
    dprintfx(D_ALWAYS, "Gang::reschedule_steps: step %s could not be reassigned; it stays in its queue\n", sid.c_str());
    step->mpl_id = -1;
  };

  const bool secondary = domainHasTopDog(backfill_list, stepDomain(step)) || step->mpl_id == -9;
  if (secondary) {
    // The domain's top dog is kept: a recovering step waits for the next cycle; a preempted
    // one may still resume where it takes nothing from the top dog's window.
    if (mode == 1 && reschedule_step(step, set, nullptr, &backfill_list, &acc, 1) >= 0) {
      do_preempt_alls(step, &acc);
      if (reassign_step(step, 1) == 0) {
        adjust_windows_for(step, &acc, backfill_list);
        takeFromSet();
      } else {
        forgetLevel();
      }
    }
    set->rel_ref("Gang::setOf");
    return;
  }

  if (spare == nullptr) {
    spare = new Backfill("Gang::reschedule_steps", nodes, room_.bitmap_length);
    dprintfx(kGang, "Gang::reschedule_steps: new backfill_pointer %p\n", static_cast<void*>(spare));
  } else {
    spare->reallocate_vector_map_to_run(nodes, room_.bitmap_length);
  }
  spare->top_dog = step;
  spare->class_rec = step->class_rec;
  spare->user = step->user_rec;
  spare->group = step->group_rec;
  spare->schedd = step->schedd_machine;
  spare->count = 0;
  spare->secondary = 1;
  // A record kept without a reservation computed for this step carries no delay time: it
  // keeps the domain's later steps secondary for the cycle and reserves nothing.
  spare->delay_time = 0;
  spare->mpl = -1;
  const int rc = reschedule_step(step, set, spare, nullptr, &acc, mode);
  if (rc >= 0) {
    if (mode == 1) do_preempt_alls(step, &acc);
    if (reassign_step(step, mode) == 0) {
      dprintfx(kGang, "Gang::reassigned step %s\n", sid.c_str());
      if (mode == 0 && c->recoverypath.dequeue(step) == 1)
        dprintfx(kGang, "Gang::reassigned step: Step %s dequeued from recoverypath\n", sid.c_str());
      takeFromSet();
    } else {
      forgetLevel();
    }
  } else if (rc != -3) {
    // The step keeps the domain's reservation for the rest of the cycle. One for which no
    // reservation was computed (every recovering step, and a preempted one stopped before
    // the reservation) holds no machine.
    if (mode == 0 || (spare->delay_time == 0 && spare->mpl == -1))
      spare->reallocate_vector_map_to_run(nodes, room_.bitmap_length);
    backfill_list.push_back(spare);
    spare = nullptr;
  }
  set->rel_ref("Gang::setOf");
}

// The state one reschedule_step shares with its steps: the step and where it is judged, and
// per level the count of its machines that fit there. Negotiation thread only.
struct Gang::OwnSliceTrial {
  OwnSliceTrial(cmStep* step, Gdisjset* set, Backfill* record, std::vector<Backfill*>* list, GangAccumulator* acc,
                int mode, const char* fn)
      : step(step),
        set(set),
        record(record),
        list(list),
        acc(acc),
        mode(mode),
        sid(step->id()),
        nodes(step->nodes.count()),
        cls(step->class_rec),
        fn(fn) {}

  cmStep* const step;
  Gdisjset* const set;
  Backfill* const record;              // a top dog's record, or null
  std::vector<Backfill*>* const list;  // the top dogs' records a secondary step is judged beside, or null
  GangAccumulator* const acc;
  const int mode;
  const string sid;
  const int nodes;
  const ClassRec* const cls;
  const char* const fn;  // the name the trial's locks and traces carry
  int levels = 1;
  std::vector<int> fit;  // per level, the machines that fit there
  int total = 0;         // the machines of the run lists
  int best = -1;         // the level most of them fit (none fits all), or -1
};

int Gang::reschedule_step(cmStep* step, Gdisjset* set, Backfill* record, std::vector<Backfill*>* list,
                          GangAccumulator* acc, int mode, bool recursive) {
  OwnSliceTrial t(step, set, record, list, acc, mode, QV_FUNC_NAME);
  openOwnSliceTrial(t);
  for (int n = 0; n < t.nodes; n++) {
    Node* node = step->nodes.at(n);
    for (cmMachine* m : std::vector<cmMachine*>(acc->node[static_cast<size_t>(n)].run_list)) {
      gangLockMachine(m, t.fn);
      const int refused = judgeOwnMachine(t, n, node, m);
      gangUnlockMachine(m, t.fn);
      // A machine that refuses the step (it left the set, or a hard refusal) ends the trial:
      // the machines after it are not judged.
      if (refused != 0) return refused;
    }
  }

  int rc = pickOwnSlice(t);
  if (rc == 0) {
    countAtOwnSlice(t);
    return 0;
  }
  if (mode == 0) return rc;

  if (recursive && t.cls != nullptr && t.cls->preempt_rules != nullptr && !t.cls->preempt_rules->names.empty()) {
    // preempt_again logs the attempt and its result and sets the level on success.
    rc = preempt_again(step);
    if (rc == 0) return 0;
  }
  if (record == nullptr) return rc;
  return reserveOwnMachines(t);
}

void Gang::openOwnSliceTrial(OwnSliceTrial& t) {
  cmStep* step = t.step;
  GangAccumulator* acc = t.acc;
  const bool master = t.cls != nullptr && (t.cls->flags & ClassRec::MASTER_NODE) != 0;
  int workers = 0;
  for (GangAccumulator::NodeList& l : acc->node) {
    workers += static_cast<int>(l.run_list.size());
    if (l.slots != nullptr) l.slots->delete_list();
    l.slots = nullptr;
    l.num_slots = 0;
    l.dropHint();
  }
  acc->workers_needed = master ? workers - 1 : workers;
  acc->master_needed = master ? 1 : 0;
  acc->taskCount = 0;
  dprintfx(kGang, "Gang::reschedule_step %s with machine req=%d\n", t.sid.c_str(), step->run_mach_count);
  if (step->mpl_id != -9) step->mpl_id = -1;
  t.levels = std::max(1, t.set->set_max_mpl_cnt);
  t.fit.assign(static_cast<size_t>(t.levels), 0);
  for (const GangAccumulator::NodeList& l : acc->node) t.total += static_cast<int>(l.run_list.size());
}

int Gang::judgeOwnMachine(OwnSliceTrial& t, int n, Node* node, cmMachine* m) {
  const int refused = ownMachineRefusal(t, m);
  if (refused != 0) return refused;
  const char* mname = m->name().c_str();
  const int requested = instancesOn(node, m) * tasksPerInstance(node);
  int outcome = 0;
  bool levelTest = true;
  if (t.mode == 1) {
    outcome = ownMachineResources(t, node, m);
    levelTest = outcome == 0;
  }
  if (levelTest) {
    // The start-class rules take the machine's lock themselves.
    gangUnlockMachine(m, t.fn);
    GangStartClass rules;
    const int candidate = rules.IsMachineCandidate(m, t.step);
    gangLockMachine(m, t.fn);
    if (candidate == 0) {
      dprintfx(kGang,
               "Gang::reschedule_step:  cannot use machine %s since it is not a candidate based on the start "
               "class expression.\n",
               mname);
      outcome = -1;
      levelTest = false;
    } else if (checkOwnMachine(t.step, m) != 0) {
      dprintfx(kGang, "Gang::reschedule_step:  cannot use machine %s since fails check_machine.\n", mname);
      return -3;
    }
  }
  if (levelTest) outcome = ownMachineLevels(t, node, m, requested);
  bookOwnMachine(t, n, node, m, requested, outcome);
  return 0;
}

int Gang::ownMachineRefusal(OwnSliceTrial& t, cmMachine* m) {
  const char* sid = t.sid.c_str();
  const char* mname = m->name().c_str();
  t.set->lockSet(t.fn);
  const bool member = t.set->members().test(m->machine_index) != 0;
  t.set->unlockSet(t.fn);
  if (!member) {
    dprintfx(kGang, "Gang::reschedule_step %s using machine %s but it is no longer in the set. Will retry later.\n",
             sid, mname);
    return -2;
  }
  if (!m->isAvailable() && !(m->startdState() == "Drain" && m->steps_running > 0)) {
    dprintfx(kGang,
             "Gang::reschedule_step %s using machine %s but it is unavailable since not on the severpath and not "
             "draining. Will retry later.\n",
             sid, mname);
    return -3;
  }
  if (t.mode == 1 && m->recovery_initiators != 0) {
    dprintfx(kGang,
             "Gang::reschedule_step: step %s can not use machine %s that is reserved for other "
             "job...recovery_initiators>0\n",
             sid, mname);
    return -3;
  }
  if (t.mode == 1 && m->unpreemptable_step.load() == 1) {
    dprintfx(kGang, "Gang::reschedule_step: step %s can not use machine %s that is running an unpreemptable step\n",
             sid, mname);
    return -3;
  }
  // Initiators booked for steps no schedd has reported running there yet: the machine's
  // real use is not known.
  int starters = 0;
  for (const RunClassRec& r : m->run_classes) {
    dprintfx(kGang, "\tChecking class %s max=%d count=%d\n", r.name.c_str(), r.max, int(r.used));
    starters += r.used;
  }
  dprintfx(kGang,
           "Gang::reschedule_step:: machine %s has total starter_inuse=%d total preempted_initiators=%d total "
           "recovery_initiators=%d\n",
           mname, starters, m->preempt_count, m->recovery_initiators);
  const bool unreported = starters > m->preempt_count + m->recovery_initiators && m->tasks_running == 0;
  if (t.mode == 1 && unreported) {
    dprintfx(kGang,
             "Gang::reschedule_step: preempted step %s can not use machine %s that has jobs not reported back "
             "for schedd\n",
             sid, mname);
    return -3;
  }
  // The step itself is counted among its class's running steps while it holds its
  // machines: the limit is reached when the others already fill it.
  const ClassRec* cls = t.cls;
  if (cls != nullptr && cls->max_steps_running >= 0 && cls->steps_running - 1 >= cls->max_steps_running) {
    dprintfx(kGang,
             "%s: Job %s can not run because class %s already has %i jobs running and will exceed its maxjob "
             "limit of %i. \n",
             t.fn, sid, cls->name.c_str(), int(cls->steps_running) - 1, cls->max_steps_running);
    return -3;
  }
  if (t.mode == 0 && unreported) {
    dprintfx(kGang,
             "Gang::reschedule_step: recovering step %s can not use machine %s that has jobs not reported back "
             "for schedd\n",
             sid, mname);
    return -3;
  }
  return 0;
}

int Gang::ownMachineResources(OwnSliceTrial& t, Node* node, cmMachine* m) {
  // What its preemption gave back must be free again: judged beside the top dogs'
  // windows when the step is secondary.
  const char* mname = m->name().c_str();
  string why;
  int res = resources_fit(m, t.step, node, why) ? 0 : -1;
  if (t.record != nullptr) {
    dprintfx(kGang, "Gang::reschedule_step:  check_resources for step %s, machine %s, returned %d\n", t.sid.c_str(),
             mname, res);
  } else {
    if (res == 0 && t.list != nullptr) res = check_backfill_windows(t.step, node, m, *t.list);
    dprintfx(kGang, "Gang::reschedule_step:  check_backfill_resources for step %s, machine %s, returned %d\n",
             t.sid.c_str(), mname, res);
  }
  if (res != 0)
    dprintfx(kGang,
             "Gang::reschedule_step:  cannot use machine %s due to insufficient resources for step %s, "
             "check_resources returned %d.\n",
             mname, t.sid.c_str(), res);
  return res;
}

int Gang::ownMachineLevels(OwnSliceTrial& t, Node* node, cmMachine* m, int requested) {
  cmStep* step = t.step;
  const char* mname = m->name().c_str();
  const NodeMachineUsage* usage = node->machineUsage(mname);
  const bool adapters = step->adapterReqs.count() > 0 && usage != nullptr &&
                        (usage->adapterUsages.count() > 0 || usage->adapters.count() > 0);
  // Each level decides afresh: the last one examined gives the machine's outcome (0 when it
  // offers none).
  int outcome = 0;
  for (int level = 0; level < std::min(t.levels, m->max_mpl_cnt); level++) {
    outcome = -2;
    int used = 0;
    bool alone = false;
    for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
      cmStep* occupant = m->queryGangMatrixSlot(cpu, level);
      if (occupant == nullptr || occupant == step) continue;
      used++;
      alone = alone || sliceNotShared(occupant);
    }
    dprintfx(kGang, "Gang::reschedule_step: used initiator_cnt = %d, max_smp_task = %d requesting initiator %d\n", used,
             m->max_smp_tasks, requested);
    if (used + requested > m->max_smp_tasks || alone || (sliceNotShared(step) && used > 0)) continue;
    dprintfx(kGang, "Gang::reschedule_step: sucessful checking  used initiator_cnt = %d, max_smp_task = %d\n", used,
             m->max_smp_tasks);
    if (adapters && check_adapter_usage(step, m, node, 0, level) < requested) continue;
    // A recovering step's consumable resources were booked when its report was learned
    // (retake_consumables); a preempted one's preemptable resources went back with its
    // preemption and must be free at the level again.
    if (t.mode == 1) {
      const bool resolved = givenBackFree(step, m, level);
      dprintfx(D_RESOURCE, "CONS %s: called resolveResource on machine %s for step %s, mpl %d.  allResolved = %d\n",
               t.fn, mname, t.sid.c_str(), level, resolved ? 0 : -1);
      if (!resolved) {
        dprintfx(kGang, "Gang::reschedule_step: cannot reschedule step %s due to insufficient consumable resources\n",
                 t.sid.c_str());
        continue;
      }
    }
    outcome = 0;
    t.fit[static_cast<size_t>(level)]++;
  }
  return outcome;
}

void Gang::bookOwnMachine(OwnSliceTrial& t, int n, Node* node, cmMachine* m, int requested, int outcome) {
  cmStep* step = t.step;
  Backfill* record = t.record;
  GangAccumulator* acc = t.acc;
  const char* mname = m->name().c_str();
  if (step->stepVars().blocking != StepVars::UNSPECIFIED) m->topDog().inits_at_delay_time = requested;
  if (outcome == 0) {
    dprintfx(kGang, "Gang::reschedule_step: add machine %s for step %s to run list \n", mname, t.sid.c_str());
    if (record != nullptr && n < static_cast<int>(record->vector_map.size()) &&
        m->machine_index < record->vector_map[static_cast<size_t>(n)].length())
      record->vector_map[static_cast<size_t>(n)].set(m->machine_index);
    if (m->hasFlag(cmMachine::MASTER_ONLY)) {
      acc->master_needed--;
    } else {
      acc->taskCount += tasksPerInstance(node);
      acc->workers_needed--;
    }
  } else if (record != nullptr) {
    dprintfx(kGang, "Gang::reschedule_step: add machine %s for step %s to slot_anchor \n", mname, t.sid.c_str());
    if (Slot* slot = ownMachineFreeAt(step, m, requested)) {
      if (n < static_cast<int>(record->vector_map.size()) &&
          m->machine_index < record->vector_map[static_cast<size_t>(n)].length())
        record->vector_map[static_cast<size_t>(n)].set(m->machine_index);
      acc->insertSlot(n, slot);
    }
  }
}

int Gang::pickOwnSlice(OwnSliceTrial& t) {
  // The lowest level that holds every machine wins; otherwise the level most of them fit.
  int rc = -2;
  int bestCount = -1;
  t.set->lockSet(t.fn);
  for (int level = 0; level < t.levels; level++) {
    dprintfx(kGang, "%s: mpl_machine_cnt[%d] = %d, total_nodes = %d, mc_cnt = %d\n", t.fn, level,
             t.fit[static_cast<size_t>(level)], t.total, bestCount);
    if (t.total > 0 && t.fit[static_cast<size_t>(level)] >= t.total) {
      rc = 0;
      t.step->mpl_id = level;
      dprintfx(kGang, "%s: Step %s new mplID is %d\n", t.fn, t.sid.c_str(), level);
      break;
    }
    if (t.fit[static_cast<size_t>(level)] > bestCount) {
      bestCount = t.fit[static_cast<size_t>(level)];
      t.best = level;
    }
  }
  t.set->unlockSet(t.fn);
  if (bestCount <= 0) t.best = -1;
  dprintfx(kGang, "%s: After checking mpl_machine_cnt, step %s has mplID %d\n", t.fn, t.sid.c_str(), t.step->mpl_id);
  return rc;
}

void Gang::countAtOwnSlice(OwnSliceTrial& t) {
  // Counted at its level on each of its machines; release_gang_slots gives the count back
  // for every step that holds cells (a resumed one as well as a recovered one).
  cmStep* step = t.step;
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    gangLockMachine(m, t.fn);
    if (static_cast<int>(m->running_steps_mpl.size()) <= step->mpl_id) m->running_steps_mpl.resize(step->mpl_id + 1, 0);
    dprintfx(kGang,
             "Gang::reschedule_step: - running_steps_mpl for step %s on machine %s with mplid %d  "
             "cm_machine->running_steps_mpl[%d]= %d\n",
             t.sid.c_str(), m->name().c_str(), step->mpl_id, step->mpl_id, m->running_steps_mpl[step->mpl_id]);
    m->running_steps_mpl[step->mpl_id]++;
    dprintfx(kGang, "Gang::reschedule_step: - increment running_steps_mpl for step %s on machine %s with mplid %d\n",
             t.sid.c_str(), m->name().c_str(), step->mpl_id);
    gangUnlockMachine(m, t.fn);
  }
}

int Gang::reserveOwnMachines(OwnSliceTrial& t) {
  // No level now: the step holds its machines from the time enough of them free up.
  cmStep* step = t.step;
  Backfill* record = t.record;
  GangAccumulator* acc = t.acc;
  dprintfx(kGang, "Gang::reschedule_step: can not find an mpl to start the step %s\n", t.sid.c_str());
  int rc = -2;
  int slots = 0;
  int latest = 0;
  for (GangAccumulator::NodeList& l : acc->node) {
    slots += l.num_slots;
    for (Slot* s = l.slots; s != nullptr; s = s->next) latest = std::max(latest, s->time);
  }
  if (slots < acc->workers_needed) {
    dprintfx(kGang, "Gang::reschedule_step: could not reserve nodes for step %s\n", t.sid.c_str());
    return -3;
  }
  record->delay_time = latest;
  record->mpl = t.best;
  for (int n = 0; n < t.nodes; n++) {
    Node* node = step->nodes.at(n);
    for (cmMachine* m : acc->node[static_cast<size_t>(n)].run_list) {
      BitVector& map = record->vector_map[static_cast<size_t>(n)];
      if (m->machine_index >= map.length()) continue;
      if (map.test(m->machine_index) == 0) {
        gangLockMachine(m, t.fn);
        t.set->lockSet(t.fn);
        const bool member = t.set->members().test(m->machine_index) != 0;
        t.set->unlockSet(t.fn);
        gangUnlockMachine(m, t.fn);
        if (!member) {
          dprintfx(kGang, "Gang::reschedule_step: cannot find originally assigned machine for the step %s\n",
                   t.sid.c_str());
          rc = -3;
          continue;
        }
        map.set(m->machine_index);
      }
      resource_at_delay_time(record, m, node);
    }
  }
  return rc;
}

int Gang::reassign_step(cmStep* step, int mode) {
  const string sid = step->id();
  if (mode == 1) {
    // A preempted step takes its cells at the new level here; its machine counts, CPUs,
    // windows and preemptable resources are taken again by the resume (cmStep::resume).
    const int level = step->mpl_id;
    int j = 0;
    for (cmMachine* m : step->run_mach) {
      if (m == nullptr || level < 0) continue;
      gangLockMachine(m, QV_FUNC_NAME);
      const int count = step->tasksOn(m);
      if (m->getCurrentMPL() < level + 1) m->setCurrentMPL(level + 1);
      takeFreeGangCells(m, level, step, count);
      dprintfx(kGang, "Machine %s reassigned to step %s as machine %d with %d processors\n", m->name().c_str(),
               sid.c_str(), j++, count);
      gangUnlockMachine(m, QV_FUNC_NAME);
    }
    step->resume(false);
    startOrderThread(step, true);
    return 0;
  }
  const string cls = step->className();
  const int level = step->mpl_id;
  const int reqs = step->adapterReqs.count();
  // What this call booked on each machine, to be given back when a later machine refuses:
  // a step half booked would hold cells no report of its own explains.
  struct Booked {
    cmMachine* machine;
    int count;
    int recovery_initiators;
    int exclusive_use;
    bool windows;
    std::vector<int> cells;  // the CPU columns taken at the slice
  };
  std::vector<Booked> booked;
  int j = 0;
  for (cmMachine* m : step->run_mach) {
    if (m == nullptr) continue;
    gangLockMachine(m, QV_FUNC_NAME);
    const int count = step->tasksOn(m);
    // The adapter usages learned with the step stay; a machine where none was learned books
    // them now, and one whose adapters cannot take them refuses the step.
    bool windows = false;
    if (reqs > 0 && adapter_windows_on(step, m) == 0) {
      windows = true;
      if (book_adapter_windows(step, m, nullptr, count) < reqs) {
        release_adapter_windows(step, m);
        dprintfx(D_ALWAYS, "Gang::reassign_step: the adapter usages of step %s cannot be established on machine %s\n",
                 sid.c_str(), m->name().c_str());
        gangUnlockMachine(m, QV_FUNC_NAME);
        for (const Booked& b : booked) {
          gangLockMachine(b.machine, QV_FUNC_NAME);
          for (int cpu : b.cells) b.machine->releaseGangMatrixSlot(cpu, level);
          if (RunClassRec* rc = b.machine->runClass(cls)) rc->used = std::max(0, rc->used - 1);
          b.machine->tasks_running = std::max(0, b.machine->tasks_running - b.count);
          b.machine->steps_running = std::max(0, b.machine->steps_running - 1);
          b.machine->recovery_initiators = b.recovery_initiators;
          b.machine->exclusive_use = b.exclusive_use;
          if (b.windows) release_adapter_windows(step, b.machine);
          dprintfx(kGang, "Gang::reassign_step: machine %s given back by step %s\n", b.machine->name().c_str(),
                   sid.c_str());
          gangUnlockMachine(b.machine, QV_FUNC_NAME);
        }
        return -1;
      }
    }
    Booked b{m, count, m->recovery_initiators, int(m->exclusive_use), windows, {}};
    if (m->getCurrentMPL() < level + 1) m->setCurrentMPL(level + 1);
    std::vector<int> free;
    for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++)
      if (m->queryGangMatrixSlot(cpu, level) == nullptr) free.push_back(cpu);
    takeFreeGangCells(m, level, step, count);
    for (int cpu : free)
      if (m->queryGangMatrixSlot(cpu, level) == step) b.cells.push_back(cpu);
    booked.push_back(std::move(b));
    dprintfx(kGang, "Machine %s reassigned to step %s as machine %d with %d processors\n", m->name().c_str(),
             sid.c_str(), j++, count);
    // One initiator per step on a machine, as a placed step books it (release_machines gives
    // back the same).
    RunClassRec* rc = m->runClass(cls);
    if (rc != nullptr)
      rc->used++;
    else
      dprintfx(D_ALWAYS, "Server run class record not found for step %s\n", sid.c_str());
    m->tasks_running += count;
    m->steps_running++;
    m->recovery_initiators = std::max(0, m->recovery_initiators - count);
    dprintfx(kGang, "%s: recovery_initiators on machine %s decremented to %d\n", QV_FUNC_NAME, m->name().c_str(),
             m->recovery_initiators);
    if (step->nodeUsage == Step::NOT_SHARED) m->exclusive_use = 1;
    dprintfx(kGang, "%s: machine %s: tasks_running=%d steps_running=%d runclass_rec->count=%d\n", QV_FUNC_NAME,
             m->name().c_str(), int(m->tasks_running), int(m->steps_running), rc != nullptr ? int(rc->used) : 0);
    gangUnlockMachine(m, QV_FUNC_NAME);
  }
  // Booked on every machine: it is no longer waiting to be recovered (one with no machines
  // stays so, to be looked at again).
  if (!booked.empty()) step->gangRecovery().in_path = 0;
  return 0;
}

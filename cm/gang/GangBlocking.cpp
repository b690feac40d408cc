// The gang scheduler's placement of a step that gives its total tasks: the candidates of the
// blocking front end (each machine with the tasks it may take now), the START_CLASS filter over
// them, and the two slot searches that lay the tasks out at a time slice, in blocks of the
// blocking factor or packed. The arithmetic is in the pure functions at the top (GangBlocking.h).
#include "cm/gang/GangBlocking.h"

#include <algorithm>
#include <climits>
#include <cstdint>

#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/core/GangSet.h"
#include "cm/gang/GangStartClass.h"
#include "cm/core/Allocation.h"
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
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"

// ---- the arithmetic ---------------------------------------------------------------------------

int gangBlockCandidates(int total, int block, bool unlimited, const std::vector<int>& maxTasks,
                        std::vector<bool>& usable) {
  block = std::max(1, block);
  int remainder = unlimited ? 0 : total % block;
  int wanted = total;
  usable.assign(maxTasks.size(), false);
  for (size_t i = 0; i < maxTasks.size(); i++) {
    const int m = maxTasks[i];
    if (remainder > 0 && remainder <= m % block) {
      wanted -= remainder;
      remainder = 0;
      usable[i] = true;
    }
    if (m >= block) {
      usable[i] = true;
      wanted -= (m / block) * block;
    }
  }
  return wanted;
}

std::vector<int> gangPlanBlocks(int total, int factor, const std::vector<GangBlockMachine>& machines, int* left) {
  std::vector<int> tasks(machines.size(), 0);
  int block = std::max(1, factor);
  int remainder = total % block;
  int wanted = total;
  bool placedSome = true;
  while (wanted >= 1 && placedSome) {
    placedSome = false;
    for (size_t i = 0; i < machines.size() && wanted >= 1; i++) {
      const int held = tasks[i];
      int count = machines[i].count - held;
      if (count < 1) continue;
      block = std::min(block, wanted);
      int assigned = 0;
      if (remainder != 0 && remainder <= count % block) {
        // The remainder block is taken only by a machine whose starters hold it.
        if (held + remainder > machines[i].starters) continue;
        wanted -= remainder;
        assigned = remainder;
        count -= remainder;
        remainder = 0;
      }
      // One full block a pass; a machine that took the remainder but has no starters for a
      // block keeps the remainder alone.
      if (count >= block && wanted >= block && held + assigned + block <= machines[i].starters) {
        assigned += block;
        wanted -= block;
      }
      if (assigned > 0) {
        tasks[i] += assigned;
        placedSome = true;
      }
    }
  }
  *left = wanted;
  return tasks;
}

std::vector<int> gangPlanPacking(int total, const std::vector<int>& maxTasks, const std::vector<int>& counts,
                                 int* left) {
  std::vector<size_t> order;
  for (size_t i = 0; i < maxTasks.size(); i++)
    if (maxTasks[i] > 0) order.push_back(i);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return maxTasks[a] > maxTasks[b]; });
  std::vector<int> tasks(maxTasks.size(), 0);
  int wanted = total;
  for (size_t i : order) {
    if (wanted < 1) break;
    const int count = std::min({counts[i], maxTasks[i], wanted});
    if (count < 1) continue;
    tasks[i] = count;
    wanted -= count;
  }
  *left = wanted;
  return tasks;
}

// ---- the machines -----------------------------------------------------------------------------

namespace {

constexpr uint64_t kDetail = D_NEGOTIATE;

int tasksPerInstance(const Node* n) { return n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1; }

bool sliceNotShared(const cmStep* s) { return s != nullptr && s->nodeUsage == Step::SLICE_NOT_SHARED; }

int endIfStartedNow(cmStep* step) {
  const int64_t hard = step->stepVars().wallClockLimit.hard();
  if (hard < 0) return INT_MAX;
  const int64_t end = static_cast<int64_t>(qv_time()) + hard;
  return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

// What the machine's cells at slice hold: the CPU slots used and whether a step there wants
// the slice of the machine alone.
void sliceUse(cmMachine* m, int slice, int* used, bool* alone) {
  *used = 0;
  *alone = false;
  for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks); cpu++) {
    cmStep* occupant = m->queryGangMatrixSlot(cpu, slice);
    if (occupant == nullptr) continue;
    (*used)++;
    *alone = *alone || sliceNotShared(occupant);
  }
}

// The consumable resources of the node at the slice: how many of its tasks what the steps
// holding machines leave of the cluster's floating resources, and then the machine's, allow
// (INT_MAX for a node that asks for none). Floating resources for fewer than least tasks count
// as none.
int consumableTasks(cmStep* step, cmMachine* m, Node* node, int slice, int least = 1) {
  QvResourceList floating;
  floatingResourcesLeft(floating, step);
  ResourceResolver r({m}, &floating);
  r.initializeResourceReqState(*node);
  r.initResolveResources(m);
  int allowed = r.resolveHowManyResources(*node, ResourceResolver::NOW, nullptr, 0);
  if (allowed < least) allowed = 0;
  if (allowed > 0) allowed = std::min(allowed, r.resolveHowManyResources(*node, ResourceResolver::NOW, m, slice));
  return allowed;
}

// The tasks a secondary step may run on the machine beside the top dog of one window: what the
// window leaves free at the top dog's delay time, none when the node's consumable resources
// would not leave the top dog its share then.
int windowTasks(Scheduler& sched, cmStep* step, Node* node, cmMachine* m, const Backfill* window, Node* topNode) {
  const int kind = sched.kind();
  cmStep* top = window->top_dog;
  const bool topBlocking = top != nullptr && top->stepVars().blocking != StepVars::UNSPECIFIED;
  const int reserved = topBlocking ? m->topDog().inits_at_delay_time : tasksPerInstance(topNode);
  int room = m->topDog().backfill_starters - reserved;
  const bool sameClass = window->class_rec != nullptr ? window->class_rec == step->class_rec
                                                      : top != nullptr && top->className() == step->className();
  // The class's initiators count steps: one more step of the class must fit beside the top dog.
  if (sameClass && m->topDog().backfill_class_inits < 1 + (topBlocking ? 1 : reserved)) room = 0;
  if (top != nullptr &&
      (top->nodeUsage == Step::NOT_SHARED || (top->nodeUsage == Step::SLICE_NOT_SHARED && kind != Scheduler::GANG))) {
    dprintfx(kDetail, "Top job will be running not shared; it cannot be used for secondary job\n");
    room = 0;
  }
  // The top dog's adapters at its delay time: what its tasks leave of the windows bounds the
  // step's tasks.
  if (room > 0 && top != nullptr && top->adapterReqs.count() > 0 && step->adapterReqs.count() > 0)
    room = std::min(room, sched.adapter_window_tasks(step, node, m, window, reserved));
  if (room > 0 && !consumablesLeaveTopDogRoom(step, node, m, window, topNode, reserved,
                                              "Scheduler::get_resource_window_tasks", true))
    room = 0;
  return std::max(0, room);
}

}  // namespace

int Gang::get_free_machine_slots(cmStep* step, Node* node, cmMachine* m, const std::vector<Backfill*>& windows) {
  const string sid = step->id();
  const string name = m->name();
  if (step->nodeUsage == Step::NOT_SHARED && m->steps_running > 0) {
    dprintfx(kDetail, "Machine %s is running steps, job %s asks for not shared nodes, no machine slots available\n",
             name.c_str(), sid.c_str());
    return 0;
  }
  const int classFree = m->freeInitiators(step->className());
  if (classFree < 1) {
    dprintfx(kDetail, "RunClass %s is busy on machine %s, no machine slots available\n", step->className().c_str(),
             name.c_str());
    return 0;
  }
  if (m->tasks_running >= m->max_starters) {
    dprintfx(kDetail, "Machine %s is busy: tasks_running=%d max_starters=%d, no machine slots available\n",
             name.c_str(), int(m->tasks_running), m->max_starters);
    return 0;
  }
  // The class's free initiators bound the tasks as much as the machine's free starters do.
  int slots = std::min(classFree, m->max_starters - m->tasks_running);
  if (step->adapterReqs.count() > 0 && !check_adapter_usage(step, m, node, 0, 2)) {
    dprintfx(kDetail, "Adapter check fails in machine %s for step %s\n", name.c_str(), sid.c_str());
    return 0;
  }
  // The floating resources must hold at least the first node requirement's minimum.
  const int least = step->nodes.count() > 0 ? std::max(1, step->nodes.at(0)->minInstances) : 1;
  const int consumables = consumableTasks(step, m, node, 0, least);
  if (consumables < 1) {
    dprintfx(kDetail, "CONS: Consumable resource check failed in machine %s for step %s : %s.\n", name.c_str(),
             sid.c_str(), QV_FUNC_NAME);
    return 0;
  }
  slots = std::min(slots, consumables);
  const int end = endIfStartedNow(step);
  for (const Backfill* w : windows) {
    if (w == nullptr || w->top_dog == nullptr || w->top_dog == step) continue;
    if (step->canPreemptStep(w->top_dog)) {
      dprintfx(kDetail,
               "Since the topdog step %s can be preempted by step %s, this step can run at delay time on machine %s \n",
               w->top_dog->id().c_str(), sid.c_str(), name.c_str());
      return slots;
    }
    if (w->delay_time >= end) continue;
    dprintfx(kDetail, "Step %s end time is %d and later than delay time of %d \n", sid.c_str(), end, w->delay_time);
    const int nodes = std::min(w->top_dog->nodes.count(), static_cast<int>(w->vector_map.size()));
    for (int k = 0; k < nodes; k++) {
      if (m->machine_index < 0 || w->vector_map[static_cast<size_t>(k)].test(m->machine_index) == 0) continue;
      dprintfx(kDetail, "Step %s end time is beyond delay start time; Checking resource consumption \n", sid.c_str());
      const int room = windowTasks(*this, step, node, m, w, w->top_dog->nodes.at(k));
      dprintfx(kDetail, "get_resource_window_tasks for machine %s and step %s returns %d\n", name.c_str(), sid.c_str(),
               room);
      slots = std::min(slots, room);
      break;
    }
  }
  dprintfx(kDetail, "get_free_machine_slots: machine %s and step %s free task slots =  %d\n", name.c_str(), sid.c_str(),
           slots);
  return slots;
}

int Gang::ChkStartExpression(cmStep* step, GangAccumulator* acc, int n) {
  GangAccumulator::NodeList& list = acc->node[static_cast<size_t>(n)];
  GangStartClass rules;
  std::vector<cmMachine*> kept;
  std::vector<int> keptTasks;
  for (size_t i = 0; i < list.run_list.size(); i++) {
    cmMachine* m = list.run_list[i];
    // The rules take the machine's lock themselves.
    if (rules.IsMachineCandidate(m, step) == 1) {
      dprintfx(kDetail, "Gang::ChkStartExpression(): Machine(name = %s) can run step(id = %s)\n", m->name().c_str(),
               step->id().c_str());
      kept.push_back(m);
      if (i < list.tasks.size()) keptTasks.push_back(list.tasks[i]);
      continue;
    }
    // Offered back as a slot from the latest end of the steps in its cells, at any slice.
    gangLockMachine(m, QV_FUNC_NAME);
    int latest = 0;
    for (int cpu = 0; cpu < m->gangCpuCount(); cpu++)
      for (int slice = 0; slice < std::max(1, m->max_mpl_cnt); slice++)
        if (cmStep* s = m->queryGangMatrixSlot(cpu, slice)) latest = std::max(latest, s->expected_end_time);
    gangUnlockMachine(m, QV_FUNC_NAME);
    acc->insertSlot(n, m, latest);
    dprintfx(kDetail, "Gang::ChkStartExpression():adding slot with delay time of %d to SourceAcc\n", latest);
  }
  list.run_list = kept;
  list.tasks = keptTasks;
  return 0;
}

void Gang::startClassFilter(cmStep* step, GangAccumulator* acc, const char* front, const char* afterName) {
  const bool anyRules = (step->class_rec != nullptr && step->class_rec->start_rules != nullptr) ||
                        (QvConfig::this_cluster != nullptr && QvConfig::this_cluster->getCMStartclass("allclasses"));
  if (!anyRules) return;
  for (int n = 0; n < static_cast<int>(acc->node.size()); n++) {
    dprintfx(kDetail, "%s: available machine for node[%d]=%d before ChkStartExpress\n", front, n,
             static_cast<int>(acc->node[static_cast<size_t>(n)].run_list.size()));
    ChkStartExpression(step, acc, n);
    dprintfx(kDetail, "%s: available machines for scheduling after ChkStartExpression %d\n", afterName,
             static_cast<int>(acc->node[static_cast<size_t>(n)].run_list.size()));
  }
}

// ---- the front end ----------------------------------------------------------------------------

int Gang::schedule_by_blocking(cmStep* step, GangAccumulator* acc, uint64_t /*fabric*/, Backfill* record,
                               std::vector<Backfill*>& backfill_list) {
  cm* c = cm::thecm;
  const string sid = step->id();
  Node* node = step->nodes.count() > 0 ? step->nodes.at(0) : nullptr;
  if (node == nullptr) return -4;
  const bool unlimited = step->stepVars().blocking == StepVars::UNLIMITED;
  const int total = step->totalBlockTasks();
  const int block = unlimited ? 1 : std::max(1, step->stepVars().blockingFactor);
  acc->master_needed = 0;
  acc->workers_needed = total;
  if (unlimited)
    dprintfx(kDetail, "Gang::schedule_by_blocking: Step %s requests unlimited blocking for %d tasks\n", sid.c_str(),
             total);
  else
    dprintfx(kDetail, "Gang::schedule_by_blocking: Step %s has blocking factor = %d, tasks = %d, remainder=%d\n",
             sid.c_str(), block, total, total % block);

  // What each machine of the path may take now.
  std::vector<cmMachine*> machines = cm_paths::pathMachines(c->serverpath);
  std::vector<int> maxTasks(machines.size(), 0);
  // The machines that may serve the step at all, whatever they hold now (a preemption may
  // free them).
  BitVector& eligible = acc->node[0].eligible;
  int width = room_.bitmap_length;
  for (cmMachine* m : machines) width = std::max(width, m->machine_index + 1);
  eligible = BitVector(width);
  for (size_t i = 0; i < machines.size(); i++) {
    cmMachine* m = machines[i];
    gangLockMachine(m, QV_FUNC_NAME);
    string why;
    if (m->machine_index < 0 || !c->machine_fits(m, step, why, false, node)) {
      if (why.length() > 0) dprintfx(kDetail, "Gang::schedule_by_blocking: %s\n", why.c_str());
    } else if (m->recovery_initiators != 0) {
      dprintfx(kDetail, "Gang::schedule_by_blocking: machine %s not available, recovery_initiators = %d\n",
               m->name().c_str(), m->recovery_initiators);
    } else if (!resources_fit(m, step, node, why)) {
      eligible.set(m->machine_index);
      dprintfx(kDetail, "Gang::schedule_by_blocking: %s\n", why.c_str());
    } else {
      eligible.set(m->machine_index);
      maxTasks[i] = std::min(get_free_machine_slots(step, node, m, backfill_list), std::max(0, m->max_smp_tasks));
      // A step with a resource-set request takes no more tasks than the machine's CPUs (or
      // modules) can give it.
      if (maxTasks[i] > 0) maxTasks[i] = std::min(maxTasks[i], cpu_task_slots(m, step, {}, maxTasks[i]));
      dprintfx(kDetail, "Gang::schedule_by_blocking: Machine %s [%d] has %d free task slots\n", m->name().c_str(),
               m->machine_index, maxTasks[i]);
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
  }

  // The machines that can take the remainder block or a full one.
  std::vector<bool> usable;
  acc->workers_needed = gangBlockCandidates(total, block, unlimited, maxTasks, usable);
  GangAccumulator::NodeList& list = acc->node[0];
  for (size_t i = 0; i < machines.size(); i++) {
    if (!usable[i]) continue;
    cmMachine* m = machines[i];
    if (maxTasks[i] >= block)
      dprintfx(kDetail, "Gang::schedule_by_blocking: Machine %s can possibly run %d full blocks of %d tasks\n",
               m->name().c_str(), maxTasks[i] / block, block);
    dprintfx(kDetail, "Gang::schedule_by_blocking: Machine %s with max_tasks = %d can be used.\n", m->name().c_str(),
             maxTasks[i]);
    if (record != nullptr && !record->vector_map.empty() && m->machine_index < record->vector_map[0].length())
      record->vector_map[0].set(m->machine_index);
    list.run_list.push_back(m);
    list.tasks.push_back(maxTasks[i]);
  }
  cm_paths::releasePathMachines(machines);

  startClassFilter(step, acc, "Gang::schedule_by_blocking", "Gang::schedule_by_blocking");

  const int rc = schedule_by_disjset(step, acc, record);
  dprintfx(kDetail, "Gang::schedule_by_blocking: return code after schedule_by_disjset=%d, best possible mpl= %d\n", rc,
           acc->mpl_id);
  if (rc < 0 && record != nullptr) {
    dprintfx(kDetail, "schedule_by_blocking: Top Dog Step is %s, getting future machine slots\n", sid.c_str());
    for (size_t i = 0; i < list.run_list.size(); i++) {
      cmMachine* m = list.run_list[i];
      gangLockMachine(m, QV_FUNC_NAME);
      m->topDog().inits_at_delay_time = i < list.tasks.size() ? list.tasks[i] : 0;
      gangUnlockMachine(m, QV_FUNC_NAME);
    }
    // Only machines the step may run on at all give it future blocks.
    list.dropHint();
    list.num_slots += get_future_machine_slots(&list.slots, step, node, block, &eligible);
  }
  if (rc < 0)
    dprintfx(kDetail,
             "Gang::schedule_by_blocking: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n", rc,
             static_cast<int>(list.run_list.size()), acc->mpl_id);
  return rc;
}

// ---- the slot searches ------------------------------------------------------------------------

namespace {

// Shared by the two searches: the counts of every candidate at slice s (0 where it is not
// available there, its bit cleared in the slice's map), read under each machine's lock.
std::vector<GangBlockMachine> blockCounts(Gang& gang, cmStep* step, const BitVector& select, const GangAccumulator* acc,
                                          int s, BitVector& sliceMap, const char* caller) {
  cm* c = cm::thecm;
  const string sid = step->id();
  Node* node = step->nodes.at(0);
  const std::vector<cmMachine*>& cands = acc->node[0].run_list;
  std::vector<GangBlockMachine> out(cands.size());
  for (size_t i = 0; i < cands.size(); i++) {
    cmMachine* m = cands[i];
    const int index = m->machine_index;
    if (index < 0 || index >= select.length() || !select.test(index) || !sliceMap.test(index)) continue;
    gangLockMachine(m, caller);
    dprintfx(kDetail, "%s: checking availability for machine %s with index = %d at mpl = %d, max_mpl = %d\n", caller,
             m->name().c_str(), index, s, m->max_mpl_cnt);
    if (s >= m->max_mpl_cnt) {
      sliceMap.clear(index);
      gangUnlockMachine(m, caller);
      continue;
    }
    const int adapter =
        step->adapterReqs.count() == 0 ? INT_MAX : (gang.check_adapter_usage(step, m, node, 4, s) ? INT_MAX : 0);
    const int allowed = consumableTasks(step, m, node, s);
    int used = 0;
    bool alone = false;
    sliceUse(m, s, &used, &alone);
    dprintfx(kDetail, "%s: cpu used slot = %d at mpl = %d alone = %d\n", caller, used, s, alone ? 1 : 0);
    const int count = std::min({std::max(0, m->max_smp_tasks) - used, adapter, allowed});
    const int limit = c->max_steps_running_per_machine();
    const bool overLimit = s < static_cast<int>(m->running_steps_mpl.size()) && m->running_steps_mpl[s] >= limit;
    if (overLimit)
      dprintfx(
          kDetail,
          "WLM(%s): Machine %s has %d steps running at mpl %d. Scheduling a new step %s would exceed the number of "
          "allowed steps %d.\n",
          caller, m->name().c_str(), m->running_steps_mpl[s], s, sid.c_str(), limit);
    if ((count < m->max_smp_tasks && sliceNotShared(step)) || alone || overLimit || count < 1) {
      dprintfx(kDetail, "%s: mpl=%d is not available on this machine %s\n", caller, s, m->name().c_str());
      sliceMap.clear(index);
    } else {
      out[i].count = count;
      out[i].starters = m->max_starters - m->tasks_running;
    }
    gangUnlockMachine(m, caller);
  }
  return out;
}

// The placement of one slice's plan in work: the machines that got tasks in candidate order,
// with their tasks; with cpus, the first free CPU columns of each at the slice.
void blockPlacement(const GangAccumulator* acc, const std::vector<int>& tasks, int s, bool cpus, GangAccumulator* work,
                    const char* caller) {
  GangAccumulator::NodeList& out = work->node[0];
  out.run_list.clear();
  out.tasks.clear();
  out.run_list_cpu.clear();
  work->taskCount = 0;
  const std::vector<cmMachine*>& cands = acc->node[0].run_list;
  for (size_t i = 0; i < cands.size(); i++) {
    if (tasks[i] < 1) continue;
    out.run_list.push_back(cands[i]);
    out.tasks.push_back(tasks[i]);
    work->taskCount += tasks[i];
    if (!cpus) continue;
    cmMachine* m = cands[i];
    gangLockMachine(m, caller);
    int taken = 0;
    for (int cpu = 0; cpu < std::max(0, m->max_smp_tasks) && taken < tasks[i]; cpu++) {
      if (m->queryGangMatrixSlot(cpu, s) != nullptr) continue;
      out.run_list_cpu.push_back(cpu);
      taken++;
      dprintfx(kDetail, "%s: after insert into work_acc->run_list.cpu[0], size = %d, entry is %d\n", caller,
               static_cast<int>(out.run_list_cpu.size()), cpu);
    }
    gangUnlockMachine(m, caller);
  }
}

// A search starts from an empty placement: work may hold an earlier set's.
void clearPlacement(GangAccumulator* work) {
  for (GangAccumulator::NodeList& n : work->node) {
    n.run_list.clear();
    n.tasks.clear();
    n.run_list_cpu.clear();
  }
  work->taskCount = 0;
  work->master_needed = 0;
  work->mpl_id = -1;
}

// The candidates (acc's node 0) that are members of select.
BitVector candidatesIn(const BitVector& select, const GangAccumulator* acc) {
  BitVector out(select.length());
  for (cmMachine* m : acc->node[0].run_list)
    if (m->machine_index >= 0 && m->machine_index < select.length() && select.test(m->machine_index))
      out.set(m->machine_index);
  return out;
}

// The end of both searches: at the slice that fits (fit, -1 when none) the plan with its CPU
// columns; otherwise the best slice and the last slice's plan without CPU columns. 0 or -1.
int finishSearch(const string& sid, const GangAccumulator* acc, const std::vector<int>& plan, int fit, int bestSlice,
                 GangAccumulator* work, const char* me) {
  int rc = 0;
  if (fit >= 0) {
    work->mpl_id = fit;
    dprintfx(kDetail, "%s: Step %s can start at mpl = %d \n", me, sid.c_str(), fit);
    blockPlacement(acc, plan, fit, true, work, me);
  } else {
    rc = -1;
    work->mpl_id = bestSlice;
    dprintfx(kDetail, "%s: Step %s can not find a mpl to run, best possible mpl is %d\n", me, sid.c_str(), bestSlice);
    if (!plan.empty()) blockPlacement(acc, plan, -1, false, work, me);
  }
  dprintfx(kDetail, "%s: rc=%d, work_acc->mpl_id=%d, acc->run_list->size=%d\n", me, rc, work->mpl_id,
           static_cast<int>(acc->node[0].run_list.size()));
  return rc;
}

// Whether all the step's tasks together fit what the steps holding machines leave of the
// cluster's floating resources (each machine's own share is judged per slice; this is the sum
// over the machines). A shortfall is logged with caller's name.
bool floatingHoldsAllTasks(cmStep* step, const char* caller) {
  Node* first = step->nodes.count() > 0 ? step->nodes.at(0) : nullptr;
  const int total = step->totalBlockTasks();
  const string why = floatingShortfall(
      step, [first, total](const Node* n) { return n == first ? total : 0; }, [](const cmStep*) { return true; });
  if (why.length() == 0) return true;
  dprintfx(kDetail, "%s: %s\n", caller, why.c_str());
  return false;
}

}  // namespace

int Gang::schedule_gang_slot_blocking(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                                      GangAccumulator* work) {
  const char* me = "Gang::schedule_gang_slot_blocking";
  const string sid = step->id();
  const int total = step->totalBlockTasks();
  const int factor = std::max(1, step->stepVars().blockingFactor);
  lo = std::max(lo, 0);
  clearPlacement(work);
  const BitVector reduction = candidatesIn(select, acc);
  int bestPlaced = -1;
  int bestSlice = -1;
  std::vector<int> plan;
  // Short of floating resources no slice serves: the search still finds the best slice.
  const bool floatingHolds = floatingHoldsAllTasks(step, me);
  for (int s = lo; s < hi; s++) {
    BitVector sliceMap = reduction;
    const std::vector<GangBlockMachine> counts = blockCounts(*this, step, select, acc, s, sliceMap, me);
    int left = total;
    plan = gangPlanBlocks(total, factor, counts, &left);
    const int placed = total - left;
    work->workers_needed = left;
    dprintfx(kDetail, "%s: remainder = %d, work_acc->workers_needed = %d, blocking_factor = %d\n", me, total % factor,
             left, factor);
    if (left == 0 && floatingHolds) {
      work->mpl_id = s;
      break;
    }
    if (placed > bestPlaced) {
      bestPlaced = placed;
      bestSlice = s;
    }
  }
  return finishSearch(sid, acc, plan, work->mpl_id, bestSlice, work, me);
}

int Gang::schedule_gang_slot_packing(cmStep* step, const BitVector& select, const GangAccumulator* acc, int lo, int hi,
                                     GangAccumulator* work) {
  const char* me = "Gang::schedule_gang_slot_packing";
  const string sid = step->id();
  const int total = step->totalBlockTasks();
  lo = std::max(lo, 0);
  clearPlacement(work);
  const BitVector reduction = candidatesIn(select, acc);
  const GangAccumulator::NodeList& cands = acc->node[0];
  std::vector<int> maxTasks(cands.run_list.size(), 0);
  for (size_t i = 0; i < maxTasks.size() && i < cands.tasks.size(); i++) maxTasks[i] = cands.tasks[i];
  int bestSlice = -1;
  std::vector<int> plan;
  int left = total;
  const bool floatingHolds = floatingHoldsAllTasks(step, me);
  for (int s = lo; s < hi && work->mpl_id == -1; s++) {
    BitVector sliceMap = reduction;
    const std::vector<GangBlockMachine> machines = blockCounts(*this, step, select, acc, s, sliceMap, me);
    std::vector<int> counts(machines.size());
    bool any = false;
    for (size_t i = 0; i < machines.size(); i++) {
      counts[i] = machines[i].count;
      any = any || (counts[i] > 0 && maxTasks[i] > 0);
    }
    plan = gangPlanPacking(total, maxTasks, counts, &left);
    work->workers_needed = left;
    for (size_t i = 0; i < plan.size(); i++)
      if (plan[i] > 0)
        dprintfx(kDetail, "%s: Machine %s[%d] assigned %d tasks, machine_total = %d, tasks remaining = %d\n", me,
                 cands.run_list[i]->name().c_str(), cands.run_list[i]->machine_index, plan[i], plan[i], left);
    if (left == 0 && floatingHolds) work->mpl_id = s;
    if (bestSlice == -1 && any) bestSlice = s;
  }
  return finishSearch(sid, acc, plan, left < 1 && floatingHolds ? work->mpl_id : -1, bestSlice, work, me);
}

// The windows the gang scheduler keeps for its top dogs, and the placement of a step by its
// host list beside them.
//
// When the cycle keeps a top dog, every machine it holds gets two counts of what is still free
// there at the top dog's delay time: the starters and the initiators of the top dog's class
// (resource_at_delay_time). A later (secondary) step may use such a machine now only when it
// ends by the delay time or when those counts still hold its tasks beside the top dog's
// (check_for_resource_window); once it starts, its tasks come off the counts of every machine
// it took (adjust_resource_count), so the next secondary step sees what is left.
//
// A step with a host list is placed on the machines it names, one per node requirement; while
// top dogs hold their machines it must first pass the running-step limits counted with them
// (check_policy).
#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

#include "cm/core/AdapterFutureView.h"
#include "cm/core/CmAccounting.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "cm/core/GangSet.h"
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
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"

namespace {

constexpr uint64_t kDetail = D_NEGOTIATE;
using cm_paths::explain;

int tasksPerInstance(const Node* n) { return n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1; }

// The step's expected end if it started now: now plus its hard wall-clock limit, INT_MAX
// without one or when the sum does not fit.
int endIfStartedNow(cmStep* step) {
  const int64_t hard = step->stepVars().wallClockLimit.hard();
  if (hard < 0) return INT_MAX;
  const int64_t end = static_cast<int64_t>(qv_time()) + hard;
  return end > INT_MAX ? INT_MAX : static_cast<int>(end);
}

string classOf(const Backfill* record) {
  if (record->top_dog != nullptr) return record->top_dog->className();
  return record->class_rec != nullptr ? record->class_rec->name : string();
}

bool sameClass(cmStep* step, const Backfill* record) {
  if (record->class_rec != nullptr && step->class_rec != nullptr) return record->class_rec == step->class_rec;
  return step->className() == classOf(record);
}

// The machine's adapters at the delay time: in the view the steps that will have ended by then
// hold nothing. The level of the top dog's window.
int windowLevel(const Backfill* record) { return record->mpl > 0 ? record->mpl : 0; }

void releaseEndedByDelay(AdapterFutureView& view, cmMachine* machine, const Backfill* record) {
  cm* c = cm::thecm;
  for (cmStep* s : c->machineSteps.on(machine)) {
    const int end = s->expected_end_time > 0 ? s->expected_end_time : INT_MAX;
    if (end <= record->delay_time) view.release(s);
  }
}

// Whether the step's adapter requirements leave the top dog its adapters on the machine at the
// delay time: in the machine's adapters' future view the steps that will have ended by then
// hold nothing, the step's tasks are booked (it would still hold them then), and what is left
// must still take the top dog's reserved tasks. Both are booked at the top dog's level.
bool adaptersLeaveTopDogRoom(cmStep* step, int tasks, cmMachine* machine, const Backfill* record, int reserved) {
  AdapterFutureView view(machine);
  releaseEndedByDelay(view, machine, record);
  const int mpl = windowLevel(record);
  if (!view.claim(step, tasks, mpl)) return false;
  return view.claim(record->top_dog, reserved, mpl);
}

}  // namespace

bool consumablesLeaveTopDogRoom(cmStep* step, Node* node, cmMachine* machine, const Backfill* record, Node* topNode,
                                int reserved, const char* me, bool asTasks) {
  if (node == nullptr || topNode == nullptr) return true;
  // A node that asks for none takes nothing from the top dog.
  bool asks = node->resourceReqs.count() > 0;
  for (Task* t : node->tasks) asks = asks || t->resourceReqs.count() > 0;
  if (!asks) return true;
  cm* c = cm::thecm;
  const string sid = step->id();
  const char* state = step_state::name(step->state());
  // Of the floating resources, what the steps still running at the delay time leave.
  QvResourceList floating;
  floatingResourcesLeft(floating, step, [record](const cmStep* s) {
    const int end = s->expected_end_time > 0 ? s->expected_end_time : INT_MAX;
    return end > record->delay_time;
  });
  ResourceResolver r({machine}, &floating);
  machine->initFuture();
  for (cmStep* s : c->machineSteps.on(machine)) {
    const int end = s->expected_end_time > 0 ? s->expected_end_time : INT_MAX;
    if (end <= record->delay_time) {
      QvResourceList& list = machine->resources();
      for (int i = 0; i < list.size(); i++) list.at(i)->releaseFuture(s->id());
    }
  }
  bool fits = true;
  for (QvMachine* target : {static_cast<QvMachine*>(nullptr), static_cast<QvMachine*>(machine)}) {
    r.initializeResourceReqState(*node);
    r.initResolveResources(target);
    const int rc = r.resolveResources(*node, ResourceResolver::FUTURE, target, 0);
    const int top = rc == 0 ? r.resolveHowManyResources(*topNode, ResourceResolver::FUTURE, target, 0) : 0;
    const int allResolved = rc == 0 && top >= reserved ? 0 : -1;
    if (asTasks) {
      // Read as tasks: a resolution that holds allows any number, one that fails none.
      const int tasks = allResolved == 0 ? INT_MAX : 0;
      if (target == nullptr)
        dprintfx(D_RESOURCE,
                 "CONS %s: called resolveResources FUTURE for step %s (STATE: %s) mpl: %d.  "
                 "cluster_resource_tasks=%d.\n",
                 me, sid.c_str(), state, 0, tasks);
      else
        dprintfx(D_RESOURCE,
                 "CONS %s: called resolveResources FUTURE on machine %s for step %s (STATE: %s) mpl: %d.  "
                 "machine_resource_tasks=%d.\n",
                 me, machine->name().c_str(), sid.c_str(), state, 0, tasks);
    } else if (target == nullptr) {
      dprintfx(D_RESOURCE,
               "CONS %s: called resolveResources FUTURE for step %s (STATE: %s) mpl: %d.  allResolved=%d.\n", me,
               sid.c_str(), state, 0, allResolved);
    } else {
      dprintfx(D_RESOURCE,
               "CONS %s: called resolveResources FUTURE on machine %s for step %s (STATE: %s) mpl: %d.  "
               "allResolved=%d.\n",
               me, machine->name().c_str(), sid.c_str(), state, 0, allResolved);
    }
    r.undoResolveResources(*node, target, 0);
    if (allResolved < 0) {
      fits = false;
      break;
    }
  }
  machine->initFuture();
  return fits;
}

int Scheduler::adapter_window_tasks(cmStep* step, Node* node, cmMachine* machine, const Backfill* record,
                                    int reserved) {
  AdapterFutureView view(machine);
  releaseEndedByDelay(view, machine, record);
  const int mpl = windowLevel(record);
  if (!view.claim(record->top_dog, reserved, mpl)) return 0;
  return std::max(0, check_adapter_usage(step, machine, node, QvAdapter::FUTURE, mpl));
}

// ---- the windows --------------------------------------------------------------------------------

int Scheduler::resource_at_delay_time(Backfill* record, cmMachine* machine, Node* /*node*/) {
  cm* c = cm::thecm;
  const string name = machine->name();
  const string cls = classOf(record);
  dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::resource_at_delay_time\n",
           name.c_str());
  machine->lockMachine(QV_FUNC_NAME);
  dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::resource_at_delay_time\n",
           name.c_str());
  const RunClassRec* rc = machine->runClass(cls);
  machine->topDog().backfill_class_inits = rc != nullptr ? rc->max - rc->used : 0;
  machine->topDog().backfill_starters = machine->max_starters - machine->tasks_running;
  // What ends by the delay time is free again then.
  for (cmStep* s : c->machineSteps.on(machine)) {
    const int end = s->expected_end_time > 0 ? s->expected_end_time : INT_MAX;
    if (end <= record->delay_time) {
      const int initiators = s->tasksOn(machine);
      dprintfx(kDetail, "running step %s initiatorsOnMachine %s is %d\n", s->id().c_str(), name.c_str(), initiators);
      machine->topDog().backfill_starters += initiators;
      if (s->className() == cls) machine->topDog().backfill_class_inits += initiators;
    }
  }
  dprintfx(kDetail, "Machine %s resource at delay start time: \n", name.c_str());
  dprintfx(kDetail, "# backfill class_init(s): %d\n", machine->topDog().backfill_class_inits);
  dprintfx(kDetail, "# backfill starter(s): %d\n", machine->topDog().backfill_starters);
  machine->unlockMachine(QV_FUNC_NAME);
  dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::resource_at_delay_time\n",
           name.c_str());
  return 0;
}

int Scheduler::check_for_resource_window(cmStep* step, Node* node, cmMachine* machine, Backfill* record,
                                         Node* topNode) {
  const string sid = step->id();
  const int end = endIfStartedNow(step);
  dprintfx(kDetail, "Step %s end time is %d and delay time is %d \n", sid.c_str(), end, record->delay_time);
  if (end <= record->delay_time) return 0;
  cmStep* top = record->top_dog;
  const bool topBlocking = top != nullptr && top->stepVars().blocking != StepVars::UNSPECIFIED;
  const int reserved = topBlocking ? machine->topDog().inits_at_delay_time : tasksPerInstance(topNode);
  const int t = tasksPerInstance(node);
  dprintfx(kDetail, "Step %s end time is beyond delay start time; Checking resource consumption \n", sid.c_str());
  auto refuse = [&] {
    explain(step, 18,
            "%s: 2544-868 Step %s cannot be scheduled at this time because it requires resources already reserved "
            "for a higher priority step.\n",
            sid.c_str());
    return -1;
  };
  const string cls = classOf(record);
  if (sameClass(step, record) && machine->topDog().backfill_class_inits < t + reserved) {
    const RunClassRec* rc = machine->runClass(cls);
    const int max = rc != nullptr ? rc->max : 0;
    dprintfx(kDetail, "\t\tRunClass %s is busy: tasks_running will be %d max is %d\n", cls.c_str(),
             max - machine->topDog().backfill_class_inits + t + reserved, max);
    return refuse();
  }
  // The machine's starters bound every step, whatever its class: a class with initiators to
  // spare still leaves the top dog no starter when the step takes the last one.
  if (machine->topDog().backfill_starters < t + reserved) {
    dprintfx(kDetail, "Machine %s is busy: tasks_running_virt will be %d max_starters will be %d\n",
             machine->name().c_str(), machine->max_starters - machine->topDog().backfill_starters + t + reserved,
             machine->max_starters);
    return refuse();
  }
  // A top dog that will run its machines alone leaves no room beside it. Under the gang
  // scheduler a slice-not-shared top dog shares its machines across time slices.
  if (top != nullptr &&
      (top->nodeUsage == Step::NOT_SHARED || (top->nodeUsage == Step::SLICE_NOT_SHARED && kind() != GANG))) {
    dprintfx(kDetail, "Top job will be running not shared; it cannot be used for secondary job\n");
    return refuse();
  }
  if (top != nullptr && top->adapterReqs.count() > 0 && step->adapterReqs.count() > 0 &&
      !adaptersLeaveTopDogRoom(step, t, machine, record, reserved))
    return refuse();
  // The consumables the top dog takes at its delay time (no explanation of its own).
  if (!consumablesLeaveTopDogRoom(step, node, machine, record, topNode, reserved,
                                  "Scheduler::check_for_resource_window")) {
    dprintfx(kDetail, "Step %s would take consumable resources reserved for top dog on machine %s\n", sid.c_str(),
             machine->name().c_str());
    return -1;
  }
  // The START_CLASS rules at the delay time: the step would still hold its tasks then.
  auto startRuleReached = [&](const string& ruleClass, int value) {
    const RunClassRec* rc = machine->runClass(ruleClass);
    if (rc == nullptr) return false;
    const int will = rc->used + t;
    if (will < value) return false;
    dprintfx(kDetail, "Machine %s is busy: tasks_running will be %d, Start_class constraint for class %s is %d\n",
             machine->name().c_str(), will, ruleClass.c_str(), value);
    return true;
  };
  const string stepClass = step->className();
  const StartRule* all =
      QvConfig::this_cluster != nullptr ? QvConfig::this_cluster->getCMStartclass("allclasses") : nullptr;
  if (all != nullptr)
    for (size_t i = 0; i < all->names.size() && i < all->counts.size(); i++)
      if (all->names[i] == stepClass && startRuleReached(all->names[i], all->counts[i])) return refuse();
  const StartClassRec* own = top != nullptr && top->class_rec != nullptr ? top->class_rec->start_rules : nullptr;
  if (own != nullptr) {
    dprintfx(kDetail, "Checking regular start_class expression -- looking for class %s\n", cls.c_str());
    for (size_t i = 0; i < own->names.size() && i < own->counts.size(); i++) {
      dprintfx(kDetail, "Checking regular start_class expression, constraint_class =%s, constraint_value = %d\n",
               own->names[i].c_str(), own->counts[i]);
      if (own->names[i] != cls) continue;
      dprintfx(kDetail, "Match - constraint and top dog class...\n");
      if (const RunClassRec* rc = machine->runClass(cls))
        dprintfx(kDetail, "Checking regular start_class expression run_class->count = %d\n", int(rc->used));
      if (startRuleReached(cls, own->counts[i])) return refuse();
    }
  }
  return 0;
}

int Scheduler::check_backfill_windows(cmStep* step, Node* node, cmMachine* machine,
                                      const std::vector<Backfill*>& records) {
  // Asked of every machine for every waiting step: the id is made only for the traces.
  const string sid = dprintf_flag_is_set(kDetail) ? step->id() : string();
  const string& name = machine->name();
  const int index = machine->machine_index;
  // Only the top dogs of the step's class domain hold what it may not take.
  for (Backfill* b : records) {
    if (b == nullptr || b->top_dog == nullptr || b->top_dog == step) continue;
    if (kind() == GANG && b->class_rec != nullptr && step->class_rec != nullptr &&
        b->class_rec->domain != step->class_rec->domain)
      continue;
    const int nodes = std::min(b->top_dog->nodes.count(), static_cast<int>(b->vector_map.size()));
    Node* topNode = nullptr;
    for (int k = 0; k < nodes && topNode == nullptr; k++)
      if (index >= 0 && b->vector_map[static_cast<size_t>(k)].test(index) != 0) topNode = b->top_dog->nodes.at(k);
    if (topNode == nullptr) continue;
    if (kind() != GANG || !step->canPreemptStep(b->top_dog)) {
      dprintfx(kDetail, "Backfill-resource-window check for machine %s for step %s\n", name.c_str(), sid.c_str());
      const int rc = check_for_resource_window(step, node, machine, b, topNode);
      dprintfx(kDetail, "Backfill-resource-window check for machine %s and step %s returns %d\n", name.c_str(),
               sid.c_str(), rc);
      // The first window the step would break keeps it off the machine; a later top dog's
      // window that it leaves intact does not give the machine back.
      if (rc != 0) return rc;
    } else {
      dprintfx(kDetail,
               "Since the topdog step %s can be preempted by step %s, this step can run at delay time on "
               "machine %s \n",
               b->top_dog->id().c_str(), sid.c_str(), name.c_str());
    }
  }
  return 0;
}

// ---- host-list placement ------------------------------------------------------------------------

int Gang::schedule_by_hostlist(cmStep* step, GangAccumulator* acc, uint64_t /*fabric*/, Backfill* record,
                               std::vector<Backfill*>& backfill_list) {
  const string sid = step->id();
  acc->master_needed = 0;
  acc->workers_needed = 0;
  int rc;
  if (!backfill_list.empty() && check_policy(step, backfill_list) < 0) {
    dprintfx(kDetail, "step %s does not pass policy contraints test\n", sid.c_str());
    rc = -2;
  } else if (floatingTotalResolution(step, "Gang::schedule_by_hostlist", [](const cmStep*) { return true; }) < 0) {
    dprintfx(kDetail, "Gang::schedule_by_hostlist: the floating resources of the cluster cannot hold step %s\n",
             sid.c_str());
    rc = -4;
  } else {
    rc = place_on_hostlist(step, acc, record, backfill_list);
  }
  const PreemptClassRec* rule = step->class_rec != nullptr ? step->class_rec->preempt_rules : nullptr;
  if (rc >= 0 || rule == nullptr || rule->names.empty()) return rc;
  return preempt_on_hostlist(step, acc, rc);
}

int Gang::preempt_on_hostlist(cmStep* step, GangAccumulator* acc, int rc) {
  const string sid = step->id();
  const int nodes = step->nodes.count();
  GangAccumulator fresh(nodes);
  for (int i = 0; i < nodes; i++) {
    Node* node = step->nodes.at(i);
    cmMachine* m = cm_paths::hostListMachine(step, i, sid, kDetail);
    if (m == nullptr) {
      dprintfx(kDetail, "Gang::schedule_by_hostlist: step %s names a machine outside the cluster; no preemption\n",
               sid.c_str());
      return rc;
    }
    const int index = m->machine_index;
    m->rel_ref(QV_FUNC_NAME);
    if (index < 0) return rc;
    BitVector& eligible = fresh.node[static_cast<size_t>(i)].eligible;
    eligible = BitVector(std::max(room_.bitmap_length, index + 1));
    eligible.set(index);
    fresh.taskCount += tasksPerInstance(node);
  }
  const int r = schedule_by_preemption(step, &fresh, true);
  if (r < 0) return rc;
  acc->mpl_id = fresh.mpl_id;
  acc->master_needed = fresh.master_needed;
  for (int i = 0; i < nodes && i < static_cast<int>(acc->node.size()); i++) {
    acc->node[static_cast<size_t>(i)].run_list = fresh.node[static_cast<size_t>(i)].run_list;
    acc->node[static_cast<size_t>(i)].run_list_cpu = fresh.node[static_cast<size_t>(i)].run_list_cpu;
  }
  acc->taskCount = fresh.taskCount;
  return r;
}

int Gang::place_on_hostlist(cmStep* step, GangAccumulator* acc, Backfill* record,
                            std::vector<Backfill*>& backfill_list) {
  cm* c = cm::thecm;
  const string sid = step->id();
  const int nodes = step->nodes.count();
  const bool interactive = step->job() != nullptr && step->job()->type == Job::INTERACTIVE;
  std::vector<cmMachine*> path = cm_paths::pathMachines(c->serverpath);
  int needed = nodes;
  bool usable = true;
  for (int i = 0; i < nodes; i++) {
    Node* node = step->nodes.at(i);
    GangAccumulator::NodeList& list = acc->node[static_cast<size_t>(i)];
    cmMachine* m = cm_paths::hostListMachine(step, i, sid, kDetail);
    if (m == nullptr) {
      usable = false;
      continue;
    }
    const string name = m->name();
    if (std::find(path.begin(), path.end(), m) == path.end()) {
      explain(step, 12, "%s: 2544-861 Machine %s in hostlist is unavailable when Step %s is being considered.\n",
              name.c_str(), sid.c_str());
      usable = false;
      m->rel_ref(QV_FUNC_NAME);
      continue;
    }
    gangLockMachine(m, QV_FUNC_NAME);
    dprintfx(kDetail, "schedule_by_hostlist:Step %s is looking at Machine %s\n", sid.c_str(), name.c_str());
    const string mode = m->machineMode();
    dprintfx(kDetail, "schedule_by_hostlist: machine %s mode is %s\n", name.c_str(), mode.c_str());
    if (interactive && mode == "batch") {
      dprintfx(kDetail, "Interactive step %s cannot run on machine %s, mode is %s\n", sid.c_str(), name.c_str(),
               mode.c_str());
      explain(step, 25, "%s: 2544-875 Interactive step cannot run on machine %s, machine mode is %s.\n", name.c_str(),
              mode.c_str());
      usable = false;
    } else if (!interactive && mode == "interactive") {
      dprintfx(kDetail, "Batch step %s cannot run on machine %s, mode is %s\n", sid.c_str(), name.c_str(),
               mode.c_str());
      usable = false;
    } else if (usable) {
      // Judged in full only while every earlier node found its machine usable; later ones are
      // still looked up and mode-tested, so their reasons are recorded.
      string why;
      if (step->adapterReqs.count() > 0 && !check_adapter_usage(step, m, node, QvAdapter::IDEAL, ANY_MPL)) {
        dprintfx(kDetail, "Adapter check fails in machine %s for step %s\n", name.c_str(), sid.c_str());
        explain(step, 17, "%s: 2544-867 Machine %s does not have free adapter to run the Step %s.\n", name.c_str(),
                sid.c_str());
      } else if (m->recovery_initiators != 0) {
        dprintfx(kDetail, "Gang::schedule_by_hostlist: machine %s not available, recovery_initiators = %d\n",
                 name.c_str(), m->recovery_initiators);
      } else if (!c->machine_fits(m, step, why, false, node)) {
        // The machine test: it cannot serve the node at all.
        dprintfx(kDetail, "Gang::schedule_by_hostlist: %s\n", why.c_str());
      } else if (!resources_fit(m, step, node, why) ||
                 (record == nullptr && check_backfill_windows(step, node, m, backfill_list) != 0)) {
        if (why.length() > 0) dprintfx(kDetail, "Gang::schedule_by_hostlist: %s\n", why.c_str());
        if (record != nullptr) {
          dprintfx(kDetail, "Machine %d - insuf. resource for step %s\n", m->machine_index, sid.c_str());
          // The top dog learns when its named machine frees up for the node.
          if (Slot* slot = update_busy_list(record, step, node, m)) acc->insertSlot(i, slot);
        }
      } else {
        list.run_list.push_back(m);
        acc->taskCount += tasksPerInstance(node);
        if (record != nullptr && i < static_cast<int>(record->vector_map.size()))
          record->vector_map[static_cast<size_t>(i)].set(m->machine_index);
        needed--;
      }
    }
    gangUnlockMachine(m, QV_FUNC_NAME);
    m->rel_ref(QV_FUNC_NAME);
  }
  cm_paths::releasePathMachines(path);
  if (needed != 0) {
    dprintfx(kDetail,
             "Gang::schedule_by_hostlist: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n", -4,
             nodes - needed, acc->mpl_id);
    return -4;
  }
  startClassFilter(step, acc, "Gang::schedule_by_hostlist", "Gang::Schedule_by_hostlist");
  const int rc = schedule_by_disjset(step, acc, record);
  dprintfx(kDetail, "Gang::schedule_by_hostlist:return code after schedule_by_disjset=%d, best possible mpl= %d\n", rc,
           acc->mpl_id);
  if (rc < 0)
    dprintfx(kDetail,
             "Gang::schedule_by_hostlist: failed with return code=%d, number of possible nodes=%d, best mpl=%d\n", rc,
             nodes, acc->mpl_id);
  return rc;
}

int Gang::place_by_front_end(cmStep* step, GangAccumulator* acc, Backfill* record,
                             std::vector<Backfill*>& backfill_list) {
  if (!step->host_list.empty()) return schedule_by_hostlist(step, acc, acc->fabric, record, backfill_list);
  if (step->stepVars().blocking != StepVars::UNSPECIFIED)
    return schedule_by_blocking(step, acc, acc->fabric, record, backfill_list);
  return schedule_by_nodes(step, acc, acc->fabric, record, backfill_list);
}

// Unchecked by the thread-safety analysis: the step's machines are locked in one loop and given
// back in another, a list of holds the analysis cannot follow.
void Gang::adjust_windows_for(cmStep* step, GangAccumulator* acc,
                              std::vector<Backfill*>& backfill_list) NO_THREAD_SAFETY_ANALYSIS {
  if (backfill_list.empty()) return;
  for (int n = 0; n < step->nodes.count() && n < static_cast<int>(acc->node.size()); n++) {
    const GangAccumulator::NodeList& list = acc->node[static_cast<size_t>(n)];
    const std::vector<cmMachine*>& machines = list.run_list;
    std::vector<Machine_Allocation> shares(machines.size());
    std::vector<Machine_Allocation*> ptrs;
    for (size_t i = 0; i < machines.size(); i++) {
      shares[i].machine = machines[i];
      // A step placed by its total tasks takes its share of them; any other one instance.
      shares[i].tasks = i < list.tasks.size() && list.tasks[i] > 0 ? list.tasks[i] : 1;
      ptrs.push_back(&shares[i]);
    }
    // The node's machines are held together while the counts change, taken by ascending index.
    std::vector<cmMachine*> byIndex = machines;
    std::sort(byIndex.begin(), byIndex.end(),
              [](const cmMachine* a, const cmMachine* b) { return a->machine_index < b->machine_index; });
    for (cmMachine* m : byIndex) gangLockMachine(m, QV_FUNC_NAME);
    adjust_resource_count(backfill_list, ptrs, step, step->nodes.at(n));
    for (auto it = byIndex.rbegin(); it != byIndex.rend(); ++it) gangUnlockMachine(*it, QV_FUNC_NAME);
  }
}

// Where and from when blocks of a waiting top dog's tasks fit once running steps end.
#include <algorithm>
#include <climits>
#include <optional>
#include <tuple>
#include <vector>

#include "cm/core/AdapterFutureView.h"
#include "cm/core/CmCpuBookings.h"
#include "cm/core/CmFloating.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/Allocation.h"
#include "cm/core/Scheduler.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/machine/ResourceResolver.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/StepVars.h"

namespace {

// A step running on the machine as the slots count it.
struct StepTask {
  int initiators = 0;
  int end_time = 0;
  bool same_class = false;
  cmStep* step = nullptr;
};

// What a machine still offers blocks of the top dog's tasks as its running steps end, in the
// counts of one machine's turn in get_future_machine_slots.
struct MachineRoom {
  MachineRoom(cmMachine* m, QvResourceList* floating) : resolver({m}, floating) {}

  // The tasks of the node the consumable resources allow once the steps released so far have
  // ended: the floating ones now less what the released steps held, the machine's in its
  // future view. INT_MAX when the node asks for none.
  ResourceResolver resolver;
  std::vector<std::tuple<QvResource*, string, uint64_t>> given_back;  // floating shares released
  // The floating and the machine's counts, each INT_MAX when nothing limits.
  int floatSlots = INT_MAX;
  int machSlots = INT_MAX;
  int resourcesGiven = 0;  // the tasks the slots of this machine took of them
  int held = 0;            // what the top dog holds there at its delay time
  int freeClass = 0;
  int freeInits = 0;
  // The adapters: what they serve of the step now, and in a look-ahead in which the windows
  // of the steps ended so far are free again (dropped when the machine is done). What the
  // top dog holds there at its delay time and what the slots took are not offered.
  std::optional<AdapterFutureView> adapterView;
  int freeAdapter = INT_MAX;
  int adapterGiven = 0;
  // The steps released so far, whose CPUs (or modules) count as free for a step with a
  // resource-set request, and the tasks the slots of this machine took of them.
  std::vector<const cmStep*> ended;
  int cpusGiven = 0;
};

}  // namespace

// One search of get_future_machine_slots: the top dog, its node and block, and what the running
// steps leave of the floating resources. Runs on the caller's thread; each machine's turn
// holds that machine's lock.
struct Scheduler::FutureSlotSearch {
  // The steps on the machine by the end of their hard limit, equal ends in the order met; none
  // on a machine outside the step's map or a gang machine still taking back its recovered steps.
  std::vector<StepTask> runningSteps(cmMachine* m, const string& name);
  // The slots of one machine with running steps (its lock held).
  void machineSlots(cmMachine* m, const string& name, const std::vector<StepTask>& tasks);
  // What the machine offers now, before any running step ends.
  void openRoom(MachineRoom& r, cmMachine* m, const string& name);
  int resourceTasks(MachineRoom& r, cmMachine* m, bool future);
  // The slots from the end of one running step, the room of every step ended before it
  // counted; false when the step runs on, which ends the machine's turn.
  bool slotsAtEnd(MachineRoom& r, cmMachine* m, const string& name, const StepTask& t);

  FutureSlotSearch(Scheduler& sched, cm* c, Slot** slots, cmStep* step, Node* node, int block, const BitVector* map,
                   const char* fn)
      : sched(sched), c(c), slots(slots), step(step), node(node), block(block), map(map), fn(fn) {}

  Scheduler& sched;
  cm* c;
  Slot** slots;
  cmStep* step;
  Node* node;
  int block;
  const BitVector* map;
  const char* fn;  // the name the search's locks carry
  // The consumable resources the node asks for: what the running steps leave of the floating
  // ones now (booked before any machine is locked) and of each machine's own.
  bool consumables = false;
  bool adapters = false;
  QvResourceList floating;
  string sid;
  string cls;
  int found = 0;
};

int Scheduler::get_future_machine_slots(Slot** slots, cmStep* step, Node* node, int block, const BitVector* map) {
  FutureSlotSearch f(*this, cm::thecm, slots, step, node, block, map, QV_FUNC_NAME);
  if (f.node == nullptr && step->nodes.count() > 0) f.node = step->nodes.at(0);
  if (f.block < 1) f.block = 1;
  f.consumables = f.node != nullptr && f.node->resourceReqs.count() > 0;
  if (f.node != nullptr)
    for (Task* t : f.node->tasks) f.consumables = f.consumables || t->resourceReqs.count() > 0;
  f.adapters = f.node != nullptr && step->adapterReqs.count() > 0;
  if (f.consumables) {
    floatingResources(f.floating);
    bookFloatingHeld(f.floating, step, [](const cmStep*) { return true; });
  }
  std::vector<cmMachine*> machines;
  f.c->serverpath.scan(
      [](cmMachine* m, void* v, void*) {
        m->get_ref("Scheduler::get_future_machine_slots");
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &machines, nullptr);
  f.sid = step->id();
  f.cls = step->className();
  // The machines allowed to run the first node requirement: a machine outside them would give
  // the top dog slots it could never use (a reservation of a machine its REQUIREMENTS refuse).
  if (f.map == nullptr && !step->vectorMap().per_node.empty()) f.map = &step->vectorMap().per_node[0];
  for (cmMachine* m : machines) {
    const string name = m->name();
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name.c_str());
    m->lockMachine(f.fn);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name.c_str());
    const std::vector<StepTask> tasks = f.runningSteps(m, name);
    if (!tasks.empty()) f.machineSlots(m, name, tasks);
    m->unlockMachine(f.fn);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name.c_str());
  }
  for (cmMachine* m : machines) m->rel_ref("Scheduler::get_future_machine_slots");
  dprintfx(D_NEGOTIATE, "get_future_machine_slots: Step %s - found %d future slots (in blocks of %d tasks)\n",
           f.sid.c_str(), f.found, f.block);
  return f.found;
}

std::vector<StepTask> Scheduler::FutureSlotSearch::runningSteps(cmMachine* m, const string& name) {
  const bool outside =
      map != nullptr && (m->machine_index < 0 || m->machine_index >= map->length() || map->test(m->machine_index) == 0);
  const bool skip = outside || (sched.kind() == GANG && m->recovery_initiators >= 1);
  if (outside)
    dprintfx(D_NEGOTIATE, "get_future_machine_slots: machine %s is not in the machine map of step %s\n", name.c_str(),
             sid.c_str());
  std::vector<StepTask> tasks;
  for (cmStep* s : skip ? HeldSteps() : c->machineSteps.on(m)) {
    StepTask t;
    t.step = s;
    t.initiators = s->tasksOn(m);
    const int64_t hard = s->stepVars().wallClockLimit.hard();
    const int64_t end = hard < 0 ? INT_MAX : static_cast<int64_t>(s->dispatch_time) + hard;
    t.end_time = static_cast<int>(std::min<int64_t>(end, INT_MAX));
    t.same_class = s->class_rec != nullptr && s->class_rec == step->class_rec;
    dprintfx(D_NEGOTIATE, "get_future_machine_slots: running step %s initiatorsOnMachine %s is %d, same class %d\n",
             s->id().c_str(), name.c_str(), t.initiators, t.same_class ? 1 : 0);
    tasks.push_back(t);
  }
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const StepTask& a, const StepTask& b) { return a.end_time < b.end_time; });
  return tasks;
}

void Scheduler::FutureSlotSearch::machineSlots(cmMachine* m, const string& name, const std::vector<StepTask>& tasks) {
  MachineRoom r(m, &floating);
  openRoom(r, m, name);
  for (const StepTask& t : tasks)
    if (!slotsAtEnd(r, m, name, t)) break;
  // The machine's future view and the floating shares as they were.
  if (consumables) m->initFuture();
  for (auto& [res, id, amount] : r.given_back) res->consume(amount, id);
}

int Scheduler::FutureSlotSearch::resourceTasks(MachineRoom& r, cmMachine* m, bool future) {
  if (!consumables) return INT_MAX;
  r.resolver.initializeResourceReqState(*node);
  r.resolver.initResolveResources(nullptr);
  r.resolver.initResolveResources(m);
  r.floatSlots = r.resolver.resolveHowManyResources(*node, ResourceResolver::NOW, nullptr, 0);
  r.machSlots =
      r.resolver.resolveHowManyResources(*node, future ? ResourceResolver::FUTURE : ResourceResolver::NOW, m, 0);
  return std::min(r.floatSlots, r.machSlots);
}

void Scheduler::FutureSlotSearch::openRoom(MachineRoom& r, cmMachine* m, const string& name) {
  if (consumables) m->initFuture();
  const int resourcesNow = resourceTasks(r, m, false);
  r.held = m->topDog().inits_at_delay_time;
  RunClassRec* rc = m->runClass(cls);
  r.freeClass = rc != nullptr ? rc->max - rc->used - r.held : 0;
  r.freeInits = m->max_starters - m->tasks_running - r.held;
  if (adapters) {
    r.adapterView.emplace(m);
    const int capacity = sched.check_adapter_usage(step, m, node, QvAdapter::NOW, 2);
    r.freeAdapter = capacity == INT_MAX ? INT_MAX : capacity - r.held;
  }
  dprintfx(D_NEGOTIATE,
           "get_future_machine_slots: Machine %s, free_class_inits = %d, free_inits = %d, free_adapter_tasks = %d, "
           "float_resource_slots = %d, mach_resource_slots= %d,  top_dog_inits_at_delay_time = %d\n",
           name.c_str(), r.freeClass, r.freeInits, r.freeAdapter, r.floatSlots, r.machSlots, r.held);
  if (consumables)
    dprintfx(D_NEGOTIATE, "get_future_machine_slots: Resources avail NOW: machine (%s) = %d\n", name.c_str(),
             resourcesNow);
}

bool Scheduler::FutureSlotSearch::slotsAtEnd(MachineRoom& r, cmMachine* m, const string& name, const StepTask& t) {
  r.freeInits += t.initiators;
  if (t.same_class) r.freeClass += t.initiators;
  // A step that runs on never frees its share.
  if (t.end_time == INT_MAX) return false;
  int resourceRoom = INT_MAX;
  if (consumables) {
    const string id = t.step->id();
    QvResourceList& own = m->resources();
    for (int i = 0; i < own.size(); i++) own.at(i)->releaseFuture(id);
    for (int i = 0; i < floating.size(); i++) {
      const uint64_t back = floating.at(i)->removeStepUsage(id);
      if (back > 0) r.given_back.emplace_back(floating.at(i), id, back);
    }
    const int avail = resourceTasks(r, m, true);
    resourceRoom = avail == INT_MAX ? INT_MAX : avail - r.resourcesGiven;
    dprintfx(D_NEGOTIATE, "get_future_machine_slots: Step_task %s, resource slots = %d\n", id.c_str(), resourceRoom);
  }
  r.ended.push_back(t.step);
  const int cpuSlots = cpu_task_slots(m, step, r.ended, std::max(0, std::min(r.freeInits, r.freeClass)) + r.cpusGiven);
  int cpuRoom = cpuSlots == INT_MAX ? INT_MAX : cpuSlots - r.cpusGiven;
  if (cpuSlots != INT_MAX)
    dprintfx(D_NEGOTIATE, "get_future_machine_slots: Step_task %s, cpu slots = %d\n", t.step->id().c_str(), cpuRoom);
  // The adapters once this step's windows are free too (cumulatively with the earlier
  // ones); none that serves the step means no slot from this end.
  bool adaptersServe = true;
  if (adapters) {
    r.adapterView->release(t.step);
    const int capacity = sched.check_adapter_usage(step, m, node, QvAdapter::FUTURE, 2);
    adaptersServe = capacity > 0;
    r.freeAdapter = capacity == INT_MAX ? INT_MAX : capacity - r.held - r.adapterGiven;
  }
  dprintfx(D_NEGOTIATE,
           "get_future_machine_slots: Step_task %s, free_class_inits = %d, free_inits = %d, free_adapter_tasks = "
           "%d, float_resource_slots = %d, mach_resource_slots= %d, allResolved = %d,\n",
           t.step->id().c_str(), r.freeClass, r.freeInits, r.freeAdapter, r.floatSlots, r.machSlots, resourceRoom);
  while (adaptersServe && r.freeClass >= block && r.freeInits >= block && resourceRoom >= block && cpuRoom >= block &&
         r.freeAdapter >= block) {
    r.freeClass -= block;
    r.freeInits -= block;
    if (r.freeAdapter != INT_MAX) {
      r.freeAdapter -= block;
      r.adapterGiven += block;
    }
    if (resourceRoom != INT_MAX) {
      resourceRoom -= block;
      r.resourcesGiven += block;
    }
    if (cpuRoom != INT_MAX) {
      cpuRoom -= block;
      r.cpusGiven += block;
    }
    auto* slot = new Slot;
    slot->machine_number = m->machine_index;
    slot->machine = m;
    slot->time = t.end_time;
    slot->order_insert(slots);
    found++;
    dprintfx(D_NEGOTIATE,
             "get_future_machine_slots: added new slot: Machine [%d] %s, running step is %s, endtime = %d, "
             "total slots = %d\n",
             m->machine_index, name.c_str(), t.step->id().c_str(), t.end_time, found);
  }
  return true;
}

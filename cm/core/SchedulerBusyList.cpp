// When a busy machine will have room for a waiting top dog, and which of those machines the
// top dog takes.
//
// A top dog that found a machine short now asks update_busy_list when enough of the steps
// running there will have ended for one instance of its node requirement (starters, class
// initiators, consumable resources and adapters, the last two in the machine's future views,
// which drop what they released on the way out); each answer is a
// slot (machine, time) in the node's time-ordered list. reserving_nodes then takes the
// machines the node still needs from the head of that list and fixes the top dog's delay
// time at the last slot taken.
#include <algorithm>
#include <climits>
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
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"

namespace {

constexpr uint64_t kDetail = D_NEGOTIATE;

int tasksPerInstance(const Node* n) { return n != nullptr && n->initiatorCount > 0 ? n->initiatorCount : 1; }

// A step running on the machine as the busy list counts it.
struct StepTask {
  int initiators = 0;
  int end_time = 0;
  bool same_class = false;
  cmStep* step = nullptr;
};

// A running step's expected end; one without any never ends for the reckoning.
int expectedEnd(const cmStep* s) { return s->expected_end_time > 0 ? s->expected_end_time : INT_MAX; }

// The consumable resources of one node requirement on one machine, looked ahead: judged now,
// then again each time a running step is taken out of the machine's future view. The cluster's
// floating resources and the machine's must both hold the node's tasks. The future view is
// reset on the way in and on the way out, so nothing of the look-ahead stays behind.
class ConsumableLookAhead {
 public:
  ConsumableLookAhead(cmMachine* m, Node* node) : m_(m), node_(node), r_({m}, &floating_) {
    floatingResources(floating_);
    m_->initFuture();
  }
  ~ConsumableLookAhead() { m_->initFuture(); }
  ConsumableLookAhead(const ConsumableLookAhead&) = delete;
  ConsumableLookAhead& operator=(const ConsumableLookAhead&) = delete;

  // 0 when the node's requirements resolve at the moment on both, else -1; floating and
  // machine hold the two answers. Nothing stays booked.
  int resolve(int when) {
    if (node_ == nullptr) return floating = machine = 0;
    floating = resolveOn(when, nullptr);
    machine = resolveOn(when, m_);
    return std::min(floating, machine);
  }
  // The running step's consumables on the machine come free in the future view.
  void release(const string& stepId) {
    QvResourceList& list = m_->resources();
    for (int i = 0; i < list.size(); i++) list.at(i)->releaseFuture(stepId);
  }

  int floating = 0;
  int machine = 0;

 private:
  int resolveOn(int when, QvMachine* target) {
    r_.initializeResourceReqState(*node_);
    r_.initResolveResources(target);
    const int rc = r_.resolveResources(*node_, when, target, 0);
    r_.undoResolveResources(*node_, target, 0);
    return rc;
  }

  cmMachine* m_;
  Node* node_;
  QvResourceList floating_;
  ResourceResolver r_;
};

}  // namespace

Slot* Scheduler::update_busy_list(Backfill* /*record*/, cmStep* step, Node* node, cmMachine* machine) {
  cm* c = cm::thecm;
  const string name = machine->name();
  string why;
  // The consumables are looked ahead below: a machine short of them now may have them later.
  if (c == nullptr || !c->machine_fits(machine, step, why, false, node, true, false)) {
    if (why.length() > 0) dprintfx(kDetail, "update_busy_list: %s\n", why.c_str());
    return nullptr;
  }
  const string cls = step->className();
  const RunClassRec* rc = machine->runClass(cls);
  // The tasks the node puts on the machine: one instance, or for a blocking step its share
  // there (none without one).
  const int tasks =
      step->stepVars().blocking == StepVars::UNSPECIFIED ? tasksPerInstance(node) : step->tasksOn(machine);

  // The running steps by their expected ends, equal ends in the order met.
  std::vector<StepTask> running;
  for (cmStep* s : c->machineSteps.on(machine)) {
    if (s != step) {
      StepTask t;
      t.step = s;
      t.initiators = s->tasksOn(machine);
      t.end_time = expectedEnd(s);
      t.same_class = s->className() == cls;
      running.push_back(t);
    }
  }
  std::stable_sort(running.begin(), running.end(),
                   [](const StepTask& a, const StepTask& b) { return a.end_time < b.end_time; });

  auto* slot = new Slot;
  slot->machine_number = machine->machine_index;
  slot->machine = machine;
  slot->time = 0;
  auto none = [&] {
    dprintfx(kDetail, "update_busy_list:Machine %s not reserved, no slot is returned\n", name.c_str());
    delete slot;
    return static_cast<Slot*>(nullptr);
  };

  const bool notShared =
      step->nodeUsage == Step::NOT_SHARED || (step->nodeUsage == Step::SLICE_NOT_SHARED && kind() != GANG);
  if (notShared) {
    // The machine alone: every running step must have ended.
    if (rc == nullptr || rc->max < tasks || running.empty()) return none();
    for (const StepTask& t : running) slot->time = std::max(slot->time, t.end_time);
    if (slot->time == INT_MAX) return none();
    dprintfx(kDetail, "New slot: all steps end at %d\n", slot->time);
    return slot;
  }

  if (rc == nullptr) return none();
  // A step holds one initiator of its class on each of its machines (as assign_step books it).
  int classNeed = std::max(0, 1 + rc->used - rc->max);
  if (classNeed > 0) dprintfx(kDetail, "update_busy_list:Need  %d %s initiator(s) \n", classNeed, cls.c_str());
  int starterNeed = std::max(0, tasks + machine->tasks_running - machine->max_starters);
  dprintfx(kDetail, "update_busy_list:Need initiator %d\n", starterNeed);
  if (machine->exclusive_use > 0) {
    starterNeed = 1;
    dprintfx(kDetail, "update_busy_list:Need 1 initiator because it is being used exclusively\n");
  }
  // Consumable resources: what they allow now, then after each running step has ended (in the
  // order of their ends). CPUs are not looked ahead: the first step that ends is taken as
  // freeing them.
  Node* consumer = node != nullptr ? node : (step->nodes.count() > 0 ? step->nodes.at(0) : nullptr);
  ConsumableLookAhead consumables(machine, consumer);
  consumables.resolve(ResourceResolver::NOW);
  dprintfx(kDetail, "update_busy_list: Resources avail NOW: floating = %d, machine (%s) = %d, combined = %d\n",
           consumables.floating, name.c_str(), consumables.machine,
           std::min(consumables.floating, consumables.machine));
  bool resourcesMet = false;
  // Adapters: whether the node is served once the running steps ended so far have given
  // their adapter bookings back in the machine's future view (dropped again on the way out).
  AdapterFutureView adapters(machine);
  bool adapterMet = step->adapterReqs.count() == 0;
  for (const StepTask& t : running) {
    dprintfx(kDetail,
             "update_busy_list: running step %s initiatorsOnMachine %s is %d, same class %d, float_resource_slots = "
             "%d, machine_resource_slots = %d.\n",
             t.step->id().c_str(), name.c_str(), t.initiators, t.same_class ? 1 : 0, consumables.floating,
             consumables.machine);
    dprintfx(kDetail, "step_task endtime is %d, number task is %d.\n", t.end_time, t.initiators);
  }
  for (const StepTask& t : running) {
    dprintfx(kDetail,
             "update_busy_list:step task earliest time is %d, starters needed %d, class init(s) needed %d, adapter "
             "reqt met %d, resources_met %d\n",
             t.end_time, starterNeed, classNeed, adapterMet ? 1 : 0, resourcesMet ? 1 : 0);
    if (starterNeed < 1 && classNeed < 1 && resourcesMet && adapterMet) break;
    // A step that runs on frees nothing.
    if (t.end_time == INT_MAX) break;
    slot->time = t.end_time;
    if (t.same_class && classNeed > 0) classNeed--;
    if (starterNeed > 0) starterNeed -= t.initiators;
    if (!resourcesMet) {
      consumables.release(t.step->id());
      const int allResolved = consumables.resolve(ResourceResolver::FUTURE);
      dprintfx(kDetail, "allResolved is %d.\n", allResolved);
      resourcesMet = allResolved == 0;
    }
    if (!adapterMet) {
      adapters.release(t.step);
      adapterMet = check_adapter_usage(step, machine, consumer, QvAdapter::FUTURE, ANY_MPL);
    }
  }
  dprintfx(kDetail, "update_busy_list:init %d, class init %d, adapter_met %d, resources_met %d\n", starterNeed,
           classNeed, adapterMet ? 1 : 0, resourcesMet ? 1 : 0);
  if (starterNeed > 0 || classNeed > 0 || !resourcesMet || !adapterMet) return none();
  dprintfx(kDetail, "update_busy_list:New slot time is %d\n", slot->time);
  return slot;
}

int Scheduler::reserving_nodes(Backfill* record, int index, Slot* list, int masters, int workers) {
  int needed = masters + workers;
  dprintfx(kDetail, "Reserving nodes: additional nodes needed %d, master %d, workers %d\n", needed, masters, workers);
  // Nothing more needed holds even without slots; a negative need never does.
  if (needed == 0) {
    dprintfx(kDetail, "Delay time is %d.\n", record->delay_time);
    return 0;
  }
  if (list == nullptr || needed < 0) return -1;
  cmStep* top = record->top_dog;
  const int blocking = top != nullptr ? top->stepVars().blocking : StepVars::UNSPECIFIED;
  const int block = blocking == StepVars::UNLIMITED ? 1 : (top != nullptr ? top->stepVars().blockingFactor : 0);
  if (index >= static_cast<int>(record->vector_map.size())) record->vector_map.resize(static_cast<size_t>(index) + 1);
  for (Slot* s = list; s != nullptr && needed > 0; s = s->next) {
    dprintfx(kDetail, "slot machine index is %d, slot time is %d\n", s->machine_number, s->time);
    cmMachine* m = s->machine;
    const bool master = m != nullptr && m->hasFlag(cmMachine::MASTER_ONLY);
    if (master) {
      if (masters < 1) {
        dprintfx(kDetail, "Master is 0 and workers needed = %d \n", workers);
        continue;
      }
      masters--;
    } else {
      if (workers < 1) {
        dprintfx(kDetail, "Master is %d and workers needed = 0 \n", masters);
        continue;
      }
      workers--;
    }
    BitVector& map = record->vector_map[static_cast<size_t>(index)];
    if (s->machine_number >= map.length()) {
      BitVector wider(s->machine_number + 1);
      for (int i = 0; i < map.length(); i++)
        if (map.test(i)) wider.set(i);
      map = wider;
    }
    if (s->machine_number >= 0) map.set(s->machine_number);
    // The delay time only rises: an earlier node requirement may already wait longer.
    record->delay_time = std::max(record->delay_time, s->time);
    if (m != nullptr && blocking != StepVars::UNSPECIFIED) m->topDog().inits_at_delay_time += std::max(0, block);
    needed--;
  }
  if (needed > 0) return -1;
  dprintfx(kDetail, "Delay time is %d.\n", record->delay_time);
  return 0;
}

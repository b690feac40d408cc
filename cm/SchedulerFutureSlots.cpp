// Where and from when blocks of a waiting top dog's tasks fit once running steps end.
#include <algorithm>
#include <climits>

#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "cm/HardAllocation.h"
#include "cm/Scheduler.h"
#include "cm/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepVars.h"

namespace {

// A step running on the machine as the slots count it.
struct StepTask {
  int initiators = 0;
  // INT_MAX stands for a step without a usable end; such steps sort last.
  int end_time = 0;
  bool same_class = false;
  cmStep* step = nullptr;
};

}  // namespace

// Adds to the list at slots one Slot per block of tasks that fits on a machine when a running step
// reaches its hard limit, and returns how many it added. Machines are locked one at a time.
// cm::thecm must be set.
int Scheduler::get_future_machine_slots(Slot** slots, cmStep* step, Node* node, int block) {
  cm* c = cm::thecm;
  (void)node;
  // A block of 0 would never lower the free counts, and the loop that makes the slots would not
  // end.
  if (block < 1) block = 1;
  std::vector<cmMachine*> machines;
  // The scan only collects the machines, each with a reference that keeps it valid until the last
  // loop releases it; the locking comes after the scan.
  c->serverpath.scan(
      [](cmMachine* m, void* v, void*) {
        m->get_ref("Scheduler::get_future_machine_slots");
        static_cast<std::vector<cmMachine*>*>(v)->push_back(m);
      },
      &machines, nullptr);
  const string sid = step->id();
  const string cls = step->className();
  int found = 0;
  for (cmMachine* m : machines) {
    const string name = m->name();
    dprintfx(D_LOCKING, " LOCK: Requested lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name.c_str());
    m->lockMachine(QV_FUNC_NAME);
    dprintfx(D_LOCKING, " LOCK: Acquired lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name.c_str());
    // A gang machine still taking back its recovered steps offers nothing yet.
    const bool skip = kind() == GANG && m->recovery_initiators >= 1;
    // The steps on the machine by the end of their hard limit, equal ends in the order met.
    std::vector<StepTask> tasks;
    for (cmStep* s : skip ? std::vector<cmStep*>() : c->machineSteps.on(m)) {
      StepTask t;
      t.step = s;
      t.initiators = s->tasksOn(m);
      const int64_t hard = s->stepVars().wallClockLimit.hard();
      // A negative limit means none. The sum is made in 64 bits and then capped: 1700000000 +
      // 1000000000 exceeds an int and becomes INT_MAX, which counts as never ending.
      const int64_t end = hard < 0 ? INT_MAX : static_cast<int64_t>(s->dispatch_time) + hard;
      t.end_time = static_cast<int>(std::min<int64_t>(end, INT_MAX));
      t.same_class = s->class_rec != nullptr && s->class_rec == step->class_rec;
      dprintfx(D_NEGOTIATE, "get_future_machine_slots: running step %s initiatorsOnMachine %s is %d, same class %d\n",
               s->id().c_str(), name.c_str(), t.initiators, t.same_class ? 1 : 0);
      tasks.push_back(t);
      s->rel_ref("cm_steps_on");
    }
    std::stable_sort(tasks.begin(), tasks.end(),
                     [](const StepTask& a, const StepTask& b) { return a.end_time < b.end_time; });
    // A machine with no counted steps gives no slot, as nothing on it is going to end.
    if (!tasks.empty()) {
      const int held = m->top_dog_inits_at_delay_time;
      RunClassRec* rc = m->runClass(cls);
      // A class the machine does not have starts at 0. Either count can be negative, and ending
      // steps must then make up the shortfall before a block fits.
      int freeClass = rc != nullptr ? rc->max - rc->used - held : 0;
      int freeInits = m->max_starters - m->tasks_running - held;
      dprintfx(D_NEGOTIATE,
               "get_future_machine_slots: Machine %s, free_class_inits = %d, free_inits = %d, "
               "top_dog_inits_at_delay_time = %d\n",
               name.c_str(), freeClass, freeInits, held);
      for (const StepTask& t : tasks) {
        freeInits += t.initiators;
        if (t.same_class) freeClass += t.initiators;
        // A step that runs on never frees its share.
        if (t.end_time == INT_MAX) break;
        // Example with block 2, freeClass 0 and freeInits 1: a same-class step with 3 initiators
        // ends at 100, giving 3 and 4, so one slot at 100 leaves 1 and 2. Another with 1 initiator
        // ends at 200, giving 2 and 3, so a second slot follows at 200. The ascending order of
        // ends makes this running sum valid.
        while (freeClass >= block && freeInits >= block) {
          freeClass -= block;
          freeInits -= block;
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
      }
    }
    m->unlockMachine(QV_FUNC_NAME);
    dprintfx(D_LOCKING, " LOCK: Released lock for cm_machine for machine %s in Scheduler::get_future_machine_slots\n",
             name.c_str());
  }
  for (cmMachine* m : machines) m->rel_ref("Scheduler::get_future_machine_slots");
  dprintfx(D_NEGOTIATE, "get_future_machine_slots: Step %s - found %d future slots (in blocks of %d tasks)\n",
           sid.c_str(), found, block);
  return found;
}

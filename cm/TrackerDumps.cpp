/*
 * Recomputes from the steps' node usages how many steps and tasks each numbered machine should
 * carry and logs the result beside the machine's own counters; a second entry point logs the steps
 * of the path, each with a one-letter tag. Both work on a copy of the path that holds plain
 * pointers, so the callers' lock must last through the whole dump. The machines are copied with a
 * reference each, which the analysis drops as it finishes with them. A difference is logged and
 * reported by the return value, and no counter is changed.
 */
#include "cm/TrackerDumps.h"

#include <vector>

#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "cm/HardPreempt.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/MachineUsage.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

// The range test relies on the numeric order of the state constants: a state added between Pending
// and Vacate Pending would count as holding machines.
bool holdsMachines(const cmStep* s) {
  const int state = s->state();
  const bool holding = (state >= STATE_PENDING && state <= STATE_VACATE_PENDING) || state == STATE_PREEMPT_PENDING ||
                       state == STATE_RESUME_PENDING;
  return holding && s->resources_released == 0;
}

// The negotiator's steps in path order (the path keeps them while "Update Queues" is held).
std::vector<cmStep*> pathSteps(cm& c) {
  std::vector<cmStep*> steps;
  c.global_steppath.scan([](cmStep* s, void* out, void*) { static_cast<std::vector<cmStep*>*>(out)->push_back(s); },
                         &steps, nullptr);
  return steps;
}

// The machines the negotiator has numbered, in index order, each with a reference.
std::vector<cmMachine*> numberedMachines(cm& c) {
  std::vector<cmMachine*> out;
  qv_lock_read(c.machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  for (cmMachine* m : c.machines_by_index)
    if (m != nullptr) {
      // The reference is taken while the number lock is still held, so the machine stays valid
      // after the release below. The caller must drop each one.
      m->get_ref(QV_FUNC_NAME);
      out.push_back(m);
    }
  qv_lock_release(c.machine_number_lock, "MachineNumber", QV_FUNC_NAME);
  return out;
}

// An initiatorCount of 0 or less is taken as 1: initiatorCount 4 with count 2 gives 8 tasks,
// initiatorCount 0 with count 2 gives 2.
int tasksOfUsage(const Node* n, const NodeMachineUsage* u) {
  return (n->initiatorCount > 0 ? n->initiatorCount : 1) * u->count;
}

}  // namespace

bool PreemptResourcesTracker::printAnalysis(cm& c) {
  const std::vector<cmStep*> steps = pathSteps(c);
  bool mismatch = false;
  for (cmMachine* m : numberedMachines(c)) {
    const string name = m->name();
    int steps_computed = 0;
    int tasks_computed = 0;
    for (const cmStep* s : steps) {
      if (!holdsMachines(s)) continue;
      // A step that uses the machine through two nodes, with 4 and 2 tasks, adds 6 tasks but only
      // one step.
      bool listed = false;
      for (const Node* n : s->nodes)
        if (const NodeMachineUsage* u = n->machineUsage(name.c_str())) {
          listed = true;
          tasks_computed += tasksOfUsage(n, u);
        }
      if (listed) steps_computed++;
    }
    // Both counters are read in one hold of the lock, so they belong to the same moment; the
    // logging waits until it is released.
    m->lockMachine(QV_FUNC_NAME);
    const int steps_real = m->steps_running;
    const int tasks_real = m->tasks_running;
    m->unlockMachine(QV_FUNC_NAME);
    dprintfx(D_ALWAYS, "BF PR: Analysis for machine %s:\n", name.c_str());
    dprintfx(D_ALWAYS, "BF PR:   steps_running  (computed, real) = (%d, %d)\n", steps_computed, steps_real);
    if (steps_computed != steps_real) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! steps_running mismatch!\n");
      mismatch = true;
    }
    dprintfx(D_ALWAYS, "BF PR:   tasks_running  (computed, real) = (%d, %d)\n", tasks_computed, tasks_real);
    if (tasks_computed != tasks_real) {
      dprintfx(D_ALWAYS, "BF PR: ERROR!!! tasks_running mismatch!\n");
      mismatch = true;
    }
    // No step is virtually preempted outside a preemption search.
    dprintfx(D_ALWAYS, "BF PR:   virtuallyPreemptedStepCount     = (%d)\n", 0);
    m->rel_ref(QV_FUNC_NAME);
  }
  return mismatch;
}

void PreemptResourcesTracker::printGlobalStepPath(cm& c) {
  const JobStartPreemptCollection* parked = JobStartPreemptCollection::me;
  dprintfx(D_ALWAYS, "BF PR: global_step_path:\n");
  for (const cmStep* s : pathSteps(c)) {
    // Starting is tested before pending, so a step that is both shows s. Without a collection
    // every step shows r.
    const char* tag = "r";
    if (parked != nullptr && parked->isStarting(s))
      tag = "s";
    else if (parked != nullptr && parked->findPreemptPendingStep(s))
      tag = "p";
    dprintfx(D_ALWAYS, "BF PR:   - %s(%s) %s\n", s->id().c_str(), tag, s->stateName());
    printMachineList(s);
  }
  dprintfx(D_ALWAYS, "BF PR: end of global_step_path\n");
}

void PreemptResourcesTracker::printMachineList(const cmStep* step) {
  // Leaves before the nested walk over nodes, machines and bookings, whose only result is trace
  // text.
  if (!dprintf_flag_is_set(D_NEGOTIATE)) return;
  dprintfx(D_NEGOTIATE, "BF PR: VR Machine List for %s\n", step->id().c_str());
  for (const Node* n : step->nodes)
    for (const NodeMachineUsage* u : n->machines) {
      string windows;
      // Bookings belong to the step, not to a node, so they are matched to this usage by machine
      // name.
      for (const cmStep::WindowBooking& b : step->windows) {
        if (b.machine == nullptr || b.usage == nullptr || b.machine->name() != u->machine) continue;
        for (int id : b.usage->windowIds) {
          if (id == -1) continue;
          if (windows.length() > 0) windows += " ";
          windows += id;
        }
      }
      dprintfx(D_NEGOTIATE, "BF PR: VR    %s has %d tasks wind={%s}\n", u->machine.c_str(), tasksOfUsage(n, u),
               windows.c_str());
    }
}

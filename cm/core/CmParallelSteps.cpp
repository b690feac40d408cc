// Parallel steps that collect their machines over several cycles: released when the parallel
// hold interval passes below their minimum or when a machine they hold leaves, and started
// at the end of a cycle that selected nothing once they have their minimum.
#include <vector>

#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

void collect(BTreeManager<cmStep, cmStep>& path, std::vector<cmStep*>& out, const char* who) {
  path.scan(
      [](cmStep* s, void* a, void* b) {
        s->get_ref(static_cast<const char*>(b));
        static_cast<std::vector<cmStep*>*>(a)->push_back(s);
      },
      &out, const_cast<char*>(who));
}

bool holdsMachine(cmStep* s, cmMachine* m) {
  for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
    if (s->run_mach[i] == m) return true;
  return false;
}

}  // namespace

int cm::release_parallel_hold(cmStep* step) {
  const bool held = assignedQueue.dequeue(step) != 0;
  const bool waiting = minimumpath.dequeue(step) != 0;
  if (!held && !waiting) return 0;
  release_machines(step);
  dequeue_step(step);
  dprintfx(D_FULLDEBUG, "Released processors held by step %s\n", step->id().c_str());
  add_step_queue(step);
  return 1;
}

void cm::release_parallel_steps_on(cmMachine* machine) {
  const char* me = QV_FUNC_NAME;
  std::vector<cmStep*> steps;
  collect(minimumpath, steps, me);
  assignedQueue.scan([&](cmStep* s) {
    s->get_ref(me);
    steps.push_back(s);
  });
  for (cmStep* s : steps) {
    if (holdsMachine(s, machine)) release_parallel_hold(s);
    s->rel_ref(me);
  }
}

void cm::start_minimum_steps() {
  const char* me = QV_FUNC_NAME;
  std::vector<cmStep*> steps;
  collect(minimumpath, steps, me);
  for (cmStep* s : steps) {
    Step::writeLock(s, me);
    if (minimumpath.dequeue(s) && s->state() == STATE_IDLE) start_step(s);
    Step::unlock(s, me);
    s->rel_ref(me);
  }
}

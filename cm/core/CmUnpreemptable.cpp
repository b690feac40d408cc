#include "cm/core/CmUnpreemptable.h"

#include <algorithm>
#include <set>
#include <vector>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/cm.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/StepState.h"

namespace {

const char* const kWho = "virtual void ModifyJobInboundTransaction::do_command()";

// The machines of the step, node by node (the first run_mach_count of run_mach).
std::vector<cmMachine*> machinesOf(cmStep* u) {
  std::vector<cmMachine*> out;
  const int n = std::min(u->run_mach_count, static_cast<int>(u->run_mach.size()));
  for (int i = 0; i < n; i++)
    if (u->run_mach[i] != nullptr && std::find(out.begin(), out.end(), u->run_mach[i]) == out.end())
      out.push_back(u->run_mach[i]);
  return out;
}

// The steps of the machine's machine-steps tree, one reference each.
std::vector<cmStep*> stepsOn(cmMachine* m) {
  std::vector<cmStep*> out;
  m->machine_steps_tree.scan(
      [](cmStep* s, void* v, void*) {
        s->get_ref("make_unpreemptable");
        static_cast<std::vector<cmStep*>*>(v)->push_back(s);
      },
      &out, nullptr);
  return out;
}

// Whether p holds (or is about to hold) its machines, so that u must take them from it.
bool holdsItsMachines(const cmStep* p) {
  switch (p->state()) {
    case STATE_PENDING:
    case STATE_STARTING:
    case STATE_RUNNING:
    case STATE_RESUME_PENDING: return true;
    default: return false;
  }
}

// p goes to Preempt Pending for u. Its preemptor is named before the preemption, so the one
// order its schedd gets names u.
void preemptFor(cmStep* p, cmStep* u) {
  p->preemptingStepId = u->id();
  p->preempt_hold();
  p->mpl_id = -1;
  if (cm::thecm != nullptr) cm::thecm->cycle_wanted.store(1);
  dprintfx(D_ALWAYS, "Step %s to be system-preeempted by unpreemptable step %s.\n", p->id().c_str(), u->id().c_str());
}

void setHeld(cmMachine* m, int held) {
  m->lockMachine(kWho);
  m->unpreemptable_step = held;
  m->unlockMachine(kWho);
}

// The cells of u's time slice that hold u are written again on each of its machines.
void rewriteCells(cmStep* u, bool release) {
  for (cmMachine* m : machinesOf(u)) {
    m->lockMachine(kWho);
    if (release) m->unpreemptable_step = 0;
    m->setFlag(cmMachine::GANG_CHANGED);
    for (int cpu = 0; cpu < m->gangCpuCount(); cpu++)
      if (m->queryGangMatrixSlot(cpu, u->mpl_id) == u) m->consumeGangMatrixSlot(cpu, u->mpl_id, u);
    m->unlockMachine(kWho);
  }
  if (cm::thecm != nullptr) cm::thecm->cycle_wanted.store(1);
}

}  // namespace

int make_unpreemptable(cmStep* u) {
  std::set<cmStep*> seen;  // each step is looked at once per request, so every rescan ends
  int preempted = 0;
  for (cmMachine* m : machinesOf(u)) {
    for (bool again = true; again;) {
      again = false;
      std::vector<cmStep*> on = stepsOn(m);
      for (cmStep* p : on) {
        if (p == u || !seen.insert(p).second) continue;
        if (holdsItsMachines(p)) {
          preemptFor(p, u);
          preempted++;
          again = true;  // the preemption files the step again: the tree is scanned anew
          break;
        }
        dprintfx(D_FULLDEBUG, "Step %s on machine %s is %s and is not preempted for unpreemptable step %s\n",
                 p->id().c_str(), m->name().c_str(), step_state::name(p->state()), u->id().c_str());
      }
      for (cmStep* p : on) p->rel_ref("make_unpreemptable");
    }
    setHeld(m, 1);
  }
  return preempted;
}

void give_up_unpreemptable(cmStep* u) { rewriteCells(u, true); }

void rewrite_factor_cells(cmStep* u) { rewriteCells(u, false); }

void release_unpreemptable(cmStep* step, cmMachine* machine) {
  if (step->executionFactor != Step::UNPREEMPTABLE_FACTOR || machine == nullptr) return;
  if (machine->unpreemptable_step.exchange(0) == 0) return;
  dprintfx(D_FULLDEBUG, "Machine %s is no longer held by unpreemptable step %s\n", machine->name().c_str(),
           step->id().c_str());
}

bool hold_relearned_unpreemptable(cmStep* step, cmMachine* machine) {
  if (step->executionFactor != Step::UNPREEMPTABLE_FACTOR || machine == nullptr || !holdsItsMachines(step))
    return false;
  // The flag is atomic: callers may hold the machine's lock.
  machine->unpreemptable_step = 1;
  dprintfx(D_ALWAYS, "Machine %s is held again by unpreemptable step %s\n", machine->name().c_str(),
           step->id().c_str());
  return true;
}

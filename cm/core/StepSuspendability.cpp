/*
 * Judges from the operating-system codes of a step's machines whether it may be suspended, and
 * stores the answer on the step. Names of returned machines collect in a shared set until
 * judge_returned_machines drains it and judges the steps on them again.
 */
#include "cm/core/StepSuspendability.h"

#include <set>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

// The operating-system code of a machine that suspends a step's processes and continues them.
constexpr int kSuspendingCode = 1;

Mutex returnedMu;
// The machines noted as back on the server path, by name.
std::set<string> returnedNames GUARDED_BY(returnedMu);

// The machine's code, read under its lock.
int codeOf(cmMachine* m) {
  m->lockMachine(QV_FUNC_NAME);
  const int code = m->machOperatingSystem();
  m->unlockMachine(QV_FUNC_NAME);
  return code;
}

}  // namespace

void judge_suspendability(cm& c, cmStep* step, const char* who) {
  (void)c;
  if (step == nullptr) return;
  bool suspendable = true;
  const string sid = step->id();
  for (cmMachine* m : step->run_mach) {
    // No break after a mismatch, so each offending machine is logged: codes 1, 2, 3 give false and
    // two lines.
    if (m == nullptr || codeOf(m) == kSuspendingCode) continue;
    suspendable = false;
    dprintfx(D_FULLDEBUG, "BF PR: %s%s marked non-suspendable; mach %s not Norvo\n", who, sid.c_str(),
             m->name().c_str());
  }
  step->setSuspendable(suspendable);
}

void note_machine_returned(const string& machine) {
  MutexLock l(returnedMu);
  returnedNames.insert(machine);
}

std::vector<string> machines_returned() {
  MutexLock l(returnedMu);
  return std::vector<string>(returnedNames.begin(), returnedNames.end());
}

void judge_returned_machines(cm& c) {
  std::set<string> names;
  {
    MutexLock l(returnedMu);
    // Swapping empties the shared set in one short hold: no machine lock is taken under
    // returnedMu, and a name noted during the judging waits for the next call.
    names.swap(returnedNames);
  }
  for (const string& name : names) {
    Machine* found = Machine::find_machine(name.c_str());
    auto* m = dynamic_cast<cmMachine*>(found);
    if (m != nullptr)
      for (cmStep* s : c.machineSteps.on(m)) {
        judge_suspendability(c, s, "update_step_suspendability() ");
      }
    // Given back even when the record is no cmMachine and no step was judged.
    if (found != nullptr) found->rel_ref(QV_FUNC_NAME);
  }
}

/*
 * Decides whether a machine's present load lets a step start under START_CLASS rules, and records
 * on the machine which classes stand in the way and by how many copies. IsMachineCandidate goes
 * through the rule for all classes and then the rule of the step's own class, passing each name
 * and limit to ChkMachineLoad. That method holds the machine lock while it compares the running
 * count with the limit, scans the steps and notes an excess. In these checks 1 means the rule
 * holds and 0 means it refuses the machine. ChkPreemptableList stands apart and reads only
 * preemptedClasses.
 */
#include "cm/GangStartClass.h"

#include "cm/CmAccounting.h"
#include "cm/CmMachine.h"
#include "cm/CmStep.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;
constexpr uint64_t kDetail = D_NEGOTIATE;

// The excess of K running copies over a limit of N (K >= N).
int excessOf(int k, int n) { return n == 0 ? k : k - n + 1; }

}  // namespace

// Appends one entry to the machine's three parallel start_expr lists, where one index stands for
// one class. Both callers run under the machine lock that ChkMachineLoad takes.
void GangStartClass::noteExcess(cmMachine* machine, const string& cls, int excess) {
  const char* name = machine->name().c_str();
  dprintfx(kGang, "Gang::InsertStartExprList size=%d before insert for class=%s on machine %s\n",
           static_cast<int>(machine->start_expr_classes.size()), cls.c_str(), name);
  if (machine->GetStartExprCount(cls, nullptr, nullptr, excess, 0) != 0) {
    dprintfx(kGang, "Gang::InsertStartExprList inserting %s with count %d\n", cls.c_str(), excess);
    machine->start_expr_classes.push_back(cls);
    // Padding or cutting the counts to one less than the classes puts the new count at its class's
    // index, even if the lists differed in length before.
    machine->start_expr_counts.resize(machine->start_expr_classes.size() - 1, 0);
    machine->start_expr_counts.push_back(excess);
    machine->start_expr_running.resize(machine->start_expr_classes.size(), 0);
    // If this list was longer than the classes, resize only cut it and the last entry may hold an
    // old value, so it is cleared.
    machine->start_expr_running.back() = 0;
  }
  dprintfx(kGang, "Gang::InsertStartExprList size=%d after insert for class=%s on machine %s\n",
           static_cast<int>(machine->start_expr_classes.size()), cls.c_str(), name);
}

int GangStartClass::ScanRunningSteps(int target, cmMachine* machine, const string& /*stepClass*/) {
  std::vector<cmStep*> steps;
  if (runningSteps) {
    steps = runningSteps(machine);
  } else {
    for (int i = 0;; i++) {
      cmStep* s = machine->machine_steps_tree.at(i, QV_FUNC_NAME);
      if (s == nullptr) break;
      steps.push_back(s);
    }
  }
  // A machine with no steps passes without a look at tasks_running.
  int result = 1;
  if (!steps.empty()) {
    dprintfx(kGang,
             "Gang::ScanRunningSteps(): Class is \"allclasses\", There are a total of %d jobs running on machine "
             "(\"%s\")\n",
             static_cast<int>(steps.size()), machine->name().c_str());
    // The limit is exclusive: with a target of 2, one running task passes and two refuse the
    // machine.
    if (machine->tasks_running >= target) {
      dprintfx(kDetail, "Gang::ScanRunningSteps(): START_CLASS failed on machine %s: %d tasks_running >= %d\n",
               machine->name().c_str(), int(machine->tasks_running), target);
      result = 0;
      for (cmStep* s : steps) {
        const string cls = s->className();
        RunClassRec* rc = machine->runClass(cls);
        // Only a class that reaches the target by itself is noted. With a target of 3 and two
        // classes of 2 tasks each, the total of 4 refuses the machine but no class is recorded.
        if (rc == nullptr || rc->used < target) continue;
        noteExcess(machine, cls, excessOf(rc->used, target));
      }
    }
  }
  // Each step is released here whichever source it came from, so a runningSteps hook has to supply
  // steps that carry a reference to give up.
  for (cmStep* s : steps) s->rel_ref(QV_FUNC_NAME);
  return result;
}

int GangStartClass::ChkMachineLoad(const string& cls, int target, cmMachine* machine,
                                   const string& stepClass) NO_THREAD_SAFETY_ANALYSIS {
  dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", QV_FUNC_NAME, machine->name().c_str());
  machine->lockMachine(QV_FUNC_NAME);
  dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", QV_FUNC_NAME, machine->name().c_str());
  int result = 1;
  if (cls == "allclasses") {
    // The scan relies on the lock taken above and does not lock by itself.
    result = ScanRunningSteps(target, machine, stepClass);
  } else if (RunClassRec* rc = machine->runClass(cls)) {
    const int k = rc->used;
    dprintfx(kGang, "Gang::ChkMachineLoad(): There are %d copies of class(\"%s\") running on machine(\"%s\")\n", k,
             cls.c_str(), machine->name().c_str());
    if (k >= target) {
      // With 5 copies against a limit of 3 the excess is 3, since 2 must remain to be below the
      // limit. For a limit of 0 it is all 5, as the plus one would count a copy that does not run.
      noteExcess(machine, cls, excessOf(k, target));
      result = 0;
    }
  }
  machine->unlockMachine(QV_FUNC_NAME);
  dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", QV_FUNC_NAME, machine->name().c_str());
  return result;
}

int GangStartClass::IsMachineCandidate(cmMachine* machine, cmStep* step) {
  const char* me = QV_FUNC_NAME;
  int result = 1;
  const StartRule* implied = nullptr;
  if (impliedRule) {
    implied = impliedRule();
  } else if (QvConfig::this_cluster != nullptr) {
    implied = QvConfig::this_cluster->getCMStartclass("allclasses");
  }
  const string stepClass = step->className();
  if (implied != nullptr) {
    dprintfx(kGang,
             "%s: There is an implied START_CLASS[allclasses] resulting from a PREEMPT_CLASS in the configuration "
             "with ALL{allclasses}\n",
             me);
    // A refusal does not end the loop, so the excess of each failing rule gets noted. Names and
    // counts pair by index, and the shorter list sets the end.
    for (size_t i = 0; i < implied->names.size() && i < implied->counts.size(); i++)
      if (ChkMachineLoad(implied->names[i], implied->counts[i], machine, stepClass) == 0) result = 0;
  }
  const StartClassRec* rules = step->class_rec != nullptr ? step->class_rec->start_rules : nullptr;
  if (rules != nullptr) {
    dprintfx(kGang,
             "%s: There is a START_CLASS[%s] either coded in the configuration or implied as result of a "
             "PREEMPT_CLASS in the configuration with ALL{%s}\n",
             me, stepClass.c_str(), stepClass.c_str());
    for (size_t i = 0; i < rules->names.size() && i < rules->counts.size(); i++)
      if (ChkMachineLoad(rules->names[i], rules->counts[i], machine, stepClass) == 0) result = 0;
  } else {
    dprintfx(kGang, "%s: StartClassObj is null\n", me);
  }
  dprintfx(kGang, "%s: IsMachineCandidate is returning %d\n", me, result);
  return result;
}

// Answers 0 if cls is among the preempted classes, else 1. "allclasses" matches the first entry
// there is, so it gives 1 only when the list is empty.
int GangStartClass::ChkPreemptableList(const string& cls) const {
  for (const string& name : preemptedClasses) {
    if (name == cls || cls == "allclasses") {
      dprintfx(kGang, "ChkPreemptableList: ClassName is %s and TargetClassName is %s so return 0\n", name.c_str(),
               cls.c_str());
      return 0;
    }
  }
  dprintfx(kGang, "ChkPreemptableList: return 1\n");
  return 1;
}

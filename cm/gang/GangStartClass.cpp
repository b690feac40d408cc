/*
 * Checks START_CLASS limits in two separate passes. IsMachineCandidate puts the implied rule and
 * the step's class rules through ChkMachineLoad, which compares the running counts under the
 * machine's lock and records each excess on the machine itself. TestStartExprRules instead filters
 * the run lists of an accumulator and looks up preemptedClasses to spare machines whose copies are
 * about to go, so that list has to be filled before the call. The first pass writes to the
 * machine's start-expression lists; the second changes only the accumulator and preemptedClasses.
 */
#include "cm/gang/GangStartClass.h"

#include "cm/core/CmAccounting.h"
#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/gang/Gang.h"
#include "cm/gang/GangPlace.h"
#include "qvapi/base/funclabel.h"
#include "qvapi/config/ClassRules.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"

namespace {

constexpr uint64_t kGang = D_FULLDEBUG;
// Carries only the message of a failed "allclasses" check; the other rule messages go to kGang.
constexpr uint64_t kDetail = D_NEGOTIATE;

// The excess of K running copies over a limit of N (K >= N).
int excessOf(int k, int n) { return n == 0 ? k : k - n + 1; }

}  // namespace

// Keeps one entry per class in three parallel vectors of the machine, so it must run under the
// machine's lock, as it does from both callers.
void GangStartClass::noteExcess(cmMachine* machine, const string& cls, int excess) {
  const char* name = machine->name().c_str();
  dprintfx(kGang, "Gang::InsertStartExprList size=%d before insert for class=%s on machine %s\n",
           static_cast<int>(machine->start_expr_classes.size()), cls.c_str(), name);
  // With 0 as its last argument the call also stores the new excess in an entry that already
  // exists; a nonzero return means the class has none yet and is appended below.
  if (machine->GetStartExprCount(cls, nullptr, nullptr, excess, 0) != 0) {
    dprintfx(kGang, "Gang::InsertStartExprList inserting %s with count %d\n", cls.c_str(), excess);
    machine->start_expr_classes.push_back(cls);
    // The class is already pushed, so size() - 1 is the new entry's index. Padding the counts to
    // that length first puts the excess at the same index as its class: with three classes, counts
    // is brought to two and then grows to three.
    machine->start_expr_counts.resize(machine->start_expr_classes.size() - 1, 0);
    machine->start_expr_counts.push_back(excess);
    machine->start_expr_running.resize(machine->start_expr_classes.size(), 0);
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
    // The index runs until at() gives null. Steps from here and from the hook are both released at
    // the end of the method.
    for (int i = 0;; i++) {
      cmStep* s = machine->machine_steps_tree.at(i, QV_FUNC_NAME);
      if (s == nullptr) break;
      steps.push_back(s);
    }
  }
  int result = 1;
  if (!steps.empty()) {
    dprintfx(kGang,
             "Gang::ScanRunningSteps(): Class is \"allclasses\", There are a total of %d jobs running on machine "
             "(\"%s\")\n",
             static_cast<int>(steps.size()), machine->name().c_str());
    // The verdict rests on the machine's task total, while the excess is noted per class. With
    // target 4, 4 tasks running, 4 copies of one class and 1 of another, the result is 0 and only
    // the first class is noted, with 4 - 4 + 1 = 1. A machine without running steps passes
    // whatever tasks_running says.
    if (machine->tasks_running >= target) {
      dprintfx(kDetail, "Gang::ScanRunningSteps(): START_CLASS failed on machine %s: %d tasks_running >= %d\n",
               machine->name().c_str(), int(machine->tasks_running), target);
      result = 0;
      for (cmStep* s : steps) {
        const string cls = s->className();
        RunClassRec* rc = machine->runClass(cls);
        // Several steps of one class reach this point with the same count, so repeats store the
        // same excess again and do not add up.
        if (rc == nullptr || rc->used < target) continue;
        noteExcess(machine, cls, excessOf(rc->used, target));
      }
    }
  }
  for (cmStep* s : steps) s->rel_ref(QV_FUNC_NAME);
  return result;
}

int GangStartClass::ChkMachineLoad(const string& cls, int target, cmMachine* machine, const string& stepClass) {
  dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", QV_FUNC_NAME, machine->name().c_str());
  machine->lockMachine(QV_FUNC_NAME);
  dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", QV_FUNC_NAME, machine->name().c_str());
  int result = 1;
  if (cls == "allclasses") {
    result = ScanRunningSteps(target, machine, stepClass);
  } else if (RunClassRec* rc = machine->runClass(cls)) {
    const int k = rc->used;
    dprintfx(kGang, "Gang::ChkMachineLoad(): There are %d copies of class(\"%s\") running on machine(\"%s\")\n", k,
             cls.c_str(), machine->name().c_str());
    // Equality fails too, because the step to be started would be one copy more. With a limit of
    // 2, 2 copies give an excess of 1 and 5 copies give 4: the number that must end before one
    // more fits.
    if (k >= target) {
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
  // A hook that is set has the last word: if it returns null, the cluster configuration is not
  // asked.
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
    // No early exit on a failure: each rule has to run so that its excess is noted too. The lock
    // is taken anew for each rule.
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

int GangStartClass::ChkPreemptableList(const string& cls) const {
  dprintfx(kGang, "Gang::ChkPreemptableList: StartExprRunClassList size=%d\n",
           static_cast<int>(preemptedClasses.size()));
  for (const string& name : preemptedClasses) {
    // For "allclasses" the first entry already matches, so any non-empty list gives 0 and an empty
    // one gives 1.
    if (name == cls || cls == "allclasses") {
      dprintfx(kGang, "ChkPreemptableList: ClassName is %s and TargetClassName is %s so return 0\n", name.c_str(),
               cls.c_str());
      return 0;
    }
  }
  dprintfx(kGang, "ChkPreemptableList: return 1\n");
  return 1;
}

void GangStartClass::ChkMachineStartExpr(GangAccumulator* acc, const string& cls, int target, int nodes) {
  for (int n = 0; n < nodes && n < static_cast<int>(acc->node.size()); n++) {
    std::vector<cmMachine*>& list = acc->node[static_cast<size_t>(n)].run_list;
    std::vector<int>& tasks = acc->node[static_cast<size_t>(n)].tasks;
    // The index advances only when the machine stays, since an erase moves the next one into
    // position i.
    for (size_t i = 0; i < list.size();) {
      cmMachine* m = list[i];
      dprintfx(D_LOCKING, "%s: Requesting lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
      m->lockMachine(QV_FUNC_NAME);
      dprintfx(D_LOCKING, "%s: Acquired lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
      bool drop = false;
      // A machine without a record of the class stays listed.
      if (const RunClassRec* rc = m->runClass(cls)) {
        const int k = rc->used;
        if (k != 0) dprintfx(kGang, "ChkMachineStartExpr: MatchRunClass->count = %d\n", k);
        // A class that the plan preempts frees its copies here: its excess does not count.
        if (ChkPreemptableList(cls) == 1 && target < k) {
          dprintfx(kGang,
                   "ChkMachineStartExpr: TargetValue of %d is < MatchRunClass->count of %d so delete element sub "
                   "n=%d on the ReducedAcc->run_list\n",
                   target, k, n);
          drop = true;
        }
      }
      m->unlockMachine(QV_FUNC_NAME);
      dprintfx(D_LOCKING, "%s: Released lock for machine %s.\n", QV_FUNC_NAME, m->name().c_str());
      if (!drop) {
        i++;
        continue;
      }
      list.erase(list.begin() + static_cast<long>(i));
      // tasks runs parallel to run_list, so both lose the same index; the check allows for a
      // shorter tasks vector.
      if (i < tasks.size()) tasks.erase(tasks.begin() + static_cast<long>(i));
    }
  }
}

void GangStartClass::TestStartExprRules(cmStep* step, GangAccumulator* acc) {
  const StartClassRec* rules = step->class_rec != nullptr ? step->class_rec->start_rules : nullptr;
  if (rules == nullptr) return;
  dprintfx(kGang, "Gang::TestStartExprRules: (StartClassObj->startclass_constraint_name).size() = %d\n",
           static_cast<int>(rules->names.size()));
  for (size_t i = 0; i < rules->names.size() && i < rules->counts.size(); i++) {
    dprintfx(kGang, "Gang::TestStartExprRules: TargetClassName = %s TargetValue = %d\n", rules->names[i].c_str(),
             rules->counts[i]);
    ChkMachineStartExpr(acc, rules->names[i], rules->counts[i], step->nodes.count());
  }
  dprintfx(kGang, "Gang::TestStartExprRules:: deleting StartExprRunClassList of size=%d\n",
           static_cast<int>(preemptedClasses.size()));
  // Cleared only after the last rule, because each rule consults the list; emptying it earlier
  // would drop machines whose excess the plan frees.
  preemptedClasses.clear();
  dprintfx(kGang, "Gang::TestStartExprRules:: after destroy StartExprRunClassList of size=%d\n",
           static_cast<int>(preemptedClasses.size()));
}

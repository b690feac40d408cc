// GangStartClass: the gang scheduler's START_CLASS checks of a machine. A rule (class X,
// number N) of a step's class lets the step start on a machine only while the machine runs
// fewer than N copies of X; "allclasses" counts the machine's running tasks of every class.
// A class over its limit is noted in the machine's start-expression list with its excess.
// The cluster may imply a rule for "allclasses" (a PREEMPT_CLASS with ALL{allclasses}), which
// applies to every step.
//
// preemptedClasses are the classes whose running steps a preemption plan will preempt for the
// step being placed (ChkPreemptableList); the preemption's candidate collection fills it and
// TestStartExprRules empties it.
//
// Thread safety: used on the negotiation thread inside a gang cycle ("Update Queues" held);
// each machine is examined under its own lock, which the caller must not hold.
#ifndef QV_CM_GANGSTARTCLASS_H
#define QV_CM_GANGSTARTCLASS_H

#include <functional>
#include <vector>

#include "lib/string.h"

class cmMachine;
class cmStep;
struct GangAccumulator;
struct StartRule;

class GangStartClass {
 public:
  // The rule the cluster implies for "allclasses" (null: none); the default asks the
  // cluster configuration.
  std::function<const StartRule*()> impliedRule;
  // The steps running on a machine, with a reference each (default: its machine-steps tree).
  std::function<std::vector<cmStep*>(cmMachine*)> runningSteps;
  std::vector<string> preemptedClasses;

  // 1 when every rule that applies lets step start on machine, else 0.
  int IsMachineCandidate(cmMachine* machine, cmStep* step);
  // 1 when machine runs fewer than target copies of cls (every class for "allclasses"), else 0
  // with the excess noted. Takes the machine's lock.
  int ChkMachineLoad(const string& cls, int target, cmMachine* machine, const string& stepClass);
  // The "allclasses" form; needs the machine's lock.
  int ScanRunningSteps(int target, cmMachine* machine, const string& stepClass);
  // 0 when cls will be preempted (or cls is "allclasses" and some class will), else 1.
  int ChkPreemptableList(const string& cls) const;
  // After a preemption plan: drops from acc's run lists every machine running more copies of
  // a START_CLASS rule's class than the rule allows, unless that class will be preempted
  // (preemptedClasses); then empties preemptedClasses. A step whose class has no START_CLASS
  // rules changes nothing (preemptedClasses keeps its entries). Takes each machine's lock.
  void TestStartExprRules(cmStep* step, GangAccumulator* acc);
  // One rule (cls, target) of TestStartExprRules over the first nodes run lists of acc.
  void ChkMachineStartExpr(GangAccumulator* acc, const string& cls, int target, int nodes);

 private:
  static void noteExcess(cmMachine* machine, const string& cls, int excess);
};

#endif

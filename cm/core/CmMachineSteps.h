// The steps that hold each machine, kept as steps are filed, so that the machine monitor and
// the clean-machine order find a machine's steps without walking every step the negotiator
// knows.
//
// A step is listed under each machine among its first run_mach_count machines while its
// state holds machines (pending to resume pending, and remove pending). Filing lists it
// afresh (add_step_queue files every state change); a step whose machines are given back
// without a new filing stays listed until then, so on() checks each listed step against its
// state and machines as they are now, which gives exactly the steps that hold the machine.
//
// Thread safety: thread-safe (its own lock, held only over its two maps, nothing else taken
// meanwhile). Filing and on() run under "Update Queues", which keeps a listed step alive
// and its state and machines still while on() reads them.
#ifndef QV_CM_CMMACHINESTEPS_H
#define QV_CM_CMMACHINESTEPS_H

#include <unordered_map>
#include <vector>

#include "qvapi/base/Mutex.h"

class cmMachine;
class cmStep;

class CmMachineSteps {
 public:
  CmMachineSteps() = default;
  CmMachineSteps(const CmMachineSteps&) = delete;
  CmMachineSteps& operator=(const CmMachineSteps&) = delete;

  // Lists the step under the machines it holds now (none when its state holds none).
  void file(cmStep* step) EXCLUDES(mu_);
  // Takes the step off every list (a step that goes away).
  void forget(cmStep* step) EXCLUDES(mu_);
  // The steps that hold machine now, in step-id order, each with a reference (label
  // "cm_steps_on") the caller releases.
  std::vector<cmStep*> on(const cmMachine* machine) EXCLUDES(mu_);
  // Every step that holds machines now, once, in step-id order, each with a reference (label
  // "cm_steps_on") the caller releases.
  std::vector<cmStep*> holding() EXCLUDES(mu_);
  // How many steps are listed under machine (held or not any more).
  int listed(const cmMachine* machine) const EXCLUDES(mu_);

  // Whether the state holds machines.
  static bool holds(int state);

 private:
  void forgetLocked(cmStep* step) REQUIRES(mu_);

  mutable Mutex mu_;
  std::unordered_map<const cmMachine*, std::vector<cmStep*>> byMachine_ GUARDED_BY(mu_);
  std::unordered_map<const cmStep*, std::vector<const cmMachine*>> byStep_ GUARDED_BY(mu_);
};

#endif

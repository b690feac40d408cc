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
#include <utility>
#include <vector>

#include "qvapi/base/Mutex.h"

class cmMachine;
class cmStep;

// Steps handed out with a reference each (label "cm_steps_on"), which the range releases when
// it goes: a caller walks it and keeps nothing by hand. A caller that keeps a step beyond the
// range takes a reference of its own.
//
// Thread safety: owned by the thread that asked for it; move-only.
class HeldSteps {
 public:
  HeldSteps() = default;
  // Takes over one "cm_steps_on" reference on each of steps.
  explicit HeldSteps(std::vector<cmStep*> steps) : steps_(std::move(steps)) {}
  HeldSteps(HeldSteps&& other) noexcept : steps_(std::move(other.steps_)) { other.steps_.clear(); }
  HeldSteps& operator=(HeldSteps&& other) noexcept;
  HeldSteps(const HeldSteps&) = delete;
  HeldSteps& operator=(const HeldSteps&) = delete;
  ~HeldSteps() { releaseAll(); }

  std::vector<cmStep*>::const_iterator begin() const { return steps_.begin(); }
  std::vector<cmStep*>::const_iterator end() const { return steps_.end(); }
  size_t size() const { return steps_.size(); }
  bool empty() const { return steps_.empty(); }

 private:
  void releaseAll() noexcept;

  std::vector<cmStep*> steps_;
};

class CmMachineSteps {
 public:
  CmMachineSteps() = default;
  CmMachineSteps(const CmMachineSteps&) = delete;
  CmMachineSteps& operator=(const CmMachineSteps&) = delete;

  // Lists the step under the machines it holds now (none when its state holds none).
  void file(cmStep* step) EXCLUDES(mu_);
  // Takes the step off every list (a step that goes away).
  void forget(cmStep* step) EXCLUDES(mu_);
  // The steps that hold machine now, in step-id order, held by the range (their references go
  // with it).
  HeldSteps on(const cmMachine* machine) EXCLUDES(mu_);
  // Every step that holds machines now, once, in step-id order, held by the range.
  HeldSteps holding() EXCLUDES(mu_);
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

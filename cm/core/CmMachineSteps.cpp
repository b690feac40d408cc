/*
 * Keeps two maps that mirror each other, machine to steps and step to machines. Filing a step
 * first removes its old entries through the step-side map, then lists it anew if its state holds
 * machines. Lookups copy the candidates under the lock, release it, then check each step again,
 * take a reference and sort before passing the result to a HeldSteps, which gives the references
 * back.
 */
#include "cm/core/CmMachineSteps.h"

#include <algorithm>

#include "cm/core/CmMachine.h"
#include "cm/core/CmStep.h"
#include "cm/core/CmRecords.h"
#include "qvapi/model/StepState.h"

namespace {

// Bounded by both the count and the vector's size, so entries past run_mach_count don't match and
// a short vector isn't overrun.
bool runsOn(const cmStep* s, const cmMachine* m) {
  for (int i = 0; i < s->run_mach_count && i < static_cast<int>(s->run_mach.size()); i++)
    if (s->run_mach[i] == m) return true;
  return false;
}

}  // namespace

HeldSteps& HeldSteps::operator=(HeldSteps&& other) noexcept {
  if (this != &other) {
    releaseAll();
    steps_ = std::move(other.steps_);
    // Leaves other nothing to release, so each reference is dropped once.
    other.steps_.clear();
  }
  return *this;
}

void HeldSteps::releaseAll() noexcept {
  for (cmStep* s : steps_) s->rel_ref("cm_steps_on");
  steps_.clear();
}

bool CmMachineSteps::holds(int state) { return heldOnMachines(state) || state == STATE_REMOVE_PENDING; }

void CmMachineSteps::forgetLocked(cmStep* step) {
  auto it = byStep_.find(step);
  if (it == byStep_.end()) return;
  for (const cmMachine* m : it->second) {
    auto at = byMachine_.find(m);
    if (at == byMachine_.end()) continue;
    std::vector<cmStep*>& list = at->second;
    list.erase(std::remove(list.begin(), list.end(), step), list.end());
    if (list.empty()) byMachine_.erase(at);
  }
  // Goes last, because the loop above walks the machine list stored in this entry.
  byStep_.erase(it);
}

void CmMachineSteps::file(cmStep* step) {
  MutexLock g(mu_);
  forgetLocked(step);
  if (!holds(step->state())) return;
  std::vector<const cmMachine*> mine;
  for (int i = 0; i < step->run_mach_count && i < static_cast<int>(step->run_mach.size()); i++) {
    const cmMachine* m = step->run_mach[i];
    // A machine named twice counts once: run_mach {A, A, B} lists the step once under A and once
    // under B.
    if (m == nullptr || std::find(mine.begin(), mine.end(), m) != mine.end()) continue;
    mine.push_back(m);
    byMachine_[m].push_back(step);
  }
  if (!mine.empty()) byStep_.emplace(step, std::move(mine));
}

void CmMachineSteps::forget(cmStep* step) {
  MutexLock g(mu_);
  forgetLocked(step);
}

HeldSteps CmMachineSteps::on(const cmMachine* machine) {
  std::vector<cmStep*> listed;
  {
    MutexLock g(mu_);
    auto it = byMachine_.find(machine);
    if (it == byMachine_.end()) return HeldSteps();
    listed = it->second;
  }
  // A listed step is filed in its queues (which hold it) until it is filed again, which the
  // caller's "Update Queues" keeps from happening meanwhile.
  std::vector<cmStep*> out;
  // Works on the copy, so mu_ is not held while steps are read and referenced.
  for (cmStep* s : listed) {
    if (!holds(s->state()) || !runsOn(s, machine)) continue;
    s->get_ref("cm_steps_on");
    out.push_back(s);
  }
  // The order of the step index (by id), which the machine's steps were once read in.
  std::sort(out.begin(), out.end(), [](cmStep* a, cmStep* b) { return step_compare(a, b) < 0; });
  return HeldSteps(std::move(out));
}

HeldSteps CmMachineSteps::holding() {
  std::vector<cmStep*> listed;
  {
    MutexLock g(mu_);
    listed.reserve(byStep_.size());
    for (const auto& entry : byStep_) listed.push_back(const_cast<cmStep*>(entry.first));
  }
  std::vector<cmStep*> out;
  for (cmStep* s : listed) {
    if (!holds(s->state())) continue;
    s->get_ref("cm_steps_on");
    out.push_back(s);
  }
  // The hash map yields steps in no set order.
  std::sort(out.begin(), out.end(), [](cmStep* a, cmStep* b) { return step_compare(a, b) < 0; });
  return HeldSteps(std::move(out));
}

int CmMachineSteps::listed(const cmMachine* machine) const {
  MutexLock g(mu_);
  auto it = byMachine_.find(machine);
  return it != byMachine_.end() ? static_cast<int>(it->second.size()) : 0;
}

/*
 * Pairs each entry in a machine's list of queued steps with one step reference, under the list's
 * own lock.
 */
#include "qvapi/base/funclabel.h"
#include "schedd/ScheddMachine.h"

#include <algorithm>

#include "schedd/ScheddStep.h"

void ScheddMachine::scanQueuedSteps(const std::function<void(ScheddStep*)>& fn) {
  MutexLock g(queueLock_);
  for (ScheddStep* s : queuedSteps_) fn(s);
}

void ScheddMachine::enqueueStep(ScheddStep* step) {
  if (step == nullptr) return;
  step->get_stepRef("virtual void ScheddMachine::enqueueStep(ScheddStep*)");
  MutexLock g(queueLock_);
  queuedSteps_.push_back(step);
}

void ScheddMachine::dequeueStep(ScheddStep* step) {
  bool removed = false;
  {
    MutexLock g(queueLock_);
    auto it = std::find(queuedSteps_.begin(), queuedSteps_.end(), step);
    if (it != queuedSteps_.end()) {
      queuedSteps_.erase(it);
      removed = true;
    }
  }
  // Without the flag, a step that was not queued would lose a reference that enqueueStep never
  // took.
  if (removed) step->rel_stepRef("virtual void ScheddMachine::dequeueStep(ScheddStep*)");
}

int ScheddMachine::queuedCount() {
  MutexLock g(queueLock_);
  return static_cast<int>(queuedSteps_.size());
}

int ScheddMachine::dequeueAll(ScheddStep* step) {
  int removed = 0;
  {
    MutexLock g(queueLock_);
    // The kept steps move forward in their old order, and the length of the leftover tail is the
    // number of entries dropped: three entries of step among five leave two.
    auto end = std::remove(queuedSteps_.begin(), queuedSteps_.end(), step);
    removed = static_cast<int>(queuedSteps_.end() - end);
    queuedSteps_.erase(end, queuedSteps_.end());
  }
  for (int i = 0; i < removed; i++) step->rel_stepRef(QV_FUNC);
  return removed;
}

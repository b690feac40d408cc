/*
 * Gives a plain step the walk of a one-step holder and keeps its successor list, where a step
 * added twice needs two removals to be gone.
 */
#include "qvapi/model/JobStep.h"

#include <algorithm>

#include "qvapi/model/Step.h"

Step* JobStep::getFirstJobStep(void*& cursor) {
  cursor = nullptr;
  return static_cast<Step*>(this);
}

Step* JobStep::getNextJobStep(void*& cursor) {
  cursor = nullptr;
  return nullptr;
}

void JobStep::addSucc(Step* s) {
  if (s != nullptr) successors_.push_back(s);
}

int JobStep::removeSucc(Step* s) {
  auto it = std::find(successors_.begin(), successors_.end(), s);
  if (it == successors_.end()) return -1;
  successors_.erase(it);
  return 0;
}

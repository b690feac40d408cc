/*
 * Keeps the job pointer of the listed steps in line with the list's own. Adding a step, decoding
 * and setJob() hand the pointer out; removal, clearing and destruction take it back before the
 * list gives up its reference.
 */
#include "qvapi/model/StepList.h"

void StepList::StepRefs::clear() {
  // A step leaves the job before the list lets go of it, so the release does not count on
  // the job.
  for (Step* s : *this) s->setJob(nullptr);
  RefList<Step>::clear();
}

StepList::~StepList() { detachSteps(); }

void StepList::visitFields(FieldVisitor& v) {
  v.field(QV_SPEC_STEPLIST_ORDER, order);
  v.list(QV_SPEC_STEPLIST_STEPS, steps_);
}

void StepList::addStep(Step* s) {
  if (s == nullptr) return;
  steps_.append(s);
  s->setJob(job_);
}

int StepList::removeStep(Step* s) {
  for (Step* t : steps_) {
    if (t == s) {
      // Cleared before remove(), which may drop the last reference to s.
      s->setJob(nullptr);
      return steps_.remove(s);
    }
  }
  return -1;
}

Step* StepList::getFirstJobStep(void*& cursor) const {
  cursor = reinterpret_cast<void*>(static_cast<intptr_t>(0));
  return steps_.at(0);
}

Step* StepList::getNextJobStep(void*& cursor) const {
  // The cursor holds an index, not an address: it is 0 after the first step, so the next call
  // reads index 1.
  intptr_t i = reinterpret_cast<intptr_t>(cursor) + 1;
  cursor = reinterpret_cast<void*>(i);
  return steps_.at(static_cast<int>(i));
}

Step* StepList::findStep(int number) const {
  for (Step* s : steps_) {
    if (s->number() == number) return s;
  }
  return nullptr;
}

void StepList::afterInsert(int spec) {
  // Steps that arrive through visitFields() bypass addStep(), so they get the job here.
  if (spec == QV_SPEC_STEPLIST_STEPS) setJob(job_);
}

void StepList::setJob(Job* j) {
  job_ = j;
  for (Step* s : steps_) s->setJob(j);
}

void StepList::detachSteps() {
  for (Step* s : steps_) s->setJob(nullptr);
}

// StepList: the steps of a job in number order, and how they run: independent (1) or one
// after the other (0). The list holds one reference on each step and gives each step its
// job.
//
// Thread safety: needs external locking (the job's lock).
#ifndef QV_MODEL_STEPLIST_H
#define QV_MODEL_STEPLIST_H

#include "qvapi/model/Step.h"

class StepList : public ModelContext {
 public:
  enum Order { SEQUENTIAL = 0, INDEPENDENT = 1 };

  StepList() = default;
  ~StepList() override;
  int sub_type() const override { return QV_StepList; }
  void visitFields(FieldVisitor& v) override;

  // Appends s (a reference) and makes it a step of the list's job.
  void addStep(Step* s);
  // 0 removed (the step leaves its job), -1 not in the list.
  int removeStep(Step* s);
  // The walk over the steps: cursor starts null.
  Step* getFirstJobStep(void*& cursor) const;
  Step* getNextJobStep(void*& cursor) const;
  int size() const { return steps_.count(); }
  Step* step(int i) const { return steps_.at(i); }
  Step* findStep(int number) const;

  int order = INDEPENDENT;

 protected:
  void afterInsert(int spec) override;

 private:
  friend class Job;
  void setJob(Job* j);
  // Every step leaves the job (before the list lets go of them).
  void detachSteps();

  // The steps; a decode or clear() detaches them from the job first.
  class StepRefs : public RefList<Step> {
   public:
    void clear() override;
  };

  Job* job_ = nullptr;
  StepRefs steps_;
};

#endif

// JobStep: the root of every step record — name, number, MPL id and job key (-1 none), the
// step's own lock and its successors (steps that may run once it is done).
//
// Thread safety: the successor list needs external locking (the job's lock); the lock
// itself is what the Step lock operations take.
#ifndef QV_MODEL_JOBSTEP_H
#define QV_MODEL_JOBSTEP_H

#include "qvapi/model/ModelContext.h"
#include "qvapi/thread/Semaphore.h"

class Step;

class JobStep : public ModelContext {
 public:
  JobStep() = default;

  // A plain step is its own single job step: the first is itself, there is no next; a
  // holder of several overrides these. cursor is the walk's position.
  virtual Step* getFirstJobStep(void*& cursor);
  virtual Step* getNextJobStep(void*& cursor);
  virtual int size() const { return 1; }

  // Successors are not owned: the job's step list holds the steps.
  void addSucc(Step* s);
  // 0 removed, -1 not a successor.
  int removeSucc(Step* s);
  const std::vector<Step*>& successors() const { return successors_; }

  const string& name() const { return name_; }
  void setName(const char* n) { name_ = n; }
  int number() const { return number_; }
  void setNumber(int n) { number_ = n; }

  int mplId = -1;
  int jobKey = -1;

 protected:
  Semaphore& stepLock() { return stepLock_; }

  SharedText name_;  // shared between the steps that hold the same name
  int number_ = 0;

 private:
  Semaphore stepLock_{1, 0};
  std::vector<Step*> successors_;
};

#endif

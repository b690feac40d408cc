// The task instances of a parallel step on this machine and the rules their states follow:
// which instances change together, and what step state the instances' states call for.
//
// A process that starts several instances at once (a launcher's task manager) marks them:
// a change of any marked instance changes every marked instance, and the marks go with any
// change to a state other than RUNNING. The step-state results are Status codes; -1 means
// the step's state is to stay as it is.
//
// Thread safety: owned by the starter's one thread.
#ifndef QV_STARTER_TASKSTATES_H
#define QV_STARTER_TASKSTATES_H

#include <vector>

#include "lib/string.h"

class TaskStates {
 public:
  struct Instance {
    int taskId;
    int state;  // TaskInstance codes
    bool marked = false;
  };

  explicit TaskStates(const char* stepId = "") : stepId_(stepId) {}
  void setStepId(const char* stepId) { stepId_ = stepId; }
  // Adds an instance in the initial state; returns its index.
  size_t add(int taskId);
  std::vector<Instance>& instances() { return list_; }
  const std::vector<Instance>& instances() const { return list_; }
  int startedTasks() const { return started_; }

  // One instance (every marked one when it is marked) takes code.
  void changeTaskState(size_t index, int code);
  // Every instance takes code; those already in it are only logged.
  void setTasksStatus(int code);
  // A process the starter started for one instance: the instance runs; the step is RUNNING
  // once every instance runs, else STARTING.
  int taskStarted(size_t index);
  // One process started every ready instance: they run and are marked. -1 when none was
  // ready; else RUNNING when no instance is in another state, else STARTING.
  int allTasksStarted();
  // Ended instances are ready again (the master task goes on). -1 when the step is
  // terminated; else RUNNING when all run, READY when all are ready, else STARTING.
  int readyTasks(bool stepTerminated);
  // A task process ended: one task fewer counts as started.
  void taskEnded() {
    if (started_ > 0) started_--;
  }

  static const char* stateName(int code);

 private:
  string stepId_;
  std::vector<Instance> list_;
  int started_ = 0;
};

#endif

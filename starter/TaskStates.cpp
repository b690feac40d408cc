/*
 * Keeps each instance's state and derives the step's state by scanning the whole list after a
 * start or a reset. Marks set by allTasksStarted make changeTaskState act on the whole group, and
 * setTasksStatus goes through it too. started_ is counted apart from the states, so changing a
 * state does not alter it.
 */
#include "starter/TaskStates.h"

#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/TaskInstance.h"

const char* TaskStates::stateName(int code) {
  // Indexed by the state code, so the order must match TaskInstance's codes; the range check comes
  // before the lookup.
  static const char* const names[] = {"INITIAL",  "READY",   "RUNNING", "ENDED",
                                      "REJECTED", "REMOVED", "VACATED", "SYSTEM_REMOVED"};
  if (code < TaskInstance::INITIAL || code > TaskInstance::SYSTEM_REMOVED) return "UNKNOWN";
  return names[code];
}

size_t TaskStates::add(int taskId) {
  list_.push_back(Instance{taskId, TaskInstance::INITIAL, false});
  return list_.size() - 1;
}

void TaskStates::changeTaskState(size_t index, int code) {
  if (index >= list_.size()) return;
  if (!list_[index].marked) {
    Instance& i = list_[index];
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", stepId_.c_str(), stateName(i.state),
             stateName(code), i.taskId);
    i.state = code;
    return;
  }
  for (Instance& i : list_) {
    if (!i.marked) continue;
    dprintfx(D_STARTER, "%s Task status changed from %s to %s (task id = %d).\n", stepId_.c_str(), stateName(i.state),
             stateName(code), i.taskId);
    i.state = code;
    // RUNNING keeps the group together, so its later end still reaches every member.
    if (code != TaskInstance::RUNNING) i.marked = false;
  }
}

void TaskStates::setTasksStatus(int code) {
  for (size_t k = 0; k < list_.size(); k++) {
    // The state is read afresh for each index. With two marked instances and one unmarked, the
    // first call changes both marked ones, the second index is then only logged, and the third
    // changes alone.
    if (list_[k].state == code) {
      dprintfx(D_STARTER, "%s Task status set to %s (task id = %d).\n", stepId_.c_str(), stateName(code),
               list_[k].taskId);
      continue;
    }
    changeTaskState(k, code);
  }
}

int TaskStates::taskStarted(size_t index) {
  started_++;
  dprintfx(D_STARTER, "%s taskStarted: number of started tasks = %d.\n", stepId_.c_str(), started_);
  if (index < list_.size()) list_[index].state = TaskInstance::RUNNING;
  int next = Status::RUNNING;
  // The loop does not stop at the first instance that is not running, so each one is logged.
  for (const Instance& i : list_) {
    if (i.state == TaskInstance::RUNNING) continue;
    dprintfx(D_STARTER, "%s Update status: found task with status of %s (task id = %d).\n", stepId_.c_str(),
             stateName(i.state), i.taskId);
    next = Status::STARTING;
  }
  return next;
}

int TaskStates::allTasksStarted() {
  int started = 0, others = 0;
  for (Instance& i : list_) {
    if (i.state == TaskInstance::READY) {
      i.state = TaskInstance::RUNNING;
      // Only instances started here are marked; one already running belongs to another process and
      // must not follow this group.
      i.marked = true;
      started++;
    } else if (i.state != TaskInstance::RUNNING) {
      others++;
    }
  }
  started_ += started;
  dprintfx(D_STARTER, "%s taskStarted: number of started tasks = %d.\n", stepId_.c_str(), started_);
  if (started == 0) return -1;
  return others == 0 ? Status::RUNNING : Status::STARTING;
}

int TaskStates::readyTasks(bool stepTerminated) {
  int ready = 0, running = 0;
  for (Instance& i : list_) {
    // This happens before the terminated check, so ended instances become ready even when the
    // result is -1.
    if (i.state == TaskInstance::ENDED) i.state = TaskInstance::READY;
    if (i.state == TaskInstance::READY)
      ready++;
    else if (i.state == TaskInstance::RUNNING)
      running++;
  }
  if (stepTerminated) return -1;
  const int n = static_cast<int>(list_.size());
  // Tested first, so a list without instances (0 == 0) gives RUNNING. One ready and one running of
  // two match neither test and give STARTING.
  if (running == n) return Status::RUNNING;
  if (ready == n) return Status::READY;
  return Status::STARTING;
}

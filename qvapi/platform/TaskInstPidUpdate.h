// qv_task_inst_pid_update: a task process (or the launcher's daemon) tells its step's starter
// the process ids of the step's task instances, in task order (TaskInstancePidsUpdate, 122).
//
// The starter is found by the environment the starter gives its tasks: QORVA_COMM_DIR (the
// communication directory, absolute) and QORVA_STEP_ID (the step id); the order goes to the
// starter's child socket there, "<dir>/.<step id>_child_sun". A step id holding "/" or ".."
// is refused, so the environment cannot point the call at another path.
//
// Wire: int count n, n ints, end of record; the starter answers int 1.
//
// Thread safety: thread-safe; the call blocks until the order was answered or given up
// (three attempts).
#ifndef QV_PLATFORM_TASKINSTPIDUPDATE_H
#define QV_PLATFORM_TASKINSTPIDUPDATE_H

#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

// 0 when the starter acknowledged the list; -1 when the environment does not name a starter,
// the arguments are bad (n < 0, or pids null with n > 0) or the order could not be delivered.
int qv_task_inst_pid_update(const int* pids, int n);

// The starter's child socket for the environment, or "" when it names none (see above).
string qv_task_inst_pid_path();

class TaskInstancePidsUpdateOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kNumber = 122;

  explicit TaskInstancePidsUpdateOutboundTransaction(std::vector<int> pids);
  void do_command() override;
  void dequeued() override;

  // Waits until a queue let go of the order; true when the starter acknowledged it.
  bool awaitResult();

 private:
  std::vector<int> pids_;
  Mutex mu_;
  CondVar cv_{&mu_};
  bool done_ = false;
  bool acked_ = false;
};

#endif

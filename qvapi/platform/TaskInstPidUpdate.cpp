/*
 * Hands a list of process ids to a queue and blocks the caller until the outcome is known.
 * qv_task_inst_pid_update() builds the socket path, enqueues the transaction and sleeps in
 * awaitResult(); do_command() talks to the starter and sets acked_, and dequeued() sets done_ and
 * wakes the sleeper. Both flags are guarded by mu_.
 */
#include "qvapi/platform/TaskInstPidUpdate.h"

#include <stdlib.h>
#include <string.h>

#include "qvapi/log/dprintf.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"

TaskInstancePidsUpdateOutboundTransaction::TaskInstancePidsUpdateOutboundTransaction(std::vector<int> pids)
    : OutboundTransAction(kNumber, SOCKET_STREAM), pids_(std::move(pids)) {
  RetryLimit(2);
}

void TaskInstancePidsUpdateOutboundTransaction::do_command() {
  stream_->encode();
  int n = static_cast<int>(pids_.size());
  status_ = stream_->route(n);
  for (size_t i = 0; status_ && i < pids_.size(); i++) {
    int pid = pids_[i];
    status_ = stream_->route(pid);
  }
  if (status_) status_ = stream_->endofrecord(1);
  int ack = 0;
  if (status_) status_ = recv_ack(*stream_, ack);
  // An answer other than 1 counts as a failed attempt, just like a broken stream, so acked_ stays
  // false.
  if (status_ && ack != 1) status_ = 0;
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot send task instance pids to the starter at %s\n", getQueueMachineName().c_str());
    return;
  }
  MutexLock g(mu_);
  acked_ = true;
}

void TaskInstancePidsUpdateOutboundTransaction::dequeued() {
  // Read before the base call, which may change the queued state; a call for an order that is not
  // queued must not wake the waiter.
  bool mine = isQueued();
  OutboundTransAction::dequeued();
  if (!mine) return;
  MutexLock g(mu_);
  done_ = true;
  cv_.signalAll();
}

bool TaskInstancePidsUpdateOutboundTransaction::awaitResult() {
  MutexLock lk(mu_);
  cv_.wait([&]() REQUIRES(mu_) { return done_; });
  return acked_;
}

string qv_task_inst_pid_path() {
  const char* dir = getenv("QORVA_COMM_DIR");
  const char* step = getenv("QORVA_STEP_ID");
  if (dir == nullptr || dir[0] != '/' || step == nullptr || step[0] == '\0') return "";
  if (strchr(step, '/') != nullptr || strstr(step, "..") != nullptr) return "";
  return string(dir) + "/." + step + "_child_sun";
}

int qv_task_inst_pid_update(const int* pids, int n) {
  if (n < 0 || (pids == nullptr && n > 0)) return -1;
  string path = qv_task_inst_pid_path();
  if (path.length() == 0) {
    dprintfx(D_ALWAYS,
             "qv_task_inst_pid_update: QORVA_COMM_DIR and QORVA_STEP_ID do not name a "
             "starter\n");
    return -1;
  }
  auto* tx = new TaskInstancePidsUpdateOutboundTransaction(std::vector<int>(pids, pids + n));
  // This reference keeps tx alive for awaitResult() after the queue has let go of it.
  tx->get_ref(__func__);
  auto* q = new MachineQueue(path.c_str(), SOCKET_STREAM);
  bool acked = false;
  // Waits only after a successful enQueue, because nothing but dequeued() sets done_.
  if (q->enQueue(tx, nullptr) >= 0) acked = tx->awaitResult();
  q->deleteQueue();
  tx->rel_ref(__func__);
  return acked ? 0 : -1;
}

/*
 * Fetches a step's partition and job name from its starter and hands them to a blocked caller.
 * qv_gf_job_info queues the transaction and sleeps in awaitResult; do_command stores a complete
 * answer under mu_, and dequeued then wakes the sleeper whether or not an answer was stored.
 */
#include "qvapi/platform/GfJobInfo.h"

#include "qvapi/log/dprintf.h"
#include "qvapi/platform/TaskInstPidUpdate.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"

GfJobInfoOutboundTransaction::GfJobInfoOutboundTransaction() : OutboundTransAction(kNumber, SOCKET_STREAM) {
  RetryLimit(1);
}

void GfJobInfoOutboundTransaction::do_command() {
  // The request is the transaction's opening record alone: sent now, since the starter
  // answers only once it has it.
  stream_->encode();
  status_ = stream_->endofrecord(1);
  // The fields are collected in a local, so an exchange that breaks off halfway leaves info_ and
  // answered_ as they were.
  GfJobInfo got;
  if (status_) {
    stream_->decode();
    status_ = stream_->route(got.partition);
  }
  if (status_) status_ = stream_->route(got.jobName);
  if (status_) status_ = stream_->skiprecord();
  if (status_) status_ = send_ack(*stream_, 1);
  if (!status_) {
    dprintfx(D_ALWAYS, "Cannot receive the Gridframe job information from the starter at %s\n",
             getQueueMachineName().c_str());
    return;
  }
  MutexLock g(mu_);
  info_ = got;
  answered_ = true;
}

void GfJobInfoOutboundTransaction::dequeued() {
  // Read before the base class runs, so the test below sees the state on entry.
  bool mine = isQueued();
  OutboundTransAction::dequeued();
  if (!mine) return;
  MutexLock g(mu_);
  done_ = true;
  cv_.signalAll();
}

bool GfJobInfoOutboundTransaction::awaitResult(GfJobInfo* out) {
  MutexLock lk(mu_);
  cv_.wait([&]() REQUIRES(mu_) { return done_; });
  if (answered_) *out = info_;
  return answered_;
}

int qv_gf_job_info(GfJobInfo* info) {
  if (info == nullptr) return -1;
  string path = qv_task_inst_pid_path();
  if (path.length() == 0) {
    dprintfx(D_ALWAYS, "qv_gf_job_info: QORVA_COMM_DIR and QORVA_STEP_ID do not name a starter\n");
    return -1;
  }
  auto* tx = new GfJobInfoOutboundTransaction();
  // The caller's own reference keeps tx usable in awaitResult after the queue has let go of it.
  tx->get_ref(__func__);
  auto* q = new MachineQueue(path.c_str(), SOCKET_STREAM);
  bool answered = false;
  if (q->enQueue(tx, nullptr) >= 0) answered = tx->awaitResult(info);
  q->deleteQueue();
  tx->rel_ref(__func__);
  return answered ? 0 : -1;
}

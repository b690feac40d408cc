// qv_gf_job_info: a program of a Gridframe job step asks its step's starter which Gridframe
// partition the step runs on and the job name the step has there (GfJobInfoCmd, 151).
//
// The starter is found as qv_task_inst_pid_update finds it: its child socket
// "<QORVA_COMM_DIR>/.<QORVA_STEP_ID>_child_sun", from the environment the starter gives its
// tasks (qv_task_inst_pid_path, which refuses a step id holding "/" or "..").
//
// Wire: the request carries nothing; the starter answers a string (the partition id, "" when
// the step has none) and a string (the step id, the job's name on the partition), end of
// record; the caller acknowledges with int 1. A starter without a step closes the connection.
//
// The caller sets the outbound queue settings (authenticator, sender, local host) first.
//
// Thread safety: thread-safe; the call blocks until the starter answered or the order was
// given up (two attempts).
#ifndef QV_PLATFORM_GFJOBINFO_H
#define QV_PLATFORM_GFJOBINFO_H

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/OutboundTransAction.h"

struct GfJobInfo {
  string partition;  // "" when the step holds no partition
  string jobName;
};

// 0 with *info filled when the starter answered; -1 (info untouched) when info is null, the
// environment names no starter or no answer came.
int qv_gf_job_info(GfJobInfo* info);

class GfJobInfoOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kNumber = 151;

  GfJobInfoOutboundTransaction();
  void do_command() override;
  void dequeued() override;

  // Waits until a queue let go of the order; true with *out the answer when one came.
  bool awaitResult(GfJobInfo* out);

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool done_ GUARDED_BY(mu_) = false;
  bool answered_ GUARDED_BY(mu_) = false;
  GfJobInfo info_ GUARDED_BY(mu_);
};

#endif

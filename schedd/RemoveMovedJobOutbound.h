// RemoveMovedJobOutboundTransaction (144, "RemoveMovedJobCmd"): tells the schedd that owns a job
// being moved to another cluster how the move ended — status 0 when the other cluster took the
// job (its copy here is then cancelled), any other status when it did not (the job is released).
// Wire: the job id (string), the status (int), end of record; the receiver answers one int in a
// record of its own, 1 when both were read. Any other answer, or none, fails the attempt: six
// attempts in all on the same queue, then it is dropped with a log line and the job stays held.
//
// Queued on the schedd queue of the job's schedd host, a machine of this cluster.
//
// Thread safety: owned by the queue's sending thread.
#ifndef QV_SCHEDD_REMOVEMOVEDJOBOUTBOUND_H
#define QV_SCHEDD_REMOVEMOVEDJOBOUTBOUND_H

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class RemoveMovedJobOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 5;  // six attempts in all

  RemoveMovedJobOutboundTransaction(const string& jobId, int status);
  void do_command() override;
  int reInit(int attempts) override;

  const string& jobId() const { return jobId_; }
  int status() const { return status_value_; }

 private:
  const string jobId_;
  const int status_value_;
};

#endif

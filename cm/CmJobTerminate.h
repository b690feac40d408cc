// JobTerminateCommand (133): the negotiator's own order to a schedd to remove (kind 0,
// "JOB_REMOVE") or vacate (kind 1, "JOB_VACATE") a step. Wire: step id (string), requester
// (string), kind (int), end of record; the schedd answers one int, and anything but 1 sends
// the order again, at most kRetryLimit more times.
//
// Thread safety: owned by the schedd queue's thread once queued.
#ifndef QV_CM_CMJOBTERMINATE_H
#define QV_CM_CMJOBTERMINATE_H

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class JobTerminateCommand : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 5;
  JobTerminateCommand(const string& stepId, const string& requester, int kind);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  string stepId_;
  string requester_;
  int kind_;
};

#endif

// JobTerminateCommand (133): the negotiator's own order to a schedd to remove (kind 0,
// "JOB_REMOVE") or vacate (kind 1, "JOB_VACATE") a step. Wire: step id (string), requester
// (string), kind (int), end of record; the schedd answers one int, and anything but 1 sends
// the order again, at most kRetryLimit more times.
//
// Thread safety: owned by the schedd queue's thread once queued.
#ifndef QV_CM_CMJOBTERMINATE_H
#define QV_CM_CMJOBTERMINATE_H

#include <functional>

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class Machine;

class JobTerminateCommand : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 5;
  JobTerminateCommand(const string& stepId, const string& requester, int kind);
  void do_command() override;
  int reInit(int attempts) override;
  const string& stepId() const { return stepId_; }
  const string& requester() const { return requester_; }
  int kind() const { return kind_; }

 private:
  string stepId_;
  string requester_;
  int kind_;
};

// Queues order on the schedd queue of schedd (or hands it to the test sink). Takes the
// order; -1 when it could not be queued.
int queueTerminateOrder(Machine* schedd, JobTerminateCommand* order);

// For testing: receives the terminate orders (the schedd machine and the order, which the
// sink must release) instead of the schedd queues while set; null restores queueing.
using TerminateOrderSink = std::function<void(Machine* schedd, JobTerminateCommand* order)>;
void TEST_setTerminateOrderSink(TerminateOrderSink sink);

#endif

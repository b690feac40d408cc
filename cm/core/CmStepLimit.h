// StepLimitInboundTransaction (90): a startd reports that a running step is past its
// wall-clock limit. Wire: the step id (string), the limit type (int: 2 the hard limit, any
// other value the soft one); the answer is one int, 1 when the report is taken, 0 when not.
// A taken report is relayed, as the negotiator's own wall-clock queues do it, to the startd
// of the step's first machine (StepLimit 90 out, kind 2 hard or 3 soft), so a limit any
// machine of the step notices reaches the one startd that stops it; a soft report also sets
// the step's soft-limit mark.
//
// Only a step's own machines report on it: a report from a peer that is not a cluster
// daemon on one of the step's machines is answered 0, logged and not relayed, like one
// naming an unknown step. Unreadable reports get no answer. The report asks for no cycle.
//
// Thread safety: owned by the connection's thread; the mark and the relay are made under
// "Update Queues".
#ifndef QV_CM_CMSTEPLIMIT_H
#define QV_CM_CMSTEPLIMIT_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"

class cmStep;

class StepLimitInboundTransaction : public InboundTransAction {
 public:
  StepLimitInboundTransaction(QvStream& stream, Machine* machine) : InboundTransAction(stream, machine) {}
  void do_command() override;

 private:
  // Whether the sender is a cluster daemon on one of the step's machines.
  bool fromStepMachine(const cmStep* step) const;

  string stepId_;
  int limitType_ = 0;
  string limitName_;
};

#endif

// StepLimit (90): orders the startd of a step's first machine to apply the step's wall-clock
// limit. Wire: string step id, int kind (2 hard, 3 soft), one record; the answer is one int
// in a record of its own, whose value is not looked at.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_TRANSACTION_LIB_STEPLIMIT_H
#define QV_TRANSACTION_LIB_STEPLIMIT_H

#include "lib/string.h"
#include "qvapi/transaction/OutboundTransAction.h"

class StepLimitOutboundTransaction : public OutboundTransAction {
 public:
  enum Kind { HARD = 2, SOFT = 3 };

  StepLimitOutboundTransaction(int kind, const string& stepId)
      : OutboundTransAction(tx::StepLimitCmd, SOCKET_STREAM), kind_(kind), stepId_(stepId) {}
  void do_command() override;

  int kind() const { return kind_; }
  const string& stepId() const { return stepId_; }
  // "Hard Wall Clock" for kind 2, "Soft Wall Clock" otherwise.
  static const char* limitName(int kind);

 private:
  int kind_;
  string stepId_;
};

#endif

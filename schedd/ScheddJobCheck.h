// JobCheckInboundTransaction (72): a program of the programming interface asks whether a job
// with a given id and submission time is still in the queue. Wire: the job id (string), the
// submission time (int); the answer is one int in a record of its own: 0 when the job is
// there with exactly that submission time, -1 otherwise or when the request cannot be read.
// Any authenticated peer may ask: the answer tells no more than the job listing does.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_SCHEDD_SCHEDDJOBCHECK_H
#define QV_SCHEDD_SCHEDDJOBCHECK_H

#include "qvapi/transaction/InboundTransAction.h"

class JobCheckInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

#endif

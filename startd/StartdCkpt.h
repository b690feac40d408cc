// CkptOrder (94) at the startd. The startd's starter cannot checkpoint a step yet, so an order
// from the step's schedd (a daemon on the machine the step id names) is answered at once
// with a start failure (CkptUpdate 93, event 4) saying so: the schedd clears the step's order
// and the waiting command reports the failure, instead of waiting for a checkpoint that never
// comes. An abort has nothing to abort and is only logged. An order from anyone else is
// refused and logged, and nothing is answered.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_STARTD_STARTDCKPT_H
#define QV_STARTD_STARTDCKPT_H

#include "qvapi/transaction/lib/CkptOrder.h"

class StartdCkptOrderInboundTransaction : public CkptOrderInboundTransaction {
 public:
  using CkptOrderInboundTransaction::CkptOrderInboundTransaction;
  void do_command() override;
};

// The schedd host a step id names ("node1.15.0" -> "node1"); "" for an id without two dots.
string ckptScheddOf(const string& stepId);

#endif

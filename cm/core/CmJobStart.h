// JobStartCommand (3): tells a step's schedd to start it on the machines the negotiator
// chose. Wire: the step id (string), then the step routed under 0x32000003, end of record;
// the schedd answers one int: 1 moves a Pending step to Starting, anything else leaves it.
// A failed exchange is tried again while the schedd is marked up; once it is down the order
// is dropped and a still Pending step goes back to Idle.
//
// Thread safety: owned by the schedd queue's thread once queued; holds a step reference.
#ifndef QV_CM_CMJOBSTART_H
#define QV_CM_CMJOBSTART_H

#include "qvapi/transaction/OutboundTransAction.h"

class cmStep;

class JobStartCommand : public OutboundTransAction {
 public:
  static constexpr unsigned kRouteWord = routeWord(kOriginNegotiator, kOriginSchedd, tx::JobStart);
  explicit JobStartCommand(cmStep* step);
  ~JobStartCommand() override;
  void do_command() override;
  int reInit(int attempts) override;

 private:
  cmStep* step_;
};

#endif

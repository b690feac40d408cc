// The step events for the process that submitted an interactive or parallel job, on its
// notification port (queue "API" on the submitting host):
//   Wire: job id (string), step id (string), the library Step routed with routeFlag(), end
//   of record; one int answer (not used).
//   Retries: three attempts, then "API_EVENT: Maximum retries exceeded for step %s on %s to
//   port %d. Cancelling notification." and the event is dropped.
// The order holds a reference on the step (the base) and on its job record.
// APINotifyOutboundTransaction (tellISS) differs only in its destructor: when the submitting
// host is one of the step's machines, the job's heartbeat stops and the step is removed on
// that machine.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_ZRXEVENTOUTBOUNDTRANSACTION_H
#define QV_SCHEDD_ZRXEVENTOUTBOUNDTRANSACTION_H

#include "lib/string.h"
#include "schedd/OutboundStepTransAction.h"

class QmDaemon;

class ZrxEventOutboundTransaction : public OutboundStepTransAction {
 public:
  static constexpr int kRetryLimit = 2;
  ZrxEventOutboundTransaction(ScheddStep* step, QmDaemon& daemon);
  ~ZrxEventOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

 protected:
  QmDaemon& daemon_;
  string host_;
  int port_ = -1;
};

class APINotifyOutboundTransaction : public ZrxEventOutboundTransaction {
 public:
  APINotifyOutboundTransaction(ScheddStep* step, QmDaemon& daemon);
  ~APINotifyOutboundTransaction() override;
};

#endif

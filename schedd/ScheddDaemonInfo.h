// DaemonInfo (82): a query client asks for the schedd's performance data. The request is one
// routed QueryParms; when its request kind has the performance bit (0x80) the answer is one
// ScheddPerfData record (QmDaemon::performanceDataRequest), otherwise nothing is answered.
//
// Thread safety: each object is owned by the thread that runs its connection.
#ifndef QV_SCHEDD_SCHEDDDAEMONINFO_H
#define QV_SCHEDD_SCHEDDDAEMONINFO_H

#include "qvapi/transaction/InboundTransAction.h"

class QueryParms;

class DaemonInfoInboundTransaction : public InboundTransAction {
 public:
  // The request kind bit that asks for the performance data.
  static constexpr int kPerformanceData = 0x80;
  using InboundTransAction::InboundTransAction;
  ~DaemonInfoInboundTransaction() override;
  void do_command() override;

 private:
  QueryParms* parms_ = nullptr;  // one reference, from the decode
};

#endif

// RequestSchedType (51): a daemon of the cluster asks the master which scheduler the cluster
// runs; any other peer is refused unanswered. The answer is one record: 17038, an int element
// with the scheduler-type code, 17080, an int element with the preemption-support code, 4001.
// It runs without thread control.
//
// Thread safety: each object is owned by the thread running it; the free functions work on
// their arguments.
#ifndef QV_MASTER_REQUESTSCHEDTYPE_H
#define QV_MASTER_REQUESTSCHEDTYPE_H

#include "qvapi/transaction/InboundTransAction.h"

class QvStream;

// The scheduler-type code a requester of protocol version remoteVersion is sent: an older
// requester (89 or lower) knows the backfill scheduler (1) with a preemption-support code
// other than 1 as 101.
int schedTypeFor(int remoteVersion, int schedType, int preemption);
// Writes the answer and ends the record. 1 sent, 0 not (logged under label).
int sendSchedType(QvStream& s, int schedType, int preemption, const char* label);

class RequestSchedTypeInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // A daemon account on a machine of this cluster only.
  int commandFilter() override;
  int set_thread_control() override;
  void do_command() override;
};

#endif

// The negotiator's requests to a schedd that came up or came back: collect all its jobs
// (SendAllJobsCommand, 25), then open its queue to us again (EnableNegotiatorQueue, 118), and
// ask for its reservations (131, which come back in transactions of their own).
//
//   25   an empty record; the schedd answers every job routed as a Job, then the integer
//        element 29, end of record. The jobs are filed; steps of the schedd not reported
//        again are terminated. Retried while the schedd stays up.
//   118  an empty record; one int answer (any value completes it). Retried while up.
//   131  an empty record; one int answer.
//
// Thread safety: each object is owned by the schedd queue's thread once queued.
#ifndef QV_CM_CMSCHEDDRECOVERY_H
#define QV_CM_CMSCHEDDRECOVERY_H

#include "qvapi/transaction/OutboundTransAction.h"

class cmMachine;

class SendAllJobsCommand : public OutboundTransAction {
 public:
  explicit SendAllJobsCommand(cmMachine* schedd);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  cmMachine* schedd_;  // lives as long as the machine table
};

class EnableNegotiatorQueueOutboundTransaction : public OutboundTransAction {
 public:
  explicit EnableNegotiatorQueueOutboundTransaction(cmMachine* schedd);
  void do_command() override;
  int reInit(int attempts) override;

 private:
  cmMachine* schedd_;
};

class SendAllReservationsOutboundTransaction : public OutboundTransAction {
 public:
  explicit SendAllReservationsOutboundTransaction(cmMachine* schedd);
  void do_command() override;

 private:
  cmMachine* schedd_;
};

#endif

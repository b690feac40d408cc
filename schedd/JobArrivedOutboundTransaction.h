// JobNew (7): hands a newly arrived job to the central manager on the negotiator queue.
//
// Wire, schedd to central manager: the Job routed with the transaction's route word (which
// leaves out what only the job queue keeps), the integer element 9 and the end of record;
// the central manager answers one int. Six attempts in all; when they all fail the job stays
// queued here and the schedd asks the central manager to collect all its jobs again
// (ScheddReset), so an accepted job is never silently unknown to it.
//
// The transaction holds one reference on the job's record while it exists.
//
// Thread safety: owned by the queue's sending thread while queued.
#ifndef QV_SCHEDD_JOBARRIVEDOUTBOUNDTRANSACTION_H
#define QV_SCHEDD_JOBARRIVEDOUTBOUNDTRANSACTION_H

#include "qvapi/transaction/OutboundTransAction.h"

class ScheddJob;

class JobArrivedOutboundTransaction : public OutboundTransAction {
 public:
  static constexpr int kRetryLimit = 5;

  // Takes a job reference on record.
  explicit JobArrivedOutboundTransaction(ScheddJob* record);
  ~JobArrivedOutboundTransaction() override;

  void do_command() override;
  int reInit(int attempts) override;

 private:
  ScheddJob* record_;
};

#endif

// CkptUpdate (93) at the negotiator: a schedd reports that a step's checkpoint started or
// ended. The time a checkpoint takes is not charged to the step's wall clock: a start takes
// the step out of the wall-clock limit queues, so no limit fires while the checkpoint runs;
// an end moves the expected and soft-limit end times on by the checkpoint's length (when
// positive) and files the step in the limit queues again. A start that failed files it again
// too, so a step never stays without its limits. No negotiation cycle follows.
//
// Only a schedd daemon reports, and only on its own steps; an unreadable record or an unknown
// step changes nothing.
//
// Thread safety: owned by the connection's thread; the step is changed under the Update
// Queues lock and its write lock.
#ifndef QV_CM_CMCKPTUPDATE_H
#define QV_CM_CMCKPTUPDATE_H

#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/transaction/lib/CkptUpdate.h"

class CmCkptUpdateData : public CkptUpdateData {
 public:
  int processCkptStart(Step* step) override;
  int processCkptEnd(Step* step) override;
  int processCkptStartFail(Step* step) override;
};

class CmCkptUpdateInboundTransaction : public CkptUpdateInboundTransaction {
 public:
  using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
  // Only a schedd daemon's connection is read.
  int commandFilter() override;
  void log_trans_start() override;
  void do_command() override;
};

// Adds seconds to an end time; a sum that does not fit becomes the largest int.
int ckptShiftedEnd(int endTime, int seconds);

#endif

// JobStart (3) to the startd of one machine of a dispatched step.
//
// Wire, schedd to startd (route word 0x24000003): the step's Job, end of record; the
// startd answers one int: 1 accepted, 0 cannot start, -1 already dispatched. Four attempts in
// all; a step that has no job (nothing to send) is logged once and rejected at its first
// failed attempt, with no retry. While the order exists the step's machine flag
// RESTART_IN_FLIGHT is set for its machine, so no second start or verify order is queued there.
//
// Each startd gets only its part of the job (enableRoute): its own machine record, the nodes
// that use its machine, this step, and only for the step's first machine the master task
// and the elements of type 52.
//
// Thread safety: owned by the queue's sending thread while queued; the step's flags are
// changed under the step lock.
#ifndef QV_SCHEDD_JOBSTARTOUTBOUNDTRANSACTION_H
#define QV_SCHEDD_JOBSTARTOUTBOUNDTRANSACTION_H

#include "schedd/OutboundStepTransAction.h"

class QmDaemon;

class JobStartOutboundTransaction : public OutboundStepTransAction {
 public:
  static constexpr int kRetryLimit = 3;

  // step is referenced for the order's life; index is the machine's place in the step.
  JobStartOutboundTransaction(ScheddStep* step, int index, QmDaemon& daemon);
  ~JobStartOutboundTransaction() override;

  void do_command() override;
  int reInit(int attempts) override;
  void cancel_requeue() override;
  int enableRoute(Element* e) const override;

  int machineIndex() const { return index_; }
  // The startd's answer (-9 before one was read).
  int answer() const { return answer_; }

 private:
  string machineName() const;

  const int index_;
  QmDaemon& daemon_;
  int answer_ = -9;
  bool noJob_ = false;  // an attempt found no job to send: reInit gives up at once
};

#endif

// RunSchedulerInboundTransaction: the run-scheduler command (134). On a negotiator whose
// negotiation interval is 0 cycles run only when something asks for them; an administrator's
// request posts the negotiation event once, so one cycle follows (a second request before that
// cycle starts finds the event posted and adds nothing).
//
// Answers (one integer in its own record): 0 accepted; 0 also for a request that could not be
// read or bound to its sender (no cycle then); -7 the requester is not an administrator; -4
// the negotiation interval is not 0 (cycles are timed; nothing is posted).
//
// The request carries no data of its own: any user command parameter record that names the
// requester will do (the library sends its query record).
//
// Thread safety: owned by the connection's thread; the post takes only the event's own lock.
#ifndef QV_CM_CMRUNSCHEDULER_H
#define QV_CM_CMRUNSCHEDULER_H

#include "cm/core/CmUserCmd.h"

class RunSchedulerInboundTransaction : public UserCommand {
 public:
  static constexpr int kNotAdministrator = -7;
  static constexpr int kIntervalNotZero = -4;

  RunSchedulerInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
};

#endif

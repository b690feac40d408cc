// PreemptJobInboundTransaction: the administrator's preempt and resume request (95, from
// qvpreempt). Types: 0 preempt and hold (a user preemption, released only by a resume), 1
// resume (a user preemption becomes a system one, which the backfill cycle resumes when the
// step's machines have room), 2 preempt without hold (a system preemption). Methods: 0
// suspend, 1 vacate, 2 remove, 3 system hold, 4 user hold.
//
// Only an administrator may ask, judged by the connection's authenticated user (never by the
// name the request carries): anyone else is answered -1 and nothing changes. An
// administrator's request is answered 0 before the steps are chosen; each step refused is
// logged. Under HOLD_AND_DEFER nothing resumes a suspended step, so a suspension is refused
// there (the other methods work).
//
// Thread safety: owned by the connection's thread; the steps change under "Update Queues"
// and each step's write lock.
#ifndef QV_CM_CMPREEMPTCMD_H
#define QV_CM_CMPREEMPTCMD_H

#include "cm/core/CmUserCmd.h"

class PreemptJobInboundTransaction : public UserCommand {
 public:
  PreemptJobInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  void do_command() override;
  int check_step(Step* step) override;
  void process_step(Step* step) override;

 private:
  int preemptType_ = 0;
  int preemptMethod_ = 0;
};

#endif

// MoveJobInboundTransaction (143): an administrator asks to move an idle job to another
// cluster. Request: a QvMoveJobParms (the job, the target cluster and, when the requesting
// command waits for texts, its return channel). Answer: one int, sent before the job is looked
// at further — 0 accepted, -1 the requester is not an administrator (the connection's
// authenticated user), -2 no such job; an unreadable request gets none.
//
// An accepted job moves only when every step may: a refusal (2512-385 an interactive job,
// 2512-388 a move already under way, 2512-383 a step not idle) changes nothing and goes back
// to the requester through the return channel only. Otherwise every step takes the move hold
// and the move order (MoveJobCommand) goes to the schedd of the job's first step with the
// request and the steps.
//
// Thread safety: owned by the connection's thread; the checks and the hold run under "Update
// Queues", each step's change under its write lock.
#ifndef QV_CM_CMMOVECMD_H
#define QV_CM_CMMOVECMD_H

#include <vector>

#include "cm/core/CmUserCmd.h"

class QvMoveJobParms;

class MoveJobInboundTransaction : public UserCommand {
 public:
  MoveJobInboundTransaction(QvStream& stream, Machine* machine) : UserCommand(stream, machine) {}
  // Gives back the steps' references and asks the negotiation thread for a cycle.
  ~MoveJobInboundTransaction() override;
  void do_command() override;
  // Every step of the job is looked at.
  int check_step(Step* step) override;
  // 0 when every step may move (do_command then holds them); -1 or -32 the first refusal,
  // sent back through parms' return channel. Changes no step. Needs "Update Queues".
  int process_step_list(std::vector<Step*>* steps, QvMoveJobParms* parms);

 private:
  std::vector<Step*> steps_;
};

#endif

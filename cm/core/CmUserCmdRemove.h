// RemoveCommand: cancel (39). Selects steps by the user, host, step and job lists, answers
// 0 when every step examined passed the owner test (-1 otherwise, also when nothing was
// found), then terminates the accepted steps (Remove Pending, JOB_REMOVE naming the
// requester to their schedds) under the Update Queues lock.
//
// A cancel of another cluster, handed on by this cluster's schedd, is judged as the user it
// names (CmUserCmd.h).
//
// With the external scheduler, an idle step of an interactive job the scheduler never
// started is put to Not Run and its schedd told with JobNotRun instead.
//
// Thread safety: owned by the connection's thread.
#ifndef QV_CM_CMUSERCMDREMOVE_H
#define QV_CM_CMUSERCMDREMOVE_H

#include "cm/core/CmUserCmd.h"

class RemoveCommand : public UserCommand {
 public:
  RemoveCommand(QvStream& stream, Machine* machine) : UserCommand(stream, machine) { takeRemoteCommands(); }
  void do_command() override;
  int check_step(Step* step) override;
  void process_step(Step* step) override;

 private:
  // Whether step is the external scheduler's unscheduled immediate step.
  bool externalNotRun(Step* step);
  void notRun(Step* step);

  int permission_ = 0;       // the last step examined passed the owner test
  bool anyRefused_ = false;  // some step examined failed it
};

#endif

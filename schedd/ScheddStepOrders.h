// The central manager's orders that change a known step:
//   JobFlags (4)  step id (string), the new flag word (int); one int, always 1
//   JobPrio (5)   step id (string), the new priority (int); one int, always 1
// A step that is unknown, or already removed or completed, is reported removed (JobRemoved
// 8) so that the central manager drops it. The new value is stored in the job queue; a
// store that fails keeps the old value in memory. JobTerminate (133) is read in
// ScheddCmOrders and carried out by QmDaemon::terminateStepCommand.
//
// Thread safety: each object is owned by the thread that runs its connection.
#ifndef QV_SCHEDD_SCHEDDSTEPORDERS_H
#define QV_SCHEDD_SCHEDDSTEPORDERS_H

#include "schedd/InboundCmTransAction.h"

class JobFlagsInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

class JobPrioInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

#endif

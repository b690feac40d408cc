// JobStatus (63) from a startd: the step's status on the startd's machine.
//
// Wire, startd to schedd: step id (string), dispatch time (int), the routed Status, end of
// record; the schedd answers one int in a record of its own: 1 taken, -1 refused (unknown
// step, a machine that holds no status in the step, a status already terminated (a remove or
// vacate order in flight, 8 or 10, is not: its answer is awaited), or a
// dispatch time other than 0 and the step's). The answer is sent before the step is locked;
// a taken status is then merged into the step's record of that machine and handed to the
// step state machine.
//
// The peer machine is the connection's (from its address), never a name in the request.
//
// Thread safety: owned by the thread that runs its connection; runs without thread control
// and relies on the step's write lock.
#ifndef QV_SCHEDD_STATUSUPDATEINBOUNDTRANSACTION_H
#define QV_SCHEDD_STATUSUPDATEINBOUNDTRANSACTION_H

#include "qvapi/transaction/InboundTransAction.h"

class StatusUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Status reports run alongside the rest of the schedd: control is given up, not taken.
  int set_thread_control() override;
  void do_command() override;
};

#endif

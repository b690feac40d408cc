// AcctUpdate (60): while a step runs, the startd of each of its machines sends the step's
// usage there. The schedd keeps the newest usage per machine in the step's machine statuses
// and sums the step's totals once every machine has reported again.
//
//   startd → step id (string), the machine's routed Status (its task and starter usage)
//   schedd → int 1 (step known) or 0 (unknown), end of record; nothing when the status
//            cannot be read.
//
// Thread safety: runs on the thread of its connection; the step changes under its
// exclusive lock.
#ifndef QV_SCHEDD_SCHEDDACCTUPDATE_H
#define QV_SCHEDD_SCHEDDACCTUPDATE_H

#include "qvapi/transaction/InboundTransAction.h"

class ScheddStep;
class Status;

class AcctUpdateInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override;
};

// Puts received's usage into the status of machine host in step and counts the update; once
// as many updates as the step has machines have arrived, the step's totals are the sum of
// its machines' usages and the count starts again. The caller holds the step's lock.
// 1 applied, 0 the step has no status for host.
int applyUsageUpdate(ScheddStep* step, const char* host, Status& received);

#endif

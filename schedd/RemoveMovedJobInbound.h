// The end of a job's copy here once another cluster holds it:
//   RemoveMovedJob (144)            the outcome of a move, from a daemon of this cluster (the
//                                   schedd that relayed the other cluster's answer, or the
//                                   outbound schedd that gave up); only for a job being moved
//                                   (its ClusterInfo says moved and a step still carries the
//                                   move's mark, Step::MOVE_HOLD). Status 0 cancels the copy
//                                   here and mails the owner; any other status releases the
//                                   job from the move hold.
//   RemoveDuplicateRemoteJob (148)  from the central manager only: a job that arrived from
//                                   another cluster carries the id of a job the central manager
//                                   already knows, so the arrived copy is cancelled and its
//                                   owner mailed.
// Wire: 144 the job id (string) and the status (int); 148 the job id; each in one record. Both
// answer one int in a record of its own before they look for the job: 1 when the request was
// read, -1 when not (the request then changes nothing). An unknown job is only logged.
//
// The cancellation (cancelTransferredJob): a mail to the first step's notify user (no submit
// host) or else to the submitting user of the job's cluster information at the job's submit
// host, sent through sendRemoteMail for the job's submitting cluster; then every step is
// removed as cancelled by "qorva".
//
// Thread safety: owned by the connection's thread; each step is changed under its step lock.
#ifndef QV_SCHEDD_REMOVEMOVEDJOBINBOUND_H
#define QV_SCHEDD_REMOVEMOVEDJOBINBOUND_H

#include "schedd/InboundCmTransAction.h"

class QmDaemon;
class ScheddJob;

class RemoveMovedJobInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  // Only a daemon of this cluster: another cluster's answer reaches this schedd through the
  // schedd that relays it, never directly.
  int commandFilter() override;
  void do_command() override;
};

class RemoveDuplicateRemoteJobInboundTransaction : public InboundCmTransAction {
 public:
  using InboundCmTransAction::InboundCmTransAction;
  void do_command() override;
};

enum class TransferredJobKind { Moved, Duplicate };

// Mails the job's owner why and removes every step of the job on record (a reference the
// caller keeps). Logged as the kind says.
void cancelTransferredJob(QmDaemon& d, ScheddJob* record, TransferredJobKind kind);

#endif

// ClearJobQueueKeyInboundTransaction (152, "ClearJobQueueKeyCmd"): clears whatever the job queue
// store holds under one queue key (a key left behind by a job that is gone). Wire: the key
// (int); nothing is answered.
//
// Only an administrator (a QORVA_ADMIN name) may send it. A key of 0 or less is never passed
// to the store, nor is the key of a job this schedd holds: clearing it would lose the
// job's records on disk.
//
// Thread safety: owned by the connection's thread; the job walk runs under the trees' shared
// lock.
#ifndef QV_SCHEDD_CLEARJOBQUEUEKEYINBOUND_H
#define QV_SCHEDD_CLEARJOBQUEUEKEYINBOUND_H

#include "qvapi/transaction/InboundTransAction.h"

class QmDaemon;

class ClearJobQueueKeyInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

// Clears key from d's job queue store: the store's result when it was passed there; the key
// itself when it is 0 or less or there is no store; -1 when a job of this schedd has that
// queue key (logged, nothing cleared).
int clearJobQueueKey(QmDaemon& d, int key);

#endif

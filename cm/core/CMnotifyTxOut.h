// CMnotifyTxOut: tells the master of this host that the negotiator is up. Its body gives up
// thread control and ends one empty record; it reads no answer.
//
// Thread safety: as OutboundTransAction (owned by its queue's sending thread).
#ifndef QV_CM_CMNOTIFYTXOUT_H
#define QV_CM_CMNOTIFYTXOUT_H

#include "qvapi/transaction/OutboundTransAction.h"

class CMnotifyTxOut : public OutboundTransAction {
 public:
  CMnotifyTxOut() : OutboundTransAction(tx::CMnotify, SOCKET_STREAM) {}
  void do_command() override;
};

#endif

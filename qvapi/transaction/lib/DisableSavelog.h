// DisableSavelog (121), the sending side: a daemon whose full log could not be moved into the
// SAVELOG directory tells its local master, which mails the administrators and switches log
// saving off until the next configuration. No data, no answer.
//
// Thread safety: each object is owned by the thread running it.
#ifndef QV_TRANSACTION_LIB_DISABLESAVELOG_H
#define QV_TRANSACTION_LIB_DISABLESAVELOG_H

#include "qvapi/transaction/OutboundTransAction.h"

class DisableSavelogCommandOut : public OutboundTransAction {
 public:
  DisableSavelogCommandOut() : OutboundTransAction(tx::DisableSavelog, SOCKET_STREAM) {}
  void do_command() override;
};

#endif

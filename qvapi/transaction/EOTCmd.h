// EOTCmd: the end of a queue's connection. The queue writes control word 0 and runs this
// command, which ends that record, sends it at once and, on a TLS connection, shuts the TLS
// session down. It runs without thread control.
//
// Thread safety: owned by its queue (one reference) and run by the queue's sending thread.
#ifndef QV_TRANSACTION_EOTCMD_H
#define QV_TRANSACTION_EOTCMD_H

#include "qvapi/transaction/OutboundTransAction.h"

class EOTCmd : public OutboundTransAction {
 public:
  explicit EOTCmd(SocketType type) : OutboundTransAction(tx::EOT, type) {}

  int set_thread_control() override;
  void do_command() override;
  unsigned routeFlag() override { return 0; }
};

#endif

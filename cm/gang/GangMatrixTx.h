// The negotiator's gang matrix request (108, "RequestMatrixCmd"): a startd asks for its gang
// matrices. The negotiator answers int 1 at once and, under the gang scheduler, sends the
// startd every managed matrix that names it (105); under another scheduler the request is
// logged and nothing is sent. Only a daemon of the cluster may ask (a request makes the
// negotiator resend matrices).
//
// Thread safety: as InboundTransAction (owned by the connection's thread).
#ifndef QV_CM_GANGMATRIXTX_H
#define QV_CM_GANGMATRIXTX_H

#include "qvapi/transaction/InboundTransAction.h"

class RequestMatrixInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
};

#endif

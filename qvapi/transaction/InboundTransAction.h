// InboundTransAction: a command this process answers, built by its command driver on the
// stream of an authenticated connection for one record B.
//
// Programs override commandFilter() with the security layer's peer filters (non-zero
// refuses; the driver logs the refusal and does not run the body), and do_command().
//
// Thread safety: owned by the thread that runs the connection; the reference count is
// thread-safe (TransAction).
#ifndef QV_TRANSACTION_INBOUNDTRANSACTION_H
#define QV_TRANSACTION_INBOUNDTRANSACTION_H

#include "lib/Vector.h"
#include "lib/string.h"
#include "qvapi/transaction/TransAction.h"

class Identity;

class InboundTransAction : public TransAction {
 public:
  InboundTransAction(QvStream& stream, Machine* machine) : TransAction(&stream, machine) {}

  // 0 lets the command run; non-zero refuses it.
  virtual int commandFilter() { return 0; }
  // What a peer that failed validation gets instead of the body: status 1, result 1. The
  // listener closes such a connection whatever this answers.
  virtual int validateFailure() {
    status_ = 1;
    return 1;
  }
  int enableRoute(Element* /*e*/) const override { return 1; }
  // The control word that came with the transaction.
  unsigned routeFlag() override;
  // 1 when administrators is not empty and holds the authenticated user's name exactly.
  virtual int admin_match(Vector<string>* administrators);
  // The peer's protocol version, from its auth record.
  int remoteVersion() override;

  // Who sent it, as authentication established (null on a stream never authenticated).
  const Identity* identity() const;
};

#endif

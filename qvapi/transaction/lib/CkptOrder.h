// CkptOrder (94): a checkpoint order goes from the checkpoint command (or a schedd of another
// cluster) to the step's schedd, then to the startd of its first machine and to its starter.
// Wire: the routed CkptParms, one record; no answer (refusals reach the order's source as
// CkptUpdate reports).
//
// Each daemon stamps the order before it passes it on (command number 94, a credential over
// the order); the receiver checks the stamp of an order that came from a daemon and drops an
// order whose stamp does not cover exactly what arrived. An order from anyone else is a
// user's request: its user name becomes the authenticated one, its administrator flag is
// cleared (the schedd sets it from its own permission check), and a request to take the
// time limits as given (limit source 1) stands only for an administrator. The order's
// source machine is always the machine it came from, so refusals go back there and nowhere
// else.
//
// CkptOrderOutboundTransaction carries one order (a reference), stamps it on every attempt
// (a credential is accepted only once) and makes 4 attempts (limit 3); when they fail it
// calls the order's ckptOrderFailure.
//
// Thread safety: each transaction object is owned by the thread running it; the order is
// the transaction's while it is queued.
#ifndef QV_TRANSACTION_LIB_CKPTORDER_H
#define QV_TRANSACTION_LIB_CKPTORDER_H

#include "qvapi/model/CkptParms.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/UserCommand.h"

class Authenticator;

class CkptOrderInboundTransaction : public QvUserCommand {
 public:
  using QvUserCommand::QvUserCommand;

  // Reads one order into parms and judges it as above. 0 when it was read and may be carried
  // out; -1 when it could not be read, -2 when it was refused (both logged; nothing is
  // answered).
  int receiveData(CkptParms& parms);

  void do_command() override;
  // The record the body reads into (daemons make their own subclass). Referenced once.
  virtual CkptParms* allocateParms() { return new CkptParms; }
  // What the body does with an accepted order; the library's logs it.
  virtual void orderReceived(CkptParms& parms);

  // The service that checks stamps (null: the machine queues' authenticator). For tests and
  // programs with an authenticator of their own.
  static void setStampAuthenticator(Authenticator* auth);
};

class CkptOrderOutboundTransaction : public OutboundTransAction {
 public:
  explicit CkptOrderOutboundTransaction(CkptParms* parms);
  ~CkptOrderOutboundTransaction() override;
  void do_command() override;
  int reInit(int attempts) override;

  CkptParms* parms() const { return parms_; }

 private:
  CkptParms* parms_;  // one reference, released by the destructor
};

#endif

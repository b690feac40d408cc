// CMtimeout (66): a schedd or startd tells its local master that the central manager named
// in it has not been heard from. Wire: string central-manager name, one record; no answer.
//
// CMtimeoutInboundTransaction reads the name and hands it to cmTimedOut (the master's).
// Only a daemon of this machine may send it: it can start a central-manager fail-over. A
// refusal is logged with the sender's identity.
//
// Thread safety: each object is owned by the thread running it.
#ifndef QV_TRANSACTION_LIB_CMTIMEOUT_H
#define QV_TRANSACTION_LIB_CMTIMEOUT_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class CMtimeoutOutboundTransaction : public OutboundTransAction {
 public:
  explicit CMtimeoutOutboundTransaction(const string& cmName)
      : OutboundTransAction(tx::CMtimeout, SOCKET_STREAM), cmName_(cmName) {}
  void do_command() override;
  const string& cmName() const { return cmName_; }

 private:
  string cmName_;
};

class CMtimeoutInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
  // The master decides about a fail-over; the library only logs.
  virtual void cmTimedOut(const string& cmName);

 private:
  string cmName_;
};

#endif

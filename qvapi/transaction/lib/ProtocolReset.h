// ProtocolReset (36): a daemon is told that a machine now speaks another protocol version.
// Wire: string machine name, int version, one record; no answer.
//
// InProtocolResetCommand reads the reset and calls reset_protocol, whose default records the
// version on the named machine (when this process knows the machine). Only daemons may send
// it: a version from anyone else could make this process talk down to a peer.
//
// Thread safety: each object is owned by the thread running it.
#ifndef QV_TRANSACTION_LIB_PROTOCOLRESET_H
#define QV_TRANSACTION_LIB_PROTOCOLRESET_H

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"

class InProtocolResetCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;
  // What to do with a reset read; 0 done, <0 not applied (logged by the caller's choice).
  virtual int reset_protocol(const string& name, int version);

  const string& name() const { return name_; }
  int version() const { return version_; }

 private:
  string name_;
  int version_ = 0;
};

class OutProtocolResetCommand : public OutboundTransAction {
 public:
  // The fields in the library's order: retry count, retry limit, the version, the name.
  OutProtocolResetCommand(int retryCount, int retryLimit, int version, const string& name);
  void do_command() override;

 private:
  int version_;
  string name_;
};

#endif

// The masters' central-manager transactions (see CmRecovery): CMtimeout (66) from a local
// schedd or startd, CMnotify (67), CMheartbeat (68), CMrequest (69) and CMretiring (70)
// between masters, and the outbound forms the master sends.
//
// The sender of an inbound one is the machine the framework resolved for the authenticated
// connection, never a name the request carries. Masters run as root, so 67 to 70 are taken
// only from a daemon account of a configured cluster machine: a user could otherwise make an
// alternate start or stop its negotiator, or redirect the cluster's reports. A refusal is
// logged with the sender's identity.
//
// Thread safety: each object is owned by the thread running it.
#ifndef QV_MASTER_CMRCOMMANDS_H
#define QV_MASTER_CMRCOMMANDS_H

#include <vector>

#include "lib/string.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/lib/CMtimeout.h"
#include "qvapi/transaction/lib/ProtocolReset.h"

class Machine;

// Inbound base: the daemon-account filter and the sender's name.
class CmrInbound : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;

 protected:
  string senderName() const;
};

class CMheartbeatCommandIn : public CmrInbound {
 public:
  using CmrInbound::CmrInbound;
  void do_command() override;
};

class CMnotifyCommandIn : public CmrInbound {
 public:
  using CmrInbound::CmrInbound;
  void do_command() override;

 private:
  string cmName_;
};

class CMrequestCommandIn : public CmrInbound {
 public:
  using CmrInbound::CmrInbound;
  void do_command() override;
};

class CMretiringCommandIn : public CmrInbound {
 public:
  using CmrInbound::CmrInbound;
  void do_command() override;
};

// 66 (the library reads the name and keeps the local-daemon filter).
class CMtimeoutCommand : public CMtimeoutInboundTransaction {
 public:
  using CMtimeoutInboundTransaction::CMtimeoutInboundTransaction;
  void do_command() override;
  void cmTimedOut(const string& cmName) override;
};

// 36: a machine speaks another protocol version now. The master relays the reset to its
// local daemons (Master::reset_protocol); the library's filter takes it only from a daemon.
class MasterProtocolResetCommand : public InProtocolResetCommand {
 public:
  using InProtocolResetCommand::InProtocolResetCommand;
  int reset_protocol(const string& name, int version) override;
};

// The daemon slots a protocol reset is relayed to, in order: the negotiator, the startd,
// then the schedd, each only when occupied[slot] says it runs.
std::vector<int> protocolResetRelayOrder(const bool occupied[5]);

// 67 out: the central manager's name. Retried once, never while the master shuts down; sent
// without the thread-control lock.
class CMnotifyStreamCommandOut : public OutboundTransAction {
 public:
  explicit CMnotifyStreamCommandOut(const string& name)
      : OutboundTransAction(tx::CMnotify, SOCKET_STREAM), cmNameToSend_(name) {}
  void do_command() override;
  int reInit(int attempts) override;
  int retryBudget() const { return retryBudget_; }
  // Whether the master is shutting down (set by the master; tests set their own).
  static bool (*shuttingDown)();

 private:
  string cmNameToSend_;
  int retryBudget_ = 1;
};

// 68 out: empty. A failed datagram heartbeat is sent once more over a stream connection
// (through resend, the master's queueStreamMaster); a failed stream heartbeat is dropped.
class CMheartbeatCommandOut : public OutboundTransAction {
 public:
  CMheartbeatCommandOut(SocketType type, Machine* to) : OutboundTransAction(tx::CMheartbeat, type), to_(to) {}
  void do_command() override;
  int reInit(int attempts) override;
  // Queues a new stream heartbeat to machine's master; set by the master.
  static void (*resend)(Machine* machine);

 private:
  Machine* to_;
};

// 69 out: empty, never retried.
class CMrequestCommandOut : public OutboundTransAction {
 public:
  CMrequestCommandOut() : OutboundTransAction(tx::CMrequest, SOCKET_STREAM) {}
  void do_command() override;
  int reInit(int) override { return 0; }
};

// 70 out: empty, the default retries.
class CMretiringCommandOut : public OutboundTransAction {
 public:
  CMretiringCommandOut() : OutboundTransAction(tx::CMretiring, SOCKET_STREAM) {}
  void do_command() override;
};

#endif

// RemoteCmd (135) and its forwarding as ScheddRemoteCmd (142): a user command for another
// cluster (cancel, hold or release, priority, modify, checkpoint, or a query, each with
// "-X cluster") reaches a schedd of the user's own cluster as 135, which hands it on to an
// inbound schedd of the named cluster as 142.
//
//   135  one routed CmdParms carrying its routing data (RemoteCmdParms) | ack: 0 taken, -1 the
//        parameters were not received (nothing else happens)
//   142  the same record, command number 142 | one int: 0 taken (the answer will come from
//        the other cluster), 2 that schedd does not serve this cluster, anything else an error
//
// Who may send 135: a command of this cluster, authenticated by MUNGE. The requesting user is
// the connection's: its name and uid replace whatever the record claims, and the origin
// cluster becomes this cluster's name, so another cluster sees only who really asked.
//
// Each attempt of 142 stamps the record with the HMAC of the TLS session it goes out on
// (ParmsStamp.h), which the receiver checks against its end of that session; a connection with
// no TLS session gets nothing, and the attempt counts as failed.
//
// 142 walks the remote cluster's inbound schedds in configuration order, each tried four times
// (the first attempt and three retries) on its inter-cluster schedd queue (mutual TLS,
// expecting that cluster: ScheddGateway), then the next one. Every end of the road on this side
// answers the waiting command directly (return type 1, data type 1, command -9, status -2):
// the library's refusal of the cluster, 2512-259 (no inbound_hosts), 2512-258 (reply 2),
// 2539-851 (any other reply) and 2539-852 (every inbound schedd failed).
//
// Thread safety: the handler runs on the connection's thread; the outbound transaction on the
// sending thread of the queue that holds it (it owns its parameters and its machine list).
#ifndef QV_SCHEDD_REMOTECMDINBOUND_H
#define QV_SCHEDD_REMOTECMDINBOUND_H

#include <functional>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "schedd/RemoteParmsTransaction.h"

class QmDaemon;
class Identity;
class Machine;

class RemoteCmdInboundTransaction : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  int commandFilter() override;
  void do_command() override;

  // Why peer may not send 135 ("" when it may): an authenticated user of this cluster, never a
  // peer of another cluster's link. peer null: an unauthenticated connection.
  static string refusal(const Identity* peer);
};

class RemoteCmdOutboundTransaction : public RemoteParmsOutboundTransaction {
 public:
  // Takes over the caller's reference on parms; copies inbound (a reference on each machine).
  // localSchedd: this schedd's machine name, named by 2512-258; schedd: the schedd whose
  // inter-cluster queue carries it (nullptr: none, unless a test put its own queue).
  RemoteCmdOutboundTransaction(CmdParms* parms, const std::vector<Machine*>& inbound, const string& localSchedd,
                               QmDaemon* schedd = nullptr);
  ~RemoteCmdOutboundTransaction() override;

  void do_command() override;
  // 1 again on the same inbound schedd; 2 queued on the next one; 0 given up (answered).
  int reInit(int attempts) override;

  // The inbound schedd tried now (its index in the list).
  int index() const { return index_; }

  // How the transaction is queued on an inbound schedd of cluster: the schedd's inter-cluster
  // queue by default; a test puts its own (an empty function restores the default). The result
  // as ScheddGateway::queueInterCluster's (0 queued; else tx released).
  using Queue = std::function<int(Machine* m, const char* cluster, OutboundTransAction* tx)>;
  static void TEST_setQueue(Queue q);
  static int queue(QmDaemon* schedd, Machine* m, const char* cluster, OutboundTransAction* tx);

 private:
  // The error text to the waiting command (1, 1, -9, -2), logged under op.
  void answer(const char* op, const string& text);

  std::vector<Machine*> inbound_;  // one reference each
  // Held through each reInit: the transaction may already be on the next inbound schedd's
  // queue, whose thread runs its next reInit, while the last one returns.
  Mutex retryMu_;
  int index_ = 0;
  string localSchedd_;
  QmDaemon* schedd_;
};

#endif

// ScheddGateway: the trust between this schedd and the gateway schedds of the other clusters.
//
// Multicluster work is on only when MULTICLUSTER is on, the administration file has cluster
// stanzas, and the local cluster's stanza sets multicluster_security = SSL. Otherwise it stays
// off, the reason is logged once per configuration and every request from another cluster is
// answered with that reason (offReason()).
//
// A schedd that is one of the local cluster's inbound or outbound hosts is a gateway. It
// loads, at each configuration:
//   its own certificate      the local stanza's cluster_certificate, with the private key
//                            "cluster_private_key.pem" in the same directory (qvclusterauth's
//                            layout); the local stanza's ssl_cipher_list goes to the context
//   the trusted clusters     each remote stanza's cluster_certificate, whose fingerprint is
//                            pinned for that cluster, with the addresses of that cluster's
//                            inbound and outbound hosts: a peer is that cluster's gateway only
//                            when its certificate is pinned for it and it speaks from one of
//                            those addresses (a cluster none of whose hosts resolves is not
//                            trusted at all)
// and listens on the local stanza's secure_schedd_port with mutual TLS (mode 4). The
// transactions between clusters go out on the inter-cluster schedd queue of a machine
// (interClusterQueue): TLS to that cluster's secure_schedd_port, expecting that cluster.
//
// Thread safety: thread-safe. configure() runs on the main thread (start-up, reconfiguration);
// the SslSecurity it fills swaps its context under its own lock, and queues made before a
// reconfiguration keep pointing at the same SslSecurity, which lives as long as this object.
#ifndef QV_SCHEDD_SCHEDDGATEWAY_H
#define QV_SCHEDD_SCHEDDGATEWAY_H

#include <memory>
#include <utility>
#include <vector>

#include "lib/string.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/security/Tls.h"
#include "qvapi/transaction/OutboundTransAction.h"

class AddressResolver;
class InetListenInfo;
class Machine;
class MachineQueue;
class QvCluster;
class QvMCluster;

class ScheddGateway {
 public:
  // The private key's file name beside the cluster certificate.
  static constexpr const char* kPrivateKeyFile = "cluster_private_key.pem";
  // The name the inter-cluster schedd queues go by (a machine keeps one per port).
  static constexpr const char* kQueueService = "InterClusterSchedd";

  ScheddGateway() = default;
  ~ScheddGateway();
  ScheddGateway(const ScheddGateway&) = delete;
  ScheddGateway& operator=(const ScheddGateway&) = delete;

  // Reads the configuration of cluster (null: none in force) for the machine named
  // localMachine; host names of the remote clusters resolve through resolver. Returns 0 when
  // multicluster is on for this schedd, 1 when it stays off (offReason() says why; logged).
  int configure(const QvCluster* cluster, const string& localMachine, AddressResolver& resolver);

  // Whether multicluster work is on, and why not ("" while on).
  bool on() const;
  string offReason() const;
  // Whether this schedd is a gateway with its TLS credentials in force.
  bool gateway() const;
  // The name of the local cluster of the configuration last read ("" while multicluster is off).
  string localClusterName() const;
  // The local stanza's secure_schedd_port (0 when not a gateway).
  int securePort() const;
  // The TLS credentials (the listener's and the queues'); never null.
  SslSecurity* ssl() { return &ssl_; }

  // The inter-cluster schedd queue of m, a schedd of the remote cluster: TLS to that
  // cluster's secure_schedd_port (the local one when its stanza sets none), expecting that
  // cluster. Referenced (the caller releases with rel_ref); null when multicluster is off,
  // the cluster is not a configured remote one, or there is no port.
  MachineQueue* interClusterQueue(Machine* m, const char* cluster);
  // Queues tx on that queue. 0 queued; -1 when there is no such queue (tx is then released
  // as a refused transaction is: one nobody else holds is destroyed).
  int queueInterCluster(Machine* m, const char* cluster, OutboundTransAction* tx);

  // Queues tx on the inter-cluster queue of m for the remote cluster whose configured schedds
  // (inbound or outbound) include m: where answers to another cluster's commands go. -1 (tx
  // released) when no such cluster is configured or there is no queue.
  int queueToGatewayOf(Machine* m, OutboundTransAction* tx);

  // Whether address (a TLS peer's) is one of the outbound hosts of cluster as they resolved at
  // the last configuration: the schedds of that cluster that may hand this one its work.
  bool isOutboundAddress(const string& address, const string& cluster) const;

  // The mode-4 listen record for securePort(), made at the first call; null when not a gateway.
  InetListenInfo* listenInfo();

 private:
  // Loads the certificates and the trust table; 0, or -1 with why set.
  int loadTls(const QvMCluster& mc, AddressResolver& resolver, string& why);

  SslSecurity ssl_;
  mutable Mutex mu_;
  bool on_ GUARDED_BY(mu_) = false;
  bool gateway_ GUARDED_BY(mu_) = false;
  string offReason_ GUARDED_BY(mu_) = "multicluster is not configured";
  int securePort_ GUARDED_BY(mu_) = 0;
  QvMCluster* mc_ GUARDED_BY(mu_) = nullptr;  // referenced while on
  std::unique_ptr<InetListenInfo> listen_ GUARDED_BY(mu_);
  // Each trusted cluster's outbound hosts' addresses.
  std::vector<std::pair<string, std::vector<string>>> outbound_ GUARDED_BY(mu_);
};

#endif

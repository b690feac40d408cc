/*
 * Turns the multicluster stanzas of the configuration into on/off state, pinned TLS trust and
 * queues to schedds of other clusters. configure() does the slow work without the lock, through
 * loadTls(), and then publishes the result under mu_. The queue and address methods read that
 * state under the same lock, so a reconfiguration can run beside them. A transaction passes from
 * queueToGatewayOf() or queueInterCluster() to interClusterQueue(), which picks the port and the
 * expected cluster.
 */
#include "schedd/ScheddGateway.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>

#include "qvapi/base/hostname.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvMCluster.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"

namespace {

// The route nibble of a schedd destination (as the library's schedd queues give it).
constexpr int kScheddDestination = 2;

// The fingerprint of the PEM certificate at path, or "" with why set.
string certificateFingerprint(const string& path, string& why) {
  // An empty path takes the same exit as a file that cannot be opened, so the caller has one
  // failure to handle.
  FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "r");
  if (f == nullptr) {
    why.sprintf("cannot open certificate \"%s\"", path.c_str());
    return string();
  }
  X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (x == nullptr) {
    why.sprintf("\"%s\" holds no PEM certificate", path.c_str());
    return string();
  }
  string fp = SslSecurity::fingerprint(x);
  X509_free(x);
  return fp;
}

// The directory part of path ("." when it has none).
string directoryOf(const string& path) {
  // "/etc/qv/cert.pem" gives "/etc/qv", "/cert.pem" gives "/", and a bare "cert.pem" gives ".".
  // The root needs its own case because cutting at position 0 would leave nothing.
  int slash = path.rfind('/');
  if (slash < 0) return string(".");
  if (slash == 0) return string("/");
  return path.substr(0, slash);
}

}  // namespace

ScheddGateway::~ScheddGateway() {
  MutexLock g(mu_);
  if (mc_ != nullptr) mc_->rel_ref(QV_FUNC_NAME);
}

// Only trouble with this cluster's own certificate or key fails the load. A problem with a remote
// cluster is logged and drops that cluster alone, so one bad stanza does not cut off the others.
int ScheddGateway::loadTls(const QvMCluster& mc, AddressResolver& resolver, string& why) {
  const QvMCluster* local = mc.localCluster();
  const string& cert = mc.cluster_certificate();
  if (cert.empty()) {
    why.sprintf("cluster %s sets no cluster_certificate", mc.name().c_str());
    return -1;
  }
  const string key = directoryOf(cert) + "/" + kPrivateKeyFile;
  // The cipher list goes in before the context is built, so that a list selecting nothing makes
  // the load fail here rather than at a later connection.
  ssl_.setCipherList(mc.ssl_cipher_list());
  if (ssl_.initializeSsl(cert.c_str(), key.c_str()) != 0) {
    why.sprintf("cannot load the certificate of cluster %s: %s", mc.name().c_str(), ssl_.lastError().c_str());
    return -1;
  }
  std::vector<TrustedCluster> trusted;
  std::vector<std::pair<string, std::vector<string>>> outbound;
  for (int i = 0; i < mc.memberCount(); i++) {
    const QvMCluster* m = mc.member(i);
    // The local record is recognised by its pointer, so localCluster() has to return the same
    // object that member() does.
    if (m == local) continue;
    string problem;
    string fp = certificateFingerprint(m->cluster_certificate(), problem);
    if (fp.empty()) {
      dprintfx(D_ALWAYS, "%s: cluster %s is not trusted: %s\n", __func__, m->name().c_str(), problem.c_str());
      continue;
    }
    TrustedCluster t;
    t.cluster = m->name();
    t.fingerprints.push_back(fp);
    // resolve() has to append to the list, since addresses gather over several hosts. A host named
    // in both lists is looked up twice, and one that fails is logged while the others still count.
    for (const auto* hosts : {&m->inbound_hosts(), &m->outbound_hosts()})
      for (const string& h : *hosts)
        if (resolver.resolve(h.c_str(), t.addresses) < 0)
          dprintfx(D_ALWAYS, "%s: gateway %s of cluster %s does not resolve\n", __func__, h.c_str(), m->name().c_str());
    // An empty address list would admit the certificate from anywhere: such a cluster is
    // left out instead.
    if (t.addresses.empty()) {
      dprintfx(D_ALWAYS, "%s: cluster %s is not trusted: none of its gateways resolves\n", __func__, m->name().c_str());
      continue;
    }
    trusted.push_back(std::move(t));
    std::vector<string> senders;
    // Kept apart from t.addresses because an inbound host is a valid peer but may not hand over
    // work. Failures are not reported again, having been logged in the loop above. A cluster with
    // inbound hosts only gets an empty list.
    for (const string& h : m->outbound_hosts()) resolver.resolve(h.c_str(), senders);
    outbound.emplace_back(m->name(), std::move(senders));
  }
  ssl_.setTrustedClusters(std::move(trusted));
  {
    // The lock covers just the replacement of the table; certificate reading and name resolution
    // are finished by now and never hold up readers.
    MutexLock g(mu_);
    outbound_ = std::move(outbound);
  }
  return 0;
}

int ScheddGateway::configure(const QvCluster* cluster, const string& localMachine, AddressResolver& resolver) {
  // getMCluster() hands over a reference, which ends up either in mc_ or released at the bottom of
  // this function.
  QvMCluster* mc = cluster != nullptr ? cluster->getMCluster() : nullptr;
  string why;
  bool gateway = false;
  int port = 0;
  if (cluster == nullptr || !cluster->multicluster()) {
    why = "multicluster is not configured";
  } else if (mc == nullptr) {
    why = "MULTICLUSTER is on but the administration file has no usable cluster stanzas";
  } else if (!mc->usesSsl()) {
    why.sprintf("multicluster_security of cluster %s is \"%s\", not SSL", mc->name().c_str(),
                mc->multicluster_security().c_str());
  } else if (mc->amIGatewayMachine(localMachine.c_str())) {
    port = mc->secure_schedd_port();
    if (port <= 0)
      why.sprintf("cluster %s sets no secure_schedd_port for its gateways", mc->name().c_str());
    else if (loadTls(*mc, resolver, why) == 0)
      gateway = true;
  }
  // An empty why is the only sign of success, so every branch that refuses, loadTls() included,
  // must set it.
  const bool on = why.empty();
  if (!on && cluster != nullptr && cluster->multicluster())
    dprintfx(D_ALWAYS, "%s: multicluster processing stays off: %s\n", scheddName, why.c_str());
  if (on)
    dprintfx(D_ALWAYS, "%s: multicluster processing is on for cluster %s%s\n", scheddName, mc->name().c_str(),
             gateway ? " (this schedd is a gateway)" : "");
  // All fields change in one locked section, so no reader sees the new on_ with the old cluster
  // record. The previous record's reference is dropped first.
  MutexLock g(mu_);
  if (mc_ != nullptr) mc_->rel_ref(QV_FUNC_NAME);
  mc_ = nullptr;
  on_ = on;
  gateway_ = gateway;
  offReason_ = why;
  securePort_ = gateway ? port : 0;
  if (on) {
    mc_ = mc;  // the reference passes to this object
  } else if (mc != nullptr) {
    // Reached when stanzas exist but are refused, for example with security "NONE"; without this
    // release the record would leak.
    mc->rel_ref(QV_FUNC_NAME);
  }
  return on ? 0 : 1;
}

bool ScheddGateway::on() const {
  MutexLock g(mu_);
  return on_;
}

string ScheddGateway::offReason() const {
  MutexLock g(mu_);
  return offReason_;
}

bool ScheddGateway::gateway() const {
  MutexLock g(mu_);
  return gateway_;
}

int ScheddGateway::securePort() const {
  MutexLock g(mu_);
  return securePort_;
}

MachineQueue* ScheddGateway::interClusterQueue(Machine* m, const char* cluster) {
  if (m == nullptr) return nullptr;
  int port = 0;
  {
    // The member record belongs to mc_, which configure() may release, so only the port number is
    // carried out of the locked block.
    MutexLock g(mu_);
    if (!on_ || !gateway_ || mc_ == nullptr) return nullptr;
    const QvMCluster* member = mc_->findMember(cluster);
    if (member == nullptr || member->local()) return nullptr;
    // With a local port of 9700, a remote stanza that sets 9800 gives 9800, and one that sets none
    // gives 9700.
    port = member->secure_schedd_port() > 0 ? member->secure_schedd_port() : securePort_;
  }
  if (port <= 0) return nullptr;
  MachineQueue* q = MachineQueues::of(m)->queue(kQueueService, port, SOCKET_STREAM, kScheddDestination);
  // Every user of the queue asks for the same TLS end, so setting it again changes nothing.
  q->useTls(&ssl_, string(cluster));
  return q;
}

string ScheddGateway::localClusterName() const {
  MutexLock g(mu_);
  return mc_ != nullptr ? mc_->name() : string();
}

int ScheddGateway::queueInterCluster(Machine* m, const char* cluster, OutboundTransAction* tx) {
  if (tx == nullptr) return -1;
  MachineQueue* q = interClusterQueue(m, cluster);
  if (q == nullptr) {
    dprintfx(D_ALWAYS, "%s: transaction %d to %s not queued: no inter-cluster queue to cluster %s\n", __func__,
             tx->number(), m != nullptr ? m->name().c_str() : "no machine", cluster != nullptr ? cluster : "");
    // Raising and then dropping the count destroys a transaction nobody holds, while one with
    // another holder survives.
    tx->get_ref(nullptr);
    tx->rel_ref(nullptr);
    return -1;
  }
  int rc = q->enQueue(tx, m);
  // Gives back the reference taken by interClusterQueue(), under the tag that the queue's other
  // users release with.
  q->rel_ref("MachineQueues");
  return rc;
}

bool ScheddGateway::isOutboundAddress(const string& address, const string& cluster) const {
  MutexLock g(mu_);
  // configure() does not clear outbound_ when it turns multicluster off, so this test is what
  // keeps an old list from being used.
  if (!on_) return false;
  for (const auto& c : outbound_)
    if (c.first == cluster) return std::find(c.second.begin(), c.second.end(), address) != c.second.end();
  return false;
}

// The search ends at the first remote cluster whose host list names m. The lock is dropped before
// queueInterCluster(), which takes mu_ again itself and rechecks the state, so a reconfiguration
// in between is noticed there.
int ScheddGateway::queueToGatewayOf(Machine* m, OutboundTransAction* tx) {
  string cluster;
  if (m != nullptr) {
    MutexLock g(mu_);
    for (int i = 0; mc_ != nullptr && cluster.length() == 0 && i < mc_->memberCount(); i++) {
      const QvMCluster* member = mc_->member(i);
      std::vector<string> hosts;
      if (member->local() || mc_->getRemoteScheddList(member->name().c_str(), hosts) != 0) continue;
      for (const string& h : hosts)
        if (nameCompare(h.c_str(), m->name().c_str()) == 0) cluster = member->name();
    }
  }
  // Also called when m is null or no cluster matched, so that the logging and release of a refused
  // tx stay in one place.
  return queueInterCluster(m, cluster.c_str(), tx);
}

// The record stays owned by this object; callers borrow the pointer and must not delete it.
InetListenInfo* ScheddGateway::listenInfo() {
  MutexLock g(mu_);
  if (!gateway_ || securePort_ <= 0) return nullptr;
  if (listen_ == nullptr)
    listen_ = std::make_unique<InetListenInfo>(securePort_, InetListenInfo::MODE_SSL, "ScheddSecureService");
  return listen_.get();
}

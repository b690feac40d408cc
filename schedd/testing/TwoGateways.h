// Test helpers for the gateways of two clusters in one process: the files a gateway reads, the
// admin stanza of a cluster whose gateway speaks SSL, and a schedd brought up as the gateway of
// its cluster, listening or not. The tests decide which side's configuration is in force (the
// handler's daemon is the last schedd made) and in which order the two come up.
//
// Test-only. Not thread-safe: used from the test's thread while no daemon of it runs yet.
#ifndef QV_SCHEDD_TESTING_TWOGATEWAYS_H
#define QV_SCHEDD_TESTING_TWOGATEWAYS_H

#include <sys/stat.h>

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "schedd/QmDaemon.h"
#include "schedd/ScheddGateway.h"
#include "schedd/testing/ScheddTestUtil.h"

namespace remote_test {

// Resolves every name to 127.0.0.1, where the test's gateways listen.
class LoopbackResolver : public AddressResolver {
 public:
  int resolve(const char*, std::vector<string>& out) override {
    out.push_back("127.0.0.1");
    return 1;
  }
};

// The certificate of a cluster as writeGatewayFiles put it.
inline std::string gatewayCertificate(const schedd_test::ScratchDir& dir, const std::string& cluster) {
  return dir / (cluster + "/cluster_certificate.pem");
}

// Makes a key and a certificate for each cluster and puts them where its gateway and its stanza
// look: dir/<cluster>/cluster_certificate.pem and dir/<cluster>/<private key file> (0600).
inline void writeGatewayFiles(const schedd_test::ScratchDir& dir, qv_test::CertDir& certs,
                              std::initializer_list<const char*> clusters = {"east", "west"}) {
  for (const char* c : clusters) certs.make(c);
  for (const char* c : clusters) {
    const std::string key = dir / (std::string(c) + "/" + ScheddGateway::kPrivateKeyFile);
    std::filesystem::create_directory(dir / c);
    std::filesystem::copy_file(certs.cert(c), gatewayCertificate(dir, c));
    std::filesystem::copy_file(certs.key(c), key);
    chmod(key.c_str(), 0600);
  }
}

// The stanza of cluster name in an admin file read on cluster local: its inbound and outbound
// schedds, SSL between gateways on port, its certificate, then the extra lines as given.
inline std::string gatewayStanza(const std::string& name, const std::string& local, const std::string& inbound,
                                 const std::string& outbound, int port, const std::string& cert,
                                 const std::string& extra = "") {
  std::string t = name + ": type = cluster\n";
  if (name == local) t += "    local = true\n";
  t += "    inbound_hosts = " + inbound + "\n    outbound_hosts = " + outbound + "\n";
  t += "    multicluster_security = SSL\n    secure_schedd_port = " + std::to_string(port) + "\n";
  t += "    cluster_certificate = " + cert + "\n";
  return t + extra;
}

// A schedd on host, which is the official hostname from here on; it spools in spool unless that
// is empty, and with commands it has its command table.
inline std::unique_ptr<QmDaemon> gatewaySchedd(const char* host, const std::string& spool, bool commands) {
  setOfficialHostname(host);
  auto d = std::make_unique<QmDaemon>();
  d->init_machine();
  if (!spool.empty()) d->TEST_setSpool(spool.c_str());
  if (commands) d->initCommandTable();
  return d;
}

// Makes d, whose gateway is configured, take connections from other clusters' gateways on
// 127.0.0.1 over its gateway's TLS; with listen false it is set up so but does not start
// listening. Returns 0, or what starting the listener returned.
inline int listenAsGateway(QmDaemon& d, bool listen = true) {
  d.setSslSecurity(d.gateway().ssl());
  d.setListenHost("127.0.0.1");
  return listen ? d.startStreamConnectionThread(d.gateway().listenInfo()) : 0;
}

}  // namespace remote_test

#endif

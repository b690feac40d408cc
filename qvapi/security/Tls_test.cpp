/*
 * Runs both ends of a mutual TLS connection inside one process, over local socket pairs, with
 * certificates freshly made for each test. The fixture loads two SslSecurity objects and pins each
 * one's fingerprint in the other; a shared helper then drives the two handshakes at once and hands
 * back the connections. Tests build on that to check who a peer is taken for, time-outs, writes to
 * a dead peer, session stamps and key loading. Completing a handshake and being trusted are
 * separate steps here: identifyPeer decides trust afterwards.
 */
#include "qvapi/security/Tls.h"
#include "qvapi/security/testing/TestCerts.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "qvapi/security/Stamp.h"

namespace {

using qv_test::CertDir;

// Owns both ends of a connected socket pair. An end set to -1 has passed to an SslFileDesc, and
// the destructor then leaves it alone.
struct Pair {
  int client = -1, server = -1;
  Pair() {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    client = sv[0];
    server = sv[1];
  }
  ~Pair() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

class TlsTest : public ::testing::Test {
 protected:
  // Both sides must load before either is pinned, because ownFingerprint() is "" until
  // initializeSsl has succeeded. The rogue certificate is made but pinned nowhere.
  void SetUp() override {
    certs.make("gw1");
    certs.make("gw2");
    certs.make("rogue");
    ASSERT_EQ(local.initializeSsl(certs.cert("gw1").c_str(), certs.key("gw1").c_str()), 0) << local.lastError().c_str();
    ASSERT_EQ(remote.initializeSsl(certs.cert("gw2").c_str(), certs.key("gw2").c_str()), 0)
        << remote.lastError().c_str();
    // The empty last member means no address list, so a pinned certificate is accepted from any
    // address.
    local.setTrustedClusters({{"c2", {remote.ownFingerprint()}, {}}});
    remote.setTrustedClusters({{"c1", {local.ownFingerprint()}, {}}});
  }

  // Runs the client's handshake on its own thread while the server's runs here.
  static void handshake(SslSecurity& server, SslSecurity& client, Pair& p, std::unique_ptr<SslFileDesc>& s,
                        std::unique_ptr<SslFileDesc>& c) {
    string cwhy, swhy;
    // Each end blocks on messages from the other and no time limit is passed, so run one after the
    // other on a single thread they would never finish.
    std::thread t([&] {
      c = client.connect(p.client, cwhy);
      // A failed client must not leave the server waiting for more of the handshake.
      if (c == nullptr) shutdown(p.client, SHUT_RDWR);
    });
    s = server.accept(p.server, swhy);
    // Likewise wakes a client still waiting, so that the join below returns.
    if (s == nullptr) shutdown(p.server, SHUT_RDWR);
    // The thread writes c, so c may be read only after the join.
    t.join();
    // An established connection owns its descriptor now.
    if (c != nullptr) p.client = -1;
    // Left set, the number would be closed twice: by the SslFileDesc and again by the Pair.
    if (s != nullptr) p.server = -1;
  }

  CertDir certs;
  // local acts as cluster c1 with gw1's certificate, remote as c2 with gw2's.
  SslSecurity local, remote;
};

TEST_F(TlsTest, MutualTlsNamesThePeersCluster) {
  Pair p;
  std::unique_ptr<SslFileDesc> s, c;
  handshake(local, remote, p, s, c);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(s->kind(), FileDesc::KIND_SSL);

  Identity id;
  string why;
  ASSERT_EQ(local.identifyPeer(*s, "192.0.2.20", "", id, why), 0) << why.c_str();
  EXPECT_EQ(id.remoteCluster(), "c2");
  EXPECT_EQ(id.transport(), Transport::Tls);
  EXPECT_FALSE(id.isDaemon());
  EXPECT_FALSE(id.isQorvaneAdministrator());
  Identity back;
  EXPECT_EQ(remote.identifyPeer(*c, "192.0.2.10", "c1", back, why), 0) << why.c_str();
  // The certificate is pinned, but for c1 only, so expecting c3 must fail.
  EXPECT_LT(remote.identifyPeer(*c, "192.0.2.10", "c3", back, why), 0);

  std::thread t([&] { EXPECT_EQ(c->write("ping", 4, 5000), 4); });
  char buf[4];
  EXPECT_EQ(s->read(buf, 4, 5000), 4);
  t.join();
  EXPECT_EQ(std::string(buf, 4), "ping");
  EXPECT_EQ(c->sslShutdown(), 0);
  EXPECT_EQ(s->read(buf, 4, 5000), 0);  // the close notification reads as a clean end
}

// A cluster with gateway addresses accepts its pinned certificate only from one of them.
TEST_F(TlsTest, PinnedCertificateFromAnAddressThatIsNoGatewayIsRefused) {
  local.setTrustedClusters({{"c2", {remote.ownFingerprint()}, {"192.0.2.20", "2001:db8::20"}}});
  Pair p;
  std::unique_ptr<SslFileDesc> s, c;
  handshake(local, remote, p, s, c);
  ASSERT_NE(s, nullptr);
  struct {
    const char* address;
    int accepted;
  } rows[] = {{"192.0.2.20", 1}, {"2001:db8::20", 1}, {"192.0.2.21", 0}, {"", 0}};
  // One connection serves all rows, since the address judged is the argument and not the socket's
  // own. An empty address matches no listed gateway and is refused too.
  for (const auto& r : rows) {
    Identity id;
    string why;
    int rc = local.identifyPeer(*s, r.address, "", id, why);
    EXPECT_EQ(rc == 0, r.accepted == 1) << r.address;
    if (r.accepted == 0) {
      EXPECT_NE(std::string(why.c_str()).find("not a gateway of cluster c2"), std::string::npos) << why.c_str();
      EXPECT_FALSE(id.authenticated());
    }
  }
}

TEST_F(TlsTest, CipherListGoesToTheContext) {
  SslSecurity s;
  s.setCipherList("NO-SUCH-CIPHER");
  EXPECT_NE(s.initializeSsl(certs.cert("gw2").c_str(), certs.key("gw2").c_str()), 0);
  EXPECT_FALSE(s.initialized());
  EXPECT_NE(std::string(s.lastError().c_str()).find("cipher"), std::string::npos) << s.lastError().c_str();
  // A failed load does not spoil the object: a usable list followed by another load succeeds.
  s.setCipherList("HIGH:!aNULL");
  EXPECT_EQ(s.initializeSsl(certs.cert("gw2").c_str(), certs.key("gw2").c_str()), 0) << s.lastError().c_str();
}

TEST_F(TlsTest, SilentPeerTimesOut) {
  Pair p;
  std::unique_ptr<SslFileDesc> s, c;
  handshake(local, remote, p, s, c);
  ASSERT_NE(s, nullptr);
  char buf[4];
  // The peer is connected but sends nothing, so the result is -1 and not the 0 of a clean end.
  EXPECT_EQ(s->read(buf, 4, 100), -1);
  // A peer that never starts the handshake is given up on too.
  Pair q;
  string why;
  EXPECT_EQ(local.accept(q.server, why, 100), nullptr);
}

TEST_F(TlsTest, UnpinnedCertificateIsRefused) {
  SslSecurity rogue;
  ASSERT_EQ(rogue.initializeSsl(certs.cert("rogue").c_str(), certs.key("rogue").c_str()), 0);
  Pair p;
  std::unique_ptr<SslFileDesc> s, c;
  handshake(local, rogue, p, s, c);
  // The handshake itself succeeds with an unpinned certificate; the refusal comes from
  // identifyPeer.
  ASSERT_NE(s, nullptr);
  Identity id;
  string why;
  EXPECT_LT(local.identifyPeer(*s, "192.0.2.99", "", id, why), 0);
  EXPECT_NE(std::string(why.c_str()).find("not trusted"), std::string::npos) << why.c_str();
  EXPECT_FALSE(id.authenticated());
}

TEST_F(TlsTest, PeerWithoutCertificateFailsTheHandshake) {
  Pair p;
  // A plain OpenSSL client is needed here, because an SslSecurity without a certificate makes no
  // connections.
  SSL_CTX* bare = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(bare);
  SSL_set_fd(ssl, p.client);
  std::thread t([&] {
    // The result is ignored: under TLS 1.3 a client can finish before the server rejects the
    // missing certificate, so only accept's result counts.
    SSL_connect(ssl);
    shutdown(p.client, SHUT_RDWR);
  });
  string why;
  std::unique_ptr<SslFileDesc> s = local.accept(p.server, why);
  shutdown(p.server, SHUT_RDWR);
  t.join();
  SSL_free(ssl);
  SSL_CTX_free(bare);
  EXPECT_EQ(s, nullptr);
}

TEST_F(TlsTest, WritingToAClosedPeerFailsWithoutKillingTheProcess) {
  Pair p;
  std::unique_ptr<SslFileDesc> s, c;
  handshake(local, remote, p, s, c);
  ASSERT_NE(c, nullptr);
  // Shuts the connection down but keeps the descriptor open, so s still owns and closes it.
  shutdown(s->fd(), SHUT_RDWR);
  // Without protection the first write raises SIGPIPE and this test program dies.
  EXPECT_LT(c->write("late", 4, 5000), 0);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE merely blocked during the write would still be pending here and could strike once
  // unblocked.
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(TlsTest, SessionStampsMatchAtBothEndsAndCatchChanges) {
  Pair p;
  std::unique_ptr<SslFileDesc> s, c;
  handshake(local, remote, p, s, c);
  ASSERT_NE(s, nullptr);
  ASSERT_NE(c, nullptr);
  const Bytes parms = {1, 2, 3, 4, 5};
  StampVector stamp;
  string err, why;
  ASSERT_EQ(enCryptDataTls(c->ssl(), parms, 142, stamp, err), 0) << err.c_str();
  EXPECT_EQ(verifyStampTls(s->ssl(), stamp, parms, 142, why), 0) << why.c_str();
  EXPECT_LT(verifyStampTls(s->ssl(), stamp, Bytes{1, 2, 3, 4, 6}, 142, why), 0);
  EXPECT_LT(verifyStampTls(s->ssl(), stamp, parms, 141, why), 0);

  // Another session derives another key: the stamp is bound to its link.
  Pair q;
  std::unique_ptr<SslFileDesc> s2, c2;
  handshake(local, remote, q, s2, c2);
  ASSERT_NE(s2, nullptr);
  // Both sessions use the same certificates, so only the session differs.
  EXPECT_LT(verifyStampTls(s2->ssl(), stamp, parms, 142, why), 0);
}

TEST_F(TlsTest, BadKeyFilesAreRefused) {
  std::string loose = certs.key("gw1") + ".loose";
  std::system(("cp " + certs.key("gw1") + " " + loose + " && chmod 0644 " + loose).c_str());
  struct Case {
    const char* what;
    std::string cert, key;
    const char* reason;
  } cases[] = {
      {"key readable by others", certs.cert("gw1"), loose, "accessible to others"},
      {"key of another certificate", certs.cert("gw1"), certs.key("gw2"), "matching"},
      {"missing key", certs.cert("gw1"), certs.key("none"), "cannot read"},
      {"missing certificate", certs.cert("none"), certs.key("gw1"), "certificate"},
      {"nothing configured", "", "", "no certificate"},
  };
  for (const Case& c : cases) {
    SslSecurity s;
    EXPECT_NE(s.initializeSsl(c.cert.c_str(), c.key.c_str()), 0) << c.what;
    EXPECT_FALSE(s.initialized()) << c.what;
    EXPECT_NE(std::string(s.lastError().c_str()).find(c.reason), std::string::npos)
        << c.what << ": " << s.lastError().c_str();
    Pair p;
    string why;
    // The client end stays silent and no time limit is given, so this returns only because accept
    // refuses without a context.
    EXPECT_EQ(s.accept(p.server, why), nullptr) << c.what;
  }
}

TEST_F(TlsTest, ReadKeysPicksUpNewKeysAndKeepsTheOldOnFailure) {
  string before = local.ownFingerprint();
  // Roll gw1's files over to a new key.
  certs.make("gw1");
  ASSERT_EQ(local.readKeys(), 0) << local.lastError().c_str();
  string rolled = local.ownFingerprint();
  EXPECT_NE(rolled, before);
  // Group read permission alone is enough for the key to be refused.
  chmod(certs.key("gw1").c_str(), 0640);
  EXPECT_NE(local.readKeys(), 0);
  EXPECT_TRUE(local.initialized());
  // The key still in force is the rolled one, from the last load that succeeded.
  EXPECT_EQ(local.ownFingerprint(), rolled);
}

}  // namespace

/*
 * Drives AuthVerifier with records whose credentials come from the real MUNGE service, then looks
 * at the resulting Identity and at the refusal lines. The fixture sets up a TCP listener and
 * collects refusals through a replaced sink; the Unix socket test builds its own verifier because
 * its endpoint differs. Most refusal cases start from a record that would pass and change one
 * thing, so that a single test in the verifier has to catch it. The host name comparison is
 * checked separately, without a verifier.
 */
#include "qvapi/security/AuthVerifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "qvapi/security/Munge.h"
#include "qvapi/security/testing/TestAuthenticator.h"

namespace {

// Knows two names from a fixed table, so the binding does not depend on the name service of the
// machine running the tests. An unknown name returns -1 and leaves out alone.
class StaticResolver : public AddressResolver {
 public:
  int resolve(const char* name, std::vector<string>& out) override {
    if (std::string(name) == "here")
      out.push_back("127.0.0.1");
    else if (std::string(name) == "node2")
      out.push_back("192.0.2.2");
    else
      return -1;
    return 1;
  }
};

// A listener on "here" port 9605, with the real MUNGE service behind it.
class AuthVerifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StaticResolver r;
    binding.configure({{"here", {}}, {"node2", {}}}, "here", r);
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    // The account running the tests is made the administrator, so the administrator check on an
    // accepted record holds whichever user runs them.
    p->administrators = {string(userNameOf(getuid()))};
    policy = p;
    ListenerEndpoint e;
    // The names hold only the full host name, while the records are made for "here", so an
    // accepted record also exercises the first-label rule of hostNamesMatch.
    e.localNames = {"here.example.com", "127.0.0.1"};
    e.port = 9605;
    e.transport = Transport::Tcp;
    verifier = std::make_unique<AuthVerifier>("qvtestd", munge, binding, policy, e);
    // The sink captures this and writes to refusals, which is why refusals belongs to the fixture
    // and not to a single test.
    verifier->setRefusalSink([this](const string& l) { refusals.push_back(l.c_str()); });
  }

  // Makes a new credential on each call, so one case cannot make another fail as a replay. The
  // default arguments describe a client calling a TCP listener.
  AuthRecord record(const char* host, int port, const char* path = "", int code = kSenderClient) {
    AuthTarget t;
    t.host = host;
    t.port = port;
    t.unixPath = path;
    AuthRecord r;
    string err;
    // This has to be EXPECT, since a gtest ASSERT cannot be used in a function that returns a
    // value.
    EXPECT_EQ(AuthRecord::make(munge, t, code, "claimed-host", r, err), 0) << err.c_str();
    return r;
  }

  MungeAuthenticator munge;
  PeerBinding binding;
  SecurityPolicyPtr policy;
  std::unique_ptr<AuthVerifier> verifier;
  std::vector<std::string> refusals;
};

TEST_F(AuthVerifierTest, AcceptedRecordYieldsTheClientsUidAndName) {
  AuthRecord r = record("here", 9605);
  PeerFacts peer;
  peer.address = "127.0.0.1";
  Identity id;
  string why;
  ASSERT_EQ(verifier->verify(r, peer, id, why), 0) << why.c_str();
  // MUNGE vouches for the process that made the credential, which is this one, so its own uid and
  // gid must come back.
  EXPECT_EQ(id.uid(), getuid());
  EXPECT_EQ(id.gid(), getgid());
  EXPECT_EQ(id.userName(), userNameOf(getuid()));
  EXPECT_EQ(id.peerMachine().name, "here");
  EXPECT_EQ(id.senderCode(), kSenderClient);
  // The test never sets a version, so 131 is the one AuthRecord::make wrote, carried into the
  // Identity by setSender.
  EXPECT_EQ(id.peerVersion(), 131);
  EXPECT_TRUE(id.isQorvaneAdministrator());
  EXPECT_TRUE(refusals.empty());
}

TEST_F(AuthVerifierTest, ShortNameOfOurHostIsOurs) {
  PeerFacts peer;
  peer.address = "127.0.0.1";
  Identity id;
  string why;
  // "HERE" has no dot and 4 characters, and the first label of "here.example.com" also has 4, so
  // the two match once case is ignored.
  EXPECT_EQ(verifier->verify(record("HERE", 9605), peer, id, why), 0) << why.c_str();
}

TEST_F(AuthVerifierTest, RefusesRecordsNotMeantForThisListener) {
  struct Case {
    const char* what;
    AuthRecord rec;
    const char* reason;  // words the logged reason must hold
  };
  // The magic, sender code and version are changed after the record is made, so the credential
  // still holds the old values. A changed magic is refused before the authenticator is asked; the
  // other two are caught when the record is compared with the payload.
  AuthRecord badMagic = record("here", 9605);
  badMagic.magic = 0x51565832;
  AuthRecord otherCode = record("here", 9605);
  otherCode.senderCode = kSenderSchedd;  // the record claims more than its credential
  AuthRecord otherVersion = record("here", 9605);
  otherVersion.version = 130;
  AuthRecord garbage = record("here", 9605);
  garbage.credential = "MUNGE:not-a-credential:";
  AuthRecord fromTest = record("here", 9605);
  {
    // This credential comes from another authenticator than the verifier's, and claims uid 0; the
    // real service has to turn it down.
    TestAuthenticator fake(0, 0);
    string err;
    AuthTarget t;
    t.host = "here";
    t.port = 9605;
    AuthRecord::make(fake, t, kSenderClient, "x", fromTest, err);
  }
  // The address cases differ from a good record in one part of the target. "node2" is a cluster
  // machine but not one of this listener's names, and the Unix path case keeps the right port so
  // that only the path can cause the refusal.
  std::vector<Case> cases = {
      {"another port", record("here", 9606), "port 9606"},
      {"another host", record("node2", 9605), "host node2"},
      {"a Unix path on a TCP listener", record("here", 9605, "/tmp/sock"), "/tmp/sock"},
      {"a foreign magic", badMagic, "not an authentication record"},
      {"a sender code its credential does not hold", otherCode, "does not match"},
      {"a version its credential does not hold", otherVersion, "does not match"},
      {"a forged credential", garbage, ""},
      {"a test credential", fromTest, ""},
  };
  for (Case& c : cases) {
    // Cleared for each case, so that the size check below proves one refusal writes exactly one
    // line.
    refusals.clear();
    PeerFacts peer;
    peer.address = "127.0.0.1";
    Identity id;
    string why;
    EXPECT_LT(verifier->verify(c.rec, peer, id, why), 0) << c.what;
    // A refusal does not assign out, so the Identity must still be in its default, unauthenticated
    // state.
    EXPECT_FALSE(id.authenticated()) << c.what;
    ASSERT_EQ(refusals.size(), 1u) << c.what;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(refusals[0].rfind("qvtestd: authentication failed from 127.0.0.1 (says ", 0), 0u) << refusals[0];
    EXPECT_NE(refusals[0].find(c.reason), std::string::npos) << c.what << ": " << refusals[0];
    // The credential itself never reaches the log.
    EXPECT_EQ(refusals[0].find(c.rec.credential.c_str()), std::string::npos) << c.what;
  }
}

TEST_F(AuthVerifierTest, RefusesAReplayedCredential) {
  AuthRecord r = record("here", 9605);
  PeerFacts peer;
  peer.address = "127.0.0.1";
  Identity first, second;
  string why;
  // The first check uses the credential up: MUNGE remembers it, so the same record must fail the
  // second time although nothing in it has changed.
  ASSERT_EQ(verifier->verify(r, peer, first, why), 0) << why.c_str();
  EXPECT_LT(verifier->verify(r, peer, second, why), 0);
  // Leaving out the first letter accepts both "Replayed" and "replayed".
  EXPECT_NE(std::string(why.c_str()).find("eplayed"), std::string::npos) << why.c_str();
  EXPECT_FALSE(second.authenticated());
}

TEST_F(AuthVerifierTest, UnknownAddressIsAuthenticatedButCarriesTheFailedValidationMarker) {
  PeerFacts peer;
  // The resolver gives this address to neither configured machine, so the binding cannot place the
  // peer.
  peer.address = "198.51.100.9";
  Identity id;
  string why;
  // The result is 0 because check never looks at the binding; a caller has to test
  // failedValidation itself.
  ASSERT_EQ(verifier->verify(record("here", 9605), peer, id, why), 0) << why.c_str();
  EXPECT_TRUE(id.authenticated());
  EXPECT_TRUE(id.peerMachine().failedValidation());
  EXPECT_FALSE(id.isDaemon());
}

TEST(AuthVerifierUnix, PeerUidMustBeTheCredentialsUid) {
  MungeAuthenticator munge;
  PeerBinding binding;
  StaticResolver r;
  binding.configure({{"here", {}}}, "here", r);
  auto policy = std::make_shared<SecurityPolicy>();
  ListenerEndpoint e;
  e.localNames = {"here"};
  e.unixPath = "/run/qv/startd";
  e.transport = Transport::Unix;
  AuthVerifier v("qvstartd", munge, binding, policy, e);
  v.setRefusalSink([](const string&) {});

  // Each refused row departs from the first row in one value. The credential's uid is always that
  // of this process, so a mismatch is produced by changing the uid that the socket is said to
  // report.
  struct Case {
    const char* what;
    const char* path;
    int port;
    uid_t peerUid;
    bool accepted;
  } cases[] = {
      {"same uid", "/run/qv/startd", 0, getuid(), true},
      {"other uid", "/run/qv/startd", 0, getuid() + 1, false},
      {"no peer credentials", "/run/qv/startd", 0, Identity::kNoUid, false},
      {"other path", "/run/qv/other", 0, getuid(), false},
      {"a port on a Unix socket", "/run/qv/startd", 9605, getuid(), false},
  };
  for (const Case& c : cases) {
    AuthTarget t;
    t.host = "here";
    t.port = c.port;
    t.unixPath = c.path;
    AuthRecord rec;
    string err;
    ASSERT_EQ(AuthRecord::make(munge, t, kSenderStarter, "here", rec, err), 0) << err.c_str();
    PeerFacts peer;
    // The address is left unset, as on a real Unix socket, so the machine name "here" expected
    // below must follow from the transport passed to the binding.
    peer.peerCredUid = c.peerUid;
    Identity id;
    string why;
    EXPECT_EQ(v.verify(rec, peer, id, why) == 0, c.accepted) << c.what << ": " << why.c_str();
    if (c.accepted) {
      EXPECT_EQ(id.peerMachine().name, "here") << c.what;
      EXPECT_EQ(id.transport(), Transport::Unix) << c.what;
    }
  }
}

TEST(HostNamesMatch, ComparesNamesNotAddressPrefixes) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"node1", "node1", true},
      {"Node1", "node1", true},
      {"node1", "node1.example.com", true},
      {"node1.example.com", "NODE1", true},
      {"node1.example.com", "node1.other.com", false},
      {"node1", "node10.example.com", false},
      {"127", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"", "", false},
      {"::1", "::1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(hostNamesMatch(c.a, c.b), c.match) << c.a << " vs " << c.b;
}

}  // namespace

/*
 * Runs the identity rules against tables of peers and claims. The fixture builds one policy and
 * two kinds of TCP peer, an ordinary user and a uid 0 daemon, and the tests combine them with
 * forged, honest and relayed claims. Each table row carries a label that is printed when its
 * expectation fails.
 */
#include "qvapi/security/RequestIdentity.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <memory>

namespace {

// Searches downward from 3999999 for a uid without a password entry, so the tests do not lean on a
// real account. 0 lies outside the searched range and so can report that none was found; SetUp
// turns it into a failure.
uid_t unusedUid() {
  for (uid_t u = 3999999; u > 3000000; --u)
    if (getpwuid(u) == nullptr) return u;
  return 0;
}

PeerMachine on(const char* name) {
  PeerMachine m;
  m.name = name;
  m.index = 0;
  return m;
}

// adminUid keeps its default of -1, so isDaemonUid holds for uid 0 alone. SetUp must run before
// user() or daemon(), since both read policy and user() also needs userUid.
class RequestIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = std::make_shared<SecurityPolicy>();
    p->administrators = {"root"};
    p->minJobUid = 100;
    policy = p;
    userUid = unusedUid();
    ASSERT_NE(userUid, 0u);
  }
  Identity user() { return Identity(userUid, 100, on("n1"), "a", Transport::Tcp, policy); }
  Identity daemon() { return Identity(0, 0, on("sd1"), "a", Transport::Tcp, policy); }
  SecurityPolicyPtr policy;
  uid_t userUid = 0;
};

// Every row claims root with uid 0. The relay flag helps only the daemon: an ordinary user with it
// set still gets 1 and its own identity. The unauthenticated peer gets -1 with the claim left as
// it was.
TEST_F(RequestIdentityTest, UsersCannotSpeakForOthers) {
  struct Case {
    const char* what;
    Identity peer;
    bool relay;
    int rc;
    bool keepsClaim;
  } cases[] = {
      {"user claiming root", user(), false, 1, false}, {"user on a relayed transaction", user(), true, 1, false},
      {"daemon relaying", daemon(), true, 0, true},    {"daemon on a user transaction", daemon(), false, 1, false},
      {"unauthenticated", Identity(), true, -1, true},
  };
  for (const Case& c : cases) {
    string name = "root";
    int uid = 0;
    EXPECT_EQ(authenticatedRequestUser(c.peer, c.relay, name, uid), c.rc) << c.what;
    if (c.keepsClaim) {
      EXPECT_EQ(name, "root") << c.what;
      EXPECT_EQ(uid, 0) << c.what;
    } else {
      EXPECT_EQ(name, c.peer.userName()) << c.what;
      EXPECT_EQ(uid, static_cast<int>(c.peer.uid())) << c.what;
    }
  }
}

TEST_F(RequestIdentityTest, PermissionTable) {
  EXPECT_EQ(permissionFor(*policy, "root", "alice"), 2);
  EXPECT_EQ(permissionFor(*policy, "alice", "alice"), 1);
  EXPECT_EQ(permissionFor(*policy, "bob", "alice"), 0);
  // Two empty names are equal, yet a step without an owner must give nobody owner rights.
  EXPECT_EQ(permissionFor(*policy, "", ""), 0);
}

// Rows differ from a neighbour in one respect where possible, so a failure points at one rule. The
// claim for uid 50 passes the relay check and fails only on the floor of 100, while root with
// allowRoot set is accepted from the local daemon but refused from the other cluster.
TEST_F(RequestIdentityTest, DeCryptionChecksOwnerRelayAndUidFloor) {
  Identity remote = Identity::remoteCluster("c2", on("gw"), "a", nullptr);
  JobOwnerClaim self{userUid, user().userName()};
  JobOwnerClaim other{userUid + 1, string("mallory")};
  JobOwnerClaim root{0, string("root")};
  JobOwnerClaim low{50, string("daemonish")};
  struct Case {
    const char* what;
    JobOwnerClaim claim;
    Identity peer;
    JobRelay relay;
    bool allowRoot;
    bool accepted;
  } cases[] = {
      {"own job", self, user(), JobRelay::None, false, true},
      {"someone else's job", other, user(), JobRelay::None, false, false},
      {"user posing as schedd", other, user(), JobRelay::LocalSchedd, false, false},
      {"schedd relaying", other, daemon(), JobRelay::LocalSchedd, false, true},
      {"local daemon posing as remote", other, daemon(), JobRelay::RemoteSchedd, false, false},
      {"remote schedd", other, remote, JobRelay::RemoteSchedd, false, true},
      {"root job", root, daemon(), JobRelay::LocalSchedd, false, false},
      {"root job allowed", root, daemon(), JobRelay::LocalSchedd, true, true},
      {"uid below the floor", low, daemon(), JobRelay::LocalSchedd, false, false},
      {"root from another cluster, even allowed", root, remote, JobRelay::RemoteSchedd, true, false},
      {"unauthenticated", self, Identity(), JobRelay::None, false, false},
  };
  for (const Case& c : cases) {
    // The shared policy is const, so each row changes its own copy.
    SecurityPolicy p = *policy;
    p.allowRootJobs = c.allowRoot;
    string why;
    EXPECT_EQ(deCryption(c.claim, c.peer, c.relay, p, why) == 0, c.accepted) << c.what << ": " << why.c_str();
  }
}

}  // namespace

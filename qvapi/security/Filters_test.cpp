/*
 * Checks the peer filters and the DCE and HXSEC answers against Identities built directly, with no
 * credential or socket involved. The fixture provides one policy, one step and two kinds of peer:
 * root, which is both a daemon and an administrator here, and an ordinary user who owns the step.
 * A table then pairs each filter with peers it must accept or refuse and compares the exact
 * FilterResult, so a refusal for the wrong reason fails too.
 */
#include "qvapi/security/Filters.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <functional>
#include <memory>

#include "qvapi/security/Dce.h"

namespace {

// Looks for a uid without an account, from 3999999 down to 3000001, so the user cannot coincide
// with a real account of the machine. 0 means none was found.
uid_t unusedUid() {
  for (uid_t u = 3999999; u > 3000000; --u)
    if (getpwuid(u) == nullptr) return u;
  return 0;
}

// Gives a machine that counts as validated; a PeerMachine left at its defaults plays the failed
// one in the table.
PeerMachine on(const char* name) {
  PeerMachine m;
  m.name = name;
  m.index = 1;
  return m;
}

class FiltersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = std::make_shared<SecurityPolicy>();
    p->localMachine = "here";
    p->administrators = {"root"};
    policy = p;
    userUid = unusedUid();
    // Uid 0 is root, which would turn the ordinary user into a daemon and administrator and spoil
    // the refusal cases.
    ASSERT_NE(userUid, 0u);
    // The step is owned by the user whose name the unknown uid gets.
    step.owner = userNameOf(userUid);
    // The schedd's machine is kept out of the step's machines, so a filter that mixed up the two
    // fields would be noticed: "sd1" must pass peerIsStepSchedd and fail peerIsStepMachine.
    step.scheddMachine = "sd1";
    step.stepMachines = {"here", "n2"};
  }
  // Uid 0 passes the daemon test and, through "root" in the policy, the administrator test, so the
  // same peer serves both sets of cases.
  Identity daemonOn(const char* machine, Transport t = Transport::Tcp) {
    return Identity(0, 0, on(machine), "a", t, policy);
  }
  Identity userOn(const char* machine) { return Identity(userUid, userUid, on(machine), "a", Transport::Tcp, policy); }
  SecurityPolicyPtr policy;
  uid_t userUid = 0;
  StepPeers step;
};

TEST_F(FiltersTest, EachFilterAcceptsOnlyItsPeers) {
  PeerMachine failed;
  // Has root's uid but no validated machine. It shows that the uid alone does not make a daemon:
  // peerIsDaemon must answer kFilterNotDaemon.
  Identity strangerRoot(0, 0, failed, "198.51.100.1", Transport::Tcp, policy);
  // The gateway machine is validated, so the refusals expected for this peer come from its cluster
  // and not from its machine.
  Identity remote = Identity::remoteCluster("c2", on("gw2"), "a", policy);
  Identity none;
  using F = std::function<int(const Identity&)>;
  // The std::function member lets plain filters and lambdas that supply the extra argument share
  // one table. The lambdas capturing this read the fixture's step when they run.
  struct Case {
    const char* what;
    F filter;
    Identity peer;
    int expected;
  } cases[] = {
      {"daemon: root on a machine", peerIsDaemon, daemonOn("n2"), kFilterAccept},
      {"daemon: a user", peerIsDaemon, userOn("n2"), kFilterNotDaemon},
      {"daemon: root from nowhere", peerIsDaemon, strangerRoot, kFilterNotDaemon},
      {"daemon: nobody", peerIsDaemon, none, kFilterNotAuthenticated},
      {"local daemon: here", peerIsLocalDaemon, daemonOn("here"), kFilterAccept},
      {"local daemon: elsewhere", peerIsLocalDaemon, daemonOn("n2"), kFilterWrongMachine},
      {"CM: the CM", [](const Identity& p) { return peerIsCM(p, "cm1"); }, daemonOn("cm1"), kFilterAccept},
      {"CM: a user on the CM", [](const Identity& p) { return peerIsCM(p, "cm1"); }, userOn("cm1"), kFilterNotDaemon},
      {"CM: another daemon", [](const Identity& p) { return peerIsCM(p, "cm1"); }, daemonOn("n2"), kFilterWrongMachine},
      {"schedd: listed",
       [](const Identity& p) {
         return peerIsSchedd(p, {"sd0", "sd1"});
       },
       daemonOn("sd1"), kFilterAccept},
      {"schedd: unlisted",
       [](const Identity& p) {
         return peerIsSchedd(p, {"sd0", "sd1"});
       },
       daemonOn("n2"), kFilterWrongMachine},
      {"step schedd: it", [this](const Identity& p) { return peerIsStepSchedd(p, step); }, daemonOn("sd1"),
       kFilterAccept},
      {"step schedd: another", [this](const Identity& p) { return peerIsStepSchedd(p, step); }, daemonOn("sd0"),
       kFilterWrongMachine},
      {"step machine: one", [this](const Identity& p) { return peerIsStepMachine(p, step); }, daemonOn("n2"),
       kFilterAccept},
      {"step machine: none", [this](const Identity& p) { return peerIsStepMachine(p, step); }, daemonOn("sd1"),
       kFilterWrongMachine},
      {"starter: local socket", [this](const Identity& p) { return peerIsStepStarter(p, step); },
       daemonOn("here", Transport::Unix), kFilterAccept},
      {"starter: over TCP", [this](const Identity& p) { return peerIsStepStarter(p, step); }, daemonOn("here"),
       kFilterWrongMachine},
      {"admin: root listed", peerIsAdministrator, daemonOn("n2"), kFilterAccept},
      {"admin: a user", peerIsAdministrator, userOn("n2"), kFilterNotAdministrator},
      {"owner or admin: the owner", [this](const Identity& p) { return peerIsOwnerOrAdmin(p, step); }, userOn("n9"),
       kFilterAccept},
      {"owner or admin: an admin", [this](const Identity& p) { return peerIsOwnerOrAdmin(p, step); }, daemonOn("n9"),
       kFilterAccept},
      {"owner or admin: remote", [this](const Identity& p) { return peerIsOwnerOrAdmin(p, step); }, remote,
       kFilterNotOwner},
      {"cluster machine: bound", peerIsClusterMachine, userOn("n2"), kFilterAccept},
      {"cluster machine: unbound", peerIsClusterMachine, strangerRoot, kFilterNotClusterMachine},
      {"cluster machine: remote", peerIsClusterMachine, remote, kFilterWrongCluster},
      {"remote schedd: its cluster", [](const Identity& p) { return peerIsRemoteSchedd(p, "c2"); }, remote,
       kFilterAccept},
      {"remote schedd: other cluster", [](const Identity& p) { return peerIsRemoteSchedd(p, "c3"); }, remote,
       kFilterWrongCluster},
      {"remote schedd: a local daemon", [](const Identity& p) { return peerIsRemoteSchedd(p, "c2"); }, daemonOn("n2"),
       kFilterWrongCluster},
  };
  // The message names the row, because each failure is reported from this same line.
  for (const Case& c : cases) EXPECT_EQ(c.filter(c.peer), c.expected) << c.what;
}

TEST_F(FiltersTest, OwnerIsJudgedByTheAuthenticatedNameOnly) {
  StepPeers other = step;
  other.owner = "someone-else";
  // The peer is on "n2", one of the step's machines, yet is refused: where a user connects from
  // gives no ownership.
  EXPECT_EQ(peerIsOwnerOrAdmin(userOn("n2"), other), kFilterNotOwner);
  StepPeers unowned = step;
  unowned.owner = "";
  EXPECT_EQ(peerIsOwnerOrAdmin(userOn("n2"), unowned), kFilterNotOwner);
}

TEST_F(FiltersTest, DceIsNeverInForceAndHxSecUsesTheAdministratorList) {
  // Root on a validated machine is both administrator and daemon, so it is a member of both HXSEC
  // groups, while the user is in neither.
  Identity admin = daemonOn("n2");
  Identity user = userOn("n2");
  // Not even an administrator daemon is in a DCE group: DCE is never in force.
  EXPECT_EQ(CredDCE::userInDceAdminGroup(admin), 0);
  EXPECT_EQ(CredHxSec::userInSecAdminGroup(admin), 1);
  EXPECT_EQ(CredHxSec::userInSecAdminGroup(user), 0);
  EXPECT_EQ(CredHxSec::userInSecServicesGroup(admin), 1);
  EXPECT_EQ(CredHxSec::userInSecServicesGroup(user), 0);
  // Starting from non-empty text shows that the call really overwrites its outputs.
  string name = "stale", uuid = "stale";
  EXPECT_NE(get_my_dce_identity(name, uuid), 0);
  EXPECT_EQ(name, "");
  // Lower and mixed case are used here because mechanism names are compared without regard to
  // case.
  EXPECT_TRUE(mechanismNeedsDce("dce"));
  EXPECT_FALSE(mechanismNeedsDce("HXSEC"));
  EXPECT_TRUE(mechanismIsHxSec("HxSec"));
  // A null mechanism must give false and not reach the string comparison.
  EXPECT_FALSE(mechanismIsHxSec(nullptr));
}

}  // namespace

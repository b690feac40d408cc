/*
 * Checks the names, the log text and the privilege decisions of Identity against hand-built
 * policies and machines. The names come from the real user database of the machine running the
 * tests, where uid 0 and gid 0 must both be called root. Helpers build a machine that passed
 * validation and a policy with known accounts, and a default PeerMachine plays the peer that
 * failed.
 */
#include "qvapi/security/Identity.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <memory>

namespace {

// A uid no account on this machine has.
uid_t unusedUid() {
  for (uid_t u = 3999999; u > 3000000; --u)
    if (getpwuid(u) == nullptr) return u;
  // 0 means that no free uid was found from 3999999 down to 3000001; it is also root's uid, so it
  // cannot stand for an unknown user.
  return 0;
}

PeerMachine bound(const char* name, int index = 0) {
  PeerMachine m;
  m.name = name;
  m.index = index;
  return m;
}

SecurityPolicyPtr policy() {
  auto p = std::make_shared<SecurityPolicy>();
  p->administrators = {"qvadmin", "Alice"};
  p->adminUid = 4242;
  p->localMachine = "here";
  return p;
}

TEST(Identity, NamesComeFromTheUserDatabase) {
  Identity root(0, 0, bound("here"), "127.0.0.1", Transport::Tcp, policy());
  EXPECT_EQ(root.userName(), "root");
  EXPECT_EQ(root.groupName(), "root");

  uid_t u = unusedUid();
  ASSERT_NE(u, 0u);
  Identity ghost(u, u, bound("here"), "127.0.0.1", Transport::Tcp, policy());
  string expected;
  expected.sprintf("#%u", static_cast<unsigned>(u));
  EXPECT_EQ(ghost.userName(), expected);
  EXPECT_EQ(ghost.groupName(), expected);
}

TEST(Identity, GetIdentityNamesUidUserAndBoundHost) {
  Identity root(0, 0, bound("node3"), "192.0.2.3", Transport::Tcp, policy());
  EXPECT_EQ(root.getIdentity(), "uid=0(root) host=node3");
  // The default index of -1 marks failed validation. getIdentity() does not look at it: it prints
  // the name when there is one, here the address text.
  PeerMachine failed;
  failed.name = "198.51.100.1";
  Identity stranger(0, 0, failed, "198.51.100.1", Transport::Tcp, policy());
  EXPECT_EQ(stranger.getIdentity(), "uid=0(root) host=198.51.100.1");
}

TEST(Identity, DaemonNeedsADaemonAccountOnAClusterMachine) {
  uid_t user = unusedUid();
  PeerMachine failed;
  struct Case {
    const char* what;
    Identity id;
    bool daemon;
  } cases[] = {
      {"root on a cluster machine", Identity(0, 0, bound("n"), "a", Transport::Tcp, policy()), true},
      {"admin account on a cluster machine", Identity(4242, 0, bound("n"), "a", Transport::Tcp, policy()), true},
      {"root from an unknown address", Identity(0, 0, failed, "a", Transport::Tcp, policy()), false},
      {"a user on a cluster machine", Identity(user, 0, bound("n"), "a", Transport::Tcp, policy()), false},
      {"root with no policy", Identity(0, 0, bound("n"), "a", Transport::Tcp, nullptr), false},
      {"a remote cluster", Identity::remoteCluster("c2", bound("gw"), "a", policy()), false},
      {"nobody authenticated", Identity(), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.id.isDaemon(), c.daemon) << c.what;
}

TEST(Identity, AdministratorIsAnExactNameInTheList) {
  auto p = std::make_shared<SecurityPolicy>();
  p->administrators = {"root2", "ROOT", "roo"};
  Identity root(0, 0, bound("n"), "a", Transport::Tcp, p);
  EXPECT_FALSE(root.isQorvaneAdministrator());  // case and prefixes do not count
  // The identity shares p, so a name added after construction counts at the next check.
  p->administrators.push_back("root");
  EXPECT_TRUE(root.isQorvaneAdministrator());

  auto empty = std::make_shared<SecurityPolicy>();
  EXPECT_FALSE(Identity(0, 0, bound("n"), "a", Transport::Tcp, empty).isQorvaneAdministrator());
  // The cluster is called root and the list now holds root, yet a cluster name is never compared
  // with user names.
  EXPECT_FALSE(Identity::remoteCluster("root", bound("gw"), "a", p).isQorvaneAdministrator());
}

}  // namespace

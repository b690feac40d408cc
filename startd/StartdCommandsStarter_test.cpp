// Who may send the starters' own transactions: a peer authenticated as root or as the
// administrative account, over the startd's Unix socket or over TCP from this machine (the
// starter's fallback); every other peer is refused and logged.
#include <gtest/gtest.h>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "startd/StartdCommands.h"

namespace {

using element_test::LogCapture;

TEST(StarterPeerCheck, OnlyRootOrTheAdministrativeAccountOfThisMachine) {
  const uid_t admin = 4711;
  struct Case {
    const char* what;
    uid_t uid;
    Transport transport;
    const char* peerHost;  // null: the peer's address named no machine
    bool allowed;
  } cases[] = {
      {"root on the Unix socket", 0, Transport::Unix, "ex1", true},
      {"the administrative account on the Unix socket", admin, Transport::Unix, "ex1", true},
      {"an ordinary user on the Unix socket", 65534, Transport::Unix, "ex1", false},
      {"root over TCP from this machine", 0, Transport::Tcp, "ex1", true},
      {"root over TCP from this machine, named in another case", 0, Transport::Tcp, "EX1", true},
      {"the administrative account over TCP from this machine", admin, Transport::Tcp, "ex1", true},
      {"an ordinary user over TCP from this machine", 65534, Transport::Tcp, "ex1", false},
      {"root over TCP from another machine", 0, Transport::Tcp, "ex2", false},
      {"root over TCP from an address that names no machine", 0, Transport::Tcp, nullptr, false},
      {"an unauthenticated peer on the Unix socket", Identity::kNoUid, Transport::Unix, "ex1", false},
  };
  const uid_t saved = TovlanUid;
  TovlanUid = admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int number : {63, 88, 92, 116, 117, 129}) {
      LogCapture log;
      PeerMachine m;
      if (c.peerHost != nullptr) {
        m.name = c.peerHost;
        m.index = 0;
      }
      Identity id(c.uid, 0, m, "", c.transport, nullptr);
      EXPECT_EQ(starterPeerCheck(&id, number, "ex1"), c.allowed ? 0 : 1) << number;
      EXPECT_EQ(log.count("Transaction " + std::to_string(number) + " refused"), c.allowed ? 0 : 1) << number;
    }
  }
  // Without a local machine name nothing comes over TCP.
  PeerMachine self;
  self.name = "ex1";
  self.index = 0;
  Identity rootTcp(0, 0, self, "", Transport::Tcp, nullptr);
  EXPECT_EQ(starterPeerCheck(&rootTcp, 63, nullptr), 1);
  EXPECT_EQ(starterPeerCheck(&rootTcp, 63, ""), 1);
  // Without an administrative account only root is taken.
  TovlanUid = static_cast<uid_t>(-1);
  PeerMachine m;
  Identity former(admin, 0, m, "", Transport::Unix, nullptr);
  EXPECT_EQ(starterPeerCheck(&former, 63, "ex1"), 1);
  TovlanUid = saved;
  LogCapture log;
  EXPECT_EQ(starterPeerCheck(nullptr, 117, "ex1"), 1);
  EXPECT_EQ(log.count("Transaction 117 refused: it is taken only from a starter of this machine, not from an "
                      "unauthenticated peer."),
            1);
}

}  // namespace

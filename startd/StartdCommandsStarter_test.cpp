// Who may send the starters' own transactions: a peer authenticated as root or as the
// administrative account, over the startd's Unix socket; every other peer is refused and
// logged.
#include <gtest/gtest.h>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "startd/StartdCommands.h"

namespace {

using element_test::LogCapture;

TEST(StarterPeerCheck, OnlyRootOrTheAdministrativeAccountOnTheUnixSocket) {
  const uid_t admin = 4711;
  struct Case {
    const char* what;
    uid_t uid;
    Transport transport;
    bool allowed;
  } cases[] = {
      {"root on the Unix socket", 0, Transport::Unix, true},
      {"the administrative account on the Unix socket", admin, Transport::Unix, true},
      {"an ordinary user on the Unix socket", 65534, Transport::Unix, false},
      {"root over TCP", 0, Transport::Tcp, false},
      {"the administrative account over TCP", admin, Transport::Tcp, false},
      {"an unauthenticated peer on the Unix socket", Identity::kNoUid, Transport::Unix, false},
  };
  const uid_t saved = TovlanUid;
  TovlanUid = admin;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int number : {63, 88, 92, 116, 117, 129}) {
      LogCapture log;
      PeerMachine m;
      m.index = PeerMachine::kFailedValidation;
      Identity id(c.uid, 0, m, "", c.transport, nullptr);
      EXPECT_EQ(starterPeerCheck(&id, number), c.allowed ? 0 : 1) << number;
      EXPECT_EQ(log.count("Transaction " + std::to_string(number) + " refused"), c.allowed ? 0 : 1) << number;
    }
  }
  // Without an administrative account only root is taken.
  TovlanUid = static_cast<uid_t>(-1);
  PeerMachine m;
  Identity former(admin, 0, m, "", Transport::Unix, nullptr);
  EXPECT_EQ(starterPeerCheck(&former, 63), 1);
  TovlanUid = saved;
  LogCapture log;
  EXPECT_EQ(starterPeerCheck(nullptr, 117), 1);
  EXPECT_EQ(log.count("Transaction 117 refused: it is taken only from a starter on the local socket, not from an "
                      "unauthenticated peer."),
            1);
}

}  // namespace

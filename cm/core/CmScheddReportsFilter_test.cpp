// Who may send the negotiator a schedd's step reports: only a daemon account. A user logged in
// on a schedd machine who makes a JobCompleted or JobRemoved of its own is refused before the
// report is read, whatever step it names.
#include "cm/core/CmScheddReports.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

constexpr uid_t kAdminAccount = 4240;

TEST(ScheddReportSenders, OnlyADaemonAccountReports) {
  struct Case {
    const char* what;
    uid_t uid;
    bool validated;  // the address is one of the cluster's machines
    int number;
    int filter;  // 0 taken, 1 refused
  } cases[] = {
      {"root on the schedd machine: JobCompleted", 0, true, 10, 0},
      {"the administrative account: JobRemoved", kAdminAccount, true, 8, 0},
      {"another user on the schedd machine: JobCompleted", 4242, true, 10, 1},
      {"another user on the schedd machine: JobRemoved", 4242, true, 8, 1},
      {"another user on the schedd machine: JobNew", 4242, true, 7, 1},
      {"root at an address of no cluster machine", 0, false, 10, 1},
      {"an unauthenticated peer", Identity::kNoUid, true, 10, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tx_test::LogCapture log;
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    NetRecordStream server(new FileDesc(fds[0]), true, QvStream::DECODE);
    close(fds[1]);
    auto policy = std::make_shared<SecurityPolicy>();
    policy->adminUid = kAdminAccount;
    PeerMachine m;
    m.name = "sub1";
    m.index = c.validated ? 0 : PeerMachine::kFailedValidation;
    if (c.uid == Identity::kNoUid)
      server.setIdentity(std::make_shared<Identity>());
    else
      server.setIdentity(std::make_shared<Identity>(c.uid, c.uid, m, "192.0.2.7", Transport::Tcp, policy));
    server.setControlWord(routeWord(kOriginCommand, kOriginSchedd, static_cast<tx::TransactionNumber>(c.number)));
    InboundScheddTransAction* tx;
    if (c.number == 10)
      tx = new JobCompletedCommand(server, nullptr);
    else if (c.number == 8)
      tx = new JobRemovedCommand(server, nullptr);
    else
      tx = new JobNewCommand(server, nullptr);
    tx->get_ref("test");
    EXPECT_EQ(tx->commandFilter(), c.filter);
    tx->rel_ref("test");
    EXPECT_EQ(log.count("Report " + std::to_string(c.number) + " refused: "), c.filter);
  }
}

}  // namespace

/*
 * Checks the retry decisions of the outbound transactions, the relay order of a protocol reset,
 * and who may send a master the fail-over messages. The retry tests call reInit() directly and
 * send nothing. The sender test runs the inbound classes through CommandDriver on in-memory
 * streams and judges them by the captured log, since no Master exists to act on a message. The
 * hooks in the transaction classes and the Machine registry are shared by the process, so what a
 * test leaves in them reaches the tests after it.
 */
#include "master/CmrCommands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "master/DaemonProcess.h"
#include "master/Master.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

// The retry rules of the masters' outbound central-manager transactions.
TEST(CmrRetries, NotifyIsRetriedOnceAndNeverDuringShutdown) {
  // The hook is a plain function pointer, which accepts a lambda without captures; a static can be
  // used in it without one.
  static bool down = false;
  CMnotifyStreamCommandOut::shuttingDown = [] { return down; };
  for (bool shutdown : {false, true}) {
    SCOPED_TRACE(shutdown);
    down = shutdown;
    auto* tx = new CMnotifyStreamCommandOut("alt");
    tx->get_ref("test");
    EXPECT_EQ(tx->retryBudget(), 1);
    EXPECT_EQ(tx->reInit(1), shutdown ? 0 : 1);
    EXPECT_EQ(tx->reInit(2), 0);
    // The budget is already spent and keeps falling below zero, which still gives 0. In the
    // shutdown pass the budget stays 1 and the flag alone decides.
    EXPECT_EQ(tx->reInit(3), 0);
    tx->rel_ref("test");
  }
  // The lambda stays installed after this test, so the flag has to end as false.
  down = false;
}

TEST(CmrRetries, AFailedDatagramHeartbeatGoesOnceMoreByStreamAStreamOneIsDropped) {
  static std::vector<Machine*> resent;
  // The static vector outlives the test body, so a repeated run in one process would start with
  // old entries.
  resent.clear();
  auto* old = CMheartbeatCommandOut::resend;
  CMheartbeatCommandOut::resend = [](Machine* m) { resent.push_back(m); };
  Machine* m = Machine::get_machine("alt");
  ASSERT_NE(m, nullptr);
  auto* dgram = new CMheartbeatCommandOut(SOCKET_DATAGRAM, m);
  dgram->get_ref("test");
  EXPECT_EQ(dgram->reInit(1), 0) << "the datagram heartbeat itself is not sent again";
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0], m);
  dgram->rel_ref("test");
  auto* stream = new CMheartbeatCommandOut(SOCKET_STREAM, m);
  stream->get_ref("test");
  EXPECT_EQ(stream->reInit(1), 0);
  EXPECT_EQ(resent.size(), 1u) << "a failed stream heartbeat is dropped";
  stream->rel_ref("test");
  m->rel_ref("test");
  CMheartbeatCommandOut::resend = old;
}

TEST(CmrRetries, ARequestIsNeverRetriedARetiringKeepsTheDefault) {
  auto* req = new CMrequestCommandOut();
  req->get_ref("test");
  EXPECT_EQ(req->reInit(1), 0);
  req->rel_ref("test");
  auto* ret = new CMretiringCommandOut();
  ret->get_ref("test");
  // CMretiringCommandOut has no reInit() of its own, so this is the base class's answer.
  EXPECT_EQ(ret->reInit(1), 1);
  ret->rel_ref("test");
}

TEST(ProtocolResetRelay, TheNegotiatorThenTheStartdThenTheScheddEachWhenItRuns) {
  // The rows also show the numbering: a lone entry at index 1 gives the schedd, so slot order
  // would put it before the startd. Indexes 3 and 4 never appear in the result.
  struct Case {
    bool occupied[5];
    std::vector<int> order;
  } cases[] = {
      {{true, true, true, false, false}, {CM_DAEMON, STARTD_DAEMON, SCHEDD_DAEMON}},
      {{false, true, true, true, true}, {STARTD_DAEMON, SCHEDD_DAEMON}},
      {{true, false, false, true, false}, {CM_DAEMON}},
      {{false, true, false, false, false}, {SCHEDD_DAEMON}},
      {{false, false, false, true, true}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(protocolResetRelayOrder(c.occupied), c.order);
}

// Who may send a master the central-manager fail-over messages: a daemon account of a cluster
// machine (CMtimeout: of this machine). Any other sender is refused before the message is read,
// and the refusal is logged with who sent it; the daemons' messages are still taken.
TEST(CmrSenders, AForgedMessageIsRefusedAndLoggedWithItsSenderADaemonsIsTaken) {
  ASSERT_EQ(Master::theMaster, nullptr) << "the messages reach no master here";
  constexpr uid_t kAdminAccount = 4240;
  constexpr uid_t kUser = 4242;
  struct Message {
    int number;
    const char* name;
    CommandRun run;
    bool carriesName;     // the central manager's name follows
    const char* taken;    // what the body logs once it runs
    const char* refusal;  // the refusal's reason
  } messages[] = {
      {tx::CMtimeout, "CMtimeout", &CommandDriver<CMtimeoutCommand>::run, true,
       "CM_TIMEOUT: Received timeout on central manager \"cm.example\"", "is not a daemon of this machine"},
      {tx::CMnotify, "CMnotify", &CommandDriver<CMnotifyCommandIn>::run, true,
       "CM_NOTIFY: Received new central manager: cm.example", "is not a daemon of this cluster"},
      {tx::CMheartbeat, "CMheartbeat", &CommandDriver<CMheartbeatCommandIn>::run, false,
       "Received CMheartbeat from machine = ", "is not a daemon of this cluster"},
      {tx::CMrequest, "CMrequest", &CommandDriver<CMrequestCommandIn>::run, false,
       "Received CM_request from machine = ", "is not a daemon of this cluster"},
      {tx::CMretiring, "CMretiring", &CommandDriver<CMretiringCommandIn>::run, false,
       "Received CMretiring from machine = ", "is not a daemon of this cluster"},
  };
  // The two flags differ for root on another cluster machine: CMtimeout must come from this
  // machine, the others from a cluster machine. logged is therefore needed there too, and
  // userNameOf() supplies the account name because it depends on the system the test runs on.
  struct Sender {
    const char* what;
    uid_t uid;  // Identity::kNoUid: never authenticated
    const char* host;
    bool clusterMachine;
    bool daemonHere;     // taken by CMtimeout
    bool daemonThere;    // taken by the others
    std::string logged;  // how the refusal names the sender
  } senders[] = {
      {"root on this machine", 0, "here", true, true, true, ""},
      {"the administrative account on this machine", kAdminAccount, "here", true, true, true, ""},
      {"root on another cluster machine", 0, "there", true, false, true,
       "uid=0(" + std::string(userNameOf(0).c_str()) + ") host=there"},
      {"a user on this machine", kUser, "here", true, false, false,
       "uid=4242(" + std::string(userNameOf(kUser).c_str()) + ") host=here"},
      {"root at an address of no cluster machine", 0, "stranger", false, false, false,
       "uid=0(" + std::string(userNameOf(0).c_str()) + ") host=stranger"},
      {"an unauthenticated peer", Identity::kNoUid, "here", true, false, false, "an unauthenticated peer on here"},
  };
  // Makes 4240 a daemon account beside root and names here as the local machine, which is what
  // sets CMtimeout apart from the others.
  auto policy = std::make_shared<SecurityPolicy>();
  policy->adminUid = kAdminAccount;
  policy->localMachine = "here";
  for (const Message& msg : messages) {
    for (const Sender& from : senders) {
      SCOPED_TRACE(std::string(msg.name) + " from " + from.what);
      const bool taken = msg.number == tx::CMtimeout ? from.daemonHere : from.daemonThere;
      // A new capture for each pair keeps counts from adding up over the 30 runs.
      tx_test::LogCapture log;
      MemoryStream out;
      if (msg.carriesName) {
        string cm = "cm.example";
        ASSERT_TRUE(out.route(cm));
      }
      MemoryStream in(out.bytes(), out.size());
      PeerMachine pm;
      pm.name = from.host;
      // The index decides membership: root has the same uid at stranger, but the failed validation
      // gets it refused.
      pm.index = from.clusterMachine ? 0 : PeerMachine::kFailedValidation;
      if (from.uid == Identity::kNoUid)
        in.setIdentity(std::make_shared<Identity>());
      else
        in.setIdentity(std::make_shared<Identity>(from.uid, from.uid, pm, "192.0.2.7", Transport::Tcp, policy));
      in.setControlWord(static_cast<unsigned>(msg.number));
      Machine* m = Machine::get_machine(from.host);
      msg.run(in, m, nullptr);
      m->rel_ref("test");
      EXPECT_EQ(log.count(msg.taken), taken ? 1 : 0) << "the body runs for a daemon only";
      if (taken) {
        EXPECT_EQ(log.count(" refused: "), 0);
      } else {
        // The whole line is compared, down to the newline, so the sender's form and the reason are
        // both fixed.
        const std::string line = std::string(msg.name) + " refused: " + from.logged + " " + msg.refusal + "\n";
        EXPECT_EQ(log.count(line), 1) << line;
      }
    }
  }
  Machine::TEST_clearRegistry();
}

}  // namespace

#include "master/CmrCommands.h"

#include <gtest/gtest.h>

#include <vector>

#include "master/DaemonProcess.h"
#include "qvapi/machine/Machine.h"

namespace {

// The retry rules of the masters' outbound central-manager transactions.
TEST(CmrRetries, NotifyIsRetriedOnceAndNeverDuringShutdown) {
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
    EXPECT_EQ(tx->reInit(3), 0);
    tx->rel_ref("test");
  }
  down = false;
}

TEST(CmrRetries, AFailedDatagramHeartbeatGoesOnceMoreByStreamAStreamOneIsDropped) {
  static std::vector<Machine*> resent;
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
  EXPECT_EQ(ret->reInit(1), 1);
  ret->rel_ref("test");
}

TEST(ProtocolResetRelay, TheNegotiatorThenTheStartdThenTheScheddEachWhenItRuns) {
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

}  // namespace

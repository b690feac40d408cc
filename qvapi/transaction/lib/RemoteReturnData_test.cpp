// Return data (136) to a waiting command over loopback, and the destinations it refuses.
#include <gtest/gtest.h>

#include "qvapi/model/RemoteCmdParms.h"
#include "qvapi/transaction/lib/testing/LibraryTestUtil.h"
#include "qvapi/transaction/lib/RemoteReturnData.h"

namespace {

using namespace lib_test;

Seen* g_seen = nullptr;

// The waiting command's side: one ReturnData, answered 1.
class TestReturnIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    auto* rd = new ReturnData;
    rd->get_ref("test");
    ReturnData* into = rd;
    stream_->decode();
    status_ = stream_->route(into) && stream_->skiprecord();
    if (status_) {
      g_seen->add(std::string(rd->messages.c_str()) + "|" + std::to_string(rd->cmd) + "|" + std::to_string(rd->flags),
                  rd->rc);
      status_ = send_ack(*stream_, 1) > 0;
    }
    rd->rel_ref("test");
  }
};

class RemoteReturnDataTest : public LoopbackFixture {
 protected:
  void SetUp() override {
    LoopbackFixture::SetUp();
    g_seen = &seen;
    server.table.set(136, "RemoteReturnCmd", &CommandDriver<TestReturnIn>::run);
  }
  void TearDown() override {
    LoopbackFixture::TearDown();
    g_seen = nullptr;
  }
  Seen seen;
};

TEST_F(RemoteReturnDataTest, ADirectAnswerReachesTheCommandsPort) {
  Machine* known = Machine::get_machine("127.0.0.1");
  RemoteCmdParms p;
  p.origHostName = "127.0.0.1";
  p.socketPort = server.port;
  EXPECT_EQ(sendCmdReturnData(p, RETURN_DIRECT, 1, 143, -2, "cannot move"), 0);
  ASSERT_TRUE(seen.await(1));
  EXPECT_EQ(seen.texts[0], "cannot move|143|1");
  EXPECT_EQ(seen.values[0], -2);
  known->rel_ref("test");
}

TEST_F(RemoteReturnDataTest, NothingGoesWhereNeitherTheMachinesNorTheConfigurationPoint) {
  struct Case {
    const char* what;
    int returnType;
    const char* host;
    int port;
  } cases[] = {
      {"unknown host", RETURN_DIRECT, "attacker.example", 9999},
      {"no port", RETURN_DIRECT, "127.0.0.1", -1},
      {"schedd not configured for the cluster", RETURN_VIA_SCHEDD, "127.0.0.1", 9999},
  };
  Machine* known = Machine::get_machine("127.0.0.1");
  for (const Case& c : cases) {
    RemoteCmdParms p;
    p.origHostName = c.host;
    p.socketPort = c.port;
    p.origClusterName = "west";
    p.localOutboundSchedd = c.host;
    EXPECT_EQ(sendCmdReturnData(p, c.returnType, 1, 135, -9, "x"), -1) << c.what;
  }
  EXPECT_EQ(Machine::find_machine("attacker.example"), nullptr);
  known->rel_ref("test");
}

}  // namespace

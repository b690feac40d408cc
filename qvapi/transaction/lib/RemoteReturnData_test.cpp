// Return data (136) to a waiting command over loopback, and the destinations it refuses.
#include <gtest/gtest.h>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Job.h"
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

// The whole answer as the waiting side sees it, for the submitter's answers.
class TestFullReturnIn : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    auto* rd = new ReturnData;
    rd->get_ref("test");
    ReturnData* into = rd;
    stream_->decode();
    status_ = stream_->route(into) && stream_->skiprecord();
    if (status_) {
      g_seen->add(std::string(rd->desthostname.c_str()) + "|" + std::to_string(rd->socketport) + "|" +
                      std::to_string(rd->dataType) + "|" + std::to_string(rd->cmd) + "|" + rd->jobId.c_str() + "|" +
                      std::to_string(rd->flags) + "|" + rd->messages.c_str(),
                  rd->rc);
      status_ = send_ack(*stream_, 1) > 0;
    }
    rd->rel_ref("test");
  }
};

class SubmitReturnDataTest : public LoopbackFixture {
 protected:
  void SetUp() override {
    LoopbackFixture::SetUp();
    g_seen = &seen;
    server.table.set(136, "RemoteReturnCmd", &CommandDriver<TestFullReturnIn>::run);
    // This cluster is east; west's schedd 127.0.0.1 takes answers on the test server's port.
    std::string admin = files.write("admin",
                                    "east: type = cluster\n    local = true\n"
                                    "west: type = cluster\n    inbound_hosts = 127.0.0.1\n"
                                    "    inbound_schedd_port = " +
                                        std::to_string(server.port) + "\n");
    std::string cfg = files.write("Qorva_config", "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    set->rel_ref("test");
    known = Machine::get_machine("127.0.0.1");
    job.setScheddHost("e1");
    job.setNumber(4);
    job.submitHost = "127.0.0.1";
    job.commandPort = server.port;
  }
  void TearDown() override {
    setInterClusterQueue(nullptr);
    known->rel_ref("test");
    ConfigSet::TEST_uninstall();
    LoopbackFixture::TearDown();
    g_seen = nullptr;
  }
  ClusterInfo* info() {
    auto* ci = new ClusterInfo();
    job.setClusterInfo(ci);
    return ci;
  }
  ConfigTestFiles files;
  Seen seen;
  Machine* known = nullptr;
  Job job;
};

// The submitter's answer carries its data type, the job and flags 1; it goes straight to the
// command's port, or through the schedd that sent the job here, and a moved job's answer
// waits on the move command's host.
TEST_F(SubmitReturnDataTest, TheSubmittersAnswerGoesWhereTheCommandWaits) {
  const std::string port = std::to_string(server.port);
  ClusterInfo* ci = info();
  ci->sendingCluster = "west";
  ci->sendingSchedd = "127.0.0.1";
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_DIRECT, RETURN_INFORMATION, -1, 0, "assigned\n"), 0);
  ASSERT_TRUE(seen.await(1));
  EXPECT_EQ(seen.texts[0], "127.0.0.1|" + port + "|0|-1|e1.4|1|assigned\n");
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_VIA_SCHEDD, RETURN_OUTCOME, 34, -4, "refused\n"), 0);
  ASSERT_TRUE(seen.await(2));
  EXPECT_EQ(seen.texts[1], "127.0.0.1|" + port + "|1|34|e1.4|1|refused\n");
  EXPECT_EQ(seen.values[1], -4);
  ci->moved = 1;
  ci->commandHost = "mover.example";
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_VIA_SCHEDD, RETURN_OUTCOME, 143, 0, "moved\n"), 0);
  ASSERT_TRUE(seen.await(3));
  EXPECT_EQ(seen.texts[2], "mover.example|" + port + "|1|143|e1.4|1|moved\n");
}

// A relayed answer needs the schedd that sent the job; none, or one the configuration does
// not name for its cluster, sends nothing.
TEST_F(SubmitReturnDataTest, ARelayedAnswerNeedsAConfiguredSendingSchedd) {
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_VIA_SCHEDD, RETURN_OUTCOME, 34, 0, "x"), -1);  // no cluster info
  ClusterInfo* ci = info();
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_VIA_SCHEDD, RETURN_OUTCOME, 34, 0, "x"), -1);
  ci->sendingCluster = "west";
  ci->sendingSchedd = "w9.example";
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_VIA_SCHEDD, RETURN_OUTCOME, 34, 0, "x"), -1);
  EXPECT_EQ(Machine::find_machine("w9.example"), nullptr);
  EXPECT_EQ(seen.size(), 0u);
}

// Answers for another cluster's schedd go by the queue between clusters once one is
// installed; answers to a waiting command of this cluster never do.
TEST_F(SubmitReturnDataTest, AnswersBetweenClustersTakeTheInstalledQueue) {
  std::vector<std::string> queued;
  setInterClusterQueue([&](Machine* m, int port, OutboundTransAction* tx) {
    queued.push_back(std::string(m->name().c_str()) + ":" + std::to_string(port));
    delete tx;
    return 0;
  });
  ClusterInfo* ci = info();
  ci->sendingCluster = "west";
  ci->sendingSchedd = "127.0.0.1";
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_VIA_SCHEDD, RETURN_OUTCOME, 34, 0, "relayed"), 0);
  EXPECT_EQ(queued, (std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port)}));
  EXPECT_EQ(sendSubmitReturnData(job, RETURN_DIRECT, RETURN_OUTCOME, 34, 0, "straight\n"), 0);
  ASSERT_TRUE(seen.await(1));
  EXPECT_EQ(queued.size(), 1u);
}

}  // namespace

// qv_gf_job_info against a scripted starter on the step's child socket: what it asks, what it
// makes of the answer, and that no answer is a failure.
#include "qvapi/platform/GfJobInfo.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

class EnvScope {
 public:
  EnvScope(const char* dir, const char* step) {
    set("QORVA_COMM_DIR", dir);
    set("QORVA_STEP_ID", step);
  }
  ~EnvScope() {
    unsetenv("QORVA_COMM_DIR");
    unsetenv("QORVA_STEP_ID");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
};

// What the scripted starter answers, and what it saw.
Mutex scriptMu;
bool answers = true;        // false: closes the connection as a starter without a step does
string partition = "GFP1";  // the answer's partition id
int ackSeen = -99;          // the caller's acknowledgement

// The starter's side of 151 as the starter runs it: answers at once, then reads the ack.
class GfInfoCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    bool answer;
    string id;
    {
      MutexLock g(scriptMu);
      answer = answers;
      id = partition;
    }
    if (!answer) {
      status_ = 0;
      return;
    }
    stream_->encode();
    string name = "node1.15.0";
    status_ = stream_->route(id);
    if (status_) status_ = stream_->route(name);
    if (status_) status_ = stream_->endofrecord(1);
    int ack = -1;
    if (status_) status_ = recv_ack(*stream_, ack);
    MutexLock g(scriptMu);
    ackSeen = ack;
  }
};

class GfJobInfoTest : public ::testing::Test {
 protected:
  GfJobInfoTest() : server(true), settings(&server.munge) {}
  void SetUp() override {
    server.table.set(GfJobInfoOutboundTransaction::kNumber, "GfJobInfoCmd", &CommandDriver<GfInfoCommand>::run);
    // The listener moves to the step's child socket name, and credentials are checked
    // against that name.
    dir = server.path.substr(0, server.path.rfind('/'));
    link = dir + "/.node1.15.0_child_sun";
    ASSERT_EQ(rename(server.path.c_str(), link.c_str()), 0);
    ListenerEndpoint e;
    e.localNames = {"here", "127.0.0.1", "localhost"};
    e.unixPath = link.c_str();
    e.transport = Transport::Unix;
    server.verifier = std::make_unique<AuthVerifier>("qvtestd", server.munge, server.binding, server.policy, e);
    server.ctx.verifier = server.verifier.get();
    server.start();
    MutexLock g(scriptMu);
    answers = true;
    partition = "GFP1";
    ackSeen = -99;
  }
  void TearDown() override {
    rename(link.c_str(), server.path.c_str());  // so the server removes its directory
    server.stop();
  }
  TestServer server;
  QueueSettingsScope settings;
  std::string dir, link;
};

TEST_F(GfJobInfoTest, TellsThePartitionAndJobNameAndAcknowledges) {
  EnvScope env(dir.c_str(), "node1.15.0");
  for (const char* id : {"GFP1", ""}) {
    SCOPED_TRACE(id);
    {
      MutexLock g(scriptMu);
      partition = id;
      ackSeen = -99;
    }
    GfJobInfo info;
    info.partition = "stale";
    ASSERT_EQ(qv_gf_job_info(&info), 0);
    EXPECT_STREQ(info.partition.c_str(), id);
    EXPECT_STREQ(info.jobName.c_str(), "node1.15.0");
    // The starter's side records the acknowledgement after the client has sent it.
    EXPECT_TRUE(tx_test::waitFor([] {
      MutexLock g(scriptMu);
      return ackSeen == 1;
    }));
  }
}

// No answer (a starter without a step), another step's socket, no environment or no place to
// put the answer: -1, and what the caller holds stays as it was.
TEST_F(GfJobInfoTest, NoAnswerIsAFailureThatLeavesTheCallersRecord) {
  struct Case {
    const char* what;
    const char* dir;
    const char* step;
    bool answers;
  } cases[] = {
      {"starter without a step", nullptr, "node1.15.0", false},
      {"another step's socket", nullptr, "node1.16.0", true},
      {"no environment", "", nullptr, true},
      {"relative directory", "comm", "node1.15.0", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      MutexLock g(scriptMu);
      answers = c.answers;
    }
    EnvScope env(c.dir == nullptr ? dir.c_str() : (*c.dir ? c.dir : nullptr), c.step);
    GfJobInfo info;
    info.partition = "kept";
    EXPECT_EQ(qv_gf_job_info(&info), -1);
    EXPECT_STREQ(info.partition.c_str(), "kept");
  }
  EnvScope env(dir.c_str(), "node1.15.0");
  {
    MutexLock g(scriptMu);
    answers = true;
  }
  EXPECT_EQ(qv_gf_job_info(nullptr), -1);
}

}  // namespace

// qv_task_inst_pid_update: which environments name a starter, and the order a starter
// receives on its child socket.
#include "qvapi/platform/TaskInstPidUpdate.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

using namespace tx_test;

// Sets both variables for one scope, a null value meaning unset. The destructor unsets them
// instead of restoring earlier values, so scopes must follow one another and not nest.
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

// Walks the refusals one row at a time: unset or empty values, a relative directory, a slash or
// two dots in the step id. The last row, node1..15, has no slash and is still refused, because the
// two dots alone are enough.
TEST(TaskInstPidPath, OnlyAnAbsoluteDirectoryAndAPlainStepIdNameAStarter) {
  struct Case {
    const char* dir;
    const char* step;
    const char* path;
  } cases[] = {
      {"/var/qv/comm", "node1.example.15.0", "/var/qv/comm/.node1.example.15.0_child_sun"},
      {nullptr, "node1.15.0", ""},
      {"/var/qv/comm", nullptr, ""},
      {"/var/qv/comm", "", ""},
      {"comm", "node1.15.0", ""},
      {"/var/qv/comm", "../../etc/x", ""},
      {"/var/qv/comm", "a/b", ""},
      {"/var/qv/comm", "node1..15", ""},
  };
  for (const Case& c : cases) {
    EnvScope env(c.dir, c.step);
    EXPECT_STREQ(qv_task_inst_pid_path().c_str(), c.path) << (c.step ? c.step : "(unset)");
  }
  // With both variables unset even a valid list fails; the other two calls also break the argument
  // rules.
  EnvScope none(nullptr, nullptr);
  int pid = 5;
  EXPECT_EQ(qv_task_inst_pid_update(&pid, 1), -1);
  EXPECT_EQ(qv_task_inst_pid_update(nullptr, 2), -1);
  EXPECT_EQ(qv_task_inst_pid_update(&pid, -1), -1);
}

// The starter's side of 122: records the pids, answers 1 (or what the test says).
std::vector<int> received;
Mutex receivedMu;
int answer = 1;

class PidsCommand : public InboundTransAction {
 public:
  using InboundTransAction::InboundTransAction;
  void do_command() override {
    stream_->decode();
    int n = 0;
    status_ = stream_->route(n);
    std::vector<int> pids;
    for (int i = 0; status_ && i < n; i++) {
      int p = 0;
      status_ = stream_->route(p);
      pids.push_back(p);
    }
    // The end of the record is consumed before the answer goes out; a broken list returns without
    // an ack and leaves received untouched.
    if (status_) status_ = stream_->skiprecord();
    if (!status_) return;
    {
      MutexLock g(receivedMu);
      // Replaces the whole list, so an order of zero pids leaves received empty.
      received = pids;
    }
    status_ = send_ack(*stream_, answer);
  }
};

class PidUpdate : public ::testing::Test {
 protected:
  PidUpdate() : server(true), settings(&server.munge) {}
  void SetUp() override {
    server.table.set(TaskInstancePidsUpdateOutboundTransaction::kNumber, "TaskInstancePidsUpdate",
                     &CommandDriver<PidsCommand>::run);
    // The listener moves to the step's child socket name, and credentials are checked
    // against that name.
    dir = server.path.substr(0, server.path.rfind('/'));
    link = dir + "/.node1.15.0_child_sun";
    // A bound Unix socket stays reachable under its new name after a rename, so no second bind is
    // needed. The rename and the verifier for the new name both come before start().
    ASSERT_EQ(rename(server.path.c_str(), link.c_str()), 0);
    ListenerEndpoint e;
    e.localNames = {"here", "127.0.0.1", "localhost"};
    e.unixPath = link.c_str();
    e.transport = Transport::Unix;
    server.verifier = std::make_unique<AuthVerifier>("qvtestd", server.munge, server.binding, server.policy, e);
    server.ctx.verifier = server.verifier.get();
    server.start();
    answer = 1;
    received.clear();
  }
  void TearDown() override {
    rename(link.c_str(), server.path.c_str());  // so the server removes its directory
    server.stop();
  }
  TestServer server;
  QueueSettingsScope settings;
  std::string dir, link;
};

TEST_F(PidUpdate, SendsThePidsInTaskOrderToTheStepsStarter) {
  EnvScope env(dir.c_str(), "node1.15.0");
  int pids[] = {4242, 17, 99};
  ASSERT_EQ(qv_task_inst_pid_update(pids, 3), 0);
  {
    MutexLock g(receivedMu);
    EXPECT_EQ(received, (std::vector<int>{4242, 17, 99}));
  }
  EXPECT_EQ(qv_task_inst_pid_update(pids, 0), 0);
  MutexLock g(receivedMu);
  EXPECT_TRUE(received.empty());
}

TEST_F(PidUpdate, ARefusalOrAnotherStepsSocketIsAFailure) {
  int pid = 1;
  // An ack of 0 arrives intact but is not 1, so each attempt fails and the call returns -1.
  answer = 0;
  {
    EnvScope env(dir.c_str(), "node1.15.0");
    EXPECT_EQ(qv_task_inst_pid_update(&pid, 1), -1);
  }
  // The fixture creates no socket under this step's name, so the order cannot be delivered.
  EnvScope other(dir.c_str(), "node1.16.0");
  EXPECT_EQ(qv_task_inst_pid_update(&pid, 1), -1);
}

}  // namespace

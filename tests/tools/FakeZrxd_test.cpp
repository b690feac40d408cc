// fake_zrxd against a scripted starter on the step's child socket: the process ids arrive in
// task order as one TaskInstancePidsUpdate, the answer decides the exit status, and a task
// started with -x is reported with its own process id.
#include "tests/tools/FakeZrxd.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "qvapi/stream/NetRecordStream.h"
#include "tests/tools/ToolTestUtil.h"

namespace {

using namespace tools_test;

// The starter's side: serves connections until stopped; each 122 is answered with answer.
class ScriptedStarter {
 public:
  ScriptedStarter(const std::string& path, int answer) : listener_(path), answer_(answer) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedStarter() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool ok() const { return listener_.ok(); }

  // Read after stop().
  std::vector<Bytes8> connections;       // bytes read on each connection after its auth record
  std::vector<std::vector<int>> orders;  // the pids of each 122 received
  std::vector<int> words;                // every control word, the closing 0 included

 private:
  void run() {
    while (!stop_) {
      std::string why;
      int fd = listener_.acceptOne(50, why);
      if (fd < 0) continue;
      RecordingFd conn(fd);
      NetRecordStream s(&conn, false, QvStream::DECODE);
      for (;;) {
        int word = -1;
        s.decode();
        if (!s.skiprecord() || !s.route(word)) break;
        words.push_back(word);
        if ((word & 0x00FFFFFF) != 122 || !s.skiprecord()) break;
        int n = 0;
        if (!s.route(n) || n < 0 || n > 1000) break;
        std::vector<int> pids(static_cast<size_t>(n));
        bool read = true;
        for (int& p : pids) read = read && s.route(p);
        if (!read || !s.skiprecord()) break;
        orders.push_back(pids);
        s.encode();
        int a = answer_;
        if (!s.route(a) || !s.endofrecord(1)) break;
      }
      connections.push_back(conn.bytes());
    }
  }

  AuthListener listener_;
  int answer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ZrxdTest : public ::testing::Test {
 protected:
  std::vector<std::string> env(const char* step = "node1.15.0") {
    return {"QORVA_COMM_DIR=" + dir.path, std::string("QORVA_STEP_ID=") + step};
  }
  std::string socketPath() { return dir.path + "/.node1.15.0_child_sun"; }
  TempDir dir;
};

TEST_F(ZrxdTest, ThePidsReachTheStepsStarterInTaskOrder) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> pids;
  } cases[] = {
      {{"-H", "here", "4242", "17", "99"}, {4242, 17, 99}},
      {{"-H", "here", "31"}, {31}},
  };
  for (const Case& c : cases) {
    ScriptedStarter starter(socketPath(), 1);
    ASSERT_TRUE(starter.ok());
    ProgramRun r = runProgram(QV_FAKE_ZRXD, c.args, env());
    starter.stop();
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(starter.orders.size(), 1u) << r.err;
    EXPECT_EQ(starter.orders[0], c.pids);
    ASSERT_EQ(starter.connections.size(), 1u);
    ASSERT_GE(starter.words.size(), 1u);
    // The tool's route code in the high nibble, the transaction number in the low bits.
    EXPECT_EQ(static_cast<unsigned>(starter.words[0]) >> 28, 8u);
    EXPECT_EQ(starter.words[0] & 0x00FFFFFF, 122);
    Bytes8 word, body, end;
    putInt(word, starter.words[0]);
    putInt(body, static_cast<int>(c.pids.size()));
    for (int p : c.pids) putInt(body, p);
    putInt(end, 0);
    // The closing control word may be cut off by the tool's exit once its order is answered.
    Bytes8 order = record(word) + record(body);
    EXPECT_TRUE(starter.connections[0] == order || starter.connections[0] == order + record(end));
  }
}

TEST_F(ZrxdTest, AStartedTaskIsReportedWithItsOwnPidAndGivesTheExitStatus) {
  struct Case {
    std::string command;
    int status;
  } cases[] = {
      {"echo $$ > " + dir.path + "/pid", 0},
      {"echo $$ > " + dir.path + "/pid; exit 7", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    ScriptedStarter starter(socketPath(), 1);
    ProgramRun r = runProgram(QV_FAKE_ZRXD, {"-H", "here", "-x", c.command, "500"}, env());
    starter.stop();
    EXPECT_EQ(r.status, c.status) << r.err;
    ASSERT_EQ(starter.orders.size(), 1u) << r.err;
    std::ifstream f(dir.path + "/pid");
    int taskPid = 0;
    f >> taskPid;
    EXPECT_GT(taskPid, 0);
    EXPECT_EQ(starter.orders[0], (std::vector<int>{500, taskPid}));
  }
}

TEST_F(ZrxdTest, ARefusalOrNoStarterIsNotDelivered) {
  {
    ScriptedStarter refusing(socketPath(), 0);
    ProgramRun r = runProgram(QV_FAKE_ZRXD, {"-H", "here", "-r", "20", "12"}, env());
    refusing.stop();
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("did not acknowledge"), std::string::npos) << r.err;
    // Each attempt was answered and refused; none counts as delivered.
    EXPECT_FALSE(refusing.orders.empty());
    for (const auto& o : refusing.orders) EXPECT_EQ(o, std::vector<int>{12});
  }
  ScriptedStarter other(socketPath(), 1);
  ProgramRun wrongStep = runProgram(QV_FAKE_ZRXD, {"-H", "here", "-r", "20", "12"}, env("node1.16.0"));
  ProgramRun noEnv = runProgram(QV_FAKE_ZRXD, {"-H", "here", "-r", "20", "12"}, {"QORVA_COMM_DIR", "QORVA_STEP_ID"});
  ProgramRun badHost = runProgram(QV_FAKE_ZRXD, {"-H", "elsewhere", "-r", "20", "12"}, env());
  other.stop();
  EXPECT_EQ(wrongStep.status, 2);
  EXPECT_EQ(noEnv.status, 2);
  EXPECT_EQ(badHost.status, 2);
  EXPECT_TRUE(other.orders.empty());
}

TEST(ZrxdOptions, OnlyPositivePidsOrACommandAreAccepted) {
  struct Case {
    std::vector<std::string> args;
    const char* why;  // "" = accepted
  } cases[] = {
      {{"1", "2"}, ""},
      {{"-x", "sleep 1"}, ""},
      {{"-H", "h", "-x", "true", "7"}, ""},
      {{}, "no process id"},
      {{"0"}, "not a process id"},
      {{"-5"}, "bad option"},
      {{"12abc"}, "not a process id"},
      {{"99999999999"}, "not a process id"},
      {{"-x"}, "bad option"},
      {{"-r", "0", "1"}, "positive"},
  };
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("fake_zrxd")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    FakeZrxdOptions o;
    string why;
    int rc = FakeZrxd::parseArgs(static_cast<int>(argv.size()), argv.data(), o, why);
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    if (c.why[0] == '\0') {
      EXPECT_EQ(rc, 0) << why.c_str();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(strstr(why.c_str(), c.why), nullptr) << why.c_str();
    }
  }
  ProgramRun r = runProgram(QV_FAKE_ZRXD, {"0"});
  EXPECT_EQ(r.status, 1);
}

}  // namespace

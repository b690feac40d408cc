/*
 * Runs AcctMrgCommand against a scripted schedd and checks the result code, the global file and
 * the acknowledgement. The fixture installs a configuration whose GLOBAL_HISTORY is the test
 * directory and a clock set to 1700000000, which makes the file names predictable. target() then
 * points the settings at the scripted daemon's port. The daemon's handler records what it received
 * in a Schedd, and the tests call waitConnections before they read it.
 */
#include "qvapi/api/AcctMrgCommand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/base/Clock.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/base/Mutex.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A scripted schedd: reads the request's reservation flag, then answers `answer` alone, or
// (answer 0) the size and the file at `history`, and keeps the collector's acknowledgement.
struct Schedd {
  // Guards flag and ack, which the handler writes and the test reads.
  Mutex mu;
  int flag = -1;
  // The command acknowledges with 0 or 1, so -99 shows that no acknowledgement came.
  int ack = -99;
  int answer = 0;
  std::string history;
  ScriptedDaemon::Handler handler() {
    return [this](int, NetRecordStream& s) {
      s.decode();
      int f = 0;
      if (!s.route(f)) return false;
      s.skiprecord();
      {
        MutexLock g(mu);
        flag = f;
      }
      s.encode();
      // A non-zero answer takes the place of the size, and the handler stops after it because no
      // file follows.
      int size = answer != 0 ? answer : static_cast<int>(readFile(history).size());
      if (!s.route(size) || !s.endofrecord(1)) return false;
      if (answer != 0) return false;
      if (NetFile::send(s, history.c_str()) < 0) return false;
      s.decode();
      int a = 0;
      if (!s.route(a)) return false;
      s.skiprecord();
      // Locked only once the acknowledgement has arrived, so the mutex is not held while waiting
      // on the stream.
      MutexLock g(mu);
      ack = a;
      return false;
    };
  }
};

class AcctMrgCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cfg = files_.write("Qorva_config", "GLOBAL_HISTORY = " + files_.dir() + "\n");
    set_ = new ConfigSet();
    // The fixture's own reference is taken before the set is installed and given back in TearDown
    // after it is uninstalled.
    set_->get_ref("test");
    ASSERT_EQ(0, set_->load(cfg.c_str()));
    ConfigSet::install(set_);
    Clock::install(&clock_);
  }
  void TearDown() override {
    // clock_ is a member and dies with the fixture, so it must not stay installed beyond this
    // point.
    Clock::install(nullptr);
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
    for (const std::string& f : made_) unlink(f.c_str());
  }
  // The override also keeps the command's constructor from creating the process object, which is
  // why even a test that contacts no schedd calls target(1) first.
  void target(int port) {
    ApiSettings s;
    s.authenticator = &munge_;
    s.localHost = "127.0.0.1";
    s.scheddPort = port;
    s.connectTimeoutMs = 5000;
    ApiSettings::TEST_override(&s);
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  ManualClock clock_{1700000000};
  MungeAuthenticator munge_;
  std::vector<std::string> made_;
};

TEST_F(AcctMrgCommandTest, FileNameCarriesTheMinuteAndTheKind) {
  time_t t = 1700000000;
  struct tm tm {};
  // The expected stamp uses local time, as buildFileName does, so the test holds in whatever time
  // zone it runs.
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
  target(1);
  AcctMrgCommand jobs("qvacctmrg", 0);
  EXPECT_EQ(files_.dir() + "/globalhist." + stamp, jobs.buildFileName().c_str());
  AcctMrgCommand res("qvacctmrg", 1);
  res.setDirectory("/var/tmp/gh");
  EXPECT_EQ(std::string("/var/tmp/gh/reservation_globalhist.") + stamp, res.buildFileName().c_str());
}

TEST_F(AcctMrgCommandTest, HistoriesOfSeveralScheddsAreAppendedAndAcknowledged) {
  // The second text has 200007 bytes, which is three full 65536-byte buffers and 3399 bytes more,
  // so the copy loop in append has to go round several times.
  const std::string parts[] = {"first schedd's records\n", std::string(200000, 'x') + "second\n"};
  target(1);
  AcctMrgCommand cmd("qvacctmrg", 0);
  const std::string global = cmd.buildFileName().c_str();
  made_.push_back(global);
  std::string expected;
  for (const std::string& text : parts) {
    Schedd sd;
    sd.history = files_.write("history", text);
    ScriptedDaemon daemon(sd.handler());
    // sendTransaction reads the settings anew on each call, so the same command, with its file
    // name unchanged, goes to the next daemon.
    target(daemon.port());
    ASSERT_EQ(AcctMrgCommand::TRANSFERRED, cmd.sendTransaction(AcctMrgCommand::kSchedd, "127.0.0.1"));
    EXPECT_EQ(static_cast<int64_t>(text.size()), cmd.bytes());
    ASSERT_TRUE(daemon.waitConnections(1));
    MutexLock g(sd.mu);
    EXPECT_EQ(0, sd.flag);
    EXPECT_EQ(1, sd.ack);  // the schedd may empty its file
    expected += text;
  }
  EXPECT_EQ(expected, readFile(global));
  EXPECT_NE(0, access((global + ".part").c_str(), F_OK));
}

TEST_F(AcctMrgCommandTest, AnswersWithoutAFileBecomeTheirResults) {
  struct Case {
    int answer;
    int rc;
  };
  // The first three are the schedd's defined codes; -9 is outside them and checks the fallback for
  // other negative numbers.
  const Case cases[] = {
      {-3, AcctMrgCommand::NOT_AUTHORIZED},
      {-2, AcctMrgCommand::NO_HISTORY},
      {-1, AcctMrgCommand::EMPTY_HISTORY},
      {-9, AcctMrgCommand::RECEIVE_FAILED},
  };
  for (const Case& c : cases) {
    Schedd sd;
    sd.answer = c.answer;
    ScriptedDaemon daemon(sd.handler());
    target(daemon.port());
    AcctMrgCommand cmd("qvacctmrg", 1);
    EXPECT_EQ(c.rc, cmd.sendTransaction(AcctMrgCommand::kSchedd, "127.0.0.1")) << c.answer;
    ASSERT_TRUE(daemon.waitConnections(1));
    MutexLock g(sd.mu);
    EXPECT_EQ(1, sd.flag);  // the reservation history was asked for
    // sendTransaction sets the file name before it connects, so there is a path to look for, but
    // append, which would create the file, is not reached.
    EXPECT_NE(0, access(cmd.fileName().c_str(), F_OK)) << "no global file for " << c.answer;
  }
}

TEST_F(AcctMrgCommandTest, UnwritableGlobalFileKeepsTheScheddsHistory) {
  Schedd sd;
  sd.history = files_.write("history", "records\n");
  ScriptedDaemon daemon(sd.handler());
  target(daemon.port());
  AcctMrgCommand cmd("qvacctmrg", 0);
  // The part file belongs in the same missing directory, so the failure already shows while
  // receiving, and the connection can still carry the 0 acknowledgement.
  cmd.setDirectory((files_.dir() + "/missing").c_str());
  EXPECT_EQ(AcctMrgCommand::NO_SPACE, cmd.sendTransaction(AcctMrgCommand::kSchedd, "127.0.0.1"));
  ASSERT_TRUE(daemon.waitConnections(1));
  MutexLock g(sd.mu);
  EXPECT_EQ(0, sd.ack);  // not emptied
}

TEST_F(AcctMrgCommandTest, UnreachableScheddIsNoConnection) {
  int port;
  {
    // This daemon lives only long enough to yield a port number; once it is gone, nothing is
    // expected to listen there.
    ScriptedDaemon gone([](int, NetRecordStream&) { return false; });
    port = gone.port();
  }
  target(port);
  AcctMrgCommand cmd("qvacctmrg", 0);
  EXPECT_EQ(AcctMrgCommand::NO_CONNECTION, cmd.sendTransaction(AcctMrgCommand::kSchedd, "127.0.0.1"));
}

}  // namespace

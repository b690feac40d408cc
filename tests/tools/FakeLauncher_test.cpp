// fake_launcher against a scripted startd and starter: the startd authenticates the
// connection, reads the order and the step id and passes the connection to the starter with
// the library's descriptor pass; the starter answers the task request and, when it starts
// the task, writes the task's output on the passed connection.
#include "tests/tools/FakeLauncher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "qvapi/security/Munge.h"
#include "qvapi/stream/NetRecordStream.h"
#include "tests/tools/ToolTestUtil.h"

namespace {

using namespace tools_test;

// What the scripted daemons do.
struct Script {
  bool knownStep = true;    // false: the startd answers -8 itself
  bool terminated = false;  // the starter answers -8 before reading anything
  bool preempted = false;   // the starter closes without an answer
  int answer = 0;           // the starter's answer to the task request
  std::string output;       // what the started task writes
};

// What they saw.
struct Seen {
  std::string why;      // first thing that went wrong on the scripted side
  int word = 0;         // the control word of the order
  std::string step;     // the step id read by the startd
  Bytes8 startdBytes;   // everything the startd read after the auth record
  bool passed = false;  // the starter received a descriptor
  int passedOrder = 0;  // the order number that came with it
  Bytes8 starterBytes;  // everything read on the passed connection
  int taskId = -99;
  std::string command;
};

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UnixSocket::setAdministrativeUid(getuid());
    path = dir.path + "/startd_stream";
    listener = std::make_unique<AuthListener>(path);
    ASSERT_TRUE(listener->ok());
  }

  // Runs one scripted startd conversation, and the starter's when the step is known.
  void serve(const Script& sc) {
    int c = listener->acceptOne(10000, seen.why);
    if (c < 0) return;
    auto startdFd = std::make_unique<RecordingFd>(c);
    {
      NetRecordStream s(startdFd.get(), false, QvStream::DECODE);
      string step;
      if (!s.skiprecord() || !s.route(seen.word) || !s.skiprecord() || !s.route(step) || !s.skiprecord()) {
        seen.why = "startd: cannot read the order";
        return;
      }
      seen.step = step.c_str();
      int order = seen.word & 0x00FFFFFF;
      s.encode();
      int one = 1;
      if (order == 76 && (!s.route(one) || !s.endofrecord(1))) return;
      if (!sc.knownStep) {
        int unknown = -8;
        s.route(unknown);
        s.endofrecord(1);
        seen.startdBytes = startdFd->bytes();
        return;
      }
      UnixSocket* toStarter = nullptr;
      UnixSocket* atStarter = nullptr;
      if (UnixSocket::socketpair(&toStarter, &atStarter) != 0) return;
      std::unique_ptr<UnixSocket> a(toStarter), b(atStarter);
      if (a->sendFd(order, startdFd->fd()) != 0) {
        seen.why = "startd: sendFd failed";
        return;
      }
      seen.startdBytes = startdFd->bytes();
      startdFd.reset();  // the startd keeps no copy of a passed connection
      int fd = -1;
      string why;
      if (b->recvFd(&seen.passedOrder, &fd, 5000, &why) != 0) {
        seen.why = std::string("starter: recvFd: ") + why.c_str();
        return;
      }
      seen.passed = true;
      starter(sc, fd);
    }
  }

  void starter(const Script& sc, int fd) {
    RecordingFd conn(fd);
    NetRecordStream s(&conn, false, QvStream::DECODE);
    s.skiprecord();
    auto answerWith = [&](int v) {
      s.encode();
      s.route(v);
      s.endofrecord(1);
      s.decode();
    };
    if (sc.terminated) {
      answerWith(-8);
    } else {
      string cmd;
      bool read;
      if (seen.passedOrder == 130) {
        answerWith(0);
        seen.taskId = -1;
        read = s.route(cmd);
      } else {
        read = s.route(seen.taskId) && s.route(cmd);
      }
      if (!read || !s.skiprecord()) {
        seen.why = "starter: cannot read the request";
        seen.starterBytes = conn.bytes();
        return;
      }
      seen.command = cmd.c_str();
      if (!sc.preempted) answerWith(sc.answer);
      if (!sc.preempted && sc.answer == 0) {
        conn.write(sc.output.data(), static_cast<int>(sc.output.size()), 5000);
        // The task's input: the launcher sends nothing more and closes its side.
        char sink[64];
        while (conn.read(sink, sizeof sink, 5000) > 0) {
        }
      }
    }
    seen.starterBytes = conn.bytes();
  }

  FakeLauncherOptions options(int order, int task, const char* cmd) {
    FakeLauncherOptions o;
    o.socketPath = path.c_str();
    o.stepId = "node1.15.0";
    o.order = order;
    o.taskId = task;
    o.command = cmd;
    o.host = "here";
    o.waitMs = 5000;
    return o;
  }

  // Runs the launcher against the script; the task's output comes back in out.
  FakeLauncher::Result launch(const FakeLauncherOptions& o, const Script& sc, int* answer, std::string* out) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    std::thread peer([&] { serve(sc); });
    FakeLauncherOptions withOut = o;
    withOut.outputFd = p[1];
    FakeLauncher l(withOut, munge);
    FakeLauncher::Result r = l.run();
    peer.join();
    close(p[1]);
    char buf[256];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(p[0]);
    *answer = l.answer();
    return r;
  }

  TempDir dir;
  std::string path;
  std::unique_ptr<AuthListener> listener;
  MungeAuthenticator munge;
  Seen seen;
};

int wordFor(int order) { return static_cast<int>((8u << 28) | (4u << 24) | order); }

TEST_F(LauncherTest, StartsTheTaskThroughThePassedConnectionAndCopiesItsOutput) {
  struct Case {
    int order;
    int task;
    Bytes8 request;  // what the starter must read, exactly
  };
  Bytes8 req76, req130;
  putInt(req76, 3);
  putString(req76, "./a.out -n 5");
  putString(req130, "./a.out -n 5");
  Case cases[] = {{76, 3, record(req76)}, {130, -1, record(req130)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    seen = Seen();
    Script sc;
    sc.output = "task 3 says hello\n";
    int answer = 99;
    std::string out;
    EXPECT_EQ(launch(options(c.order, c.task, "./a.out -n 5"), sc, &answer, &out), FakeLauncher::STARTED);
    EXPECT_EQ(seen.why, "");
    EXPECT_EQ(out, sc.output);
    EXPECT_EQ(answer, 0);

    Bytes8 word, step;
    putInt(word, wordFor(c.order));
    putString(step, "node1.15.0");
    EXPECT_EQ(seen.startdBytes, record(word) + record(step));
    EXPECT_EQ(seen.step, "node1.15.0");
    ASSERT_TRUE(seen.passed);
    EXPECT_EQ(seen.passedOrder, c.order);
    EXPECT_EQ(seen.starterBytes, c.request);
    EXPECT_EQ(seen.taskId, c.task);
    EXPECT_EQ(seen.command, "./a.out -n 5");
  }
}

TEST_F(LauncherTest, EveryRefusalIsReportedWithItsAnswerAndStartsNothing) {
  struct Case {
    const char* name;
    int order;
    Script sc;
    FakeLauncher::Result result;
    int answer;
    bool passed;
  };
  auto script = [](bool known, bool terminated, bool preempted, int answer) {
    Script s;
    s.knownStep = known;
    s.terminated = terminated;
    s.preempted = preempted;
    s.answer = answer;
    s.output = "must not appear";
    return s;
  };
  Case cases[] = {
      {"unknown step, 76", 76, script(false, false, false, 0), FakeLauncher::REFUSED, -8, false},
      {"unknown step, 130", 130, script(false, false, false, 0), FakeLauncher::REFUSED, -8, false},
      {"no such task", 76, script(true, false, false, -1), FakeLauncher::REFUSED, -1, true},
      {"task already runs", 76, script(true, false, false, -2), FakeLauncher::REFUSED, -2, true},
      {"no ready task", 130, script(true, false, false, -2), FakeLauncher::REFUSED, -2, true},
      {"step ended, 76", 76, script(true, true, false, 0), FakeLauncher::REFUSED, -8, true},
      {"step ended, 130", 130, script(true, true, false, 0), FakeLauncher::REFUSED, -8, true},
      {"preempted", 76, script(true, false, true, 0), FakeLauncher::FAILED, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    seen = Seen();
    int answer = 99;
    std::string out;
    EXPECT_EQ(launch(options(c.order, 1, "run"), c.sc, &answer, &out), c.result);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(out, "");
    EXPECT_EQ(seen.passed, c.passed);
    // A step that has ended answers before the request: the 130 launcher then sends nothing.
    if (c.sc.terminated && c.order == 130) {
      EXPECT_TRUE(seen.starterBytes.empty());
    }
  }
}

TEST_F(LauncherTest, ACredentialForAnotherHostIsRefusedAndNothingIsAnswered) {
  FakeLauncherOptions o = options(76, 0, "run");
  o.host = "elsewhere";
  int answer = 99;
  std::string out;
  EXPECT_EQ(launch(o, Script(), &answer, &out), FakeLauncher::FAILED);
  EXPECT_NE(seen.why.find("refused"), std::string::npos) << seen.why;
  EXPECT_FALSE(seen.passed);
}

TEST(LauncherOptions, BadOptionsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::vector<std::string> args;
    const char* why;  // "" = accepted
  } cases[] = {
      {{"-c", "/comm", "-s", "n.1.0", "-t", "2", "./x", "-v"}, ""},
      {{"-p", "/s", "-s", "n.1.0", "-m", "130", "./x"}, ""},
      {{"-s", "n.1.0", "-t", "2", "./x"}, "no startd socket"},
      {{"-p", "/s", "-t", "2", "./x"}, "no step id"},
      {{"-p", "/s", "-s", "n.1.0", "-t", "2"}, "no command"},
      {{"-p", "/s", "-s", "n.1.0", "./x"}, "task id"},
      {{"-p", "/s", "-s", "n.1.0", "-m", "75", "./x"}, "neither 76 nor 130"},
      {{"-p", "/s", "-s", "n.1.0", "-t", "x2", "./x"}, "not a number"},
      {{"-p", "/s", "-s", "n.1.0", "-w", "0", "./x"}, "positive"},
      {{"-p", "/s", "-s"}, "needs a value"},
      {{"-q", "1", "./x"}, "unknown option"},
      {{"-h", "ex2", "-P", "9611", "-s", "n.1.0", "-t", "0", "./x"}, ""},
      {{"-h", "ex2", "-s", "n.1.0", "-t", "0", "./x"}, "needs the startd's port"},
      {{"-h", "ex2", "-P", "0", "-s", "n.1.0", "-t", "0", "./x"}, "not a port"},
  };
  // The port of -h comes from -P, else from the variable the starter gives a step's tasks.
  unsetenv("QORVA_STARTD_PORT");
  for (const Case& c : cases) {
    std::vector<char*> argv{const_cast<char*>("fake_launcher")};
    for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
    FakeLauncherOptions o;
    string why;
    int rc = FakeLauncher::parseArgs(static_cast<int>(argv.size()), argv.data(), o, why);
    SCOPED_TRACE(c.args[0] + " ... " + c.args.back());
    if (c.why[0] == '\0') {
      EXPECT_EQ(rc, 0) << why.c_str();
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_NE(strstr(why.c_str(), c.why), nullptr) << why.c_str();
    }
  }
  FakeLauncherOptions o;
  string why;
  std::vector<std::string> args{"fake_launcher", "-c", "/comm", "-s", "n.1.0", "-t", "2", "./x", "-v"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  ASSERT_EQ(FakeLauncher::parseArgs(static_cast<int>(argv.size()), argv.data(), o, why), 0);
  EXPECT_STREQ(o.socketPath.c_str(), "/comm/startd_stream");
  EXPECT_STREQ(o.command.c_str(), "./x -v");
  EXPECT_EQ(o.order, 76);
  EXPECT_EQ(o.taskId, 2);

  setenv("QORVA_STARTD_PORT", "9612", 1);
  std::vector<std::string> tcpArgs{"fake_launcher", "-h", "ex2", "-s", "n.1.0", "-t", "1", "./x"};
  std::vector<char*> tcpArgv;
  for (std::string& a : tcpArgs) tcpArgv.push_back(a.data());
  FakeLauncherOptions t;
  ASSERT_EQ(FakeLauncher::parseArgs(static_cast<int>(tcpArgv.size()), tcpArgv.data(), t, why), 0) << why.c_str();
  EXPECT_STREQ(t.tcpHost.c_str(), "ex2");
  EXPECT_EQ(t.tcpPort, 9612);
  EXPECT_STREQ(t.socketPath.c_str(), "");
  unsetenv("QORVA_STARTD_PORT");

  MungeAuthenticator munge;
  FakeLauncher l(FakeLauncherOptions(), munge);
  EXPECT_EQ(l.run(), FakeLauncher::BAD_OPTIONS);
}

TEST_F(LauncherTest, TheProgramExitsWithTheOutcomeAndCopiesTheTaskOutput) {
  struct Case {
    int answer;
    int status;
    const char* out;
    const char* err;
  } cases[] = {{0, 0, "all tasks running\n", ""}, {-2, 3, "", "refused: -2"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    seen = Seen();
    Script sc;
    sc.answer = c.answer;
    sc.output = "all tasks running\n";
    std::thread peer([&] { serve(sc); });
    ProgramRun r = runProgram(QV_FAKE_LAUNCHER, {"-c", dir.path, "-s", "node1.15.0", "-m", "130", "-H", "here", "-w",
                                                 "5000", "poe", "./a.out"});
    peer.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(seen.command, "poe ./a.out");
    EXPECT_EQ(seen.passedOrder, 130);
  }
  ProgramRun bad = runProgram(QV_FAKE_LAUNCHER, {"-p", path, "-s", "node1.15.0"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("no command"), std::string::npos) << bad.err;
}

}  // namespace

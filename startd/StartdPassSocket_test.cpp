// Handing a launcher's connection to a step's starter (76, 130): the real startd with the test
// starter, the real fake_launcher as the peer, and the test itself as the starter's
// COMM/.<pid>_pos_sun end; and who may have a connection passed, judged by the MUNGE identity.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <thread>

#include "qvapi/element/ElementTestUtil.h"
#include "qvapi/model/Status.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/Identity.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/UnixSocket.h"
#include "startd/testing/StartdHarness.h"
#include "startd/StartdStep.h"

namespace {

using namespace startd_harness;

// Each row checks one rule of passSocketAllowed: who asks, from which machine and over which
// transport. Only a real Identity goes in, so neither a daemon nor a connection is needed.
TEST(PassSocketAllowed, TheOwnerRootOrTheAdministrativeAccountAndOverTcpOnlyFromAStepMachine) {
  const uid_t admin = 4711, owner = 5001, other = 5002;
  // The administrative uid is a process-wide variable, so its old value is kept and put back at
  // the end for the tests that run later in this process.
  const uid_t saved = TovlanUid;
  TovlanUid = admin;
  StartdStep step;
  step.TEST_setUserId(static_cast<int>(owner));
  step.addMachineStatus("ex1");
  step.addMachineStatus("ex2");
  // cm is a named machine that was not added to the step, while unknown stays as constructed and
  // stands for an address that matches no machine. Both must be refused over TCP, but on the local
  // socket unknown does not matter.
  PeerMachine ex2{"ex2", 2}, cm{"cm", 0}, unknown;
  struct Case {
    const char* what;
    uid_t uid;
    PeerMachine machine;
    Transport transport;
    bool allowed;
  } cases[] = {
      {"the owner on the local socket", owner, unknown, Transport::Unix, true},
      {"root on the local socket", 0, unknown, Transport::Unix, true},
      {"the administrative account on the local socket", admin, unknown, Transport::Unix, true},
      {"another user on the local socket", other, unknown, Transport::Unix, false},
      {"the owner over TCP from a machine of the step", owner, ex2, Transport::Tcp, true},
      {"root over TCP from a machine of the step", 0, ex2, Transport::Tcp, true},
      {"the owner over TCP from a machine outside the step", owner, cm, Transport::Tcp, false},
      {"the owner over TCP from an address of no cluster machine", owner, unknown, Transport::Tcp, false},
      {"another user over TCP from a machine of the step", other, ex2, Transport::Tcp, false},
      {"an unauthenticated peer", Identity::kNoUid, unknown, Transport::Unix, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    element_test::LogCapture log;
    Identity id(c.uid, 0, c.machine, "", c.transport, nullptr);
    EXPECT_EQ(step.passSocketAllowed(&id, "PASS_OPEN_SOCKET"), c.allowed);
    // A refusal leaves exactly one line and a permitted request none, so a refusal that nobody
    // could trace in the log fails here as well.
    EXPECT_EQ(log.count("may not reach its starter"), c.allowed ? 0 : 1);
  }
  element_test::LogCapture log;
  // Without any identity the answer must still be a logged refusal, not a crash on the null
  // pointer.
  EXPECT_FALSE(step.passSocketAllowed(nullptr, "PASS_OPEN_SOCKET"));
  EXPECT_EQ(log.count("an unauthenticated peer may not reach its starter"), 1);
  TovlanUid = saved;
}

class PassSocketTest : public StartdHarness {
 protected:
  // exit keeps -1 when the launcher could not be forked or waited for, or was ended by a signal,
  // so it never looks like one of the launcher's own exit codes.
  struct Run {
    int exit = -1;
    std::string out, err;
  };
  // Runs fake_launcher (as root) against the startd's local stream socket.
  Run launch(const std::vector<std::string>& args) {
    std::string out = dir_ + "/launcher.out", err = dir_ + "/launcher.err";
    std::vector<std::string> all = {"fake_launcher", "-c", dir_ + "/comm", "-H", "localhost", "-w", "10000"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> av;
    // The pointers lead into the strings of all, which therefore must not change or go away before
    // execv.
    for (auto& a : all) av.push_back(a.data());
    av.push_back(nullptr);
    std::string exe = std::string(QV_BIN_DIR) + "/fake_launcher";
    // Another thread of the test may be running at the fork (starterSide below). The argument and
    // path strings are therefore built before it, and the child makes only plain system calls
    // until execv.
    pid_t p = fork();
    if (p == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      // _exit rather than exit: the child must not flush the test's buffered output a second time
      // or run its exit handlers.
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      execv(exe.c_str(), av.data());
      _exit(127);
    }
    Run r;
    int status = 0;
    if (p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status)) r.exit = WEXITSTATUS(status);
    r.out = fileText(out);
    r.err = fileText(err);
    return r;
  }
  // Admits step localhost.<job>.0 and returns its test starter's pid (0 when none started).
  pid_t admit(int job) {
    Answers js;
    if (send({jobStart(job, "", js)}, js) != std::vector<int>{1}) return 0;
    if (!waitFor([&] { return starterPids().size() == 1; })) return 0;
    return starterPids()[0];
  }
};

// What the test's stand-in for the starter received on its _pos_sun socket.
struct Received {
  // The defaults equal none of the expected values, so a part of the exchange that never took
  // place shows up as a failed check after the join.
  int word = 0;
  int taskId = -100;
  std::string command;
  std::string why;
};

TEST_F(PassSocketTest, ThePassedDescriptorReachesTheStarterAndCarriesTheLaunchersBytes) {
  writeConfig("");
  startReady();
  const pid_t starter = admit(1);
  ASSERT_GT(starter, 0) << log();
  // The startd finds the starter's socket by the starter's pid, so the test has to listen under
  // exactly this name, and before the launcher sends its request.
  std::string path = dir_ + "/comm/." + std::to_string(starter) + "_pos_sun";
  // Over the local socket, then over TCP from a machine of the step (this one).
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "TCP" : "local socket");
    UnixSocket* listener = UnixSocket::listen(path.c_str());
    ASSERT_NE(listener, nullptr);
    Received got;
    // This side needs a thread of its own: launch returns only when the launcher has ended, and
    // the launcher waits for the answer given here.
    std::thread starterSide([&] {
      UnixSocket* c = listener->accept(kDeadlineMs);
      if (c == nullptr) return;
      int fd = -1;
      string why;
      if (c->recvFd(&got.word, &fd, kDeadlineMs, &why) != 0) got.why = why.c_str();
      // The Unix connection only carries the order word and the descriptor. A received descriptor
      // is independent of it and stays open after this delete.
      delete c;
      if (fd < 0) return;
      // The launcher's request on the passed connection, then the answer and the task's output.
      auto* f = new FileDesc(fd);
      NetRecordStream s(f, true, QvStream::DECODE);
      int task = -1;
      string command;
      if (s.route(task) && s.route(command) && s.skiprecord()) {
        got.taskId = task;
        got.command = command.c_str();
        // The launcher speaks first, so the stream begins by decoding and is turned round here for
        // the answer.
        s.encode();
        int zero = 0;
        s.route(zero);
        // The zero is sent at once as a complete record, because the output below goes straight to
        // the descriptor, past the stream's buffer. The write leaves out the string's terminating
        // zero byte.
        s.endofrecord(1);
        const char out[] = "output of the task\n";
        f->write(out, sizeof out - 1, kDeadlineMs);
      }
    });
    std::vector<std::string> args = {"-s", "localhost.1.0", "-t", "3", "echo", "hi"};
    // The TCP options go in front, since the command to run, echo hi, has to stay at the end of
    // the arguments.
    if (tcp) args.insert(args.begin(), {"-h", "localhost", "-P", std::to_string(port_)});
    Run r = launch(args);
    // The thread fills got without a lock, so got may be read only after this join.
    starterSide.join();
    delete listener;
    EXPECT_EQ(got.why, "");
    // No -m is passed, so the launcher sends its default order, and the starter must receive the
    // same word.
    EXPECT_EQ(got.word, 76);
    EXPECT_EQ(got.taskId, 3);
    EXPECT_EQ(got.command, "echo hi");
    EXPECT_EQ(r.exit, 0) << r.err << log();
    EXPECT_NE(r.out.find("output of the task"), std::string::npos) << r.out;
  }
  // Both rounds talk to the same daemon, so the line must be there once for the local socket and
  // once for TCP.
  EXPECT_EQ(logCount("PASS_SOCKET: received PASS_OPEN_SOCKET for job step localhost.1.0."), 2) << log();
}

TEST_F(PassSocketTest, RefusalsAreAnsweredAsAnUnknownStepAndTheDaemonGoesOn) {
  writeConfig("");
  startReady();
  // This step is needed by the last case: its starter runs, so the step is found and only the
  // contact fails.
  const pid_t starter = admit(2);
  ASSERT_GT(starter, 0) << log();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int exit;
    const char* launcherSays;
    // The log line tells apart what the launcher cannot: three of the cases look the same to it,
    // with exit code 3 and -8.
    const char* logSays;
  } cases[] = {
      {"76 for an unknown step: 1, then -8",
       {"-s", "localhost.99.0", "-t", "0", "true"},
       3,
       "refused: -8",
       "PASS_OPEN_SOCKET: Job localhost.99.0 cannot find starter process."},
      {"130 for an unknown step: -8 only",
       {"-m", "130", "-s", "localhost.98.0", "true"},
       3,
       "refused: -8",
       "PASS_OPEN_SOCKET: Job localhost.98.0 cannot find starter process."},
      {"a text that is no step id",
       {"-s", "../etc", "-t", "0", "true"},
       3,
       "refused: -8",
       "\"../etc\" is not a step identifier"},
      // Nothing listens on the starter's _pos_sun: the connection is closed unanswered.
      {"a starter that cannot be reached",
       {"-s", "localhost.2.0", "-t", "0", "true"},
       2,
       "",
       "PASS_OPEN_SOCKET: Job localhost.2.0 Cannot contact starter."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Run r = launch(c.args);
    EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
    EXPECT_NE(r.err.find(c.launcherSays), std::string::npos) << r.err;
    // The log is not emptied between the cases, so each case uses a step id of its own and cannot
    // be satisfied by an earlier case's line.
    EXPECT_TRUE(logHas(c.logSays)) << log();
  }
  // The daemon goes on: a later order is still answered.
  Answers js;
  // A new job number, so that the order is not taken for a repetition of job 2's.
  EXPECT_EQ(send({jobStart(3, "", js)}, js), std::vector<int>{1});
}

// In the "../etc" case above the id can be read but is no step id; here the reading itself fails,
// which takes another path and another message.
TEST_F(PassSocketTest, AnUnreadableStepIdIsLoggedAndTheDaemonGoesOn) {
  writeConfig("");
  startReady();
  Answers a;
  // A string's length with too few bytes after it: the record ends before the step id does.
  send({order(
           76,
           [](QvStream& st) {
             int length = 64;
             return st.route(length);
           },
           a, 1)},
       a);
  EXPECT_TRUE(logHas("PASS_SOCKET: Can't read step id.")) << log();
  Answers js;
  EXPECT_EQ(send({jobStart(4, "", js)}, js), std::vector<int>{1});
}

}  // namespace

// End to end: the real Qorva_negotiator started as a child on loopback, with its own scratch
// configuration, ports, communication directory and log, and a fake master listening at the
// master port of this machine.
#include <fcntl.h>
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/security/Munge.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/common/FreePort.h"
#include "tests/fakes/cm/FakeMaster.h"
#include "tests/common/ChildEnvironment.h"
#include "tests/support/TextChecks.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
// Upper bound for a wait, not a delay: the polling loops return as soon as their condition holds,
// so the full 20 seconds pass only when something has failed.
constexpr int kDeadlineMs = 20000;

using qv_test::freePort;

// Sends no bytes; it only asks whether something listens on the loopback port. If socket() fails,
// connect() fails on -1 as well and the answer is false.
bool connects(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A file that does not exist yet reads as an empty string, which lets the log be polled before the
// child has created it.
std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

using qv_test::countOf;

// Names a transaction and ends an empty record; one attempt. Counts itself done when its
// queue lets it go.
class NameOnlyTx : public OutboundTransAction {
 public:
  // The counter is borrowed: it must outlive the transaction and is atomic because the test polls
  // it while the queue works.
  NameOnlyTx(int number, std::atomic<int>* done) : OutboundTransAction(number, SOCKET_STREAM), done_(done) {}
  void do_command() override {
    stream_->encode();
    status_ = stream_->endofrecord(1);
  }
  int reInit(int) override { return 0; }
  void dequeued() override {
    // Counted before the base class call, so nothing of this object is used after the base has
    // run.
    if (isQueued()) (*done_)++;
    OutboundTransAction::dequeued();
  }

 private:
  std::atomic<int>* done_;
};

// Holds one child at a time in pid_. A test calls writeConfig(), then start(), waits with
// awaitLog() before it relies on the child, signals it, and reaps it with awaitExit(). A pid_ of
// -1 means there is no child left to signal or reap.
class NegotiatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cm_test.XXXXXX";
    // mkdtemp() replaces the X characters in place, so the template has to be a writable array and
    // is copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/comm").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    // The ports are chosen before the child exists and reach it only through the file that
    // writeConfig() writes.
    streamPort_ = freePort();
    collectorPort_ = freePort();
    write("admin", "localhost: type = machine\n");
    // These settings serve the queues with which the test itself sends. They carry the address of
    // this fixture's munge_, so each test has to set them anew before sending.
    MachineQueueSettings q;
    q.authenticator = &munge_;
    q.senderCode = kOriginTool;
    q.senderHost = "localhost";
    q.localHost = "localhost";
    q.connectTimeoutMs = 5000;
    MachineQueue::setSettings(q);
  }

  // Sends one transaction naming number over q and waits until the queue is done with it.
  void sendNamed(MachineQueue* q, int number) {
    // Reaching 1 shows that the queue let the transaction go, not that the negotiator ran it,
    // which is why callers wait for the log line next. The caller gives up q here, since it ends
    // with deleteQueue().
    std::atomic<int> done{0};
    q->enQueue(new NameOnlyTx(number, &done), nullptr);
    auto end = SteadyClock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (done.load() == 0 && SteadyClock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(done.load(), 1) << number;
    q->deleteQueue();
  }

  // The guard on pid_ matters: kill(-1, SIGKILL) would signal every process this user may signal.
  // The child is reaped before the tree is removed, so it can no longer write there. FTW_DEPTH
  // visits a directory's contents before the directory, which remove() needs to succeed, and
  // FTW_PHYS keeps the walk from following symbolic links.
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The scratch tree is ours alone (made by mkdtemp above).
    nftw(
        dir_.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 8,
        FTW_DEPTH | FTW_PHYS);
  }

  void write(const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // child can be started.
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }

  // Replaces the whole configuration, so nothing of an earlier call remains. The extra settings
  // come last and must bring their own line ends. Tests that want no master pass a port from
  // freePort() as masterPort.
  void writeConfig(const std::string& extra, int masterPort) {
    struct passwd* pw = getpwuid(getuid());
    write("Qorva_config", "ADMIN_FILE = " + dir_ + "/admin\n" + "LOCAL_MACHINE = localhost\n" +
                              "ADMIN_ACCOUNT = " + (pw ? pw->pw_name : "root") + "\n" + "LOG = " + dir_ + "/log\n" +
                              "COMM = " + dir_ + "/comm\n" + "NEGOTIATOR_STREAM_PORT = " + std::to_string(streamPort_) +
                              "\n" + "NEGOTIATOR_COLLECTOR_PORT = " + std::to_string(collectorPort_) + "\n" +
                              "MASTER_STREAM_PORT = " + std::to_string(masterPort) + "\n" +
                              "NEGOTIATOR_DEBUG = D_NEGOTIATE D_FULLDEBUG\n" + extra);
  }

  // Needs the configuration to be written first. The child's standard error goes to a file in the
  // scratch directory, which the tests print when an expectation fails.
  void start() {
    std::string config = dir_ + "/Qorva_config";
    std::string err = dir_ + "/stderr";
    ChildEnvironment vars;  // made before the fork, as it says
    vars.set("QORVA_CONFIG", config);
    char** envp = vars.data();
    char* const argv[] = {const_cast<char*>("Qorva_negotiator"), nullptr};
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    // Between fork and exec the child makes only plain system calls, because other threads of the
    // parent do not exist here and may have left locks held. Paths, arguments and environment are
    // therefore built before the fork.
    if (pid_ == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (e >= 0) dup2(e, 2);
      execve(QV_BIN_DIR "/Qorva_negotiator", argv, envp);
      // Reached only when execve() failed. _exit() skips the exit handlers and stdio buffers
      // inherited from the test process.
      _exit(127);
    }
  }

  // Reads the file afresh on each call. Tests that make several checks on one state keep the
  // result in a variable.
  std::string log() const { return fileText(dir_ + "/log/NegotiatorLog"); }

  // Polls the log (with the deadline) until it holds text at least n times.
  bool awaitLog(const std::string& text, int n = 1) {
    auto end = SteadyClock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (SteadyClock::now() < end) {
      // The count covers the whole log, not just what is new since the last call: to wait for a
      // second occurrence, pass n = 2.
      if (countOf(log(), text) >= n) return true;
      // A child that has ended will log nothing more, so the wait stops now instead of at the
      // deadline. It is reaped here, and clearing pid_ keeps TearDown() from signalling a number
      // the system may reuse.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        // Read once more, since the child may have written the text between the last look and its
        // end.
        return countOf(log(), text) >= n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Gives the exit code, or -1 after a death by signal or a missed deadline. After a missed
  // deadline pid_ stays set, so TearDown() still kills the child.
  int awaitExit() {
    auto end = SteadyClock::now() + std::chrono::milliseconds(kDeadlineMs);
    int status = 0;
    while (SteadyClock::now() < end) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        if (WIFSIGNALED(status)) ADD_FAILURE() << "ended by signal " << WTERMSIG(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }

  MungeAuthenticator munge_;
  std::string dir_;
  pid_t pid_ = -1;
  int streamPort_ = 0;
  int collectorPort_ = 0;
};

// The long interval keeps timed cycles out of the test's run, so the second "Dispatching." can be
// put down to SIGHUP and exact counts hold.
TEST_F(NegotiatorTest, StartsNotifiesItsMasterDispatchesOnSighupAndStopsOnSigterm) {
  FakeMaster master;
  ASSERT_EQ(master.start(), 0);
  writeConfig("NEGOTIATOR_INTERVAL = 3600\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\n", master.port());
  start();
  ASSERT_TRUE(awaitLog("Dispatching.\n")) << log() << fileText(dir_ + "/stderr");
  std::string text = log();
  EXPECT_EQ(countOf(text, "***       QORVA_NEGOTIATOR STARTING UP        ***"), 1);
  EXPECT_EQ(countOf(text, "The Hold_and_Defer scheduler will be used."), 1);
  EXPECT_EQ(countOf(text, "Max_CM_cycle_delay = 3600"), 1);
  EXPECT_TRUE(connects(streamPort_));
  EXPECT_TRUE(connects(collectorPort_));
  struct stat st;
  // lstat() judges the entry itself; stat() would also accept a link that leads to a socket.
  ASSERT_EQ(lstat((dir_ + "/comm/negotiator_stream").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  ASSERT_TRUE(master.awaitNotifies(1, kDeadlineMs));
  EXPECT_EQ(master.emptyNotifies(), 1);

  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  // The line from the start is still in the log, so the cycle after SIGHUP shows as the second
  // one.
  ASSERT_TRUE(awaitLog("Dispatching.\n", 2)) << log();
  text = log();
  EXPECT_EQ(countOf(text, "Re reading config file"), 1);
  EXPECT_EQ(countOf(text, "cm::reconfig requests NEGOTIATOR CYCLE"), 1);
  EXPECT_EQ(countOf(text, "Dispatching event wait was interrupted."), 1);
  // The scheduler is made once: no second scheduler line after the reconfiguration.
  EXPECT_EQ(countOf(text, "scheduler will be used"), 1);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 0) << fileText(dir_ + "/stderr");
  EXPECT_EQ(countOf(log(), "Killed by SIGTERM"), 1);
  // Every thread it started had ended: main returned (a leak checker sees the end).
  EXPECT_EQ(countOf(log(), "the process ends at once"), 0);
  EXPECT_EQ(countOf(log(), "Dispatching.\n"), 2);
  EXPECT_FALSE(connects(streamPort_));
  EXPECT_FALSE(connects(collectorPort_));
  // Still the one from the start: neither the reconfiguration nor the shutdown notified the master
  // again.
  EXPECT_EQ(master.notifies(), 1);
}

TEST_F(NegotiatorTest, ServesWithoutAMasterAndEndsOnSigint) {
  writeConfig("SCHEDULER_TYPE = BACKFILL\n", freePort());
  start();
  ASSERT_TRUE(awaitLog("Dispatching.\n")) << log() << fileText(dir_ + "/stderr");
  EXPECT_EQ(countOf(log(), "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"), 1);
  EXPECT_TRUE(connects(streamPort_));
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(awaitExit(), 0) << fileText(dir_ + "/stderr") << log();
  EXPECT_EQ(countOf(log(), "Killed by SIGINT"), 1);
}

// The scheduler is chosen from SCHEDULER_TYPE at start; its kind shows in what its cycle does.
TEST_F(NegotiatorTest, SchedulerTypeChoosesTheScheduler) {
  // Each entry of lines must occur exactly once; entries such as "Gang Matrix Broadcast Cycle = "
  // stop before the value, so they do not pin it. The last case leaves the setting out and expects
  // the same as QV_DEFAULT, which fixes the default.
  struct Case {
    const char* setting;
    std::vector<std::string> lines;
    const char* cycleLine;  // what the kind's cycle logs; null: nothing (the external scheduler)
  } cases[] = {
      {"SCHEDULER_TYPE = GANG\n",
       {"The GANG scheduler will be used.\n", "Gang Matrix Node Subset Size = ", "Gang Matrix Broadcast Cycle = ",
        "Gang Matrix Reorg Cycle = ", "Gang: Begin to create disjoint sets\n"},
       "Do_Gang_dispatching_time = "},
      {"SCHEDULER_TYPE = BACKFILL\n",
       {"The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"},
       "Do_hard_dispatching_time = "},
      {"SCHEDULER_TYPE = API\n", {"The API scheduler will be used, the bitmap is currently 32 bit long .\n"}, nullptr},
      {"SCHEDULER_TYPE = QV_DEFAULT\n",
       {"The Hold_and_Defer scheduler will be used.\n"},
       "Count of available servers is 0\n"},
      {"", {"The Hold_and_Defer scheduler will be used.\n"}, "Count of available servers is 0\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.setting);
    // The cases share one directory and the same ports. Removing the log makes the counts start
    // from zero, and the previous child has been reaped by then, so it no longer holds the ports.
    unlink((dir_ + "/log/NegotiatorLog").c_str());
    writeConfig(std::string(k.setting) + "NEGOTIATOR_INTERVAL = 3600\n", freePort());
    start();
    ASSERT_TRUE(awaitLog("Dispatching.\n")) << log() << fileText(dir_ + "/stderr");
    // The cycle's own line follows "Dispatching."; SIGTERM after it is logged.
    if (k.cycleLine != nullptr) {
      // Without this wait SIGTERM could arrive between "Dispatching." and the line of the cycle,
      // and the count below would depend on timing.
      ASSERT_TRUE(awaitLog(k.cycleLine)) << log();
    }
    ASSERT_EQ(kill(pid_, SIGTERM), 0);
    EXPECT_EQ(awaitExit(), 0) << fileText(dir_ + "/stderr") << log();
    std::string text = log();
    EXPECT_EQ(countOf(text, "scheduler will be used"), 1);
    for (const std::string& line : k.lines) EXPECT_EQ(countOf(text, line), 1) << line << text;
    EXPECT_EQ(countOf(text, "*************************************************\n"), 2);
    EXPECT_EQ(countOf(text, "Min_CM_cycle_delay = "), 1);
    if (k.cycleLine != nullptr) {
      EXPECT_EQ(countOf(text, k.cycleLine), 1) << text;
    }
    // Every scheduler places steps (the external one by its start requests).
    EXPECT_EQ(countOf(text, "not built"), 0) << text;
  }
}

// Each listener runs the Gridframe query (150) once per connection (an empty request: refused
// as undecodable, answered 0); an empty entry (34) only closes the connection; an
// unauthenticated connection runs nothing.
TEST_F(NegotiatorTest, ListenersServeTheTableAndRefuseStrangers) {
  writeConfig("NEGOTIATOR_INTERVAL = 3600\n", freePort());
  start();
  ASSERT_TRUE(awaitLog("Dispatching.\n")) << log() << fileText(dir_ + "/stderr");
  // Logged once per run of the query, so the waits below ask for 1, 2, 3 and 4 in turn. Waiting
  // after each send also ties each new line to the connection just made.
  const std::string ran = "QueryGridframe::do_command(): Error found processing Query Gridframe command";
  std::string unixPath = dir_ + "/comm/negotiator_stream";
  sendNamed(new MachineQueue("127.0.0.1", streamPort_, "negotiator", SOCKET_STREAM), 150);
  ASSERT_TRUE(awaitLog(ran, 1)) << log();
  sendNamed(new MachineQueue("127.0.0.1", collectorPort_, "collector", SOCKET_STREAM), 150);
  ASSERT_TRUE(awaitLog(ran, 2)) << log();
  sendNamed(new MachineQueue(unixPath.c_str(), SOCKET_STREAM), 150);
  ASSERT_TRUE(awaitLog(ran, 3)) << log();

  sendNamed(new MachineQueue("127.0.0.1", streamPort_, "negotiator", SOCKET_STREAM), 34);
  ASSERT_TRUE(awaitLog("transaction 34 is not handled")) << log();

  // A record whose credential is not MUNGE's, then the control word 150.
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(streamPort_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The record is put together by hand because a MachineQueue would send a valid credential. Each
  // number goes out as four bytes in network order.
  std::string body;
  auto put = [&](uint32_t w) {
    uint32_t n = htonl(w);
    body.append(reinterpret_cast<char*>(&n), 4);
  };
  // The last word, 9, is the length of "localhost", whose bytes are padded with three zeros to 12,
  // a multiple of four. Likewise 6 precedes "forged", which is padded to 8.
  for (uint32_t w : {0x51565831u, 131u, 8u, 9u}) put(w);
  body += std::string("localhost") + std::string(3, '\0');
  put(6);
  body += std::string("forged") + std::string(2, '\0');
  std::string wire;
  // Record mark: the top bit says last fragment, the other bits give the length. The body has 16 +
  // 12 + 4 + 8 = 40 bytes, so the mark is 0x80000028.
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  wire.append(reinterpret_cast<char*>(&mark), 4);
  wire += body;
  // The second record holds one word, so its mark is 0x80000004. It is sent along with the first,
  // without waiting for a reply.
  uint32_t mark2 = htonl(0x80000000u | 4u), ctl = htonl(150);
  wire.append(reinterpret_cast<char*>(&mark2), 4);
  wire.append(reinterpret_cast<char*>(&ctl), 4);
  // MSG_NOSIGNAL turns a connection already closed by the peer into a failed send; otherwise
  // SIGPIPE would end the test process.
  ASSERT_EQ(send(s, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));
  struct pollfd pf = {s, POLLIN, 0};
  // A close makes the socket readable too, so poll() returns 1 for it. recv() then gives 0 for an
  // orderly close or -1 for a reset, while a byte of answer would give 1.
  ASSERT_EQ(poll(&pf, 1, kDeadlineMs), 1);
  char c;
  EXPECT_LE(recv(s, &c, 1, 0), 0);  // closed, nothing answered
  close(s);

  // Still serving: one more 150 runs, and only the authenticated ones ever ran.
  sendNamed(new MachineQueue("127.0.0.1", streamPort_, "negotiator", SOCKET_STREAM), 150);
  ASSERT_TRUE(awaitLog(ran, 4)) << log();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 0) << fileText(dir_ + "/stderr") << log();
  // awaitLog() accepts more than it asks for, so the exact count is checked here: a run for the
  // forged connection would have made it 5.
  EXPECT_EQ(countOf(log(), ran), 4);
  EXPECT_EQ(countOf(log(), "transaction 34 is not handled"), 1);
}

}  // namespace

// End to end: the real toyd program, started as a child on loopback with its own scratch
// configuration, driven by the transaction layer's outbound queues as a client would.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/security/Munge.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/toy_daemon/ToyDaemon.h"
#include "tests/common/ChildEnvironment.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kDeadlineMs = 20000;

// The answers the client's transactions got. Thread-safe.
struct Answers {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<int> values;  // in arrival order
  int finished = 0;         // transactions taken off their queue, answered or not
  bool awaitFinished(int n) {
    MutexLock lk(mu);
    return cv.waitFor(std::chrono::milliseconds(kDeadlineMs), [&] { return finished >= n; });
  }
};

// Sends one int under a transaction number and keeps the int answered.
class AskTx : public OutboundTransAction {
 public:
  AskTx(int number, int value, Answers* a) : OutboundTransAction(number, SOCKET_STREAM), v_(value), a_(a) {}
  void do_command() override {
    stream_->encode();
    int v = v_;
    status_ = stream_->route(v);
    if (status_) status_ = stream_->endofrecord(1);
    int answer = 0;
    if (status_) status_ = recv_ack(*stream_, answer);
    if (status_) {
      MutexLock g(a_->mu);
      a_->values.push_back(answer);
    }
  }
  int reInit(int) override { return 0; }  // one attempt: a failure shows as a missing answer
  void dequeued() override {
    if (isQueued()) {
      MutexLock g(a_->mu);
      a_->finished++;
      a_->cv.signalAll();
    }
    OutboundTransAction::dequeued();
  }

 private:
  int v_;
  Answers* a_;
};

std::string currentUser() {
  struct passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "";
}

class ToyDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/toyd_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(mkdir((dir_ + "/comm").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/log").c_str(), 0700), 0);
    write("admin", "localhost: type = machine\n");
    writeConfig(7);
    MachineQueueSettings s;
    s.authenticator = &munge_;
    s.senderCode = kOriginTool;
    s.senderHost = "localhost";
    s.localHost = "localhost";
    s.connectTimeoutMs = 5000;
    MachineQueue::setSettings(s);
  }

  void TearDown() override {
    if (pid_ > 0) {
      // Every test ends the daemon the orderly way, so a sanitizer's report at its exit (which
      // changes the status) fails the test that provoked it.
      kill(pid_, SIGTERM);
      EXPECT_EQ(awaitExit(), 7) << fileText(dir_ + "/stderr");
      if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (out_ >= 0) close(out_);
    std::string cmd = dir_;
    // The scratch tree is ours alone (made by mkdtemp above).
    for (const char* f :
         {"/comm/toyd_stream", "/log/toyd.log", "/log/toyd.log.old", "/admin", "/Qorva_config", "/stderr"})
      unlink((dir_ + f).c_str());
    rmdir((dir_ + "/comm").c_str());
    rmdir((dir_ + "/log").c_str());
    rmdir(dir_.c_str());
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  void writeConfig(int value) {
    write("Qorva_config", "ADMIN_FILE = " + dir_ + "/admin\n" +
                              "LOCAL_MACHINE = localhost\n"
                              "ADMIN_ACCOUNT = " +
                              currentUser() + "\n" + "LOG = " + dir_ + "/log\n" + "COMM = " + dir_ + "/comm\n" +
                              "TOY_STREAM_PORT = -1\n"
                              "TOY_VALUE = " +
                              std::to_string(value) + "\n");
  }

  void start() {
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    std::string config = dir_ + "/Qorva_config";
    std::string err = dir_ + "/stderr";
    ChildEnvironment vars;  // made before the fork, as it says
    vars.set("QORVA_CONFIG", config);
    char** envp = vars.data();
    char* const argv[] = {const_cast<char*>("toyd"), const_cast<char*>("-x"), const_cast<char*>("7"), nullptr};
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      dup2(p[1], 1);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) dup2(e, 2);
      execve(TOYD_PROGRAM, argv, envp);
      _exit(127);
    }
    close(p[1]);
    out_ = p[0];
  }

  // Reads what the daemon has written within timeoutMs and splits it into lines. false at the
  // end of its output or when nothing came.
  bool readSome(int timeoutMs) {
    struct pollfd pf = {out_, POLLIN, 0};
    if (poll(&pf, 1, timeoutMs) <= 0) return false;
    char buf[1024];
    ssize_t n = read(out_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      lines_.push_back(partial_.substr(0, nl));
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  // Reads the daemon's report lines until one starts with prefix; returns it ("" at the
  // deadline or at the end of its output).
  std::string awaitLine(const std::string& prefix) {
    auto end = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    for (;;) {
      for (; seen_ < lines_.size(); seen_++)
        if (lines_[seen_].rfind(prefix, 0) == 0) return lines_[seen_++];
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
      if (left <= 0) return "";
      if (!readSome(left) && Clock::now() < end) {
        // End of output: nothing more will come.
        struct pollfd pf = {out_, POLLIN, 0};
        if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP) && !(pf.revents & POLLIN)) return "";
      }
    }
  }

  // Starts the daemon and waits until it listens; sets port_.
  void startReady() {
    start();
    std::string ready = awaitLine("ready ");
    ASSERT_FALSE(ready.empty()) << "toyd did not start:\n" << fileText(dir_ + "/stderr") << fileText(logPath());
    ASSERT_EQ(sscanf(ready.c_str(), "ready port %d", &port_), 1);
    ASSERT_GT(port_, 0);
  }

  // Waits (with the deadline) for the daemon to end; its exit status, or -1.
  int awaitExit() {
    auto end = Clock::now() + std::chrono::milliseconds(kDeadlineMs);
    int status = 0;
    while (Clock::now() < end) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      // Its output pipe closes when it ends: waiting on it avoids spinning.
      if (!readSome(50)) {
        struct pollfd pf = {out_, POLLIN, 0};
        if (poll(&pf, 1, 0) == 1 && (pf.revents & POLLHUP) && !(pf.revents & POLLIN)) {
          pid_t r2 = waitpid(pid_, &status, 0);  // the pipe closed: it has ended or is ending
          if (r2 == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          }
        }
      }
    }
    return -1;
  }

  // Sends each (number, value) over one queue (one connection); returns the answers.
  std::vector<int> ask(MachineQueue* q, const std::vector<std::pair<int, int>>& requests) {
    Answers a;
    q->blockQueue();  // queue them all first, so they share one connection
    for (auto& r : requests) q->enQueue(new AskTx(r.first, r.second, &a), nullptr);
    q->unBlockQueue();
    EXPECT_TRUE(a.awaitFinished(static_cast<int>(requests.size())));
    q->deleteQueue();
    MutexLock g(a.mu);
    return a.values;
  }

  std::string logPath() const { return dir_ + "/log/toyd.log"; }
  static std::string fileText(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  MungeAuthenticator munge_;
  std::string dir_;
  pid_t pid_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
  std::string partial_;
};

TEST_F(ToyDaemonTest, RunsTheMainSequenceInOrderAndServesTwoTransactionsOnOneConnection) {
  startReady();
  ASSERT_FALSE(awaitLine("step listen").empty());
  std::vector<std::string> steps;
  for (const std::string& l : lines_)
    if (l.rfind("step ", 0) == 0) steps.push_back(l);
  EXPECT_EQ(steps, (std::vector<std::string>{"step initialize", "step config", "step do_sec_setup", "step set_sigs",
                                             "step startThreads", "step listen"}));

  auto* q = new MachineQueue("127.0.0.1", port_, "toyd", SOCKET_STREAM);
  EXPECT_EQ(ask(q, {{kToyEcho, 41}, {kToyValue, 0}}), (std::vector<int>{42, 7}));
  EXPECT_EQ(awaitLine("served "), "served 2");
}

TEST_F(ToyDaemonTest, ServesOverItsUnixSocket) {
  startReady();
  std::string path = dir_ + "/comm/toyd_stream";
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto* q = new MachineQueue(path.c_str(), SOCKET_STREAM);
  EXPECT_EQ(ask(q, {{kToyEcho, 1}}), (std::vector<int>{2}));
  EXPECT_EQ(awaitLine("served "), "served 1");
}

// A record A whose credential is not MUNGE's: the daemon closes without a word and runs nothing.
TEST_F(ToyDaemonTest, RefusesAnUnauthenticatedConnectionAndGoesOnServing) {
  startReady();
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port_));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // One XDR record: magic, version, sender code, host "localhost", credential "forged".
  std::vector<uint32_t> words = {0x51565831, 131, 8, 9};
  std::string body;
  auto put = [&](uint32_t w) {
    uint32_t n = htonl(w);
    body.append(reinterpret_cast<char*>(&n), 4);
  };
  for (uint32_t w : words) put(w);
  body += std::string("localhost") + std::string(3, '\0');
  put(6);
  body += std::string("forged") + std::string(2, '\0');
  // ...then a control word for ToyEcho, which must never run.
  std::string wire;
  uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(body.size()));
  wire.append(reinterpret_cast<char*>(&mark), 4);
  wire += body;
  uint32_t mark2 = htonl(0x80000000u | 4u), ctl = htonl(kToyEcho);
  wire.append(reinterpret_cast<char*>(&mark2), 4);
  wire.append(reinterpret_cast<char*>(&ctl), 4);
  ASSERT_EQ(send(s, wire.data(), wire.size(), MSG_NOSIGNAL), static_cast<ssize_t>(wire.size()));

  struct pollfd pf = {s, POLLIN, 0};
  ASSERT_EQ(poll(&pf, 1, kDeadlineMs), 1);
  char c;
  EXPECT_LE(recv(s, &c, 1, 0), 0);  // closed (or reset), nothing answered
  close(s);
  EXPECT_EQ(awaitLine("served "), "served -1");
  EXPECT_NE(fileText(logPath()).find("toyd: authentication failed from"), std::string::npos);

  auto* q = new MachineQueue("127.0.0.1", port_, "toyd", SOCKET_STREAM);
  EXPECT_EQ(ask(q, {{kToyEcho, 5}}), (std::vector<int>{6}));
}

TEST_F(ToyDaemonTest, ReconfiguresOnSighup) {
  startReady();
  writeConfig(8);
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  EXPECT_EQ(awaitLine("reconfigured"), "reconfigured 8");
  auto* q = new MachineQueue("127.0.0.1", port_, "toyd", SOCKET_STREAM);
  EXPECT_EQ(ask(q, {{kToyValue, 0}}), (std::vector<int>{8}));

  // A broken configuration is refused and the old one stays in force.
  write("Qorva_config", "this is not a statement\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  EXPECT_EQ(awaitLine("reconfiguration"), "reconfiguration refused");
  q = new MachineQueue("127.0.0.1", port_, "toyd", SOCKET_STREAM);
  EXPECT_EQ(ask(q, {{kToyValue, 0}}), (std::vector<int>{8}));
}

TEST_F(ToyDaemonTest, ExitsWithItsRecordedStatusOnSigterm) {
  startReady();
  ASSERT_FALSE(awaitLine("step listen").empty());
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 7);
  EXPECT_EQ(awaitLine("step exit"), "step exit 7");
}

// Sockets go only into a private directory: a group- or world-writable one stops the start.
TEST_F(ToyDaemonTest, RefusesToStartWithAPublicCommunicationDirectory) {
  ASSERT_EQ(chmod((dir_ + "/comm").c_str(), 0777), 0);
  start();
  EXPECT_EQ(awaitExit(), 1);
  EXPECT_EQ(awaitLine("ready"), "");
  EXPECT_NE(fileText(logPath()).find("is writable by group or others"), std::string::npos);
}

}  // namespace

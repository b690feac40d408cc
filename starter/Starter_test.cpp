// End to end: the real Qorva_starter, started as root with a scratch configuration, its exit
// codes and the messages that go with them.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/ChildEnvironment.h"

namespace {

constexpr int kDeadlineMs = 60000;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A TCP port nobody listens on: bound and never listened. The socket stays open while the
// test runs, so no other process can be handed the same port for a listener meanwhile.
class UnusedPort {
 public:
  UnusedPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UnusedPort() { close(fd_); }
  UnusedPort(const UnusedPort&) = delete;
  UnusedPort& operator=(const UnusedPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

class StarterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvstarter_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/comm", "/log", "/mail", "/execute"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    write("admin", "localhost: type = machine\n");
    writeConfig("");
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    // The scratch tree is ours alone (made by mkdtemp above).
    system(("rm -rf " + dir_).c_str());
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  void writeConfig(const std::string& extra) {
    write("Qorva_config", "ADMIN_FILE = " + dir_ + "/admin\n" +
                              "LOCAL_MACHINE = localhost\n"
                              "ADMIN_ACCOUNT = root\n"
                              "QORVA_ADMIN = alice bob\n"
                              "COMM = " +
                              dir_ + "/comm\n" + "EXECUTE = " + dir_ + "/execute\n" + "STARTER_LOG = " + dir_ +
                              "/log/StarterLog\n" + "MAIL_PROGRAM = " + QV_BIN_DIR + "/qv_mail_recorder\n" +
                              "STARTD_STREAM_PORT = " + port_ + "\n" + "POLLING_FREQUENCY = 1\n" + extra);
  }

  void start(std::vector<std::string> args) {
    std::string config = dir_ + "/Qorva_config";
    std::string out = dir_ + "/stdout", err = dir_ + "/stderr", mail = dir_ + "/mail";
    // Everything the child needs is made before the fork (ChildEnvironment says why).
    ChildEnvironment vars;
    vars.set("QORVA_CONFIG", config);
    vars.set("FAKE_MAIL_DIR", mail);
    char** envp = vars.data();
    std::string prog = std::string(QV_BIN_DIR) + "/Qorva_starter";
    std::vector<char*> argv{const_cast<char*>(prog.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) _exit(126);
      dup2(o, 1);
      dup2(e, 2);
      execve(prog.c_str(), argv.data(), envp);
      _exit(127);
    }
  }

  // The exit status of the starter, or -1 at the deadline (it is then killed).
  int awaitExit() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      poll(nullptr, 0, 20);  // polling for the child's end, not a wait for a result
    }
    return -1;
  }

  // Everything the starter logged: its per-process log and its standard error.
  std::string logs() {
    std::string all = readFile(dir_ + "/stderr");
    DIR* d = opendir((dir_ + "/log").c_str());
    if (d == nullptr) return all;
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') all += readFile(dir_ + "/log/" + e->d_name);
    closedir(d);
    return all;
  }

  std::vector<std::string> mails() {
    std::vector<std::string> out;
    for (int k = 1;; k++) {
      std::string path = dir_ + "/mail/mail." + std::to_string(k);
      if (access(path.c_str(), F_OK) != 0) break;
      out.push_back(readFile(path));
    }
    return out;
  }

  std::string dir_;
  UnusedPort unused_;
  std::string port_ = std::to_string(unused_.port());
  pid_t pid_ = -1;
};

TEST_F(StarterTest, CommandLineExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* logged;  // "" = no check
  } cases[] = {
      {{"-v"}, 1, ""},
      {{}, 2, "Startd protocol version was not passed. Exiting"},
      {{"-p", "abc"}, 3, "Non-numeric startd protocol version\"abc\" was passed. Exiting"},
      {{"-p", "131"}, 4, "Startd protocol version \"131\" does not match starter protocol version \"132\""},
      {{"-p", "132", "-q"}, 5, "Usage: Qorva_starter [-p int] [-v] [-c <directory>]"},
      {{"-abc", "-p", "132"}, 5, "Usage: Qorva_starter [-p int] [-v] [-c <directory>]"},
  };
  for (const Case& c : cases) {
    start(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(awaitExit(), c.status) << label << "\n" << logs();
    if (c.logged[0] != '\0') {
      EXPECT_NE(logs().find(c.logged), std::string::npos) << label << "\n" << logs();
    }
    if (c.status == 1) {
      std::string out = readFile(dir_ + "/stdout");
      EXPECT_EQ(out.rfind("Qorva_starter", 0), 0u) << out;
      EXPECT_NE(out.find(" 131\n"), std::string::npos) << out;
    }
  }
  EXPECT_TRUE(mails().empty());
}

TEST_F(StarterTest, ForeignCommunicationDirectoryMailsTheAdministratorsOnce) {
  start({"-p", "132", "-c", dir_ + "/elsewhere"});
  EXPECT_EQ(awaitExit(), 9) << logs();
  std::vector<std::string> m = mails();
  ASSERT_EQ(m.size(), 1u) << logs();
  EXPECT_NE(m[0].find("to alice\nto bob\n"), std::string::npos) << m[0];
  EXPECT_NE(m[0].find("Subject: Qorvane Problem"), std::string::npos) << m[0];
  EXPECT_NE(m[0].find("The communication directory, \"" + dir_ +
                      "/elsewhere\",  in use by "
                      "startd on \"localhost\", is inconsistent with the communication "
                      "directory, \"" +
                      dir_ + "/comm\""),
            std::string::npos)
      << m[0];
  EXPECT_NE(m[0].find("Starter processes cannot run on localhost with this inconsistency."), std::string::npos);
  EXPECT_NE(m[0].find("or Qorvane must be recycled on localhost"), std::string::npos);
  EXPECT_NE(logs().find("Starter exiting"), std::string::npos);
}

TEST_F(StarterTest, PrestartedStarterWithoutStartdExits8) {
  // An empty -c value skips the directory check, so the starter goes on to announce itself.
  start({"-p", "132", "-c", ""});
  EXPECT_EQ(awaitExit(), 8) << logs();
  std::string l = logs();
  EXPECT_NE(l.find("STARTER starting up"), std::string::npos) << l;
  // Four tries on the startd's Unix socket, then four more on a fresh (TCP) queue.
  size_t first = l.find("AvailableStarterCmd outbound transaction failed, retry_count=4.");
  ASSERT_NE(first, std::string::npos) << l;
  EXPECT_NE(l.find("transmit AvailableStarterCmd outbound transaction to path"), std::string::npos) << l;
  // The count starts again on the fresh queue.
  EXPECT_NE(l.find("AvailableStarterCmd outbound transaction failed, retry_count=4.", first + 1), std::string::npos)
      << l;
  EXPECT_EQ(l.find("retry_count=5."), std::string::npos) << l;
  EXPECT_NE(l.find("transmit AvailableStarterCmd outbound transaction to port " + port_ + "."), std::string::npos) << l;
  size_t exiting = l.find("STARTER exiting");
  ASSERT_NE(exiting, std::string::npos);
  EXPECT_EQ(l.find("STARTER exiting", exiting + 1), std::string::npos) << "logged twice\n" << l;
  EXPECT_NE(l.find("Cannot send starter available to Startd. Exiting"), std::string::npos) << l;
  EXPECT_TRUE(mails().empty());
}

TEST_F(StarterTest, AnIdleStarterWhoseStartdIsGoneStopsAnnouncingItself) {
  // The starter's parent stands in for its startd: it starts the starter, waits until it is up
  // and exits. This process takes the orphan in, so the starter's parent is neither its
  // first one nor init, and its end can be awaited here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  std::string pidFile = dir_ + "/starter.pid";
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    start({"-p", "132", "-c", ""});
    std::ofstream(pidFile) << pid_;
    // Up once its log says so; the parent then leaves without a word.
    for (int i = 0; i < kDeadlineMs / 10 && logs().find("STARTER starting up") == std::string::npos; i++)
      poll(nullptr, 0, 10);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  pid_ = atoi(readFile(pidFile).c_str());
  ASSERT_GT(pid_, 1);
  const int exitStatus = awaitExit();
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  std::string l = logs();
  // Whichever sees it first, the announcement's retry or the orphan timer, ends the starter.
  if (exitStatus == 8)
    EXPECT_NE(l.find("The Startd that started this starter is gone; AvailableStarterCmd is not retried."),
              std::string::npos)
        << l;
  else
    EXPECT_TRUE(exitStatus == 0 && l.find("is orphaned! Exiting...") != std::string::npos) << exitStatus << "\n" << l;
  // It gave up on the first queue, within the first retries, instead of going on to the TCP one.
  EXPECT_EQ(l.find("retry_count=3."), std::string::npos) << l;
  EXPECT_EQ(l.find("outbound transaction to port"), std::string::npos) << l;
}

}  // namespace

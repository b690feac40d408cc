// Test harness for end-to-end tests of the startd's machine orders: the real Qorva_startd on
// loopback with its own scratch directories (the test starter as STARTER), and a client that
// sends transactions MUNGE-authenticated as the test's user (root) and records the answers.
//
// Thread safety: test-only; the answers are shared with the queue's thread under their mutex.
#ifndef QV_STARTD_TESTING_STARTDHARNESS_H
#define QV_STARTD_TESTING_STARTDHARNESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/element/Element.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Step.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/base/Mutex.h"
#include "tests/support/TextChecks.h"

namespace startd_harness {

constexpr int kDeadlineMs = 20000;

inline std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Polls cond until it holds or the deadline passes.
inline bool waitFor(const std::function<bool()>& cond, int ms = kDeadlineMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    usleep(10000);  // the polling interval of a condition wait
  }
  return cond();
}

struct Answers {
  Mutex mu;
  CondVar cv{&mu};
  std::vector<int> values GUARDED_BY(mu);  // one per answered order: the answer, or -100 when none came
  int finished GUARDED_BY(mu) = 0;
};

// One order: its number, a writer of its body, and how many answers it reads.
class Order : public OutboundTransAction {
 public:
  Order(int number, std::function<int(QvStream&)> write, int answers, Answers* a)
      : OutboundTransAction(number, SOCKET_STREAM), write_(std::move(write)), answers_(answers), a_(a) {}
  void do_command() override {
    stream_->encode();
    status_ = write_(*stream_);
    if (status_) status_ = stream_->endofrecord(1);
    for (int i = 0; i < answers_; i++) {
      int answer = -99;
      if (status_) status_ = recv_ack(*stream_, answer);
      MutexLock g(a_->mu);
      a_->values.push_back(status_ ? answer : -100);
    }
  }
  int reInit(int) override { return 0; }
  void dequeued() override {
    if (isQueued()) {
      MutexLock g(a_->mu);
      a_->finished++;
      a_->cv.signalAll();
    }
    OutboundTransAction::dequeued();
  }

 private:
  std::function<int(QvStream&)> write_;
  int answers_;
  Answers* a_;
};

// A job of one step of class cls, as a schedd sends it in JobStart.
inline Job* makeJob(int number, const char* cls) {
  Job* job = new Job();
  job->get_ref("test");
  job->setNumber(number);
  job->setScheddHost("localhost");
  Credential* c = new Credential();
  c->userName = "nobody";
  c->uid = 65534;
  job->setCredential(c);
  Step* step = new Step();
  step->setNumber(0);
  step->dispatchTime = 1000;
  step->type = Step::SERIAL;
  StepVars* v = new StepVars();
  v->checkpoint = StepVars::CHECKPOINT_NO;
  v->jobClass = cls;
  step->setStepVars(v);
  Node* n = new Node();
  n->initiatorCount = 1;
  step->nodes.append(n);
  step->addMachineStatus("localhost");
  job->addStep(step);
  return job;
}

class StartdHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/startd_orders_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* d : {"/comm", "/log", "/execute", "/starters"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    write("admin", "localhost: type = machine\n");
    MachineQueueSettings s;
    s.authenticator = &munge_;
    s.senderCode = kOriginSchedd;
    s.senderHost = "localhost";
    s.localHost = "localhost";
    s.connectTimeoutMs = 5000;
    MachineQueue::setSettings(s);
  }
  void TearDown() override {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // The test starters the startd started (each records itself as starters/starter.<pid>).
  std::vector<pid_t> starterPids() {
    std::vector<pid_t> pids;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ + "/starters", ec)) {
      std::string n = e.path().filename().string();
      if (n.rfind("starter.", 0) == 0 && n.find(".tmp") == std::string::npos) pids.push_back(atoi(n.c_str() + 8));
    }
    return pids;
  }
  void stop() {
    for (pid_t p : starterPids()) kill(p, SIGKILL);
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  void writeConfig(const std::string& extra) {
    std::string c = "ADMIN_FILE = " + dir_ + "/admin\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n" +
                    "LOG = " + dir_ + "/log\nCOMM = " + dir_ + "/comm\nEXECUTE = " + dir_ + "/execute\n" +
                    "STARTD_STREAM_PORT = -1\nSTARTD_DGRAM_PORT = 0\nSTARTD_DEBUG = D_STARTD D_FULLDEBUG\n" +
                    "STARTER = " + std::string(QV_BIN_DIR) + "/qv_test_starter\nRELEASEDIR = " + dir_ + "\n";
    write("Qorva_config", c + extra);
  }
  // Starts the startd and waits until it listens.
  void startReady(const std::vector<std::string>& args = {}) {
    std::string config = dir_ + "/Qorva_config", err = dir_ + "/stderr";
    // Made before the fork: the test has threads, and a child that allocates can block for
    // ever on an allocator lock another thread held.
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "QORVA_CONFIG=" + config,
                                    "QV_TEST_STARTER_DIR=" + dir_ + "/starters"};
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> av = {const_cast<char*>("Qorva_startd")};
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    std::string exe = std::string(QV_BIN_DIR) + "/Qorva_startd";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      // Nothing the startd or its starters keep open may hold the test runner's output.
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) dup2(e, 2);
      if (e >= 0) dup2(e, 1);
      int in = open("/dev/null", O_RDONLY);
      if (in >= 0) dup2(in, 0);
      execve(exe.c_str(), av.data(), envp.data());
      _exit(127);
    }
    const char* mark = "STARTD: listening for stream connections on port ";
    ASSERT_TRUE(logHas(mark)) << log() << fileText(err);
    std::string l = log();
    port_ = atoi(l.c_str() + l.find(mark) + strlen(mark));
    ASSERT_GT(port_, 0);
  }
  std::string log() { return fileText(dir_ + "/log/StartLog"); }
  bool logHas(const std::string& text, int ms = kDeadlineMs) {
    return waitFor([&] { return log().find(text) != std::string::npos; }, ms);
  }
  int logCount(const std::string& text) {
    std::string l = log();
    return qv_test::countOf(l, text);
  }
  // Sends the orders over one connection and returns the answers they read.
  std::vector<int> send(std::vector<OutboundTransAction*> orders, Answers& a) {
    int before;
    {
      MutexLock g(a.mu);
      before = a.finished;
      a.values.clear();
    }
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->blockQueue();
    for (OutboundTransAction* o : orders) q->enQueue(o, nullptr);
    q->unBlockQueue();
    const int n = before + static_cast<int>(orders.size());
    bool finished = true;
    {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
      MutexLock lk(a.mu);
      while (a.finished < n)
        if (!a.cv.waitUntil(deadline)) {
          finished = a.finished >= n;
          break;
        }
    }
    EXPECT_TRUE(finished);
    q->deleteQueue();
    MutexLock g(a.mu);
    return a.values;
  }
  // An order whose body write writes; answers says how many answers it reads.
  Order* order(int number, std::function<int(QvStream&)> write, Answers& a, int answers = 0) {
    return new Order(number, std::move(write), answers, &a);
  }

  Order* jobStart(int number, const char* cls, Answers& a) {
    std::string c = cls;
    return order(
        3,
        [number, c](QvStream& st) {
          Job* job = makeJob(number, c.c_str());
          RouteWordScope scope(st, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
          Element* e = job;
          int rc = st.route(e);
          job->rel_ref("test");
          return rc;
        },
        a, 1);
  }
  static std::string rejected(int job) {
    return "Job step localhost." + std::to_string(job) + ".0 is being rejected for the following reason:";
  }

  MungeAuthenticator munge_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace startd_harness

#endif

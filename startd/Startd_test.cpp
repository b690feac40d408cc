// End to end: the real Qorva_startd on loopback with its own scratch directories, driven by
// a scripted fake schedd (MUNGE-authenticated as root) that sends JobStart and the per-step
// orders, with the test starter configured as STARTER.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "qvapi/element/Factory.h"
#include "qvapi/model/Usage.h"
#include "startd/Startd.h"
#include "startd/StatusFileFixture.h"
#include "qvapi/element/QvType.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/security/AuthHandshake.h"
#include "qvapi/security/Munge.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "tests/support/TextChecks.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
constexpr int kDeadlineMs = 20000;
const std::string kStartd = std::string(QV_BIN_DIR) + "/Qorva_startd";
const std::string kTestStarter = std::string(QV_BIN_DIR) + "/qv_test_starter";

std::string fileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Polls cond until it holds or the deadline passes.
bool waitFor(const std::function<bool()>& cond, int ms = kDeadlineMs) {
  auto end = SteadyClock::now() + std::chrono::milliseconds(ms);
  while (SteadyClock::now() < end) {
    if (cond()) return true;
    usleep(10000);  // polling interval of a condition wait, not a fixed sleep
  }
  return cond();
}

// The answers the fake schedd's transactions got. Thread-safe.
struct Answers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> values;
  int finished = 0;
};

// One order: the transaction number, a writer of its arguments, and whether it has an answer.
class OrderTx : public OutboundTransAction {
 public:
  OrderTx(int number, std::function<int(QvStream&)> write, bool answered, Answers* a)
      : OutboundTransAction(number, SOCKET_STREAM), write_(std::move(write)), answered_(answered), a_(a) {}
  void do_command() override {
    stream_->encode();
    status_ = write_(*stream_);
    if (status_) status_ = stream_->endofrecord(1);
    int answer = -99;
    if (status_ && answered_) status_ = recv_ack(*stream_, answer);
    std::lock_guard<std::mutex> g(a_->mu);
    if (answered_) a_->values.push_back(status_ ? answer : -100);
  }
  int reInit(int) override { return 0; }
  void dequeued() override {
    if (isQueued()) {
      std::lock_guard<std::mutex> g(a_->mu);
      a_->finished++;
      a_->cv.notify_all();
    }
    OutboundTransAction::dequeued();
  }

 private:
  std::function<int(QvStream&)> write_;
  bool answered_;
  Answers* a_;
};

struct StepSpec {
  int job = 1;
  int step = 0;
  int dispatch = 1000;
  int jobKey = -1;
  int type = Step::SERIAL;
  int checkpoint = StepVars::CHECKPOINT_NO;
  int64_t cpuHard = 100;
  int initiators = 4;
  std::string machine = "localhost";
  std::string jobClass = "";
};

// A job of one step as the schedd sends it in JobStart. One reference for the caller.
Job* makeJob(const StepSpec& s) {
  Job* job = new Job();
  job->get_ref("test");
  job->setNumber(s.job);
  job->setScheddHost("localhost");
  Credential* c = new Credential();
  c->userName = "nobody";
  c->uid = 65534;
  job->setCredential(c);
  Step* step = new Step();
  step->setNumber(s.step);
  step->dispatchTime = s.dispatch;
  step->jobKey = s.jobKey;
  step->type = s.type;
  StepVars* v = new StepVars();
  v->checkpoint = s.checkpoint;
  v->jobClass = s.jobClass.c_str();
  v->stepCpuLimit.setHard(s.cpuHard);
  v->stepCpuLimit.setSoft(-1);
  step->setStepVars(v);
  Node* n = new Node();
  n->initiatorCount = s.initiators;
  step->nodes.append(n);
  step->addMachineStatus(s.machine.c_str());
  job->addStep(step);
  return job;
}

class StartdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake builds plain library steps whatever the startd registers for itself.
    char tmpl[] = "/tmp/startd_test.XXXXXX";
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
    // The test starters report nothing: ended first, so the shutdown has no step to wait for
    // (a starter stopped before it recorded itself is found in the log).
    for (pid_t p : starterPids()) kill(p, SIGKILL);
    {
      const std::string tag = "Starter process id = ";
      std::string l = fileText(dir_ + "/log/StartLog");
      for (size_t at = l.find(tag); at != std::string::npos; at = l.find(tag, at + 1)) {
        pid_t p = atoi(l.c_str() + at + tag.size());
        if (p > 1) kill(p, SIGKILL);
      }
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = awaitExit();
      // SIGTERM is the ordered shutdown, which ends with status 0.
      EXPECT_EQ(st, 0) << fileText(dir_ + "/stderr");
    }
    for (pid_t p : starterPids()) kill(p, SIGKILL);
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (dir_.rfind("/tmp/startd_test.", 0) == 0) {
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name, std::ios::trunc) << text;
  }
  void writeConfig(const std::string& extra, bool withStarter = true, bool withRelease = true) {
    std::string c = "ADMIN_FILE = " + dir_ + "/admin\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n" +
                    "LOG = " + dir_ + "/log\nCOMM = " + dir_ + "/comm\nEXECUTE = " + dir_ + "/execute\n" +
                    "STARTD_STREAM_PORT = -1\nSTARTD_DGRAM_PORT = 0\nSTARTD_DEBUG = D_STARTD D_FULLDEBUG\n";
    if (withStarter) c += "STARTER = " + kTestStarter + "\n";
    if (withRelease) c += "RELEASEDIR = " + dir_ + "\n";
    write("Qorva_config", c + extra);
  }

  // Runs the startd with args; returns at once (start) or waits for its end (run).
  void start(const std::vector<std::string>& args, const char* path = "/usr/bin") {
    std::string config = dir_ + "/Qorva_config", err = dir_ + "/stderr", out = dir_ + "/stdout";
    // Made before the fork: the test has threads, and a child that allocates can block for
    // ever on an allocator lock another thread held.
    std::vector<std::string> env;
    if (path != nullptr) env.push_back(std::string("PATH=") + path);
    env.push_back("QORVA_CONFIG=" + config);
    env.push_back("QV_TEST_STARTER_DIR=" + dir_ + "/starters");
    for (const auto& [name, value] : extraEnv_) env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::vector<char*> av = {const_cast<char*>("Qorva_startd")};
    for (auto& a : args) av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) dup2(e, 2);
      if (o >= 0) dup2(o, 1);
      execve(kStartd.c_str(), av.data(), envp.data());
      _exit(127);
    }
  }
  int awaitExit() {
    int status = 0;
    bool done = waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
    if (!done) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    return done && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string log() { return fileText(dir_ + "/log/StartLog"); }
  bool logHas(const std::string& text) {
    return waitFor([&] { return log().find(text) != std::string::npos; });
  }
  int logCount(const std::string& text) {
    std::string l = log();
    return qv_test::countOf(l, text);
  }
  void startReady(const std::vector<std::string>& args = {}) {
    start(args);
    ASSERT_TRUE(logHas("STARTD: listening for stream connections on port ")) << log() << fileText(dir_ + "/stderr");
    std::string l = log();
    size_t at = l.find("STARTD: listening for stream connections on port ");
    port_ = atoi(l.c_str() + at + strlen("STARTD: listening for stream connections on port "));
    ASSERT_GT(port_, 0);
  }

  // Sends the orders over one connection; the answers of those that have one.
  std::vector<int> send(std::vector<OrderTx*> orders, Answers& a) {
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->blockQueue();
    for (OrderTx* o : orders) q->enQueue(o, nullptr);
    q->unBlockQueue();
    std::unique_lock<std::mutex> lk(a.mu);
    size_t n = orders.size();
    EXPECT_TRUE(a.cv.wait_for(lk, std::chrono::milliseconds(kDeadlineMs), [&] { return a.finished >= (int)n; }));
    lk.unlock();
    q->deleteQueue();
    std::lock_guard<std::mutex> g(a.mu);
    return a.values;
  }
  OrderTx* jobStart(const StepSpec& s, Answers& a) {
    return new OrderTx(
        3,
        [s](QvStream& st) {
          Job* job = makeJob(s);
          RouteWordScope scope(st, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
          Element* e = job;
          int rc = st.route(e);
          job->rel_ref("test");
          return rc;
        },
        true, &a);
  }
  OrderTx* idOrder(int number, const std::string& id, bool answered, Answers& a, int extra = -12345) {
    return new OrderTx(
        number,
        [id, extra](QvStream& st) {
          string s = id.c_str();
          int rc = st.route(s);
          int x = extra;
          if (rc && extra != -12345) rc = st.route(x);
          return rc;
        },
        answered, &a);
  }
  int askOne(OrderTx* o, Answers& a) {
    std::vector<int> v = send({o}, a);
    return v.empty() ? -1000 : v.back();
  }

  // How rawOrder's peer behaves: its uid (0 stays root), the local address it connects from
  // ("" lets the kernel choose), whether it reads an answer, and whether it resets the
  // connection right after sending.
  struct RawPeer {
    uid_t uid = 0;
    std::string from;
    bool answered = true;
    bool reset = false;
    // Runs here while the peer waits to reset, after it has sent everything.
    std::function<void()> beforeReset;
  };
  static RawPeer asUser(uid_t uid, bool answered = true) {
    RawPeer p;
    p.uid = uid;
    p.answered = answered;
    return p;
  }
  static RawPeer fromAddress(const char* from, bool answered = true) {
    RawPeer p;
    p.from = from;
    p.answered = answered;
    return p;
  }
  static constexpr int kNoAnswer = -100;
  // One order over a connection of its own, sent by a child process so it can be another
  // user or come from another address. body writes what follows the transaction number;
  // null sends the number alone and closes. The answer read, or kNoAnswer.
  int rawOrder(int number, std::function<int(QvStream&)> body, const RawPeer& peer) {
    int fds[2], go[2];
    if (pipe(fds) != 0) return -300;
    if (pipe(go) != 0) return -300;
    pid_t c = fork();
    if (c < 0) return -300;
    if (c == 0) {
      close(fds[0]);
      close(go[1]);
      if (peer.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(peer.uid) != 0)) _exit(2);
      int sock = socket(AF_INET, SOCK_STREAM, 0);
      if (sock < 0) _exit(3);
      if (!peer.from.empty()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (inet_pton(AF_INET, peer.from.c_str(), &a.sin_addr) != 1 ||
            bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
          _exit(3);
      }
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port_));
      inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
      if (connect(sock, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) _exit(4);
      MungeAuthenticator munge;
      AuthTarget target;
      target.host = "127.0.0.1";
      target.port = port_;
      string err;
      if (AuthHandshake::send(sock, munge, target, kOriginSchedd, "localhost", err) != 0) _exit(5);
      NetRecordStream st(new FileDesc(sock), true, QvStream::ENCODE);
      int word = number;
      bool ok = st.route(word) && st.endofrecord(body ? 0 : 1);
      if (ok && body) ok = body(st) && st.endofrecord(1);
      if (!ok) _exit(6);
      if (peer.reset) {
        char byte;
        if (read(go[0], &byte, 1) != 1) _exit(8);
        struct linger l = {1, 0};  // the close below resets the connection
        setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        _exit(0);
      }
      int answer = kNoAnswer;
      if (body && peer.answered && !recv_ack(st, answer)) answer = kNoAnswer;
      if (::write(fds[1], &answer, sizeof answer) != sizeof answer) _exit(7);
      _exit(0);
    }
    close(fds[1]);
    close(go[0]);
    if (peer.reset) {
      if (peer.beforeReset) peer.beforeReset();
      // Only a resetting peer reads this: to another, which may have ended already, the write
      // would find no reader and SIGPIPE would end the test.
      EXPECT_EQ(::write(go[1], "x", 1), 1);
    }
    close(go[1]);
    int answer = kNoAnswer;
    ssize_t n = read(fds[0], &answer, sizeof answer);
    close(fds[0]);
    int st = 0;
    waitpid(c, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "order " << number << " peer status " << st;
    return n == sizeof answer ? answer : kNoAnswer;
  }
  static std::function<int(QvStream&)> idBody(const std::string& id, int extra = -12345) {
    return [id, extra](QvStream& st) {
      string s = id.c_str();
      int rc = st.route(s);
      int x = extra;
      if (rc && extra != -12345) rc = st.route(x);
      return rc;
    };
  }
  static std::function<int(QvStream&)> jobBody(const StepSpec& s) {
    return [s](QvStream& st) {
      Job* job = makeJob(s);
      RouteWordScope scope(st, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
      Element* e = job;
      int rc = st.route(e);
      job->rel_ref("test");
      return rc;
    };
  }

  std::vector<pid_t> starterPids() {
    std::vector<pid_t> pids;
    DIR* d = opendir((dir_ + "/starters").c_str());
    if (d == nullptr) return pids;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.rfind("starter.", 0) == 0 && n.find(".tmp") == std::string::npos) pids.push_back(atoi(n.c_str() + 8));
    }
    closedir(d);
    return pids;
  }
  std::string starterRecord(pid_t p) { return fileText(dir_ + "/starters/starter." + std::to_string(p)); }
  // The record file of the (not recovery) starter started for step id, or "" when there is none.
  std::string starterFileFor(const std::string& id) {
    const std::string argv = "argv Qorva_starter -p 132 -s " + id + " ";
    for (pid_t p : starterPids())
      if (starterRecord(p).find(argv) != std::string::npos) return dir_ + "/starters/starter." + std::to_string(p);
    return "";
  }
  std::string statusPath(const std::string& id) { return dir_ + "/execute/job_status." + id; }

  MungeAuthenticator munge_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  // Put into the startd's environment by start().
  std::vector<std::pair<std::string, std::string>> extraEnv_;
};

TEST_F(StartdTest, OptionsPrintTheVersionOrTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string out;
  } cases[] = {
      {{"-v"}, 0, "131\n"},
      {{"-"}, 1, "Qorva_startd: Usage: Qorva_startd [-f] [-v] [-d] [-c <directory>]\n"},
      {{"-x"}, 1, "Qorva_startd: Usage: Qorva_startd [-f] [-v] [-d] [-c <directory>]\n"},
      {{"-ab"}, 1, "Qorva_startd: Usage: Qorva_startd [-f] [-v] [-d] [-c <directory>]\n"},
  };
  // No configuration exists: "-v" must not need one.
  for (const Case& c : cases) {
    start(c.args);
    EXPECT_EQ(awaitExit(), c.rc) << c.args[0];
    std::string out = fileText(dir_ + "/stdout");
    ASSERT_GE(out.size(), c.out.size()) << c.args[0];
    EXPECT_EQ(out.substr(out.size() - c.out.size()), c.out) << c.args[0];
  }
}

TEST_F(StartdTest, FirstConfigurationErrorsExitWithTheirText) {
  struct Case {
    bool starter, release;
    std::string extra, text;
  } cases[] = {
      {false, true, "", "No Starter executable specified in config file, aborting"},
      {true, false, "", "RELEASEDIR not specified in config file, aborting"},
      {true, true, "JOB_PROLOG = " + dir_ + "/prolog\n",
       "Access error for prolog program, " + dir_ + "/prolog. errno = 13: Permission denied, aborting."},
  };
  write("prolog", "#!/bin/sh\n");
  ASSERT_EQ(chmod((dir_ + "/prolog").c_str(), 0644), 0);
  for (const Case& c : cases) {
    unlink((dir_ + "/log/StartLog").c_str());
    writeConfig(c.extra, c.starter, c.release);
    start({});
    EXPECT_EQ(awaitExit(), 1) << c.text;
    EXPECT_NE(log().find(c.text), std::string::npos) << log();
    EXPECT_EQ(log().find("QORVA_STARTD STARTING UP"), std::string::npos);
  }
}

TEST_F(StartdTest, TimerFallbacksAndPrestartedCorrectionsAreLogged) {
  writeConfig(
      "POLLING_FREQUENCY = 0\nPOLLS_PER_UPDATE = 0\nJOB_ACCT_Q_POLICY = 0\nJOB_LIMIT_POLICY = 0\n"
      "PRESTARTED_STARTERS = -2\nMAX_STARTERS = 0\n");
  startReady({"-i", "-v"});  // "-i" skips the "-v"
  std::string l = log();
  for (const char* want :
       {"**          QORVA_STARTD STARTING UP          **", "Invalid \"POLLING_FEQUENCY\": 0. Using default.",
        "Set POLLING_FREQENCY to 5", "Invalid \"POLLS_PER_UPDATE\". Using default.", "Set POLLS_PER_UPDATE to 24",
        "Timers: poll 5000 ms, accounting 0 ms, limit 120000 ms, terminated steps 3600000 ms",
        "Prestarted_starters value can't be negative( -2). The default(1) is used.",
        "Prestarted_starters value( 1) can't be more the Max_starters( 0)."})
    EXPECT_NE(l.find(want), std::string::npos) << want;
}

TEST_F(StartdTest, AcceptsAJobStartWritesTheStatusFileAndLaunchesTheStarter) {
  writeConfig("");
  // A step that does not checkpoint is not told so by the startd's own environment.
  extraEnv_ = {{"CHECKPOINT", "yes"}};
  startReady();
  Answers a;
  StepSpec s;
  EXPECT_EQ(askOne(jobStart(s, a), a), 1);
  const std::string id = "localhost.1.0";
  ASSERT_TRUE(waitFor([&] { return starterPids().size() == 1; })) << log();
  pid_t p = starterPids()[0];
  std::string rec = starterRecord(p);
  EXPECT_NE(rec.find("argv Qorva_starter -p 132 -s " + id + " -c " + dir_ + "/comm\n"), std::string::npos) << rec;
  EXPECT_NE(rec.find("env PATH=/usr/bin:/etc:/usr/etc\n"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("CHECKPOINT=yes"), std::string::npos);
  EXPECT_TRUE(logHas("JOB_START: Step " + id + ": Starting. Starter process id = " + std::to_string(p)));

  StatusFile f(statusPath(id).c_str());
  string cls, host;
  int uid = 0, initiators = 0, key = 0, dispatch = 0, primary = -1, starter = 0;
  int64_t hard = 0, soft = 0;
  EXPECT_EQ(f.restore(105, &cls), 0);
  EXPECT_EQ(f.restore(107, &host), 0);
  EXPECT_EQ(std::string(host.c_str()), "localhost");
  EXPECT_EQ(f.restore(0, &uid), 0);
  EXPECT_EQ(uid, 65534);
  EXPECT_EQ(f.restore(14, &hard), 0);
  EXPECT_EQ(hard, 400);  // 100 seconds times 4 initiators
  EXPECT_EQ(f.restore(15, &soft), 0);
  EXPECT_EQ(soft, -1);  // not set stays not set
  EXPECT_EQ(f.restore(13, &initiators), 0);
  EXPECT_EQ(initiators, 4);
  EXPECT_EQ(f.restore(24, &key), 0);
  EXPECT_EQ(key, -1);
  EXPECT_EQ(f.restore(18, &dispatch), 0);
  EXPECT_EQ(dispatch, 1000);
  EXPECT_EQ(f.restore(23, &primary), 0);
  EXPECT_EQ(f.restore(6, &starter), 0);
  EXPECT_EQ(starter, p);

  // Duplicates: the same dispatch time is ignored, another is refused; no second starter.
  Answers b;
  EXPECT_EQ(askOne(jobStart(s, b), b), 2);
  StepSpec other = s;
  other.dispatch = 2000;
  Answers c;
  EXPECT_EQ(askOne(jobStart(other, c), c), -1);
  EXPECT_EQ(starterPids().size(), 1u);

  // An unlimited CPU limit is not multiplied by the initiators.
  StepSpec unlimited = s;
  unlimited.job = 2;
  unlimited.cpuHard = QvLimit::UNLIMITED;
  Answers d;
  EXPECT_EQ(askOne(jobStart(unlimited, d), d), 1);
  StatusFile g(statusPath("localhost.2.0").c_str());
  int64_t unlimitedHard = 0;
  EXPECT_EQ(g.restore(14, &unlimitedHard), 0);
  EXPECT_EQ(unlimitedHard, QvLimit::UNLIMITED);
}

TEST_F(StartdTest, AJobStartForAnEndedStepIsIgnoredOrReplacesTheEndedCopy) {
  writeConfig("");
  startReady();
  struct Case {
    const char* what;
    int job;
    int endedDispatch;  // dispatch time kept in the ended copy; the JobStart carries 1000
    int want;
  } cases[] = {
      {"same dispatch time", 30, 1000, 2},
      {"another dispatch time", 31, 500, 1},
  };
  for (const Case& c : cases) {
    const std::string id = "localhost." + std::to_string(c.job) + ".0";
    const std::string endedStatus = dir_ + "/execute/terminated/job_status." + id;
    const std::string endedUsage = dir_ + "/execute/terminated/job_usage." + id;
    ASSERT_EQ(TEST_writeStepStatusFile(endedStatus, "localhost", c.endedDispatch, Status::COMPLETED), 0) << c.what;
    write("execute/terminated/job_usage." + id, "usage");
    StepSpec s;
    s.job = c.job;
    Answers a;
    EXPECT_EQ(askOne(jobStart(s, a), a), c.want) << c.what;
    if (c.want == 2) {
      // Ignored: the new status file is gone, the ended copy stays, no starter.
      EXPECT_FALSE(exists(statusPath(id))) << c.what;
      EXPECT_TRUE(exists(endedStatus) && exists(endedUsage)) << c.what;
      EXPECT_TRUE(logHas("Step " + id + " (dispatched at ")) << c.what;
      EXPECT_EQ(starterFileFor(id), "") << c.what;
    } else {
      // Accepted: the ended copy's two files are removed and the step runs.
      EXPECT_FALSE(exists(endedStatus)) << c.what;
      EXPECT_FALSE(exists(endedUsage)) << c.what;
      EXPECT_TRUE(exists(statusPath(id))) << c.what;
      EXPECT_TRUE(waitFor([&] { return !starterFileFor(id).empty(); })) << c.what << log();
    }
  }
}

TEST_F(StartdTest, ASecondStepWithAListedJobKeyIsRejected) {
  writeConfig("");
  startReady();
  StepSpec first;
  first.job = 40;
  first.jobKey = 7;
  Answers a;
  ASSERT_EQ(askOne(jobStart(first, a), a), 1);
  ASSERT_TRUE(waitFor([&] { return !starterFileFor("localhost.40.0").empty(); })) << log();
  // The second is rejected without taking the key's place, so the third is rejected too.
  for (int job : {41, 42}) {
    StepSpec later = first;
    later.job = job;
    const std::string id = "localhost." + std::to_string(job) + ".0";
    Answers b;
    EXPECT_EQ(askOne(jobStart(later, b), b), 1) << id;
    EXPECT_TRUE(logHas("Job step " + id + " is being rejected for the following reason:")) << id;
    // It ended here: its files are in "terminated" as every rejected step's.
    const std::string ended = dir_ + "/execute/terminated/job_status." + id;
    ASSERT_TRUE(waitFor([&] { return exists(ended); })) << id << log();
    EXPECT_FALSE(exists(statusPath(id))) << id;
    StatusFileStore store(ended.c_str());
    Status st;
    st.setStatusFile(&store);
    EXPECT_EQ(st.restoreStatus(), 0) << id;
    EXPECT_EQ(st.state(), Status::REJECTED) << id;
    ASSERT_FALSE(st.messages().empty()) << id;
    EXPECT_EQ(std::string(st.messages().back().c_str()).rfind("Duplicate job key encountered.", 0), 0u) << id;
    st.setStatusFile(nullptr);
    EXPECT_EQ(starterFileFor(id), "") << id;
  }
  EXPECT_TRUE(exists(statusPath("localhost.40.0")));
}

// The starter's "-c" follows the startd's own "-c" (ignored as the last argument), and "-C"
// appears only when STARTER_COREDIR is set.
TEST_F(StartdTest, TheStartersDirectoriesFollowTheCommOptionAndTheCoreDirectory) {
  ASSERT_EQ(mkdir((dir_ + "/comm2").c_str(), 0700), 0);
  struct Case {
    std::vector<std::string> args;
    std::string extra;
    std::string tail;  // the end of the starter's argv after "-s <id>"
  } cases[] = {
      {{"-c"}, "", " -c " + dir_ + "/comm\n"},
      {{"-c", dir_ + "/comm2"}, "", " -c " + dir_ + "/comm2\n"},
      {{}, "STARTER_COREDIR = " + dir_ + "/cores\n", " -c " + dir_ + "/comm -C " + dir_ + "/cores\n"},
  };
  int job = 50;
  for (const Case& c : cases) {
    writeConfig(c.extra);
    unlink((dir_ + "/log/StartLog").c_str());
    startReady(c.args);
    StepSpec s;
    s.job = job++;
    const std::string id = "localhost." + std::to_string(s.job) + ".0";
    Answers a;
    EXPECT_EQ(askOne(jobStart(s, a), a), 1) << c.tail;
    std::string rec;
    ASSERT_TRUE(waitFor([&] { return !(rec = starterFileFor(id)).empty(); })) << c.tail << log();
    EXPECT_NE(fileText(rec).find("-s " + id + c.tail), std::string::npos) << fileText(rec);
    for (pid_t p : starterPids()) kill(p, SIGKILL);
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0) << c.tail;
    unlink(rec.c_str());
  }
}

TEST_F(StartdTest, RejectionsAreRecordedInTheStatusFile) {
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string extra;
    StepSpec step;
    std::string text;
  };
  StepSpec pvm;
  pvm.type = Step::PVM;
  StepSpec nqs;
  nqs.type = Step::NQS;
  StepSpec ckpt;
  ckpt.checkpoint = StepVars::CHECKPOINT_YES;
  std::vector<Case> cases = {
      {"drained", {"-d"}, "", StepSpec(), "Startd machine suspended, drained or flushed."},
      {"START false", {}, "START = FALSE\n", StepSpec(), "Startd can't eval START expression or is false."},
      {"PVM", {}, "", pvm, "The job step is a PVM job. Version "},
      {"NQS", {}, "", nqs, "The job step is an NQS job. Version "},
      {"checkpoint", {}, "", ckpt, "The job step is a checkpoint job. Version "},
  };
  for (const Case& c : cases) {
    writeConfig(c.extra);
    unlink((dir_ + "/log/StartLog").c_str());
    startReady(c.args);
    Answers a;
    EXPECT_EQ(askOne(jobStart(c.step, a), a), 1) << c.what;
    const std::string id = "localhost.1.0";
    EXPECT_TRUE(logHas("Job step " + id + " is being rejected for the following reason:")) << c.what;
    EXPECT_TRUE(logHas(c.text)) << c.what;
    // A rejected step has ended here: its files have moved into "terminated".
    const std::string ended = dir_ + "/execute/terminated/job_status." + id;
    EXPECT_TRUE(waitFor([&] { return exists(ended); })) << c.what;
    EXPECT_FALSE(exists(statusPath(id))) << c.what;
    StatusFileStore store(ended.c_str());
    Status st;
    st.setStatusFile(&store);
    EXPECT_EQ(st.restoreStatus(), 0) << c.what;
    EXPECT_EQ(st.state(), Status::REJECTED) << c.what;
    ASSERT_FALSE(st.messages().empty()) << c.what;
    EXPECT_EQ(std::string(st.messages().back().c_str()).rfind(c.text, 0), 0u) << c.what;
    st.setStatusFile(nullptr);
    EXPECT_TRUE(starterPids().empty()) << c.what;
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    unlink(ended.c_str());
  }
}

TEST_F(StartdTest, PerStepOrdersAnswerForKnownUnknownAndInvalidSteps) {
  writeConfig("");
  startReady();
  // An ended copy of another step, with dispatch time 77.
  const std::string ended = "localhost.9.0";
  ASSERT_EQ(
      TEST_writeStepStatusFile(dir_ + "/execute/terminated/job_status." + ended, "localhost", 77, Status::COMPLETED),
      0);
  write("execute/terminated/job_usage." + ended, "usage");
  // Most orders for a known step end it (a kill, or a vacate when its starter cannot be
  // reached), and that ending runs on after the answer. Each known row therefore gets a step
  // of its own, started for it, so no earlier row decides its answer.
  const std::string known;
  struct Case {
    const char* what;
    int number;
    std::string id;  // empty: a step started for this row
    int extra;
    int want;
    int signal;  // the signal its starter gets, 0: not checked
  } cases[] = {
      {"InitiateExec known", 64, known, -12345, 1, 0},
      {"InitiateExec unknown", 64, "localhost.5.0", -12345, -1, 0},
      {"InitiateExec ../", 64, "../x.1.0", -12345, -1, 0},
      {"VacateJob", 56, "localhost.5.0", -12345, 1, 0},
      {"KillJob known", 53, known, -12345, 1, SIGINT},
      {"KillJob unknown", 53, "localhost.5.0", -12345, 0, 0},
      {"KillJob a/b", 53, "a/b.1.0", -12345, 0, 0},
      {"PurgeJob known", 16, known, 5555, 1, SIGINT},
      {"PurgeJob unknown", 16, "localhost.5.0", 5555, 0, 0},
      {"VerifyJob right time", 55, known, 1000, 1, 0},
      {"VerifyJob wrong time", 55, known, 999, 0, SIGQUIT},
      {"VerifyJob ended copy", 55, ended, 77, 2, 0},
      {"VerifyJob unknown", 55, "localhost.5.0", 1, 0, 0},
      {"CompleteJob known", 89, known, -12345, 1, 0},
      {"CompleteJob ended", 89, ended, -12345, 2, 0},
      {"CompleteJob unknown", 89, "localhost.5.0", -12345, 0, 0},
  };
  int nextJob = 20;
  for (const Case& c : cases) {
    std::string id = c.id;
    std::string record;
    if (id.empty()) {
      StepSpec s;
      s.job = nextJob++;
      id = "localhost." + std::to_string(s.job) + ".0";
      Answers a;
      ASSERT_EQ(askOne(jobStart(s, a), a), 1) << c.what;
      // The starter records itself once its signal handlers are in place.
      ASSERT_TRUE(waitFor([&] { return !(record = starterFileFor(id)).empty(); })) << c.what << log();
    }
    Answers b;
    EXPECT_EQ(askOne(idOrder(c.number, id, true, b, c.extra), b), c.want) << c.what;
    if (c.signal != 0) {
      const std::string line = "signal " + std::to_string(c.signal) + "\n";
      EXPECT_TRUE(waitFor([&] { return fileText(record).find(line) != std::string::npos; }))
          << c.what << fileText(record);
    }
  }
  Answers r;
  send({idOrder(17, ended, false, r)}, r);
  // The order has no answer: wait until both files are gone.
  EXPECT_TRUE(waitFor([&] {
    return !exists(dir_ + "/execute/terminated/job_status." + ended) &&
           !exists(dir_ + "/execute/terminated/job_usage." + ended);
  }));
}

// Orders for a listed step are taken from root or the administrative account on the machine
// that dispatched it; any other sender is told the step is unknown and nothing is touched.
TEST_F(StartdTest, OrdersFromAnOrdinaryUserOrAnotherMachineAreRefusedAndTouchNothing) {
  // 127.0.0.2 is a machine of the cluster, but not the one that sends the step.
  write("admin", "localhost: type = machine\n127.0.0.2: type = machine\n");
  writeConfig("");
  startReady();
  const std::string ended = "localhost.9.0";
  const std::string endedStatus = dir_ + "/execute/terminated/job_status." + ended;
  ASSERT_EQ(TEST_writeStepStatusFile(endedStatus, "localhost", 77, Status::COMPLETED), 0);
  write("execute/terminated/job_usage." + ended, "usage");
  StepSpec s;
  s.job = 80;
  const std::string id = "localhost.80.0";
  Answers a;
  ASSERT_EQ(askOne(jobStart(s, a), a), 1);
  std::string record;
  ASSERT_TRUE(waitFor([&] { return !(record = starterFileFor(id)).empty(); })) << log();
  const std::string statusBefore = fileText(statusPath(id));

  const uid_t nobody = 65534;
  const std::string byUser = "order refused: uid=65534";
  const std::string byHost = "order for step " + id + " refused: it came from 127.0.0.2, the step from localhost.";
  StepSpec other;
  other.job = 81;
  struct Case {
    const char* what;
    RawPeer peer;
    int number;
    std::function<int(QvStream&)> body;
    int want;
    std::string line;
  } cases[] = {
      {"JobStart by a user", asUser(nobody), 3, jobBody(other), 0, "JOB_START: " + byUser},
      {"InitiateExec by a user", asUser(nobody), 64, idBody(id), -1, "EXEC_START: " + byUser},
      {"VerifyJob by a user", asUser(nobody), 55, idBody(id, 1000), 0, "VERIFY_JOB: " + byUser},
      {"VerifyJob of the ended copy by a user", asUser(nobody), 55, idBody(ended, 77), 0, "VERIFY_JOB: " + byUser},
      {"VacateJob by a user", asUser(nobody), 56, idBody(id), 1, "VACATE_JOB: " + byUser},
      {"KillJob by a user", asUser(nobody), 53, idBody(id), 0, "TERMINATE_JOB: " + byUser},
      {"PurgeJob by a user", asUser(nobody), 16, idBody(id, 5555), 0, "PURGE_JOB: " + byUser},
      {"CompleteJob by a user", asUser(nobody), 89, idBody(id), 0, "COMPLETE_JOB: " + byUser},
      {"CompleteJob of the ended copy by a user", asUser(nobody), 89, idBody(ended), 0, "COMPLETE_JOB: " + byUser},
      {"Preempt by a user", asUser(nobody, false), 95, idBody(id), kNoAnswer, "JOB_PREEMPT: " + byUser},
      {"RmStartdFiles by a user", asUser(nobody, false), 17, idBody(ended), kNoAnswer, "REMOVE_FILES: " + byUser},
      {"InitiateExec from another machine", fromAddress("127.0.0.2"), 64, idBody(id), -1, "EXEC_START: " + byHost},
      {"VerifyJob from another machine", fromAddress("127.0.0.2"), 55, idBody(id, 1000), 0, "VERIFY_JOB: " + byHost},
      {"VacateJob from another machine", fromAddress("127.0.0.2"), 56, idBody(id), 1, "VACATE_JOB: " + byHost},
      {"KillJob from another machine", fromAddress("127.0.0.2"), 53, idBody(id), 0, "TERMINATE_JOB: " + byHost},
      {"CompleteJob from another machine", fromAddress("127.0.0.2"), 89, idBody(id), 0, "COMPLETE_JOB: " + byHost},
      {"Preempt from another machine", fromAddress("127.0.0.2", false), 95, idBody(id), kNoAnswer,
       "JOB_PREEMPT: " + byHost},
  };
  for (const Case& c : cases) {
    int before = logCount(c.line);
    EXPECT_EQ(rawOrder(c.number, c.body, c.peer), c.want) << c.what;
    EXPECT_TRUE(waitFor([&] { return logCount(c.line) > before; })) << c.what << "\n" << log();
  }
  // Nothing reached the starter, no file changed, the other job left no trace.
  EXPECT_EQ(fileText(record).find("signal "), std::string::npos) << fileText(record);
  EXPECT_EQ(fileText(statusPath(id)), statusBefore);
  EXPECT_TRUE(exists(endedStatus));
  EXPECT_TRUE(exists(dir_ + "/execute/terminated/job_usage." + ended));
  EXPECT_FALSE(exists(statusPath("localhost.81.0")));
  EXPECT_EQ(starterFileFor("localhost.81.0"), "");
  EXPECT_EQ(log().find("received preemption order for " + id), std::string::npos);
  // The dispatcher itself is still served.
  Answers b;
  EXPECT_EQ(askOne(idOrder(55, id, true, b, 1000), b), 1);
}

// A connection that ends right after the transaction number gets no answer and costs the
// startd nothing: the next order is served.
TEST_F(StartdTest, AnOrderCutAfterItsNumberGetsNoReplyAndTheNextIsServed) {
  writeConfig("");
  startReady();
  struct Case {
    int number;
    const char* line;
  } cases[] = {
      {3, "JOB_START: Cannot read the job from "}, {64, "EXEC_START: Cannot read Step id."},
      {55, "VERIFY_JOB: Cannot read step id"},     {56, "VACATE_JOB: Can't receive sid"},
      {53, "TERMINATE_JOB: Cannot read sid"},      {16, "PURGE_JOB: Cannot read sid"},
      {89, "COMPLETE_JOB: Cannot read Step id."},  {17, "REMOVE_FILES: Cannot read step id"},
      {95, "JOB_PREEMPT: Cannot read step_id"},    {96, "JOB_RESUME: Cannot read step_id"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rawOrder(c.number, nullptr, RawPeer()), kNoAnswer) << c.number;
    EXPECT_TRUE(logHas(c.line)) << c.number << "\n" << log();
    Answers b;
    EXPECT_EQ(askOne(idOrder(55, "localhost.5.0", true, b, 1), b), 0) << c.number;
  }
}

// The schedd resets the connection right after its JobStart: the answer cannot be written, so
// the step is not started and leaves no status file behind.
TEST_F(StartdTest, AJobStartWhoseAnswerCannotBeWrittenLeavesNothing) {
  writeConfig("");
  startReady();
  StepSpec s;
  s.job = 90;
  const std::string id = "localhost.90.0";
  // An ended copy with another dispatch time: the startd reads it before it answers, so a
  // lock held on it keeps the answer back until the connection is gone.
  const std::string ended = dir_ + "/execute/terminated/job_status." + id;
  ASSERT_EQ(TEST_writeStepStatusFile(ended, "localhost", 500, Status::COMPLETED), 0);
  int held = open(ended.c_str(), O_RDWR);
  ASSERT_GE(held, 0);
  struct flock fl = {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  ASSERT_EQ(fcntl(held, F_OFD_SETLK, &fl), 0);
  RawPeer resetting;
  resetting.reset = true;
  resetting.beforeReset = [&] { EXPECT_TRUE(logHas("JOB_START: Step " + id + " (dispatched at ")) << log(); };
  EXPECT_EQ(rawOrder(3, jobBody(s), resetting), kNoAnswer);
  close(held);  // the peer has reset the connection: now the startd answers
  ASSERT_TRUE(logHas("JOB_START: Step " + id + " Can't send ack.")) << log();
  EXPECT_FALSE(exists(statusPath(id)));
  EXPECT_EQ(starterFileFor(id), "");
  EXPECT_EQ(log().find("JOB_START: Step " + id + ": Starting."), std::string::npos);
  // It is not listed: a VerifyJob finds nothing, and the same JobStart later is taken anew.
  Answers b;
  EXPECT_EQ(askOne(idOrder(55, id, true, b, 1000), b), 0);
  Answers c;
  EXPECT_EQ(askOne(jobStart(s, c), c), 1);
  EXPECT_TRUE(waitFor([&] { return !starterFileFor(id).empty(); })) << log();
}

TEST_F(StartdTest, AJobStartThatDoesNotDecodeGetsNoReplyAndTheNextOrderIsServed) {
  writeConfig("");
  startReady();
  struct Case {
    const char* what;
    std::function<int(QvStream&)> write;
  } cases[] = {
      {"a step instead of a job",
       [](QvStream& st) {
         Step* step = new Step();
         RouteWordScope scope(st, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
         Element* e = step;
         int rc = st.route(e);
         delete step;
         return rc;
       }},
      {"no element at all",
       [](QvStream& st) {
         int junk[] = {999999, -7, 0};
         int rc = 1;
         for (int& j : junk) rc = rc && st.route(j);
         return rc;
       }},
  };
  for (const Case& c : cases) {
    Answers a;
    EXPECT_EQ(askOne(new OrderTx(3, c.write, true, &a), a), -100) << c.what;  // no reply
    Answers b;
    EXPECT_EQ(askOne(idOrder(55, "localhost.5.0", true, b, 1), b), 0) << c.what << log();
  }
  EXPECT_TRUE(logHas("JOB_START: Cannot read the job from "));
  EXPECT_TRUE(starterPids().empty());
  DIR* d = opendir((dir_ + "/execute").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = readdir(d)) EXPECT_NE(std::string(e->d_name).rfind("job_status.", 0), 0u) << e->d_name;
  closedir(d);
}

TEST_F(StartdTest, KeepsPrestartedStartersAndDropsOneThatDies) {
  writeConfig("PRESTARTED_STARTERS = 2\nMAX_STARTERS = 4\n");
  startReady();
  ASSERT_TRUE(waitFor([&] { return starterPids().size() == 2; })) << log();
  for (pid_t p : starterPids()) {
    EXPECT_NE(starterRecord(p).find("argv Qorva_starter -p 132 -c " + dir_ + "/comm\n"), std::string::npos);
    // It may be handed a step that checkpoints.
    EXPECT_NE(starterRecord(p).find("env CHECKPOINT=yes\n"), std::string::npos) << starterRecord(p);
  }
  pid_t victim = starterPids()[0];
  std::string sock = dir_ + "/comm/." + std::to_string(victim) + "_startd_sun";
  write("comm/." + std::to_string(victim) + "_startd_sun", "");
  kill(victim, SIGTERM);
  EXPECT_TRUE(logHas("Prestarted Starter pid " + std::to_string(victim) + " is deleted from starter table"));
  EXPECT_TRUE(waitFor([&] { return !exists(sock); }));
}

TEST_F(StartdTest, AdmittedStepsLeavingFewerFreeSlotsKillTheExcessPrestartedStarters) {
  struct Case {
    int initiators;
    size_t killed;  // of the two prestarted starters, with 4 slots
  } cases[] = {{3, 1}, {4, 2}, {2, 0}};
  writeConfig("PRESTARTED_STARTERS = 2\nMAX_STARTERS = 4\n");
  int job = 60;
  for (const Case& c : cases) {
    unlink((dir_ + "/log/StartLog").c_str());
    startReady();
    ASSERT_TRUE(waitFor([&] { return starterPids().size() == 2; })) << c.initiators << log();
    std::vector<pid_t> prestarted = starterPids();
    StepSpec s;
    s.job = job++;
    s.initiators = c.initiators;
    const std::string id = "localhost." + std::to_string(s.job) + ".0";
    Answers a;
    ASSERT_EQ(askOne(jobStart(s, a), a), 1) << c.initiators;
    ASSERT_TRUE(waitFor([&] { return !starterFileFor(id).empty(); })) << c.initiators << log();
    auto killed = [&] {
      std::vector<pid_t> out;
      for (pid_t p : prestarted)
        if (log().find("The excess pre started starter( Pid = " + std::to_string(p) + ") is killed.") !=
            std::string::npos)
          out.push_back(p);
      return out;
    };
    // The next update decides: the death of the step's starter brings one (the step stays
    // listed, with a recovery starter, so its slots stay in use).
    std::string own = starterFileFor(id);
    pid_t ownPid = atoi(own.c_str() + own.rfind('.') + 1);
    ASSERT_GT(ownPid, 1);
    ASSERT_EQ(kill(ownPid, SIGKILL), 0);
    ASSERT_TRUE(logHas("JOB_RECOVERY: Step " + id + ": Starting in recover mode.")) << c.initiators << log();
    ASSERT_TRUE(logHas("Starters in use(" + std::to_string(c.initiators) + ")")) << c.initiators << log();
    EXPECT_TRUE(waitFor([&] { return killed().size() == c.killed; })) << c.initiators << log();
    for (pid_t p : killed())
      EXPECT_TRUE(waitFor([&] { return starterRecord(p).find("signal 15\n") != std::string::npos; }))
          << c.initiators << starterRecord(p);
    for (pid_t p : starterPids()) kill(p, SIGKILL);
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0) << c.initiators;
    // Counted again once the startd has ended, so a late excess kill is seen as well.
    EXPECT_EQ(killed().size(), c.killed) << c.initiators;
    std::string cmd = "rm -f '" + dir_ + "'/starters/starter.*";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
}

TEST_F(StartdTest, AStartdStartedDrainedStartsNoPrestartedStarter) {
  writeConfig("PRESTARTED_STARTERS = 2\nMAX_STARTERS = 4\n");
  startReady({"-d"});
  EXPECT_TRUE(logHas("The Startd is Drain  or Flush state. No Prestarted Starters started."));
  EXPECT_TRUE(starterPids().empty());
}

TEST(StartdScaling, CpuTimesAreScaledByTheMachineFactorWithSecondsCarried) {
  struct Case {
    double factor;
    time_t sec;
    suseconds_t usec;
    time_t wantSec;
    suseconds_t wantUsec;
  } cases[] = {
      {2.0, 1, 600000, 3, 200000},
      {2.0, 0, 500000, 1, 0},
      {3.0, 0, 900000, 2, 700000},  // 2.7 s: the whole seconds of the microseconds carried
      {1.0, 5, 999999, 5, 999999},
  };
  for (const Case& c : cases) {
    struct timeval tv = {c.sec, c.usec};
    Startd::cpuscaleTimeval(&tv, c.factor);
    EXPECT_EQ(tv.tv_sec, c.wantSec) << c.factor << " " << c.sec << "." << c.usec;
    EXPECT_EQ(tv.tv_usec, c.wantUsec) << c.factor << " " << c.sec << "." << c.usec;
  }
  Startd::cpuscaleTimeval(nullptr, 2.0);  // nothing to scale, no crash

  rusage64 ru{};
  ru.utime_usec = 1600000;
  ru.stime_usec = 900000;
  Startd::cpuscaleRusage(&ru, 3.0);
  EXPECT_EQ(ru.utime_usec, 4800000);
  EXPECT_EQ(ru.stime_usec, 2700000);
}

TEST(StartdScaling, LimitsUnFactorKeepsUnsetAndUnlimitedAndCaps) {
  struct Case {
    int v;
    int want;
  } cases[] = {{10, 15}, {-1, -1}, {2147483647, 2147483647}, {2000000000, 2147483647}, {3, 4}};
  for (const Case& c : cases) EXPECT_EQ(Startd::limitsUnFactor(c.v, 1.5), c.want) << c.v;
}

}  // namespace

// End to end: the real Qorva_startd runs a step through the real Qorva_starter as nobody,
// and a fake schedd on TCP records the statuses (63) and the final usage (60) the startd
// forwards. The JobStart comes from a scripted schedd connection authenticated as root.
#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <pwd.h>
#include <signal.h>
#include <sys/time.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string.h>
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

#include "qvapi/base/Clock.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/QvType.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "startd/StatusFileFixture.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetFile.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

constexpr int kDeadlineMs = 30000;
constexpr uid_t kNobody = 65534;
const std::string kStartd = std::string(QV_BIN_DIR) + "/Qorva_startd";
const std::string kStarter = std::string(QV_BIN_DIR) + "/Qorva_starter";

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool waitFor(const std::function<bool()>& cond, int ms = kDeadlineMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    poll(nullptr, 0, 10);  // polling interval of a condition wait
  }
  return cond();
}

// What the fake schedd received.
struct Received {
  int number;  // 63 or 60
  int state;
  std::vector<std::string> messages;
  int64_t userUsec;
};

class NoResolver : public AddressResolver {
 public:
  int resolve(const char*, std::vector<string>&) override { return 0; }
};

class FakeSchedd;
FakeSchedd* theSchedd = nullptr;

// Answers 63 with answer63 and 60 with 0, recording each.
// The file the fake schedd's SendExecutable (59) sends the starter for every step ("": none).
std::string scheddExecutable;

class FakeSchedd : public NetProcess {
 public:
  // port -1: one of the system's choosing.
  explicit FakeSchedd(int port = -1) : NetProcess(1), info_(port) {
    theSchedd = this;
    setAuthenticator(&munge_);
    setSecurityPolicy(std::make_shared<SecurityPolicy>());
    NoResolver r;
    peerBinding().configure({ClusterMachineNames{"localhost", {"127.0.0.1"}}}, "localhost", r);
    setLocalNames({"localhost", "127.0.0.1"});
    commandTable().set(63, "JobStatus", &CommandDriver<Status63>::run);
    commandTable().set(60, "AcctUpdate", &CommandDriver<Acct60>::run);
    commandTable().set(20, "StartdInfo", &CommandDriver<Info20>::run);
    commandTable().set(120, "SendAllAdapters", &CommandDriver<Adapters120>::run);
    commandTable().set(27, "StartdShutdown", &CommandDriver<Shutdown27>::run);
    commandTable().set(59, "SendExecutable", &CommandDriver<Exec59>::run);
  }
  ~FakeSchedd() override {
    stopListeners(10000);
    theSchedd = nullptr;
  }
  const char* myName() override { return "FakeSchedd"; }
  int start() { return startStreamConnectionThread(&info_); }
  int port() const { return info_.port(); }

  void add(Received r) {
    std::lock_guard<std::mutex> g(mu_);
    got_.push_back(std::move(r));
  }
  std::vector<Received> received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }
  std::atomic<int> answer63{1};
  // The collector's answer to 120.
  std::atomic<int> schedType{3};
  std::atomic<int> preemptType{0};
  std::atomic<int> reports20{0};
  std::atomic<int> adapters120{0};
  std::atomic<int> decoded20{0};  // reports that decoded as a machine record
  std::atomic<int> shutdowns27{0};

 private:
  static Received fromStatus(int number, Status* s) {
    Received r{number, s->state(), {}, s->taskRusage().usage().utime_usec};
    for (const string& m : s->messages()) r.messages.push_back(m.c_str());
    return r;
  }
  class Status63 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      int dispatch = 0;
      Status* s = nullptr;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->route(dispatch);
      if (status_) status_ = stream_->route(s);
      // One skip ends the status record; the connection loop skips the second, empty one (a
      // second skip here would take the next request's first record with it).
      if (status_) status_ = stream_->skiprecord();
      if (status_ && s != nullptr) {
        theSchedd->add(fromStatus(63, s));
        status_ = send_ack(*stream_, theSchedd->answer63.load());
      }
      if (s != nullptr) {
        // A decoded record is reference counted: taking and dropping one frees it.
        s->get_ref("fake");
        s->rel_ref("fake");
      }
    }
  };
  class Acct60 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      Status* s = nullptr;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->route(s);
      if (status_) status_ = stream_->skiprecord();
      if (status_ && s != nullptr) {
        theSchedd->add(fromStatus(60, s));
        status_ = send_ack(*stream_, 0);
      }
      if (s != nullptr) {
        // A decoded record is reference counted: taking and dropping one frees it.
        s->get_ref("fake");
        s->rel_ref("fake");
      }
    }
  };

  class Info20 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      datum d;
      status_ = stream_->route(d);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      MemoryStream in(&d, QvStream::DECODE);
      in.setRouteWord(0x43000014);
      Element* e = nullptr;
      if (in.route(e) && e != nullptr && e->sub_type() == QV_QvMachine) theSchedd->decoded20++;
      // Counted after the decoding, so a reader that sees the report sees its outcome too.
      theSchedd->reports20++;
      if (Context* c = dynamic_cast<Context*>(e)) {
        c->get_ref("fake");
        c->rel_ref("fake");
      } else if (e != nullptr) {
        e->deallocate();
      }
    }
  };
  class Shutdown27 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      status_ = stream_->skiprecord();
      if (status_) theSchedd->shutdowns27++;
    }
  };
  class Adapters120 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      datum d;
      status_ = stream_->route(d);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theSchedd->adapters120++;
      stream_->encode();
      int specs[] = {17038, 17080};
      int values[] = {theSchedd->schedType.load(), theSchedd->preemptType.load()};
      for (int i = 0; status_ && i < 2; i++) {
        status_ = stream_->route(specs[i]);
        Element* v = Element::allocate_int(values[i]);
        if (status_) status_ = stream_->route(v);
        v->deallocate();
      }
      int end = 4001;
      if (status_) status_ = stream_->route(end);
      if (status_) status_ = stream_->endofrecord(1);
    }
  };

  // The schedd's side of the executable staging: 1 and the file, or 0 when there is none.
  class Exec59 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      int answer = scheddExecutable.empty() ? 0 : 1;
      stream_->encode();
      status_ = stream_->route(answer) && stream_->endofrecord(1);
      if (status_ && answer == 1) status_ = NetFile::send(*stream_, scheddExecutable.c_str()) >= 0;
    }
  };

  MungeAuthenticator munge_;
  InetListenInfo info_;
  std::mutex mu_;
  std::vector<Received> got_;
};

// One order over its own connection; records the answer.
class OrderTx : public OutboundTransAction {
 public:
  // answered false: the order has no answer; the recorded value is 0 once it was sent.
  OrderTx(int number, std::function<int(QvStream&)> write, std::atomic<int>* answer, bool answered = true)
      : OutboundTransAction(number, SOCKET_STREAM), write_(std::move(write)), answer_(answer), answered_(answered) {}
  void do_command() override {
    stream_->encode();
    status_ = write_(*stream_);
    if (status_) status_ = stream_->endofrecord(1);
    int a = answered_ ? -99 : 0;
    if (status_ && answered_) status_ = recv_ack(*stream_, a);
    answer_->store(status_ ? a : -100);
  }
  int reInit(int) override { return 0; }

 private:
  std::function<int(QvStream&)> write_;
  std::atomic<int>* answer_;
  bool answered_;
};

class StartdStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/startd_step_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/comm", "/log"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    // Root's and not writable by users, but open to look through: the run directories of the
    // steps in it are the users'.
    ASSERT_EQ(mkdir((dir_ + "/execute").c_str(), 0755), 0);
    scheddExecutable = dir_ + "/job.sh";
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir_ + "/home").c_str(), kNobody, kNobody), 0);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n";
    MachineQueueSettings s;
    s.authenticator = &munge_;
    s.senderCode = kOriginSchedd;
    s.senderHost = "localhost";
    s.localHost = "localhost";
    s.connectTimeoutMs = 5000;
    MachineQueue::setSettings(s);
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
  void TearDown() override {
    if (parent_ > 0) {
      kill(parent_, SIGKILL);
      waitpid(parent_, nullptr, 0);
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    }
    schedd_.reset();
    if (dir_.rfind("/tmp/startd_step_test.", 0) == 0) system(("rm -rf '" + dir_ + "'").c_str());
  }

  void writeExec(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), 0755);
  }

  // listening: wait until the startd listens (a startd that ends at once may never log it).
  void startStartd(const std::string& extra = "", bool listening = true) {
    writeConfig(extra);
    std::string config = dir_ + "/Qorva_config", err = dir_ + "/stderr";
    mkdir((dir_ + "/mail").c_str(), 0755);
    int relay[2] = {-1, -1};
    if (viaParent_) ASSERT_EQ(pipe(relay), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ > 0 && viaParent_) {
      // The child is the startd's parent; it tells the startd's pid and waits to be killed.
      parent_ = pid_;
      close(relay[1]);
      pid_ = -1;
      ASSERT_EQ(read(relay[0], &pid_, sizeof pid_), static_cast<ssize_t>(sizeof pid_));
      close(relay[0]);
    }
    if (pid_ == 0 && viaParent_) {
      close(relay[0]);
      pid_t startd = fork();
      if (startd > 0) {
        if (::write(relay[1], &startd, sizeof startd) != sizeof startd) _exit(1);
        for (;;) pause();
      }
      if (startd < 0) _exit(1);
      close(relay[1]);
    }
    if (pid_ == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e >= 0) {
        dup2(e, 1);
        dup2(e, 2);
      }
      setenv("QORVA_CONFIG", config.c_str(), 1);
      setenv("FAKE_MAIL_DIR", (dir_ + "/mail").c_str(), 1);
      execl(kStartd.c_str(), "Qorva_startd", static_cast<char*>(nullptr));
      _exit(127);
    }
    if (!listening) return;
    const std::string tag = "STARTD: listening for stream connections on port ";
    ASSERT_TRUE(waitFor([&] { return log().find(tag) != std::string::npos; })) << log() << readFile(err);
    port_ = atoi(log().c_str() + log().find(tag) + tag.size());
  }
  // The startd's configuration with extra appended (also what a SIGHUP re-reads).
  void writeConfig(const std::string& extra) {
    std::ofstream(dir_ + "/Qorva_config")
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n"
        << "LOG = " << dir_ << "/log\nCOMM = " << dir_ << "/comm\nEXECUTE = " << dir_ << "/execute\n"
        << "STARTD_STREAM_PORT = -1\nSTARTD_DGRAM_PORT = 0\nSTARTD_DEBUG = D_STARTD D_FULLDEBUG\n"
        << "STARTER_DEBUG = D_STARTER\nSTARTER = " << kStarter << "\nRELEASEDIR = " << dir_ << "\n"
        << "STARTER_LOG = " << dir_ << "/log/StarterLog\nSCHEDD_STREAM_PORT = " << schedd_->port() << "\n"
        << "CENTRAL_MANAGER_LIST = localhost\nNEGOTIATOR_COLLECTOR_PORT = "
        << (collectorPort_ > 0 ? collectorPort_ : schedd_->port()) << "\n"
        << "MAIL_PROGRAM = " << QV_BIN_DIR << "/qv_mail_recorder\n" << extra;
  }
  std::string log() { return readFile(dir_ + "/log/StartLog"); }
  std::string allLogs() {
    std::string all = log() + readFile(dir_ + "/log/StarterLog") + readFile(dir_ + "/stderr");
    DIR* d = opendir((dir_ + "/log").c_str());
    while (struct dirent* e = d ? readdir(d) : nullptr)
      if (std::string(e->d_name).rfind("StarterLog.", 0) == 0) all += readFile(dir_ + "/log/" + e->d_name);
    if (d) closedir(d);
    return all;
  }

  // The job: nobody runs job.sh in home; one serial step on localhost.
  Job* makeJob(int dispatch) {
    Job* job = new Job();
    job->get_ref("test");
    job->setNumber(1);
    job->setScheddHost("localhost");
    auto* c = new Credential();
    passwd* pw = getpwuid(kNobody);
    c->userName = pw ? pw->pw_name : "nobody";
    c->uid = kNobody;
    c->gid = pw ? static_cast<int>(pw->pw_gid) : static_cast<int>(kNobody);
    job->setCredential(c);
    Step* step = new Step();
    step->setNumber(0);
    step->dispatchTime = dispatch;
    StepVars& v = step->stepVars();
    v.initialDir = (dir_ + "/home").c_str();
    v.inputFile = "/dev/null";
    v.outputFile = "out";
    v.errorFile = "err";
    v.shell = "/bin/sh";
    v.umask = 077;
    v.wallClockLimit.setHard(100);
    v.wallClockLimit.setSoft(50);
    if (tweak_) tweak_(v);
    auto* node = new Node();
    node->initiatorCount = 1;
    auto* task = new Task();
    task->kind = Task::MASTER;
    task->taskVars().executable = (dir_ + "/job.sh").c_str();
    node->tasks.append(task);
    step->nodes.append(node);
    step->addMachineStatus("localhost");
    job->addStep(step);
    return job;
  }
  int jobStart(int dispatch) {
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(3, [this, dispatch](QvStream& st) {
      Job* job = makeJob(dispatch);
      RouteWordScope scope(st, 0x24000003);
      Element* e = job;
      int rc = st.route(e);
      job->rel_ref("test");
      return rc;
    }, &answer), nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  }
  // Sends one order for step id to the startd; its answer (0 for an order without one).
  int order(int number, const std::string& id, bool answered, int extra = -12345) {
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(number, [id, extra](QvStream& st) {
      string s = id.c_str();
      int x = extra;
      return st.route(s) && (extra == -12345 || st.route(x));
    }, &answer, answered), nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  }
  // The status codes the fake schedd got in 63, in order.
  std::vector<int> states() {
    std::vector<int> v;
    for (auto& r : schedd_->received())
      if (r.number == 63) v.push_back(r.state);
    return v;
  }
  bool sawState(int code) {
    for (int s : states())
      if (s == code) return true;
    return false;
  }
  // Waits until the fake schedd has n records.
  std::vector<Received> awaitReceived(size_t n) {
    waitFor([&] { return schedd_->received().size() >= n; });
    return schedd_->received();
  }

  // The startd's exit status (-1 when it did not end within the deadline).
  int awaitExit(int ms = kDeadlineMs) {
    int status = 0;
    if (!waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, ms)) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  int logCount(const std::string& text) {
    std::string l = log();
    int n = 0;
    for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) n++;
    return n;
  }
  bool processGone(int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return stat.empty() || (close != std::string::npos && stat[close + 2] == 'Z');
  }
  int starterPidFromLog() {
    const std::string tag = "Starting. Starter process id = ";
    std::string l = log();
    size_t at = l.find(tag);
    return at == std::string::npos ? -1 : atoi(l.c_str() + at + tag.size());
  }

  MungeAuthenticator munge_;
  std::unique_ptr<FakeSchedd> schedd_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int collectorPort_ = -1;  // > 0: the collector the startd is given instead of the fake
  std::function<void(StepVars&)> tweak_;  // changes the step variables of makeJob's step
  // Set: startStartd runs the startd under a process of its own (parent_), so the test can
  // leave the startd an orphan.
  bool viaParent_ = false;
  pid_t parent_ = -1;
};

TEST_F(StartdStepTest, AStepRunsThroughTheStarterAndItsStatusesReachTheSchedd) {
  // CPU-bound for a moment, so the usage shows user time.
  writeExec("job.sh", "#!/bin/sh\ni=0\nwhile [ $i -lt 60000 ]; do i=$((i+1)); done\nexit 3\n");
  startStartd();
  const std::string id = "localhost.1.0";
  const std::string runDir = dir_ + "/execute/" + id;
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  // A run directory of the step's user, with content: removed as the user at the end.
  ASSERT_EQ(mkdir(runDir.c_str(), 0700), 0);
  ASSERT_EQ(chown(runDir.c_str(), kNobody, kNobody), 0);
  std::ofstream(runDir + "/scratch") << "x";
  ASSERT_EQ(chown((runDir + "/scratch").c_str(), kNobody, kNobody), 0);

  std::vector<Received> r = awaitReceived(4);
  ASSERT_EQ(r.size(), 4u) << allLogs();
  EXPECT_EQ(r[0].number, 63);
  EXPECT_EQ(r[0].state, Status::READY);
  EXPECT_EQ(r[1].number, 63);
  EXPECT_EQ(r[1].state, Status::RUNNING);
  EXPECT_EQ(r[2].number, 60);
  EXPECT_EQ(r[2].state, Status::COMPLETED);
  EXPECT_GT(r[2].userUsec, 0) << allLogs();
  EXPECT_EQ(r[3].number, 63);
  EXPECT_EQ(r[3].state, Status::COMPLETED);
  bool found = false;
  for (auto& m : r[3].messages) found |= m.find("exited normally and returned an exit code of 3") != std::string::npos;
  EXPECT_TRUE(found) << allLogs();

  // The step has left the machine: files in "terminated", run directory gone, the starter's
  // own log merged into the starter log.
  EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status." + id); })) << allLogs();
  EXPECT_FALSE(exists(dir_ + "/execute/job_status." + id));
  EXPECT_TRUE(waitFor([&] { return !exists(runDir); })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return readFile(dir_ + "/log/StarterLog").find("STARTER exiting") != std::string::npos; }))
      << allLogs();
  // The same start order again concerns a step that has ended here.
  EXPECT_EQ(jobStart(1000), 2);
}

// The schedd's orders reach the starter as signals or transactions: each ends the running
// step with its status, and the job sees what the order sends.
TEST_F(StartdStepTest, ScheddOrdersEndTheRunningStep) {
  const std::string sigs = dir_ + "/sigs";
  writeExec("job.sh", "#!/bin/sh\nfor s in TERM QUIT INT; do trap \"echo $s >> " + sigs +
                          "; exit 0\" $s; done\nwhile :; do sleep 0.05; done\n");
  const std::string id = "localhost.1.0";
  auto idOnly = [id](QvStream& st) {
    string s = id.c_str();
    return st.route(s);
  };
  auto idAndTime = [id](QvStream& st) {
    string s = id.c_str();
    int t = 999;  // not the dispatch time
    return st.route(s) && st.route(t);
  };
  struct Case {
    const char* name;
    int number;
    std::function<int(QvStream&)> write;
    int answer63;  // the schedd's answer to every status
    int state;
    std::string message, jobGot;
  } cases[] = {
      {"KillJob", 53, idOnly, 1, Status::REMOVED, "Received remove order, step will be terminated.", "TERM"},
      {"VerifyJob wrong time", 55, idAndTime, 1, Status::REMOVED, "Received kill order, step will be terminated.",
       "QUIT"},
      {"VacateJob", 56, idOnly, 1, Status::VACATED_2, "Received vacate order, step will be terminated.", "TERM"},
      {"CompleteJob", 89, idOnly, 1, Status::COMPLETED, "", "TERM"},
      {"schedd does not know the step", 0, nullptr, -1, Status::REMOVED,
       "Received kill order, step will be terminated.", "QUIT"},
  };
  for (const Case& c : cases) {
    std::ofstream(sigs, std::ios::trunc).close();
    chmod(sigs.c_str(), 0666);
    schedd_->answer63.store(c.answer63);
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << c.name;
    ASSERT_TRUE(waitFor([&] {
      for (auto& r : schedd_->received())
        if (r.number == 63 && r.state == Status::RUNNING) return true;
      return false;
    })) << c.name << allLogs();
    if (c.number != 0) {
      std::atomic<int> answer{-1000};
      auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
      q->enQueue(new OrderTx(c.number, c.write, &answer), nullptr);
      waitFor([&] { return answer.load() != -1000; });
      q->deleteQueue();
    }
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
    })) << c.name << allLogs();
    Received last = schedd_->received().back();
    EXPECT_EQ(last.state, c.state) << c.name << allLogs();
    if (!c.message.empty()) {
      bool found = false;
      for (auto& m : last.messages) found |= m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << c.name << allLogs();
    }
    EXPECT_NE(readFile(sigs).find(c.jobGot), std::string::npos) << c.name << readFile(sigs);
    // A schedd that does not know the ended step has its files removed.
    const std::string ended = dir_ + "/execute/terminated/job_status." + id;
    if (c.answer63 < 0)
      EXPECT_TRUE(waitFor([&] { return !exists(ended); })) << c.name << allLogs();
    else
      EXPECT_TRUE(waitFor([&] { return exists(ended); })) << c.name << allLogs();
    kill(pid_, SIGTERM);
    waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    pid_ = -1;
    unlink(ended.c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// A prestarted starter announces itself (129), gets the next step over its own socket (128)
// and runs it; a replacement is started at once.
TEST_F(StartdStepTest, APrestartedStarterGetsTheStepByJobStep) {
  writeExec("job.sh", "#!/bin/sh\nexit 0\n");
  startStartd("PRESTARTED_STARTERS = 1\nMAX_STARTERS = 2\n");
  const std::string ready = "Prestarted starter (pid = ";
  ASSERT_TRUE(waitFor([&] { return log().find(ready) != std::string::npos; })) << allLogs();
  std::string l = log();
  int idle = atoi(l.c_str() + l.find(ready) + ready.size());
  ASSERT_GT(idle, 0);
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    return log().find("JOB_START: Step localhost.1.0: Starting. Starter process id = " + std::to_string(idle)) !=
           std::string::npos;
  })) << allLogs();
  std::vector<Received> r = awaitReceived(4);
  ASSERT_EQ(r.size(), 4u) << allLogs();
  EXPECT_EQ(r[0].state, Status::READY);
  EXPECT_EQ(r[3].state, Status::COMPLETED);
  // The idle starter had no step on its command line.
  std::string cmdline = readFile("/proc/" + std::to_string(idle) + "/cmdline");
  EXPECT_EQ(cmdline.find("-s"), std::string::npos);
  // A replacement announces itself too.
  EXPECT_TRUE(waitFor([&] {
    std::string all = allLogs();
    size_t first = all.find("Sending starter pid ");
    return first != std::string::npos && all.find("Sending starter pid ", first + 1) != std::string::npos;
  })) << allLogs();
}

// A starter that dies while its step runs is replaced by one in recovery mode, which kills
// what the old starter left, reports the step vacated and closes it: one usage report and
// one final status. Rows: the starter killed under a running startd; the starter and the
// startd killed, then a new startd on the same directories.
TEST_F(StartdStepTest, AStarterThatDiesIsReplacedByARecoveryStarter) {
  struct Case {
    const char* name;
    bool startdToo;
  } cases[] = {{"starter killed", false}, {"starter and startd killed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string jobPid = dir_ + "/jobpid";
    std::ofstream(jobPid).close();
    chmod(jobPid.c_str(), 0666);
    writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
    startStartd();
    ASSERT_EQ(jobStart(1000), 1);
    ASSERT_TRUE(waitFor([&] { return atoi(readFile(jobPid).c_str()) > 0 && sawState(Status::RUNNING); }))
        << allLogs();
    int job = atoi(readFile(jobPid).c_str());
    int starter = starterPidFromLog();
    ASSERT_GT(starter, 0);
    size_t before = schedd_->received().size();
    if (c.startdToo) {
      ASSERT_EQ(kill(pid_, SIGKILL), 0);
      ASSERT_GE(awaitExit(), 0);
    }
    kill(starter, SIGKILL);
    if (c.startdToo) {
      ASSERT_TRUE(waitFor([&] { return processGone(starter); }));
      rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
      startStartd();
    }
    bool jobGoneAtReport = false;
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      bool ended = r.size() > before && r.back().number == 63 && !Status::isActive(r.back().state);
      if (ended) jobGoneAtReport = processGone(job);
      return ended;
    })) << allLogs();
    EXPECT_TRUE(jobGoneAtReport) << "the old job's processes end before the step is reported";
    std::vector<Received> r = schedd_->received();
    int finals = 0;
    bool text = false;
    for (size_t i = before; i < r.size(); i++) {
      if (r[i].number != 63 || Status::isActive(r[i].state)) continue;
      finals++;
      EXPECT_EQ(r[i].state, Status::VACATED_2);
      for (auto& m : r[i].messages) text |= m.find("The job step is vacated.") != std::string::npos;
    }
    EXPECT_EQ(finals, 1) << allLogs();
    // The final usage is queued with the final status; it may land just after it.
    auto usageReports = [&] {
      int n = 0;
      auto all = schedd_->received();
      for (size_t i = before; i < all.size(); i++) n += all[i].number == 60;
      return n;
    };
    EXPECT_TRUE(waitFor([&] { return usageReports() >= 1; })) << allLogs();
    EXPECT_EQ(usageReports(), 1) << allLogs();
    EXPECT_TRUE(text) << allLogs();
    std::string l = log();
    EXPECT_NE(l.find("Step localhost.1.0: Starting Qorva_starter in recovery mode"), std::string::npos) << l;
    EXPECT_NE(l.find("JOB_RECOVERY: Step localhost.1.0: Starting in recover mode. Starter process id = "),
              std::string::npos)
        << l;
    EXPECT_NE(allLogs().find("Starter is running in recovery mode."), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status.localhost.1.0"); })) << allLogs();
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// The starter's transactions: taken on the Unix socket from root, with their answers for
// known, unknown and unreadable reports; refused over TCP.
TEST_F(StartdStepTest, StarterReportsAreCheckedAndAnswered) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] {
    for (auto& r : schedd_->received())
      if (r.state == Status::RUNNING) return true;
    return false;
  })) << allLogs();
  const std::string known = "localhost.1.0", unknown = "localhost.7.0";
  auto withId = [](const std::string& id, std::function<int(QvStream&)> more) {
    return [id, more](QvStream& st) {
      string s = id.c_str();
      return st.route(s) && (more == nullptr || more(st));
    };
  };
  auto garbage = [](QvStream& st) {
    datum d("not a step", 10);
    return st.route(d);
  };
  auto validStep = [](QvStream& st) {
    // A step whose status here says COMPLETED: it must not be taken for an unknown step.
    Step step;
    step.addMachineStatus("localhost")->state(Status::COMPLETED);
    datum d;
    MemoryStream out(&d, QvStream::ENCODE);
    out.setRouteWord(0x5400003f);
    Step* p = &step;
    if (!out.route(p) || !out.flush()) return 0;
    return st.route(d);
  };
  auto ask = [&](const std::string& where, int number, std::function<int(QvStream&)> write) {
    std::atomic<int> answer{-1000};
    MachineQueue* q = where == "tcp" ? new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM)
                                     : new MachineQueue((dir_ + "/comm/" + StartdUnixStreamFileName).c_str(),
                                                        SOCKET_STREAM);
    q->enQueue(new OrderTx(number, write, &answer), nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  };
  struct Case {
    const char* name;
    std::string where;
    int number;
    std::function<int(QvStream&)> write;
    int want;  // -100: no answer
  } cases[] = {
      {"63 unknown step", "unix", 63, withId(unknown, validStep), -1},
      {"63 undecodable", "unix", 63, withId(known, garbage), -1},
      {"88 unknown step", "unix", 88, withId(unknown, nullptr), 0},
      {"116 unknown step", "unix", 116, withId(unknown, nullptr), -100},
      {"92 no switch adapter", "unix", 92,
       [](QvStream& st) {
         string a = "en0";
         int n = 1, w = 4;
         return st.route(a) && st.route(n) && st.route(w);
       },
       0},
      {"63 over TCP", "tcp", 63, withId(known, validStep), -100},
      {"117 known step", "unix", 117, withId(known, nullptr), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.where, c.number, c.write), c.want) << c.name << allLogs();
  // Neither the unreadable report nor the refused one changed the step: it still runs and
  // ends normally.
  EXPECT_NE(log().find("Transaction 63 refused"), std::string::npos) << log();
  EXPECT_NE(log().find("Notification of user tasks termination received from Starter for job step " + known),
            std::string::npos);
  std::ofstream(flag).close();
  ASSERT_TRUE(waitFor([&] {
    auto r = schedd_->received();
    return !r.empty() && r.back().number == 63 && r.back().state == Status::COMPLETED;
  })) << allLogs();
}

// StepLimit (90) from the central manager: a known step's starter is told (78) and ends the
// job (hard) or signals it (soft); an unknown step is answered 0.
TEST_F(StartdStepTest, StepLimitReachesTheStarter) {
  const std::string sigs = dir_ + "/sigs";
  writeExec("job.sh", "#!/bin/sh\ntrap \"echo XCPU >> " + sigs + "; exit 0\" XCPU\necho started >> " + sigs +
                          "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    std::string id;
    int type;
    int answer;
    int state;  // the final status (0: the step is not touched)
    std::string message, jobGot;
  } cases[] = {
      {"hard", "localhost.1.0", 2, 1, Status::REMOVED,
       "Hard wall_clock_limit limit exceeded. Soft limit 50, Hard limit 100", ""},
      {"soft", "localhost.1.0", 3, 1, Status::COMPLETED,
       "Soft wall_clock_limit limit exceeded. Soft limit 50, Hard limit 100", "XCPU"},
      {"unknown step", "localhost.8.0", 2, 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(sigs, std::ios::trunc).close();
    chmod(sigs.c_str(), 0666);
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << c.name;
    ASSERT_TRUE(waitFor([&] { return readFile(sigs).find("started") != std::string::npos; })) << c.name << allLogs();
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    std::string id = c.id;
    int type = c.type;
    q->enQueue(new OrderTx(90, [id, type](QvStream& st) {
      string s = id.c_str();
      int t = type;
      return st.route(s) && st.route(t);
    }, &answer), nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    EXPECT_EQ(answer.load(), c.answer) << c.name;
    if (c.state != 0) {
      ASSERT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
      })) << c.name << allLogs();
      Received last = schedd_->received().back();
      EXPECT_EQ(last.state, c.state) << c.name << allLogs();
      bool found = false;
      for (auto& m : last.messages) found |= m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << c.name << allLogs();
      if (!c.jobGot.empty()) EXPECT_NE(readFile(sigs).find(c.jobGot), std::string::npos) << c.name;
    } else {
      EXPECT_NE(log().find("StepLimit: Unable to locate job data for step " + c.id), std::string::npos);
      // The step was not touched: it ends when its starter is told to remove it.
      const std::string tag = "Starting. Starter process id = ";
      int starter = atoi(log().c_str() + log().find(tag) + tag.size());
      ASSERT_GT(starter, 0);
      kill(starter, SIGINT);
      EXPECT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        return !r.empty() && r.back().number == 63 && r.back().state == Status::REMOVED;
      })) << allLogs();
    }
    kill(pid_, SIGTERM);
    waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    pid_ = -1;
    unlink((dir_ + "/execute/terminated/job_status.localhost.1.0").c_str());
    unlink((dir_ + "/execute/job_status.localhost.1.0").c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// The machine goes to the collector: the adapter list at start-up with the scheduler check,
// and the machine report at the first poll.
TEST_F(StartdStepTest, TheMachineIsReportedAndTheSchedulerTypeChecked) {
  startStartd("POLLING_FREQUENCY = 1\n");
  EXPECT_TRUE(waitFor([&] { return schedd_->adapters120.load() >= 1; })) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    return log().find("matches local scheduler type, QV_DEFAULT.") != std::string::npos;
  })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return schedd_->reports20.load() >= 1; })) << allLogs();
  EXPECT_EQ(schedd_->decoded20.load(), schedd_->reports20.load());
  kill(pid_, SIGTERM);
  waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
  pid_ = -1;

  // Another scheduler at the central manager ends the startd.
  unlink((dir_ + "/log/StartLog").c_str());
  schedd_->schedType.store(1);
  startStartd("", false);
  EXPECT_TRUE(waitFor([&] {
    return log().find("SendAllAdapters: Central Manager scheduler type, BACKFILL, does not match local scheduler "
                      "type, QV_DEFAULT.") != std::string::npos;
  })) << allLogs();
  EXPECT_NE(log().find("SendAllAdapters: Initiating shutdown."), std::string::npos);
  // The ordered shutdown: status 0.
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  EXPECT_NE(log().find("Shutdown completed. Exiting now."), std::string::npos);
}

// Preempt stops the running step and reports PREEMPTED; Resume reports the state before. A
// preempt before READY waits for READY, and a resume in between cancels it.
TEST_F(StartdStepTest, PreemptAndResumeReachTheStarter) {
  const std::string go = dir_ + "/go", prologGo = dir_ + "/prolog_go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  writeExec("prolog", "#!/bin/sh\nwhile [ ! -e " + prologGo + " ]; do sleep 0.05; done\nexit 0\n");
  const std::string id = "localhost.1.0";
  struct Case {
    const char* name;
    bool beforeReady;
    bool resume;
    std::vector<int> want;  // the statuses after RUNNING, in order
  } cases[] = {
      {"running", false, true, {Status::PREEMPTED, Status::RUNNING, Status::COMPLETED}},
      {"before READY", true, false, {Status::PREEMPTED}},
      {"before READY, resumed", true, true, {Status::COMPLETED}},
  };
  for (const Case& c : cases) {
    unlink(go.c_str());
    unlink(prologGo.c_str());
    if (!c.beforeReady) std::ofstream(prologGo).close();
    startStartd("JOB_PROLOG = " + dir_ + "/prolog\n");
    ASSERT_EQ(jobStart(1000), 1) << c.name;
    if (c.beforeReady) {
      ASSERT_TRUE(waitFor([&] { return allLogs().find("Prolog program, ") != std::string::npos; })) << c.name;
      EXPECT_EQ(order(95, id, false), 0);
      EXPECT_TRUE(waitFor([&] {
        return log().find("has not reached READY state, setting a pending preempt request") != std::string::npos;
      })) << c.name << allLogs();
      if (c.resume) EXPECT_EQ(order(96, id, false), 0);
      std::ofstream(prologGo).close();
    }
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << c.name << allLogs();
    if (!c.beforeReady) {
      EXPECT_EQ(order(95, id, false), 0);
      ASSERT_TRUE(waitFor([&] { return sawState(Status::PREEMPTED); })) << c.name << allLogs();
      EXPECT_EQ(order(96, id, false), 0);
      ASSERT_TRUE(waitFor([&] { return states().back() == Status::RUNNING; })) << c.name << allLogs();
    }
    if (c.want.back() == Status::PREEMPTED) {
      EXPECT_TRUE(waitFor([&] { return sawState(Status::PREEMPTED); })) << c.name << allLogs();
      EXPECT_EQ(order(96, id, false), 0);  // let the step finish
      EXPECT_TRUE(waitFor([&] { return states().back() == Status::RUNNING; })) << c.name << allLogs();
    }
    std::ofstream(go).close();
    ASSERT_TRUE(waitFor([&] { return states().back() == Status::COMPLETED; })) << c.name << allLogs();
    std::vector<int> got = states();
    std::vector<int> after;
    bool running = false;
    for (int st : got) {
      if (running) after.push_back(st);
      if (st == Status::RUNNING && !running) running = true;
    }
    if (c.want.back() == Status::PREEMPTED) {
      std::vector<int> full = {Status::PREEMPTED, Status::RUNNING, Status::COMPLETED};
      EXPECT_EQ(after, full) << c.name;
    } else {
      EXPECT_EQ(after, c.want) << c.name;
    }
    kill(pid_, SIGTERM);
    waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
    pid_ = -1;
    unlink((dir_ + "/execute/terminated/job_status." + id).c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    unlink((dir_ + "/log/StarterLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// PurgeJob from an administrator: the step is removed and its final status goes to the purge
// tool's port, with no usage update.
TEST_F(StartdStepTest, PurgeSendsTheFinalStatusToThePurgeTool) {
  writeExec("job.sh", "#!/bin/sh\nwhile :; do sleep 0.05; done\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  // The schedd goes away; only the purge tool's own port can receive the final status.
  schedd_.reset();
  schedd_ = std::make_unique<FakeSchedd>();
  ASSERT_EQ(schedd_->start(), 0);
  EXPECT_EQ(order(16, "localhost.1.0", true, schedd_->port()), 1);
  ASSERT_TRUE(waitFor([&] { return !schedd_->received().empty(); })) << allLogs();
  Received last = schedd_->received().back();
  EXPECT_EQ(last.number, 63);
  EXPECT_EQ(last.state, Status::REMOVED);
  for (auto& r : schedd_->received()) EXPECT_NE(r.number, 60);
}

// The run policy at each poll: SUSPEND true suspends the running step (its job stops),
// CONTINUE true resumes it; an expression that cannot be evaluated counts as false.
TEST_F(StartdStepTest, ThePolicySuspendsAndContinuesTheStep) {
  const std::string go = dir_ + "/go", metric = dir_ + "/metric", jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  std::ofstream(metric) << "1";
  writeExec("metric.sh", "#!/bin/sh\nexit $(cat " + metric + ")\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile [ ! -e " + go +
                          " ]; do sleep 0.05; done\nexit 0\n");
  auto stateOf = [&](int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  startStartd("POLLING_FREQUENCY = 1\nPOLLS_PER_UPDATE = 1\nCUSTOM_METRIC_COMMAND = " + dir_ +
              "/metric.sh\nSUSPEND = (Custom == 5)\nCONTINUE = (Custom == 7)\n");
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] { return atoi(readFile(jobPid).c_str()) > 0 && sawState(Status::RUNNING); }))
      << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  std::ofstream(metric, std::ios::trunc) << "5";
  EXPECT_TRUE(waitFor([&] { return log().find("kill_starter: Sending signal 10 to starter") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return stateOf(job) == 'T'; })) << allLogs();
  std::ofstream(metric, std::ios::trunc) << "7";
  EXPECT_TRUE(waitFor([&] { return log().find("kill_starter: Sending signal 18 to starter") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return stateOf(job) != 'T'; })) << allLogs();
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return states().back() == Status::COMPLETED; })) << allLogs();
  kill(pid_, SIGTERM);
  waitFor([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; });
  pid_ = -1;

  // A SUSPEND that cannot be evaluated is logged at each poll and the step runs on.
  unlink(go.c_str());
  unlink((dir_ + "/log/StartLog").c_str());
  unlink((dir_ + "/execute/terminated/job_status.localhost.1.0").c_str());
  schedd_.reset();
  schedd_ = std::make_unique<FakeSchedd>();
  ASSERT_EQ(schedd_->start(), 0);
  startStartd("POLLING_FREQUENCY = 1\nSUSPEND = (NoSuchAttribute > 1)\n");
  ASSERT_EQ(jobStart(1000), 1);
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find("Can't evaluate machine boolean \"SUSPEND\"") != std::string::npos; }))
      << allLogs();
  std::ofstream(go).close();
  EXPECT_TRUE(waitFor([&] { return states().back() == Status::COMPLETED; })) << allLogs();
  EXPECT_EQ(log().find("kill_starter: Sending signal 10"), std::string::npos);
}

// With the schedd down, the statuses of an active step are tried again until it is back, in
// their order, and the final status and usage follow.
TEST_F(StartdStepTest, StatusesAreRetriedUntilTheScheddIsBack) {
  const std::string go = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  int port = schedd_->port();
  startStartd("MACHINE_QUEUE_RETRY_DELAY = 1\nMACHINE_QUEUE_RETRY_MAX = 1\n");
  ASSERT_EQ(jobStart(1000), 1);
  // The starter fetches the executable from the schedd, so the schedd goes down only once the
  // step runs; the end of the step then finds it down.
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  std::vector<int> before = states();
  schedd_.reset();  // the schedd is down from here
  std::ofstream(go).close();
  // The final usage (60) goes first and holds the queue, the final status behind it.
  const std::string retry = "to localhost failed; retrying in";
  ASSERT_TRUE(waitFor([&] {
    size_t first = log().find(retry);
    return first != std::string::npos && log().find(retry, first + 1) != std::string::npos;
  })) << allLogs();
  schedd_ = std::make_unique<FakeSchedd>(port);
  ASSERT_EQ(schedd_->start(), 0) << "port " << port << " was taken meanwhile";
  ASSERT_TRUE(waitFor([&] { return !states().empty() && states().back() == Status::COMPLETED; })) << allLogs();
  std::vector<int> want = {Status::READY, Status::RUNNING};
  EXPECT_EQ(before, want);
  EXPECT_EQ(states(), std::vector<int>{Status::COMPLETED});
  bool usage = false;
  for (auto& r : schedd_->received()) usage |= r.number == 60 && r.state == Status::COMPLETED;
  EXPECT_TRUE(usage);
}

}  // namespace

// SIGTERM with a running step and an idle prestarted starter: the step is vacated and its
// status and usage reach the schedd, the collector gets one shutdown notice, the idle
// starter goes, and the startd exits 0. A second SIGTERM starts no second shutdown.
TEST_F(StartdStepTest, SigtermVacatesTheStepsReportsThemAndExitsZero) {
  writeExec("job.sh", "#!/bin/sh\nexec sleep 60\n");
  startStartd("PRESTARTED_STARTERS = 1\nMAX_STARTERS = 2\n");
  const std::string ready = "Prestarted starter (pid = ";
  ASSERT_TRUE(waitFor([&] { return log().find(ready) != std::string::npos; })) << allLogs();
  std::string l = log();
  int idle = atoi(l.c_str() + l.find(ready) + ready.size());
  ASSERT_GT(idle, 0);
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  int starter = starterPidFromLog();
  ASSERT_GT(starter, 0);

  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  EXPECT_EQ(logCount("Qorva_startd shutting down now."), 1) << log();
  l = log();
  size_t attempt = l.find("Attempt to shut down with 1 active starters. Will wait up to 60 seconds.");
  size_t done = l.find("Queued work completed. Exiting now.");
  size_t completed = l.find("Shutdown completed. Exiting now.");
  ASSERT_NE(attempt, std::string::npos) << l;
  ASSERT_NE(done, std::string::npos) << l;
  ASSERT_NE(completed, std::string::npos) << l;
  EXPECT_LT(attempt, done);
  EXPECT_LT(done, completed);
  EXPECT_EQ(schedd_->shutdowns27.load(), 1);

  std::vector<Received> r = schedd_->received();
  bool acct = false, vacated = false;
  for (auto& x : r) {
    if (x.number == 60) acct = true;
    if (x.number != 63 || x.state != Status::VACATED_2) continue;
    for (auto& m : x.messages) vacated |= m.find("Received vacate order, step will be terminated.") != std::string::npos;
  }
  EXPECT_TRUE(acct) << allLogs();
  EXPECT_TRUE(vacated) << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(idle) && processGone(starter); })) << allLogs();
}

// Without steps the shutdown goes straight on; an unreachable collector does not hold it.
TEST_F(StartdStepTest, SigtermWithoutStepsExitsZeroEvenWithTheCollectorDown) {
  // A port nobody listens on: bound and closed again.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  collectorPort_ = ntohs(a.sin_port);
  close(fd);
  startStartd();
  ASSERT_EQ(kill(pid_, SIGTERM), 0);
  EXPECT_EQ(awaitExit(), 0) << allLogs();
  std::string l = log();
  EXPECT_NE(l.find("Queued work completed. Exiting now."), std::string::npos) << l;
  EXPECT_EQ(l.find("Attempt to shut down with"), std::string::npos) << l;
  EXPECT_NE(l.find("Shutdown completed. Exiting now."), std::string::npos) << l;
}

// A startd whose parent dies (and that no subreaper adopts) shuts down in order: its running
// step is vacated and reported, and it ends.
TEST_F(StartdStepTest, AnOrphanedStartdVacatesItsStepAndShutsDown) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
  viaParent_ = true;
  startStartd("POLLING_FREQUENCY = 1\n");
  viaParent_ = false;
  pid_t parent = parent_;
  ASSERT_GT(parent, 0);
  pid_t startd = pid_;
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; }))
      << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  ASSERT_EQ(kill(parent, SIGKILL), 0);
  ASSERT_EQ(waitpid(parent, nullptr, 0), parent);
  parent_ = -1;
  pid_ = -1;  // no longer anyone's child here: followed through its log and /proc
  auto parentOf = [](pid_t p) {
    std::string stat = readFile("/proc/" + std::to_string(p) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos ? -1 : atoi(stat.c_str() + close + 4);
  };
  int adoptive = parentOf(startd);
  if (adoptive != 1) {
    kill(startd, SIGKILL);
    GTEST_SKIP() << "a subreaper (" << adoptive << ") adopted the startd; it is not an orphan here";
  }
  EXPECT_TRUE(waitFor([&] { return log().find("Qorva_startd has been orphaned! startd will shutdown.") !=
                                   std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return log().find("Shutdown completed. Exiting now.") != std::string::npos; }))
      << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(startd); })) << allLogs();
  bool vacated = false;
  for (auto& r : schedd_->received()) {
    if (r.number != 63 || r.state != Status::VACATED_2) continue;
    for (auto& m : r.messages) vacated |= m.find("Received vacate order, step will be terminated.") != std::string::npos;
  }
  EXPECT_TRUE(vacated) << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(job); })) << allLogs();
  if (!processGone(startd)) kill(startd, SIGKILL);
}

// SIGINT ends the startd at once with status 1; its step's job runs on.
TEST_F(StartdStepTest, SigintExitsOneAtOnceAndTheJobRunsOn) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nexec sleep 60\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return atoi(readFile(jobPid).c_str()) > 0; })) << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  int starter = starterPidFromLog();
  ASSERT_EQ(kill(pid_, SIGINT), 0);
  EXPECT_EQ(awaitExit(), 1) << allLogs();
  EXPECT_EQ(log().find("shutting down now."), std::string::npos);
  EXPECT_FALSE(processGone(job));
  kill(starter, SIGKILL);
  kill(job, SIGKILL);
}

// A startd killed while its step runs: the starter and the job run on, and a new startd on
// the same directories rebuilds the step, reattaches to the starter and reports the step's
// end once; the job ran once and no new starter was started for it.
TEST_F(StartdStepTest, ARestartedStartdTakesItsRunningStepBack) {
  struct Case {
    const char* name;
    bool endsWhileDown;
    bool unreadableKey;  // record 24 damaged: the step is asked from its starter (88)
    const char* rebuiltLine;
    bool starterGone = false;  // the starter is killed once the step's end is in its file
  } cases[] = {
      {"starter alive", false, false, "Step localhost.1.0 rebuilt from"},
      {"ended while the startd was down", true, false, "Step localhost.1.0 rebuilt from"},
      {"status file does not rebuild, starter alive", false, true, "Step localhost.1.0: taken back from its starter"},
      {"ended while the startd was down, starter gone too", true, false,
       "Step localhost.1.0: its starter is gone; the step ended and its status is sent.", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home";
    unlink((home + "/go").c_str());
    unlink((home + "/marker").c_str());
    // Some CPU time first, so the final usage has user time to show.
    writeExec("job.sh", "#!/bin/sh\necho run >> marker\ni=0\nwhile [ $i -lt 60000 ]; do i=$((i+1)); done\n"
                        "while [ ! -e go ]; do sleep 0.05; done\nexit 3\n");
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
    // The starter's report of the started task is in too, so the job's end is the only report
    // the starter still owes when the startd goes.
    ASSERT_TRUE(waitFor([&] { return log().find("transaction MasterTaskStartedCmd (116) ended") != std::string::npos; }))
        << allLogs();
    int starter = starterPidFromLog();
    ASSERT_GT(starter, 0);
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    ASSERT_GE(awaitExit(), 0);
    if (c.unreadableKey) {
      StatusFile f((dir_ + "/execute/job_status.localhost.1.0").c_str());
      string notAKey = "not a job key";
      ASSERT_EQ(f.save(24, &notAKey), 0);
    }
    if (c.endsWhileDown) {
      // The job ends; its starter cannot reach the startd and keeps trying.
      std::ofstream(home + "/go").close();
      ASSERT_TRUE(waitFor([&] {
        return allLogs().find("UserTasksTerminatedTx outbound transaction failed") != std::string::npos;
      })) << allLogs();
    }
    if (c.starterGone) {
      // Once the step's end is in its file the starter goes as well: the new startd's Ping
      // finds nobody, and the file is all it has.
      ASSERT_TRUE(waitFor([&] {
        StatusFileStore store((dir_ + "/execute/job_status.localhost.1.0").c_str());
        Status st;
        st.setStatusFile(&store);
        bool ended = st.restoreStatus() == 0 && st.state() == Status::COMPLETED;
        st.setStatusFile(nullptr);
        return ended;
      })) << allLogs();
      ASSERT_EQ(kill(starter, SIGKILL), 0);
      ASSERT_TRUE(waitFor([&] { return processGone(starter); }));
    }
    size_t before = schedd_->received().size();
    rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
    startStartd();
    EXPECT_TRUE(waitFor([&] { return log().find(c.rebuiltLine) != std::string::npos; })) << allLogs();
    if (!c.endsWhileDown) {
      // The rebuilt step re-sends its status, then the job ends under the new startd.
      EXPECT_TRUE(waitFor([&] {
        auto r = schedd_->received();
        for (size_t i = before; i < r.size(); i++)
          if (r[i].number == 63 && r[i].state == Status::RUNNING) return true;
        return false;
      })) << allLogs();
      EXPECT_FALSE(processGone(starter));
      std::ofstream(home + "/go").close();
    }
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && r.back().state == Status::COMPLETED;
    })) << allLogs();
    std::vector<Received> r = schedd_->received();
    int finals = 0, accts = 0;
    bool exitText = false;
    for (size_t i = before; i < r.size(); i++) {
      if (r[i].number == 60) {
        accts++;
        EXPECT_GT(r[i].userUsec, 0) << "the final usage shows the job's CPU time\n" << allLogs();
      }
      if (r[i].number != 63 || r[i].state != Status::COMPLETED) continue;
      finals++;
      for (auto& m : r[i].messages) exitText |= m.find("returned an exit code of 3") != std::string::npos;
    }
    EXPECT_EQ(finals, 1) << allLogs();
    EXPECT_EQ(accts, 1) << allLogs();
    EXPECT_TRUE(exitText) << allLogs();
    EXPECT_EQ(readFile(home + "/marker"), "run\n");
    EXPECT_EQ(log().find("Starting. Starter process id = "), std::string::npos) << "no new starter for the step";
    EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status.localhost.1.0"); })) << allLogs();
    EXPECT_FALSE(exists(dir_ + "/execute/job_status.localhost.1.0"));
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    // The next round starts from a clean machine.
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// The terminated directory at start-up: an ended step's file older than an hour is re-sent
// (status only, no usage) and kept with its usage file; a younger one waits; one that does
// not rebuild is reported vacated and loses both files; a lone usage file goes.
TEST_F(StartdStepTest, TerminatedStepsOlderThanAnHourAreResent) {
  const std::string term = dir_ + "/execute/terminated";
  system(("mkdir -p '" + term + "'").c_str());
  struct File {
    const char* id;
    int ageSeconds;
    bool valid;
    bool usage;
  } files[] = {
      {"localhost.5.0", 3700, true, true},  // re-sent
      {"localhost.6.0", 1800, true, true},  // young: left alone
      {"localhost.7.0", 3700, false, true}, // undecodable
      {"localhost.8.0", 0, false, true},    // usage file only (no status file made)
  };
  time_t now = static_cast<time_t>(qv_time());
  for (const File& f : files) {
    std::string status = term + "/job_status." + f.id, usage = term + "/job_usage." + f.id;
    if (f.valid) {
      ASSERT_EQ(TEST_writeStepStatusFile(status, "localhost", 1000, Status::COMPLETED), 0);
    } else if (f.ageSeconds > 0) {
      std::ofstream(status) << "not a status file";
    }
    if (f.usage) std::ofstream(usage) << "usage";
    if (f.ageSeconds > 0) {
      struct timeval tv[2] = {{now - f.ageSeconds, 0}, {now - f.ageSeconds, 0}};
      utimes(status.c_str(), tv);
    }
  }
  startStartd();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::COMPLETED) && sawState(Status::VACATED_2); })) << allLogs();
  // Both files go (one after the other).
  ASSERT_TRUE(waitFor([&] {
    return !exists(term + "/job_status.localhost.7.0") && !exists(term + "/job_usage.localhost.7.0");
  })) << allLogs();
  EXPECT_TRUE(exists(term + "/job_status.localhost.5.0"));
  EXPECT_TRUE(exists(term + "/job_usage.localhost.5.0"));
  EXPECT_TRUE(exists(term + "/job_status.localhost.6.0"));
  EXPECT_TRUE(exists(term + "/job_usage.localhost.6.0"));
  EXPECT_FALSE(exists(term + "/job_usage.localhost.8.0"));
  int completed = 0;
  for (auto& r : schedd_->received()) {
    EXPECT_NE(r.number, 60) << "a re-sent step carries no usage";
    if (r.number == 63 && r.state == Status::COMPLETED) completed++;
  }
  EXPECT_EQ(completed, 1) << "only the old file is re-sent";
}

// The machine orders reach the running step: suspend stops the job's starter and its job,
// resume continues them and new steps are accepted again; flush vacates the step with the
// starter's flush text. The performance query counts the running step.
TEST_F(StartdStepTest, MachineOrdersSuspendResumeAndFlushTheRunningStep) {
  const std::string jobPid = dir_ + "/jobpid";
  std::ofstream(jobPid).close();
  chmod(jobPid.c_str(), 0666);
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nexec sleep 60\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; }))
      << allLogs();
  int job = atoi(readFile(jobPid).c_str());
  auto procState = [](int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos ? '?' : stat[close + 2];
  };
  order(48, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got SUSPEND command.") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return procState(job) == 'T'; })) << allLogs();
  order(46, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got RESUME command.") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return procState(job) == 'S' || procState(job) == 'R'; })) << allLogs();
  order(47, "", false);
  ASSERT_TRUE(waitFor([&] { return log().find("Got FLUSH command.") != std::string::npos; })) << allLogs();
  EXPECT_TRUE(waitFor([&] {
    for (auto& r : schedd_->received()) {
      if (r.number != 63 || r.state != Status::VACATED_2) continue;
      for (auto& m : r.messages)
        if (m.find("Received flush order, step will be terminated.") != std::string::npos) return true;
    }
    return false;
  })) << allLogs();
  EXPECT_TRUE(waitFor([&] { return processGone(job); })) << allLogs();
}

// A signal sent to the starter is an order: the step ends with the status it stands for, and
// the startd forwards that status, once, to the schedd and files the step as ended.
TEST_F(StartdStepTest, SignalsToTheStarterEndTheStepWithTheirStatus) {
  const std::string jobPid = dir_ + "/jobpid";
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    int signal;
    int state;
    const char* message;  // "": not checked
  } cases[] = {
      {"SIGTERM", SIGTERM, Status::VACATED_2, ""},
      {"SIGTSTP", SIGTSTP, Status::VACATED_2, ""},
      {"SIGINT", SIGINT, Status::REMOVED, "Received remove order, step will be terminated."},
      {"SIGQUIT", SIGQUIT, Status::REMOVED, "Received kill order, step will be terminated."},
      {"SIGHUP", SIGHUP, Status::REJECTED, "Received reject order, step will be terminated."},
      {"SIGUSR2", SIGUSR2, Status::VACATED_2, "Received flush order, step will be terminated."},
  };
  const std::string id = "localhost.1.0";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(jobPid, std::ios::trunc).close();
    chmod(jobPid.c_str(), 0666);
    startStartd();
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; }))
        << allLogs();
    int starter = starterPidFromLog();
    ASSERT_GT(starter, 1);
    ASSERT_EQ(kill(starter, c.signal), 0);
    ASSERT_TRUE(waitFor([&] {
      auto r = schedd_->received();
      return !r.empty() && r.back().number == 63 && !Status::isActive(r.back().state);
    })) << allLogs();
    Received last = schedd_->received().back();
    EXPECT_EQ(last.state, c.state) << allLogs();
    if (c.message[0] != '\0') {
      bool found = false;
      for (auto& m : last.messages) found |= m.find(c.message) != std::string::npos;
      EXPECT_TRUE(found) << allLogs();
    }
    // The step has left the startd, and its schedd heard of its end once.
    EXPECT_TRUE(waitFor([&] { return exists(dir_ + "/execute/terminated/job_status." + id); })) << allLogs();
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    int finals = 0;
    for (auto& r : schedd_->received()) finals += r.number == 63 && !Status::isActive(r.state);
    EXPECT_EQ(finals, 1);
    system(("rm -rf '" + dir_ + "/execute/terminated'").c_str());
    unlink((dir_ + "/log/StartLog").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// VerifyActive (50) re-sends only the statuses of steps at READY: a running step's schedd
// hears nothing more from it.
TEST_F(StartdStepTest, VerifyActiveResendsNothingForARunningStep) {
  const std::string go = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\nwhile [ ! -e " + go + " ]; do sleep 0.05; done\nexit 0\n");
  startStartd();
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  EXPECT_EQ(order(50, "", false), 0);
  ASSERT_TRUE(waitFor([&] { return logCount("transaction VerifyStartdCmd (50) ended") == 1; })) << log();
  EXPECT_NE(log().find("VERIFY_ACTIVE: Verifying all active job steps in READY state."), std::string::npos);
  // Whatever the order queued for the schedd goes before the end of the job.
  std::ofstream(go).close();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); })) << allLogs();
  EXPECT_EQ(states(), (std::vector<int>{Status::READY, Status::RUNNING, Status::COMPLETED}));
}

// Job accounting on: the schedd gets an AcctUpdate every period with rising user time while
// a CPU-bound job runs, and the usage file is written. Off: no periodic update.
TEST_F(StartdStepTest, AccountingSendsPeriodicTotalsOnlyWhenOn) {
  struct Case {
    const char* name;
    const char* config;
    bool periodic;
  } cases[] = {{"accounting on", "ACCT = A_ON\nJOB_ACCT_Q_POLICY = 1\n", true},
               {"accounting off", "JOB_ACCT_Q_POLICY = 1\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = dir_ + "/home", jobPid = dir_ + "/jobpid";
    unlink((home + "/go").c_str());
    std::ofstream(jobPid).close();
    chmod(jobPid.c_str(), 0666);
    writeExec("job.sh", "#!/bin/sh\necho $$ > " + jobPid + "\nwhile [ ! -e go ]; do :; done\nexit 0\n");
    startStartd(c.config);
    ASSERT_EQ(jobStart(1000), 1) << allLogs();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING) && atoi(readFile(jobPid).c_str()) > 0; }))
        << allLogs();
    int job = atoi(readFile(jobPid).c_str());
    // The job's user time in clock ticks, from its stat file (fields after the name).
    auto jobTicks = [&] {
      std::string stat = readFile("/proc/" + std::to_string(job) + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) return 0L;
      std::istringstream in(stat.substr(close + 2));
      std::string f;
      for (int i = 0; i < 11 && in >> f; i++) {
      }
      long utime = 0;
      in >> utime;
      return utime;
    };
    auto periodic = [&] {
      std::vector<int64_t> v;
      for (auto& r : schedd_->received())
        if (r.number == 60 && r.state == Status::RUNNING) v.push_back(r.userUsec);
      return v;
    };
    if (c.periodic) {
      ASSERT_TRUE(waitFor([&] {
        auto v = periodic();
        return v.size() >= 2 && v.back() > v.front();
      })) << allLogs();
      EXPECT_TRUE(exists(dir_ + "/execute/job_usage.localhost.1.0"));
    } else {
      // At least three periods of CPU pass before the job ends.
      ASSERT_TRUE(waitFor([&] { return jobTicks() >= 3 * sysconf(_SC_CLK_TCK); })) << allLogs();
    }
    std::ofstream(home + "/go").close();
    ASSERT_TRUE(waitFor([&] { return sawState(Status::COMPLETED); })) << allLogs();
    if (!c.periodic) EXPECT_TRUE(periodic().empty()) << allLogs();
    kill(pid_, SIGTERM);
    EXPECT_EQ(awaitExit(), 0);
    system(("rm -rf '" + dir_ + "/execute/terminated' '" + dir_ + "/log/'*").c_str());
    schedd_.reset();
    schedd_ = std::make_unique<FakeSchedd>();
    ASSERT_EQ(schedd_->start(), 0);
  }
}

// Task CPU limits: a CPU-bound job that traps SIGXCPU passes its soft limit (the starter is
// told once, kind 1), then its hard limit (kind 0), and the step ends removed with the
// starter's hard-limit text.
TEST_F(StartdStepTest, TaskCpuLimitsFireSoftThenHardOnce) {
  tweak_ = [](StepVars& v) {
    v.stepCpuLimit.setSoft(2);
    v.stepCpuLimit.setHard(4);
  };
  writeExec("job.sh", "#!/bin/sh\ntrap 'echo xcpu >> xcpu' XCPU\nwhile :; do :; done\n");
  startStartd("JOB_LIMIT_POLICY = 1\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::REMOVED); }, 60000)) << allLogs();
  std::string l = log();
  int starter = starterPidFromLog();
  std::string soft = "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu soft limit of 2";
  std::string hard = "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu hard limit of 4";
  EXPECT_EQ(logCount(soft), 1) << l;
  EXPECT_EQ(logCount(hard), 1) << l;
  EXPECT_LT(l.find(soft), l.find(hard));
  bool hardText = false;
  for (auto& r : schedd_->received()) {
    if (r.number != 63 || r.state != Status::REMOVED) continue;
    for (auto& m : r.messages) hardText |= m.find("Hard job_cpu_limit limit exceeded.") != std::string::npos;
  }
  EXPECT_TRUE(hardText) << allLogs();
  EXPECT_NE(readFile(dir_ + "/home/xcpu").find("xcpu"), std::string::npos) << allLogs();
}

// A step rebuilt after a restart keeps its task CPU limits: the startd dies while the job
// still sleeps, and the new startd fires the soft limit, then the hard one, each once, with the
// limits themselves in the starter's text.
TEST_F(StartdStepTest, TaskCpuLimitsAreCheckedOnAStepRebuiltAfterARestart) {
  tweak_ = [](StepVars& v) {
    v.stepCpuLimit.setSoft(2);
    v.stepCpuLimit.setHard(4);
  };
  writeExec("job.sh", "#!/bin/sh\ntrap 'echo xcpu >> xcpu' XCPU\nwhile [ ! -e go ]; do sleep 0.05; done\n"
                      "while :; do :; done\n");
  startStartd("JOB_LIMIT_POLICY = 1\n");
  ASSERT_EQ(jobStart(1000), 1) << allLogs();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::RUNNING); })) << allLogs();
  int starter = starterPidFromLog();
  ASSERT_GT(starter, 0);
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_GE(awaitExit(), 0);
  rename((dir_ + "/log/StartLog").c_str(), (dir_ + "/log/StartLog.first").c_str());
  startStartd("JOB_LIMIT_POLICY = 1\n");
  ASSERT_TRUE(waitFor([&] { return log().find("Step localhost.1.0 rebuilt from") != std::string::npos; }))
      << allLogs();
  std::ofstream(dir_ + "/home/go").close();
  ASSERT_TRUE(waitFor([&] { return sawState(Status::REMOVED); }, 60000)) << allLogs();
  std::string l = log();
  std::string soft = "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu soft limit of 2";
  std::string hard = "startd: Children of starter " + std::to_string(starter) + " exceeded the task cpu hard limit of 4";
  EXPECT_EQ(logCount(soft), 1) << allLogs();
  EXPECT_EQ(logCount(hard), 1) << allLogs();
  EXPECT_LT(l.find(soft), l.find(hard));
  bool hardText = false;
  for (auto& r : schedd_->received()) {
    if (r.number != 63 || r.state != Status::REMOVED) continue;
    for (auto& m : r.messages)
      hardText |= m.find("Hard job_cpu_limit limit exceeded. Soft limit 2, Hard limit 4") != std::string::npos;
  }
  EXPECT_TRUE(hardText) << allLogs();
  EXPECT_NE(readFile(dir_ + "/home/xcpu").find("xcpu"), std::string::npos) << allLogs();
}

// SIGHUP re-reads the configuration: new timer periods, a machine report and the adapters at
// once, and a prolog that can no longer be run drains the startd (with one mail to the
// administrators) instead of ending it.
TEST_F(StartdStepTest, SighupRereadsTheConfigurationAndDrainsOnABadProlog) {
  writeExec("prolog", "#!/bin/sh\nexit 0\n");
  const std::string base = "QORVA_ADMIN = root\nJOB_PROLOG = " + dir_ + "/prolog\n";
  startStartd(base + "POLLING_FREQUENCY = 5\n");
  ASSERT_TRUE(waitFor([&] { return schedd_->adapters120.load() >= 1; })) << allLogs();
  int adapters = schedd_->adapters120.load(), reports = schedd_->reports20.load();
  chmod((dir_ + "/prolog").c_str(), 0644);
  writeConfig(base + "POLLING_FREQUENCY = 2\n");
  ASSERT_EQ(kill(pid_, SIGHUP), 0);
  ASSERT_TRUE(waitFor([&] { return log().find("Set POLLING_FREQENCY to 2") != std::string::npos; })) << allLogs();
  std::string l = log();
  EXPECT_NE(l.find("SIGHUP occurred."), std::string::npos);
  EXPECT_NE(l.find("Rereading configuration files."), std::string::npos);
  EXPECT_NE(l.find("Access error for prolog program, " + dir_ + "/prolog. errno = 13: Permission denied, draining node."),
            std::string::npos)
      << l;
  EXPECT_TRUE(waitFor([&] {
    return schedd_->adapters120.load() > adapters && schedd_->reports20.load() > reports;
  })) << allLogs();
  std::string mail = readFile(dir_ + "/mail/mail.1");
  EXPECT_NE(mail.find("Qorvane Reconfig Problem"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Error accessing job_prolog file: \"" + dir_ + "/prolog\" on \"localhost\""), std::string::npos)
      << mail;
  EXPECT_FALSE(exists(dir_ + "/mail/mail.2"));
  // Still running, and drained: a new step is refused.
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0);
  writeExec("job.sh", "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(jobStart(1000), 1);
  EXPECT_TRUE(waitFor([&] { return sawState(Status::REJECTED); })) << allLogs();
}

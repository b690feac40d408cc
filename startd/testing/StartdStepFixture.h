// Fixture of the startd's end-to-end tests: the real Qorva_startd runs steps through the
// real Qorva_starter as nobody, and a fake schedd on TCP (also the collector) records the
// statuses (63), usage updates (60), machine reports (20) and adapter lists (120) the startd
// sends it. Orders come from scripted connections authenticated as root.
//
// Thread safety: test-only; what the fake schedd received is shared with its handler threads
// under its mutex, its counters are atomics.
#ifndef QV_STARTD_TESTING_STARTDSTEPFIXTURE_H
#define QV_STARTD_TESTING_STARTDSTEPFIXTURE_H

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
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/base/Clock.h"
#include "qvapi/element/Context.h"
#include "qvapi/element/DiscardElement.h"
#include "qvapi/element/QvType.h"
#include "qvapi/files/StatusFile.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/PerfData.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/StepVars.h"
#include "qvapi/model/Task.h"
#include "qvapi/model/Usage.h"
#include "qvapi/model/parms/CtlParms.h"
#include "startd/StatusFileFixture.h"
#include "tests/common/LoopbackPeer.h"
#include "tests/common/PeerReplies.h"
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
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/base/Mutex.h"
#include "tests/support/TextChecks.h"

namespace startd_step_test {

constexpr int kDeadlineMs = 30000;
constexpr uid_t kNobody = 65534;
inline const std::string kStartd = std::string(QV_BIN_DIR) + "/Qorva_startd";
inline const std::string kStarter = std::string(QV_BIN_DIR) + "/Qorva_starter";

inline std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

inline bool waitFor(const std::function<bool()>& cond, int ms = kDeadlineMs) {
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
  std::vector<std::string> events;  // the accounting events of the status's usage record
};

class FakeSchedd;
inline FakeSchedd* theSchedd = nullptr;

// Answers 63 with answer63 and 60 with 0, recording each.
// The file the fake schedd's SendExecutable (59) sends the starter for every step ("": none).
inline std::string scheddExecutable;

class FakeSchedd : public qv_test::LoopbackPeer {
 public:
  // port -1: one of the system's choosing.
  explicit FakeSchedd(int port = -1) : info_(port) {
    theSchedd = this;
    commandTable().set(63, "JobStatus", &CommandDriver<Status63>::run);
    commandTable().set(60, "AcctUpdate", &CommandDriver<Acct60>::run);
    commandTable().set(20, "StartdInfo", &CommandDriver<Info20>::run);
    commandTable().set(120, "SendAllAdapters", &CommandDriver<Adapters120>::run);
    commandTable().set(27, "StartdShutdown", &CommandDriver<Shutdown27>::run);
    commandTable().set(59, "SendExecutable", &CommandDriver<Exec59>::run);
    commandTable().set(115, "SendJobObject", &CommandDriver<JobObject115>::run);
    commandTable().set(93, "CkptUpdate", &CommandDriver<Ckpt93>::run);
    commandTable().set(108, "RequestMatrixCmd", &CommandDriver<Request108>::run);
  }
  ~FakeSchedd() override {
    stopListeners(10000);
    theSchedd = nullptr;
  }
  const char* myName() override { return "FakeSchedd"; }
  int start() { return startStreamConnectionThread(&info_); }
  int port() const { return info_.port(); }

  void add(Received r) {
    MutexLock g(mu_);
    got_.push_back(std::move(r));
  }
  std::vector<Received> received() {
    MutexLock g(mu_);
    return got_;
  }
  std::atomic<int> answer63{1};
  // The collector's answer to 120.
  std::atomic<int> schedType{3};
  std::atomic<int> preemptType{0};
  std::atomic<int> reports20{0};
  std::atomic<int> adapters120{0};
  std::atomic<int> decoded20{0};           // reports that decoded as a machine record
  std::atomic<int> startersRunning20{-1};  // the starters running in the last machine report
  std::atomic<int> shutdowns27{0};
  std::atomic<int> requests108{0};  // gang matrix requests, counted before they are answered
  // SendJobObject (115): the job it sends (none or null: the schedd does not know the step, 0).
  // Set from the test's thread and read by the handler's, hence the lock.
  void setJobFor115(std::function<Job*()> f) {
    MutexLock g(jobFor115Mu_);
    jobFor115_ = std::move(f);
  }
  Job* jobFor115() {
    std::function<Job*()> f;
    {
      MutexLock g(jobFor115Mu_);
      f = jobFor115_;
    }
    return f ? f() : nullptr;
  }
  std::atomic<int> requests115{0};

 private:
  Mutex jobFor115Mu_;
  std::function<Job*()> jobFor115_ GUARDED_BY(jobFor115Mu_);
  static Received fromStatus(int number, Status* s) {
    Received r{number, s->state(), {}, s->taskRusage().usage().utime_usec, {}};
    for (const string& m : s->messages()) r.messages.push_back(m.c_str());
    if (DispatchUsage* d = s->dispatchUsage())
      for (EventUsage* e : d->events) r.events.push_back(e->name.c_str());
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
      discardElement(s);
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
      discardElement(s);
    }
  };

  // A checkpoint update: its event as the state, its step id, start, end and result as texts.
  class Ckpt93 : public CkptUpdateInboundTransaction {
   public:
    using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
    void updateReceived(CkptUpdateData& d) override {
      theSchedd->add({93,
                      d.event,
                      {d.stepId.c_str(), std::to_string(d.startTime), std::to_string(d.endTime), std::to_string(d.rc)},
                      0,
                      {}});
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
      in.setRouteWord(routeWord(kOriginStartd, kOriginNegotiator, tx::StartdInfo));
      Element* e = nullptr;
      if (in.route(e) && e != nullptr && e->sub_type() == QV_QvMachine) {
        if (auto* m = dynamic_cast<QvMachine*>(e)) theSchedd->startersRunning20 = m->startdRunning();
        theSchedd->decoded20++;
      }
      // Counted after the decoding, so a reader that sees the report sees its outcome too.
      theSchedd->reports20++;
      discardElement(e);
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
      status_ = qv_test::sendAdapterListAnswer(*stream_, theSchedd->schedType.load(), theSchedd->preemptType.load());
    }
  };

  // The negotiator's answer to a gang matrix request: int 1 (the matrices it would send after
  // are the test's to send).
  class Request108 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      status_ = stream_->skiprecord();
      if (!status_) return;
      theSchedd->requests108++;
      status_ = send_ack(*stream_, 1);
    }
  };

  // The job of a step the startd rebuilt without a starter: 1 and the job, or 0.
  class JobObject115 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theSchedd->requests115++;
      Job* job = theSchedd->jobFor115();
      status_ = send_ack(*stream_, job != nullptr ? 1 : 0);
      if (!status_ || job == nullptr) return;
      {
        RouteWordScope scope(*stream_, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
        Element* e = job;
        status_ = stream_->route(e);
      }
      job->rel_ref("test");
      if (status_) status_ = stream_->endofrecord(1);
      int ack = 0;
      if (status_) status_ = recv_ack(*stream_, ack);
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
      status_ = qv_test::sendExecutableAnswer(*stream_, scheddExecutable);
    }
  };

  InetListenInfo info_;
  Mutex mu_;
  std::vector<Received> got_ GUARDED_BY(mu_);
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
    // Everything the child needs is made before the fork: the test process has threads, and
    // a child that allocates can block for ever on an allocator lock another thread held.
    std::vector<std::string> env = {"QORVA_CONFIG=" + config, "FAKE_MAIL_DIR=" + dir_ + "/mail"};
    for (char** v = environ; *v != nullptr; v++)
      if (strncmp(*v, "QORVA_CONFIG=", 13) != 0 && strncmp(*v, "FAKE_MAIL_DIR=", 14) != 0) env.push_back(*v);
    std::vector<char*> envp;
    for (std::string& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    const char* const argv[] = {"Qorva_startd", nullptr};
    int relay[2] = {-1, -1};
    if (viaParent_) {
      ASSERT_EQ(pipe(relay), 0);
    }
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
      execve(kStartd.c_str(), const_cast<char* const*>(argv), envp.data());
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
        << "MAIL_PROGRAM = " << QV_BIN_DIR
        << "/qv_mail_recorder\n"
        // The tests read the logs whole: they must not roll over (64,000 bytes by default,
        // which half a minute at full debug passes) between a line and its reader.
        << (extra.find("MAX_STARTD_LOG") == std::string::npos ? "MAX_STARTD_LOG = 100000000\n" : "")
        << (extra.find("MAX_STARTER_LOG") == std::string::npos ? "MAX_STARTER_LOG = 100000000\n" : "") << extra;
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
    job->setNumber(jobNumber_);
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
    if (stepTweak_) stepTweak_(*step);
    job->addStep(step);
    return job;
  }
  int jobStart(int dispatch) {
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(
                   3,
                   [this, dispatch](QvStream& st) {
                     Job* job = makeJob(dispatch);
                     RouteWordScope scope(st, routeWord(kOriginSchedd, kOriginStartd, tx::JobStart));
                     Element* e = job;
                     int rc = st.route(e);
                     job->rel_ref("test");
                     return rc;
                   },
                   &answer),
               nullptr);
    waitFor([&] { return answer.load() != -1000; });
    q->deleteQueue();
    return answer.load();
  }
  // Sends one order for step id to the startd; its answer (0 for an order without one).
  int order(int number, const std::string& id, bool answered, int extra = -12345) {
    std::atomic<int> answer{-1000};
    auto* q = new MachineQueue("127.0.0.1", port_, "startd", SOCKET_STREAM);
    q->enQueue(new OrderTx(
                   number,
                   [id, extra](QvStream& st) {
                     string s = id.c_str();
                     int x = extra;
                     return st.route(s) && (extra == -12345 || st.route(x));
                   },
                   &answer, answered),
               nullptr);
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
    return qv_test::countOf(l, text);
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
  int collectorPort_ = -1;                // > 0: the collector the startd is given instead of the fake
  std::function<void(StepVars&)> tweak_;  // changes the step variables of makeJob's step
  std::function<void(Step&)> stepTweak_;  // changes makeJob's step once its machine is listed
  // Set: startStartd runs the startd under a process of its own (parent_), so the test can
  // leave the startd an orphan.
  bool viaParent_ = false;
  int jobNumber_ = 1;  // the job number of makeJob's job
  pid_t parent_ = -1;
};

}  // namespace startd_step_test

#endif

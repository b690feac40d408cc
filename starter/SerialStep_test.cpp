// End to end: the real Qorva_starter runs a serial step as nobody (uid 65534) under a fake
// startd that hands it the job (88) and records its reports (63, 117).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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

#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "qvapi/process/Listen.h"
#include "qvapi/process/NetProcess.h"
#include "qvapi/security/Munge.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/QvStream.h"
#include "qvapi/stream/datum.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"

namespace {

constexpr int kDeadlineMs = 60000;
constexpr uid_t kNobody = 65534;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Report {
  int number;  // 63 or 117
  int state;
  std::vector<std::string> messages;
};

// The fake knows this machine by its loopback names only.
class NoResolver : public AddressResolver {
 public:
  int resolve(const char*, std::vector<string>&) override { return 0; }
};

class FakeStartd;
FakeStartd* theFake = nullptr;

class FakeStartd : public NetProcess {
 public:
  explicit FakeStartd(const std::string& path) : NetProcess(1), info_(path.c_str(), 0, 0) {
    theFake = this;
    setAuthenticator(&munge_);
    setSecurityPolicy(std::make_shared<SecurityPolicy>());
    NoResolver r;
    peerBinding().configure({ClusterMachineNames{"localhost", {"127.0.0.1"}}}, "localhost", r);
    setLocalNames({"localhost", "127.0.0.1"});
    commandTable().set(88, "SendJobStep", &CommandDriver<SendStep>::run);
    commandTable().set(63, "StarterStatus", &CommandDriver<Status63>::run);
    commandTable().set(117, "UserTasksTerminated", &CommandDriver<Tasks117>::run);
    commandTable().set(116, "MasterTaskStarted", &CommandDriver<Master116>::run);
  }
  ~FakeStartd() override {
    stopListeners(10000);
    theFake = nullptr;
  }
  const char* myName() override { return "FakeStartd"; }
  uid_t adminUid() const override { return 0; }
  int start() { return startUnixConnectionThread(&info_); }

  void add(Report r) {
    std::lock_guard<std::mutex> g(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
  }

  Job* job = nullptr;

 private:
  class SendStep : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      status_ = send_ack(*stream_, theFake->job ? 1 : 0);
      if (!status_ || theFake->job == nullptr) return;
      stream_->encode();
      stream_->setRouteWord(0x45000058);
      Job* j = theFake->job;
      status_ = stream_->route(j);
      stream_->setRouteWord(0);
      if (status_) status_ = stream_->endofrecord(1);
      int ack = -1;
      if (status_) status_ = recv_ack(*stream_, ack);
    }
  };
  class Status63 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      datum buffer;
      if (status_) status_ = stream_->route(buffer);
      if (status_) status_ = stream_->skiprecord();
      // The step travels as an opaque buffer encoded under the status route word.
      Step* step = new Step();
      step->get_ref("fake");
      MemoryStream in(&buffer, QvStream::DECODE);
      in.setRouteWord(0x5400003f);
      if (status_) status_ = in.route(step);
      if (status_) {
        Report r{63, -1, {}};
        if (step->machineStatusList.count() > 0) {
          ::Status* s = step->machineStatusList.at(0);
          r.state = s->state();
          for (const string& m : s->messages()) r.messages.push_back(m.c_str());
        }
        theFake->add(r);
        status_ = send_ack(*stream_, 1);
      }
      step->rel_ref("fake");
    }
  };
  // Records the master task's pid as the report's state field.
  class Master116 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      int pid = -1;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->route(pid);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theFake->add({116, pid, {}});
      status_ = send_ack(*stream_, 0);
    }
  };
  class Tasks117 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theFake->add({117, 0, {}});
      status_ = send_ack(*stream_, 1);
    }
  };

  MungeAuthenticator munge_;
  UnixListenInfo info_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

class SerialStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvserial_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/comm", "/log", "/mail", "/execute"})
      ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir_ + "/home").c_str(), kNobody, kNobody), 0);
    marker_ = dir_ + "/marker";
    std::ofstream(marker_).close();
    chmod(marker_.c_str(), 0666);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n";
    script("prolog", "prolog", 0);
    script("epilog", "epilog", 0);
    script("ueprolog", "ueprolog", 0, "echo 'env   X_1=a b'\n");
    script("ueepilog", "ueepilog", 0);
    // The job: prints its environment and limits, exits 3.
    writeExec("job.sh",
              "#!/bin/sh\necho \"master $(id -u) $(pwd)\" >> " + marker_ +
                  "\nenv > env.out\numask > umask.out\necho hello\nexit 3\n");
    fake_ = std::make_unique<FakeStartd>(dir_ + "/comm/" + StartdUnixStreamFileName);
    ASSERT_EQ(fake_->start(), 0);
  }
  void TearDown() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    fake_.reset();
    if (job_) job_->rel_ref("test");
    system(("rm -rf " + dir_).c_str());
  }

  void writeExec(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), 0755);
  }
  void script(const std::string& name, const std::string& stage, int rc,
              const std::string& extra = "") {
    writeExec(name, "#!/bin/sh\necho \"" + stage + " $(id -u) $(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" >> " +
                        marker_ + "\n" + extra + "exit " + std::to_string(rc) + "\n");
  }

  Job* makeJob(int uid) {
    Job* job = new Job();
    job->get_ref("test");
    job->setScheddHost("node1.example");
    job->setNumber(15);
    job->name = "j";
    auto* c = new Credential();
    passwd* pw = getpwuid(uid);
    c->userName = pw ? pw->pw_name : "nobody";
    c->uid = uid;
    c->gid = pw ? static_cast<int>(pw->pw_gid) : 0;
    job->setCredential(c);
    Step* step = new Step();
    step->setName("0");
    step->flags |= Step::USER_ENV_PROLOG;
    StepVars& v = step->stepVars();
    v.initialDir = (dir_ + "/home").c_str();
    v.inputFile = "/dev/null";
    v.outputFile = "out";
    v.errorFile = "err";
    v.shell = "/bin/sh";
    v.umask = 077;
    auto* node = new Node();
    auto* task = new Task();
    task->kind = Task::MASTER;
    task->taskVars().executable = (dir_ + "/job.sh").c_str();
    node->tasks.append(task);
    step->nodes.append(node);
    job->addStep(step);
    return job;
  }

  void start(Job* job) {
    job_ = job;
    fake_->job = job;
    void* cursor = nullptr;
    std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
    std::ofstream(dir_ + "/Qorva_config")
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n"
        << "COMM = " << dir_ << "/comm\nEXECUTE = " << dir_ << "/execute\n"
        << "STARTER_LOG = " << dir_ << "/log/StarterLog\nSTARTER = " << QV_BIN_DIR
        << "/Qorva_starter\nJOB_PROLOG = " << dir_ << "/prolog\nJOB_EPILOG = " << dir_
        << "/epilog\nJOB_USER_PROLOG = " << dir_ << "/ueprolog\nJOB_USER_EPILOG = " << dir_
        << "/ueepilog\nSTARTER_DEBUG = D_STARTER\nMAIL_PROGRAM = " << QV_BIN_DIR << "/qv_mail_recorder\n";
    std::string config = dir_ + "/Qorva_config", err = dir_ + "/stderr", mail = dir_ + "/mail";
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 1);
      dup2(e, 2);
      setenv("QORVA_CONFIG", config.c_str(), 1);
      setenv("FAKE_MAIL_DIR", mail.c_str(), 1);
      std::string prog = std::string(QV_BIN_DIR) + "/Qorva_starter";
      execl(prog.c_str(), prog.c_str(), "-p", "132", "-s", id.c_str(), (char*)nullptr);
      _exit(127);
    }
  }

  int awaitExit() {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      poll(nullptr, 0, 20);  // polling for the child's end
    }
    return -1;
  }

  std::string logs() {
    std::string all = readFile(dir_ + "/stderr");
    DIR* d = opendir((dir_ + "/log").c_str());
    while (d != nullptr && (errno = 0, true)) {
      dirent* e = readdir(d);
      if (e == nullptr) break;
      if (e->d_name[0] != '.') all += readFile(dir_ + "/log/" + e->d_name);
    }
    if (d) closedir(d);
    return all;
  }

  std::string dir_, marker_;
  std::unique_ptr<FakeStartd> fake_;
  Job* job_ = nullptr;
  pid_t pid_ = -1;
};

TEST_F(SerialStepTest, SerialJobRunsAsTheUserThroughPrologsAndEpilogs) {
  start(makeJob(kNobody));
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = fake_->reports();
  ASSERT_EQ(r.size(), 5u) << logs();
  EXPECT_EQ(r[0].number, 63);
  EXPECT_EQ(r[0].state, 2);
  EXPECT_EQ(r[1].state, 4);
  EXPECT_EQ(r[2].number, 116);
  EXPECT_GT(r[2].state, 1);  // the master task's pid
  EXPECT_EQ(r[3].number, 117);
  EXPECT_EQ(r[4].state, 11);
  std::string expect = "Qorva_starter: The program, " + dir_ +
                       "/job.sh, exited normally and returned an exit code of 3.";
  bool found = false;
  for (auto& m : r[4].messages) found |= m.find(expect) != std::string::npos;
  EXPECT_TRUE(found) << logs();
  EXPECT_NE(logs().find("STARTER exiting"), std::string::npos);

  std::string home = dir_ + "/home";
  std::string m = readFile(marker_);
  std::string want = "prolog 0 /root /dev/null /dev/null /dev/null\nueprolog 65534 ";
  EXPECT_EQ(m.rfind(want, 0), 0u) << m;
  size_t master = m.find("master 65534 " + home + "\n");
  size_t ueep = m.find("ueepilog 65534");
  size_t ep = m.find("\nepilog 0 /root /dev/null /dev/null /dev/null");
  EXPECT_NE(master, std::string::npos) << m;
  EXPECT_LT(master, ueep) << m;
  EXPECT_LT(ueep, m.find("\nepilog 0")) << m;
  EXPECT_NE(ep, std::string::npos) << m;

  // The job's environment: base list first, the user environment prolog's variable, PWD.
  std::string env = readFile(home + "/env.out");
  EXPECT_NE(env.find("X_1=a b\n"), std::string::npos) << env;
  EXPECT_NE(env.find("PWD=" + home + "\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QORVA_STEP_TYPE=SERIAL\n"), std::string::npos) << env;
  EXPECT_NE(env.find("QORVA_STEP_ACCT=\n"), std::string::npos) << env;
  EXPECT_NE(env.find("USER=nobody\n"), std::string::npos) << env;
  EXPECT_EQ(readFile(home + "/umask.out"), "0077\n");
  // Output as the user; the empty error file is removed.
  struct stat st;
  ASSERT_EQ(stat((home + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(readFile(home + "/out"), "hello\n");
  EXPECT_NE(stat((home + "/err").c_str(), &st), 0);
}

TEST_F(SerialStepTest, FailuresEndTheStepWithTheirMessage) {
  struct Case {
    const char* name;
    int uid;
    const char* prologRc;  // "" keeps the working prolog
    int state;
    const char* message;
    bool epilogRuns;
  } cases[] = {
      {"root", 0, "", 12, "Cannot run a job for root, uid=0, gid=0.", false},
      {"prolog 3", static_cast<int>(kNobody), "3", 13, "exited with an exit status of 3.", true},
  };
  for (const Case& c : cases) {
    std::ofstream(marker_, std::ios::trunc).close();
    if (c.prologRc[0]) script("prolog", "prolog", atoi(c.prologRc));
    // A fresh startd per case, so each case sees only its own reports.
    fake_.reset();
    unlink((dir_ + "/comm/" + StartdUnixStreamFileName).c_str());
    fake_ = std::make_unique<FakeStartd>(dir_ + "/comm/" + StartdUnixStreamFileName);
    ASSERT_EQ(fake_->start(), 0);
    if (job_) job_->rel_ref("test");
    job_ = nullptr;
    start(makeJob(c.uid));
    EXPECT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name << logs();
    EXPECT_EQ(r.back().state, c.state) << c.name;
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << logs();
    std::string m = readFile(marker_);
    EXPECT_EQ(m.find("master"), std::string::npos) << c.name << m;
    EXPECT_EQ(m.find("ueprolog"), std::string::npos) << c.name << m;
    EXPECT_EQ(m.find("\nepilog") != std::string::npos || m.rfind("epilog", 0) == 0,
              c.epilogRuns)
        << c.name << m;
  }
}

}  // namespace

namespace {

// Orders reach the starter as signals from the startd: each ends the running step with its
// status code and message, and the job sees the signal the order sends its process group.
TEST_F(SerialStepTest, SignalOrdersEndTheStepWithTheirStatus) {
  const std::string sigs = dir_ + "/sigs";
  writeExec("job.sh", "#!/bin/sh\nfor s in TERM QUIT INT HUP; do trap \"echo $s >> " + sigs +
                          "; exit 0\" $s; done\necho started >> " + sigs +
                          "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    std::vector<int> signals;
    int state;
    std::string message, jobGot, logged;
  } cases[] = {
      {"SIGTERM", {SIGTERM}, 15, "Received vacate order, step will be terminated.", "TERM", ""},
      {"SIGTSTP", {SIGTSTP}, 15, "Received vacate order, step will be terminated.", "TERM", ""},
      {"SIGINT", {SIGINT, SIGTERM}, 13, "Received remove order, step will be terminated.", "TERM",
       "Vacate order is being ignored, step is already in a terminated state (REMOVED)."},
      {"SIGQUIT", {SIGQUIT}, 13, "Received kill order, step will be terminated.", "QUIT", ""},
      {"SIGHUP", {SIGHUP}, 12, "Received reject order, step will be terminated.", "TERM", ""},
      {"SIGUSR2", {SIGUSR2}, 15, "Received flush order, step will be terminated.", "TERM", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(sigs, std::ios::trunc).close();
    chmod(sigs.c_str(), 0666);
    fake_.reset();
    unlink((dir_ + "/comm/" + StartdUnixStreamFileName).c_str());
    fake_ = std::make_unique<FakeStartd>(dir_ + "/comm/" + StartdUnixStreamFileName);
    ASSERT_EQ(fake_->start(), 0);
    if (job_) job_->rel_ref("test");
    job_ = nullptr;
    start(makeJob(kNobody));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (readFile(sigs).find("started") == std::string::npos && std::chrono::steady_clock::now() < deadline)
      poll(nullptr, 0, 10);  // polling for the job to have set its traps
    ASSERT_NE(readFile(sigs).find("started"), std::string::npos) << c.name << logs();
    for (int s : c.signals) kill(pid_, s);
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().number, 63) << c.name;
    EXPECT_EQ(r.back().state, c.state) << c.name << logs();
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << logs();
    EXPECT_NE(readFile(sigs).find(c.jobGot), std::string::npos) << c.name << readFile(sigs);
    if (!c.logged.empty()) EXPECT_NE(logs().find(c.logged), std::string::npos) << c.name << logs();
    // The epilogs still ran after the order.
    EXPECT_NE(readFile(marker_).find("ueepilog 65534"), std::string::npos) << c.name;
  }
}

// SIGUSR1 stops the job's process group and SIGCONT lets it run again; the step goes on.
TEST_F(SerialStepTest, SuspendAndResumeStopAndContinueTheJob) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag +
                          " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  auto stateOf = [&](int pid) {
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  };
  auto waitUntil = [&](const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    while (!cond() && std::chrono::steady_clock::now() < deadline) poll(nullptr, 0, 10);  // condition poll
    return cond();
  };
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();
  int job = atoi(readFile(dir_ + "/jobpid").c_str());
  kill(pid_, SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return stateOf(job) == 'T'; })) << logs();
  kill(pid_, SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return stateOf(job) != 'T'; })) << logs();
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = fake_->reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
}

}  // namespace

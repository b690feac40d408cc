// End to end: the real Qorva_starter runs a serial step as nobody (uid 65534) under a fake
// startd that hands it the job (88) and records its reports (63, 117); the same fake serves
// as the job's schedd over TCP, sending the executable (59) and the credentials (81).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
#include "qvapi/model/Credential.h"
#include "qvapi/stream/MemoryStream.h"
#include "qvapi/stream/NetFile.h"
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
  explicit FakeStartd(const std::string& path) : NetProcess(1), info_(path.c_str(), 0, 0), tcp_(-1) {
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
    commandTable().set(59, "SendExecutable", &CommandDriver<Exec59>::run);
    commandTable().set(81, "SendCredentials", &CommandDriver<Cred81>::run);
  }
  ~FakeStartd() override {
    stopListeners(10000);
    theFake = nullptr;
  }
  const char* myName() override { return "FakeStartd"; }
  uid_t adminUid() const override { return 0; }
  int start() {
    int rc = startUnixConnectionThread(&info_);
    return rc != 0 ? rc : startStreamConnectionThread(&tcp_);
  }
  int port() const { return tcp_.port(); }

  void add(Report r) {
    std::lock_guard<std::mutex> g(mu_);
    reports_.push_back(std::move(r));
    cv_.notify_all();
  }
  std::vector<Report> reports() {
    std::lock_guard<std::mutex> g(mu_);
    return reports_;
  }
  // The requests the schedd side got: "<number> <step id>".
  void request(int number, const std::string& id) {
    std::lock_guard<std::mutex> g(mu_);
    requests_.push_back(std::to_string(number) + " " + id);
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }

  // The script of the next step, set by the test thread and read by the serving threads
  // under scriptMu: the job 88 sends, the file 59 sends ("" answers 0), and the credential 81
  // sends (null closes the connection unanswered).
  std::mutex scriptMu;
  Job* job = nullptr;
  std::string executable;
  Credential* credential = nullptr;
  Job* scriptJob() {
    std::lock_guard<std::mutex> g(scriptMu);
    return job;
  }
  std::string scriptExecutable() {
    std::lock_guard<std::mutex> g(scriptMu);
    return executable;
  }
  Credential* scriptCredential() {
    std::lock_guard<std::mutex> g(scriptMu);
    return credential;
  }

 private:
  class Exec59 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theFake->request(59, id.c_str());
      const std::string file = theFake->scriptExecutable();
      int answer = file.empty() ? 0 : 1;
      stream_->encode();
      status_ = stream_->route(answer) && stream_->endofrecord(1);
      if (status_ && answer == 1) status_ = NetFile::send(*stream_, file.c_str()) >= 0;
    }
  };
  class Cred81 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theFake->request(81, id.c_str());
      // No credential: the connection is dropped unanswered.
      Credential* cred = theFake->scriptCredential();
      if (cred == nullptr) {
        status_ = 0;
        return;
      }
      stream_->encode();
      RouteWordScope scope(*stream_, 0x25000051u);
      Element* e = cred;
      status_ = stream_->route(e) && stream_->endofrecord(1);
    }
  };
  class SendStep : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string id;
      status_ = stream_->route(id);
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      Job* scripted = theFake->scriptJob();
      status_ = send_ack(*stream_, scripted ? 1 : 0);
      if (!status_ || scripted == nullptr) return;
      stream_->encode();
      stream_->setRouteWord(0x45000058);
      Job* j = scripted;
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
  InetListenInfo tcp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
  std::vector<std::string> requests_;
};

class SerialStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvserial_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/comm", "/log", "/mail"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    // The execute directory as the startd keeps it: root's, open to look through, not to write.
    ASSERT_EQ(mkdir((dir_ + "/execute").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0755), 0);
    ASSERT_EQ(chown((dir_ + "/home").c_str(), kNobody, kNobody), 0);
    marker_ = dir_ + "/marker";
    std::ofstream(marker_).close();
    chmod(marker_.c_str(), 0666);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\nsmall: type = class\n  nice = 5\n";
    script("prolog", "prolog", 0);
    script("epilog", "epilog", 0);
    script("ueprolog", "ueprolog", 0, "echo 'env   X_1=a b'\n");
    script("ueepilog", "ueepilog", 0);
    // The job: prints its environment and limits, exits 3.
    writeExec("job.sh",
              "#!/bin/sh\necho \"master $(id -u) $(pwd)\" >> " + marker_ +
                  "\nenv > env.out\numask > umask.out\nnice > nice.out\necho hello\nexit 3\n");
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
    job->setScheddHost("localhost");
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
    v.jobClass = "small";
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
    {
      std::lock_guard<std::mutex> g(fake_->scriptMu);
      fake_->job = job;
      fake_->executable = scheddHasExecutable_ ? dir_ + "/job.sh" : "";
      fake_->credential = scheddSendsCredential_ ? job->credential() : nullptr;
    }
    void* cursor = nullptr;
    std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
    std::ofstream(dir_ + "/Qorva_config")
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n"
        << "COMM = " << dir_ << "/comm\nEXECUTE = " << dir_ << "/execute\n"
        << "STARTER_LOG = " << dir_ << "/log/StarterLog\nSTARTER = " << QV_BIN_DIR
        << "/Qorva_starter\nJOB_PROLOG = " << dir_ << "/prolog\nJOB_EPILOG = " << dir_
        << "/epilog\nJOB_USER_PROLOG = " << dir_ << "/ueprolog\nJOB_USER_EPILOG = " << dir_
        << "/ueepilog\nSCHEDD_STREAM_PORT = " << fake_->port()
        << "\nSTARTER_DEBUG = D_STARTER\nMAIL_PROGRAM = " << QV_BIN_DIR << "/qv_mail_recorder\n";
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

  // Between cases: a fresh startd, so each case sees only its own reports, and the execute
  // directory cleared of the last step's files as the startd clears it when a step ends.
  void freshRun() {
    fake_.reset();
    unlink((dir_ + "/comm/" + StartdUnixStreamFileName).c_str());
    fake_ = std::make_unique<FakeStartd>(dir_ + "/comm/" + StartdUnixStreamFileName);
    ASSERT_EQ(fake_->start(), 0);
    if (job_) job_->rel_ref("test");
    job_ = nullptr;
    ASSERT_EQ(system(("rm -rf " + dir_ + "/execute/*").c_str()), 0);
  }

  // The step's run directory and its staged executable.
  std::string runDir() {
    void* cursor = nullptr;
    return dir_ + "/execute/" + job_->stepList().getFirstJobStep(cursor)->id().c_str();
  }

  std::string dir_, marker_;
  bool scheddHasExecutable_ = true;
  bool scheddSendsCredential_ = true;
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
  // The master task ran the copy staged from the schedd, not the file the job names.
  std::string expect = "Qorva_starter: The program, " + runDir() +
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
  // The class stanza's nice increment, on the task and in its environment.
  // (relative to this test's own niceness: the suite may itself run under nice)
  const int base = getpriority(PRIO_PROCESS, 0);
  EXPECT_EQ(readFile(home + "/nice.out"), std::to_string(std::min(base + 5, 19)) + "\n");
  EXPECT_NE(env.find("QORVA_STEP_NICE=5\n"), std::string::npos) << env;
  // Output as the user; the empty error file is removed.
  struct stat st;
  ASSERT_EQ(stat((home + "/out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(readFile(home + "/out"), "hello\n");
  EXPECT_NE(stat((home + "/err").c_str(), &st), 0);
  // The staged copy: the user's, runnable, in a run directory of the user's closed to others.
  ASSERT_EQ(lstat((runDir() + "/job.sh").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
  EXPECT_EQ(readFile(runDir() + "/job.sh"), readFile(dir_ + "/job.sh"));
  ASSERT_EQ(lstat(runDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  std::vector<std::string> asked = fake_->requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], "59 " + runDir().substr(runDir().rfind('/') + 1));
}

TEST_F(SerialStepTest, FailuresEndTheStepWithTheirMessage) {
  struct Case {
    const char* name;
    int uid;
    const char* prologRc;  // "" keeps the working prolog
    int state;
    const char* message;
    bool epilogRuns;
    bool scheddHasExecutable = true;
    bool fetchCredentials = false;  // the credential asks for the schedd's, which sends none
    const char* leftInRunDir = "";  // "link": a link where the run directory goes; "exe": a staged file
    const char* shell = "";          // the step's shell, "" keeps /bin/sh
    const char* input = "";          // the step's input file, "" keeps /dev/null
    const char* output = "";         // the step's output file, "" keeps "out"
  } cases[] = {
      {"root", 0, "", 12, "Cannot run a job for root, uid=0, gid=0.", false},
      {"prolog 3", static_cast<int>(kNobody), "3", 13, "exited with an exit status of 3.", true},
      {"no executable at the schedd", static_cast<int>(kNobody), "", 12, "Cannot receive executable from Schedd",
       true, false},
      {"credentials not sent", static_cast<int>(kNobody), "", 12, "Cannot get user credentials from Schedd.", true,
       true, true},
      {"link for a run directory", static_cast<int>(kNobody), "", 12, "Cannot create the run directory", true,
       true, false, "link"},
      {"executable already staged", static_cast<int>(kNobody), "", 12, "2512-939 The staged executable", true,
       true, false, "exe"},
      {"shell missing", static_cast<int>(kNobody), "", 12, "Cannot exec process for program", true, true, false, "",
       "/nonexistent/sh"},
      {"input missing", static_cast<int>(kNobody), "", 12, "Cannot open stdin file.", true, true, false, "", "",
       "no-such-input"},
      {"output not writable", static_cast<int>(kNobody), "", 12, "Cannot open stdout file.", true, true, false, "",
       "", "", "/proc/out"},
  };
  for (const Case& c : cases) {
    std::ofstream(marker_, std::ios::trunc).close();
    script("prolog", "prolog", c.prologRc[0] ? atoi(c.prologRc) : 0);
    scheddHasExecutable_ = c.scheddHasExecutable;
    scheddSendsCredential_ = !c.fetchCredentials;
    ASSERT_NO_FATAL_FAILURE(freshRun());
    Job* job = makeJob(c.uid);
    if (c.fetchCredentials) job->credential()->flags |= Credential::CRED_FROM_SCHEDD;
    void* cursor = nullptr;
    StepVars& vars = job->stepList().getFirstJobStep(cursor)->stepVars();
    // The user environment prolog runs under the step's shell too: left out, the master task is
    // the first to meet the missing shell.
    if (c.shell[0]) {
      vars.shell = c.shell;
      cursor = nullptr;
      job->stepList().getFirstJobStep(cursor)->flags &= ~Step::USER_ENV_PROLOG;
    }
    if (c.input[0]) vars.inputFile = c.input;
    if (c.output[0]) vars.outputFile = c.output;
    cursor = nullptr;
    std::string run = dir_ + "/execute/" + job->stepList().getFirstJobStep(cursor)->id().c_str();
    if (std::string(c.leftInRunDir) == "link") {
      ASSERT_EQ(symlink((dir_ + "/home").c_str(), run.c_str()), 0);
    } else if (std::string(c.leftInRunDir) == "exe") {
      ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
      ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
      std::ofstream(run + "/job.sh") << "old\n";
    }
    start(job);
    EXPECT_EQ(awaitExit(), 0) << c.name << logs();
    // Nothing was written through a link, and a file already in place keeps its bytes.
    EXPECT_NE(access((dir_ + "/home/job.sh").c_str(), F_OK), 0) << c.name;
    if (std::string(c.leftInRunDir) == "exe") {
      EXPECT_EQ(readFile(run + "/job.sh"), "old\n") << c.name;
    }
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name << logs();
    EXPECT_EQ(r.back().state, c.state) << c.name;
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << logs();
    std::string m = readFile(marker_);
    EXPECT_EQ(m.find("master"), std::string::npos) << c.name << m;
    // The standard files are checked after the user environment prolog.
    const bool afterUeProlog = c.input[0] || c.output[0];
    EXPECT_EQ(m.find("ueprolog") != std::string::npos, afterUeProlog) << c.name << m;
    EXPECT_EQ(m.find("\nepilog") != std::string::npos || m.rfind("epilog", 0) == 0,
              c.epilogRuns)
        << c.name << m;
  }
}

// The schedd's copy is what runs, whatever form of name the job gives its executable (a bare
// name once made the shell search PATH and end the step with 127), and credentials the
// credential asks for are fetched from the schedd before the executable.
TEST_F(SerialStepTest, StagedExecutableRunsForEveryFormOfName) {
  struct Case {
    const char* name;
    std::string executable;
    bool fetchCredentials;
  } cases[] = {
      {"absolute", dir_ + "/job.sh", false},
      {"bare name", "job.sh", false},
      {"relative path", "sub/job.sh", true},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    job->stepList().getFirstJobStep(cursor)->masterTask()->taskVars().executable = c.executable.c_str();
    if (c.fetchCredentials) job->credential()->flags |= Credential::CRED_FROM_SCHEDD;
    start(job);
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().state, 11) << c.name << logs();
    std::string expect = "The program, " + runDir() + "/job.sh, exited normally and returned an exit code of 3.";
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(expect) != std::string::npos;
    EXPECT_TRUE(found) << c.name << logs();
    std::string id = runDir().substr(runDir().rfind('/') + 1);
    std::vector<std::string> want = {"59 " + id};
    if (c.fetchCredentials) want.insert(want.begin(), "81 " + id);
    EXPECT_EQ(fake_->requests(), want) << c.name;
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
    ASSERT_NO_FATAL_FAILURE(freshRun());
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
    if (!c.logged.empty()) {
      EXPECT_NE(logs().find(c.logged), std::string::npos) << c.name << logs();
    }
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

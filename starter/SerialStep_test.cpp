// End to end: the real Qorva_starter runs a serial step as nobody (uid 65534) under a fake
// startd that hands it the job (88) and records its reports (63, 117); the same fake serves
// as the job's schedd over TCP, sending the executable (59) and the credentials (81).
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/model/Job.h"
#include "starter/JobMgr.h"
#include "starter/ParallelMgr.h"
#include "starter/StepChild.h"
#include "starter/TaskStates.h"
#include "qvapi/base/Clock.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/debug.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/TaskInstance.h"
#include "qvapi/thread/Timer.h"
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
#include "qvapi/stream/NetRecordStream.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/UnixSocket.h"
#include "qvapi/stream/datum.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/CommandDriver.h"
#include "qvapi/transaction/CommandTable.h"
#include "qvapi/transaction/InboundTransAction.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/lib/CkptOrder.h"
#include "qvapi/transaction/OutboundTransAction.h"
#include "qvapi/files/StatusFileStore.h"
#include "qvapi/model/CkptUpdateData.h"
#include "qvapi/transaction/lib/CkptUpdate.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/platform/RSet.h"
#include "tests/common/ChildEnvironment.h"
#include "tests/common/LoopbackPeer.h"
#include "tests/common/ProcState.h"
#include "tests/common/PeerReplies.h"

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
  int rc = 0;  // a checkpoint report's result
};

class FakeStartd;
FakeStartd* theFake = nullptr;

class FakeStartd : public qv_test::LoopbackPeer {
 public:
  explicit FakeStartd(const std::string& path) : info_(path.c_str(), 0, 0), tcp_(-1) {
    theFake = this;
    commandTable().set(88, "SendJobStep", &CommandDriver<SendStep>::run);
    commandTable().set(63, "StarterStatus", &CommandDriver<Status63>::run);
    commandTable().set(117, "UserTasksTerminated", &CommandDriver<Tasks117>::run);
    commandTable().set(116, "MasterTaskStarted", &CommandDriver<Master116>::run);
    commandTable().set(92, "SwitchTableFailureCmd", &CommandDriver<Switch92>::run);
    commandTable().set(129, "AvailableStarter", &CommandDriver<Available129>::run);
    commandTable().set(59, "SendExecutable", &CommandDriver<Exec59>::run);
    commandTable().set(81, "SendCredentials", &CommandDriver<Cred81>::run);
    commandTable().set(93, "CkptUpdate", &CommandDriver<Ckpt93>::run);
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

  void add(Report r) EXCLUDES(mu_) {
    MutexLock g(mu_);
    reports_.push_back(std::move(r));
  }
  std::vector<Report> reports() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return reports_;
  }
  // The requests the schedd side got: "<number> <step id>".
  void request(int number, const std::string& id) EXCLUDES(mu_) {
    MutexLock g(mu_);
    requests_.push_back(std::to_string(number) + " " + id);
  }
  std::vector<std::string> requests() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return requests_;
  }

  // The script of the next step, set by the test thread and read by the serving threads: the
  // job 88 sends, the file 59 sends ("" answers 0), and the credential 81 sends (null closes
  // the connection unanswered).
  void setScript(Job* job, const std::string& executable, Credential* credential) EXCLUDES(scriptMu_) {
    MutexLock g(scriptMu_);
    job_ = job;
    executable_ = executable;
    credential_ = credential;
  }
  Job* scriptJob() EXCLUDES(scriptMu_) {
    MutexLock g(scriptMu_);
    return job_;
  }
  std::string scriptExecutable() EXCLUDES(scriptMu_) {
    MutexLock g(scriptMu_);
    return executable_;
  }
  Credential* scriptCredential() EXCLUDES(scriptMu_) {
    MutexLock g(scriptMu_);
    return credential_;
  }
  // Every READY report (63 of state 2) is dropped unanswered; dropReady counts the tries.
  void setDropReady(bool on) EXCLUDES(mu_) {
    MutexLock g(mu_);
    dropReady_ = on;
  }
  bool dropReady() EXCLUDES(mu_) {
    MutexLock g(mu_);
    if (dropReady_) droppedReady_++;
    return dropReady_;
  }
  int droppedReady() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return droppedReady_;
  }
  // The whole job the schedd side answers 88 with (null answers 0); until set, the step's job.
  void setFullJob(Job* job) EXCLUDES(scriptMu_) {
    MutexLock g(scriptMu_);
    fullJob_ = job;
    fullJobSet_ = true;
  }
  Job* scriptFullJob() EXCLUDES(scriptMu_) {
    MutexLock g(scriptMu_);
    return fullJobSet_ ? fullJob_ : job_;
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
      status_ = qv_test::sendExecutableAnswer(*stream_, theFake->scriptExecutable());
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
      // Sent to the schedd (route word 0x52...): the whole job, recorded as a request.
      const bool toSchedd = ((stream_->controlWord() >> 24) & 0xF) == 2;
      if (toSchedd) theFake->request(88, id.c_str());
      Job* scripted = toSchedd ? theFake->scriptFullJob() : theFake->scriptJob();
      status_ = send_ack(*stream_, scripted ? 1 : 0);
      if (!status_ || scripted == nullptr) return;
      stream_->encode();
      stream_->setRouteWord(toSchedd ? 0x25000058 : 0x45000058);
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
        // A startd that cannot be told READY: the connection drops unanswered, unrecorded.
        if (r.state == 2 && theFake->dropReady()) {
          status_ = 0;
          step->rel_ref("fake");
          return;
        }
        theFake->add(r);
        status_ = send_ack(*stream_, 1);
      }
      step->rel_ref("fake");
    }
  };
  // A checkpoint report: its event as the report's state field; a request is granted.
  class Ckpt93 : public CkptUpdateInboundTransaction {
   public:
    using CkptUpdateInboundTransaction::CkptUpdateInboundTransaction;
    void updateReceived(CkptUpdateData& data) override {
      theFake->add({93, data.event, {data.stepId.c_str(), data.message.c_str()}, data.rc});
      if (data.event == CkptUpdateData::REQUEST) data.answer = CkptUpdateData::GRANTED;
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
  // A switch table the starter could not take off: the adapter and its windows as messages,
  // the window count as the report's state field.
  class Switch92 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      string adapter;
      int count = -1;
      status_ = stream_->route(adapter);
      if (status_) status_ = stream_->route(count);
      Report r{92, count, {adapter.c_str()}};
      for (int i = 0; status_ && i < count && i < 1000; i++) {
        int w = -1;
        status_ = stream_->route(w);
        r.messages.push_back(std::to_string(w));
      }
      if (status_) status_ = stream_->skiprecord();
      if (!status_) return;
      theFake->add(r);
      status_ = send_ack(*stream_, 0);
    }
  };
  // A prestarted starter's announcement: its pid, recorded as the report's state field.
  class Available129 : public InboundTransAction {
   public:
    using InboundTransAction::InboundTransAction;
    void do_command() override {
      stream_->decode();
      int pid = -1;
      status_ = stream_->route(pid);
      if (status_) status_ = stream_->skiprecord();
      if (status_) theFake->add({129, pid, {}});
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

  UnixListenInfo info_;
  InetListenInfo tcp_;
  Mutex mu_;
  std::vector<Report> reports_ GUARDED_BY(mu_);
  std::vector<std::string> requests_ GUARDED_BY(mu_);
  bool dropReady_ GUARDED_BY(mu_) = false;
  int droppedReady_ GUARDED_BY(mu_) = 0;
  Mutex scriptMu_;
  Job* job_ GUARDED_BY(scriptMu_) = nullptr;
  std::string executable_ GUARDED_BY(scriptMu_);
  Credential* credential_ GUARDED_BY(scriptMu_) = nullptr;
  Job* fullJob_ GUARDED_BY(scriptMu_) = nullptr;
  bool fullJobSet_ GUARDED_BY(scriptMu_) = false;
};

class SerialStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvserial_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    for (const char* d : {"/log", "/mail"}) ASSERT_EQ(mkdir((dir_ + d).c_str(), 0700), 0);
    // The communication directory as the startd keeps it: root's, writable by nobody else, open
    // to look through (the step's children reach the starter's child socket in it).
    ASSERT_EQ(mkdir((dir_ + "/comm").c_str(), 0755), 0);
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
    writeExec("job.sh", "#!/bin/sh\necho \"master $(id -u) $(pwd)\" >> " + marker_ +
                            "\nenv > env.out\numask > umask.out\nnice > nice.out\n"
                            "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\" > group.out\necho hello\nexit 3\n");
    fake_ = std::make_unique<FakeStartd>(dir_ + "/comm/" + StartdUnixStreamFileName);
    ASSERT_EQ(fake_->start(), 0);
    // The test's own transactions to the starter go out as the startd's.
    MachineQueueSettings qs;
    qs.authenticator = &munge_;
    qs.senderCode = kOriginStartd;
    qs.senderHost = "localhost";
    qs.localHost = "localhost";
    qs.connectTimeoutMs = 5000;
    MachineQueue::setSettings(qs);
  }
  void TearDown() override {
    if (starterPid_ > 0 && starterPid_ != pid_) kill(starterPid_, SIGKILL);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    MachineQueue::setSettings(MachineQueueSettings{});
    fake_.reset();
    if (job_) job_->rel_ref("test");
    system(("rm -rf " + dir_).c_str());
  }

  void writeExec(const std::string& name, const std::string& text) {
    std::string p = dir_ + "/" + name;
    std::ofstream(p) << text;
    chmod(p.c_str(), 0755);
  }
  void script(const std::string& name, const std::string& stage, int rc, const std::string& extra = "") {
    writeExec(
        name,
        "#!/bin/sh\necho \"" + stage +
            " $(id -u) $(pwd) $(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) $(readlink /proc/$$/fd/2)\" >> " +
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

  // How the starter is started: for the step (-s), prestarted (no -s), or prestarted under a
  // parent of its own that the test can end (pid_ is then that parent, starterPid_ the
  // starter), or for the step in recovery mode (-r) after an earlier starter died.
  enum class Launch { DIRECTED, PRESTARTED, ORPHANABLE, RECOVERY };

  void start(Job* job, Launch how = Launch::DIRECTED) {
    job_ = job;
    fake_->setScript(startdHasStep_ ? job : nullptr, scheddHasExecutable_ ? dir_ + "/job.sh" : "",
                     scheddSendsCredential_ ? job->credential() : nullptr);
    void* cursor = nullptr;
    std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
    std::ofstream(dir_ + "/Qorva_config")
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\nADMIN_ACCOUNT = root\n"
        << "COMM = " << dir_ << "/comm\nEXECUTE = " << (executeDir_.empty() ? dir_ + "/execute" : executeDir_) << "\n"
        << "STARTER_LOG = " << dir_ << "/log/StarterLog\nSTARTER = " << QV_BIN_DIR << "/Qorva_starter\nJOB_PROLOG = "
        << (noProlog_ ? std::string() : dir_ + (missingProlog_ ? "/no-such-prolog" : "/prolog"))
        << "\nJOB_EPILOG = " << dir_ << "/epilog\nJOB_USER_PROLOG = " << dir_ << "/ueprolog\nJOB_USER_EPILOG = " << dir_
        << "/ueepilog\nSCHEDD_STREAM_PORT = " << fake_->port()
        << "\nSTARTER_DEBUG = D_STARTER\nMAIL_PROGRAM = " << QV_BIN_DIR << "/qv_mail_recorder\n"
        << "POLLING_FREQUENCY = 1\n"
        << extraConfig_;
    std::string config = dir_ + "/Qorva_config", err = dir_ + "/stderr", mail = dir_ + "/mail";
    int link[2] = {-1, -1};
    ASSERT_EQ(pipe(link), 0);
    // Everything the child needs is made before the fork (ChildEnvironment says why): the fake
    // schedd's thread runs while the test forks.
    ChildEnvironment vars;
    vars.set("QORVA_CONFIG", config);
    vars.set("FAKE_MAIL_DIR", mail);
    char** envp = vars.data();
    const std::string prog = std::string(QV_BIN_DIR) + "/Qorva_starter";
    std::vector<std::string> args{prog};
    if (how == Launch::RECOVERY) args.push_back("-r");
    args.insert(args.end(), {"-p", "132"});
    if (how == Launch::DIRECTED || how == Launch::RECOVERY) args.insert(args.end(), {"-s", id});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(link[0]);
      if (how == Launch::ORPHANABLE) {
        // The starter's parent: tells the test the starter's pid, then waits to be ended.
        pid_t starter = fork();
        if (starter > 0) {
          if (::write(link[1], &starter, sizeof starter) != sizeof starter) _exit(2);
          for (;;) pause();
        }
        if (starter < 0) _exit(2);
      }
      close(link[1]);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(e, 1);
      dup2(e, 2);
      execve(prog.c_str(), argv.data(), envp);
      _exit(127);
    }
    close(link[1]);
    starterPid_ = pid_;
    if (how == Launch::ORPHANABLE) {
      ASSERT_EQ(read(link[0], &starterPid_, sizeof starterPid_), (ssize_t)sizeof starterPid_);
    }
    close(link[0]);
  }

  // Waits (bounded) until cond holds. True once it has held: cond is not asked again, so a
  // passing state (a stop seen pending, which the job takes and for a moment shows neither
  // pending nor stopped) counts.
  bool waitUntil(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
    for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      poll(nullptr, 0, 10);  // condition poll
    }
  }

  // The reports of one kind the fake has received.
  std::vector<Report> reportsOf(int number) {
    std::vector<Report> out;
    for (const Report& r : fake_->reports())
      if (r.number == number) out.push_back(r);
    return out;
  }

  // Marks when a queue let go of a transaction of the test's (its last step, sent or not).
  struct Completion {
    Mutex mu;
    CondVar cv{&mu};
    bool done GUARDED_BY(mu) = false;
    void mark() EXCLUDES(mu) {
      MutexLock g(mu);
      done = true;
      cv.signalAll();
    }
    bool wait() EXCLUDES(mu) {
      MutexLock g(mu);
      return cv.waitFor(std::chrono::milliseconds(kDeadlineMs), [this]() REQUIRES(mu) { return done; });
    }
  };
  // A transaction of the test's class T (with a member completion) to the starter's socket,
  // sent as the startd sends (authenticated as root); true once the queue let go of it.
  template <class T>
  bool deliverToStarter(T* tx) {
    std::string path = dir_ + "/comm/." + std::to_string(starterPid_) + "_startd_sun";
    auto* q = new MachineStreamQueue(path.c_str(), SOCKET_STREAM);
    tx->get_ref(nullptr);
    q->enQueue(tx, nullptr);
    bool finished = tx->completion.wait();
    q->deleteQueue();
    tx->rel_ref(nullptr);
    return finished;
  }

  // Sends one transaction to the starter: body writes the request and reads the answer on the
  // stream. The status body returned (non-zero: the exchange worked), or 0 when it failed or
  // the connection was refused.
  int sendToStarter(int number, const std::function<int(QvStream&)>& body) {
    class ToStarter : public OutboundTransAction {
     public:
      ToStarter(int n, const std::function<int(QvStream&)>& b) : OutboundTransAction(n, SOCKET_STREAM), body_(b) {
        setRouteNibbles(4, 5);
        RetryLimit(0);
      }
      void do_command() override {
        status_ = body_(*stream_);
        result = status_;
      }
      void dequeued() override {
        OutboundTransAction::dequeued();
        completion.mark();
      }
      std::function<int(QvStream&)> body_;
      Completion completion;
      int result = 0;
    };
    auto* tx = new ToStarter(number, body);
    int result = 0;
    tx->get_ref(nullptr);
    if (deliverToStarter(tx)) result = tx->result;
    tx->rel_ref(nullptr);
    return result;
  }

  // Hands job to a prestarted starter (128); the starter's answer, or -1 without one.
  int sendJobStep(Job* job) {
    int ack = -1;
    sendToStarter(128, [&](QvStream& s) -> int {
      s.encode();
      s.setRouteWord(0x45000080);
      Job* j = job;
      int ok = s.route(j);
      s.setRouteWord(0);
      return ok && s.endofrecord(1) && recv_ack(s, ack);
    });
    return ack;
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

  std::string extraConfig_;  // more lines of the starter's configuration
  std::string dir_, marker_;
  std::string executeDir_;      // "" keeps <dir>/execute
  bool noProlog_ = false;       // JOB_PROLOG set empty
  bool missingProlog_ = false;  // JOB_PROLOG names no file
  bool startdHasStep_ = true;   // the fake answers 88 with the job (else 0)
  bool scheddHasExecutable_ = true;
  bool scheddSendsCredential_ = true;
  std::unique_ptr<FakeStartd> fake_;
  MungeAuthenticator munge_;
  Job* job_ = nullptr;
  pid_t pid_ = -1;
  pid_t starterPid_ = -1;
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
  std::string expect =
      "Qorva_starter: The program, " + runDir() + "/job.sh, exited normally and returned an exit code of 3.";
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
  // The master task leads its own process group.
  std::istringstream group(readFile(home + "/group.out"));
  int taskPid = 0, taskGroup = -1;
  group >> taskPid >> taskGroup;
  EXPECT_GT(taskPid, 1);
  EXPECT_EQ(taskGroup, taskPid);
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
    const char* shell = "";         // the step's shell, "" keeps /bin/sh
    const char* input = "";         // the step's input file, "" keeps /dev/null
    const char* output = "";        // the step's output file, "" keeps "out"
    const char* initialDir = "";    // "closed": a directory the user cannot enter, absolute stdio names
    bool missingExecuteDir = false;
    bool noProlog = false;       // an empty prolog path
    bool missingProlog = false;  // a prolog path that names no file
    int uePrologRc = 0;
    bool viaChildSocket = false;      // the child reported the failure over the child socket
    bool ueEpilogRuns = false;        // checked only when set
    const char* prologKill = "";      // the signal the prolog sends itself, "" for none
    const char* uePrologKill = "";    // the same for the user environment prolog
    bool uePrologUnderShell = false;  // a missing shell is met by the user environment prolog
    const char* epilogSees = "";      // the prolog's exit code in the epilog's environment, checked when set
  } cases[] = {
      {"root", 0, "", 12, "Cannot run a job for root, uid=0, gid=0.", false},
      {"prolog 3", static_cast<int>(kNobody), "3", 13, "exited with an exit status of 3.", true},
      {"no executable at the schedd", static_cast<int>(kNobody), "", 12, "Cannot receive executable from Schedd", true,
       false},
      {"credentials not sent", static_cast<int>(kNobody), "", 12, "Cannot get user credentials from Schedd.", true,
       true, true},
      {"link for a run directory", static_cast<int>(kNobody), "", 12, "Cannot create the run directory", true, true,
       false, "link"},
      {"executable already staged", static_cast<int>(kNobody), "", 12, "2512-939 The staged executable", true, true,
       false, "exe"},
      {.name = "shell missing",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot exec process for program. errno=2 [No such file or directory]\nFailing command: "
                  "/nonexistent/sh -c exec ",
       .epilogRuns = true,
       .shell = "/nonexistent/sh",
       .viaChildSocket = true},
      {"input missing", static_cast<int>(kNobody), "", 12, "Cannot open stdin file.", true, true, false, "", "",
       "no-such-input"},
      {"output not writable", static_cast<int>(kNobody), "", 12, "Cannot open stdout file.", true, true, false, "", "",
       "", "/proc/out"},
      {.name = "initial dir closed",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot chdir to initial working directory, ",
       .epilogRuns = true,
       .initialDir = "closed",
       .viaChildSocket = true},
      {.name = "execute dir missing",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot chdir to execute directory, ",
       .epilogRuns = true,
       .missingExecuteDir = true},
      {.name = "no prolog",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 12,
       .message = "Cannot open stdin file.",
       .epilogRuns = true,
       .input = "no-such-input",
       .noProlog = true},
      {.name = "prolog missing",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "Cannot exec process for prolog. errno=2",
       .epilogRuns = true,
       .missingProlog = true,
       .viaChildSocket = true,
       .epilogSees = "none"},
      {.name = "user environment prolog 2",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "The user environment prolog program, ",
       .epilogRuns = true,
       .uePrologRc = 2,
       .ueEpilogRuns = true},
      {.name = "prolog killed",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "The prolog program, DIR/prolog, terminated with a signal 9.",
       .epilogRuns = true,
       .prologKill = "KILL",
       .epilogSees = "9"},
      {.name = "user environment prolog killed",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "The prolog program, DIR/ueprolog, was terminated by a signal 15.",
       .epilogRuns = true,
       .ueEpilogRuns = true,
       .uePrologKill = "TERM"},
      {.name = "user environment prolog cannot start",
       .uid = static_cast<int>(kNobody),
       .prologRc = "",
       .state = 13,
       .message = "Cannot exec process for user environment prolog. errno=2",
       .epilogRuns = true,
       .shell = "/nonexistent/sh",
       .uePrologUnderShell = true},
  };
  for (const Case& c : cases) {
    std::ofstream(marker_, std::ios::trunc).close();
    const std::string prologKill = c.prologKill[0] ? std::string("kill -") + c.prologKill + " $$\n" : "";
    const std::string uePrologKill = c.uePrologKill[0] ? std::string("kill -") + c.uePrologKill + " $$\n" : "";
    script("prolog", "prolog", c.prologRc[0] ? atoi(c.prologRc) : 0, prologKill);
    script("ueprolog", "ueprolog", c.uePrologRc, "echo 'env   X_1=a b'\n" + uePrologKill);
    script("epilog", "epilog", 0, "echo \"epilog sees ${QORVA_PROLOG_EXIT_CODE-none}\" >> " + marker_ + "\n");
    executeDir_ = c.missingExecuteDir ? dir_ + "/no-such-execute" : "";
    noProlog_ = c.noProlog;
    missingProlog_ = c.missingProlog;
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
      if (!c.uePrologUnderShell) job->stepList().getFirstJobStep(cursor)->flags &= ~Step::USER_ENV_PROLOG;
    }
    if (c.input[0]) vars.inputFile = c.input;
    if (c.output[0]) vars.outputFile = c.output;
    if (std::string(c.initialDir) == "closed") {
      std::string closed = dir_ + "/closed";
      mkdir(closed.c_str(), 0700);
      vars.initialDir = closed.c_str();
      vars.outputFile = (dir_ + "/home/out").c_str();
      vars.errorFile = (dir_ + "/home/err").c_str();
    }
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
    std::string message = c.message;
    if (message.find("DIR/") != std::string::npos) message.replace(message.find("DIR/"), 3, dir_);
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(message) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": no \"" << message << "\"" << logs();
    if (c.viaChildSocket) {
      EXPECT_NE(logs().find("Receiving startup failure message from child starter."), std::string::npos)
          << c.name << logs();
      // Reported once: the task's exit after the report does not replace it.
      EXPECT_EQ(r.back().messages.size(), 1u) << c.name;
    }
    std::string m = readFile(marker_);
    EXPECT_EQ(m.find("master"), std::string::npos) << c.name << m;
    EXPECT_EQ(m.find("prolog 0") != std::string::npos, !c.noProlog && !c.missingProlog && c.uid != 0) << c.name << m;
    if (c.prologRc[0] || c.missingProlog || c.prologKill[0]) {
      // A failed prolog leads straight to the epilog.
      EXPECT_TRUE(reportsOf(117).empty()) << c.name;
      EXPECT_EQ(m.find("ueepilog"), std::string::npos) << c.name << m;
    }
    if (c.ueEpilogRuns) {
      EXPECT_NE(m.find("ueepilog 65534"), std::string::npos) << c.name << m;
    }
    if (c.epilogSees[0]) {
      EXPECT_NE(m.find(std::string("epilog sees ") + c.epilogSees + "\n"), std::string::npos) << c.name << m;
    }
    // The standard files are checked after the user environment prolog.
    const bool afterUeProlog = c.input[0] || c.output[0] || c.initialDir[0] || c.uePrologRc != 0 || c.uePrologKill[0];
    EXPECT_EQ(m.find("ueprolog") != std::string::npos, afterUeProlog) << c.name << m;
    EXPECT_EQ(m.find("\nepilog") != std::string::npos || m.rfind("epilog", 0) == 0, c.epilogRuns) << c.name << m;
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

// A checkpointable step with a checkpoint execute directory stages its executable there: in
// the job's own directory itself, or in a directory of the step under a configured one. A
// restarting step finds the copy its earlier run left and runs it when the schedd's is the
// same; otherwise what stands there is refused.
TEST_F(SerialStepTest, ACheckpointableStepStagesIntoItsCheckpointExecuteDirectory) {
  enum Kind { JOBS = StepVars::FROM_JOB, CONFIGURED = StepVars::FROM_CONFIG };
  enum Left { NOTHING, SAME, OTHER, ROOTS };
  struct Case {
    const char* name;
    Kind kind;
    bool restarting;
    Left left;            // what stands at the staged executable's place before the run
    bool dirMissing;      // the job's directory does not exist
    const char* message;  // the step's message (its exit with 3 when it ran)
  } cases[] = {
      {"the job's directory itself", JOBS, false, NOTHING, false, "exited normally and returned an exit code of 3."},
      {"a directory of the step under a configured one", CONFIGURED, false, NOTHING, false,
       "exited normally and returned an exit code of 3."},
      {"a restart runs the same copy again", JOBS, true, SAME, false,
       "exited normally and returned an exit code of 3."},
      {"a restart in a configured directory", CONFIGURED, true, SAME, false,
       "exited normally and returned an exit code of 3."},
      {"a fresh step finds one in place", JOBS, false, SAME, false, "2512-939 The staged executable "},
      {"a restart finds another program", JOBS, true, OTHER, false, "2512-940 The new staged executable "},
      {"a restart finds another user's file", JOBS, true, ROOTS, false,
       "is owned by user with uid = 0.  This uid is "
       "different than 65534"},
      {"the job's directory is missing", JOBS, false, NOTHING, true, "Cannot chdir to run directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string base = dir_ + "/home/ckptexec";
    system(("rm -rf " + base).c_str());
    if (!c.dirMissing) {
      ASSERT_EQ(mkdir(base.c_str(), 0755), 0);
      ASSERT_EQ(chown(base.c_str(), kNobody, kNobody), 0);
    }
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    StepVars& v = step->stepVars();
    v.checkpoint = StepVars::USER_INITIATED;
    v.ckptDir = (dir_ + "/home").c_str();
    v.ckptFile = "run.ckpt";
    v.setRare().ckptExecuteDir = c.kind == JOBS ? "ckptexec" : base.c_str();  // relative: against the initial directory
    v.ckptExecDirSrc = c.kind;
    if (c.restarting) v.flags |= StepVars::RESTART_FROM_CKPT;
    const std::string run = c.kind == JOBS ? base : base + "/" + step->id().c_str();
    if (c.left != NOTHING) {
      if (run != base) {
        ASSERT_EQ(mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(chown(run.c_str(), kNobody, kNobody), 0);
      }
      const std::string file = run + "/job.sh";
      std::ofstream(file) << (c.left == OTHER ? std::string("#!/bin/sh\nexit 9\n") : readFile(dir_ + "/job.sh"));
      chmod(file.c_str(), 0755);
      if (c.left != ROOTS) {
        ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
      }
    }
    const std::string before = c.left != NOTHING ? readFile(run + "/job.sh") : "";
    start(job);
    ASSERT_EQ(awaitExit(), 0) << logs();
    std::vector<Report> r = fake_->reports();
    ASSERT_FALSE(r.empty());
    const bool ran = std::string(c.message).find("exit code of 3") != std::string::npos;
    EXPECT_EQ(r.back().state, ran ? 11 : 12) << logs();
    std::string all;
    for (auto& m : r.back().messages) all += m;
    EXPECT_NE(all.find(c.message), std::string::npos) << all << logs();
    if (ran) {
      // The copy in the checkpoint execute directory is what ran.
      EXPECT_NE(all.find("The program, " + run + "/job.sh, exited"), std::string::npos) << all;
      EXPECT_EQ(readFile(run + "/job.sh"), readFile(dir_ + "/job.sh"));
      struct stat st {};
      ASSERT_EQ(lstat((run + "/job.sh").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      ASSERT_EQ(lstat(run.c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, kNobody);
      if (c.kind == CONFIGURED && c.left == NOTHING) {
        EXPECT_EQ(st.st_mode & 07777, 0700u);
      }
    } else if (c.left != NOTHING) {
      EXPECT_EQ(readFile(run + "/job.sh"), before) << "what stood there is left as it was";
    }
    // Nothing of the run went to the execute directory, and no comparison copy is left.
    EXPECT_NE(access((dir_ + "/execute/" + step->id().c_str() + "/job.sh").c_str(), F_OK), 0);
    EXPECT_NE(access((dir_ + "/execute/." + step->id().c_str() + ".restart").c_str(), F_OK), 0);
  }
}

}  // namespace

namespace {

// Orders reach the starter as signals from the startd: each ends the running step with its
// status code and message, and the job sees the signal the order sends its process group.
TEST_F(SerialStepTest, SignalOrdersEndTheStepWithTheirStatus) {
  const std::string sigs = dir_ + "/sigs";
  writeExec("job.sh", "#!/bin/sh\nfor s in TERM QUIT INT HUP; do trap \"echo $s >> " + sigs +
                          "; exit 0\" $s; done\necho started >> " + sigs + "\nwhile :; do sleep 0.05; done\n");
  struct Case {
    const char* name;
    std::vector<int> signals;
    int state;
    std::string message, jobGot, logged;
  } cases[] = {
      {"SIGTERM", {SIGTERM}, 15, "Received vacate order, step will be terminated.", "TERM", ""},
      {"SIGTSTP", {SIGTSTP}, 15, "Received vacate order, step will be terminated.", "TERM", ""},
      {"SIGINT",
       {SIGINT, SIGTERM},
       13,
       "Received remove order, step will be terminated.",
       "TERM",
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
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();
  int job = atoi(readFile(dir_ + "/jobpid").c_str());
  kill(pid_, SIGUSR1);
  EXPECT_TRUE(waitUntil([&] { return qv_test::stopReached(job); })) << logs();
  kill(pid_, SIGCONT);
  EXPECT_TRUE(waitUntil([&] { return !qv_test::stopReached(job); })) << logs();
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = fake_->reports();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
}

}  // namespace

namespace {

// While the step runs: the starter's two sockets in the communication directory (the child
// socket the user's programs reach, so the user's), the two epilogs owed in the status file
// (records 8 and 9, paid by the end), and its log of its own, each line of which names the
// step.
TEST_F(SerialStepTest, SocketsRecordsAndLogOfARunningStep) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDeadlineMs);
  while (atoi(readFile(dir_ + "/jobpid").c_str()) <= 0 && std::chrono::steady_clock::now() < deadline)
    poll(nullptr, 0, 10);  // polling for the job to run
  ASSERT_GT(atoi(readFile(dir_ + "/jobpid").c_str()), 0) << logs();
  void* cursor = nullptr;
  std::string id = job_->stepList().getFirstJobStep(cursor)->id().c_str();
  struct stat st;
  ASSERT_EQ(lstat((dir_ + "/comm/." + std::to_string(pid_) + "_startd_sun").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(lstat((dir_ + "/comm/." + id + "_child_sun").c_str(), &st), 0) << id;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
  for (int record : {8, 9}) {
    int owed = -1;
    EXPECT_EQ(store.file().restore(record, &owed), 0) << record;
    EXPECT_EQ(owed, 1) << record;
  }
  const pid_t starter = pid_;
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  for (int record : {8, 9}) {
    int owed = -1;
    EXPECT_EQ(store.file().restore(record, &owed), 0) << record;
    EXPECT_EQ(owed, 0) << record;
  }
  // Gone with the starter.
  EXPECT_NE(lstat((dir_ + "/comm/." + id + "_child_sun").c_str(), &st), 0);
  std::string log = readFile(dir_ + "/log/StarterLog." + std::to_string(starter));
  ASSERT_FALSE(log.empty());
  // From the step's assignment on, every line names it (host localhost, job 15, step 0).
  size_t from = log.find("localhost.15.0 ");
  ASSERT_NE(from, std::string::npos) << log;
  from = log.rfind('\n', from);
  std::istringstream lines(log.substr(from == std::string::npos ? 0 : from + 1));
  int count = 0;
  for (std::string line; std::getline(lines, line); count++)
    EXPECT_NE(line.find("localhost.15.0 "), std::string::npos) << line;
  EXPECT_GT(count, 5);
}

}  // namespace

namespace {

// A prestarted starter announces its pid (129) and waits: SIGHUP reconfigures it, a job that
// does not decode is not taken, and the job it is then handed (128) runs as its step.
TEST_F(SerialStepTest, PrestartedStarterAnnouncesItselfAndRunsTheStepItIsHanded) {
  start(makeJob(kNobody), Launch::PRESTARTED);
  ASSERT_TRUE(waitUntil([&] { return !reportsOf(129).empty(); })) << logs();
  EXPECT_EQ(reportsOf(129)[0].state, pid_);
  EXPECT_TRUE(fake_->requests().empty());
  kill(pid_, SIGHUP);
  EXPECT_TRUE(waitUntil([&] { return logs().find("********** STARTER reconfig ***********") != std::string::npos; }))
      << logs();
  int ack = -1;
  sendToStarter(128, [&](QvStream& s) -> int {
    s.encode();
    int notAJob = 77;
    return s.route(notAJob) && s.endofrecord(1) && recv_ack(s, ack);
  });
  EXPECT_EQ(ack, -1);
  EXPECT_TRUE(waitUntil([&] { return logs().find("Could not receive job step from Startd.") != std::string::npos; }))
      << logs();
  EXPECT_EQ(waitpid(pid_, nullptr, WNOHANG), 0) << "the starter must keep waiting\n" << logs();
  ASSERT_EQ(sendJobStep(job_), 1) << logs();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_GE(r.size(), 3u) << logs();
  EXPECT_EQ(r.front().state, 2);
  EXPECT_EQ(r.back().state, 11) << logs();
  EXPECT_EQ(reportsOf(117).size(), 1u);
}

// An idle prestarted starter whose parent dies leaves, with its per-process log.
TEST_F(SerialStepTest, IdlePrestartedStarterExitsWhenOrphaned) {
  start(makeJob(kNobody), Launch::ORPHANABLE);
  ASSERT_TRUE(waitUntil([&] { return !reportsOf(129).empty(); })) << logs();
  EXPECT_EQ(reportsOf(129)[0].state, starterPid_);
  const std::string logPath = dir_ + "/log/StarterLog." + std::to_string(starterPid_);
  // Held open: the starter removes the file as it leaves.
  int logFd = open(logPath.c_str(), O_RDONLY);
  ASSERT_GE(logFd, 0);
  auto field = [&](int index) {  // a field of /proc/<starter>/stat after the name; "" when gone
    std::string stat = readFile("/proc/" + std::to_string(starterPid_) + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::string();
    std::istringstream in(stat.substr(close + 2));
    std::string f;
    for (int i = 0; i <= index && (in >> f); i++) {
    }
    return f;
  };
  auto gone = [&] {
    std::string state = field(0);
    return state.empty() || state == "Z" || state == "X";
  };
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_TRUE(waitUntil([&] { return gone() || field(1) != std::to_string(getpid()); }));
  if (!gone() && field(1) != "1") {
    close(logFd);
    GTEST_SKIP() << "orphans are taken in by a process other than init here (parent " << field(1) << ")";
  }
  ASSERT_TRUE(waitUntil(gone));
  std::string log;
  char buf[4096];
  for (ssize_t n; (n = read(logFd, buf, sizeof buf)) > 0;) log.append(buf, static_cast<size_t>(n));
  close(logFd);
  EXPECT_NE(log.find("2539-452 Qorva_starter is orphaned! Exiting..."), std::string::npos) << log;
  EXPECT_NE(log.find("STARTER exiting"), std::string::npos) << log;
  EXPECT_NE(access(logPath.c_str(), F_OK), 0) << "the per-process log is left behind";
}

// The start-up ends with its exit code when there is no usable step.
TEST_F(SerialStepTest, StartupWithoutAUsableStepExits) {
  struct Case {
    const char* name;
    Launch how;
    bool startdHasStep;  // 88 answered with the job, else 0
    bool handEmptyJob;   // a prestarted starter is handed a job without steps
    int status;
    const char* logged;
  } cases[] = {
      {"88 answered 0", Launch::DIRECTED, false, false, 7, "Cannot receive job data from Startd. Exiting"},
      {"job without a step", Launch::PRESTARTED, true, true, 6, "Step id of received Job is not valid. Exiting"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    startdHasStep_ = c.startdHasStep;
    start(makeJob(kNobody), c.how);
    if (c.handEmptyJob) {
      ASSERT_TRUE(waitUntil([&] { return !reportsOf(129).empty(); })) << c.name << logs();
      Job* empty = new Job();
      empty->get_ref("test");
      empty->setScheddHost("localhost");
      empty->setNumber(16);
      EXPECT_EQ(sendJobStep(empty), 1) << c.name;
      empty->rel_ref("test");
    }
    EXPECT_EQ(awaitExit(), c.status) << c.name << logs();
    EXPECT_NE(logs().find(c.logged), std::string::npos) << c.name << logs();
    EXPECT_TRUE(reportsOf(63).empty()) << c.name;
  }
}

// The transactions a running serial step's starter answers, and a peer of another user that
// it refuses.
TEST_F(SerialStepTest, TransactionsToARunningStarter) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  start(makeJob(kNobody));
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();
  void* cursor = nullptr;
  const std::string id = job_->stepList().getFirstJobStep(cursor)->id().c_str();

  // Those answered with one int.
  struct OneInt {
    const char* name;
    int number;
    std::function<int(QvStream&)> request;
    int answer;
  } oneInt[] = {
      {"Ping", 75, [](QvStream& s) -> int { return s.endofrecord(1); }, 1},
      {"122 with no pids", 122,
       [](QvStream& s) -> int {
         int n = 0;
         return s.route(n) && s.endofrecord(1);
       },
       1},
      // A step not submitted for checkpointing: a local client's request is refused, and answered.
      {"checkpoint request", 93,
       [&](QvStream& s) -> int {
         auto* d = new CkptUpdateData();
         d->get_ref("test");
         d->stepId = id.c_str();
         d->event = CkptUpdateData::REQUEST;
         Element* e = d;
         int ok = s.route(e) && s.endofrecord(1);
         d->rel_ref("test");
         return ok;
       },
       0},
  };
  for (const OneInt& c : oneInt) {
    int answer = -1;
    EXPECT_NE(sendToStarter(c.number,
                            [&](QvStream& s) -> int {
                              s.encode();
                              return c.request(s) && recv_ack(s, answer);
                            }),
              0)
        << c.name << logs();
    EXPECT_EQ(answer, c.answer) << c.name;
  }

  // SendJob: the starter's job and its pid.
  Job* back = new Job();
  back->get_ref("test");
  int pid = -1;
  EXPECT_NE(sendToStarter(88,
                          [&](QvStream& s) -> int {
                            s.encode();
                            if (!s.endofrecord(1)) return 0;
                            s.decode();
                            s.setRouteWord(0x54000058);
                            Job* j = back;
                            int ok = s.route(j);
                            s.setRouteWord(0);
                            return ok && s.route(pid) && s.skiprecord();
                          }),
            0)
      << logs();
  cursor = nullptr;
  Step* got = back->stepList().getFirstJobStep(cursor);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got->id().c_str()), id);
  EXPECT_EQ(pid, starterPid_);
  back->rel_ref("test");

  // QueryJob to a serial step: the end marker alone.
  std::vector<int> elements;
  EXPECT_NE(sendToStarter(31,
                          [&](QvStream& s) -> int {
                            s.encode();
                            auto* q = new QueryParms();
                            q->get_ref("test");
                            Element* e = q;
                            int ok = s.route(e) && s.endofrecord(1);
                            q->rel_ref("test");
                            if (!ok) return 0;
                            s.decode();
                            Element* answer = nullptr;
                            if (!s.route(answer) || answer == nullptr) return 0;
                            int v = -1;
                            elements.push_back(answer->to_int(v) ? v : -1);
                            answer->deallocate();
                            return s.skiprecord();
                          }),
            0)
      << logs();
  EXPECT_EQ(elements, std::vector<int>{9});

  // The Gridframe job info: the partition and the step id as the job's name.
  std::string partition = "unset", name;
  EXPECT_NE(sendToStarter(151,
                          [&](QvStream& s) -> int {
                            s.encode();
                            if (!s.endofrecord(1)) return 0;
                            s.decode();
                            string p, n;
                            if (!s.route(p) || !s.route(n) || !s.skiprecord()) return 0;
                            partition = p.c_str();
                            name = n.c_str();
                            return send_ack(s, 1);
                          }),
            0)
      << logs();
  EXPECT_EQ(partition, "");
  EXPECT_EQ(name, id);

  // A checkpoint order from the startd reaches the step's manager: this step was not submitted
  // for checkpointing, so the order is refused with the reason, reported as a failed start.
  class Order : public CkptOrderOutboundTransaction {
   public:
    using CkptOrderOutboundTransaction::CkptOrderOutboundTransaction;
    void dequeued() override {
      CkptOrderOutboundTransaction::dequeued();
      completion.mark();
    }
    Completion completion;
  };
  auto* parms = new CkptParms();
  parms->get_ref("test");
  parms->stepId = id.c_str();
  auto* order = new Order(parms);
  order->setRouteNibbles(4, 5);
  order->RetryLimit(0);
  parms->rel_ref("test");
  EXPECT_TRUE(deliverToStarter(order));
  EXPECT_TRUE(waitUntil([&] {
    return logs().find("Request to checkpoint job step " + id +
                       " is ignored because checkpointing is not enabled for the job step.") != std::string::npos;
  })) << logs();

  // A peer running as the test user cannot reach the startd's socket (root's alone); on the
  // child socket, which is the user's, it is authenticated and refused the startd's orders.
  for (const std::string& socket : {"." + std::to_string(starterPid_) + "_startd_sun", "." + id + "_child_sun"}) {
    std::string peer = std::string(QV_BIN_DIR) + "/qv_starter_peer " + dir_ + "/comm/" + socket + " " +
                       std::to_string(kNobody) + " > " + dir_ + "/peer.out 2>&1";
    int rc = system(peer.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 3) << socket << " " << rc << readFile(dir_ + "/peer.out");
  }
  EXPECT_NE(logs().find("Transaction 75 refused from uid 65534."), std::string::npos) << logs();

  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
}

}  // namespace

namespace {

// What the user environment prolog prints: "env" lines become the job's variables (and
// status file record 102); other lines are logged; an over-long line is dropped without
// stopping the reading; lines written together just before the prolog exits all arrive.
TEST_F(SerialStepTest, UserEnvironmentPrologLinesBecomeTheJobsVariables) {
  script("ueprolog", "ueprolog", 0,
         "printf 'env   X_1=a b\\nenvX=1\\nenv X\\nset X=1\\n'\n"
         "head -c 5000 /dev/zero | tr '\\\\000' a\n"
         "printf '\\nenv AFTER_LONG=1\\n'\n"
         "printf 'env LAST_A=1\\nenv LAST_B=2\\n'\n");
  start(makeJob(kNobody));
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
  const std::string env = "\n" + readFile(dir_ + "/home/env.out");
  const std::string log = logs();
  void* cursor = nullptr;
  StatusFileStore store((dir_ + "/execute").c_str(), job_->stepList().getFirstJobStep(cursor)->id().c_str());
  std::vector<string> saved;
  ASSERT_EQ(store.file().restore(102, &saved), 0);
  std::vector<std::string> recorded(saved.begin(), saved.end());
  struct Case {
    const char* line;
    const char* variable;  // the user variable it gives ("" = none)
    const char* logged;    // "" = no log line checked
  } cases[] = {
      {"env   X_1=a b", "X_1=a b", ""},
      // The command word runs up to the "=": a variable without a name (the shell of the job
      // leaves it out of the job's environment, so only the record shows it).
      {"envX=1", "=1", ""},
      {"env X", "", "env command syntax error (expecting id=value) : env X"},
      {"set X=1", "", "Unknown command from user environment prolog: set X=1"},
      {"5000 bytes", "", "from the user environment prolog is dropped."},
      {"after the long line", "AFTER_LONG=1", ""},
      {"last, first of two", "LAST_A=1", ""},
      {"last, second of two", "LAST_B=2", ""},
  };
  for (const Case& c : cases) {
    if (c.variable[0]) {
      EXPECT_NE(std::find(recorded.begin(), recorded.end(), c.variable), recorded.end()) << c.line;
      if (c.variable[0] != '=') {
        EXPECT_NE(env.find("\n" + std::string(c.variable) + "\n"), std::string::npos) << c.line << env;
      }
    }
    if (c.logged[0]) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.line << log;
    }
  }
  EXPECT_EQ(recorded.size(), 5u);
  EXPECT_EQ(env.find("aaaaaaaa"), std::string::npos);
}

// The private writable memory this process maps (VmData), in bytes. A starter built like the
// test has about as much.
int64_t ownDataSize() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmData:", 0) == 0) return std::stoll(line.substr(7)) * 1024;
  return 0;
}

// The step's process limits, soft and hard, are the job's.
TEST_F(SerialStepTest, ProcessLimitsOfTheStepAreTheJobs) {
  writeExec("job.sh", "#!/bin/sh\ncat /proc/$$/limits > limits.out\nexit 0\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  StepVars& v = job->stepList().getFirstJobStep(cursor)->stepVars();
  // The limits hold from their setting to the exec, so the data limit must leave room for
  // what the starter's child already maps: a few megabytes, but terabytes of shadow memory in
  // a sanitizer build, where a lower limit fails the child's next allocation.
  int64_t dataSoft = 1073741824;
  while (dataSoft < 4 * ownDataSize()) dataSoft *= 2;
  struct Case {
    ProcessLimit* limit;
    const char* label;  // as /proc/<pid>/limits names it
    int64_t soft, hard;
  } cases[] = {
      {&v.cpuLimit, "Max cpu time", 300, 600},
      {&v.fileLimit, "Max file size", 1048576, 2097152},
      {&v.dataLimit, "Max data size", dataSoft, 2 * dataSoft},
      {&v.stackLimit, "Max stack size", 8388608, 16777216},
      {&v.coreLimit, "Max core file size", 4096, 8192},
  };
  for (const Case& c : cases) {
    c.limit->setSoft(c.soft);
    c.limit->setHard(c.hard);
  }
  start(job);
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty()) << logs();
  EXPECT_EQ(r.back().state, 11) << logs();
  // One blank between the fields.
  std::string limits;
  for (char ch : readFile(dir_ + "/home/limits.out"))
    if (ch != ' ' || limits.empty() || limits.back() != ' ') limits += ch;
  for (const Case& c : cases) {
    std::string want = std::string(c.label) + " " + std::to_string(c.soft) + " " + std::to_string(c.hard) + " ";
    EXPECT_NE(limits.find(want), std::string::npos) << want << "\n" << limits;
  }
}

// The standard files as the job gets them.
TEST_F(SerialStepTest, StandardFilesOfTheJob) {
  const std::string home = dir_ + "/home";
  writeExec("job.sh", "#!/bin/sh\necho out-line\n[ -e " + dir_ + "/say-err ] && echo err-line >&2\nexit 0\n");
  struct stat devNull;
  ASSERT_EQ(stat("/dev/null", &devNull), 0);
  struct Case {
    const char* name;
    std::string output, error;  // as the step names them
    bool jobWritesError;
    std::string outPath, errPath;  // where they are
    std::string outWas;            // content before the step ("" = missing)
    std::string outWant, errWant;  // content after ("-" = the file is gone)
  } cases[] = {
      {"relative, empty error removed", "out", "err", false, home + "/out", home + "/err", "", "out-line\n", "-"},
      {"absolute, existing truncated, error kept", home + "/abs.out", home + "/abs.err", true, home + "/abs.out",
       home + "/abs.err", "old old old old\n", "out-line\n", "err-line\n"},
      {"one file for both", "both", "both", true, home + "/both", home + "/both", "", "out-line\nerr-line\n",
       "out-line\nerr-line\n"},
      {"/dev/null untouched", "/dev/null", "/dev/null", true, "/dev/null", "/dev/null", "", "", ""},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    unlink((dir_ + "/say-err").c_str());
    if (c.jobWritesError) std::ofstream(dir_ + "/say-err").close();
    if (!c.outWas.empty()) {
      std::ofstream(c.outPath) << c.outWas;
      ASSERT_EQ(chown(c.outPath.c_str(), kNobody, kNobody), 0);
    }
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    StepVars& v = job->stepList().getFirstJobStep(cursor)->stepVars();
    v.outputFile = c.output.c_str();
    v.errorFile = c.error.c_str();
    start(job);
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    EXPECT_EQ(reportsOf(63).back().state, 11) << c.name << logs();
    if (c.outPath == "/dev/null") {
      struct stat now;
      ASSERT_EQ(stat("/dev/null", &now), 0);
      EXPECT_TRUE(S_ISCHR(now.st_mode)) << c.name;
      EXPECT_EQ(now.st_mode, devNull.st_mode) << c.name;
      EXPECT_EQ(now.st_uid, devNull.st_uid) << c.name;
      EXPECT_EQ(now.st_rdev, devNull.st_rdev) << c.name;
      continue;
    }
    EXPECT_EQ(readFile(c.outPath), c.outWant) << c.name;
    struct stat st;
    ASSERT_EQ(stat(c.outPath.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_uid, kNobody) << c.name;
    // Made by the check as the user: 0666 less the step's umask (077).
    if (c.outWas.empty()) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    }
    if (c.errWant == "-") {
      EXPECT_NE(access(c.errPath.c_str(), F_OK), 0) << c.name;
    } else {
      EXPECT_EQ(readFile(c.errPath), c.errWant) << c.name;
    }
    unlink(c.outPath.c_str());
    unlink(c.errPath.c_str());
  }
}

}  // namespace

namespace {

// A master task killed by a signal the starter did not send completes the step (only an
// order removes it), and every signal but 9 and 10 is named in the step's message.
TEST_F(SerialStepTest, MasterTaskKilledFromOutsideCompletesTheStep) {
  for (int sig : {SIGKILL, SIGUSR1, SIGSEGV, SIGTERM}) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    writeExec("job.sh", "#!/bin/sh\nkill -" + std::to_string(sig) + " $$\nsleep 5\nexit 0\n");
    start(makeJob(kNobody));
    ASSERT_EQ(awaitExit(), 0) << sig << logs();
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << sig;
    EXPECT_EQ(r.back().state, 11) << sig << logs();
    std::string want = "terminated with a signal " + std::to_string(sig) + ".";
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(want) != std::string::npos;
    EXPECT_EQ(found, sig != 9 && sig != 10) << sig << logs();
    // The closing stages still ran.
    EXPECT_NE(readFile(marker_).find("\nepilog 0"), std::string::npos) << sig;
    std::ofstream(marker_, std::ios::trunc).close();
  }
}

// Preempt (95) stops the job and reports PREEMPTED; Unpreempt (96) lets it run and reports
// the state before. A job that ends, either while preempted (killed from outside) or once it
// runs again, ends the step completed: the final report never goes back to RUNNING.
TEST_F(SerialStepTest, PreemptedStepReportsItsEnd) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  struct Case {
    const char* name;
    bool unpreempt;  // 96 before the job ends
  } cases[] = {{"job killed while preempted", false}, {"job ends after the unpreempt", true}};
  auto order = [&](int number) {
    return sendToStarter(number, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
  };
  auto reported = [&](int state) {
    for (const Report& r : reportsOf(63))
      if (r.state == state) return true;
    return false;
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    unlink(flag.c_str());
    std::ofstream(dir_ + "/jobpid", std::ios::trunc).close();
    chmod((dir_ + "/jobpid").c_str(), 0666);
    start(makeJob(kNobody));
    ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << c.name << logs();
    const int jobPid = atoi(readFile(dir_ + "/jobpid").c_str());
    EXPECT_NE(order(95), 0) << c.name;
    ASSERT_TRUE(waitUntil([&] { return reported(18); })) << c.name << logs();
    if (c.unpreempt) {
      EXPECT_NE(order(96), 0) << c.name;
      ASSERT_TRUE(waitUntil([&] { return reportsOf(63).back().state == 4; })) << c.name << logs();
      std::ofstream(flag).close();
    } else {
      ASSERT_EQ(kill(jobPid, SIGKILL), 0) << c.name;
    }
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().state, 11) << c.name << logs();
  }
}

// A starter killed while its step runs is replaced by one in recovery mode, which does not run
// the step again but runs the epilogs still owed with the environment the step ran with, read
// back from the status file: the user environment epilog sees what the user environment
// prolog set (102) and both epilogs the job's recorded variables and exit statuses (103); the
// administrator's epilog never sees the user's variables. The recovery records nothing twice.
TEST_F(SerialStepTest, RecoveryRunsTheOwedEpilogsWithTheRecordedEnvironment) {
  const std::string home = dir_ + "/home";
  script("ueprolog", "ueprolog", 0, "echo 'env REC_VAR=kept value'\n");
  script("ueepilog", "ueepilog", 0, "env > " + home + "/ueepilog.env\n");
  script("epilog", "epilog", 0, "env > " + home + "/epilog.env\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  const int jobPid = atoi(readFile(home + "/job.pid").c_str());
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);
  EXPECT_EQ(readFile(home + "/ueepilog.env"), "") << "the killed starter ran no epilog";

  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  const std::string log = logs();
  EXPECT_NE(log.find("Starter is running in recovery mode."), std::string::npos) << log;
  EXPECT_EQ(log.find("restore failed"), std::string::npos) << log;
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 15) << log;
  // Gone, or a zombie its new parent has not reaped yet.
  const std::string jobStat = readFile("/proc/" + std::to_string(jobPid) + "/stat");
  EXPECT_TRUE(jobStat.empty() || jobStat.find(") Z") != std::string::npos) << "the old job outlived the recovery";

  const std::string ue = "\n" + readFile(home + "/ueepilog.env");
  const std::string admin = "\n" + readFile(home + "/epilog.env");
  void* cursor = nullptr;
  const std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
  struct Case {
    const char* variable;
    bool userEpilog, adminEpilog;  // whether each epilog sees it
  } cases[] = {
      {"REC_VAR=kept value", true, false},
      {"QORVA_USER_PROLOG_EXIT_CODE=0", true, true},
      {"QORVA_PROLOG_EXIT_CODE=0", true, true},
  };
  for (const Case& c : cases) {
    const std::string line = "\n" + std::string(c.variable) + "\n";
    EXPECT_EQ(ue.find(line) != std::string::npos, c.userEpilog) << c.variable << ue;
    EXPECT_EQ(admin.find(line) != std::string::npos, c.adminEpilog) << c.variable << admin;
  }
  EXPECT_NE(ue.find("\nQORVA_STEP_ID=" + id + "\n"), std::string::npos) << ue;

  // Each recorded variable is in the file once, as the first starter saved it.
  StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
  std::vector<string> users, jobs;
  ASSERT_EQ(store.file().restore(102, &users), 0);
  ASSERT_EQ(store.file().restore(103, &jobs), 0);
  EXPECT_EQ(std::vector<std::string>(users.begin(), users.end()), std::vector<std::string>{"REC_VAR=kept value"});
  EXPECT_EQ(std::count_if(jobs.begin(), jobs.end(),
                          [](const string& v) { return strncmp(v.c_str(), "QORVA_STEP_ID=", 14) == 0; }),
            1);
}

// Exclusive-use accounting across a starter's death: record 7 says the stop program is owed
// while the step runs, so the recovery starter runs it after the owed epilogs, and the
// record reads 0 after.
TEST_F(SerialStepTest, ARecoveryStarterRunsTheOwedAccountingStop) {
  const std::string home = dir_ + "/home";
  for (const char* label : {"kxstart", "kxstop"})
    writeExec(label, "#!/bin/sh\necho \"" + std::string(label) + " $1\" >> " + marker_ + "\n");
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  extraConfig_ = "ACCT = A_KX\n";
  setenv("QV_KX_ACCT_START", (dir_ + "/kxstart").c_str(), 1);
  setenv("QV_KX_ACCT_STOP", (dir_ + "/kxstop").c_str(), 1);
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  step->nodeUsage = Step::NOT_SHARED;
  const std::string id = step->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);
  auto record7 = [&] {
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int on = -1;
    return store.file().restore(7, &on) == 0 ? on : -1;
  };
  EXPECT_EQ(record7(), 1);
  EXPECT_EQ(readFile(marker_).find("kxstop"), std::string::npos) << readFile(marker_);

  start(job, Launch::RECOVERY);
  const int rc = awaitExit();
  unsetenv("QV_KX_ACCT_START");
  unsetenv("QV_KX_ACCT_STOP");
  ASSERT_EQ(rc, 0) << logs();
  const std::string m = readFile(marker_);
  const size_t epilog = m.find("\nepilog 0 "), stop = m.find("kxstop 65534\n");
  EXPECT_NE(epilog, std::string::npos) << m;
  EXPECT_NE(stop, std::string::npos) << m;
  EXPECT_LT(epilog, stop) << m;
  EXPECT_EQ(record7(), 0);
  EXPECT_EQ(reportsOf(63).back().state, 15) << logs();
}

// Resource sets across a starter's death: the recovery starter frees each set the earlier one
// recorded (record 25 set, the names in 106), and frees none when 25 is absent or 0 (106 is
// not read then). A 25 of 1 without its list is logged and frees nothing.
TEST_F(SerialStepTest, ARecoveryStarterFreesTheResourceSetsTheEarlierStarterRecorded) {
  struct Case {
    const char* what;
    int allocated;     // record 25; -1 absent
    const char* list;  // record 106; nullptr absent
    std::vector<std::string> freed;
    bool unreadable;
  } cases[] = {
      {"no record 25", -1, "rs9", {}, false},
      {"25 is 0", 0, "rs1 rs2", {}, false},
      {"25 is 1 with two sets", 1, "rs1 rs2", {"rs1", "rs2"}, false},
      {"25 is 1 with one set", 1, "rs7", {"rs7"}, false},
      {"25 is 1 without its list", 1, nullptr, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string home = dir_ + "/home";
    unlink((home + "/job.pid").c_str());
    writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    const std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    ASSERT_EQ(awaitExit(), 128 + SIGKILL);
    {
      StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
      if (c.allocated >= 0) {
        ASSERT_EQ(store.file().save(25, &c.allocated), 0);
      }
      if (c.list != nullptr) {
        const string list = c.list;
        ASSERT_EQ(store.file().save(106, &list), 0);
      }
      ASSERT_EQ(store.file().flush(), 0);
    }
    // Only the recovery starter's lines count.
    ASSERT_EQ(system(("rm -f " + dir_ + "/log/*").c_str()), 0);
    ASSERT_EQ(truncate((dir_ + "/stderr").c_str(), 0), 0);
    start(job, Launch::RECOVERY);
    ASSERT_EQ(awaitExit(), 0) << logs();
    const std::string log = logs();
    auto occurrences = [](const std::string& text, const std::string& piece) {
      int n = 0;
      for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
      return n;
    };
    auto contains = [](const std::string& text, const std::string& piece) {
      return text.find(piece) != std::string::npos;
    };
    EXPECT_EQ(occurrences(log, "Resource set "), static_cast<int>(c.freed.size())) << log;
    for (const std::string& name : c.freed)
      EXPECT_EQ(occurrences(log, " Resource set " + name + " freed, rc = 0.\n"), 1) << log;
    EXPECT_EQ(contains(log, "The resource set list of the step cannot be read"), c.unreadable) << log;
    EXPECT_EQ(reportsOf(63).back().state, 15) << log;
    // The record stays as it was: nothing clears it before the step ends.
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int allocated = -1;
    EXPECT_EQ(store.file().restore(25, &allocated) == 0, c.allocated >= 0);
    if (c.allocated >= 0) {
      EXPECT_EQ(allocated, c.allocated);
    }
  }
}

// Resource sets made at set-up: which settings make one, the CPUs the master task runs on
// (those the central manager chose for it when it chose them and they can be had), records
// 25 and 106, and what is left in the set directory once the step has ended (the step's own
// sets freed, the administrator's kept).
TEST_F(SerialStepTest, TheMachinesAndTheStepsResourceSetSettingsDecideTheSetTheTaskRunsOn) {
  const std::vector<int> allowed = allowedCpus();
  if (allowed.size() < 4) GTEST_SKIP() << "the test needs four CPUs to choose from";
  const std::string all = cpuListText(allowed).c_str();
  const std::string c0 = std::to_string(allowed[0]), c1 = std::to_string(allowed[1]), c2 = std::to_string(allowed[2]),
                    c3 = std::to_string(allowed[3]);
  auto cpus = [](std::vector<int> l) { return std::string(cpuListText(l).c_str()); };
  const std::string c01 = cpus({allowed[0], allowed[1]}), c12 = cpus({allowed[1], allowed[2]});
  struct Case {
    const char* what;
    const char* machine;           // RSET_SUPPORT ("" none)
    const char* rset;              // the step's request
    int consumable;                // ConsumableCpus of the task (0 none)
    std::string runsOn;            // the task's Cpus_allowed_list
    bool recorded;                 // record 25 is there (as 1)
    bool ownSet;                   // record 106 names the step's set, which is gone afterwards
    std::string logged;            // a piece of the starter's log
    std::vector<int> chosen = {};  // the central manager's CPUs for the task (none: empty)
  } cases[] = {
      {"consumable CPUs asked for", "RSET_CONSUMABLE_CPUS", "rset_consumable_cpus", 2, c01, true, true,
       "Resource set "},
      {"a consumable-CPU machine binds every step", "RSET_CONSUMABLE_CPUS", "", 1, c0, true, true, "Resource set "},
      {"no consumable CPUs asked for", "RSET_CONSUMABLE_CPUS", "", 0, all, true, false,
       "Task 0 asks for no consumable CPUs; it runs without a resource set."},
      {"MCM affinity: one NUMA node with room", "RSET_MCM_AFFINITY", "rset_mcm_affinity", 2, c12, true, true,
       "Resource set "},
      {"MCM affinity: one CPU without ConsumableCpus", "RSET_MCM_AFFINITY", "rset_mcm_affinity", 0, c0, true, true,
       "Resource set "},
      {"MCM affinity: no node has room", "RSET_MCM_AFFINITY", "rset_mcm_affinity", 3, all, true, false,
       "runs without a resource set: no group of CPUs has 3 CPUs free"},
      {"an MCM machine and a consumable-CPU step", "RSET_MCM_AFFINITY", "rset_consumable_cpus", 1, all, false, false,
       ""},
      {"the administrator's set", "RSET_USER_DEFINED", "adminset", 0, c3, false, false, "Resource set adminset"},
      {"an administrator's set that is not there", "RSET_USER_DEFINED", "noset", 0, all, false, false,
       "runs without a resource set: there is no resource set noset"},
      {"no resource-set support", "", "rset_consumable_cpus", 1, all, false, false, ""},
      // The central manager's choice, where the starter would have picked other CPUs.
      {"consumable CPUs the central manager chose",
       "RSET_CONSUMABLE_CPUS",
       "rset_consumable_cpus",
       2,
       c12,
       true,
       true,
       "CPUs " + c12 + ", as the central manager chose them",
       {allowed[2], allowed[1]}},
      {"MCM affinity on the central manager's CPU",
       "RSET_MCM_AFFINITY",
       "rset_mcm_affinity",
       1,
       c2,
       true,
       true,
       "as the central manager chose them",
       {allowed[2]}},
      {"the chosen CPU is held by another set",
       "RSET_CONSUMABLE_CPUS",
       "rset_consumable_cpus",
       1,
       c0,
       true,
       true,
       "cannot be bound: CPU " + c3 + " is held by another resource set; the starter picks them",
       {allowed[3]}},
      {"a chosen CPU the starter may not use",
       "RSET_CONSUMABLE_CPUS",
       "rset_consumable_cpus",
       1,
       c0,
       true,
       true,
       "is not one the starter may use; the starter picks them",
       {allowed.back() + 4096}},
      {"the administrator's set whatever was chosen",
       "RSET_USER_DEFINED",
       "adminset",
       0,
       c3,
       false,
       false,
       "Resource set adminset",
       {allowed[1]}},
  };
  const std::string sets = dir_ + "/rsets", nodes = dir_ + "/nodes";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    ASSERT_EQ(
        system(("rm -rf " + sets + " " + nodes + " && mkdir -p " + sets + " " + nodes + "/node0 " + nodes + "/node1")
                   .c_str()),
        0);
    // Two NUMA nodes: the first with one CPU, the second with two.
    std::ofstream(nodes + "/node0/cpulist") << c0 << "\n";
    std::ofstream(nodes + "/node1/cpulist") << c12 << "\n";
    // The administrator's set, on a CPU of no node, so it takes none from the step's sets.
    std::ofstream(sets + "/adminset") << "admin\n" << c3 << "\n";
    extraConfig_ = "RSET_STANDIN_DIR = " + sets + "\nNUMA_NODE_DIR = " + nodes + "\n";
    if (*c.machine) extraConfig_ += std::string("RSET_SUPPORT = ") + c.machine + "\n";
    const std::string home = dir_ + "/home";
    unlink((home + "/cpus.out").c_str());
    writeExec("job.sh", "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > cpus.out\n");
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    const std::string id = step->id().c_str();
    step->stepVars().rset = c.rset;
    if (c.consumable > 0) step->masterTask()->addResourceReq("ConsumableCpus", c.consumable);
    if (!c.chosen.empty()) step->nodes.at(0)->addMachine("localhost")->setInstanceCpus({c.chosen});
    ASSERT_EQ(system(("rm -f " + dir_ + "/log/*").c_str()), 0);
    start(job);
    ASSERT_EQ(awaitExit(), 0) << logs();
    const std::string log = logs();
    EXPECT_EQ(readFile(home + "/cpus.out"), "Cpus_allowed_list:\t" + c.runsOn + "\n") << log;
    if (!c.logged.empty()) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    }
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int allocated = -1;
    EXPECT_EQ(store.file().restore(25, &allocated) == 0, c.recorded) << log;
    string list = "unread";
    if (c.recorded) {
      EXPECT_EQ(allocated, 1);
      EXPECT_EQ(store.file().restore(106, &list), 0);
      EXPECT_EQ(std::string(list.c_str()), c.ownSet ? id + ".0" : "") << log;
    }
    if (c.ownSet) {
      EXPECT_NE(log.find(" Resource set " + id + ".0 freed, rc = 0.\n"), std::string::npos) << log;
    }
    // Only the administrator's set is left.
    RSetStandIn left(string(sets.c_str()));
    ASSERT_EQ(left.names().size(), 1u) << log;
    EXPECT_EQ(std::string(left.names()[0].c_str()), "adminset");
  }
}

// A starter killed while its task runs on the step's set: the recovery starter frees the set.
TEST_F(SerialStepTest, ARecoveryStarterFreesTheSetTheKilledStarterMade) {
  const std::string sets = dir_ + "/rsets", home = dir_ + "/home";
  ASSERT_EQ(system(("rm -rf " + sets + " && mkdir -p " + sets).c_str()), 0);
  extraConfig_ = "RSET_STANDIN_DIR = " + sets + "\nRSET_SUPPORT = RSET_CONSUMABLE_CPUS\n";
  unlink((home + "/job.pid").c_str());
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  const std::string id = step->id().c_str();
  step->stepVars().rset = "rset_consumable_cpus";
  step->masterTask()->addResourceReq("ConsumableCpus", 1);
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  RSetStandIn standIn(string(sets.c_str()));
  ASSERT_EQ(standIn.names().size(), 1u) << logs();
  EXPECT_EQ(std::string(standIn.names()[0].c_str()), id + ".0");
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);
  ASSERT_EQ(system(("rm -f " + dir_ + "/log/*").c_str()), 0);
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_NE(logs().find(" Resource set " + id + ".0 freed, rc = 0.\n"), std::string::npos) << logs();
  EXPECT_TRUE(standIn.names().empty()) << logs();
}

// A starter killed while its checkpoint program runs: the recovery starter stops the program
// (its group, record 120) with the tasks, so nothing writes a checkpoint of a vacated step.
TEST_F(SerialStepTest, ARecoveryStarterStopsTheCheckpointProgramTheKilledStarterLeft) {
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  start(job);
  const std::string home = dir_ + "/home";
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  ASSERT_EQ(kill(pid_, SIGKILL), 0);
  ASSERT_EQ(awaitExit(), 128 + SIGKILL);

  // Stands in for the checkpoint program: the user's, in a group of its own, recorded as the
  // killed starter would have.
  const pid_t ckpt = fork();
  if (ckpt == 0) {
    setpgid(0, 0);
    if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(1);
    execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    _exit(1);
  }
  ASSERT_GT(ckpt, 0);
  ASSERT_TRUE(waitUntil([&] {
    return getpgid(ckpt) == ckpt && readFile("/proc/" + std::to_string(ckpt) + "/cmdline").rfind("sleep", 0) == 0;
  }));
  void* cursor = nullptr;
  const std::string id = job->stepList().getFirstJobStep(cursor)->id().c_str();
  {
    StatusFileStore store((dir_ + "/execute").c_str(), id.c_str());
    int g = static_cast<int>(ckpt);
    ASSERT_EQ(store.file().save(JobMgr::kRecCkptGroup, &g), 0);
  }
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  int st = 0;
  EXPECT_TRUE(waitUntil([&] { return waitpid(ckpt, &st, WNOHANG) == ckpt; })) << logs();
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) << st;
  EXPECT_NE(logs().find("Killing process group " + std::to_string(ckpt)), std::string::npos) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 15) << logs();
  if (!WIFSIGNALED(st)) {
    kill(ckpt, SIGKILL);
    waitpid(ckpt, nullptr, 0);
  }
}

}  // namespace

namespace {

// A local client that checkpoints a checkpointable step itself: its request is put to the
// startd and answered with one int (granted once, then refused while that checkpoint is in
// progress); its start and end reach the startd; a report naming another step is dropped.
TEST_F(SerialStepTest, ALocalClientsCheckpointReportsReachTheStartd) {
  const std::string flag = dir_ + "/go";
  writeExec("job.sh",
            "#!/bin/sh\necho $$ > " + dir_ + "/jobpid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(dir_ + "/jobpid").close();
  chmod((dir_ + "/jobpid").c_str(), 0666);
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = dir_.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  const std::string id = first->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(dir_ + "/jobpid").c_str()) > 0; })) << logs();

  auto report = [&](int event, const std::string& stepId, int* answer) {
    return sendToStarter(93, [&](QvStream& s) -> int {
      s.encode();
      auto* d = new CkptUpdateData();
      d->get_ref("test");
      d->stepId = stepId.c_str();
      d->event = event;
      d->rc = 0;
      Element* e = d;
      int ok = s.route(e) && s.endofrecord(1);
      d->rel_ref("test");
      if (ok && answer != nullptr) ok = recv_ack(s, *answer);
      return ok;
    });
  };
  auto events = [&] {
    std::vector<int> out;
    for (const Report& r : reportsOf(93)) out.push_back(r.state);
    return out;
  };
  int granted = -1, again = -1;
  EXPECT_NE(report(CkptUpdateData::REQUEST, id, &granted), 0) << logs();
  EXPECT_EQ(granted, CkptUpdateData::GRANTED) << logs();
  EXPECT_NE(report(CkptUpdateData::STARTED, id, nullptr), 0);
  ASSERT_TRUE(waitUntil([&] { return events().size() >= 2; })) << logs();
  EXPECT_NE(report(CkptUpdateData::REQUEST, id, &again), 0);
  EXPECT_EQ(again, CkptUpdateData::REFUSED) << "a checkpoint is in progress";
  EXPECT_NE(report(CkptUpdateData::ENDED, "other.9.0", nullptr), 0);
  EXPECT_NE(report(CkptUpdateData::ENDED, id, nullptr), 0);
  ASSERT_TRUE(waitUntil([&] { return events().size() >= 3; })) << logs();
  EXPECT_EQ(events(), (std::vector<int>{CkptUpdateData::REQUEST, CkptUpdateData::STARTED, CkptUpdateData::ENDED}));
  for (const Report& r : reportsOf(93)) EXPECT_EQ(r.messages.at(0), id);
  // The step went on after its checkpoint, and completes.
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
}

// A checkpoint program stopped with the tasks by a suspend still ends when the step is
// removed: it is continued after its signal, so the starter is not left waiting on it.
TEST_F(SerialStepTest, ARemovedSuspendedStepEndsItsStoppedCheckpointProgram) {
  const std::string home = dir_ + "/home";
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile :; do sleep 0.05; done\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = home.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  std::ofstream(home + "/.qvckpt_seconds") << "60\n";  // longer than the case
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  ASSERT_EQ(kill(pid_, SIGUSR2), 0);  // a flush: the checkpoint program starts
  const std::string started = "Checkpoint program, " + std::string(QV_BIN_DIR) + "/qvckptstarter, started (pid=";
  ASSERT_TRUE(waitUntil([&] { return logs().find(started) != std::string::npos; })) << logs();
  const std::string text = logs();
  const pid_t ckpt = atoi(text.c_str() + text.find(started) + started.size());
  ASSERT_GT(ckpt, 1);
  ASSERT_EQ(kill(pid_, SIGUSR1), 0);  // suspend: the program stops with the tasks
  ASSERT_TRUE(waitUntil([&] { return qv_test::stopReached(ckpt); })) << logs();
  ASSERT_EQ(kill(pid_, SIGINT), 0);  // remove
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_NE(access(("/proc/" + std::to_string(ckpt)).c_str(), F_OK), 0) << "the checkpoint program is left";
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 13) << logs();
  EXPECT_NE(access((home + "/job.ckpt.0").c_str(), F_OK), 0) << "the interrupted checkpoint wrote a generation";
}

// How a step ended by a limit ends: a process limit the kernel enforces (cpu_limit, file_limit)
// completes the step with the limit's message; a soft limit order from the startd (JobLimit,
// 78) sends SIGXCPU to the master task, which dying of it is removed, or completes when it
// handles the signal and exits; a hard limit order removes the step with its message.
TEST_F(SerialStepTest, LimitEndsGiveTheirStatusAndMessage) {
  struct Case {
    const char* name;
    std::string body;    // the job's commands after it has written its pid
    int limitKind;       // the process limit set (-1 none): QvLimit kinds 0 cpu, 1 file
    int64_t soft, hard;  // of that limit
    int order;           // JobLimit type sent once the job runs (-1 none)
    int wantState;
    const char* wantMessage;
  } cases[] = {
      {"kernel cpu limit", "while :; do :; done\n", QvLimit::CPU, 1, 30, -1, 11,
       "Soft cpu limit exceeded. Soft limit 1, Hard limit 30"},
      {"kernel file size limit", "exec dd if=/dev/zero of=big bs=8192 count=4 2>/dev/null\n", QvLimit::FILE_SIZE, 4096,
       8192, -1, 11, "Soft file limit exceeded. Soft limit 4096, Hard limit 8192"},
      {"soft wall clock order", "while :; do sleep 0.05; done\n", -1, 0, 0, 3, 13,
       "Soft wall_clock_limit limit exceeded"},
      {"soft wall clock order the job handles", "trap 'exit 0' XCPU\nwhile :; do sleep 0.05; done\n", -1, 0, 0, 3, 11,
       "Soft wall_clock_limit limit exceeded"},
      {"hard wall clock order", "while :; do sleep 0.05; done\n", -1, 0, 0, 2, 13,
       "Hard wall_clock_limit limit exceeded. Soft limit 5, Hard limit 9"},
  };
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string pidFile = dir_ + "/jobpid";
    std::ofstream(pidFile, std::ios::trunc).close();
    chmod(pidFile.c_str(), 0666);
    writeExec("job.sh", "#!/bin/sh\necho $$ > " + pidFile + "\n" + c.body);
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    StepVars& v = step->stepVars();
    v.coreLimit.setHard(0);
    v.coreLimit.setSoft(0);
    if (c.limitKind == QvLimit::CPU) v.cpuLimit.setSoft(c.soft), v.cpuLimit.setHard(c.hard);
    if (c.limitKind == QvLimit::FILE_SIZE) v.fileLimit.setSoft(c.soft), v.fileLimit.setHard(c.hard);
    start(job);
    if (c.order >= 0) {
      ASSERT_TRUE(waitUntil([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << c.name << logs();
      EXPECT_NE(sendToStarter(78,
                              [&](QvStream& s) -> int {
                                s.encode();
                                int type = c.order;
                                QvLimit limit(QvLimit::WALL_CLOCK);
                                limit.setSoft(5);
                                limit.setHard(9);
                                Element* e = &limit;
                                return s.route(type) && s.route(e) && s.endofrecord(1);
                              }),
                0)
          << c.name << logs();
    }
    ASSERT_EQ(awaitExit(), 0) << c.name << logs();
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << c.name;
    EXPECT_EQ(r.back().state, c.wantState) << c.name << logs();
    bool found = false;
    for (auto& m : r.back().messages) found |= m.find(c.wantMessage) != std::string::npos;
    EXPECT_TRUE(found) << c.name << ": no \"" << c.wantMessage << "\"\n" << logs();
  }
}

// Exclusive-use accounting: with ACCT A_KX, a step of node usage not_shared runs the start
// program as root with the user's uid before the prolog and the stop program after the
// epilog; a shared step or ACCT without A_KX runs neither; a start program that cannot run
// leaves a message, owes no stop program, and the step runs on to its end.
TEST_F(SerialStepTest, ExclusiveAccountingRunsAroundTheStepWhenItHasItsMachineAlone) {
  const std::string start = dir_ + "/kxstart", stop = dir_ + "/kxstop";
  for (const auto& [path, label] : {std::pair{start, "kxstart"}, std::pair{stop, "kxstop"}})
    writeExec(path.substr(dir_.size() + 1), "#!/bin/sh\necho \"" + std::string(label) +
                                                " $(id -u) $# $1 $(readlink /proc/$$/fd/1)\" >> " + marker_ + "\n");
  struct Case {
    const char* what;
    const char* acct;
    int nodeUsage;
    bool startMissing;
    const char* want;  // the marker's lines, from its start to the prolog's, and its last one
    const char* last;
  } cases[] = {
      {"not_shared with A_KX", "A_ON A_KX", Step::NOT_SHARED, false, "kxstart 0 1 65534 /dev/null\nprolog 0 ",
       "kxstop 0 1 65534 /dev/null\n"},
      {"shared with A_KX", "A_KX", Step::SHARED, false, "prolog 0 ", nullptr},
      {"not_shared without A_KX", "A_ON", Step::NOT_SHARED, false, "prolog 0 ", nullptr},
      {"a start program that cannot run", "A_KX", Step::NOT_SHARED, true, "prolog 0 ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    std::ofstream(marker_, std::ios::trunc).close();
    extraConfig_ = std::string("ACCT = ") + c.acct + "\n";
    setenv("QV_KX_ACCT_START", c.startMissing ? (dir_ + "/no-such-program").c_str() : start.c_str(), 1);
    setenv("QV_KX_ACCT_STOP", stop.c_str(), 1);
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    job->stepList().getFirstJobStep(cursor)->nodeUsage = c.nodeUsage;
    this->start(job);
    const int rc = awaitExit();
    unsetenv("QV_KX_ACCT_START");
    unsetenv("QV_KX_ACCT_STOP");
    ASSERT_EQ(rc, 0) << logs();
    const std::string m = readFile(marker_);
    EXPECT_EQ(m.rfind(c.want, 0), 0u) << m;
    const size_t lastLine = m.rfind('\n', m.size() - 2);
    const std::string tail = m.substr(lastLine == std::string::npos ? 0 : lastLine + 1);
    if (c.last != nullptr) {
      EXPECT_EQ(tail, c.last) << m;
    } else {
      // No line of either program (the scratch directory's random name may hold "kx" itself).
      EXPECT_EQ(("\n" + m).find("\nkxst"), std::string::npos) << m;
      EXPECT_EQ(tail.rfind("epilog 0 ", 0), 0u) << m;
    }
    std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.back().state, 11) << logs();
    if (c.startMissing) {
      bool found = false;
      for (auto& msg : r.back().messages)
        found |= msg.find("Cannot exec process for start KX exclusive accounting") != std::string::npos;
      EXPECT_TRUE(found) << logs();
    }
  }
}

// A parallel step on the first of its two machines: the starter reports READY and waits for
// the start order (64) before the master task runs; a launcher's connection passed on the
// starter's _pos_sun socket starts this machine's task with the connection as its standard
// files; the step ends once the master task has.
class ParallelStepTest : public SerialStepTest {
 protected:
  Job* makeParallelJob() {
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->type = Step::PARALLEL;
    step->flags &= ~Step::USER_ENV_PROLOG;
    step->addMachineStatus("localhost");
    step->addMachineStatus("other");
    step->nodes.at(0)->initiatorCount = 1;
    // The master task: its processor list, then it waits (bounded) for the test's go file.
    writeExec("job.sh", "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\" > hosts.out\ni=0\nwhile [ ! -f " + dir_ +
                            "/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
    return job;
  }
  // Passes one end of a fresh connection to the starter under word, as the startd does; the
  // other end, or -1.
  int passToStarter(int word) {
    std::string path = dir_ + "/comm/." + std::to_string(starterPid_) + "_pos_sun";
    UnixSocket* s = UnixSocket::connect(path.c_str(), 5000);
    if (s == nullptr) return -1;
    UnixSocket *mine = nullptr, *theirs = nullptr;
    if (UnixSocket::socketpair(&mine, &theirs) != 0) {
      delete s;
      return -1;
    }
    int rc = s->sendFd(word, theirs->fd());
    delete theirs;
    delete s;
    int fd = rc == 0 ? mine->detach() : -1;
    delete mine;
    return fd;
  }
  // A launcher's request on fd for task (76): the starter's answer, and what the task wrote
  // until it closed the connection (only after answer 0).
  int request(int fd, int task, const std::string& command, std::string* output) {
    FileDesc* f = new FileDesc(fd);
    NetRecordStream s(f, true, QvStream::ENCODE);
    s.setTimeoutMs(kDeadlineMs);
    int t = task;
    string c = command.c_str();
    int answer = -100;
    if (!(s.route(t) && s.route(c) && s.endofrecord(1))) return -101;
    s.decode();
    if (!(s.route(answer) && s.skiprecord())) return -102;
    if (answer == 0 && output != nullptr) {
      shutdown(f->fd(), SHUT_WR);
      char buf[512];
      int n;
      while ((n = f->read(buf, sizeof buf, kDeadlineMs)) > 0) output->append(buf, static_cast<size_t>(n));
    }
    return answer;
  }
};

TEST_F(ParallelStepTest, MasterWaitsForTheStartOrderAndTasksStartOnTheLaunchersRequest) {
  start(makeParallelJob());
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  // READY, and no master task before the order.
  EXPECT_EQ(readFile(marker_).find("master"), std::string::npos);
  EXPECT_EQ(readFile(dir_ + "/home/hosts.out"), "");
  struct stat st;
  std::string pos = dir_ + "/comm/." + std::to_string(starterPid_) + "_pos_sun";
  ASSERT_EQ(stat(pos.c_str(), &st), 0) << logs();
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);

  // The start order: the master task runs and sees every task's host.
  sendToStarter(64, [](QvStream& s) -> int {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/home/hosts.out") == "hosts=localhost other \n"; }))
      << readFile(dir_ + "/home/hosts.out") << logs();
  EXPECT_NE(logs().find("Main task program started"), std::string::npos);

  // A second start order while the master task runs changes nothing.
  sendToStarter(64, [](QvStream& s) -> int {
    s.encode();
    return s.endofrecord(1);
  });
  ASSERT_TRUE(waitUntil([&] {
    return logs().find(
               "Ignoring request to start executable because step is not in a READY state (state = "
               "STARTING).") != std::string::npos;
  })) << logs();

  // Task 0 is this machine's: started as the user with the connection as its standard files.
  std::string out;
  int fd = passToStarter(76);
  ASSERT_GE(fd, 0) << logs();
  EXPECT_EQ(request(fd, 0, "echo \"task 0 as $(id -un) in $QORVA_PROCESSOR_LIST\"", &out), 0) << logs();
  EXPECT_EQ(out, "task 0 as nobody in localhost other \n");
  EXPECT_TRUE(waitUntil([&] { return logs().find("Parallel task started, task id = 0") != std::string::npos; }));

  // Task 0 has ended while the master task goes on: it is ready again, and a launcher asking
  // for it again starts it anew. While that run lasts, the same task is refused (-2).
  auto states = [&] {
    std::vector<int> v;
    for (const Report& r : reportsOf(63)) v.push_back(r.state);
    return v;
  };
  ASSERT_TRUE(waitUntil([&] {
    return logs().find("master task has not completed, resetting task state") != std::string::npos;
  })) << logs();
  {
    const int busy = passToStarter(76);
    ASSERT_GE(busy, 0) << logs();
    FileDesc* busyFile = new FileDesc(busy);
    NetRecordStream busyStream(busyFile, true, QvStream::ENCODE);
    busyStream.setTimeoutMs(kDeadlineMs);
    int t = 0, answer = -100;
    string cmd = "read line; echo \"task 0 again: $line\"";
    ASSERT_TRUE(busyStream.route(t) && busyStream.route(cmd) && busyStream.endofrecord(1));
    busyStream.decode();
    ASSERT_TRUE(busyStream.route(answer) && busyStream.skiprecord());
    EXPECT_EQ(answer, 0) << "an ended task is ready again\n" << logs();
    // Every instance here runs (the master and task 0): RUNNING.
    EXPECT_TRUE(waitUntil([&] { return !states().empty() && states().back() == 4; })) << logs();
    const int again = passToStarter(76);
    ASSERT_GE(again, 0);
    EXPECT_EQ(request(again, 0, "true", nullptr), -2) << logs();
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("Request to start task 0 failed, process is already running for this task.") !=
             std::string::npos;
    })) << logs();
    // Other requests meanwhile.
    struct Case {
      const char* what;
      int word;
      int task;
      int answer;
      const char* logged;
    } cases[] = {
        {"another machine's task", 76, 1, -1, "Request to start task 1 failed, task id not found."},
        {"a task id nobody has", 76, 7, -1, "Request to start task 7 failed, task id not found."},
        {"all ready tasks when none is ready", 130, -1, -2,
         "Request to start all tasks failed, no tasks are in ready state."},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      int f = passToStarter(c.word);
      ASSERT_GE(f, 0);
      if (c.word == 130) {
        // The starter says first that it needs no task id, then takes the command alone.
        FileDesc* file = new FileDesc(f);
        NetRecordStream s(file, true, QvStream::DECODE);
        s.setTimeoutMs(kDeadlineMs);
        int first = -100, answer = -100;
        ASSERT_TRUE(s.route(first) && s.skiprecord());
        EXPECT_EQ(first, 0);
        s.encode();
        string cmd = "true";
        ASSERT_TRUE(s.route(cmd) && s.endofrecord(1));
        s.decode();
        ASSERT_TRUE(s.route(answer));
        EXPECT_EQ(answer, c.answer);
      } else {
        EXPECT_EQ(request(f, c.task, "true", nullptr), c.answer);
      }
      EXPECT_TRUE(waitUntil([&] { return logs().find(c.logged) != std::string::npos; })) << logs();
    }
    ASSERT_EQ(busyFile->write("go\n", 3, kDeadlineMs), 3);
    shutdown(busyFile->fd(), SHUT_WR);
    std::string second;
    char buf[256];
    int n;
    while ((n = busyFile->read(buf, sizeof buf, kDeadlineMs)) > 0) second.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(second, "task 0 again: go\n");
  }
  // Task 0 ended again while the master runs: ready again, so the step is STARTING; the
  // states went READY, STARTING (the master alone), RUNNING (with task 0), STARTING.
  EXPECT_TRUE(waitUntil([&] {
    std::vector<int> v = states();
    std::vector<int> want = {2, 3, 4, 3, 4, 3};
    return v.size() >= want.size() && std::equal(want.begin(), want.end(), v.end() - static_cast<long>(want.size()));
  })) << ::testing::PrintToString(states())
      << logs();

  // An order word that is no pass: logged, and the socket still serves the next pass.
  {
    UnixSocket* s = UnixSocket::connect(pos.c_str(), 5000);
    ASSERT_NE(s, nullptr);
    int word = 77;
    EXPECT_EQ(s->write(&word, sizeof word, 5000), static_cast<int>(sizeof word));
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("Invalid command (77) read from unix domain socket") != std::string::npos;
    })) << logs();
    delete s;
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }
  // A pass whose check bytes are not zero: the descriptor is refused, and the socket still
  // serves the next pass.
  {
    UnixSocket* s = UnixSocket::connect(pos.c_str(), 5000);
    ASSERT_NE(s, nullptr);
    int word = 76;
    EXPECT_EQ(s->write(&word, sizeof word, 5000), static_cast<int>(sizeof word));
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    char data[2] = {1, 0};
    iovec iov{data, sizeof data};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &pair[1], sizeof(int));
    EXPECT_EQ(sendmsg(s->fd(), &msg, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof data));
    close(pair[1]);
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("receiveOpenSocket: error receiveing fd. Check data is invalid.") != std::string::npos;
    })) << logs();
    // Refused unread: nothing answers on the passed connection.
    timeval wait{kDeadlineMs / 1000, 0};
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char b;
    EXPECT_EQ(read(pair[0], &b, 1), 0) << "the starter kept no copy of the refused descriptor";
    close(pair[0]);
    delete s;
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }
  // A peer that is not root: even where the socket's mode would let it in, its connection is
  // closed before anything is read, the descriptor it sends is dropped, and the socket still
  // serves the next pass.
  {
    ASSERT_EQ(chmod(pos.c_str(), 0666), 0);
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(pos.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, pos.c_str(), pos.size());
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only system calls here: the test's threads hold locks a copy could not release.
      close(pair[0]);
      if (setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(2);
      int c = socket(AF_UNIX, SOCK_STREAM, 0);
      if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
      // The starter may close the connection unread at once: neither send may end the copy by
      // a broken pipe, and either way nothing is taken.
      int word = 76;
      send(c, &word, sizeof word, MSG_NOSIGNAL);
      char data[2] = {0, 0};
      iovec iov{data, sizeof data};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &pair[1], sizeof(int));
      sendmsg(c, &msg, MSG_NOSIGNAL);
      _exit(0);
    }
    close(pair[1]);
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(waitUntil([&] {
      return logs().find("A connection from uid 65534 on " + pos +
                         " is closed unread: only the startd passes connections.") != std::string::npos;
    })) << logs();
    timeval wait{kDeadlineMs / 1000, 0};
    ASSERT_EQ(setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    char b;
    EXPECT_EQ(read(pair[0], &b, 1), 0) << "the starter took the descriptor of a peer that is not root";
    close(pair[0]);
    ASSERT_EQ(chmod(pos.c_str(), 0600), 0);
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }
  // A launcher that sends no task id, or a task id and no command: logged, its connection
  // closed unanswered, and the step goes on serving the next request.
  {
    const struct {
      const char* what;
      bool sendsTaskId;
      const char* logged;
    } cases[] = {
        {"no task id", false, "Cannot receive task id to start parallel task."},
        {"no command", true, "Cannot receive command to start parallel task."},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      int f = passToStarter(76);
      ASSERT_GE(f, 0);
      FileDesc* file = new FileDesc(f);
      NetRecordStream st(file, true, QvStream::ENCODE);
      st.setTimeoutMs(kDeadlineMs);
      if (c.sendsTaskId) {
        int task = 0;
        ASSERT_TRUE(st.route(task) && st.endofrecord(1));
      }
      shutdown(f, SHUT_WR);
      EXPECT_TRUE(waitUntil([&] { return logs().find(c.logged) != std::string::npos; })) << logs();
      timeval wait{kDeadlineMs / 1000, 0};
      ASSERT_EQ(setsockopt(f, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
      char b;
      EXPECT_EQ(read(f, &b, 1), 0) << "closed without an answer";
    }
    int f = passToStarter(76);
    ASSERT_GE(f, 0);
    EXPECT_EQ(request(f, 9, "true", nullptr), -1);
  }

  // The launcher's task manager reports pids (122): answered 1 every time; a list naming a
  // process that is not the user's is not taken.
  auto pids = [&](std::vector<int> list) {
    int ack = -1;
    sendToStarter(122, [&](QvStream& st) -> int {
      st.encode();
      int n = static_cast<int>(list.size());
      int ok = st.route(n);
      for (int& p : list) ok = ok && st.route(p);
      return ok && st.endofrecord(1) && recv_ack(st, ack);
    });
    return ack;
  };
  EXPECT_EQ(pids({}), 1);
  EXPECT_EQ(pids({1}), 1);
  EXPECT_TRUE(waitUntil([&] {
    return logs().find("Task instance pid 1 is no process of the step's user; the pids are not taken.") !=
           std::string::npos;
  })) << logs();

  // The master task ends: the step completes and the starter exits.
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().state, 11) << logs();
  // The default scheduler follows no master task: no 116.
  EXPECT_TRUE(reportsOf(116).empty());
  // The socket for passed connections goes with the starter.
  EXPECT_NE(stat(pos.c_str(), &st), 0) << pos;
  EXPECT_NE(logs().find("master task and all other tasks have completed"), std::string::npos) << logs();
}

// A step given shares of its tasks (blocking, task geometry) runs the share its node's usage of
// each machine holds, not the node's tasks per machine: three here, one on the other machine.
TEST_F(ParallelStepTest, EachMachineRunsTheShareItsNodeUsageHolds) {
  Job* job = makeParallelJob();
  void* cursor = nullptr;
  Node* n = job->stepList().getFirstJobStep(cursor)->nodes.at(0);
  n->initiatorCount = 0;
  for (int i = 0; i < 3; i++) n->addMachine("localhost");
  n->addMachine("other");
  start(job);
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  sendToStarter(64, [](QvStream& st) -> int {
    st.encode();
    return st.endofrecord(1);
  });
  ASSERT_TRUE(waitUntil([&] {
    return readFile(dir_ + "/home/hosts.out") == "hosts=localhost localhost localhost other \n";
  })) << readFile(dir_ + "/home/hosts.out")
      << logs();
  // Tasks 0 to 2 are this machine's; task 3 is the other machine's.
  for (auto [task, answer] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 0}, std::pair{3, -1}}) {
    int fd = passToStarter(76);
    ASSERT_GE(fd, 0) << logs();
    EXPECT_EQ(request(fd, task, "exit 0", nullptr), answer) << task << logs();
    close(fd);
  }
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
}

// Two instances on this machine: the first started makes the step STARTING (3), the second
// RUNNING (4); a task manager (130) that starts the ready ones makes it RUNNING at once.
// Resource sets of a parallel step: each instance of this machine gets a set of its own, a
// launcher's task runs on its instance's set, the master task (which only starts the tasks)
// on none, and the closing stages free both sets.
TEST_F(ParallelStepTest, EachTaskOfTheLauncherRunsOnItsInstancesSet) {
  const std::vector<int> allowed = allowedCpus();
  if (allowed.size() < 2) GTEST_SKIP() << "the test needs two CPUs to choose from";
  const std::string sets = dir_ + "/rsets";
  ASSERT_EQ(system(("rm -rf " + sets + " && mkdir -p " + sets).c_str()), 0);
  extraConfig_ = "RSET_STANDIN_DIR = " + sets + "\nRSET_SUPPORT = RSET_CONSUMABLE_CPUS\n";
  Job* job = makeParallelJob();
  writeExec("job.sh", "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > master.cpus\ni=0\nwhile [ ! -f " + dir_ +
                          "/go ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i+1)); done\nexit 0\n");
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  const std::string id = step->id().c_str();
  step->nodes.at(0)->initiatorCount = 2;
  step->stepVars().rset = "rset_consumable_cpus";
  step->masterTask()->addResourceReq("ConsumableCpus", 1);
  start(job);
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  RSetStandIn standIn(string(sets.c_str()));
  std::vector<std::string> names;
  for (const string& n : standIn.names()) names.push_back(n.c_str());
  EXPECT_EQ(names, (std::vector<std::string>{id + ".0", id + ".1"})) << logs();
  sendToStarter(64, [](QvStream& st) -> int {
    st.encode();
    return st.endofrecord(1);
  });
  const std::string home = dir_ + "/home";
  ASSERT_TRUE(waitUntil([&] { return !readFile(home + "/master.cpus").empty(); })) << logs();
  EXPECT_EQ(readFile(home + "/master.cpus"), std::string("Cpus_allowed_list:\t") + cpuListText(allowed).c_str() + "\n");
  for (int task : {0, 1}) {
    int fd = passToStarter(76);
    ASSERT_GE(fd, 0) << logs();
    std::string out;
    EXPECT_EQ(request(fd, task, "grep Cpus_allowed_list /proc/self/status", &out), 0) << logs();
    EXPECT_EQ(out, "Cpus_allowed_list:\t" + std::to_string(allowed[static_cast<size_t>(task)]) + "\n") << logs();
  }
  // A task manager's pids (122), processes of the user: each is bound to its instance's set.
  std::vector<pid_t> users;
  for (int k = 0; k < 2; k++) {
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
      if (setgid(65534) != 0 || setuid(kNobody) != 0) _exit(1);
      for (;;) pause();
    }
    users.push_back(p);
  }
  ASSERT_TRUE(waitUntil([&] {
    struct stat st;
    for (pid_t p : users)
      if (stat(("/proc/" + std::to_string(p)).c_str(), &st) != 0 || st.st_uid != kNobody) return false;
    return true;
  }));
  int ack = -1;
  sendToStarter(122, [&](QvStream& st) -> int {
    st.encode();
    int n = 2;
    int ok = st.route(n);
    for (pid_t p : users) {
      int v = p;
      ok = ok && st.route(v);
    }
    return ok && st.endofrecord(1) && recv_ack(st, ack);
  });
  EXPECT_EQ(ack, 1) << logs();
  auto boundTo = [](pid_t p) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    std::vector<int> got;
    if (sched_getaffinity(p, sizeof mask, &mask) == 0)
      for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &mask)) got.push_back(c);
    return got;
  };
  for (size_t k = 0; k < users.size(); k++)
    EXPECT_TRUE(waitUntil([&] { return boundTo(users[k]) == std::vector<int>{allowed[k]}; })) << logs();
  for (pid_t p : users) {
    kill(p, SIGKILL);
    waitpid(p, nullptr, 0);
  }
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  for (const char* task : {".0", ".1"})
    EXPECT_NE(logs().find(" Resource set " + id + task + " freed, rc = 0.\n"), std::string::npos) << logs();
  EXPECT_TRUE(standIn.names().empty()) << logs();
}

class TwoInstancesTest : public ParallelStepTest {
 protected:
  void run(int word) {
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    job->stepList().getFirstJobStep(cursor)->nodes.at(0)->initiatorCount = 2;
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    auto states = [&] {
      std::vector<int> v;
      for (const Report& r : reportsOf(63)) v.push_back(r.state);
      return v;
    };
    // The master task first: the step runs, and the tasks follow on the launcher's requests.
    sendToStarter(64, [](QvStream& st) -> int {
      st.encode();
      return st.endofrecord(1);
    });
    ASSERT_TRUE(waitUntil([&] { return logs().find("Main task program started") != std::string::npos; })) << logs();
    std::vector<int> fds;
    if (word == 76) {
      for (int task : {0, 1}) {
        int fd = passToStarter(76);
        ASSERT_GE(fd, 0) << logs();
        EXPECT_EQ(request(fd, task, "exec sleep 60", nullptr), 0) << logs();
        fds.push_back(fd);
        const int want = task == 0 ? 3 : 4;
        EXPECT_TRUE(waitUntil([&] { return !states().empty() && states().back() == want; })) << logs();
      }
    } else {
      int f = passToStarter(130);
      ASSERT_GE(f, 0);
      FileDesc* file = new FileDesc(f);
      NetRecordStream s(file, true, QvStream::DECODE);
      s.setTimeoutMs(kDeadlineMs);
      int first = -100, answer = -100;
      ASSERT_TRUE(s.route(first) && s.skiprecord());
      s.encode();
      string cmd = "exec sleep 60";
      ASSERT_TRUE(s.route(cmd) && s.endofrecord(1));
      s.decode();
      ASSERT_TRUE(s.route(answer));
      EXPECT_EQ(answer, 0);
      EXPECT_TRUE(waitUntil([&] { return !states().empty() && states().back() == 4; })) << logs();
      // The master alone made the step STARTING; one process started both instances at once.
      std::vector<int> v = states();
      EXPECT_EQ(std::count(v.begin(), v.end(), 3), 1) << ::testing::PrintToString(v);
      // The instances started together are asked for again as one: none is ready now.
      int again = passToStarter(76);
      ASSERT_GE(again, 0);
      EXPECT_EQ(request(again, 1, "true", nullptr), -2) << logs();
    }
    std::ofstream(dir_ + "/go").close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(states().back(), 11) << logs();
  }
};

TEST_F(TwoInstancesTest, EachTaskStartedByTheLauncher) { run(76); }
TEST_F(TwoInstancesTest, OneTaskManagerForBoth) { run(130); }

// The parallel manager on its own, in this process: its children are never started (their
// signals reach no process), the status file is none, and the clock is the test's.
class LinesPrinter : public PrinterObj {
 public:
  const char* getName() const override { return "lines"; }
  FILE* get_fp() override { return nullptr; }
  std::string text() EXCLUDES(mu_) {
    MutexLock g(mu_);
    return text_;
  }
  int count(const std::string& what) {
    const std::string all = text();
    int n = 0;
    for (size_t at = all.find(what); at != std::string::npos; at = all.find(what, at + 1)) n++;
    return n;
  }

 protected:
  int write(const char* text, int len) override EXCLUDES(mu_) {
    MutexLock g(mu_);
    text_.append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

class BareParallelMgr : public ParallelMgr {
 public:
  explicit BareParallelMgr(Job* job) : ParallelMgr(job) { status_ = step_->addMachineStatus(machine_.c_str()); }
  using ParallelMgr::taskCompletes;
  // A live child of stage (MASTER, TASK or CKPT), never started.
  StepChild* addChild(int stage) {
    auto* c = new StepChild(this, stage);
    children_.insert(children_.begin(), c);
    if (stage == CKPT) ckptChild_ = c;
    return c;
  }
  void setMasterHere(bool here) { masterHere_ = here; }
  void setTerminated(bool t) { terminated_ = t; }
  void setCkptEndsStep(bool on) { statusMgr_->ckptMarks().endsStep = on; }
  TaskStates& tasks() { return statusMgr_->tasks(); }
  Status* status() { return status_; }
  ExitGrace& grace() { return exitGrace_; }
  int children() const { return processCount(); }
  // The closing stages began (cleanupJob).
  bool closing() const { return closing_; }
  int unloads = 0;

 protected:
  void unloadSwitchTables() override { unloads++; }
};

class ParallelMgrAloneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimerMgr::instance().stop();
    Clock::install(&clock_);
    printer_ = new LinesPrinter;
    Printer::setDefPrinter(Printer(std::make_shared<QvPrinter>(printer_, D_ALWAYS | D_STARTER | D_FULLDEBUG)));
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    job_ = new Job();
    job_->get_ref("test");
    job_->setScheddHost("localhost");
    job_->setNumber(16);
    auto* c = new Credential();
    c->userName = "nobody";
    c->uid = static_cast<int>(kNobody);
    job_->setCredential(c);
    Step* step = new Step();
    step->setName("0");
    step->type = Step::PARALLEL;
    step->addMachineStatus(host);
    step->addMachineStatus("other");
    auto* node = new Node();
    node->initiatorCount = 1;
    auto* task = new Task();
    task->kind = Task::MASTER;
    node->tasks.append(task);
    step->nodes.append(node);
    job_->addStep(step);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
  }
  void TearDown() override {
    mgr_.reset();
    job_->rel_ref("test");
    TimerMgr::instance().stop();
    Clock::install(nullptr);
    Printer::setDefPrinter(Printer());
  }
  ManualClock clock_;
  LinesPrinter* printer_ = nullptr;  // owned by the default printer
  Job* job_ = nullptr;
  std::unique_ptr<BareParallelMgr> mgr_;
};

// The start order: a READY step with a live child starts nothing and names the process count;
// a step in any other state names its state.
TEST_F(ParallelMgrAloneTest, AStartOrderIsIgnoredWhileAChildLivesOrTheStepIsNotReady) {
  const struct {
    const char* what;
    int state;
    bool liveTask;
    const char* logged;
  } cases[] = {
      {"ready with a live task", Status::READY, true,
       "Ignoring request to start executable because active process count is not zero (process count = 1)."},
      {"running", Status::RUNNING, false,
       "Ignoring request to start executable because step is not in a READY state (state = RUNNING)."},
      {"preempted with a live task", Status::PREEMPTED, true,
       "Ignoring request to start executable because step is not in a READY state (state = PREEMPTED)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    mgr_->status()->state(c.state);
    if (c.liveTask) mgr_->addChild(JobMgr::TASK);
    const int before = printer_->count("Ignoring request to start executable");
    mgr_->initiateExecOrder();
    EXPECT_EQ(printer_->count(c.logged), 1) << printer_->text();
    EXPECT_EQ(printer_->count("Ignoring request to start executable"), before + 1);
    // No master task was started, and the step's state is what it was.
    EXPECT_EQ(mgr_->children(), c.liveTask ? 1 : 0);
    EXPECT_EQ(printer_->count("Main task program started"), 0);
    EXPECT_EQ(mgr_->status()->state(), c.state);
  }
}

// What a task's end leads to, by where the master task runs and what is still alive.
TEST_F(ParallelMgrAloneTest, EachWayATaskEndGoesOn) {
  enum Grace { NONE, RUNNING, OVER };
  const struct {
    const char* what;
    bool masterHere, masterLives;
    int liveTasks;
    bool ckptEndsStep, ckptProgram, terminated;
    Grace graceBefore;
    const char* logged;  // the taskCompletes line, or "" for none
    bool readied;        // the ended instance is ready again
    bool sigterm;        // the tasks got SIGTERM now
    bool graceArmed;     // a full grace period runs from now
    bool closes;         // the closing stages began
  } cases[] = {
      {"the master runs here", true, true, 0, false, false, false, NONE,
       "taskCompletes: master task has not completed, resetting task state (process count = 1).", true, false, false,
       false},
      {"the master ended, a task lives, a checkpoint ends the step", true, false, 1, true, false, true, NONE,
       "taskCompletes: master task completed, waiting for checkpoint and other tasks to complete (process count = 1).",
       false, false, true, false},
      {"the master ended, a task lives", true, false, 1, false, false, true, NONE,
       "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1).", false,
       true, true, false},
      {"the master ended, a task lives, already signalled", true, false, 1, false, false, true, RUNNING,
       "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1).", false,
       false, false, false},
      {"the master ended, a task lives, its grace ran out", true, false, 1, false, false, true, OVER,
       "taskCompletes: master task completed, waiting for all other tasks to terminate (process count = 1).", false,
       false, false, false},
      {"the master and every task ended", true, false, 0, false, false, true, NONE,
       "taskCompletes: master task and all other tasks have completed.", false, false, false, true},
      {"the master and every task ended, the checkpoint program runs", true, false, 0, false, true, true, NONE,
       "taskCompletes: master task and all other tasks have completed.", false, false, false, false},
      {"the master runs elsewhere", false, false, 0, false, false, false, NONE,
       "taskCompletes: master task not running on this node, resetting task state (process count = 0).", true, false,
       false, false},
      {"the master runs elsewhere, the step ended, a task lives", false, false, 1, false, false, true, NONE, "", false,
       false, false, false},
      {"the master runs elsewhere, the step ended, nothing lives", false, false, 0, false, false, true, NONE, "", false,
       false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    mgr_ = std::make_unique<BareParallelMgr>(job_);
    BareParallelMgr& m = *mgr_;
    m.status()->state(c.terminated ? Status::COMPLETED : Status::RUNNING);
    m.setTerminated(c.terminated);
    m.setMasterHere(c.masterHere);
    if (c.masterLives) m.addChild(JobMgr::MASTER);
    for (int k = 0; k < c.liveTasks; k++) m.addChild(JobMgr::TASK);
    if (c.ckptProgram) m.addChild(JobMgr::CKPT);
    m.setCkptEndsStep(c.ckptEndsStep);
    if (c.graceBefore != NONE) {
      m.grace().start();
      if (c.graceBefore == OVER) m.grace().cancel();
    }
    // This machine's task 0 has just ended.
    ASSERT_EQ(m.tasks().instances().size(), 1u);
    m.tasks().changeTaskState(0, TaskInstance::ENDED);
    const std::string before = printer_->text();
    m.taskCompletes();
    const std::string now = printer_->text().substr(before.size());
    if (c.logged[0] != '\0') {
      EXPECT_NE(now.find(c.logged), std::string::npos) << now;
    } else {
      EXPECT_EQ(now.find("taskCompletes:"), std::string::npos) << now;
    }
    EXPECT_EQ(m.tasks().instances()[0].state, c.readied ? TaskInstance::READY : TaskInstance::ENDED);
    EXPECT_EQ(now.find("Sending signal 15 to the task process") != std::string::npos, c.sigterm) << now;
    if (c.graceArmed) {
      EXPECT_EQ(m.grace().remainingMs(), ExitGrace::kGraceMs);
    } else {
      EXPECT_EQ(m.grace().state(), c.graceBefore == RUNNING ? ExitGrace::PENDING
                                   : c.graceBefore == OVER  ? ExitGrace::OVER
                                                            : ExitGrace::NOT_STARTED);
    }
    EXPECT_EQ(m.closing(), c.closes) << now;
    EXPECT_EQ(m.unloads, c.closes ? 1 : 0);
  }
}

// The master task ended while a checkpoint that ends the step runs: the tasks are left to it,
// and killed when they have not ended 120 s of the clock later.
TEST_F(ParallelMgrAloneTest, TasksLeftToAnEndingCheckpointAreKilledAfterTwoMinutes) {
  BareParallelMgr& m = *mgr_;
  m.status()->state(Status::RUNNING);
  m.setTerminated(true);
  m.setMasterHere(true);
  m.addChild(JobMgr::TASK);
  m.setCkptEndsStep(true);
  const std::string expired = "Timer waiting for all processes to terminated has expired.";
  m.taskCompletes();
  ASSERT_TRUE(m.grace().pending());
  EXPECT_EQ(printer_->count("Sending signal"), 0) << printer_->text();
  ASSERT_TRUE(clock_.awaitWaiters(1));
  clock_.advance(ExitGrace::kGraceMs - 1);
  ASSERT_TRUE(clock_.awaitWaiters(1));
  EXPECT_TRUE(m.grace().pending());
  EXPECT_EQ(m.grace().remainingMs(), 1);
  EXPECT_EQ(printer_->count(expired), 0);
  clock_.advance(1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (m.grace().pending() && std::chrono::steady_clock::now() < end)
    poll(nullptr, 0, 5);  // waits for the timer thread's expiry
  // Returns once an expiry in flight has finished.
  m.grace().cancel();
  EXPECT_EQ(printer_->count(expired), 1) << printer_->text();
  EXPECT_EQ(printer_->count("Sending signal 9 to "), 1) << printer_->text();
  EXPECT_FALSE(m.closing());
}

// A task that ends while the step is preempted changes only the state the step returns to:
// the resume reports STARTING (the task is ready again), not the RUNNING it was preempted in.
TEST_F(ParallelStepTest, ATaskEndingWhilePreemptedChangesTheStateTheResumeReturnsTo) {
  const std::string pidFile = dir_ + "/taskpid";
  std::ofstream(pidFile).close();
  chmod(pidFile.c_str(), 0666);
  start(makeParallelJob());
  auto states = [&] {
    std::vector<int> v;
    for (const Report& r : reportsOf(63)) v.push_back(r.state);
    return v;
  };
  auto order = [&](int number) {
    return sendToStarter(number, [](QvStream& st) -> int {
      st.encode();
      return st.endofrecord(1);
    });
  };
  ASSERT_TRUE(waitUntil([&] { return !states().empty() && states().back() == 2; })) << logs();
  order(64);
  ASSERT_TRUE(waitUntil([&] { return logs().find("Main task program started") != std::string::npos; })) << logs();
  const int fd = passToStarter(76);
  ASSERT_GE(fd, 0) << logs();
  EXPECT_EQ(request(fd, 0, "echo $$ > " + pidFile + "; exec sleep 60", nullptr), 0) << logs();
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(pidFile).c_str()) > 0 && states().back() == 4; }))
      << ::testing::PrintToString(states()) << logs();
  EXPECT_NE(order(95), 0);
  ASSERT_TRUE(waitUntil([&] { return states().back() == 18; })) << logs();
  ASSERT_EQ(kill(atoi(readFile(pidFile).c_str()), SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] {
    return logs().find("Step is in preempted state. Previous status changed from RUNNING to STARTING.") !=
           std::string::npos;
  })) << logs();
  EXPECT_EQ(states().back(), 18) << "nothing is reported while preempted";
  // A launcher asking for the task again while the step is preempted: its connection is closed
  // with no answer, and nothing starts.
  {
    const std::string started = "Parallel task started, task id = 0";
    auto startCount = [&] {
      const std::string l = logs();
      size_t n = 0;
      for (size_t at = l.find(started); at != std::string::npos; at = l.find(started, at + 1)) n++;
      return n;
    };
    const size_t before = startCount();
    const int again = passToStarter(76);
    ASSERT_GE(again, 0) << logs();
    EXPECT_LT(request(again, 0, "true", nullptr), -100) << "a preempted step answers no launcher";
    EXPECT_EQ(startCount(), before) << logs();
  }
  EXPECT_NE(order(96), 0);
  ASSERT_TRUE(waitUntil([&] { return states().back() != 18; })) << logs();
  EXPECT_EQ(states().back(), 3) << ::testing::PrintToString(states());
  std::ofstream(dir_ + "/go").close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(states().back(), 11) << logs();
}

// Under the default scheduler the starter loads this machine's part of the step's switch
// tables before it reports READY and takes it off at the end; a window that neither unloads
// nor cleans stays held and is reported to the startd (92).
class ParallelSwitchTest : public ParallelStepTest {
 protected:
  // faults: the stand-in's fault lines; heldAfter: whether the window stays held (and is
  // reported) after the step.
  void run(const char* faults, bool heldAfter) {
    std::string sw = dir_ + "/switch";
    ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
    std::ofstream(sw + "/faults") << faults;
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 3\n    logical_id = 1\n    network_id = 77\n";
    extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\n";
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    // Task 0 here on sn0 window 3; task 1 on the other machine's adapter (logical id 2).
    step->setSwitchTableTexts({"MPI 0:3:77:1 1:5:77:2"});
    const std::string id = step->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    EXPECT_EQ(readFile(sw + "/sn0.3"), id + "\n") << "loaded before READY";
    EXPECT_NE(access((sw + "/sn0.5").c_str(), F_OK), 0) << "the other machine's window is not this one's";
    EXPECT_NE(logs().find("Switch table loaded on adapter sn0 for step " + id + ", protocol MPI."), std::string::npos)
        << logs();
    sendToStarter(64, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
    std::ofstream(dir_ + "/go").close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(access((sw + "/sn0.3").c_str(), F_OK) == 0, heldAfter);
    std::vector<Report> failures = reportsOf(92);
    if (heldAfter) {
      ASSERT_EQ(failures.size(), 1u) << logs();
      EXPECT_EQ(failures[0].state, 1);
      EXPECT_EQ(failures[0].messages, (std::vector<std::string>{"sn0", "3"}));
      EXPECT_NE(logs().find("Reporting failure to clean switch table (Adapter sn0, Window ids (3)) to startd"),
                std::string::npos)
          << logs();
    } else {
      EXPECT_TRUE(failures.empty());
    }
  }
};

TEST_F(ParallelSwitchTest, TheStarterLoadsItsWindowBeforeReadyAndFreesItAtTheEnd) { run("", false); }

// Two adapters of this machine on one network, neither requiring all tables, each with a
// window of task 0's MPI table; faults makes loads fail. With the protocol loaded on one of
// them the step goes on; loaded on none, the step is rejected (12) and nothing stays held.
class ParallelSwitchLoadTest : public ParallelSwitchTest {
 protected:
  void loadWith(const char* faults, bool rejected) {
    std::string sw = dir_ + "/switch";
    ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
    std::ofstream(sw + "/faults") << faults;
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0 sw1\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 3\n    logical_id = 1\n    network_id = 77\n"
                                   << "sw1: type = adapter\n    adapter_name = sn1\n    network_type = qvswitch\n"
                                   << "    switch_windows = 4\n    logical_id = 2\n    network_id = 77\n";
    extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\n";
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->setSwitchTableTexts({"MPI 0:3:77:1 0:4:77:2"});
    const std::string id = step->id().c_str();
    start(job);
    const char* const goesOn =
        "Switch Table load error occurred but at least one switch table is loaded for all protocols";
    const std::string rejects = "No switch tables were loaded on localhost for the MPI protocol.  Job will be rejected";
    auto reported = [&](int state) {
      for (const Report& r : reportsOf(63))
        if (r.state == state) return true;
      return false;
    };
    if (rejected) {
      ASSERT_TRUE(waitUntil([&] { return reported(12); })) << logs();
      awaitExit();
      EXPECT_NE(logs().find(rejects), std::string::npos) << logs();
      EXPECT_EQ(logs().find(goesOn), std::string::npos) << logs();
      EXPECT_FALSE(reported(2)) << "a rejected step never reports READY";
    } else {
      ASSERT_TRUE(waitUntil([&] { return reported(2); })) << logs();
      EXPECT_NE(logs().find(goesOn), std::string::npos) << logs();
      EXPECT_EQ(logs().find(rejects), std::string::npos) << logs();
      EXPECT_EQ(readFile(sw + "/sn1.4"), id + "\n") << "the adapter that loaded holds its window";
      sendToStarter(64, [](QvStream& s) -> int {
        s.encode();
        return s.endofrecord(1);
      });
      std::ofstream(dir_ + "/go").close();
      ASSERT_EQ(awaitExit(), 0) << logs();
      EXPECT_FALSE(reported(12)) << logs();
    }
    EXPECT_NE(access((sw + "/sn0.3").c_str(), F_OK), 0) << logs();
    EXPECT_NE(access((sw + "/sn1.4").c_str(), F_OK), 0) << "nothing stays held after the step\n" << logs();
  }
};

// Under the schedulers whose startd loads the tables the starter loads and unloads none; only
// under GANG does it tell the startd of its master task (116), once.
class ParallelStartdLoadsTest : public ParallelSwitchTest {
 protected:
  void runUnder(const char* type, size_t masterReports) {
    const std::string sw = dir_ + "/switch";
    ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                   << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                   << "    switch_windows = 3\n    logical_id = 1\n    network_id = 77\n";
    extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\nSCHEDULER_TYPE = " + type + "\n";
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    step->setSwitchTableTexts({"MPI 0:3:77:1 1:5:77:2"});
    start(job);
    ASSERT_TRUE(waitUntil([&] {
      for (const Report& r : reportsOf(63))
        if (r.state == 2) return true;
      return false;
    })) << logs();
    EXPECT_NE(logs().find("switch table loaded by Startd"), std::string::npos) << logs();
    EXPECT_NE(access((sw + "/sn0.3").c_str(), F_OK), 0) << "the starter loaded a window";
    sendToStarter(64, [](QvStream& s) -> int {
      s.encode();
      return s.endofrecord(1);
    });
    std::ofstream(dir_ + "/go").close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(logs().find("Switch table unloaded on adapter"), std::string::npos) << logs();
    EXPECT_TRUE(reportsOf(92).empty());
    EXPECT_EQ(reportsOf(116).size(), masterReports) << logs();
  }
};

TEST_F(ParallelStartdLoadsTest, UnderBackfillTheStarterLoadsNothingAndReportsNoMaster) { runUnder("BACKFILL", 0); }

TEST_F(ParallelStartdLoadsTest, UnderGangTheStarterLoadsNothingAndReportsItsMasterOnce) { runUnder("GANG", 1); }

TEST_F(ParallelSwitchLoadTest, ALoadFailureWithTheProtocolLoadedOnAnotherAdapterLetsTheStepGoOn) {
  loadWith("load sn0 3\n", false);
}

TEST_F(ParallelSwitchLoadTest, AProtocolLoadedOnNoAdapterRejectsTheStep) { loadWith("load sn0 3\nload sn1 4\n", true); }

TEST_F(ParallelSwitchTest, AWindowThatNeitherUnloadsNorCleansStaysHeldAndIsReported) {
  run("unload sn0 3\nclean sn0 3\n", true);
}

// A starter killed while its step holds a window: the recovery starter finds the window in
// the status file and unloads it; a status file without those records unloads nothing.
TEST_F(ParallelSwitchTest, ARecoveryStarterUnloadsTheWindowsTheStarterBeforeItLoaded) {
  std::string sw = dir_ + "/switch";
  ASSERT_EQ(mkdir(sw.c_str(), 0755), 0);
  std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    adapter_stanzas = sw0\n"
                                 << "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n"
                                 << "    switch_windows = 3 4\n    logical_id = 1\n    network_id = 77\n";
  extraConfig_ = "SWITCH_STANDIN_DIR = " + sw + "\n";
  Job* job = makeParallelJob();
  void* cursor = nullptr;
  Step* step = job->stepList().getFirstJobStep(cursor);
  step->setSwitchTableTexts({"MPI 0:3:77:1 1:5:77:2"});
  const std::string id = step->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return readFile(sw + "/sn0.3") == id + "\n"; })) << logs();
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  // Window 4 of the same adapter was never the step's: it is left as it is.
  std::ofstream(sw + "/sn0.4") << "other.1.0\n";
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_NE(access((sw + "/sn0.3").c_str(), F_OK), 0) << "the recovery starter left the window held\n" << logs();
  EXPECT_EQ(readFile(sw + "/sn0.4"), "other.1.0\n");
  EXPECT_NE(logs().find("The earlier starter loaded 1 windows on adapter sn0; they are unloaded."), std::string::npos)
      << logs();
  EXPECT_NE(logs().find("Switch table unloaded on adapter sn0 for step " + id + "."), std::string::npos) << logs();
  EXPECT_TRUE(reportsOf(92).empty());
  // Record 10 went back to 0: a second recovery has nothing to unload.
  std::ofstream(sw + "/sn0.3") << "other.2.0\n";
  start(job, Launch::RECOVERY);
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(readFile(sw + "/sn0.3"), "other.2.0\n");
}

// A starter killed while a launcher's task runs: the recovery starter kills the task's process
// group before it reports the step vacated, so the step never runs twice.
TEST_F(ParallelStepTest, ARecoveryStarterKillsTheLaunchersTasksAndVacatesTheStep) {
  Job* job = makeParallelJob();
  start(job);
  ASSERT_TRUE(waitUntil([&] {
    for (const Report& r : reportsOf(63))
      if (r.state == 2) return true;
    return false;
  })) << logs();
  const std::string pidFile = dir_ + "/home/task.pid";
  int fd = passToStarter(76);
  ASSERT_GE(fd, 0) << logs();
  EXPECT_EQ(request(fd, 0, "echo $$ > " + pidFile + "; exec sleep 120", nullptr), 0) << logs();
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(pidFile).c_str()) > 0; })) << logs();
  const pid_t task = atoi(readFile(pidFile).c_str());
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_EQ(kill(task, 0), 0) << "the task outlives its starter";
  start(job, Launch::RECOVERY);  // the same job: the fixture holds its one reference
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_TRUE(waitUntil([&] { return kill(task, 0) != 0; })) << "the task survived the recovery\n" << logs();
  std::vector<Report> r = reportsOf(63);
  ASSERT_FALSE(r.empty());
  bool vacated = false;
  for (auto& m : r.back().messages) vacated |= m.find("The job step is vacated.") != std::string::npos;
  EXPECT_TRUE(vacated) << logs();
  EXPECT_NE(logs().find("Killing process group " + std::to_string(task)), std::string::npos) << logs();
}

}  // namespace

namespace {

// A cut or undecodable checkpoint order (94) or report (93) reaching a running checkpointable
// step's starter is dropped: no answer, nothing reported to the startd, no checkpoint
// started; the starter goes on and its step completes.
TEST_F(SerialStepTest, CutAndUndecodableCheckpointRecordsAreDropped) {
  const std::string home = dir_ + "/home";
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = home.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  const struct {
    const char* what;
    int number;
    bool ended;  // closed with a junk value, or cut off before its end
  } cases[] = {
      {"an undecodable order", 94, true},
      {"a cut order", 94, false},
      {"an undecodable report", 93, true},
      {"a cut report", 93, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int answer = -1;
    sendToStarter(c.number, [&](QvStream& s) -> int {
      s.encode();
      int junk = 7;
      if (!s.route(junk)) return 0;
      if (!c.ended) return 1;
      if (!s.endofrecord(1)) return 0;
      return recv_ack(s, answer);
    });
    EXPECT_EQ(answer, -1) << "answered " << answer;
  }
  // Each reached the starter's decoder, which refused it.
  auto refused = [&](const std::string& what) {
    const std::string text = logs(), line = "cannot receive the checkpoint " + what + "\n";
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) n++;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return refused("order") == 2 && refused("update") == 2; })) << logs();
  // Still serving: a ping is answered.
  int pong = -1;
  EXPECT_NE(sendToStarter(75,
                          [&](QvStream& s) -> int {
                            s.encode();
                            return s.endofrecord(1) && recv_ack(s, pong);
                          }),
            0)
      << logs();
  EXPECT_EQ(pong, 1);
  EXPECT_TRUE(reportsOf(93).empty()) << logs();
  EXPECT_EQ(logs().find("Checkpoint program, "), std::string::npos) << logs();
  std::ofstream(flag).close();
  ASSERT_EQ(awaitExit(), 0) << logs();
  EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
  EXPECT_NE(access((home + "/job.ckpt.0").c_str(), F_OK), 0);
}

}  // namespace

namespace {

// Checkpoints that do not succeed, on a running checkpointable step whose order lets it go
// on: an order for the suspended step is refused as not running and reported as a failed
// start; a checkpoint program killed by SIGKILL (no time limit passed) is reported ended
// with -1 and the "terminated abnormally" text with its signal. Either way no generation is
// written and the step goes on to complete.
TEST_F(SerialStepTest, CheckpointsThatDoNotSucceedAreReportedAndTheStepGoesOn) {
  // A checkpoint order of type for the step, as the startd forwards one.
  class CkptOrderToStarter : public CkptOrderOutboundTransaction {
   public:
    CkptOrderToStarter(CkptParms* p) : CkptOrderOutboundTransaction(p) {
      p->rel_ref("test");
      setRouteNibbles(4, 5);
      RetryLimit(0);
    }
    void dequeued() override {
      CkptOrderOutboundTransaction::dequeued();
      completion.mark();
    }
    Completion completion;
  };
  auto orderFor = [](const std::string& step, int type) {
    auto* p = new CkptParms();
    p->get_ref("test");
    p->stepId = step.c_str();
    p->ckptType = type;
    return new CkptOrderToStarter(p);
  };
  const struct {
    const char* what;
    bool suspended;  // the order comes while the step is suspended
    std::vector<int> events;
    std::string text;
  } cases[] = {
      {"an order for a suspended step",
       true,
       {CkptUpdateData::START_FAILED},
       "is ignored because the job step is not running, current state = "},
      {"a checkpoint program killed",
       false,
       {CkptUpdateData::REQUEST, CkptUpdateData::STARTED, CkptUpdateData::ENDED},
       "Qorva_starter: Checkpoint operation failed because the process initiating the checkpoint terminated "
       "abnormally (exit code = 0 signal = 9)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    const std::string home = dir_ + "/home";
    const std::string flag = dir_ + "/go";
    unlink((home + "/job.pid").c_str());
    unlink(flag.c_str());
    writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
    std::ofstream(home + "/.qvckpt_seconds") << "60\n";  // longer than the case
    Job* job = makeJob(kNobody);
    void* cursor = nullptr;
    Step* first = job->stepList().getFirstJobStep(cursor);
    first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
    first->stepVars().ckptDir = home.c_str();
    first->stepVars().ckptFile = "job.ckpt";
    const std::string id = first->id().c_str();
    start(job);
    ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
    const int task = atoi(readFile(home + "/job.pid").c_str());
    if (c.suspended) {
      ASSERT_EQ(kill(pid_, SIGUSR1), 0);
      ASSERT_TRUE(waitUntil([&] { return qv_test::stopReached(task); })) << logs();
    }
    EXPECT_TRUE(deliverToStarter(orderFor(id, CkptParms::CKPT_CONTINUE)));
    if (!c.suspended) {
      const std::string started = "Checkpoint program, " + std::string(QV_BIN_DIR) + "/qvckptstarter, started (pid=";
      ASSERT_TRUE(waitUntil([&] { return logs().find(started) != std::string::npos; })) << logs();
      const std::string text = logs();
      const pid_t program = atoi(text.c_str() + text.find(started) + started.size());
      ASSERT_GT(program, 1);
      ASSERT_EQ(kill(program, SIGKILL), 0);
    }
    auto events = [&] {
      std::vector<int> out;
      for (const Report& r : reportsOf(93)) out.push_back(r.state);
      return out;
    };
    EXPECT_TRUE(waitUntil([&] { return events().size() >= c.events.size(); })) << logs();
    EXPECT_EQ(events(), c.events) << logs();
    const std::vector<Report> sent = reportsOf(93);
    ASSERT_FALSE(sent.empty());
    ASSERT_EQ(sent.back().messages.size(), 2u);
    EXPECT_NE(sent.back().messages[1].find(c.text), std::string::npos) << sent.back().messages[1];
    EXPECT_EQ(sent.back().rc, -1);
    if (c.suspended) {
      ASSERT_EQ(kill(pid_, SIGCONT), 0);
      EXPECT_TRUE(waitUntil([&] { return !qv_test::stopReached(task); })) << logs();
    }
    EXPECT_EQ(kill(task, 0), 0) << "the step's task ended";
    std::ofstream(flag).close();
    ASSERT_EQ(awaitExit(), 0) << logs();
    EXPECT_EQ(reportsOf(63).back().state, 11) << logs();
    EXPECT_NE(access((home + "/job.ckpt.0").c_str(), F_OK), 0);
  }
}

}  // namespace

namespace {

// The master task ends while its checkpoint runs: the closing stages wait for the checkpoint
// program, whose good end reaches the startd before the step's final status does.
TEST_F(SerialStepTest, ATaskEndingDuringItsCheckpointWaitsForTheCheckpointsEnd) {
  // A checkpoint order of type for the step, as the startd forwards one.
  class CkptOrderToStarter : public CkptOrderOutboundTransaction {
   public:
    CkptOrderToStarter(CkptParms* p) : CkptOrderOutboundTransaction(p) {
      p->rel_ref("test");
      setRouteNibbles(4, 5);
      RetryLimit(0);
    }
    void dequeued() override {
      CkptOrderOutboundTransaction::dequeued();
      completion.mark();
    }
    Completion completion;
  };
  auto orderFor = [](const std::string& step, int type) {
    auto* p = new CkptParms();
    p->get_ref("test");
    p->stepId = step.c_str();
    p->ckptType = type;
    return new CkptOrderToStarter(p);
  };
  const std::string home = dir_ + "/home";
  const std::string flag = dir_ + "/go";
  writeExec("job.sh", "#!/bin/sh\necho $$ > job.pid\nwhile [ ! -e " + flag + " ]; do sleep 0.05; done\nexit 0\n");
  std::ofstream(home + "/.qvckpt_seconds") << "4\n";
  Job* job = makeJob(kNobody);
  void* cursor = nullptr;
  Step* first = job->stepList().getFirstJobStep(cursor);
  first->stepVars().checkpoint = StepVars::CHECKPOINT_YES;
  first->stepVars().ckptDir = home.c_str();
  first->stepVars().ckptFile = "job.ckpt";
  const std::string id = first->id().c_str();
  start(job);
  ASSERT_TRUE(waitUntil([&] { return atoi(readFile(home + "/job.pid").c_str()) > 0; })) << logs();
  EXPECT_TRUE(deliverToStarter(orderFor(id, CkptParms::CKPT_CONTINUE)));
  ASSERT_TRUE(waitUntil([&] { return logs().find(id + " Checkpoint program, ") != std::string::npos; })) << logs();
  std::ofstream(flag).close();
  ASSERT_TRUE(waitUntil([&] {
    return logs().find("taskCompletes: master task completed, waiting for the checkpoint to complete.") !=
           std::string::npos;
  })) << logs();
  ASSERT_EQ(awaitExit(), 0) << logs();
  struct stat st {};
  EXPECT_EQ(stat((home + "/job.ckpt.0").c_str(), &st), 0) << logs();
  // In the order the startd heard them: the checkpoint's good end, then the step's end.
  const std::vector<Report> all = fake_->reports();
  size_t ended = all.size(), completed = all.size();
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i].number == 93 && all[i].state == CkptUpdateData::ENDED && ended == all.size()) ended = i;
    if (all[i].number == 63 && all[i].state == 11) completed = i;
  }
  ASSERT_LT(ended, all.size()) << logs();
  EXPECT_EQ(all[ended].rc, 0) << all[ended].messages.back();
  ASSERT_LT(completed, all.size()) << logs();
  EXPECT_LT(ended, completed) << logs();
}

}  // namespace

namespace {

// A starter an earlier case of a table left running (its case failed) is ended before the
// next case starts one.
void stopLeftStarter(pid_t& pid) {
  if (pid <= 0) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

// What a QueryJob (31) sent through send answers, one entry per element: "job <name> <step
// id>" for a job, the value for an integer; empty when the exchange failed.
std::vector<std::string> queryStarter(const std::function<int(int, const std::function<int(QvStream&)>&)>& send) {
  std::vector<std::string> elements;
  const int ok = send(31, [&](QvStream& s) -> int {
    s.encode();
    auto* q = new QueryParms();
    q->get_ref("test");
    Element* e = q;
    int sent = s.route(e) && s.endofrecord(1);
    q->rel_ref("test");
    if (!sent) return 0;
    s.decode();
    // Until the end marker: at most a few elements.
    for (int i = 0; i < 4; i++) {
      s.setRouteWord(0x5100001f);
      Element* answer = nullptr;
      const int got = s.route(answer);
      s.setRouteWord(0);
      if (!got || answer == nullptr) return 0;
      if (auto* job = dynamic_cast<Job*>(answer)) {
        job->get_ref("test");
        void* cursor = nullptr;
        Step* step = job->stepList().getFirstJobStep(cursor);
        elements.push_back(std::string("job ") + job->name.c_str() + " " + (step ? step->id().c_str() : "-"));
        job->rel_ref("test");
        continue;
      }
      int v = -1;
      elements.push_back(answer->to_int(v) ? std::to_string(v) : "?");
      answer->deallocate();
      if (v == 9) break;
    }
    return s.skiprecord();
  });
  if (!ok) elements.clear();
  return elements;
}

// The machine of a parallel step's master task asks the job's schedd for the whole job (88,
// over TCP) before anything of the step runs, and answers a QueryJob with that job, then the
// end marker; a machine without the master task asks for nothing and answers with the end
// marker alone. When the schedd does not send the step's job, the step is rejected before
// READY, with nothing run.
TEST_F(ParallelStepTest, TheMastersMachineFetchesTheWholeJobFromTheScheddAndAnswersQueriesWithIt) {
  enum Whole { SENT, NOT_FOUND, NO_STEP, NOT_ASKED };
  struct Case {
    const char* name;
    Whole whole;
  } cases[] = {
      {"the schedd sends the whole job", SENT},
      {"the schedd does not have the step (answers 0)", NOT_FOUND},
      {"the schedd sends the job without its step", NO_STEP},
      {"a machine without the master task", NOT_ASKED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopLeftStarter(pid_);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    std::ofstream(marker_, std::ios::trunc).close();
    unlink((dir_ + "/go").c_str());
    Job* job = makeParallelJob();
    void* cursor = nullptr;
    Step* step = job->stepList().getFirstJobStep(cursor);
    const std::string id = step->id().c_str();
    if (c.whole == NOT_ASKED) step->nodes.at(0)->tasks.at(0)->kind = Task::PARALLEL;
    // The schedd's job differs from the startd's by its name.
    Job* whole = nullptr;
    if (c.whole == SENT) {
      whole = makeParallelJob();
      whole->name = "whole";
    } else if (c.whole == NO_STEP) {
      whole = new Job();
      whole->get_ref("test");
      whole->setScheddHost("localhost");
      whole->setNumber(15);
      whole->name = "whole";
    }
    // Where nothing is to be asked, an asking starter would find nothing and reject the step.
    fake_->setFullJob(whole);
    start(job);
    const std::vector<std::string> asked88 = {"88 " + id};
    auto fetches = [&] {
      std::vector<std::string> v;
      for (const std::string& r : fake_->requests())
        if (r.rfind("88 ", 0) == 0) v.push_back(r);
      return v;
    };
    auto send = [&](int n, const std::function<int(QvStream&)>& b) { return sendToStarter(n, b); };
    if (c.whole == NOT_FOUND || c.whole == NO_STEP) {
      EXPECT_EQ(awaitExit(), 0) << logs();
      EXPECT_EQ(fetches(), asked88);
      for (const Report& r : reportsOf(63)) EXPECT_NE(r.state, 2) << "READY reported";
      const std::vector<Report> r = reportsOf(63);
      ASSERT_FALSE(r.empty()) << logs();
      EXPECT_EQ(r.back().state, 12);
      bool found = false;
      for (const std::string& m : r.back().messages)
        found |= m.find("Qorva_starter: Cannot receive job data from schedd on localhost.") != std::string::npos;
      EXPECT_TRUE(found) << logs();
      // Nothing of the step ran, nothing was staged.
      EXPECT_EQ(readFile(marker_).find("prolog 0"), std::string::npos) << readFile(marker_);
      for (const std::string& q : fake_->requests()) EXPECT_EQ(q.rfind("59 ", 0), std::string::npos) << q;
    } else {
      ASSERT_TRUE(waitUntil([&] {
        for (const Report& r : reportsOf(63))
          if (r.state == 2) return true;
        return false;
      })) << logs();
      if (c.whole == SENT) {
        // Asked first, before the executable was staged.
        ASSERT_FALSE(fake_->requests().empty());
        EXPECT_EQ(fake_->requests().front(), asked88.front());
        EXPECT_EQ(fetches(), asked88);
        EXPECT_NE(logs().find(id + " Sending request for job step, " + id + "."), std::string::npos) << logs();
        EXPECT_NE(logs().find(id + " Received the whole job from the schedd on localhost."), std::string::npos)
            << logs();
        EXPECT_EQ(queryStarter(send), (std::vector<std::string>{"job whole " + id, "9"})) << logs();
        // The step runs on as before: the start order starts the master, which ends at once.
        std::ofstream(dir_ + "/go").close();
        sendToStarter(64, [](QvStream& s) -> int {
          s.encode();
          return s.endofrecord(1);
        });
      } else {
        EXPECT_TRUE(fetches().empty());
        EXPECT_EQ(queryStarter(send), std::vector<std::string>{"9"}) << logs();
        sendToStarter(89, [](QvStream& s) -> int {
          s.encode();
          return s.endofrecord(1);
        });
      }
      EXPECT_EQ(awaitExit(), 0) << logs();
      ASSERT_FALSE(reportsOf(63).empty());
      EXPECT_NE(reportsOf(63).back().state, 12) << logs();
    }
    if (whole != nullptr) whole->rel_ref("test");
  }
}

}  // namespace

namespace {

// A parallel step whose set-up is done but which cannot be made ready on this machine is
// rejected (12) with the reason, and its master task never runs: the starter's socket for
// passed connections cannot be opened (something else stands at its path), or the startd
// cannot be told READY.
TEST_F(ParallelStepTest, AStepThatCannotBeMadeReadyIsRejectedWithTheReason) {
  struct Case {
    const char* name;
    bool blockSocket;
    bool dropReady;
    const char* message;  // POS stands for the socket's path
  } cases[] = {
      {"the socket for passed connections cannot be opened", true, false,
       "Qorva_starter: Cannot establish unix domain listen socket for path, POS. errno="},
      {"READY cannot be delivered", false, true,
       "Qorva_starter: Cannot send READY status to the startd, the job step will be rejected."},
  };
  const std::string go = dir_ + "/prolog-go";
  // The prolog waits (bounded) for the test, which meanwhile puts something at the socket's path.
  script("prolog", "prolog", 0, "i=0\nwhile [ ! -f " + go + " ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stopLeftStarter(pid_);
    ASSERT_NO_FATAL_FAILURE(freshRun());
    std::ofstream(marker_, std::ios::trunc).close();
    unlink(go.c_str());
    fake_->setDropReady(c.dropReady);
    // Once the startd's socket has failed, the starter tries its TCP port: the fake's too.
    extraConfig_ = "MACHINE_QUEUE_RETRY_DELAY = 1\nMACHINE_QUEUE_RETRY_MAX = 1\nSTARTD_STREAM_PORT = " +
                   std::to_string(fake_->port()) + "\n";
    start(makeParallelJob());
    const std::string pos = dir_ + "/comm/." + std::to_string(starterPid_) + "_pos_sun";
    if (c.blockSocket) {
      ASSERT_EQ(mkdir(pos.c_str(), 0700), 0);
      std::ofstream(pos + "/keep").close();
    }
    std::ofstream(go).close();
    EXPECT_EQ(awaitExit(), 0) << logs();
    for (const Report& r : reportsOf(63)) EXPECT_NE(r.state, 2) << "READY reported";
    const std::vector<Report> r = reportsOf(63);
    ASSERT_FALSE(r.empty()) << logs();
    EXPECT_EQ(r.back().state, 12) << logs();
    std::string message = c.message;
    if (message.find("POS") != std::string::npos) message.replace(message.find("POS"), 3, pos);
    bool found = false;
    for (const std::string& m : r.back().messages) found |= m.find(message) != std::string::npos;
    EXPECT_TRUE(found) << "no \"" << message << "\"" << logs();
    EXPECT_EQ(readFile(marker_).find("master"), std::string::npos) << readFile(marker_);
    // The prolog ran, so the set-up got as far as READY.
    EXPECT_NE(readFile(marker_).find("prolog 0"), std::string::npos) << readFile(marker_);
    if (c.dropReady) {
      EXPECT_GT(fake_->droppedReady(), 1) << "READY was not tried again";
    }
    if (c.blockSocket) system(("rm -rf " + pos).c_str());
  }
}

}  // namespace

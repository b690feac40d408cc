// The end-to-end fixture of the starter's step tests: the real Qorva_starter runs a step as
// nobody (uid 65534) under a fake startd that hands it the job (88) and records its reports (63,
// 117); the same fake serves as the job's schedd over TCP, sending the executable (59) and the
// credentials (81). SerialStepTest runs a serial step, ParallelStepTest a parallel one on the
// first of its two machines. Tests only.
//
// Thread safety: a fixture is owned by the test thread that runs its case; the fake startd's
// records are locked, since its serving threads write them while the test reads.
#ifndef QV_STARTER_TESTING_SERIALSTEPFIXTURE_H
#define QV_STARTER_TESTING_SERIALSTEPFIXTURE_H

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

namespace serial_step_test {

inline constexpr int kDeadlineMs = 60000;
inline constexpr uid_t kNobody = 65534;

inline std::string readFile(const std::string& path) {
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
// The one fake of the running case, for its serving threads' transactions.
inline FakeStartd* theFake = nullptr;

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
      RouteWordScope scope(*stream_, routeWord(kOriginSchedd, kOriginStarter, tx::SendCredentials));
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
      stream_->setRouteWord(toSchedd ? routeWord(kOriginSchedd, kOriginStarter, tx::SendJobStepCmd)
                                     : routeWord(kOriginStartd, kOriginStarter, tx::SendJobStepCmd));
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
      in.setRouteWord(routeWord(kOriginStarter, kOriginStartd, tx::JobStatus));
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
                            "\nenv > env.out\numask > umask.out\nnice > nice.out\nls -A " + dir_ +
                            "/execute > execute.out\n"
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
        setRouteNibbles(kOriginStartd, kOriginStarter);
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
      s.setRouteWord(routeWord(kOriginStartd, kOriginStarter, tx::JobStepCmd));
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

}  // namespace serial_step_test

#endif  // QV_STARTER_TESTING_SERIALSTEPFIXTURE_H

// The schedd's driver of qvuserproxy against the real program: the local copy and deletion
// roads as the test user qvtest, and the messages a refused identity, a failed copy or
// deletion and a missing program leave in the caller's message text. Root only (the child
// starts as root and takes the owner's identity itself).
#include "schedd/UserProxyProcess.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/socket.h>

#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <map>

#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"
#include "schedd/QmJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/FileRecordStream.h"
#include "qvapi/stream/NetFile.h"

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

Vector<string> list(const std::vector<std::string>& v) {
  Vector<string> out;
  for (const std::string& s : v) out.insert(string(s.c_str()));
  return out;
}

class UserProxyProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the user proxy starts as root";
    struct passwd* pw = getpwnam("qvtest");
    if (pw == nullptr) GTEST_SKIP() << "no test user qvtest";
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    // A child that dies early must not take the test with it through SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/qvupp_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    chown(dir_.c_str(), uid_, gid_);
    cred_ = new Credential();
    cred_->get_ref("test");
    cred_->userName = "qvtest";
    cred_->uid = static_cast<int>(uid_);
    cred_->gid = static_cast<int>(gid_);
  }
  void TearDown() override {
    if (cred_ != nullptr) cred_->rel_ref("test");
    if (!dir_.empty()) {
      DIR* d = opendir(dir_.c_str());
      while (d != nullptr) {
        dirent* e = readdir(d);
        if (e == nullptr) break;
        const std::string n = e->d_name;
        if (n != "." && n != "..") unlink((dir_ + "/" + n).c_str());
      }
      if (d != nullptr) closedir(d);
      rmdir(dir_.c_str());
    }
  }
  // A handle for one road, holding the creator's reference.
  UserProxyProcess* handle(const char* mode, const char* bin = QV_BIN_DIR) {
    UserProxyProcess* p = new UserProxyProcess(cred_, bin, "hostX", msg_, mode);
    p->get_ref();
    p->setStderrTimeout(20);
    return p;
  }
  std::string f(const char* n) const { return dir_ + "/" + n; }
  std::string msg() const { return msg_.c_str(); }

  std::string dir_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  Credential* cred_ = nullptr;
  string msg_;
};

TEST_F(UserProxyProcessTest, CopyRunsAsTheOwner) {
  put(f("src"), "content");
  UserProxyProcess* p = handle("-rw");
  EXPECT_EQ(p->copyLocalFiles(list({f("src")}), list({f("dst")}), true), 0) << msg();
  p->rel_ref();
  struct stat st;
  ASSERT_EQ(stat(f("dst").c_str(), &st), 0) << msg();
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(slurp(f("dst")), "content");
}

TEST_F(UserProxyProcessTest, FailedCopyAndDeleteCarryTheProxysText) {
  struct Case {
    const char* what;
    const char* mode;
    const char* schedd;  // the driver's message, at the start of the text
    const char* proxy;   // the proxy's own, after it
  };
  const Case cases[] = {
      {"copy with lists of different lengths", "-rw",
       "2539-890 The qvuserproxy child process of the Schedd on hostX could not copy all files.\n",
       "2539-864 The number of source files 1 does not match the number of destination files 2."},
      {"delete of a missing file", "-d",
       "2539-894 The qvuserproxy child process of the Schedd on hostX could not delete all files.\n",
       "2539-865 The unlink of file "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    msg_ = "";
    put(f("gone"), "x");
    UserProxyProcess* p = handle(c.mode);
    int rc = 0;
    if (std::string(c.mode) == "-rw")
      rc = p->copyLocalFiles(list({f("gone")}), list({f("a"), f("b")}), true);
    else
      rc = p->deleteFiles(list({f("gone"), f("missing")}));
    p->rel_ref();
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(msg().rfind(c.schedd, 0), 0u) << msg();
    EXPECT_NE(msg().find(c.proxy), std::string::npos) << msg();
  }
  struct stat st;
  EXPECT_NE(stat(f("gone").c_str(), &st), 0) << "the other name of the deletion is removed";
}

TEST_F(UserProxyProcessTest, RefusedIdentityIs887WithTheProxysReason) {
  cred_->userName = "root";
  cred_->uid = 0;
  cred_->gid = 0;
  UserProxyProcess* p = handle("-d");
  EXPECT_EQ(p->deleteFiles(list({f("x")})), -2);
  p->rel_ref();
  EXPECT_EQ(msg().rfind("2539-887 The qvuserproxy child process cannot continue on hostX.\n", 0), 0u) << msg();
  EXPECT_NE(msg().find("qvuserproxy: 2539-871 Cannot set the uid for the specified user on "), std::string::npos)
      << msg();
}

TEST_F(UserProxyProcessTest, MissingProgramFailsTheIdentityStepWithTheChildsReport) {
  UserProxyProcess* p = handle("-d", "/nonexistent/bin");
  EXPECT_EQ(p->programPath(), string("/nonexistent/bin/qvuserproxy"));
  EXPECT_EQ(p->deleteFiles(list({f("x")})), -2);
  p->rel_ref();
  // The credential may still fit the pipe before the child is gone: either the write or the
  // ready flag fails, and the child's own line follows.
  EXPECT_TRUE(msg().rfind("2539-885", 0) == 0 || msg().rfind("2539-886", 0) == 0) << msg();
  EXPECT_NE(msg().find("exec of /nonexistent/bin/qvuserproxy process failed, errno = 2."), std::string::npos) << msg();
}

// The other cluster's schedd on the far end of a transaction stream, run on a thread of its own.
class Peer {
 public:
  explicit Peer(std::function<void(QvStream&)> script) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
    tx.reset(new FileRecordStream(new FileDesc(sv[0]), true, QvStream::ENCODE));
    far_.reset(new FileRecordStream(new FileDesc(sv[1]), true, QvStream::DECODE));
    thread_ = std::thread([this, script]() { script(*far_); });
  }
  ~Peer() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::unique_ptr<QvStream> tx;

 private:
  std::unique_ptr<QvStream> far_;
  std::thread thread_;
};

int readFlag(QvStream& s) {
  s.decode();
  s.skiprecord();
  int v = -999;
  return s.route(v) ? v : -999;
}

void writeFlag(QvStream& s, int v) {
  s.encode();
  s.route(v);
  s.endofrecord(1);
}

TEST_F(UserProxyProcessTest, SendRelaysTheOwnersFilesToThePeer) {
  put(f("a"), "alpha");
  put(f("b"), "beta");
  std::vector<int> flags;
  Peer peer([&](QvStream& s) {
    for (const char* n : {"ra", "rb"}) {
      flags.push_back(readFlag(s));
      writeFlag(s, 1);
      s.decode();
      s.skiprecord();
      NetFile::receive(s, f(n).c_str(), 0600);
    }
  });
  UserProxyProcess* p = handle("-r");
  EXPECT_EQ(p->sendFiles(*peer.tx, list({f("a"), f("b")})), 0) << msg();
  p->rel_ref();
  peer.join();
  EXPECT_EQ(flags, (std::vector<int>{1, 1}));
  EXPECT_EQ(slurp(f("ra")), "alpha");
  EXPECT_EQ(slurp(f("rb")), "beta");
}

// A receiver that cannot take the file: -1 with no text of this side (the receiving side tells
// why), and nothing of the file's content is taken for the proxy's acknowledgement.
TEST_F(UserProxyProcessTest, SendToAReceiverThatIsNotReadyIsMinusOneWithoutAText) {
  put(f("a"), "alpha");
  int flag = -1;
  Peer peer([&](QvStream& s) {
    flag = readFlag(s);
    writeFlag(s, 0);
  });
  UserProxyProcess* p = handle("-r");
  EXPECT_EQ(p->sendFiles(*peer.tx, list({f("a"), f("b")})), -1) << msg();
  p->rel_ref();
  peer.join();
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(msg(), "");
}

TEST_F(UserProxyProcessTest, SendOfAnUnreadableFileTellsThePeerAndReportsTheProxysText) {
  int flag = -1;
  Peer peer([&](QvStream& s) { flag = readFlag(s); });
  UserProxyProcess* p = handle("-r");
  EXPECT_EQ(p->sendFiles(*peer.tx, list({f("missing")})), -2);
  p->rel_ref();
  peer.join();
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(msg().rfind("2539-890 ", 0), 0u) << msg();
  EXPECT_NE(msg().find("qvuserproxy: 2539-868 Cannot open the input file " + f("missing")), std::string::npos) << msg();
}

TEST_F(UserProxyProcessTest, ReceiveRelaysThePeersFileIntoPlaceAsTheOwner) {
  put(f("src"), "from afar");
  int proxyReady = -1;
  Peer peer([&](QvStream& s) {
    writeFlag(s, 1);
    proxyReady = readFlag(s);
    if (proxyReady == 1) {
      s.encode();
      NetFile::send(s, f("src").c_str());
    }
  });
  UserProxyProcess* p = handle("-w");
  EXPECT_EQ(p->receiveFiles(*peer.tx, list({f("dst")}), true), 0) << msg();
  p->rel_ref();
  peer.join();
  EXPECT_EQ(proxyReady, 1);
  struct stat st;
  ASSERT_EQ(stat(f("dst").c_str(), &st), 0) << msg();
  EXPECT_EQ(st.st_uid, uid_);
  EXPECT_EQ(slurp(f("dst")), "from afar");
}

TEST_F(UserProxyProcessTest, ReceiveFromASenderThatIsNotReadyIsMinusOne) {
  Peer peer([&](QvStream& s) { writeFlag(s, 0); });
  UserProxyProcess* p = handle("-w");
  EXPECT_EQ(p->receiveFiles(*peer.tx, list({f("dst")}), true), -1) << msg();
  p->rel_ref();
  peer.join();
  struct stat st;
  EXPECT_NE(stat(f("dst").c_str(), &st), 0);
}

// The job command file steps of a re-parse: the file goes down after the proxy's ready flag,
// and the job comes back with the identifier of the submitting host and number; a step count
// that differs is 2539-878.
TEST_F(UserProxyProcessTest, ReparseStepsSendTheFileAndDecodeTheJob) {
  put(f("job.cmd"), "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
  struct Case {
    int steps;
    int rc;
    const char* text;
  };
  const Case cases[] = {{1, 0, ""}, {2, -1, "2539-878 The Schedd on hostX encountered an error during remote job"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    msg_ = "";
    const std::string mode = "-p " + dir_ + " 7 hostA " + std::to_string(c.steps) + " a.out";
    UserProxyProcess* p = handle(mode.c_str());
    ASSERT_EQ(p->spawnChild(), 0) << msg();
    ASSERT_EQ(p->giveChildIdentity(), 0) << msg();
    EXPECT_EQ(p->sendUsersJCF(f("job.cmd").c_str()), 0) << msg();
    Job* job = new Job();
    job->get_ref("test");
    EXPECT_EQ(p->getJobObject(*job), c.rc) << msg();
    if (c.rc == 0) {
      EXPECT_EQ(std::string(job->id().c_str()), "hostA.7");
      ASSERT_NE(job->credential(), nullptr);
      EXPECT_EQ(std::string(job->credential()->userName.c_str()), "qvtest");
    }
    EXPECT_NE(msg().find(c.text), std::string::npos) << msg();
    job->rel_ref("test");
    p->childTermination();
    p->rel_ref();
  }
}

TEST_F(UserProxyProcessTest, AJobCommandFileThatCannotBeOpenedIsNotSent) {
  UserProxyProcess* p = handle("-p /tmp 7 hostA 1 a.out");
  ASSERT_EQ(p->spawnChild(), 0);
  ASSERT_EQ(p->giveChildIdentity(), 0) << msg();
  EXPECT_EQ(p->sendUsersJCF(f("no-such.jcf").c_str()), -1);
  EXPECT_EQ(msg().rfind("2539-876 The Schedd on hostX cannot start the qvuserproxy process.\n", 0), 0u) << msg();
  p->childTermination();
  p->rel_ref();
}

// The job as it arrived from another cluster: id hostA.7 under queue key 42, queued by east at
// 1700000000, its cluster information and one cluster output file, and one step whose task
// (when given one) names the spooled executable.
QmJob* arrivedJob(bool withTask) {
  auto* job = static_cast<QmJob*>(QmJob::createQmJob());
  job->get_ref("test");
  job->setScheddHost("hostA");
  job->setNumber(7);
  job->queueKey = 42;
  job->queueDate = 1700000000;  // when east queued it
  job->commandPort = 4711;      // where the submitting command waits for its answers
  auto* ci = new ClusterInfo();
  ci->submittingSchedd = "hostA";
  ci->submittingCluster = "east";
  job->setClusterInfo(ci);
  auto* out = new ClusterFile;
  out->localFile = "/x/east/out.txt";
  out->unresolvedRemote = "$(home)/out.txt";
  job->clusterOutputFiles.append(out);
  auto* step = new Step;
  step->setNumber(0);
  step->stepVars().environment = {string("FROM=east")};
  if (withTask) {
    auto* node = new Node;
    auto* task = new Task;
    task->taskVars().executable = "/spool/job000042.ickpt";
    task->taskVars().spoolIndex = 3;
    node->tasks.append(task);
    step->nodes.append(node);
  }
  job->addStep(step);
  return job;
}

// The schedd's step records of a job, found by step id as the step tree would.
class StepRecords {
 public:
  explicit StepRecords(Job& job) {
    for (int i = 0; i < job.stepList().size(); i++) {
      Step* st = job.stepList().step(i);
      auto* rec = new ScheddStep(st);
      rec->get_stepRef("test");
      recs_[st->id().c_str()] = rec;
    }
  }
  ~StepRecords() {
    for (auto& [id, rec] : recs_) rec->rel_stepRef("test");
  }
  UserProxyProcess::StepRecordLookup lookup() {
    return [this](Step* st) -> ScheddStep* {
      auto it = recs_.find(st->id().c_str());
      if (it == recs_.end()) return nullptr;
      it->second->get_stepRef("lookup");
      return it->second;
    };
  }
  ScheddStep* at(const std::string& id) { return recs_.count(id) ? recs_[id] : nullptr; }

 private:
  std::map<std::string, ScheddStep*> recs_;
};

// The re-parse road merges into the arrived job: it keeps its id, queue key, queue date, cluster
// information and cluster files, takes the re-parsed step in place of its own (not beside it), drops the
// submitting cluster's environment, and puts the spooled executable back in the step's
// task. A step whose record saved no task variables (its arrived form had no task) is
// 2539-878 and -3. Either way the child is ended by the road when no files follow.
TEST_F(UserProxyProcessTest, MergeKeepsTheArrivedJobAndRestoresTheSavedTaskVariables) {
  put(f("job.cmd"), "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
  struct Case {
    bool withTask;
    int rc;
    const char* text;
  };
  const Case cases[] = {{true, 0, ""},
                        {false, -3, "2539-878 The Schedd on hostX encountered an error during remote job"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.withTask);
    msg_ = "";
    QmJob* job = arrivedJob(c.withTask);
    ClusterInfo* ci = job->clusterInfo();
    StepRecords recs(*job);
    UserProxyProcess* p = handle(("-p " + dir_ + " 7 hostA 1 a.out").c_str());
    p->setStepRecordLookup(recs.lookup());
    ASSERT_EQ(p->spawnChild(), 0) << msg();
    EXPECT_EQ(p->mergeJobObjects(f("job.cmd").c_str(), false, *job), c.rc) << msg();
    EXPECT_NE(msg().find(c.text), std::string::npos) << msg();
    EXPECT_EQ(std::string(job->id().c_str()), "hostA.7");
    EXPECT_EQ(job->queueKey, 42);
    EXPECT_EQ(job->queueDate, 1700000000) << "the date east queued it, not the proxy's parse's";
    EXPECT_EQ(job->commandPort, 4711) << "the waiting command's answers still find it";
    EXPECT_EQ(job->clusterInfo(), ci);
    ASSERT_EQ(job->clusterOutputFiles.count(), 1);
    EXPECT_STREQ(job->clusterOutputFiles.at(0)->unresolvedRemote.c_str(), "$(home)/out.txt");
    ASSERT_EQ(job->stepList().size(), 1);
    Step* st = job->stepList().step(0);
    EXPECT_TRUE(st->stepVars().environment.empty() ||
                std::string(st->stepVars().environment.front().c_str()) != "FROM=east");
    if (c.rc == 0) {
      ScheddStep* rec = recs.at("hostA.7.0");
      ASSERT_NE(rec, nullptr);
      ASSERT_NE(rec->savedTaskVars, nullptr);
      EXPECT_EQ(std::string(rec->savedTaskVars->executable.c_str()), "/spool/job000042.ickpt");
      ASSERT_NE(st->masterTask(), nullptr);
      EXPECT_EQ(std::string(st->masterTask()->taskVars().executable.c_str()), "/spool/job000042.ickpt");
      EXPECT_EQ(st->masterTask()->taskVars().spoolIndex, 3);
    }
    p->rel_ref();
    job->rel_ref("test");
  }
}

// The message text goes to the submitter: the trace the proxy writes as the driver's own
// SIGTERM ends it is no diagnostic and stays out of it (the daemon's log still has it). A
// re-parse child that waits for its write list is alive when the signal comes, so it writes
// the trace every time.
TEST_F(UserProxyProcessTest, TheProxysExitTraceStaysOutOfTheMessageText) {
  put(f("job.cmd"), "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
  msg_ = "";
  QmJob* job = arrivedJob(true);
  StepRecords recs(*job);
  UserProxyProcess* p = handle(("-p " + dir_ + " 7 hostA 1 a.out -w").c_str());
  p->setStepRecordLookup(recs.lookup());
  ASSERT_EQ(p->spawnChild(), 0) << msg();
  ASSERT_EQ(p->mergeJobObjects(f("job.cmd").c_str(), true, *job), 0) << msg();
  schedd_test::LogCapture log(D_ALWAYS);
  p->childTermination();
  EXPECT_EQ(msg().find("Received SIGTERM"), std::string::npos) << msg();
  EXPECT_NE(log.text().find("qvuserproxy: Received SIGTERM, exiting..."), std::string::npos) << log.text();
  p->rel_ref();
  job->rel_ref("test");
}

// A road that went well leaves the message text as it was: what the child wrote on its
// standard error then is its own tracing (here D_CONVOY, as a schedd tracing its convoy gives
// it), which goes to the daemon's log, never to the submitter.
TEST_F(UserProxyProcessTest, TheProxysTracesOfARoadThatWentWellStayOutOfTheMessageText) {
  put(f("job.cmd"), "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
  msg_ = "";
  QmJob* job = arrivedJob(true);
  StepRecords recs(*job);
  setenv("QV_COMMAND_DEBUG", "D_CONVOY", 1);
  UserProxyProcess* p = handle(("-p " + dir_ + " 7 hostA 1 a.out -w").c_str());
  p->setStepRecordLookup(recs.lookup());
  const int spawned = p->spawnChild();
  unsetenv("QV_COMMAND_DEBUG");
  ASSERT_EQ(spawned, 0) << msg();
  ASSERT_EQ(p->mergeJobObjects(f("job.cmd").c_str(), true, *job), 0) << msg();
  schedd_test::LogCapture log(D_ALWAYS);
  p->childTermination();
  EXPECT_EQ(msg(), "");
  EXPECT_NE(log.text().find("qvuserproxy: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("(CONVOY) Routing job object for job"), std::string::npos) << log.text();
  p->rel_ref();
  job->rel_ref("test");
}

// The entry of the re-parse: the spool's command file of the job's queue key goes to the
// proxy and the road ends the child itself (no cluster input files); fields the proxy would
// split, and a job without cluster information, are refused before any child starts.
TEST_F(UserProxyProcessTest, StartUserProxyParsesTheSpooledCommandFileOrRefusesItsArgument) {
  put(f("job000042.jcf"), "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
  struct Case {
    const char* name;
    std::string submitDir;
    bool clusterInfo;
    bool handle;
    int rc;
    const char* text;
  };
  const Case cases[] = {
      {"parsed", dir_, true, true, 0, ""},
      {"white space", dir_ + "/a b", true, true, -2, "2539-876 The Schedd on hostX cannot start"},
      {"too long", "/" + std::string(1100, 'd'), true, true, -2, "longer than 1023 characters"},
      {"no cluster information", dir_, false, false, -2, "has no cluster information"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    msg_ = "";
    QmJob* job = arrivedJob(true);
    if (!c.clusterInfo) job->setClusterInfo(nullptr);
    job->setCredential(cred_);
    job->submitDir = c.submitDir.c_str();
    job->executables = {string("a.out")};
    UserProxyProcess* p = nullptr;
    // startUserProxy uses the schedd's step tree; with none, the restore has no records and
    // the steps are taken as parsed.
    EXPECT_EQ(job->startUserProxy(dir_.c_str(), QV_BIN_DIR, "hostX", msg_, p, "-w"), c.rc) << msg();
    EXPECT_NE(msg().find(c.text), std::string::npos) << msg();
    EXPECT_EQ(p != nullptr, c.handle);
    if (p != nullptr) {
      if (c.rc == -2) {
        EXPECT_NE(p->modeArgument().find(c.submitDir.c_str()), std::string::npos);
      }
      p->rel_ref();
    }
    if (c.rc == 0) {
      EXPECT_EQ(std::string(job->id().c_str()), "hostA.7");
      EXPECT_EQ(job->stepList().size(), 1);
    }
    job->rel_ref("test");
  }
}

}  // namespace

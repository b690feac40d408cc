// Two schedd ends on loopback: east's outbound schedd sends a job with RemoteJob (137) over
// mutual TLS to west's inbound schedd, whose real handler decides. Each row is a refusal the
// inbound schedd must make before the job can run there; neither end keeps the job.
#include "schedd/RemoteJobInbound.h"

#include <pwd.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <chrono>
#include <fstream>
#include <sstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Task.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/Ack.h"
#include "qvapi/transaction/MachineQueue.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/CopyOutputFiles.h"
#include "schedd/QmDaemon.h"
#include "schedd/QmJob.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"
#include "schedd/ScheddStep.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "schedd/testing/TwoGateways.h"
#include "tests/common/FreePort.h"

namespace {

using remote_test::gatewaySchedd;
using remote_test::gatewayStanza;
using remote_test::listenAsGateway;
using remote_test::LoopbackResolver;
using remote_test::writeGatewayFiles;
using schedd_test::ConfigInForce;
using schedd_test::LogCapture;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

// A RemoteJob whose record is no job: an int where the job should be. Notes whether any
// answer came back (none should).
class GarbageTx : public OutboundTransAction {
 public:
  GarbageTx(Mutex* mu, CondVar* cv, int* outcome)
      : OutboundTransAction(tx::RemoteJobCmd, SOCKET_STREAM), mu_(mu), cv_(cv), outcome_(outcome) {}
  void do_command() override {
    stream_->encode();
    int junk = 0x51565831;
    int answer = -1;
    const bool answered = stream_->route(junk) && stream_->endofrecord(1) && recv_ack(*stream_, answer);
    MutexLock g(*mu_);
    *outcome_ = answered ? 1 : 2;
    cv_->signalAll();
    status_ = 1;  // one attempt only
  }

 private:
  Mutex* mu_;
  CondVar* cv_;
  int* outcome_;
};

// What the two clusters' stanzas say.
struct Clusters {
  int eastPort = qv_test::freePort(), westPort = qv_test::freePort();
  std::string eastCert, westCert;
  std::string westInbound = "w1";  // west's inbound schedds
  std::string includeUsers = "qvtest";
  std::string text(const std::string& local) const {
    const std::string users = includeUsers.empty() ? "" : "    include_users = " + includeUsers + "\n";
    return gatewayStanza("east", local, "e1", "e1", eastPort, eastCert) +
           gatewayStanza("west", local, westInbound, "w1", westPort, westCert, users);
  }
};

// A configuration read but not put in force, for the sending end's gateway.
class LoadedConfig {
 public:
  LoadedConfig(const ScratchDir& dir, const std::string& admin) {
    writeFile(dir / "east.admin", admin);
    writeFile(dir / "east.config", "ADMIN_FILE = " + (dir / "east.admin") + "\nMULTICLUSTER = true\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    loaded_ = set_->load((dir / "east.config").c_str()) == 0;
  }
  ~LoadedConfig() { set_->rel_ref("test"); }
  LoadedConfig(const LoadedConfig&) = delete;
  LoadedConfig& operator=(const LoadedConfig&) = delete;
  const QvCluster* cluster() const { return loaded_ ? &set_->cluster() : nullptr; }

 private:
  ConfigSet* set_;
  bool loaded_ = false;
};

class RemoteJobInboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeGatewayFiles(dir, certs);
    std::filesystem::create_directory(dir / "eastspool");
    std::filesystem::create_directory(dir / "westspool");
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(
        [this](Job&, int, int dataType, int, int rc, const string& text) {
          MutexLock g(mu);
          answers.push_back({dataType, rc, text.c_str()});
        });
  }
  void TearDown() override {
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(nullptr);
    setOfficialHostname(nullptr);
  }

  struct Answer {
    int dataType, rc;
    std::string text;
  };
  // One round: the clusters as given, the job as change leaves it, west as prepare leaves it.
  struct Round {
    std::function<void(Clusters&)> clusters = [](Clusters&) {};
    std::function<void(QmJob&)> job = [](QmJob&) {};
    std::function<void(QmDaemon&)> west = [](QmDaemon&) {};
    // An undecodable RemoteJob goes first; the real one must still be handled after it.
    bool garbageFirst = false;
    std::string jcf = "# @ queue\n";                                   // the job command file spooled with the job
    std::function<void(QmDaemon&)> afterwards = [](QmDaemon&) {};      // west once it is done
    std::function<void(QmDaemon&)> eastAfterwards = [](QmDaemon&) {};  // east once it let go
    bool admitted = false;  // whether west is to end up with the job in its job queue
  };
  // Runs one round and returns the log of both ends; the job e1.7 is gone from east afterwards
  // (or the round failed).
  std::string run(const Round& r, bool* westKeptJob) {
    Clusters c;
    c.eastCert = dir / "east/cluster_certificate.pem";
    c.westCert = dir / "west/cluster_certificate.pem";
    r.clusters(c);
    LoopbackResolver loopback;
    // West's view is the configuration in force: its handler reads it.
    writeFile(dir / "west.admin", c.text("west"));
    ConfigInForce westConfig("ADMIN_FILE = " + (dir / "west.admin") + "\nMULTICLUSTER = true\nBIN = " QV_BIN_DIR "\n");
    EXPECT_TRUE(westConfig.loaded());
    LoadedConfig eastConfig(dir, c.text("east"));
    LogCapture log(D_ALWAYS | D_CONVOY);

    auto east = gatewaySchedd("e1", dir / "eastspool", false);
    EXPECT_EQ(east->gateway().configure(eastConfig.cluster(), "e1", loopback), 0);
    auto west = gatewaySchedd("w1", dir / "westspool", true);  // the handler's daemon: the last one made
    EXPECT_EQ(west->createJobQueue(), nullptr);
    EXPECT_EQ(west->gateway().configure(QvConfig::this_cluster, "w1", loopback), 0);
    EXPECT_EQ(listenAsGateway(*west), 0);
    r.west(*west);

    QmJob* j = schedd_test::makeJob(7, {{0}}, "e1");
    j->executables.push_back("/bin/true");
    {
      // The step's master task, whose variables a re-parse keeps.
      auto* node = new Node;
      auto* task = new Task;
      task->kind = Task::MASTER;
      task->taskVars().executable = "/bin/true";
      node->tasks.append(task);
      j->stepList().step(0)->nodes.append(node);
    }
    auto* owner = new Credential;
    owner->userName = "qvtest";
    j->setCredential(owner);
    j->setSubmittingCredential(owner);
    auto* info = new ClusterInfo;
    info->requestedClusters.push_back("west");
    info->schedulingCluster = "west";
    info->submittingCluster = info->sendingCluster = "east";
    info->outboundSchedds.push_back("e1");
    info->submittingSchedd = "e1";
    j->setClusterInfo(info);
    r.job(*j);
    EXPECT_EQ(east->insertJob(j, 0), 0);
    ScheddJob* record = east->findJob("e1.7");
    j->rel_ref("schedd_test::makeJob");
    writeFile(east->spoolFile("%s/job%06d.ickpt.%d", 7, 0).c_str(), "#!/bin/sh\necho hi\n");
    writeFile(east->spoolFile("%s/job%06d.jcf", 7).c_str(), r.jcf);
    Machine* m = Machine::get_machine("127.0.0.1");
    if (r.garbageFirst) {
      Mutex gmu;
      CondVar gcv(&gmu);
      int outcome = 0;
      EXPECT_EQ(east->gateway().queueInterCluster(m, "west", new GarbageTx(&gmu, &gcv, &outcome)), 0);
      MutexLock lk(gmu);
      EXPECT_TRUE(gcv.waitFor(std::chrono::seconds(10), [&]() REQUIRES(gmu) { return outcome != 0; }));
      EXPECT_EQ(outcome, 2) << "an undecodable job gets no answer";
    }
    EXPECT_EQ(east->gateway().queueInterCluster(
                  m, "west", new SubmitRemoteJobOutboundTransaction(*east, record, {m}, "qvsubmit", "west")),
              0);
    record->rel_ref("test");
    EXPECT_TRUE(tx_test::waitFor([&] {
      ScheddJob* r = east->findJob("e1.7");
      if (r == nullptr) return true;
      r->rel_ref("test");
      return false;
    }));
    MachineQueues::of(m)->stopAll(10000);
    Machine::remove_machine("127.0.0.1");
    m->rel_ref("test");
    // West's answers for east's submitter go towards e1, which nothing here answers for.
    if (Machine* e1 = Machine::find_machine("e1")) {
      MachineQueues::of(e1)->stopAll(10000);
      Machine::remove_machine("e1");
      e1->rel_ref("test");
    }
    // West's handler may still be at work once east has let go: wait for the outcome the
    // round expects (and take what is there when it does not come).
    tx_test::waitFor([&] {
      ScheddJob* k = west->findJob("e1.7");
      if (k != nullptr) k->rel_ref("test");
      if (!r.admitted) return k == nullptr;
      bool stored = false;
      west->jobQueue()->scan([&](Job* sj) { stored = stored || sj->id() == "e1.7"; });
      return k != nullptr && stored;
    });
    r.afterwards(*west);
    r.eastAfterwards(*east);
    ScheddJob* kept = west->findJob("e1.7");
    *westKeptJob = kept != nullptr;
    if (kept != nullptr) kept->rel_ref("test");
    west->stopListeners(10000);
    std::string text = log.text();
    west.reset();
    east.reset();
    return text;
  }

  ScratchDir dir;
  qv_test::CertDir certs;
  Mutex mu;
  std::vector<Answer> answers GUARDED_BY(mu);
};

TEST_F(RemoteJobInboundTest, EachRefusalIsAnsweredAndNeitherEndKeepsTheJob) {
  struct Row {
    const char* what;
    Round round;
    std::vector<const char*> logged;  // on either end
  } rows[] = {
      {"west is drained",
       {.west = [](QmDaemon& w) { w.drainCommand(); }},
       {"2539-844 The selected inbound Schedd w1 is in the drained state.",
        "Remote Schedd 127.0.0.1 is in the drained state."}},
      {"w1 is no inbound schedd of west",
       {.clusters = [](Clusters& c) { c.westInbound = "w2"; }},
       {"2539-845 The selected inbound Schedd w1 is not configured to receive remote jobs from cluster east.",
        "2512-258 Remote Schedd 127.0.0.1 is not configured as an inbound_hosts for this cluster."}},
      {"the record names another sending cluster than the TLS peer's",
       {.job = [](QmJob& j) { j.clusterInfo()->sendingCluster = "north"; }},
       {"names sending cluster north but comes from cluster east",
        "2512-258 Remote Schedd 127.0.0.1 is not configured as an inbound_hosts for this cluster."}},
      {"no cluster information",
       {.job = [](QmJob& j) { j.setClusterInfo(nullptr); }},
       {"2539-840 A remote job, e1.7, received by inbound Schedd w1 is not valid.",
        "Remote Schedd 127.0.0.1 received an invalid copy of Job e1.7."}},
      {"the user is not included in west",
       {.clusters = [](Clusters& c) { c.includeUsers = "someoneelse"; }},
       {"The user qvtest is not included in cluster west.",
        "encountered an error during routing of data for remote job e1.7"}},
      {"an undecodable job first, then one that is refused",
       {.clusters = [](Clusters& c) { c.includeUsers = "someoneelse"; }, .garbageFirst = true},
       {"RemoteJobInboundTransaction: Cannot receive job from outbound Schedd",
        "The user qvtest is not included in cluster west."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    bool westKept = true;
    const std::string log = run(r.round, &westKept);
    for (const char* line : r.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_FALSE(westKept) << "west keeps nothing of a refused job";
    struct stat sb;
    EXPECT_NE(stat((dir / "westspool/job000001.jcf").c_str(), &sb), 0) << "nor its spool files";
  }
}

// The whole road on the inbound side: the owner mapped by include_users to the local qvtest,
// the job command file parsed again by qvuserproxy as that user, the job admitted under the
// id it was submitted with.
TEST_F(RemoteJobInboundTest, AnAcceptedJobIsReparsedAsItsLocalOwnerAndAdmittedUnderItsId) {
  Round r;
  r.admitted = true;
  r.job = [](QmJob& j) { j.submitDir = "/tmp"; };
  r.jcf = "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n";
  struct passwd* pw = getpwnam("qvtest");
  ASSERT_NE(pw, nullptr) << "the test user qvtest";
  const int uid = static_cast<int>(pw->pw_uid);
  r.afterwards = [uid](QmDaemon& w) {
    ScheddJob* rec = w.findJob("e1.7");
    ASSERT_NE(rec, nullptr);
    Credential* c = rec->job->credential();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->userName.c_str()), "qvtest");
    EXPECT_EQ(c->uid, uid) << "from this machine's password database";
    EXPECT_EQ(std::string(rec->job->id().c_str()), "e1.7") << "the id it was submitted under";
    const int key = JobQueue::queueKeyOf(rec->job);
    rec->rel_ref("test");
    EXPECT_TRUE(w.jobQueue()->holds(key)) << "admitted into the job queue under its key " << key;
    std::vector<std::string> ids;
    w.jobQueue()->scan([&](Job* j) { ids.push_back(j->id().c_str()); });
    EXPECT_EQ(ids, std::vector<std::string>{"e1.7"});
  };
  bool westKept = false;
  const std::string log = run(r, &westKept);
  EXPECT_TRUE(westKept) << log;
  for (const char* line : {"Executing qvuserproxy to reparse user's JCF.", "Receiving cluster input files.",
                           "processRemoteJob: Checking job e1.7 for submission."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  MutexLock g(mu);
  bool assigned = false;
  for (const Answer& a : answers)
    assigned = assigned || (a.text == "Job e1.7 assigned to remote inbound Schedd 127.0.0.1.\n" && a.dataType == 0);
  EXPECT_TRUE(assigned) << "the submitter hears where its job went";
  EXPECT_EQ(log.find("Failed to send remote job"), std::string::npos) << log;
}

// The re-parse gives the job a new step list after the job was filed: the schedd's step records
// must hold the job's steps from then on, or a start order of the arrived step finds a step
// that no longer belongs to any job.
TEST_F(RemoteJobInboundTest, TheFiledStepsAreTheReparsedJobsOwnSteps) {
  Round r;
  r.admitted = true;
  r.job = [](QmJob& j) { j.submitDir = "/tmp"; };
  r.jcf = "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n";
  r.afterwards = [](QmDaemon& w) {
    ScheddJob* rec = w.findJob("e1.7");
    ASSERT_NE(rec, nullptr);
    QmJob* job = rec->job;
    StepList& steps = job->stepList();
    ASSERT_EQ(steps.size(), 1);
    // Every record of the trees belongs to the filed job and holds one of its own steps.
    std::vector<ScheddStep*> filed = w.referencedSteps("test");
    EXPECT_EQ(filed.size(), 1u);
    for (ScheddStep* s : filed) {
      SCOPED_TRACE(s->stepId.c_str());
      EXPECT_EQ(s->step->job(), static_cast<Job*>(job)) << "a filed step whose job() is not the filed job";
      EXPECT_EQ(s->scheddJob, rec);
      bool ownStep = false;
      for (int i = 0; i < steps.size(); i++) ownStep = ownStep || steps.step(i) == s->step;
      EXPECT_TRUE(ownStep) << "the record holds a step the job no longer has";
      s->rel_stepRef("test");
    }
    // The lookup a start order makes (by the step's id) finds the job's step and, through it,
    // the job, with the master task the re-parse restored.
    ScheddStep* started = w.findStep(string("e1.7.0"), "test");
    ASSERT_NE(started, nullptr);
    EXPECT_EQ(started->step, steps.step(0));
    ASSERT_NE(started->step->job(), nullptr);
    EXPECT_EQ(std::string(started->step->job()->id().c_str()), "e1.7");
    EXPECT_EQ(started->scheddJob, rec);
    Task* master = started->step->masterTask();
    ASSERT_NE(master, nullptr);
    EXPECT_EQ(std::string(master->taskVars().executable.c_str()), "/bin/true");
    started->rel_stepRef("test");
    rec->rel_ref("test");
    EXPECT_EQ(w.stepCount(), 1);
  };
  bool westKept = false;
  const std::string log = run(r, &westKept);
  EXPECT_TRUE(westKept) << log;
  // What the submitter reads carries nothing of how the schedd ended its proxy.
  MutexLock g(mu);
  for (const Answer& a : answers) EXPECT_EQ(a.text.find("Received SIGTERM"), std::string::npos) << a.text;
}

// The cluster input files of the main road: the scratch tree of the end-to-end stage, x/east
// and x/west the owner's, x/ro root's and closed to others, x/secret root's alone.
class RemoteJobInputFilesTest : public RemoteJobInboundTest {
 protected:
  void SetUp() override {
    RemoteJobInboundTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "the user proxy starts as root";
    struct passwd* pw = getpwnam("qvtest");
    ASSERT_NE(pw, nullptr) << "the test user qvtest";
    uid_ = pw->pw_uid;
    chmod(dir.path().c_str(), 0755);
    mkdir((dir / "x").c_str(), 0755);
    for (const char* d : {"x/east", "x/west"}) {
      mkdir((dir / d).c_str(), 0755);
      chown((dir / d).c_str(), pw->pw_uid, pw->pw_gid);
    }
    mkdir((dir / "x/ro").c_str(), 0755);
    writeFile(dir / "x/secret", "root only\n");
    chmod((dir / "x/secret").c_str(), 0600);
    writeFile(dir / "x/east/in1", "one\n");
    writeFile(dir / "x/east/in2", "two\n");
  }
  // A round whose job names the input files (local, remote) and one output file.
  Round withFiles(std::vector<std::pair<std::string, std::string>> inputs) {
    Round r;
    r.jcf = "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n";
    r.job = [inputs](QmJob& j) {
      j.submitDir = "/tmp";
      for (const auto& in : inputs) {
        auto* f = new ClusterFile;
        f->localFile = in.first.c_str();
        f->unresolvedRemote = in.second.c_str();
        j.clusterInputFiles.append(f);
      }
    };
    return r;
  }
  std::string x(const char* n) const { return dir / (std::string("x/") + n); }
  std::string answerText() {
    MutexLock g(mu);
    std::string all;
    for (const Answer& a : answers) all += a.text;
    return all;
  }
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static bool exists(const std::string& path) {
    struct stat sb;
    return lstat(path.c_str(), &sb) == 0;
  }
  uid_t uid_ = 0;
};

// Read on east and written on west, each as the owner, before the job is admitted; the job
// keeps the id it was submitted under (and its steps theirs) while w1 becomes its schedd host;
// what west put in place is marked in its job-queue record, and east keeps where the output
// files are to come back.
TEST_F(RemoteJobInputFilesTest, InputFilesArriveAsTheOwnerAndTheJobKeepsItsId) {
  Round r = withFiles({{x("east/in1"), x("west/in1")}, {x("east/in2"), x("west/in2")}});
  auto addFiles = r.job;
  const std::string out = x("east/out"), remoteOut = x("west/out");
  r.job = [addFiles, out, remoteOut](QmJob& j) {
    addFiles(j);
    auto* f = new ClusterFile;
    f->localFile = out.c_str();
    f->unresolvedRemote = remoteOut.c_str();
    j.clusterOutputFiles.append(f);
  };
  r.admitted = true;
  const uid_t uid = uid_;
  r.afterwards = [&, uid](QmDaemon& w) {
    EXPECT_EQ(slurp(x("west/in1")), "one\n");
    EXPECT_EQ(slurp(x("west/in2")), "two\n");
    struct stat sb;
    ASSERT_EQ(stat(x("west/in1").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_uid, uid) << "written as the owner";
    ScheddJob* rec = w.findJob("e1.7");
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(std::string(rec->job->scheddHost().c_str()), "w1");
    EXPECT_EQ(std::string(rec->job->id().c_str()), "e1.7") << "not renamed";
    EXPECT_EQ(std::string(rec->job->stepList().step(0)->id().c_str()), "e1.7.0");
    rec->rel_ref("test");
    bool stored = false;
    w.jobQueue()->scan([&](Job* j) {
      if (j->id() != "e1.7") return;
      stored = true;
      EXPECT_NE(j->clusterFileFlags & QmJob::CF_INPUT_COPIES, 0) << "the staging is in the stored record";
      ASSERT_EQ(j->clusterInputFiles.count(), 2);
      EXPECT_EQ(j->clusterInputFiles.at(0)->placed, 1);
      EXPECT_EQ(j->clusterInputFiles.at(1)->placed, 1);
      EXPECT_EQ(std::string(j->idHost().c_str()), "e1") << "the stored job keeps its name";
    });
    EXPECT_TRUE(stored);
  };
  r.eastAfterwards = [&](QmDaemon& e) {
    OutputReturns::Expected back;
    ASSERT_TRUE(e.outputReturns().find("e1.7", &back));
    EXPECT_EQ(std::string(back.cluster.c_str()), "west");
    EXPECT_EQ(std::string(back.owner.c_str()), "qvtest");
    ASSERT_EQ(back.localNames.size(), 1u);
    EXPECT_EQ(std::string(back.localNames[0].c_str()), out);
  };
  bool westKept = false;
  const std::string log = run(r, &westKept);
  EXPECT_TRUE(westKept) << log << answerText();
  EXPECT_EQ(slurp(x("east/in1")), "one\n") << "the user's own files stay";
  for (const char* line : {"Setting job's scheddHost to w1.", "copies of input files exist for the remote job."})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// Each failure of the input files is told to the submitter with the reason, and west keeps
// nothing: neither the job nor a file it wrote, nor a file it did not write.
TEST_F(RemoteJobInputFilesTest, AFailedInputFileIsAnsweredAndWestKeepsNothing) {
  writeFile(x("west/there"), "not the job's\n");
  struct Row {
    const char* what;
    std::vector<std::pair<std::string, std::string>> inputs;
    std::vector<const char*> told;  // in the submitter's answers
  } rows[] = {
      {"a remote name that is no full path", {{x("east/in1"), "in1"}}, {"The cluster file in1 of job e1.7"}},
      {"a remote name in a directory the owner cannot write", {{x("east/in1"), x("ro/in1")}}, {"2539-890", "2539-866"}},
      {"a local name the owner cannot read", {{x("secret"), x("west/s")}}, {"2539-890", "2539-868", "secret"}},
      {"the second of two files cannot be read",
       {{x("east/in1"), x("west/in1")}, {x("east/missing"), x("west/there")}},
       {"2539-890", "2539-868"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      MutexLock g(mu);
      answers.clear();
    }
    bool westKept = true;
    const std::string log = run(withFiles(row.inputs), &westKept);
    const std::string told = answerText();
    for (const char* t : row.told) EXPECT_NE(told.find(t), std::string::npos) << t << "\n" << told << log;
    EXPECT_FALSE(westKept);
    EXPECT_FALSE(exists(x("west/in1"))) << "a copy west made goes with the job";
    EXPECT_FALSE(exists(x("west/s")));
    EXPECT_EQ(slurp(x("west/there")), "not the job's\n") << "a file west never wrote stays";
    EXPECT_EQ(std::filesystem::directory_iterator(x("ro")) == std::filesystem::directory_iterator(), true)
        << "no temporary file is left";
    EXPECT_EQ(slurp(x("east/in1")), "one\n");
  }
}

}  // namespace

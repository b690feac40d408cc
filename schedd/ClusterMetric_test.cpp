// The choice of a job's cluster and the local road, on east's gateway e1: the cluster metric
// exit run in a thread of its own per job (its refusals, its answer applied to the job's
// cluster information, the road from its answer: 137 from here, 138 to another outbound
// schedd, 2512-256 when there is none), and a job whose target is east itself, taken here by
// RemoteOnLocalOutboundTransaction (re-parsed by qvuserproxy as its owner and admitted) or
// refused with nothing of it kept.
#include "schedd/ClusterMetric.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/hostname.h"
#include "qvapi/files/JobQueue.h"
#include "qvapi/machine/Machine.h"
#include "qvapi/model/ClusterFile.h"
#include "qvapi/model/ClusterInfo.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/ReturnData.h"
#include "qvapi/model/Task.h"
#include "qvapi/process/QvNetProcess.h"
#include "qvapi/security/PeerBinding.h"
#include "qvapi/security/testing/TestCerts.h"
#include "qvapi/transaction/MachineQueues.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"
#include "schedd/QmDaemon.h"
#include "schedd/RemoteJobOutbound.h"
#include "schedd/RemoteOnLocalOutbound.h"
#include "schedd/ScheddGateway.h"
#include "schedd/ScheddJob.h"
#include "schedd/testing/ScheddTestUtil.h"
#include "tests/common/FreePort.h"

namespace {

using schedd_test::ConfigInForce;
using schedd_test::LogCapture;
using schedd_test::ScratchDir;
using schedd_test::writeFile;

const char* const kNull = "qvsubmit:  The cluster_metric installation exit returned NULL cluster name.\n";
const char* const kFailed =
    "qvsubmit: 2539-827 The job e1.7 requested cluster_metric decision, but an error occurred invoking the "
    "cluster_metric installation exit.\n";
const char* const kNotConfigured =
    "qvsubmit: 2539-828 The job e1.7 requested cluster_metric decision, but the cluster is not configured for "
    "CLUSTER_METRIC.\n";

// Keeps the numbers of what it would send to the central manager.
class CountingDaemon : public QmDaemon {
 public:
  int queueNegotiator(OutboundTransAction* tx) override {
    {
      MutexLock g(mu);
      sent.push_back(tx->number());
    }
    tx->get_ref("test");
    tx->rel_ref("test");
    return 0;
  }
  std::vector<int> sentNumbers() {
    MutexLock g(mu);
    return sent;
  }
  Mutex mu;
  std::vector<int> sent GUARDED_BY(mu);
};

// An answer for the submitter as it was sent.
struct Answer {
  int returnType, dataType, command, rc;
  std::string text;
};

// What the stanzas and the schedd's configuration say for one case.
// Rows name only the settings they change (designated initializers); the others keep their
// defaults, which GCC would otherwise report as missing initializers.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
struct Stanzas {
  std::string eastOutbound = "e1";  // "" none
  std::string eastExtra;            // further lines of east's stanza
  std::string metric;               // the metric exit's body ("" no CLUSTER_METRIC)
  std::string mapper;               // the user mapper's body ("" none)
};

class ClusterRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedAdmin_ = TovlanUidName;
    TovlanUidName = "root";  // the exits run as the administrative account
    certs.make("east");
    certs.make("west");
    for (const char* c : {"east", "west"}) {
      std::filesystem::create_directory(dir / c);
      std::filesystem::copy_file(certs.cert(c), dir / (std::string(c) + "/cluster_certificate.pem"));
      std::filesystem::copy_file(certs.key(c), dir / (std::string(c) + "/" + ScheddGateway::kPrivateKeyFile));
      chmod((dir / (std::string(c) + "/" + ScheddGateway::kPrivateKeyFile)).c_str(), 0600);
    }
    std::filesystem::create_directory(dir / "spool");
    chmod(dir.path().c_str(), 0755);
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(
        [this](Job&, int returnType, int dataType, int command, int rc, const string& text) {
          MutexLock g(mu);
          answers.push_back({returnType, dataType, command, rc, text.c_str()});
        });
    settings.set([](MachineQueueSettings& s) {
      s.retryDelayMs = 1;  // six attempts without waiting long between them
      s.retryMaxMs = 1;
    });
    setOfficialHostname("e1");
    // A schedd of an earlier test stopped the queues of its machine record: this one starts
    // from a new record.
    if (Machine* old = Machine::find_machine("e1")) {
      Machine::remove_machine("e1");
      old->rel_ref("test");
    }
    d.TEST_setSpool((dir / "spool").c_str());
  }
  void TearDown() override {
    EXPECT_TRUE(tx_test::waitFor([&] { return d.workThreads().running() == 0; })) << "no metric thread is left";
    RemoteJobOutboundTransaction::TEST_setSubmitterAnswer(nullptr);
    for (const char* n : {"127.0.0.1", "127.0.0.2", "e2"}) {
      Machine* m = Machine::find_machine(n);
      if (m == nullptr) continue;
      MachineQueues::of(m)->stopAll(10000);
      Machine::remove_machine(n);
      m->rel_ref("test");
    }
    config.reset();
    setOfficialHostname(nullptr);
    TovlanUidName = savedAdmin_;
  }

  std::string script(const std::string& name, const std::string& body) {
    const std::string path = dir / name;
    writeFile(path, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
  }
  // east (this schedd, e1), west (inbound 127.0.0.1, where nothing listens) and north
  // (inbound 127.0.0.2).
  void configure(const Stanzas& s) {
    auto stanza = [&](const std::string& name, const std::string& in, const std::string& out, const std::string& cert) {
      std::string t = name + ": type = cluster\n";
      if (name == "east") t += "    local = true\n";
      t += "    inbound_hosts = " + in + "\n";
      if (!out.empty()) t += "    outbound_hosts = " + out + "\n";
      t += "    multicluster_security = SSL\n    secure_schedd_port = " + std::to_string(qv_test::freePort()) + "\n";
      t += "    cluster_certificate = " + cert + "\n";
      return t;
    };
    const std::string admin = dir / "admin";
    writeFile(admin, stanza("east", "e1", s.eastOutbound, dir / "east/cluster_certificate.pem") + s.eastExtra +
                         stanza("west", "127.0.0.1", "", dir / "west/cluster_certificate.pem") +
                         stanza("north", "127.0.0.2", "", dir / "west/cluster_certificate.pem"));
    std::string text = "ADMIN_FILE = " + admin + "\nMULTICLUSTER = true\nBIN = " QV_BIN_DIR "\n";
    if (!s.metric.empty()) text += "CLUSTER_METRIC = " + script("metric", s.metric) + "\n";
    if (!s.mapper.empty()) text += "CLUSTER_USER_MAPPER = " + script("mapper", s.mapper) + "\n";
    config.reset();
    config = std::make_unique<ConfigInForce>(text);
    ASSERT_TRUE(config->loaded());
    if (d.localMachine() == nullptr) {
      // The machine record takes the program directory (where qvuserproxy is) from the
      // configuration in force.
      d.init_machine();
      ASSERT_EQ(d.createJobQueue(), nullptr);
    }
    NumericAddressResolver resolver;
    ASSERT_EQ(d.gateway().configure(QvConfig::this_cluster, "e1", resolver), 0);
  }
  // Job e1.<number_> (e1.7 unless a case changes it) of user qvtest (as this machine knows it),
  // submitted here for requested, its
  // executable and job command file in the spool; the record is referenced for the test.
  ScheddJob* job(const std::vector<std::string>& requested, bool metric) {
    QmJob* j = schedd_test::makeJob(number_, {{0}}, "e1");
    j->submitDir = "/tmp";
    j->executables.push_back("/bin/true");
    auto* node = new Node;
    auto* task = new Task;
    task->kind = Task::MASTER;
    task->taskVars().executable = "/bin/true";
    node->tasks.append(task);
    j->stepList().step(0)->nodes.append(node);
    auto* owner = new Credential;
    EXPECT_NE(owner->getCredentials("qvtest"), 1) << "the test user qvtest";
    j->setCredential(owner);
    j->setSubmittingCredential(owner);
    auto* info = new ClusterInfo;
    for (const std::string& r : requested) info->requestedClusters.push_back(r.c_str());
    info->metricRequest = metric ? 1 : 0;
    if (!metric) info->schedulingCluster = requested[0].c_str();
    info->submittingCluster = info->sendingCluster = "east";
    info->submittingUser = "qvtest";
    j->setClusterInfo(info);
    EXPECT_EQ(d.insertJob(j, 0), 0);
    EXPECT_GE(d.jobQueue()->store(j, 1), 0);
    ScheddJob* record = d.findJob(j->id());
    j->rel_ref("schedd_test::makeJob");
    writeFile(d.spoolFile("%s/job%06d.ickpt.%d", number_, 0).c_str(), "#!/bin/sh\necho hi\n");
    writeFile(d.spoolFile("%s/job%06d.jcf", number_).c_str(),
              "# @ job_name = rp\n# @ executable = /bin/true\n# @ queue\n");
    return record;
  }
  bool inTrees() {
    ScheddJob* r = d.findJob(id().c_str());
    if (r != nullptr) r->rel_ref("test");
    return r != nullptr;
  }
  bool jobGone() {
    return tx_test::waitFor([&] { return !inTrees() && d.workThreads().running() == 0; });
  }
  bool stored() {
    bool found = false;
    d.jobQueue()->scan([&](Job* j) { found = found || j->id() == id().c_str(); });
    return found;
  }
  std::vector<Answer> snapshot() {
    MutexLock g(mu);
    return answers;
  }
  void forgetAnswers() {
    MutexLock g(mu);
    answers.clear();
  }
  std::string id() const { return "e1." + std::to_string(number_); }
  static std::string texts(const std::vector<Answer>& a) {
    std::string all;
    for (const Answer& one : a) all += one.text;
    return all;
  }

  ScratchDir dir;
  qv_test::CertDir certs;
  Mutex mu;
  std::vector<Answer> answers GUARDED_BY(mu);
  tx_test::QueueSettingsScope settings{nullptr};
  std::unique_ptr<ConfigInForce> config;
  CountingDaemon d;
  string savedAdmin_;
  // The job number of the case: cases whose job stays a while use one each, so no end of an
  // earlier case's job can meet a later one filed under the same id.
  int number_ = 7;
};

// Every way a decision fails ends the job here: the submitter gets the text as an error, the
// job leaves the trees, the queue and the spool, and nothing was sent anywhere.
TEST_F(ClusterRoadTest, AFailedDecisionAnswersTheSubmitterAndRemovesTheJob) {
  struct Row {
    const char* what;
    Stanzas stanzas;
    bool threadStarted;  // whether the exit was run at all
    std::string text;    // the outcome for the submitter
  } rows[] = {
      {"no CLUSTER_METRIC", {}, false, kNotConfigured},
      {"an exit that prints nothing", {.metric = "exit 0\n"}, true, kNull},
      {"an empty first line", {.metric = "printf '\\nwest\\n'\n"}, true, kNull},
      {"a cluster with status 2", {.metric = "echo west\nexit 2\n"}, true, kFailed},
      {"no outbound schedd for the answer",
       {.eastOutbound = "", .metric = "echo west\n"},
       true,
       "qvsubmit: 2512-256 An outbound schedd for cluster \"west\" is not configured.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.stanzas);
    forgetAnswers();
    LogCapture log(D_ALWAYS | D_CONVOY);
    ScheddJob* record = job({"west", "north"}, true);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(routeRemoteJob(d, record), r.threadStarted ? 1 : 0);
    ASSERT_TRUE(jobGone()) << log.text();
    std::vector<Answer> a = snapshot();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back().text, r.text) << texts(a);
    EXPECT_EQ(a.back().dataType, RETURN_OUTCOME);
    EXPECT_EQ(a.back().rc, -1);
    EXPECT_EQ(log.count("Invoking cluster metric"), r.threadStarted ? 1 : 0);
    EXPECT_EQ(log.count("Received request to send job"), 0) << "what the exit printed is not used";
    EXPECT_FALSE(stored());
    struct stat sb;
    EXPECT_NE(stat(d.spoolFile("%s/job%06d.jcf", 7).c_str(), &sb), 0) << "the spool copy is cleared";
    record->rel_ref("test");
  }
}

// The exit hears of each candidate once, "any" standing for every cluster east can send to.
TEST_F(ClusterRoadTest, TheExitGetsTheJobIdTheCountAndEachCandidateOnce) {
  const std::string args = dir / "args";
  configure({.metric = "printf '%s|' \"$@\" > '" + args + "'\n"});
  ScheddJob* record = job({"west", "any", "west"}, true);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(routeRemoteJob(d, record), 1);
  ASSERT_TRUE(jobGone());
  EXPECT_EQ(schedd_test::fileText(args), "e1.7|3|west|east|north|");
  record->rel_ref("test");
}

// The answer's first line names the cluster: the job's cluster information takes it as its
// only request, and the job goes from here (137) when e1 is an outbound schedd, else to the
// first outbound schedd of east (138). Nothing listens at either, so each gives up after six
// attempts.
TEST_F(ClusterRoadTest, TheAnswerNamesTheClusterAndTheJobTakesItsRoad) {
  struct Row {
    const char* what;
    Stanzas stanzas;
    const char* target;
    const char* giveUp;  // the give-up line of the transaction that went out
  } rows[] = {
      {"e1 is east's outbound schedd",
       {.metric = "printf 'north\\nwest\\n'\n"},
       "north",
       "Failed to send remote job e1.7 to Schedd on 127.0.0.2, 6 times."},
      {"e2 is",
       {.eastOutbound = "e2", .metric = "echo west\n"},
       "west",
       "Failed to send remote job e1.7 to Schedd on e2, 6 times."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.stanzas);
    forgetAnswers();
    LogCapture log(D_ALWAYS | D_CONVOY);
    ScheddJob* record = job({"west", "north"}, true);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(routeRemoteJob(d, record), 1);
    ASSERT_TRUE(jobGone()) << log.text();
    EXPECT_EQ(log.count(r.giveUp), 1) << log.text();
    const ClusterInfo* info = record->job->clusterInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->metricRequest, 0);
    ASSERT_EQ(info->requestedClusters.size(), 1u);
    EXPECT_STREQ(info->requestedClusters[0].c_str(), r.target);
    EXPECT_STREQ(info->schedulingCluster.c_str(), r.target);
    EXPECT_STREQ(info->submittingCluster.c_str(), "east");
    EXPECT_STREQ(info->sendingCluster.c_str(), "east");
    std::vector<Answer> a = snapshot();
    ASSERT_FALSE(a.empty());
    EXPECT_EQ(a.back().text, "qvsubmit: 2539-837 The job e1.7 failed to connect to the remote Schedd.\n") << texts(a);
    EXPECT_EQ(a.back().rc, -2);
    record->rel_ref("test");
    for (const char* n : {"127.0.0.2", "e2"}) {
      Machine* m = Machine::find_machine(n);
      if (m == nullptr) continue;
      MachineQueues::of(m)->stopAll(10000);
      Machine::remove_machine(n);
      m->rel_ref("test");
    }
  }
}

// A job for east itself, named or chosen by the metric, is taken by this schedd: re-parsed by
// qvuserproxy as its owner, its schedd history and sending schedd e1, admitted into the job
// queue and reported to the central manager; the submitter hears the road in order, each
// text straight from here.
TEST_F(ClusterRoadTest, AJobForTheLocalClusterIsTakenHere) {
  struct Row {
    const char* what;
    Stanzas stanzas;
    std::vector<std::string> requested;
    bool metric;
  } rows[] = {
      {"named", {}, {"east"}, false},
      {"chosen by the metric", {.metric = "echo east\n"}, {"west", "east"}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.stanzas);
    forgetAnswers();
    LogCapture log(D_ALWAYS | D_CONVOY);
    number_ += 1;
    ScheddJob* record = job(r.requested, r.metric);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(routeRemoteJob(d, record), 1);
    ASSERT_TRUE(tx_test::waitFor([&] {
      std::vector<int> sent = d.sentNumbers();
      return !sent.empty();
    })) << log.text();
    EXPECT_EQ(d.sentNumbers(), std::vector<int>{7}) << "JobArrived to the central manager";
    EXPECT_TRUE(inTrees());
    EXPECT_TRUE(stored());
    const ClusterInfo* info = record->job->clusterInfo();
    ASSERT_NE(info, nullptr);
    ASSERT_EQ(info->scheddHistory.size(), 1u);
    EXPECT_STREQ(info->scheddHistory[0].c_str(), "e1");
    EXPECT_STREQ(info->sendingSchedd.c_str(), "e1");
    EXPECT_EQ(std::string(record->job->id().c_str()), id());
    for (const std::string& line :
         std::vector<std::string>{"Executing qvuserproxy to reparse user's JCF.", "Setting job's scheddHost to e1.",
                                  "processRemoteJob: Checking job " + id() + " for submission."})
      EXPECT_EQ(log.count(line), 1) << line << "\n" << log.text();
    // The re-parse child is ended once it parsed; whether its own "Received SIGTERM" line
    // still reaches the driver is a race of the proxy driver's, not of this road.
    std::vector<Answer> a;
    for (const Answer& one : snapshot())
      if (one.text != "Received SIGTERM, exiting...\n") a.push_back(one);
    ASSERT_EQ(a.size(), 3u) << texts(a);
    EXPECT_EQ(a[0].text, "Job " + id() + " assigned to local outbound Schedd e1.\n");
    EXPECT_EQ(a[1].text, "Job " + id() + " assigned to remote inbound Schedd e1.\n");
    EXPECT_EQ(a[1].dataType, RETURN_INFORMATION);
    EXPECT_EQ(a[2].text, "Job " + id() + " has been submitted to cluster \"east\"\n");
    EXPECT_EQ(a[2].dataType, RETURN_OUTCOME);
    EXPECT_EQ(a[2].rc, 0);
    EXPECT_EQ(a[2].command, 34);
    for (const Answer& one : a) EXPECT_EQ(one.returnType, RETURN_DIRECT) << one.text << "no other cluster relays it";
    d.clearSpoolDirectory(record->job);
    d.terminateJob(record->job, 0);
    record->rel_ref("test");
    MutexLock g(d.mu);
    d.sent.clear();
  }
}

// The local road's refusals: the submitter gets the reason as an error and nothing of the job
// is kept here.
TEST_F(ClusterRoadTest, ALocalRoadRefusalKeepsNothing) {
  struct Row {
    const char* what;
    Stanzas stanzas;
    const char* text;  // part of the outcome
  } rows[] = {
      {"the owner is excluded from east",
       {.eastExtra = "    exclude_users = qvtest\n"},
       "The user qvtest is excluded from cluster east."},
      {"the user mapper prints nothing",
       {.mapper = "exit 0\n"},
       "2539-831 The Schedd did not receive the mapped user name from the user mapper program"},
      {"the user mapper names nobody known here",
       {.mapper = "echo qvnosuchuser\n"},
       "2539-829 The mapped user name qvnosuchuser for job e1."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure(r.stanzas);
    forgetAnswers();
    LogCapture log(D_ALWAYS | D_CONVOY);
    number_ += 1;
    ScheddJob* record = job({"east"}, false);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(routeRemoteJob(d, record), 1);
    ASSERT_TRUE(jobGone()) << log.text();
    std::vector<Answer> a = snapshot();
    ASSERT_FALSE(a.empty());
    EXPECT_NE(a.back().text.find(r.text), std::string::npos) << texts(a);
    EXPECT_EQ(a.back().dataType, RETURN_OUTCOME);
    EXPECT_EQ(a.back().rc, -1);
    EXPECT_FALSE(stored());
    EXPECT_TRUE(d.sentNumbers().empty());
    EXPECT_EQ(log.count("Executing qvuserproxy"), 0) << "refused before the owner's files are touched";
    record->rel_ref("test");
  }
}

// On the local road the cluster input files go from their local to their remote names here,
// as the owner, before the job is admitted; the user's own file stays. A name the owner
// cannot read refuses the job and leaves no copy behind.
TEST_F(ClusterRoadTest, TheLocalRoadCopiesTheInputFilesAsTheOwner) {
  struct passwd* pw = getpwnam("qvtest");
  ASSERT_NE(pw, nullptr) << "the test user qvtest";
  for (const char* sub : {"x", "x/east", "x/west"}) {
    mkdir((dir / sub).c_str(), 0755);
    if (std::string(sub) != "x") chown((dir / sub).c_str(), pw->pw_uid, pw->pw_gid);
  }
  writeFile(dir / "x/east/in1", "one\n");
  writeFile(dir / "x/secret", "root only\n");
  chmod((dir / "x/secret").c_str(), 0600);
  struct Row {
    const char* what;
    std::string local;
    bool admitted;
  } rows[] = {
      {"a file the owner can read", dir / "x/east/in1", true},
      {"a file the owner cannot read", dir / "x/secret", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    configure({});
    forgetAnswers();
    LogCapture log(D_ALWAYS | D_CONVOY);
    number_ += 1;
    ScheddJob* record = job({"east"}, false);
    ASSERT_NE(record, nullptr);
    auto* f = new ClusterFile;
    f->localFile = r.local.c_str();
    f->unresolvedRemote = (dir / "x/west/in1").c_str();
    record->job->clusterInputFiles.append(f);
    EXPECT_EQ(routeRemoteJob(d, record), 1);
    if (r.admitted) {
      ASSERT_TRUE(tx_test::waitFor([&] { return !d.sentNumbers().empty(); })) << log.text();
      EXPECT_EQ(schedd_test::fileText(dir / "x/west/in1"), "one\n");
      struct stat sb;
      ASSERT_EQ(stat((dir / "x/west/in1").c_str(), &sb), 0);
      EXPECT_EQ(sb.st_uid, pw->pw_uid) << "written as the owner";
      EXPECT_EQ(schedd_test::fileText(dir / "x/east/in1"), "one\n");
      EXPECT_TRUE(stored());
      d.clearSpoolDirectory(record->job);
      d.terminateJob(record->job, 0);
      unlink((dir / "x/west/in1").c_str());
      MutexLock g(d.mu);
      d.sent.clear();
    } else {
      // The road runs on the local queue's thread: its refusal is the outcome to wait for (the
      // job is not in the trees before the road has run either).
      std::vector<Answer> a;
      ASSERT_TRUE(tx_test::waitFor([&] {
        a = snapshot();
        return !a.empty() && a.back().rc != 0;
      })) << texts(a)
          << log.text();
      ASSERT_TRUE(tx_test::waitFor([&] { return jobGone(); })) << log.text();
      EXPECT_EQ(
          a.back().text.find("2539-890 The qvuserproxy child process of the Schedd on e1 could not copy all files."),
          0u)
          << texts(a);
      EXPECT_NE(a.back().text.find("unable to open input file " + dir / "x/secret"), std::string::npos) << texts(a);
      EXPECT_EQ(a.back().rc, -1);
      struct stat sb;
      EXPECT_NE(stat((dir / "x/west/in1").c_str(), &sb), 0) << "no copy is left";
      EXPECT_FALSE(stored());
      EXPECT_TRUE(d.sentNumbers().empty());
    }
    record->rel_ref("test");
  }
}

// The local road never fails on a stream; should its queue give up on it all the same, the
// give-up names this machine and the job copy goes as a given-up job's does.
TEST_F(ClusterRoadTest, TheLocalRoadsGiveUpNamesThisMachine) {
  configure({});
  LogCapture log;
  ScheddJob* record = job({"east"}, false);
  ASSERT_NE(record, nullptr);
  Machine* self = Machine::get_machine("e1");
  auto* tx = new RemoteOnLocalOutboundTransaction(d, record, "qvsubmit", self);
  tx->get_ref("test");
  for (int i = 0; i < 5; i++) EXPECT_EQ(tx->reInit(0), 1) << "attempt " << i + 2 << " on the same destination";
  EXPECT_EQ(tx->reInit(0), 0);
  EXPECT_EQ(log.count("Failed to send remote job e1.7 to Schedd on e1, 6 times."), 1) << log.text();
  std::vector<Answer> a = snapshot();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text, "qvsubmit: 2539-837 The job e1.7 failed to connect to the remote Schedd.\n");
  EXPECT_EQ(a[0].rc, -2);
  EXPECT_FALSE(inTrees());
  EXPECT_FALSE(stored());
  tx->rel_ref("test");
  self->rel_ref("test");
  record->rel_ref("test");
}

}  // namespace

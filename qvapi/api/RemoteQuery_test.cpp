// Queries for another cluster: they travel as a remote command (135) to the schedd of this
// cluster that sends to the named one, and the answer that comes back on the query's port
// becomes the query's objects.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvapi/api/ApiSettings.h"
#include "qvapi/model/MClusterRecord.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/QueryCluster.h"
#include "qvapi/api/QueryMCluster.h"
#include "qvapi/api/ScriptedAnswers.h"
#include "qvapi/base/TransactionNames.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/model/Credential.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/security/Munge.h"

namespace {

// This cluster is east, whose outbound schedd is this machine; west takes requests on w1.
const char* kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = 127.0.0.1\n"
    "    outbound_hosts = 127.0.0.1\n"
    "west: type = cluster\n"
    "    inbound_hosts = w1.example\n"
    "    outbound_hosts = w1.example\n";

using Answers = std::vector<ScriptedRemoteSchedd::Answer>;

Job* westJob(int number) {
  Job* job = new Job();
  job->setScheddHost("e1.example");
  job->setNumber(number);
  auto* c = new Credential();
  c->userName = "alice";
  job->setCredential(c);
  return job;
}

// The answer a west schedd sends for the query number of request.
Answers westAnswer(CmdParms& request) {
  const int query = request.remoteCmdParms()->queryNumber;
  auto records = [](ReturnData* rd, std::vector<Context*> list) {
    auto* r = const_cast<RefList<Context>*>(rd->recordList());
    for (Context* c : list) {
      c->get_ref("test");
      r->append(c);
      c->rel_ref("test");
    }
    return Answers{{kSenderSchedd, rd}};
  };
  switch (query) {
    case tx::QueryJobs: return records(scriptedTypedAnswer<QJobReturnData>(0, "", 31), {westJob(1), westJob(2)});
    case tx::QueryMachines:
      return records(scriptedTypedAnswer<QmachineReturnData>(0), {new QvMachine(string("w1.example"))});
    case tx::QueryClusters: {
      // A cluster record is made with its configuration's reference; the answer takes its own.
      auto* cluster = new QvCluster();
      Answers a = records(scriptedTypedAnswer<QclusterReturnData>(0), {cluster});
      cluster->rel_ref("QvCluster: held by its configuration");
      return a;
    }
    case tx::QueryMClusterCmd: {
      auto* m = new QvMClusterRecord();
      m->name = "west";
      m->local = 1;
      return records(scriptedTypedAnswer<QMclusterReturnData>(0), {m});
    }
    case tx::QueryClasses: {
      auto* rd = scriptedTypedAnswer<QclassReturnData>(0);
      rd->classNames = {"small", "large"};
      rd->maxSlots = {4, 8};
      rd->freeSlots = {1, 8};
      rd->constraints = {0, 2};
      return {{kSenderSchedd, rd}};
    }
  }
  return {};
}

class RemoteQueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_register_allocators();
    std::string a = files_.write("admin", kClusters);
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + a + "\nMULTICLUSTER = true\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    set->rel_ref("test");
  }
  void TearDown() override {
    unsetenv("QV_CLUSTER_LIST");
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
  }
  // This machine's schedd on scheddPort, its central manager on cmPort.
  void target(int scheddPort, int cmPort, int waitMs = 60000) {
    settings_.authenticator = &munge_;
    settings_.localHost = "127.0.0.1";
    settings_.scheddPort = scheddPort;
    settings_.cmHost = "127.0.0.1";
    settings_.cmPort = cmPort;
    settings_.connectTimeoutMs = 5000;
    settings_.remoteCommandWaitMs = waitMs;
    ApiSettings::TEST_override(&settings_);
  }
  MungeAuthenticator munge_;
  ConfigTestFiles files_;
  ApiSettings settings_;
};

// Each query kind that travels: the request names its number and, for a schedd, the host to ask
// in west; the answer's records are the objects; this cluster's central manager hears nothing;
// the query's parameters are as they were afterwards.
TEST_F(RemoteQueryTest, EachQueryForAnotherClusterGoesThroughThisClustersScheddAndItsAnswerIsTheObjects) {
  std::atomic<int> cmAsked{0};
  ScriptedDaemon cm([&cmAsked](int, NetRecordStream&) {
    cmAsked++;
    return false;
  });
  ScriptedRemoteSchedd schedd(munge_, ScriptedRemoteSchedd::Script(westAnswer));
  target(schedd.port(), cm.port());
  setenv("QV_CLUSTER_LIST", "west", 1);

  QvQueryJobs jobs;
  QvQueryMachines machines;
  QvQueryCluster clusters;
  QvQueryClasses classes;
  QvQueryMCluster mcluster;
  struct Case {
    QvQuery* q;
    int daemon;
    const char* host;
    int number;
    const char* target;  // the host the request names in west
    int count;
  } cases[] = {
      {&jobs, QUERY_CM, "127.0.0.1", 31, "", 2},
      {&machines, QUERY_CM, nullptr, 32, "", 1},
      {&clusters, QUERY_CM, nullptr, 18, "", 1},
      {&classes, QUERY_CM, nullptr, 119, "", 2},
      {&mcluster, QUERY_SCHEDD, "w1.example", 141, "w1.example", 1},
  };
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    ASSERT_EQ(0, c.q->setRequest(QUERY_ALL, nullptr, 0, 0));
    const int before = c.q->parms().commandNumber;
    int count = 0, err = 0;
    Element* first = c.q->getObjs(c.daemon, c.host, &count, &err);
    EXPECT_EQ(0, err) << c.q->remoteText().c_str();
    EXPECT_EQ(c.count, count);
    EXPECT_NE(nullptr, first);
    EXPECT_EQ(0, c.q->remoteResult());
    EXPECT_EQ(before, c.q->parms().commandNumber);
    EXPECT_EQ(nullptr, c.q->parms().remoteCmdParms());
    ASSERT_EQ(++asked, schedd.records().size());
    CmdParms* got = schedd.records().back();
    EXPECT_EQ(135, got->commandNumber);
    ASSERT_NE(nullptr, got->remoteCmdParms());
    EXPECT_EQ(c.number, got->remoteCmdParms()->queryNumber);
    EXPECT_STREQ(c.target, got->remoteCmdParms()->targetHost.c_str());
    EXPECT_STREQ("west", got->remoteCmdParms()->remoteCluster.c_str());
    EXPECT_STREQ("east", got->remoteCmdParms()->origClusterName.c_str());
  }
  auto* job = dynamic_cast<Job*>(jobs.getObjs(QUERY_CM, nullptr, nullptr, nullptr));
  ASSERT_NE(nullptr, job);
  EXPECT_STREQ("e1.example.1", job->id().c_str());
  auto* cls = dynamic_cast<ClassInfo*>(classes.getObjs(QUERY_CM, nullptr, nullptr, nullptr));
  ASSERT_NE(nullptr, cls);
  EXPECT_STREQ("small", cls->name.c_str());
  EXPECT_EQ(4, cls->maxSlots);
  EXPECT_EQ(1, cls->freeSlots);
  auto* large = dynamic_cast<ClassInfo*>(classes.nextObj());
  ASSERT_NE(nullptr, large);
  EXPECT_EQ(2, large->constraints);
  EXPECT_NE(nullptr, dynamic_cast<ClusterQueryInfo*>(clusters.getObjs(QUERY_CM, nullptr, nullptr, nullptr)));
  auto* west = dynamic_cast<QvMClusterRecord*>(mcluster.getObjs(QUERY_SCHEDD, "w1.example", nullptr, nullptr));
  ASSERT_NE(nullptr, west);
  EXPECT_STREQ("west", west->name.c_str());
  EXPECT_EQ(0, cmAsked.load());

  // This cluster's own name is an ordinary query of its central manager.
  setenv("QV_CLUSTER_LIST", "east", 1);
  int err = 0;
  EXPECT_EQ(nullptr, jobs.getObjs(QUERY_CM, nullptr, nullptr, &err));
  EXPECT_EQ(QUERY_BAD_ANSWER, err);  // the scripted central manager closes without an answer
  EXPECT_EQ(1, cmAsked.load());
  EXPECT_EQ(asked + 4, schedd.records().size());  // only the four lookups above
}

// What goes wrong on the way says so: the other side's failure with its text, a cluster that
// cannot be routed, a query that does not travel, an answer with nothing in it, no answer.
TEST_F(RemoteQueryTest, FailuresKeepWhatTheOtherSideOrTheRoadSaid) {
  const char* k852 =
      "RemoteCmd: 2539-852 The local Schedd failed to connect to the remote inbound schedd in cluster west.\n";
  struct Case {
    const char* name;
    const char* cluster;
    int transaction;
    Answers answers;
    int waitMs;
    int err;
    int result;
    const char* text;  // part of remoteText()
    size_t sent;       // requests the schedd took
  };
  std::vector<Case> cases;
  cases.push_back({"unreachable",
                   "west",
                   31,
                   {{kSenderSchedd, scriptedTypedAnswer<QJobReturnData>(-2, k852)}},
                   60000,
                   QUERY_REMOTE_FAILED,
                   -2,
                   k852,
                   1});
  cases.push_back(
      {"empty", "west", 31, {{kSenderSchedd, scriptedTypedAnswer<QJobReturnData>(0)}}, 60000, QUERY_NOTHING, 0, "", 1});
  cases.push_back({"unknown cluster",
                   "nowhere",
                   31,
                   {},
                   60000,
                   QUERY_REMOTE_FAILED,
                   0,
                   "2512-256 An outbound schedd for cluster \"nowhere\" is not configured.",
                   0});
  cases.push_back({"not a travelling query",
                   "west",
                   tx::QueryJobSchedd,
                   {},
                   60000,
                   QUERY_BAD_REQUEST,
                   0,
                   "is not answered by another cluster",
                   0});
  cases.push_back(
      {"no answer in time", "west", 31, {}, 300, QUERY_REMOTE_FAILED, 0, "no answer came from cluster west", 1});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRemoteSchedd schedd(munge_, 0, std::move(c.answers));
    target(schedd.port(), 1, c.waitMs);
    setenv("QV_CLUSTER_LIST", c.cluster, 1);
    QvQueryJobs q;
    q.setTransaction(c.transaction);
    ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
    int count = -1, err = 0;
    EXPECT_EQ(nullptr, q.getObjs(QUERY_CM, nullptr, &count, &err));
    EXPECT_EQ(c.err, err);
    EXPECT_EQ(0, count);
    EXPECT_EQ(c.result, q.remoteResult());
    EXPECT_NE(-1, q.remoteText().find(c.text)) << q.remoteText().c_str();
    EXPECT_EQ(c.sent, schedd.records().size());
  }
}

}  // namespace

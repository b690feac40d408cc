// The job query's Gridframe status in a real process object with the Gridframe layer, against
// the bridge stand-in: a Gridframe step on a partition is answered with the partition's state,
// the number of the bridge job that runs it and that job's state, read from the bridge at the
// query (a bridge job added since the last read of the job list included); other steps are
// answered with what they hold.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "cm/core/CmQueryJobs.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/gridframe/GridframeLayer.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/StepList.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/transaction/OutboundTransAction.h"

namespace {

// Makes the stand-in read its description again at its next call.
void resetBridge() {
  void* h = dlopen(QV_FAKE_GFBRIDGE, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return;
  auto fn = reinterpret_cast<void (*)()>(dlsym(h, "fake_gf_reset"));
  if (fn != nullptr) fn();
}

// What the answer carried of one step.
struct Status {
  int jobState = -100;
  int partitionState = -100;
  int bridgeJob = -100;
  std::string partition;
};

// Values a step starts with that no read from the bridge gives, so an untouched field shows.
constexpr int kUnread = 99;

class GfJobQueryStatus : public cm_test::CmClusterTest {
 protected:
  static constexpr unsigned kQueryWord = routeWord(kOriginCommand, kOriginNegotiator, tx::QueryJobs);

  std::string extraConfig() const override {
    return "GRIDFRAME_ENABLE = true\nGRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n";
  }
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE D_LOCKING"; }
  CmLayers layers() const override {
    CmLayers l;
    addGridframeLayer(l);
    return l;
  }
  // The machine of the description: GFP1 (booted, state 2) on R000 and R100, and P1 on R111
  // in state 0; more lines follow.
  static std::string description(const std::string& more = "") {
    return "torus 2 2 2\npartition GFP1 bps R000,R100 state 2\npartition P1 bps R111\n" + more;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qv_gf_jobquery.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gfDir_ = tmpl;
    describe(description("job 3 hostA.2.0 P1 5\n"));
    setenv("QV_FAKE_GF_DB", (gfDir_ + "/machine.gf").c_str(), 1);
    resetBridge();
    cm_test::CmClusterTest::SetUp();
    ASSERT_NE(GridframeLayer::of(*c_), nullptr);
    ASSERT_TRUE(GridframeLayer::of(*c_)->hasManager()) << log();
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    if (QvConfig::this_cluster != nullptr) QvConfig::this_cluster->set_gridframe_active(false);
    unsetenv("QV_FAKE_GF_DB");
    resetBridge();
    std::error_code ec;
    std::filesystem::remove_all(gfDir_, ec);
  }
  // Writes the description; the stand-in reads it again because its size changes.
  void describe(const std::string& text) { std::ofstream(gfDir_ + "/machine.gf", std::ios::trunc) << text; }

  // A step of its own job in state, of type `type`, naming `partition` ("" none), with every
  // Gridframe status field at kUnread.
  cmStep* gfStep(int number, int type, const char* partition, int state = STATE_RUNNING) {
    return step(number, state, {}, [&](cmJob*, cmStep* s) {
      s->type = type;
      s->gfPartitionId = partition;
      s->gfJobState = kUnread;
      s->gfPartitionState = kUnread;
      s->gfBridgeJob = kUnread;
    });
  }

  // The job query naming the steps; what it answered of each, by step id.
  std::map<std::string, Status> ask(const std::vector<cmStep*>& steps) {
    std::map<std::string, Status> out;
    inbound<QueryJobs>(
        geteuid(), machine("hostA"),
        [&](NetRecordStream& s) {
          auto* p = new QueryParms;
          p->get_ref("test");
          p->setUserName("root");
          for (cmStep* st : steps) p->lists[QueryParms::STEPS].push_back(st->id());
          RouteWordScope scope(s, kQueryWord);
          Element* e = p;
          EXPECT_TRUE(s.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& s) {
          for (;;) {
            const ElementPtr e = Element::route_decode(s);
            if (e == nullptr) {
              ADD_FAILURE() << "the answer ended before its ending integer\n" << log();
              return;
            }
            if (e->type() == QV_INTEGER) return;
            auto* j = dynamic_cast<Job*>(e.get());
            if (j == nullptr) {
              ADD_FAILURE() << "not a job: " << e->type_name();
              continue;
            }
            for (int i = 0; i < j->stepList().size(); i++) {
              Step* st = j->stepList().step(i);
              out[st->id().c_str()] = {st->gfJobState, st->gfPartitionState, st->gfBridgeJob,
                                       st->gfPartitionId.c_str()};
            }
          }
        },
        kQueryWord);
    return out;
  }

  std::string gfDir_;
};

TEST_F(GfJobQueryStatus, AStepIsAnsweredWithWhatTheBridgeSaysOfItsPartitionAndJob) {
  struct Row {
    const char* what;
    int number;
    int type;
    const char* partition;
    Status answered;
  } rows[] = {
      {"a Gridframe step on a booted partition, no bridge job yet",
       1,
       Step::GRIDFRAME,
       "GFP1",
       {GF_JOB_NAV, GF_PARTITION_READY, kUnread, "GFP1"}},
      {"a Gridframe step whose bridge job is known: its number and state",
       2,
       Step::GRIDFRAME,
       "P1",
       {GF_JOB_ERROR, GF_PARTITION_FREE, 3, "P1"}},
      {"a Gridframe step without a partition is left as it is",
       4,
       Step::GRIDFRAME,
       "",
       {kUnread, kUnread, kUnread, ""}},
      {"a partition the bridge does not know: nothing is read",
       5,
       Step::GRIDFRAME,
       "GONE",
       {kUnread, kUnread, kUnread, "GONE"}},
      {"a serial step is never asked about", 6, Step::SERIAL, "GFP1", {kUnread, kUnread, kUnread, "GFP1"}},
  };
  std::vector<cmStep*> steps;
  for (const Row& r : rows) steps.push_back(gfStep(r.number, r.type, r.partition));
  std::map<std::string, Status> got = ask(steps);
  for (size_t i = 0; i < steps.size(); i++) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.what);
    auto it = got.find(steps[i]->id().c_str());
    ASSERT_NE(it, got.end()) << log();
    EXPECT_EQ(it->second.jobState, r.answered.jobState);
    EXPECT_EQ(it->second.partitionState, r.answered.partitionState);
    EXPECT_EQ(it->second.bridgeJob, r.answered.bridgeJob);
    EXPECT_EQ(it->second.partition, r.answered.partition);
  }
  EXPECT_EQ(count("GF: getGfJobStatus(): Job hostA.1.0 not found in database."), 1) << log();
}

// The control system starts a job on the step's partition after the negotiator last read the
// job list: the query reads the list again and answers with the new job.
TEST_F(GfJobQueryStatus, ABridgeJobAddedSinceTheLastReadIsFound) {
  cmStep* s = gfStep(1, Step::GRIDFRAME, "GFP1");
  Status before = ask({s})[s->id().c_str()];
  EXPECT_EQ(before.jobState, GF_JOB_NAV);
  EXPECT_EQ(before.bridgeJob, kUnread);

  describe(description("job 3 hostA.2.0 P1 5\njob 7 hostA.1.0 GFP1 2\n"));
  Status after = ask({s})[s->id().c_str()];
  EXPECT_EQ(after.jobState, GF_JOB_RUNNING) << log();
  EXPECT_EQ(after.bridgeJob, 7);
  EXPECT_EQ(after.partitionState, GF_PARTITION_READY);
  // The step keeps what the query read.
  EXPECT_EQ(s->gfJobState, GF_JOB_RUNNING);
  EXPECT_EQ(s->gfBridgeJob, 7);
  // The status is read under the manager's lock for writing.
  EXPECT_GE(count("void QueryJobs::setGridframeStatus(cmStep*) : Got gf_manager.lock write lock"), 2) << log();
}

}  // namespace

// The Gridframe layer in a real process object, against the bridge stand-in: the objects the
// first configuration makes (and keeps), the collector's interval and gate, the step counts
// the queues keep, the interfering-partition test and what a step lets go of when it leaves its
// machines or comes back vacated.
#include "cm/gridframe/GridframeLayer.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "cm/core/CmIntervalTimers.h"
#include "cm/core/CmQueryGridframe.h"
#include "cm/core/testing/CmTestCluster.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfManager.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfPartitionManager.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/GfEnums.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/GfPartition.h"
#include "qvapi/model/parms/QueryParms.h"
#include "qvapi/model/StepState.h"

namespace {

const char* const kCleanupDone = "GF: Partition cleanup completed, 0 partitions removed.";

// Makes the stand-in read its description again at its next call.
void resetBridge() {
  void* h = dlopen(QV_FAKE_GFBRIDGE, RTLD_NOW | RTLD_NOLOAD);
  if (h == nullptr) return;  // not loaded yet: it reads the description when it is
  auto fn = reinterpret_cast<void (*)()>(dlsym(h, "fake_gf_reset"));
  if (fn != nullptr) fn();
}

class GfLayerTest : public cm_test::CmClusterTest {
 protected:
  // The Gridframe configuration lines (the bridge stand-in by default).
  virtual std::string gridframeConfig() const {
    return "GRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE
           "\nGRIDFRAME_MACHINE_NAME = ROW7\n"
           "GRIDFRAME_CLEANUP_INTERVAL = 7\n";
  }
  std::string extraConfig() const override { return "GRIDFRAME_ENABLE = true\n" + gridframeConfig(); }
  CmLayers layers() const override {
    CmLayers l;
    addGridframeLayer(l);
    return l;
  }
  void SetUp() override {
    char tmpl[] = "/tmp/qv_gf_layer.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    gfDir_ = tmpl;
    std::ofstream(gfDir_ + "/machine.gf", std::ios::trunc) << "torus 2 2 2\npartition P1 bps R111\n";
    setenv("QV_FAKE_GF_DB", (gfDir_ + "/machine.gf").c_str(), 1);
    resetBridge();
    cm_test::CmClusterTest::SetUp();
    layer_ = GridframeLayer::of(*c_);
    ASSERT_NE(layer_, nullptr);
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    // Later tests of the program load the stand-in themselves and may find it active.
    if (QvConfig::this_cluster != nullptr) QvConfig::this_cluster->set_gridframe_active(false);
    unsetenv("QV_FAKE_GF_DB");
    resetBridge();
    std::error_code ec;
    std::filesystem::remove_all(gfDir_, ec);
  }
  // A Gridframe step of its own job in state.
  cmStep* gfStep(int number, int state, std::vector<cmMachine*> on = {}) {
    return step(number, state, on, [](cmJob*, cmStep* s) { s->type = Step::GRIDFRAME; });
  }
  std::pair<int, int> counts() const {
    int all = -1;
    int running = -1;
    layer_->manager()->getGfJobCounts(all, running);
    return {all, running};
  }
  // A partition entered in the partition manager's table in the given state.
  cmGfPartition* partition(const char* name, int state) {
    cmGfPartitionManager* pm = layer_->partitions();
    GfWriteHold hold(pm->lock, cmGfPartitionManager::kLockName, "test");
    cmGfPartition* p = pm->getPartition(name);
    p->state = state;
    return p;
  }
  // Files s again in state, as a report that changes its state does.
  void refile(cmStep* s, int state) {
    cm::QueuesHold hold(*c_, "test");
    c_->dequeue_step(s);
    s->setState(state);
    c_->add_step_queue(s);
  }

  // Asks 150 with the query word and names (or, with garbage, a record that is no request);
  // returns the answer's count, and the machine that followed a 1 in answer.
  int query(int option, const std::vector<const char*>& names, GfMachine* answer, bool garbage = false) {
    const unsigned word = routeWord(kOriginCommand, kOriginNegotiator, tx::QueryGridframe);
    int got = -1;
    inbound<QueryGridframe>(
        getuid(), machine("hostA"),
        [&](NetRecordStream& out) {
          if (garbage) {
            int junk = 77;
            ASSERT_TRUE(out.route(junk));
            return;
          }
          auto* p = new QueryParms;
          p->get_ref("test");
          p->option = option;
          for (const char* n : names) p->lists[QueryParms::BASE_PARTITIONS].push_back(string(n));
          RouteWordScope scope(out, word);
          Element* e = p;
          ASSERT_TRUE(out.route(e));
          p->rel_ref("test");
        },
        [&](NetRecordStream& in) {
          if (!in.route(got)) return;
          in.skiprecord();
          if (got == 1) {
            EXPECT_TRUE(answer->routeFastPath(in));
          } else {
            int more = 0;
            EXPECT_FALSE(in.route(more)) << "the record after a 0 is empty";
          }
        },
        word);
    return got;
  }
  static int bpCount(const GfMachine& m) { return m.bps.count(); }

  std::string gfDir_;
  GridframeLayer* layer_ = nullptr;
};

TEST_F(GfLayerTest, FirstConfigurationMakesTheObjectsAndLoadsTheBridge) {
  ASSERT_TRUE(layer_->hasManager()) << log();
  EXPECT_EQ(layer_->loadCode(), 0) << log();
  EXPECT_TRUE(QvConfig::this_cluster->gridframe_active());
  // The query machine names the bridge the scheduling machine loaded.
  EXPECT_STREQ(layer_->machine()->bridgeVersion.c_str(), QV_FAKE_GFBRIDGE);
  EXPECT_STREQ(layer_->queryMachine()->bridgeVersion.c_str(), QV_FAKE_GFBRIDGE);
  EXPECT_STREQ(layer_->machine()->name.c_str(), "ROW7");
  EXPECT_STREQ(layer_->queryMachine()->name.c_str(), "ROW7");
  EXPECT_EQ(c_->cleanGfPartitions.interval(), 7000);
  EXPECT_EQ(count("no Gridframe layer"), 0) << log();

  // A reconfiguration keeps every object.
  cmGfManager* manager = layer_->manager();
  cmGfMachine* machine = layer_->machine();
  cmGfMachine* query = layer_->queryMachine();
  cmGfPartitionManager* partitions = layer_->partitions();
  c_->reconfig();
  EXPECT_EQ(layer_->manager(), manager);
  EXPECT_EQ(layer_->machine(), machine);
  EXPECT_EQ(layer_->queryMachine(), query);
  EXPECT_EQ(layer_->partitions(), partitions);
}

TEST_F(GfLayerTest, GridframeStepsAreCountedByTheirFilings) {
  cmMachine* b = upMachine("hostB", 10);
  cmStep* idle = gfStep(1, STATE_IDLE);
  cmStep* running = gfStep(2, STATE_RUNNING, {b});
  step(3, STATE_IDLE);  // a serial step counts nowhere
  EXPECT_EQ(counts(), std::make_pair(2, 1));

  refile(running, STATE_VACATE_PENDING);  // a state change keeps the step counted once
  EXPECT_EQ(counts(), std::make_pair(2, 1));
  refile(running, STATE_PREEMPTED);
  EXPECT_EQ(counts(), std::make_pair(2, 0));
  refile(running, STATE_RUNNING);
  EXPECT_EQ(counts(), std::make_pair(2, 1));
  complete(running);
  EXPECT_EQ(counts(), std::make_pair(2, 0));
  refile(idle, STATE_IDLE);
  EXPECT_EQ(counts(), std::make_pair(2, 0));
}

TEST_F(GfLayerTest, InterferingPartitionsAreFreeOnlyWhenNoneIsKnownBusy) {
  cmStep* s = gfStep(1, STATE_IDLE);
  EXPECT_TRUE(s->interferingPartitionsAreFree());  // none named
  partition("FREE1", GF_PARTITION_FREE);
  partition("BUSY1", GF_PARTITION_READY);
  struct Row {
    std::vector<const char*> names;
    bool free;
  };
  const Row rows[] = {
      {{"FREE1"}, true},  {{"UNKNOWN"}, true},         {{"FREE1", "UNKNOWN"}, true},
      {{"BUSY1"}, false}, {{"FREE1", "BUSY1"}, false},
  };
  for (const Row& r : rows) {
    std::string what;
    s->gridframeMarks().interfering_partitions.clear();
    for (const char* n : r.names) {
      s->gridframeMarks().interfering_partitions.push_back(string(n));
      what += std::string(n) + " ";
    }
    EXPECT_EQ(s->interferingPartitionsAreFree(), r.free) << what;
  }
}

// A step whose machines go back lets go of its partition and its assignment; one that comes
// back vacated also loses the allocation its dispatch wrote, but keeps its request.
TEST_F(GfLayerTest, LeavingTheMachinesReleasesThePartition) {
  struct Row {
    const char* what;
    bool vacated;
  };
  for (const Row& r : {Row{"completed", false}, Row{"vacated", true}}) {
    SCOPED_TRACE(r.what);
    cmMachine* b = upMachine("hostB", 10);
    cmStep* s = gfStep(r.vacated ? 11 : 12, STATE_RUNNING, {b});
    cmGfPartition* p = partition(r.vacated ? "GFP1" : "GFP2", GF_PARTITION_READY);
    const int tableRefs = p->display_ref();
    {
      cm::QueuesHold hold(*c_, "test");
      s->gfPartition(p);
      p->step = s;
      s->gridframeMarks().assigned = true;
      s->gfPartitionId = p->id.c_str();
      s->gfAllocatedSize = 1024;
      s->gfAllocatedShape = Size3D{2, 1, 1};
      s->gfAllocatedConnection = 0;
      s->stepVars().gfShape = Size3D{2, 1, 1};
    }
    EXPECT_EQ(p->display_ref(), tableRefs + 1);
    if (r.vacated) {
      cm::QueuesHold hold(*c_, "test");
      c_->dequeue_step(s);
      c_->release_machines(s);
      s->vacated = 1;
      s->setState(STATE_IDLE);
      c_->add_step_queue(s);
    } else {
      complete(s);
    }
    EXPECT_EQ(s->gfPartition(), nullptr);
    EXPECT_EQ(p->step, nullptr);
    EXPECT_EQ(p->display_ref(), tableRefs);
    EXPECT_FALSE(s->gridframeMarks().assigned);
    EXPECT_EQ(s->vacated, 0);
    // The request stays; the allocation goes only with a vacated step.
    EXPECT_EQ(s->stepVars().gfShape.x, 2);
    EXPECT_EQ(s->gfAllocatedSize, r.vacated ? 0 : 1024);
    EXPECT_EQ(s->gfAllocatedShape.x, r.vacated ? 0 : 2);
    EXPECT_EQ(s->gfAllocatedConnection, r.vacated ? -1 : 0);
    EXPECT_EQ(s->gfPartitionId.length() == 0, r.vacated);
  }
}

TEST_F(GfLayerTest, CollectorRunsOnlyWhileGridframeIsActive) {
  CleanGfPartitions timer(c_.get());
  timer.IntervalAction();
  EXPECT_EQ(count(kCleanupDone), 1) << log();
  QvConfig::this_cluster->set_gridframe_active(false);
  timer.IntervalAction();
  EXPECT_EQ(count(kCleanupDone), 1) << log();
}

// Without a usable bridge the objects are made all the same, the Gridframe system stays
// inactive, and the collector stays idle.
class GfLayerNoBridge : public GfLayerTest {
 protected:
  std::string gridframeConfig() const override { return "GRIDFRAME_BRIDGE_LIBRARY = relative/libbridge.so\n"; }
};

TEST_F(GfLayerNoBridge, ObjectsAreMadeButNothingIsActive) {
  ASSERT_TRUE(layer_->hasManager());
  EXPECT_EQ(layer_->loadCode(), GfManager::LIBRARY_LOAD_FAILED);
  EXPECT_FALSE(QvConfig::this_cluster->gridframe_active());
  // The defaults: the machine's name and a collector every 600 seconds.
  EXPECT_STREQ(layer_->machine()->name.c_str(), "GRIDFRAME");
  EXPECT_EQ(c_->cleanGfPartitions.interval(), 600000);
  CleanGfPartitions timer(c_.get());
  timer.IntervalAction();
  EXPECT_EQ(count("GF: Partition cleanup"), 0) << log();
}

// ---- the Gridframe query (150) ---------------------------------------------------------------

TEST_F(GfLayerTest, TheMachineQueryRoutesTheQueryMachineWithTheStepCounts) {
  cmMachine* b = upMachine("hostB", 10);
  gfStep(1, STATE_IDLE);
  gfStep(2, STATE_RUNNING, {b});
  GfMachine m;
  ASSERT_EQ(query(GridframeLayer::kQueryMachine, {"R000"}, &m), 1) << log();
  EXPECT_EQ(bpCount(m), 8) << "query word 1 routes every BP whatever the list says";
  EXPECT_STREQ(m.name.c_str(), "ROW7");
  EXPECT_EQ(m.jobsInQueue, 2);
  EXPECT_EQ(m.jobsRunning, 1);
  EXPECT_GT(m.lastUpdate, 0);
}

TEST_F(GfLayerTest, TheBPQueryRoutesOnlyTheNamedBPsUnlessAllIsAsked) {
  struct Row {
    std::vector<const char*> names;
    int bps;
  };
  const Row rows[] = {{{"R000", "R101"}, 2}, {{"ALL"}, 8}, {{"all", "R000"}, 8}, {{}, 8}, {{"R000"}, 1}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.names.empty() ? "(none)" : r.names.front());
    GfMachine m;
    ASSERT_EQ(query(GridframeLayer::kQueryMachineBPs, r.names, &m), 1) << log();
    EXPECT_EQ(bpCount(m), r.bps);
  }
  // A later whole-machine query is not restricted by the last BP query.
  GfMachine whole;
  ASSERT_EQ(query(GridframeLayer::kQueryMachine, {}, &whole), 1);
  EXPECT_EQ(bpCount(whole), 8);
}

TEST_F(GfLayerTest, ThePartitionQueryRoutesTheNamedPartitions) {
  struct Row {
    std::vector<const char*> names;
    int partitions;
  };
  for (const Row& r : {Row{{"all"}, 1}, Row{{"P1"}, 1}, Row{{"NOPE"}, 0}}) {
    SCOPED_TRACE(r.names.front());
    GfMachine m;
    ASSERT_EQ(query(GridframeLayer::kQueryPartitions, r.names, &m), 1) << log();
    EXPECT_EQ(m.partitions.count(), r.partitions);
  }
}

// Each refusal is answered 0 and an empty record, with its line in the log.
TEST_F(GfLayerTest, RefusedQueriesAnswerZeroAndAnEmptyRecord) {
  struct Row {
    const char* what;
    int option;
    bool garbage;
    bool active;
    const char* line;
  };
  const Row rows[] = {
      {"an undecodable request", GridframeLayer::kQueryMachine, true, true,
       "Error found processing Query Gridframe command"},
      {"an unknown query word", 0x2, false, true, "unknown Gridframe query type 0x2"},
      {"Gridframe not active", GridframeLayer::kQueryMachine, false, false,
       "Gridframe is not enabled or is not active"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    QvConfig::this_cluster->set_gridframe_active(r.active);
    const int before = count(r.line);
    GfMachine m;
    EXPECT_EQ(query(r.option, {"all"}, &m, r.garbage), 0) << log();
    EXPECT_EQ(count(r.line), before + 1) << log();
  }
  QvConfig::this_cluster->set_gridframe_active(true);
}

TEST_F(GfLayerTest, AFailedBridgeLoadAnswersZero) {
  struct Row {
    const char* what;
    int option;
    std::vector<const char*> names;
    const char* fail;  // QV_FAKE_GF_FAIL
    const char* line;
  } rows[] = {
      {"the machine", GridframeLayer::kQueryMachine, {}, "rm_get_GFK:1", "ERROR loading GfMachine for Gridframe Query"},
      {"the partitions",
       GridframeLayer::kQueryPartitions,
       {"all"},
       "rm_get_partitions:3",
       "ERROR loading partitions for Gridframe Query"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    setenv("QV_FAKE_GF_FAIL", r.fail, 1);
    resetBridge();
    GfMachine m;
    EXPECT_EQ(query(r.option, r.names, &m), 0) << log();
    unsetenv("QV_FAKE_GF_FAIL");
    resetBridge();
    EXPECT_EQ(count(r.line), 1) << log();
    // A failed machine read leaves the system inactive until the next load.
    QvConfig::this_cluster->set_gridframe_active(true);
  }
}

}  // namespace

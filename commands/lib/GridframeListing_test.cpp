// qvstatus's Gridframe listings (-b, -b -l, -B, -P) run as a program against a scripted
// central manager that answers the cluster record (18) and the Gridframe query (150) with the
// machine each case builds.
#include "commands/lib/GridframeListing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "commands/lib/QueryTestPeers.h"
#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/model/GfMachine.h"
#include "qvapi/model/ModelContext.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;
using command_test::ScriptedQueryDaemon;

std::string golden(const std::string& name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Builders of a scripted Gridframe machine. Every component belongs to the machine (or the
// partition) it is put into; the machine holds the test's one reference.
struct Holder {
  const char* name;
  int state;
};
constexpr Holder kFree = {"", GF_PARTITION_FREE};

GfMachine* newMachine(const char* name, Size3D size, Size3D bpSize, int inq, int run) {
  auto* m = new GfMachine;
  m->get_ref("test");
  m->name = name;
  m->machineSize = size;
  m->bpSize = bpSize;
  m->jobsInQueue = inq;
  m->jobsRunning = run;
  return m;
}

GfBP* addBP(GfMachine* m, const char* id, Size3D loc, Holder h = kFree, bool sdb = false) {
  auto* bp = new GfBP;
  bp->id = id;
  bp->loc = loc;
  bp->rmLoc = loc;
  bp->partId = h.name;
  bp->partState = h.state;
  bp->sdb = sdb ? 1 : 0;
  ContextList<GfBP>::cursor_t c = nullptr;
  m->bps.insert_last(bp, c);
  return bp;
}

// The BPs of an X by Y by Z machine named R<x><y><z>, in z, y, x order.
void addAllBPs(GfMachine* m) {
  for (int z = 0; z < m->machineSize.z; z++)
    for (int y = 0; y < m->machineSize.y; y++)
      for (int x = 0; x < m->machineSize.x; x++) {
        char id[40];
        snprintf(id, sizeof id, "R%d%d%d", x, y, z);
        addBP(m, id, {x, y, z});
      }
}

GfBP* findBP(GfMachine* m, const char* id) {
  ContextList<GfBP>::cursor_t c = nullptr;
  while (GfBP* bp = m->bps.list().next(c))
    if (strcmp(bp->id.c_str(), id) == 0) return bp;
  return nullptr;
}

void addNodeCard(GfBP* bp, const char* id, int quarter, Holder h = kFree, int state = GF_NODE_CARD_UP) {
  auto* nc = new GfNodeCard;
  nc->id = id;
  nc->bpId = bp->id;
  nc->quarter = quarter;
  nc->state = state;
  nc->partId = h.name;
  nc->partState = h.state;
  ContextList<GfNodeCard>::cursor_t c = nullptr;
  bp->nodeCards.insert_last(nc, c);
}

struct Port {
  int from, to;
  Holder h;
};
GfSwitch* newSwitch(const char* id, const char* bp, int dim, const std::vector<Port>& ports, int state = GF_SWITCH_UP) {
  auto* sw = new GfSwitch;
  sw->id = id;
  sw->bpId = bp;
  sw->dim = dim;
  sw->state = state;
  ContextList<GfPortConnection>::cursor_t c = nullptr;
  for (const Port& p : ports) {
    auto* pc = new GfPortConnection;
    pc->fromPort = p.from;
    pc->toPort = p.to;
    pc->partId = p.h.name;
    pc->partState = p.h.state;
    sw->connections.insert_last(pc, c);
  }
  return sw;
}
void addSwitch(GfMachine* m, GfSwitch* sw) {
  ContextList<GfSwitch>::cursor_t c = nullptr;
  m->switches.insert_last(sw, c);
}

void addWire(GfMachine* m, const char* id, const char* from, int fromPort, const char* to, int toPort, Holder h,
             int state = GF_WIRE_UP) {
  auto* w = new GfWire;
  w->id = id;
  w->fromComponentId = from;
  w->fromPort = fromPort;
  w->toComponentId = to;
  w->toPort = toPort;
  w->partId = h.name;
  w->partState = h.state;
  w->state = state;
  ContextList<GfWire>::cursor_t c = nullptr;
  m->wires.insert_last(w, c);
}

GfPartition* addPartition(GfMachine* m, const char* id, int state, const std::vector<const char*>& bps) {
  auto* p = new GfPartition;
  p->id = id;
  p->state = state;
  for (const char* b : bps) p->bpIds.push_back(string(b));
  ContextList<GfPartition>::cursor_t c = nullptr;
  m->partitions.insert_last(p, c);
  return p;
}

void addPartitionSwitch(GfPartition* p, GfSwitch* sw) {
  ContextList<GfSwitch>::cursor_t c = nullptr;
  p->switches.insert_last(sw, c);
}

// The machine of the main road: 2x2x2 BPs of 8x8x8 compute nodes, one step queued and
// running on GFP1, which holds R000 and R100 through their X switches.
GfMachine* roadMachine() {
  GfMachine* m = newMachine("GRIDFRAME", {2, 2, 2}, {8, 8, 8}, 1, 1);
  addAllBPs(m);
  const Holder gfp1 = {"GFP1", GF_PARTITION_READY};
  for (const char* id : {"R000", "R100"}) {
    GfBP* bp = findBP(m, id);
    bp->partId = gfp1.name;
    bp->partState = gfp1.state;
  }
  addSwitch(m, newSwitch("SX_R000", "R000", GF_DIM_X, {{GF_PORT_S2, GF_PORT_S0, gfp1}}));
  addSwitch(m, newSwitch("SX_R100", "R100", GF_DIM_X, {{GF_PORT_S0, GF_PORT_S2, gfp1}}));
  addSwitch(m, newSwitch("SY_R000", "R000", GF_DIM_Y, {}));
  addWire(m, "W_X_R000_R100", "SX_R000", GF_PORT_S3, "SX_R100", GF_PORT_S2, gfp1);
  addWire(m, "W_X_R100_R000", "SX_R100", GF_PORT_S3, "SX_R000", GF_PORT_S2, gfp1);
  addWire(m, "W_Y_R000_R010", "SY_R000", GF_PORT_S3, "SY_R010", GF_PORT_S2, kFree);
  return m;
}

class GridframeListingTest : public ::testing::Test {
 protected:
  void SetUp() override { model_register_allocators(); }
  void TearDown() override {
    for (GfMachine* m : machines_) m->rel_ref("test");
    if (set_ != nullptr) set_->rel_ref("test");
  }
  // A cluster whose record says Gridframe support is on and its system active, the record
  // scripted on cm.
  void configure(ScriptedQueryDaemon& cm) {
    scratch_.writeConfig(cm.port(), command_test::unusedPort(), currentUser(),
                         "SCHEDULER_TYPE = BACKFILL\nGRIDFRAME_ENABLE = true\n");
    if (set_ != nullptr) set_->rel_ref("test");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(0, set_->load(scratch_.path("Qorva_config").c_str()));
    set_->cluster().set_gridframe_active(true);
    cm.answer(18, {&set_->cluster()});
  }
  // Runs qvstatus with args against a central manager answering 150 with m (none: 0 and
  // an empty record); the requests it saw go to seen.
  RunResult run(GfMachine* m, const std::vector<std::string>& args, std::vector<std::string>* seen = nullptr) {
    ScriptedQueryDaemon cm;
    configure(cm);
    cm.answerGridframe(m);
    RunResult r = scratch_.run("qvstatus", args);
    if (seen != nullptr) *seen = cm.requests();
    return r;
  }
  GfMachine* keep(GfMachine* m) {
    machines_.push_back(m);
    return m;
  }

  Scratch scratch_;
  ConfigSet* set_ = nullptr;
  std::vector<GfMachine*> machines_;
};

// The main road: what an administrator sees of the Gridframe machine while GFP1 runs a step.
TEST_F(GridframeListingTest, MachinePartitionAndBasePartitionsOfARunningStep) {
  GfMachine* m = keep(roadMachine());
  std::vector<std::string> seen;
  RunResult b = run(m, {"-b"}, &seen);
  EXPECT_EQ(0, b.status) << b.err;
  EXPECT_EQ(
      "Name          Base Partitions  c-nodes    InQ    Run\n"
      "GRIDFRAME       2x2x2          16x16x16     1      1  \n",
      b.out);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("request 150 flags 1 option 1 by " + currentUser(), seen[1]);

  RunResult l = run(m, {"-b", "-l"});
  EXPECT_EQ(0, l.status) << l.err;
  EXPECT_EQ(golden("qvstatus_gf_road_long.txt"), l.out);

  // The central manager routes only the base partitions asked for.
  GfMachine* two = keep(newMachine("GRIDFRAME", {2, 2, 2}, {8, 8, 8}, 1, 1));
  addBP(two, "R000", {0, 0, 0}, {"GFP1", GF_PARTITION_READY});
  addBP(two, "R100", {1, 0, 0}, {"GFP1", GF_PARTITION_READY});
  RunResult bps = run(two, {"-B", "R000", "R100"}, &seen);
  EXPECT_EQ(0, bps.status) << bps.err;
  EXPECT_EQ(golden("qvstatus_gf_road_bps.txt"), bps.out);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("request 150 flags 1 option 16384 bps [R000 R100] by " + currentUser(), seen[1]);

  GfMachine* parts = keep(newMachine("GRIDFRAME", {2, 2, 2}, {8, 8, 8}, 0, 0));
  GfPartition* p = addPartition(parts, "GFP1", GF_PARTITION_READY, {"R000", "R100"});
  p->description = "Qorvane Partition";
  p->owner = "qvadmin";
  p->connection = GF_MESH;
  p->nodeMode = GF_COPROCESSOR;
  p->mloaderImage = "/gf/mloader.rts";
  p->tavexImage = "/gf/tavex.elf";
  p->linuxImage = "/gf/linux.elf";
  p->ramDiskImage = "/gf/ramdisk.elf";
  const Holder gfp1 = {"GFP1", GF_PARTITION_READY};
  addPartitionSwitch(p, newSwitch("SX_R000", "R000", GF_DIM_X, {{GF_PORT_S2, GF_PORT_S0, gfp1}}));
  addPartitionSwitch(p, newSwitch("SX_R100", "R100", GF_DIM_X, {{GF_PORT_S0, GF_PORT_S2, gfp1}}));
  RunResult ps = run(parts, {"-P", "GFP1"}, &seen);
  EXPECT_EQ(0, ps.status) << ps.err;
  EXPECT_EQ(golden("qvstatus_gf_road_partition.txt"), ps.out);
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ("request 150 flags 1 option 32768 bps [GFP1] by " + currentUser(), seen[1]);
}

// 2x2x4 BPs of 8x8x8: 2x2x4 and 16x16x32 on the -b line.
TEST_F(GridframeListingTest, ShortListingGivesTheSizesInBasePartitionsAndComputeNodes) {
  GfMachine* m = keep(newMachine("gf-of-a-long-name", {2, 2, 4}, {8, 8, 8}, 1234, 7));
  addAllBPs(m);
  RunResult r = run(m, {"-b"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_gf_short.txt"), r.out);
}

// The long listing of a 2x2x4 machine: totals 16 and 8192, cells of 13 characters (names of
// at most 10), "|" borders but the last of each Z plane, "<sdb>" and " * " for a BP that is
// sub-divided busy, "<missing>" for a position no BP fills (a BP outside the machine left
// out), switches with and without connections, and the wires of P2, of P1 and of none in
// that order.
TEST_F(GridframeListingTest, LongListingDrawsEveryPositionAndSortsTheWires) {
  GfMachine* m = keep(newMachine("gf1", {2, 2, 4}, {8, 8, 8}, 2, 1));
  addAllBPs(m);
  const Holder p1 = {"P1", GF_PARTITION_READY};
  const Holder p2 = {"P2", GF_PARTITION_BUSY};
  const Holder longest = {"TENCHARS10", GF_PARTITION_CONFIGURING};
  for (auto [id, h] : {std::pair{"R000", p1}, {"R100", p1}, {"R013", p2}, {"R113", p2}, {"R102", longest}}) {
    GfBP* bp = findBP(m, id);
    bp->partId = h.name;
    bp->partState = h.state;
  }
  // A holder in state FREE does not count: its name shows nowhere.
  findBP(m, "R001")->partId = "LEFTOVER-PARTITION";
  findBP(m, "R011")->sdb = 1;
  // R111 is not in the answer; R900 lies outside the machine.
  GfBP* gone = findBP(m, "R111");
  ContextList<GfBP>::cursor_t c = nullptr;
  m->bps.list().delete_elem(gone, c);
  gone->rel_ref("test");
  addBP(m, "R900", {9, 0, 0});
  addSwitch(m, newSwitch("SX_R000", "R000", GF_DIM_X, {{GF_PORT_S2, GF_PORT_S0, p1}, {GF_PORT_S1, GF_PORT_S4, kFree}}));
  addSwitch(m, newSwitch("SZ_R013", "R013", GF_DIM_Z, {}, GF_SWITCH_DOWN));
  addWire(m, "W3", "SX_R000", GF_PORT_S3, "SX_R100", GF_PORT_S2, p1);
  addWire(m, "W1", "SY_R000", GF_PORT_S3, "SY_R010", GF_PORT_S2, kFree, GF_WIRE_DOWN);
  addWire(m, "W2", "SZ_R013", GF_PORT_S5, "SZ_R010", GF_PORT_S4, p2);
  addWire(m, "W0", "SZ_R113", GF_PORT_S5, "SZ_R110", GF_PORT_S4, p2);
  RunResult r = run(m, {"-b", "-l"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_gf_long.txt"), r.out);
}

// An identifier of 11 characters widens every cell to 14.
TEST_F(GridframeListingTest, ALongIdentifierWidensTheCells) {
  GfMachine* m = keep(newMachine("gf2", {2, 1, 1}, {4, 4, 4}, 0, 0));
  addBP(m, "R000", {0, 0, 0});
  addBP(m, "R100-ELEVEN", {1, 0, 0});
  RunResult r = run(m, {"-l", "-b"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_gf_long_wide.txt"), r.out);
}

// -B: a BP in a partition shows the partition, a sub-divided busy one its node cards (a card's
// holder in state FREE shows NONE), a free one NONE.
TEST_F(GridframeListingTest, BasePartitionsShowTheirPartitionOrTheirNodeCards) {
  GfMachine* m = keep(newMachine("gf1", {3, 1, 1}, {8, 8, 8}, 0, 0));
  addBP(m, "R100", {1, 0, 0}, {"GFP1", GF_PARTITION_READY});
  GfBP* sdb = addBP(m, "R010", {0, 0, 0}, kFree, true);
  addNodeCard(sdb, "N00", GF_Q1, {"GFP2", GF_PARTITION_READY});
  addNodeCard(sdb, "N01", GF_Q1);
  addNodeCard(sdb, "N04", GF_Q2, {"GFP3", GF_PARTITION_FREE}, GF_NODE_CARD_DOWN);
  GfBP* down = addBP(m, "R200", {2, 0, 0});
  down->state = GF_BP_DOWN;
  RunResult r = run(m, {"-B", "all"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_gf_bps.txt"), r.out);
}

// -P: thirty BP names of eight characters wrap before column 80, each continuation under the
// first name; a small partition lists its node cards instead of switches.
TEST_F(GridframeListingTest, PartitionsWrapTheirListsAndShowSwitchesOrNodeCards) {
  GfMachine* m = keep(newMachine("gf1", {8, 4, 1}, {8, 8, 8}, 0, 0));
  GfPartition* big = addPartition(m, "BIG", GF_PARTITION_BUSY, {});
  for (int i = 0; i < 30; i++) {
    char id[16];
    snprintf(id, sizeof id, "BP-%05d", i);
    big->bpIds.push_back(string(id));
  }
  big->owner = "alice";
  big->connection = GF_TORUS;
  big->nodeMode = GF_VIRTUAL_NODE;
  const Holder h = {"BIG", GF_PARTITION_BUSY};
  addPartitionSwitch(big, newSwitch("SX_BP-00000", "BP-00000", GF_DIM_X,
                                    {{GF_PORT_S2, GF_PORT_S0, h}, {GF_PORT_S1, GF_PORT_S3, kFree}}));
  addPartitionSwitch(big, newSwitch("SY_BP-00000", "BP-00000", GF_DIM_Y, {}));
  GfPartition* small = addPartition(m, "SMALL1", GF_PARTITION_CONFIGURING, {"BP-00031"});
  small->smallPartition = 1;
  small->description = "a quarter";
  for (const char* nc : {"N00", "N01", "N02", "N03"}) small->nodeCardIds.push_back(string(nc));
  RunResult r = run(m, {"-P", "all"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(golden("qvstatus_gf_partitions.txt"), r.out);
}

// What the command prints when the answer holds nothing to list, and when no answer comes.
TEST_F(GridframeListingTest, EmptyAnswersAndAFailedQuery) {
  GfMachine* empty = keep(newMachine("gf1", {2, 2, 2}, {8, 8, 8}, 0, 0));
  struct Case {
    GfMachine* machine;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {empty, {"-P", "GFP3"}, "qvstatus: There is currently no partition status to report.\n"},
      {empty, {"-B", "R000"}, "qvstatus: There is currently no base partition status to report.\n"},
      {nullptr, {"-b"}, "qvstatus: There is currently no machine status to report.\n"},
      {nullptr, {"-P", "all"}, "qvstatus: There is currently no machine status to report.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = run(c.machine, c.args);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.out, r.out);
  }
  // A central manager that gives the cluster record but drops the Gridframe query.
  ScriptedQueryDaemon cm;
  configure(cm);
  RunResult r = scratch_.run("qvstatus", {"-b", "-l"});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "qvstatus: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host "
      "127.0.0.1.\n",
      r.out);
}

// A machine that reports no extent along an axis has no position to draw: the long listing
// gives its totals and no picture.
TEST_F(GridframeListingTest, AMachineWithoutExtentDrawsNoPicture) {
  GfMachine* m = keep(newMachine("gf0", {0, 2, 2}, {8, 8, 8}, 0, 0));
  addBP(m, "R000", {0, 0, 0});
  RunResult r = run(m, {"-b", "-l"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "\tTotal Gridframe Base Partitions  0\n"
      "\tTotal Gridframe Compute Nodes    0\n"
      "\tMachine Size in Base Partitons   X=0 Y=2 Z=2\n"
      "\tMachine Size in Compute Nodes    X=0 Y=16 Z=16\n"
      "\n"
      "\t-- list of base partitions --\n"
      "\t-- list of switches --\n"
      "\t-- list of wires --\n",
      r.out);
}

TEST(GridframeWireOrder, ByPartitionNameDescendingThenById) {
  struct Case {
    const char *aPart, *aId, *bPart, *bId;
    bool aFirst;
  } cases[] = {
      {"P2", "W9", "P1", "W0", true},  {"P1", "W0", "P2", "W9", false}, {"P1", "W5", "", "W0", true},
      {"", "W0", "P1", "W5", false},   {"P1", "W0", "P1", "W1", true},  {"P1", "W1", "P1", "W0", false},
      {"P1", "W1", "P1", "W1", false}, {"p1", "W0", "P1", "W0", true},
  };
  for (const Case& c : cases) {
    GfWire a, b;
    a.partId = c.aPart;
    a.id = c.aId;
    b.partId = c.bPart;
    b.id = c.bId;
    EXPECT_EQ(c.aFirst, wireCompare(&a, &b)) << c.aPart << "/" << c.aId << " vs " << c.bPart << "/" << c.bId;
  }
}

}  // namespace

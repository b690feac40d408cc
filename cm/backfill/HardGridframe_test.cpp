// The Gridframe placement of the backfill scheduler on machines read from the bridge stand-in:
// the cluster's flags, the placement by the partition a step names, by shape and by size, the
// refusals with their exact reasons, the size rounding, the PREFER_TORUS passes and the
// reusable MESH partition kept aside for a PREFER_TORUS step.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "cm/backfill/testing/HardGridframeFixture.h"
#include "qvapi/thread/LockTrace.h"
#include "qvapi/thread/Semaphore.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;
using gf_place_test::kAllGf;

// Adds nothing to the fixture and only gives these tests a suite name of their own. The reuse
// tests further down derive from the same base instead, so their SetUp does not reach the tests
// here.
class HardGridframe : public HardGridframeTest {};

// Sets neither partition nor shape, and unset fields count as not requested: a bare Ask is refused
// below for asking for nothing. The scheduler therefore takes the path by size.
Ask bySize(int size, int connection = GF_MESH) {
  Ask a;
  a.size = size;
  a.connection = connection;
  return a;
}
Ask byShape(Size3D shape, bool rotate, int connection = GF_MESH) {
  Ask a;
  a.shape = shape;
  a.rotate = rotate;
  a.connection = connection;
  return a;
}
// The default owner matters in the named partition cases, where a partition owned by alice has to
// belong to somebody other than the step's user.
Ask byName(const char* name, const char* owner = "bob") {
  Ask a;
  a.partition = name;
  a.owner = owner;
  return a;
}

// ---- refusals ---------------------------------------------------------------------------------

struct Refusal {
  const char* name;
  Ask ask;
  std::vector<const char*> reasons;  // exactly these, in order
};

TEST_F(HardGridframe, RefusedRequestsGiveTheirReasonTexts) {
  // The texts also pin the order of the checks. A side of 12 would fail the 2x2x2 machine too, but
  // only the lookup table reason appears. 3x1x1 has three distinct orientations, so rotation gives
  // three reasons, not six. The machine has 8 BPs of 512 c-nodes, hence 4096. Rounding INT_MAX up
  // to whole BPs would give 2147483648, one more than an int holds, so the reason must show the
  // size as requested.
  const Refusal cases[] = {
      {"a shape larger than the machine", byShape({3, 1, 1}, false), {"shape 3x1x1 does not fit machine 2x2x2.\n"}},
      {"a shape beyond the lookup tables, before the machine is looked at",
       byShape({12, 1, 1}, false),
       {"Shape 12x1x1 does not fit maximal supported configuration (side<=11).\n"}},
      {"rotated, no rotation fits",
       byShape({3, 1, 1}, true),
       {"shape 3x1x1 does not fit machine 2x2x2.\n", "shape 1x1x3 does not fit machine 2x2x2.\n",
        "shape 1x3x1 does not fit machine 2x2x2.\n"}},
      {"more compute nodes than the machine",
       bySize(8192),
       {"request more c-nodes than this machine physically contains (step req 8192, gf has 4096).\n"}},
      {"a huge size is refused before rounding",
       bySize(INT_MAX),
       {"request more c-nodes than this machine physically contains (step req 2147483647, gf has 4096).\n"}},
      {"a TORUS small partition", bySize(32, GF_TORUS), {"gf_connection=TORUS not supported for small partitions.\n"}},
      {"no request at all", Ask{}, {"Job did not request partition/size/shape\n"}},
      {"a shape with a side below 1 counts as no shape",
       byShape({2, 0, 1}, false),
       {"Job did not request partition/size/shape\n"}},
      {"a negative side too", byShape({2, 1, -1}, true), {"Job did not request partition/size/shape\n"}},
      {"a partition the bridge does not know", byName("NOPE"), {"Requested partition NOPE not in Ostrel\n"}},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a freshly read machine and an empty reason list, so the exact comparison
    // below sees this case's texts alone.
    load("torus 2 2 2\n");
    hard_.cycle().clearReasons();
    EXPECT_EQ(hard_.schedule_gridframe(step(c.ask), &acc_), -1);
    EXPECT_EQ(placed(), nullptr);
    std::vector<std::string> want(c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(reasons(), want);
  }
}

TEST_F(HardGridframe, AnUnknownNamedPartitionStaysInTheTableAsAnEmptyEntry) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  EXPECT_EQ(hard_.schedule_gridframe(step(byName("NOPE")), &acc_), -1);
  // The failed lookup leaves an entry behind, so finding a name in the table does not prove that
  // the bridge knows the partition. The loaded flag tells the two apart.
  cmGfPartition* entry = pm_.findPartition("NOPE");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->loaded);
  EXPECT_EQ(log.count("GF: Scheduling gridframe step h1.1.0 by Partition = \"NOPE\""), 1);
  EXPECT_EQ(log.count("GF: ERROR in int Hard::schedule_gridframe(cmStep*, Accumulator*): step h1.1.0 requests "
                      "partition NOPE but it is not found."),
            1);
}

TEST_F(HardGridframe, TheClusterFlagsComeFirst) {
  load("torus 2 2 2\n");
  struct Flags {
    bool enabled, active, initialized, loaded;
    const char* reason;
  };
  // Each row turns off a single flag, so its reason can come from that flag alone. The second and
  // third rows share a text: inactive and uninitialized are not told apart in what the user reads.
  const Flags cases[] = {
      {false, true, true, true, "No resource available. Gridframe is not configured.\n"},
      {true, false, true, true, "No resource available. Gridframe is configured but not active.\n"},
      {true, true, false, true, "No resource available. Gridframe is configured but not active.\n"},
      {true, true, true, false, "Gridframe resources could not be loaded from the bridge.\n"},
  };
  for (const Flags& c : cases) {
    SCOPED_TRACE(c.reason);
    hard_.cycle().clearReasons();
    // All four flags are written for every row, so the one turned off by the previous row is on
    // again without another load.
    hard_.gridframe().enabled = c.enabled;
    hard_.gridframe().active = c.active;
    m_.initialized = c.initialized;
    hard_.gridframeCycle().loaded = c.loaded;
    // 512 c-nodes is one whole BP, a request this machine can meet, so a refusal here is due to
    // the flags and not to the size.
    EXPECT_EQ(hard_.schedule_gridframe(step(bySize(512)), &acc_), -1);
    EXPECT_EQ(placed(), nullptr);
    EXPECT_EQ(reasons(), std::vector<std::string>{c.reason});
  }
}

// The trace sink below is a lambda without captures, so it cannot reach a local of the test. The
// lines are collected in a function static instead, which has to be cleared before use.
std::vector<std::string>& lockTraces() {
  static std::vector<std::string> lines;
  return lines;
}

TEST_F(HardGridframe, BothLocksAreHeldForTheSearchMachineFirst) {
  load("torus 2 2 2\n");
  Semaphore machineLock(1, 0);
  hard_.gridframe().machineLock = &machineLock;
  lockTraces().clear();
  TEST_setLockTraceSink([](const char* line) { lockTraces().push_back(line); });
  const int rc = hard_.schedule_gridframe(step(bySize(512)), &acc_);
  // The sink comes off before the first ASSERT, which would otherwise leave the test with it still
  // installed. It also keeps the tryP probes further down out of the collected lines.
  TEST_setLockTraceSink(nullptr);
  ASSERT_EQ(rc, 0);
  // The order of the holds: which lock, and whether taken or released.
  std::vector<std::string> order;
  for (const std::string& l : lockTraces()) {
    const bool machine = l.find("gf_machine.lock") != std::string::npos;
    const bool parts = l.find("gf_part_manager.lock") != std::string::npos;
    // Other locks may be traced during the call as well. Only lines naming one of these two count,
    // and of those only the ones that say the lock was got or is being released.
    if (!machine && !parts) continue;
    if (l.find("Got") != std::string::npos) order.push_back(std::string("got ") + (machine ? "machine" : "parts"));
    if (l.find("Releasing") != std::string::npos)
      order.push_back(std::string("release ") + (machine ? "machine" : "parts"));
  }
  // The release runs in the reverse order of the taking, so the partition lock is held only while
  // the machine lock is held too.
  EXPECT_EQ(order, (std::vector<std::string>{"got machine", "got parts", "release parts", "release machine"}));
  // Both free again.
  if (machineLock.tryP()) {
    // A successful tryP has itself taken the semaphore, so the probe must give it back.
    machineLock.v();
  } else {
    ADD_FAILURE() << "gf_machine.lock is still held";
  }
  if (pm_.lock.tryP()) {
    pm_.lock.v();
  } else {
    ADD_FAILURE() << "gf_part_manager.lock is still held";
  }
}

// ---- by shape and by size ---------------------------------------------------------------------

TEST_F(HardGridframe, AShapeGetsANewPartitionOfItsBPs) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({2, 1, 1}, false)), &acc_), 0);
  ASSERT_NE(placed(), nullptr);
  // The first digit of a BP id is its X position: 2x1x1 from the origin covers x=0 and x=1 at y=0,
  // z=0, which are R000 and R100. Two BPs of 512 c-nodes make the size of 1024 checked below.
  EXPECT_EQ(joined(placed()->bpIds), "R000,R100");
  EXPECT_EQ(placed()->shape, (Size3D{2, 1, 1}));
  EXPECT_EQ(placed()->size, 1024);
  EXPECT_EQ(placed()->connection, GF_MESH);
  EXPECT_EQ(placed()->smallPartition, 0);
  // A newly built partition has no name yet, unlike one taken from the partition table.
  EXPECT_EQ(placed()->id, "");
  EXPECT_FALSE(placed()->wires.empty());
  EXPECT_TRUE(reasons().empty());
  EXPECT_EQ(log.count("GF: Scheduling gridframe step h1.1.0 by shape = 2x1x1 BPs, rotate = NO"), 1);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_shape(h1.1.0, shape=2x1x1, conn=MESH)"), 1);
  EXPECT_EQ(log.count("GF: schedule_gridframe(h1.1.0) step requests the following:"), 1);
  EXPECT_EQ(log.count("GF:    - Rotate    : FALSE"), 1);
  // The placement's slot holds the one reference left.
  EXPECT_EQ(placed()->display_ref(), 1);
}

TEST_F(HardGridframe, AShapeAvoidsBPsInUseAndRotatesWhenAllowed) {
  load("torus 2 2 2\npartition L1 state 2 bps R000\n");
  // With R000 in use the X line R000,R100 is broken, but three others stay whole, for example
  // R010,R110. The shape therefore fits without rotation.
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({2, 1, 1}, false)), &acc_), 0);
  for (const string& id : placed()->bpIds) EXPECT_NE(id, "R000");
  EXPECT_EQ(placed()->shape, (Size3D{2, 1, 1}));

  // A 2x2x2 machine with every X line but one broken: rotation finds another direction.
  load("torus 2 2 2\npartition L1 state 2 bps R000,R010,R001,R011\n");
  // The four BPs in use are all those at x=0. Free are R100, R110, R101 and R111, which still hold
  // pairs along Y and Z, such as R100,R101, but no pair along X. That is why the 2x1x1 request
  // without rotation fails at the end.
  hard_.cycle().clearReasons();
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({1, 1, 2}, true)), &acc_), 0);
  for (const string& id : placed()->bpIds) EXPECT_EQ(id[1], '1') << id.c_str();
  // Only the volume is compared, because with rotation allowed the pair may lie along Y or Z.
  EXPECT_EQ(placed()->shape.volume(), 2);
  // Empties the placement so that the next search starts without the partition just found.
  Hard::putGfPartition(&acc_, nullptr);
  EXPECT_EQ(hard_.schedule_gridframe(step(byShape({2, 1, 1}, false)), &acc_), -1);
  EXPECT_FALSE(reasons().empty());
}

TEST_F(HardGridframe, ASizeIsRoundedToWholeBPsOrASmallPartition) {
  struct Row {
    int size, minimum;
    int placedSize;
    bool small;
  };
  // Whole BPs round up: 513 needs two, so 1024. Requests up to 128 become small partitions of 32
  // or 128, so 20 gives 32 and 33 gives 128, while 129 already takes a full BP. A minimum of 256
  // lifts 64 out of the small band, giving 512.
  const Row rows[] = {
      {512, 32, 512, false},  {513, 32, 1024, false}, {1024, 32, 1024, false}, {4096, 32, 4096, false},
      {20, 32, 32, true},     {33, 32, 128, true},    {128, 0, 128, true},     {64, 256, 512, false},
      {64, 1024, 512, false}, {129, 32, 512, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE("size " + std::to_string(r.size) + " minimum " + std::to_string(r.minimum));
    load("torus 2 2 2\n");
    hard_.gridframe().minimumSize = r.minimum;
    ASSERT_EQ(hard_.schedule_gridframe(step(bySize(r.size)), &acc_), 0);
    EXPECT_EQ(placed()->size, r.placedSize);
    EXPECT_EQ(placed()->smallPartition, r.small ? 1 : 0);
    // A small partition is only part of a BP, so its size is not its shape's volume times 512 and
    // this check would fail for it.
    if (!r.small) {
      EXPECT_EQ(placed()->shape.volume() * 512, r.placedSize);
    }
  }
}

TEST_F(HardGridframe, TheClusterMinimumChoosesTheBandButNotTheRounding) {
  struct Row {
    int64_t requested, minimum, bp, allowed;
  };
  // A minimum of 1024 still gives 512 for a request of 64: the minimum moves it to whole BPs, but
  // the rounding starts from the 64 requested. The last row needs 64 bits: 5859375 BPs hold
  // exactly 3000000000 c-nodes, so one more c-node takes another BP and gives 3000000512.
  const Row rows[] = {
      {64, 256, 512, 512},  {64, 1024, 512, 512}, {20, 0, 512, 32},
      {100, 0, 512, 128},   {100, 32, 512, 128},  {129, 32, 512, 512},
      {513, 32, 512, 1024}, {64, 32, 512, 128},   {3000000001LL, 32, 512, 3000000512LL},
  };
  for (const Row& r : rows)
    EXPECT_EQ(Hard::gfAllowedSize(r.requested, r.minimum, r.bp), r.allowed)
        << r.requested << " min " << r.minimum << " bp " << r.bp;
}

TEST_F(HardGridframe, ASizeLogsItsRounding) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.schedule_gridframe(step(bySize(100)), &acc_), 0);
  EXPECT_EQ(log.count("GF: Scheduling gridframe step h1.1.0 by size = 100 c-nodes"), 1);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_size: step = h1.1.0, size req = 100, actual = 128 c-nodes (small "
                      "partition)"),
            1);
  Hard::putGfPartition(&acc_, nullptr);
  // 1000 lies above the small band and rounds up to two BPs, 1024, which is logged by a different
  // message from the small one. Step ids count up within a test, so this second step is h1.2.0.
  ASSERT_EQ(hard_.schedule_gridframe(step(bySize(1000)), &acc_), 0);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_size: step h1.2.0, size req=1000, allowed=1024, rep=1024 c-nodes"), 1);
}

// ---- connections ------------------------------------------------------------------------------

TEST_F(HardGridframe, APreferTorusStepTriesTorusFirst) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({2, 1, 1}, false, GF_PREFER_TORUS)), &acc_), 0);
  EXPECT_EQ(placed()->connection, GF_TORUS);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_shape(h1.1.0, shape=2x1x1, conn=TORUS)"), 1);
  // No MESH line in the log shows that the second pass was never started, not merely that its
  // result lost.
  EXPECT_EQ(log.count("conn=MESH)"), 0);
}

TEST_F(HardGridframe, APreferTorusStepTakesMeshWhenNoTorusIsFree) {
  // The named wire leads from R100 back to R000 and closes the ring in X. Without it the two BPs
  // can still be joined in a line, which is enough for MESH but not for TORUS.
  load("torus 2 1 1\nwire SX_R100>SX_R000 state 1\n");
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({2, 1, 1}, false, GF_PREFER_TORUS)), &acc_), 0);
  EXPECT_EQ(placed()->connection, GF_MESH);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_shape(h1.1.0, shape=2x1x1, conn=TORUS)"), 1);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_shape(h1.1.0, shape=2x1x1, conn=MESH)"), 1);

  // A TORUS step has no second pass.
  Hard::putGfPartition(&acc_, nullptr);
  EXPECT_EQ(hard_.schedule_gridframe(step(byShape({2, 1, 1}, false, GF_TORUS)), &acc_), -1);
  EXPECT_EQ(placed(), nullptr);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_shapes: no free resources available for step h1.2.0"), 1);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_shape(h1.2.0, shape=2x1x1, conn=MESH)"), 0);
}

TEST_F(HardGridframe, AnUnhandledConnectionIsAnInternalErrorReason) {
  load("torus 2 2 2\n");
  // Calls the shape search directly, past the checks of schedule_gridframe. The empty Ask does no
  // harm, since shape and connection are passed as arguments.
  EXPECT_EQ(hard_.schedule_gridframe_by_shape(step(Ask{}), Size3D{1, 1, 1}, GF_CONNECTION_NAV, &acc_), -1);
  ASSERT_EQ(reasons().size(), 1u);
  // rfind with position 0 tests for a prefix. Only the start and the end of the text are pinned,
  // so the way the connection is printed between them is left open.
  EXPECT_EQ(reasons()[0].rfind("Requested connection ", 0), 0u) << reasons()[0];
  EXPECT_NE(reasons()[0].find(" can not be handled (internal error).\n"), std::string::npos);
}

// ---- reusable partitions ----------------------------------------------------------------------

// A reusable MESH partition of one BP handed over by the reusable search.
class HardGridframeReuse : public HardGridframeTest {
 protected:
  void SetUp() override {
    HardGridframeTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be asked for
    // here before the fixture is used further.
    if (HasFatalFailure()) return;
    load("torus 2 2 2\n");
    hard_.gridframe().reuse = true;
    mesh_ = new cmGfPartition(&m_);
    // The test's own reference keeps the partition alive when a placement drops it, so the tests
    // can still read its count afterwards.
    mesh_->get_ref("test");
    mesh_->id = "R1";
    mesh_->bps.push_back(bp("R111"));
    mesh_->bpIds.push_back("R111");
    mesh_->connection = GF_MESH;
    mesh_->size = 512;
    mesh_->shape = Size3D{1, 1, 1};
    // The stub hands over the same partition whatever the step asks for, and counts its calls so
    // that a test can also prove that no search was made.
    hard_.gridframe().reusableSearch = [this](cmStep*, Accumulator* acc) {
      ++searches_;
      Hard::putGfPartition(acc, mesh_);
      return 0;
    };
  }
  void TearDown() override {
    // The placement lets go first, then the test gives up its own reference, after which mesh_
    // must not be used.
    Hard::putGfPartition(&acc_, nullptr);
    mesh_->rel_ref("test");
    HardGridframeTest::TearDown();
  }
  cmGfPartition* mesh_ = nullptr;
  int searches_ = 0;
};

TEST_F(HardGridframeReuse, AMeshStepTakesTheReusablePartition) {
  cmStep* s = step(bySize(512));
  // A leftover from an earlier cycle: scheduling must empty the list, or the step would carry
  // interfering partitions that do not belong to its new placement.
  s->gridframeMarks().interfering_partitions.push_back("OLD");
  ASSERT_EQ(hard_.schedule_gridframe(s, &acc_), 0);
  EXPECT_EQ(placed(), mesh_);
  EXPECT_EQ(searches_, 1);
  EXPECT_TRUE(s->gridframeMarks().interfering_partitions.empty());
}

TEST_F(HardGridframeReuse, APreferTorusStepGetsANewTorusPartitionWhenOneExists) {
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({1, 1, 1}, false, GF_PREFER_TORUS)), &acc_), 0);
  ASSERT_NE(placed(), nullptr);
  EXPECT_NE(placed(), mesh_);
  EXPECT_EQ(placed()->connection, GF_TORUS);
  EXPECT_EQ(log.count("Reusable MESH partition"), 0);
  EXPECT_EQ(mesh_->display_ref(), 1);  // the kept reference was dropped
}

TEST_F(HardGridframeReuse, APreferTorusStepFallsBackOnTheReusableMeshPartition) {
  LogCapture log(kAllGf);
  // No new partition of 3x1x1 fits: the kept MESH partition is placed after all.
  ASSERT_EQ(hard_.schedule_gridframe(step(byShape({3, 1, 1}, false, GF_PREFER_TORUS)), &acc_), 0);
  // The stub's partition is a single BP although the step asked for 3x1x1. The scheduler takes the
  // search's answer as it is, so the test compares identity and not shape.
  EXPECT_EQ(placed(), mesh_);
  EXPECT_EQ(log.count("GF: TORUS not found for PREFER_TORUS step h1.1.0. Reusable MESH partition R1 can be used."), 1);
  EXPECT_EQ(mesh_->display_ref(), 2);  // the test's and the placement's
}

TEST_F(HardGridframeReuse, NoReusableSearchForANamedPartitionOrOutsideSpaceZero) {
  load("torus 2 2 2\npartition P1 state 0 bps R000\n");
  // Reuse has to be on here, or the count of zero searches at the end would prove nothing.
  hard_.gridframe().reuse = true;
  ASSERT_EQ(hard_.schedule_gridframe(step(byName("P1")), &acc_), 0);
  EXPECT_EQ(placed()->id, "P1");
  {
    // Inside this scope the placement is made for virtual space 1 instead of 0. The same 512
    // c-node request that used the reusable partition above must now build a new one.
    VirtualSpaceScope spaces(1, 1);
    Hard::putGfPartition(&acc_, nullptr);
    ASSERT_EQ(hard_.schedule_gridframe(step(bySize(512)), &acc_), 0);
    EXPECT_NE(placed(), mesh_);
  }
  EXPECT_EQ(searches_, 0);
}

// ---- a named partition ------------------------------------------------------------------------

struct Named {
  const char* name;
  const char* description;
  Ask ask;
  std::vector<const char*> reasons;  // empty: placed on the partition
};

TEST_F(HardGridframe, ANamedPartitionIsUsedWhenTheStepMayUseItAndItIsFree) {
  // The owner matters only once a partition is booted: alice's is usable in state 0 and refused in
  // state 2. In the last case P1 itself is free, but L1 holds its BP, and the reasons run from the
  // BP outward to the partition.
  const Named cases[] = {
      {"a free partition made outside", "partition P1 state 0 bps R000\n", byName("P1"), {}},
      {"another user's free partition", "partition P1 state 0 owner alice bps R000\n", byName("P1"), {}},
      {"a reusable partition",
       "partition P1 state 2 description qv bps R000\n",
       byName("P1"),
       {"Explicitly requested reusable partition P1. Not allowed.\n"}},
      {"another user's booted partition",
       "partition P1 state 2 owner alice bps R000\n",
       byName("P1"),
       {"User not allowed to use requested partition P1.\n"}},
      {"a partition on a BP in use",
       "partition L1 state 2 bps R000\npartition P1 state 0 bps R000\n",
       byName("P1"),
       {"BP \"R000\" is busy.\n", "BP \"R000\" of Partition \"P1\" is not available.\n",
        "Partition \"P1\" needs component that is not usable at the moment.\n"}},
  };
  for (const Named& c : cases) {
    SCOPED_TRACE(c.name);
    load(std::string("torus 2 2 2\n") + c.description);
    hard_.cycle().clearReasons();
    const int rc = hard_.schedule_gridframe(step(c.ask), &acc_);
    std::vector<std::string> want(c.reasons.begin(), c.reasons.end());
    EXPECT_EQ(reasons(), want);
    if (want.empty()) {
      ASSERT_EQ(rc, 0);
      // The placement must hold the very object from the partition table, not a new partition over
      // the same BPs.
      EXPECT_EQ(placed(), pm_.findPartition("P1"));
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(placed(), nullptr);
    }
  }
}

TEST_F(HardGridframe, ASmallNamedPartitionNeedsNodeCardsOnOneBP) {
  load("torus 2 2 2\n");
  cmGfPartition* p = pm_.getPartition("S1");
  // The machine description has no S1, so the entry is marked as loaded by hand. Otherwise the
  // request would be refused as an unknown partition before the small partition checks.
  p->loaded = true;
  p->smallPartition = 1;
  EXPECT_EQ(hard_.schedule_gridframe(step(byName("S1")), &acc_), -1);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Requested small partition S1 has no nodecards assigned.\n"});

  hard_.cycle().clearReasons();
  // With a node card present the first check passes, and the two BPs then run into the second one.
  p->nodeCards.push_back(card("R000", "N00"));
  p->bps = {bp("R000"), bp("R100")};
  EXPECT_EQ(hard_.schedule_gridframe(step(byName("S1")), &acc_), -1);
  EXPECT_EQ(reasons(), std::vector<std::string>{"Requested small partition S1 has 2 BP assigned (must have 1).\n"});
}

// ---- comparing candidates ---------------------------------------------------------------------

// A candidate with the search's reference and one of the test's, so that a dropped one can
// still be looked at.
cmGfPartition* candidate(std::vector<int> weights) {
  auto* p = new cmGfPartition(nullptr);
  p->get_ref("test");
  // This is the reference the comparison gives up for a candidate that loses, so a count falling
  // from 2 to 1 shows that it was dropped.
  p->get_ref("gridframe search");
  p->reuse_weight_vector = std::move(weights);
  return p;
}

TEST_F(HardGridframe, WithReuseOffTheFirstCandidateWins) {
  cmGfPartition* a = candidate({3});
  cmGfPartition* best = nullptr;
  EXPECT_TRUE(hard_.evaluate_and_compare_gridframe_solutions(a, best, "test"));
  EXPECT_EQ(best, a);
  // The count is unchanged because the search's reference passes from the candidate to best. It is
  // therefore released through best below.
  EXPECT_EQ(a->display_ref(), 2);
  best->rel_ref("gridframe search");
  a->rel_ref("test");
}

TEST_F(HardGridframe, WithReuseOnTheLeastDisturbingCandidateIsKept) {
  hard_.gridframe().reuse = true;
  cmGfPartition* p3 = candidate({3});
  cmGfPartition* p5 = candidate({5});
  cmGfPartition* p2 = candidate({1, 2});
  cmGfPartition* none = candidate({});
  cmGfPartition* best = nullptr;
  LogCapture log(kAllGf);

  // The comparison takes the candidate by reference and sets it to null when it is dropped, as p5
  // shows below. A separate variable keeps the named pointers usable for the checks.
  cmGfPartition* cur = p3;
  // False means the search should go on: this candidate is the best so far, but it still disturbs
  // a reusable partition.
  EXPECT_FALSE(hard_.evaluate_and_compare_gridframe_solutions(cur, best, "test"));
  EXPECT_EQ(best, p3);
  EXPECT_EQ(log.count("GF: test: cur reuse_weight_vector={3},|W2|=0,|W1|=0; remembered cur."), 1);

  cur = p5;  // a heavier weight: dropped
  EXPECT_FALSE(hard_.evaluate_and_compare_gridframe_solutions(cur, best, "test"));
  EXPECT_EQ(best, p3);
  EXPECT_EQ(cur, nullptr);
  EXPECT_EQ(p5->display_ref(), 1);
  EXPECT_EQ(log.count("GF: test: cur reuse_weight_vector {5},|W2|=0,|W1|=0 not pref. to prev {3},|W2|=0,|W1|=0; ignore "
                      "cur."),
            1);

  cur = p2;  // a lighter largest weight: replaces the best
  // {1,2} and {3} both add up to 3, so a sum could not decide between them. The largest weight
  // does, 2 against 3.
  EXPECT_FALSE(hard_.evaluate_and_compare_gridframe_solutions(cur, best, "test"));
  EXPECT_EQ(best, p2);
  EXPECT_EQ(p3->display_ref(), 1);

  cur = none;  // touches no reusable partition: ends the search
  EXPECT_TRUE(hard_.evaluate_and_compare_gridframe_solutions(cur, best, "test"));
  EXPECT_EQ(best, none);
  EXPECT_EQ(p2->display_ref(), 1);
  EXPECT_EQ(log.count("GF: test: cur solution not interfering with reusable partitions! Will use it."), 1);

  // The three losers have already lost their search reference, so only the winner's is left to
  // give up. After that each candidate has just the test's reference, which the loop releases.
  best->rel_ref("gridframe search");
  for (cmGfPartition* p : {p3, p5, p2, none}) p->rel_ref("test");
}

TEST_F(HardGridframe, WithReuseOnASmallPartitionAvoidsTheNodeCardsOfReusablePartitions) {
  load("torus 1 1 1\n");
  hard_.gridframe().reuse = true;
  // The reusable search finds nothing, so the scheduler goes on to build a new partition while the
  // weights still count.
  hard_.gridframe().reusableSearch = [](cmStep*, Accumulator*) { return -1; };
  // On this machine of one BP the choice is only among its node cards. N00 comes first in order,
  // so a result of N01 can only come from the weight.
  card("R000", "N00")->reuseWeight = 3;
  ASSERT_EQ(hard_.schedule_gridframe(step(bySize(32)), &acc_), 0);
  EXPECT_EQ(joined(placed()->nodeCardIds), "N01");

  // Off, the first node card wins whatever it disturbs.
  hard_.gridframe().reuse = false;
  ASSERT_EQ(hard_.schedule_gridframe(step(bySize(32)), &acc_), 0);
  EXPECT_EQ(joined(placed()->nodeCardIds), "N00");
}

}  // namespace

// The Gridframe machine model's tables: allocation for a machine size at each load level,
// the refusal to allocate over existing tables, and the wipe back to the empty machine.
#include "cm/gridframe/cmGfMachine.h"

#include <gtest/gtest.h>

#include "qvapi/element/ElementTestUtil.h"

namespace {

using element_test::LogCapture;

const char kAllocStart[] = "GF: cmGfMachine::allocDataStructures() of GFK machine start\n";
const char kAllocEnd[] = "GF: cmGfMachine::allocDataStructures() of GFK machine end\n";
const char kAllocRefused[] =
    "GF: ERROR - BPs or rmToQVloc or sizeToShapes not NULL. Perhaps wipeResources() not invoked?\n";

// Folds the three line indices, the shape table and each sizeToWirings entry into one answer. It
// leaves out bps and rmToQVloc, which a level 2 allocation does create, so tests check those two
// separately.
bool noTopologyTables(const cmGfMachine& m) {
  bool none = !m.sizeToShapes && !m.wireIndexToWire_X && !m.wireIndexToWire_Y && !m.wireIndexToWire_Z;
  for (const auto& perConnection : m.sizeToWirings)
    for (const auto* lists : perConnection) none = none && !lists;
  return none;
}

TEST(GfMachineTables, ANewMachineIsEmpty) {
  cmGfMachine m;
  EXPECT_EQ(m.bps, nullptr);
  EXPECT_EQ(m.rmToQVloc, nullptr);
  EXPECT_TRUE(noTopologyTables(m));
  EXPECT_TRUE(m.referencedPartitions.empty());
  // Sizes are counts and can't be negative, so a sum of 0 proves that each of the four tables is
  // empty.
  EXPECT_EQ(m.bpsByName.size() + m.switchesByName.size() + m.wiresByName.size() + m.drainedBPs.size(), 0);
  EXPECT_EQ(m.bpsByName.bucketCount(), 19u);
  EXPECT_EQ(m.drainedBPs.bucketCount(), 19u);
  EXPECT_EQ(m.initialized, 0);
  EXPECT_EQ(m.bpCount(), 0);
}

TEST(GfMachineTables, LevelTwoAllocatesOnlyThePositionTables) {
  LogCapture log;
  cmGfMachine m;
  // The size has to be set before allocation, because the tables are dimensioned from it: 3 * 2 *
  // 2 gives the 12 positions checked below.
  m.machineSize = Size3D{3, 2, 2};
  ASSERT_EQ(m.allocDataStructures(2), 0);
  ASSERT_NE(m.bps, nullptr);
  ASSERT_NE(m.rmToQVloc, nullptr);
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(m.bps[i], nullptr) << i;
    // The map starts as the identity. applyBPOrder() later copies it and overwrites just the
    // entries of BPs whose rmLoc lies inside the machine.
    EXPECT_EQ(m.rmToQVloc[i], i) << i;
  }
  EXPECT_TRUE(noTopologyTables(m));
  EXPECT_EQ(log.count(kAllocStart), 1);
  EXPECT_EQ(log.count(kAllocEnd), 1);
}

TEST(GfMachineTables, LevelOneAllocatesEveryTableForTheMachineSize) {
  cmGfMachine m;
  m.machineSize = Size3D{4, 2, 3};
  ASSERT_EQ(m.allocDataStructures(1), 0);
  ASSERT_NE(m.sizeToShapes, nullptr);
  // The table is indexed by BP count, not by position, so 4 * 2 * 3 = 24 needs 25 entries.
  // computeSizeToShapes() stores the full machine's shape at index 24 and fills gaps downwards
  // from there.
  for (int n = 0; n <= 24; ++n) EXPECT_TRUE(m.sizeToShapes[n].empty()) << n;
  const int sizes[3] = {4, 2, 3};
  for (int c = 0; c < cmGfMachine::kConnections; ++c) {
    for (int d = 0; d < cmGfMachine::kDimensions; ++d) {
      ASSERT_NE(m.sizeToWirings[c][d], nullptr) << c << d;
      for (int k = 0; k < sizes[d]; ++k) EXPECT_TRUE(m.sizeToWirings[c][d][k].empty());
    }
  }
  ASSERT_NE(m.wireIndexToWire_X, nullptr);
  ASSERT_NE(m.wireIndexToWire_Y, nullptr);
  ASSERT_NE(m.wireIndexToWire_Z, nullptr);
  // X lines by (y, z), Y lines by (x, z), Z lines by (x, y): every line exists and is empty.
  for (int y = 0; y < 2; ++y)
    for (int z = 0; z < 3; ++z) EXPECT_TRUE(m.wireIndexToWire_X[y][z].empty());
  for (int x = 0; x < 4; ++x) {
    for (int z = 0; z < 3; ++z) EXPECT_TRUE(m.wireIndexToWire_Y[x][z].empty());
    for (int y = 0; y < 2; ++y) EXPECT_TRUE(m.wireIndexToWire_Z[x][y].empty());
  }
}

TEST(GfMachineTables, AllocationOverAnyExistingTableIsRefusedAndChangesNothing) {
  const struct {
    const char* what;
    void (*prepare)(cmGfMachine&);
  } rows[] = {
      {"both position tables", [](cmGfMachine& m) { m.allocDataStructures(2); }},
      {"bps alone", [](cmGfMachine& m) { m.bps = new cmGfBP*[4](); }},
      {"rmToQVloc alone", [](cmGfMachine& m) { m.rmToQVloc = new int[4](); }},
      {"sizeToShapes alone", [](cmGfMachine& m) { m.sizeToShapes = new std::vector<Size3D>[5]; }},
  };
  for (const auto& r : rows) {
    cmGfMachine m;
    m.machineSize = Size3D{2, 2, 1};
    r.prepare(m);
    // Pointers are taken after prepare(), so the comparisons below cover null ones too: in the
    // "bps alone" row, rmToQVloc and sizeToShapes must still be null after the refused call.
    cmGfBP** bps = m.bps;
    int* loc = m.rmToQVloc;
    std::vector<Size3D>* shapes = m.sizeToShapes;
    // Capture starts only after prepare(), since the first row's own successful allocation logs
    // the end message and would break the expected count of 0.
    LogCapture log;
    EXPECT_EQ(m.allocDataStructures(1), 1) << r.what;
    EXPECT_EQ(log.count(kAllocRefused), 1) << r.what;
    EXPECT_EQ(log.count(kAllocEnd), 0) << r.what;
    EXPECT_EQ(m.bps, bps) << r.what;
    EXPECT_EQ(m.rmToQVloc, loc) << r.what;
    EXPECT_EQ(m.sizeToShapes, shapes) << r.what;
    EXPECT_EQ(m.wireIndexToWire_X, nullptr) << r.what;
    EXPECT_EQ(m.sizeToWirings[0][0], nullptr) << r.what;
  }
}

// Counts the BPs alive, so that a wipe can be seen to release them.
int liveBPs = 0;
// The counting destructor overrides a virtual one, so a BP deleted through a base class pointer is
// still counted.
class CountedBP : public cmGfBP {
 public:
  CountedBP() { ++liveBPs; }
  ~CountedBP() override { --liveBPs; }
};

TEST(GfMachineTables, WipeReleasesComponentsAndTablesButKeepsTheDrainList) {
  liveBPs = 0;
  cmGfMachine m;
  m.machineSize = Size3D{2, 1, 1};
  ASSERT_EQ(m.allocDataStructures(1), 0);
  CountedBP* kept = new CountedBP;
  kept->id = "R000";
  kept->get_ref("test");  // the test's own reference outlives the wipe
  ContextList<GfBP>::cursor_t cursor{};
  // The qualified name reaches the base class's BP list; plain m.bps is the position table that
  // hides it.
  m.GfMachine::bps.insert_last(kept, cursor);
  CountedBP* only = new CountedBP;
  only->id = "R100";
  m.GfMachine::bps.insert_last(only, cursor);
  m.bps[0] = kept;
  m.bps[1] = only;
  m.bpsByName.insert(kept->id, kept);
  m.bpsByName.insert(only->id, only);
  cmGfSwitch* sw = new cmGfSwitch;
  sw->id = "SX_R000";
  ContextList<GfSwitch>::cursor_t swCursor{};
  m.switches.insert_last(sw, swCursor);
  m.switchesByName.insert(sw->id, sw);
  m.drainedBPs.insert(kept->id, kept);
  m.initialized = 1;
  ASSERT_EQ(liveBPs, 2);

  LogCapture log;
  EXPECT_EQ(m.wipeResources(), 0);
  EXPECT_EQ(log.count("GF: cmGfMachine::wipeResources() of GFK machine start\n"), 1);
  EXPECT_EQ(log.count("GF: cmGfMachine::wipeResources() of GFK machine end\n"), 1);
  EXPECT_EQ(m.bps, nullptr);
  EXPECT_EQ(m.rmToQVloc, nullptr);
  EXPECT_TRUE(noTopologyTables(m));
  EXPECT_EQ(m.GfMachine::bps.count(), 0);
  EXPECT_EQ(m.switches.count(), 0);
  EXPECT_EQ(m.bpsByName.size(), 0);
  EXPECT_EQ(m.switchesByName.size(), 0);
  EXPECT_EQ(m.initialized, 0);
  // The survivor is kept, held by the reference taken at the start of the test.
  EXPECT_EQ(liveBPs, 1);  // the listed BP nobody else holds is gone
  EXPECT_EQ(m.drainedBPs.size(), 1);
  // The empty machine takes new tables again.
  m.machineSize = Size3D{1, 1, 1};
  EXPECT_EQ(m.allocDataStructures(2), 0);
  // The drain entry goes before the last reference does, so the list never names a deleted BP. The
  // count then falling to 0 shows that the wipe gave up the machine's own hold on kept.
  m.drainedBPs.clear();
  kept->rel_ref("test");
  EXPECT_EQ(liveBPs, 0);
}

TEST(GfMachineTables, PositionIndexRunsXFastest) {
  cmGfMachine m;
  m.machineSize = Size3D{4, 3, 2};
  EXPECT_EQ(m.bpCount(), 24);
  EXPECT_EQ(m.positionIndex(0, 0, 0), 0);
  EXPECT_EQ(m.positionIndex(1, 0, 0), 1);
  EXPECT_EQ(m.positionIndex(0, 1, 0), 4);
  EXPECT_EQ(m.positionIndex(0, 0, 1), 12);
  // With X = 4 and Y = 3 the index is x + 4 * (y + 3 * z), here 3 + 4 * (2 + 3) = 23, the last
  // position. applyBPOrder() inverts it: 23 % 4 = 3, (23 / 4) % 3 = 2, 23 / 12 = 1.
  EXPECT_EQ(m.positionIndex(Size3D{3, 2, 1}), 23);
  EXPECT_TRUE(m.insideMachine(Size3D{3, 2, 1}));
  // Each coordinate needs its own bound: unchecked, (4, 0, 0) would give index 4, which belongs to
  // (0, 1, 0).
  EXPECT_FALSE(m.insideMachine(Size3D{4, 0, 0}));
  EXPECT_FALSE(m.insideMachine(Size3D{0, 3, 0}));
  EXPECT_FALSE(m.insideMachine(Size3D{0, 0, 2}));
  EXPECT_FALSE(m.insideMachine(Size3D{-1, 0, 0}));
}

}  // namespace

// The wiring search: the bit-vector helpers, the text of a wiring, which sets of positions
// each list of sizeToWirings holds, the wires found for them on rings cabled in process, and
// the whole set-up on machines the bridge stand-in describes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/testing/GfHandTorus.h"
#include "cm/gridframe/testing/GfTestBridge.h"
#include "qvapi/element/ElementTestUtil.h"

namespace {

using element_test::LogCapture;
using gf_topology_test::HandTorus;
using V = std::vector<std::string>;

std::vector<bool> bits(const std::string& text) {
  std::vector<bool> out;
  for (char c : text) out.push_back(c == '1');
  return out;
}
std::string text(const std::vector<bool>& b) {
  std::string out;
  for (bool x : b) out += x ? '1' : '0';
  return out;
}

// The masks of one list of sizeToWirings, in list order.
V masks(const cmGfMachine& m, int conn, int dim, int k) {
  V out;
  for (const cmGfWiring& w : m.sizeToWirings[conn][dim][k - 1]) out.push_back(text(w.bp_mask));
  return out;
}

// The wiring of mask in a list, or null.
const cmGfWiring* wiringOf(const cmGfMachine& m, int conn, int dim, const std::string& mask) {
  int k = 0;
  for (char c : mask) k += c == '1';
  for (const cmGfWiring& w : m.sizeToWirings[conn][dim][k - 1])
    if (text(w.bp_mask) == mask) return &w;
  return nullptr;
}

// The ids of a wiring's wires, through the wire index of the line through position 0.
V wireIds(cmGfMachine& m, int dim, const cmGfWiring& w) {
  V out;
  const std::vector<cmGfWire*>& line = *m.lineOf(dim, 0, 0);
  for (int i : w.wireIndices) out.push_back(i >= 0 && i < static_cast<int>(line.size()) ? line[i]->id.c_str() : "?");
  return out;
}

// ---- bit vectors ----------------------------------------------------------------------------

TEST(GfWiringBits, BlocksOnALineAndOnARing) {
  const struct {
    const char* mask;
    bool line, ring;
  } rows[] = {
      {"0000", true, true},      {"0110", true, true},     {"1111", true, true},
      {"1001", false, true},     {"1010", false, false},   {"1100011", false, true},
      {"0110100", false, false}, {"1000001", false, true}, {"1", true, true},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(is_contiguous(bits(r.mask)), r.line) << r.mask;
    EXPECT_EQ(is_contiguous_wrap(bits(r.mask)), r.ring) << r.mask;
  }
  EXPECT_EQ(text(int_to_bit_vector(5, 4)), "1010");
  EXPECT_EQ(text(int_to_bit_vector(12, 4)), "0011");
  EXPECT_EQ(text(int_to_bit_vector(2047, 12)), "111111111110");
  EXPECT_EQ(text(int_to_bit_vector(9, 0)), "");
}

TEST(GfWiringBits, FirstAndLastPositionForEachConnection) {
  const struct {
    int conn;
    const char* mask;
    int first, last;
  } rows[] = {
      {GF_MESH, "1100011", 5, 1},  // the block wraps: it starts at 5 and ends at 1
      {GF_MESH, "0110", 1, 2},     {GF_MESH, "1111", 0, 3},   {GF_MESH, "0010", 2, 2}, {GF_TORUS, "0110", 1, 1},
      {GF_TORUS, "1100011", 0, 0}, {GF_MESH, "0000", -7, -9},  // an empty mask leaves both as they were
      {GF_TORUS, "", -7, -9},
  };
  for (const auto& r : rows) {
    int first = -7, last = -9;
    getFirstAndLastBP(r.conn, bits(r.mask), first, last);
    EXPECT_EQ(first, r.first) << r.conn << " " << r.mask;
    EXPECT_EQ(last, r.last) << r.conn << " " << r.mask;
  }
}

TEST(GfWiringText, MasksThenTheWireIndices) {
  cmGfWiring w;
  w.bp_mask = bits("0110");
  w.wire_mask = bits("0011100");
  w.wireIndices = {2, 3, 4};
  EXPECT_EQ(std::string(w.toString().c_str()), "bp_mask: 0110 wire_mask: 0011100 2 3 4");
  cmGfWiring empty;
  empty.bp_mask = bits("1");
  empty.wire_mask = bits("00");
  EXPECT_EQ(std::string(empty.toString().c_str()), "bp_mask: 1 wire_mask: 00");
}

// ---- the lists ------------------------------------------------------------------------------

TEST(GfWiringTable, EachListHoldsItsMasksInIncreasingOrder) {
  HandTorus y4(1, 4, 1);
  y4.ring(GF_DIM_Y);
  ASSERT_EQ(y4.load(), 0);
  ASSERT_EQ(y4.setup(), 0);
  EXPECT_EQ(masks(y4.m, GF_TORUS, GF_DIM_Y, 2), (V{"1100", "1010", "0110", "1001", "0101", "0011"}));
  EXPECT_EQ(masks(y4.m, GF_MESH, GF_DIM_Y, 2), (V{"1100", "0110", "1001", "0011"}));
  EXPECT_EQ(masks(y4.m, GF_MESH, GF_DIM_Y, 4), (V{"1111"}));
  EXPECT_EQ(masks(y4.m, GF_TORUS, GF_DIM_Y, 1), (V{"1000", "0100", "0010", "0001"}));

  // In X only blocks without wrap-around, the same in both lists.
  HandTorus x4(4, 1, 1);
  x4.ring(GF_DIM_X);
  ASSERT_EQ(x4.load(), 0);
  ASSERT_EQ(x4.setup(), 0);
  // In X only blocks without wrap-around, the same in both lists. (A plain X ring of four
  // is unfolded to c0, c1, c3, c2, so MESH blocks that would have to end at c2 after c3
  // have no wiring and are left out: see SetsWithoutAWiringStayOutOfTheTable.)
  for (int k = 1; k <= 2; k++) EXPECT_EQ(masks(x4.m, GF_MESH, GF_DIM_X, k), masks(x4.m, GF_TORUS, GF_DIM_X, k)) << k;
  EXPECT_EQ(masks(x4.m, GF_MESH, GF_DIM_X, 2), (V{"1100", "0110", "0011"}));
  EXPECT_EQ(masks(x4.m, GF_TORUS, GF_DIM_X, 3), (V{"1110", "0111"}));
  EXPECT_EQ(masks(x4.m, GF_TORUS, GF_DIM_X, 4), (V{"1111"}));
  // Every wire mask is as long as the line of the dimension through position 0.
  for (const cmGfWiring& w : x4.m.sizeToWirings[GF_TORUS][GF_DIM_X][1])
    EXPECT_EQ(w.wire_mask.size(), x4.m.lineOf(GF_DIM_X, 0, 0)->size());
}

// Masks are enumerated below 2^n for up to 10 positions and below 2048 above: a longer
// dimension is covered only in its positions 0 .. 10.
TEST(GfWiringTable, ALongDimensionIsCoveredInItsFirstElevenPositions) {
  const int choose11[] = {1, 11, 55, 165, 330, 462, 462, 330, 165, 55, 11, 1};
  for (int n : {11, 12, 16}) {
    HandTorus t(1, n, 1);
    t.ring(GF_DIM_Y);
    ASSERT_EQ(t.load(), 0);
    ASSERT_EQ(t.setup(), 0);
    for (int k = 1; k <= n; k++) {
      const size_t torus = k <= 11 ? choose11[k] : 0;
      // On a ring of exactly 11 every block counts, wrapping ones too; above, bit n-1 is never
      // set, so only the blocks inside 0 .. 10 remain.
      const size_t mesh = n == 11 ? (k == 11 ? 1 : 11) : (k <= 11 ? 12 - k : 0);
      EXPECT_EQ(t.m.sizeToWirings[GF_TORUS][GF_DIM_Y][k - 1].size(), torus) << n << " " << k;
      EXPECT_EQ(t.m.sizeToWirings[GF_MESH][GF_DIM_Y][k - 1].size(), mesh) << n << " " << k;
    }
    EXPECT_EQ(text(t.m.sizeToWirings[GF_TORUS][GF_DIM_Y][10][0].bp_mask),
              std::string(11, '1') + std::string(n - 11, '0'));
  }
}

// ---- the wires found ------------------------------------------------------------------------

TEST(GfWiringSearch, TheWiresOfEachSetOfPositions) {
  HandTorus t(1, 4, 1);
  t.ring(GF_DIM_Y);
  ASSERT_EQ(t.load(), 0);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ASSERT_EQ(t.setup(), 0);
  const struct {
    const char* what;
    int conn;
    const char* mask;
    V wires;
  } rows[] = {
      {"one BP of a MESH: no wire", GF_MESH, "0100", V{}},
      {"one BP of a TORUS: closed on its own switch", GF_TORUS, "0010", V{"R020>SY_R020", "SY_R020>R020"}},
      {"a MESH line: the ends give one switch wire each", GF_MESH, "0110",
       V{"R010>SY_R010", "SY_R010>SY_R020", "SY_R020>R020"}},
      {"the whole ring as a TORUS: every BP gives both", GF_TORUS, "1111",
       V{"R000>SY_R000", "SY_R000>SY_R010", "SY_R010>R010", "R010>SY_R010", "SY_R010>SY_R020", "SY_R020>R020",
         "R020>SY_R020", "SY_R020>SY_R030", "SY_R030>R030", "R030>SY_R030", "SY_R030>SY_R000", "SY_R000>R000"}},
      {"positions 1 and 3 only passed through", GF_TORUS, "1010",
       V{"R000>SY_R000", "SY_R000>SY_R010", "SY_R010>SY_R020", "SY_R020>R020", "R020>SY_R020", "SY_R020>SY_R030",
         "SY_R030>SY_R000", "SY_R000>R000"}},
      {"a MESH block across the end of the ring", GF_MESH, "1001",
       V{"R030>SY_R030", "SY_R030>SY_R000", "SY_R000>R000"}},
  };
  for (const auto& r : rows) {
    const cmGfWiring* w = wiringOf(t.m, r.conn, GF_DIM_Y, r.mask);
    ASSERT_NE(w, nullptr) << r.what;
    EXPECT_EQ(wireIds(t.m, GF_DIM_Y, *w), r.wires) << r.what;
    for (int i : w->wireIndices) EXPECT_TRUE(w->wire_mask[i]) << r.what << " " << i;
  }
  // Wires of a line are numbered SY>R, R>SY, ring per position: {2} uses 7 then 6.
  EXPECT_EQ(log.count("GF: sizeToWirings[TORUS][Y][size=0][2] = bp_mask: 0010 wire_mask: 000000110000 7 6\n"), 1);
  EXPECT_EQ(log.count("GF: findWiring(dim=1, conn=1, bp_mask=\"1010\", first_bp=R000 index=0, last_bp=R000 index=0\n"),
            1);
  EXPECT_GE(log.count("GF:     wire[0]: R020>SY_R020 from=R020:2 to=SY_R020:0\n"), 1);
}

TEST(GfWiringSearch, AMeshBlockThatWrapsRunsFromItsFirstToItsLastPosition) {
  HandTorus t(1, 7, 1);
  t.ring(GF_DIM_Y);
  ASSERT_EQ(t.load(), 0);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ASSERT_EQ(t.setup(), 0);
  const cmGfWiring* w = wiringOf(t.m, GF_MESH, GF_DIM_Y, "1100011");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(wireIds(t.m, GF_DIM_Y, *w),
            (V{"R050>SY_R050", "SY_R050>SY_R060", "SY_R060>R060", "R060>SY_R060", "SY_R060>SY_R000", "SY_R000>R000",
               "R000>SY_R000", "SY_R000>SY_R010", "SY_R010>R010"}));
  EXPECT_EQ(
      log.count("GF: findWiring(dim=1, conn=0, bp_mask=\"1100011\", first_bp=R050 index=5, last_bp=R010 index=1\n"), 1);
}

TEST(GfWiringSearch, TheFewestWiresWinAndSplitWiresAreUsed) {
  HandTorus t(8, 1, 1);
  t.ring(GF_DIM_X);
  t.splitX();
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.setup(), 0);
  // Positions 1 and 2 hold c1 and c7: c1 -> c2 along the ring, then the split wire to c7,
  // rather than six ring wires.
  const cmGfWiring* w = wiringOf(t.m, GF_MESH, GF_DIM_X, "01100000");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(wireIds(t.m, GF_DIM_X, *w), (V{"R100>SX_R100", "SX_R100>SX_R200", "SX_R200>>SX_R700", "SX_R700>R700"}));
  // Every pair of neighbouring positions of the unfolded ring has a wiring; positions 5, 6, 7
  // (c3, c5, c4) have none as a MESH: c5 is entered only from c4, and c4 only from c3.
  EXPECT_EQ(masks(t.m, GF_MESH, GF_DIM_X, 2).size(), 7u);
  const cmGfWiring* back = wiringOf(t.m, GF_MESH, GF_DIM_X, "00000110");  // c3 to c5
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(wireIds(t.m, GF_DIM_X, *back), (V{"R300>SX_R300", "SX_R300>SX_R400", "SX_R400>SX_R500", "SX_R500>R500"}));
  EXPECT_EQ(wiringOf(t.m, GF_MESH, GF_DIM_X, "00000111"), nullptr);
  EXPECT_NE(wiringOf(t.m, GF_TORUS, GF_DIM_X, "00000111"), nullptr);
}

// Sets of positions that no path of wires joins are not offered: a wiring without wires would
// let a partition pass the solution check with no wire booked in that dimension.
TEST(GfWiringSearch, SetsWithoutAWiringStayOutOfTheTable) {
  HandTorus t(1, 3, 1);
  t.ring(GF_DIM_Y);
  t.removeWire("SY_R020>SY_R000");  // the ring is open between positions 2 and 0
  ASSERT_EQ(t.load(), 0);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ASSERT_EQ(t.setup(), 0);
  EXPECT_EQ(masks(t.m, GF_MESH, GF_DIM_Y, 2), (V{"110", "011"}));
  EXPECT_EQ(masks(t.m, GF_MESH, GF_DIM_Y, 3), (V{"111"}));
  EXPECT_EQ(masks(t.m, GF_TORUS, GF_DIM_Y, 1), (V{"100", "010", "001"}));
  EXPECT_TRUE(masks(t.m, GF_TORUS, GF_DIM_Y, 2).empty());
  EXPECT_TRUE(masks(t.m, GF_TORUS, GF_DIM_Y, 3).empty());
  for (const char* m : {"101", "110", "011", "111"})
    EXPECT_EQ(log.count(std::string("GF: findWiring() - no solution for \"") + m + "\"\n"),
              m == std::string("101") ? 2 : 1)
        << m;
  EXPECT_EQ(log.count("GF: findWiring() - no solution for"), 5);  // MESH 101; TORUS 110, 101, 011, 111
  EXPECT_EQ(log.count("GF: sizeToWirings[MESH][Y][size=1]: \"101\" left out, no wiring\n"), 1);
  // What stays has its wires.
  for (int k = 2; k <= 3; k++)
    for (const cmGfWiring& w : t.m.sizeToWirings[GF_MESH][GF_DIM_Y][k - 1]) EXPECT_FALSE(w.wireIndices.empty());
}

TEST(GfWiringSearch, FindWiringAppendsAndLeavesTheListAloneWithoutASolution) {
  HandTorus t(1, 3, 1);
  t.ring(GF_DIM_Y);
  t.removeWire("SY_R020>SY_R000");
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.setup(), 0);
  cmGfWire* marker = *t.m.wiresByName.find("R000>SY_R000");
  std::vector<cmGfWire*> wires{marker};
  EXPECT_TRUE(t.m.findWiring(GF_DIM_Y, GF_TORUS, bits("110"), wires));
  EXPECT_EQ(wires.size(), 1u);
  EXPECT_FALSE(t.m.findWiring(GF_DIM_Y, GF_MESH, bits("110"), wires));
  ASSERT_EQ(wires.size(), 4u);
  EXPECT_EQ(wires[0], marker);
  EXPECT_EQ(wires[1], marker);  // position 0's wire into its switch, appended after it
  EXPECT_EQ(wires[3]->id, string("SY_R010>R010"));
}

// ---- machines the stand-in describes --------------------------------------------------------

class GfTopologyFromBridge : public gf_test::GfBridgeTest {};

TEST_F(GfTopologyFromBridge, TheSetUpOfADescribedTorus) {
  rm_GFK desc = describe("torus 4 2 3\n");
  ASSERT_NE(desc, nullptr);
  cmGfMachine m;
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(m.initResources(desc, 1), 0);
  // The plain X ring of four is unfolded: positions hold x = 0, 1, 3, 2.
  const char* xs[] = {"R000", "R100", "R300", "R200"};
  for (int x = 0; x < 4; x++) EXPECT_EQ(m.bps[x]->id, string(xs[x])) << x;
  EXPECT_EQ(m.bps[m.positionIndex(2, 1, 2)]->id, string("R312"));
  EXPECT_EQ(m.rmToQVloc[m.positionIndex(3, 0, 0)], 2);
  // Every switch and wire is linked, every line cabled alike, and every set of positions of
  // a ring has its wiring.
  for (const char* id : {"SX_R000", "SY_R312", "SZ_R101"}) EXPECT_NE((*m.switchesByName.find(id))->bp, nullptr) << id;
  EXPECT_EQ(log.count("is not cabled like line"), 0);
  EXPECT_EQ(masks(m, GF_TORUS, GF_DIM_Z, 2), (V{"110", "101", "011"}));
  EXPECT_EQ(masks(m, GF_MESH, GF_DIM_X, 2), (V{"1100", "0110", "0011"}));
  // Without split wires the unfolded X ring (c0, c1, c3, c2) cannot be run through as a MESH
  // that ends at c2 after c3: those blocks are left out.
  EXPECT_EQ(masks(m, GF_MESH, GF_DIM_X, 3), (V{"1110"}));
  EXPECT_TRUE(masks(m, GF_MESH, GF_DIM_X, 4).empty());
  EXPECT_EQ(log.count("GF: findWiring() - no solution for"), 2);
  EXPECT_EQ(log.count("GF: findWiring() - no solution for \"0111\"\n"), 1);
  EXPECT_EQ(log.count("GF: findWiring() - no solution for \"1111\"\n"), 1);
  ASSERT_EQ(m.sizeToShapes[6].size(), 1u);
  EXPECT_EQ(m.sizeToShapes[6][0], (Size3D{1, 2, 3}));
  EXPECT_EQ(masks(m, GF_MESH, GF_DIM_Y, 1), (V{"10", "01"}));
}

TEST_F(GfTopologyFromBridge, AnEightRingWithoutSplitWiresKeepsItsCycle) {
  rm_GFK desc = describe("torus 8 1 1\n");
  ASSERT_NE(desc, nullptr);
  cmGfMachine m;
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(m.initResources(desc, 1), 0);
  EXPECT_EQ(log.count("GF: ERROR - computeBPOrderXOrder() GF split wires incorrectly configured.\n"), 1);
  for (int x = 0; x < 8; x++) EXPECT_EQ(m.bps[x]->rmLoc, (Size3D{x, 0, 0})) << x;
}

TEST_F(GfTopologyFromBridge, SplitCablingUnfoldsTheXRing) {
  rm_GFK desc = describe("torus 8 2 1 splitx\n");
  ASSERT_NE(desc, nullptr);
  cmGfMachine m;
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(m.initResources(desc, 1), 0);
  EXPECT_EQ(log.count("split wires incorrectly configured"), 0);
  const char* xs[] = {"R000", "R100", "R700", "R200", "R600", "R300", "R500", "R400"};
  for (int x = 0; x < 8; x++) {
    EXPECT_EQ(m.bps[x]->id, string(xs[x])) << x;
    EXPECT_EQ(m.bps[m.positionIndex(x, 1, 0)]->rmLoc.x, m.bps[x]->rmLoc.x) << x;  // the other line alike
  }
  EXPECT_EQ(log.count("is not cabled like line"), 0);
  // Neighbouring positions 1 and 2 (c1, c7) are joined through the split wire from c2.
  const cmGfWiring* w = wiringOf(m, GF_MESH, GF_DIM_X, "01100000");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(wireIds(m, GF_DIM_X, *w), (V{"R100>SX_R100", "SX_R100>SX_R200", "SX_R200>>SX_R700", "SX_R700>R700"}));
}

// Wirings are found on the line through position 0 and applied to the others by wire index:
// a line cabled otherwise is reported by the set-up.
TEST_F(GfTopologyFromBridge, ALineCabledOtherwiseIsReported) {
  rm_GFK desc = describe(
      "torus 2 3 1\n"
      "uncable SY_R100>SY_R110\n"
      "cable SY_R100:4 SY_R120:3\n");
  ASSERT_NE(desc, nullptr);
  cmGfMachine m;
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(m.initResources(desc, 1), 1);
  EXPECT_EQ(log.count("GF: ERROR - Failed to setup GF data structures in cmGfMachine"), 1);
  EXPECT_EQ(log.count("GF: ERROR - line [1][0] of dimension Y is not cabled like line [0][0]: wire SY_R100>SY_R120 "
                      "does not match wire SY_R000>SY_R010 at index 2\n"),
            1);
}

}  // namespace

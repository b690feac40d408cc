// The Gridframe machine's topology set-up on machines cabled in process (so that each case
// can cable a ring its own way): the links between components, the BP order along each
// dimension, the shapes of each size and their rotations, the wire index of every line and
// the check that every line is cabled like the first.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/core/CycleContext.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/testing/GfHandTorus.h"
#include "qvapi/element/ElementTestUtil.h"

namespace {

using element_test::LogCapture;
using gf_topology_test::HandTorus;

// The blank goes in front of each shape but the first, so the result has none at either end and an
// empty list gives an empty text.
std::string ids(const std::vector<Size3D>& shapes) {
  std::string out;
  for (const Size3D& s : shapes) out += (out.empty() ? "" : " ") + std::string(s.text().c_str());
  return out;
}

// ---- linking --------------------------------------------------------------------------------

TEST(GfTopologyLinking, EverySwitchKnowsItsBPAndEveryWireItsEnds) {
  // After linking, the ids held by wires and switches must have become pointers in both
  // directions: switch to BP, BP to its switches, wire to its ends and each end to its wires. Only
  // the X ring is cabled, which keeps the lists short enough to check by position.
  HandTorus t(2, 1, 1);
  t.ring(GF_DIM_X);
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.m.wireBPsAndSwitches(), 0);
  cmGfBP* r000 = *t.m.bpsByName.find("R000");
  cmGfSwitch* sx = *t.m.switchesByName.find("SX_R000");
  cmGfSwitch* sx1 = *t.m.switchesByName.find("SX_R100");
  EXPECT_EQ(sx->bp, r000);
  // The Y and Z switches exist although the machine is one BP deep in those dimensions and no ring
  // was cabled there.
  ASSERT_EQ(r000->switches.size(), 3u);
  EXPECT_EQ(r000->getSwitch(GF_DIM_X), sx);
  EXPECT_EQ(r000->getSwitch(GF_DIM_Z)->id, string("SZ_R000"));
  cmGfWire* ring = *t.m.wiresByName.find("SX_R000>SX_R100");
  EXPECT_EQ(ring->from, sx);
  EXPECT_EQ(ring->to, sx1);
  // Out-wires of a switch: back into its BP, then along the ring, in the bridge's order.
  ASSERT_EQ(sx->outWires.size(), 2u);
  EXPECT_EQ(sx->outWires[0]->id, string("SX_R000>R000"));
  EXPECT_EQ(sx->outWires[1], ring);
  ASSERT_EQ(sx1->inWires.size(), 2u);
  // The in-wires follow the same pattern as the out-wires: the BP's own wire first, then the one
  // that arrives over the ring.
  EXPECT_EQ(sx1->inWires[1], ring);
  EXPECT_EQ(r000->toSwitchWire(GF_DIM_Y)->id, string("R000>SY_R000"));
  EXPECT_EQ(r000->fromSwitchWire(GF_DIM_Y)->id, string("SY_R000>R000"));
  // One wire to and one from each of the three switches. Ring wires run between switches and do
  // not count here.
  EXPECT_EQ(r000->outWires.size(), 3u);
  EXPECT_EQ(r000->inWires.size(), 3u);
}

// An id that resolves to nothing gives 1, and ends that were found but may not be joined give 4.
// Each case adds a single bad switch or wire to an otherwise sound 2x1x1 machine, so the code and
// the line can come from that addition only.
TEST(GfTopologyLinking, UnknownIdsAndInconsistentWiresFailWithTheirLine) {
  struct Case {
    const char* what;
    void (*cable)(HandTorus&);
    int rc;
    const char* line;
  } cases[] = {
      {"switch of an unknown BP", [](HandTorus& t) { t.switchOf("SY_R100", "R900"); }, 1,
       "GF: ERROR - bp R900 assigned to switch SY_R100 is not found in bp hash.\n"},
      {"unknown from end", [](HandTorus& t) { t.addWire("W1", "NOPE", 0, "SX_R000", 2); }, 1,
       "GF: ERROR - wire's W1 fromComponentId NOPE is not found in bp/switch hash.\n"},
      {"unknown to end", [](HandTorus& t) { t.addWire("W2", "SX_R000", 3, "NOPE", 2); }, 1,
       "GF: ERROR - wire's W2 toComponentId NOPE is not found in bp/switch hash.\n"},
      {"switches of two dimensions", [](HandTorus& t) { t.addWire("W3", "SX_R000", 3, "SY_R100", 2); }, 4,
       "GF: ERROR - Inconsistent data. Wire W3 connects switch=SX_R000 dim=0 to switch=SY_R100 dim=1 of different "
       "dimensions.\n"},
      {"two BPs", [](HandTorus& t) { t.addWire("W4", "R000", 0, "R100", 1); }, 4,
       "GF: ERROR - Inconsistent data. Wire W4 connects BP R000 to BP R100. Illegal to connect two BPs.\n"},
  };
  for (const Case& c : cases) {
    HandTorus t(2, 1, 1);
    t.ring(GF_DIM_X);
    c.cable(t);
    // Loading accepts the bad cabling, because ids are resolved only at linking. The log capture
    // starts after it, so the line counted below comes from wireBPsAndSwitches.
    ASSERT_EQ(t.load(), 0) << c.what;
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(t.m.wireBPsAndSwitches(), c.rc) << c.what;
    EXPECT_EQ(log.count(c.line), 1) << c.what;
  }
}

// A wire end is looked up by id alone, so an id shared by a switch and a BP needs a fixed winner.
// The test makes one and checks that the switch is taken.
TEST(GfTopologyLinking, AnIdNamingASwitchAndABPIsTheSwitch) {
  HandTorus t(2, 1, 1);
  t.ring(GF_DIM_X);
  t.addSwitch("R100", "R000", GF_DIM_X);  // a switch that bears the id of BP R100
  // R100's wires to its Y and Z switches would now join switches of two dimensions.
  for (const char* w : {"R100>SY_R100", "SY_R100>R100", "R100>SZ_R100", "SZ_R100>R100"}) t.removeWire(w);
  // Both ends are X switches if R100 resolves to the new switch, so the wire passes the check for
  // equal dimensions. The X wires of R100 can stay for the same reason.
  t.addWire("W", "SX_R000", 5, "R100", 4);
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.m.wireBPsAndSwitches(), 0);
  cmGfWire* w = *t.m.wiresByName.find("W");
  EXPECT_EQ(w->to, *t.m.switchesByName.find("R100"));
  // Had the BP been chosen, this would be true, and the pointer compared above would be a BP's.
  EXPECT_FALSE(w->isToBP());
}

// ---- BP order -------------------------------------------------------------------------------

// The ids of the BPs along X (y = z = 0) after the set-up.
std::vector<std::string> xOrder(HandTorus& t) {
  std::vector<std::string> out;
  for (int x = 0; x < t.m.machineSize.x; x++) out.push_back(t.m.bps[x]->id.c_str());
  return out;
}

// Unfolding keeps the first BP and then takes the rest of the cycle alternately from its front and
// its back. For five BPs in the cycle 0 1 2 3 4 that gives 0, then 1 and 4, then 2 and 3. Eight
// BPs are unfolded only when the split wires are found; without them the plain cycle is kept and
// one error is logged, but the set-up still returns 0.
TEST(GfTopologyOrder, TheXRingIsUnfoldedWhenItsSplitWiresAreThere) {
  using V = std::vector<std::string>;
  struct Case {
    const char* what;
    int n;
    bool split;
    V order;
    int splitErrors;
  } cases[] = {
      {"one BP", 1, false, V{"R000"}, 0},
      {"two: the cycle, no split wire checked", 2, false, V{"R000", "R100"}, 0},
      {"four: no split wire checked, unfolded", 4, false, V{"R000", "R100", "R300", "R200"}, 0},
      {"five: the odd middle last", 5, false, V{"R000", "R100", "R400", "R200", "R300"}, 0},
      {"eight with split wires", 8, true, V{"R000", "R100", "R700", "R200", "R600", "R300", "R500", "R400"}, 0},
      {"eight without: the plain cycle", 8, false, V{"R000", "R100", "R200", "R300", "R400", "R500", "R600", "R700"},
       1},
  };
  for (const Case& c : cases) {
    HandTorus t(c.n, 1, 1);
    t.ring(GF_DIM_X);
    if (c.split) t.splitX();
    ASSERT_EQ(t.load(), 0) << c.what;
    LogCapture log(D_ALWAYS);
    ASSERT_EQ(t.setup(), 0) << c.what;
    EXPECT_EQ(xOrder(t), c.order) << c.what;
    EXPECT_EQ(log.count("GF: ERROR - computeBPOrderXOrder() GF split wires incorrectly configured.\n"), c.splitErrors)
        << c.what;
    EXPECT_EQ(log.count("GF: orderBPsRelativeToTopology dim=0 dim_size=" + std::to_string(c.n) + "\n"), 1) << c.what;
    // The order found is logged switch by switch, in position order.
    std::vector<std::string> logged;
    for (const std::string& l : log.lines()) {
      size_t at = l.find("GF: switch=SX_");
      // Whatever stands before the tag in a captured line is cut off, so the rest can be compared
      // as a whole, newline included.
      if (at != std::string::npos) logged.push_back(l.substr(at));
    }
    // This has to stop the test on a mismatch, since the loop below indexes c.order by the
    // positions of logged.
    ASSERT_EQ(logged.size(), c.order.size()) << c.what;
    for (size_t p = 0; p < logged.size(); p++)
      EXPECT_EQ(logged[p], "GF: switch=SX_" + c.order[p] + " bp=" + c.order[p] + "\n") << c.what;
    // Every BP's loc is its new position and rmToQVloc leads from its bridge location there.
    for (int x = 0; x < c.n; x++) {
      cmGfBP* bp = t.m.bps[x];
      EXPECT_EQ(bp->loc, (Size3D{x, 0, 0})) << c.what << " " << x;
      // With eight BPs and split wires, R700 moves from bridge position 7 to position 2, so
      // rmToQVloc[7] must be 2.
      EXPECT_EQ(t.m.rmToQVloc[t.m.positionIndex(bp->rmLoc)], x) << c.what << " " << x;
    }
  }
}

// Eight BPs need the pairs 2-7 and 3-6 joined both ways. Three of those four wires are cabled
// here, and that must count as not split.
TEST(GfTopologyOrder, TheSplitCheckNeedsBothDirections) {
  HandTorus t(8, 1, 1);
  t.ring(GF_DIM_X);
  t.addWire("c2>c7", "SX_R200", 5, "SX_R700", 4);
  t.addWire("c7>c2", "SX_R700", 5, "SX_R200", 4);
  t.addWire("c3>c6", "SX_R300", 5, "SX_R600", 4);  // no wire back from c6 to c3
  ASSERT_EQ(t.load(), 0);
  LogCapture log(D_ALWAYS);
  ASSERT_EQ(t.setup(), 0);
  EXPECT_EQ(log.count("GF: ERROR - computeBPOrderXOrder() GF split wires incorrectly configured.\n"), 1);
  // Unfolded, position 2 would hold R700. R200 there shows that the plain cycle was kept.
  EXPECT_EQ(t.m.bps[2]->id, string("R200"));
}

// Y and Z take the order of their ring as it is, without the unfolding that X gets. The Y ring 0 2
// 1 3 tells the two apart, because unfolding it would give 0 2 3 1.
TEST(GfTopologyOrder, YAndZFollowTheirRingsAndLeaveTheOtherCoordinates) {
  // Three different sizes make a mix-up of two axes show as a wrong BP or index.
  HandTorus t(2, 4, 3);
  t.ring(GF_DIM_X);
  t.ring(GF_DIM_Y, {0, 2, 1, 3});  // the Y ring runs y = 0, 2, 1, 3 in every line
  t.ring(GF_DIM_Z, {0, 2, 1});
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.setup(), 0);
  // Position (x, y, z) holds the BP at bridge location (x, ring_y[y], ring_z[z]).
  const int ringY[] = {0, 2, 1, 3}, ringZ[] = {0, 2, 1};
  for (int z = 0; z < 3; z++)
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 2; x++) {
        cmGfBP* bp = t.m.bps[t.m.positionIndex(x, y, z)];
        // Position (1, 1, 2), for example, must hold the BP from bridge location (1, 2, 1): x is
        // untouched, ringY[1] is 2 and ringZ[2] is 1.
        EXPECT_EQ(bp->rmLoc, (Size3D{x, ringY[y], ringZ[z]})) << x << y << z;
        EXPECT_EQ(bp->loc, (Size3D{x, y, z}));
        EXPECT_EQ(t.m.rmToQVloc[t.m.positionIndex(bp->rmLoc)], t.m.positionIndex(x, y, z));
      }
}

// The ring 0, 2, 1 lacks its last wire, from y = 1 back to y = 0, so following it never returns to
// the start.
TEST(GfTopologyOrder, ABrokenRingKeepsItsOrderAndDoesNotFailTheSetUp) {
  HandTorus t(1, 3, 1);
  t.ring(GF_DIM_Y, {0, 2, 1});
  t.removeWire("SY_R010>SY_R000");  // the ring does not close
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.m.wireBPsAndSwitches(), 0);
  // The call for a single dimension reports the failure. The call for all dimensions below returns
  // 0 all the same, so a broken ring does not stop the set-up.
  EXPECT_EQ(t.m.orderBPsRelativeToTopology(GF_DIM_Y), 1);
  EXPECT_EQ(t.m.orderBPsRelativeToTopology(), 0);
  // If the broken order had been applied, position 1 would hold the BP from y = 2.
  for (int y = 0; y < 3; y++) EXPECT_EQ(t.m.bps[y]->rmLoc, (Size3D{0, y, 0}));
}

// applyBPOrder must refuse an order that does not fill each position, and must do so before it
// changes the machine. Both bad orders run on the same machine, so a trace left by the first would
// also upset the second.
TEST(GfTopologyOrder, AnOrderThatLeavesAPositionEmptyChangesNothing) {
  HandTorus t(3, 1, 1);
  t.ring(GF_DIM_X);
  ASSERT_EQ(t.load(), 0);
  ASSERT_EQ(t.m.wireBPsAndSwitches(), 0);
  cmGfSwitch* s0 = *t.m.switchesByName.find("SX_R000");
  cmGfSwitch* s2 = *t.m.switchesByName.find("SX_R200");
  const struct {
    const char* what;
    cmGfSwitch* order[3];
  } cases[] = {{"a layer twice", {s2, s0, s2}}, {"a missing switch", {s2, nullptr, s0}}};
  for (const auto& c : cases) {
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(t.m.applyBPOrder(c.order, GF_DIM_X), 1) << c.what;
    EXPECT_EQ(log.count("GF: ERROR - applyBPOrder() BP structure missing BP. Perhaps order[] is corrupt\n"), 1);
    EXPECT_EQ(xOrder(t), (std::vector<std::string>{"R000", "R100", "R200"})) << c.what;
    // The second order asks for R200 at position 0. Its loc is still 2, so a refused order leaves
    // the BPs' own coordinates alone as well as the bps list.
    EXPECT_EQ(t.m.bps[2]->loc, (Size3D{2, 0, 0})) << c.what;
  }
  // A complete order still works after the two refusals. R000 now stands last, which is why bridge
  // position 0 leads to 2 below.
  cmGfSwitch* reversed[3] = {s2, *t.m.switchesByName.find("SX_R100"), s0};
  EXPECT_EQ(t.m.applyBPOrder(reversed, GF_DIM_X), 0);
  EXPECT_EQ(xOrder(t), (std::vector<std::string>{"R200", "R100", "R000"}));
  EXPECT_EQ(t.m.rmToQVloc[0], 2);
}

// ---- shapes ---------------------------------------------------------------------------------

TEST(GfTopologyShapes, EachSizeListsTheCanonicalBoxesOrTheNextLargerSizes) {
  // Boxes are written with the smallest side first, whatever way round the machine lies. A size
  // that no fitting box fills takes the list of the next size that has one: on 4x4x8 a size of 11
  // would need 1x1x11, which is too long, so it gets the three boxes of 12. Size 0 is answered
  // like size 1.
  struct Case {
    Size3D machine;
    int size;
    const char* shapes;
  } cases[] = {
      {{1, 1, 1}, 1, "1x1x1"},
      {{1, 1, 1}, 0, "1x1x1"},
      {{4, 4, 8}, 8, "1x1x8 1x2x4 2x2x2"},
      {{4, 4, 8}, 7, "1x1x7"},
      {{4, 4, 8}, 11, "1x2x6 1x3x4 2x2x3"},
      {{4, 4, 8}, 12, "1x2x6 1x3x4 2x2x3"},
      {{4, 4, 8}, 128, "4x4x8"},
      {{8, 4, 4}, 128, "4x4x8"},  // the machine's own size, sorted
      {{8, 4, 4}, 8, "1x1x8 1x2x4 2x2x2"},
      {{2, 2, 2}, 3, "1x2x2"},  // boxes of 1, 2, 4 and 8 BPs only
      {{2, 2, 2}, 5, "2x2x2"},
      {{2, 2, 2}, 7, "2x2x2"},
      {{3, 1, 2}, 6, "1x2x3"},
  };
  for (const Case& c : cases) {
    cmGfMachine m;
    // No BP or wire is loaded, since the shapes follow from machineSize alone.
    m.machineSize = c.machine;
    ASSERT_EQ(m.allocDataStructures(1), 0);
    m.computeSizeToShapes();
    EXPECT_EQ(ids(m.sizeToShapes[c.size]), c.shapes) << c.machine.text().c_str() << " " << c.size;
  }
}

TEST(GfTopologyShapes, RotationsThatFitAreAddedOnceAndTheOthersGiveAReasonOnce) {
  // The expected texts also fix the order in which the six rotations are tried. For sides a, b, c
  // it is abc, acb, bca, bac, cab, cba, as 1x2x4 shows. With equal sides some of the six coincide,
  // so 1x1x2 leaves three.
  struct Case {
    Size3D machine, shape;
    const char* rotations;
    std::vector<std::string> reasons;
  } cases[] = {
      {{2, 2, 2}, {1, 1, 2}, "1x1x2 1x2x1 2x1x1", {}},
      {{4, 4, 8}, {1, 2, 4}, "1x2x4 1x4x2 2x4x1 2x1x4 4x1x2 4x2x1", {}},
      {{2, 2, 3},
       {1, 1, 3},
       "1x1x3",
       {"shape 1x3x1 does not fit machine 2x2x3.\n", "shape 3x1x1 does not fit machine 2x2x3.\n"}},
  };
  for (const Case& c : cases) {
    cmGfMachine m;
    m.machineSize = c.machine;
    CycleContext cycle;
    std::vector<Size3D> list;
    LogCapture log(D_ALWAYS | D_FULLDEBUG);
    m.addValidRotationsOf(c.shape, list, &cycle);
    m.addValidRotationsOf(c.shape, list, &cycle);  // again: nothing new
    EXPECT_EQ(ids(list), c.rotations) << c.shape.text().c_str();
    std::vector<std::string> reasons;
    for (const string& r : cycle.reasons()) reasons.push_back(r.c_str());
    EXPECT_EQ(reasons, c.reasons) << c.shape.text().c_str();
    // A rotation that does not fit never enters the list, so each of its two orders among
    // the six is traced at each call; the reason is kept once.
    for (const std::string& r : c.reasons) EXPECT_EQ(log.count("GF: addValidRotationsOf: " + r), 4);
  }
  // Without a cycle the shape is only traced.
  cmGfMachine m;
  m.machineSize = Size3D{1, 1, 1};
  std::vector<Size3D> list;
  // None of the rotations of two BPs fits a machine of one, so each of the six takes the path that
  // would add a reason, here with no cycle to add it to.
  m.addValidRotationsOf(Size3D{1, 1, 2}, list, nullptr);
  EXPECT_TRUE(list.empty());
}

// The expected scores all fit one sum: 10000000 for each of y and z that spans the machine,
// 1000000 for each of y and z that is 1, 1000 times y + z, and 999 less the number of BPs. On
// 4x4x8 the shape 2x4x1 gets 10000000 + 1000000 + 5000 + 991 = 11005991. A full x adds nothing, as
// 4x2x1 shows. The highest score sorts first.
TEST(GfTopologyShapes, RotationsSortByTheirPreferenceScore) {
  cmGfMachine m;
  m.machineSize = Size3D{4, 4, 8};
  cmGfMachine::shape_compare_rot_pref pref{&m};
  const struct {
    Size3D shape;
    int score;
  } scores[] = {{{2, 4, 1}, 11005991}, {{1, 4, 2}, 10006991}, {{2, 1, 4}, 1005991},  {{4, 2, 1}, 1003991},
                {{4, 1, 2}, 1003991},  {{1, 2, 4}, 6991},     {{4, 4, 8}, 20012871}, {{1, 1, 1}, 2002998}};
  for (const auto& s : scores) EXPECT_EQ(pref.getScore(s.shape), s.score) << s.shape.text().c_str();

  std::vector<Size3D> list;
  m.addValidRotationsOf(Size3D{1, 2, 4}, list, nullptr);
  m.sortShapesByRotationPreference(list);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(ids({list[0], list[1], list[2]}), "2x4x1 1x4x2 2x1x4");
  // 4x2x1 and 4x1x2 both score 1003991, so the sort may leave them either way round and the test
  // accepts both.
  const std::string tie = ids({list[3], list[4]});
  EXPECT_TRUE(tie == "4x2x1 4x1x2" || tie == "4x1x2 4x2x1") << tie;
  EXPECT_EQ(list[5], (Size3D{1, 2, 4}));
  std::vector<Size3D> empty;
  // An empty list must pass through the sort unchanged.
  m.sortShapesByRotationPreference(empty);
  EXPECT_TRUE(empty.empty());
}

// ---- wire indices ---------------------------------------------------------------------------

std::vector<std::string> lineIds(const std::vector<cmGfWire*>& line) {
  std::vector<std::string> out;
  for (const cmGfWire* w : line) out.push_back(w->id.c_str());
  return out;
}

// A wire's place in its line becomes its index, so the order must be the same in each parallel
// line. Position along the dimension decides first and the from port second.
TEST(GfTopologyWireIndex, EachLineIsSortedByTheFromEndsPositionThenPort) {
  HandTorus t(2, 2, 1);
  t.ring(GF_DIM_X);
  t.ring(GF_DIM_Y);
  ASSERT_EQ(t.load(), 0);
  LogCapture log(D_ALWAYS | D_FULLDEBUG);
  ASSERT_EQ(t.setup(), 0);
  // X line at y = 1: the wires whose from end lies at x = 0 (BP port 0, switch ports 1 and 3)
  // before those at x = 1.
  const std::vector<cmGfWire*>& line = t.m.wireIndexToWire_X[1][0];
  // Each of the two BPs contributes three wires: one to its switch, one back and one along the
  // ring.
  EXPECT_EQ(lineIds(line), (std::vector<std::string>{"R010>SX_R010", "SX_R010>R010", "SX_R010>SX_R110", "R110>SX_R110",
                                                     "SX_R110>R110", "SX_R110>SX_R010"}));
  // The index serves as the bit number in wiring masks, so it must match the place in the list
  // without gaps or repeats.
  for (size_t k = 0; k < line.size(); k++) EXPECT_EQ(line[k]->index, static_cast<int>(k));
  // Y lines hold the Y wires; Z lines (size 1, no ring) the two BP wires only.
  EXPECT_EQ(lineIds(t.m.wireIndexToWire_Y[1][0]),
            (std::vector<std::string>{"SY_R100>R100", "R100>SY_R100", "SY_R100>SY_R110", "SY_R110>R110", "R110>SY_R110",
                                      "SY_R110>SY_R100"}));
  // Here and in Y the switch's wire comes before the BP's, the reverse of X, because fromPort
  // decides between wires that start at one position.
  EXPECT_EQ(lineIds(t.m.wireIndexToWire_Z[0][1]), (std::vector<std::string>{"SZ_R010>R010", "R010>SZ_R010"}));
  EXPECT_EQ(log.count("GF: wireIndexToWire_X[1][0][2]=SX_R010>SX_R110\n"), 1);
  EXPECT_EQ(log.count("GF: wireIndexToWire_Z[0][1][1]=R010>SZ_R010\n"), 1);
  // Two X lines and two Y lines have six wires each, and the four Z lines have two each, which
  // makes 32 entries logged.
  EXPECT_EQ(log.count("GF: wireIndexToWire_"), 2 * 6 + 2 * 6 + 4 * 2);
}

TEST(GfTopologyWireIndex, AWireGoesBeforeTheWiresThatOrderEqualToIt) {
  HandTorus t(2, 1, 1);
  t.ring(GF_DIM_X);
  t.addWire("twin", "SX_R000", 3, "SX_R100", 2);  // the same position and port as the ring wire
  ASSERT_EQ(t.load(), 0);
  // The links are needed before the insertions, because the comparison finds a wire's position
  // through its from end and that end's BP.
  ASSERT_EQ(t.m.wireBPsAndSwitches(), 0);
  cmGfWire* ring = *t.m.wiresByName.find("SX_R000>SX_R100");
  cmGfWire* twin = *t.m.wiresByName.find("twin");
  cmGfWire* later = *t.m.wiresByName.find("SX_R100>SX_R000");
  std::vector<cmGfWire*> line;
  // The wire from x = 1 goes in first, so the ring wire from x = 0 has to be put in front of it.
  // The twin then equals the ring wire and goes in front of that, giving the reverse of the
  // insertion order.
  cmGfMachine::insertWireToWireIndex(later, line);
  cmGfMachine::insertWireToWireIndex(ring, line);
  cmGfMachine::insertWireToWireIndex(twin, line);
  EXPECT_EQ(lineIds(line), (std::vector<std::string>{"twin", "SX_R000>SX_R100", "SX_R100>SX_R000"}));
}

TEST(GfTopologyWireIndex, ALineCabledOtherwiseThanTheFirstFailsTheSetUp) {
  struct Case {
    const char* what;
    void (*cable)(HandTorus&);
    const char* line;
  } cases[] = {
      {"a ring the other way round",
       [](HandTorus& t) {
         t.ringLine(GF_DIM_Y, 0, 0, {0, 1, 2});
         t.ringLine(GF_DIM_Y, 1, 0, {0, 2, 1});
       },
       "GF: ERROR - line [1][0] of dimension Y is not cabled like line [0][0]: wire SY_R100>SY_R120 does not match "
       "wire SY_R000>SY_R010 at index 2\n"},
      {"a wire more",
       [](HandTorus& t) {
         t.ring(GF_DIM_Y);
         t.addWire("extra", "SY_R110", 5, "SY_R100", 4);
       },
       "GF: ERROR - line [1][0] of dimension Y is not cabled like line [0][0]: it has 10 wires, line 0 has 9\n"},
      {"a wire to another line",
       [](HandTorus& t) {
         t.ringLine(GF_DIM_Y, 0, 0, {0, 1, 2});
         t.addWire("SY_R100>SY_R110", "SY_R100", 3, "SY_R110", 2);
         t.addWire("SY_R110>SY_R020", "SY_R110", 3, "SY_R020", 2);
         t.addWire("SY_R120>SY_R100", "SY_R120", 3, "SY_R100", 2);
       },
       "GF: ERROR - line [1][0] of dimension Y is not cabled like line [0][0]: wire SY_R110>SY_R020 does not match "
       "wire SY_R010>SY_R020 at index 5\n"},
  };
  for (const Case& c : cases) {
    HandTorus t(2, 3, 1);
    t.ring(GF_DIM_X);
    c.cable(t);
    ASSERT_EQ(t.load(), 0) << c.what;
    ASSERT_EQ(t.m.wireBPsAndSwitches(), 0) << c.what;
    // Ordering still succeeds with the differing line. The steps are called one by one here so
    // that the failure can be pinned on computeWireIndices.
    ASSERT_EQ(t.m.orderBPsRelativeToTopology(), 0) << c.what;
    t.m.computeSizeToShapes();
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(t.m.computeWireIndices(), 1) << c.what;
    EXPECT_EQ(log.count(c.line), 1) << c.what;
  }
}

TEST(GfTopologyWireIndex, LinesCabledAlikePassTheCheck) {
  // This size gives several parallel lines in each dimension (four in X, six in Y, six in Z), so
  // each dimension has lines to compare.
  HandTorus t(3, 2, 2);
  t.ring(GF_DIM_X);
  t.ring(GF_DIM_Y);
  t.ring(GF_DIM_Z);
  ASSERT_EQ(t.load(), 0);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(t.setup(), 0);
  // The fragment is common to the messages for a differing wire and for a differing count, so it
  // rules out both.
  EXPECT_EQ(log.count("is not cabled like line"), 0);
}

}  // namespace

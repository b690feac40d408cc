// Loading the Gridframe machine model from the bridge stand-in: the first load, its refusals
// and failures, the derived sizes, the refresh in place and the changes that make the model
// be built again.
#include <gtest/gtest.h>

#include <string>

#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/testing/GfTestBridge.h"

namespace {

using element_test::LogCapture;
using gf_test::GfBridgeTest;

// The debug levels are needed because updateResources logs its sizes and its successful end at
// D_FULLDEBUG. Without them, a check that such a line is absent would prove nothing.
constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// Answers spec for the BP whose id is bp with three ints.
gf_test::ReadHook tripleFor(int spec, const std::string& bp, Size3D v) {
  return [spec, bp, v](rm_handle r, int s, void* out, int& rc) {
    if (s != spec || (!bp.empty() && gf_test::realText(r, RM_BPID) != bp)) return false;
    int* xyz = static_cast<int*>(out);
    xyz[0] = v.x;
    xyz[1] = v.y;
    xyz[2] = v.z;
    rc = 0;
    return true;
  };
}

// Answers spec with an int shifted by delta from the stand-in's own answer.
gf_test::ReadHook intShifted(int spec, int delta) {
  // The real answer is fetched first and then shifted, so a delta of -1 turns a count of 4 into 3.
  return [spec, delta](rm_handle r, int s, void* out, int& rc) {
    if (s != spec) return false;
    rc = gf_test::realGetData()(r, s, out);
    *static_cast<int*>(out) += delta;
    return true;
  };
}

// Answers the text spec idSpec with replacement where the stand-in says original (null for
// a null replacement).
gf_test::ReadHook renamed(int idSpec, const std::string& original, const char* replacement) {
  // The reader gets a fresh heap copy at each answer. The hook itself keeps only the replacement
  // pointer, so that text must live as long as the hook; the tests pass literals.
  return [idSpec, original, replacement](rm_handle r, int s, void* out, int& rc) {
    if (s != idSpec || gf_test::realText(r, s) != original) return false;
    *static_cast<char**>(out) = replacement ? strdup(replacement) : nullptr;
    rc = 0;
    return true;
  };
}

class GfMachineLoad : public GfBridgeTest {
 protected:
  // The first load as the bridge manager makes it: initialization, then the update.
  int load(cmGfMachine& m, rm_GFK d, int level) {
    // A failed initialization skips the update, so the caller sees the code of the step that
    // failed.
    int rc = m.initResources(d, level);
    if (rc != 0) return rc;
    return m.updateResources(d, level);
  }
};

// Level 2 files and names all components but returns from the topology set-up at once, so the
// links and topology tables must still be empty after both steps.
TEST_F(GfMachineLoad, LevelTwoFillsPositionsListsAndNamesButNoTopology) {
  rm_GFK d = describe("torus 2 2 2 nodecards 4\nbp R110 state 1\n");
  ASSERT_NE(d, nullptr);
  LogCapture log(kAllGf);
  cmGfMachine m;
  ASSERT_EQ(load(m, d, 2), 0);
  EXPECT_EQ(m.initialized, 1);
  EXPECT_EQ(m.machineSize, (Size3D{2, 2, 2}));
  EXPECT_EQ(m.bpSize, (Size3D{8, 8, 8}));
  for (const char* line :
       {"GF: starting initialization of GF Machine resources\n", "GF: Mach size from bridge  = 2x2x2 BPs\n",
        "GF: BP size from bridge    = 8x8x8 c-nodes\n", "GF: BP count from bridge   = 8 BPs\n",
        "GF: SW count from bridge   = 24 Switches\n", "GF: Wire count from bridge = 72 Wires\n",
        "GF: starting update of GF Machine resources\n", "GF: update of GFK Machine resources ended successfully\n"}) {
    // At least one is asked for, not exactly one, because the initialization and the update both
    // log the sizes and counts with the same text.
    EXPECT_GE(log.count(line), 1) << line;
  }
  ASSERT_EQ(m.GfMachine::bps.count(), 8);
  ContextList<GfBP>::cursor_t cursor{};
  // Positions run with x fastest: index 5 is 5 % 2 = 1, (5 / 2) % 2 = 0 and 5 / 4 = 1, so 1x0x1.
  // loc still equals rmLoc because level 2 does not reorder the BPs.
  for (int i = 0; i < 8; ++i) {
    ASSERT_NE(m.bps[i], nullptr) << i;
    const Size3D want{i % 2, (i / 2) % 2, i / 4};
    EXPECT_EQ(m.bps[i]->rmLoc, want) << i;
    EXPECT_EQ(m.bps[i]->loc, want) << i;
    // The base's list runs in the order of the bridge locations.
    EXPECT_EQ(m.GfMachine::bps.list().next(cursor), m.bps[i]) << i;
    cmGfBP** named = m.bpsByName.find(m.bps[i]->id);
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(*named, m.bps[i]);
  }
  EXPECT_EQ(m.bpsByName.size(), 8);
  // The 24 switches are three for each of the 8 BPs. List and name table must agree in size, which
  // also shows that no two components share an id.
  EXPECT_EQ(m.switches.count(), 24);
  EXPECT_EQ(m.switchesByName.size(), 24);
  EXPECT_EQ(m.wires.count(), 72);
  EXPECT_EQ(m.wiresByName.size(), 72);
  // The update brought the states in.
  EXPECT_EQ((*m.bpsByName.find("R110"))->state, GF_BP_DOWN);
  EXPECT_EQ((*m.bpsByName.find("R110"))->availability, cmGfBP::DOWN);
  // No topology at level 2: no shapes, wirings or wire lines, nothing linked.
  EXPECT_EQ(m.sizeToShapes, nullptr);
  EXPECT_EQ(m.sizeToWirings[1][2], nullptr);
  EXPECT_EQ(m.wireIndexToWire_X, nullptr);
  EXPECT_EQ((*m.switchesByName.find("SX_R000"))->bp, nullptr);
  EXPECT_EQ((*m.wiresByName.find("R000>SX_R000"))->from, nullptr);
  EXPECT_TRUE(m.bps[0]->switches.empty());
  EXPECT_EQ(log.count("GF: cmGfMachine::setupDataStructures() of GFK machine start\n"), 0);
}

// The smallest machine allowed. It is loaded at both levels, so the topology steps also have to
// cope with a single BP.
TEST_F(GfMachineLoad, OneBPMachineHasItsBPAtPositionZero) {
  for (int level : {1, 2}) {
    rm_GFK d = describe("torus 1 1 1 nodecards 4\n");
    ASSERT_NE(d, nullptr);
    cmGfMachine m;
    ASSERT_EQ(load(m, d, level), 0) << level;
    ASSERT_NE(m.bps[0], nullptr);
    EXPECT_EQ(m.bps[0]->id, "R000");
    EXPECT_EQ(m.rmToQVloc[0], 0);
    EXPECT_EQ(m.GfMachine::bps.count(), 1);
  }
}

// The rows trace both divisions. BP sizes 16 and 9 give 0 because 8 divided by them is below 1,
// and 0 gives 0 without a division. Size 3 gives 8 / 3 = 2, and a machine side of 1 divided by
// that 2 gives 0 blocks. The initialization alone is enough here, as the update does not set these
// sizes.
TEST_F(GfMachineLoad, DerivedSizesDivideEightByTheBPSizeAndAZeroQuotientGivesZero) {
  const struct {
    const char* torus;
    Size3D perBP;
    Size3D blocks;
  } rows[] = {
      {"torus 4 4 8 bpsize 8 8 8", {1, 1, 1}, {4, 4, 8}},
      {"torus 4 4 8 bpsize 4 2 1", {2, 4, 8}, {2, 1, 1}},
      {"torus 2 2 1 bpsize 8 8 16", {1, 1, 0}, {2, 2, 0}},
      {"torus 2 2 1 bpsize 0 9 3", {0, 0, 2}, {0, 0, 0}},
  };
  for (const auto& r : rows) {
    rm_GFK d = describe(std::string(r.torus) + " nodecards 4\n");
    ASSERT_NE(d, nullptr) << r.torus;
    cmGfMachine m;
    ASSERT_EQ(m.initResources(d, 2), 0) << r.torus;
    EXPECT_EQ(m.blockSize, (Size3D{8, 8, 8})) << r.torus;
    EXPECT_EQ(m.blocksPerBP, r.perBP) << r.torus;
    EXPECT_EQ(m.machineBlocks, r.blocks) << r.torus;
  }
}

// The refusal comes before any read from the bridge, which the missing size line shows. The log
// capture starts after the first load so that the lines of that load are not counted.
TEST_F(GfMachineLoad, ASecondInitializationWithoutAWipeIsRefusedAndChangesNothing) {
  rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  ASSERT_EQ(load(m, d, 2), 0);
  cmGfBP* first = m.bps[0];
  LogCapture log(kAllGf);
  EXPECT_EQ(m.initResources(d, 2), 1);
  EXPECT_EQ(log.count("GF: ERROR - resources already initialized. Perhaps wipeResources() not invoked?\n"), 1);
  EXPECT_EQ(log.count("GF: Mach size from bridge"), 0);
  EXPECT_EQ(m.bps[0], first);
  EXPECT_EQ(m.GfMachine::bps.count(), 2);
  EXPECT_EQ(m.initialized, 1);
}

// The first wire fails after BPs and switches are filed, so 2 BPs and 6 switches stay listed and
// no wire does.
TEST_F(GfMachineLoad, AFailedInitializationLeavesItsComponentsUntilTheWipe) {
  rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  // In the variable, the number after the slash picks the spec that fails and the one after the
  // colon is the code it returns. It applies to the whole process, so it has to be unset again
  // before a load that should succeed.
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/31:2", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(m.initResources(d, 2), 1);
  EXPECT_EQ(log.count("GF: ERROR - Failed to get Wire info from DB\n"), 1);
  EXPECT_EQ(log.count("GF: ERROR - Failed to initialize Wire\n"), 1);
  EXPECT_EQ(m.initialized, 0);
  EXPECT_EQ(m.GfMachine::bps.count(), 2);
  EXPECT_EQ(m.switches.count(), 6);
  EXPECT_EQ(m.wires.count(), 0);
  // With the failure gone, the leftover components are the only reason for the second refusal.
  unsetenv("QV_FAKE_GF_FAIL");
  // Not initialized, but not empty either: refused until wiped.
  EXPECT_EQ(m.initResources(d, 2), 1);
  EXPECT_EQ(log.count("GF: ERROR - BPs/Switches/Wires not empty. Perhaps wipeResources() not invoked?\n"), 1);
  m.wipeResources();
  EXPECT_EQ(load(m, d, 2), 0);
  EXPECT_EQ(m.wires.count(), 14);
}

// The rows go through the reads of initResources. For sizes and counts the injected code must show
// up in the line, as 3 does in rc=3, while the result is 1 whatever the code was. Failures of a
// component or of the walk are logged without a code.
TEST_F(GfMachineLoad, EveryFailedReadOfTheFirstLoadIsLoggedAndGivesOne) {
  const struct {
    const char* fail;
    const char* line;
  } rows[] = {
      {"rm_get_data/1:3", "GF: ERROR - failed to read machine size from bridge (rc=3)\n"},
      {"rm_get_data/0:4", "GF: ERROR - failed to read BP size from bridge (rc=4)\n"},
      {"rm_get_data/2:5", "GF: ERROR - failed to read BPCount from bridge (rc=5)\n"},
      {"rm_get_data/5:6", "GF: ERROR - failed to read SwitchCount from bridge (rc=6)\n"},
      {"rm_get_data/8:7", "GF: ERROR - failed to read WireCount from bridge (rc=7)\n"},
      {"rm_get_data/3:1", "GF: ERROR - Failed to get the next BP from DB\n"},
      {"rm_get_data/4:1", "GF: ERROR - Failed to get the next BP from DB\n"},
      {"rm_get_data/11:1", "GF: ERROR - Failed to initialize BP\n"},
      {"rm_get_data/6:1", "GF: ERROR - Failed to get the next Switch from DB\n"},
      {"rm_get_data/25:1", "GF: ERROR - Failed to initialize Switch\n"},
      {"rm_get_data/10:1", "GF: ERROR - Failed to get the next Wire from DB\n"},
  };
  for (const auto& r : rows) {
    rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
    ASSERT_NE(d, nullptr);
    // The variable is set after describe, so the failure hits the load and not the making of the
    // description. Only non-fatal checks stand between here and unsetenv, so a failing row cannot
    // leave it set for the next one.
    setenv("QV_FAKE_GF_FAIL", r.fail, 1);
    LogCapture log(kAllGf);
    cmGfMachine m;
    EXPECT_EQ(m.initResources(d, 2), 1) << r.fail;
    EXPECT_EQ(log.count(r.line), 1) << r.fail;
    EXPECT_EQ(m.initialized, 0) << r.fail;
    unsetenv("QV_FAKE_GF_FAIL");
  }
}

// The torus has 2 x 2 x 1 = 4 positions and the hook reports 3 BPs. The mismatch is found before
// filing starts, so no BP is listed.
TEST_F(GfMachineLoad, ABPCountOtherThanTheMachineSizeFailsWithTheMismatchLine) {
  rm_GFK d = describe("torus 2 2 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  answer(intShifted(RM_BPNum, -1));
  LogCapture log(kAllGf);
  cmGfMachine m;
  EXPECT_EQ(m.initResources(d, 2), 1);
  EXPECT_EQ(log.count("GF: ERROR - machine size mismatch (BPs_in_GF=4 rmbpnum=3)\n"), 1);
  EXPECT_EQ(m.GfMachine::bps.count(), 0);
}

// R100 is filed first and keeps position 1. R110 is dropped, and the second pass then stops at
// index 3, which is 1x1x0.
TEST_F(GfMachineLoad, TwoBPsAtOneLocationLeaveTheFirstEmptyPositionNamed) {
  rm_GFK d = describe("torus 2 2 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  // R110 reports the location of R100: position (1,1,0) stays empty.
  answer(tripleFor(RM_BPLoc, "R110", Size3D{1, 0, 0}));
  LogCapture log(kAllGf);
  cmGfMachine m;
  EXPECT_EQ(m.initResources(d, 2), 1);
  EXPECT_EQ(log.count("GF: ERROR - inconsistent rm locations. Missing BP at 1x1x0.\n"), 1);
  EXPECT_EQ(log.count("GF: ERROR - BP R110 reports the location 1x0x0 of BP R100\n"), 1);
  EXPECT_EQ(m.initialized, 0);
  // The positions before the gap are listed; nothing the machine cannot release is left.
  EXPECT_EQ(m.GfMachine::bps.count(), 3);
  EXPECT_EQ(m.bpsByName.size(), 3);
  EXPECT_EQ(m.bps[3], nullptr);
}

// R000 is read properly before R100 fails. It sits in the table but not yet in the list, so the
// clean-up must remove it from the name table as well.
TEST_F(GfMachineLoad, ALocationOutsideTheMachineFailsTheInitialization) {
  // The first three locations are one step past the end on each axis, the last two lie below 0.
  const Size3D outside[] = {{2, 0, 0}, {0, 1, 0}, {0, 0, 1}, {-1, 0, 0}, {0, 0, -3}};
  for (const Size3D& at : outside) {
    rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
    ASSERT_NE(d, nullptr);
    answer(tripleFor(RM_BPLoc, "R100", at));
    LogCapture log(kAllGf);
    cmGfMachine m;
    EXPECT_EQ(m.initResources(d, 2), 1) << at.text().c_str();
    const std::string line =
        "GF: ERROR - BP R100 location " + std::string(at.text().c_str()) + " is outside the machine 2x1x1\n";
    EXPECT_EQ(log.count(line), 1) << line;
    EXPECT_EQ(m.bps[1], nullptr);
    EXPECT_EQ(m.bpsByName.size(), 0);  // the BP filed before the failure is given up too
    EXPECT_EQ(m.GfMachine::bps.count(), 0);
  }
}

// The update reads each BP's location again: one outside the machine has no place in the
// tables, so the update asks for a rebuild and writes nothing there.
TEST_F(GfMachineLoad, ALocationOutsideTheMachineInAnUpdateAsksForARebuild) {
  // Again one step too far and below 0, this time on a machine that is already built, so the
  // answer is 5 and not 1.
  const Size3D outside[] = {{2, 0, 0}, {0, 1, 0}, {-1, 0, 0}, {0, 0, -3}};
  for (const Size3D& at : outside) {
    rm_GFK d = describe("torus 2 1 1 nodecards 4\nbp R100 state 1\n");
    ASSERT_NE(d, nullptr);
    cmGfMachine m;
    ASSERT_EQ(load(m, d, 2), 0);
    cmGfBP* first = m.bps[0];
    cmGfBP* second = m.bps[1];
    // R100 was loaded with state 1, and the changed description no longer gives it that state. If
    // the update read the record in spite of the bad location, the saved value would differ.
    const int state = second->state;
    // The BP's state changes in the bridge as its location goes out of range.
    rm_GFK changed = describe("torus 2 1 1 nodecards 4\n");
    ASSERT_NE(changed, nullptr);
    answer(tripleFor(RM_BPLoc, "R100", at));
    LogCapture log(kAllGf);
    EXPECT_EQ(m.updateResources(changed, 2), 5) << at.text().c_str();
    const std::string line =
        "GF: ERROR - Failed to locate BP at " + std::string(at.text().c_str()) + ". Must re-init!\n";
    EXPECT_EQ(log.count(line), 1) << line;
    EXPECT_EQ(m.bps[0], first);
    EXPECT_EQ(m.bps[1], second);
    EXPECT_EQ(second->state, state) << "nothing read into the BP";
    // The hook is cleared so that the next turn's first load gets the real location of R100.
    gf_test::readHook() = nullptr;
  }
}

TEST_F(GfMachineLoad, AMachineSizeBelowOneOrAboveTheLimitFailsBeforeAnyTableIsMade) {
  // The first three have a side below 1. 17 x 16 x 16 is 4352 and 4097 x 1 x 1 is one above the
  // limit. 65536 x 65536 x 2 is 2 to the power 33, which cut to 32 bits would be 0 and slip under
  // the limit.
  const Size3D sizes[] = {{0, 2, 2}, {2, -1, 2}, {2, 2, 0}, {17, 16, 16}, {4097, 1, 1}, {65536, 65536, 2}};
  for (const Size3D& size : sizes) {
    rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
    ASSERT_NE(d, nullptr);
    answer(tripleFor(RM_Msize, "", size));
    LogCapture log(kAllGf);
    cmGfMachine m;
    EXPECT_EQ(m.initResources(d, 2), 1) << size.text().c_str();
    EXPECT_EQ(
        log.count("GF: ERROR - machine size " + std::string(size.text().c_str()) + " BPs is outside 1 to 4096 BPs\n"),
        1)
        << size.text().c_str();
    // A null table and an untouched machine size show that the refusal came before the members
    // were set.
    EXPECT_EQ(m.bps, nullptr);
    EXPECT_EQ(m.machineSize, Size3D{});
  }
}

// 16 x 16 x 16 is exactly 4096, the highest count accepted. The last index is 15 + 15 x 16 + 15 x
// 256 = 4095, the BP at 15x15x15.
TEST_F(GfMachineLoad, TheLargestMachineInitializes) {
  rm_GFK d = describe("torus 16 16 16 nodecards 0\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  ASSERT_EQ(m.initResources(d, 2), 0);
  EXPECT_EQ(m.GfMachine::bps.count(), 4096);
  EXPECT_EQ(m.bps[4095]->id, "R151515");
}

// Usage counters and the wire index do not come from the bridge's description, so an update must
// leave them alone. The test plants odd values, refreshes three times and expects the same objects
// and values after each round.
TEST_F(GfMachineLoad, AnUnchangedUpdateKeepsEveryObjectTableAndCounter) {
  rm_GFK d = describe("torus 2 2 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  ASSERT_EQ(load(m, d, 2), 0);
  cmGfBP* bps[4];
  for (int i = 0; i < 4; ++i) bps[i] = m.bps[i];
  // The table's address is kept as well: an update that allocated a new table with the same BPs in
  // it would be noticed.
  cmGfBP** table = m.bps;
  m.bps[2]->exclusive = 3;
  m.bps[2]->stepsRunning = 2;
  (*m.wiresByName.find("SX_R000>SX_R100"))->exclusive = 1;
  (*m.wiresByName.find("SX_R000>SX_R100"))->index = 5;
  m.rmToQVloc[1] = 1;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(m.updateResources(machine(), 2), 0) << round;
    EXPECT_EQ(m.bps, table);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.bps[i], bps[i]) << i;
    EXPECT_EQ(m.bps[2]->exclusive, 3);
    EXPECT_EQ(m.bps[2]->stepsRunning, 2);
    EXPECT_EQ((*m.wiresByName.find("SX_R000>SX_R100"))->exclusive, 1);
    EXPECT_EQ((*m.wiresByName.find("SX_R000>SX_R100"))->index, 5);
    EXPECT_EQ(m.GfMachine::bps.count(), 4);
  }
}

// The pointers are taken before the update, so the new states must show up in the same objects.
// Code that holds such pointers relies on that.
TEST_F(GfMachineLoad, AnUpdateBringsComponentStatesInPlace) {
  rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  ASSERT_EQ(load(m, d, 2), 0);
  cmGfBP* r100 = *m.bpsByName.find("R100");
  cmGfSwitch* sz = *m.switchesByName.find("SZ_R000");
  cmGfWire* w = *m.wiresByName.find("SX_R100>R100");
  // This second description differs from the first in states alone; sizes, counts and ids match,
  // so the update goes through to the components.
  d = describe("torus 2 1 1 nodecards 4\nbp R100 state 1\nswitch SZ_R000 state 3\nwire SX_R100>R100 state 2\n");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(m.updateResources(d, 2), 0);
  EXPECT_EQ(*m.bpsByName.find("R100"), r100);
  EXPECT_EQ(r100->state, GF_BP_DOWN);
  EXPECT_EQ(sz->state, GF_SWITCH_ERROR);
  EXPECT_EQ(w->state, GF_WIRE_MISSING);
}

// Covers the mismatches that are logged: sizes, counts, then single components. In the rows with a
// renamed or missing id the counts still match, so the lookup by id has to find the change.
TEST_F(GfMachineLoad, AChangedMachineMakesTheUpdateAnswerFive) {
  const struct {
    const char* what;
    std::string description;
    gf_test::ReadHook hook;
    const char* line;
  } rows[] = {
      {"machine size", "torus 2 2 1 nodecards 4\n", nullptr,
       "GF: orig mach size 2x1x1 BPs doesn't match 2x2x1 from bridge. Will re-init!\n"},
      {"BP size", "torus 2 1 1 bpsize 8 8 16 nodecards 4\n", nullptr,
       "GF: orig BP size 8x8x8 c-nodes doesn't match 8x8x16 from bridge. Must re-init!\n"},
      {"BP count", "torus 2 1 1 nodecards 4\n", intShifted(RM_BPNum, 1),
       "GF: orig BP count 2 doesn't match 3 from bridge. Must re-init!\n"},
      {"one switch more", "torus 2 1 1 nodecards 4\n", intShifted(RM_SwitchNum, 1),
       "GF: orig switch count 6 doesn't match 7 from bridge. Must re-init!\n"},
      {"one switch fewer", "torus 2 1 1 nodecards 4\n", intShifted(RM_SwitchNum, -1),
       "GF: orig switch count 6 doesn't match 5 from bridge. Must re-init!\n"},
      {"wire count", "torus 2 1 1 nodecards 4\n", intShifted(RM_WireNum, -2),
       "GF: orig wire count 14 doesn't match 12 from bridge. Must re-init!\n"},
      {"unknown switch", "torus 2 1 1 nodecards 4\n", renamed(RM_SwitchID, "SY_R100", "SY_R200"),
       "GF: ERROR - Failed to locate Switch SY_R200. Must re-init!\n"},
      {"switch without id", "torus 2 1 1 nodecards 4\n", renamed(RM_SwitchID, "SX_R000", nullptr),
       "GF: ERROR - Failed to locate Switch NULL. Must re-init!\n"},
      {"unknown wire", "torus 2 1 1 nodecards 4\n", renamed(RM_WireID, "R100>SZ_R100", "R100>SZ_R101"),
       "GF: ERROR - Failed to locate wire R100>SZ_R101. Must re-init!\n"},
      {"wire without id", "torus 2 1 1 nodecards 4\n", renamed(RM_WireID, "R100>SZ_R100", nullptr),
       "GF: ERROR - Failed to locate wire NULL. Must re-init!\n"},
      {"BP outside the tables", "torus 2 1 1 nodecards 4\n", tripleFor(RM_BPLoc, "R100", Size3D{2, 0, 0}),
       "GF: ERROR - Failed to locate BP at 2x0x0. Must re-init!\n"},
      {"BP at a negative location", "torus 2 1 1 nodecards 4\n", tripleFor(RM_BPLoc, "R100", Size3D{0, -1, 0}),
       "GF: ERROR - Failed to locate BP at 0x-1x0. Must re-init!\n"},
  };
  for (const auto& r : rows) {
    rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
    ASSERT_NE(d, nullptr);
    cmGfMachine m;
    ASSERT_EQ(load(m, d, 2), 0) << r.what;
    d = describe(r.description);
    ASSERT_NE(d, nullptr) << r.what;
    if (r.hook) answer(r.hook);
    LogCapture log(kAllGf);
    // The counts follow from the 2x1x1 machine with 2 BPs, 6 switches and 14 wires: a shift of -2
    // on the wires, for example, gives the 12 in the expected line.
    EXPECT_EQ(m.updateResources(d, 2), 5) << r.what;
    EXPECT_EQ(log.count(r.line), 1) << r.what;
    EXPECT_EQ(log.count("ended successfully"), 0) << r.what;
    gf_test::readHook() = nullptr;
    // The owner then wipes and builds the machine again from the same description.
    m.wipeResources();
    // Rows without a hook carry their change in the description itself, so the rebuild can use it.
    // The hooked rows stop after the wipe.
    if (r.hook == nullptr) {
      EXPECT_EQ(load(m, d, 2), 0) << r.what;
    }
  }
}

// A failed read says nothing about a changed machine, so the answer is 1 and not 5, and the model
// stays initialized for a later try.
TEST_F(GfMachineLoad, AFailedReadOrComponentUpdateAnswersOneAndKeepsTheModel) {
  const struct {
    const char* fail;
    const char* line;
  } rows[] = {
      {"rm_get_data/1:3", "GF: ERROR - failed to read machine size from bridge (rc=3)\n"},
      {"rm_get_data/0:4", "GF: ERROR - failed to read BP size from bridge (rc=4)\n"},
      {"rm_get_data/2:5", "GF: ERROR - failed to read BPCount from bridge (rc=5)\n"},
      {"rm_get_data/5:6", "GF: ERROR - failed to read SwitchCount from bridge (rc=6)\n"},
      {"rm_get_data/8:7", "GF: ERROR - failed to read WireCount from bridge (rc=7)\n"},
      {"rm_get_data/13:1", "GF: ERROR - Failed to get the next BP from DB\n"},
      {"rm_get_data/12:1", "GF: ERROR - Failed to update BP\n"},
      {"rm_get_data/7:1", "GF: ERROR - Failed to get the next switch from DB\n"},
      {"rm_get_data/24:1", "GF: ERROR - Failed to get the next switch from DB\n"},
      {"rm_get_data/26:1", "GF: ERROR - Failed to update Switch\n"},
      {"rm_get_data/31:1", "GF: ERROR - Failed to get the next Wire from DB\n"},
      {"rm_get_data/32:1", "GF: ERROR - Failed to update Wire\n"},
  };
  // Some rows share a line because the update logs the walk and the read that identifies the
  // record together: specs 7 and 24 both end in the line about the next switch. Spec 31 gives the
  // line about the next wire here, while in the first load it makes the wire's own initialization
  // fail.
  for (const auto& r : rows) {
    rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
    ASSERT_NE(d, nullptr);
    cmGfMachine m;
    ASSERT_EQ(load(m, d, 2), 0) << r.fail;
    cmGfBP* first = m.bps[0];
    setenv("QV_FAKE_GF_FAIL", r.fail, 1);
    LogCapture log(kAllGf);
    EXPECT_EQ(m.updateResources(d, 2), 1) << r.fail;
    EXPECT_EQ(log.count(r.line), 1) << r.fail;
    EXPECT_EQ(m.bps[0], first) << r.fail;
    EXPECT_EQ(m.initialized, 1) << r.fail;
    unsetenv("QV_FAKE_GF_FAIL");
  }
}

// After the erase the list and the bridge both count 2 BPs, but the name table holds 1. The list
// count therefore passes, and the size check on the name table gives 5.
TEST_F(GfMachineLoad, ABPNameTableOutOfStepWithTheCountAnswersFiveSilently) {
  rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  ASSERT_EQ(load(m, d, 2), 0);
  m.bpsByName.erase("R100");
  LogCapture log(kAllGf);
  // This is a 5 that logs no reason, so a caller cannot count on a line in the log to explain a
  // rebuild.
  EXPECT_EQ(m.updateResources(d, 2), 5);
  EXPECT_EQ(log.count("ERROR"), 0);
  EXPECT_EQ(log.count("Must re-init"), 0);
}

// The missing tables are noticed before the first read, and the answer is 5, the same as for a
// changed machine, so the caller builds it.
TEST_F(GfMachineLoad, AMachineThatWasNeverBuiltIsNotRefreshed) {
  rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  EXPECT_EQ(m.updateResources(d, 2), 5);
  EXPECT_EQ(m.bps, nullptr);
}

// The wipe clears the model far enough for a full load, but the drain list is not part of what it
// clears: its one entry is still there afterwards.
TEST_F(GfMachineLoad, AfterAWipeTheSameDescriptionLoadsAgainAndTheDrainListStays) {
  rm_GFK d = describe("torus 2 2 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  cmGfMachine m;
  ASSERT_EQ(load(m, d, 2), 0);
  m.drainedBPs.insert("R010", *m.bpsByName.find("R010"));
  m.wipeResources();
  EXPECT_EQ(m.drainedBPs.size(), 1);
  ASSERT_EQ(load(m, d, 2), 0);
  EXPECT_EQ(m.GfMachine::bps.count(), 4);
  EXPECT_EQ(m.bpsByName.size(), 4);
  EXPECT_EQ(m.initialized, 1);
  // The entry was made with a BP from before the wipe, so the list is emptied before the machine
  // goes out of scope.
  m.drainedBPs.clear();
}

// Level 1 runs the topology set-up after the components are filed.
TEST_F(GfMachineLoad, LevelOneLinksTheComponentsAndBuildsTheTopologyTables) {
  rm_GFK d = describe("torus 2 2 2 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  LogCapture log(kAllGf);
  cmGfMachine m;
  // The set-up lines must appear exactly once although load also runs an update: updateResources
  // does not call setupDataStructures.
  ASSERT_EQ(load(m, d, 1), 0);
  EXPECT_EQ(log.count("GF: cmGfMachine::setupDataStructures() of GFK machine start\n"), 1);
  EXPECT_EQ(log.count("GF: cmGfMachine::setupDataStructures() of GFK machine end\n"), 1);
  ContextList<GfSwitch>::cursor_t sc{};
  for (GfSwitch* s = m.switches.list().next(sc); s; s = m.switches.list().next(sc)) {
    auto* sw = static_cast<cmGfSwitch*>(s);
    ASSERT_NE(sw->bp, nullptr) << sw->id.c_str();
    // A link that is merely not null is not enough; it must lead to the BP whose id the switch
    // carries.
    EXPECT_EQ(sw->bp->id, sw->bpId);
  }
  ContextList<GfWire>::cursor_t wc{};
  for (GfWire* x = m.wires.list().next(wc); x; x = m.wires.list().next(wc)) {
    auto* w = static_cast<cmGfWire*>(x);
    // A wire has two ends, and both must be linked.
    EXPECT_NE(w->from, nullptr) << w->id.c_str();
    EXPECT_NE(w->to, nullptr) << w->id.c_str();
  }
  ASSERT_NE(m.sizeToShapes, nullptr);
  // Index 8 is the BP count of the whole 2x2x2 machine, so at least the shape that covers all of
  // it has to be there.
  EXPECT_FALSE(m.sizeToShapes[8].empty());
  ASSERT_NE(m.wireIndexToWire_X, nullptr);
  EXPECT_FALSE(m.wireIndexToWire_X[0][0].empty());
  // An update keeps the links and tables as they were built.
  cmGfBP* linked = (*m.switchesByName.find("SY_R011"))->bp;
  // The update runs at level 1 too, yet it refreshes states and leaves the links from the first
  // load in place.
  EXPECT_EQ(m.updateResources(machine(), 1), 0);
  EXPECT_EQ((*m.switchesByName.find("SY_R011"))->bp, linked);
}

TEST_F(GfMachineLoad, AFailingTopologyStepFailsTheInitialization) {
  rm_GFK d = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(d, nullptr);
  // The switch of R100 names a BP the machine does not have.
  answer([](rm_handle r, int s, void* out, int& rc) {
    if (s != RM_SwitchBPID || gf_test::realText(r, RM_SwitchID) != "SZ_R100") return false;
    gf_test::giveText(out, "R999");
    rc = 0;
    return true;
  });
  LogCapture log(kAllGf);
  cmGfMachine m;
  // The components are all filed when the set-up fails, yet the result is 1 and initialized stays
  // 0, so the machine would need a wipe before another try.
  EXPECT_EQ(m.initResources(d, 1), 1);
  EXPECT_EQ(log.count("GF: ERROR - Failed to setup GF data structures in cmGfMachine\n"), 1);
  EXPECT_EQ(m.initialized, 0);
  // Level 2 does not link, so the same description loads there.
  cmGfMachine query;
  // The hook is still in place here, so level 2 accepts a switch that names an unknown BP.
  EXPECT_EQ(query.initResources(d, 2), 0);
}

}  // namespace

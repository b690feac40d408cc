// The Gridframe part of the tracker's inventory dump on a machine read from the bridge stand-in:
// one line per partition (its exclusive counter, ours, reusable, shape, size, state, id), then
// per BP its fields, quarters and node cards, per switch its connections, and per wire its
// fields; without a machine only the error line.
#include <gtest/gtest.h>

#include <string>

#include "cm/backfill/PreemptResourcesTracker.h"
#include "cm/backfill/testing/HardGridframeFixture.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"

namespace {

using element_test::LogCapture;
using gf_place_test::HardGridframeTest;

class TrackerDumpsGridframeMachine : public HardGridframeTest {
 protected:
  std::string dump() {
    LogCapture log(D_ALWAYS);
    PreemptResourcesTracker::printGridframeInventory(&m_);
    std::string out;
    for (const std::string& l : log.lines()) out += l;
    return out;
  }
  static int countOf(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }
};

TEST_F(TrackerDumpsGridframeMachine, EveryPartitionAndComponentIsWritten) {
  load(
      "torus 2 1 1\n"
      "partition Q1 state 2 bps R000 description qv\n"
      "partition P1 state 2 bps R100\n");
  // Distinct amounts in each space, so that each value shows where it is printed from.
  auto set = [](UseCount& n, int c0, int c1) {
    n.setChange(0, c0);
    n.setChange(1, c1);
  };
  set(pm_.findPartition("Q1")->exclusive, -1, 0);
  set(pm_.findPartition("P1")->exclusive, 0, 2);
  set(bp("R000")->exclusive, 2, 3);
  set(bp("R000")->stepsRunning, 0, 4);
  const std::string out = dump();
  // Partitions first: Q1 is ours and reusable, P1 neither; both booted and in use for real.
  const std::string q1 =
      "GF: inventory, Partition excl=(1,0,0) QV's=T reusable=T shape=1x1x1 sz=512 ST=" +
      std::string(enum_to_string(static_cast<gf_partition_state_t>(pm_.findPartition("Q1")->state))) + " id=\"Q1\"\n";
  EXPECT_EQ(countOf(out, q1), 1) << out;
  EXPECT_LT(out.find(q1), out.find("BP::id")) << out;
  EXPECT_EQ(countOf(out, "GF: inventory, Partition excl=(1,1,3) QV's=F reusable=F shape=1x1x1 sz=512 ST="), 1) << out;
  EXPECT_EQ(countOf(out, " id=\"P1\"\n"), 1) << out;
  // Each BP with its partition, its counters, its place and its four quarters.
  EXPECT_EQ(countOf(out, "GF: inventory,   BP::id,state     = \"R000\", \"" +
                             std::string(enum_to_string(static_cast<gf_bp_state_t>(bp("R000")->state))) + "\"\n"),
            1)
      << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::partId,state = \"Q1\", "), 1) << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::exclusive    = (1,3,6)\n"), 1) << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::stepsRunning = (1,1,5)\n"), 1) << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::stepsRunning = "), 2) << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::SDB, SDF     = N, N\n"), 2) << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::loc, rm_loc  = (1,0,0), (1,0,0)\n"), 1) << out;
  EXPECT_EQ(countOf(out, "::quarter("), 2 * 4) << out;
  // Every node card, switch and wire of the machine, once each.
  int cards = 0;
  for (const char* b : {"R000", "R100"}) cards += bp(b)->nodeCards.count();
  EXPECT_GT(cards, 0);
  EXPECT_EQ(countOf(out, "::nc=\""), cards) << out;
  EXPECT_EQ(countOf(out, "GF: inventory, Switch id="), m_.switches.count()) << out;
  EXPECT_EQ(countOf(out, "GF: inventory, Wire="), m_.wires.count()) << out;
  EXPECT_GT(m_.wires.count(), 0);
}

TEST_F(TrackerDumpsGridframeMachine, ADrainedBPIsMarkedAndVirtualBookingsShow) {
  load("torus 2 1 1\npartition Q1 state 2 bps R000 description qv\n");
  bp("R100")->onDrainList = true;
  // The reusable Q1 counted free in the virtual spaces.
  pm_.increaseVirtualByReusablePartitions();
  const std::string out = dump();
  pm_.decreaseVirtualByReusablePartitions();
  EXPECT_EQ(countOf(out, "; drained\n"), 1) << out;
  EXPECT_EQ(countOf(out, "\"R100\", \"" + std::string(enum_to_string(static_cast<gf_bp_state_t>(bp("R100")->state))) +
                             "\"; drained\n"),
            1)
      << out;
  // Now (space 0) the reusable partition and its BP count free.
  EXPECT_EQ(countOf(out, "Partition excl=(1,0,"), 1) << out;
  EXPECT_EQ(countOf(out, "GF: inventory,     ::exclusive    = (1,0,"), 1) << out;
}

TEST_F(TrackerDumpsGridframeMachine, WithoutAMachineOnlyTheErrorLine) {
  LogCapture log(D_ALWAYS);
  PreemptResourcesTracker::printGridframeInventory(nullptr);
  ASSERT_EQ(log.lines().size(), 1u);
  // The whole line is pinned by the negotiator-wide dump test; here: it is the error line.
  const std::string line = log.lines()[0];
  EXPECT_NE(line.find("GF: inventory ERROR: "), std::string::npos) << line;
  EXPECT_NE(line.find("->gfMachine() is NULL!\n"), std::string::npos) << line;
}

}  // namespace

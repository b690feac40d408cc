// The Gridframe machine components read from the bridge stand-in: BPs (availability, node
// cards, quarters), switches (connections), wires (ends, dimension, order) and wirings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "cm/gridframe/testing/GfTestBridge.h"

namespace {

using element_test::LogCapture;
using gf_test::GfBridgeTest;

// The mask joins three log categories, so a captured count covers lines written under any of them.
// A test that wants to show that a line is missing at a lower setting passes a narrower mask
// instead.
constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// The two unknown codes, 6 and -1, lie just outside the enum's range of 0 to 5, one on each side.
TEST(GfBPAvailability, EveryCodeHasItsTextAndAnyOtherIsUnknown) {
  const struct {
    int code;
    const char* text;
  } rows[] = {{cmGfBP::FREE, "FREE"},       {cmGfBP::ALLOC, "ALLOC"},   {cmGfBP::SDB, "SDB"}, {cmGfBP::DOWN, "DOWN"},
              {cmGfBP::DRAINED, "DRAINED"}, {cmGfBP::MARKED, "MARKED"}, {6, "(unknown)"},     {-1, "(unknown)"}};
  for (const auto& r : rows) EXPECT_STREQ(cmGfBP::availability_to_string(r.code), r.text) << r.code;
}

// Every use counter of the components starts at 0 with two spaces of changes and judges a span
// of spaces by its greatest value.
TEST(GfComponentCounters, StartEmptyAndJudgeASpanByItsGreatestValue) {
  cmGfBP bp;
  cmGfWire wire;
  cmGfNodeCard nodeCard;
  const struct {
    const char* what;
    UseCount* counter;
  } rows[] = {{"BP exclusive", &bp.exclusive},
              {"BP stepsRunning", &bp.stepsRunning},
              {"quarter stepsRunning", &bp.quarters[3].stepsRunning},
              {"wire exclusive", &wire.exclusive},
              {"node card exclusive", &nodeCard.exclusive}};
  // The counters are reached through pointers into the three objects above, so those objects have
  // to outlive this loop.
  for (const auto& r : rows) {
    UseCount& c = *r.counter;
    EXPECT_EQ(c.connotation(), AMOUNT_USED) << r.what;
    EXPECT_EQ(c.real(), 0) << r.what;
    EXPECT_EQ(c.requirement(), 0) << r.what;
    // Two spaces of changes means that indexes 0 and 1 exist at the start. The later write to
    // space 2 therefore lies one past them, and the counter has to accept it.
    EXPECT_EQ(c.changes().size(), 2) << r.what;
    EXPECT_EQ(c.change(0), 0) << r.what;
    EXPECT_EQ(c.change(1), 0) << r.what;
    c.setChange(1, 2);
    c.setChange(2, -2);
    // The changes add up along the span: 0 after space 0, 2 after space 1 and 0 again after space
    // 2. The result is the peak of 2 and not the closing 0, because a partition has to fit in
    // every space it spans.
    EXPECT_EQ(c.getVirtual(0, 2), 2) << r.what;  // used in space 1, free again in 2
  }
  EXPECT_EQ(bp.reuseWeight + wire.reuseWeight + nodeCard.reuseWeight + wire.index, 0);
  EXPECT_FALSE(bp.onDrainList);
  EXPECT_EQ(bp.availability, cmGfBP::FREE);
  EXPECT_EQ(nodeCard.quarterRecord, nullptr);
  EXPECT_EQ(wire.from, nullptr);
  EXPECT_EQ(wire.to, nullptr);
}

class GfComponents : public GfBridgeTest {
 protected:
  // The BP record id of the machine description m.
  static rm_BP bpRecord(rm_GFK m, const std::string& id) {
    // The record is searched for within m, so the tests look it up again after each new
    // description instead of keeping an earlier one.
    return gf_test::findRecord(m, RM_FirstBP, RM_NextBP, RM_BPID, id);
  }
  static rm_switch switchRecord(rm_GFK m, const std::string& id) {
    return gf_test::findRecord(m, RM_FirstSwitch, RM_NextSwitch, RM_SwitchID, id);
  }
  static rm_wire wireRecord(rm_GFK m, const std::string& id) {
    return gf_test::findRecord(m, RM_FirstWire, RM_NextWire, RM_WireID, id);
  }
  // A BP read and refreshed from description as one load does it.
  rm_BP loadBP(cmGfBP& bp, const std::string& description, const std::string& id, int level = 1) {
    rm_GFK m = describe(description);
    // EXPECT is used with an explicit return because gtest's ASSERT macros return without a value
    // and cannot be used in a function that returns a record. The null result lets the caller stop
    // with its own ASSERT_NE.
    EXPECT_NE(m, nullptr);
    if (!m) return nullptr;
    rm_BP rec = bpRecord(m, id);
    EXPECT_NE(rec, nullptr) << id;
    if (!rec) return nullptr;
    // The init has to come first: it creates the node cards and files them by id, and an update at
    // level 2 looks them up there. A non-zero code is recorded as a test failure, but the record
    // is still returned.
    EXPECT_EQ(bp.initResources(rec), 0);
    EXPECT_EQ(bp.updateResources(rec, level), 0);
    return rec;
  }
};

// With no "nodecards" word in the description the BP gets 16 node cards, four to a quarter. The id
// R101 goes with location (1,0,1), which the init puts into both rmLoc and loc.
TEST_F(GfComponents, BPInitReadsIdLocationAndFilesNodeCardsInTheirQuarters) {
  LogCapture log(kAllGf);
  cmGfBP bp;
  ASSERT_NE(loadBP(bp, "torus 2 2 2\n", "R101"), nullptr);
  EXPECT_EQ(bp.id, "R101");
  EXPECT_EQ(bp.rmLoc, (Size3D{1, 0, 1}));
  EXPECT_EQ(bp.loc, bp.rmLoc);
  ASSERT_EQ(bp.nodeCards.count(), 16);
  EXPECT_EQ(bp.nodeCardsByName.size(), 16);
  for (int q = 0; q < cmGfBP::kQuarters; ++q) {
    // This has to be an ASSERT, since the inner loop indexes the vector up to 3.
    ASSERT_EQ(bp.quarters[q].nodeCards.size(), 4u) << q;
    for (int k = 0; k < 4; ++k) {
      cmGfNodeCard* nc = bp.quarters[q].nodeCards[k];
      char id[8];
      // Node cards are numbered through the quarters in read order: quarter 1, position 1 gives 1
      // * 4 + 1 = 5, so "N05". The highest is 3 * 4 + 3 = 15, and three characters with the
      // terminator fit the buffer.
      snprintf(id, sizeof id, "N%02d", q * 4 + k);
      EXPECT_EQ(nc->id, id);
      EXPECT_EQ(nc->bpId, "R101");
      // The link runs both ways: the quarter lists the node card, and the node card points back to
      // that quarter inside this BP. Because of such pointers into the object, a BP must stay
      // where it is, and its copy operations are deleted.
      EXPECT_EQ(nc->quarterRecord, &bp.quarters[q]);
      cmGfNodeCard** named = bp.nodeCardsByName.find(nc->id);
      ASSERT_NE(named, nullptr);
      EXPECT_EQ(*named, nc);
    }
  }
  EXPECT_EQ(log.count("GF: BP id = R101 rm_loc = (1,0,1) nodecard_count = 16\n"), 1);
  // N05 shows quarter 1 in the trace, the same zero-based code that indexes the quarters array.
  EXPECT_EQ(log.count("GF: initResources() BP = R101 NodeCard = N05 Quarter = 1 ioNodes = 1\n"), 1);
}

// Code 4 is one past the last index of the quarters array, so it must never be used as an index.
// Such a node card is still counted in the list and found by name, but its quarterRecord stays
// null.
TEST_F(GfComponents, ANodeCardWithQuarterCodeFourIsInNoQuarter) {
  cmGfBP bp;
  // Fewer than four node cards: the stand-in gives them quarter code 4.
  ASSERT_NE(loadBP(bp, "torus 1 1 1 nodecards 2\n", "R000"), nullptr);
  ASSERT_EQ(bp.nodeCards.count(), 2);
  for (const char* id : {"N00", "N01"}) {
    cmGfNodeCard** nc = bp.nodeCardsByName.find(id);
    ASSERT_NE(nc, nullptr) << id;
    EXPECT_EQ((*nc)->quarter, GF_QUARTER_NAV) << id;
    EXPECT_EQ((*nc)->quarterRecord, nullptr) << id;
  }
  for (const cmGfQuarter& q : bp.quarters) EXPECT_TRUE(q.nodeCards.empty());
}

TEST_F(GfComponents, TwoNodeCardsWithOneIdStayListedAndTheNameFindsTheLater) {
  // The bridge reports N01 under the id of N00.
  answer([](rm_handle r, int spec, void* out, int& rc) {
    if (spec != RM_NodeCardID || gf_test::realText(r, spec) != "N01") return false;
    gf_test::giveText(out, "N00");
    rc = 0;
    return true;
  });
  cmGfBP bp;
  ASSERT_NE(loadBP(bp, "torus 1 1 1 nodecards 4\n", "R000"), nullptr);
  EXPECT_EQ(bp.nodeCards.count(), 4);
  // The names left are N00, N02 and N03. The second N00 replaced the table entry of the first,
  // while the list, which does not go by id, kept all four.
  EXPECT_EQ(bp.nodeCardsByName.size(), 3);
  // Quarters keep the read order: quarter 0 holds the first N00, quarter 1 the second.
  ASSERT_EQ(bp.quarters[1].nodeCards.size(), 1u);
  // With four node cards each quarter gets one, so quarter 1 holds the card whose real id is N01.
  // That makes it possible to tell the two cards named N00 apart.
  cmGfNodeCard* later = bp.quarters[1].nodeCards[0];
  EXPECT_EQ(later->id, "N00");
  ASSERT_NE(bp.nodeCardsByName.find("N00"), nullptr);
  EXPECT_EQ(*bp.nodeCardsByName.find("N00"), later);
  EXPECT_NE(bp.quarters[0].nodeCards[0], later);
}

// The rows fix the order of precedence: a state other than up gives DOWN whatever else is set,
// then the SDB flag gives SDB even with a partition present, then a partition in state 2 gives
// ALLOC. A partition in state 0 leaves the BP FREE although partId names it.
TEST_F(GfComponents, AvailabilityFollowsStatePartitionAndSDB) {
  const struct {
    const char* what;
    std::string lines;
    int availability;
    const char* partId;
  } rows[] = {
      {"up, no partition", "", cmGfBP::FREE, ""},
      {"up, partition in state 0", "partition P1 state 0 bps R000\n", cmGfBP::FREE, "P1"},
      {"up, busy partition", "partition P1 state 2 bps R000\n", cmGfBP::ALLOC, "P1"},
      {"up, SDB flag", "bp R000 sdb 1\n", cmGfBP::SDB, ""},
      {"up, SDB flag and a busy partition", "bp R000 sdb 1\npartition P1 state 2 bps R000\n", cmGfBP::SDB, "P1"},
      {"down, SDB and a busy partition", "bp R000 state 1\nbp R000 sdb 1\npartition P1 state 2 bps R000\n",
       cmGfBP::DOWN, "P1"},
      {"in error", "bp R000 state 3\n", cmGfBP::DOWN, ""},
  };
  for (const auto& r : rows) {
    // The capture and the BP are made anew for each row, so the count of 1 below belongs to this
    // row's single update and nothing carries over from the row before.
    LogCapture log(kAllGf);
    cmGfBP bp;
    ASSERT_NE(loadBP(bp, "torus 2 1 1 nodecards 4\n" + r.lines, "R000"), nullptr) << r.what;
    EXPECT_EQ(bp.availability, r.availability) << r.what;
    EXPECT_EQ(bp.partId, r.partId) << r.what;
    const std::string line = std::string("GF: updateResources() BP=R000 availability=") +
                             cmGfBP::availability_to_string(r.availability) + "\n";
    EXPECT_EQ(log.count(line), 1) << r.what;
  }
}

// The flags are given different roles from the partition here: the BP is down, yet the partition,
// its state and both flags are still read and stored. Partition state 3 of the description arrives
// as GF_PARTITION_BUSY.
TEST_F(GfComponents, BPUpdateSetsStatePartitionAndFlags) {
  cmGfBP bp;
  ASSERT_NE(loadBP(bp,
                   "torus 2 1 1 nodecards 4\nbp R100 state 1\nbp R100 sdf 1\nbp R100 sdb 1\n"
                   "partition P7 state 3 bps R100\n",
                   "R100"),
            nullptr);
  EXPECT_EQ(bp.state, GF_BP_DOWN);
  EXPECT_EQ(bp.partId, "P7");
  EXPECT_EQ(bp.partState, GF_PARTITION_BUSY);
  EXPECT_EQ(bp.sdb, 1);
  EXPECT_EQ(bp.sdf, 1);
}

TEST_F(GfComponents, ADrainedBPStaysDrainedThroughUpdates) {
  cmGfBP bp;
  rm_BP rec = loadBP(bp, "torus 2 1 1 nodecards 4\n", "R000");
  ASSERT_NE(rec, nullptr);
  // The mark is set by hand, as neither the init nor an update in these tests produces DRAINED.
  bp.availability = cmGfBP::DRAINED;
  const char* descriptions[] = {"torus 2 1 1 nodecards 4\nbp R000 state 1\n",
                                "torus 2 1 1 nodecards 4\npartition P1 state 2 bps R000\n", "torus 2 1 1 nodecards 4\n",
                                "torus 2 1 1 nodecards 4\nbp R000 sdb 1\n"};
  // On a BP that is not drained these four descriptions would give DOWN, ALLOC, FREE and SDB in
  // turn, so each one tries a different way out of DRAINED.
  for (const char* d : descriptions) {
    rm_GFK m = describe(d);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 2), 0) << d;
    EXPECT_EQ(bp.availability, cmGfBP::DRAINED) << d;
  }
  // The fields themselves are still brought up to date.
  EXPECT_EQ(bp.sdb, 1);
}

TEST_F(GfComponents, AFailedBPUpdateChangesNothingAndReturnsTheSumOfTheCodes) {
  cmGfBP bp;
  ASSERT_NE(loadBP(bp, "torus 2 1 1 nodecards 4\n", "R000"), nullptr);
  rm_GFK m = describe("torus 2 1 1 nodecards 4\nbp R000 state 1\nbp R000 sdb 1\npartition P1 state 2 bps R000\n");
  ASSERT_NE(m, nullptr);
  // Each entry names a bridge call, the spec it is asked for and the code to return. The variable
  // is set only after the load and the description, so that those run without failures. Specs 12
  // (state) and 16 (SDB flag) fail here with 3 and 4, which makes 7.
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/12:3,rm_get_data/16:4", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 2), 7);
  EXPECT_EQ(bp.state, GF_BP_UP);
  // The partition reads did succeed and would have given P1. The empty partId shows that values
  // are stored only once every read of the BP has worked.
  EXPECT_EQ(bp.partId, "");
  EXPECT_EQ(bp.sdb, 0);
  EXPECT_EQ(bp.availability, cmGfBP::FREE);
  // The trace line is written even when the update fails, and it then shows the availability from
  // before.
  EXPECT_EQ(log.count("GF: updateResources() BP=R000 availability=FREE\n"), 1);
}

TEST_F(GfComponents, NodeCardsOfAnSDBBPAreRefreshedOnlyAtLevelTwo) {
  cmGfBP bp;
  ASSERT_NE(loadBP(bp, "torus 1 1 1 nodecards 4\n", "R000"), nullptr);
  // The pointer is kept across the updates below. That works because an update refreshes the
  // existing node cards in place and does not create new ones.
  cmGfNodeCard* n01 = *bp.nodeCardsByName.find("N01");
  ASSERT_EQ(n01->state, GF_NODE_CARD_UP);
  rm_GFK m = describe("torus 1 1 1 nodecards 4\nbp R000 sdb 1\nnodecard R000 N01 state 1\n");
  ASSERT_NE(m, nullptr);
  // The SDB flag is already set in this record, so level 1 alone is what keeps N01 from being
  // refreshed.
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 1), 0);
  EXPECT_EQ(n01->state, GF_NODE_CARD_UP);
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 2), 0);
  EXPECT_EQ(n01->state, GF_NODE_CARD_DOWN);
  // A BP without the SDB flag keeps its node cards as they are at level 2 too.
  m = describe("torus 1 1 1 nodecards 4\nnodecard R000 N01 state 0\n");
  ASSERT_NE(m, nullptr);
  // This description has no SDB flag and gives N01 state 0. Had the node cards been read, N01
  // would no longer be down.
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 2), 0);
  EXPECT_EQ(n01->state, GF_NODE_CARD_DOWN);
}

TEST_F(GfComponents, AnUnknownNodeCardAtLevelTwoEndsTheUpdateWithFive) {
  cmGfBP bp;
  ASSERT_NE(loadBP(bp, "torus 1 1 1 nodecards 4\n", "R000"), nullptr);
  // The BP was initialised with N00 to N03, and this description adds a fifth card, N04. An update
  // never creates node cards, so the BP would have to be initialised again to learn of it.
  rm_GFK m = describe("torus 1 1 1 nodecards 5\nbp R000 sdb 1\n");
  ASSERT_NE(m, nullptr);
  LogCapture log(kAllGf);
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 2), 5);
  EXPECT_EQ(log.count(": failed to locate nodecard N04! Must re-init.\n"), 1);
  EXPECT_EQ(log.count("ERROR in "), 1);
  // Level 1 does not look at the node cards.
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 1), 0);
}

TEST_F(GfComponents, NodeCardReadCodesOfTheRefreshAddUpAndTheTraceNeedsFullDebug) {
  cmGfBP bp;
  ASSERT_NE(loadBP(bp, "torus 1 1 1 nodecards 4\n", "R000"), nullptr);
  rm_GFK m = describe("torus 1 1 1 nodecards 4\nbp R000 sdb 1\nnodecard R000 N03 state 1\n");
  ASSERT_NE(m, nullptr);
  // Spec 18 is the node card id. Without an id the refresh cannot find the matching card, so the
  // new state of N03 is not taken over either.
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/18:2", 1);
  LogCapture log(D_ALWAYS);
  // Four node card ids that cannot be read: 4 x 2, and no node card is touched.
  EXPECT_EQ(bp.updateResources(bpRecord(m, "R000"), 2), 8);
  EXPECT_EQ((*bp.nodeCardsByName.find("N03"))->state, GF_NODE_CARD_UP);
  // The BP's own fields were read before the node cards.
  EXPECT_EQ(bp.sdb, 1);
  // The capture takes D_ALWAYS only, and the availability trace does not appear under it.
  EXPECT_EQ(log.count("availability="), 0);
}

TEST_F(GfComponents, ANodeCardListTheBridgeDoesNotGiveReadsAsEmpty) {
  rm_GFK m = describe("torus 2 1 1 nodecards 4\n");
  ASSERT_NE(m, nullptr);
  // The list can fail at the call that fetches it or at either of two later reads, specs 86 and
  // 87. In each case the init still returns 0, so a caller cannot tell from the code that the BP
  // has no node cards; only the count shows it.
  for (const char* fail : {"rm_get_nodecards:3", "rm_get_data/86:2", "rm_get_data/87:1"}) {
    setenv("QV_FAKE_GF_FAIL", fail, 1);
    LogCapture log(kAllGf);
    cmGfBP bp;
    EXPECT_EQ(bp.initResources(bpRecord(m, "R100")), 0) << fail;
    EXPECT_EQ(bp.id, "R100") << fail;
    EXPECT_EQ(bp.nodeCards.count(), 0) << fail;
    EXPECT_EQ(bp.nodeCardsByName.size(), 0) << fail;
    // The text stops before the number, so this counts the line whatever count it prints.
    EXPECT_EQ(log.count("GF: BP id = R100 rm_loc = (1,0,0) nodecard_count ="), 1) << fail;
  }
}

TEST_F(GfComponents, AFailedBPInitKeepsTheRecordAndLogs) {
  rm_GFK m = describe("torus 2 1 1\n");
  ASSERT_NE(m, nullptr);
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/13:2", 1);
  LogCapture log(kAllGf);
  cmGfBP bp;
  // Only the location (spec 13) fails, with code 2. The id was readable, yet it stays empty
  // because nothing is stored unless both reads succeed, and no node cards are created.
  EXPECT_EQ(bp.initResources(bpRecord(m, "R100")), 2);
  EXPECT_EQ(bp.id, "");
  EXPECT_EQ(bp.nodeCards.count(), 0);
  EXPECT_EQ(log.count("GF: ERROR - Failed to get BP info from DB\n"), 1);
}

TEST_F(GfComponents, NodeCardReadFailuresAreLoggedAndLeaveTheCardAsItWas) {
  rm_GFK m = describe("torus 1 1 1 nodecards 4\nnodecard R000 N02 state 1\n");
  ASSERT_NE(m, nullptr);
  cmGfBP bp;
  ASSERT_EQ(bp.initResources(bpRecord(m, "R000")), 0);
  cmGfNodeCard* n02 = *bp.nodeCardsByName.find("N02");
  // Only the init has run at this point, so the node card's own init already reads its state. The
  // BP's init needs no update after it to know which cards are down.
  EXPECT_EQ(n02->state, GF_NODE_CARD_DOWN);
  EXPECT_EQ(n02->quarter, GF_Q3);
  EXPECT_EQ(n02->ioNodes, 1);

  setenv("QV_FAKE_GF_FAIL", "rm_get_data/21:1", 1);
  LogCapture log(kAllGf);
  rm_nodecard_list list = nullptr;
  // The list is fetched directly to get a record that can be handed to a node card. The failure
  // set above concerns spec 21 alone, so this call and the search by id still work.
  ASSERT_EQ(rm_get_nodecards_p("R000", &list), 0);
  rm_nodecard rec = gf_test::findRecord(list, RM_NodeCardListFirst, RM_NodeCardListNext, RM_NodeCardID, "N02");
  ASSERT_NE(rec, nullptr);
  cmGfNodeCard fresh;
  // The two methods report differently: the init turns any failed read into GfManager::FAILURE,
  // while the update returns the bridge's own code, here 1.
  EXPECT_EQ(fresh.initResources(&bp, rec), GfManager::FAILURE);
  EXPECT_EQ(fresh.id, "");
  EXPECT_EQ(n02->updateResources(rec), 1);
  EXPECT_EQ(n02->state, GF_NODE_CARD_DOWN);
  EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfNodeCard::initResources(cmGfBP*, rm_nodecard_t*) "
                      "when initializing resources.\n"),
            1);
  EXPECT_EQ(log.count("GF: ERROR - Failed to get node card state from the Bridge API.\n"), 1);
  // The list is freed last because rec was found in it and is used by both calls above.
  EXPECT_EQ(rm_free_nodecard_list_p(list), 0);
}

TEST_F(GfComponents, SwitchInitAndUpdateReadItsFields) {
  rm_GFK m = describe("torus 2 1 1\nswitch SY_R100 state 2\n");
  ASSERT_NE(m, nullptr);
  LogCapture log(kAllGf);
  cmGfSwitch sw;
  rm_switch rec = switchRecord(m, "SY_R100");
  ASSERT_NE(rec, nullptr);
  // The init takes the fixed fields (id, BP, dimension) and the update takes the state and the
  // connections. Each writes its own trace line, marked "in init" or "in update".
  EXPECT_EQ(sw.initResources(rec), 0);
  EXPECT_EQ(sw.updateResources(rec), 0);
  EXPECT_EQ(sw.id, "SY_R100");
  EXPECT_EQ(sw.bpId, "R100");
  EXPECT_EQ(sw.dim, GF_DIM_Y);
  EXPECT_EQ(sw.state, GF_SWITCH_MISSING);
  EXPECT_EQ(sw.connections.count(), 0);
  EXPECT_EQ(log.count("GF: switch_id=SY_R100 bp_id=R100 dim=Y (in init)\n"), 1);
  EXPECT_EQ(log.count("GF: switch_id=SY_R100 state=MISSING (in update)\n"), 1);
}

// A switch whose bridge record reports count connections, the one at failAt failing with 7.
class SwitchConnections : public GfComponents {
 protected:
  void script(int count, int failAt) {
    // The variable at is the position in the connection list. It lives in the lambda, which has to
    // be mutable, and so keeps its value from one bridge call to the next.
    answer([count, failAt, at = 0](rm_handle, int spec, void* out, int& rc) mutable {
      if (spec == RM_SwitchConnNum) {
        *static_cast<int*>(out) = count;
        rc = 0;
        return true;
      }
      if (spec != RM_SwitchFirstConnection && spec != RM_SwitchNextConnection) return false;
      // Asking for the first connection starts the list again. Without this a second update would
      // go on from position 3 instead of reading the same connections.
      if (spec == RM_SwitchFirstConnection) at = 0;
      // Positions count from 0, so failAt 2 is the third connection, and -1 never matches. On a
      // failure the output is left unwritten and the position does not move.
      if (at == failAt) {
        rc = 7;
        return true;
      }
      auto* c = static_cast<rm_connection*>(out);
      c->to_port = 2 + at;
      c->from_port = 1;
      // The first connection has no partition, which covers a null text from the bridge. The
      // others get heap copies from strdup, in keeping with the rule that the bridge's texts are
      // released with free().
      c->part_id = at == 0 ? nullptr : strdup(("GFP" + std::to_string(at)).c_str());
      c->part_state = 2;
      ++at;
      rc = 0;
      return true;
    });
  }
};

TEST_F(SwitchConnections, EveryConnectionIsReadAndTheListIsRebuiltAtEachUpdate) {
  rm_GFK m = describe("torus 2 1 1\n");
  ASSERT_NE(m, nullptr);
  script(3, -1);
  LogCapture log(kAllGf);
  cmGfSwitch sw;
  rm_switch rec = switchRecord(m, "SX_R000");
  ASSERT_EQ(sw.initResources(rec), 0);
  ASSERT_EQ(sw.updateResources(rec), 0);
  // The second update is the point of the test: if the list were not emptied first, the count
  // below would be 6.
  ASSERT_EQ(sw.updateResources(rec), 0);
  ASSERT_EQ(sw.connections.count(), 3);
  ContextList<GfPortConnection>::cursor_t cursor{};
  GfPortConnection* first = sw.connections.list().next(cursor);
  // The bridge numbers switch ports from 1 and the model from 0, so from_port 1 becomes GF_PORT_S0
  // and to_port 2 becomes GF_PORT_S1.
  EXPECT_EQ(first->fromPort, GF_PORT_S0);
  EXPECT_EQ(first->toPort, GF_PORT_S1);
  EXPECT_EQ(first->partId, "");
  EXPECT_EQ(first->partState, GF_PARTITION_READY);
  GfPortConnection* second = sw.connections.list().next(cursor);
  EXPECT_EQ(second->toPort, GF_PORT_S2);
  EXPECT_EQ(second->partId, "GFP1");
  // The third connection is at position 2: to_port 2 + 2 = 4 becomes PORT_S3, and its partition is
  // GFP2. The line appears twice, once for each update.
  EXPECT_EQ(log.count("GF:   conn: from=PORT_S0 to=PORT_S3 partId=GFP2 partState=READY\n"), 2);
}

TEST_F(SwitchConnections, AFailureOnTheThirdConnectionKeepsTheFirstTwo) {
  rm_GFK m = describe("torus 2 1 1\n");
  ASSERT_NE(m, nullptr);
  script(4, 2);
  LogCapture log(kAllGf);
  cmGfSwitch sw;
  rm_switch rec = switchRecord(m, "SX_R000");
  ASSERT_EQ(sw.initResources(rec), 0);
  // Unlike the fields of a BP, the connections are not all or nothing. Those read before the
  // failure stay in the list, and the bridge's code 7 is returned, so a non-zero result can go
  // with a partly filled list.
  EXPECT_EQ(sw.updateResources(rec), 7);
  EXPECT_EQ(sw.connections.count(), 2);
  EXPECT_EQ(log.count("GF: ERROR - Failed to get the next Switch Connection from DB\n"), 1);
}

TEST_F(GfComponents, SwitchReadFailuresLeaveTheSwitchAsItWas) {
  rm_GFK m = describe("torus 2 1 1\nswitch SX_R000 state 1\n");
  ASSERT_NE(m, nullptr);
  cmGfSwitch sw;
  rm_switch rec = switchRecord(m, "SX_R000");
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/27:4", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(sw.initResources(rec), 4);
  EXPECT_EQ(sw.id, "");
  EXPECT_EQ(log.count("GF: ERROR - Failed to get Switch info from DB\n"), 1);
  // Setting the variable again replaces the earlier failure, so spec 27 would work from here on
  // and only spec 30, the switch state, fails.
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/30:6", 1);
  EXPECT_EQ(sw.updateResources(rec), 6);
  // The description gives this switch state 1, but the failed read leaves the value the switch was
  // constructed with.
  EXPECT_EQ(sw.state, GF_SWITCH_UP);
  EXPECT_EQ(log.count("GF: ERROR - could not get switch state from the Bridge API.\n"), 1);
}

TEST_F(GfComponents, WireInitReadsItsEndsAndUpdateItsState) {
  rm_GFK m = describe("torus 2 1 1\nwire SX_R000>SX_R100 state 1\n");
  ASSERT_NE(m, nullptr);
  LogCapture log(kAllGf);
  cmGfWire w;
  rm_wire rec = wireRecord(m, "SX_R000>SX_R100");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(w.initResources(rec), 0);
  EXPECT_EQ(w.updateResources(rec), 0);
  EXPECT_EQ(w.fromComponentId, "SX_R000");
  EXPECT_EQ(w.toComponentId, "SX_R100");
  // The stand-in's ring ports: out on 4, in on 3.
  EXPECT_EQ(w.fromPort, GF_PORT_S3);
  EXPECT_EQ(w.toPort, GF_PORT_S2);
  EXPECT_EQ(w.state, GF_WIRE_DOWN);
  EXPECT_EQ(w.partId, "");
  EXPECT_EQ(log.count("GF: initResources() Wire id = SX_R000>SX_R100 from SX_R000:3 to SX_R100:2\n"), 1);
  // The trace prints the model's values: ports 3 and 2 for the bridge's 4 and 3, and state 0 for
  // GF_WIRE_DOWN where the description says 1.
  EXPECT_EQ(log.count("GF: updateResources() Wire=SX_R000>SX_R100 from SX_R000:3 to SX_R100:2 curPart= state=0\n"), 1);

  setenv("QV_FAKE_GF_FAIL", "rm_get_data/38:1", 1);
  cmGfWire other;
  // Spec 38 is read once for each end, so one failure code of 1 is added twice.
  EXPECT_EQ(other.initResources(rec), 2);  // both ends' port reads
  EXPECT_EQ(other.id, "");
  EXPECT_EQ(log.count("GF: ERROR - Failed to get Wire info from DB\n"), 1);
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/36:3", 1);
  EXPECT_EQ(w.updateResources(rec), 3);
  EXPECT_EQ(w.state, GF_WIRE_DOWN);
  EXPECT_EQ(log.count("GF: ERROR - Failed to get wire state from the Bridge API.\n"), 1);
}

// Hand-linked components for the wire lookups, dimension and order.
struct Linked {
  // The switches point to BPs in the same object. As cmGfBP cannot be copied, neither can Linked,
  // and these pointers stay valid for as long as it lives.
  cmGfBP a, b;
  cmGfSwitch sx, sy;
  Linked() {
    a.id = "A";
    b.id = "B";
    a.loc = Size3D{0, 3, 5};
    b.loc = Size3D{2, 1, 4};
    sx.dim = GF_DIM_X;
    sx.bp = &a;
    sy.dim = GF_DIM_Y;
    sy.bp = &b;
  }
  // Only the wire itself is filled in. The wire is not entered in the outWires or inWires of a BP,
  // so a test of the lookups has to set those vectors as well.
  static void link(cmGfWire& w, Context* from, Context* to, int fromPort, const char* id) {
    w.from = from;
    w.to = to;
    w.fromPort = fromPort;
    w.id = id;
  }
};

TEST(GfWire, DimensionComesFromTheSwitchEndAndTwoBPsGiveThree) {
  Linked l;
  cmGfWire intoSwitch, fromSwitch, ring, bpToBp;
  // Both ends are plain Context pointers, so the wire has to find out which of them is a switch.
  // The cases cover a switch at the to end, at the from end, at both ends and at neither.
  Linked::link(intoSwitch, &l.a, &l.sx, 0, "a>sx");
  Linked::link(fromSwitch, &l.sy, &l.b, 1, "sy>b");
  Linked::link(ring, &l.sy, &l.sy, 2, "sy>sy");
  Linked::link(bpToBp, &l.a, &l.b, 3, "a>b");
  EXPECT_EQ(intoSwitch.gfDimension(), GF_DIM_X);
  EXPECT_EQ(fromSwitch.gfDimension(), GF_DIM_Y);
  EXPECT_EQ(ring.gfDimension(), GF_DIM_Y);
  EXPECT_TRUE(intoSwitch.isFromBP());
  EXPECT_FALSE(intoSwitch.isToBP());
  EXPECT_TRUE(fromSwitch.isToBP());
  LogCapture log(kAllGf);
  // The value 3 lies past the three real dimensions. It is returned together with a logged error,
  // so a caller that indexes by dimension has to rule it out first.
  EXPECT_EQ(bpToBp.gfDimension(), 3);
  EXPECT_EQ(log.count("GF: ERROR in GfSwitchDimension_t cmGfWire::gfDimension() const: Wire a>b doesn't have a "
                      "switch in at least one of its two ends\n"),
            1);
}

TEST(GfWire, OrderIsDimensionThenFromBPCoordinateThenFromPort) {
  Linked l;
  cmGfBP c;
  // Against a at (0,3,5), this BP is greater in x but smaller in y. The X wires below therefore
  // come out in the expected order only if the coordinate compared is the one along the wire's own
  // dimension.
  c.loc = Size3D{1, 0, 9};
  cmGfSwitch sx2;
  sx2.dim = GF_DIM_X;
  sx2.bp = &c;
  cmGfWire x0, x1, x1port, y, bpToBpLow, bpToBpHigh;
  Linked::link(x0, &l.sx, &sx2, 4, "x0");       // from a (x 0)
  Linked::link(x1, &sx2, &l.sx, 4, "x1");       // from c (x 1)
  // This wire starts at the BP and x1 at that BP's switch. Both yield the same BP and so the same
  // x of 1, which leaves the port to decide: 2 before 4.
  Linked::link(x1port, &c, &sx2, 2, "x1port");  // from c, smaller port
  Linked::link(y, &l.sy, &l.b, 0, "y");
  Linked::link(bpToBpLow, &l.b, &l.a, 0, "low");    // z 4
  Linked::link(bpToBpHigh, &l.a, &l.b, 0, "high");  // z 5
  LogCapture log(kAllGf);
  EXPECT_TRUE(x0 < x1);
  EXPECT_FALSE(x1 < x0);
  EXPECT_TRUE(x1port < x1);
  EXPECT_FALSE(x1 < x1port);
  EXPECT_TRUE(x1 < y);  // X before Y whatever the coordinates
  EXPECT_FALSE(y < x0);
  // A wire must not come before itself, since sorting with operator< needs a strict order.
  EXPECT_FALSE(x0 < x0);
  // Dimension 3 (no switch at either end) orders by z, after every real dimension.
  EXPECT_TRUE(bpToBpLow < bpToBpHigh);
  EXPECT_FALSE(bpToBpHigh < bpToBpLow);
  EXPECT_TRUE(y < bpToBpLow);
}

TEST(GfBP, WireAndSwitchLookupsTakeTheFirstMatch) {
  Linked l;
  cmGfSwitch sx2;
  sx2.dim = GF_DIM_X;
  // The switch sy is linked to BP b, yet it is found through a. The lookup goes by the vector and
  // the dimension and does not check the switch's own BP link. With two X switches listed, the
  // earlier one is returned.
  l.a.switches = {&l.sy, &l.sx, &sx2};
  EXPECT_EQ(l.a.getSwitch(GF_DIM_X), &l.sx);
  EXPECT_EQ(l.a.getSwitch(GF_DIM_Y), &l.sy);
  EXPECT_EQ(l.a.getSwitch(GF_DIM_Z), nullptr);

  cmGfWire fromB, fromSy, fromSx, fromSx2, toSx, toSy;
  Linked::link(fromB, &l.b, &l.a, 0, "b>a");
  Linked::link(fromSy, &l.sy, &l.a, 0, "sy>a");
  Linked::link(fromSx, &l.sx, &l.a, 0, "sx>a");
  Linked::link(fromSx2, &sx2, &l.a, 0, "sx2>a");
  // The wire from b comes first on purpose: its from end is a BP without a dimension, so the
  // lookup has to pass over it and go on.
  l.a.inWires = {&fromB, &fromSy, &fromSx, &fromSx2};
  EXPECT_EQ(l.a.fromSwitchWire(GF_DIM_X), &fromSx);
  EXPECT_EQ(l.a.fromSwitchWire(GF_DIM_Y), &fromSy);
  EXPECT_EQ(l.a.fromSwitchWire(GF_DIM_Z), nullptr);
  Linked::link(toSy, &l.a, &l.sy, 0, "a>sy");
  Linked::link(toSx, &l.a, &l.sx, 0, "a>sx");
  l.a.outWires = {&toSy, &toSx};
  EXPECT_EQ(l.a.toSwitchWire(GF_DIM_X), &toSx);
  EXPECT_EQ(l.a.toSwitchWire(GF_DIM_Y), &toSy);
  EXPECT_EQ(l.a.toSwitchWire(GF_DIM_Z), nullptr);
  // No wires were entered for b, so an empty vector gives null in the same way as a dimension that
  // is not found.
  EXPECT_EQ(l.b.toSwitchWire(GF_DIM_X), nullptr);
}

TEST(GfWiring, SetWiresMarksAndAppendsInListOrder) {
  cmGfWire w0, w2, w3;
  w0.index = 0;
  w2.index = 2;
  w3.index = 3;
  cmGfWiring wiring;
  wiring.bp_mask = {true, false};
  // The mask has to be sized before setWires is called, because a wire's index is its position in
  // the mask. Index 3 needs the four entries given here.
  wiring.wire_mask.assign(4, false);
  wiring.setWires({});
  EXPECT_EQ(wiring.wire_mask, std::vector<bool>(4, false));
  EXPECT_TRUE(wiring.wireIndices.empty());
  wiring.setWires({&w3, &w0, &w3});
  EXPECT_EQ(wiring.wire_mask, (std::vector<bool>{true, false, false, true}));
  // A wire named twice is appended twice, while its mask entry is simply true. The number of
  // indices can therefore be greater than the number of marked wires.
  EXPECT_EQ(wiring.wireIndices, (std::vector<int>{3, 0, 3}));
  wiring.setWires({&w2});
  EXPECT_EQ(wiring.wire_mask, (std::vector<bool>{true, false, true, true}));
  // A second call adds to the first: the earlier marks and indices stay, and 2 goes to the end.
  // Index 1 belongs to no wire here and stays false.
  EXPECT_EQ(wiring.wireIndices, (std::vector<int>{3, 0, 3, 2}));
  EXPECT_EQ(wiring.bp_mask, (std::vector<bool>{true, false}));
}

}  // namespace

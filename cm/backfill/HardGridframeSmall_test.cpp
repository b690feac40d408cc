// Small Gridframe partitions on machines read from the bridge stand-in: which BP, quarter and
// node card a 32- or 128-node step gets, the packing onto BPs and quarters that already run
// small partitions, and the reason texts for each component that cannot serve.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cm/backfill/testing/HardGridframeFixture.h"

namespace {

using element_test::LogCapture;
using gf_place_test::Ask;
using gf_place_test::HardGridframeTest;
using gf_place_test::kAllGf;

// The fixture supplies the loaded machine, hard_, acc_ and the lookups bp(), card(), step(),
// placed() and reasons() used below.
class HardGridframeSmall : public HardGridframeTest {};

// ---- where a small partition goes -------------------------------------------------------------

struct Where {
  const char* name;
  // Null stands for torus1 + noIo, which the loop joins at load time. The table keeps raw
  // pointers, so a joined temporary string placed here would dangle.
  const char* description;
  int size;
  const char* bp;     // the BP of the placement ("" none)
  const char* cards;  // its node cards, in order
  // The full list in search order: BP reasons from candidateBPs() first, then those of quarters
  // and node cards as they are tried. Components after the winner leave none.
  std::vector<const char*> reasons;
  std::vector<const char*> down = {};  // node cards of R000 the bridge reports down
};

// Each quarter holds four node cards in number order, N00 to N03 in Q1 and N04 to N07 in Q2, so
// the expected cards show which quarter was chosen.
TEST_F(HardGridframeSmall, TheSearchPacksSmallPartitionsAndSkipsComponentsThatCannotServe) {
  // Zeroes the I/O nodes of all four cards of Q1. One card with I/O nodes would be enough for
  // tryQuarters() to accept the quarter, as it tests their sum.
  const std::string noIo =
      "nodecard R000 N00 ionodes 0\nnodecard R000 N01 ionodes 0\nnodecard R000 N02 ionodes 0\n"
      "nodecard R000 N03 ionodes 0\n";
  // Has to outlive the table, which stores pointers from its c_str().
  const std::string torus1 = "torus 1 1 1\n";
  // Example: with S1 on N09, Q3 runs one partition and the stable sort gives Q3, Q1, Q2, Q4. N08
  // is tried first and is free, so N09 is never reached and no reason is recorded. With N02 and
  // N03 down, a size of 128 gives one reason, naming N02, because only the first down card is
  // kept.
  const Where cases[] = {
      {"an empty machine: the first BP's first node card", "torus 2 1 1\n", 32, "R000", "N00", {}},
      {"a BP running a small partition comes before an empty one",
       "torus 2 1 1\npartition S1 state 2 nodecards R100:N00\n",
       32,
       "R100",
       "N01",
       {"NodeCard \"N00\" of Quarter \"Q1\" of BP \"R100\" is busy.\n"}},
      {"the quarter running one comes first within the BP",
       "torus 1 1 1\npartition S1 state 2 nodecards R000:N09\n",
       32,
       "R000",
       "N08",
       {}},
      {"a BP used by a large partition is never a candidate",
       "torus 2 1 1\npartition L1 state 2 bps R000\n",
       32,
       "R100",
       "N00",
       {"BP \"R000\" is busy.\n"}},
      {"a quarter: the first free one in quarter order",
       "torus 1 1 1\npartition S1 state 2 nodecards R000:N01\n",
       128,
       "R000",
       "N04,N05,N06,N07",
       {"Quarter \"Q1\" of BP \"R000\" is busy.\n"}},
      {"a down node card: 128 skips its quarter",
       torus1.c_str(),
       128,
       "R000",
       "N04,N05,N06,N07",
       {"NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"},
       {"N00"}},
      {"a down node card: 32 uses the quarter's others",
       torus1.c_str(),
       32,
       "R000",
       "N01",
       {"NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"},
       {"N00"}},
      {"a later down node card of the quarter names the first",
       torus1.c_str(),
       128,
       "R000",
       "N04,N05,N06,N07",
       {"NodeCard \"N02\" of Quarter \"Q1\" of BP \"R000\" is not UP (state = DOWN).\n"},
       {"N02", "N03"}},
      {"a quarter without I/O nodes: refused for 128",
       nullptr,
       128,
       "R000",
       "N04,N05,N06,N07",
       {"Quarter \"Q1\" of BP \"R000\" does not have a nodecard with > 0 io_nodes.\n"}},
      {"a quarter without I/O nodes: each node card refused for 32",
       nullptr,
       32,
       "R000",
       "N04",
       {"NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n",
        "NodeCard \"N01\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n",
        "NodeCard \"N02\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n",
        "NodeCard \"N03\" of Quarter \"Q1\" of BP \"R000\" has no io_nodes.\n"}},
      {"a BP that is not up",
       "torus 2 1 1\nbp R000 state 1\n",
       32,
       "R100",
       "N00",
       {"BP \"R000\" is not UP (state = DOWN).\n"}},
      {"every BP in use",
       "torus 2 1 1\npartition L1 state 2 bps R000,R100\n",
       32,
       "",
       "",
       {"BP \"R000\" is busy.\n", "BP \"R100\" is busy.\n", "All BPs are busy and/or drained.\n"}},
  };
  for (const Where& c : cases) {
    SCOPED_TRACE(c.name);
    load(c.description != nullptr ? c.description : torus1 + noIo);
    // Reasons pile up in the cycle from call to call, and the comparison below is for this call
    // alone.
    hard_.cycle().clearReasons();
    // Node card states are set on the loaded model, as the descriptions here only state BPs,
    // partitions and I/O nodes.
    for (const char* n : c.down) card("R000", n)->state = GF_NODE_CARD_DOWN;
    cmStep* s = step(Ask{});
    const int rc = hard_.schedule_gridframe_by_small(s, c.size, &acc_);
    std::vector<std::string> want(c.reasons.begin(), c.reasons.end());
    // Compares whole lists, so an extra, missing or reordered reason fails the case.
    EXPECT_EQ(reasons(), want);
    // Without a best candidate the call returns -1 before it reaches putGfPartition.
    if (*c.bp == '\0') {
      EXPECT_EQ(rc, -1);
      EXPECT_EQ(placed(), nullptr);
      continue;
    }
    // Fatal checks, because the lines below dereference the placement.
    ASSERT_EQ(rc, 0);
    ASSERT_NE(placed(), nullptr);
    EXPECT_EQ(joined(placed()->bpIds), c.bp);
    EXPECT_EQ(joined(placed()->nodeCardIds), c.cards);
    ASSERT_EQ(placed()->bps.size(), 1u);
    EXPECT_EQ(placed()->bps[0], bp(c.bp));
    // A node card is 32 compute nodes, so 128 takes the four cards of one quarter.
    EXPECT_EQ(placed()->nodeCards.size(), c.size == 32 ? 1u : 4u);
    EXPECT_EQ(placed()->size, c.size);
    EXPECT_EQ(placed()->shape, (Size3D{0, 0, 0}));
    EXPECT_EQ(placed()->smallPartition, 1);
    EXPECT_EQ(placed()->id, "");
    EXPECT_EQ(placed()->description, cmGfPartition::kOwnDescription);
  }
}

// candidateBPs() tests the drain flag before use, so a BP that is both drained and busy gives the
// drain reason only.
TEST_F(HardGridframeSmall, ADrainedBPIsReportedWhetherOrNotItIsInUse) {
  for (const char* description : {"torus 2 1 1\n", "torus 2 1 1\npartition L1 state 2 bps R000\n"}) {
    SCOPED_TRACE(description);
    load(description);
    hard_.cycle().clearReasons();
    bp("R000")->onDrainList = true;
    ASSERT_EQ(hard_.schedule_gridframe_by_small(step(Ask{}), 32, &acc_), 0);
    EXPECT_EQ(reasons(), std::vector<std::string>{"BP \"R000\" is on drain list.\n"});
    EXPECT_EQ(joined(placed()->bpIds), "R100");
  }
}

// The wording depends on the spaces when the call starts: "set aside for top-dog" needs current
// space 0, a later interfering space and a use count of 0 in space 0. Otherwise the component is
// "busy".
TEST_F(HardGridframeSmall, AComponentFreeNowButBookedInTheTopDogsSpaceIsSetAside) {
  load("torus 1 1 1\npartition S1 state 2 nodecards R000:N01\n");
  // N00 and the quarter Q2 are taken at the top dog's start only; N01 is S1's now.
  card("R000", "N00")->exclusive.setChange(1, 1);
  // Only the quarter's step count changes, not its node cards. That blocks Q2 for 128 but leaves
  // its cards open to 32. For 32, Q1 and Q2 now tie at one step each, and the stable sort keeps Q1
  // first.
  bp("R000")->quarters[1].stepsRunning.setChange(1, 1);
  {
    VirtualSpaceScope spaces(0, 1);
    ASSERT_EQ(hard_.schedule_gridframe_by_small(step(Ask{}), 32, &acc_), 0);
  }
  EXPECT_EQ(reasons(), (std::vector<std::string>{"NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is set aside "
                                                 "for top-dog.\n",
                                                 "NodeCard \"N01\" of Quarter \"Q1\" of BP \"R000\" is busy.\n"}));
  EXPECT_EQ(joined(placed()->nodeCardIds), "N02");

  hard_.cycle().clearReasons();
  {
    VirtualSpaceScope spaces(0, 1);
    // Q1 counts S1 now, so it is busy; Q2 is booked only in space 1, so it is set aside; Q3 is the
    // first free quarter.
    ASSERT_EQ(hard_.schedule_gridframe_by_small(step(Ask{}), 128, &acc_), 0);
  }
  EXPECT_EQ(reasons(), (std::vector<std::string>{"Quarter \"Q1\" of BP \"R000\" is busy.\n",
                                                 "Quarter \"Q2\" of BP \"R000\" is set aside for top-dog.\n"}));
  EXPECT_EQ(joined(placed()->nodeCardIds), "N08,N09,N10,N11");

  // Judged in the top dog's own space, S1 (booked with no top dog's start known) has ended
  // there, the quarter taken then comes first, and a card taken then is plainly busy.
  card("R000", "N04")->exclusive.setChange(1, 1);
  hard_.cycle().clearReasons();
  {
    // With current space 1 the set-aside wording is off. Q2 counts one step there and Q1 none, so
    // Q2 is searched first: N04 is taken and N05 is free.
    VirtualSpaceScope spaces(1, 1);
    ASSERT_EQ(hard_.schedule_gridframe_by_small(step(Ask{}), 32, &acc_), 0);
  }
  EXPECT_EQ(reasons(), std::vector<std::string>{"NodeCard \"N04\" of Quarter \"Q2\" of BP \"R000\" is busy.\n"});
  EXPECT_EQ(joined(placed()->nodeCardIds), "N05");
}

TEST_F(HardGridframeSmall, APreferTorusStepGetsAMeshPartitionATorusStepNone) {
  load("torus 1 1 1\n");
  Ask prefer;
  prefer.connection = GF_PREFER_TORUS;
  prefer.size = 32;
  ASSERT_EQ(hard_.schedule_gridframe_by_small(step(prefer), 32, &acc_), 0);
  EXPECT_EQ(placed()->connection, GF_MESH);

  // Empties the slot, or the mesh partition placed above would still be there for the null check
  // after the refused call.
  Hard::putGfPartition(&acc_, nullptr);
  Ask torus;
  torus.connection = GF_TORUS;
  LogCapture log(kAllGf);
  EXPECT_EQ(hard_.schedule_gridframe_by_small(step(torus), 32, &acc_), -1);
  EXPECT_EQ(placed(), nullptr);
  // The refusal comes before candidateBPs(), and the first call found N00 free at once, so this is
  // the only reason from both calls.
  EXPECT_EQ(reasons(), std::vector<std::string>{"gf_connection=TORUS not supported for small partitions.\n"});
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_small: gf_connection=TORUS not supported for small partitions."), 1);
}

TEST_F(HardGridframeSmall, TheNodeModeAndTheLogLinesOfAPlacement) {
  load("torus 2 1 1\n");
  Ask ask;
  cmStep* s = step(ask);
  s->stepVars().gfNodeMode = 1;
  LogCapture log(kAllGf);
  ASSERT_EQ(hard_.schedule_gridframe_by_small(s, 32, &acc_), 0);
  EXPECT_EQ(placed()->nodeMode, 1);
  // This line is logged only with D_FULLDEBUG on, so the capture has to include that flag.
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_small: considering BP \"R000\"; steps virtual Q1=0, Q2=0, Q3=0, Q4=0"),
            1);
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_small: NodeCard \"N00\" of Quarter \"Q1\" of BP \"R000\" is "
                      "available!"),
            1);
  // Reuse off: the first candidate wins and the search ends there.
  EXPECT_EQ(log.count("GF: schedule_gridframe_by_small: solution found!"), 1);
  // R100 is in the candidate list too, but the loop over BPs stops once done is set.
  EXPECT_EQ(log.count("considering BP \"R100\""), 0);
  // The placement's slot holds the only reference beside the test's none.
  EXPECT_EQ(placed()->display_ref(), 1);
}

// The size is checked before anything else, so even 64 and 256, multiples of a node card, are
// refused without a search.
TEST_F(HardGridframeSmall, OnlySizes32And128AreSearched) {
  load("torus 1 1 1\n");
  for (int size : {0, 64, 256, -32}) {
    SCOPED_TRACE(size);
    // A new capture for each size, so the count of 1 covers one call.
    LogCapture log(kAllGf);
    EXPECT_EQ(hard_.schedule_gridframe_by_small(step(Ask{}), size, &acc_), -1);
    EXPECT_EQ(placed(), nullptr);
    EXPECT_EQ(log.count("GF: ERROR in int Hard::schedule_gridframe_by_small(cmStep*, int, Accumulator*): invoked with "
                        "size = " +
                        std::to_string(size) + "; valid sizes are 32 or 128 only"),
              1);
  }
  // The loop never clears the reasons, so this covers all four calls: a wrong size is logged but
  // adds no reason to the cycle.
  EXPECT_TRUE(reasons().empty());
}

}  // namespace

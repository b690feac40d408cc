// The partition record: read from the bridge stand-in (with and without a machine), built from
// a wiring, and its reuse weights, interfering partitions and drain test.
#include "cm/gridframe/cmGfPartition.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "cm/core/CmStep.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfNodeCard.h"
#include "cm/gridframe/cmGfSwitch.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "cm/gridframe/testing/GfTestBridge.h"

namespace {

using element_test::LogCapture;

// Log categories for the tests that look for trace lines as well as errors. The three failure
// tests that pass D_ALWAYS alone therefore expect their lines under that one category.
constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// A partition on the heap with the test's reference (the accounting takes and drops its own).
class Part {
 public:
  // A new record starts with a count of zero: the last test sees 2 after its own reference and a
  // step's. Taking one here keeps the count above zero while other code takes and returns
  // references.
  explicit Part(cmGfMachine* m) : p_(new cmGfPartition(m)) { p_->get_ref("test"); }
  // Gives back the constructor's reference instead of calling delete. Copying is disabled below
  // because two holders would return the same reference twice.
  ~Part() { p_->rel_ref("test"); }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  cmGfPartition* operator->() const { return p_; }
  cmGfPartition* get() const { return p_; }

 private:
  cmGfPartition* p_;
};

// Copies through c_str() so that the record's lists can be compared with std::string literals.
// Order and duplicates are kept, which is how a test notices an id that was listed twice.
std::vector<std::string> strs(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.push_back(s.c_str());
  return out;
}

// Each test starts with its own empty m_, but the cases of a table test share it. A loop that
// calls load() per case therefore ends every pass with m_.wipeResources().
class GfPartitionTest : public gf_test::GfBridgeTest {
 protected:
  // Loads the scheduling machine (level 1, with its topology) from description.
  void load(const std::string& description) {
    // The ASSERT macros return from the function they stand in, so this helper has to stay void.
    rm_GFK g = fresh(description);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(m_.initResources(g, 1), 0);
    ASSERT_EQ(m_.updateResources(g, 1), 0);  // the states, as every load reads them
  }
  // Points the stand-in at a description file of its own, so that nothing the bridge wrote for
  // an earlier case (its state file) carries over, and returns the machine it answers.
  rm_GFK fresh(const std::string& description) {
    // The counter is raised before use, so the first file of a test is machine1.gf and the next
    // machine2.gf. No two calls within a test share a path.
    const std::string path = write("machine" + std::to_string(++files_) + ".gf", description);
    // The variable must name the new file before machine() asks the bridge for its answer.
    setenv("QV_FAKE_GF_DB", path.c_str(), 1);
    resetBridge();
    return machine();
  }
  int files_ = 0;
  // The result of find is dereferenced at once, so id must name a BP of the machine that load()
  // read. The same holds for wire().
  cmGfBP* bp(const char* id) { return *m_.bpsByName.find(id); }
  cmGfWire* wire(const char* id) { return *m_.wiresByName.find(id); }
  // The index of wire id in the X line at (y, z).
  int xIndex(int y, int z, const char* id) {
    // A wire's place in this vector is the index a cmGfWiring uses for it, so tests look it up by
    // name rather than rely on the order in which the machine lists its wires.
    const std::vector<cmGfWire*>& l = m_.wireIndexToWire_X[y][z];
    for (size_t k = 0; k < l.size(); ++k)
      if (l[k]->id == id) return static_cast<int>(k);
    // ADD_FAILURE marks the test as failed and goes on, since ASSERT cannot be used in a function
    // that returns a value. The -1 that follows fails the range check in wiring() and sets no mask
    // bit.
    ADD_FAILURE() << id << " not in X line " << y << "," << z;
    return -1;
  }
  // Describes one dimension: which BP positions are taken, and which wires, both as a mask and as
  // an ordered list. With wires = 4 and indices {2, 0} the mask becomes 1010 while wireIndices
  // stays 2, 0, so only the list tells the order of travel.
  static cmGfWiring wiring(std::vector<bool> bps, int wires = 0, std::vector<int> indices = {}) {
    cmGfWiring w;
    w.bp_mask = std::move(bps);
    w.wire_mask.assign(wires, false);
    for (int i : indices)
      if (i >= 0 && i < wires) w.wire_mask[i] = true;
    // Moved last because the loop above still reads indices.
    w.wireIndices = std::move(indices);
    return w;
  }

  cmGfMachine m_;
};

// ---- read from the bridge ---------------------------------------------------------------------

TEST_F(GfPartitionTest, ALargePartitionReadsItsFieldsComponentsSizeAndShape) {
  // The numbers come back as enum values: state 2 as GF_PARTITION_READY, connection 1 as GF_TORUS
  // and mode 1 as GF_VIRTUAL_NODE. No node cards are named, which makes it a large partition.
  load("torus 2 2 2\npartition P1 state 2 owner alice connection 1 bps R000,R100 users bob,carol mode 1\n");
  LogCapture log(kAllGf);
  Part p(&m_);
  p->id = "P1";
  ASSERT_EQ(p->loadResources(), 0);
  EXPECT_EQ(p->state, GF_PARTITION_READY);
  EXPECT_EQ(p->connection, GF_TORUS);
  EXPECT_EQ(p->nodeMode, GF_VIRTUAL_NODE);
  EXPECT_EQ(p->owner, "alice");
  EXPECT_EQ(p->smallPartition, 0);
  EXPECT_FALSE(p->createdByCm);
  EXPECT_TRUE(p->loaded);
  EXPECT_TRUE(p->inDatabase);
  EXPECT_EQ(strs(p->bpIds), (std::vector<std::string>{"R000", "R100"}));
  ASSERT_EQ(p->bps.size(), 2u);
  EXPECT_EQ(p->bps[0], bp("R000"));
  EXPECT_EQ(p->bps[1], bp("R100"));
  EXPECT_EQ(strs(p->users), (std::vector<std::string>{"bob", "carol"}));
  // Each whole BP counts 512, so two give 1024. R000 and R100 differ only in the first digit, the
  // X position, hence the shape 2 x 1 x 1.
  EXPECT_EQ(p->size, 2 * 512);
  EXPECT_EQ(p->shape, (Size3D{2, 1, 1}));
  EXPECT_EQ(
      log.count("GF: partition_id=P1 small=F QV's=F ST=READY conn=TORUS mode=VIRTUAL_NODE owner=alice (in init)\n"), 1);
  // The load itself wipes the record before filling it; the reload below depends on that.
  EXPECT_EQ(log.count("GF: cmGfPartition::wipeResources() of partition P1\n"), 1);

  // A reload fills the record afresh: no id or user is listed twice.
  ASSERT_EQ(p->loadResources(), 0);
  EXPECT_EQ(strs(p->bpIds), (std::vector<std::string>{"R000", "R100"}));
  EXPECT_EQ(strs(p->users), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(p->bps.size(), 2u);
}

TEST_F(GfPartitionTest, ASmallPartitionCountsItsNodeCards) {
  load("torus 2 2 2\npartition P2 state 0 nodecards R010:N00,N01\n");
  Part p(&m_);
  p->id = "P2";
  ASSERT_EQ(p->loadResources(), 0);
  EXPECT_EQ(p->smallPartition, 1);
  EXPECT_EQ(strs(p->nodeCardIds), (std::vector<std::string>{"N00", "N01"}));
  ASSERT_EQ(p->nodeCards.size(), 2u);
  // The record points at the machine's own node card object, not at a copy, so weights and
  // partition ids set on one are seen through the other.
  EXPECT_EQ(p->nodeCards[0], *bp("R010")->nodeCardsByName.find("N00"));
  // Two node cards of 32 each, not the 512 of the whole BP. The shape stays zero because it is
  // measured in whole BPs.
  EXPECT_EQ(p->size, 64);
  EXPECT_EQ(p->shape, (Size3D{0, 0, 0}));
}

TEST_F(GfPartitionTest, WithoutAMachineOnlyTheIdsAreKept) {
  ASSERT_NE(fresh("torus 2 2 2\npartition P2 state 3 nodecards R010:N00,N01\n"), nullptr);
  // With a null machine there is nothing to look ids up in, so the pointer lists stay empty and
  // the size is 0, where the same two node cards gave 64 above. The load still succeeds.
  Part p(nullptr);
  p->id = "P2";
  ASSERT_EQ(p->loadResources(), 0);
  EXPECT_EQ(strs(p->nodeCardIds), (std::vector<std::string>{"N00", "N01"}));
  EXPECT_EQ(strs(p->bpIds), (std::vector<std::string>{"R010"}));
  EXPECT_TRUE(p->nodeCards.empty());
  EXPECT_TRUE(p->bps.empty());
  EXPECT_EQ(p->size, 0);
  EXPECT_EQ(p->shape, (Size3D{0, 0, 0}));
  EXPECT_TRUE(p->loaded);
}

TEST_F(GfPartitionTest, ABPTheMachineDoesNotKnowIsSkippedUnlessItWasTheOnlyOne) {
  struct Case {
    const char* what;
    const char* partition;
    // Serves twice below: as failed or not for the load, and as the number of times the BPNum line
    // is expected.
    int rc;
    std::vector<std::string> bps;
  } cases[] = {
      {"one of two unknown", "partition P1 state 2 bps R000,R100\n", 0, {"R000"}},
      {"the only one unknown", "partition P1 state 2 bps R100\n", 1, {}},
  };
  for (const Case& c : cases) {
    // The machine is read before the hook is installed, so it knows this BP as R100 and cannot
    // find R999.
    load(std::string("torus 2 2 2\n") + c.partition);
    // The bridge names R100 "R999" inside partition records (the machine knows no R999).
    answer([](rm_handle r, int spec, void* out, int& rc) {
      // Returning false passes the read on to the real bridge. The comparison uses realText, which
      // gives the bridge's own answer, so only R100 is renamed and R000 comes through unchanged.
      if (spec != RM_BPID || gf_test::realText(r, RM_BPID) != "R100") return false;
      gf_test::giveText(out, "R999");
      rc = 0;
      return true;
    });
    LogCapture log(kAllGf);
    Part p(&m_);
    p->id = "P1";
    EXPECT_EQ(p->loadResources() != 0, c.rc != 0) << c.what;
    EXPECT_EQ(log.count("GF: ERROR in int cmGfPartition::initResources(rm_partition_t*): bp \"R999\" not found in "
                        "internal structs\n"),
              1)
        << c.what;
    std::vector<std::string> got;
    for (cmGfBP* b : p->bps) got.push_back(b->id.c_str());
    EXPECT_EQ(got, c.bps) << c.what;
    // The id is kept even though no BP was found for it, so bpIds can be longer than bps and the
    // two must not be walked by a common index.
    EXPECT_EQ(p->bpIds.back(), "R999") << c.what;
    EXPECT_EQ(log.count("has BPNum=1 and NodeCardNum=0\n"), c.rc) << c.what;
    EXPECT_EQ(p->loaded, c.rc == 0) << c.what;
    // Restored by hand because the next case calls load() within the same test, and that read must
    // get the real names.
    gf_test::readHook() = nullptr;
    rm_get_data_p = gf_test::realGetData();
    m_.wipeResources();
  }
}

TEST_F(GfPartitionTest, ReadFailuresAreSummedAndLoggedOnce) {
  struct Case {
    const char* what;
    const char* description;
    const char* fail;
    // Exact return code. The number after the colon in fail is what the failed read adds: 3 for
    // the state, 4 for the user. The unreadable BP adds 2, and the missing BP one more, giving 3.
    int rc;
    const char* line;
  } cases[] = {
      {"state unreadable", "partition P1 state 2 bps R000\n", "rm_get_data/40:3", 3,
       "GF: ERROR in int cmGfPartition::initResources(rm_partition_t*): failure reading partition data\n"},
      // 2 for the read, 1 for a partition without any BP the machine knows.
      {"first BP unreadable", "partition P1 state 2 bps R000\n", "rm_get_data/44:2", 3,
       "GF: ERROR in int cmGfPartition::initResources(rm_partition_t*): failure reading partition data\n"},
      {"user unreadable", "partition P1 state 2 bps R000 users bob\n", "rm_get_data/62:4", 4,
       "GF: ERROR in int cmGfPartition::initResources(rm_partition_t*): failure reading partition data\n"},
      {"not in the bridge", "partition P9 state 2 bps R000\n", "", 1,
       "GF: ERROR in int cmGfPartition::loadResources(): Unable to read partition data from database "
       "(rm_get_partition(P1) rmrc=1)\n"},
  };
  for (const Case& c : cases) {
    // The last case describes P9 while the test asks for P1, so there the lookup of the partition
    // fails before any field is read.
    load(std::string("torus 2 2 2\n") + c.description);
    // Set only after load(), so that the failure strikes the partition's reads and not the
    // machine's. It is cleared again before the next pass loads.
    setenv("QV_FAKE_GF_FAIL", c.fail, 1);
    LogCapture log(D_ALWAYS);
    Part p(&m_);
    p->id = "P1";
    EXPECT_EQ(p->loadResources(), c.rc) << c.what;
    EXPECT_EQ(log.count(c.line), 1) << c.what;
    EXPECT_FALSE(p->loaded) << c.what;
    unsetenv("QV_FAKE_GF_FAIL");
    m_.wipeResources();
  }
}

TEST_F(GfPartitionTest, ANodeCardTheBPDoesNotKnowFailsTheLoad) {
  load("torus 2 2 2\npartition P2 state 2 nodecards R010:N00,N01\n");
  // N00 still resolves and only N01 is renamed. Unlike an unknown BP beside a known one, a single
  // unknown node card is enough to fail the load.
  answer([](rm_handle r, int spec, void* out, int& rc) {
    if (spec != RM_NodeCardID || gf_test::realText(r, RM_NodeCardID) != "N01") return false;
    gf_test::giveText(out, "N99");
    rc = 0;
    return true;
  });
  LogCapture log(D_ALWAYS);
  Part p(&m_);
  p->id = "P2";
  EXPECT_NE(p->loadResources(), 0);
  EXPECT_EQ(log.count("GF: ERROR in int cmGfPartition::initResources(rm_partition_t*): nodecard N99 not found in BP "
                      "R010\n"),
            1);
  // The failure is reported twice: once by name where the lookup fails, and once as the summary of
  // the whole read.
  EXPECT_EQ(log.count("failure reading partition data\n"), 1);
  EXPECT_FALSE(p->loaded);
}

TEST_F(GfPartitionTest, ASmallPartitionOnTwoBPsFails) {
  load("torus 2 2 2\npartition P2 state 2 nodecards R010:N00\n");
  // The bridge lists the partition's BP twice.
  rm_handle first = nullptr;
  // The hook captures first by reference, so that variable must live as long as the hook is
  // called.
  answer([&first](rm_handle r, int spec, void* out, int& rc) {
    if (spec == RM_PartitionBPNum) {
      *static_cast<int*>(out) = 2;
      rc = 0;
      return true;
    }
    if (spec == RM_PartitionFirstBP) {
      // The real answer is fetched and remembered here, because the request for the next BP hands
      // out the same handle again. The partition then shows two BPs and one node card, which a
      // small partition may not have.
      rc = gf_test::realGetData()(r, spec, out);
      first = *static_cast<rm_handle*>(out);
      return true;
    }
    if (spec == RM_PartitionNextBP) {
      *static_cast<rm_handle*>(out) = first;
      rc = 0;
      return true;
    }
    return false;
  });
  LogCapture log(D_ALWAYS);
  Part p(&m_);
  p->id = "P2";
  EXPECT_NE(p->loadResources(), 0);
  EXPECT_EQ(log.count("GF: ERROR in int cmGfPartition::initResources(rm_partition_t*): Partition P2 has BPNum=2 and "
                      "NodeCardNum=1\n"),
            1);
}

// ---- built from a wiring ----------------------------------------------------------------------

TEST_F(GfPartitionTest, OnePositionPerDimensionWithoutWiresGivesOneBPAndNothingElse) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  Part p(&m_);
  // One position is set per dimension: X at 1, Y at 0, Z at 1, which together name R101. No wire
  // counts are passed, so the wire masks are empty and no switch is touched.
  p->setWiring(wiring({false, true}), wiring({true, false}), wiring({false, true}));
  ASSERT_EQ(p->bps.size(), 1u);
  EXPECT_EQ(p->bps[0], bp("R101"));
  EXPECT_EQ(strs(p->bpIds), (std::vector<std::string>{"R101"}));
  EXPECT_TRUE(p->wires.empty());
  EXPECT_EQ(p->switches.count(), 0);
  EXPECT_EQ(log.count("GF: cmGfPartition::setWiring() wiringX = bp_mask: 01 wire_mask: \n"), 1);
}

TEST_F(GfPartitionTest, AWiringAlongXTakesItsBPsWiresAndSwitchConnections) {
  load("torus 2 2 2\n");
  // The wire mask must be as long as the X line it describes.
  const int n = static_cast<int>(m_.wireIndexToWire_X[0][0].size());
  // Listed in order of travel: from R000 to its switch, on to the switch of R100, then into R100.
  // The partition's wires and switch settings come out in this order.
  std::vector<int> used = {xIndex(0, 0, "R000>SX_R000"), xIndex(0, 0, "SX_R000>SX_R100"), xIndex(0, 0, "SX_R100>R100")};
  LogCapture log(kAllGf);
  Part p(&m_);
  p->setWiring(wiring({true, true}, n, used), wiring({true, false}), wiring({true, false}));
  EXPECT_EQ(strs(p->bpIds), (std::vector<std::string>{"R000", "R100"}));
  std::vector<std::string> wires;
  for (cmGfWire* w : p->wires) wires.push_back(w->id.c_str());
  EXPECT_EQ(wires, (std::vector<std::string>{"R000>SX_R000", "SX_R000>SX_R100", "SX_R100>R100"}));
  // One setting per switch passed: where a wire arrives to where the next leaves.
  ASSERT_EQ(p->switches.count(), 2);
  // The cursor starts at null, and each call to next moves it on by one, so s0 is the first switch
  // on the path.
  UiList<GfSwitch>::cursor_t c = nullptr;
  GfSwitch* s0 = p->switches.list().next(c);
  GfSwitch* s1 = p->switches.list().next(c);
  EXPECT_EQ(s0->id, "SX_R000");
  EXPECT_EQ(s0->bpId, "R000");
  EXPECT_EQ(s0->dim, GF_DIM_X);
  ASSERT_EQ(s0->connections.count(), 1);
  EXPECT_EQ(s0->connections.list().first()->fromPort, wire("R000>SX_R000")->toPort);
  EXPECT_EQ(s0->connections.list().first()->toPort, wire("SX_R000>SX_R100")->fromPort);
  EXPECT_EQ(s1->id, "SX_R100");
  ASSERT_EQ(s1->connections.count(), 1);
  EXPECT_EQ(s1->connections.list().first()->fromPort, wire("SX_R000>SX_R100")->toPort);
  EXPECT_EQ(s1->connections.list().first()->toPort, wire("SX_R100>R100")->fromPort);
  EXPECT_EQ(log.count("GF: cmGfPartition::setWiring() Switch id = SX_R000 bp_id = R000 dim = "), 1);
  // Two connections are set up in all, but only one of them runs from PORT_S0 to PORT_S3.
  EXPECT_EQ(log.count("GF: cmGfPartition::setWiring()   connection: from=PORT_S0 to=PORT_S3\n"), 1);
}

TEST_F(GfPartitionTest, SwitchConnectionsComeOnlyBetweenSwitchEnds) {
  load("torus 2 2 2\n");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> pairs;
    int switches;
    int connections;  // of the first setting
  } cases[] = {
      {"first wire ends at a BP", {{"SX_R000>R000", "R000>SX_R000"}}, 0, 0},
      {"next wire starts at a BP", {{"R000>SX_R000", "R000>SY_R000"}}, 0, 0},
      {"two pairs through one switch",
       {{"R000>SX_R000", "SX_R000>SX_R100"}, {"SX_R100>SX_R000", "SX_R000>R000"}},
       1,
       2},
  };
  for (const Case& c : cases) {
    Part p(&m_);
    // Each pair is a wire and the one that follows it. A setting results only if the first ends at
    // a switch and the second starts at one. In the last case both pairs meet at SX_R000, so the
    // second call adds a connection to the existing setting instead of a new switch.
    for (auto& [a, b] : c.pairs) p->updateSwitches(wire(a), wire(b));
    EXPECT_EQ(p->switches.count(), c.switches) << c.what;
    if (c.switches > 0) {
      EXPECT_EQ(p->switches.list().first()->connections.count(), c.connections) << c.what;
    }
  }
}

TEST_F(GfPartitionTest, DefaultsOfOurOwnPartition) {
  load("torus 1 1 1\n");
  m_.mloaderImage = "ml";
  m_.tavexImage = "tx";
  m_.linuxImage = "lx";
  m_.ramDiskImage = "rd";
  Part p(&m_);
  // Set to READY first, so that the check for FREE shows the call resets the state.
  p->state = GF_PARTITION_READY;
  p->setDefaultParameters();
  EXPECT_EQ(p->owner, "root");
  EXPECT_EQ(p->state, GF_PARTITION_FREE);
  EXPECT_EQ(p->description, "Qorvane Partition");
  EXPECT_EQ(p->mloaderImage, "ml");
  EXPECT_EQ(p->tavexImage, "tx");
  EXPECT_EQ(p->linuxImage, "lx");
  EXPECT_EQ(p->ramDiskImage, "rd");
}

// ---- reuse weights ----------------------------------------------------------------------------

struct Weights {
  // The distinct weights in ascending order; w1 and w2 say how many partition names stand behind
  // weights 1 and 2.
  std::vector<int> v;
  int w1, w2;
};
// Fills the record directly instead of through reuse_weight_vector_insert, so the comparison is
// tested on its own. The names are made up and differ within each list, such as A0, A1.
void give(cmGfPartition& p, const Weights& w) {
  p.reuse_weight_vector = w.v;
  p.w1Partitions.clear();
  p.w2Partitions.clear();
  for (int i = 0; i < w.w1; ++i) p.w1Partitions.push_back(string(("A" + std::to_string(i)).c_str()));
  for (int i = 0; i < w.w2; ++i) p.w2Partitions.push_back(string(("B" + std::to_string(i)).c_str()));
}

TEST(GfReuseWeights, TheComparisonPrefersSmallerLargestWeightsThenFewerWeightsThenFewerPartitions) {
  struct Case {
    const char* what;
    Weights a, b;
    bool bIsBetter;
  } cases[] = {
      {"largest equal, then 1 < 2", {{1, 3}, 1, 0}, {{2, 3}, 0, 1}, false},
      {"largest equal, a shorter", {{2}, 0, 1}, {{1, 2}, 1, 1}, false},
      {"b shorter", {{1, 2}, 1, 1}, {{2}, 0, 1}, true},
      {"same weight 1, fewer names in b", {{1}, 3, 0}, {{1}, 2, 0}, true},
      {"same weights 1 and 2, weight 2 names count ten thousand", {{1, 2}, 1, 2}, {{1, 2}, 1, 1}, true},
      {"larger largest weight in a", {{4}, 0, 0}, {{3}, 0, 0}, true},
      {"a empty, b not", {{}, 0, 0}, {{1}, 1, 0}, false},
      {"b empty, a not", {{1}, 1, 0}, {{}, 0, 0}, true},
      {"both empty", {{}, 0, 0}, {{}, 0, 0}, false},
  };
  for (const Case& c : cases) {
    cmGfPartition a(nullptr), b(nullptr);
    // The vectors are compared from their largest weight down. For {1, 3} against {2, 3} the 3s
    // tie and 1 beats 2, so a stays. For {2} against {1, 2} the 2s tie and a, having no weight
    // left, wins.
    give(a, c.a);
    give(b, c.b);
    // True means that b is strictly better. A tie, such as two empty vectors, gives false, so the
    // partition already held is kept.
    EXPECT_EQ(a.compare_reuse_weight_vector(&b), c.bIsBetter) << c.what;
  }
}

TEST(GfReuseWeights, TheTextFormListsWeightsThenTheCounts) {
  cmGfPartition p(nullptr);
  EXPECT_EQ(p.reuse_weight_vector_string(), "{},|W2|=0,|W1|=0");
  // Weight 0 is not recorded, and a repeated weight or name is taken once: the six calls leave {1,
  // 3} and the names P1 and P4. P3 and P5 have weight 3, which has no name list, so they show up
  // only as the 3.
  p.reuse_weight_vector_insert(3, "P3");
  p.reuse_weight_vector_insert(1, "P1");
  p.reuse_weight_vector_insert(0, "P0");
  p.reuse_weight_vector_insert(1, "P4");
  p.reuse_weight_vector_insert(1, "P1");
  p.reuse_weight_vector_insert(3, "P5");
  EXPECT_EQ(p.reuse_weight_vector, (std::vector<int>{1, 3}));
  EXPECT_EQ(strs(p.w1Partitions), (std::vector<std::string>{"P1", "P4"}));
  EXPECT_EQ(p.reuse_weight_vector_string(), "{1, 3},|W2|=0,|W1|=2");
}

TEST_F(GfPartitionTest, WeightsComeFromTheComponentsAndInterferingPartitionsAreListedOnce) {
  load("torus 2 2 2\n");
  Part reusable(&m_);
  reusable->bps = {bp("R000"), bp("R100")};
  reusable->wires = {wire("SX_R000>SX_R100")};
  reusable->reuseWeight = 2;
  reusable->update_reuse_weights();
  // The test sets the owner ids itself, on the machine's shared objects, so that the candidate
  // below finds them there.
  for (cmGfBP* b : reusable->bps) b->partId = "GFP7";
  wire("SX_R000>SX_R100")->partId = "GFP7";
  EXPECT_EQ(bp("R000")->reuseWeight, 2);
  EXPECT_EQ(wire("SX_R000>SX_R100")->reuseWeight, 2);
  // A node card of R100 carries a partition being freed.
  cmGfNodeCard* n = *bp("R100")->nodeCardsByName.find("N03");
  n->reuseWeight = 1;
  n->partId = "GFP8";

  LogCapture log(kAllGf);
  Part cand(&m_);
  cand->bps = {bp("R000"), bp("R100")};
  cand->wires = {wire("SX_R000>SX_R100"), wire("R000>SX_R000")};
  // R000, R100 and the shared wire all give weight 2 from GFP7, listed once. Node card N03 adds
  // weight 1 from GFP8 although its BP has weight 2. The wire R000>SX_R000 carries no weight and
  // adds nothing.
  cand->compute_reuse_weight_vector();
  EXPECT_EQ(cand->reuse_weight_vector, (std::vector<int>{1, 2}));
  EXPECT_EQ(strs(cand->w2Partitions), (std::vector<std::string>{"GFP7"}));
  EXPECT_EQ(strs(cand->w1Partitions), (std::vector<std::string>{"GFP8"}));

  // The list may already hold names: GFP8 stays first and is not added again, and GFP7 is appended
  // at index 1. The log lines follow the components, so GFP8 still gets its line.
  std::vector<string> out = {"GFP8"};
  cand->get_interfering_partitions(out);
  EXPECT_EQ(strs(out), (std::vector<std::string>{"GFP8", "GFP7"}));
  EXPECT_EQ(log.count("GF: add interfering part GFP7 for BP R000\n"), 1);
  EXPECT_EQ(log.count("GF: add interfering part GFP8 for NC N03 of BP R100\n"), 1);
  EXPECT_EQ(log.count("GF: add interfering part GFP7 for Wire SX_R000>SX_R100\n"), 1);
  EXPECT_EQ(log.count("GF: interfering_partition[1]=GFP7\n"), 1);

  // A small partition copies its weight onto its node cards only.
  Part small(&m_);
  small->smallPartition = 1;
  small->bps = {bp("R010")};
  small->nodeCards = {*bp("R010")->nodeCardsByName.find("N00")};
  small->reuseWeight = 3;
  small->update_reuse_weights();
  EXPECT_EQ(small->nodeCards[0]->reuseWeight, 3);
  EXPECT_EQ(bp("R010")->reuseWeight, 0);
}

TEST_F(GfPartitionTest, TheDrainTestNamesTheFirstDrainedBP) {
  load("torus 2 2 2\n");
  Part p(&m_);
  p->id = "GFP1";
  p->bps = {bp("R000"), bp("R100"), bp("R010")};
  EXPECT_FALSE(p->isOnDrain());
  // Two BPs are drained, yet only R100 is logged, as the scan in bps order stops at the first one
  // it meets.
  bp("R100")->onDrainList = true;
  bp("R010")->onDrainList = true;
  LogCapture log(kAllGf);
  EXPECT_TRUE(p->isOnDrain());
  EXPECT_EQ(log.count("GF: BP \"R100\" of partition \"GFP1\" is on drain list\n"), 1);
  EXPECT_EQ(log.count("is on drain list"), 1);
  // Without a machine the test answers false, even for a BP that is on the drain list.
  Part query(nullptr);
  query->bps = {bp("R100")};
  EXPECT_FALSE(query->isOnDrain());
}

TEST(GfPartitionRecord, TheReusableRuleNeedsEveryCondition) {
  struct Case {
    const char* what;
    // A lambda without captures converts to this pointer type. The row that needs the local holder
    // cannot be written that way, so it passes nullptr and the loop sets the step.
    void (*change)(cmGfPartition&);
    bool reusable;
  } cases[] = {
      {"all hold", [](cmGfPartition&) {}, true},
      {"not booted", [](cmGfPartition& p) { p.state = GF_PARTITION_FREE; }, false},
      {"a bridge job", [](cmGfPartition& p) { p.bridgeJobId = "J1"; }, false},
      {"made elsewhere", [](cmGfPartition& p) { p.createdByCm = false; }, false},
      {"a step holds it", nullptr, false},
      {"removed or freed", [](cmGfPartition& p) { p.usable = false; }, false},
  };
  cmStep holder;
  for (const Case& c : cases) {
    // Only state and createdByCm have to be set; a new record already meets the other conditions,
    // as the first row shows.
    cmGfPartition p(nullptr);
    p.state = GF_PARTITION_READY;
    p.createdByCm = true;
    if (c.change)
      c.change(p);
    else
      p.step = &holder;
    EXPECT_EQ(p.isReusable(), c.reusable) << c.what;
  }
}

TEST(GfPartitionRecord, AStepHoldsOneReferenceOnItsPartition) {
  auto* p = new cmGfPartition(nullptr);
  auto* q = new cmGfPartition(nullptr);
  // The test's own references let both counts be read after the step has let go.
  p->get_ref("test");
  q->get_ref("test");
  {
    cmStep s;
    // Raises p from 1 to 2. Switching to q below gives p's reference back, leaving 1, and takes
    // one on q, making 2.
    s.gfPartition(p);
    EXPECT_EQ(s.gfPartition(), p);
    EXPECT_EQ(p->display_ref(), 2);
    s.gfPartition(q);
    EXPECT_EQ(p->display_ref(), 1);
    EXPECT_EQ(q->display_ref(), 2);
  }
  // The step's end gave its reference back.
  EXPECT_EQ(q->display_ref(), 1);
  p->rel_ref("test");
  q->rel_ref("test");
}

}  // namespace

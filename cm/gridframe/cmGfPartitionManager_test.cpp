// The partition manager against the bridge stand-in: the table's load (and that a failed load
// keeps the last good table), the query form, the real booking of the partitions in use, the
// reusable partitions and their virtual bookings, the interfering partitions' removal, and the
// collector with what it must never remove; the collector's keywords.
#include "cm/gridframe/cmGfPartitionManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "cm/core/CmJob.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfManager.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/testing/GfTestBridge.h"
#include "lib/ResourceAmount.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"

namespace {

using element_test::LogCapture;

// Covers the levels the manager logs at, so a count of 0 means the line was not written, not that
// it was filtered out.
constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// A step "h1.<job>.0" of a job of its own.
class GfStep {
 public:
  explicit GfStep(int job) : job_(new cmJob()), step_(new cmStep()) {
    // This reference keeps the job, and the step added to it, for the life of the GfStep; the
    // destructor lets go of the job alone.
    job_->get_ref("test");
    job_->setScheddHost("h1");
    job_->setNumber(job);
    step_->setName("0");
    job_->addStep(step_);
  }
  ~GfStep() { job_->rel_ref("test"); }
  GfStep(const GfStep&) = delete;
  GfStep& operator=(const GfStep&) = delete;
  cmStep* get() const { return step_; }

 private:
  cmJob* job_;
  cmStep* step_;
};

// Keeps the order of v, so a test can check the sequence as well as the members.
std::vector<std::string> ids(const std::vector<cmGfPartition*>& v) {
  std::vector<std::string> out;
  for (const cmGfPartition* p : v) out.push_back(p->id.c_str());
  return out;
}

class GfPartitionManagerTest : public gf_test::GfBridgeTest {
 protected:
  void TearDown() override {
    // The virtual space settings are shared by the whole process; without the reset, a test that
    // sets three spaces would pass them on to the next one.
    ResourceAmountTime::reset();
    gf_test::GfBridgeTest::TearDown();
  }
  // Writes the description and loads the machine from it.
  void load(const std::string& description) {
    describe(description);
    // A failed ASSERT returns from this helper only, so the calling test still runs on to its own
    // checks.
    ASSERT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
  }
  // Returns the code instead of asserting 0, as some tests expect the load to fail.
  int loadPartitions() {
    GfWriteHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
    return pm_.loadPartitions();
  }
  // The cycle's bookings: bridge jobs, then the partitions in use taken for real.
  void setup() {
    {
      // The write hold ends with its block, before the read hold on the same lock is asked for
      // below.
      GfWriteHold hold(mgr_.lock, cmGfManager::kLockName, "test");
      ASSERT_EQ(mgr_.loadJobs(), 0);
    }
    // The manager's lock is taken before the partition manager's, and both stay held while the
    // bookings walk the table.
    GfReadHold hold(mgr_.lock, cmGfManager::kLockName, "test");
    GfReadHold parts(pm_.lock, cmGfPartitionManager::kLockName, "test");
    ASSERT_EQ(mgr_.setupPartitionData(&pm_), 0);
  }
  // Whether the bridge still holds partition id.
  static bool inBridge(const char* id) {
    rm_partition p = nullptr;
    // Any failure code counts as absent, so this answers correctly only while the test bridge is
    // not told to fail this call.
    if (rm_get_partition_p(id, &p) != 0) return false;
    rm_free_partition_p(p);
    return true;
  }
  // The result of find is dereferenced unchecked: id must be one of the base partitions in the
  // torus described.
  cmGfBP* bp(const char* id) { return *m_.bpsByName.find(id); }

  // The order matters: members are destroyed in reverse, so pm_ goes first and its destructor can
  // still clear the callback it set on m_.
  cmGfMachine m_;
  cmGfManager mgr_;
  cmGfPartitionManager pm_{&m_};
};

// ---- loading ------------------------------------------------------------------------------------

const char* const kParts =
    "torus 2 2 2\n"
    "partition P1 state 2 bps R000\n"
    "partition Q1 state 2 bps R100 description qv\n"
    "partition F1 state 0 bps R010 description qv\n"
    "partition E1 state 5 bps R110 description qv\n";

// Of the four partitions described, F1 has state 0 and is left out; state 5 (E1) is an error, not
// free, and is loaded.
TEST_F(GfPartitionManagerTest, LoadKeepsEveryPartitionButTheFreeOnes) {
  load(kParts);
  LogCapture log(kAllGf);
  ASSERT_EQ(loadPartitions(), 0);
  for (const char* id : {"P1", "Q1", "E1"}) {
    cmGfPartition* p = pm_.findPartition(id);
    ASSERT_NE(p, nullptr) << id;
    EXPECT_TRUE(p->loaded) << id;
    EXPECT_EQ(p->machine, &m_) << id;
  }
  EXPECT_EQ(pm_.findPartition("F1"), nullptr);
  // The mark follows the description in the bridge: Q1 has the program's own, P1 has none.
  EXPECT_TRUE(pm_.findPartition("Q1")->createdByCm);
  EXPECT_FALSE(pm_.findPartition("P1")->createdByCm);
  EXPECT_EQ(log.count("GF: GfManager::return_codes cmGfPartitionManager::loadPartitions() begin"), 1);
  EXPECT_EQ(log.count("GF: GfManager::return_codes cmGfPartitionManager::loadPartitions() end successfully"), 1);
}

TEST_F(GfPartitionManagerTest, AFailedListReadKeepsTheTable) {
  load(kParts);
  ASSERT_EQ(loadPartitions(), 0);
  // The pointer itself is compared later: a rebuilt table would hold new objects, so an equal
  // address shows that the old entry stayed, not just the name.
  cmGfPartition* q1 = pm_.findPartition("Q1");
  // Makes the named bridge call return 3, the code expected in the log line below.
  setenv("QV_FAKE_GF_FAIL", "rm_get_partitions:3", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(loadPartitions(), 1);
  EXPECT_EQ(log.count("GF: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=3)"), 1);
  EXPECT_EQ(pm_.findPartition("Q1"), q1);
}

// A partition that cannot be read in the middle of the list: the last good table stays whole,
// so no partition in use reads as free (and no booted one of ours as reusable) this cycle.
TEST_F(GfPartitionManagerTest, APartitionFailingHalfwayKeepsTheLastGoodTable) {
  load(kParts);
  ASSERT_EQ(loadPartitions(), 0);
  cmGfPartition* p1 = pm_.findPartition("P1");
  cmGfPartition* q1 = pm_.findPartition("Q1");
  cmGfPartition* e1 = pm_.findPartition("E1");
  int idReads = 0;
  // Returning false leaves the answer to the test bridge. The first id read passes and the second
  // gets rc 4, so the load fails with one partition already in the new table.
  answer([&idReads](rm_handle, int spec, void*, int& rc) {
    if (spec != RM_PartitionID || ++idReads < 2) return false;
    rc = 4;
    return true;
  });
  LogCapture log(kAllGf);
  EXPECT_EQ(loadPartitions(), 1);
  // Three partitions are not free, so exactly two id reads show that the load stopped at the
  // failure and did not go on to the third.
  EXPECT_EQ(idReads, 2);
  EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfPartitionManager::loadPartitions(): Failed to "
                      "initialize partition. Stopping partition load."),
            1);
  EXPECT_EQ(pm_.findPartition("P1"), p1);
  EXPECT_EQ(pm_.findPartition("Q1"), q1);
  EXPECT_EQ(pm_.findPartition("E1"), e1);
}

TEST_F(GfPartitionManagerTest, QueryFormFillsTheRecordAndLeavesTheTable) {
  // Only the bridge is described and no machine is loaded: the query form makes its partitions
  // without one.
  describe(kParts);
  struct Case {
    const char* what;
    std::vector<string> names;
    std::set<std::string> want;
  } cases[] = {
      {"ALL in capitals loads every partition", {"ALL"}, {"P1", "Q1", "F1", "E1"}},
      {"names, an unknown one dropped", {"Q1", "NOPE", "F1"}, {"Q1", "F1"}},
      {"no names", {}, {}},
  };
  for (const Case& c : cases) {
    GfMachine record;
    LogCapture log(kAllGf);
    EXPECT_EQ(pm_.loadPartitions(&record, c.names), 0) << c.what;
    // Sets are compared, so the order in which the bridge lists its partitions does not matter.
    std::set<std::string> got;
    UiList<GfPartition>::cursor_t at = nullptr;
    while (GfPartition* p = record.partitions.list().next(at)) got.insert(p->id.c_str());
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(log.count("cmGfPartitionManager::loadPartitions(GfMachine*"), 0) << c.what;
    EXPECT_EQ(log.count("GF: ERROR - Failed to initialize partition"), 0) << c.what;
  }
  // The table was never loaded in this test, so an entry here could only have come from the query.
  EXPECT_EQ(pm_.findPartition("Q1"), nullptr);

  GfMachine record;
  // Only the "all" form reads the bridge's list, so the failure is provoked through it, here in
  // lower case.
  setenv("QV_FAKE_GF_FAIL", "rm_get_partitions:2", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(pm_.loadPartitions(&record, {"all"}), 1);
  EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfPartitionManager::loadPartitions(GfMachine*, "
                      "Vector<String>&) const: failed to read partition list (rm_get_partitions) from bridge (rc=2)"),
            1);
}

TEST_F(GfPartitionManagerTest, GetPartitionMakesOneEmptyEntryAndEnterNeedsAnId) {
  load(kParts);
  // Held for the whole test, since getPartition and enterPartition both change the table.
  GfWriteHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
  cmGfPartition* p = pm_.getPartition("F1");
  ASSERT_NE(p, nullptr);
  EXPECT_FALSE(p->loaded);
  EXPECT_EQ(pm_.getPartition("F1"), p);
  EXPECT_EQ(pm_.findPartition("F1"), p);
  // The bridge knows F1 even though it is free, so the empty entry can be filled by name.
  EXPECT_EQ(p->loadResources(), 0);
  EXPECT_TRUE(p->loaded);

  cmGfPartition* candidate = new cmGfPartition(&m_);
  // The test's own reference keeps the candidate alive through the refused call, which takes none.
  candidate->get_ref("test");
  LogCapture log(kAllGf);
  EXPECT_EQ(pm_.enterPartition(candidate), 1);
  EXPECT_EQ(log.count("GF: ERROR in int cmGfPartitionManager::enterPartition(cmGfPartition*): partition has no id "
                      "yet; not entered"),
            1);
  candidate->id = "F1";  // the id the bridge gave it; it replaces the entry of that name
  EXPECT_EQ(pm_.enterPartition(candidate), 0);
  // The replaced p has lost the table's reference, so it must not be used from here on.
  EXPECT_EQ(pm_.findPartition("F1"), candidate);
  candidate->rel_ref("test");
}

// ---- booking ------------------------------------------------------------------------------------

TEST_F(GfPartitionManagerTest, PartitionsInUseAreBookedForReal) {
  const char* const description =
      "torus 2 1 1\n"
      "partition F1 state 0 bps R000 description qv\n"
      "partition P1 state 2 bps R100 description qv\n"
      "job 7 h1.7.0 P1 2\n";
  struct Case {
    const char* what;
    const char* partition;
    const char* bp;
    bool step;
    bool starting;
    int booked;  // the BP's exclusive count afterwards
  } cases[] = {
      {"free with a step", "F1", "R000", true, false, 1},
      {"free without a step", "F1", "R000", false, false, 0},
      {"free with a starting step", "F1", "R000", true, true, 0},
      {"ready without a step", "P1", "R100", false, false, 1},
      {"ready with a starting step", "P1", "R100", true, true, 0},
  };
  // Each case gets its own machine and managers, because a booking stays on the machine and would
  // spoil the counts of the next case.
  for (const Case& c : cases) {
    cmGfMachine m;
    cmGfManager mgr;
    cmGfPartitionManager pm(&m);
    describe(description);
    ASSERT_EQ(mgr.loadResources(&m, cmGfManager::kCycleLevel), 0) << c.what;
    GfStep s(7);
    {
      GfWriteHold hold(pm.lock, cmGfPartitionManager::kLockName, "test");
      ASSERT_EQ(pm.loadPartitions(), 0);
      cmGfPartition* p = pm.getPartition(c.partition);
      // F1 is free, so the load left it out and getPartition has just made an empty entry; without
      // its resources there would be nothing to book. P1 is already loaded.
      if (!p->loaded) {
        ASSERT_EQ(p->loadResources(), 0) << c.what;
      }
      if (c.step) p->step = s.get();
      s.get()->gridframeMarks().starting = c.starting;
    }
    {
      GfWriteHold hold(mgr.lock, cmGfManager::kLockName, "test");
      ASSERT_EQ(mgr.loadJobs(), 0);
    }
    ASSERT_EQ(mgr.setupPartitionData(&pm), 0) << c.what;
    cmGfBP* b = *m.bpsByName.find(c.bp);
    // Both counts go up by one for a booked partition and stay 0 otherwise. Ready with a starting
    // step gives 0, since the starting mark outweighs the state.
    EXPECT_EQ(static_cast<int>(b->exclusive), c.booked) << c.what;
    EXPECT_EQ(static_cast<int>(b->stepsRunning), c.booked) << c.what;
    // Checked in every case, also where P1 is not booked: the bridge job is noted outside the
    // in-use test.
    EXPECT_STREQ(pm.findPartition("P1")->bridgeJobId.c_str(), "h1.7.0") << c.what;
  }
}

// ---- reuse --------------------------------------------------------------------------------------

const char* const kReuse =
    "torus 2 2 2\n"
    "partition Q1 state 2 bps R000 description qv\n"
    "partition T1 state 2 bps R100 description qv connection 1\n"
    "partition T2 state 2 bps R010 description qv connection 1\n"
    "partition P1 state 2 bps R110\n"                 // made outside Qorvane
    "partition J1 state 2 bps R001 description qv\n"  // a bridge job runs on it
    "partition S1 state 2 bps R101 description qv\n"  // a step holds it
    "partition C1 state 1 bps R011 description qv\n"  // still booting
    "job 9 h1.9.0 J1 2\n";

TEST_F(GfPartitionManagerTest, AnEmptyTableHasNoReusablePartitionsAndBooksNothing) {
  load("torus 2 1 1\n");
  std::vector<cmGfPartition*> out;
  // Also covers the early return for an empty result, which the exchange of TORUS entries depends
  // on.
  pm_.getReusablePartitions(out);
  EXPECT_TRUE(out.empty());
  LogCapture log(kAllGf);
  EXPECT_EQ(pm_.increaseVirtualByReusablePartitions(), 0);
  EXPECT_EQ(pm_.decreaseVirtualByReusablePartitions(), 0);
  // The open bracket text matches both kinds of booking line, the plain one and the one for
  // top-dog interference.
  EXPECT_EQ(log.count("(reusable"), 0);
  EXPECT_TRUE(m_.referencedPartitions.empty());
}

TEST_F(GfPartitionManagerTest, ReusablePartitionsTorusFirst) {
  load(kReuse);
  ASSERT_EQ(loadPartitions(), 0);
  GfStep s(3);
  pm_.findPartition("S1")->step = s.get();
  // Must come before the selection: this is where the bridge job is noted on J1, which keeps it
  // from being offered.
  setup();
  std::vector<cmGfPartition*> out;
  pm_.getReusablePartitions(out);
  std::vector<std::string> got = ids(out);
  ASSERT_EQ(got.size(), 3u);
  // The table's order and the exchange leave T1 and T2 in no fixed order, so they are compared as
  // a set; Q1 can only be last.
  EXPECT_EQ(std::set<std::string>(got.begin(), got.begin() + 2), (std::set<std::string>{"T1", "T2"}));
  EXPECT_EQ(got[2], "Q1");

  pm_.findPartition("T1")->usable = false;  // freed or removed by this program
  // getReusablePartitions appends, so without this the first result would still be in out.
  out.clear();
  pm_.getReusablePartitions(out);
  EXPECT_EQ(ids(out), (std::vector<std::string>{"T2", "Q1"}));
}

TEST_F(GfPartitionManagerTest, TopDogInterferenceMarksOnlyTheNamedPartitions) {
  load(kReuse);
  ASSERT_EQ(loadPartitions(), 0);
  // NOPE is not in the table and must be passed over without an entry being made for it.
  pm_.setReusablePartitionTopDogInterference({"Q1", "NOPE"});
  EXPECT_TRUE(pm_.findPartition("Q1")->topDogInterference);
  EXPECT_FALSE(pm_.findPartition("T1")->topDogInterference);
  GfStep topDog(5);
  topDog.get()->gridframeMarks().interfering_partitions = {"T1"};
  pm_.setReusablePartitionTopDogInterference(topDog.get());
  // Q1's flag came from the call before; it is gone because each call clears all flags first.
  EXPECT_FALSE(pm_.findPartition("Q1")->topDogInterference);
  EXPECT_TRUE(pm_.findPartition("T1")->topDogInterference);
  // A null step acts as an empty list: T1's flag is cleared and none is set.
  pm_.setReusablePartitionTopDogInterference(static_cast<const cmStep*>(nullptr));
  EXPECT_FALSE(pm_.findPartition("T1")->topDogInterference);
}

TEST_F(GfPartitionManagerTest, ReusablePartitionsGivenBackInTheVirtualSpaces) {
  load(kReuse);
  ASSERT_EQ(loadPartitions(), 0);
  GfStep s(3);
  pm_.findPartition("S1")->step = s.get();
  setup();
  // The starting point: the real booking took all three, so each count is 1 in every space before
  // anything is given back.
  for (const char* id : {"R000", "R100", "R010"}) ASSERT_EQ(static_cast<int>(bp(id)->exclusive), 1) << id;
  pm_.setReusablePartitionTopDogInterference({"Q1"});
  // Spaces 0 to 2. The cases use 0 and 1, which leaves 2 to show that nothing outside the range is
  // touched.
  ResourceAmountTime::get().numberVirtualSpaces = 3;

  struct Case {
    const char* what;
    int current, last;
    int q1[2], t1[2];  // R000's and R100's exclusive count in spaces 0 and 1 after the increase
    std::vector<std::string> lines;
  } cases[] = {
      {"space 1: every reusable one, the top dog's too",
       1,
       1,
       {1, 0},
       {1, 0},
       {"GF: +V(Q1) (reusable)", "GF: +V(T1) (reusable)", "GF: +V(T2) (reusable)"}},
      {"space 0 before a top dog: its interfering one only now",
       0,
       1,
       {0, 1},
       {0, 0},
       {"GF: +V(T1) (reusable)", "GF: +V(T2) (reusable)", "GF: +V(Q1) (reusable, interferes with top-dog)"}},
      {"space 0 without a top dog", 0, 0, {0, 1}, {0, 1}, {"GF: +V(Q1) (reusable)", "GF: +V(T1) (reusable)"}},
  };
  for (const Case& c : cases) {
    // Sets the range for this case only; the increase and the decrease below must both run inside
    // it, or they would not cancel out.
    VirtualSpaceScope spaces(c.current, c.last);
    LogCapture log(kAllGf);
    {
      GfReadHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
      EXPECT_EQ(pm_.increaseVirtualByReusablePartitions(), 0);
    }
    // In the second case the range is 0 to 1: T1 is given back in both spaces, so R100 reads 0 and
    // 0, while Q1 is given back in space 0 only, so R000 reads 0 and 1.
    EXPECT_EQ(bp("R000")->exclusive.valueAt(0), c.q1[0]) << c.what;
    EXPECT_EQ(bp("R000")->exclusive.valueAt(1), c.q1[1]) << c.what;
    EXPECT_EQ(bp("R100")->exclusive.valueAt(0), c.t1[0]) << c.what;
    EXPECT_EQ(bp("R100")->exclusive.valueAt(1), c.t1[1]) << c.what;
    EXPECT_EQ(bp("R101")->exclusive.valueAt(0), 1) << c.what;  // S1's, held by a step
    for (const std::string& line : c.lines) EXPECT_EQ(log.count(line + "\n"), 1) << c.what << ": " << line;
    // The total catches a partition booked twice or one that should not be offered; in the last
    // case it also accounts for T2, whose line is not listed.
    EXPECT_EQ(log.count("(reusable"), 3) << c.what;
    {
      GfReadHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
      EXPECT_EQ(pm_.decreaseVirtualByReusablePartitions(), 0);
    }
    // All three spaces must be back at 1, which shows that the decrease used the same split
    // between flagged and unflagged partitions as the increase.
    for (const char* id : {"R000", "R100", "R010"})
      for (int k = 0; k < 3; ++k) EXPECT_EQ(bp(id)->exclusive.valueAt(k), 1) << c.what << " " << id << " " << k;
    EXPECT_EQ(log.count("GF: -V("), 3) << c.what;
  }
}

// ---- interfering partitions ---------------------------------------------------------------------

TEST_F(GfPartitionManagerTest, AnInterferingPartitionIsRemovedOnlyWhileNoStepHoldsIt) {
  load(kReuse);
  ASSERT_EQ(loadPartitions(), 0);
  GfStep s(3);
  pm_.findPartition("S1")->step = s.get();
  // One name for each outcome: S1 is held and stays named, Q1 is removed, and NOPE is unknown and
  // just dropped. That leaves one name and a result of 1.
  std::vector<string> names = {"S1", "Q1", "NOPE"};
  LogCapture log(kAllGf);
  int left;
  {
    GfWriteHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
    left = pm_.removeInterferingPartitions(names);
  }
  EXPECT_EQ(left, 1);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_STREQ(names[0].c_str(), "S1");
  EXPECT_TRUE(inBridge("S1"));
  EXPECT_FALSE(inBridge("Q1"));
  // Q1 is gone from the bridge but still in the table, marked as no longer usable.
  EXPECT_FALSE(pm_.findPartition("Q1")->usable);
  EXPECT_EQ(log.count("GF: int cmGfPartitionManager::removeInterferingPartitions(Vector<String>&): partition S1 is "
                      "held by step h1.3.0; it is not removed"),
            1);

  pm_.findPartition("S1")->step = nullptr;  // its step has ended
  {
    GfWriteHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
    // names now holds only S1, as the first call left it, so a caller can pass the same list again
    // until it is empty.
    EXPECT_EQ(pm_.removeInterferingPartitions(names), 0);
  }
  EXPECT_TRUE(names.empty());
  EXPECT_FALSE(inBridge("S1"));
}

// ---- the collector ------------------------------------------------------------------------------

const char* const kLeftOvers =
    "torus 2 2 2\n"
    "partition L1 state 0 bps R000 description qv\n"      // ours, free: a left-over
    "partition L2 state 0 bps R100 description qv\n"      // ours, free, just made by a dispatch
    "partition E1 state 5 bps R010 description qv\n"      // ours, in error
    "partition R1 state 2 bps R110 description qv\n"      // ours, booted
    "partition X1 state 0 bps R001\n"                     // made outside Qorvane
    "partition X2 state 0 bps R101 description other\n";  // another description

TEST_F(GfPartitionManagerTest, CollectorRemovesOnlyFreeLeftOversOfItsOwn) {
  load(kLeftOvers);
  ASSERT_EQ(loadPartitions(), 0);  // E1 and R1 are in the table
  // L2 is free and has the program's own description, so only its entry in the table can keep the
  // collector from it.
  cmGfPartition* made = new cmGfPartition(&m_);
  made->get_ref("test");
  made->id = "L2";
  {
    GfWriteHold hold(pm_.lock, cmGfPartitionManager::kLockName, "test");
    ASSERT_EQ(pm_.enterPartition(made), 0);
  }
  LogCapture log(kAllGf);
  // Called without a hold, because the collector takes the table's lock itself.
  pm_.garbageCollector();
  EXPECT_FALSE(inBridge("L1"));
  // L2 and E1 are spared by the table, X1 and X2 by their descriptions. R1 is spared by its state
  // before the table is even asked.
  for (const char* kept : {"L2", "E1", "R1", "X1", "X2"}) EXPECT_TRUE(inBridge(kept)) << kept;
  EXPECT_EQ(log.count("GF: Starting gridframe partition cleanup"), 1);
  EXPECT_EQ(log.count("GF: partition L1 removed\n"), 1);
  EXPECT_EQ(log.count("GF: Partition cleanup completed, 1 partitions removed."), 1);
  made->rel_ref("test");

  // Once no table holds the partition in error, the next run removes it; the others stay.
  cmGfPartitionManager later(nullptr);
  // This manager has an empty table of its own, and what pm_ still holds does not count for it. E1
  // and L2 therefore go, while R1 stays because it is booted.
  later.garbageCollector();
  EXPECT_FALSE(inBridge("E1"));
  EXPECT_FALSE(inBridge("L2"));
  for (const char* kept : {"R1", "X1", "X2"}) EXPECT_TRUE(inBridge(kept)) << kept;
  EXPECT_EQ(log.count("GF: Partition cleanup completed, 2 partitions removed."), 1);
}

TEST_F(GfPartitionManagerTest, AFailedRemovalIsTriedAgainAtTheNextRun) {
  load(kLeftOvers);
  // Every removal fails with 8. The table is empty here, so L1, L2 and E1 are all tried and the
  // count still ends at 0.
  setenv("QV_FAKE_GF_FAIL", "rm_remove_partition:8", 1);
  LogCapture log(kAllGf);
  pm_.garbageCollector();
  EXPECT_EQ(log.count("GF: ERROR - failed to remove partition L1 (rc=8)"), 1);
  EXPECT_EQ(log.count("GF: Partition cleanup completed, 0 partitions removed."), 1);
  EXPECT_TRUE(inBridge("L1"));
  unsetenv("QV_FAKE_GF_FAIL");
  // Nothing is remembered from the failed run; L1 is found again simply because the bridge still
  // lists it.
  pm_.garbageCollector();
  EXPECT_FALSE(inBridge("L1"));

  setenv("QV_FAKE_GF_FAIL", "rm_get_partitions:5", 1);
  pm_.garbageCollector();
  EXPECT_EQ(log.count("GF: ERROR - failed to read partition list (rm_get_partitions) from bridge (rc=5)"), 1);
}

TEST_F(GfPartitionManagerTest, CollectorRunsOnlyWhileGridframeIsActive) {
  load(kLeftOvers);
  QvCluster* cluster = QvConfig::this_cluster;
  cluster->set_gridframe_active(false);
  // The false result comes before any bridge call, so L1 is still there afterwards.
  EXPECT_FALSE(pm_.collectIfActive());
  EXPECT_TRUE(inBridge("L1"));
  cluster->set_gridframe_active(true);
  EXPECT_TRUE(pm_.collectIfActive());
  EXPECT_FALSE(inBridge("L1"));
}

TEST_F(GfPartitionManagerTest, CollectorKeywords) {
  // The default of 600 seconds, times 1000.
  EXPECT_EQ(cmGfPartitionManager::cleanupIntervalMs(), 600000);
  EXPECT_STREQ(QvConfig::this_cluster->gridframe_machine_name().c_str(), "GRIDFRAME");
  struct Case {
    const char* what;
    std::string lines;
    int loadRc;
    int intervalMs;
    const char* name;
    const char* error;
  } cases[] = {
      {"five seconds and a name", "GRIDFRAME_CLEANUP_INTERVAL = 5\nGRIDFRAME_MACHINE_NAME = GF1\n", 0, 5000, "GF1",
       nullptr},
      {"0: no collection", "GRIDFRAME_CLEANUP_INTERVAL = 0\n", 0, 0, "GRIDFRAME", nullptr},
      {"below 0 is refused", "GRIDFRAME_CLEANUP_INTERVAL = -3\n", -1, 600000, "GRIDFRAME",
       "GRIDFRAME_CLEANUP_INTERVAL: \"-3\" is below 0"},
      {"not a number is refused", "GRIDFRAME_CLEANUP_INTERVAL = soon\n", -1, 600000, "GRIDFRAME",
       "GRIDFRAME_CLEANUP_INTERVAL"},
  };
  for (const Case& c : cases) {
    std::string admin = write("admin_kw", "");
    std::string cfg = write("Qorva_config_kw", "ADMIN_FILE = " + admin + "\n" + c.lines);
    ConfigSet* s = new ConfigSet();
    s->get_ref("test");
    // A value that is refused makes the whole load return -1; the reason is then looked for among
    // the set's errors.
    EXPECT_EQ(s->load(cfg.c_str()), c.loadRc) << c.what;
    if (c.error != nullptr) {
      // One message containing the expected text is enough, so other errors in the same set do not
      // matter.
      bool found = false;
      for (const ConfigDiag& d : s->errors())
        found = found || std::string(d.text.c_str()).find(c.error) != std::string::npos;
      EXPECT_TRUE(found) << c.what;
    }
    // Only a set that loaded is installed; for the refused ones the return code and the message
    // are what is checked.
    if (c.loadRc == 0) {
      ConfigSet::install(s);
      EXPECT_EQ(cmGfPartitionManager::cleanupIntervalMs(), c.intervalMs) << c.what;
      EXPECT_STREQ(QvConfig::this_cluster->gridframe_machine_name().c_str(), c.name) << c.what;
      // The fixture's set goes back in before s is released, so the current cluster does not
      // depend on a set the test has let go.
      ConfigSet::install(set_);
    }
    s->rel_ref("test");
  }
  // With no configuration there is no cluster, and the interval comes from the keyword's own
  // default, again 600 seconds.
  ConfigSet::TEST_uninstall();
  EXPECT_EQ(cmGfPartitionManager::cleanupIntervalMs(), 600000);
  // Puts the fixture's set back, so the test ends with the configuration it began with.
  ConfigSet::install(set_);
}

}  // namespace

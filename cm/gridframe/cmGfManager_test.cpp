// The bridge manager against the bridge stand-in: loading the machine (first load, refresh, a
// changed machine, failed reads and the recovery after them), the drain file's lines, the two
// Gridframe step counts, the bridge's job tables and a step's Gridframe status.
#include "cm/gridframe/cmGfManager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>
#include <string>
#include <vector>

#include "cm/core/CmJob.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/GfLockHolds.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/testing/GfTestBridge.h"
#include "qvapi/config/QvCluster.h"
#include "qvapi/config/QvConfig.h"
#include "qvapi/model/StepState.h"

namespace {

using element_test::LogCapture;

// The manager logs at these three levels. An expectation that a line appears zero times means
// something only when its level is captured.
constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// The manager's own copy sits in an unnamed namespace and cannot be used here, so the text is
// repeated and has to be changed in both places.
const char* const kWipeStart =
    "GF: GfManager::return_codes cmGfManager::wipeResources(cmGfMachine*): wipeResources() start";
const char* const kDrainSig = "int cmGfManager::readBPDrainFile(cmGfMachine*) const";

// A step "h1.<job>.0" of a job of its own, naming a partition.
class GfStep {
 public:
  // Host, job number and step name make up the id that getGfJobStatus looks up. Job 7 gives
  // "h1.7.0", which must match the job name in the bridge description for the step to be found.
  GfStep(int job, const char* partition) : job_(new cmJob()), step_(new cmStep()) {
    job_->get_ref("test");
    job_->setScheddHost("h1");
    job_->setNumber(job);
    step_->setName("0");
    job_->addStep(step_);
    step_->gfPartitionId = partition;
  }
  // Only the reference on the job is dropped. The step was handed to the job by addStep and is not
  // deleted here.
  ~GfStep() { job_->rel_ref("test"); }
  // A copy would drop the same job reference a second time.
  GfStep(const GfStep&) = delete;
  GfStep& operator=(const GfStep&) = delete;
  cmStep* operator->() const { return step_; }
  cmStep* get() const { return step_; }

 private:
  cmJob* job_;
  cmStep* step_;
};

// googletest builds a new fixture object for each test, so a test starts with an uninitialized
// machine, empty job tables and both step counts at zero.
class GfManagerTest : public gf_test::GfBridgeTest {
 protected:
  void TearDown() override {
    // The environment belongs to the whole process, so a drain path left set would reach the tests
    // that follow.
    unsetenv("QV_BP_DRAIN_FILE");
    gf_test::GfBridgeTest::TearDown();
  }
  // Writes the description and loads the machine from it at the cycle's level.
  void load(const std::string& description) {
    describe(description);
    // A failed ASSERT leaves only this helper; the calling test runs on with the machine as it is.
    ASSERT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
  }
  int loadJobs() {
    // loadJobs expects its caller to hold this lock for writing. The hold lasts until the helper
    // returns, so look-ups made afterwards run without it.
    GfWriteHold hold(mgr_.lock, cmGfManager::kLockName, "test");
    return mgr_.loadJobs();
  }
  // Reads the machine's table, while marked() reads the flag on each BP. The drain tests check
  // both against the same expectation, because readBPDrainFile has to keep the two in step.
  std::set<std::string> drained() {
    std::set<std::string> out;
    for (auto it = m_.drainedBPs.begin(); it != m_.drainedBPs.end(); ++it) out.insert(it->key.c_str());
    return out;
  }
  std::set<std::string> marked() {
    std::set<std::string> out;
    UiList<GfBP>::cursor_t c = nullptr;
    while (GfBP* bp = m_.GfMachine::bps.list().next(c))
      if (static_cast<cmGfBP*>(bp)->onDrainList) out.insert(bp->id.c_str());
    return out;
  }

  cmGfMachine m_;
  cmGfManager mgr_;
};

// ---- loading the machine ------------------------------------------------------------------------

TEST_F(GfManagerTest, FirstLoadInitializesAndLaterLoadsRefreshInPlace) {
  LogCapture log(kAllGf);
  load("torus 2 1 1\n");
  EXPECT_TRUE(m_.initialized);
  // The three torus sizes multiply to the BP count: 2 x 1 x 1 gives 2.
  EXPECT_EQ(m_.bpCount(), 2);
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - resources not initialized; invoking initResources()"), 1);
  EXPECT_EQ(log.count("GF: cmGfManager::initResources() - initialization of GF resources completed successfully"), 1);
  EXPECT_EQ(log.count("GF: BRIDGE API - read of GFK data from DB completed. Now populating CM data."), 1);

  ASSERT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
  // Still one after two loads, which shows that the second load went through the update alone.
  EXPECT_EQ(log.count("GF: cmGfManager::initResources() - starting initialization of GF resources"), 1);
  EXPECT_EQ(log.count("GF: cmGfManager::updateResources() - end successfully"), 2);  // the first load's, the refresh
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - end successfully"), 2);
  EXPECT_EQ(log.count(kWipeStart), 0);
}

TEST_F(GfManagerTest, AChangedMachineIsWipedAndBuiltAgain) {
  load("torus 2 1 1\n");
  // Captured only after the first load, so the counts below belong to the second one.
  LogCapture log(kAllGf);
  // The torus grows from 2 x 1 x 1 to 2 x 2 x 1, so from 2 BPs to 4. R110 exists only in the
  // larger one, so finding it shows that the machine was built from the new description.
  describe("torus 2 2 1\n");
  ASSERT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - resources have changed. Must wipe old info and re-init!"), 1);
  EXPECT_EQ(log.count(kWipeStart), 1);
  EXPECT_EQ(log.count("GF: GfManager::return_codes cmGfManager::wipeResources(cmGfMachine*): wipeResources() end"), 1);
  EXPECT_TRUE(m_.initialized);
  EXPECT_EQ(m_.bpCount(), 4);
  EXPECT_NE(m_.bpsByName.find("R110"), nullptr);
}

TEST_F(GfManagerTest, GridframeNotEnabledAnswersTwoWithoutTheBridge) {
  std::string admin = write("admin2", "");
  std::string cfg = write("Qorva_config_off", "ADMIN_FILE = " + admin + "\nGRIDFRAME_ENABLE = false\n");
  ConfigSet* off = new ConfigSet();
  off->get_ref("test");
  ASSERT_EQ(off->load(cfg.c_str()), 0);
  ConfigSet::install(off);
  describe("torus 2 1 1\n");
  // The bridge read is set up to fail so that reaching it would leave a trace. The missing
  // "rm_get_GFK failed" line below then shows that it was not called.
  setenv("QV_FAKE_GF_FAIL", "rm_get_GFK:7", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), GfManager::NOT_SUPPORTED);
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - exiting since gfSupported() returns false"), 1);
  EXPECT_EQ(log.count("rm_get_GFK failed"), 0);
  EXPECT_FALSE(m_.initialized);
  // The fixture's configuration is installed again before the reference to the other one is
  // dropped, so the set being released is no longer the installed one.
  ConfigSet::install(set_);
  off->rel_ref("test");
}

TEST_F(GfManagerTest, FailedMachineReadClearsActiveAndTheNextLoadReloadsTheLibrary) {
  describe("torus 2 1 1\n");
  QvCluster* cluster = QvConfig::this_cluster;
  // With the flag already clear, the first load would take the library path and the test would not
  // show that the failed read cleared it.
  ASSERT_TRUE(cluster->gridframe_active());
  setenv("QV_FAKE_GF_FAIL", "rm_get_GFK:7", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), GfManager::FAILURE);
  EXPECT_EQ(log.count("GF: ERROR - rm_get_GFK failed (rc=7)"), 1);
  EXPECT_FALSE(cluster->gridframe_active());
  // The failure came before the machine was touched, so the next load initializes it without
  // anything to wipe.
  EXPECT_FALSE(m_.initialized);

  unsetenv("QV_FAKE_GF_FAIL");
  EXPECT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - Gridframe is not active"), 1);
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - successfully loaded Gridframe libraries"), 1);
  EXPECT_TRUE(cluster->gridframe_active());
  EXPECT_TRUE(m_.initialized);
}

TEST_F(GfManagerTest, AFailedFreeOfTheDescriptionFailsTheLoad) {
  describe("torus 2 1 1\n");
  // Only the free fails here; the machine itself loads. The test pins down that the load still
  // answers FAILURE and does not log its success line.
  setenv("QV_FAKE_GF_FAIL", "rm_free_GFK:4", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), GfManager::FAILURE);
  EXPECT_EQ(log.count("GF: ERROR - rm_free_GFK failed (rc=4)"), 1);
  EXPECT_EQ(log.count("GF: cmGfManager::loadResources() - end successfully"), 0);
  unsetenv("QV_FAKE_GF_FAIL");  // the descriptions the test made are freed at its end
}

// An initialization that fails halfway leaves components behind; the next load must still be
// able to build the machine once the bridge answers.
TEST_F(GfManagerTest, AMachineWhoseInitializationFailedLoadsOnceTheBridgeAnswers) {
  describe("torus 2 1 1\n");
  // The description itself can be read, so the failure strikes inside the machine's
  // initialization, after the load has chosen to build it.
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/31:3", 1);  // every wire id
  LogCapture log(kAllGf);
  EXPECT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), GfManager::FAILURE);
  EXPECT_FALSE(m_.initialized);
  EXPECT_EQ(log.count("GF: ERROR initializing GF Machine resources (rc=1)"), 1);

  unsetenv("QV_FAKE_GF_FAIL");
  EXPECT_EQ(mgr_.loadResources(&m_, cmGfManager::kCycleLevel), 0);
  EXPECT_TRUE(m_.initialized);
  EXPECT_EQ(m_.bpCount(), 2);
  // The message belongs to a machine asked to initialize while it still holds components. Its
  // absence shows that loadResources wiped the remains first.
  EXPECT_EQ(log.count("Perhaps wipeResources() not invoked?"), 0);
}

TEST_F(GfManagerTest, AQueryMachineCarriesTheCountsTheTimeAndTheName) {
  describe("torus 2 1 1\n");
  // The running step raises both counts and the idle one only the total, which gives the 2 in the
  // queue and 1 running expected below.
  mgr_.incrementGfJobCounts(STATE_RUNNING);
  mgr_.incrementGfJobCounts(STATE_IDLE);
  cmGfMachine q;
  ASSERT_EQ(mgr_.loadQueryMachine(&q), 0);
  EXPECT_TRUE(q.initialized);
  EXPECT_EQ(q.jobsInQueue, 2);
  EXPECT_EQ(q.jobsRunning, 1);
  EXPECT_GT(q.lastUpdate, 0);
  EXPECT_STREQ(q.name.c_str(), "GRIDFRAME");
  EXPECT_EQ(q.sizeToShapes, nullptr);  // level 2: no topology tables

  setenv("QV_FAKE_GF_FAIL", "rm_get_GFK:2", 1);
  // A second, untouched machine: the manager's counts still stand at 2 and 1, so zeros here show
  // that a failed load copies nothing into it.
  cmGfMachine failed;
  EXPECT_EQ(mgr_.loadQueryMachine(&failed), GfManager::FAILURE);
  EXPECT_EQ(failed.jobsInQueue, 0);
  EXPECT_EQ(failed.lastUpdate, 0);
}

// ---- the drain file -----------------------------------------------------------------------------

TEST_F(GfManagerTest, DrainFileLines) {
  load("torus 2 2 1\n");  // R000 R100 R010 R110
  // The two lengths on either side of the limit. 255 characters end the reading before R100 is
  // reached, while 254 are read as an id, reported as invalid, and R100 follows.
  const std::string longLine(255, 'x');
  const std::string fullLine(254, 'x');
  struct Case {
    const char* what;
    std::string text;
    std::set<std::string> drained;
    std::vector<std::string> invalid;  // lines reported as not a valid BP
  } cases[] = {
      {"ids, one a line", "R000\nR110\n", {"R000", "R110"}, {}},
      {"blanks around an id do not match", " R000\nR100 \nR010\t\n", {}, {" R000", "R100 ", "R010\t"}},
      {"comments, whatever follows", "#R000\n  # R100\n\t#R010 x\n", {}, {}},
      {"empty and blank lines skipped, last line without newline", "\n \t \nR100", {"R100"}, {}},
      {"a BP listed twice is entered once", "R000\nR000\n", {"R000"}, {}},
      {"an unknown id", "R999\nR010\n", {"R010"}, {"R999"}},
      {"a line of 255 characters ends the reading", "R000\n" + longLine + "\nR100\n", {"R000"}, {}},
      {"a line of 254 characters is read", "R000\n" + fullLine + "\nR100\n", {"R000", "R100"}, {fullLine}},
  };
  // The cases share one machine, so each pass also checks that the previous drain list is
  // forgotten. The second case expects no BP after the first has drained R000 and R110.
  for (const Case& c : cases) {
    const std::string path = write("drain", c.text);
    setenv("QV_BP_DRAIN_FILE", path.c_str(), 1);
    LogCapture log(kAllGf);
    EXPECT_EQ(mgr_.readBPDrainFile(&m_), 0) << c.what;
    EXPECT_EQ(drained(), c.drained) << c.what;
    EXPECT_EQ(marked(), c.drained) << c.what;
    EXPECT_EQ(log.count("QV_GF_DRAIN_FILE=" + path + "\n"), 1) << c.what;
    EXPECT_EQ(m_.drainedBPs.size(), static_cast<int>(c.drained.size())) << c.what;
    // At least one, not exactly one: an id listed twice is entered once but logged for each of its
    // lines.
    for (const std::string& id : c.drained)
      EXPECT_GE(log.count("GF: readBPDrainFile: BP \"" + id + "\" added to drain list"), 1) << c.what << " " << id;
    for (const std::string& line : c.invalid)
      EXPECT_EQ(log.count(std::string("GF: ERROR in ") + kDrainSig + ": BP \"" + line + "\" listed in drain file " +
                          path + " is not a valid BP"),
                1)
          << c.what << " [" << line << "]";
    // The total guards against extra reports, such as a comment or blank line taken for an id.
    EXPECT_EQ(log.count("is not a valid BP"), static_cast<int>(c.invalid.size())) << c.what;
  }
}

TEST_F(GfManagerTest, DrainVariableUnsetClearsEveryMarkAndTracesAnEmptyValue) {
  load("torus 2 1 1\n");
  const std::string path = write("drain", "R000\nR100\n");
  setenv("QV_BP_DRAIN_FILE", path.c_str(), 1);
  ASSERT_EQ(mgr_.readBPDrainFile(&m_), 0);
  // Both BPs must be marked first, or the empty sets below would prove nothing about clearing.
  ASSERT_EQ(marked().size(), 2u);

  unsetenv("QV_BP_DRAIN_FILE");
  LogCapture log(kAllGf);
  EXPECT_EQ(mgr_.readBPDrainFile(&m_), -1);
  EXPECT_TRUE(marked().empty());
  EXPECT_TRUE(drained().empty());
  ASSERT_FALSE(log.lines().empty());
  EXPECT_EQ(log.count("QV_GF_DRAIN_FILE=\n"), 1);
  // Some C libraries print "(null)" for a null %s argument. Its absence shows that the unset
  // variable was replaced by an empty text before it was logged.
  EXPECT_EQ(log.count("(null)"), 0);
  EXPECT_EQ(log.count("readBPDrainFile: Environment variable, QV_BP_DRAIN_FILE, is not set"), 1);
}

TEST_F(GfManagerTest, AnUnreadableDrainFileDrainsNothing) {
  load("torus 2 1 1\n");
  const std::string first = write("drain", "R000\n");
  setenv("QV_BP_DRAIN_FILE", first.c_str(), 1);
  // Drains R000 first, so that the empty set after the failed open shows that the old marks were
  // cleared before the file was tried.
  ASSERT_EQ(mgr_.readBPDrainFile(&m_), 0);
  const std::string missing = dir_ + "/no-such-drain-file";
  setenv("QV_BP_DRAIN_FILE", missing.c_str(), 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(mgr_.readBPDrainFile(&m_), -1);
  EXPECT_TRUE(marked().empty());
  // On Linux, errno 2 is ENOENT, and the bracketed text is what strerror gives for it.
  EXPECT_EQ(log.count(std::string("ERROR in ") + kDrainSig + ": Cannot open drain bp file, " + missing +
                      ". errno=2 [No such file or directory]"),
            1);
}

// ---- Gridframe step counts ----------------------------------------------------------------------

TEST_F(GfManagerTest, JobCounts) {
  struct Op {
    bool enqueue;
    int state;
  };
  struct Case {
    const char* what;
    std::vector<Op> ops;
    int all, running;
  } cases[] = {
      {"terminated is not counted", {{true, STATE_TERMINATED}}, 0, 0},
      {"vacate pending raises both", {{true, STATE_VACATE_PENDING}}, 1, 1},
      {"running raises both", {{true, STATE_RUNNING}}, 1, 1},
      {"idle raises the count only", {{true, STATE_IDLE}}, 1, 0},
      {"a dequeue takes back its enqueue", {{true, STATE_RUNNING}, {false, STATE_RUNNING}, {true, STATE_IDLE}}, 1, 0},
      {"a terminated step's dequeue is skipped too", {{true, STATE_TERMINATED}, {false, STATE_TERMINATED}}, 0, 0},
      {"refiled from idle to running", {{true, STATE_IDLE}, {false, STATE_IDLE}, {true, STATE_RUNNING}}, 1, 1},
  };
  for (const Case& c : cases) {
    // A new manager for each case, so counts do not carry over from one case to the next.
    cmGfManager mgr;
    // The order of the operations matters. For a running step enqueued and dequeued and then an
    // idle one enqueued, the counts go 1 and 1, 0 and 0, 1 and 0.
    for (const Op& op : c.ops) op.enqueue ? mgr.incrementGfJobCounts(op.state) : mgr.decrementGfJobCounts(op.state);
    // Starting at -1 tells a count of zero that was written from a variable that was never filled.
    int all = -1, running = -1;
    mgr.getGfJobCounts(all, running);
    EXPECT_EQ(all, c.all) << c.what;
    EXPECT_EQ(running, c.running) << c.what;
  }
}

// ---- bridge jobs --------------------------------------------------------------------------------

const char* const kJobs =
    "torus 2 2 1\n"
    "partition P1 state 2 bps R000\n"
    "partition P2 state 2 bps R100\n"
    "partition P3 state 2 bps R010\n"
    "partition P4 state 2 bps R110\n"
    "job 7 h1.7.0 P1 2\n"
    "job 8 h1.8.0 P2 3\n"
    "job 9 h1.9.0 - 2\n"
    "job 10 h1.10.0 P3 0\n"
    "job 11 h1.11.0 P4 5\n";

TEST_F(GfManagerTest, JobTablesFromTheBridge) {
  // Each job line gives number, name, partition and state, with "-" for no partition. The five
  // jobs cover a held partition, a job without one, and the three states that do not hold theirs.
  describe(kJobs);
  LogCapture log(kAllGf);
  ASSERT_EQ(loadJobs(), 0);
  struct Case {
    const char* name;
    int number;
  } jobs[] = {{"h1.7.0", 7}, {"h1.8.0", 8}, {"h1.9.0", 9}, {"h1.10.0", 10}, {"h1.11.0", 11}};
  // All five names are found, whatever their state or partition, because only the partition table
  // is filtered.
  for (const Case& j : jobs) {
    const int* n = mgr_.jobToDbJob(j.name);
    ASSERT_NE(n, nullptr) << j.name;
    EXPECT_EQ(*n, j.number) << j.name;
  }
  EXPECT_EQ(mgr_.jobToDbJob("h1.12.0"), nullptr);
  ASSERT_NE(mgr_.partitionToJob("P1"), nullptr);
  EXPECT_STREQ(mgr_.partitionToJob("P1")->c_str(), "h1.7.0");
  // A terminated (3), idle (0) or failed (5) bridge job does not hold its partition.
  EXPECT_EQ(mgr_.partitionToJob("P2"), nullptr);
  EXPECT_EQ(mgr_.partitionToJob("P3"), nullptr);
  EXPECT_EQ(mgr_.partitionToJob("P4"), nullptr);
  // Job 9 has no partition, and it must not be filed under an empty id, or a look-up with an empty
  // id would name it.
  EXPECT_EQ(mgr_.partitionToJob(""), nullptr);
  EXPECT_EQ(log.count("GF: loadJobs: DBJobID=\"8\" JobID=\"h1.8.0\" JobState=3 PartitionID=\"P2\""), 1);
  EXPECT_EQ(log.count("GF: loadJobs: DBJobID=\"9\" JobID=\"h1.9.0\" JobState=2 PartitionID=\"\""), 1);
  EXPECT_EQ(log.count("GF: loadJobs() retrieved 5 jobs total."), 1);
}

TEST_F(GfManagerTest, AFailedJobListReadKeepsTheTables) {
  describe(kJobs);
  ASSERT_EQ(loadJobs(), 0);
  // The new list puts h1.20.0 on P1. If the failed read had replaced the tables, P1 would no
  // longer give h1.7.0.
  describe("torus 2 2 1\npartition P1 state 2 bps R000\njob 20 h1.20.0 P1 2\n");
  setenv("QV_FAKE_GF_FAIL", "rm_get_jobs:6", 1);
  LogCapture log(kAllGf);
  EXPECT_EQ(loadJobs(), 1);
  EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfManager::loadJobs(): Unable to read job list data from "
                      "database (rm_get_jobs)"),
            1);
  // The pointer is asserted first, because the comparison after it would go through a null pointer
  // if the entry were gone.
  ASSERT_NE(mgr_.partitionToJob("P1"), nullptr);
  EXPECT_STREQ(mgr_.partitionToJob("P1")->c_str(), "h1.7.0");
  EXPECT_EQ(mgr_.jobToDbJob("h1.20.0"), nullptr);
}

// A read that fails on the second job of the list: nothing of the half-read list replaces the
// last good tables, so P1 still reads as held by its job.
TEST_F(GfManagerTest, AJobListReadFailingHalfwayKeepsTheLastGoodTables) {
  describe(kJobs);
  ASSERT_EQ(loadJobs(), 0);
  describe("torus 2 2 1\npartition P3 state 2 bps R010\njob 21 h1.21.0 P3 2\njob 22 h1.22.0 - 2\n");
  int numberReads = 0;
  answer([&numberReads](rm_handle, int spec, void*, int& rc) {
    if (spec != RM_JobDBJobID || ++numberReads < 2) return false;
    rc = 9;
    return true;
  });
  LogCapture log(kAllGf);
  EXPECT_EQ(loadJobs(), 1);
  // Two reads and no more: the loop stopped at the job that failed.
  EXPECT_EQ(numberReads, 2);
  EXPECT_EQ(log.count("GF: ERROR in GfManager::return_codes cmGfManager::loadJobs(): Unable to read job info from "
                      "queried data (rm_get_data)"),
            1);
  ASSERT_NE(mgr_.partitionToJob("P1"), nullptr);
  EXPECT_STREQ(mgr_.partitionToJob("P1")->c_str(), "h1.7.0");
  // h1.21.0 on P3 was read completely before the failure, so it would be found here if entries
  // went straight into the tables in use.
  EXPECT_EQ(mgr_.partitionToJob("P3"), nullptr);
  EXPECT_EQ(mgr_.jobToDbJob("h1.21.0"), nullptr);
  // An entry from the first list that the second one lacks, so the number table was kept as well.
  ASSERT_NE(mgr_.jobToDbJob("h1.11.0"), nullptr);
}

TEST_F(GfManagerTest, StepGridframeStatus) {
  describe(kJobs);
  struct Case {
    const char* what;
    int job;
    const char* partition;
    int partitionState, jobState, bridgeJob;
    const char* line;
  } cases[] = {
      {"running job on a ready partition", 7, "P1", GF_PARTITION_READY, GF_JOB_RUNNING, 7, nullptr},
      {"terminated bridge job", 8, "P2", GF_PARTITION_READY, GF_JOB_TERMINATED, 8, nullptr},
      {"job not in the bridge", 99, "P1", GF_PARTITION_READY, GF_JOB_NAV, -1,
       "GF: getGfJobStatus(): Job h1.99.0 not found in database."},
      {"partition not in the bridge", 7, "NOPE", -1, -1, -1,
       "GF: ERROR in void cmGfManager::getGfJobStatus(cmStep*): Unable to read partition data from database "
       "(rm_get_partition NOPE)"},
      {"no partition", 7, "", -1, -1, -1, nullptr},
  };
  for (const Case& c : cases) {
    cmGfManager mgr;  // empty tables: the first look-up reads the job list
    GfStep s(c.job, c.partition);
    // With -1 in all three fields, a value that was never written can be told from one that was.
    // The unreadable partition leaves all three at -1, while the unknown job 99 gets GF_JOB_NAV
    // and only its bridge job number stays -1.
    s->gfPartitionState = -1;
    s->gfJobState = -1;
    s->gfBridgeJob = -1;
    LogCapture log(kAllGf);
    {
      // getGfJobStatus may replace the tables through loadJobs, so it runs under a write hold. The
      // inner block releases the hold before the checks.
      GfWriteHold hold(mgr.lock, cmGfManager::kLockName, "test");
      mgr.getGfJobStatus(s.get());
    }
    EXPECT_EQ(s->gfPartitionState, c.partitionState) << c.what;
    EXPECT_EQ(s->gfJobState, c.jobState) << c.what;
    EXPECT_EQ(s->gfBridgeJob, c.bridgeJob) << c.what;
    // A null line means that the case makes no claim about the log.
    if (c.line != nullptr) {
      EXPECT_EQ(log.count(c.line), 1) << c.what;
    }
  }
}

}  // namespace

// The bridge loader and the fake bridge behind it: what initializeGf refuses, and the fake's
// answers for every specification number, its writes, filters and injected failures.
#include "qvapi/platform/GfManager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/GfMachine.h"

namespace {

// Puts a configuration with the given Gridframe lines in force for the test's lifetime.
class GfConfig {
 public:
  // Writes an empty admin file and a main file that names it, followed by the caller's lines. The
  // set is installed only if it loads, so a test must check ok() before it relies on
  // QvConfig::this_cluster.
  explicit GfConfig(const std::string& lines) {
    std::string admin = files_.write("admin", "");
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\n" + lines);
    set_ = new ConfigSet();
    // This object's own reference keeps the set alive until the destructor, independently of
    // whether it was installed.
    set_->get_ref("test");
    ok_ = set_->load(cfg.c_str()) == 0;
    if (ok_) ConfigSet::install(set_);
  }
  ~GfConfig() {
    // Uninstalling comes first, so the set is no longer in force when the reference on it is
    // dropped.
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }
  bool ok() const { return ok_; }
  ConfigTestFiles& files() { return files_; }

 private:
  ConfigTestFiles files_;
  ConfigSet* set_;
  bool ok_ = false;
};

const std::string kEnabled = "GRIDFRAME_ENABLE = true\n";

TEST(InitializeGf, RefusesWithoutLoadingWhatIsNotConfiguredSafely) {
  // Each case after the first gets past the check that stopped the one before it: enabled, then a
  // name given, then an absolute one. The disabled case names a usable bridge, so only the missing
  // enable line can explain its code.
  struct Case {
    const char* what;
    std::string config;
    int rc;
  } cases[] = {
      {"disabled", "GRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n", GfManager::NOT_SUPPORTED},
      {"no library", kEnabled, GfManager::LIBRARY_LOAD_FAILED},
      {"relative name", kEnabled + "GRIDFRAME_BRIDGE_LIBRARY = libfake_gfbridge.so\n", GfManager::LIBRARY_LOAD_FAILED},
      {"missing file", kEnabled + "GRIDFRAME_BRIDGE_LIBRARY = /nonexistent/libbridge.so\n",
       GfManager::LIBRARY_LOAD_FAILED},
      {"not a bridge", kEnabled + "GRIDFRAME_BRIDGE_LIBRARY = /lib/x86_64-linux-gnu/libz.so.1\n",
       GfManager::LIBRARY_LOAD_FAILED},
  };
  // The expected codes do not depend on test order. If another test has already loaded the fake
  // bridge, the absolute paths here differ from the loaded one and are refused with the same
  // LIBRARY_LOAD_FAILED.
  for (const Case& c : cases) {
    GfConfig cfg(c.config);
    ASSERT_TRUE(cfg.ok()) << c.what;
    GfMachine m;
    EXPECT_EQ(GfManager::initializeGf(&m), c.rc) << c.what;
    EXPECT_FALSE(QvConfig::this_cluster->gridframe_active()) << c.what;
    // An empty bridgeVersion shows that initializeGf returned before it wrote to the machine.
    EXPECT_EQ(m.bridgeVersion.length(), 0) << c.what;
  }
  // No configuration in force at all.
  EXPECT_EQ(GfManager::initializeGf(nullptr), GfManager::NOT_SUPPORTED);
}

// The Gridframe system reads as active only while a bridge is connected: a configuration
// that enables Gridframe starts inactive, the loader sets the flag, and the next
// configuration starts inactive again until the loader (finding the bridge loaded) sets it.
TEST(InitializeGf, TheSystemIsActiveOnlyOnceABridgeIsConnected) {
  const std::string withBridge = kEnabled + "GRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n";
  // The configuration goes out of force at the end of each round but the library stays loaded.
  // Round 0 may load it; round 1 takes the branch that finds the handle set and the same path, and
  // has to set the flag there too.
  for (int round = 0; round < 2; round++) {
    GfConfig cfg(withBridge);
    ASSERT_TRUE(cfg.ok());
    EXPECT_TRUE(QvConfig::this_cluster->gridframe_enabled()) << round;
    EXPECT_FALSE(QvConfig::this_cluster->gridframe_active()) << round;
    GfMachine m;
    ASSERT_EQ(GfManager::initializeGf(&m), GfManager::SUCCESS) << round;
    EXPECT_TRUE(QvConfig::this_cluster->gridframe_active()) << round;
  }
  // Enabled without any bridge configured: never active.
  GfConfig bare(kEnabled);
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(QvConfig::this_cluster->gridframe_active());
  // The empty path is refused before the loaded handle is looked at, so the bridge left over from
  // the rounds above does not help.
  EXPECT_EQ(GfManager::initializeGf(nullptr), GfManager::LIBRARY_LOAD_FAILED);
  EXPECT_FALSE(QvConfig::this_cluster->gridframe_active());
}

// ---- the fake bridge, through the pointers ------------------------------------------------

const char* kFixture =
    "# two by two, four node cards per BP\n"
    "torus 2 2 1 nodecards 4 bpsize 8 8 16\n"
    "bp R100 state 1\n"
    "bp R010 sdf 1\n"
    "switch SY_R000 state 2\n"
    "wire R000>SX_R000 state 3\n"
    "nodecard R000 N03 state 1\n"
    "partition P1 state 2 owner alice connection 1 bps R000,R100 users bob,carol mode 1\n"
    "partition P2 state 0 nodecards R010:N00,N01\n"
    "partition P3 state 3 nodecards R110:N02\n"
    "job 7 node1.5.0 P1 2\n"
    "job 8 node1.6.0 - 3\n";

// Runs each test on the same fixture text through the real loader and the global pointers. Records
// obtained through machine() and partition() are released in TearDown by way of frees_; what a
// test obtains directly it must free itself or add to that list.
class FakeBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = cfg_.files().write("gfdb", kFixture);
    // The state file the writes replace, listed so that the scratch directory goes with it.
    cfg_.files().write("gfdb.state", "");
    // The fixture path has to be in the environment before reset() below, since the fake reads the
    // file at the first call after it.
    setenv("QV_FAKE_GF_DB", fixture_.c_str(), 1);
    unsetenv("QV_FAKE_GF_FAIL");
    ASSERT_TRUE(cfg_.ok());
    GfMachine m;
    ASSERT_EQ(GfManager::initializeGf(&m), GfManager::SUCCESS);
    EXPECT_TRUE(QvConfig::this_cluster->gridframe_active());
    EXPECT_EQ(m.bridgeVersion, QV_FAKE_GFBRIDGE);
    ASSERT_NE(rm_get_data_p, nullptr);
    ASSERT_NE(setSayMessageParams_p, nullptr);
    // An earlier test may have loaded the bridge and changed its partitions, and initializeGf does
    // not load it again, so the fake has to be told to forget that state.
    reset();
  }
  void TearDown() override {
    // The frees run before the failure variable is cleared and the fake reset. A test that injects
    // a failing free must therefore clear the variable itself, or the checks inside these frees
    // would see it.
    for (auto& f : frees_) f();
    unsetenv("QV_FAKE_GF_FAIL");
    reset();
  }
  // Makes the fake read its fixture again at the next call.
  static void reset() {
    // RTLD_NOLOAD yields a handle only if the library is already resident, so this reaches the
    // very copy the pointers lead into and fails if initializeGf has not run.
    void* h = dlopen(QV_FAKE_GFBRIDGE, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(h, nullptr);
    // fake_gf_reset belongs to the fake alone and is not in the loader's symbol list, so it is
    // looked up here by name.
    auto fn = reinterpret_cast<void (*)()>(dlsym(h, "fake_gf_reset"));
    ASSERT_NE(fn, nullptr);
    fn();
    // Gives back only the reference taken above; the loader still holds its own, so the library
    // and the pointers stay valid.
    dlclose(h);
  }

  // The shape of the buffer a specification is read into. It must match what the bridge writes for
  // that number: a TRIPLE read through an INT buffer would write past it.
  enum Type { INT, TEXT, TRIPLE, FLAG };
  // The value of spec on r as text; "rc=N" when the read fails.
  static std::string read(rm_handle r, int spec, Type t) {
    int rc = 0;
    std::string out;
    switch (t) {
      case INT: {
        // The starting values -99, -1 and 9 are not expected by any row, so a read that returns 0
        // without writing anything shows up as a mismatch.
        int v = -99;
        rc = rm_get_data_p(r, spec, &v);
        out = std::to_string(v);
        break;
      }
      case TEXT: {
        char* s = nullptr;
        rc = rm_get_data_p(r, spec, &s);
        out = s ? s : "(null)";
        // The bridge hands out text the caller has to free. Freeing null is harmless, which covers
        // a failed read.
        free(s);
        break;
      }
      case TRIPLE: {
        int v[3] = {-1, -1, -1};
        rc = rm_get_data_p(r, spec, v);
        out = std::to_string(v[0]) + "," + std::to_string(v[1]) + "," + std::to_string(v[2]);
        break;
      }
      case FLAG: {
        unsigned char v = 9;
        rc = rm_get_data_p(r, spec, &v);
        out = std::to_string(v);
        break;
      }
    }
    // A failure replaces the value, so one string comparison can expect either: "2" for a state,
    // "rc=1" for a record that lacks the specification.
    return rc == 0 ? out : "rc=" + std::to_string(rc);
  }
  // The entry of a first/next list whose text spec idSpec is id.
  static rm_handle find(rm_handle list, int first, int next, int idSpec, const std::string& id) {
    // The list itself keeps the position, so a search starts over with first and moves it for
    // anyone else walking the same list. A nonzero code ends the walk, so a read error looks like
    // an id that is not there. The entry found is part of the list and is not freed separately.
    rm_handle e = nullptr;
    for (int rc = rm_get_data_p(list, first, &e); rc == 0; rc = rm_get_data_p(list, next, &e))
      if (read(e, idSpec, TEXT) == id) return e;
    return nullptr;
  }
  rm_handle machine() {
    rm_GFK m = nullptr;
    // EXPECT is used because ASSERT returns without a value and does not compile in a function
    // that returns a handle.
    EXPECT_EQ(rm_get_GFK_p(&m), 0);
    // The handle is captured by value, as m is gone by the time TearDown runs the free.
    frees_.push_back([m] { EXPECT_EQ(rm_free_GFK_p(m), 0); });
    return m;
  }
  rm_handle partition(const char* id) {
    rm_partition p = nullptr;
    // A failed lookup queues no free and yields null, which lets a test check that a partition is
    // gone.
    if (rm_get_partition_p(id, &p) != 0) return nullptr;
    frees_.push_back([p] { EXPECT_EQ(rm_free_partition_p(p), 0); });
    return p;
  }
  // The ids of a partition list under filter.
  std::string partitions(int filter) {
    // The result joins the list's own count with the ids found by walking it, as in "2: P1 P3 ",
    // with a blank after each id. A count that disagrees with the walk therefore fails the
    // comparison as well.
    rm_partition_list l = nullptr;
    if (rm_get_partitions_p(filter, &l) != 0) return "failed";
    std::string ids;
    rm_handle e = nullptr;
    for (int rc = rm_get_data_p(l, RM_PartListFirstPart, &e); rc == 0; rc = rm_get_data_p(l, RM_PartListNextPart, &e))
      ids += read(e, RM_PartitionID, TEXT) + " ";
    std::string count = read(l, RM_PartListSize, INT);
    // Freed here rather than through frees_, since nothing of the list is used after the strings
    // are built.
    EXPECT_EQ(rm_free_partition_list_p(l), 0);
    return count + ": " + ids;
  }

  // Built with the fixture object, before SetUp runs, so the configuration is already in force
  // when initializeGf looks for it.
  GfConfig cfg_{kEnabled + "GRIDFRAME_BRIDGE_LIBRARY = " QV_FAKE_GFBRIDGE "\n"};
  std::string fixture_;
  std::vector<std::function<void()>> frees_;
};

// Looks up one record of each kind first, then compares a table of reads against the values in
// kFixture and the defaults the fake fills in for what the fixture leaves out.
TEST_F(FakeBridge, AnswersEverySpecificationNumber) {
  rm_handle m = machine();
  rm_handle bp0 = find(m, RM_FirstBP, RM_NextBP, RM_BPID, "R000");
  rm_handle bp1 = find(m, RM_FirstBP, RM_NextBP, RM_BPID, "R100");
  rm_handle bp2 = find(m, RM_FirstBP, RM_NextBP, RM_BPID, "R010");
  rm_handle sx = find(m, RM_FirstSwitch, RM_NextSwitch, RM_SwitchID, "SX_R000");
  rm_handle sy = find(m, RM_FirstSwitch, RM_NextSwitch, RM_SwitchID, "SY_R000");
  rm_handle w = find(m, RM_FirstWire, RM_NextWire, RM_WireID, "R000>SX_R000");
  rm_handle ring = find(m, RM_FirstWire, RM_NextWire, RM_WireID, "SX_R000>SX_R100");
  // Checked before the table, because a null handle there would be passed straight to the bridge.
  ASSERT_TRUE(bp0 && bp1 && bp2 && sx && sy && w && ring);
  rm_handle from = nullptr, to = nullptr;
  ASSERT_EQ(rm_get_data_p(w, RM_WireFromPort, &from), 0);
  ASSERT_EQ(rm_get_data_p(w, RM_WireToPort, &to), 0);
  rm_nodecard_list cards = nullptr;
  ASSERT_EQ(rm_get_nodecards_p("R010", &cards), 0);
  frees_.push_back([cards] { EXPECT_EQ(rm_free_nodecard_list_p(cards), 0); });
  // Both entries come from the same list and are used together later, so an entry has to stay
  // valid after the list has moved on.
  rm_handle n0 = find(cards, RM_NodeCardListFirst, RM_NodeCardListNext, RM_NodeCardID, "N00");
  rm_handle n3 = find(cards, RM_NodeCardListFirst, RM_NodeCardListNext, RM_NodeCardID, "N03");
  rm_handle p1 = partition("P1");
  rm_handle p2 = partition("P2");
  ASSERT_TRUE(n0 && n3 && p1 && p2);
  rm_job job = nullptr;
  ASSERT_EQ(rm_get_job_p(7, &job), 0);
  frees_.push_back([job] { EXPECT_EQ(rm_free_job_p(job), 0); });

  // The rows run in the order written, and the user rows need that: first user sets the position,
  // next user moves it to carol, and the repeated next user has to run off the end with rc=1.
  struct Row {
    const char* what;
    rm_handle record;
    int spec;
    Type type;
    std::string want;
  } rows[] = {
      {"BP size", m, RM_BPSize, TRIPLE, "8,8,16"},
      {"machine size", m, RM_Msize, TRIPLE, "2,2,1"},
      {"BP count", m, RM_BPNum, INT, "4"},
      {"switch count", m, RM_SwitchNum, INT, "12"},
      // Into and out of each of 3 switches per BP, and a ring in X and in Y.
      {"wire count", m, RM_WireNum, INT, "32"},
      {"BP id", bp0, RM_BPID, TEXT, "R000"},
      {"BP state", bp1, RM_BPState, INT, "1"},
      {"BP location", bp1, RM_BPLoc, TRIPLE, "1,0,0"},
      {"BP partition", bp1, RM_BPPartID, TEXT, "P1"},
      {"BP partition state", bp1, RM_BPPartState, INT, "2"},
      {"BP SDB of a free small partition", bp2, RM_BPSDB, FLAG, "0"},
      {"BP SDF", bp2, RM_BPSDF, FLAG, "1"},
      {"BP without SDF", bp0, RM_BPSDF, FLAG, "0"},
      {"node card count", cards, RM_NodeCardListSize, INT, "4"},
      {"node card id", n0, RM_NodeCardID, TEXT, "N00"},
      {"node card quarter", n3, RM_NodeCardQuarter, INT, "3"},
      {"node card state", n0, RM_NodeCardState, INT, "0"},
      {"node card I/O nodes", n0, RM_NodeCardIONodes, INT, "1"},
      {"node card partition", n0, RM_NodeCardPartID, TEXT, "P2"},
      {"free node card partition", n3, RM_NodeCardPartID, TEXT, ""},
      {"node card partition state", n0, RM_NodeCardPartState, INT, "0"},
      {"switch id", sx, RM_SwitchID, TEXT, "SX_R000"},
      {"switch BP", sx, RM_SwitchBPID, TEXT, "R000"},
      {"switch state", sy, RM_SwitchState, INT, "2"},
      {"switch dimension", sy, RM_SwitchDim, INT, "1"},
      {"switch connections", sx, RM_SwitchConnNum, INT, "0"},
      {"no first connection", sx, RM_SwitchFirstConnection, INT, "rc=1"},
      {"wire id", w, RM_WireID, TEXT, "R000>SX_R000"},
      {"wire state", w, RM_WireState, INT, "3"},
      {"wire partition", w, RM_WirePartID, TEXT, ""},
      {"wire partition state", w, RM_WirePartState, INT, "0"},
      {"from component", from, RM_PortCompID, TEXT, "R000"},
      {"from port", from, RM_PortID, INT, "1"},
      {"to component", to, RM_PortCompID, TEXT, "SX_R000"},
      {"to port", to, RM_PortID, INT, "1"},
      {"ring wire state", ring, RM_WireState, INT, "0"},
      {"partition id", p1, RM_PartitionID, TEXT, "P1"},
      {"partition state", p1, RM_PartitionState, INT, "2"},
      {"partition connection", p1, RM_PartitionConnection, INT, "1"},
      {"partition owner", p1, RM_PartitionUserName, TEXT, "alice"},
      {"partition BP count", p1, RM_PartitionBPNum, INT, "2"},
      {"partition switch count", p1, RM_PartitionSwitchNum, INT, "0"},
      {"partition node mode", p1, RM_PartitionMode, INT, "1"},
      {"partition images", p1, RM_PartitionMloaderImg, TEXT, ""},
      {"partition ramdisk", p1, RM_PartitionRamdiskImg, TEXT, ""},
      {"partition description", p1, RM_PartitionDescription, TEXT, ""},
      {"large partition", p1, RM_PartitionSmall, FLAG, "0"},
      {"small partition", p2, RM_PartitionSmall, FLAG, "1"},
      {"small partition node cards", p2, RM_PartitionNodeCardNum, INT, "2"},
      {"user count", p1, RM_PartitionUsersNum, INT, "2"},
      {"first user", p1, RM_PartitionFirstUser, TEXT, "bob"},
      {"next user", p1, RM_PartitionNextUser, TEXT, "carol"},
      {"past the last user", p1, RM_PartitionNextUser, TEXT, "rc=1"},
      {"job state", job, RM_JobState, INT, "2"},
      {"job name", job, RM_JobID, TEXT, "node1.5.0"},
      {"job partition", job, RM_JobPartitionID, TEXT, "P1"},
      {"job number", job, RM_JobDBJobID, INT, "7"},
      {"a specification the record lacks", job, RM_BPLoc, TRIPLE, "rc=1"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the label tells which one it was.
  for (const Row& r : rows) EXPECT_EQ(read(r.record, r.spec, r.type), r.want) << r.what;

  // The records a partition lists, and the first/next lists of the machine.
  rm_handle e = nullptr;
  ASSERT_EQ(rm_get_data_p(p1, RM_PartitionFirstBP, &e), 0);
  EXPECT_EQ(read(e, RM_BPID, TEXT), "R000");
  ASSERT_EQ(rm_get_data_p(p1, RM_PartitionNextBP, &e), 0);
  EXPECT_EQ(read(e, RM_BPID, TEXT), "R100");
  // P1 holds two base records, R000 and R100, so a third step must fail rather than wrap round to
  // the first.
  EXPECT_NE(rm_get_data_p(p1, RM_PartitionNextBP, &e), 0);
  ASSERT_EQ(rm_get_data_p(p2, RM_PartitionFirstNodeCard, &e), 0);
  EXPECT_EQ(read(e, RM_NodeCardID, TEXT), "N00");
  ASSERT_EQ(rm_get_data_p(p2, RM_PartitionNextNodeCard, &e), 0);
  EXPECT_EQ(read(e, RM_NodeCardID, TEXT), "N01");
  int n = 0;
  for (int rc = rm_get_data_p(m, RM_FirstWire, &e); rc == 0; rc = rm_get_data_p(m, RM_NextWire, &e)) n++;
  // Four BPs with three switches each, wired in both directions, give 24 wires; the rings in X and
  // Y add four each, which makes 32. The walk must find as many as RM_WireNum reports.
  EXPECT_EQ(n, 32);
  n = 0;
  for (int rc = rm_get_data_p(m, RM_FirstSwitch, &e); rc == 0; rc = rm_get_data_p(m, RM_NextSwitch, &e)) n++;
  EXPECT_EQ(n, 12);
}

TEST_F(FakeBridge, FiltersPartitionsAndJobsByState) {
  EXPECT_EQ(partitions(RM_PARTITION_ALL), "3: P1 P2 P3 ");
  EXPECT_EQ(partitions(RM_PARTITION_NOT_FREE), "2: P1 P3 ");
  // A filter has one bit for each state, so 1 << 3 selects state 3, which only P3 has. P1 is in
  // state 2 and P2 in state 0, the free state that the previous filter leaves out. No partition is
  // in state 5, and an empty list is still a success.
  EXPECT_EQ(partitions(1 << 3), "1: P3 ");
  EXPECT_EQ(partitions(1 << 5), "0: ");

  struct Case {
    int filter;
    std::string want;
  } jobs[] = {{RM_JOB_ALL, "2: 7 8 "}, {1 << 3, "1: 8 "}, {1 << 11, "0: "}};
  // Job 7 is in state 2 and job 8 in state 3, so 1 << 3 leaves job 8 alone. With 1 << 11 the list
  // is empty: its size reads 0 and the first step of the walk already fails.
  for (const Case& c : jobs) {
    rm_job_list l = nullptr;
    ASSERT_EQ(rm_get_jobs_p(c.filter, &l), 0);
    std::string got = read(l, RM_JobListSize, INT) + ": ";
    rm_handle j = nullptr;
    for (int rc = rm_get_data_p(l, RM_JobListFirstJob, &j); rc == 0; rc = rm_get_data_p(l, RM_JobListNextJob, &j))
      got += read(j, RM_JobDBJobID, INT) + " ";
    EXPECT_EQ(got, c.want) << c.filter;
    EXPECT_EQ(rm_free_job_list_p(l), 0);
  }
  // A busy small partition marks its BP SDB.
  rm_handle m = machine();
  // P3 holds a node card of R110 and is in state 3. P2 holds cards of R010 but is free, which is
  // why the same flag reads 0 for R010 in the table test.
  EXPECT_EQ(read(find(m, RM_FirstBP, RM_NextBP, RM_BPID, "R110"), RM_BPSDB, FLAG), "1");
}

// Follows one partition through its life: built as a blank record, added, booted, given a user,
// freed and removed. After the steps that matter the partition lists are read again, since the
// fake's view and not the local record is what has to change.
TEST_F(FakeBridge, WritesCreateBootFreeAndRemoveAPartition) {
  rm_partition p = nullptr;
  ASSERT_EQ(rm_new_partition_p(&p), 0);
  char owner[] = "qvadmin";
  char* text = owner;
  // Text is passed as the address of a char pointer, the same shape a text read uses. The codes
  // are summed in rc and checked once, after the whole record is built.
  int rc = rm_set_data_p(p, RM_PartitionUserName, &text);
  int conn = 1;
  rc += rm_set_data_p(p, RM_PartitionConnection, &conn);
  int two = 2;
  rc += rm_set_data_p(p, RM_PartitionBPNum, &two);
  const char* ids[] = {"R010", "R110"};
  for (int i = 0; i < 2; i++) {
    rm_BP bp = nullptr;
    ASSERT_EQ(rm_new_BP_p(&bp), 0);
    char* id = const_cast<char*>(ids[i]);
    rc += rm_set_data_p(bp, RM_BPID, &id);
    // The first entry goes in under the First number and the following one under Next; the same
    // pattern as reading, with the partition keeping the position.
    rc += rm_set_data_p(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp);
    // Freed straight after it is put into the partition, so the partition must hold a copy; R010
    // reading GFP1 as its partition further down depends on that.
    EXPECT_EQ(rm_free_BP_p(bp), 0);
  }
  rm_switch sw = nullptr;
  ASSERT_EQ(rm_new_switch_p(&sw), 0);
  char swId[] = "SX_R010";
  char* swText = swId;
  rc += rm_set_data_p(sw, RM_SwitchID, &swText);
  // Only the two ports are given, 4 and 1. The partition id and state are left null and 0 here,
  // and the read from the machine below must show them filled in.
  rm_connection c{4, 1, nullptr, 0};
  rc += rm_set_data_p(sw, RM_SwitchFirstConnection, &c);
  rc += rm_set_data_p(p, RM_PartitionFirstSwitch, &sw);
  EXPECT_EQ(rm_free_switch_p(sw), 0);
  ASSERT_EQ(rc, 0);

  ASSERT_EQ(rm_add_partition_p(p), 0);
  // No id was set on the record; adding it assigns one, which is read back from the same record.
  std::string id = read(p, RM_PartitionID, TEXT);
  EXPECT_EQ(id, "GFP1");
  EXPECT_EQ(rm_free_partition_p(p), 0);
  EXPECT_EQ(partitions(RM_PARTITION_ALL), "4: P1 P2 P3 GFP1 ");
  // The added partition appears under the filter for all but not here, so it starts out free and
  // needs pm_create_partition to be booted.
  EXPECT_EQ(partitions(RM_PARTITION_NOT_FREE), "2: P1 P3 ");

  EXPECT_EQ(pm_create_partition_p(id.c_str()), 0);
  rm_handle made = partition(id.c_str());
  ASSERT_NE(made, nullptr);
  // The fake boots at once: state 2 is there on the first read after the call, with no waiting.
  EXPECT_EQ(read(made, RM_PartitionState, INT), "2");
  EXPECT_EQ(read(made, RM_PartitionUserName, TEXT), "qvadmin");
  EXPECT_EQ(read(made, RM_PartitionConnection, INT), "1");
  EXPECT_EQ(partitions(RM_PARTITION_NOT_FREE), "3: P1 P3 GFP1 ");

  // The machine's switch now carries the partition's connection.
  rm_handle m = machine();
  // The machine is fetched after the boot. The connection was set on a separate switch record, so
  // finding it here shows that it reached the machine through the partition.
  rm_handle s = find(m, RM_FirstSwitch, RM_NextSwitch, RM_SwitchID, "SX_R010");
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(read(s, RM_SwitchConnNum, INT), "1");
  rm_connection got{};
  ASSERT_EQ(rm_get_data_p(s, RM_SwitchFirstConnection, &got), 0);
  EXPECT_EQ(got.to_port, 4);
  EXPECT_EQ(got.from_port, 1);
  EXPECT_STREQ(got.part_id, "GFP1");
  EXPECT_EQ(got.part_state, 2);
  // The id inside the connection is the caller's to free, like text read on its own; the structure
  // itself is a local.
  free(got.part_id);
  EXPECT_EQ(read(find(m, RM_FirstBP, RM_NextBP, RM_BPID, "R010"), RM_BPPartID, TEXT), "GFP1");

  EXPECT_EQ(rm_add_part_user_p(id.c_str(), "dave"), 0);
  EXPECT_EQ(rm_remove_part_user_p(id.c_str(), "dave"), 0);
  // The user is already gone, so the second removal has to report a failure.
  EXPECT_NE(rm_remove_part_user_p(id.c_str(), "dave"), 0);
  EXPECT_EQ(pm_destroy_partition_p(id.c_str()), 0);
  // Destroying only frees the partition. Its record stays until rm_remove_partition, after which
  // the lookup, another boot and another removal all have to fail.
  EXPECT_EQ(partitions(RM_PARTITION_NOT_FREE), "2: P1 P3 ");
  EXPECT_EQ(rm_remove_partition_p(id.c_str()), 0);
  EXPECT_EQ(partition(id.c_str()), nullptr);
  EXPECT_NE(pm_create_partition_p(id.c_str()), 0);
  EXPECT_NE(rm_remove_partition_p(id.c_str()), 0);
}

// Builds records that break one rule each and expects rm_add_partition to be the call that refuses
// them.
TEST_F(FakeBridge, RefusesPartitionsTheMachineCannotHold) {
  struct Case {
    const char* what;
    std::vector<const char*> bps;
    std::vector<const char*> cards;
  } cases[] = {
      {"no BPs", {}, {}},
      {"unknown BP", {"R999"}, {}},
      {"small over two BPs", {"R000", "R100"}, {"N00"}},
      {"unknown node card", {"R000"}, {"N77"}},
  };
  for (const Case& c : cases) {
    rm_partition p = nullptr;
    ASSERT_EQ(rm_new_partition_p(&p), 0);
    // The writes are asserted to succeed even for names the machine does not have, such as R999,
    // so names are checked only when the partition is added. The case without BPs skips the loop
    // and adds an empty record.
    for (size_t i = 0; i < c.bps.size(); i++) {
      rm_BP bp = nullptr;
      ASSERT_EQ(rm_new_BP_p(&bp), 0);
      char* id = const_cast<char*>(c.bps[i]);
      ASSERT_EQ(rm_set_data_p(bp, RM_BPID, &id), 0);
      ASSERT_EQ(rm_set_data_p(p, i == 0 ? RM_PartitionFirstBP : RM_PartitionNextBP, &bp), 0);
      rm_free_BP_p(bp);
    }
    if (!c.cards.empty()) {
      // The flag is a single unsigned char, as in the FLAG reads, and marks the partition as one
      // made of node cards.
      unsigned char one = 1;
      ASSERT_EQ(rm_set_data_p(p, RM_PartitionSmall, &one), 0);
      rm_nodecard nc = nullptr;
      ASSERT_EQ(rm_new_nodecard_p(&nc), 0);
      // Only the first card of a case is used; a case with more cards would need a loop like the
      // one above.
      char* id = const_cast<char*>(c.cards[0]);
      ASSERT_EQ(rm_set_data_p(nc, RM_NodeCardID, &id), 0);
      ASSERT_EQ(rm_set_data_p(p, RM_PartitionFirstNodeCard, &nc), 0);
      rm_free_nodecard_p(nc);
    }
    EXPECT_NE(rm_add_partition_p(p), 0) << c.what;
    // A refused partition still belongs to the caller and has to be freed.
    EXPECT_EQ(rm_free_partition_p(p), 0);
  }
  // The list is the same as in the fixture, so no refused record was left behind.
  EXPECT_EQ(partitions(RM_PARTITION_ALL), "3: P1 P2 P3 ");
  // A record read from the bridge cannot be written.
  rm_handle p1 = partition("P1");
  int v = 0;
  EXPECT_NE(rm_set_data_p(p1, RM_PartitionConnection, &v), 0);
}

TEST_F(FakeBridge, FailsEachCallOnRequest) {
  struct Case {
    const char* env;
    // Each call is made with arguments that would succeed on the fixture, so the code returned can
    // only come from the injected failure. The records are not freed, as a failing call is
    // expected to hand none out.
    std::function<int()> call;
    int rc;
  } cases[] = {
      {"rm_get_GFK:7",
       [] {
         rm_GFK m = nullptr;
         return rm_get_GFK_p(&m);
       },
       7},
      {"rm_get_partitions:4",
       [] {
         rm_partition_list l = nullptr;
         return rm_get_partitions_p(255, &l);
       },
       4},
      {"rm_get_jobs:6",
       [] {
         rm_job_list l = nullptr;
         return rm_get_jobs_p(4095, &l);
       },
       6},
      {"rm_get_job:2",
       [] {
         rm_job j = nullptr;
         return rm_get_job_p(7, &j);
       },
       2},
      {"rm_get_partition:3",
       [] {
         rm_partition p = nullptr;
         return rm_get_partition_p("P1", &p);
       },
       3},
      {"rm_get_nodecards:5",
       [] {
         rm_nodecard_list l = nullptr;
         return rm_get_nodecards_p("R000", &l);
       },
       5},
      {"rm_new_partition:8",
       [] {
         rm_partition p = nullptr;
         return rm_new_partition_p(&p);
       },
       8},
      {"pm_create_partition:9", [] { return pm_create_partition_p("P2"); }, 9},
      {"pm_destroy_partition:10", [] { return pm_destroy_partition_p("P1"); }, 10},
      {"rm_remove_partition:11", [] { return rm_remove_partition_p("P2"); }, 11},
      {"rm_add_part_user:12", [] { return rm_add_part_user_p("P1", "x"); }, 12},
      {"rm_remove_part_user:13", [] { return rm_remove_part_user_p("P1", "bob"); }, 13},
  };
  for (const Case& c : cases) {
    // The value names a call and the code it shall return, so rm_get_GFK:7 makes that call return
    // 7. Each round overwrites the last, so one call fails at a time, and no reset is needed for
    // the fake to notice.
    setenv("QV_FAKE_GF_FAIL", c.env, 1);
    EXPECT_EQ(c.call(), c.rc) << c.env;
  }
  unsetenv("QV_FAKE_GF_FAIL");
  // Nothing failed on request changed the machine.
  EXPECT_EQ(partitions(RM_PARTITION_ALL), "3: P1 P2 P3 ");
  rm_handle p1 = partition("P1");
  // Still bob and carol: neither the failed addition of x nor the failed removal of bob took
  // effect.
  EXPECT_EQ(read(p1, RM_PartitionUsersNum, INT), "2");

  // One specification fails, the others still read; a failed free is reported, and the record
  // goes all the same (the leak check of the sanitizer tree sees it freed).
  rm_handle m = machine();
  rm_handle bp = find(m, RM_FirstBP, RM_NextBP, RM_BPID, "R000");
  // The number after the slash narrows the failure to one specification, here the one RM_BPLoc
  // stands for. It returns 4 while RM_BPState on the same record still reads 0.
  setenv("QV_FAKE_GF_FAIL", "rm_get_data/13:4", 1);
  EXPECT_EQ(read(bp, RM_BPLoc, TRIPLE), "rc=4");
  EXPECT_EQ(read(bp, RM_BPState, INT), "0");
  setenv("QV_FAKE_GF_FAIL", "rm_free_GFK:3", 1);
  rm_GFK extra = nullptr;
  // Only the free is set to fail now, so fetching the extra machine has to succeed.
  ASSERT_EQ(rm_get_GFK_p(&extra), 0);
  EXPECT_EQ(rm_free_GFK_p(extra), 3);
  // Has to happen before TearDown, where the machine fetched above is freed and expected to return
  // 0 instead of 3.
  unsetenv("QV_FAKE_GF_FAIL");
}

// Points the fake at one malformed fixture after another and checks both the code of the reads and
// the message it writes to the stream it was given.
TEST_F(FakeBridge, ABadFixtureFailsEveryReadAndSaysWhy) {
  struct Case {
    const char* what;
    const char* text;
  } cases[] = {
      {"no torus", "bp R000 state 1\n"},
      {"unknown statement", "torus 1 1 1\nfrobnicate\n"},
      {"unknown BP", "torus 1 1 1\nbp R900 state 1\n"},
      {"bad size", "torus 0 1 1\n"},
      {"partition on no BP", "torus 1 1 1\npartition P9 state 1\n"},
  };
  for (const Case& c : cases) {
    std::string path = cfg_.files().write("bad", c.text);
    setenv("QV_FAKE_GF_DB", path.c_str(), 1);
    // The fake keeps what it has read, so without this it would go on answering from the previous
    // fixture.
    reset();
    char* buf = nullptr;
    size_t len = 0;
    // Collects the fake's messages in memory. The stream allocates buf, which belongs to this test
    // once the stream is closed.
    FILE* say = open_memstream(&buf, &len);
    setSayMessageParams_p(say, 0);
    rm_GFK m = nullptr;
    EXPECT_EQ(rm_get_GFK_p(&m), 1) << c.what;
    // A second call of another kind fails as well, so the error is not used up by the first read.
    EXPECT_EQ(rm_get_partition_p("P9", &m), 1) << c.what;
    // The bridge is made to drop the stream before it is closed, or a later message would go to a
    // closed file.
    setSayMessageParams_p(nullptr, 0);
    // Closing flushes the stream and makes buf and len final, so the text is examined only
    // afterwards.
    fclose(say);
    // The message has to name the fixture file, so that whoever reads it knows which file to
    // correct.
    EXPECT_NE(std::string(buf).find(path), std::string::npos) << c.what << ": " << buf;
    free(buf);
  }
}

}  // namespace

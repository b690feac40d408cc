// The partition's operations in the bridge stand-in: writing a candidate (large, small, with
// switch settings), booting it for a step's owner, removing, freeing, and handing it to a user;
// each operation's failure lines, with what the bridge holds afterwards.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cm/core/CmJob.h"
#include "cm/core/CmStep.h"
#include "cm/gridframe/cmGfBP.h"
#include "cm/gridframe/cmGfMachine.h"
#include "cm/gridframe/cmGfPartition.h"
#include "cm/gridframe/cmGfWire.h"
#include "cm/gridframe/cmGfWiring.h"
#include "cm/gridframe/testing/GfTestBridge.h"
#include "qvapi/base/UserDb.h"
#include "qvapi/model/Credential.h"

namespace {

using element_test::LogCapture;

// The levels the captures need to see both sides: failures are logged under D_ALWAYS, the progress
// lines under D_FULLDEBUG.
constexpr uint64_t kAllGf = D_ALWAYS | D_FULLDEBUG | D_NEGOTIATE;

// Holds one reference to a partition for the length of a test, as a table or a step would. It
// cannot be copied, since a copy would give the same reference back twice.
class Part {
 public:
  explicit Part(cmGfMachine* m) : p_(new cmGfPartition(m)) { p_->get_ref("test"); }
  ~Part() { p_->rel_ref("test"); }
  Part(const Part&) = delete;
  Part& operator=(const Part&) = delete;
  cmGfPartition* operator->() const { return p_; }

 private:
  cmGfPartition* p_;
};

// A step whose job belongs to owner.
class OwnedStep {
 public:
  // The owner reaches createPartition through the job's credential, so the credential is set on
  // the job and the step is then added to it. Only the job is referenced and released here, so the
  // pointer from get() should not be used after this object is gone.
  explicit OwnedStep(const char* owner) : job_(new cmJob()), step_(new cmStep()) {
    job_->get_ref("test");
    auto* cred = new Credential();
    cred->userName = owner;
    job_->setCredential(cred);
    job_->addStep(step_);
  }
  ~OwnedStep() { job_->rel_ref("test"); }
  OwnedStep(const OwnedStep&) = delete;
  OwnedStep& operator=(const OwnedStep&) = delete;
  cmStep* get() const { return step_; }

 private:
  cmJob* job_;
  cmStep* step_;
};

// The same lookup addPartition makes for the owner, so the expected name follows whatever account
// runs the tests. Without an account entry it gives an empty text.
std::string myName() {
  UserAccount a;
  return UserDb::accountByUid(getuid(), &a) == 0 ? a.name.c_str() : "";
}

// Each test works on one machine model and checks two things apart: the fields of the record, and
// what the bridge itself answers through the helpers below.
class GfPartitionBridge : public gf_test::GfBridgeTest {
 protected:
  // A failed ASSERT in here leaves only this function; the calling test goes on. m_ must be empty
  // or wiped before another load, which is why the tests that load in a loop wipe it at the end of
  // each pass.
  void load(const std::string& description) {
    rm_GFK g = fresh(description);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(m_.initResources(g, 1), 0);
    ASSERT_EQ(m_.updateResources(g, 1), 0);  // the states, as every load reads them
  }
  // Points the stand-in at a description file of its own, so that nothing the bridge wrote for
  // an earlier case (its state file) carries over, and returns the machine it answers.
  rm_GFK fresh(const std::string& description) {
    // The counter gives every call within a test its own file name, which loops over several cases
    // depend on.
    const std::string path = write("machine" + std::to_string(++files_) + ".gf", description);
    // The path has to be set before the reset, so that the bridge starts over on the new file when
    // machine() asks it.
    setenv("QV_FAKE_GF_DB", path.c_str(), 1);
    resetBridge();
    return machine();
  }
  int files_ = 0;
  // The id must name a BP of the loaded machine, because the result of find is dereferenced at
  // once.
  cmGfBP* bp(const char* id) { return *m_.bpsByName.find(id); }

  // What the bridge holds of partition id: a text attribute, an int one, or its users.
  std::string text(const char* id, int spec) {
    // A missing partition gives "(none)", which keeps it apart from an attribute that is an empty
    // text.
    rm_partition p = nullptr;
    if (rm_get_partition_p(id, &p) != 0) return "(none)";
    std::string s = gf_test::realText(p, spec);
    rm_free_partition_p(p);
    return s;
  }
  // -1 means the bridge does not give the partition, -2 that the attribute could not be read and v
  // kept its start value. Both differ from state 0, so a freed partition is not mistaken for a
  // removed one.
  int number(const char* id, int spec) {
    rm_partition p = nullptr;
    if (rm_get_partition_p(id, &p) != 0) return -1;
    int v = -2;
    gf_test::realGetData()(p, spec, &v);
    rm_free_partition_p(p);
    return v;
  }
  // A partition without users gives an empty list, a missing one gives the single entry "(none)",
  // so the two cannot be confused in a comparison.
  std::vector<std::string> users(const char* id) {
    std::vector<std::string> out;
    rm_partition p = nullptr;
    if (rm_get_partition_p(id, &p) != 0) return {"(none)"};
    char* u = nullptr;
    // The first user is asked for with one attribute and the others with another, until the bridge
    // returns a code other than 0. Each name is copied into out before its buffer is freed.
    for (int rc = gf_test::realGetData()(p, RM_PartitionFirstUser, &u); rc == 0;
         rc = gf_test::realGetData()(p, RM_PartitionNextUser, &u)) {
      out.push_back(u);
      free(u);
    }
    rm_free_partition_p(p);
    return out;
  }
  // How many partitions the bridge holds.
  int partitionCount() {
    // The result is -1 both when the list is refused and when its size cannot be read, so neither
    // passes for an empty bridge.
    rm_partition_list l = nullptr;
    if (rm_get_partitions_p(RM_PARTITION_ALL, &l) != 0) return -1;
    int n = -1;
    gf_test::realGetData()(l, RM_PartListSize, &n);
    rm_free_partition_list_p(l);
    return n;
  }
  // A one-BP large candidate on id.
  void oneBP(cmGfPartition* p, const char* id) {
    // bps and bpIds are set together because the bridge is written from the ids alone, while the
    // record's own links are the pointers.
    p->bps = {bp(id)};
    p->bpIds = {id};
    p->setDefaultParameters();
    p->connection = GF_MESH;
  }

  cmGfMachine m_;
};

// Follows one BP all the way through addPartition: the id is taken from the bridge, the reload
// fills the record, and the bridge's copy is then read separately.
TEST_F(GfPartitionBridge, ALargeCandidateIsWrittenNamedAndReadBack) {
  load("torus 2 2 2\n");
  LogCapture log(kAllGf);
  Part p(&m_);
  oneBP(p.operator->(), "R011");
  ASSERT_EQ(p->addPartition(nullptr), 0);
  EXPECT_EQ(p->id, "GFP1");
  EXPECT_EQ(log.count(("GF: Partition GFP1 owned by " + myName() + " added to the database\n").c_str()), 1);
  EXPECT_EQ(log.count("GF: Adding BP=R011 to partition\n"), 1);
  EXPECT_TRUE(p->inDatabase);
  EXPECT_TRUE(p->loaded);
  EXPECT_TRUE(p->createdByCm);
  EXPECT_EQ(p->owner, myName().c_str());
  ASSERT_EQ(p->bps.size(), 1u);
  // The reload must find the machine's own BP object again, as bps points into the model. The id
  // list still has one entry, which shows that reading back replaced the list and did not append
  // to it.
  EXPECT_EQ(p->bps[0], bp("R011"));
  EXPECT_EQ(p->bpIds.size(), 1u);
  EXPECT_EQ(p->size, 512);
  EXPECT_EQ(text("GFP1", RM_PartitionDescription), "Qorvane Partition");
  EXPECT_EQ(text("GFP1", RM_PartitionUserName), myName());
  EXPECT_EQ(number("GFP1", RM_PartitionState), 0);
}

// No bps or nodeCards are set beforehand; only the ids are written, and the reload looks the node
// cards up in the machine. Two node cards of 32 compute nodes give the size 64.
TEST_F(GfPartitionBridge, ASmallCandidateCarriesItsNodeCards) {
  load("torus 2 2 2\n");
  Part p(&m_);
  p->setDefaultParameters();
  p->smallPartition = 1;
  p->bpIds = {"R010"};
  p->nodeCardIds = {"N04", "N05"};
  ASSERT_EQ(p->addPartition(nullptr), 0);
  EXPECT_EQ(p->smallPartition, 1);
  EXPECT_EQ(p->size, 64);
  ASSERT_EQ(p->nodeCards.size(), 2u);
  EXPECT_EQ(p->nodeCards[1], *bp("R010")->nodeCardsByName.find("N05"));
}

TEST_F(GfPartitionBridge, SwitchSettingsAreWrittenWithTheirConnectionsAndGiveTheWiresBack) {
  load("torus 2 2 2\n");
  Part p(&m_);
  const std::vector<cmGfWire*>& line = m_.wireIndexToWire_X[0][0];
  // Looks up a wire's index on the line by its id, so the test does not depend on the order in
  // which the machine builds the line.
  auto at = [&line](const char* id) {
    for (size_t k = 0; k < line.size(); ++k)
      if (line[k]->id == id) return static_cast<int>(k);
    return -1;
  };
  cmGfWiring x, y, z;
  // Both positions in x and one each in y and z select two BPs. The wires run from R000 into its
  // switch, along the ring to the next switch, and from there into R100.
  x.bp_mask = {true, true};
  x.wire_mask.assign(line.size(), false);
  for (int k : {at("R000>SX_R000"), at("SX_R000>SX_R100"), at("SX_R100>R100")}) {
    // Stops the test when a wire was not found, before -1 could be used as an index into the mask.
    ASSERT_GE(k, 0);
    x.wire_mask[k] = true;
    x.wireIndices.push_back(k);
  }
  y.bp_mask = {true, false};
  z.bp_mask = {true, false};
  // Three consecutive wires meet in two switches, so setWiring makes two settings with one
  // connection each.
  p->setWiring(x, y, z);
  p->setDefaultParameters();
  ASSERT_EQ(p->addPartition(nullptr), 0);

  // In the bridge: one setting per switch, each connection as (to port, from port) in the
  // bridge's port numbers (1 in from the BP, 2 out to it, 3 ring in, 4 ring out).
  rm_partition rec = nullptr;
  ASSERT_EQ(rm_get_partition_p(p->id.c_str(), &rec), 0);
  int switches = 0;
  ASSERT_EQ(gf_test::realGetData()(rec, RM_PartitionSwitchNum, &switches), 0);
  EXPECT_EQ(switches, 2);
  std::vector<std::string> got;
  rm_switch sw = nullptr;
  for (int rc = gf_test::realGetData()(rec, RM_PartitionFirstSwitch, &sw); rc == 0;
       rc = gf_test::realGetData()(rec, RM_PartitionNextSwitch, &sw)) {
    // Zeroed first, then filled by the bridge. The part_id text it may bring along is freed here
    // after the ports have been noted.
    rm_connection c{};
    ASSERT_EQ(gf_test::realGetData()(sw, RM_SwitchFirstConnection, &c), 0);
    got.push_back(gf_test::realText(sw, RM_SwitchID) + " to=" + std::to_string(c.to_port) +
                  " from=" + std::to_string(c.from_port));
    free(c.part_id);
  }
  rm_free_partition_p(rec);
  // SX_R000 is entered from the BP (1) and left by the ring (4); SX_R100 is entered by the ring
  // (3) and left to the BP (2).
  EXPECT_EQ(got, (std::vector<std::string>{"SX_R000 to=4 from=1", "SX_R100 to=2 from=3"}));

  // Read back, the settings lead to the same wires.
  std::vector<std::string> wires;
  for (cmGfWire* w : p->wires) wires.push_back(w->id.c_str());
  // The comparison includes the order, and the order after the reload differs from the one the
  // wires were given in: the ring wire comes first. Two BPs of 512 compute nodes make the size
  // 1024.
  EXPECT_EQ(wires, (std::vector<std::string>{"SX_R000>SX_R100", "R000>SX_R000", "SX_R100>R100"}));
  EXPECT_EQ(p->shape, (Size3D{2, 1, 1}));
  EXPECT_EQ(p->size, 1024);
}

// Each case makes one bridge call fail and names it with the code it is to return:
// rm_new_partition:2 must show up as rc=2 in the log line. The cases follow the order of the steps
// in addPartition. The partition count is 0 as long as the failure comes no later than
// rm_add_partition, and 1 once the bridge has stored the partition.
TEST_F(GfPartitionBridge, EveryWriteFailureIsLoggedAndLeavesNothingInTheBridge) {
  struct Case {
    const char* what;
    bool small;
    bool twoBPs;
    const char* fail;
    const char* line;
    int partitions;  // in the bridge afterwards
  } cases[] = {
      {"no record", false, false, "rm_new_partition:2", "GF: ERROR - Failed to allocate new rm_partition, rc=2\n", 0},
      {"description refused", false, false, "rm_set_data/55:1",
       "GF: ERROR in GfManager::return_codes cmGfPartition::addPartition(cmStep*): failure setting partition data\n",
       0},
      {"no BP record", false, false, "rm_new_BP:3", "GF: ERROR - Failed to allocate new rm_bp, rc=3\n", 0},
      {"BP id refused", false, false, "rm_set_data/11:1",
       "GF: ERROR in GfManager::return_codes cmGfPartition::addPartitionBPs(rm_partition_t*): failure setting BP "
       "data\n",
       0},
      {"no node card record", true, false, "rm_new_nodecard:4",
       "GF: ERROR - Failed to allocate new rm_nodecard, rc=4\n", 0},
      {"node card id refused", true, false, "rm_set_data/18:1",
       "GF: ERROR in GfManager::return_codes cmGfPartition::addPartitionBPs(rm_partition_t*): failure setting nodecard "
       "data\n",
       0},
      {"no switch record", false, true, "rm_new_switch:5", "GF: ERROR - Failed to allocate new rm_switch, rc=5\n", 0},
      {"switch id refused", false, true, "rm_set_data/24:1",
       "GF: ERROR in GfManager::return_codes cmGfPartition::addPartitionSwitches(rm_partition_t*): failure setting "
       "switch "
       "data\n",
       0},
      {"add refused", false, false, "rm_add_partition:6", "GF: ERROR - Failed to add new rm_partition, rc=6\n", 0},
      {"new id unreadable", false, false, "rm_get_data/39:2",
       "GF: ERROR - Failed to read the id of the new partition, rc=2\n", 1},
      {"not read back", false, false, "rm_get_partition:7", "GF: ERROR - Failed to load resources for new partition\n",
       1},
  };
  // Every pass loads the machine anew, so the partition count starts at 0 and a partition stored
  // by one case is not counted in the next.
  for (const Case& c : cases) {
    load("torus 2 2 2\n");
    Part p(&m_);
    if (c.small) {
      p->setDefaultParameters();
      p->smallPartition = 1;
      p->bpIds = {"R010"};
      p->nodeCardIds = {"N00"};
    } else if (c.twoBPs) {
      p->setDefaultParameters();
      // Joining these two wires creates a switch setting, without which the loop that writes
      // switches would have nothing to do and its failures could not occur.
      p->updateSwitches(*m_.wiresByName.find("R000>SX_R000"), *m_.wiresByName.find("SX_R000>SX_R100"));
      p->bpIds = {"R000", "R100"};
    } else {
      oneBP(p.operator->(), "R000");
    }
    // Set only after the load and the candidate are ready, so that the failure hits addPartition
    // and not the preparation.
    setenv("QV_FAKE_GF_FAIL", c.fail, 1);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(p->addPartition(nullptr), 1) << c.what;
    EXPECT_EQ(log.count(c.line), 1) << c.what;
    // Taken back before the bridge is asked for its partitions, so the check itself cannot run
    // into the failure.
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ(partitionCount(), c.partitions) << c.what;
    EXPECT_FALSE(p->loaded) << c.what;
    m_.wipeResources();
  }
}

// createPartition needs no more than the id of the record, so the partition is not loaded first.
// The state goes to 2 and the owner becomes a user in the bridge, while the record's own users
// stay empty because createPartition does not touch them.
TEST_F(GfPartitionBridge, BootingGivesThePartitionToTheStepsOwner) {
  load("torus 2 2 2\npartition GFP5 bps R000\n");
  OwnedStep s("qvtest");
  Part p(&m_);
  p->id = "GFP5";
  LogCapture log(kAllGf);
  ASSERT_EQ(p->createPartition(s.get()), 0);
  EXPECT_EQ(log.count("GF: Creating partition GFP5.\n"), 1);
  EXPECT_EQ(log.count("GF: Adding user qvtest to partition GFP5.\n"), 1);
  EXPECT_EQ(number("GFP5", RM_PartitionState), 2);
  EXPECT_EQ(users("GFP5"), (std::vector<std::string>{"qvtest"}));
  EXPECT_TRUE(p->users.empty());
}

// In the first case the boot itself fails, in the second the partition is booted and the user is
// refused. Both must end with the partition gone from the bridge and the record still carrying its
// id.
TEST_F(GfPartitionBridge, AFailedBootOrUserAddRemovesThePartitionAgain) {
  struct Case {
    const char* what;
    const char* fail;
    const char* line;
  } cases[] = {
      {"boot", "pm_create_partition:5", "GF: ERROR - pm_create_partition failed for partition GFP5, rc=5\n"},
      {"user", "rm_add_part_user:6", "GF: ERROR - rm_add_part_user failed for user qvtest partition GFP5, rc=6\n"},
  };
  for (const Case& c : cases) {
    load("torus 2 2 2\npartition GFP5 bps R000\n");
    OwnedStep s("qvtest");
    Part p(&m_);
    p->id = "GFP5";
    setenv("QV_FAKE_GF_FAIL", c.fail, 1);
    LogCapture log(D_ALWAYS);
    EXPECT_EQ(p->createPartition(s.get()), 1) << c.what;
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ(log.count(c.line), 1) << c.what;
    EXPECT_EQ(number("GFP5", RM_PartitionState), -1) << c.what;  // gone from the bridge
    EXPECT_EQ(p->id, "GFP5") << c.what;
    m_.wipeResources();
  }
}

// Tells the two operations apart by the state afterwards: removing makes the partition vanish
// (-1), freeing leaves it in the bridge with state 0. A failed call leaves state 2, yet usable is
// false in all four cases.
TEST_F(GfPartitionBridge, RemovingAndFreeingClearUsableEvenWhenTheyFail) {
  struct Case {
    const char* what;
    bool destroy;
    const char* fail;
    int rc;
    const char* line;
    int stateAfter;  // -1: gone
    bool destroyed;
  } cases[] = {
      {"remove", false, "", 0, "GF: Partition P1 has been removed.\n", -1, false},
      {"remove fails", false, "rm_remove_partition:7", 1,
       "GF: ERROR - rm_remove_partition failed for partition P1, rc=7\n", 2, false},
      {"free", true, "", 0, "GF: Partition P1 has been destroyed.\n", 0, true},
      {"free fails", true, "pm_destroy_partition:8", 1,
       "GF: ERROR - pm_destroy_partition failed for partition P1, rc=8\n", 2, false},
  };
  for (const Case& c : cases) {
    ASSERT_NE(fresh("torus 2 2 2\npartition P1 state 2 bps R000\n"), nullptr);
    // Neither operation looks at the machine, so a query record with just an id is enough.
    Part p(nullptr);
    p->id = "P1";
    setenv("QV_FAKE_GF_FAIL", c.fail, 1);
    LogCapture log(kAllGf);
    EXPECT_EQ(c.destroy ? p->destroyPartition() : p->removePartition(), c.rc) << c.what;
    unsetenv("QV_FAKE_GF_FAIL");
    EXPECT_EQ(log.count(c.line), 1) << c.what;
    EXPECT_FALSE(p->usable) << c.what;
    EXPECT_EQ(p->destroyed, c.destroyed) << c.what;
    EXPECT_EQ(number("P1", RM_PartitionState), c.stateAfter) << c.what;
  }
}

// checkUser reads nothing but the record's state, owner and users, so this test needs neither the
// bridge nor a machine. The cases cover each rule alone, and the last one shows that names are
// compared whole: Bob does not let B in.
TEST(GfPartitionUsers, WhoMayUseAPartitionAsItStands) {
  struct Case {
    const char* what;
    int state;
    const char* owner;
    std::vector<string> users;
    const char* user;
    bool ok;
  } cases[] = {
      {"free, anyone", GF_PARTITION_FREE, "O", {"A"}, "B", true},
      {"ready, owner", GF_PARTITION_READY, "O", {"A"}, "O", true},
      {"ready, user", GF_PARTITION_READY, "O", {"A"}, "A", true},
      {"ready, another", GF_PARTITION_READY, "O", {"A"}, "B", false},
      {"ready, no owner or users", GF_PARTITION_READY, "", {}, "B", true},
      {"busy, no owner or users", GF_PARTITION_BUSY, "", {}, "B", true},
      {"ready, owner only", GF_PARTITION_READY, "O", {}, "B", false},
      {"ready, a user that only starts like B", GF_PARTITION_READY, "O", {"Bob"}, "B", false},
  };
  for (const Case& c : cases) {
    cmGfPartition p(nullptr);
    p.state = c.state;
    p.owner = c.owner;
    p.users = c.users;
    EXPECT_EQ(p.checkUser(c.user), c.ok) << c.what;
  }
}

// The record has no machine, since addUser and the reload of the users work without one.
class GfPartitionAddUser : public GfPartitionBridge {
 protected:
  // P1 as the bridge holds it: ready, owned by O, used by A.
  void SetUp() override {
    GfPartitionBridge::SetUp();
    ASSERT_NE(fresh("torus 2 2 2\npartition P1 state 2 owner O bps R000 users A\n"), nullptr);
    p_->id = "P1";
    ASSERT_EQ(p_->loadResources(), 0);
    // Makes sure A really was read; the tests below rely on B being refused by checkUser and A
    // being one of the users.
    ASSERT_EQ(p_->users.size(), 1u);
  }
  Part p_{nullptr};
};

// B is neither owner nor user of a ready partition, so addUser goes through both bridge calls. The
// bridge and the record are checked separately because the record is updated by hand and not by a
// reload.
TEST_F(GfPartitionAddUser, AnotherUserReplacesTheUsers) {
  LogCapture log(kAllGf);
  ASSERT_EQ(p_->addUser("B"), 0);
  EXPECT_EQ(log.count("GF: Removing user A from partition P1.\n"), 1);
  EXPECT_EQ(log.count("GF: Adding user B to partition P1.\n"), 1);
  EXPECT_EQ(users("P1"), (std::vector<std::string>{"B"}));
  ASSERT_EQ(p_->users.size(), 1u);
  EXPECT_EQ(p_->users[0], "B");
}

TEST_F(GfPartitionAddUser, AUserWhoMayAlreadyUseItChangesNothing) {
  // Both calls are set to fail, so a 0 from addUser shows that no add was attempted, and the
  // unchanged list in the bridge shows that A was not removed.
  setenv("QV_FAKE_GF_FAIL", "rm_add_part_user:1,rm_remove_part_user:1", 1);
  EXPECT_EQ(p_->addUser("A"), 0);
  EXPECT_EQ(p_->addUser("O"), 0);
  unsetenv("QV_FAKE_GF_FAIL");
  EXPECT_EQ(users("P1"), (std::vector<std::string>{"A"}));
}

// The users of the record follow the bridge after a failed add: A was removed there already.
TEST_F(GfPartitionAddUser, AFailedAddReadsTheUsersAgain) {
  // Only the add is refused. A is removed first, B then fails with 3, and the reload finds no
  // users, so the record ends up empty like the bridge.
  setenv("QV_FAKE_GF_FAIL", "rm_add_part_user:3", 1);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(p_->addUser("B"), 1);
  unsetenv("QV_FAKE_GF_FAIL");
  EXPECT_EQ(log.count("GF: ERROR - rm_add_part_user failed for user B partition P1, rc=3\n"), 1);
  // An empty list, not "(none)", so the partition itself is still there.
  EXPECT_EQ(users("P1"), (std::vector<std::string>{}));
  EXPECT_TRUE(p_->users.empty());
}

// The result depends on the add alone. Removing A fails with 2 and is logged, the loop ends
// normally, and B is then added, which gives 0.
TEST_F(GfPartitionAddUser, AUserThatCannotBeRemovedIsLoggedAndTheAddGoesOn) {
  setenv("QV_FAKE_GF_FAIL", "rm_remove_part_user:2", 1);
  LogCapture log(D_ALWAYS);
  EXPECT_EQ(p_->addUser("B"), 0);
  unsetenv("QV_FAKE_GF_FAIL");
  EXPECT_EQ(log.count("GF: ERROR - rm_remove_part_user failed for user A partition P1, rc=2\n"), 1);
  EXPECT_EQ(users("P1"), (std::vector<std::string>{"A", "B"}));
  ASSERT_EQ(p_->users.size(), 1u);
  EXPECT_EQ(p_->users[0], "B");
}

}  // namespace

/*
 * Checks the xq_read_* fillers against a ConfigSet loaded from text files, then the small
 * conversions, which need no configuration. The fixture writes an administration file and a
 * configuration file, loads and installs the set, and hands it to the filler under test with
 * scripted DCE answers in place of the library's. Expected values follow from the two text
 * constants plus whatever lines a test adds. Tests that loop over configurations tear the fixture
 * down by hand before each load, and set-up errors that end the program are run as death tests in
 * a child process.
 */
#include "qorva_monitor/core/XqConfig.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqDprintf.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

// Names here are picked for their edge cases: "alicex" contains "alice", sn12 has no network type,
// snx starts like a switch adapter but has no number, and carol's newgrp has no group stanza.
// Changing a stanza shifts the expected lists of several tests at once.
const char* kAdmin =
    "default: type = machine\n"
    "node1: type = machine\n"
    "    schedd_host = true\n"
    "node2: type = machine\n"
    "    schedd_host = true\n"
    "node3: type = machine\n"
    "    schedd_host = true\n"
    "    submit_only = true\n"
    "node4: type = machine\n"
    "node5: type = machine\n"
    "    schedd_host = true\n"
    "default: type = class\n"
    "small: type = class\n"
    "    admin = alice bob\n"
    "big: type = class\n"
    "    admin = carol alicex\n"
    "tiny: type = class\n"
    "    admin = alice\n"
    "default: type = group\n"
    "staff: type = group\n"
    "dev: type = group\n"
    "default: type = user\n"
    "    default_group = staff\n"
    "alice: type = user\n"
    "    default_class = small big\n"
    "    default_group = dev\n"
    "bob: type = user\n"
    "    default_class =\n"
    "carol: type = user\n"
    "    default_group = newgrp\n"
    "unixer: type = user\n"
    "    default_group = UNIX_GROUP\n"
    "eth0: type = adapter\n"
    "    network_type = ethernet\n"
    "sn0: type = adapter\n"
    "    network_type = switch\n"
    "sn12: type = adapter\n"
    "snx: type = adapter\n"
    "    network_type = ethernet\n";

// LOCAL_MACHINE makes node1 "this machine" for the settings that concern one machine only. The
// resource lines repeat ConsumableCpus in another case and name RDMA in both lists, which the
// builder test relies on.
const char* kConfig =
    "LOCAL_MACHINE = node1\n"
    "CENTRAL_MANAGER_LIST = cm1 cm2\n"
    "SCHEDULER_TYPE = BACKFILL\n"
    "QORVA_ADMIN = alice root\n"
    "LOG = /var/qv/log\n"
    "MASTER = /opt/qv/bin/Qorva_master\n"
    "NEGOTIATOR_STREAM_PORT = 9700\n"
    "SCHEDULE_BY_RESOURCES = ConsumableCpus RDMA ConsumableMemory\n"
    "FLOATING_RESOURCES = licA(4) consumablecpus(2) rdma(1)\n"
    "RSET_SUPPORT = RSET_CONSUMABLE_CPUS\n";

// Scripted answers of the DCE questions.
class FakeSecurity : public XqSecurity {
 public:
  // Sets the name even when the return code reports failure, so a test can vary the two
  // independently.
  int dceIdentity(string& name) override {
    name = identity.c_str();
    return identityRc;
  }
  int credentialLife() override { return life; }
  // Only the presence of the key counts; an entry mapped to 0 would still make the user an
  // administrator.
  int dceAdministrator(const char* user) override { return admins.count(user) ? 1 : 0; }
  // Records the name before answering, so unknown groups are logged too and the order of the
  // checks can be compared.
  bool groupExists(const char* group) override {
    checked.push_back(group);
    return groups.count(group) > 0;
  }

  int identityRc = 0;
  std::string identity = "/.../cell/alice";
  // Well above the 300 seconds that the credential test finds to be the lowest accepted life.
  int life = 3600;
  std::map<std::string, int> admins;
  std::map<std::string, int> groups{{"qvadmins", 1}, {"qvservices", 1}};
  // Grows with every check in this process and is not cleared between reads. Checks made inside
  // EXPECT_EXIT happen in the child and do not show up here.
  std::vector<std::string> checked;
};

// Turns the library's strings into standard ones, so that lists can be compared with literals and
// printed by the test framework.
std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.emplace_back(s.c_str());
  return out;
}

// A non-null set_ means that the fixture holds one reference to it, under the label "test".
class XqConfigTest : public ::testing::Test {
 protected:
  // Uninstalls first, then gives back the reference taken in load, so the set is not released by
  // the fixture while still installed. The pointer is left as it was, so a test calling this by
  // hand sets set_ to null afterwards to rule out a second release.
  void TearDown() override {
    if (set_ != nullptr) {
      ConfigSet::TEST_uninstall();
      set_->rel_ref("test");
    }
  }
  // Loads and installs a configuration of kConfig plus extra lines, over admin.
  void load(const std::string& extra = "", const char* admin = kAdmin) {
    // The administration file comes first because its path goes into the configuration file.
    std::string path = files_.write("admin", admin);
    // The extra lines follow kConfig, so a keyword repeated there overrides the earlier value: a
    // test adding SCHEDULER_TYPE = GANG gets GANG, not BACKFILL. Extra text must end with a
    // newline, or ADMIN_FILE would run on from its last line.
    std::string cfg = files_.write("Qorva_config", std::string(kConfig) + extra + "ADMIN_FILE = " + path + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    // ASSERT_EQ can only be used in a function returning void, which is why load returns nothing.
    // On failure the first recorded error, if there is one, is shown.
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    // Needed by calls that take no set, such as cmdGetGroupDefault, and by xq_read_config, which
    // expects its set to be installed.
    ConfigSet::install(set_);
  }
  // Fills a fresh record each time, so nothing carries over between reads. The default state
  // function is empty, and calling an empty std::function throws, so the filler has to test it
  // first; the schedds then count as not Down.
  XqConfigInfo read(const char* user, const XqScheddState& state = XqScheddState()) {
    XqConfigInfo info;
    EXPECT_EQ(xq_read_config(*set_, user, security_, state, info), 0);
    return info;
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
  FakeSecurity security_;
};

TEST_F(XqConfigTest, ClusterFactsComeFromTheConfiguration) {
  load();
  XqConfigInfo info = read("alice");
  EXPECT_EQ(std::string(info.cm_host.c_str()), "cm1");
  EXPECT_EQ(plain(info.cm_list), (std::vector<std::string>{"cm1", "cm2"}));
  EXPECT_EQ(info.cm_count, 2);
  EXPECT_EQ(info.cm_port, 9700);
  EXPECT_STREQ(info.log_dir.c_str(), "/var/qv/log");
  EXPECT_STREQ(info.master_path.c_str(), "/opt/qv/bin/Qorva_master");
  EXPECT_STREQ(info.sched_type.c_str(), "BACKFILL");
  EXPECT_EQ(info.rset_mode, 2);
  // kConfig has no keyword for these switches or for BIN, so this and the next lines pin the
  // values used when a setting is absent.
  EXPECT_EQ(info.resource_use, 0);
  EXPECT_EQ(info.gridframe_enabled, 0);
  EXPECT_EQ(info.checkpoint_enabled, 0);
  EXPECT_STREQ(info.bin_dir.c_str(), "");
  EXPECT_EQ(info.dce_enabled, 0);
  // Outside a multicluster every multicluster-only feature stays absent.
  EXPECT_STREQ(info.mcluster_name.c_str(), "");
  EXPECT_EQ(info.cluster_count, 0);
  EXPECT_TRUE(info.cluster_list.empty());
}

TEST_F(XqConfigTest, MachinesAndScheddHostsLeaveOutSubmitOnlyAndDownSchedds) {
  load();
  // node2's schedd is Down; node3 is submit-only.
  XqConfigInfo info = read("alice", [](const char* host) { return std::string(host) == "node2" ? 7 : 0; });
  EXPECT_EQ(plain(info.machines), (std::vector<std::string>{"node1", "node2", "node4", "node5"}));
  EXPECT_EQ(info.machine_count, 4);
  // node4 has no schedd_host line, and node3 is dropped from both lists as submit-only. Being Down
  // costs node2 its place here but not among the machines.
  EXPECT_EQ(plain(info.schedd_hosts), (std::vector<std::string>{"node1", "node5"}));
  EXPECT_EQ(info.schedd_count, 2);

  // The other states (Unknown 5 and 6, Draining...) keep the schedd listed.
  XqConfigInfo other = read("alice", [](const char*) { return 5; });
  EXPECT_EQ(plain(other.schedd_hosts), (std::vector<std::string>{"node1", "node2", "node5"}));
}

TEST_F(XqConfigTest, ThisMachineWithStartDaemonsOffIsNotListed) {
  load("START_DAEMONS = false\n");
  XqConfigInfo info = read("alice");
  // START_DAEMONS speaks for the local machine alone, so only node1 disappears, from this list and
  // from the schedd hosts.
  EXPECT_EQ(plain(info.machines), (std::vector<std::string>{"node2", "node4", "node5"}));
  EXPECT_EQ(plain(info.schedd_hosts), (std::vector<std::string>{"node2", "node5"}));
}

struct SchedCase {
  const char* setting;
  const char* name;
};

TEST_F(XqConfigTest, SchedulerTypeNames) {
  const SchedCase cases[] = {{"QV_DEFAULT", "QV_DEFAULT"}, {"BACKFILL", "BACKFILL"}, {"GANG", "GANG"}, {"API", "API"}};
  for (const SchedCase& c : cases) {
    SCOPED_TRACE(c.setting);
    // Each pass needs its own configuration, so the previous set is uninstalled and released
    // before load replaces the pointer.
    TearDown();
    set_ = nullptr;
    load(std::string("SCHEDULER_TYPE = ") + c.setting + "\n");
    EXPECT_STREQ(read("alice").sched_type.c_str(), c.name);
  }
}

struct AdminCase {
  const char* extra;  // configuration lines
  const char* user;
  int isAdmin;
};

// QORVA_ADMIN holds "alice root", and "alic" shows that a prefix of a listed name is not enough.
// The HXSEC row writes the mechanism in lower case and still takes effect; it names both groups
// because the read would otherwise end the program.
TEST_F(XqConfigTest, AdministratorTest) {
  const AdminCase cases[] = {
      {"", "alice", 1},
      {"", "root", 1},
      {"", "ALICE", 0},  // exact comparison
      {"", "alic", 0},
      {"", "bob", 0},
      // Under HXSEC every user starts as an administrator; the central manager corrects it.
      {"SECURITY_MECHANISM = hxsec\nSEC_ADMIN_GROUP = a\nSEC_SERVICES_GROUP = s\n", "bob", 1},
  };
  for (const AdminCase& c : cases) {
    SCOPED_TRACE(std::string(c.extra) + c.user);
    TearDown();
    set_ = nullptr;
    load(c.extra);
    EXPECT_EQ(read(c.user).is_admin, c.isAdmin);
  }
}

TEST_F(XqConfigTest, WorkloadManagerAndGridframeSwitches) {
  load("WLM_ENABLE = true\nGRIDFRAME_ENABLE = true\nRSET_SUPPORT = RSET_NONE\n");
  XqConfigInfo info = read("alice");
  EXPECT_EQ(info.resource_use, 1);
  EXPECT_EQ(info.gridframe_enabled, 1);
  // The added RSET_NONE replaces kConfig's RSET_CONSUMABLE_CPUS, taking the mode from 2 to 0.
  EXPECT_EQ(info.rset_mode, 0);
}

TEST_F(XqConfigTest, CheckpointSwitchAndTheProgramDirectory) {
  load("KRESTLINE_ENABLEMENT = true\nBIN = /opt/qv/bin\n");
  XqConfigInfo on = read("alice");
  EXPECT_EQ(on.checkpoint_enabled, 1);
  EXPECT_STREQ(on.bin_dir.c_str(), "/opt/qv/bin");
}

TEST_F(XqConfigTest, MulticlusterNamesTheLocalClusterAndItsMembers) {
  std::string admin = std::string(kAdmin) +
                      "east: type = cluster\n"
                      "    local = true\n"
                      "    outbound_hosts = node1\n"
                      "    inbound_hosts = node1\n"
                      "west: type = cluster\n"
                      "    inbound_hosts = gw1\n"
                      "    outbound_hosts = gw1\n"
                      "    central_manager_list = wcm\n";
  load("MULTICLUSTER = true\n", admin.c_str());
  XqConfigInfo info = read("alice");
  // The stanza marked local = true gives the name, and that cluster still appears in the member
  // list below.
  EXPECT_STREQ(info.mcluster_name.c_str(), "east");
  EXPECT_EQ(plain(info.cluster_list), (std::vector<std::string>{"east", "west"}));
  EXPECT_EQ(info.cluster_count, 2);
}

// ---- security set-up ------------------------------------------------------------------------

struct FatalCase {
  const char* name;
  const char* extra;
  const char* message;  // a regular expression of standard error
};

// Each row satisfies the checks before the one it targets, so the table also shows their order:
// administrator keyword, administrator group, services keyword, services group. With
// SECURITY_MECHANISM = DCE the message names DCE_ADMIN_GROUP, otherwise SEC_ADMIN_GROUP. The fake
// knows only qvadmins and qvservices, so "nosuch" and "gone" fail the existence check.
const FatalCase kFatal[] = {
    {"HXSEC without the administrator group", "SECURITY_MECHANISM = HXSEC\nSEC_SERVICES_GROUP = s\n",
     "2512-191 HXSEC is enabled for this Qorvane cluster. The SEC_ADMIN_GROUP keyword of the configuration file "
     "must be assigned a value"},
    {"HXSEC without the services group", "SECURITY_MECHANISM = HXSEC\nSEC_ADMIN_GROUP = a\n",
     "2512-191 HXSEC is enabled .* The SEC_SERVICES_GROUP keyword"},
    {"DCE group keyword empty (DCE mechanism)", "DCE_ENABLEMENT = true\nSECURITY_MECHANISM = DCE\n",
     "2512-191 DCE is enabled .* The DCE_ADMIN_GROUP keyword"},
    {"DCE group keyword empty (other mechanism)", "DCE_ENABLEMENT = true\n",
     "2512-191 DCE is enabled .* The SEC_ADMIN_GROUP keyword"},
    {"DCE administrator group unknown", "DCE_ENABLEMENT = true\nSEC_ADMIN_GROUP = nosuch\n",
     "2512-195 Unable to determine the existence of the DCE group nosuch associated with the SEC_ADMIN_GROUP"},
    {"DCE services group empty", "DCE_ENABLEMENT = true\nSEC_ADMIN_GROUP = qvadmins\n",
     "2512-191 DCE is enabled .* The SEC_SERVICES_GROUP keyword"},
    {"DCE services group unknown", "DCE_ENABLEMENT = true\nSEC_ADMIN_GROUP = qvadmins\nSEC_SERVICES_GROUP = gone\n",
     "2512-195 Unable to determine the existence of the DCE group gone associated with the SEC_SERVICES_GROUP"},
};

TEST_F(XqConfigTest, SecuritySetUpProblemsEndTheProgram) {
  // The threadsafe style starts the test program again and runs this test up to the matching
  // EXPECT_EXIT, so all that precedes it, each load included, must be repeatable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const FatalCase& c : kFatal) {
    SCOPED_TRACE(c.name);
    TearDown();
    set_ = nullptr;
    load(c.extra);
    XqConfigInfo info;
    // The read runs in a child process, so its exit leaves this process and set_ untouched. The
    // message is searched for within the child's standard error and need not be the whole output.
    EXPECT_EXIT(xq_read_config(*set_, "alice", security_, XqScheddState(), info), ::testing::ExitedWithCode(1),
                c.message);
  }
}

TEST_F(XqConfigTest, DceIdentityAndCredentialLifeAreChecked) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  load("DCE_ENABLEMENT = true\nSEC_ADMIN_GROUP = qvadmins\nSEC_SERVICES_GROUP = qvservices\n");
  XqConfigInfo info;

  // A failing return code is refused although the name is still filled in; the case after it has a
  // zero code with an empty name, which is refused as well.
  security_.identityRc = 1;
  EXPECT_EXIT(xq_read_config(*set_, "alice", security_, XqScheddState(), info), ::testing::ExitedWithCode(1),
              "2512-190 DCE is enabled for this Qorvane cluster. However, .* is unable to determine your DCE "
              "identity");
  security_.identityRc = 0;
  security_.identity = "";
  EXPECT_EXIT(xq_read_config(*set_, "alice", security_, XqScheddState(), info), ::testing::ExitedWithCode(1),
              "2512-190");
  security_.identity = "/.../cell/alice";
  // With 300 accepted further down, this fixes the limit exactly: 299 seconds is too short and 300
  // is enough.
  security_.life = 299;
  EXPECT_EXIT(xq_read_config(*set_, "alice", security_, XqScheddState(), info), ::testing::ExitedWithCode(1),
              "2512-194 The requested operation did not complete since the remaining lifetimes");

  // Everything in place: both groups checked, the administrator test is DCE's.
  security_.life = 300;
  security_.admins = {{"bob", 1}};
  EXPECT_EQ(xq_read_config(*set_, "alice", security_, XqScheddState(), info), 0);
  EXPECT_EQ(info.dce_enabled, 1);
  EXPECT_STREQ(info.dce_admin_group.c_str(), "qvadmins");
  // Compared before the second read below, which would append the two names again.
  EXPECT_EQ(security_.checked, (std::vector<std::string>{"qvadmins", "qvservices"}));
  EXPECT_EQ(info.is_admin, 0);  // alice is in QORVA_ADMIN, but DCE decides
  EXPECT_EQ(xq_read_config(*set_, "bob", security_, XqScheddState(), info), 0);
  EXPECT_EQ(info.is_admin, 1);

  XqUser user;
  xq_read_user_dce_name(*set_, security_, user);
  EXPECT_STREQ(user.dce_name.c_str(), "/.../cell/alice");
}

TEST_F(XqConfigTest, NoDceNameWithoutDce) {
  load();
  XqUser user;
  // The filler must overwrite an old name, not merely skip the field when DCE is off.
  user.dce_name = "stale";
  xq_read_user_dce_name(*set_, security_, user);
  EXPECT_STREQ(user.dce_name.c_str(), "");
}

// ---- this_user --------------------------------------------------------------------------------

TEST_F(XqConfigTest, ClassAdministratorsByExactName) {
  load();
  struct Case {
    const char* user;
    int flag;
    std::vector<std::string> classes;
  } cases[] = {
      {"alice", 1, {"small", "tiny"}},  // not "big": "alicex" is another user
      {"carol", 1, {"big"}},
      {"dave", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    XqUser user;
    xq_read_user_class(*set_, c.user, user);
    std::vector<std::string> got = plain(user.admin_classes);
    // Sorting makes the comparison independent of stanza order, so the expected lists must be
    // written in alphabetical order.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(user.class_admin, c.flag);
    EXPECT_EQ(got, c.classes);
    EXPECT_EQ(user.admin_class_count, static_cast<int>(c.classes.size()));
    // The group part is its own: class rights do not spill into it.
    xq_read_user_group(*set_, c.user, user);
    // Neither staff nor dev has an admin line, so even alice, who administers two classes, must
    // have no group rights in the same record.
    EXPECT_EQ(user.group_admin, 0);
    EXPECT_EQ(user.admin_group_count, 0);
  }
}

// ---- builder_info -----------------------------------------------------------------------------

TEST_F(XqConfigTest, BuilderChoices) {
  load();
  // addStanza hands back a stanza with a reference for the caller. It is given up at once, and the
  // set keeps the stanza for the read below.
  set_->addStanza("gpu", STANZA_FEATURE)->rel_ref("test");
  set_->addStanza("default", STANZA_FEATURE)->rel_ref("test");
  set_->addStanza("7", STANZA_POOL)->rel_ref("test");
  XqBuilderInfo info;
  xq_read_builder_config(*set_, "alice", info);

  EXPECT_EQ(plain(info.features), std::vector<std::string>{"gpu"});
  EXPECT_EQ(info.feature_count, 1);
  EXPECT_EQ(plain(info.pools), std::vector<std::string>{"7"});
  // alice's default_class is the list "small big", and the first entry is the one taken.
  EXPECT_STREQ(info.default_class.c_str(), "small");
  // These depend on the machine running the test, so only their presence can be checked.
  EXPECT_FALSE(std::string(info.arch.c_str()).empty());
  EXPECT_FALSE(std::string(info.opsys.c_str()).empty());

  // sn0 and sn12 give way to the two switch choices; snx stays; each network type once.
  std::vector<std::string> adapters = plain(info.adapters);
  // "switch" comes from sn0 alone, so an adapter whose name is dropped still contributes its
  // network type. "ethernet" is given by both eth0 and snx but listed once.
  EXPECT_EQ(adapters, (std::vector<std::string>{"eth0", "snx", "ethernet", "switch", "sn_all", "sn_single"}));
  EXPECT_EQ(info.adapter_count, 6);

  // Machine resources first, then floating ones not already listed (case ignored); no RDMA.
  EXPECT_EQ(plain(info.resources), (std::vector<std::string>{"ConsumableCpus", "ConsumableMemory", "licA"}));
  // Runs parallel to the resource list, index by index: the two consumables are machine resources
  // and licA is floating. The floating consumablecpus(2) adds no entry of its own, because its
  // name is already there.
  EXPECT_EQ(info.resource_is_machine, (std::vector<int>{1, 1, 0}));
  EXPECT_EQ(info.resource_count, 3);
}

struct GroupCase {
  const char* user;
  std::vector<std::string> groups;
  const char* defaultClass;
};

TEST_F(XqConfigTest, BuilderGroupsEndWithOneBlank) {
  load();
  const GroupCase cases[] = {
      {"alice", {"dev", "staff", " "}, "small"},               // default group already a stanza: once
      {"carol", {"dev", "staff", "newgrp", " "}, "No_Class"},  // added before the blank
      {"bob", {"dev", "staff", " "}, ""},                      // an empty default class list: none
      {"nobody", {"dev", "staff", " "}, "No_Class"},           // the user "default" stanza
  };
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.user);
    XqBuilderInfo info;
    // A leftover entry shows that the filler drops the old lists instead of appending to them.
    info.groups.push_back("stale");
    xq_read_builder_config(*set_, c.user, info);
    // The blank is part of the list and of its count, so alice's two groups give 3. bob has no
    // default_group of his own and falls back to staff, which is already a stanza.
    EXPECT_EQ(plain(info.groups), c.groups);
    EXPECT_EQ(info.group_count, static_cast<int>(c.groups.size()));
    // A missing default_class line and an empty one differ: carol gets "No_Class", bob gets an
    // empty string.
    EXPECT_STREQ(info.default_class.c_str(), c.defaultClass);
  }
}

TEST_F(XqConfigTest, DefaultGroupOfAUser) {
  load();
  EXPECT_STREQ(xq_read_group_default(*set_, "alice").c_str(), "dev");
  EXPECT_STREQ(xq_read_group_default(*set_, "nobody").c_str(), "staff");
  // This form takes no set and reads the installed one, so it depends on load having installed it.
  EXPECT_STREQ(cmdGetGroupDefault("carol").c_str(), "newgrp");
  // Unix_Group (any case) stands for the primary group of the user's password entry; a user
  // without one has none.
  EXPECT_STREQ(xq_read_group_default(*set_, "unixer").c_str(), "");
}

TEST_F(XqConfigTest, UnixGroupIsThePrimaryGroup) {
  // The account running the test must have both a password entry and a group entry; without them
  // there is nothing to compare with.
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  struct group* gr = getgrgid(pw->pw_gid);
  ASSERT_NE(gr, nullptr);
  // Copied because getpwuid and getgrgid may return static storage, which later lookups, such as
  // those for the default group, can overwrite.
  std::string user = pw->pw_name, group = gr->gr_name;
  std::string admin = std::string(kAdmin) + user + ": type = user\n    default_group = Unix_Group\n";
  load("", admin.c_str());
  EXPECT_EQ(std::string(xq_read_group_default(*set_, user.c_str()).c_str()), group);
}

// ---- conversions ------------------------------------------------------------------------------

TEST(XqConversions, ScheddStateTexts) {
  // Codes 5 and 6 are the gap between the named states, while 8 and -1 lie just past either end.
  const struct {
    int code;
    const char* text;
  } cases[] = {{0, "Avail"},   {1, "Drained"}, {2, "Draining"}, {3, "Flushed"}, {4, "Flushing"},
               {5, "Unknown"}, {6, "Unknown"}, {7, "Down"},     {8, "Unknown"}, {-1, "Unknown"}};
  for (const auto& c : cases) EXPECT_STREQ(xq_ScheddStateToChar(c.code).c_str(), c.text) << c.code;
}

TEST(XqConversions, MallocZeroFillsAndTracesSizeZero) {
  std::vector<std::string> pieces;
  // The output routine is a plain function pointer, so the lambda cannot capture anything; a
  // static pointer is the way for it to reach the local vector.
  static std::vector<std::string>* sink;
  sink = &pieces;
  xq_set_output_routine([](char* p) { sink->emplace_back(p); });
  XqDebugFlags saved = DebugFlags;
  // D_NOHEADER suppresses the time stamp, which would otherwise arrive as a separate piece and
  // spoil the exact comparison below.
  DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_FULLDEBUG | D_NOHEADER), 0};

  unsigned char* p = static_cast<unsigned char*>(xq_malloc(64));
  ASSERT_NE(p, nullptr);
  bool zero = true;
  for (int i = 0; i < 64; ++i) zero = zero && p[i] == 0;
  EXPECT_TRUE(zero);
  free(p);
  // An ordinary allocation must not trace anything; only the size 0 call may add a piece.
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(xq_malloc(0), nullptr);
  EXPECT_EQ(pieces, std::vector<std::string>{"Calling xq_malloc with size=0.\n"});

  DebugFlags = saved;
  // The routine writes through sink into pieces, so it has to be removed before that vector goes
  // out of scope.
  xq_set_output_routine(nullptr);
}

TEST(XqConversions, MallocOutOfMemoryEndsTheProgram) {
  // A sanitizer's allocator ends the program itself on an impossible size unless told to
  // return null, as the C library does. The threadsafe death test runs the test in a new
  // process, which reads its sanitizer's options from the environment set here.
  const char* optionsVar = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  optionsVar = "ASAN_OPTIONS";
#elif defined(__SANITIZE_THREAD__)
  optionsVar = "TSAN_OPTIONS";
#endif
  std::string saved;
  // Kept apart from the saved text so that a variable set to nothing is not confused with one that
  // was unset; the end of the test restores whichever it was.
  const bool hadOptions = optionsVar != nullptr && getenv(optionsVar) != nullptr;
  if (optionsVar != nullptr) {
    if (hadOptions) saved = getenv(optionsVar);
    // Options are separated by a colon, so an existing "a=1" becomes
    // "a=1:allocator_may_return_null=1", while an empty value gets the option alone. This must
    // come before EXPECT_EXIT, since the child inherits the environment as it stands then.
    setenv(optionsVar, (saved.empty() ? saved : saved + ":").append("allocator_may_return_null=1").c_str(), 1);
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The request is 2 to the power 62 bytes, far beyond what can be allocated. The message shows
  // 2147483647, the largest int, so the printed size is capped; plain truncation to an int would
  // print 0.
  EXPECT_EXIT(xq_malloc(static_cast<size_t>(1) << 62), ::testing::ExitedWithCode(1),
              "2539-043 Unable to malloc\\(\\) 2147483647 bytes of memory");
  if (optionsVar != nullptr) {
    if (hadOptions)
      setenv(optionsVar, saved.c_str(), 1);
    else
      unsetenv(optionsVar);
  }
}

TEST(XqConversions, ReservationIdTruncation) {
  // An array, not a pointer to a literal, because the text is shortened in place.
  char id[] = "node1.example.com.12.r";
  xq_trunc_reservation_id(id, 0);
  EXPECT_STREQ(id, "node1.example.com.12.r");
  // The id has 22 characters and must shrink to at most 10 while keeping its tail "12.r". How the
  // remaining characters are used is left open by the two checks below.
  xq_trunc_reservation_id(id, 10);
  EXPECT_LE(std::string(id).size(), 10u);
  EXPECT_NE(std::string(id).find("12.r"), std::string::npos);
}

}  // namespace

/*
 * Checks the multicluster record as a loaded configuration hands it out: its members and usage,
 * the schedd lists with their return codes, gateway hosts and the include and exclude lists. Most
 * tests load the same three-cluster text through the fixture, fetch the record with getMCluster()
 * and run a table of cases against it. getMCluster() gives a referenced record, so each test that
 * gets one releases it at the end, while the fixture releases the configuration itself.
 */
#include "qvapi/config/QvMCluster.h"

#include <gtest/gtest.h>

#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

// The three clusters differ on purpose: east is local with both kinds of host, west repeats w1 in
// its two lists so that duplicate removal shows, and north has no inbound hosts and so cannot be
// sent jobs. bob is both included and excluded.
const char* kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "    inbound_hosts = e1.example.com e2.example.com\n"
    "    outbound_hosts = e3.example.com\n"
    "    multicluster_security = SSL\n"
    "    secure_schedd_port = 9707\n"
    "    include_users = alice bob\n"
    "    exclude_users = bob\n"
    "    exclude_groups = guests\n"
    "    include_classes = small\n"
    "west: type = cluster\n"
    "    inbound_hosts = w1.example.com\n"
    "    outbound_hosts = w2.example.com w1.example.com\n"
    "north: type = cluster\n"
    "    outbound_hosts = n1.example.com\n";

// Loads a configuration with MULTICLUSTER as given and the admin text; installs nothing.
class MClusterTest : public ::testing::Test {
 protected:
  // Keeps the loaded set in set_ with one reference for TearDown() to release. A test that loads
  // again must release the first set itself, or that reference is lost. The result of load() is
  // not looked at here; the tests read errors() instead.
  ConfigSet* load(const std::string& admin, bool multicluster) {
    std::string a = files_.write("admin", admin);
    std::string cfg = files_.write(
        "Qorva_config", "ADMIN_FILE = " + a + "\nMULTICLUSTER = " + (multicluster ? "true" : "false") + "\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    set_->load(cfg.c_str());
    return set_;
  }
  void TearDown() override {
    if (set_) set_->rel_ref("test");
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

TEST_F(MClusterTest, MulticlusterRecordHasEveryMemberAndItsUsage) {
  ASSERT_TRUE(load(kClusters, true)->errors().empty());
  QvMCluster* mc = set_->cluster().getMCluster();
  ASSERT_NE(mc, nullptr);
  EXPECT_EQ(mc->name(), "east");
  EXPECT_TRUE(mc->usesSsl());
  EXPECT_EQ(mc->secure_schedd_port(), 9707);
  ASSERT_EQ(mc->memberCount(), 3);
  // Listed in name order, the order in which the members come out, not the order of the stanzas in
  // the text, where west stands before north.
  struct {
    const char* name;
    bool sendTo, receiveFrom;
  } want[] = {
      {"east", true, true},    // the local cluster
      {"north", false, true},  // sends to us, takes nothing
      {"west", true, true},
  };
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(mc->member(i)->name(), want[i].name);
    EXPECT_EQ(mc->usage(i).sendTo, want[i].sendTo) << want[i].name;
    EXPECT_EQ(mc->usage(i).receiveFrom, want[i].receiveFrom) << want[i].name;
  }
  EXPECT_EQ(set_->cluster().isThisMyLocalCluster("east"), 1);
  EXPECT_EQ(set_->cluster().isThisMyLocalCluster("west"), 0);
  mc->rel_ref("test");
}

// Covers both ways to have no record: MULTICLUSTER switched off although stanzas exist, and
// switched on with no cluster stanza. Neither is an error.
TEST_F(MClusterTest, NoRecordWithoutMulticlusterOrStanzas) {
  EXPECT_EQ(load(kClusters, false)->cluster().getMCluster(), nullptr);
  EXPECT_EQ(set_->cluster().isThisMyLocalCluster("east"), 0);
  // Drops the first set before load() overwrites set_; the null keeps TearDown() from releasing it
  // again should the next load not get that far.
  set_->rel_ref("test");
  set_ = nullptr;
  EXPECT_EQ(load("alice: type = user\n", true)->cluster().getMCluster(), nullptr);
  EXPECT_TRUE(set_->errors().empty());
}

// Each text breaks one rule of QvMCluster::build(): no local cluster, two of them, a port above
// 65535, and an inbound port of 0. The last one sits in the remote stanza, which shows that ports
// are checked there too.
TEST_F(MClusterTest, BadClusterStanzasRefuseTheConfiguration) {
  struct {
    const char* admin;
    const char* expect;
  } cases[] = {
      {"a: type = cluster\n    inbound_hosts = x\n", "marked local"},
      {"a: type = cluster\n    local = true\nb: type = cluster\n    local = true\n", "both marked local"},
      {"a: type = cluster\n    local = true\n    inbound_schedd_port = 70000\n", "not a port number"},
      {"a: type = cluster\n    local = true\nb: type = cluster\n    inbound_schedd_port = 0\n", "not a port number"},
  };
  for (const auto& c : cases) {
    ConfigSet* s = load(c.admin, true);
    ASSERT_FALSE(s->errors().empty()) << c.admin;
    // find() answers -1 when the text is not there, so NE to -1 means found.
    EXPECT_NE(s->errors()[0].text.find(c.expect), -1) << s->errors()[0].text.c_str();
    // build() leaves the file of its errors empty, so the name must have been filled in during the
    // load.
    EXPECT_NE(s->errors()[0].file.find("admin"), -1) << "the error names the administration file";
    EXPECT_EQ(s->cluster().getMCluster(), nullptr);
    s->rel_ref("test");
    // Already released above; without the null TearDown() would release the last set a second
    // time.
    set_ = nullptr;
  }
}

TEST_F(MClusterTest, ScheddListsAndTheirFailureCodes) {
  ASSERT_TRUE(load(kClusters, true)->errors().empty());
  QvMCluster* mc = set_->cluster().getMCluster();
  ASSERT_NE(mc, nullptr);
  // One row holds the expected codes and lists of all three list functions for a cluster. For
  // north the inbound list succeeds with nothing in it, while asking for schedds to send there
  // gives 3.
  struct Case {
    const char* cluster;
    int inboundRc;
    std::vector<const char*> inbound;
    int outboundRc;
    std::vector<const char*> outbound;
    int remoteRc;
    std::vector<const char*> remote;
  } cases[] = {
      {"west", 0, {"w1.example.com"}, 0, {"e3.example.com"}, 0, {"w1.example.com", "w2.example.com"}},
      {"north", 0, {}, 3, {}, 0, {"n1.example.com"}},  // configured, no inbound schedds: an empty list
      {"east", 1, {}, 2, {}, 1, {}},
      {"nowhere", 1, {}, 1, {}, 1, {}},
  };
  for (const Case& c : cases) {
    // Fresh vectors for each case, because the functions append to the list they are given.
    std::vector<string> in, out, remote;
    string why;
    EXPECT_EQ(mc->getRemoteInboundScheddList(c.cluster, in, why), c.inboundRc) << c.cluster;
    if (c.inboundRc != 0) {
      EXPECT_NE(why.find(c.cluster), -1) << "the reason names the cluster";
    }
    EXPECT_EQ(mc->getLocalOutboundScheddList(c.cluster, out), c.outboundRc) << c.cluster;
    EXPECT_EQ(mc->getRemoteScheddList(c.cluster, remote), c.remoteRc) << c.cluster;
    // Compares the order as well as the contents, since inbound hosts must come before outbound
    // ones.
    auto same = [](const std::vector<string>& got, const std::vector<const char*>& want) {
      if (got.size() != want.size()) return false;
      for (size_t i = 0; i < got.size(); ++i)
        if (got[i] != want[i]) return false;
      return true;
    };
    EXPECT_TRUE(same(in, c.inbound)) << c.cluster;
    EXPECT_TRUE(same(out, c.outbound)) << c.cluster;
    EXPECT_TRUE(same(remote, c.remote)) << c.cluster;
  }
  mc->rel_ref("test");
}

// The host is matched against east's lists and the cluster must be a configured remote one, so e1
// counts for west but not for east or an unknown name.
TEST_F(MClusterTest, GatewayMembershipOfAHost) {
  ASSERT_TRUE(load(kClusters, true)->errors().empty());
  QvMCluster* mc = set_->cluster().getMCluster();
  ASSERT_NE(mc, nullptr);
  struct {
    const char* host;
    const char* cluster;
    int inbound, outbound;
  } cases[] = {
      {"e1.example.com", "west", 1, 0},
      {"E2.EXAMPLE.COM", "west", 1, 0},  // host names ignore case
      {"e3.example.com", "west", 0, 1},
      {"e1.example.com", "east", 0, 0},  // never a gateway towards the local cluster
      {"e1.example.com", "nowhere", 0, 0},
      {"w1.example.com", "west", 0, 0},  // the other cluster's hosts are not ours
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mc->amIInboundMachine(c.host, c.cluster), c.inbound) << c.host << " " << c.cluster;
    EXPECT_EQ(mc->amIOutboundMachine(c.host, c.cluster), c.outbound) << c.host << " " << c.cluster;
  }
  EXPECT_EQ(mc->amIGatewayMachine("e3.example.com"), 1);
  EXPECT_EQ(mc->amIGatewayMachine("w2.example.com"), 0);
  mc->rel_ref("test");
}

TEST_F(MClusterTest, IncludeAndExcludeLists) {
  ASSERT_TRUE(load(kClusters, true)->errors().empty());
  QvMCluster* mc = set_->cluster().getMCluster();
  ASSERT_NE(mc, nullptr);
  // kind selects the check: u for user, g for group, c for class.
  struct {
    char kind;
    const char* who;
    int refused;
  } cases[] = {
      {'u', "alice", 0}, {'u', "bob", 1},     // included but also excluded
      {'u', "carol", 1},                      // not in the include list
      {'g', "staff", 0}, {'g', "guests", 1},  // no include list: all but the excluded
      {'c', "small", 0}, {'c', "big", 1},
  };
  for (const auto& c : cases) {
    string msg;
    // The checks are called on the multicluster record, so this also proves that they find the
    // lists of the local member.
    int rc = c.kind == 'u'   ? mc->checkClusterUserExcludeInclude(c.who, msg)
             : c.kind == 'g' ? mc->checkClusterGroupExcludeInclude(c.who, msg)
                             : mc->checkClusterClassExcludeInclude(c.who, msg);
    EXPECT_EQ(rc != 0, c.refused != 0) << c.who;
    if (c.refused)
      EXPECT_NE(msg.find(c.who), -1) << "the reason names " << c.who;
    else
      EXPECT_TRUE(msg.empty());
  }
  mc->rel_ref("test");
}

}  // namespace

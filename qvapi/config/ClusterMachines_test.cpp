/*
 * Checks the machine lists against a small administration file loaded into a ConfigSet. The
 * fixture loads the set without installing it, so one test can pass it directly and the other can
 * see the call fail first and succeed once the set is installed. Lists that start with a stale
 * entry show that old contents are replaced.
 */
#include "qvapi/config/ClusterMachines.h"

#include <gtest/gtest.h>

#include <string>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"

namespace {

std::vector<std::string> plain(const std::vector<string>& v) {
  std::vector<std::string> out;
  for (const string& s : v) out.emplace_back(s.c_str());
  return out;
}

class ClusterMachinesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setOfficialHostname("cm.example.com");
    // exec1 sets no schedd_host and is expected among the machines without a schedd, as the
    // default stanza says false. The group stanza staff must turn up in no list.
    std::string admin = files_.write("admin",
                                     "default: type = machine\n    schedd_host = false\n"
                                     "cm: type = machine\n    schedd_host = true\n"
                                     "exec1: type = machine\n"
                                     "other.site.org: type = machine\n    schedd_host = true\n"
                                     "staff: type = group\n");
    std::string cfg = files_.write("Qorva_config", "ADMIN_FILE = " + admin + "\n");
    set_ = new ConfigSet();
    // The fixture keeps its own reference, so set_ remains valid for TearDown after the set is
    // uninstalled.
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0);
  }
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
    setOfficialHostname(nullptr);
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

// Mode 0 names every machine, mode 1 the schedd machines; the side lists split them whatever
// the mode; names get the local domain unless they have one; the default stanza is no machine.
TEST_F(ClusterMachinesTest, ModesAndSideLists) {
  std::vector<string> names = {"stale"}, schedds = {"stale"}, others;
  ASSERT_EQ(getClusterMachineNames(*set_, names, &schedds, &others, 0), 0);
  EXPECT_EQ(plain(names), (std::vector<std::string>{"cm.example.com", "exec1.example.com", "other.site.org"}));
  EXPECT_EQ(plain(schedds), (std::vector<std::string>{"cm.example.com", "other.site.org"}));
  EXPECT_EQ(plain(others), (std::vector<std::string>{"exec1.example.com"}));
  ASSERT_EQ(getClusterMachineNames(*set_, names, nullptr, nullptr, 1), 0);
  EXPECT_EQ(plain(names), (std::vector<std::string>{"cm.example.com", "other.site.org"}));
}

// The form without a set reads the configuration in force, and fails without one.
TEST_F(ClusterMachinesTest, TheConfigurationInForce) {
  std::vector<string> names = {"stale"};
  // Nothing is installed yet: the call must fail and still empty the list, so a caller cannot take
  // old names for current ones.
  EXPECT_EQ(getClusterMachineNames(names, nullptr, nullptr, 0), -1);
  EXPECT_TRUE(names.empty());
  ConfigSet::install(set_);
  ASSERT_EQ(getClusterMachineNames(names, nullptr, nullptr, 1), 0);
  EXPECT_EQ(plain(names), (std::vector<std::string>{"cm.example.com", "other.site.org"}));
}

}  // namespace

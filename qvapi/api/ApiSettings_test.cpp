#include "qvapi/api/ApiSettings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <unistd.h>

#include "qvapi/api/Calls.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/ModelContext.h"

namespace {

// This cluster is east, of a multicluster with west.
const char* kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "west: type = cluster\n"
    "    inbound_hosts = w1.example.com\n";

class ApiSettingsClusterTest : public ::testing::Test {
 protected:
  void install(bool multicluster, const std::string& admin = kClusters) {
    std::string a = files_.write("admin", admin);
    std::string cfg = files_.write(
        "Qorva_config", "ADMIN_FILE = " + a + "\nMULTICLUSTER = " + (multicluster ? "true" : "false") + "\n");
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    set->rel_ref("test");
  }
  void TearDown() override {
    unsetenv("QV_CLUSTER_LIST");
    ApiSettings::TEST_override(nullptr);
    ConfigSet::TEST_uninstall();
  }
  ConfigTestFiles files_;
};

// Commands follow a fail-over: the master's record of the active central manager counts when
// it names a listed candidate; otherwise the first listed one is asked.
TEST_F(ApiSettingsClusterTest, TheRecordedCentralManagerIsFollowedOnlyWhenListed) {
  struct Case {
    const char* record;  // null: no record file
    const char* expected;
  } cases[] = {
      {nullptr, "cm.example.com"},
      {"alt.example.com", "alt.example.com"},
      {"cm.example.com", "cm.example.com"},
      {"intruder.example.com", "cm.example.com"},
      {"", "cm.example.com"},
  };
  std::string a = files_.write("admin", kClusters);
  std::string logDir = files_.write("placeholder", "");
  logDir = logDir.substr(0, logDir.rfind('/'));
  std::string cfg = files_.write(
      "Qorva_config",
      "ADMIN_FILE = " + a + "\nCENTRAL_MANAGER_LIST = cm.example.com, alt.example.com\nLOG = " + logDir + "\n");
  auto* set = new ConfigSet();
  set->get_ref("test");
  ASSERT_EQ(set->load(cfg.c_str()), 0);
  ConfigSet::install(set);
  set->rel_ref("test");
  const std::string rec = logDir + "/Qorva_CM";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record ? c.record : "(none)");
    unlink(rec.c_str());
    if (c.record != nullptr) {
      ASSERT_EQ(write_cm_rec(logDir.c_str(), c.record), 0);
    }
    EXPECT_STREQ(ApiSettings::current().cmHost.c_str(), c.expected);
  }
  unlink(rec.c_str());
  EXPECT_STREQ(chooseCentralManager({}, "alt").c_str(), "");
}

// How long a command waits for a later outcome: REMOTE_COMMAND_WAIT in seconds, 600 when it
// is not set or sets no time at all.
TEST_F(ApiSettingsClusterTest, TheRemoteCommandWaitComesFromTheConfiguration) {
  struct Case {
    const char* line;
    int ms;
  } cases[] = {{"", 600000}, {"REMOTE_COMMAND_WAIT = 45\n", 45000}, {"REMOTE_COMMAND_WAIT = 0\n", 600000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string cfg = files_.write("Qorva_config_wait", std::string("LOCAL_MACHINE = here\n") + c.line);
    auto* set = new ConfigSet();
    set->get_ref("test");
    ASSERT_EQ(set->load(cfg.c_str()), 0);
    ConfigSet::install(set);
    set->rel_ref("test");
    EXPECT_EQ(ApiSettings::current().remoteCommandWaitMs, c.ms);
    ConfigSet::TEST_uninstall();
  }
}

}  // namespace

#include "qvapi/api/ApiSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "qvapi/api/Calls.h"
#include "qvapi/api/Query.h"
#include "qvapi/api/ScriptedDaemon.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/model/ModelContext.h"
#include "qvapi/security/Munge.h"

namespace {

// This cluster is east; south names its central managers, west none.
const char* kClusters =
    "east: type = cluster\n"
    "    local = true\n"
    "south: type = cluster\n"
    "    central_manager_list = s1.example.com s2.example.com\n"
    "    negotiator_stream_port = 9714\n"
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

TEST_F(ApiSettingsClusterTest, TheNamedClusterChoosesTheCentralManager) {
  install(true);
  struct Case {
    const char* list;
    int rc;
    const char* host;  // cmHost afterwards
    int port;
    const char* why;  // part of the reason, for -1
  } cases[] = {
      {nullptr, 0, "here", 9614, ""},
      {"   ", 0, "here", 9614, ""},
      {"east", 0, "here", 9614, ""},  // the local cluster
      {"south", 1, "s1.example.com", 9714, ""},
      {" south west ", 1, "s1.example.com", 9714, ""},  // the first name counts
      {"west", -1, "", 9614, "names no central manager"},
      {"nowhere", -1, "", 9614, "is not a cluster of the multicluster east"},
      {"South", -1, "", 9614, "is not a cluster"},  // names are exact
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(null)");
    ApiSettings s;
    s.cmHost = "here";
    string why;
    EXPECT_EQ(c.rc, s.selectCluster(c.list, why));
    EXPECT_STREQ(c.host, s.cmHost.c_str());
    EXPECT_EQ(c.port, s.cmPort);
    EXPECT_NE(-1, why.find(c.why)) << why.c_str();
  }
}

TEST_F(ApiSettingsClusterTest, WithoutAMulticlusterNoClusterCanBeNamed) {
  install(false);
  ApiSettings s;
  s.cmHost = "here";
  string why;
  EXPECT_EQ(-1, s.selectCluster("south", why));
  EXPECT_EQ("", s.cmHost);
  EXPECT_NE(-1, why.find("no multicluster"));
  EXPECT_EQ(0, s.selectCluster("", why));
}

// The query of a round for south goes to south's central manager, not to the host the
// command named; an unroutable cluster sends nothing.
TEST_F(ApiSettingsClusterTest, CentralManagerQueriesFollowTheClusterList) {
  model_register_allocators();
  std::atomic<int> asked{0};
  ScriptedDaemon south([&asked](int, NetRecordStream&) {
    asked++;
    return false;
  });
  install(true, std::string("east: type = cluster\n    local = true\n"
                            "south: type = cluster\n    central_manager_list = 127.0.0.1\n"
                            "    negotiator_stream_port = ") +
                    std::to_string(south.port()) + "\nwest: type = cluster\n");
  MungeAuthenticator munge;
  ApiSettings settings;
  settings.authenticator = &munge;
  settings.localHost = "127.0.0.1";
  settings.cmHost = "127.0.0.1";
  settings.cmPort = 1;  // this cluster's central manager: nothing listens
  settings.connectTimeoutMs = 5000;
  ApiSettings::TEST_override(&settings);

  setenv("QV_CLUSTER_LIST", "south", 1);
  QvQueryJobs q;
  ASSERT_EQ(0, q.setRequest(QUERY_ALL, nullptr, 0, 0));
  int count = 0, err = 0;
  EXPECT_EQ(nullptr, q.getObjs(QUERY_CM, "127.0.0.1", &count, &err));
  EXPECT_EQ(QUERY_BAD_ANSWER, err);  // south heard the request and closed
  EXPECT_EQ(1, asked);

  setenv("QV_CLUSTER_LIST", "west", 1);
  EXPECT_EQ(nullptr, q.getObjs(QUERY_CM, "127.0.0.1", &count, &err));
  EXPECT_EQ(QUERY_NO_HOST, err);
  EXPECT_EQ(1, asked);
}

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

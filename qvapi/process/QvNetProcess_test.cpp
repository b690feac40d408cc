#include "qvapi/process/QvNetProcess.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/param.h"
#include "qvapi/machine/QvMachine.h"
#include "qvapi/process/CmSilence.h"
#include "qvapi/base/Mutex.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/Destinations.h"
#include "qvapi/transaction/testing/TransactionTestUtil.h"

namespace {

class QvNetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvnetprocess.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n";
    writeConfig("");
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
    savedDestinations_ = destinationSettings();
  }
  void writeConfig(const std::string& extra) {
    std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
        << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\n"
        << "CENTRAL_MANAGER_LIST = cm1 cm2.example.org\n"
        << "COMM = " << dir_ << "\n"
        << extra;
  }
  void TearDown() override {
    resetDestinations();
    setDestinationSettings(savedDestinations_);
    ConfigSet::TEST_uninstall();
    unsetenv("QORVA_CONFIG");
    unlink((dir_ + "/admin").c_str());
    unlink((dir_ + "/Qorva_config").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  DestinationSettings savedDestinations_;
};

TEST_F(QvNetProcessTest, ConfigReadsTheCentralManagersAndCmChangeAcceptsOnlyThem) {
  QvNetProcess p;
  ASSERT_EQ(p.config(), 0);
  EXPECT_STREQ(p.currentCM().c_str(), "cm1");  // the first listed
  EXPECT_STREQ(p.commDirectory().c_str(), dir_.c_str());
  struct Case {
    const char* name;
    int rc;
    const char* current;
  } cases[] = {
      {"cm2.example.org", 0, "cm2.example.org"},
      {"attacker.example.org", -1, "cm2.example.org"},
      {"", -1, "cm2.example.org"},
      {nullptr, -1, "cm2.example.org"},
      {"cm1", 0, "cm1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(p.cmChange(c.name), c.rc) << (c.name ? c.name : "null");
    EXPECT_STREQ(p.currentCM().c_str(), c.current);
  }
}

// Answers from a table and remembers every name it was asked; a name not in the table does
// not resolve.
class RecordingResolver : public AddressResolver {
 public:
  explicit RecordingResolver(std::map<std::string, std::string> table) : table_(std::move(table)) {}
  int resolve(const char* name, std::vector<string>& addresses) override {
    asked.push_back(name);
    auto it = table_.find(name);
    if (it == table_.end()) return -1;
    addresses.push_back(string(it->second.c_str()));
    return 1;
  }
  std::vector<std::string> asked;

 private:
  std::map<std::string, std::string> table_;
};

// The configuration binds peers with the resolver the process was given, for every cluster
// machine's name and the local machine's, and never asks the system's for them.
TEST_F(QvNetProcessTest, AGivenResolverAnswersTheClusterMachinesNames) {
  std::ofstream(dir_ + "/admin", std::ios::trunc) << "localhost: type = machine\nnodeB: type = machine\n"
                                                  << "nodeC: type = machine\n";
  auto resolver = std::make_shared<RecordingResolver>(std::map<std::string, std::string>{{"nodeB", "192.0.2.7"}});
  QvNetProcess p;
  p.setAddressResolver(resolver);
  ASSERT_EQ(p.config(), 0);
  auto asked = [&](const std::string& n) { return std::count(resolver->asked.begin(), resolver->asked.end(), n) > 0; };
  EXPECT_TRUE(asked("nodeB"));
  EXPECT_TRUE(asked("nodeC"));
  EXPECT_TRUE(asked("localhost"));
  struct Case {
    const char* address;
    const char* machine;  // nullptr: failed validation
  } cases[] = {
      {"192.0.2.7", "nodeB"},  // the table's answer
      {"192.0.2.8", nullptr},  // nobody's: nodeC did not resolve
  };
  for (const Case& c : cases) {
    PeerMachine m = p.peerBinding().bind(c.address, Transport::Tcp);
    if (c.machine == nullptr) {
      EXPECT_EQ(m.index, PeerMachine::kFailedValidation) << c.address;
    } else {
      EXPECT_GE(m.index, 0) << c.address;
      EXPECT_STREQ(m.name.c_str(), c.machine) << c.address;
    }
  }
}

// A daemon hears through cmRecovery that its central manager does not answer, with the
// manager's name and how long it has been silent.
class SilenceRecorder : public QvNetProcess {
 public:
  void cmRecovery(string name, int seconds) override {
    MutexLock g(mu);
    heard.push_back(std::string(name.c_str()) + "/" + std::to_string(seconds));
  }
  Mutex mu;
  std::vector<std::string> heard;
};

TEST_F(QvNetProcessTest, ASilentCentralManagerIsReportedToCmRecovery) {
  std::ofstream(dir_ + "/Qorva_config", std::ios::trunc)
      << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\n"
      << "CENTRAL_MANAGER_LIST = 127.0.0.1\nCOMM = " << dir_ << "\n"
      << "NEGOTIATOR_STREAM_PORT = " << tx_test::closedPort() << "\n";
  SilenceRecorder p;
  ASSERT_EQ(p.config(), 0);
  tx_test::Tracker t;
  auto* tx = new tx_test::SendIntTx(1, &t);
  tx->RetryLimit(0);
  ASSERT_EQ(p.queueNegotiator(tx), 0);
  ASSERT_TRUE(tx_test::waitFor([&] { return t.destroyed.load() == 1; }));
  MutexLock g(p.mu);
  EXPECT_EQ(p.heard, (std::vector<std::string>{"127.0.0.1/0"}));
}

// The shared opening of a daemon's cmRecovery: only silence beyond the time-out counts, and
// the daemon's own machine, whose master is told, must be known by then.
TEST_F(QvNetProcessTest, CmTimedOutNeedsSilenceBeyondTheTimeOutAndTheOwnMachine) {
  struct Case {
    const char* name;
    bool configured;       // whether the process has read its configuration (and so its machine)
    int beyond;            // seconds of silence past cmTimeout()
    bool machine;          // whether the local machine comes back
    int timedOut, unable;  // the log lines written
  } cases[] = {
      {"at the time-out, configured", true, 0, false, 0, 0},
      {"at the time-out, no machine yet", false, 0, false, 0, 0},
      {"beyond it, configured", true, 1, true, 1, 0},
      {"beyond it, no machine yet", false, 1, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSet::TEST_uninstall();
    QvNetProcess p;
    if (c.configured) {
      ASSERT_EQ(p.config(), 0);
    }
    tx_test::LogCapture log;
    const int seconds = p.cmTimeout() + c.beyond;
    QvMachine* m = cmTimedOut(p, string("cmhost"), seconds);
    EXPECT_EQ(m, c.machine ? p.localMachine() : nullptr);
    if (c.machine) {
      EXPECT_NE(m, nullptr);
    }
    EXPECT_EQ(log.count("cmRecovery: CM \"cmhost\" timed out after " + std::to_string(seconds) + " seconds."),
              c.timedOut);
    EXPECT_EQ(log.count("cmRecovery: Unable to queue CMtimeout to "), c.unable);
  }
}

TEST_F(QvNetProcessTest, EachConfigurationSetsTheDestinationPorts) {
  writeConfig("MASTER_STREAM_PORT = 17016\nSCHEDD_STREAM_PORT = 17005\n");
  QvNetProcess p;
  ASSERT_EQ(p.config(), 0);
  EXPECT_EQ(destinationSettings().masterPort, 17016);
  EXPECT_EQ(destinationSettings().scheddPort, 17005);
  EXPECT_EQ(destinationSettings().centralManagers.size(), 2u);
  EXPECT_STREQ(currentCentralManager().c_str(), "cm1");
  writeConfig("MASTER_STREAM_PORT = 17116\n");
  ASSERT_EQ(p.reconfigure(), 0);
  EXPECT_EQ(destinationSettings().masterPort, 17116);
}

// How long a queue keeps an idle connection: the keyword, and never more than half the
// peers' idle time-out (AUTH_TIMEOUT), so the peer never closes it first.
TEST_F(QvNetProcessTest, TheQueuesLingerTimeComesFromTheConfigurationBelowTheAuthTimeout) {
  tx_test::QueueSettingsScope restoreQueueSettings(nullptr);
  struct Case {
    const char* config;
    int lingerMs;
  } cases[] = {
      {"", 1000},
      {"MACHINE_QUEUE_LINGER_MS = 250\n", 250},
      {"MACHINE_QUEUE_LINGER_MS = 0\n", 0},
      {"MACHINE_QUEUE_LINGER_MS = -5\n", 0},
      {"MACHINE_QUEUE_LINGER_MS = 5000\nAUTH_TIMEOUT = 4\n", 2000},
      {"AUTH_TIMEOUT = 1\n", 500},
  };
  for (const Case& c : cases) {
    ConfigSet::TEST_uninstall();
    writeConfig(c.config);
    QvNetProcess p;
    ASSERT_EQ(p.config(), 0) << c.config;
    EXPECT_EQ(MachineQueue::settings().lingerMs, c.lingerMs) << c.config;
  }
}

// A queue hung on the local machine record is still retrying when the process object goes:
// the destructor stops it, the transaction is let go once, and the record is released, not
// deleted, so a holder of another reference still has it.
TEST_F(QvNetProcessTest, DestructionStopsTheLocalMachinesQueuesBeforeReleasingTheRecord) {
  tx_test::QueueSettingsScope restoreQueueSettings(nullptr);
  writeConfig("MASTER_STREAM_PORT = " + std::to_string(tx_test::closedPort()) +
              "\nMACHINE_QUEUE_RETRY_DELAY = 3600\nMACHINE_QUEUE_RETRY_MAX = 3600\n");
  auto* p = new QvNetProcess;
  ASSERT_EQ(p->config(), 0);
  Machine* local = p->localMachine();
  ASSERT_NE(local, nullptr);
  local->get_ref("test");
  tx_test::Tracker t;
  auto* tx = new tx_test::SendIntTx(1, &t);
  tx->RetryLimit(100);
  ASSERT_EQ(queueStreamMaster(local, tx), 0);
  ASSERT_TRUE(tx_test::waitFor([&] { return t.attempts.load() == 1; }));  // now waiting an hour
  delete p;
  EXPECT_EQ(t.dequeued.load(), 1);
  EXPECT_EQ(t.destroyed.load(), 1);
  EXPECT_EQ(t.attempts.load(), 1);
  EXPECT_EQ(local->display_ref(), 1);  // only ours is left: the sending thread let go
  local->rel_ref("test");
  ASSERT_TRUE(tx_test::waitFor([] { return Thread::runningCount() == 0; }));
}

// The keywords the daemons read are known: unset they give their defaults, and a value of the
// wrong type refuses the configuration.
TEST_F(QvNetProcessTest, TheDaemonsKeywordsAreKnownWithTheirDefaults) {
  struct Case {
    const char* keyword;
    const char* unset;  // param's answer when the file does not set it
    const char* bad;    // a value of the wrong type; null for text keywords
  } cases[] = {
      {"PUBLISH_OBITUARIES", "true", "perhaps"},
      {"OBITUARY_LOG_LENGTH", "25", "many"},
      {"SCHEDD_RUNS_HERE", "true", "perhaps"},
      {"STARTD_RUNS_HERE", "true", "perhaps"},
      {"KBDD_RUNS_HERE", "false", "perhaps"},
      {"STARTD_COREDIR", "", nullptr},
      {"STARTER_COREDIR", "", nullptr},
      {"CUSTOM_METRIC_COMMAND", "", nullptr},
      {"KBDD_LOG", "", nullptr},
      {"GSMONITOR", "", nullptr},
      {"GSMONITOR_LOG", "", nullptr},
      {"DCE_AUTHENTICATION_PAIR", "", nullptr},
      {"KRESTLINE_LIBRARY", "", nullptr},
      {"NEGOTIATOR_CONFIG_NAME", "", nullptr},
      {"SCHEDD_CONFIG_NAME", "", nullptr},
      {"STARTD_CONFIG_NAME", "", nullptr},
      {"KBDD_CONFIG_NAME", "", nullptr},
      {"GSMONITOR_CONFIG_NAME", "", nullptr},
      {"STARTER_CONFIG_NAME", "", nullptr},
      {"COMM", nullptr, nullptr},
      {"MASTER", "", nullptr},
      {"BIN", "", nullptr},
      {"MACHINE_QUEUE_LINGER_MS", "1000", "long"},
  };
  {
    QvNetProcess p;
    ASSERT_EQ(p.config(), 0);
    for (const Case& c : cases) {
      EXPECT_NE(Keyword::find(c.keyword), nullptr) << c.keyword;
      string v;
      if (c.unset != nullptr) {
        EXPECT_EQ(param(c.keyword, v), 0) << c.keyword;  // 0: the registry's default
        EXPECT_STREQ(v.c_str(), c.unset) << c.keyword;
      }
    }
  }
  for (const Case& c : cases) {
    if (c.bad == nullptr) continue;
    ConfigSet::TEST_uninstall();
    writeConfig(std::string(c.keyword) + " = " + c.bad + "\n");
    QvNetProcess p;
    EXPECT_LT(p.config(), 0) << c.keyword;
  }
}

TEST_F(QvNetProcessTest, ABrokenConfigurationRefusesTheStart) {
  std::ofstream(dir_ + "/Qorva_config", std::ios::trunc) << "not a statement\n";
  QvNetProcess p;
  EXPECT_LT(p.config(), 0);
  EXPECT_EQ(p.configCount(), 0);
}

TEST_F(QvNetProcessTest, SetEuidOnlyInASingleThreadedProcess) {
  qvapi_testing::throwOnExcept();
  QvNetProcess p;
  Thread::setSingleThreaded(false);
  EXPECT_THROW(p.setEuid(geteuid()), QvExcept);
  EXPECT_THROW(p.unsetEuid(), QvExcept);
  Thread::setSingleThreaded(true);
  EXPECT_EQ(p.setEuid(geteuid()), 0);
  EXPECT_EQ(p.unsetEuid(), 0);
  Thread::setSingleThreaded(false);
}

}  // namespace

#include "qvapi/process/QvNetProcess.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "qvapi/base/qvexcept.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/thread/Thread.h"

namespace {

class QvNetProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvnetprocess.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n";
    std::ofstream(dir_ + "/Qorva_config") << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\n"
                                          << "CENTRAL_MANAGER_LIST = cm1 cm2.example.org\n"
                                          << "COMM = " << dir_ << "\n";
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
  }
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    unsetenv("QORVA_CONFIG");
    unlink((dir_ + "/admin").c_str());
    unlink((dir_ + "/Qorva_config").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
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

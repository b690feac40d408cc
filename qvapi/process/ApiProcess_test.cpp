#include "qvapi/process/ApiProcess.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/process/QvNetProcess.h"

namespace {

// A configuration whose MUNGE socket leads nowhere.
class ApiProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qvapiprocess.XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n";
    std::ofstream(dir_ + "/Qorva_config") << "ADMIN_FILE = " << dir_ << "/admin\nLOCAL_MACHINE = localhost\n"
                                          << "CENTRAL_MANAGER_LIST = localhost\nCOMM = " << dir_ << "\n"
                                          << "MUNGE_SOCKET = " << dir_ << "/no-munge.socket\n";
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
  }
  void TearDown() override {
    delete ApiProcess::theApiProcess;
    ConfigSet::TEST_uninstall();
    unsetenv("QORVA_CONFIG");
    unlink((dir_ + "/admin").c_str());
    unlink((dir_ + "/Qorva_config").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

// A command's start proves it can make credentials (one round trip to MUNGE, where a daemon
// also decodes one): without MUNGE the command stops at once and says why, rather than
// failing later with an answer that names some daemon instead.
TEST_F(ApiProcessTest, WithoutMungeACommandStopsAtStartAndSaysWhy) {
  ApiProcess* p = nullptr;
  std::string why;
  try {
    p = ApiProcess::create(1);
  } catch (QvError* e) {
    why = e->text().c_str();
    delete e;
  }
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
  EXPECT_NE(why.find("cannot reach the MUNGE daemon"), std::string::npos) << why;
}

// Answers nothing and remembers every name it was asked.
class RecordingResolver : public AddressResolver {
 public:
  int resolve(const char* name, std::vector<string>&) override {
    asked.push_back(name);
    return -1;
  }
  std::vector<std::string> asked;
};

// A command accepts no connection, so the addresses that check a sender are not looked up:
// its start costs no name-service look-up per cluster machine (a daemon makes them).
TEST_F(ApiProcessTest, ACommandLooksUpNoClusterMachine) {
  std::ofstream(dir_ + "/admin", std::ios::trunc) << "localhost: type = machine\nnodeB: type = machine\n"
                                                  << "nodeC: type = machine\n";
  struct Case {
    bool command;
    size_t lookups;  // at least
  } cases[] = {{false, 3}, {true, 0}};
  for (const Case& c : cases) {
    auto resolver = std::make_shared<RecordingResolver>();
    std::unique_ptr<QvNetProcess> p(c.command ? new ApiProcess(1) : new QvNetProcess());
    p->setAddressResolver(resolver);
    ASSERT_EQ(p->config(), 0);
    if (c.command)
      EXPECT_EQ(resolver->asked.size(), 0u) << resolver->asked.front();
    else
      EXPECT_GE(resolver->asked.size(), c.lookups) << "the daemon's look-ups show the case can fail";
    p.reset();
    ConfigSet::TEST_uninstall();
  }
}

}  // namespace

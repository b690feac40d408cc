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
#include "qvapi/security/Authenticator.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/MachineQueue.h"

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
    queueSettings_ = MachineQueue::settings();
  }
  void TearDown() override {
    // A process that started hands its authenticator to every machine queue: the next tests
    // get the queues' settings back as they were.
    MachineQueue::setSettings(queueSettings_);
    delete ApiProcess::theApiProcess;
    // So does the single-threaded mode a command's process object puts the library in: the
    // listeners of the tests after these serve on threads of their own.
    Thread::setSingleThreaded(false);
    ConfigSet::TEST_uninstall();
    unsetenv("QORVA_CONFIG");
    unlink((dir_ + "/admin").c_str());
    unlink((dir_ + "/Qorva_config").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  MachineQueueSettings queueSettings_;
};

// A daemon's start proves MUNGE answers, and without it the daemon stops at once. A command's
// start makes no call to MUNGE: each of its connections makes its own credential, and the
// first one, without MUNGE, fails with MUNGE's reason (its socket), not with some daemon's.
TEST_F(ApiProcessTest, WithoutMungeADaemonStopsAtStartAndACommandAtItsFirstCredential) {
  const std::string socket = dir_ + "/no-munge.socket";
  {
    std::unique_ptr<QvNetProcess> daemon(new QvNetProcess());
    ASSERT_EQ(daemon->config(), 0);
    EXPECT_LT(daemon->do_sec_setup(), 0) << "a daemon must not start without MUNGE";
    EXPECT_EQ(daemon->authenticator(), nullptr);
    daemon.reset();
    ConfigSet::TEST_uninstall();
  }
  ApiProcess* p = nullptr;
  std::string why;
  try {
    p = ApiProcess::create(1);
  } catch (QvError* e) {
    why = e->text().c_str();
    delete e;
  }
  ASSERT_NE(p, nullptr) << "a command starts without calling MUNGE: " << why;
  EXPECT_EQ(ApiProcess::theApiProcess, p);
  ASSERT_NE(p->authenticator(), nullptr) << "the credentials of its connections are made by MUNGE";
  string text, err;
  EXPECT_LT(p->authenticator()->credential(Bytes{'q', 'v'}, text, err), 0);
  EXPECT_NE(std::string(err.c_str()).find(socket), std::string::npos) << err.c_str();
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

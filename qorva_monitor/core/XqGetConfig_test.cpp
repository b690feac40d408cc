// The configuration read through the library's process object (QORVA_CONFIG), as the front end
// does it at start-up.
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/process/ApiProcess.h"
#include "qvapi/thread/Thread.h"
#include "qvapi/transaction/MachineQueue.h"

namespace {

std::string g_out;

// Gives each test a temporary directory that serves as configuration, COMM and LOG directory at
// once. Reading a configuration changes process-wide state, so TearDown restores the saved queue
// settings and flags, deletes the process object and uninstalls the configuration; otherwise the
// next test would start from this one's state.
class XqGetConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/xqgetconfig.XXXXXX";
    dir_ = mkdtemp(tmpl);
    queueSettings_ = MachineQueue::settings();
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
  }
  void TearDown() override {
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    MachineQueue::setSettings(queueSettings_);
    delete ApiProcess::theApiProcess;
    Thread::setSingleThreaded(false);
    ConfigSet::TEST_uninstall();
    unsetenv("QORVA_CONFIG");
    // rmdir fails on a directory that still has entries, so the files go first. For a test that
    // never wrote them unlink just fails, without harm.
    for (const char* f : {"/admin", "/Qorva_config"}) unlink((dir_ + f).c_str());
    rmdir(dir_.c_str());
    config_info = XqConfigInfo();
  }
  // COMM and LOG are appended straight after the given text, so config must end in a newline or
  // its last setting would swallow the COMM line.
  void write(const std::string& config) {
    std::ofstream(dir_ + "/admin") << "localhost: type = machine\n    schedd_host = true\n";
    std::ofstream(dir_ + "/Qorva_config") << config << "COMM = " << dir_ << "\nLOG = " << dir_ << "\n";
    setenv("QORVA_CONFIG", (dir_ + "/Qorva_config").c_str(), 1);
  }
  std::string dir_;
  MachineQueueSettings queueSettings_;
  XqDebugFlags saved_{};
};

TEST_F(XqGetConfigTest, ReadsTheConfigurationSilently) {
  write("ADMIN_FILE = " + dir_ +
        "/admin\nLOCAL_MACHINE = localhost\nCENTRAL_MANAGER_LIST = localhost\n"
        "QORVA_ADMIN = alice\nSCHEDULER_TYPE = GANG\nNO_SUCH_KEYWORD = 1\n");
  // The user name matches QORVA_ADMIN, hence is_admin is 1 below, and the one schedd host comes
  // from the machine stanza that write() puts into the admin file.
  ASSERT_EQ(xq_get_config("alice"), 0) << g_out;
  EXPECT_STREQ(config_info.cm_host.c_str(), "localhost");
  EXPECT_STREQ(config_info.sched_type.c_str(), "GANG");
  EXPECT_EQ(config_info.is_admin, 1);
  ASSERT_EQ(config_info.schedd_hosts.size(), 1u);
  EXPECT_STREQ(config_info.schedd_hosts[0].c_str(), "localhost");
  // Nothing the library said while reading reached the message area; afterwards it does again.
  EXPECT_EQ(g_out, "");
  dprintfx(D_ALWAYS | D_NOHEADER, "after\n");
  EXPECT_EQ(g_out, "after\n");
  // Messages still speak for the front end, not for the library's process object.
  EXPECT_STREQ(xq_program_name(), "xqorva");
}

TEST_F(XqGetConfigTest, AnUnreadableConfigurationIsExplained) {
  setenv("QORVA_CONFIG", (dir_ + "/missing").c_str(), 1);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(xq_get_config("alice"), -1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The library's own account of the failure is silenced; the error it throws is explained.
  EXPECT_EQ(err.find("not starting"), std::string::npos) << err;
  EXPECT_EQ(g_out.find("not starting"), std::string::npos) << g_out;
  EXPECT_NE(g_out.find("could not be read"), std::string::npos) << g_out;
  // A failed read leaves no half-made process object behind.
  EXPECT_EQ(ApiProcess::theApiProcess, nullptr);
}

TEST_F(XqGetConfigTest, StartUpStopsWithoutAnAdministrationFile) {
  // In this style the death test runs the test binary again for its child, instead of continuing
  // in a fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // EXPECT_EXIT matches the child's standard error, so the capture into g_out has to be taken off
  // first.
  xq_set_output_routine(nullptr);
  write("LOCAL_MACHINE = localhost\nCENTRAL_MANAGER_LIST = localhost\n");
  MyUserName = "alice";
  EXPECT_EXIT(init_params(), ::testing::ExitedWithCode(1),
              "2539-039 No ADMIN_FILE specified in Qorva_config.  Cannot start xqorva.");
}

}  // namespace

/*
 * Checks that applyLibrarySettings() copies a loaded configuration into the process-wide settings
 * of the library: official host name, bind host, stream time-out and debug flags. Each test writes
 * a small file, loads it into a fresh ConfigSet, applies it and reads the settings back through
 * their own accessors. Those settings outlive a test, so TearDown() resets them.
 */
#include "qvapi/config/LibrarySettings.h"

#include <gtest/gtest.h>

#include <string>

#include "qvapi/base/hostname.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/debug.h"
#include "qvapi/log/dprintf.h"
#include "qvapi/stream/FileDesc.h"
#include "qvapi/stream/NetStream.h"
#include "qvapi/stream/UnixSocket.h"

namespace {

class LibrarySettingsTest : public ::testing::Test {
 protected:
  ConfigSet* load(const std::string& text) {
    std::string path = files_.write("Qorva_config", text);
    set_ = new ConfigSet();
    // The reference is taken before load() and held until TearDown(), so the set stays alive while
    // a test uses the returned pointer.
    set_->get_ref("test");
    EXPECT_EQ(set_->load(path.c_str()), 0);
    return set_;
  }
  void TearDown() override {
    if (set_) set_->rel_ref("test");
    // Back to the process's own settings for the other tests.
    setOfficialHostname(nullptr);
    FileDesc::setBindHost("");
    NetStream::setDefaultTimeoutSec(0);
    UnixSocket::setAdministrativeUid(static_cast<uid_t>(-1));
    Printer::set_debug_flags("");
  }
  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

TEST_F(LibrarySettingsTest, AppliesEverySetting) {
  // The account is root because a name unknown to the host counts as a problem, as the last test
  // shows.
  ConfigSet* s = load(
      "LOCAL_MACHINE = Node7.Example.COM\nSTREAM_TIMEOUT = 42\n"
      "ADMIN_ACCOUNT = root\nSCHEDD_DEBUG = D_LOCKING D_STANZAS\n");
  ConfigDiags problems;
  EXPECT_EQ(applyLibrarySettings(*s, "SCHEDD", &problems), 0);
  EXPECT_TRUE(problems.empty());
  // The official name is lowercased, while the bind host keeps the spelling of the file.
  EXPECT_EQ(OfficialHostname(), "node7.example.com");
  EXPECT_EQ(FileDesc::bindHost(), "Node7.Example.COM");
  EXPECT_EQ(NetStream::defaultTimeoutSec(), 42);
  EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
  EXPECT_TRUE(dprintf_flag_is_set(D_STANZAS));
  EXPECT_FALSE(dprintf_flag_is_set(D_XDR));
}

TEST_F(LibrarySettingsTest, UnsetValuesGiveTheDefaults) {
  // Stale values are planted first, so the checks prove that unset keywords overwrite them.
  NetStream::setDefaultTimeoutSec(7);
  FileDesc::setBindHost("stale.example.com");
  ConfigSet* s = load("ADMIN_ACCOUNT = root\n");
  EXPECT_EQ(applyLibrarySettings(*s, nullptr), 0);
  EXPECT_EQ(FileDesc::bindHost(), "");  // a re-read without LOCAL_MACHINE drops the old one
  EXPECT_EQ(NetStream::defaultTimeoutSec(), std::atoi(Keyword::defaultOf("STREAM_TIMEOUT")));
}

TEST_F(LibrarySettingsTest, ProblemsAreReportedAndTheRestStillApplied) {
  ConfigSet* s = load(
      "ADMIN_ACCOUNT = no_such_user_qv\nSTREAM_TIMEOUT = 9\n"
      "STARTD_DEBUG = D_LOCKING D_NO_SUCH_FLAG\n");
  ConfigDiags problems;
  EXPECT_EQ(applyLibrarySettings(*s, "STARTD", &problems), -1);
  // Two bad statements give two problems in one call, so the first does not stop the pass; the
  // good time-out and the known flag beside the bad one still take effect.
  ASSERT_EQ(problems.size(), 2u);
  EXPECT_NE(problems[0].text.find("no_such_user_qv"), -1);
  EXPECT_EQ(problems[0].line, 1);
  EXPECT_NE(problems[1].text.find("STARTD_DEBUG"), -1);
  EXPECT_EQ(NetStream::defaultTimeoutSec(), 9);
  EXPECT_TRUE(dprintf_flag_is_set(D_LOCKING));
}

}  // namespace

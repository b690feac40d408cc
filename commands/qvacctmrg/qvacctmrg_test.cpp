// qvacctmrg: its options, the administrator set-up checks, the machine list and the report
// of a machine that cannot be collected or that refuses the caller. The transfer itself runs
// end to end in tests/e2e/AdminTools_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/api/ScriptedDaemon.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

const std::string kUsage = "qvacctmrg: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>] \n";

std::string cannotConnect(const std::string& host) {
  return "qvacctmrg: 2512-021 Cannot connect to Qorva_schedd on host " + host + ".\n";
}

class QvAcctMrg : public ::testing::Test {
 protected:
  void SetUp() override {
    out_ = scratch_.path("global");
    std::filesystem::create_directory(out_);
  }
  void config(const std::string& admins, const std::string& extra = "") {
    scratch_.writeConfig(command_test::unusedPort(), command_test::unusedPort(), admins, extra);
  }
  RunResult run(const std::vector<std::string>& args) { return scratch_.run("qvacctmrg", args); }
  bool outEmpty() const { return std::filesystem::is_empty(out_); }

  Scratch scratch_;
  std::string out_;
};

TEST_F(QvAcctMrg, UsageOptionsAndWordsLeftOver) {
  config(command_test::currentUser());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-?"}, 0, kUsage},
      {{"-R", "-?x"}, 0, kUsage},
      {{"-h", "a", "-?"}, 0, kUsage},
      {{"extra"}, 1, kUsage},
      {{"-d", "/tmp", "extra"}, 1, kUsage},
      {{"-h"}, 1, kUsage},
      {{"-h", "a", "", "b"}, 1, kUsage},  // the host list ended at the empty word
      {{"-d"}, 1, kUsage},
      {{"-z"}, 1, kUsage},
  };
  for (const Case& c : cases) {
    RunResult r = run(c.args);
    std::string line;
    for (const std::string& a : c.args) line += " '" + a + "'";
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
  }
  RunResult help = run({"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("qvacctmrg: Usage: qvacctmrg [-?] [-H] [-v] [-R] [-h <hostlist>] [-d <directory>]\n", 0), 0u)
      << help.out;
  EXPECT_NE(help.out.find("  -R   Collect reservation history rather than job history.\n"), std::string::npos);
  RunResult version = run({"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qvacctmrg        ", 0), 0u) << version.out;
}

// The set-up checks come before any machine is asked.
TEST_F(QvAcctMrg, AdministratorSetUpIsCheckedFirst) {
  const std::string me = command_test::currentUser();
  struct Case {
    const char* name;
    std::string admins, extra;
    std::string out;
  } cases[] = {
      {"not an administrator", "somebody_else", "",
       "qvacctmrg: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"},
      {"no directory", me, "",
       "qvacctmrg: 2512-152 GLOBAL_HISTORY is not specified in config file\nand user did not specify output "
       "directory.\n"},
      {"HXSEC without its group", me, "SECURITY_MECHANISM = hxsec\nGLOBAL_HISTORY = " + out_ + "\n",
       "qvacctmrg: 2512-191 HXSEC is enabled for this Qorvane cluster. The SEC_ADMIN_GROUP keyword of the "
       "configuration file must be assigned a value.\n"},
      {"DCE without its group", me, "DCE_ENABLEMENT = true\nGLOBAL_HISTORY = " + out_ + "\n",
       "qvacctmrg: 2512-191 DCE is enabled for this Qorvane cluster. The DCE_ADMIN_GROUP keyword of the "
       "configuration file must be assigned a value.\n"},
  };
  for (const Case& c : cases) {
    config(c.admins, c.extra);
    RunResult r = run({"-h", "127.0.0.1"});
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name << "\n" << r.err;
    EXPECT_TRUE(outEmpty()) << c.name;
  }
}

// Each machine is asked in turn: the -h list ends at the next option word; without -h the
// schedd machines of the administration file are asked. One that cannot be reached is named
// and makes the exit status 1; nothing is written for it.
TEST_F(QvAcctMrg, MachinesThatCannotBeReached) {
  config(command_test::currentUser(), "GLOBAL_HISTORY = " + out_ + "\n");
  RunResult two = run({"-h", "127.0.0.1", "127.0.0.2", "-R", "-d", out_});
  EXPECT_EQ(two.status, 1);
  EXPECT_EQ(two.out, cannotConnect("127.0.0.1") + cannotConnect("127.0.0.2")) << two.err;
  EXPECT_EQ(two.err, "");  // each failure is told once
  RunResult all = run({});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(all.out, cannotConnect("127.0.0.1")) << all.err;
  EXPECT_EQ(all.err, "");
  EXPECT_TRUE(outEmpty());
}

// A schedd that refuses the caller as no administrator (the caller's own configuration lists
// it): the refusal is explained in the terms of the cluster's security setting, and the HXSEC
// group is named only where HXSEC is in force.
TEST_F(QvAcctMrg, AScheddsRefusalFollowsTheSecuritySetting) {
  ScriptedDaemon schedd([](int, NetRecordStream& s) {
    s.decode();
    int reservations = 0;
    if (!s.route(reservations)) return false;
    s.skiprecord();
    s.encode();
    int refused = -3;
    s.route(refused);
    s.endofrecord(1);
    return false;
  });
  ASSERT_GT(schedd.port(), 0);
  const std::string receiving = "qvacctmrg: Error receiving history file from 127.0.0.1.\n";
  struct Case {
    const char* name;
    std::string extra;
    std::string refusal;
  } cases[] = {
      {"no security service", "",
       "qvacctmrg: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"},
      {"another mechanism", "SECURITY_MECHANISM = CTSEC\n",
       "qvacctmrg: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n"},
      {"HXSEC", "SECURITY_MECHANISM = hxsec\nSEC_ADMIN_GROUP = hxadmins\n",
       "qvacctmrg: 2512-193 HXSEC is enabled for this Qorvane cluster. Only members of the HXSEC group hxadmins are "
       "permitted to issue this command.\n"},
      {"DCE", "DCE_ENABLEMENT = true\nDCE_ADMIN_GROUP = dceadmins\n",
       "qvacctmrg: 2512-193 DCE is enabled for this Qorvane cluster. Only members of the DCE group dceadmins are "
       "permitted to issue this command.\n"},
  };
  int asked = 0;
  for (const Case& c : cases) {
    scratch_.writeConfig(command_test::unusedPort(), schedd.port(), command_test::currentUser(), c.extra);
    RunResult r = run({"-h", "127.0.0.1", "-d", out_});
    ASSERT_TRUE(schedd.waitConnections(++asked)) << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, receiving + c.refusal) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_TRUE(outEmpty()) << c.name;
  }
}

}  // namespace

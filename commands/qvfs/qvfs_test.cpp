// qvfs: the option table (exclusions in either order, the list options) and the answer when
// no central manager answers. The central manager's side runs end to end in
// tests/e2e/AdminTools_test.cpp.
#include <gtest/gtest.h>

#include "commands/lib/testing/CommandTestUtil.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

const std::string kUsage =
    "Usage: qvfs [ -? | -H | -v | -s savedir | -r [savedfile] | [ -u userlist ] [ -g grouplist ] ]\n";

TEST(QvFs, OptionTable) {
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  } cases[] = {
      {{"-s"}, 1, kUsage},
      {{"-u", "alice", "-s", "d"}, 1, kUsage},
      {{"-s", "d", "-u", "alice"}, 1, kUsage},
      {{"-g", "grp", "-s", "d"}, 1, kUsage},
      {{"-s", "d", "-g", "grp"}, 1, kUsage},
      {{"-r", "-s", "d"}, 1, kUsage},
      {{"-s", "d", "-r"}, 1, kUsage},
      {{"-r", "-u", "alice"}, 1, kUsage},
      {{"-u", "alice", "-r", "f"}, 1, kUsage},
      {{"-g"}, 1, "qvfs: 2512-848 No grouplist was specified. grouplist is required with the -g option.\n" + kUsage},
      {{"-u"}, 1, "qvfs: 2512-251 No userlist was specified. A userlist is required with the -u option.\n" + kUsage},
      {{"-z"}, 1, kUsage},
      {{"word"}, 1, kUsage},
      {{"-?"}, 0, kUsage},
  };
  for (const Case& c : cases) {
    RunResult r = scratch.run("qvfs", c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
  }
  RunResult help = scratch.run("qvfs", {"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kUsage + "\nOptions:\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find(" -g grouplist\n     Is a blank-delimited list of Qorvane groups."), std::string::npos)
      << help.out;
  RunResult version = scratch.run("qvfs", {"-v"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("qvfs             ", 0), 0u) << version.out;
}

// No central manager: the table cannot be had, and an order is not sent.
TEST(QvFs, NoCentralManager) {
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  RunResult show = scratch.run("qvfs", {"-u", "alice", "-g", "grp"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "qvfs: 2512-041 Failed to connect to Qorvane.\n") << show.err;
  EXPECT_EQ(show.err, "");  // the failure is told once
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-r"}, {"-r", "/saved"}, {"-s", "/dir"}}) {
    RunResult r = scratch.run("qvfs", args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out.find("request has been sent"), std::string::npos) << r.out;
    EXPECT_FALSE(r.out.empty()) << "the reason is told";
    EXPECT_EQ(r.err, "") << args[0];
  }
}

}  // namespace

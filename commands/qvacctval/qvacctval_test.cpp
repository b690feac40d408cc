// qvacctval: the exit status answers whether the requested account is a permitted one.
#include <gtest/gtest.h>

#include "commands/lib/AcctVal.h"
#include "commands/lib/testing/CommandTestUtil.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

TEST(QvAcctVal, TheRequestedAccountMustBeAPermittedOne) {
  Scratch scratch;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"u", "g", "acct1", "acct2", "acct1"}, 0},
      {{"u", "g", "acct1", "acct1"}, 0},
      {{"u", "g", "acct3", "acct1", "acct2"}, 255},
      {{"u", "g", "acct1"}, 255},
      {{}, 255},
      {{"u", "g", "Acct1", "acct1"}, 255},  // exact, case and all
      {{"u", "g", "", "acct1"}, 255},
      {{"u", "acct1", "acct2", "acct3"}, 255},  // the user and group are no accounts
      // A word like an option is an account like any other: it cannot pass by itself.
      {{"u", "g", "-vx", "acct1"}, 255},
      {{"u", "g", "acct3", "-v"}, 255},
      {{"u", "g", "-v", "-v"}, 0},
  };
  for (const Case& c : cases) {
    RunResult r = scratch.run("qvacctval", c.args);
    std::string line;
    for (const std::string& a : c.args) line += " '" + a + "'";
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, "") << line;
  }
}

TEST(QvAcctVal, ASoleVersionOptionPrintsTheVersionLine) {
  Scratch scratch;
  RunResult r = scratch.run("qvacctval", {"-v"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("qvacctval        ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  131\n"), std::string::npos) << r.out;
}

TEST(QvAcctVal, SetSyscallsGivesItsArgumentBack) {
  for (int v : {0, 1, -1, 42}) EXPECT_EQ(SetSyscalls(v), v);
}

}  // namespace

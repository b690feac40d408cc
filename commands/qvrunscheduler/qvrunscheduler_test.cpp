// qvrunscheduler: the option table and the answer when no central manager answers. The
// request reaching a real negotiator runs end to end in tests/e2e/AdminTools_test.cpp.
#include <gtest/gtest.h>

#include "commands/lib/testing/CommandTestUtil.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

// Compared with the whole output, so a refusal that printed a reason of its own beside the usage
// would fail.
const std::string kUsage = "Usage: qvrunscheduler { -? | -H | -v | [-q ] }\n";

TEST(QvRunScheduler, OptionTable) {
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  // The command looks for -? among all its arguments before it acts on an option, so "-c abc"
  // alone ends with 1 but "-c abc -?x" ends with 0.
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"-c", "abc"}, 1}, {{"-x", "1"}, 1}, {{"-m", "m"}, 1},  {{"-W", "w"}, 1},
      {{"-C", "c"}, 1},   {{"-a", "a"}, 1}, {{"-p", "p"}, 1},  {{"-z"}, 1},
      {{"word"}, 1},      {{"-?"}, 0},      {{"-q", "-?"}, 0}, {{"-c", "abc", "-?x"}, 0},
  };
  for (const Case& c : cases) {
    RunResult r = scratch.run("qvrunscheduler", c.args);
    std::string line;
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, kUsage) << line;
  }
  RunResult help = scratch.run("qvrunscheduler", {"-H"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind(kUsage + "\nOptions:\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find(" -q  Specifies quiet mode: print no messages other than error messages.\n\n"),
            std::string::npos)
      << help.out;
}

// No central manager answers: the reason, then the request not sent, status 1 (-q too).
TEST(QvRunScheduler, NoCentralManager) {
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  // Both runs expect the same text, since -q holds back only the message of a request that was
  // sent.
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
    RunResult r = scratch.run("qvrunscheduler", args);
    EXPECT_EQ(r.status, 1);
    const std::string last = "qvrunscheduler: request has not been sent to Qorvane.\n";
    // An assertion, because with a shorter output the unsigned subtraction below would wrap and
    // substr would throw.
    ASSERT_GE(r.out.size(), last.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last) << r.out;
    // Output strictly longer than the last line shows that something was printed ahead of it.
    EXPECT_GT(r.out.size(), last.size()) << "the reason comes first: " << r.out;
  }
}

}  // namespace

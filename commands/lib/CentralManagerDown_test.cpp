// qvq and qvstatus, the real programs, with a configuration whose central manager (and
// schedd) port nobody listens on: each prints only its catalogued message, on standard output,
// nothing on standard error (the interface's own explanation stays out of the user's terminal
// unless -D asks for it), and ends with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"

namespace {

using command_test::RunResult;
using command_test::Scratch;

const std::string kNegotiatorDown =
    "2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host 127.0.0.1.\n";
const std::string kScheddDown =
    "2512-301 An error occurred while receiving data from the Qorva_schedd daemon on host 127.0.0.1.\n";

struct DownCase {
  const char* program;
  std::vector<std::string> args;
  std::string out;  // after the program's name and ": "
};

TEST(CentralManagerDown, EachCommandPrintsOnlyItsCatalogedMessageAndEndsWithStatusOne) {
  const DownCase cases[] = {
      {"qvq", {}, kNegotiatorDown},
      {"qvq", {"-u", "nobody"}, kNegotiatorDown},
      {"qvq", {"127.0.0.1.1"}, kNegotiatorDown},
      {"qvq", {"-x"}, kNegotiatorDown},                   // the active schedds come from the central manager
      {"qvq", {"-x", "127.0.0.1.1.0"}, kNegotiatorDown},  // where the job lives, too
      {"qvq", {"-x", "-h", "127.0.0.1"}, kScheddDown},    // the named schedd is asked directly
      {"qvstatus", {}, kNegotiatorDown},
      {"qvstatus", {"127.0.0.1"}, kNegotiatorDown},
  };
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  for (const DownCase& c : cases) {
    std::string label = std::string(c.program);
    for (const std::string& a : c.args) label += " " + a;
    RunResult r = scratch.run(c.program, c.args);
    EXPECT_EQ(1, r.status) << label << "\n" << r.out << r.err;
    EXPECT_EQ(std::string(c.program) + ": " + c.out, r.out) << label;
    EXPECT_EQ("", r.err) << label;
  }
}

// With -D the interface's explanation is wanted: it goes to standard error, the catalogued
// message stays the only line of standard output.
TEST(CentralManagerDown, DebugShowsTheInterfacesExplanationOnStandardError) {
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), command_test::currentUser());
  for (const char* program : {"qvq", "qvstatus"}) {
    RunResult r = scratch.run(program, {"-D"});
    EXPECT_EQ(1, r.status) << program;
    EXPECT_EQ(std::string(program) + ": " + kNegotiatorDown, r.out) << program;
    EXPECT_NE(std::string::npos, r.err.find("Connection refused")) << program << ": " << r.err;
  }
}

}  // namespace

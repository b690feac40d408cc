// The frame the five user commands share, as one table: version line, usage and help, the
// ASCII check, a missing configuration and the -X words of the control commands. Then the
// explanation of an interface error as a command's own lines.
#include "commands/lib/CommandFrame.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "commands/lib/testing/CommandTestUtil.h"
#include "qvapi/base/QvError.h"
#include "qvapi/config/ConfigSet.h"
#include "qvapi/log/Printer.h"
#include "qvapi/log/PrinterObj.h"
#include "qvapi/log/QvPrinter.h"
#include "qvapi/log/dprintf.h"

namespace {

using command_test::currentUser;
using command_test::RunResult;
using command_test::Scratch;

struct FrameCase {
  const char* program;
  std::vector<std::string> args;
  bool noConfig;  // run with a configuration file that does not exist
  int status;
  bool onStderr;       // where the text goes (the other stream stays empty)
  std::string starts;  // the stream begins with this
  std::string has;     // and holds this ("" : anything)
  // Nothing goes to the other stream. Not so without a configuration (the interface's own
  // reasons go to standard error while the query object is made).
  bool otherEmpty = true;
};

const char* const kCancelUsage =
    "qvcancel: Usage: qvcancel { -? | -H | -v | -f <hostlist> | [-q] [-X <cluster_name>] [-u <userlist>] [-h "
    "<hostlist>] [<joblist>] }\n";
const char* const kHoldUsage =
    "qvhold: Usage: qvhold { -? | -H | -v | [-q] [-s] [-r] [-X <cluster_name>] [-u <userlist>] [-h <hostlist>] "
    "[<joblist>] }\n";
const char* const kNotAscii =
    ": 2512-297 The arguments of this command contain characters not in the ASCII character set. Exiting.\n";
const char* const kNoConfig = ": 2512-023 Could not obtain configuration data.\n";

TEST(CommandFrameTest, TheFiveCommandsShareTheirFrame) {
  const std::string version = "  131\n";
  const FrameCase cases[] = {
      // -v: the name in 16 columns, the build's values, 131.
      {"qvsubmit", {"-v"}, false, 0, false, "qvsubmit         ", "  SLES  9.0" + version},
      {"qvcancel", {"-v"}, false, 0, false, "qvcancel         ", "  SLES  9.0" + version},
      {"qvhold", {"-v"}, false, 0, false, "qvhold           ", "  SLES  9.0" + version},
      {"qvstatus", {"-v"}, false, 0, false, "qvstatus         ", "  2006/06/27  SLES  9.0" + version},
      {"qvq", {"-v"}, false, 0, false, "qvq              ", version},
      // -? and -H: the usage and the help, status 0; qvsubmit's go to standard error.
      {"qvsubmit", {"-?"}, false, 0, true, "qvsubmit: Usage: qvsubmit [-H] [-?] [-v] [-q]", ""},
      {"qvcancel", {"-?"}, false, 0, false, kCancelUsage, ""},
      {"qvhold", {"-?"}, false, 0, false, kHoldUsage, ""},
      {"qvstatus", {"-?"}, false, 0, false, "qvstatus: Usage: qvstatus [-?] [-H]", ""},
      {"qvq", {"-?"}, false, 0, false, "Usage: qvq [ -? ] [ -H ]", ""},
      {"qvsubmit", {"-H"}, false, 0, true, "qvsubmit: Usage: qvsubmit", "-q"},
      {"qvcancel", {"-H"}, false, 0, false, kCancelUsage, "-f"},
      {"qvhold", {"-H"}, false, 0, false, kHoldUsage, "-s"},
      {"qvstatus", {"-H"}, false, 0, false, "qvstatus: Usage: qvstatus", "Options:"},
      {"qvq", {"-H"}, false, 0, false, "Usage: qvq", "Options:"},
      // Words outside ASCII: refused by all but qvsubmit, which takes the word as a file name.
      {"qvcancel", {"-u", "b\xc3\xa9"}, false, 1, false, std::string("qvcancel") + kNotAscii, ""},
      {"qvhold", {"-u", "b\xc3\xa9"}, false, 1, false, std::string("qvhold") + kNotAscii, ""},
      {"qvstatus", {"n\xc3\xa9"}, false, 1, false, std::string("qvstatus") + kNotAscii, ""},
      {"qvq", {"-u", "b\xc3\xa9"}, false, 1, false, std::string("qvq") + kNotAscii, ""},
      {"qvsubmit",
       {"f\xc3\xa9.cmd"},
       false,
       255,
       true,
       "qvsubmit: 2512-005 Open failed for file f\xc3\xa9.cmd",
       "qvsubmit: 2512-051 "},
      // No configuration: qvcancel and qvq go on, qvhold and qvstatus stop.
      {"qvcancel",
       {"12"},
       true,
       1,
       false,
       std::string("qvcancel") + kNoConfig,
       "qvcancel: 2512-283 Cancel command has not been sent to the central manager.\n",
       false},
      {"qvq", {}, true, 1, false, std::string("qvq") + kNoConfig, "qvq: 2512-301 ", false},
      {"qvhold", {"12"}, true, 1, false, std::string("qvhold") + kNoConfig, "", false},
      {"qvstatus", {}, true, 1, false, std::string("qvstatus") + kNoConfig, "", false},
      // -X of the control commands: one named cluster, never all or any.
      {"qvcancel",
       {"-X", "all", "12"},
       false,
       1,
       false,
       std::string("qvcancel: The reserved word \"all\" is not a valid value for -X for this command.\n") +
           kCancelUsage,
       ""},
      {"qvhold",
       {"-X", "any", "12"},
       false,
       1,
       false,
       std::string("qvhold: The reserved word \"any\" is not a valid value for -X for this command.\n") + kHoldUsage,
       ""},
      {"qvhold",
       {"12", "-X"},
       false,
       1,
       false,
       std::string("qvhold: 2512-284 The cluster must be provided for -X for this command.\n") + kHoldUsage,
       ""},
  };
  Scratch scratch;
  scratch.writeConfig(command_test::unusedPort(), command_test::unusedPort(), currentUser());
  for (const FrameCase& c : cases) {
    std::string label = c.program;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label + (c.noConfig ? " (no configuration)" : ""));
    RunResult r = scratch.run(c.program, c.args, "", c.noConfig ? scratch.path("no_such_config") : "");
    EXPECT_EQ(c.status, r.status);
    const std::string& text = c.onStderr ? r.err : r.out;
    EXPECT_EQ(0u, text.rfind(c.starts, 0)) << text;
    if (!c.has.empty()) {
      EXPECT_NE(std::string::npos, text.find(c.has)) << text;
    }
    if (c.otherEmpty) {
      EXPECT_EQ("", c.onStderr ? r.out : r.err);
    }
  }
}

// A destination that keeps the text it is given.
class KeptText : public PrinterObj {
 public:
  explicit KeptText(std::string* into) : into_(into) {}
  const char* getName() const override { return "kept"; }
  FILE* get_fp() override { return nullptr; }

 protected:
  int write(const char* text, int len) override {
    into_->append(text, static_cast<size_t>(len));
    return len;
  }

 private:
  std::string* into_;
};

// A command that prints an error's notes on one stream and its errors on the other asks for
// two ranges of severity: each text of the chain comes out in exactly one of them, as its
// own line, in the chain's order.
TEST(ExplainToUserTest, SeverityRangesPrintEachTextOnce) {
  constexpr int kAny = std::numeric_limits<int>::max();
  constexpr int kNotGiven = -1;  // the call leaves the upper end to its default
  // Outermost first: a note, an error, a note without its line end, an error without text.
  const QvError chain(0, QvError::kInformational,
                      new QvError(7, QvError::kError,
                                  new QvError(0, QvError::kInformational,
                                              new QvError(8, QvError::kError, nullptr, nullptr), "note two"),
                                  "error one\n"),
                      "note one\n");
  struct Case {
    const char* name;
    int minSeverity, maxSeverity;
    std::string printed;
    int count;
  } cases[] = {
      {"the notes", QvError::kInformational, QvError::kInformational, "note one\nnote two\n", 2},
      {"the errors", QvError::kError, kAny, "error one\n", 1},
      {"the errors, no upper end given", QvError::kError, kNotGiven, "error one\n", 1},
      {"everything", QvError::kInformational, kAny, "note one\nerror one\nnote two\n", 3},
      {"above every severity", QvError::kError + 1, kAny, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text;
    Printer::setDefPrinter(Printer(new QvPrinter(new KeptText(&text), D_ALWAYS)));
    const int n = c.maxSeverity == kNotGiven ? explainToUser(&chain, c.minSeverity)
                                             : explainToUser(&chain, c.minSeverity, c.maxSeverity);
    Printer::flushPrint();
    Printer::setDefPrinter(Printer());
    EXPECT_EQ(c.count, n);
    EXPECT_EQ(c.printed, text);
  }
}

// A command that brings the process up itself (qvckpt, qvmodify): the bring-up's chatter is
// kept out of the user's sight; its error is explained on the message printer and ends the
// command when a configuration is in force, and is dropped without one (the command then
// says that it has no configuration).
const CommandSpec kQuietSpec = {.program = "qvquiet", .bringsUpItself = true};

class QuietBringUp : public Command {
 public:
  explicit QuietBringUp(bool throws) : Command(kQuietSpec), throws_(throws) {}
  bool run() { return bringUpQuietly(); }
  int bringUps = 0;

 private:
  void bringUp() override {
    ++bringUps;
    dprintfx(D_ALWAYS, "bring-up chatter\n");
    if (throws_) throw new QvError(3, QvError::kError, nullptr, "no central manager answers\n");
  }
  int work() override { return 0; }
  void usage() override {}
  bool throws_;
};

TEST(BringUpQuietlyTest, ErrorsEndTheCommandOnlyWithAConfiguration) {
  struct Case {
    const char* name;
    bool throws, configured;
    bool goesOn;          // bringUpQuietly's answer
    std::string printed;  // standard output
  } cases[] = {
      {"comes up, configured", false, true, true, ""},
      {"comes up, no configuration", false, false, true, ""},
      {"fails, configured: explained", true, true, false, "no central manager answers\n"},
      {"fails, no configuration: dropped", true, false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigSet::TEST_uninstall();
    if (c.configured) ConfigSet::install(new ConfigSet());
    bool goesOn = false;
    int bringUps = 0;
    testing::internal::CaptureStdout();
    {
      QuietBringUp cmd(c.throws);
      goesOn = cmd.run();
      bringUps = cmd.bringUps;
      Printer::flushPrint();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    ConfigSet::TEST_uninstall();
    EXPECT_EQ(bringUps, 1);
    EXPECT_EQ(goesOn, c.goesOn);
    EXPECT_EQ(out, c.printed);
  }
}

}  // namespace

// A command written on the frame alone: its table, its handlers, its work and the one call.
// The frame answers the usage options, refuses by the table and ends with the status named;
// each case runs in a child of its own (the frame's early ends exit the process).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commands/lib/CmdHelpers.h"
#include "commands/lib/CommandFrame.h"
#include "qvapi/log/dprintf.h"

namespace {

const OptionTable kOptions = {
    "?Hvqn^",
    {{'n',
      {{"q", {9, 2, "%1$s: -n after %2$s.\n"}, OptionConflict::EARLIER}},
      {9, 3, "%1$s: 2512-999 No names were given to %2$s.\n"},
      {"-n", nullptr, nullptr}}},
};

// Messages on standard error, so that the death tests can match them; no process to bring up.
const CommandSpec kSpec = {.program = "qvexample",
                           .options = &kOptions,
                           .printers = CommandPrinters::STDERR_AND_STDOUT,
                           .bringsUpItself = true};

class Example : public Command {
 public:
  Example() : Command(kSpec) {}

 private:
  void usage() override { dprintfx(kMsgMask, 9, 1, "%1$s: Usage: qvexample [-q] [-n names]\n", MyName.c_str()); }
  void option(const OptionStep& step) override {
    if (step.letter == 'q') return;
    if (step.letter != 'n') usageExit(1);
    for (char** w = step.words; *w != nullptr; w++) names_.push_back(*w);
  }
  int work() override {
    for (const std::string& n : names_) dprintfx(D_ALWAYS | D_NOHEADER, "name %s\n", n.c_str());
    return static_cast<int>(names_.size());
  }
  std::vector<std::string> names_;
};

int runExample(std::vector<std::string> args) {
  args.insert(args.begin(), "qvexample");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Example e;
  return e.main(static_cast<int>(args.size()), argv.data());
}

struct SkeletonCase {
  std::vector<std::string> args;
  int status;
  const char* stderrMatches;  // a gtest death-test regular expression
};

TEST(CommandSkeletonTest, TheFrameRunsACommandOfATableAndAWork) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SkeletonCase cases[] = {
      // The work's result is the exit status; the handlers saw the words.
      {{"-n", "a", "b"}, 2, "name a\nname b\n"},
      {{"-q"}, 0, ""},
      // The usage options, answered by the frame.
      {{"-?"}, 0, "^qvexample: Usage: qvexample"},
      {{"-H"}, 0, "^qvexample: Usage: qvexample"},
      // A refusal of the table: its message, then the usage, status 1.
      {{"-q", "-n", "a"}, 1, "^qvexample: -n after -q.\nqvexample: Usage:"},
      {{"-n"}, 1, "^qvexample: 2512-999 No names were given to -n.\nqvexample: Usage:"},
      // What neither the table nor the command knows.
      {{"-z"}, 1, "^qvexample: Usage:"},
      {{"stray"}, 1, "^qvexample: Usage:"},
  };
  for (const SkeletonCase& c : cases) {
    std::string label;
    for (const std::string& a : c.args) label += " " + a;
    SCOPED_TRACE(label);
    EXPECT_EXIT(exit(runExample(c.args)), testing::ExitedWithCode(c.status), c.stderrMatches);
  }
}

}  // namespace

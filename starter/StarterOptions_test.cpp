/*
 * Feeds command lines to the parser and, where parsing succeeds, to the protocol check, then
 * compares exit codes, stored values and flags.
 */
#include "starter/StarterOptions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
  int rc;
  StarterOptions o;
};

Parsed parse(std::vector<std::string> args) {
  // The parser starts at index 1, so without a program name in slot 0 the first option would be
  // skipped.
  args.insert(args.begin(), "Qorva_starter");
  std::vector<char*> argv;
  // These pointers refer into the strings of args, which must not change from here on. No null
  // pointer ends the list; the parser goes by argc.
  for (auto& a : args) argv.push_back(a.data());
  Parsed p;
  p.rc = parseStarterOptions(static_cast<int>(argv.size()), argv.data(), p.o);
  return p;
}

TEST(StarterOptions, ExitCodesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int parseRc;
    // Compared only when parseRc is 0; the 0 in the usage-error rows is a filler.
    int protocolRc;
  } cases[] = {
      {{"-p", "132"}, 0, 0},
      {{}, 0, kExitNoProtocol},
      {{"-p", ""}, 0, kExitNoProtocol},
      {{"-p", "abc"}, 0, kExitProtocolNotNumeric},
      {{"-p", "132x"}, 0, kExitProtocolNotNumeric},
      {{"-p", "131"}, 0, kExitProtocolMismatch},
      {{"-p", "132", "-q"}, kExitUsage, 0},
      {{"-abc", "-p", "132"}, kExitUsage, 0},
      {{"-p", "132", "-"}, kExitUsage, 0},
      // A trailing option without its value is ignored.
      {{"-p", "132", "-s"}, 0, 0},
      {{"-p"}, 0, kExitNoProtocol},
      // A later occurrence wins.
      {{"-p", "1", "-p", "132"}, 0, 0},
      // Words without "-" are skipped.
      {{"junk", "-p", "132"}, 0, 0},
  };
  for (const Case& c : cases) {
    Parsed p = parse(c.args);
    std::string label;
    for (auto& a : c.args) label += a + " ";
    EXPECT_EQ(p.rc, c.parseRc) << label;
    if (p.rc == 0) {
      EXPECT_EQ(checkStarterProtocol(p.o), c.protocolRc) << label;
    }
  }
}

TEST(StarterOptions, ValuesAndFlags) {
  Parsed p = parse({"-p", "132", "-s", "node1.15.0", "-c", "", "-C", "/tmp/core", "-r", "-v"});
  ASSERT_EQ(p.rc, 0);
  EXPECT_TRUE(p.o.stepGiven);
  EXPECT_STREQ(p.o.stepId.c_str(), "node1.15.0");
  EXPECT_TRUE(p.o.commGiven);
  // An empty value still counts as given, which sets it apart from a missing -c.
  EXPECT_EQ(p.o.commDir.length(), 0);
  EXPECT_STREQ(p.o.coreDir.c_str(), "/tmp/core");
  EXPECT_TRUE(p.o.recovery);
  EXPECT_TRUE(p.o.version);
  Parsed q = parse({"-p", "132"});
  EXPECT_FALSE(q.o.stepGiven);
  EXPECT_FALSE(q.o.recovery);
}

}  // namespace

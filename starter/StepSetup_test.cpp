/*
 * Checks the mask, path and prolog-reader rules without starting a process. Collect records the
 * variables the reader reports, so the reader tests compare that list after feeding text whole,
 * byte by byte or beyond the buffer size.
 */
#include "starter/StepSetup.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

TEST(StepSetupTest, UmaskText) {
  struct Case {
    const char* text;
    mode_t mask;
  } cases[] = {
      {"---RWXRWX", 0077}, {"RWXRWXRWX", 0777}, {"-W--W--W-", 0222}, {"rwxrwxrwx", 0}, {"", 0},
      {"XWR------", 0700}, {"-r-W-x---", 0040}, {"R", 0400},
  };
  for (const Case& c : cases) EXPECT_EQ(umaskFromText(c.text), c.mask) << c.text;
}

TEST(StepSetupTest, StandardFilePath) {
  EXPECT_EQ(std::string(stdFilePath("/home/u", "out").c_str()), "/home/u/out");
  EXPECT_EQ(std::string(stdFilePath("/home/u", "/tmp/out").c_str()), "/tmp/out");
  EXPECT_EQ(std::string(stdFilePath("/home/u", "/dev/null").c_str()), "/dev/null");
}

// The reader's callback holds this object's address, so a Collect must not be copied or moved.
// vars comes first so that it exists before the reader.
struct Collect {
  std::vector<std::string> vars;
  UePrologReader reader{[this](const char* v) { vars.push_back(v); }};
};

TEST(StepSetupTest, EnvLines) {
  struct Case {
    const char* line;
    std::vector<std::string> vars;
  } cases[] = {
      {"env   X_1=a b\n", {"X_1=a b"}},
      {"envX=1\n", {"=1"}},
      {"env =v\n", {"=v"}},
      {"env X\n", {}},
      {"set X=1\n", {}},
      {"env A=1\nenv B=2\n", {"A=1", "B=2"}},
      {"env A=1", {}},  // no newline: never taken
  };
  for (const Case& c : cases) {
    Collect k;
    k.reader.feed(c.line, static_cast<int>(strlen(c.line)));
    k.reader.finish();
    EXPECT_EQ(k.vars, c.vars) << c.line;
  }
}

TEST(StepSetupTest, LinesSplitAcrossReadsAreJoined) {
  Collect k;
  std::string text = "env LONG=abcdef\nenv S=1\n";
  // The first line is complete only on the sixteenth call; until then its bytes wait in the
  // reader's buffer.
  for (char ch : text) k.reader.feed(&ch, 1);
  EXPECT_EQ(k.vars, (std::vector<std::string>{"LONG=abcdef", "S=1"}));
}

TEST(StepSetupTest, OverlongLineIsDroppedAndReadingGoesOn) {
  Collect k;
  std::string big(5000, 'x');
  // The first 1023 bytes fill the buffer and are discarded; the other 3977 are skipped in the same
  // call. The newline that opens the next chunk ends the dropping.
  k.reader.feed(big.data(), static_cast<int>(big.size()));
  std::string rest = "\nenv A=1\nenv B=2\n";
  k.reader.feed(rest.data(), static_cast<int>(rest.size()));
  EXPECT_EQ(k.vars, (std::vector<std::string>{"A=1", "B=2"}));
}

}  // namespace

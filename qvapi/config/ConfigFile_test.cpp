/*
 * Exercises the reader from the outside: text or temporary files go in, and values, errors and
 * warnings are compared. Two tables cover the bulk, one of snippets that must read cleanly and one
 * of snippets that must fail at a given line. The separate tests after them cover what a single
 * snippet cannot show, such as local files, long macro chains and host names taken from
 * LOCAL_MACHINE.
 */
#include "qvapi/config/ConfigFile.h"

#include <gtest/gtest.h>

#include "qvapi/config/ConfigTestFiles.h"

namespace {

// Every field is filled, so the expected values do not depend on the machine or account running
// the tests.
PredefinedMacros fixedHost() {
  PredefinedMacros m;
  m.host = "node1";
  m.hostname = "node1";
  m.full_hostname = "node1.lab.example";
  m.domain = "lab.example";
  m.tilde = "/home/qorvane";
  return m;
}

// An expected value of nullptr means the keyword must not be set at all, which differs from "",
// set to nothing.
struct ValueCase {
  const char* what;
  const char* text;
  const char* keyword;  // looked up as written here
  const char* expected;
};

// Each row is read by a fresh ConfigFile. In "nested macros", A is "x", B becomes "xy", and C,
// $(B)z$(A), becomes "xyzx". The "macro defined later" and "macro sees the last value" rows hold
// because expansion waits until all statements are stored.
const ValueCase kValues[] = {
    {"plain", "SCHEDD_INTERVAL = 60\n", "SCHEDD_INTERVAL", "60"},
    {"trimmed", "  SPOOL   =   /var/spool/qv   \n", "SPOOL", "/var/spool/qv"},
    {"keyword case ignored", "schedd_interval = 30\n", "SCHEDD_INTERVAL", "30"},
    {"lookup case ignored", "SCHEDD_INTERVAL = 30\n", "Schedd_Interval", "30"},
    {"later line replaces", "LOG = /a\nLOG = /b\n", "LOG", "/b"},
    {"later line in other case replaces", "LOG = /a\nlog = /b\n", "LOG", "/b"},
    {"comment line", "# LOG = /a\nLOG = /b\n", "LOG", "/b"},
    {"indented comment", "   # LOG = /x\n", "LOG", nullptr},
    {"hash inside a value stays", "MAIL_PROGRAM = /bin/m#x\n", "MAIL_PROGRAM", "/bin/m#x"},
    {"continuation", "QORVA_ADMIN = alice \\\n   bob \\\n carol\n", "QORVA_ADMIN", "alice bob carol"},
    {"comment inside continuation", "QORVA_ADMIN = alice \\\n# dropped\n bob\n", "QORVA_ADMIN", "alice bob"},
    {"list kept as written", "CENTRAL_MANAGER_LIST = cm1   cm2\n", "CENTRAL_MANAGER_LIST", "cm1   cm2"},
    {"empty value", "JOB_PROLOG =\n", "JOB_PROLOG", ""},
    {"macro", "TOP = /q\nLOG = $(TOP)/log\n", "LOG", "/q/log"},
    {"macro defined later", "LOG = $(TOP)/log\nTOP = /q\n", "LOG", "/q/log"},
    {"nested macros", "A = x\nB = $(A)y\nC = $(B)z$(A)\n", "C", "xyzx"},
    {"macro name case ignored", "TOP = /q\nLOG = $(top)/log\n", "LOG", "/q/log"},
    {"macro sees the last value", "TOP = /a\nLOG = $(TOP)\nTOP = /b\n", "LOG", "/b"},
    {"predefined host", "LOG = /l/$(host)\n", "LOG", "/l/node1"},
    {"predefined full_hostname and domain", "X = $(full_hostname)|$(domain)|$(hostname)\n", "X",
     "node1.lab.example|lab.example|node1"},
    {"predefined tilde", "SPOOL = $(tilde)/spool\n", "SPOOL", "/home/qorvane/spool"},
    {"undefined macro is empty", "LOG = /a$(NOPE)/b\n", "LOG", "/a/b"},
    {"subscript keeps its case", "PREEMPT_CLASS[Small] = ALL { a }\n", "preempt_class[Small]", "ALL { a }"},
    {"subscripts differ by case", "PREEMPT_CLASS[Small] = ALL { a }\n", "PREEMPT_CLASS[small]", nullptr},
    {"dotted keyword", "my.setting = 1\n", "MY.SETTING", "1"},
};

class ConfigValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(ConfigValues, GivesTheValue) {
  const ValueCase& c = GetParam();
  ConfigFile f;
  f.setPredefined(fixedHost());
  // The row with an undefined macro passes here too, since that is a warning and leaves the return
  // value at 0.
  ASSERT_EQ(f.readText(c.text, "snippet"), 0)
      << c.what << ": " << (f.errors().empty() ? "" : f.errors()[0].text.c_str());
  const string* v = f.lookup(c.keyword);
  // Handled apart because EXPECT_STREQ below needs a string to read from v.
  if (c.expected == nullptr) {
    EXPECT_EQ(v, nullptr) << c.what;
  } else {
    ASSERT_NE(v, nullptr) << c.what;
    EXPECT_STREQ(v->c_str(), c.expected) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(Snippets, ConfigValues, ::testing::ValuesIn(kValues));

TEST(ConfigFile, KeepsTheFirstSpellingAndReportsTheLastLine) {
  ConfigFile f;
  ASSERT_EQ(f.readText("Schedd_Interval = 1\n\nSCHEDD_INTERVAL = 2\n", "snippet"), 0);
  const ConfigEntry* e = f.entry("schedd_interval");
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(e->name.c_str(), "Schedd_Interval");
  EXPECT_EQ(e->line, 3);
  EXPECT_EQ(f.entries().size(), 1u);
}

TEST(ConfigFile, UndefinedMacroWarnsWithItsLine) {
  ConfigFile f;
  ASSERT_EQ(f.readText("A = 1\nLOG = $(MISSING)\n", "snippet"), 0);
  // Exactly one warning: the final expansion must not repeat a message from an earlier pass.
  ASSERT_EQ(f.warnings().size(), 1u);
  EXPECT_EQ(f.warnings()[0].line, 2);
  EXPECT_NE(f.warnings()[0].text.find("MISSING"), -1);
}

// line is where the first error after sorting must point, and mentions is a piece of its text.
struct BadCase {
  const char* what;
  const char* text;
  int line;
  const char* mentions;
};

const BadCase kBad[] = {
    {"no equals sign", "LOG = /a\njust words\n", 2, "not a statement"},
    {"bad keyword", "LOG = /a\n9LIVES = x\n", 2, "not a statement"},
    {"empty keyword", "= x\n", 1, "not a statement"},
    {"unclosed subscript", "START_CLASS[a = x\n", 1, "not a statement"},
    {"continuation at end of file", "LOG = /a\nQORVA_ADMIN = a \\\n", 2, "continuation"},
    {"macro cycle", "A = $(B)\nB = $(A)\n", 2, "cycle"},
    {"self reference", "X = 1\nPATH = $(PATH):/bin\n", 2, "cycle"},
    {"unterminated macro", "\nLOG = $(TOP\n", 2, "unterminated"},
    {"integer keyword with text", "A = 1\n\n\nSCHEDD_INTERVAL = soon\n", 4, "integer"},
    {"integer built by a macro", "N = 1x\nSCHEDD_INTERVAL = $(N)\n", 2, "integer"},
    {"boolean keyword", "MULTICLUSTER = maybe\n", 1, "true or false"},
    {"number keyword", "NEGOTIATOR_LOADAVG_INCREMENT = fast\n", 1, "number"},
    {"refused keyword", "X = 1\nMALLOCTYPE = buckets\n", 2, "MALLOCTYPE"},
    {"refused keyword in another case", "ldr_cntrl = large_page_data=y\n", 1, "LDR_CNTRL"},
};

class ConfigErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(ConfigErrors, NameTheFileAndLine) {
  const BadCase& c = GetParam();
  ConfigFile f;
  EXPECT_EQ(f.readText(c.text, "bad.cfg"), -1) << c.what;
  ASSERT_FALSE(f.errors().empty()) << c.what;
  // finish() sorts errors by file and line, so index 0 is the earliest in the text.
  const ConfigDiag& d = f.errors()[0];
  EXPECT_EQ(d.line, c.line) << c.what << ": " << d.text.c_str();
  EXPECT_STREQ(d.file.c_str(), "bad.cfg") << c.what;
  EXPECT_NE(d.text.find(c.mentions), -1) << c.what << ": " << d.text.c_str();
  // Checks the start of the full message as a user would see it, with program name, file and line.
  string expectedStart;
  expectedStart.sprintf("qvtest: configuration error in bad.cfg, line %d: ", c.line);
  EXPECT_TRUE(d.errorLine("qvtest").startsWith(expectedStart)) << d.errorLine("qvtest").c_str();
}

INSTANTIATE_TEST_SUITE_P(Snippets, ConfigErrors, ::testing::ValuesIn(kBad));

// The main file sets LOG and SPOOL after its LOCAL_CONFIG line, which shows that local files win
// by being read later and not by where they are named. $(host) expands to node1, so the second
// path is local.node1.
TEST(ConfigFile, LocalConfigIsReadAfterAndOverrides) {
  ConfigTestFiles files;
  std::string local1 = files.write("local1", "LOG = /local\nNEW_ONE = $(TOP)/n\n");
  std::string local2 = files.write("local.node1", "SPOOL = /spool2\nLOCAL_CONFIG = /nowhere\n");
  std::string main =
      files.write("Qorva_config", "TOP = /q\nLOCAL_CONFIG = " + local1 + " " + files.dir() +
                                      "/local.$(host)\nLOG = /main\nSPOOL = /spool1\nHISTORY = $(LOG)/h\n");
  ConfigFile f;
  f.setPredefined(fixedHost());
  ASSERT_EQ(f.read(main.c_str()), 0) << (f.errors().empty() ? "" : f.errors()[0].text.c_str());
  EXPECT_STREQ(f.lookup("LOG")->c_str(), "/local");
  EXPECT_STREQ(f.lookup("SPOOL")->c_str(), "/spool2");
  // Values built from overridden ones see the override.
  EXPECT_STREQ(f.lookup("HISTORY")->c_str(), "/local/h");
  // A local file can use macros of the main file: $(TOP) is /q there.
  EXPECT_STREQ(f.lookup("NEW_ONE")->c_str(), "/q/n");
  // The main file and two local ones. Had /nowhere been followed, it would be a fourth, and the
  // read would have failed.
  ASSERT_EQ(f.files().size(), 3u);
  // A LOCAL_CONFIG inside a local file is not followed.
  EXPECT_EQ(f.lookup("LOCAL_CONFIG")->find("nowhere"), -1);
  ASSERT_FALSE(f.warnings().empty());
}

// The error must name the absent file, not the main file whose LOCAL_CONFIG mentions it.
TEST(ConfigFile, MissingLocalFileIsAnError) {
  ConfigTestFiles files;
  std::string main = files.write("Qorva_config", "LOCAL_CONFIG = " + files.dir() + "/absent\n");
  ConfigFile f;
  EXPECT_EQ(f.read(main.c_str()), -1);
  ASSERT_FALSE(f.errors().empty());
  EXPECT_NE(f.errors()[0].file.find("absent"), -1);
}

// Line numbers start again in each file, so the broken line is 2 of the local file. A count of one
// also shows that the error is not duplicated by finish().
TEST(ConfigFile, ErrorInLocalFileNamesThatFile) {
  ConfigTestFiles files;
  std::string local = files.write("local", "OK = 1\nbroken line\n");
  std::string main = files.write("Qorva_config", "LOCAL_CONFIG = " + local + "\n");
  ConfigFile f;
  EXPECT_EQ(f.read(main.c_str()), -1);
  ASSERT_EQ(f.errors().size(), 1u);
  EXPECT_STREQ(f.errors()[0].file.c_str(), local.c_str());
  EXPECT_EQ(f.errors()[0].line, 2);
}

// K200 is expanded at depth 0 and each link adds one, so K135 is reached at depth 65, past the
// limit of 64. Written from K0 upwards, each link would find the one below it already expanded and
// the limit would not be met.
TEST(ConfigFile, LongMacroChainStopsWithAnError) {
  // Written from the top of the chain down, so the first expansion walks all of it.
  std::string text;
  for (int i = 200; i >= 1; --i) text += "K" + std::to_string(i) + " = $(K" + std::to_string(i - 1) + ")\n";
  text += "K0 = end\n";
  ConfigFile f;
  EXPECT_EQ(f.readText(text.c_str(), "deep"), -1);
  ASSERT_FALSE(f.errors().empty());
  EXPECT_NE(f.errors()[0].text.find("too deeply"), -1);
}

// No predefined macros are given, so the names come from LOCAL_MACHINE, split at its first dot
// into "alpha" and "test.example".
TEST(ConfigFile, HostMacrosFollowLocalMachine) {
  ConfigFile f;
  ASSERT_EQ(f.readText("LOCAL_MACHINE = alpha.test.example\nLOG = $(host)+$(domain)\n", "snippet"), 0);
  EXPECT_STREQ(f.lookup("LOG")->c_str(), "alpha+test.example");
}

}  // namespace

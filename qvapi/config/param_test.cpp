#include "qvapi/config/param.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/config/Keyword.h"
#include "qvapi/config/Ports.h"
#include "qvapi/config/Reconfig.h"

namespace {

// Keywords the table does not know keep whatever text the file gives them, so they carry
// the values a typed keyword would refuse at load time.
class ParamValueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cfg = files_.write("Qorva_config",
                                   "SCHEDD_INTERVAL = 75\n"
                                   "STARTD_STREAM_PORT = 19611\n"
                                   "START_DAEMONS = off\n"
                                   "T_NEG = -12\n"
                                   "T_SPACED =  42\n"
                                   "T_TAIL = 12abc\n"
                                   "T_WORD = many\n"
                                   "T_HUGE = 99999999999\n"
                                   "T_YES = Yes\n"
                                   "T_ON = ON\n"
                                   "T_ZERO = 0\n"
                                   "T_NO = no\n"
                                   "T_PORT_ZERO = 0\n"
                                   "T_PORT_BIG = 70000\n"
                                   "T_PORT_OK = 2000\n");
    loader_.setPath(cfg.c_str());
    ASSERT_EQ(loader_.start(), 0);
  }
  void TearDown() override { ConfigSet::TEST_uninstall(); }
  ConfigTestFiles files_;
  ConfigLoader loader_{"qvtest"};
};

TEST_F(ParamValueTest, IntegersAreWholeNumbersOrTheFallback) {
  struct Case {
    const char* keyword;
    int fallback;
    int want;
  } cases[] = {
      {"SCHEDD_INTERVAL", 5, 75},  // the file's value
      {"CM_TIMEOUT", 5, 300},      // the table's default, not the caller's fallback
      {"NO_SUCH_KEYWORD", 5, 5},   // no value at all
      {"T_NEG", 5, -12},           // a sign is part of a number
      {"T_SPACED", 5, 42},         // the file's blanks are not the value's
      {"T_TAIL", 5, 5},            // not a whole number
      {"T_WORD", 7, 7},            // not a number
      {"T_HUGE", 8, 8},            // does not fit an int
      {"T_ZERO", 9, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(paramInt(c.keyword, c.fallback), c.want) << c.keyword;
}

TEST_F(ParamValueTest, BooleansTakeEverySpellingOfTheTable) {
  struct Case {
    const char* keyword;
    bool fallback;
    bool want;
  } cases[] = {
      {"T_YES", false, true},          {"T_ON", false, true},           {"T_ZERO", true, false},
      {"T_NO", true, false},           {"START_DAEMONS", true, false},  // "off" is false, not a word to ignore
      {"KBDD_RUNS_HERE", true, false},                                  // the table's default
      {"T_WORD", true, true},                                           // neither: the fallback
      {"T_WORD", false, false},        {"NO_SUCH_KEYWORD", true, true},
  };
  for (const Case& c : cases) EXPECT_EQ(paramBool(c.keyword, c.fallback), c.want) << c.keyword << c.fallback;
}

TEST_F(ParamValueTest, PortsAreTheConfiguredPortOrTheTableDefault) {
  EXPECT_EQ(paramPort("STARTD_STREAM_PORT"), 19611);
  EXPECT_EQ(paramPort("SCHEDD_STREAM_PORT"), 9605);
  EXPECT_EQ(paramPort("T_PORT_OK"), 2000);
  EXPECT_EQ(paramPort("T_PORT_ZERO"), 0);  // no default to fall back on
  EXPECT_EQ(paramPort("T_PORT_BIG"), 0);
  EXPECT_EQ(paramPort("NO_SUCH_KEYWORD"), 0);
}

TEST(PortTable, ConstantsAreTheKeywordDefaults) {
  struct Case {
    const char* keyword;
    int constant;
  } cases[] = {
      {"NEGOTIATOR_STREAM_PORT", Port::kNegotiatorStream}, {"NEGOTIATOR_COLLECTOR_PORT", Port::kNegotiatorCollector},
      {"SCHEDD_STREAM_PORT", Port::kScheddStream},         {"SCHEDD_STATUS_PORT", Port::kScheddStatus},
      {"STARTD_STREAM_PORT", Port::kStartdStream},         {"STARTD_DGRAM_PORT", Port::kStartdDgram},
      {"MASTER_STREAM_PORT", Port::kMasterStream},         {"MASTER_DGRAM_PORT", Port::kMasterDgram},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(std::to_string(c.constant).c_str(), Keyword::defaultOf(c.keyword)) << c.keyword;
    // Before any configuration is in force the port in force is the default.
    EXPECT_EQ(paramPort(c.keyword), c.constant) << c.keyword;
  }
  // The numbers the peers of other installations expect.
  EXPECT_EQ(Port::kScheddStream, 9605);
  EXPECT_EQ(Port::kStartdStream, 9611);
  EXPECT_EQ(Port::kNegotiatorStream, 9614);
  EXPECT_EQ(Port::kMasterStream, 9616);
}

}  // namespace

namespace {

TEST(ListWords, BlanksTabsAndCommasSeparateAndEmptyWordsGo) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {nullptr, {}},
      {" ,\t, ", {}},
      {"a", {"a"}},
      {"cm1 cm2,cm3\tcm4", {"cm1", "cm2", "cm3", "cm4"}},
      {",,a,,b,,", {"a", "b"}},
      {"  lead and trail  ", {"lead", "and", "trail"}},
      {"A_ON,A_RES", {"A_ON", "A_RES"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (const string& w : Keyword::listWords(c.text)) got.emplace_back(w.c_str());
    EXPECT_EQ(got, c.want) << (c.text ? c.text : "(null)");
  }
}

}  // namespace

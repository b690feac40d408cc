#include "qorva_monitor/core/XqReports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqActionFakes.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqParams.h"

namespace {

std::string g_out;

class XqReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xq_set_runner(&runner_);
    xq_set_action_sink(&sink_);
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    Summary_Commands = XqReportSlots();
    cmdSetFSSUser(nullptr);
    cmdSetFSSGroup(nullptr);
    FairShareSaveDir.clear();
    FairShareRestoreFile.clear();
    Prompt = 1;
  }
  void TearDown() override {
    xq_set_runner(nullptr);
    xq_set_action_sink(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    Prompt = 1;
  }
  XqRecordingRunner runner_;
  XqRecordingSink sink_;
  XqDebugFlags saved_{};
};

// Each setter puts its option before the value, the value one shell word.
TEST_F(XqReportsTest, ReportLineHasEverySlotInItsPlace) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string line;
  };
  const std::string blanks14(14, ' ');
  const Case cases[] = {
      {"long format and a user",
       [] {
         cmdSetReportFormat(1);
         cmdSetReportUser("alice");
       },
       "qvsummary -l     -u 'alice'" + std::string(9, ' ')},
      {"standard format, nothing else", [] { cmdSetReportFormat(0); }, "qvsummary   " + blanks14},
      {"long extended, dates and output",
       [] {
         cmdSetReportFormat(2);
         cmdSetReportStart("01/02/2027");
         cmdSetReportStartTo("01/03/2027");
         cmdSetReportEnd("01/04/2027");
         cmdSetReportEndTo("01/05/2027");
         cmdSetReportOutput("/tmp/report");
       },
       "qvsummary -l -x -s '01/02/2027' to '01/03/2027' -e '01/04/2027' to '01/05/2027'          > '/tmp/report'"},
      {"every filter, in line order",
       [] {
         cmdSetReportFormat(1);
         cmdSetReportSection("JobID");
         cmdSetReportType("avgthroughput");
         cmdSetReportJobid("vm.1");
         cmdSetReportHost("vm");
         cmdSetReportUnixGroup("staff");
         cmdSetReportQorvaGroup("chem");
         cmdSetReportClass("small");
         cmdSetReportUser("bob");
         cmdSetReportInput("/h/one /h/two");
       },
       "qvsummary -l     -u 'bob' -c 'small' -g 'chem' -G 'staff' -a 'vm' -j 'vm.1' -r 'avgthroughput' -d 'JobID' "
       "'/h/one' '/h/two' "},
      {"an empty text clears its slot",
       [] {
         cmdSetReportFormat(1);
         cmdSetReportUser("bob");
         cmdSetReportUser("");
         cmdSetReportClass("small");
         cmdSetReportClass(nullptr);
       },
       "qvsummary -l" + blanks14},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_EQ(cmdReport(), c.line);
  }
}

TEST_F(XqReportsTest, ReportClearsTheSlotsButKeepsTheFormat) {
  cmdSetReportFormat(2);
  cmdSetReportUser("alice");
  cmdSetReportOutput("out");
  cmdReport();
  EXPECT_EQ(Summary_Commands.formatCode, 2);
  EXPECT_EQ(cmdReport(), "qvsummary -l -x" + std::string(14, ' '));
  // An unknown code leaves the format slot as the last report left it: cleared.
  cmdSetReportFormat(1);
  cmdSetReportFormat(7);
  EXPECT_EQ(cmdReport(), "qvsummary " + std::string(14, ' '));
}

TEST_F(XqReportsTest, HostReportCbRunsTheReport) {
  cmdSetReportFormat(1);
  cmdSetReportUser("a b;touch x");
  HostReportCb();
  EXPECT_EQ(runner_.lines, std::vector<std::string>{"system: qvsummary -l     -u 'a b;touch x'" + std::string(9, ' ')});
}

TEST_F(XqReportsTest, CollectionLines) {
  EXPECT_EQ(cmdCollectAcctMrg({"m1", "m2"}, "/tmp/acct"), "qvacctmrg -h 'm1' 'm2' -d '/tmp/acct'");
  EXPECT_EQ(cmdCollectAcctMrg({"m1"}, ""), "qvacctmrg -h 'm1' ");
  EXPECT_EQ(cmdCollectAcctRes({"m1"}, ""), "qvacctmrg -R  -h 'm1' ");
  EXPECT_EQ(cmdCollectAcctRes({}, "/d"), "qvacctmrg -R -d '/d'");
  EXPECT_EQ(cmdCollectAcctRes({"m1", "m2"}, "it's"), "qvacctmrg -R  -h 'm1' 'm2' -d 'it'\\''s'");
}

TEST_F(XqReportsTest, CollectNeedsAMachineThenAsksForTheDirectory) {
  HostCollectData({});
  HostCollectResData({});
  EXPECT_EQ(g_out,
            "2539-033 No host selected for Collecting data.\n"
            "2539-033 No host selected for Collecting data.\n");
  EXPECT_TRUE(sink_.prompts.empty());

  HostCollectData({"m1", "m2"});
  ASSERT_EQ(sink_.prompts.size(), 1u);
  EXPECT_STREQ(sink_.prompts[0].title.text, "Collect Account Data");
  EXPECT_EQ(sink_.prompts[0].label, 95);
  EXPECT_EQ(sink_.prompts[0].help, 96);
  sink_.okay("/tmp/acct");
  HostCollectResData({"m1"});
  ASSERT_EQ(sink_.prompts.size(), 2u);
  EXPECT_STREQ(sink_.prompts[1].title.text, "Collect Reservation Data");
  EXPECT_EQ(sink_.prompts[1].help, 257);
  sink_.okay("");
  EXPECT_EQ(runner_.lines, (std::vector<std::string>{"system: qvacctmrg -h 'm1' 'm2' -d '/tmp/acct'",
                                                     "system: qvacctmrg -R  -h 'm1' "}));
}

TEST_F(XqReportsTest, VersionShowsTheLinesOrSaysWhyNot) {
  HostVersion({});
  EXPECT_EQ(g_out, "2539-031 No host selected for Version.\n");
  EXPECT_TRUE(runner_.lines.empty());

  g_out.clear();
  HostVersion({"m1"});
  EXPECT_EQ(g_out, "2539-032 Could not get Version for selected machines.\n");
  EXPECT_TRUE(sink_.title.empty());

  runner_.answer = "qvctl 1.0\n";
  HostVersion({"m1", "m2"});
  EXPECT_EQ(sink_.title, "Versions");
  EXPECT_EQ(sink_.help, 93);
  EXPECT_EQ(sink_.lines, (XqLines{"qvctl 1.0\n", "qvctl 1.0\n"}));
}

TEST_F(XqReportsTest, FairShareUsersAndGroups) {
  struct Case {
    const char* users;
    const char* groups;
    std::string line;
  };
  const Case cases[] = {
      {"alice", nullptr, "qvfs  -u 'alice'"},
      {nullptr, "chem", "qvfs  -g 'chem'"},
      {"alice  bob", "chem", "qvfs  -u 'alice' 'bob' -g 'chem'"},
      {"a;touch x", "", "qvfs  -u 'a;touch' 'x'"},
      {"", "", ""},
      {"  ", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    cmdSetFSSUser(c.users);
    cmdSetFSSGroup(c.groups);
    EXPECT_EQ(cmdSetFSS_UG(), c.line);
    // Both lists are cleared by the build.
    EXPECT_EQ(cmdSetFSS_UG(), "");
  }
}

TEST_F(XqReportsTest, FairShareShowing) {
  HostFairShareShowALL();
  EXPECT_EQ(g_out, "2539-119 Cannot get the Fair Share information.\n");
  runner_.answer = std::string(100, 'f') + "\n";
  HostFairShareShowALL();
  EXPECT_EQ(sink_.title, "Show Fair Share Historic Data");
  EXPECT_EQ(sink_.help, 312);
  EXPECT_EQ(sink_.lines, (XqLines{std::string(80, 'f'), std::string(20, 'f') + "\n"}));
  sink_.lines.clear();
  cmdSetFSSUser("alice");
  HostReallySetFairShareUG(cmdSetFSS_UG());
  EXPECT_EQ(sink_.lines.size(), 2u);
  g_out.clear();
  HostReallySetFairShareUG("");  // neither list set: nothing to run
  EXPECT_EQ(g_out, "2539-119 Cannot get the Fair Share information.\n");
  EXPECT_EQ(runner_.lines, (std::vector<std::string>{"capture: qvfs ", "capture: qvfs ", "capture: qvfs  -u 'alice'"}));
}

TEST_F(XqReportsTest, FairShareSaveRemembersTheDirectory) {
  std::string cwd(PATH_MAX, '\0');
  ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
  HostFairShareSave();
  ASSERT_EQ(sink_.prompts.size(), 1u);
  EXPECT_EQ(sink_.prompts[0].preset, std::string(cwd.c_str()));
  EXPECT_STREQ(sink_.prompts[0].title.text, "Save Fair Share Historic Data");
  EXPECT_EQ(sink_.prompts[0].label, 307);
  sink_.okay("");
  EXPECT_EQ(g_out, "2539-129 No directory path was specified when using the Save option for the Fair Share Command.\n");
  EXPECT_TRUE(runner_.lines.empty());
  sink_.okay("/tmp/fs dir");
  HostFairShareSave();
  ASSERT_EQ(sink_.prompts.size(), 2u);
  EXPECT_EQ(sink_.prompts[1].preset, "/tmp/fs dir");
  EXPECT_EQ(runner_.lines, std::vector<std::string>{"system: qvfs -s '/tmp/fs dir'"});
}

TEST_F(XqReportsTest, FairShareRestoreRemembersTheFile) {
  HostFairShareRestore();
  ASSERT_EQ(sink_.prompts.size(), 1u);
  EXPECT_TRUE(sink_.prompts[0].fileSelection);
  EXPECT_EQ(sink_.prompts[0].preset, "");
  EXPECT_EQ(sink_.prompts[0].help, 314);
  sink_.okay("");
  EXPECT_EQ(g_out, "No filename was specified when using the Restore option for the Fair Share Command.\n");
  g_out.clear();
  sink_.okay("/tmp/fs/saved");
  EXPECT_EQ(g_out, "Restoring Fair Share information from /tmp/fs/saved.\n");
  EXPECT_EQ(runner_.lines, std::vector<std::string>{"system: qvfs -r '/tmp/fs/saved'"});
  HostFairShareRestore();
  EXPECT_EQ(sink_.prompts.back().preset, "/tmp/fs/saved");
}

TEST_F(XqReportsTest, FairShareResetAsksWhenPromptIsOn) {
  HostFairShareReset();
  EXPECT_TRUE(runner_.lines.empty());
  ASSERT_EQ(sink_.questions,
            std::vector<std::string>{
                "Resetting Fair Share Historic Data / Resetting Fair Share Historic Data. Are you sure?"});
  sink_.yes();
  EXPECT_EQ(runner_.lines, std::vector<std::string>{"system: qvfs -r "});
  EXPECT_EQ(g_out, "Resetting Fair Share Historic Data.\n");

  Prompt = 0;
  runner_.lines.clear();
  HostFairShareReset();
  EXPECT_EQ(sink_.questions.size(), 1u);
  EXPECT_EQ(runner_.lines, std::vector<std::string>{"system: qvfs -r "});
}

}  // namespace

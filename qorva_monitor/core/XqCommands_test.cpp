#include "qorva_monitor/core/XqCommands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qvapi/base/hostname.h"

namespace {

std::string g_out;

// Records every command line; a capture answers the scripted output.
class FakeRunner : public XqRunner {
 public:
  bool capture(const std::string& line, std::string& output) override {
    lines.push_back(line);
    output = answer;
    return true;
  }
  void system(const std::string& line) override { lines.push_back("system: " + line); }
  std::vector<std::string> lines;
  std::string answer = "one line\n";
};

class RecordingHooks : public XqMachineListHooks {
 public:
  void sensitizeAdmin(int) override {}
  void scheduleHostRefresh(int ms) override { calls.push_back("refresh " + std::to_string(ms)); }
  void reconfigure() override { calls.push_back("reconfigure"); }
  std::vector<std::string> calls;
};

qproc row(const char* host, int job, int step) {
  qproc r;
  r.host = host;
  r.job_number = job;
  r.step_number = step;
  return r;
}

class XqCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xq_set_runner(&runner_);
    xq_set_machine_list_hooks(&hooks_);
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    XCluster = "";
    Is_Tovlan_Administrator = 1;
    config_info = XqConfigInfo();
    config_info.master_path = "/opt/qv/bin/Qorva_master";
  }
  void TearDown() override {
    xq_set_runner(nullptr);
    xq_set_machine_list_hooks(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    XCluster = "";
    Is_Tovlan_Administrator = 0;
    config_info = XqConfigInfo();
  }
  FakeRunner runner_;
  RecordingHooks hooks_;
  XqDebugFlags saved_{};
  qproc a_ = row("a", 1, 0), b_ = row("b", 2, 1);
};

TEST_F(XqCommandsTest, JobCommandLines) {
  std::vector<const qproc*> jobs = {&a_, &b_};
  EXPECT_EQ(cmdJobDetails(jobs), XqLines{"one line\n"});
  cmdFormatExStatus(jobs, true);
  cmdFormatExStatus({&a_}, false);
  cmdJobStatusReport({&a_}, "node1");
  cmdJobStatusReport({&a_}, "");
  cmdJobResUse(jobs, "");
  cmdJobResUse(jobs, "node1");
  XCluster = "c2";
  cmdJobDetails(jobs);
  cmdJobStatusGF({&a_});
  EXPECT_EQ(runner_.lines, (std::vector<std::string>{
                               "qvq -l  'a.1.0' 'b.2.1'",
                               "qvq -x -l  'a.1.0' 'b.2.1'",
                               "qvq -x     'a.1.0'",
                               "qvq -h 'node1' -s  'a.1.0' 2>/dev/null",
                               "qvq -s  'a.1.0' 2>/dev/null",
                               "qvq -w  'a.1.0' 'b.2.1'",
                               "qvq -w  'a.1.0' -h 'node1'",  // one command per job with a host
                               "qvq -w  'b.2.1' -h 'node1'",
                               "qvq -l  'a.1.0' 'b.2.1' -X 'c2' ",
                               "qvq -b  'a.1.0' -X 'c2' ",
                           }));
}

TEST_F(XqCommandsTest, MachineCommandLines) {
  std::vector<string> machines = {"m1", "m2"};
  cmdHostStatusLong(machines);
  cmdMachineAdapters(machines);
  cmdHostResources({});
  cmdHostVersion({"m1"});
  cmdClassDetails("small");
  cmdHostStatusX();
  cmdMachineGF("qvstatus -b -l ");
  XCluster = "c2";
  cmdHostStatusLong(machines);
  cmdMachineMCMs({"m1"});
  cmdHostFloatingResources();
  cmdHostClusters();
  EXPECT_EQ(runner_.lines, (std::vector<std::string>{
                               "qvstatus -l 'm1'",
                               "qvstatus -l 'm2'",
                               "qvstatus -a  'm1' 'm2'",
                               "qvstatus -R ",
                               "qvctl -h 'm1' version 2>&1",
                               "qvclass -l 'small' 2>&1",
                               "qvstatus -X all ",
                               "qvstatus -b -l ",
                               "qvstatus -l  -X 'c2' -h 'm1'",
                               "qvstatus -l  -X 'c2' -h 'm2'",
                               "qvstatus -M  -X 'c2' -h  'm1'",
                               "qvstatus -F  -X 'c2' ",
                               "qvstatus -C  -X 'c2' ",
                           }));
}

TEST_F(XqCommandsTest, LongOutputLinesAreSplitByListing) {
  runner_.answer = std::string(300, 'x') + "\nshort\n";
  XqLines job = cmdJobDetails({&a_});
  ASSERT_EQ(job.size(), 5u);
  EXPECT_EQ(job[0], std::string(80, 'x'));
  EXPECT_EQ(job[3], std::string(60, 'x') + "\n");
  EXPECT_EQ(job[4], "short\n");
  XqLines resources = cmdHostResources({"m1"});
  ASSERT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[0], std::string(300, 'x') + "\n");
  // No output: no lines.
  runner_.answer.clear();
  EXPECT_TRUE(cmdHostStatusLong({"m1"}).empty());
}

std::string fixture(const char* name) {
  std::ifstream in(std::string(QV_SOURCE_DIR) + "/commands/lib/testdata/" + name);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The listings the commands print (their golden outputs) with a 300- and a 2100-character line
// added: every piece is at most the listing's width, ends at a line end or at that width, and
// the pieces put together are the output unchanged.
TEST_F(XqCommandsTest, CapturedListingsSplitIntoPiecesOfTheirWidth) {
  struct Case {
    const char* fixture;
    std::function<XqLines()> listing;
    size_t width;
    size_t long_line_pieces[2];  // pieces of the 300- and the 2100-character line
  } cases[] = {
      {"qvq_long_serial.txt", [this] { return cmdJobDetails({&a_}); }, 80, {4, 27}},
      {"qvstatus_long.txt", [] { return cmdHostStatusLong({"m1"}); }, 80, {4, 27}},
      {"qvstatus_long.txt", [] { return cmdHostResources({"m1"}); }, 1023, {1, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + std::to_string(c.width));
    const std::string captured = fixture(c.fixture);
    ASSERT_FALSE(captured.empty());
    size_t lines = 0;
    for (char ch : captured) lines += ch == '\n';
    runner_.answer = captured + std::string(300, 'x') + "\n" + std::string(2100, 'y') + "\n";
    XqLines pieces = c.listing();
    std::string joined;
    for (const std::string& p : pieces) {
      EXPECT_LE(p.size(), c.width);
      EXPECT_TRUE(p.back() == '\n' || p.size() == c.width) << p;
      joined += p;
    }
    EXPECT_EQ(joined, runner_.answer);
    // The captured lines are all shorter than the width: one piece each.
    EXPECT_EQ(pieces.size(), lines + c.long_line_pieces[0] + c.long_line_pieces[1]);
  }
}

struct ControlCase {
  int code;
  std::vector<string> args;
  std::vector<string> machines;
  std::vector<std::string> lines;
  std::vector<std::string> hooks;
};

TEST_F(XqCommandsTest, MachineControl) {
  const ControlCase cases[] = {
      {17,
       {},
       {"m1", "m2"},
       {"system: qvctl -h 'm1' drain startd", "system: qvctl -h 'm2' drain startd"},
       {"refresh 5000"}},
      {115, {"x", "y"}, {"m1"}, {"system: qvctl -h 'm1' drain startd 'x' 'y'"}, {"refresh 5000"}},
      {116, {"a b;touch x"}, {"m1"}, {"system: qvctl -h 'm1' resume startd 'a b;touch x'"}, {"refresh 5000"}},
      {38, {"it's"}, {"m1"}, {"system: qvctl -h 'm1' capture 'it'\\''s'"}, {"refresh 5000"}},
      {74, {}, {}, {"system: qvctl  reconfig"}, {"reconfigure", "refresh 5000"}},
      {75, {}, {"m1"}, {"system: qvctl -h 'm1' recycle"}, {"reconfigure", "refresh 5000"}},
      {76, {}, {}, {}, {}},  // nothing selected: nothing at all
      {999, {}, {"m1"}, {"system: qvctl -h 'm1'"}, {"refresh 5000"}},
  };
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.code);
    runner_.lines.clear();
    hooks_.calls.clear();
    hostReallyControl(c.code, c.args, c.machines);
    EXPECT_EQ(runner_.lines, c.lines);
    EXPECT_EQ(hooks_.calls, c.hooks);
  }
}

TEST_F(XqCommandsTest, StartRunsTheMasterHereAndThroughRshElsewhere) {
  const string here = OfficialHostname();
  cmdHostControl(69, "", {here, "m2"});
  EXPECT_EQ(runner_.lines, (std::vector<std::string>{"system: '/opt/qv/bin/Qorva_master'",
                                                     "system: rsh 'm2' -n '/opt/qv/bin/Qorva_master'"}));
  EXPECT_EQ(g_out, "Restarting Qorvane on " + std::string(here.c_str()) + "\nRestarting Qorvane on m2\n");
  EXPECT_EQ(hooks_.calls, (std::vector<std::string>{"reconfigure", "refresh 5000"}));

  runner_.lines.clear();
  g_out.clear();
  config_info.master_path = "";
  cmdHostControl(69, "", {"m2"});
  EXPECT_TRUE(runner_.lines.empty());
  EXPECT_EQ(g_out, "2539-060 Can not find name of executable for Qorva_master in config file.\n");
}

TEST_F(XqCommandsTest, ControlNeedsAnAdministrator) {
  Is_Tovlan_Administrator = 0;
  hostReallyControl(17, {}, {"m1", "m2"});
  cmdHostPurge({"m1"});
  EXPECT_TRUE(runner_.lines.empty());
  EXPECT_EQ(g_out,
            "2539-059 Only the Qorvane administrator may issue Qorvane control commands\n"
            "2539-059 Only the Qorvane administrator may issue Qorvane control commands\n");

  Is_Tovlan_Administrator = 1;
  g_out.clear();
  cmdHostPurge({});
  EXPECT_EQ(g_out, "2539-062 No machines selected.  No machines purged.\n");
  cmdHostPurge({"m1"});
  EXPECT_EQ(runner_.lines, std::vector<std::string>{"system: qvctl -h 'm1' purgeschedd "});
}

// ---- the library's runner, through a real shell --------------------------------------------------

TEST(XqRunnerShell, AValueIsOneWordAndRunsNothing) {
  char tmpl[] = "/tmp/xqrunner.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const char* odd[] = {"a b;touch x", "it's $(touch y) `touch z`", "", "\"q\" \\ *"};
  for (const char* value : odd) {
    SCOPED_TRACE(value);
    std::string out;
    ASSERT_TRUE(
        xq_runner().capture("cd " + xq_shell_word(dir.c_str()) + " && printf '[%s]' " + xq_shell_word(value), out));
    EXPECT_EQ(out, std::string("[") + value + "]");
  }
  struct stat st;
  for (const char* f : {"x", "y", "z"}) EXPECT_NE(stat((dir + "/" + f).c_str(), &st), 0) << f;
  rmdir(dir.c_str());
}

TEST(XqRunnerShell, SystemShowsBothStreams) {
  static std::string out;
  out.clear();
  xq_set_output_routine([](char* piece) { out += piece; });
  XqDebugFlags saved = DebugFlags;
  DebugFlags = {static_cast<uint32_t>(D_ALWAYS), 0};
  xq_runner().system("echo out; echo err >&2");
  EXPECT_EQ(out, "out\nerr\n");
  // A "%" in the output is shown as it stands.
  out.clear();
  xq_runner().system("echo '100% %s %n'");
  EXPECT_EQ(out, "100% %s %n\n");
  DebugFlags = saved;
  xq_set_output_routine(nullptr);
}

}  // namespace

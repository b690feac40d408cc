/*
 * Checks the exact command lines and messages of the senders, favour actions, preemption controls
 * and user-defined entries. Most tests use a recording runner, which notes each line with "system:
 * ", "capture: " or "window: " in front instead of executing it. The fixture fills the global job
 * list with three jobs and resets the selection, cluster, administrator state and user entries
 * around each test. XqOddValues builds on that fixture but switches to the real runner, with small
 * scripts on PATH that print their arguments, to show how quoted values arrive after the shell has
 * parsed them.
 */
#include "qorva_monitor/core/XqSenders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qorva_monitor/core/XqActionFakes.h"
#include "qorva_monitor/core/XqConfig.h"
#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqJobList.h"
#include "qorva_monitor/core/XqMachineList.h"
#include "qorva_monitor/core/XqParams.h"
#include "qorva_monitor/core/XqReports.h"

namespace {

// At namespace scope because the output routine is a lambda without captures, which can still
// reach it here.
std::string g_out;

using Lines = std::vector<std::string>;

// Three jobs of vm: the first and third the user's own, the second another user's.
class XqSendersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xq_set_runner(&runner_);
    xq_set_action_sink(&sink_);
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    // With no remote cluster X_option adds nothing, which is why most expected lines carry no -X.
    XCluster = "";
    Is_Tovlan_Administrator = 0;
    this_user = XqUser();
    this_user.user_name = "qvtest";
    cmd_ProcList.clear();
    // Positions start at 0 and job numbers at 1: selecting {0, 2} means vm.1.0 and vm.3.0, and
    // position 1 is the job qvtest does not own.
    add(1, "qvtest");
    add(2, "qvtest2");
    add(3, "qvtest");
    // Set by hand to match the three jobs added, since add does not touch it.
    cmd_Nprocs = 3;
    cmd_SelectedItems.clear();
  }
  void TearDown() override {
    xq_set_runner(nullptr);
    xq_set_action_sink(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    XCluster = "";
    Is_Tovlan_Administrator = 0;
    this_user = XqUser();
    cmd_ProcList.clear();
    cmd_Nprocs = 0;
    cmd_SelectedItems.clear();
    // The entries are globals, so what one test sets would otherwise still be there for the next;
    // MachineEntries depends on entry 4 being unset.
    for (XqUserOption& o : UserJobOptions) o = XqUserOption();
    for (XqUserOption& o : UserMachineOptions) o = XqUserOption();
  }
  void add(int job, const char* owner) {
    auto r = std::make_unique<qproc>();
    r->host = "vm";
    r->job_number = job;
    r->step_number = 0;
    r->owner = owner;
    cmd_ProcList.push_back(std::move(r));
  }
  // Sets both flags together: the favour actions read Is_Tovlan_Administrator themselves, while
  // this_user.is_admin belongs to the user record the fixture resets.
  void admin() {
    Is_Tovlan_Administrator = 1;
    this_user.is_admin = 1;
  }
  XqRecordingRunner runner_;
  XqRecordingSink sink_;
  XqDebugFlags saved_{};
};

constexpr const char* kNotOwner2 = "2539-052 You do not own Job 2.0.  Access to this job denied.\n";
// Compared character by character, including the two blanks before "Command".
constexpr const char* kNoValid = "2539-083 No valid jobs selected.  Command not sent\n";

TEST_F(XqSendersTest, OneCommandForAllSelectedJobs) {
  struct Case {
    const char* name;
    std::vector<int> selection;
    int kind;
    std::string prefix;
    Lines lines;
    std::string messages;
  };
  // Kind 1 refuses a foreign job, kind 2 refuses a non-administrator even on his own job, and kind
  // 3 refuses when neither condition holds and prints both reasons. Where no job is left, the "No
  // valid jobs" message follows the individual refusals. The double blank in lines such as
  // "qvcancel  'vm.1.0'" comes from the prefix's last blank plus the one in front of each id.
  const Case cases[] = {
      {"two owned of three", {0, 1, 2}, 1, "qvcancel ", {"system: qvcancel  'vm.1.0' 'vm.3.0'"}, kNotOwner2},
      {"selection order kept", {2, 0}, 1, "qvhold ", {"system: qvhold  'vm.3.0' 'vm.1.0'"}, ""},
      {"none owned", {1}, 1, "qvcancel ", {}, std::string(kNotOwner2) + kNoValid},
      {"owner or administrator, foreign job",
       {1},
       3,
       "qvcancel ",
       {},
       std::string(kNotOwner2) +
           "2539-081 You do not have the needed admin privileges and you do not own this job.\n"
           "\tYou cannot access Job vm.2.0.\n" +
           kNoValid},
      {"administrator only",
       {0},
       2,
       "qvhold -s",
       {},
       std::string("2539-080 You are not a Qorvane Administrator.\n"
                   "\tYou cannot access Job vm.1.0.\n") +
           kNoValid},
      {"priority, relative", {0}, 1, xq_priority_prefix("+5"), {"system: qvprio '+5' 'vm.1.0'"}, ""},
      {"priority, absolute", {0}, 1, xq_priority_prefix("5"), {"system: qvprio -p '5' 'vm.1.0'"}, ""},
      {"priority, negative", {0}, 1, xq_priority_prefix("-5"), {"system: qvprio '-5' 'vm.1.0'"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    runner_.lines.clear();
    g_out.clear();
    // The access check works on the selection at the time of the call, so it is set anew for each
    // case.
    cmd_SelectedItems = c.selection;
    cmdSendJobCommand(c.prefix, true, true, false, c.kind);
    EXPECT_EQ(runner_.lines, c.lines);
    EXPECT_EQ(g_out, c.messages);
  }
}

TEST_F(XqSendersTest, RemoteClusterAndCapture) {
  XCluster = "c2";
  // The answer is shorter than 80 characters, so it comes back as a single piece.
  runner_.answer = "listing\n";
  XqLines got = cmdSendJobCommand("qvq -w ", false, false, true, 1);
  EXPECT_EQ(got, XqLines{"listing\n"});
  cmd_SelectedItems = {0};
  cmdSendJobCommand("qvcancel ", true, true, false, 1);
  // X_option brings a blank on both sides: the first line therefore ends in a blank, and the
  // second has two between 'c2' and the id.
  EXPECT_EQ(runner_.lines, (Lines{"capture: qvq -w  -X 'c2' ", "system: qvcancel  -X 'c2'  'vm.1.0'"}));
}

TEST_F(XqSendersTest, OneCommandPerJob) {
  cmd_SelectedItems = {0, 2};
  cmdSendJob1by1Command(xq_job_command_prefix("qvmodify -C ", "small"), true, true, false, 1);
  XCluster = "c2";
  cmdSendJob1by1Command("qvmodify -c 2", true, true, false, 1);
  XCluster = "";
  // The id has no step here, 'vm.1' instead of 'vm.1.0'. The target cluster is part of the prefix,
  // with " -j" placed after the quoted value so that the id follows the option.
  cmdSendJob1by1(xq_job_command_prefix("qvmovejob -C ", "c2") + " -j", true, true, false, 1);
  EXPECT_EQ(runner_.lines, (Lines{
                               "system: qvmodify -C 'small' 'vm.1.0'",
                               "system: qvmodify -C 'small' 'vm.3.0'",
                               "system: qvmodify -c 2 -X 'c2'  'vm.1.0'",
                               "system: qvmodify -c 2 -X 'c2'  'vm.3.0'",
                               "system: qvmovejob -C 'c2' -j 'vm.1'",
                               "system: qvmovejob -C 'c2' -j 'vm.3'",
                           }));
  EXPECT_EQ(g_out, "");
}

TEST_F(XqSendersTest, OneCommandPerJobChecksEachAndCapturesAll) {
  runner_.answer = "out\n";
  cmd_SelectedItems = {0, 1, 2};
  XqLines got = cmdSendJob1by1Command("qvq -l", true, true, true, 1);
  // Three jobs are selected but only two are owned, so the runner's answer appears twice and the
  // refused job contributes just its message.
  EXPECT_EQ(got, (XqLines{"out\n", "out\n"}));
  EXPECT_EQ(runner_.lines, (Lines{"capture: qvq -l 'vm.1.0'", "capture: qvq -l 'vm.3.0'"}));
  EXPECT_EQ(g_out, kNotOwner2);

  runner_.lines.clear();
  g_out.clear();
  cmd_SelectedItems.clear();
  EXPECT_TRUE(cmdSendJob1by1Command("qvq -l", true, true, true, 1).empty());
  cmdSendJob1by1("qvmovejob", true, true, false, 2);
  EXPECT_TRUE(runner_.lines.empty());
  // One message from each of the two calls; both give up on the empty selection before checking
  // any job.
  EXPECT_EQ(g_out, std::string(kNoValid) + kNoValid);
}

TEST_F(XqSendersTest, FavouringJobs) {
  cmdJobOrderProc(0);  // nothing selected: silent
  EXPECT_EQ(g_out, "");
  cmd_SelectedItems = {0, 1};
  cmdJobOrderProc(0);
  EXPECT_EQ(g_out, "2539 -054 Only the Qorvane administrator may order jobs.\n");
  EXPECT_TRUE(runner_.lines.empty());

  admin();
  struct Case {
    int kind;
    Lines lines;
    std::string messages;
  };
  // For kinds 0 and 1 the heading is printed first and the job lines after the command has been
  // sent. Kind 5 stops before the sender, so neither a command nor a job listing appears.
  const Case cases[] = {
      {0, {"system: qvfavorjob -q  'vm.1.0' 'vm.2.0'"}, "Favoring jobs:\n   Job vm.1.0\n   Job vm.2.0\n"},
      {1, {"system: qvfavorjob -q -u  'vm.1.0' 'vm.2.0'"}, "Removing favor from jobs:\n   Job vm.1.0\n   Job vm.2.0\n"},
      {5, {}, "2539-055 Unrecognized ORDER type 5.  No action taken\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    runner_.lines.clear();
    g_out.clear();
    cmdJobOrderProc(c.kind);
    EXPECT_EQ(runner_.lines, c.lines);
    EXPECT_EQ(g_out, c.messages);
  }
}

TEST_F(XqSendersTest, FavouringUsers) {
  cmdJobOrderUser("alice", 0);
  EXPECT_EQ(g_out, "2539-057 Only the Qorvane administrator may order users.\n");
  EXPECT_TRUE(runner_.lines.empty());
  admin();
  g_out.clear();
  cmdJobOrderUser("alice bob", 0);
  // The list is split at blanks only, so this gives the two users 'alice;touch' and 'x', and the
  // quoted semicolon does not end the command. The message shows the list as typed.
  cmdJobOrderUser("alice;touch x", 1);
  cmdJobOrderUser("alice", 3);
  EXPECT_EQ(runner_.lines,
            (Lines{"system: qvfavoruser -q 'alice' 'bob'", "system: qvfavoruser -q -u 'alice;touch' 'x'"}));
  EXPECT_EQ(g_out,
            "Favoring users: alice bob\nRemoving favor from users: alice;touch x\n"
            "2539-055 Unrecognized ORDER type 3.  No action taken\n");
}

TEST_F(XqSendersTest, PreemptionControlsOfOneJobRefuseTwo) {
  // All these entries are sent with access kind 2, so without this each job would be refused and
  // the selection limit could not be told apart from the access check.
  admin();
  struct Case {
    int type;
    std::vector<int> selection;
    bool sent;
    Lines lines;
    std::string messages;
  };
  const std::string more = "2539-199 More than one job is selected.  Select only one and rerun the command.\n";
  // Types 3 to 6 are each tried with two jobs, and even two jobs of the same owner are refused.
  // Type 1 accepts two and sends one command per job. Type 7 has no entry, so the result is false
  // without any message.
  const Case cases[] = {
      {3, {0, 1}, false, {}, more},
      {4, {0, 1}, false, {}, more},
      {5, {0, 2}, false, {}, more},
      {6, {1, 2}, false, {}, more},
      {3, {1}, true, {"system: qvmodify -x99 'vm.2.0'"}, ""},
      {5, {0}, true, {"system: qvmodify -p nopreempt 'vm.1.0'"}, ""},
      {1, {0, 1}, true, {"system: qvpreempt  'vm.1.0'", "system: qvpreempt  'vm.2.0'"}, ""},
      {14, {2}, true, {"system: qvpreempt -m uh 'vm.3.0'"}, ""},
      {7, {0}, false, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    runner_.lines.clear();
    g_out.clear();
    cmd_SelectedItems = c.selection;
    EXPECT_EQ(cmdJobModifySend(c.type), c.sent);
    EXPECT_EQ(runner_.lines, c.lines);
    EXPECT_EQ(g_out, c.messages);
  }
  // Question numbers are not unique to a type: types 4 and 6 share 131, and types 3 and 5 share
  // 120.
  EXPECT_EQ(xq_preempt_entry(6)->confirmText, 131);
  EXPECT_EQ(xq_preempt_entry(2)->confirmText, 119);
}

TEST_F(XqSendersTest, OutputSettingSuffixes) {
  // Quoting applies only to file names; the redirection sign stays outside the quotes so that the
  // shell still acts on it.
  const std::pair<std::string, std::string> cases[] = {
      {"stdout", ""},
      {"", ""},
      {"window", "window"},
      {"none", ">/dev/null "},
      {"/tmp/out", "> '/tmp/out' "},
      {"Window", "> 'Window' "},  // the settings are case-sensitive
      {"a b;touch x", "> 'a b;touch x' "},
  };
  for (const auto& [output, suffix] : cases) EXPECT_EQ(xq_user_output_suffix(output), suffix) << output;
}

TEST_F(XqSendersTest, MachineEntries) {
  // Entries 1 and 10 are the two ends of the valid range, stored at positions 0 and 9.
  UserMachineOptions[0] = {true, "mcmd", true, "window"};
  UserMachineOptions[1] = {true, "mcmd", false, "/tmp/out"};
  UserMachineOptions[2] = {true, "mcmd", false, ""};
  UserMachineOptions[9] = {true, "mcmd", true, "none"};
  const std::vector<string> machines = {"m1", "m2"};
  UserMachineDefined(1, machines);
  UserMachineDefined(2, machines);
  UserMachineDefined(3, machines);
  UserMachineDefined(10, {"m1"});
  UserMachineDefined(4, {});  // never set: an empty command, run as it stands
  // Passed directly, without xq_user_output_suffix, which would have turned "WINDOW" into a file
  // name. This reaches the comparison that ignores case.
  cmdUserMachineCommand("mcmd", false, "WINDOW", {});
  EXPECT_EQ(runner_.lines, (Lines{
                               "window: mcmd 'm1' 'm2' 2>&1 ",
                               "system: mcmd 2>&1 > '/tmp/out' ",
                               "system: mcmd 2>&1 ",
                               "system: mcmd 'm1' 2>&1 >/dev/null ",
                               "system:  2>&1 ",
                               "window: mcmd 2>&1 ",
                           }));
  EXPECT_EQ(g_out, "");

  runner_.lines.clear();
  // Entry 1 appends names, so an empty machine list is refused; entry 4 above ran with an empty
  // list because its parameter is false.
  UserMachineDefined(1, {});
  UserMachineDefined(0, machines);
  UserMachineDefined(11, machines);
  EXPECT_TRUE(runner_.lines.empty());
  EXPECT_EQ(g_out,
            "No machine is selected.\n2539-021 Unknown pulldown number: 0.\n2539-021 Unknown pulldown number: 11.\n");
}

TEST_F(XqSendersTest, JobEntries) {
  UserJobOptions[0] = {true, "echo picked", true, "window"};
  UserJobOptions[4] = {true, "echo all", false, "stdout"};
  UserJobDefined(1);
  EXPECT_EQ(g_out, "No job is selected.\n");
  // Position 1 comes first, so 'vm.2.0' precedes 'vm.1.0': the order of selection decides, not the
  // order of the list.
  cmd_SelectedItems = {1, 0};
  UserJobDefined(1);
  UserJobDefined(5);
  UserJobDefined(12);
  // Ids are appended whoever owns the job: the user's own command decides what it may do.
  EXPECT_EQ(runner_.lines, (Lines{"window: echo picked 'vm.2.0' 'vm.1.0' 2>&1 ", "system: echo all 2>&1 "}));
  EXPECT_EQ(g_out, "No job is selected.\n2539-021 Unknown pulldown number: 12.\n");
}

// ---- through a real shell: stand-in commands print each argument they get -----------------------

class XqOddValues : public XqSendersTest {
 protected:
  // The base SetUp must run first, because it installs the recording runner that the next line
  // replaces.
  void SetUp() override {
    XqSendersTest::SetUp();
    xq_set_runner(nullptr);  // the library's runner
    char tmpl[] = "/tmp/xqsenders.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"qvmodify", "qvsummary", "qvfs", "qvacctmrg", "mcmd"}) {
      const std::string path = dir_ + "/" + name;
      // Prints the command's name, then each argument in brackets on a line of its own, so a value
      // split by the shell would show as several brackets. The stream is a temporary, so the file
      // is written and closed before it is made executable and run.
      std::ofstream(path) << "#!/bin/sh\necho " << name << "\nfor a; do printf '[%s]\\n' \"$a\"; done\n";
      ASSERT_EQ(chmod(path.c_str(), 0700), 0);
    }
    const char* path = std::getenv("PATH");
    saved_path_ = path != nullptr ? path : "";
    // dir_ goes in front, so these scripts are found ahead of any installed commands of the same
    // names.
    setenv("PATH", (dir_ + ":" + saved_path_).c_str(), 1);
    std::string cwd(PATH_MAX, '\0');
    ASSERT_NE(getcwd(cwd.data(), cwd.size()), nullptr);
    // Going through c_str() cuts the buffer at the first NUL; the string itself stays PATH_MAX
    // long.
    saved_cwd_ = cwd.c_str();
    // With dir_ as the current directory, a file created by a stray "touch x" lands where exists
    // looks for it.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
  }
  void TearDown() override {
    // The process leaves dir_ before removing it, so later tests do not run in a deleted
    // directory.
    EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
    setenv("PATH", saved_path_.c_str(), 1);
    std::string rm = "rm -rf " + xq_shell_word(dir_.c_str());
    EXPECT_EQ(std::system(rm.c_str()), 0);
    XqSendersTest::TearDown();
  }
  bool exists(const std::string& name) const {
    struct stat st;
    return stat((dir_ + "/" + name).c_str(), &st) == 0;
  }
  std::string dir_, saved_path_, saved_cwd_;
};

TEST_F(XqOddValues, ReachTheCommandAsOneArgumentAndCreateNoFile) {
  const char* odd = "a b;touch x";
  cmd_SelectedItems = {0};
  cmdSendJob1by1Command(xq_job_command_prefix("qvmodify -C ", odd), true, true, false, 1);
  // The value holds a blank and a semicolon yet fills a single pair of brackets. Output of an
  // uncaptured command arrives in g_out, as the message area would get it.
  EXPECT_EQ(g_out, "qvmodify\n[-C]\n[a b;touch x]\n[vm.1.0]\n");

  g_out.clear();
  cmdSetReportFormat(1);
  cmdSetReportClass(odd);
  // The apostrophe would close a plain single-quoted word, so this value also shows that the
  // quoting copes with quotes inside it. The user comes before the class in the expected output
  // although it is set after it.
  cmdSetReportUser("it's $(touch y)");
  HostReportCb();
  EXPECT_EQ(g_out, "qvsummary\n[-l]\n[-u]\n[it's $(touch y)]\n[-c]\n[a b;touch x]\n");

  g_out.clear();
  FairShareSaveCb("`touch z`");
  EXPECT_EQ(g_out, "qvfs\n[-s]\n[`touch z`]\n");

  g_out.clear();
  HostCollectCb({"m1"}, odd);
  EXPECT_EQ(g_out, "qvacctmrg\n[-h]\n[m1]\n[-d]\n[a b;touch x]\n");

  g_out.clear();
  // Here the odd value is the output file's name. g_out stays empty because the redirection takes
  // the command's output, and the relative name puts the file in dir_.
  cmdUserMachineCommand("mcmd", true, xq_user_output_suffix("out;touch w"), {"m 1"});
  EXPECT_EQ(g_out, "");
  std::ifstream written(dir_ + "/out;touch w");
  std::string content((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "mcmd\n[m 1]\n");

  // Each letter belongs to one of the touch commands embedded in the values above, so a file found
  // here tells which value was executed.
  for (const char* f : {"x", "y", "z", "w"}) EXPECT_FALSE(exists(f)) << f;
}

}  // namespace

/*
 * Checks what a job command file becomes when it is read into a job's step records, and what text
 * those records give when written again. Most tests put a small text in a temporary directory,
 * restore it into the fixture's job, then look at the steps, the recorded form and the captured
 * messages. Other tests save a job, read the saved text and save once more, so that the writer and
 * the reader check each other. The scheduler type, the multicluster name and the resource tables
 * are globals that change how statements are read, so a test that needs other values sets them
 * before it restores.
 */
#include "qorva_monitor/builder/core/BuilderReader.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderChecks.h"
#include "qorva_monitor/builder/core/BuilderDialogs.h"
#include "qorva_monitor/builder/core/BuilderExpr.h"
#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/builder/core/BuilderTestCase.h"
#include "qorva_monitor/builder/core/BuilderWriter.h"
#include "qorva_monitor/core/XqConfig.h"

namespace {

// Goes through c_str(), so the result ends at the first NUL. It gives the expectations one string
// type to compare and print.
std::string s(const string& v) { return v.c_str(); }

// A file that cannot be opened gives an empty string here, so a missing file shows up as a text
// mismatch in the caller and not as an error of its own.
std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A new step after the last one, made current (as Add a Step does).
void add_step(BuilderJob& j) {
  // The walk starts at First_Proc and not at the current step, so the new step lands at the end
  // whichever step is current. The list must already hold one step.
  BuilderProc* last = j.First_Proc;
  while (last->next) last = last->next;
  last->next = create_next_proc(last);
  j.BuilderProcs = last->next;
  // The count goes up first, because the new step's position is the new total: a one-step job ends
  // with total 2 and position 2.
  ++j.Total_Num_Steps;
  j.Step_Num = j.Total_Num_Steps;
}

// Gives each test its own directory and a known configuration. The helpers write a text, restore
// it into job_ or save a job, and hand back text that can be compared whole.
class BuilderReaderTest : public BuilderTestCase {
 protected:
  void SetUp() override {
    BuilderTestCase::SetUp();
    // Kept so that TearDown can return here before it removes the test's directory.
    ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
    char pattern[] = "/tmp/qv_reader_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // The resolved name is the one kept, so the paths that tests expect inside messages hold no
    // symbolic links.
    char real[PATH_MAX];
    ASSERT_NE(realpath(pattern, real), nullptr);
    dir_ = real;
    // Starting point for each test: a BACKFILL scheduler and no multicluster. Tests of the other
    // cases overwrite these globals after SetUp has run.
    config_info.sched_type = "BACKFILL";
    config_info.mcluster_name = "";
    config_info.rset_mode = 0;
    // The adapter conversion draws on these names: a requirement for "ethernet" ends up as en0 in
    // one of the statement rows.
    builder_info.adapters = {"css0", "en0"};
    builder_info.adapter_count = 2;
    builder_info.resources = {"ConsumableCpus", "ConsumableMemory", "scratch"};
    // Runs parallel to resources by index, so the first two names are flagged and scratch is not.
    // resource_count has to be kept equal to the number of names by hand.
    builder_info.resource_is_machine = {1, 1, 0};
    builder_info.resource_count = 3;
    // staff is the group the full job uses. A name outside this list, such as nogroup, is still
    // stored but brings a message.
    builder_info.groups = {"staff", " "};
    builder_info.group_count = 2;
  }
  void TearDown() override {
    BuilderTestCase::TearDown();
    // Leaves the test's directory, should a test have entered it, before that directory is
    // removed.
    ASSERT_EQ(chdir(cwd_), 0);
    std::string rm = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(rm.c_str()), 0);
  }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file. The text is therefore complete on disk before the path is returned to a caller that
    // reads it.
    std::ofstream(path) << text;
    return path;
  }
  // The job written quietly to name, as its text.
  std::string saved(BuilderJob& job, const std::string& name) {
    std::string path = dir_ + "/" + name;
    // EXPECT and not ASSERT, because a gtest ASSERT cannot be used in a function that returns a
    // value. After a failed save the caller still gets whatever text the file holds.
    EXPECT_EQ(cmdSaveJob(job, path.c_str(), 1), BUILD_SAVE_WRITTEN);
    return file_text(path);
  }
  // Reads text (written to name) into a fresh job of its own and writes that job again.
  std::string round_trip(const std::string& name, const std::string& text) {
    std::string path = write(name, text);
    // Declared before the job so that it is destroyed after it; the attached job never outlives
    // its form.
    BuilderFormRecorder form;
    BuilderJob job;
    job.attach(&form);
    EXPECT_EQ(build_restore_job(job, path.c_str()), 1);
    // The second writing gets a name of its own, so ex1.cmd and ex1.cmd.again are both there to
    // compare.
    return saved(job, name + ".again");
  }
  // Reads text as a job command file into job_ (Restore).
  int restore(const std::string& text, const std::string& name = "in.cmd") {
    // path_ is kept because several messages quote the full path of the file that was read.
    path_ = write(name, text);
    // Drops what earlier reads printed, so a later messages_.has() can only match text from this
    // restore.
    messages_.clear();
    return build_restore_job(job_, path_.c_str());
  }
  BuilderProc& first() { return *job_.First_Proc; }
  // Only for jobs of two steps or more: with a single step, next is null and there is nothing to
  // refer to.
  BuilderProc& second() { return *job_.First_Proc->next; }

  char cwd_[PATH_MAX];
  std::string dir_, path_;
};

// A two-step job with most statements: the first parallel, the second serial.
void build_full_job(BuilderJob& j, const std::string& dir) {
  // The setters act on the current step, so everything up to add_step fills the first step and
  // everything after it fills the second.
  cmdSetJobName(j, "full");
  cmdSetJobType(j, 1);
  cmdSetExecutable(j, "/bin/echo");
  cmdSetParameters(j, "alpha beta");
  cmdSetStdin(j, "/dev/null");
  cmdSetStdout(j, "out.$(jobid)");
  cmdSetStderr(j, "err.txt");
  cmdSetWorkdir(j, dir.c_str());
  cmdSetNotifyUser(j, "someone@example.com");
  cmdSetStartDate(j, "01/02/2027");
  cmdSetStartTime(j, "10:30:00");
  cmdSetPriority(j, "50");
  cmdSetImageSize(j, "1024");
  cmdSetClass(j, "small");
  cmdSetHold(j, "user");
  cmdSetAccountNo(j, "acct1");
  cmdSetEnvironment(j, "COPY_ALL");
  cmdSetCopyEnv(j, "all");
  cmdSetShell(j, "/bin/sh");
  cmdSetGroup(j, "staff");
  cmdSetStepName(j, "one");
  cmdSetNumber(j, "3");
  cmdSetComment(j, "a comment");
  // Value 3 is "never": after the round trip the test finds the Notify_Never toggle on.
  cmdSetNotification(j, 3);
  cmdSetRestart(j, 0);
  cmdSetReqArchitecture(j, "x86_64");
  cmdSetReqOpSys(j, "Linux");
  cmdSetReqMemory(j, "512");
  cmdSetPrfDisk(j, "100");
  cmdSetCpuLimit(j, "10");
  cmdSetCoreLimit(j, "11");
  cmdSetDataLimit(j, "12");
  cmdSetFileLimit(j, "13");
  cmdSetStackLimit(j, "14");
  cmdSetRssLimit(j, "15");
  cmdSetJobCPULimit(j, "16");
  cmdSetWallClockLimit(j, "300");
  cmdSetNodeUsage(j, "shared");
  // The blank after the last resource belongs to the stored form; the reader builds the same shape
  // when it normalises a statement.
  cmdSetResources(j, "ConsumableCpus(4) ConsumableMemory(512mb) scratch(2) ");
  // Model 1 goes with a node range plus tasks per node. The values below are written as "node =
  // 2,4", and the NodeModel_TPN toggle is on after reading.
  cmdSetNodeModel(j, 1);
  cmdSetMinNode(j, "2");
  cmdSetMaxNode(j, "4");
  cmdSetTasksPerNode(j, "2");
  cmdSetNet(j, "MPI");
  cmdSetMPINetType(j, "css0");
  // The codes turn into words in the written statement: usage 0 is shared, mode 1 is US and
  // service class 0 is low, which gives "css0,shared,US,low" before the instance and rcxtblock
  // counts.
  cmdSetNetUsage1(j, 0);
  cmdSetNetMode1(j, 1);
  cmdSetNetSClass1(j, 0);
  cmdSetMpiInstances(j, "2");
  cmdSetMpiRcxtBlocks(j, "4");
  cmdSetLargePage(j, 2);
  cmdSetBulkXfer(j, "yes");
  cmdSetRset(j, "rset_mcm_affinity");
  // One call for each group of options: 1, 3 and 6 are written as mcm_mem_pref, mcm_sni_req and
  // mcm_distribute. They are from different groups, so none of them displaces another.
  cmdSetMcm(j, 1);
  cmdSetMcm(j, 3);
  cmdSetMcm(j, 6);
  cmdSetCheckpoint(j, 1);
  cmdSetCkptFile(j, "ck.file");
  cmdSetCkptDir(j, "/tmp");
  cmdSetCkptLimit(j, "100");
  // From here on the second step is current. It gets opposite choices where it can, such as
  // restart 1 after 0 and bulk transfer "no" after "yes", so a value leaking from one step to the
  // other changes the text.
  add_step(j);
  cmdSetJobType(j, 0);
  cmdSetExecutable(j, "/bin/date");
  cmdSetStepName(j, "two");
  cmdSetDependency(j, "one == 0");
  cmdSetNotification(j, 1);
  cmdSetCheckpoint(j, 0);
  cmdSetRestart(j, 1);
  cmdSetSameNodes(j, 0);
  cmdSetRestartCkpt(j, 0);
  cmdSetLargePage(j, 3);
  cmdSetBulkXfer(j, "no");
  cmdSetCopyEnv(j, "master");
  cmdSetResources(j, "scratch(1) ");
  // Script lines belong to the job as a whole and are held by the first step. Each entry carries
  // its own newline.
  j.First_Proc->script_lines = {"echo first\n", "echo second\n"};
  // Puts the job in the state a restore leaves behind, with the first step current at position 1.
  j.BuilderProcs = j.First_Proc;
  j.Step_Num = 1;
}

TEST_F(BuilderReaderTest, WrittenJobComesBackTheSame) {
  build_full_job(job_, dir_);
  // This first writing is the reference. The pieces looked for below make sure it holds the harder
  // statements before it is trusted as the expected result.
  std::string text = saved(job_, "full.cmd");
  // The job holds what it was given (a statement the writer leaves out would not test much).
  for (const char* piece : {"# @ network.MPI = css0,shared,US,low,instances=2,rcxtblocks=4\n",
                            "# @ mcm_affinity_options = mcm_mem_pref mcm_sni_req mcm_distribute\n", "# @ node = 2,4\n",
                            "# @ startdate = 01/02/2027 10:30:00\n", "\necho first\necho second\n"})
    EXPECT_NE(text.find(piece), std::string::npos) << piece << "\n" << text;

  // ASSERT, since the checks below reach into a second step that exists only if the read
  // succeeded.
  ASSERT_EQ(restore(text, "full.cmd"), 1) << messages_.all();
  EXPECT_EQ(job_.Total_Num_Steps, 2);
  EXPECT_EQ(job_.BuilderProcs, job_.First_Proc);
  EXPECT_EQ(job_.Step_Num, 1);
  EXPECT_TRUE(messages_.has("Setting Job Builder fields from " + path_ + ".\n"));
  // Comparing the whole text covers every statement the writer puts out, so a value lost, changed
  // or moved to the other step fails here without a check of its own.
  EXPECT_EQ(saved(job_, "again.cmd"), text);
  // The first step shows in the form.
  EXPECT_EQ(form_.fields["BuildExecutable"], "/bin/echo");
  EXPECT_EQ(form_.fields["BuildWallClockLimit"], "300");
  EXPECT_TRUE(form_.getToggle("Notify_Never"));
  EXPECT_TRUE(form_.getToggle("NodeModel_TPN"));
  // The set value was "x86_64"; the blank is added by the read. It does not alter the written
  // requirement, which is why the texts above can still be equal.
  EXPECT_EQ(s(first().req_arch), "x86_64 ");
  EXPECT_EQ(s(second().dependency), "one == 0");
}

TEST_F(BuilderReaderTest, TheWindowsTwoStepJobComesBackByteForByte) {
  // The statements stand in the writer's own order, and the blank lines after each queue count
  // too, because the final check compares every byte. The second step has no input, error or
  // initialdir, so the test also fails if these are filled in from the first step.
  std::string text =
      "#!/bin/ksh\n# @ job_name = guijob\n# @ job_type = serial\n# @ executable = built.sh\n"
      "# @ arguments = alpha\n# @ input = /dev/null\n# @ output = built.out\n# @ error = built.err\n"
      "# @ initialdir = " +
      dir_ +
      "\n# @ notify_user = qvtest@host\n# @ step_name = s1\n# @ notification = never\n"
      "# @ checkpoint = no\n# @ restart = no\n"
      "# @ requirements = (Arch == \"x86_64\") && (OpSys == \"Linux\")\n"
      "# @ wall_clock_limit = 300\n# @ queue\n\n"
      "# @ job_type = serial\n# @ executable = /bin/echo\n# @ arguments = second\n"
      "# @ output = second.out\n# @ step_name = s2\n# @ dependency = s1 == 0\n"
      "# @ notification = never\n# @ checkpoint = no\n# @ restart = no\n# @ queue\n\n\n";
  ASSERT_EQ(restore(text, "guijob.cmd"), 1) << messages_.all();
  EXPECT_EQ(job_.Total_Num_Steps, 2);
  EXPECT_TRUE(form_.getToggle("Notify_Never"));
  EXPECT_EQ(form_.fields["BuildWallClockLimit"], "300");
  // The form shows the part as it was read, with the trailing blank, while the saved text below
  // has none inside the quotes.
  EXPECT_EQ(form_.fields["BuildReqArchitecture"], "x86_64 ");
  EXPECT_EQ(saved(job_, "guijob2.cmd"), text);
}

TEST_F(BuilderReaderTest, OneMachineComesBackAsASetOfOne) {
  // The part read back keeps a trailing blank, and a Machine list with a blank is a set.
  ASSERT_EQ(restore("# @ requirements = (Machine == \"m1\")\n# @ queue\n"), 1);
  EXPECT_EQ(s(first().req_machine), "m1 ");
  EXPECT_EQ(s(build_requirements_text(first(), 1)), "(Machine == {\"m1\"} )");
}

// A job whose written text does not come back whole: what the second writing says instead.
struct ExceptionRow {
  const char* name;
  // Runs on a new serial job that already has an executable and restart off, and adds only what
  // the row is about.
  std::function<void(BuilderJob&)> build;
  const char* first_line;   // in the first writing
  const char* second_line;  // in its place in the second ("" none)
};

TEST_F(BuilderReaderTest, WhatDoesNotComeBack) {
  // In each row exactly one line of the first writing is expected to differ in the second. An
  // empty second_line means that the statement disappears.
  const ExceptionRow rows[] = {
      {"a start date alone is ignored", [](BuilderJob& j) { cmdSetStartDate(j, "01/02/2027"); },
       "# @ startdate = 01/02/2027\n", ""},
      {"a start time alone is ignored", [](BuilderJob& j) { cmdSetStartTime(j, "10:00:00"); },
       "# @ startdate = 10:00:00\n", ""},
      {"gf_node_mode is not read",
       [](BuilderJob& j) {
         cmdSetJobType(j, 2);
         cmdSetGFRequest(j, 1);
         // Stored directly in the step, beside gf_request 1, the request kind that goes with a
         // size.
         j.BuilderProcs->gf_size = 32;
         cmdSetGFNodeMode(j, 1);
       },
       "# @ gf_node_mode = CO\n", ""},
      {"two Arch names become the free requirement", [](BuilderJob& j) { cmdSetReqArchitecture(j, "R6000 PPC"); },
       "# @ requirements = (Arch == \"R6000\") && (Arch == \"PPC\")\n",
       "# @ requirements =  ((Arch == \"R6000\") && (Arch == \"PPC\"))\n"},
      {"a version part becomes the free requirement", [](BuilderJob& j) { cmdSetReqQV_Version(j, "3"); },
       "# @ requirements =  (QV_Version >= \"3\")\n", "# @ requirements =  ((QV_Version >= \"3\"))\n"},
      {"a later step's network keeps the capitals",
       [](BuilderJob& j) {
         // The first step stays serial and the network goes to the second. The capitals survive
         // only in a step after the first, so a one-step job would not show this case.
         add_step(j);
         cmdSetJobType(j, 1);
         cmdSetNet(j, "MPI");
         cmdSetMPINetType(j, "css0");
         cmdSetNetUsage1(j, 1);
       },
       "# @ network.MPI = css0,not_shared\n", "# @ network.MPI = css0,Not_Shared\n"},
  };
  int n = 0;
  for (const ExceptionRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Every row has its own form and job, so no setting from one row reaches the text of the next.
    BuilderFormRecorder form;
    BuilderJob job;
    job.attach(&form);
    cmdSetJobType(job, 0);
    cmdSetRestart(job, 0);
    cmdSetExecutable(job, "/bin/true");
    r.build(job);
    // The running number gives each row a separate file: ex1.cmd, ex2.cmd and so on.
    std::string name = "ex" + std::to_string(++n) + ".cmd";
    std::string text = saved(job, name);
    size_t at = text.find(r.first_line);
    // Must stop the test here: a position of npos passed to replace below would throw
    // out_of_range.
    ASSERT_NE(at, std::string::npos) << text;
    // The expectation is the first writing with that one line swapped. For a lone start date, "# @
    // startdate = 01/02/2027\n" is cut out and every other byte must come back unchanged.
    std::string expected = text;
    expected.replace(at, std::strlen(r.first_line), r.second_line);
    EXPECT_EQ(round_trip(name, text), expected);
  }
}

// An unsupported keyword does not fail the read. The statement before it is applied, with gf_size
// setting request kind 1 by itself, and the mode stays at 0.
TEST_F(BuilderReaderTest, GfNodeModeIsReported) {
  ASSERT_EQ(restore("# @ job_type = Gridframe\n# @ gf_size = 32\n# @ gf_node_mode = CO\n# @ queue\n"), 1);
  EXPECT_TRUE(
      messages_.has("2539-143 The \"gf_node_mode\" keyword in " + path_ + " is not supported by the job builder.\n"));
  EXPECT_EQ(first().gf_size, 32);
  EXPECT_EQ(first().gf_request, 1);
  EXPECT_EQ(first().gf_node_mode, 0);
}

// An NQS script names no executable, so the script file itself becomes the program. Its #QSUB
// lines turn into step fields, and a single line may carry several options, here -r and -lt.
TEST_F(BuilderReaderTest, NqsScriptIsTheStepsProgram) {
  ASSERT_EQ(restore("#!/bin/sh\n#QSUB -o out.txt\n#QSUB -r nqsjob -lt 10\necho hello\n", "job.nqs"), 1)
      << messages_.all();
  EXPECT_EQ(s(first().executable), path_);
  EXPECT_EQ(s(first().output), "out.txt");
  EXPECT_EQ(s(first().job_name), "nqsjob");
  EXPECT_EQ(s(first().cpu_limit), "10");
  // The interpreter line and the #QSUB lines are left out; only the commands remain as script
  // lines.
  EXPECT_EQ(first().script_lines, (std::vector<string>{"echo hello\n"}));
  EXPECT_EQ(form_.fields["BuildExecutable"], path_);
  // NQS options are case-sensitive: -LT is no option of the table.
  ASSERT_EQ(restore("#QSUB -LT 10\n", "job2.nqs"), 1);
  // Empty also shows that the limit of 10 from the first read was not carried into this one.
  EXPECT_TRUE(first().cpu_limit.empty());
  EXPECT_TRUE(messages_.has("2539-143 The \"-LT\" keyword"));
}

// A small job command file read with Restore: the step records afterwards.
struct StatementRow {
  const char* name;
  const char* sched;  // the scheduler type
  const char* text;
  // Packs the fields of interest into one string, so that rows about quite different fields share
  // a single comparison.
  std::function<std::string(BuilderJob&)> got;
  std::string expected;
  const char* message;  // null: nothing but the "Setting Job Builder fields" line
};

std::string steps_of(BuilderJob& j) { return std::to_string(j.Total_Num_Steps); }

TEST_F(BuilderReaderTest, StatementsSetTheSteps) {
  // The rows fall into three kinds: statements that set fields, bad values that are reported and
  // leave the field at its default, and keywords the builder does not take. None of them makes the
  // restore fail.
  const StatementRow rows[] = {
      {"a #@ file", "BACKFILL", "#@ executable = /bin/date\n#@ arguments = x y\n#@ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->executable) + "|" + s(j.First_Proc->arguments); }, "/bin/date|x y",
       nullptr},
      {"keywords in any case", "BACKFILL",
       "# @ Cpu_Limit = 10\n# @ job_type = parallel\n# @ NETWORK.MPI = css0,shared\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->cpu_limit) + "|" + s(j.First_Proc->mpi_adapter); }, "10|css0",
       nullptr},
      {"node = 2,4 under BACKFILL", "BACKFILL", "# @ job_type = parallel\n# @ node = 2,4\n# @ queue\n",
       [](BuilderJob& j) {
         // Both numbers are stored, and the node statement alone selects model 1 under this
         // scheduler. The same text under QV_DEFAULT leaves the model at 0.
         const BuilderProc& p = *j.First_Proc;
         return std::to_string(p.min_nodes) + "," + std::to_string(p.max_nodes) + " model " +
                std::to_string(p.node_model);
       },
       "2,4 model 1", nullptr},
      {"node = ,4", "BACKFILL", "# @ job_type = parallel\n# @ node = ,4\n# @ queue\n",
       [](BuilderJob& j) {
         // A missing first number leaves the minimum at -1, which means not set; 0 would be a
         // number.
         const BuilderProc& p = *j.First_Proc;
         return std::to_string(p.min_nodes) + "," + std::to_string(p.max_nodes);
       },
       "-1,4", nullptr},
      {"node = 2 after an earlier step's total_tasks", "BACKFILL",
       "# @ job_type = parallel\n# @ total_tasks = 4\n# @ queue\n# @ job_type = parallel\n# @ node = 2\n# @ "
       "queue\n",
       [](BuilderJob& j) {
         // The later step names only node and has no total_tasks, yet it ends with model 2, where
         // "node = 2,4" in a one-step file gives model 1. The first step keeps its own total of 4.
         const BuilderProc& p = *j.First_Proc->next;
         return std::to_string(p.min_nodes) + " model " + std::to_string(p.node_model) + " first " +
                s(j.First_Proc->total_tasks);
       },
       "2 model 2 first 4", nullptr},
      {"node under QV_DEFAULT has no model", "QV_DEFAULT", "# @ job_type = parallel\n# @ node = 2,4\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->node_model); }, "0", nullptr},
      {"tasks_per_node under QV_DEFAULT", "QV_DEFAULT", "# @ job_type = parallel\n# @ tasks_per_node = 2\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->tasks_per_node); }, "",
       "2539-155  The tasks_per_node keyword from your input file is not supported by the QV_DEFAULT scheduler.  It "
       "is ignored.\n"},
      {"blocking under GANG", "GANG", "# @ job_type = parallel\n# @ total_tasks = 8\n# @ blocking = 4\n# @ queue\n",
       [](BuilderJob& j) {
         // A number gives kind 2 and is kept as text. Blocking selects model 3, although
         // total_tasks comes before it in the file.
         const BuilderProc& p = *j.First_Proc;
         return std::to_string(p.blocking_kind) + " " + s(p.blocking) + " model " + std::to_string(p.node_model);
       },
       "2 4 model 3", nullptr},
      {"blocking unlimited in a later step", "BACKFILL",
       "# @ executable = /bin/a\n# @ queue\n# @ job_type = parallel\n# @ blocking = UNLIMITED\n# @ queue\n",
       [](BuilderJob& j) {
         // UNLIMITED gives kind 3 with the same model 3 as a number. The step looked at is the
         // second, to show that a later step is handled too.
         const BuilderProc& p = *j.First_Proc->next;
         return std::to_string(p.blocking_kind) + " model " + std::to_string(p.node_model);
       },
       "3 model 3", nullptr},
      {"blocking of a word", "BACKFILL", "# @ blocking = some\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->blocking_kind); }, "0",
       "2539-180 Blocking, some, is not valid.  It is ignored.\n"},
      {"task geometry", "BACKFILL", "# @ job_type = parallel\n# @ task_geometry = {(0,2)(1,3)}\n# @ queue\n",
       [](BuilderJob& j) {
         // The geometry names tasks 0 to 3 once each. The next row's {(0,2)} skips task 1 and is
         // refused, which leaves the field empty.
         return s(j.First_Proc->task_geometry) + " model " + std::to_string(j.First_Proc->node_model);
       },
       "{(0,2)(1,3)} model 4", nullptr},
      {"a task geometry that is not one", "BACKFILL", "# @ task_geometry = {(0,2)}\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->task_geometry); }, "",
       "2539-179  task_geometry, {(0,2)}, is not valid.  It is ignored.\n"},
      {"checkpoint = system_initiated", "BACKFILL", "# @ checkpoint = system_initiated\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->checkpoint); }, "2",
       "checkpoint = system_initiated is translated to interval.\n"},
      {"checkpoint = user_initiated", "BACKFILL", "# @ checkpoint = User_Initiated\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->checkpoint); }, "1",
       "checkpoint = user_initiated is translated to yes.\n"},
      {"mcm words of one group twice", "BACKFILL",
       "# @ rset = RSET_MCM_AFFINITY\n# @ mcm_affinity_options = mcm_mem_req MCM_MEM_PREF mcm_accumulate other\n# "
       "@ queue\n",
       [](BuilderJob& j) {
         // The first word of a group wins: mcm_mem_req sets the memory option to 0, and
         // MCM_MEM_PREF is then dropped with a message that quotes it as written. No sni word is
         // given, so that option stays at -1, and mcm_accumulate sets the last one to 7.
         const BuilderProc& p = *j.First_Proc;
         return s(p.rset) + " " + std::to_string(p.mcm_mem) + " " + std::to_string(p.mcm_sni) + " " +
                std::to_string(p.mcm_alloc);
       },
       "rset_mcm_affinity 0 -1 7",
       "The mcm affinity option MCM_MEM_PREF is ignored because it cannot be used with the option mcm_mem_req.\n"},
      {"an unknown keyword, the others applied", "BACKFILL",
       "# @ executable = /bin/a\n# @ bogus_kw = 1\n# @ output = o\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->executable) + "|" + s(j.First_Proc->output); }, "/bin/a|o",
       "2539-143 The \"bogus_kw\" keyword in "},
      {"a requirement attribute as a statement", "BACKFILL", "# @ arch = x\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->req_arch); }, "", "2539-143 The \"arch\" keyword in "},
      {"node_resources is not the builder's", "BACKFILL", "# @ node_resources = scratch(1)\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->resources); }, "", "2539-143 The \"node_resources\" keyword in "},
      {"a bad notification", "BACKFILL", "# @ notification = sometimes\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->notification); }, "1",
       "2539-132  sometimes is not a valid notification option. It is ignored.\n"},
      {"a bad restart", "BACKFILL", "# @ restart = maybe\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->restart); }, "no",
       "2539-134  maybe is not a valid Restart option. It is ignored.\n"},
      {"a bad job type", "BACKFILL", "# @ job_type = pvm\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->job_type_code); }, "0",
       "2539-139  pvm is not a valid job type option. It is ignored.\n"},
      {"a bad hold", "BACKFILL", "# @ hold = Never\n# @ queue\n", [](BuilderJob& j) { return s(j.First_Proc->hold); },
       "", "2539-099 Hold, never, is not valid.  It is ignored.\n"},
      {"hold in capitals", "BACKFILL", "# @ hold = UserSys\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->hold); }, "usersys", nullptr},
      {"a bad large page", "BACKFILL", "# @ large_page = x\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->large_page); }, "0",
       "2539-106 Large Page, x, is not valid.  It is ignored.\n"},
      {"large page M in a later step", "BACKFILL",
       "# @ executable = a\n# @ queue\n# @ large_page = Mandatory\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->next->large_page); }, "2", nullptr},
      {"pvm tasks", "BACKFILL", "# @ pvm_tasks = 2\n# @ queue\n", [](BuilderJob& j) { return steps_of(j); }, "1",
       "build_restore: 2512-618 Version "},
      {"a group that is not configured", "BACKFILL", "# @ group = nogroup\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->group); }, "nogroup",
       "2539-109 nogroup is not a configured group name. Verify the group statement before submitting the job.\n"},
      {"a cluster file outside a multicluster", "BACKFILL", "# @ cluster_input_file = /a,/b\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->cluster_input_count); }, "0",
       "The cluster_input_file keyword is ignored.\n"},
      {"resources normalised in a later step", "BACKFILL",
       "# @ executable = a\n# @ queue\n# @ resources = ConsumableMemory(512 mb) scratch(2)\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->next->resources); }, "ConsumableMemory(512mb) scratch(2) ", nullptr},
      {"a bad resources statement", "BACKFILL", "# @ resources = scratch(\n# @ queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->resources); }, "",
       "2539-183 The resources statement is not valid.  It is ignored.\n"},
      {"a network statement after a converted adapter", "BACKFILL",
       "# @ job_type = parallel\n# @ requirements = (Adapter == \"ethernet\")\n# @ network.MPI = css0,US\n# @ "
       "queue\n",
       [](BuilderJob& j) { return s(j.First_Proc->mpi_adapter) + " " + s(j.First_Proc->mpi_mode); }, "en0 IP",
       "2539-158  The network statement in your input file is ignored because an Adapter Requirement was converted "
       "to a network statement.\n"},
      {"network.MPI_ZCOM", "BACKFILL", "# @ job_type = parallel\n# @ network.MPI_ZCOM = css0,US\n# @ queue\n",
       [](BuilderJob& j) { return std::to_string(j.First_Proc->mpi_zcom) + " " + s(j.First_Proc->mpi_adapter); },
       "1 css0", nullptr},
      {"a Gridframe shape request", "BACKFILL",
       "# @ job_type = Gridframe\n# @ gf_shape = 2x2x1\n# @ gf_rotate = false\n# @ gf_connection = Mesh\n# @ "
       "queue\n",
       [](BuilderJob& j) {
         // A shape makes the request kind 2. The words become codes: false is rotate 2 and Mesh is
         // connection 2, whereas 0 is what remains when no valid word was given.
         const BuilderProc& p = *j.First_Proc;
         return std::to_string(p.gf_request) + " " + std::to_string(p.gf_shape[0]) + "x" +
                std::to_string(p.gf_shape[1]) + "x" + std::to_string(p.gf_shape[2]) + " rotate " +
                std::to_string(p.gf_rotate) + " connection " + std::to_string(p.gf_connection);
       },
       "2 2x2x1 rotate 2 connection 2", nullptr},
      {"a Gridframe partition and a bad rotate", "BACKFILL",
       "# @ job_type = Gridframe\n# @ gf_partition = P1\n# @ gf_rotate = sideways\n# @ gf_connection = ring\n# "
       "@ queue\n",
       [](BuilderJob& j) {
         // A partition makes the request kind 3. Neither "sideways" nor "ring" is a known word, so
         // rotate and connection both stay at 0; the message looked for is the one about rotate.
         const BuilderProc& p = *j.First_Proc;
         return std::to_string(p.gf_request) + " " + s(p.gf_partition) + " " + std::to_string(p.gf_rotate) + " " +
                std::to_string(p.gf_connection);
       },
       "3 P1 0 0", "2539-114 sideways is not a valid gf_rotate option. It is ignored.\n"},
      {"two steps with Restore", "BACKFILL",
       "# @ executable = /bin/one\n# @ queue\n# @ executable = /bin/two\n# @ queue\n",
       [](BuilderJob& j) { return steps_of(j) + " " + s(j.First_Proc->next->executable); }, "2 /bin/two", nullptr},
  };
  // All rows share job_, so this also shows that a restore replaces the steps of the row before
  // it.
  for (const StatementRow& r : rows) {
    SCOPED_TRACE(r.name);
    // Set before the restore, because the scheduler type decides which statements are taken while
    // the file is read.
    config_info.sched_type = r.sched;
    // Each row starts from a serial job (Restore keeps the job type it finds).
    cmdSetJobType(job_, 0);
    // A bad value is ignored and reported; the read as a whole still returns 1 in every row.
    ASSERT_EQ(restore(r.text), 1) << messages_.all();
    EXPECT_EQ(r.got(job_), r.expected);
    // Some rows hold only the start of a message, up to the point where the file's path follows.
    if (r.message) {
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    }
  }
}

TEST_F(BuilderReaderTest, ResourcesWithoutConfiguredResources) {
  // The list and its count are cleared together, since they describe the same table. The statement
  // is well formed, so it is dropped for its unknown name and not for its syntax.
  builder_info.resources.clear();
  builder_info.resource_count = 0;
  ASSERT_EQ(restore("# @ resources = scratch(1)\n# @ queue\n"), 1);
  EXPECT_TRUE(first().resources.empty());
  EXPECT_TRUE(messages_.has("2539-188 The consumable resource scratch(1) is not defined.  It is ignored.\n"));
}

TEST_F(BuilderReaderTest, KeywordsOfTheOpenCodes) {
  // The processor keywords end up in the node range: 2 and 4 become min_nodes and max_nodes, with
  // model 1, just as "node = 2,4" would give.
  ASSERT_EQ(restore("# @ job_type = parallel\n# @ min_processors = 2\n# @ max_processors = 4\n"
                    "# @ parallel_path = /p\n# @ tracker = t\n# @ queue\n"),
            1);
  EXPECT_EQ(first().min_nodes, 2);
  EXPECT_EQ(first().max_nodes, 4);
  EXPECT_EQ(first().node_model, 1);
  EXPECT_EQ(s(first().parallel_path), "/p");
  // tracker is passed over without a word.
  EXPECT_FALSE(messages_.has("2539-143")) << messages_.all();
}

TEST_F(BuilderReaderTest, ClusterFilesInAMulticluster) {
  // The cluster statements are only taken when a multicluster name is set; with the fixture's
  // empty name they are ignored with a message.
  config_info.mcluster_name = "mc";
  ASSERT_EQ(restore("# @ cluster_input_file = /a,/b\n# @ cluster_input_file = /c,/d\n# @ cluster_output_file = "
                    "/o,/p\n# @ cluster_list = c1 c2\n# @ queue\n"),
            1)
      << messages_.all();
  // Repeated statements add to the list. Each entry keeps its pair as one text, so "/a,/b" and
  // "/c,/d" make two entries and not four.
  EXPECT_EQ(first().cluster_input_count, 2);
  EXPECT_EQ(s(first().cluster_input_files[0]), "/a,/b");
  EXPECT_EQ(s(first().cluster_input_files[1]), "/c,/d");
  EXPECT_EQ(first().cluster_output_count, 1);
  EXPECT_EQ(s(first().cluster_list), "c1 c2");
}

TEST_F(BuilderReaderTest, ClusterFileListGrowsPastItsRoom) {
  config_info.mcluster_name = "mc";
  // Room for two entries against four statements, so the list has to grow while the file is being
  // read.
  job_.cluster_infile_slots = 2;
  std::string text;
  for (int i = 0; i < 4; ++i) text += "# @ cluster_input_file = /l" + std::to_string(i) + ",/r\n";
  ASSERT_EQ(restore(text + "# @ queue\n"), 1);
  EXPECT_EQ(first().cluster_input_count, 4);
  // At least four: the room may be larger than the number used, which is what cluster_input_count
  // tells.
  EXPECT_GE(first().cluster_input_files.size(), 4u);
  EXPECT_EQ(s(first().cluster_input_files[3]), "/l3,/r");
}

TEST_F(BuilderReaderTest, DefaultsFileAppliesOnlyItsFirstStep) {
  std::string path = write("skel",
                           "# @ executable = /bin/one\n# @ output = o1\n# @ queue\n"
                           "# @ executable = /bin/two\n# @ queue\nscript line\n");
  // The last argument, 1, reads the file as defaults, the way Build_Dialogue_Defaults does. The
  // second step and the script line are both passed over.
  ASSERT_EQ(build_restore(job_, path.c_str(), 1), 1);
  EXPECT_EQ(job_.Total_Num_Steps, 1);
  EXPECT_EQ(s(first().executable), "/bin/one");
  EXPECT_EQ(s(first().output), "o1");
  EXPECT_TRUE(first().script_lines.empty());
}

TEST_F(BuilderReaderTest, ScriptLinesAfterTheStatements) {
  ASSERT_EQ(restore("#!/bin/ksh\n# @ executable = /bin/a\n# @ queue\n\necho one\n# a comment\n\necho two\n"), 1);
  // Blank lines and comment lines among the commands are dropped, so only the two echo lines
  // remain, in file order.
  EXPECT_EQ(first().script_lines, (std::vector<string>{"echo one\n", "echo two\n"}));
}

TEST_F(BuilderReaderTest, NonAsciiLinesAreReported) {
  ASSERT_EQ(restore("# @ comment = caf\xc3\xa9\n# @ queue\n"), 1);
  EXPECT_TRUE(
      messages_.has("2539-159 The input file contains non-ASCII characters,\n # @ comment = caf\xc3\xa9\nThis "
                    "line will be ignored.\n"));
  // Only reported: the library's reader gets the whole file.
  EXPECT_EQ(s(first().comment), "caf\xc3\xa9");
}

TEST_F(BuilderReaderTest, NlsCheckCountsAndRewinds) {
  // The accented letter is two bytes in UTF-8, so the last line has four such bytes and still
  // counts once. With the comment line that makes 2.
  std::string path = write("n.cmd", "# a comment \xc3\xa9\nplain\nbad \xc3\xa9\xc3\xa9\n");
  FILE* f = std::fopen(path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(nls_check_file(f), 2);
  // The file must be back at its start, so that whoever reads it next gets it whole.
  EXPECT_EQ(std::ftell(f), 0);
  std::fclose(f);
}

TEST_F(BuilderReaderTest, TvbUserAdapterAsksOnceTheFileIsRead) {
  // Static so that the lambda can use it without a capture. It outlives one run of the test, hence
  // the separate reset to 0.
  static int asked;
  asked = 0;
  // The hook is shared by the whole program, so the previous one is kept and put back at the end.
  auto saved = builder_confirm_tvb_user_hook;
  builder_confirm_tvb_user_hook = [](BuilderJob&) { ++asked; };
  ASSERT_EQ(restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"tvb_user\")\n# @ queue\n"), 1);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(job_.conv_tvb_user, 1);
  // A network statement after it: not asked, reported instead.
  ASSERT_EQ(restore("# @ job_type = parallel\n# @ requirements = (Adapter == \"TVB_User\")\n# @ network.MPI = "
                    "css0,US\n# @ queue\n"),
            1);
  // The counter was not reset between the reads, so 1 means that the second file asked nothing.
  EXPECT_EQ(asked, 1);
  EXPECT_TRUE(
      messages_.has("XEMSG150  The Adapter TVB_User in the \"Requirements\" line is ignored because there is "
                    "already a network keyword in the job cmd file.\n"));
  builder_confirm_tvb_user_hook = saved;
}

// Restore keeps the job it held when the file cannot be read.
struct UnreadableRow {
  const char* name;
  const char* file;     // in the test's directory; "" the directory itself
  const char* content;  // written first (null: the file is not made)
  const char* message;  // printed besides the dialog (null: none looked for)
};

TEST_F(BuilderReaderTest, FailedRestoreKeepsTheJob) {
  const UnreadableRow rows[] = {
      {"no such file", "nosuch.cmd", nullptr, "2539-131 Cannot open file "},
      {"a directory", "", nullptr, nullptr},
      {"a malformed statement", "bad.cmd", "# @ executable /bin/x\n", nullptr},
  };
  for (const UnreadableRow& r : rows) {
    SCOPED_TRACE(r.name);
    std::string path = *r.file ? dir_ + "/" + r.file : dir_;
    if (r.content) write(r.file, r.content);
    // Drops the steps left by the row before, so that one add_step gives exactly two steps again.
    fresh_procs(job_);
    cmdSetExecutable(job_, "/bin/a");
    add_step(job_);
    cmdSetExecutable(job_, "/bin/b");
    // The address is compared later, to show that the old list itself is still in place and not a
    // copy with the same values.
    BuilderProc* kept_first = job_.First_Proc;
    // The setters and add_step above come before this line, so only events of the restore are
    // counted below.
    form_.events.clear();
    messages_.clear();
    EXPECT_EQ(build_restore_job(job_, path.c_str()), 0);
    EXPECT_EQ(job_.First_Proc, kept_first);
    EXPECT_EQ(job_.Total_Num_Steps, 2);
    // The second step was current before the read and has to be current again, not the first one
    // as after a successful restore.
    EXPECT_EQ(job_.Step_Num, 2);
    EXPECT_EQ(s(first().executable), "/bin/a");
    EXPECT_EQ(s(job_.BuilderProcs->executable), "/bin/b");
    // Shown again.
    EXPECT_EQ(form_.fields["BuildExecutable"], "/bin/b");
    auto errors = form_.of("error");
    // Exactly one dialog for each failure. ASSERT, because errors[0] is read next.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].window, "builder");
    EXPECT_EQ(errors[0].text, "Error reading input file, " + path + ".");
    EXPECT_EQ(errors[0].help, 109);
    if (r.message) {
      EXPECT_TRUE(messages_.has(r.message)) << messages_.all();
    }
  }
}

TEST_F(BuilderReaderTest, RestoreKeepsTheJobType) {
  cmdSetJobType(job_, 1);
  add_step(job_);
  // The file names no job_type. The steps are replaced, two becoming one, but the parallel type
  // outlives them.
  ASSERT_EQ(restore("# @ executable = /bin/a\n# @ queue\n"), 1);
  EXPECT_EQ(job_.Total_Num_Steps, 1);
  EXPECT_EQ(first().job_type_code, 1);
  EXPECT_EQ(s(first().job_type), "parallel");
}

TEST_F(BuilderReaderTest, KeywordViews) {
  ASSERT_NE(build_find_keyword("tasks_per_node"), nullptr);
  EXPECT_EQ(build_find_keyword("tasks_per_node")->code, KW_TASKS_PER_NODE);
  EXPECT_EQ(build_find_keyword("executable")->code, KW_EXECUTABLE);
  EXPECT_EQ(build_find_keyword("gf_partition")->code, KW_GF_PARTITION);
  // The lookup is exact about case, although a statement in a file may write its keyword in any
  // case.
  EXPECT_EQ(build_find_keyword("Executable"), nullptr);
  EXPECT_EQ(build_find_keyword("nosuch"), nullptr);
  ASSERT_NE(build_find_nqs("-o"), nullptr);
  EXPECT_EQ(build_find_nqs("-o")->code, KW_OUTPUT);
  // -lT and -lt differ only in case and mean different limits, so NQS options cannot be folded to
  // one case.
  EXPECT_EQ(build_find_nqs("-lT")->code, KW_JOB_CPU_LIMIT);
  EXPECT_EQ(build_find_nqs("-lt")->code, KW_CPU_LIMIT);
  EXPECT_EQ(build_find_nqs(""), nullptr);
  // Every entry of the table is found by its keyword, with its code (tasks_per_node's first).
  for (const KeytabEntry& e : keytab) {
    const KeytabEntry* found = build_find_keyword(e.keyword);
    ASSERT_NE(found, nullptr) << e.keyword;
    // tasks_per_node stands in the table under two codes and the lookup returns the first. The
    // second entry is still found by its keyword, but its code is not compared.
    if (e.code != KW_TASKS_PER_NODE_ALT) {
      EXPECT_EQ(found->code, e.code) << e.keyword;
    }
  }
}

}  // namespace

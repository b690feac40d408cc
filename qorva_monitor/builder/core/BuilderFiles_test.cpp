/*
 * Tests the builder's file, script and submit functions against real files in a temporary
 * directory, with the form, the messages and the started commands recorded instead of shown or
 * run. Each test sets field texts or job values, calls the functions as the windows would, then
 * checks the recorded events, the job and the disk. The working directory, the runner and
 * cmd_Pending_Submits belong to the process, so tests that touch them rely on being put back, by
 * TearDown or by their own last line.
 */
#include "qorva_monitor/builder/core/BuilderFiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "qorva_monitor/builder/core/BuilderFormRecorder.h"
#include "qorva_monitor/core/XqActionFakes.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/core/XqScripts.h"

namespace {

std::string s(const string& v) { return v.c_str(); }

// A file that cannot be opened reads as an empty text, not as an error.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// line runs. An existing file is replaced.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Gives each test its own form recorder, job, message capture and directory, and remembers the
// working directory because some tests change it.
class BuilderFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    job_.attach(&form_);
    char tmpl[] = "/tmp/qv_builder_files_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    cwd_ = cwd;
  }
  void TearDown() override {
    // Leaves the test's directory before it is removed, and keeps the change from reaching the
    // next test.
    ASSERT_EQ(0, chdir(cwd_.c_str()));
    // A recording runner is a local of the test body and is gone by now, so the pointer to it must
    // not stay set.
    xq_set_runner(nullptr);
    std::string rm = "rm -rf " + xq_shell_word(dir_.c_str());
    ASSERT_EQ(0, ::system(rm.c_str()));
  }
  BuilderProc& cur() { return *job_.BuilderProcs; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Declared before job_, which is attached to it, so it is destroyed after the job.
  BuilderFormRecorder form_;
  BuilderJob job_;
  BuilderMessageCapture messages_;
  std::string dir_, cwd_;
};

TEST_F(BuilderFilesTest, SaveNames) {
  form_.fields["BuildExecutable"] = "/bin/date";
  EXPECT_EQ("/bin/date.cmd", builder_save_name(job_));
  form_.fields["BuildExecutable"] = "";
  EXPECT_EQ("", builder_save_name(job_));
  form_.fields["BuildExecutable"] = "/bin/date";
  // The Executable field is still filled here, so the empty name comes from the parallel type
  // alone.
  cmdSetJobType(job_, 1);
  EXPECT_EQ("", builder_save_name(job_));
  job_.keep_fileid = "/tmp/kept.cmd";
  EXPECT_EQ("/tmp/kept.cmd", builder_save_name(job_));
  cmdSetJobType(job_, 0);
  EXPECT_EQ("/tmp/kept.cmd", Build_Dialogue_Save(job_));
}

TEST_F(BuilderFilesTest, SaveAsksBeforeOverwriting) {
  form_.fields["BuildExecutable"] = "/bin/echo";
  Build_Dialogue_Save(job_);
  const std::string file = path("job.cmd");
  // The file does not exist yet, so it is written with no question.
  check_for_file(job_, file);
  EXPECT_TRUE(form_.of("ask").empty());
  EXPECT_NE(std::string::npos, read_text(file).find("# @ executable = /bin/echo\n"));
  EXPECT_EQ(file, s(job_.keep_fileid));

  // An existing file: asked first; No writes nothing, yet the name is kept.
  write_text(file, "old\n");
  // Cleared so that the check below proves the second call stored the name, not the first.
  job_.keep_fileid = "";
  check_for_file(job_, file);
  auto asks = form_.of("ask");
  ASSERT_EQ(1u, asks.size());
  EXPECT_EQ("Attention! File already exists.  Overwrite it?", asks[0].text);
  EXPECT_EQ("Attention", asks[0].name);
  EXPECT_EQ(file, s(job_.keep_fileid));
  ASSERT_TRUE(form_.answer(false));
  EXPECT_EQ("old\n", read_text(file));
  // Yes writes, even with the Prompt setting off (the question is always asked).
  form_.prompt = false;
  check_for_file(job_, file);
  // The recorder adds up events over the whole test: one question from the No round and one from
  // this round.
  ASSERT_EQ(2u, form_.of("ask").size());
  ASSERT_TRUE(form_.answer(true));
  EXPECT_NE(std::string::npos, read_text(file).find("# @ executable = /bin/echo\n"));
  EXPECT_TRUE(messages_.has("was written"));
}

TEST_F(BuilderFilesTest, RestoreOfWhatCannotBeReadKeepsTheJob) {
  cmdSetExecutable(job_, "/bin/kept");
  // A second step is linked in by hand and counted, so the checks below can tell an untouched job
  // from one rebuilt with a single step.
  BuilderProc* second = create_next_proc(job_.First_Proc);
  job_.First_Proc->next = second;
  job_.Total_Num_Steps = 2;
  // Two ways to fail: a name that does not exist, and a directory, which exists and can be opened.
  for (const std::string& bad : {path("nosuch.cmd"), dir_}) {
    SCOPED_TRACE(bad);
    form_.events.clear();
    EXPECT_EQ(-1, read_input_file(job_, bad));
    auto errors = form_.of("error");
    ASSERT_EQ(1u, errors.size());
    EXPECT_EQ("Error reading input file, " + bad + ".", errors[0].text);
    EXPECT_EQ("builder", errors[0].window);
    EXPECT_EQ(109, errors[0].help);
    EXPECT_EQ(2, job_.Total_Num_Steps);
    EXPECT_EQ("/bin/kept", s(job_.First_Proc->executable));
    // Compares the pointer, not the contents: the step must be the same object, not an equal copy.
    EXPECT_EQ(second, job_.First_Proc->next);
    EXPECT_TRUE(job_.keep_fileid.empty());
  }
}

TEST_F(BuilderFilesTest, RestoreKeepsTheName) {
  const std::string file = path("in.cmd");
  write_text(file, "# @ executable = /bin/true\n# @ queue\n");
  ASSERT_EQ(0, read_input_file(job_, file));
  EXPECT_EQ(file, s(job_.keep_fileid));
  EXPECT_EQ("/bin/true", s(job_.First_Proc->executable));
}

TEST_F(BuilderFilesTest, ViewShowsTheJobAndLeavesNoFile) {
  form_.fields["BuildExecutable"] = "/bin/echo";
  std::optional<std::vector<std::string>> lines = BuildView(job_);
  ASSERT_TRUE(lines.has_value());
  ASSERT_FALSE(lines->empty());
  EXPECT_EQ("#!/bin/ksh\n", lines->front());
  bool found = false;
  // The lines come back with their newlines, so the comparison includes one.
  for (const std::string& l : *lines) found = found || l == "# @ executable = /bin/echo\n";
  EXPECT_TRUE(found);
  // The View's own file, by name: other programs of a parallel test run make files of the same
  // pattern.
  const std::string made = TEST_last_view_file();
  EXPECT_EQ(made.rfind("/tmp/xqorva_", 0), 0u) << made;
  EXPECT_NE(access(made.c_str(), F_OK), 0) << made << " is left";
}

TEST_F(BuilderFilesTest, ScriptWindow) {
  Build_Save_Script(job_, "echo one\necho two\n");
  EXPECT_TRUE(messages_.has("Job script has been created.\n"));
  ASSERT_EQ(2u, job_.First_Proc->script_lines.size());
  EXPECT_EQ("echo one\n", s(job_.First_Proc->script_lines[0]));

  EXPECT_EQ("echo one\necho two\n", BuildScript(job_));
  EXPECT_EQ(1u, form_.of("raise").size());

  messages_.clear();
  Build_Save_Script(job_, "");
  EXPECT_TRUE(messages_.has("Current job script has been changed.\n"));
  EXPECT_TRUE(job_.First_Proc->script_lines.empty());
  messages_.clear();
  Build_Save_Script(job_, "");
  // The previous call already emptied the script, so this one counts as creating, although it
  // stores no lines.
  EXPECT_TRUE(messages_.has("Job script has been created.\n"));

  // Get: shown, not stored; a file without lines prints 2539-148.
  const std::string file = path("script.sh");
  write_text(file, "date\n");
  EXPECT_EQ(std::optional<std::string>("date\n"), read_file(job_, file));
  EXPECT_TRUE(job_.First_Proc->script_lines.empty());
  // Never written, so this is the missing file case; the message is the same as for an empty file.
  const std::string none = path("none.sh");
  EXPECT_FALSE(read_file(job_, none).has_value());
  EXPECT_TRUE(messages_.has("2539-148 No input to append from script file " + none + ".\n"));
}

TEST_F(BuilderFilesTest, SubmitFromTheBuilderUsesAPrivateTemporaryFile) {
  form_.fields["BuildExecutable"] = "/bin/echo";
  Build_Dialogue_Submit(job_);
  auto submits = form_.of("submit");
  ASSERT_EQ(1u, submits.size());
  const std::string file = submits[0].window;
  // The temporary name holds the process id, so the expected prefix is built at run time.
  EXPECT_EQ(0u, file.rfind("/tmp/CON" + std::to_string(getpid()) + ".", 0)) << file;
  EXPECT_EQ("qvsubmit " + xq_shell_word(file.c_str()), submits[0].text);
  EXPECT_EQ(1, submits[0].help);
  struct stat st;
  // The file is still there after the submission, so its mode can be checked and the test has to
  // remove it itself.
  ASSERT_EQ(0, stat(file.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  unlink(file.c_str());
  cmd_Pending_Submits = 0;
}

TEST_F(BuilderFilesTest, SubmitWindowMaskAndDirectoryChange) {
  ASSERT_EQ(0, chdir(dir_.c_str()));
  // The temporary directory may be reached through a symbolic link, while getcwd and the mask give
  // resolved paths, so the expected values use the resolved name.
  char real[PATH_MAX];
  ASSERT_NE(nullptr, realpath(dir_.c_str(), real));
  EXPECT_EQ(std::string(real) + "/*.cmd", builder_submit_mask());

  ASSERT_EQ(0, mkdir(path("sub dir").c_str(), 0755));
  build_chdir("sub dir/x.cmd");
  char cwd[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(real) + "/sub dir", cwd);
  build_chdir("x.cmd");  // no directory part: stays
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(real) + "/sub dir", cwd);

  // OK submits the file by its full name from its own directory, with the chosen cluster.
  ASSERT_EQ(0, chdir(real));
  // The name has a space and a semicolon, so the check shows that the full path reaches the
  // command as one quoted word. The file is never created: the submission is only recorded.
  build_submit(job_, "sub dir/a;b.cmd");
  auto submits = form_.of("submit");
  ASSERT_EQ(1u, submits.size());
  EXPECT_EQ("qvsubmit '" + std::string(real) + "/sub dir/a;b.cmd'", submits[0].text);
  EXPECT_EQ(0, submits[0].help);
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(real) + "/sub dir", cwd);
  job_.submit_cluster = "c2";
  // Already absolute, so it is passed on unchanged although the working directory is now "sub
  // dir".
  build_submit(job_, std::string(real) + "/sub dir/j.cmd");
  EXPECT_EQ("qvsubmit -X 'c2' '" + std::string(real) + "/sub dir/j.cmd'", form_.of("submit").at(1).text);
  cmd_Pending_Submits = 0;
}

TEST_F(BuilderFilesTest, EditAndShellCommandLines) {
  EXPECT_EQ("xterm -e vi 'my job.cmd'", builder_edit_line(nullptr, "my job.cmd"));
  // Inside single quotes a quote cannot be escaped, so the word is closed, an escaped quote added
  // and the word opened again: a'b becomes 'a'\''b'.
  EXPECT_EQ("xterm -e vi 'a'\\''b.cmd'", builder_edit_line("", "a'b.cmd"));
  EXPECT_EQ("/usr/bin/rec -x '$(touch x).cmd'", builder_edit_line("/usr/bin/rec -x", "$(touch x).cmd"));
  EXPECT_EQ("xterm", builder_shell_line(nullptr));
  EXPECT_EQ("my-shell -l", builder_shell_line("my-shell -l"));

  // Records command lines instead of starting an editor or a terminal.
  XqRecordingRunner runner;
  xq_set_runner(&runner);
  ASSERT_EQ(0, chdir("/"));
  build_submit_edit(path("my job.cmd"), "rec.sh");
  ASSERT_EQ(1u, runner.lines.size());
  EXPECT_EQ("system: rec.sh '" + path("my job.cmd") + "'", runner.lines[0]);
  char cwd[PATH_MAX], real[PATH_MAX];
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  ASSERT_NE(nullptr, realpath(dir_.c_str(), real));
  EXPECT_EQ(std::string(real), cwd);
  // Moves away again: Edit has already gone to the test's directory, and without this the last
  // check would pass even if Shell did not move.
  ASSERT_EQ(0, chdir("/"));
  build_submit_shell(path("x.cmd"), nullptr);
  EXPECT_EQ("system: xterm", runner.lines.at(1));
  ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
  EXPECT_EQ(std::string(real), cwd);
}

}  // namespace

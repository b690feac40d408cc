/*
 * Drives the script file and submission routines against real files in a scratch directory made
 * for each test, with a recording runner and sink in place of the shell and the job list. SetUp
 * installs those fakes and sends printed messages to g_out, so a test checks returned lines, file
 * contents and exact message text together. The temporary script file and cmd_Pending_Submits are
 * state of the whole process, so TearDown removes the one and zeroes the other. The exit test
 * needs a child process, because removal at exit can only be seen from outside.
 */
#include "qorva_monitor/core/XqScripts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "qorva_monitor/core/XqActionFakes.h"
#include "qorva_monitor/core/XqDprintf.h"

namespace {

std::string g_out;

// Uses lstat, so a symbolic link counts as existing even when its target is gone.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string contents(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class XqScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xq_set_runner(&runner_);
    xq_set_action_sink(&sink_);
    g_out.clear();
    xq_set_output_routine([](char* piece) { g_out += piece; });
    saved_ = DebugFlags;
    // The tests compare whole messages, so output is limited to the plain text without a header.
    DebugFlags = {static_cast<uint32_t>(D_ALWAYS | D_NOHEADER), 0};
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/xqscripts.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cmd_Pending_Submits = 0;
  }
  void TearDown() override {
    // Forgets the process-wide script file between tests; ViewAndReadGiveEveryLine relies on the
    // name being empty when it starts.
    xq_remove_script_file();
    std::string rm = "rm -rf " + xq_shell_word(dir_.c_str());
    EXPECT_EQ(std::system(rm.c_str()), 0);
    xq_set_runner(nullptr);
    xq_set_action_sink(nullptr);
    xq_set_output_routine(nullptr);
    DebugFlags = saved_;
    cmd_Pending_Submits = 0;
  }
  std::string write(const char* name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }
  XqRecordingRunner runner_;
  XqRecordingSink sink_;
  XqDebugFlags saved_{};
  std::string dir_;
};

TEST_F(XqScriptsTest, GetScriptSkipsEmptyAndCommentLines) {
  const std::string path = write("job.cmd", "#!/bin/sh\n\necho a\n# @ queue\n  # kept: not at the start\necho b");
  // The old text shows two things: a successful read replaces it instead of appending, and the
  // failed read further down leaves the previous result alone.
  std::string script = "old";
  EXPECT_EQ(cmdGetScript(path.c_str(), script), 1);
  EXPECT_EQ(script, "echo a\n  # kept: not at the start\necho b\n");
  EXPECT_EQ(cmdGetScript((dir_ + "/missing").c_str(), script), 0);
  EXPECT_EQ(script, "echo a\n  # kept: not at the start\necho b\n");
}

TEST_F(XqScriptsTest, ViewAndReadGiveEveryLine) {
  // The last line, "run", has no line end in the file but comes back as "run\n"; the empty line
  // and the "#" line are kept, unlike in cmdGetScript.
  const std::string path = write("job.cmd", "# @ class = small\n\nrun");
  const XqLines all = {"# @ class = small\n", "\n", "run\n"};
  EXPECT_EQ(cmdViewJob(path.c_str()), all);
  EXPECT_EQ(cmdReadScriptFile(path.c_str(), nullptr, 0), all);
  EXPECT_FALSE(cmdViewJob((dir_ + "/missing").c_str()).has_value());
  EXPECT_FALSE(cmdReadScriptFile((dir_ + "/missing").c_str(), nullptr, 0).has_value());
  EXPECT_TRUE(xq_script_file().empty());  // reading creates no temporary file
}

TEST_F(XqScriptsTest, SavedScriptGetsItsLineEndAndTheFileIsReused) {
  const char text[] = "echo a\necho b";
  // sizeof counts the closing NUL, so 1 is taken off: 13 bytes are passed, and the file ends up
  // with 14 once the line end is added.
  std::optional<XqLines> lines = cmdReadScriptFile(nullptr, text, sizeof text - 1);
  ASSERT_TRUE(lines.has_value());
  EXPECT_EQ(*lines, (XqLines{"echo a\n", "echo b\n"}));
  const std::string file = xq_script_file();
  EXPECT_EQ(file.rfind("/tmp/xqorva_", 0), 0u) << file;
  EXPECT_EQ(contents(file), "echo a\necho b\n");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The second save replaces the text in the same file; only length bytes are written, and a
  // text ending in a line end gets no second one.
  const char again[] = "x\nrest not saved";
  // Length 2 covers just "x\n". The path is not read because text is given.
  EXPECT_EQ(cmdReadScriptFile("ignored", again, 2), XqLines{"x\n"});
  EXPECT_EQ(xq_script_file(), file);
  EXPECT_EQ(contents(file), "x\n");
  EXPECT_EQ(g_out, "");
}

TEST_F(XqScriptsTest, ASaveThatCannotOpenItsFileReturnsNothing) {
  const char text[] = "echo a\n";
  ASSERT_TRUE(cmdReadScriptFile(nullptr, text, sizeof text - 1).has_value());
  const std::string file = xq_script_file();
  // Something else now stands at the name: a directory cannot be written.
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  EXPECT_FALSE(cmdReadScriptFile(nullptr, text, sizeof text - 1).has_value());
  EXPECT_EQ(g_out, "2539-079 Unable to save Script.  Error in creating tempfile\n");
  // The directory stands in /tmp, outside dir_, so the rm in TearDown would not reach it.
  EXPECT_EQ(rmdir(file.c_str()), 0);
}

TEST_F(XqScriptsTest, TheScriptFileIsRemovedAtExit) {
  xq_remove_script_file();  // the child must not inherit (and remove) a file of ours
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::fflush(nullptr);  // the child must not print what the parent buffered
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    std::optional<XqLines> lines = cmdReadScriptFile(nullptr, "run", 3);
    const std::string& name = xq_script_file();
    // The name is sent only if the file is there while the child still runs; an empty name in the
    // parent therefore means the save failed, not that the removal worked.
    if (lines && exists(name)) (void)!::write(fds[1], name.data(), name.size());
    close(fds[1]);
    // std::exit runs the exit handlers and static destructors, where the removal has to happen;
    // _exit would skip them.
    std::exit(0);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file.
  close(fds[1]);
  std::string name;
  char buf[256];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) name.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child closes the pipe before it exits, so end of file does not yet mean the script file is
  // gone. Only after waitpid has returned can its absence be checked.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_FALSE(name.empty()) << "the child did not save its script";
  EXPECT_FALSE(exists(name)) << name;
}

TEST_F(XqScriptsTest, SubmissionCleanupRemovesTheFileWithoutAShell) {
  // Run through a shell unquoted, this name would end the command at ";" and create a file x; the
  // checks for x below, in dir_ and in the current directory, would notice that.
  const std::string first = write("job one;touch x", "# @ queue\n");
  const std::string second = write("job 'two'", "# @ queue\n");
  cmd_Pending_Submits = 2;
  // The record is handed over with the call, so the test does not delete it.
  cmdSubmit_Cleanup(new XqSubmission{first});
  EXPECT_FALSE(exists(first));
  EXPECT_EQ(cmd_Pending_Submits, 1);
  EXPECT_EQ(sink_.refreshes, 0);  // one submission still running
  cmdSubmit_Cleanup(new XqSubmission{second});
  EXPECT_FALSE(exists(second));
  EXPECT_EQ(cmd_Pending_Submits, 0);
  EXPECT_EQ(sink_.refreshes, 1);
  EXPECT_TRUE(runner_.lines.empty());
  EXPECT_FALSE(exists(dir_ + "/x"));
  EXPECT_FALSE(exists("x"));

  // A file already gone, and a count already at 0: nothing goes below 0, no refresh.
  cmdSubmit_Cleanup(new XqSubmission{first});
  EXPECT_EQ(cmd_Pending_Submits, 0);
  EXPECT_EQ(sink_.refreshes, 1);
  cmdSubmit_Cleanup(nullptr);
}

}  // namespace

// gtest goes before the X headers, whose macros (None, Bool, Status) clash with its names.
#include <gtest/gtest.h>

#include "qorva_monitor/ui/XqRunner.h"

#include <Xm/Text.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "qorva_monitor/core/XqDprintf.h"
#include "qorva_monitor/core/XqRunner.h"
#include "qorva_monitor/ui/XqToolkit.h"
#include "qorva_monitor/ui/testing/XvfbDisplay.h"

namespace {

// A message area under a private X server, the printer writing into it, the child handler
// installed, and a scratch directory first on PATH for fake commands.
class RunnerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!xqtest::xvfb_available() || !xqtest::open_toolkit(nullptr)) return;
    static bool installed = false;
    if (!installed) tk_install_child_handler();
    installed = true;
  }

  void SetUp() override {
    if (!xqtest::xvfb_available()) GTEST_SKIP() << "Xvfb is not installed";
    std::string why;
    ASSERT_TRUE(xqtest::open_toolkit(&why)) << why;
    shell_ = XtVaCreatePopupShell("runner_test", topLevelShellWidgetClass, toplevel, nullptr);
    text_ = XmCreateText(shell_, const_cast<char*>("text"), nullptr, 0);
    XtVaSetValues(text_, XmNeditMode, XmMULTI_LINE_EDIT, nullptr);
    message_area = MessageArea{};
    message_area.text = text_;
    xq_set_output_routine(xtovlan_dprintf);
    char dir[] = "/tmp/xq_runner_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
  }

  void TearDown() override {
    if (!shell_) return;
    // Every command has ended before the next test, so none of its output lands there.
    EXPECT_TRUE(xqtest::run_until([] { return TEST_running_commands() == 0 && TEST_popen_pending() == 0; }));
    while (!TEST_popen_windows().empty()) XtDestroyWidget(TEST_popen_windows().front());
    xqtest::run_idle();
    xq_set_output_routine(nullptr);
    message_area = MessageArea{};
    XtDestroyWidget(shell_);
    setenv("PATH", old_path_.c_str(), 1);
    std::string rm = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(rm.c_str()), 0);
  }

  // A fake command in the scratch directory.
  void script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }

  std::string area() { return tkGetText(text_); }

  // Runs command with a completion record and waits until its output ended and its status was
  // taken.
  void run(const std::string& command) {
    done_calls_ = 0;
    TkCompletion done;
    done.data = this;
    done.action = [](TkCompletion* r) { ++static_cast<RunnerTest*>(r->data)->done_calls_; };
    tkSystem(command.c_str(), &done);
    ASSERT_TRUE(xqtest::run_until([&] { return done_calls_ > 0 && TEST_running_commands() == 0; })) << command;
    xqtest::run_idle();
    EXPECT_EQ(done_calls_, 1);
  }

  Widget shell_ = nullptr, text_ = nullptr;
  std::string dir_, old_path_;
  int done_calls_ = 0;
};

TEST_F(RunnerTest, OutputShowsUnchangedPercentSignsIncluded) {
  run("echo '100% of %s and %d done'; echo 'on stderr %n' >&2");
  EXPECT_NE(area().find("100% of %s and %d done\n"), std::string::npos);
  EXPECT_NE(area().find("on stderr %n\n"), std::string::npos);
}

TEST_F(RunnerTest, SilentFailureIsReportedWithItsStatus) {
  struct Case {
    const char* command;
    bool reported;
  } cases[] = {
      {"exit 22", true},
      {"exit 0", false},
      {"echo said something; exit 3", false},
      {"echo only an error >&2; exit 4", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    tkClearText(nullptr, &message_area, nullptr);
    run(c.command);
    std::string line = std::string(c.command) + " ended with status ";
    EXPECT_EQ(area().find(line) != std::string::npos, c.reported) << area();
  }
  tkClearText(nullptr, &message_area, nullptr);
  run("exit 22");
  EXPECT_NE(area().find("exit 22 ended with status 22 and printed nothing.\n"), std::string::npos);
}

TEST_F(RunnerTest, ChildrenEndingTogetherAreAllReaped) {
  // With SIGCHLD blocked until all five have ended, their ends raise a single signal: each
  // status still arrives only when the handler reaps in a loop.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGCHLD);
  sigprocmask(SIG_BLOCK, &block, &old);
  for (int code = 5; code < 10; ++code) tkSystem(("exit " + std::to_string(code)).c_str(), nullptr);
  for (pid_t pid : TEST_running_pids()) {
    siginfo_t info{};
    // Waits for the end without reaping it.
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(xqtest::run_until([] { return TEST_running_commands() == 0; }));
  for (int code = 5; code < 10; ++code) {
    std::string line = "exit " + std::to_string(code) + " ended with status " + std::to_string(code);
    EXPECT_NE(area().find(line), std::string::npos) << line;
  }
}

TEST_F(RunnerTest, UnrunnableShellGives2539006AndStillCompletes) {
  TEST_set_shell("/nonexistent/sh");
  run("echo never");
  TEST_set_shell("/bin/sh");
  EXPECT_NE(area().find("2539-006 Could not execute command echo never. errno=2\n"), std::string::npos) << area();
  EXPECT_EQ(area().find("never\n"), std::string::npos);  // the command never ran
  EXPECT_EQ(area().find("printed nothing"), std::string::npos);
}

TEST_F(RunnerTest, ChildHoldsNoDescriptorAboveTwo) {
  int fd = open("/dev/null", O_RDONLY);  // inheritable on purpose
  ASSERT_GT(fd, 2);
  std::string probe = "if [ -e /proc/self/fd/" + std::to_string(fd) + " ]; then echo fd open; else echo fd closed; fi";
  run(probe);
  close(fd);
  EXPECT_NE(area().find("fd closed\n"), std::string::npos) << area();
}

TEST_F(RunnerTest, SubmissionErrorsGoToTheAreaAndTenChunksToTheWindow) {
  // Each read takes at most 8192 bytes, so eleven full blocks are at least eleven chunks.
  script("qvsubmit", "for c in a b c d e f g h i j k; do head -c 8191 /dev/zero | tr '\\0' \"$c\" >&2; echo >&2; done");
  int shown = TEST_errdetails_shown();
  run("qvsubmit job.cmd");
  std::string all;
  for (int i = 0; i < 11; ++i) all += std::string(8191, static_cast<char>('a' + i)) + "\n";
  // Compared as a whole without printing 90 kB on a failure.
  std::string shown_text = area();
  EXPECT_EQ(shown_text.size(), all.size());
  EXPECT_TRUE(shown_text == all) << "first difference at "
                                 << std::mismatch(all.begin(), all.end(), shown_text.begin(), shown_text.end()).first -
                                        all.begin();
  ASSERT_EQ(TEST_errdetails_shown(), shown + 1);
  std::string kept = tkGetText(XtNameToWidget(TEST_errdetails_shell(), "*text"));
  ASSERT_FALSE(kept.empty());
  EXPECT_LT(kept.size(), all.size());  // at most ten of the eleven or more chunks
  EXPECT_TRUE(all.compare(0, kept.size(), kept) == 0);
}

TEST_F(RunnerTest, SubmissionWithoutErrorsOpensNoWindowAndOtherCommandsNeverDo) {
  script("qvsubmit", "echo 'submitted'");
  int shown = TEST_errdetails_shown();
  run("qvsubmit job.cmd");
  EXPECT_EQ(area(), "submitted\n");
  run("echo an error of another command >&2");
  EXPECT_EQ(TEST_errdetails_shown(), shown);
}

TEST_F(RunnerTest, DataSideCommandsRunThroughTheEventLoop) {
  tk_install_runner();
  xq_runner().system("echo via the runner; exit 9");
  // Nothing is read before the event loop runs: the command did not block the caller.
  EXPECT_EQ(area(), "");
  ASSERT_TRUE(xqtest::run_until([&] { return TEST_running_commands() == 0; }));
  EXPECT_EQ(area(), "via the runner\n");
  std::string captured;
  EXPECT_TRUE(xq_runner().capture("echo captured", captured));
  EXPECT_EQ(captured, "captured\n");
  // A window command's output goes to a window of its own, never to the message area.
  const size_t windows = TEST_popen_windows().size();
  xq_runner().window("echo in a window");
  ASSERT_TRUE(xqtest::run_until([] { return TEST_popen_pending() == 0; }));
  ASSERT_EQ(TEST_popen_windows().size(), windows + 1);
  EXPECT_EQ(tkGetText(XtNameToWidget(TEST_popen_windows().back(), "*text")), "in a window\n");
  EXPECT_EQ(area(), "via the runner\n");
  xq_set_runner(nullptr);
}

std::string window_text(Widget shell) { return tkGetText(XtNameToWidget(shell, "*text")); }

TEST_F(RunnerTest, PopenOutputsFillOneWindowEachAndTheTableGrows) {
  // Two, then three commands held open by fifos, so that all are being read at the same time:
  // two fit the first table, the third grows it.
  for (int count : {2, 3}) {
    SCOPED_TRACE(count);
    std::vector<std::string> fifos;
    for (int i = 0; i < count; ++i) {
      fifos.push_back(dir_ + "/fifo" + std::to_string(count) + "_" + std::to_string(i));
      ASSERT_EQ(mkfifo(fifos.back().c_str(), 0600), 0);
    }
    for (const std::string& f : fifos) tkPopen(("cat '" + f + "'").c_str());
    std::vector<int> writers;
    for (int i = 0; i < count; ++i) {
      writers.push_back(open(fifos[i].c_str(), O_WRONLY));
      ASSERT_GE(writers.back(), 0);
      std::string first = "output " + std::to_string(i) + " first\n";
      ASSERT_EQ(write(writers.back(), first.data(), first.size()), static_cast<ssize_t>(first.size()));
    }
    // Wait until each has delivered its first chunk: that many collectors taken at once.
    ASSERT_TRUE(xqtest::run_until([count] { return TEST_popen_collecting() == static_cast<size_t>(count); }));
    EXPECT_GE(TEST_popen_table_size(), count == 3 ? 4u : 2u);
    for (int i = 0; i < count; ++i) {
      std::string rest = "output " + std::to_string(i) + " rest\n";
      ASSERT_EQ(write(writers[i], rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));
      close(writers[i]);
    }
    ASSERT_TRUE(xqtest::run_until([] { return TEST_popen_pending() == 0; }));
    EXPECT_EQ(TEST_popen_collecting(), 0u);
    ASSERT_EQ(TEST_popen_windows().size(), static_cast<size_t>(count));
    std::vector<std::string> texts;
    for (Widget w : TEST_popen_windows()) texts.push_back(window_text(w));
    std::sort(texts.begin(), texts.end());
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(i);
      EXPECT_EQ(texts[i], "output " + n + " first\noutput " + n + " rest\n");
    }
    // Close destroys the window.
    for (int closed = 1; closed <= count; ++closed) {
      Widget close_button = XtNameToWidget(TEST_popen_windows().front(), "*action_area.Close");
      ASSERT_NE(close_button, nullptr);
      XtCallCallbacks(close_button, XmNactivateCallback, nullptr);
      xqtest::run_idle();
      EXPECT_EQ(TEST_popen_windows().size(), static_cast<size_t>(count - closed));
    }
    EXPECT_EQ(area(), "");  // collected output never reaches the message area
  }
}

TEST_F(RunnerTest, PopenWithoutOutputOpensNoWindow) {
  size_t before = TEST_popen_windows().size();
  tkPopen("true");
  tkPopen("exit 3");
  ASSERT_TRUE(xqtest::run_until([] { return TEST_popen_pending() == 0; }));
  EXPECT_EQ(TEST_popen_windows().size(), before);
  tkPopen("echo two; echo lines");
  ASSERT_TRUE(xqtest::run_until([] { return TEST_popen_pending() == 0; }));
  ASSERT_EQ(TEST_popen_windows().size(), before + 1);
  EXPECT_EQ(window_text(TEST_popen_windows().back()), "two\nlines\n");
}

// The log the end-to-end probe shows: each ended command once, with the code it ended with.
TEST_F(RunnerTest, EndedCommandsAreLoggedWithTheirExitCodes) {
  const size_t before = TEST_command_log().size();
  run("echo printed; exit 0");
  run("exit 7");
  run("kill -TERM $$");
  ASSERT_EQ(TEST_command_log().size(), before + 3);
  const TkCommandRecord* log = TEST_command_log().data() + before;
  EXPECT_EQ(log[0].command, "echo printed; exit 0");
  EXPECT_EQ(log[0].status, 0);
  EXPECT_EQ(log[1].command, "exit 7");
  EXPECT_EQ(log[1].status, 7);
  EXPECT_EQ(log[2].status, 128 + SIGTERM);
}

}  // namespace

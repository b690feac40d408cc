// The Build a Job window against a live one-machine cluster, through real clicks and keys: the
// window opens from the File menu with its defaults; a two-step job is built field by field,
// saved and viewed (stage 1), submitted and run (stage 2), and read back into the window from
// its file (stage 3).
#include <gtest/gtest.h>
#include <glob.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/gui/GuiBuilderCase.h"

namespace {

using e2e::CommandResult;
using gui_test::kGuiDeadline;
using gui_test::ProbeAnswer;
using one_machine_test::kDeadline;
using one_machine_test::kUser;

std::set<std::string> tmpFiles(const char* pattern) {
  std::set<std::string> out;
  glob_t g{};
  if (glob(pattern, 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; ++i) out.insert(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

class GuiBuilder : public gui_test::GuiBuilderCase {
 protected:
  // The two-step job of the stages, built through the window.
  void buildTwoSteps() {
    builderMenu("Tools", "Set_Name");
    ASSERT_NO_FATAL_FAILURE(answerPrompt("guijob"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildExecutable", "built.sh"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildArguments", "alpha"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStdout", "built.out"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStderr", "built.err"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStepName", "s1"));
    ASSERT_NO_FATAL_FAILURE(press("Notify_Never"));
    ASSERT_TRUE(
        driver_->waitFor([&] { return toggleOn("Notify_Never") && !toggleOn("Notify_Complete"); }, kGuiDeadline));
    ASSERT_NO_FATAL_FAILURE(press("BuildLimits"));
    ASSERT_TRUE(
        driver_->waitFor([&] { return driver_->widget("BuildWallClockLimit")["viewable"] == "1"; }, kGuiDeadline))
        << dump(driver_->widget("BuildWallClockLimit"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildWallClockLimit", "300"));
    builderMenu("Edit", "Add");
    ASSERT_TRUE(driver_->waitFor([&] { return field("BuildExecutable").empty(); }, kGuiDeadline));
    ASSERT_NO_FATAL_FAILURE(fill("BuildExecutable", "/bin/echo"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildArguments", "second"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStdout", "second.out"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStepName", "s2"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildDepend", "s1 == 0"));
    // The second step inherits the first one's notification.
    EXPECT_TRUE(toggleOn("Notify_Never"));
  }

  // The file the stages build, as the writer writes it: each step closed by its queue
  // statement and an empty line, one more empty line after the last.
  std::string expectedFile() const {
    return "#!/bin/ksh\n"
           "# @ job_name = guijob\n"
           "# @ job_type = serial\n"
           "# @ executable = built.sh\n"
           "# @ arguments = alpha\n"
           "# @ input = /dev/null\n"
           "# @ output = built.out\n"
           "# @ error = built.err\n"
           "# @ initialdir = " +
           work_ +
           "\n"
           "# @ notify_user = " +
           kUser + "@" + host_ +
           "\n"
           "# @ step_name = s1\n"
           "# @ notification = never\n"
           "# @ checkpoint = no\n"
           "# @ restart = no\n"
           "# @ requirements = (Arch == \"" +
           arch_ + "\") && (OpSys == \"" + opsys_ +
           "\")\n"
           "# @ wall_clock_limit = 300\n"
           "# @ queue\n"
           "\n"
           "# @ job_type = serial\n"
           "# @ executable = /bin/echo\n"
           "# @ arguments = second\n"
           "# @ output = second.out\n"
           "# @ step_name = s2\n"
           "# @ dependency = s1 == 0\n"
           "# @ notification = never\n"
           "# @ checkpoint = no\n"
           "# @ restart = no\n"
           "# @ queue\n"
           "\n"
           "\n";
  }

  // The machine's Arch and OpSys as qvstatus shows them (the last two words of its line).
  void readMachine() {
    CommandResult st = as(kUser, "qvstatus", {});
    for (const std::string& line : gui_test::linesOf(st.out)) {
      std::vector<std::string> w = gui_test::wordsOf(line);
      if (w.size() >= 3 && w[0] == host_) {
        arch_ = w[w.size() - 2];
        opsys_ = w[w.size() - 1];
      }
    }
    ASSERT_FALSE(arch_.empty()) << st.out;
  }

  // OK of the builder's shown dialog named name.
  void answerBuilder(const std::string& name) {
    const std::string dialogue = "builder.*" + name;
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(dialogue)["viewable"] == "1"; }, kGuiDeadline))
        << name << " is not shown";
    ASSERT_NO_FATAL_FAILURE(clickButton(dialogue + ".OK"));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(dialogue)["viewable"] != "1"; }, kGuiDeadline));
    driver_->waitIdle(kGuiDeadline);
  }

  std::string arch_, opsys_;
};

TEST_F(GuiBuilder, BuildOpensWithTheDefaults) {
  ASSERT_NO_FATAL_FAILURE(openBuilder("builder"));
  ASSERT_NO_FATAL_FAILURE(readMachine());
  EXPECT_EQ(field("BuildStdin"), "/dev/null");
  EXPECT_EQ(field("BuildStdout"), "/dev/null");
  EXPECT_EQ(field("BuildStderr"), "/dev/null");
  EXPECT_EQ(field("BuildWorkdir"), work_);
  EXPECT_EQ(field("BuildNotifyUser"), kUser + "@" + host_);
  EXPECT_TRUE(toggleOn("Notify_Complete"));
  EXPECT_TRUE(toggleOn("Restart_no"));
  EXPECT_TRUE(toggleOn("Checkpoint_no"));
  EXPECT_TRUE(toggleOn("JobType_Serial"));
  // The requirements dialog holds the machine's architecture and operating system.
  EXPECT_EQ(field("BuildReqArchitecture"), arch_);
  EXPECT_EQ(field("BuildReqOpSys"), opsys_);
  Window w = driver_->windowTitled("Build a Job");
  ASSERT_NE(w, 0u);
  std::string why;
  EXPECT_TRUE(driver_->screenshot(w, shotDir(), "builder", 620, 835, &why)) << why;
}

TEST_F(GuiBuilder, BuildSaveAndView) {
  ASSERT_NO_FATAL_FAILURE(openBuilder("builder1"));
  ASSERT_NO_FATAL_FAILURE(readMachine());
  const std::set<std::string> tmp_before = tmpFiles("/tmp/xqorva_*");
  ASSERT_NO_FATAL_FAILURE(buildTwoSteps());
  ASSERT_NO_FATAL_FAILURE(saveAs("guijob.cmd"));
  const std::string written = e2e::fileText(work_ + "/guijob.cmd");
  E2E_STAGE(*cluster_, written == expectedFile(), host_, "guijob.cmd as built:\n" + written, "SchedLog");
  builderMenu("Tools", "View_Job");
  const std::string shown = detailsText();
  EXPECT_EQ(shown, expectedFile());
  // No new file of the pattern stays (another program of a parallel test run may make one of
  // its own for a moment).
  std::set<std::string> left;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        left.clear();
        for (const std::string& f : tmpFiles("/tmp/xqorva_*"))
          if (!tmp_before.count(f)) left.insert(f);
        return left.empty();
      },
      kGuiDeadline))
      << *left.begin() << " is left";
}

TEST_F(GuiBuilder, SubmitAndRun) {
  ASSERT_NO_FATAL_FAILURE(openBuilder("builder2"));
  ASSERT_NO_FATAL_FAILURE(readMachine());
  ASSERT_NO_FATAL_FAILURE(buildTwoSteps());
  const size_t before = messages().size();
  ASSERT_NO_FATAL_FAILURE(press("BuildSubmit"));
  const std::string job = jobId(1);
  const std::string submitted = "qvsubmit: The job \"" + job + "\" with 2 job steps has been submitted.";
  E2E_STAGE(*cluster_, awaitMessage(submitted, before), host_,
            "Submit: the message area holds the submission:\n" + messages().substr(before), "SchedLog");
  // One qvsubmit line, on the builder's temporary file, which is gone once it ended.
  std::vector<std::string> submits;
  ASSERT_TRUE(driver_->waitFor(
      [&] {
        submits.clear();
        for (const auto& c : commands())
          for (const std::string& w : c)
            if (w.find("qvsubmit") != std::string::npos) {
              std::string line;
              for (const std::string& x : c) line += x + " ";
              submits.push_back(line);
              break;
            }
        return submits.size() == 1;
      },
      kGuiDeadline))
      << submits.size();
  const std::string con = "/tmp/CON";
  const size_t at = submits[0].find(con);
  ASSERT_NE(at, std::string::npos) << submits[0];
  std::string path = submits[0].substr(at);
  path = path.substr(0, path.find_first_of("' "));
  EXPECT_EQ(path.substr(path.size() - 6), ".0.cmd") << path;
  EXPECT_TRUE(driver_->waitFor([&] { return access(path.c_str(), F_OK) != 0; }, kGuiDeadline)) << path;
  // The Jobs pane lists both steps after its refresh. The window refreshes it once the submit
  // command has ended (the core tests count that refresh); the negotiator may take the job a
  // moment after the schedd answered the submitter, and a refresh that asked first lists no
  // step yet. Then, once qvq lists both steps, Refresh Jobs (the builder closed, as it covers
  // the menu bar) must show them.
  auto bothShown = [&] {
    int n = 0;
    for (const std::string& id : shownIds())
      if (id.rfind(job + ".", 0) == 0) ++n;
    return n == 2;
  };
  if (!driver_->waitFor(bothShown, 5000)) {
    ASSERT_TRUE(driver_->waitFor(
        [&] {
          const std::string out = as(kUser, "qvq", {}).out;
          return out.find(job + ".0 ") != std::string::npos && out.find(job + ".1 ") != std::string::npos;
        },
        kGuiDeadline))
        << as(kUser, "qvq", {}).out;
    ASSERT_TRUE(driver_->clickWidget("BuildClose"));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("builder")["viewable"] != "1"; }, kGuiDeadline));
    choose("Refresh", {"Refresh_Jobs"});
  }
  E2E_STAGE(*cluster_, driver_->waitFor(bothShown, kGuiDeadline), host_,
            "the Jobs pane lists the two steps:\n" + driver_->widget(gui_test::kJobPane)["items"], "SchedLog");
  CommandResult q0 = as(kUser, "qvq", {"-l", job + ".0"});
  for (const std::string& piece :
       {std::string("Job Name: guijob"), std::string("Step Name: s1"), std::string("Args: alpha"),
        std::string("Out: built.out"), std::string("Err: built.err"), std::string("Notifications: Never"),
        "Notify User: " + kUser + "@" + host_, "(Arch == \"" + arch_ + "\") && (OpSys == \"" + opsys_ + "\")",
        std::string("Wall Clk Hard Limit: 00:05:00 (300 seconds)")})
    EXPECT_NE(q0.out.find(piece), std::string::npos) << piece << "\n" << q0.out;
  CommandResult q1 = as(kUser, "qvq", {"-l", job + ".1"});
  EXPECT_NE(q1.out.find("Dependency: s1 == 0"), std::string::npos) << q1.out;
  // The first step waits for go; then both complete.
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::fileText(work_ + "/built.out").find("built") == 0; }, kDeadline),
            host_, "step s1 starts (built.out)", "StarterLog");
  { std::ofstream(work_ + "/go") << ""; }
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(history(), " state COMPLETED completion 0 exit 0\n") == 2; },
                         kDeadline),
            host_, "both steps complete with exit 0:\n" + history(), "SchedLog");
  EXPECT_EQ(e2e::fileText(work_ + "/built.out"), "built alpha\n");
  EXPECT_EQ(e2e::fileText(work_ + "/second.out"), "second\n");
}

TEST_F(GuiBuilder, ReadBack) {
  ASSERT_NO_FATAL_FAILURE(openBuilder("builder3"));
  ASSERT_NO_FATAL_FAILURE(readMachine());
  { std::ofstream(work_ + "/guijob.cmd") << expectedFile(); }
  builderMenu("Tools", "Start_New");
  ASSERT_NO_FATAL_FAILURE(answerBuilder("verify"));
  EXPECT_EQ(field("BuildExecutable"), "");
  const size_t before = messages().size();
  builderMenu("Tools", "Restore");
  ASSERT_NO_FATAL_FAILURE(answerPrompt("guijob.cmd"));
  E2E_STAGE(*cluster_, awaitMessage("Setting Job Builder fields from ", before) && awaitMessage("guijob.cmd.", before),
            host_, "Restore prints where the fields come from:\n" + messages().substr(before), "SchedLog");
  EXPECT_TRUE(driver_->waitFor([&] { return field("BuildExecutable") == "built.sh"; }, kGuiDeadline));
  EXPECT_EQ(field("BuildStepName"), "s1");
  EXPECT_TRUE(toggleOn("Notify_Never"));
  EXPECT_EQ(field("BuildWallClockLimit"), "300");
  builderMenu("Edit", "Next");
  EXPECT_TRUE(driver_->waitFor([&] { return field("BuildExecutable") == "/bin/echo"; }, kGuiDeadline));
  EXPECT_EQ(field("BuildStepName"), "s2");
  EXPECT_EQ(field("BuildDepend"), "s1 == 0");
  builderMenu("Tools", "What_Num");
  EXPECT_TRUE(driver_->waitFor([&] { return driver_->widget("builder.*num_step")["viewable"] == "1"; }, kGuiDeadline));
  EXPECT_NE(driver_->widget("builder.*num_step.Message")["label"].find("Currently displaying Step # 2"),
            std::string::npos)
      << dump(driver_->widget("builder.*num_step.Message"));
  ASSERT_NO_FATAL_FAILURE(answerBuilder("num_step"));
  ASSERT_NO_FATAL_FAILURE(saveAs("guijob2.cmd"));
  EXPECT_EQ(e2e::fileText(work_ + "/guijob2.cmd"), expectedFile());
}

}  // namespace

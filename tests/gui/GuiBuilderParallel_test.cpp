// A parallel step built in the Build a Job window, through real clicks and keys, as the
// cluster's scheduler allows it: under BACKFILL the Tasks Per Node model writes the node and
// tasks statements and the step runs and completes; under QV_DEFAULT the window says on opening
// which keywords the scheduler does not take, the node model stays insensitive and the file has
// no tasks statement.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/gui/GuiBuilderCase.h"

namespace {

using gui_test::kGuiDeadline;
using one_machine_test::kDeadline;

// Message 33/115 as the window prints it under QV_DEFAULT.
const std::string kDefaultUnsupported =
    "The QV_DEFAULT scheduler is in use, so the following job cmd file keywords are not supported:\n"
    "\ttasks_per_node\n\ttotal_tasks\n\tblocking\n\ttask_geometry.\n";

// The cluster's scheduler is BACKFILL; two starters, so that a node runs the step's two tasks.
class GuiBuilderParallel : public gui_test::GuiBuilderCase {
 protected:
  GuiBuilderParallel() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"}};
    maxStarters_ = 2;
  }

  // Job Type Parallel: the Nodes and Network buttons, insensitive for the serial step the window
  // opens with, become sensitive. Then the executable, its output files and a wall clock limit
  // of 300 (through the Limits dialog, closed again).
  void parallelStep() {
    EXPECT_TRUE(toggleOn("JobType_Serial"));
    EXPECT_FALSE(sensitive("BuildNodes"));
    EXPECT_FALSE(sensitive("BuildNetwork"));
    ASSERT_NO_FATAL_FAILURE(press("JobType_Parallel"));
    E2E_STAGE(*cluster_,
              driver_->waitFor(
                  [&] { return toggleOn("JobType_Parallel") && sensitive("BuildNodes") && sensitive("BuildNetwork"); },
                  kGuiDeadline),
              host_,
              "Job Type Parallel makes Nodes and Network sensitive: " + dump(driver_->widget("BuildNodes")) + "\n" +
                  dump(driver_->widget("BuildNetwork")),
              "SchedLog");
    ASSERT_NO_FATAL_FAILURE(fill("BuildExecutable", "built.sh"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStdout", "built.out"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildStderr", "built.err"));
    ASSERT_NO_FATAL_FAILURE(press("BuildLimits"));
    ASSERT_TRUE(dialogShown("Limits")) << dump(driver_->widget("Limits"));
    ASSERT_NO_FATAL_FAILURE(fill("BuildWallClockLimit", "300"));
    ASSERT_NO_FATAL_FAILURE(closeDialog("Limits"));
    ASSERT_NO_FATAL_FAILURE(press("BuildNodes"));
    ASSERT_TRUE(dialogShown("Nodes")) << dump(driver_->widget("Nodes"));
  }
};

// Under QV_DEFAULT (set, not left to the default, so that the case says what it runs under).
class GuiBuilderParallelDefault : public GuiBuilderParallel {
 protected:
  GuiBuilderParallelDefault() { extraConfig_ = {{"SCHEDULER_TYPE", "QV_DEFAULT"}}; }
};

// Stage 4: model Tasks Per Node with one node and two tasks; the file holds the parallel type,
// the node range and the tasks; Submit starts the step and, after go, it completes.
TEST_F(GuiBuilderParallel, TasksPerNodeStepIsWrittenAndRuns) {
  ASSERT_NO_FATAL_FAILURE(openBuilder("parallel"));
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  EXPECT_EQ(messages().find("scheduler is in use"), std::string::npos) << messages();
  ASSERT_NO_FATAL_FAILURE(parallelStep());
  // The node fields wait for a model.
  EXPECT_FALSE(sensitive("BuildMinNodes"));
  EXPECT_FALSE(sensitive("BuildTasksPerNode"));
  ASSERT_NO_FATAL_FAILURE(press("NodeModel_TPN"));
  ASSERT_TRUE(driver_->waitFor(
      [&] {
        return toggleOn("NodeModel_TPN") && sensitive("BuildMinNodes") && sensitive("BuildMaxNodes") &&
               sensitive("BuildTasksPerNode");
      },
      kGuiDeadline))
      << dump(driver_->widget("BuildTasksPerNode"));
  ASSERT_NO_FATAL_FAILURE(fill("BuildMinNodes", "1"));
  ASSERT_NO_FATAL_FAILURE(fill("BuildMaxNodes", "1"));
  ASSERT_NO_FATAL_FAILURE(fill("BuildTasksPerNode", "2"));
  ASSERT_NO_FATAL_FAILURE(closeDialog("Nodes"));

  ASSERT_NO_FATAL_FAILURE(saveAs("par.cmd"));
  const std::string text = e2e::fileText(work_ + "/par.cmd");
  for (const char* line : {"# @ job_type = parallel\n", "# @ node = 1,1\n", "# @ tasks_per_node = 2\n",
                           "# @ wall_clock_limit = 300\n", "# @ executable = built.sh\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;

  const size_t before = messages().size();
  ASSERT_NO_FATAL_FAILURE(press("BuildSubmit"));
  const std::string job = jobId(1);
  E2E_STAGE(*cluster_,
            awaitMessage("qvsubmit: The job \"" + job + "\"", before) && awaitMessage("has been submitted.", before),
            host_, "Submit: the message area holds the submission:\n" + messages().substr(before), "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::fileText(work_ + "/built.out").find("built") == 0; }, kDeadline),
            host_, "the parallel step starts (built.out):\n" + as(one_machine_test::kUser, "qvq", {"-l"}).out,
            "NegotiatorLog");
  { std::ofstream(work_ + "/go") << ""; }
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(history(), " state COMPLETED completion 0 exit 0\n") == 1; },
                         kDeadline),
            host_, "the parallel step completes with exit 0:\n" + history(), "SchedLog");
  EXPECT_NE(history().find("job " + job + " "), std::string::npos) << history();
}

// Stage 4 under QV_DEFAULT: the opening prints 33/115; the node model and Tasks Per Node stay
// insensitive, the node range is taken, and the file has no tasks_per_node statement.
TEST_F(GuiBuilderParallelDefault, OpeningSaysWhatTheSchedulerRefusesAndNoTasksAreWritten) {
  ASSERT_NO_FATAL_FAILURE(openBuilder("pardefault"));
  E2E_STAGE(*cluster_, awaitMessage(kDefaultUnsupported), host_,
            "the opening prints 33/115 under QV_DEFAULT:\n" + messages(), "SchedLog");
  ASSERT_NO_FATAL_FAILURE(parallelStep());
  EXPECT_FALSE(sensitive("BuildNodeModel")) << dump(driver_->widget("BuildNodeModel"));
  EXPECT_FALSE(sensitive("BuildTasksPerNode"));
  ASSERT_NO_FATAL_FAILURE(fill("BuildMinNodes", "1"));
  ASSERT_NO_FATAL_FAILURE(fill("BuildMaxNodes", "1"));
  ASSERT_NO_FATAL_FAILURE(closeDialog("Nodes"));

  ASSERT_NO_FATAL_FAILURE(saveAs("pardefault.cmd"));
  const std::string text = e2e::fileText(work_ + "/pardefault.cmd");
  for (const char* line : {"# @ job_type = parallel\n", "# @ node = 1,1\n", "# @ wall_clock_limit = 300\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  EXPECT_EQ(text.find("tasks_per_node"), std::string::npos) << text;
}

}  // namespace

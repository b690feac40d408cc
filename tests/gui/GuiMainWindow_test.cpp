// The front end's start and main window against a live one-machine cluster: the window's size,
// title and panes, the job and machine lines compared word for word with what qvq and qvstatus
// print for the same cluster, an empty message area and a screenshot; then the shipped
// programs' version line, usage text and close.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/gui/GuiFixture.h"

namespace {

using e2e::CommandResult;
using gui_test::GuiCase;
using gui_test::kGuiDeadline;
using gui_test::kJobPane;
using gui_test::kMachinePane;
using gui_test::kMessages;
using gui_test::linesOf;
using gui_test::ProbeAnswer;
using gui_test::wordsOf;
using one_machine_test::kDeadline;
using one_machine_test::kOther;
using one_machine_test::kUser;

// The item of a list value that begins with the word first ("" when none).
std::string itemOf(const std::string& items, const std::string& first) {
  for (const std::string& item : linesOf(items)) {
    std::vector<std::string> w = wordsOf(item);
    if (!w.empty() && w[0] == first) return item;
  }
  return "";
}

class GuiMainWindow : public GuiCase {
 protected:
  // Brings the cluster up with one held job of the test user (in the work directory name) and
  // the window over it, its job pane listing the job; *id is the job's step.
  void windowOverAHeldJob(const std::string& name, std::string* id) {
    std::string stage, logName;
    E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
    const std::string dir = workDir(name);
    CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
    *id = jobId(1) + ".0";
    CommandResult q;
    E2E_STAGE(*cluster_,
              e2e::waitFor([&] { return !e2e::rowOf((q = as(kUser, "qvq", {})).out, *id).empty(); }, kDeadline), host_,
              "qvq lists " + *id + ":\n" + q.out + q.err, "SchedLog");
    ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser, {}, dir), 0);
    E2E_STAGE(*cluster_, driver_->waitFor([&] { return driver_->widget(kJobPane)["item_count"] == "1"; }, kGuiDeadline),
              host_, "the job pane lists " + *id + ":\n" + frontEndOutput(), "SchedLog");
  }
};

TEST_F(GuiMainWindow, StartShowsTheClustersJobsAndMachines) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);

  // vm.1 runs (it waits for a marker that never comes), vm.2 is held, vm.3 of another user
  // waits for the one starter, vm.4 asks for memory no machine has.
  const std::string dir = workDir("gui"), otherDir = workDir("gui2", kOther);
  {
    std::ofstream(dir + "/big.cmd") << "# @ job_name = big\n# @ executable = sample_job.sh\n# @ output = big.out\n"
                                       "# @ error = big.err\n# @ requirements = (Memory > 100000000)\n# @ queue\n";
  }
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the running job: " + sub.out + sub.err, "SchedLog");
  CommandResult q;
  auto stateOf = [&](int job) {
    std::vector<std::string> row = one_machine_test::columnsOf(q.out, jobId(job) + ".0");
    return row.size() > 3 ? row[3] : std::string();
  };
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return (q = as(kUser, "qvq", {}), stateOf(1) == "R"); }, kDeadline), host_,
            "qvq shows " + jobId(1) + ".0 running:\n" + q.out + q.err, "NegotiatorLog");
  sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  sub = as(kOther, "qvsubmit", {"sample.cmd"}, otherDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  sub = as(kUser, "qvsubmit", {"big.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the unmatched job: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  q = as(kUser, "qvq", {});
                  return stateOf(1) == "R" && stateOf(2) == "H" && stateOf(3) == "I" && stateOf(4) == "I";
                },
                kDeadline),
            host_, "qvq lists the four jobs R, H, I, I:\n" + q.out + q.err, "SchedLog");

  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser, {}, dir), 0);
  ProbeAnswer jobs;
  E2E_STAGE(*cluster_,
            driver_->waitFor(
                [&] {
                  jobs = driver_->widget(kJobPane);
                  return std::atoi(jobs["item_count"].c_str()) == 4;
                },
                kGuiDeadline),
            host_, "the job pane lists the four jobs:\n" + jobs["items"] + "\nfront end printed:\n" + frontEndOutput(),
            "SchedLog");
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline)) << frontEndOutput();

  // The shell: size, title, and the three panes in order.
  ProbeAnswer shell = driver_->widget("");
  EXPECT_EQ(shell["width"], "740");
  EXPECT_EQ(shell["height"], "800");
  EXPECT_EQ(shell["title"], "Qorvane");
  EXPECT_EQ(shell["viewable"], "1");
  std::vector<std::string> panes;
  for (const std::string& name : linesOf(driver_->widget("toppane")["children"]))
    if (name == "job_status" || name == "machine_status" || name == "message_area") panes.push_back(name);
  EXPECT_EQ(panes, (std::vector<std::string>{"job_status", "machine_status", "message_area"}));

  EXPECT_EQ(driver_->widget("toppane.job_status.scrheadings*headings")["text"],
            "Id | Name                Owner      Submitted   ST PRI Class        Running On ");

  // Each job line's words are qvq's row for the step, as qvq prints it now.
  q = as(kUser, "qvq", {});
  ASSERT_EQ(q.status, 0) << q.err;
  for (int job : {1, 2, 3, 4}) {
    const std::string id = jobId(job) + ".0";
    SCOPED_TRACE(id);
    std::vector<std::string> row = e2e::rowOf(q.out, id);
    ASSERT_FALSE(row.empty()) << q.out;
    EXPECT_EQ(wordsOf(itemOf(jobs["items"], id)), row) << jobs["items"] << "\n" << q.out;
  }

  // The machine line's words but the load average and the idle time (which move) are qvstatus's.
  ProbeAnswer machines = driver_->widget(kMachinePane);
  CommandResult st = as(kUser, "qvstatus", {});
  ASSERT_EQ(st.status, 0) << st.err;
  std::vector<std::string> want = e2e::rowOf(st.out, host_), got = wordsOf(itemOf(machines["items"], host_));
  ASSERT_EQ(got.size(), want.size()) << machines["items"] << "\n" << st.out;
  ASSERT_GE(want.size(), 8u) << st.out;
  want.erase(want.begin() + 6, want.begin() + 8);
  got.erase(got.begin() + 6, got.begin() + 8);
  EXPECT_EQ(got, want) << machines["items"] << "\n" << st.out;

  // Every menubar entry shows its fallback label, not its widget name.
  EXPECT_GE(checkFallbackLabels(), 10) << "the menubars hold their entries";

  EXPECT_EQ(driver_->widget(kMessages)["text"], "");

  // A click selects the line under the pointer, and a click on another line moves the selection
  // there (the list's own translations, reached through the server).
  auto positionOf = [&](const std::string& id) {
    std::vector<std::string> lines = linesOf(jobs["items"]);
    for (size_t i = 0; i < lines.size(); ++i)
      if (!wordsOf(lines[i]).empty() && wordsOf(lines[i])[0] == id) return static_cast<int>(i) + 1;
    return 0;
  };
  for (int job : {2, 4}) {
    const int position = positionOf(jobId(job) + ".0");
    ASSERT_GT(position, 0);
    ASSERT_TRUE(driver_->clickListItem(kJobPane, position));
    EXPECT_TRUE(driver_->waitFor([&] { return driver_->widget(kJobPane)["selected"] == std::to_string(position); },
                                 kGuiDeadline))
        << jobId(job) << " at " << position << ": " << driver_->widget(kJobPane)["selected"];
  }
  // Details of a double click are the job actions' matter; the selection alone leaves the
  // message area as it was.
  EXPECT_EQ(driver_->widget(kMessages)["text"], "");

  Window main = driver_->windowTitled("Qorvane");
  ASSERT_TRUE(driver_->isViewable(main));
  EXPECT_EQ(shell["window"], std::to_string(main)) << "the window titled Qorvane is the application shell's";
  std::string why;
  EXPECT_TRUE(driver_->screenshot(main, shotDir(), "main", 740, 800, &why)) << why;

  EXPECT_TRUE(driver_->deleteWindow(main));
  EXPECT_EQ(awaitFrontEndEnd(kGuiDeadline), 0) << frontEndOutput();
}

// A double click on a job line shows the step's details: the text qvq -l prints for it, byte
// for byte, in the "details" window.
TEST_F(GuiMainWindow, DoubleClickOnAJobShowsItsDetails) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(windowOverAHeldJob("details", &id));
  ASSERT_TRUE(driver_->clickListItem(kJobPane, 1, true));
  ProbeAnswer text;
  E2E_STAGE(*cluster_,
            driver_->waitFor(
                [&] {
                  text = driver_->widget("details.*text");
                  return text["found"] == "1" && !text["text"].empty() && driver_->waitIdle(kGuiDeadline);
                },
                kGuiDeadline),
            host_, "the details window shows:\n" + driver_->widget(kMessages)["text"], "SchedLog");
  text = driver_->widget("details.*text");
  EXPECT_EQ(text["viewable"], "1");
  CommandResult longListing = as(kUser, "qvq", {"-l", id});
  ASSERT_EQ(longListing.status, 0) << longListing.err;
  EXPECT_EQ(text["text"], longListing.out);
  EXPECT_EQ(driver_->widget(kMessages)["text"], "");
}

// The central manager goes away under the window: the machine refresh reconfigures once and
// retries 5 seconds later, saying so each time; the job refresh fails and the job lines stay
// and can still be selected; once the cluster is back, Refresh All shows it again.
TEST_F(GuiMainWindow, AnUnreachableCentralManagerIsRetriedAndTheJobLinesStay) {
  std::string id;
  ASSERT_NO_FATAL_FAILURE(windowOverAHeldJob("unreachable", &id));
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  const std::string jobLines = driver_->widget(kJobPane)["items"];

  ASSERT_EQ(cluster_->stopMaster(host_), 0);
  const std::string machines = "toppane.machine_status.menubar", jobsBar = "toppane.job_status.menubar";
  ASSERT_TRUE(driver_->chooseMenu(machines, "Refresh", "Refresh_Machines", kGuiDeadline));
  std::string text;
  const std::string reconfig = "2539-049 Could not connect to the central manager on " + host_ +
                               ". Will reconfig xqorva and retry.\n",
                    later = "2539-050 Could not connect to the central manager on " + host_ + ". Will retry later.\n";
  EXPECT_TRUE(
      driver_->waitFor([&] { return e2e::contains(text = driver_->widget(kMessages)["text"], later); }, kGuiDeadline))
      << "the retry 5 seconds later:\n"
      << text;
  EXPECT_EQ(e2e::occurrences(text, reconfig), 1) << text;
  EXPECT_EQ(e2e::occurrences(text, "2539-058 Error receiving machine data.\n"), 2) << text;
  EXPECT_LT(text.find(reconfig), text.find(later)) << text;

  ASSERT_TRUE(driver_->chooseMenu(jobsBar, "Refresh", "Refresh_Jobs", kGuiDeadline));
  EXPECT_TRUE(driver_->waitFor(
      [&] { return e2e::contains(text = driver_->widget(kMessages)["text"], "Error receiving job data.\n"); },
      kGuiDeadline))
      << text;
  EXPECT_EQ(driver_->widget(kJobPane)["items"], jobLines);
  ASSERT_TRUE(driver_->clickListItem(kJobPane, 1));
  EXPECT_TRUE(driver_->waitFor([&] { return driver_->widget(kJobPane)["selected"] == "1"; }, kGuiDeadline));

  ASSERT_GT(cluster_->startMaster(host_), 0);
  std::string st;
  E2E_STAGE(*cluster_, cluster_->awaitMachineIdle(host_, kUser, host_, kDeadline, &st), host_,
            "the cluster is back:\n" + st, "StartLog");
  ASSERT_TRUE(driver_->chooseMenu(jobsBar, "Refresh", "Refresh_All", kGuiDeadline));
  ProbeAnswer shown;
  EXPECT_TRUE(driver_->waitFor(
      [&] {
        shown = driver_->widget(kMachinePane);
        std::vector<std::string> w = wordsOf(itemOf(shown["items"], host_));
        return w.size() > 4 && w[4] == "Idle";
      },
      kGuiDeadline))
      << shown["items"];
  EXPECT_EQ(driver_->widget(kJobPane)["items"], jobLines);
}

// Refresh > Set Auto Refresh... of the job pane asks for the interval: typed 30 it becomes the
// 60-second minimum with both messages; typed 0 it stops the refresh.
TEST_F(GuiMainWindow, TheAutoRefreshPromptSetsTheJobInterval) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser, {}, workDir("auto")), 0);
  E2E_STAGE(*cluster_, driver_->waitIdle(kGuiDeadline), host_, "the front end starts:\n" + frontEndOutput(),
            "SchedLog");
  const std::string jobsBar = "toppane.job_status.menubar", field = "*prompt*Text";
  struct Step {
    const char* typed;  // after the preset (the current interval)
    const char* interval;
    std::vector<std::string> printed;
  } steps[] = {
      {"30\n",
       "60",
       {"Automatic refresh is set to the minimum timeout value, 60 seconds.\n",
        "Setting Job Status timeout to 60 seconds\n"}},
      {"\b\b0\n", "0", {"Cancelling Automatic Job Status Refresh\n"}},  // "60" erased
  };
  size_t seen = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.typed);
    ASSERT_TRUE(driver_->chooseMenu(jobsBar, "Refresh", "Refresh_Auto", kGuiDeadline));
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(field)["viewable"] == "1"; }, kGuiDeadline));
    ASSERT_TRUE(driver_->pointAt(field));
    driver_->type(step.typed);
    EXPECT_TRUE(driver_->waitFor([&] { return driver_->ask("state")["job_refresh"] == step.interval; }, kGuiDeadline))
        << driver_->ask("state")["job_refresh"];
    ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
    const std::string text = driver_->widget(kMessages)["text"];
    for (const std::string& line : step.printed) {
      const size_t at = text.find(line, seen);
      EXPECT_NE(at, std::string::npos) << line << " in\n" << text;
      if (at != std::string::npos) seen = at + line.size();
    }
    EXPECT_NE(driver_->widget(field)["viewable"], "1") << "the prompt closes on Return";
  }
}

// Start-up options reach the lists and timers: a job refresh of 30 seconds starts at the
// 60-second minimum with both messages in the message area, and the first job list shows the
// selection the options name (another user's jobs only).
TEST_F(GuiMainWindow, StartUpOptionsSetTheRefreshAndTheFirstSelection) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("mine"), otherDir = workDir("theirs", kOther);
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit as " + kUser + ": " + sub.out + sub.err, "SchedLog");
  sub = as(kOther, "qvsubmit", {"held.cmd"}, otherDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  CommandResult q;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  q = as(kUser, "qvq", {});
                  return !e2e::rowOf(q.out, jobId(1) + ".0").empty() && !e2e::rowOf(q.out, jobId(2) + ".0").empty();
                },
                kDeadline),
            host_, "qvq lists both jobs:\n" + q.out + q.err, "SchedLog");

  ASSERT_GT(startFrontEnd(QV_PROBE_DIR "/xqorva_probe", kUser,
                          {"-job_refresh", "30", "-job_filter", "all_by_user", "-job_select_name", kOther}, dir),
            0);
  E2E_STAGE(*cluster_, driver_->waitIdle(kGuiDeadline), host_, "the front end starts:\n" + frontEndOutput(),
            "SchedLog");
  EXPECT_EQ(driver_->ask("state")["job_refresh"], "60");
  const std::string messages = driver_->widget(kMessages)["text"];
  const size_t minimum = messages.find("Automatic refresh is set to the minimum timeout value, 60 seconds.\n");
  const size_t set = messages.find("Setting Job Status timeout to 60 seconds\n");
  EXPECT_NE(minimum, std::string::npos) << messages;
  EXPECT_NE(set, std::string::npos) << messages;
  EXPECT_LT(minimum, set) << messages;
  std::vector<std::string> shown;
  for (const std::string& item : linesOf(driver_->widget(kJobPane)["items"])) shown.push_back(wordsOf(item).at(0));
  EXPECT_EQ(shown, (std::vector<std::string>{jobId(2) + ".0"})) << "only " << kOther << "'s job";
}

// The shipped programs: the version line without a display, the usage text for an unknown
// option, the master's listing of the front end, and the window the shipped xqorva maps, which
// a window manager's close ends with status 0.
TEST_F(GuiMainWindow, ShippedProgramsAnswerVersionUsageAndClose) {
  const std::string xqorva = std::string(QV_BIN_DIR) + "/xqorva";
  CommandResult r = e2e::runCommand({xqorva, "-v"}, frontEndOptions(kUser, false));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("xqorva +[^\n]*  131\n"))) << r.out;

  r = e2e::runCommand({xqorva, "-bogus"}, frontEndOptions(kUser));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, e2e::fileText(std::string(QV_SOURCE_DIR) + "/qorva_monitor/ui/testdata/usage.txt"));

  r = cluster_->command(host_, "", "Qorva_master", {"-V"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)xqorva +[^\n]*  131\n"))) << r.out;

  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  ASSERT_GT(startFrontEnd(xqorva, kUser, {}, workDir("shipped")), 0);
  Window main = 0;
  E2E_STAGE(*cluster_,
            driver_->waitFor(
                [&] {
                  main = driver_->windowTitled("Qorvane");
                  return driver_->isViewable(main);
                },
                kGuiDeadline),
            host_, "the shipped xqorva maps its window:\n" + frontEndOutput(), "StartLog");
  EXPECT_EQ(driver_->sizeOf(main), "740x800");
  EXPECT_TRUE(driver_->deleteWindow(main));
  EXPECT_EQ(awaitFrontEndEnd(kGuiDeadline), 0) << frontEndOutput();
}

}  // namespace

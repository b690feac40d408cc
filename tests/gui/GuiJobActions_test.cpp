// The job window's actions against a live one-machine cluster, driven through the X server:
// the owner's Cancel with its question (No changes nothing, Yes cancels and the job leaves the
// list) and without it; Hold, Release and Priority with the commands the runner started; another
// user's job refused with nothing run; the user, job id and bad pattern selections and a site's
// own job entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/gui/GuiFixture.h"

namespace {

using e2e::CommandResult;
using gui_test::GuiCase;
using gui_test::kGuiDeadline;
using gui_test::kJobBar;
using gui_test::kJobPane;
using gui_test::linesOf;
using gui_test::ProbeAnswer;
using gui_test::wordsOf;
using one_machine_test::kDeadline;
using one_machine_test::kOther;
using one_machine_test::kUser;

class GuiJobActions : public GuiCase {
 protected:
  // Answers the "verify" question, which must read question: Yes or No.
  void answerVerify(const std::string& question, bool yes) {
    ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("*verify")["viewable"] == "1"; }, kGuiDeadline))
        << "the verify question is not shown";
    EXPECT_EQ(driver_->widget("*verify*Message")["label"], question);
    answer("verify", yes);
  }

  // The value of "label: value" in qvq -l of step id.
  std::string longField(const std::string& id, const std::string& label) {
    CommandResult l = as(kUser, "qvq", {"-l", id});
    for (const std::string& line : linesOf(l.out)) {
      const size_t at = line.find(label + ": ");
      if (at != std::string::npos) return line.substr(at + label.size() + 2);
    }
    return "";
  }
};

// The owner cancels a running job: the question first (No leaves the job alone and runs
// nothing), then Yes sends qvcancel and shows what it printed; once the job is gone, Refresh
// Jobs no longer lists it. With the prompt resource off the same action asks nothing.
TEST_F(GuiJobActions, OwnerCancelAsksFirstAndRemovesTheJob) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  // The job waits for a marker that never comes, so it is still running when it is cancelled.
  const std::string dir = workDir("cancel");
  {
    std::ofstream(dir + "/long.cmd") << "# @ job_name = long\n# @ executable = sample_job.sh\n"
                                        "# @ arguments = "
                                     << dir
                                     << "/never\n# @ output = long.out\n"
                                        "# @ error = long.err\n# @ queue\n";
  }
  submit(kUser, "long.cmd", dir);
  const std::string running = jobId(1) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return qvqState(running) == "R"; }, kDeadline), host_,
            running + " runs:\n" + as(kUser, "qvq", {}).out, "NegotiatorLog");
  startWindow(dir, 1);

  select(running);
  choose("Actions", {"Actions_Cancel"});
  answerVerify("Cancel selected jobs. Are you sure?", false);
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  EXPECT_EQ(qvqState(running), "R") << "No cancels nothing";
  EXPECT_TRUE(commands().empty()) << driver_->ask("commands")["command"];
  EXPECT_EQ(shownIds(), std::vector<std::string>{running});

  choose("Actions", {"Actions_Cancel"});
  answerVerify("Cancel selected jobs. Are you sure?", true);
  EXPECT_TRUE(awaitMessage("qvcancel: Cancel command has been sent to the central manager.\n")) << messages();
  // The message comes with the command's output, its exit status once the runner has reaped it.
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{{"0", "qvcancel", "'" + running + "'"}}));
  CommandResult q;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  q = as(kUser, "qvq", {jobId(1)});
                  return e2e::contains(q.out, "qvq: There is currently no job status to report.");
                },
                kDeadline),
            host_, "qvq " + jobId(1) + " after the cancel:\n" + q.out + q.err, "SchedLog");
  std::string history;
  EXPECT_TRUE(e2e::waitFor(
      [&] { return e2e::contains(history = this->history(), "step " + running + " state REMOVED"); }, kDeadline))
      << history;
  choose("Refresh", {"Refresh_Jobs"});
  EXPECT_TRUE(awaitShown({})) << driver_->widget(kJobPane)["items"];

  // The same action with the prompt resource off: nothing asked, the job cancelled.
  Window main = driver_->windowTitled("Qorvane");
  ASSERT_TRUE(driver_->deleteWindow(main));
  ASSERT_EQ(awaitFrontEndEnd(kGuiDeadline), 0) << frontEndOutput();
  submit(kUser, "held.cmd", dir);
  const std::string held = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return qvqState(held) == "H"; }, kDeadline), host_,
            held + " is held:\n" + as(kUser, "qvq", {}).out, "SchedLog");
  startWindow(dir, 1, {"-xrm", "*prompt: false"});
  select(held);
  choose("Actions", {"Actions_Cancel"});
  EXPECT_TRUE(awaitMessage("qvcancel: Cancel command has been sent to the central manager.\n")) << messages();
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  EXPECT_EQ(driver_->widget("*verify")["found"], "0") << "a question was asked";
  EXPECT_EQ(commands(), (std::vector<std::vector<std::string>>{{"0", "qvcancel", "'" + held + "'"}}));
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return qvqState(held).empty(); }, kDeadline), host_,
            held + " is gone:\n" + as(kUser, "qvq", {}).out, "SchedLog");
}

// The owner holds, releases and reprioritises a job no machine can run: each change shows in
// qvq, and the priority, relative then absolute, reaches qvprio as one word each.
TEST_F(GuiJobActions, OwnerHoldsReleasesAndReprioritisesAJob) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("prio");
  {
    std::ofstream(dir + "/big.cmd") << "# @ job_name = big\n# @ executable = sample_job.sh\n# @ output = big.out\n"
                                       "# @ error = big.err\n# @ requirements = (Memory > 100000000)\n# @ queue\n";
  }
  submit(kUser, "big.cmd", dir);
  const std::string id = jobId(1) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return qvqState(id) == "I"; }, kDeadline), host_,
            id + " waits:\n" + as(kUser, "qvq", {}).out, "SchedLog");
  startWindow(dir, 1);

  struct Change {
    const char* entry;
    const char* question;
    const char* state;
  } changes[] = {
      {"Actions_Hold", "Place selected jobs in HOLD.  Are you sure?", "H"},
      {"Actions_Release", "Release selected jobs from HOLD.  Are you sure?", "I"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.entry);
    select(id);
    choose("Actions", {c.entry});
    answerVerify(c.question, true);
    std::string state;
    EXPECT_TRUE(e2e::waitFor([&] { return (state = qvqState(id)) == c.state; }, kDeadline)) << state;
  }

  // A signed value changes the priority by that much, a bare one sets it (-p).
  struct Priority {
    const char* typed;
    std::vector<std::string> words;  // of the command line, before the step id
    const char* shown;
  } priorities[] = {{"+5", {"qvprio", "'+5'"}, "55"}, {"70", {"qvprio", "-p", "'70'"}, "70"}};
  for (const Priority& p : priorities) {
    SCOPED_TRACE(p.typed);
    select(id);
    choose("Actions", {"Actions_Priority"});
    answerVerify("Change priority on selected jobs?", true);
    ASSERT_TRUE(typeIntoPrompt(p.typed));
    std::string shown;
    EXPECT_TRUE(e2e::waitFor([&] { return (shown = longField(id, "User Priority")) == p.shown; }, kDeadline)) << shown;
    ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
    const std::vector<std::vector<std::string>> ran = commands();
    std::vector<std::string> want = {"0"};
    want.insert(want.end(), p.words.begin(), p.words.end());
    want.push_back("'" + id + "'");
    EXPECT_NE(std::find(ran.begin(), ran.end(), want), ran.end()) << driver_->ask("commands")["command"];
  }
}

// Cancel of another user's job: the three refusals and no command run; the job stays.
TEST_F(GuiJobActions, AnotherUsersJobIsRefusedAndNothingRuns) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string otherDir = workDir("theirs", kOther);
  submit(kOther, "held.cmd", otherDir);
  const std::string id = jobId(1) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return qvqState(id) == "H"; }, kDeadline), host_,
            id + " is held:\n" + as(kUser, "qvq", {}).out, "SchedLog");
  startWindow(workDir("mine"), 1);

  select(id);
  choose("Actions", {"Actions_Cancel"});
  answerVerify("Cancel selected jobs. Are you sure?", true);
  const std::vector<std::string> printed = {
      "2539-052 You do not own Job 1.0.  Access to this job denied.\n",
      "2539-081 You do not have the needed admin privileges and you do not own this job.\n\tYou cannot access Job " +
          id + ".\n",
      "2539-083 No valid jobs selected.  Command not sent\n"};
  EXPECT_TRUE(awaitMessage(printed.back())) << messages();
  ASSERT_TRUE(driver_->waitIdle(kGuiDeadline));
  const std::string text = messages();
  size_t seen = 0;
  for (const std::string& line : printed) {
    const size_t at = text.find(line, seen);
    EXPECT_NE(at, std::string::npos) << line << " in order in\n" << text;
    if (at != std::string::npos) seen = at + line.size();
  }
  EXPECT_TRUE(commands().empty()) << driver_->ask("commands")["command"];
  EXPECT_EQ(qvqState(id), "H");
}

// Selections by user, by a bad pattern (refused, the list kept) and by job id; a site's own
// job entry that runs a command on the selected step and shows its output in a window.
TEST_F(GuiJobActions, SelectionsAndASitesJobEntry) {
  std::string stage, logName;
  E2E_STAGE(*cluster_, startCluster(&stage, &logName), host_, stage, logName);
  const std::string dir = workDir("mine"), otherDir = workDir("theirs", kOther);
  submit(kUser, "held.cmd", dir);
  submit(kUser, "held.cmd", dir);
  submit(kOther, "held.cmd", otherDir);
  const std::string first = jobId(1) + ".0", second = jobId(2) + ".0", theirs = jobId(3) + ".0";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return qvqState(first) == "H" && qvqState(second) == "H" && qvqState(theirs) == "H"; },
                         kDeadline),
            host_, "the three jobs are held:\n" + as(kUser, "qvq", {}).out, "SchedLog");

  startWindow(dir, 3,
              {"-xrm", "*userJobPulldown: true", "-xrm", "*userJob_Option1: true", "-xrm",
               "*userJob_Option1_command: echo picked", "-xrm", "*userJob_Option1_parameter: true", "-xrm",
               "*userJob_Option1_output: window"});

  choose("Select", {"Select_User", "Select_User_Jobs"});
  ASSERT_TRUE(typeIntoPrompt(kOther));
  EXPECT_TRUE(awaitShown({theirs})) << driver_->widget(kJobPane)["items"];
  choose("Select", {"Select_Show"});
  EXPECT_TRUE(awaitMessage("Show all jobs owned by " + kOther + ".\n")) << messages();

  choose("Select", {"Select_User", "Select_User_Jobs"});
  ASSERT_TRUE(typeIntoPrompt("("));
  EXPECT_TRUE(awaitMessage("2539-014 The selection parameter was not changed.\n")) << messages();
  EXPECT_TRUE(e2e::contains(messages(), "2539-087 Problem with regular expression:\n")) << messages();
  EXPECT_TRUE(awaitShown({theirs})) << "the list is kept: " << driver_->widget(kJobPane)["items"];

  choose("Select", {"Select_Job_Id"});
  ASSERT_TRUE(typeIntoPrompt(second));
  EXPECT_TRUE(awaitShown({second})) << driver_->widget(kJobPane)["items"];

  choose("Select", {"Select_All", "Select_All_Jobs"});
  ASSERT_TRUE(driver_->waitFor([&] { return shownIds().size() == 3; }, kGuiDeadline))
      << driver_->widget(kJobPane)["items"];

  // Sort > Set, by Priority as the primary key: the lowest priority first, so the raised job
  // goes last; Show Sort says so.
  CommandResult prio = as(kUser, "qvprio", {"-p", "90", second}, dir);
  ASSERT_EQ(prio.status, 0) << prio.out << prio.err;
  choose("Refresh", {"Refresh_Jobs"});
  ASSERT_TRUE(driver_->waitFor(
      [&] {
        std::vector<std::string> row = e2e::rowOf(driver_->widget(kJobPane)["items"], second);
        return row.size() > 5 && row[5] == "90" && driver_->waitIdle(kGuiDeadline);
      },
      kGuiDeadline))
      << driver_->widget(kJobPane)["items"];
  choose("Sort", {"Sort_Set"});
  const std::string byPriority = "*jobsort*by_Priority";  // the primary group's, made first
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget(byPriority)["viewable"] == "1"; }, kGuiDeadline))
      << dump(driver_->widget(byPriority));
  ASSERT_TRUE(driver_->clickWidget(byPriority));
  EXPECT_TRUE(driver_->waitFor([&] { return shownIds().size() == 3 && shownIds().back() == second; }, kGuiDeadline))
      << driver_->widget(kJobPane)["items"];
  // No window manager places the window: it lies over the menubar until it is closed.
  ASSERT_TRUE(driver_->clickWidget("*jobsort*Close"));
  ASSERT_TRUE(driver_->waitFor([&] { return driver_->widget("*jobsort")["viewable"] != "1"; }, kGuiDeadline));
  choose("Sort", {"Sort_Show"});
  EXPECT_TRUE(awaitMessage("Job Sort - Primary:  priority")) << messages();
  select(first);
  choose("userJob", {"userJob_Option1"});
  ProbeAnswer out;
  EXPECT_TRUE(driver_->waitFor(
      [&] {
        out = driver_->widget("details.*text");
        return out["text"] == "picked " + first + "\n";
      },
      kGuiDeadline))
      << out["text"] << "\n"
      << messages();
  EXPECT_FALSE(e2e::contains(messages(), "picked")) << "the window's output also reached the message area";
}

}  // namespace

// Checkpoints on one machine: qvckpt's refusals, the generations of a running step's checkpoint,
// restarts, the checkpoint time limits, daemons killed during a checkpoint, and checkpointing off.
#include <dirent.h>
#include <errno.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// A job submitted on user hold that may be checkpointed, its checkpoint file in its directory.
const char* const kHeldCkptJob =
    "# @ job_name = heldckpt\n"
    "# @ executable = sample_job.sh\n"
    "# @ output = heldckpt.out\n"
    "# @ error = heldckpt.err\n"
    "# @ checkpoint = yes\n"
    "# @ ckpt_file = heldckpt.ckpt\n"
    "# @ hold = user\n"
    "# @ queue\n";

// The cluster with the checkpoint product enabled (its library a fixture file) and the
// checkpoint file list kept.
class OneMachineCkpt : public OneMachine {
 protected:
  OneMachineCkpt() {
    extraConfig_ = {
        {"KRESTLINE_ENABLEMENT", "TRUE"},
        {"KRESTLINE_LIBRARY", std::string(QV_SOURCE_DIR) + "/tests/fixtures/krestline/libkrestline.so.fixture"},
        {"CKPT_CLEANUP_INTERVAL", "3600"}};
  }
};

// The schedd's refusals of checkpoint orders, as the users see them: each prints the FAILED
// line with the catalogued reason, exits 255 and leaves the step as it was.
TEST_F(OneMachineCkpt, RefusedCheckpointsPrintTheirReasonAndChangeNothing) {
  START_CLUSTER();
  std::string dir = workDir("ckptrefusals");
  std::ofstream(dir + "/heldckpt.cmd") << kHeldCkptJob;
  if (passwd* pw = getpwnam(kUser.c_str())) lchown((dir + "/heldckpt.cmd").c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult plain = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, plain.status == 0, host_, "qvsubmit of a held job: " + plain.out + plain.err, "SchedLog");
  CommandResult ckpt = as(kUser, "qvsubmit", {"heldckpt.cmd"}, dir);
  E2E_STAGE(*cluster_, ckpt.status == 0, host_, "qvsubmit of a held checkpointable job: " + ckpt.out + ckpt.err,
            "SchedLog");
  const std::string plainStep = jobId(1) + ".0", ckptStep = jobId(2) + ".0";
  std::string listing;
  bool listed = e2e::waitFor(
      [&] {
        listing = as(kUser, "qvq", {}).out;
        return contains(listing, plainStep + " ") && contains(listing, ckptStep + " ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvq lists both held steps:\n" + listing, "NegotiatorLog");

  const std::string wait =
      "qvckpt: The qvckpt command will wait for the results of the checkpoint operation on job "
      "step ";
  const struct {
    const char* what;
    const std::string& user;
    std::string step;
    std::string reason;
  } cases[] = {
      {"a step not submitted for checkpointing", kUser, plainStep,
       "Request to checkpoint job step " + plainStep +
           " is ignored because checkpointing is not enabled for the job step."},
      {"a step that is not running", kUser, ckptStep,
       "Request to checkpoint job step " + ckptStep +
           " is ignored because the job step is not running, current "
           "state = "},
      {"another user's step", kOther, ckptStep, "User " + kOther + " is not authorized to checkpoint the job."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CommandResult r = as(c.user, "qvckpt", {c.step});
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, wait + c.step + " before returning.\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "qvckpt: Checkpoint FAILED for job step " + c.step + ", with the following error: "))
        << r.out;
    EXPECT_TRUE(contains(r.out, c.reason)) << r.out;
  }
  // Nothing changed: both steps are still held, and a refused order left no checkpoint pending
  // (the owner's next order is refused for the step's state, not as a second request).
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, ckptStep);
  EXPECT_TRUE(row.size() > 3 && row[3] == "H") << as(kUser, "qvq", {}).out;
  CommandResult again = as(kUser, "qvckpt", {"-q", ckptStep});
  EXPECT_EQ(again.status, 255);
  EXPECT_TRUE(contains(again.out, "is ignored because the job step is not running")) << again.out;
  EXPECT_FALSE(contains(again.out, "pending")) << again.out;
  EXPECT_NE(cluster_->logLines(host_, "SchedLog", "Checkpoint request is ignored", 5), "");
  cluster_->teardown();
}

// A checkpointable job that appends one line a second to its output and keeps its count in
// a file beside it, so a restart goes on from where its last run stopped; it ends (exit 0)
// once a file named marker exists.
const char* const kCountingJob =
    "#!/bin/sh\n"
    "n=$(cat count 2>/dev/null || echo 0)\n"
    "echo \"run CHECKPOINT=$CHECKPOINT QORVA_CKPT_FILE=$QORVA_CKPT_FILE\"\n"
    "while [ ! -f marker ]; do n=$((n+1)); echo \"line $n\"; echo $n > count; sleep 1; done\n"
    "exit 0\n";

class OneMachineCkptRun : public OneMachineCkpt {
 protected:
  // Submits the counting job in work directory name, with the keyword lines of extra; returns
  // its step id ("" on failure, the stage failed). dir receives the directory.
  std::string submitCounting(const std::string& name, std::string& dir, const std::string& extra = "") {
    dir = workDir(name);
    std::ofstream(dir + "/count.sh") << kCountingJob;
    chmod((dir + "/count.sh").c_str(), 0755);
    std::ofstream(dir + "/ckpt.cmd") << "# @ job_name = " << name
                                     << "\n"
                                        "# @ executable = count.sh\n"
                                        "# @ output = run.out\n"
                                        "# @ error = run.err\n"
                                        "# @ checkpoint = yes\n"
                                        "# @ ckpt_dir = "
                                     << dir
                                     << "\n"
                                        "# @ ckpt_file = run.ckpt\n"
                                     << extra << "# @ queue\n";
    if (passwd* pw = getpwnam(kUser.c_str()))
      for (const char* f : {"/count.sh", "/ckpt.cmd"}) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {"ckpt.cmd"}, dir);
    if (sub.status != 0) {
      ADD_FAILURE() << "qvsubmit: " << sub.out << sub.err;
      return "";
    }
    return lastJobStep();
  }
  std::string lastJobStep() { return jobId(++jobs_) + ".0"; }
  // Waits until the job's output holds at least n counted lines.
  bool counted(const std::string& dir, int n) {
    return e2e::waitFor([&] { return contains(e2e::fileText(dir + "/run.out"), "line " + std::to_string(n) + "\n"); },
                        kDeadline);
  }
  int jobs_ = 0;
};

const std::string kWillWait =
    "qvckpt: The qvckpt command will wait for the results of the checkpoint operation on job step ";

// The text after label on its line of a qvq -l listing ("" when the line is missing).
std::string listed(const std::string& listing, const std::string& label) {
  const size_t at = listing.find(label);
  if (at == std::string::npos) return "";
  const size_t from = at + label.size();
  return listing.substr(from, listing.find('\n', from) - from);
}

// The main road: each qvckpt of a running step writes the next generation of its checkpoint
// file (the user's, mode 0600) and the step goes on to complete with exit 0.
TEST_F(OneMachineCkptRun, CheckpointsOfARunningStepWriteTheGenerationsInTurnAndTheStepGoesOn) {
  START_CLUSTER();
  std::string dir;
  const std::string step = submitCounting("ckptroad", dir);
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  std::string listing;
  E2E_STAGE(*cluster_, shownAs(step, "R", listing) && counted(dir, 1), host_, "the step runs:\n" + listing, "StartLog");
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  // Each checkpoint takes two seconds, which the step's checkpoint times account.
  std::ofstream(dir + "/.qvckpt_seconds") << "2\n";
  lchown((dir + "/.qvckpt_seconds").c_str(), pw->pw_uid, pw->pw_gid);
  const struct { const char* generation; } rounds[] = {{".0"}, {".1"}, {".0"}};
  std::time_t lastWrite = 0;
  for (const auto& r : rounds) {
    SCOPED_TRACE(r.generation);
    const std::string file = dir + "/run.ckpt" + r.generation;
    struct stat before {};
    const bool existed = stat(file.c_str(), &before) == 0;
    CommandResult c = as(kUser, "qvckpt", {step});
    EXPECT_EQ(c.status, 0) << c.out << c.err << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
    EXPECT_EQ(c.out, kWillWait + step + " before returning.\nqvckpt: Checkpoint of job step " + step +
                         " completed successfully.\n");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    if (existed) {
      EXPECT_GE(st.st_mtime, before.st_mtime);
    }
    EXPECT_GE(st.st_mtime, lastWrite);
    lastWrite = st.st_mtime;
  }
  struct stat one {};
  EXPECT_EQ(stat((dir + "/run.ckpt.1").c_str(), &one), 0);
  // The schedd kept the time spent checkpointing: the last good checkpoint's seconds and the
  // sum of all three; no checkpoint failed. The last one reaches the schedd on the status road,
  // after the command's answer.
  std::string longListing;
  e2e::waitFor(
      [&] {
        longListing = as(kUser, "qvq", {"-l", step}).out;
        return std::atoi(listed(longListing, "    Ckpt Accum Time: ").c_str()) >= 3 &&
               listed(longListing, "Good Ckpt Time/Date: ") != "UNKNOWN";
      },
      kDeadline);
  const int elapse = std::atoi(listed(longListing, "   Ckpt Elapse Time: ").c_str());
  const int accum = std::atoi(listed(longListing, "    Ckpt Accum Time: ").c_str());
  EXPECT_GE(elapse, 1) << longListing;
  EXPECT_LE(elapse, 30) << longListing;
  EXPECT_GE(accum, 3) << longListing;
  EXPECT_GE(accum, elapse) << longListing;
  EXPECT_LE(accum, 90) << longListing;
  EXPECT_NE(listed(longListing, "Good Ckpt Time/Date: "), "UNKNOWN") << longListing;
  EXPECT_NE(listed(longListing, "Good Ckpt Time/Date: "), "") << longListing;
  EXPECT_EQ(listed(longListing, "Fail Ckpt Time/Date: "), "UNKNOWN") << longListing;
  // The step is still running and counting after its checkpoints.
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, step);
  EXPECT_TRUE(row.size() > 3 && row[3] == "R") << as(kUser, "qvq", {}).out;
  const int now = std::atoi(e2e::fileText(dir + "/count").c_str());
  EXPECT_TRUE(counted(dir, now + 1));
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the step ends and reaches the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED")) << history();
  EXPECT_TRUE(contains(e2e::fileText(dir + "/run.out"), "run CHECKPOINT=yes QORVA_CKPT_FILE=" + dir + "/run.ckpt\n"))
      << e2e::fileText(dir + "/run.out");
  // The finished step's checkpoint file is in the schedd's list, named absolutely.
  const std::string list = e2e::hostDir(cluster_->spec(), host_) + "/spool/ckpt_file_list";
  EXPECT_TRUE(e2e::waitFor([&] { return contains(e2e::fileText(list), dir + "/run.ckpt\n"); }, kDeadline))
      << e2e::fileText(list) << cluster_->logLines(host_, "SchedLog", "heckpoint", 10);
  cluster_->teardown();
}

// qvckpt -u holds the step after its checkpoint; released, it restarts from the checkpoint:
// the file checker is not run again, its output keeps the earlier lines and its count goes on.
// qvckpt -k removes a step after its checkpoint and leaves the file; -r does not wait.
TEST_F(OneMachineCkptRun, HoldAndRemoveAfterACheckpointAndARestartThatGoesOn) {
  START_CLUSTER();
  std::string dir;
  const std::string step = submitCounting("ckpthold", dir);
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  std::string listing;
  E2E_STAGE(*cluster_, shownAs(step, "R", listing) && counted(dir, 2), host_, "the step runs:\n" + listing, "StartLog");
  CommandResult hold = as(kUser, "qvckpt", {"-u", step});
  EXPECT_EQ(hold.status, 0) << hold.out << hold.err << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  EXPECT_TRUE(contains(hold.out, "Checkpoint of job step " + step + " completed successfully.")) << hold.out;
  E2E_STAGE(*cluster_, shownAs(step, "H", listing), host_, "qvq shows the step held:\n" + listing, "SchedLog");
  const int before = std::atoi(e2e::fileText(dir + "/count").c_str());
  EXPECT_GE(before, 2);
  auto checkerRuns = [&] {
    const std::string log = cluster_->log(host_, "StarterLog");
    int n = 0;
    for (size_t at = log.find("qvcheckpriv program exited"); at != std::string::npos;
         at = log.find("qvcheckpriv program exited", at + 1))
      n++;
    return n;
  };
  const int checks = checkerRuns();
  EXPECT_GE(checks, 1);
  CommandResult rel = as(kUser, "qvhold", {"-r", step.substr(0, step.size() - 2)}, dir);
  EXPECT_EQ(rel.status, 0) << rel.out << rel.err;
  E2E_STAGE(*cluster_, counted(dir, before + 2), host_, "the released step runs again", "StarterLog");
  const std::string out = e2e::fileText(dir + "/run.out");
  EXPECT_TRUE(contains(out, "line 1\n")) << out;
  // Both runs are in the output, each seeing the checkpoint variables.
  const std::string runLine = "run CHECKPOINT=yes QORVA_CKPT_FILE=" + dir + "/run.ckpt\n";
  const size_t first = out.find(runLine);
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(out.find(runLine, first + 1), std::string::npos) << "the restart did not run on" << out;
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the restarted step completes", "SchedLog");
  // The starter's log is complete once it has ended.
  EXPECT_TRUE(cluster_->awaitLog(host_, "StarterLog",
                                 step + " The step restarts from its checkpoint; qvcheckpriv is not run.", kDeadline));
  EXPECT_EQ(checkerRuns(), checks) << "the restart ran the file checker";
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0")) << history();
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "SchedLog"), "JOB_START: Step " + step + " was dispatched at"), 2)
      << "the step was not dispatched twice";

  // -k: checkpointed, then removed; the file stays.
  std::string dir2;
  const std::string step2 = submitCounting("ckptkill", dir2);
  E2E_STAGE(*cluster_, step2 != "" && shownAs(step2, "R", listing) && counted(dir2, 1), host_,
            "the second step runs:\n" + listing, "StartLog");
  CommandResult noWait = as(kUser, "qvckpt", {"-r", step2});
  EXPECT_EQ(noWait.status, 0) << noWait.out << noWait.err;
  EXPECT_TRUE(
      contains(noWait.out, "qvckpt: Sending request for checkpoint of job step " + step2 + " to the schedd machine.\n"))
      << noWait.out;
  EXPECT_TRUE(e2e::waitFor([&] { return access((dir2 + "/run.ckpt.0").c_str(), F_OK) == 0; }, kDeadline));
  // The -r checkpoint's end has to reach the schedd before the next order is taken.
  CommandResult kill;
  e2e::waitFor(
      [&] {
        kill = as(kUser, "qvckpt", {"-k", step2});
        return kill.status == 0 || !contains(kill.out, "pending");
      },
      kDeadline);
  EXPECT_EQ(kill.status, 0) << kill.out << kill.err;
  bool removed = e2e::waitFor([&] { return contains(history(), "step " + step2 + " state REMOVED"); }, kDeadline);
  EXPECT_TRUE(removed) << history();
  EXPECT_EQ(access((dir2 + "/run.ckpt.1").c_str(), F_OK), 0) << "the checkpoint file of -k is gone";
  cluster_->teardown();
}

// The checkpoint cluster with the startd logging its wall-clock and checkpoint timers.
// A checkpoint execute directory: the step's executable is staged into it and runs from
// there; held after a checkpoint and released, the restart finds the copy of its first run,
// the schedd's is the same, and it runs that copy again and completes.
TEST_F(OneMachineCkptRun, AStepStagedIntoItsCheckpointExecuteDirectoryRestartsFromTheSameCopy) {
  START_CLUSTER();
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  const std::string exec = workDir("ckptexec") + "/exec";
  ASSERT_EQ(mkdir(exec.c_str(), 0755), 0);
  ASSERT_EQ(chown(exec.c_str(), pw->pw_uid, pw->pw_gid), 0);
  std::string dir;
  const std::string step = submitCounting("ckptexecrun", dir, "# @ ckpt_execute_dir = " + exec + "\n");
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  std::string listing;
  E2E_STAGE(*cluster_, shownAs(step, "R", listing) && counted(dir, 2), host_, "the step runs:\n" + listing, "StartLog");
  struct stat st {};
  ASSERT_EQ(stat((exec + "/count.sh").c_str(), &st), 0) << cluster_->logLines(host_, "StarterLog", "run_dir", 5);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(e2e::fileText(exec + "/count.sh"), kCountingJob);
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", step}).out, "   Ckpt Execute Dir: " + exec + "\n"));
  CommandResult hold = as(kUser, "qvckpt", {"-u", step});
  EXPECT_EQ(hold.status, 0) << hold.out << hold.err << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  E2E_STAGE(*cluster_, shownAs(step, "H", listing), host_, "qvq shows the step held:\n" + listing, "SchedLog");
  const int before = std::atoi(e2e::fileText(dir + "/count").c_str());
  CommandResult rel = as(kUser, "qvhold", {"-r", step.substr(0, step.size() - 2)}, dir);
  EXPECT_EQ(rel.status, 0) << rel.out << rel.err;
  E2E_STAGE(*cluster_, counted(dir, before + 2), host_, "the released step runs again from its checkpoint",
            "StarterLog");
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the restarted step ends", "StarterLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0")) << history();
  // Both runs staged into the directory; the second ran the first one's copy.
  const std::string runs = step + " run_dir = " + exec + "\n";
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "StarterLog"), runs) == 2; }, kDeadline))
      << cluster_->logLines(host_, "StarterLog", "run_dir", 5);
  EXPECT_TRUE(contains(cluster_->log(host_, "StarterLog"),
                       step + " The staged executable " + exec + "/count.sh of the earlier run is the same"))
      << cluster_->logLines(host_, "StarterLog", "staged", 5);
  cluster_->teardown();
}

class OneMachineCkptWallClock : public OneMachineCkptRun {
 protected:
  OneMachineCkptWallClock() { extraConfig_["STARTD_DEBUG"] = "D_FULLDEBUG D_DAEMON"; }
};

// A checkpoint that takes longer than its time limit: past the soft limit the checkpoint is
// interrupted, reported as failed and the step goes on; past the hard limit the step is
// removed with the limit's message.
TEST_F(OneMachineCkptWallClock, ACheckpointPastItsTimeLimitIsInterruptedOrEndsTheStep) {
  START_CLUSTER();
  std::string dir = workDir("ckpttimelimit");
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  std::ofstream(dir + "/count.sh") << kCountingJob;
  chmod((dir + "/count.sh").c_str(), 0755);
  std::ofstream(dir + "/.qvckpt_seconds") << "60\n";
  for (const char* f : {"/count.sh", "/.qvckpt_seconds"}) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  const struct {
    const char* name;
    const char* limit;
  } jobs[] = {{"soft", "120,3"}, {"hard", "3"}};
  std::vector<std::string> steps;
  for (const auto& j : jobs) {
    std::ofstream(dir + "/" + j.name + ".cmd")
        << "# @ job_name = " << j.name << "\n# @ executable = count.sh\n# @ output = " << j.name
        << ".out\n# @ error = " << j.name
        << ".err\n# @ notification = never\n# @ checkpoint = yes\n# @ ckpt_dir = " << dir
        << "\n# @ ckpt_file = " << j.name << ".ckpt\n# @ ckpt_time_limit = " << j.limit << "\n# @ queue\n";
    lchown((dir + "/" + j.name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
  }
  auto runs = [&](const std::string& name) {
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    if (sub.status != 0) return std::string();
    const std::string step = lastJobStep();
    // Both count on in the one count file: the second starts where the first ended.
    bool counting =
        e2e::waitFor([&] { return contains(e2e::fileText(dir + "/" + name + ".out"), "line "); }, kDeadline);
    // The schedd takes a checkpoint order only for a step it knows as Running, which it may
    // learn after the job has begun to write.
    std::string listing;
    return counting && shownAs(step, "R", listing) ? step : std::string();
  };

  const std::string soft = runs("soft");
  E2E_STAGE(*cluster_, soft != "", host_, "the first step runs", "StartLog");
  CommandResult c = as(kUser, "qvckpt", {soft});
  EXPECT_EQ(c.status, 255) << c.out << c.err;
  EXPECT_TRUE(contains(c.out, "Checkpoint FAILED for job step " + soft)) << c.out;
  EXPECT_NE(access((dir + "/soft.ckpt.0").c_str(), F_OK), 0) << "the interrupted checkpoint wrote no generation";
  // The failed checkpoint's end and its seconds are kept; there is no good one. The command's
  // answer comes from the starter, the schedd hears of it on the status road, so wait for it.
  std::string longListing;
  e2e::waitFor(
      [&] {
        longListing = as(kUser, "qvq", {"-l", soft}).out;
        return listed(longListing, "Fail Ckpt Time/Date: ") != "UNKNOWN";
      },
      kDeadline);
  EXPECT_NE(listed(longListing, "Fail Ckpt Time/Date: "), "UNKNOWN") << longListing;
  EXPECT_NE(listed(longListing, "Fail Ckpt Time/Date: "), "") << longListing;
  EXPECT_EQ(listed(longListing, "Good Ckpt Time/Date: "), "UNKNOWN") << longListing;
  EXPECT_GE(std::atoi(listed(longListing, "    Ckpt Accum Time: ").c_str()), 2) << longListing;
  EXPECT_EQ(listed(longListing, "   Ckpt Elapse Time: "), "0 seconds") << longListing;
  // The step goes on counting after the interrupted checkpoint, and ends when told.
  const int now = std::atoi(e2e::fileText(dir + "/count").c_str());
  EXPECT_TRUE(e2e::waitFor(
      [&] { return contains(e2e::fileText(dir + "/soft.out"), "line " + std::to_string(now + 2) + "\n"); }, kDeadline));
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, soft);
  EXPECT_TRUE(row.size() > 3 && row[3] == "R") << as(kUser, "qvq", {}).out;
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + soft + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the first step ends", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + soft + " state COMPLETED completion 0 exit 0\n")) << history();
  // The starter's log reaches the machine's log once its step has ended.
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return contains(cluster_->log(host_, "StarterLog"),
                        soft + " Soft checkpoint time limit has been exceeded, sending SIGINT to checkpoint starter");
      },
      kDeadline))
      << c.out << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  unlink((dir + "/marker").c_str());

  const std::string hard = runs("hard");
  E2E_STAGE(*cluster_, hard != "", host_, "the second step runs", "StartLog");
  CommandResult h = as(kUser, "qvckpt", {hard});
  EXPECT_EQ(h.status, 255) << h.out << h.err;
  EXPECT_TRUE(contains(h.out, "Checkpoint FAILED for job step " + hard)) << h.out << h.err;
  recorded = e2e::waitFor([&] { return contains(history(), "step " + hard + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the second step ends at its checkpoint's hard limit", "StartLog");
  EXPECT_TRUE(contains(history(), "step " + hard + " state REMOVED ")) << history();
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return contains(cluster_->log(host_, "StarterLog"),
                        hard + " Qorva_starter: Hard ckpt_time_limit limit exceeded. Soft limit 3, Hard limit 3\n");
      },
      kDeadline))
      << cluster_->logLines(host_, "StarterLog", hard + " ", 30);
  cluster_->teardown();
}

// A starter killed while its step checkpoints: the recovery starter reports the step vacated
// and no process of its task or of its checkpoint program is left (the program would write a
// checkpoint of a vacated step for two minutes more); the step runs again and completes.
TEST_F(OneMachineCkptWallClock, AStarterKilledDuringACheckpointLeavesNoTaskBehind) {
  START_CLUSTER();
  std::string dir = workDir("ckptstarterkill");
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  // The task's parent is its starter (the shell execs the command).
  std::ofstream(dir + "/ids.sh") << "#!/bin/sh\necho $PPID > starter.pid\necho $$ > task.pid\nexec ./count.sh\n";
  std::ofstream(dir + "/count.sh") << kCountingJob;
  std::ofstream(dir + "/.qvckpt_seconds") << "120\n";
  for (const char* f : {"/ids.sh", "/count.sh"}) chmod((dir + f).c_str(), 0755);
  std::ofstream(dir + "/k.cmd") << "# @ job_name = k\n# @ executable = ids.sh\n# @ output = k.out\n# @ error = "
                                   "k.err\n# @ notification = never\n# @ checkpoint = yes\n# @ ckpt_dir = "
                                << dir << "\n# @ ckpt_file = k.ckpt\n# @ queue\n";
  for (const char* f : {"/ids.sh", "/count.sh", "/.qvckpt_seconds", "/k.cmd"})
    lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = as(kUser, "qvsubmit", {"k.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = lastJobStep();
  bool counting = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/k.out"), "line 1\n"); }, kDeadline);
  std::string listing;
  E2E_STAGE(*cluster_, counting && shownAs(step, "R", listing), host_, "the step runs:\n" + listing, "StartLog");
  const int starter = std::atoi(e2e::fileText(dir + "/starter.pid").c_str());
  const int task = std::atoi(e2e::fileText(dir + "/task.pid").c_str());
  ASSERT_GT(starter, 1);
  ASSERT_GT(task, 1);
  CommandResult c = as(kUser, "qvckpt", {"-r", step});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  // The checkpoint program runs (it waits 120 s before it writes).
  int program = 0;
  auto ckptRunning = [&] {
    DIR* d = opendir("/proc");
    program = 0;
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      std::string cmd = e2e::fileText(std::string("/proc/") + e->d_name + "/cmdline");
      if (contains(cmd, "qvckptstarter") && contains(cmd, dir + "/k.ckpt")) program = std::atoi(e->d_name);
    }
    if (d != nullptr) closedir(d);
    return program > 0;
  };
  E2E_STAGE(*cluster_, e2e::waitFor(ckptRunning, kDeadline), host_, "the checkpoint program runs", "StartLog");
  const int ckptProgram = program;
  ASSERT_EQ(kill(starter, SIGKILL), 0);
  bool taskGone = e2e::waitFor([&] { return kill(task, 0) != 0 && errno == ESRCH; }, kDeadline);
  E2E_STAGE(*cluster_, taskGone, host_, "the killed starter's task is ended", "StartLog");
  // Well before its two minutes are up: gone, or a zombie nobody has reaped yet.
  bool programGone = e2e::waitFor(
      [&] {
        const std::string stat = e2e::fileText("/proc/" + std::to_string(ckptProgram) + "/stat");
        return stat.empty() || contains(stat, ") Z ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, programGone, host_, "the killed starter's checkpoint program is stopped", "StarterLog");
  EXPECT_NE(access((dir + "/k.ckpt.0").c_str(), F_OK), 0) << "the stopped program wrote no checkpoint";
  // The step runs again (vacated, dispatched anew) and completes when told.
  bool again = e2e::waitFor(
      [&] {
        const int now = std::atoi(e2e::fileText(dir + "/task.pid").c_str());
        return now > 1 && now != task;
      },
      kDeadline);
  E2E_STAGE(*cluster_, again, host_, "the vacated step runs again", "SchedLog");
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the step ends and reaches the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0\n")) << history();
  EXPECT_TRUE(e2e::waitFor(
      [&] { return contains(cluster_->log(host_, "StarterLog"), step + " Starter is running in recovery mode."); },
      kDeadline))
      << cluster_->logLines(host_, "StarterLog", step + " ", 30);
  cluster_->teardown();
}

// A startd killed while its step checkpoints: the master starts it again, the new startd
// takes the step back and sends its checkpoint state, and once the checkpoint has ended the
// schedd's step is no longer checkpointing: its time is kept, a new checkpoint is taken, and
// the step completes.
TEST_F(OneMachineCkptWallClock, AStartdKilledDuringACheckpointSendsItsStateAgainAndTheCheckpointEnds) {
  START_CLUSTER();
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  std::string dir;
  const std::string step = submitCounting("ckptstartdkill", dir);
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  std::string listing;
  E2E_STAGE(*cluster_, shownAs(step, "R", listing) && counted(dir, 1), host_, "the step runs:\n" + listing, "StartLog");
  std::ofstream(dir + "/.qvckpt_seconds") << "8\n";
  lchown((dir + "/.qvckpt_seconds").c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult c = as(kUser, "qvckpt", {"-r", step});
  EXPECT_EQ(c.status, 0) << c.out << c.err;
  auto ckptRunning = [&] {
    DIR* d = opendir("/proc");
    bool found = false;
    while (dirent* e = d != nullptr ? readdir(d) : nullptr) {
      std::string cmd = e2e::fileText(std::string("/proc/") + e->d_name + "/cmdline");
      found |= contains(cmd, "qvckptstarter") && contains(cmd, dir + "/run.ckpt");
    }
    if (d != nullptr) closedir(d);
    return found;
  };
  E2E_STAGE(*cluster_, e2e::waitFor(ckptRunning, kDeadline), host_, "the checkpoint program runs", "StarterLog");
  const pid_t startd = cluster_->daemonPid(host_, "Qorva_startd");
  ASSERT_GT(startd, 1);
  ASSERT_EQ(kill(startd, SIGKILL), 0);
  bool restarted = e2e::waitFor(
      [&] {
        const pid_t now = cluster_->daemonPid(host_, "Qorva_startd");
        return cluster_->restartCount(host_, "Qorva_startd") >= 1 && now > 1 && now != startd;
      },
      kDeadline);
  E2E_STAGE(*cluster_, restarted, host_, "the master starts the killed startd again", "MasterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return access((dir + "/run.ckpt.0").c_str(), F_OK) == 0; }, kDeadline), host_,
            "the checkpoint ends", "StarterLog");
  // The end reaches the schedd, from the starter or from the new startd's copy of the state.
  std::string longListing;
  bool ended = e2e::waitFor(
      [&] {
        longListing = as(kUser, "qvq", {"-l", step}).out;
        const std::string good = listed(longListing, "Good Ckpt Time/Date: ");
        return good != "" && good != "UNKNOWN";
      },
      kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the schedd learns the checkpoint's end:\n" + longListing, "SchedLog");
  EXPECT_GE(std::atoi(listed(longListing, "    Ckpt Accum Time: ").c_str()), 4) << longListing;
  // No longer checkpointing: the next order is carried out, not refused as pending.
  std::ofstream(dir + "/.qvckpt_seconds") << "0\n";
  CommandResult again = as(kUser, "qvckpt", {step});
  EXPECT_EQ(again.status, 0) << again.out << again.err << cluster_->logLines(host_, "SchedLog", "heckpoint", 10);
  EXPECT_TRUE(contains(again.out, "Checkpoint of job step " + step + " completed successfully.")) << again.out;
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the step ends and reaches the history", "StartLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0")) << history();
  cluster_->teardown();
}

// Time spent checkpointing is not charged to a step's wall clock: a 14 s step with a 10 s
// limit is removed at its limit when left alone, and completes when a checkpoint that takes
// 10 s is made 2 s into its run. Neither the startd's timer nor the negotiator's queue
// reports the limit of the checkpointed step.
TEST_F(OneMachineCkptWallClock, TimeSpentCheckpointingIsNotChargedToTheWallClock) {
  START_CLUSTER();
  std::string dir = workDir("ckptwallclock");
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  // Runs 14 s by the clock, whatever a checkpoint costs it; the soft limit's SIGXCPU is ignored.
  std::ofstream(dir + "/fourteen.sh") << "#!/bin/sh\ntrap '' XCPU\nt0=$(date +%s)\necho started\nsleep 2\necho two\n"
                                         "while [ $(( $(date +%s) - t0 )) -lt 14 ]; do sleep 0.2; done\necho done\n";
  chmod((dir + "/fourteen.sh").c_str(), 0755);
  std::ofstream(dir + "/.qvckpt_seconds") << "10\n";
  for (const char* f : {"/fourteen.sh", "/.qvckpt_seconds"}) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  auto job = [&](const std::string& name) {
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = fourteen.sh\n# @ output = " << name
        << ".out\n# @ error = " << name
        << ".err\n# @ notification = never\n# @ wall_clock_limit = 10\n"
           "# @ checkpoint = yes\n# @ ckpt_dir = "
        << dir << "\n# @ ckpt_file = " << name << ".ckpt\n# @ queue\n";
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    return as(kUser, "qvsubmit", {name + ".cmd"}, dir);
  };
  auto ended = [&](const std::string& step) {
    bool recorded = e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, step + " ends and reaches the history", "StartLog");
  };

  CommandResult sub = job("alone");
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string alone = lastJobStep();
  ended(alone);
  EXPECT_TRUE(contains(history(), "step " + alone + " state REMOVED ")) << history();
  EXPECT_EQ(e2e::fileText(dir + "/alone.out"), "started\ntwo\n");

  sub = job("ckpt");
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string ckpt = lastJobStep();
  // The checkpoint is made two seconds into the run, once the job says so.
  bool started = e2e::waitFor([&] { return e2e::fileText(dir + "/ckpt.out") == "started\ntwo\n"; }, kDeadline);
  std::string listing;
  E2E_STAGE(*cluster_, started && shownAs(ckpt, "R", listing), host_, "the checkpointed step runs:\n" + listing,
            "StartLog");
  CommandResult c = as(kUser, "qvckpt", {ckpt});
  EXPECT_EQ(c.status, 0) << c.out << c.err << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  EXPECT_TRUE(contains(c.out, "Checkpoint of job step " + ckpt + " completed successfully.")) << c.out;
  ended(ckpt);
  EXPECT_TRUE(contains(history(), "step " + ckpt + " state COMPLETED completion 0 exit 0\n"))
      << history() << cluster_->logLines(host_, "StartLog", "ckpt", 30);
  EXPECT_EQ(e2e::fileText(dir + "/ckpt.out"), "started\ntwo\ndone\n");
  const std::string startLog = cluster_->log(host_, "StartLog");
  // Left alone, its limit was reported (by whichever timer came first).
  EXPECT_TRUE(contains(startLog, "WALL_CLOCK_LIMIT_HARD exceeded for step " + alone + "\n") ||
              contains(cluster_->log(host_, "NegotiatorLog"), "Step " + alone + " exceeded the hard wallclock limit"))
      << cluster_->logLines(host_, "StartLog", "WALL_CLOCK");
  EXPECT_FALSE(contains(startLog, "exceeded for step " + ckpt + "\n"))
      << "the startd's timer stood still while the step checkpointed\n"
      << cluster_->logLines(host_, "StartLog", "WALL_CLOCK");
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "Step " + ckpt + " exceeded the hard wallclock limit"))
      << "the negotiator moved its end by the checkpoint's length";
  cluster_->teardown();
}

// Without the product enabled: qvckpt refuses before it sends anything, and the startd
// rejects a checkpointable step with its reason.
TEST_F(OneMachine, WithoutCheckpointingQvckptRefusesAndTheStartdRejectsCheckpointableSteps) {
  START_CLUSTER();
  std::string dir = workDir("ckptoff");
  CommandResult r = as(kUser, "qvckpt", {jobId(1) + ".0"});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out,
            "qvckpt: 2512-622 This command is not available since the value of the KRESTLINE_ENABLEMENT configuration "
            "keyword is FALSE.\n");
  EXPECT_EQ(cluster_->logLines(host_, "SchedLog", "heckpoint", 5), "") << "the schedd heard of a checkpoint";

  std::string job(kHeldCkptJob);
  job.replace(job.find("# @ hold = user\n"), std::string("# @ hold = user\n").size(), "");
  std::ofstream(dir + "/ckpt.cmd") << job;
  if (passwd* pw = getpwnam(kUser.c_str())) lchown((dir + "/ckpt.cmd").c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = as(kUser, "qvsubmit", {"ckpt.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of a checkpointable job: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "StartLog", "The job step " + jobId(1) + ".0 is a checkpointing job. Version ",
                               kDeadline),
            host_, "the startd rejects the checkpointable step", "StartLog");
  cluster_->teardown();
}

}  // namespace

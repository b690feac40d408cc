// The whole road on one machine: the test user submits the sample jobs and the commands show
// each stage until the job leaves the queue with one history record; cancels, other users' orders,
// refused job files and the job's own files on the way.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

TEST_F(OneMachine, TheSampleJobRunsAsItsUserAndLeavesOneHistoryRecord) {
  START_CLUSTER();
  {
    std::string st;
    bool listed = e2e::waitFor(
        [&] {
          CommandResult r = as(kUser, "qvstatus", {});
          st = r.out + r.err;
          return r.status == 0 && machineState(r.out, host_) == "Avail Idle 0";
        },
        kDeadline);
    E2E_FAULT(*cluster_, listed, host_, "the machine report (qvstatus Avail Idle 0):\n" + st, "StartLog");
    EXPECT_TRUE(contains(st, "The Central Manager is defined on " + host_)) << st;
  }

  std::string dir = workDir("sample");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n");

  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the job's program starts (negotiator to schedd to startd to starter)",
            "NegotiatorLog");
  {
    // The program's first line may come before the schedd's running report reaches the
    // central manager (the step is stored first): the listing shows ST until it does.
    CommandResult q;
    e2e::waitFor(
        [&] {
          q = as(kUser, "qvq", {});
          std::vector<std::string> r = columnsOf(q.out, jobId(1) + ".0");
          return r.size() > 3 && r[3] != "ST";
        },
        kDeadline);
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_TRUE(contains(q.out, "Running On")) << q.out;
    // Id Owner Submitted ST PRI Class Running-On: the test user's step runs here.
    std::vector<std::string> row = columnsOf(q.out, jobId(1) + ".0");
    ASSERT_EQ(row.size(), 7u) << q.out;
    EXPECT_EQ(row[3], "R") << q.out;
    EXPECT_EQ(row[6], host_) << q.out;
    E2E_FAULT(*cluster_, row[1] == kUser, host_,
              "qvq (from the central manager) names the step's owner:\n" + q.out + "qvq -x (from the schedd):\n" +
                  as(kUser, "qvq", {"-x"}).out,
              "NegotiatorLog");
    EXPECT_TRUE(contains(q.out, "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted"))
        << q.out;
    CommandResult qx = as(kUser, "qvq", {"-x"});
    EXPECT_TRUE(contains(qx.out, jobId(1) + ".0")) << qx.out << qx.err;
  }
  {
    // The machine report that counts the step may trail the start by a poll.
    std::string st;
    bool counted = e2e::waitFor(
        [&] {
          st = as(kUser, "qvstatus", {}).out;
          std::vector<std::string> w = e2e::rowOf(st, host_);
          return w.size() >= 6 && w[5] == "1";
        },
        kDeadline);
    EXPECT_TRUE(counted) << "Run column of " << host_ << " while the step runs:\n" << st;
  }

  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "completion reports reach the schedd's history", "SchedLog");

  std::string out = e2e::fileText(dir + "/sample.out");
  EXPECT_EQ(out, "started\n" + kUser + "\nQORVA_STEP_ID=" + jobId(1) + ".0\n" + dir + "\n");
  struct stat st;
  ASSERT_EQ(stat((dir + "/sample.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam(kUser.c_str())->pw_uid);
  std::string h = history();
  EXPECT_EQ(h, "job " + jobId(1) + " steps 1\nstep " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n") << h;

  {
    bool gone = e2e::waitFor(
        [&] {
          CommandResult q = as(kUser, "qvq", {});
          return q.status == 0 && q.out == "qvq: There is currently no job status to report.\n";
        },
        kDeadline);
    EXPECT_TRUE(gone) << as(kUser, "qvq", {}).out;
  }
  {
    CommandResult qx = as(kUser, "qvq", {"-x"});
    EXPECT_EQ(qx.out, "qvq: There is currently no job status to report.\n")
        << "the schedd's queue: " << qx.out << qx.err;
  }
  {
    std::string st;
    bool idle = e2e::waitFor([&] { return machineState(st = as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; },
                             kDeadline);
    EXPECT_TRUE(idle) << "after the job:\n" << st;
  }
  // Nothing of the job is left in the spool or the execute directory.
  for (const char* d : {"/spool", "/execute"}) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(e2e::hostDir(cluster_->spec(), host_) + d))
      EXPECT_FALSE(contains(e.path().filename().string(), jobId(1))) << e.path();
  }
  // The completion mail, addressed to the job's owner (with or without the submitting host).
  bool mailed = e2e::waitFor(
      [&] { return contains(cluster_->mailText(host_), "Qorvane Job Step: " + jobId(1) + ".0"); }, kDeadline);
  EXPECT_TRUE(mailed) << "completion mail:\n" << cluster_->mailText(host_);
  std::string mail = cluster_->mailText(host_);
  EXPECT_TRUE(contains(mail, "to " + kUser + "\n") || contains(mail, "to " + kUser + "@")) << mail;
  EXPECT_FALSE(contains(mail, "to " + kOther)) << mail;
  EXPECT_TRUE(contains(mail, "This job step was dispatched to run 1 time(s).")) << mail;
}

// One job per case, each on its own cluster: the scheduler, the step order, exit status, hold
// and release, cancel, and a cancel refused to another user.
// The machine query carries each machine's step list: the running step's id while it runs,
// and none once it has completed.
TEST_F(OneMachine, ARunningStepIsInItsMachinesStepListUntilItCompletes) {
  START_CLUSTER();
  std::string dir = workDir("steplist");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the job's program starts", "NegotiatorLog");
  CommandResult ms;
  const std::string listed = host_ + ": " + jobId(1) + ".0\n";
  bool shown = e2e::waitFor(
      [&] {
        ms = as(kUser, "qv_machine_steps", {});
        return ms.status == 0 && ms.out == listed;
      },
      kDeadline);
  E2E_STAGE(*cluster_, shown, host_, "the machine query lists the running step:\n" + ms.out + ms.err, "NegotiatorLog");

  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "completion reports reach the schedd's history", "SchedLog");
  bool gone = e2e::waitFor(
      [&] {
        ms = as(kUser, "qv_machine_steps", {});
        return ms.status == 0 && ms.out == host_ + ":\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, gone, host_, "the completed step leaves the machine's step list:\n" + ms.out + ms.err,
            "NegotiatorLog");
}

struct JobCase {
  const char* name;
  const char* file;
  const char* submitted;     // the rest of the qvsubmit line after the job id
  const char* historySteps;  // the expected history lines after "job <id> steps <n>\n"
  int steps;
};

class OneMachineJobs : public OneMachine, public ::testing::WithParamInterface<JobCase> {};

TEST_P(OneMachineJobs, RunsToItsRecordedEnd) {
  const JobCase& c = GetParam();
  START_CLUSTER();
  std::string dir = workDir(c.name);
  // The sample program waits for its marker; these cases do not watch it run.
  std::ofstream(dir + "/marker") << "go\n";
  CommandResult sub = as(kUser, "qvsubmit", {c.file}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"" + jobId(1) + "\"" + c.submitted + "\n");
  std::string id = jobId(1);
  if (std::string(c.name) == "held") {
    {
      // The schedd tells the negotiator of a new job after acknowledging it.
      CommandResult q;
      bool held = e2e::waitFor([&] { return contains((q = as(kUser, "qvq", {})).out, " H "); }, kDeadline);
      E2E_STAGE(*cluster_, held, host_, "qvq lists the held step as H: " + q.out + q.err, "NegotiatorLog");
    }
    CommandResult rel = as(kUser, "qvhold", {"-r", id}, dir);
    EXPECT_TRUE(contains(rel.out, "Hold command has been sent to the central manager.")) << rel.out << rel.err;
  }
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, std::string(c.name) + ": the job's end reaches the history", "SchedLog");
  std::string h = history();
  std::string expect = "job " + id + " steps " + std::to_string(c.steps) + "\n";
  std::string lines = c.historySteps;
  for (size_t at; (at = lines.find("<id>")) != std::string::npos;) lines.replace(at, 4, id);
  // The record is checked as a stage first: a program that did not run as its file says (not
  // found where it ran, say) is where the road breaks, with the starter's log to show why.
  E2E_STAGE(*cluster_, h == expect + lines, host_,
            std::string(c.name) + ": the program runs and its end is recorded as expected: " + h, "StarterLog");
  EXPECT_EQ(h, expect + lines) << h;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OneMachineJobs,
    ::testing::Values(
        JobCase{"default", "sample.cmd", " has been submitted.", "step <id>.0 state COMPLETED completion 0 exit 0\n",
                1},
        JobCase{"two_steps", "two_steps.cmd", " with 2 job steps has been submitted.",
                "step <id>.0 state COMPLETED completion 0 exit 0\nstep <id>.1 state COMPLETED completion 0 exit 0\n",
                2},
        JobCase{"exit3", "exit3.cmd", " has been submitted.", "step <id>.0 state COMPLETED completion 768 exit 3\n", 1},
        JobCase{"held", "held.cmd", " has been submitted.", "step <id>.0 state COMPLETED completion 0 exit 0\n", 1}),
    [](const ::testing::TestParamInfo<JobCase>& i) { return std::string(i.param.name); });

TEST_F(OneMachine, CancelOfARunningJobEndsItRemovedAndAnotherUserIsRefused) {
  START_CLUSTER();
  std::string dir = workDir("cancel");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  std::string id = jobId(1);
  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the job's program starts", "NegotiatorLog");
  // The program's first line may come before the running report reaches the central manager.
  std::string listing;
  bool shownRunning = e2e::waitFor(
      [&] {
        std::vector<std::string> row = columnsOf(listing = as(kUser, "qvq", {}).out, id + ".0");
        return row.size() > 3 && row[3] == "R";
      },
      kDeadline);
  E2E_STAGE(*cluster_, shownRunning, host_, "qvq shows the step R:\n" + listing, "NegotiatorLog");

  CommandResult other = as(kOther, "qvcancel", {id});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_TRUE(contains(other.out + other.err,
                       "qvcancel: You are not authorized to issue this command. Only the owner of the job or the "
                       "Qorvane administrator may issue the qvcancel command.\n"))
      << other.out << other.err;
  EXPECT_FALSE(contains(history(), "job " + id)) << "another user's cancel touched the job";
  {
    std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, id + ".0");
    EXPECT_TRUE(row.size() > 3 && row[3] == "R") << "the job after another user's cancel: " << as(kUser, "qvq", {}).out;
  }

  CommandResult can = as(kUser, "qvcancel", {id});
  EXPECT_TRUE(contains(can.out, "Cancel command has been sent to the central manager.")) << can.out << can.err;
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the removed step reaches the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + id + ".0 state REMOVED")) << history();
  {
    bool gone = e2e::waitFor(
        [&] { return as(kUser, "qvq", {}).out == "qvq: There is currently no job status to report.\n"; }, kDeadline);
    EXPECT_TRUE(gone) << "the cancelled job leaves the queue: " << as(kUser, "qvq", {}).out;
  }
}

// Another user on the central manager's machine cannot act on the test user's jobs: neither
// with the central manager's own orders made by hand and sent to the schedd with that user's
// credential (JobTerminate 133, JobPrio 5), nor with the schedd's and the central manager's
// orders to the startd (KillJob 53, VerifyActive 50), nor with a schedd's report to the
// negotiator (JobCompleted 10), nor with qvhold, which says it was refused and exits 1. Nothing changes; the owner's own cancel, which the central manager's daemon
// carries to the schedd, still removes the job.
TEST_F(OneMachine, AnotherUsersOrdersToTheScheddAndHoldsChangeNothing) {
  START_CLUSTER();
  std::string dir = workDir("senders");
  CommandResult held = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, held.status == 0, host_, "qvsubmit of the held job: " + held.out + held.err, "SchedLog");
  CommandResult run = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, run.status == 0, host_, "qvsubmit of the running job: " + run.out + run.err, "SchedLog");
  const std::string heldStep = jobId(1) + ".0", runStep = jobId(2) + ".0";
  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the job's program starts", "NegotiatorLog");

  passwd* other = getpwnam(kOther.c_str());
  ASSERT_NE(other, nullptr);
  const std::string peer = std::string(QV_BIN_DIR) + "/qv_schedd_peer";
  const std::string port = std::to_string(cluster_->spec().ports.scheddStream);
  auto order = [&](const std::vector<std::string>& items) {
    std::vector<std::string> argv = {peer, std::to_string(other->pw_uid), port, "send"};
    argv.insert(argv.end(), items.begin(), items.end());
    return e2e::runCommand(argv, {});
  };
  const struct {
    const char* what;
    std::vector<std::string> items;
  } orders[] = {
      {"JobTerminate of the held step", {"133", "--answer", "s=" + heldStep, "s=" + kOther, "i=0"}},
      {"JobTerminate of the running step", {"133", "--answer", "s=" + runStep, "s=" + kOther, "i=0"}},
      {"JobPrio of the running step", {"5", "--answer", "s=" + runStep, "i=99"}},
  };
  for (const auto& o : orders) {
    SCOPED_TRACE(o.what);
    CommandResult r = order(o.items);
    EXPECT_TRUE(contains(r.out, "answer -99")) << "the schedd answered another user's order: " << r.out << r.err;
  }
  // The same user's orders to the startd: the schedd's kill order and the central manager's
  // recovery order.
  const std::string startdPort = std::to_string(cluster_->spec().ports.startdStream);
  auto toStartd = [&](const std::vector<std::string>& items) {
    std::vector<std::string> argv = {peer, std::to_string(other->pw_uid), startdPort, "send"};
    argv.insert(argv.end(), items.begin(), items.end());
    return e2e::runCommand(argv, {});
  };
  toStartd({"53", "s=" + runStep});
  toStartd({"50"});
  EXPECT_TRUE(cluster_->awaitLog(host_, "StartLog",
                                 "TERMINATE_JOB: order refused: uid=" + std::to_string(other->pw_uid), kDeadline))
      << cluster_->logLines(host_, "StartLog", "refused");
  EXPECT_TRUE(cluster_->awaitLog(host_, "StartLog",
                                 "VERIFY_ACTIVE: order refused: uid=" + std::to_string(other->pw_uid), kDeadline))
      << cluster_->logLines(host_, "StartLog", "VERIFY_ACTIVE");

  // And a schedd's report to the negotiator that the running step completed.
  const std::string negotiatorPort = std::to_string(cluster_->spec().ports.negotiatorStream);
  e2e::runCommand({peer, std::to_string(other->pw_uid), negotiatorPort, "send", "10", "s=" + runStep, "i=0", "i=0"},
                  {});
  EXPECT_TRUE(
      cluster_->awaitLog(host_, "NegotiatorLog", "Report 10 refused: uid=" + std::to_string(other->pw_uid), kDeadline))
      << cluster_->logLines(host_, "NegotiatorLog", runStep);

  std::string sched = cluster_->log(host_, "SchedLog");
  EXPECT_EQ(e2e::occurrences(sched, "Transaction 133 refused: uid=" + std::to_string(other->pw_uid)), 2)
      << cluster_->logLines(host_, "SchedLog", "refused");
  EXPECT_EQ(e2e::occurrences(sched, "Transaction 5 refused: uid=" + std::to_string(other->pw_uid)), 1)
      << cluster_->logLines(host_, "SchedLog", "refused");

  // qvhold of another user's jobs: refused, said so, exit 1.
  const std::string refusal =
      "qvhold: You are not authorized to issue this command. Only the owner of the job or the Qorvane "
      "administrator may issue the qvhold command.\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{jobId(2)}, {"-r", jobId(1)}}) {
    SCOPED_TRACE("qvhold " + args.back() + (args.size() > 1 ? " " + args[0] : ""));
    CommandResult h = as(kOther, "qvhold", args);
    EXPECT_EQ(h.status, 1) << h.out << h.err;
    EXPECT_TRUE(contains(h.out, refusal)) << h.out << h.err;
    EXPECT_FALSE(contains(h.out, "Hold command has been sent")) << h.out;
  }
  std::string neg = cluster_->log(host_, "NegotiatorLog");
  EXPECT_FALSE(contains(neg, "Step " + runStep + " will be held when next idle"))
      << cluster_->logLines(host_, "NegotiatorLog", runStep);

  EXPECT_FALSE(contains(history(), "job " + jobId(1))) << history();
  EXPECT_FALSE(contains(history(), "job " + jobId(2))) << history();
  {
    std::string q = as(kUser, "qvq", {}).out;
    std::vector<std::string> h = columnsOf(q, heldStep), r = columnsOf(q, runStep);
    EXPECT_TRUE(h.size() > 3 && h[3] == "H") << "the held job after another user's orders:\n" << q;
    EXPECT_TRUE(r.size() > 3 && r[3] == "R") << "the running job after another user's orders:\n" << q;
  }

  // The owner's cancel goes through the central manager's daemon and is carried out.
  CommandResult can = as(kUser, "qvcancel", {jobId(2)});
  EXPECT_EQ(can.status, 0) << can.out << can.err;
  bool removed = e2e::waitFor([&] { return contains(history(), "step " + runStep + " state REMOVED"); }, kDeadline);
  E2E_STAGE(*cluster_, removed, host_, "the owner's cancel removes the job", "SchedLog");
}

// Bad job command files are refused by qvsubmit with the file and line, nothing reaches the
// queue, and the next good job takes the next number.
TEST_F(OneMachine, MalformedJobFilesAreRefusedWithoutUsingAJobNumber) {
  START_CLUSTER();
  struct Bad {
    const char* name;
    std::string text;
    int line;
    const char* says;  // what the refusal must name ("" = only file and line)
  } rows[] = {
      {"noqueue.cmd", "# @ executable = sample_job.sh\n# @ output = x.out\n", 0, ""},
      {"unknown.cmd", "# @ executable = sample_job.sh\n# @ no_such_keyword = 1\n# @ queue\n", 2, ""},
      {"badvalue.cmd", "# @ executable = sample_job.sh\n# @ notification = sometimes\n# @ queue\n", 2, ""},
      // What is not built is refused by name, never run as a local serial step.
      {"elsewhere.cmd", "# @ executable = sample_job.sh\n# @ cluster_list = elsewhere\n# @ queue\n", 2,
       "does not support jobs for other clusters (cluster_list)"},
      {"gridframe.cmd", "# @ executable = sample_job.sh\n# @ job_type = gridframe\n# @ gf_size = 64\n# @ queue\n", 2,
       "does not support Gridframe jobs (job_type = gridframe)"},
      // A megabyte statement is a bad statement of its line, and the refusal does not echo it.
      {"megabyte.cmd",
       "# @ executable = sample_job.sh\n#\n# @ arguments = " + std::string(1 << 20, 'a') + "\n# @ queue\n", 3,
       "the statement is longer than"},
  };
  std::string dir = workDir("malformed");
  std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  bool ready = e2e::waitFor([&] { return std::filesystem::exists(spool + "/job_queue.pag"); }, kDeadline);
  E2E_STAGE(*cluster_, ready, host_, "the schedd opens its job queue", "SchedLog");
  std::string spoolBefore;
  for (const auto& e : std::filesystem::directory_iterator(e2e::hostDir(cluster_->spec(), host_) + "/spool"))
    spoolBefore += e.path().filename().string() + "\n";
  std::string faults;
  for (const Bad& b : rows) {
    std::ofstream(dir + "/" + b.name) << b.text;
    CommandResult r = as(kUser, "qvsubmit", {b.name}, dir);
    EXPECT_NE(r.status, 0) << b.name;
    EXPECT_TRUE(contains(r.err, "qvsubmit: 2512-051 This job has not been submitted to Qorvane.\n")) << b.name << r.err;
    EXPECT_TRUE(contains(r.err, b.name)) << b.name << ": the message names the file\n" << r.err;
    if (b.line > 0) {
      EXPECT_TRUE(contains(r.err, std::to_string(b.line))) << b.name << ": and the line\n" << r.err;
    }
    EXPECT_TRUE(contains(r.err, b.says)) << b.name << ": and names why\n" << r.err.substr(0, 2000);
    EXPECT_LT(r.err.size() + r.out.size(), 4096u) << b.name << ": the refusal is a few lines";
    // The parser's message is also explained on standard output (unless -q); on both it is
    // the command's own line, never a stamped log line.
    if (!r.out.empty() && r.out.rfind("qvsubmit: ", 0) != 0)
      faults += std::string(b.name) + ": not the command's own line on standard output: " + r.out;
  }
  std::string spoolAfter;
  for (const auto& e : std::filesystem::directory_iterator(e2e::hostDir(cluster_->spec(), host_) + "/spool"))
    spoolAfter += e.path().filename().string() + "\n";
  EXPECT_EQ(spoolAfter, spoolBefore);
  E2E_STAGE(*cluster_, faults.empty(), host_, "qvsubmit's refusal messages: " + faults, "");
  CommandResult good = as(kUser, "qvsubmit", {"exit3.cmd"}, dir);
  E2E_STAGE(*cluster_, good.status == 0, host_, "qvsubmit to the schedd: " + good.out + good.err, "SchedLog");
  EXPECT_EQ(good.out, "qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n");
}

// The job's files: output and error files get the step's file creation mask, the job command
// file's umask, else the submitter's (never 0666 whatever the umask); a relative initialdir is
// the submit directory's, and one that cannot be used ends the step with the checker's error.
TEST_F(OneMachine, JobFilesTakeTheSubmittersUmaskAndARelativeInitialdir) {
  START_CLUSTER();
  std::string dir = workDir("files");
  std::ofstream(dir + "/marker") << "go\n";
  passwd* pw = getpwnam(kUser.c_str());
  std::filesystem::create_directories(dir + "/sub");
  std::ofstream(dir + "/sub/marker") << "go\n";
  for (const char* p : {"/sub", "/sub/marker"}) lchown((dir + p).c_str(), pw->pw_uid, pw->pw_gid);
  auto submitWithUmask = [&](const std::string& mask, const std::vector<std::string>& args) {
    e2e::RunOptions o;
    o.user = kUser;
    o.cwd = dir;
    o.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
    std::string line = "umask " + mask + " && exec " + std::string(QV_BIN_DIR) + "/qvsubmit";
    for (const std::string& a : args) line += " " + a;
    return e2e::runCommand({"/bin/sh", "-c", line}, o);
  };
  struct ModeCase {
    const char* name;
    const char* submitterUmask;
    const char* statement;
    mode_t want;
  } modes[] = {
      {"u022", "022", "", 0644},
      {"u077", "077", "", 0600},
      {"u022_file027", "022", "# @ umask = 027\n", 0640},
  };
  int n = 0;
  for (const ModeCase& m : modes) {
    std::string name = m.name;
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n# @ output = " << name
        << ".out\n# @ error = " << name << ".err\n"
        << "# @ notification = never\n"
        << m.statement << "# @ queue\n";
    CommandResult sub = submitWithUmask(m.submitterUmask, {name + ".cmd"});
    E2E_STAGE(*cluster_, sub.status == 0, host_, name + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
    n++;
  }
  std::ofstream(dir + "/rel.cmd") << "# @ executable = sample_job.sh\n# @ arguments = marker\n# @ initialdir = sub\n"
                                     "# @ output = rel.out\n# @ error = rel.err\n# @ notification = never\n# @ queue\n";
  CommandResult rel = as(kUser, "qvsubmit", {"-P", "rel.cmd"}, dir);
  E2E_STAGE(*cluster_, rel.status == 0, host_, "relative initialdir: qvsubmit: " + rel.out + rel.err, "SchedLog");
  EXPECT_TRUE(contains(rel.out, "StepVars::initialDir      :" + dir + "/sub\n")) << rel.out;
  const std::string relId = jobId(++n);
  std::ofstream(dir + "/nofiles.cmd") << "# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                         "# @ notification = never\n# @ queue\n";
  CommandResult nof = as(kUser, "qvsubmit", {"nofiles.cmd"}, dir);
  E2E_STAGE(*cluster_, nof.status == 0, host_, "no standard files: qvsubmit: " + nof.out + nof.err, "SchedLog");
  const std::string nofId = jobId(++n);
  int submitted = n;

  n = 0;
  for (const ModeCase& m : modes) {
    std::string id = jobId(++n);
    bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " "); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, std::string(m.name) + ": the job ends", "SchedLog");
    // (The error file, left empty by the program, is removed at the step's end.)
    struct stat st;
    std::string path = dir + "/" + m.name + ".out";
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, m.want) << path << " mode " << std::oct << (st.st_mode & 0777);
    EXPECT_EQ(st.st_uid, pw->pw_uid) << path;
  }
  bool relDone = e2e::waitFor([&] { return contains(history(), "job " + relId + " "); }, kDeadline);
  E2E_STAGE(*cluster_, relDone, host_, "relative initialdir: the job ends", "StarterLog");
  EXPECT_TRUE(contains(history(), "step " + relId + ".0 state COMPLETED completion 0 exit 0\n")) << history();
  EXPECT_EQ(e2e::fileText(dir + "/sub/rel.out"),
            "started\n" + kUser + "\nQORVA_STEP_ID=" + relId + ".0\n" + dir + "/sub\n");

  // A job that names none of its standard files runs with /dev/null for each.
  bool nofDone = e2e::waitFor([&] { return contains(history(), "job " + nofId + " "); }, kDeadline);
  E2E_STAGE(*cluster_, nofDone, host_, "no standard files: the job runs to its end", "StarterLog");
  EXPECT_TRUE(contains(history(), "step " + nofId + ".0 state COMPLETED completion 0 exit 0\n")) << history();

  // A relative initialdir that names nothing: the file-access check names the resolved path and
  // the step does not run.
  std::ofstream(dir + "/missing.cmd") << "# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                         "# @ initialdir = missing\n# @ output = miss.out\n# @ error = miss.err\n"
                                         "# @ notification = never\n# @ queue\n";
  CommandResult miss = as(kUser, "qvsubmit", {"missing.cmd"}, dir);
  E2E_STAGE(*cluster_, miss.status == 0, host_, "unusable initialdir: qvsubmit: " + miss.out + miss.err, "SchedLog");
  const std::string missId = jobId(++submitted);
  const std::string wantError = "Cannot open stdout file. " + dir + "/missing/miss.out: No such file or directory";
  bool refused = cluster_->awaitLog(host_, "StarterLog", wantError, kDeadline);
  E2E_STAGE(*cluster_, refused, host_, "unusable initialdir: the starter ends the step with the check's error",
            "StarterLog");
  EXPECT_FALSE(std::filesystem::exists(dir + "/missing")) << "nothing was made for the step";
  CommandResult can = as(kUser, "qvcancel", {missId});
  EXPECT_EQ(can.status, 0) << can.out << can.err;
}

}  // namespace

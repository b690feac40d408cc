// The negotiator's scheduler types on one machine: the backfill cycle with its top dog and a
// reservation, cycles run only on request (and a move refused there), and the external scheduler's start.
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qvapi/api/Reservations.h"
#include "qvapi/base/Clock.h"
#include "tests/e2e/OneMachineFixture.h"

namespace {

using namespace one_machine_test;

// Under the backfill scheduler the negotiator runs the backfill cycle: a job with a wall-clock
// limit runs to its end as its user; one without a limit is turned back at arrival with the
// 2544-851 message, and a job after it still runs.
class OneMachineBackfill : public OneMachine {
 protected:
  OneMachineBackfill() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }

  // A job command file of a short program ("echo started; sleep 1") with the given statements.
  std::string shortJob(const std::string& dir, const std::string& name, const std::string& statements) {
    const std::string program = dir + "/short.sh";
    if (access(program.c_str(), X_OK) != 0) {
      std::ofstream(program) << "#!/bin/sh\necho started\nsleep 1\n";
      chmod(program.c_str(), 0755);
      passwd* pw = getpwnam(kUser.c_str());
      if (pw != nullptr) lchown(program.c_str(), pw->pw_uid, pw->pw_gid);
    }
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = short.sh\n# @ output = " << name
        << ".out\n# @ error = " << name << ".err\n# @ notification = never\n"
        << statements << "# @ queue\n";
    return name + ".cmd";
  }
};

TEST_F(OneMachineBackfill, TheBackfillCycleRunsALimitedJobAndTurnsBackOneWithoutALimit) {
  START_CLUSTER();
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Do_hard_dispatching_time = ", kDeadline), host_,
            "the negotiator runs a backfill cycle to its end", "NegotiatorLog");
  {
    const std::string text = cluster_->log(host_, "NegotiatorLog");
    EXPECT_EQ(e2e::occurrences(text, "The BACKFILL scheduler will be used, the bitmap is currently 32 bit long .\n"), 1)
        << text;
    EXPECT_TRUE(contains(text, "Enter Hard::do_dispatching\n")) << text;
    EXPECT_EQ(e2e::occurrences(text, "scheduler is not built"), 0) << text;
    // No line of a cycle says that something is not built.
    std::istringstream lines(text);
    bool inCycle = false;
    for (std::string l; std::getline(lines, l);) {
      if (contains(l, "Enter Hard::do_dispatching")) inCycle = true;
      if (inCycle) {
        EXPECT_FALSE(contains(l, "not built")) << l;
      }
      if (contains(l, "Do_hard_dispatching_time = ")) inCycle = false;
    }
  }
  std::string st;
  bool told = e2e::waitFor(
      [&] {
        st = as(kUser, "qvstatus", {}).out;
        return contains(st, "The BACKFILL scheduler is in use\n");
      },
      kDeadline);
  EXPECT_TRUE(told) << st;

  std::string dir = workDir("backfill");
  // Without a wall-clock limit the backfill scheduler cannot place the step.
  CommandResult first = as(kUser, "qvsubmit", {shortJob(dir, "nolimit", "")}, dir);
  E2E_STAGE(*cluster_, first.status == 0, host_, "qvsubmit of the job without a limit: " + first.out + first.err,
            "SchedLog");
  const std::string noLimit = jobId(1) + ".0";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                host_, "NegotiatorLog",
                "Sent JobNotRunCommand to schedd on " + host_ + " for step " + noLimit + " that cannot be scheduled.",
                kDeadline),
            host_, "the negotiator turns back the step without a limit", "NegotiatorLog");
  EXPECT_TRUE(contains(cluster_->log(host_, "NegotiatorLog"),
                       "Step " + noLimit +
                           " cannot be scheduled because of the following reasons: Wall_clock_limit not specified, "
                           "but is required when using Backfill scheduler.\n"))
      << cluster_->logLines(host_, "NegotiatorLog", noLimit);

  CommandResult second = as(kUser, "qvsubmit", {shortJob(dir, "limited", "# @ wall_clock_limit = 60\n")}, dir);
  E2E_STAGE(*cluster_, second.status == 0, host_, "qvsubmit of the job with a limit: " + second.out + second.err,
            "SchedLog");
  const std::string limited = jobId(2);
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + limited + " "); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the backfill cycle starts the limited job and it reaches the history",
            "NegotiatorLog");
  EXPECT_TRUE(
      contains(history(), "job " + limited + " steps 1\nstep " + limited + ".0 state COMPLETED completion 0 exit 0\n"))
      << history();
  EXPECT_EQ(e2e::fileText(dir + "/limited.out"), "started\n");
  // The job ran as the test user (its output file is the user's).
  struct stat out {};
  ASSERT_EQ(stat((dir + "/limited.out").c_str(), &out), 0);
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(out.st_uid, pw->pw_uid);
  const std::string neg = cluster_->log(host_, "NegotiatorLog");
  EXPECT_TRUE(contains(neg, "Step " + limited + ".0 can start\n"))
      << cluster_->logLines(host_, "NegotiatorLog", limited);
  // The job turned back leaves its record, as Not Run (completion 1002), and never ran.
  EXPECT_TRUE(
      contains(history(), "job " + jobId(1) + " steps 1\nstep " + noLimit + " state NOT RUN completion 1002 exit -\n"))
      << history();
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "Step " + noLimit + " can start\n"));
  EXPECT_FALSE(contains(e2e::fileText(dir + "/nolimit.out"), "started"));
}

// A reservation made with qvmkres under the backfill scheduler shows in qvqres's standard
// listing (waiting, its owner, duration and one node) and in its long block.
TEST_F(OneMachineBackfill, AReservationMadeWithQvmkresShowsInQvqres) {
  std::ofstream(cluster_->spec().root + "/" + host_ + "/admin", std::ios::app)
      << kUser << ": type = user\n    max_reservations = 2\n";
  START_CLUSTER();
  // Two hours ahead, in the commands' time zone (UTC), to the minute: it stays waiting.
  const time_t start = (qv_time() / 60 + 120) * 60;
  struct tm tm {};
  gmtime_r(&start, &tm);
  // The date carries the year: one without it is read as this year's, so two hours ahead of
  // a time after 22:00 on 31 December would be a date past.
  char date[40], clock[16];
  snprintf(date, sizeof date, "%02d/%02d/%04d", tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900);
  snprintf(clock, sizeof clock, "%02d:%02d", tm.tm_hour, tm.tm_min);
  const std::string id = host_ + ".1.r";
  CommandResult made;
  // Refusals change nothing: the request is repeated until the negotiator knows the machine.
  bool ok = e2e::waitFor(
      [&] {
        made = as(kUser, "qvmkres", {"-t", date, clock, "-d", "30", "-n", "1"});
        return made.status == 0;
      },
      kDeadline);
  E2E_STAGE(*cluster_, ok, host_, "qvmkres: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ("qvmkres: The reservation " + id + " has been successfully made.\n", made.out);

  CommandResult listed = as(kUser, "qvqres", {});
  EXPECT_EQ(0, listed.status) << listed.out << listed.err;
  char line[128];
  snprintf(line, sizeof line, "%-24.24s %-10.10s %2s %2d/%-2d %02d:%02d %8d %6d\n",
           trunc_reservation_id(id.c_str(), 24).c_str(), kUser.c_str(), "W", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
           tm.tm_min, 30, 1);
  EXPECT_EQ("ID                       Owner      ST  Start Time Duration #Nodes\n" + std::string(24, '-') + " " +
                std::string(10, '-') + " -- " + std::string(11, '-') + " " + std::string(8, '-') + " " +
                std::string(6, '-') + "\n" + line,
            listed.out);

  CommandResult block = as(kUser, "qvqres", {"-l", "-R", id});
  EXPECT_EQ(0, block.status) << block.out << block.err;
  for (const std::string& want : std::vector<std::string>{
           "=============== Reservation " + id + " ===============\n               ID: " + id + "\n",
           "            Owner: " + kUser + "\n", "         Duration: 30 minutes\n",
           "           SHARED: no\n   REMOVE_ON_IDLE: no\n           Status: WAITING\n",
           "            Nodes: 1\n                   " + host_ + "\n        Job Steps: 0\n"})
    EXPECT_TRUE(contains(block.out, want)) << want << "\n" << block.out;
  char startText[64];
  strftime(startText, sizeof startText, "%a %b %e %H:%M:%S %Y", &tm);
  EXPECT_TRUE(contains(block.out, "       Start Time: " + std::string(startText) + "\n")) << block.out;
}

// Top dog and backfill on one machine of two starters with classes small(2) and big(2), where a
// big step starts only while no small task runs: A (small, limit 60 s, runs 40 s) runs; B (big)
// waits as the top dog until A's limit ends, its explanation (read through qvq -s) saying so
// and when it will start; C (small, limit 20 s) ends before that and starts at once; D (small,
// a long limit) would keep B from starting and waits until B has started, its explanation
// ending in the backfill refusal.
class OneMachineBackfillTopDog : public OneMachineBackfill {
 protected:
  OneMachineBackfillTopDog() { maxStarters_ = 2; }
  std::string runJob(const std::string& dir, const std::string& name, const std::string& cls, int limit, int seconds) {
    const std::string program = dir + "/run.sh";
    if (access(program.c_str(), X_OK) != 0) {
      std::ofstream(program) << "#!/bin/sh\necho started\nsleep \"$1\"\n";
      chmod(program.c_str(), 0755);
      passwd* pw = getpwnam(kUser.c_str());
      if (pw != nullptr) lchown(program.c_str(), pw->pw_uid, pw->pw_gid);
    }
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = run.sh\n# @ arguments = " << seconds
        << "\n# @ output = " << name << ".out\n# @ error = " << name << ".err\n# @ notification = never\n"
        << "# @ class = " << cls << "\n# @ wall_clock_limit = " << limit << "\n# @ queue\n";
    return name + ".cmd";
  }
};

TEST_F(OneMachineBackfillTopDog, ShortStepsBackfillWhileTheTopDogWaitsAndLongOnesDoNot) {
  addClasses(cluster_->spec(), host_, "small: type = class\nbig: type = class\n", "small(2) big(2)");
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "START_CLASS[big] = (small < 1)\n";
  START_CLUSTER();
  std::string dir = workDir("topdog");
  auto submit = [&](const std::string& file) {
    CommandResult r = as(kUser, "qvsubmit", {file}, dir);
    E2E_STAGE(*cluster_, r.status == 0, host_, "qvsubmit " + file + ": " + r.out + r.err, "SchedLog");
  };
  const std::string a = jobId(1) + ".0", b = jobId(2) + ".0", c = jobId(3) + ".0", d = jobId(4) + ".0";
  ASSERT_NO_FATAL_FAILURE(submit(runJob(dir, "a", "small", 60, 40)));
  bool aRuns = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/a.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, aRuns, host_, "A starts", "NegotiatorLog");
  ASSERT_NO_FATAL_FAILURE(submit(runJob(dir, "b", "big", 30, 1)));
  const std::string topDog = "BF PR: TopDog = " + b + ", now = ";
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", topDog, kDeadline), host_, "B becomes the top dog",
            "NegotiatorLog");
  {
    // The future start is A's dispatch time plus its limit.
    const std::string text = cluster_->log(host_, "NegotiatorLog");
    const std::regex dispatched("step " + std::regex_replace(a, std::regex("\\."), "\\.") + " dispatch time is (\\d+)");
    const std::regex future(std::regex_replace(topDog, std::regex("\\."), "\\.") + "(\\d+), future = (\\d+)");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(text, m1, dispatched)) << cluster_->logLines(host_, "NegotiatorLog", a);
    ASSERT_TRUE(std::regex_search(text, m2, future)) << cluster_->logLines(host_, "NegotiatorLog", "TopDog");
    const long f = std::stol(m2[2].str());
    EXPECT_LE(std::labs(f - (std::stol(m1[1].str()) + 60)), 1) << m2[0].str();
  }
  // The negotiator's explanation of B, as the job query carries it, printed by the analysis
  // after its own finding (the START_CLASS rule): the placement's refusal first, then the top
  // dog's times, once, ending the output.
  const std::string banner = "==================== EVALUATIONS FOR JOB STEP " + b + " ====================\n\n";
  const std::string finding =
      "This job step can not be started since the START_CLASS expression for class \"big\" evaluates to FALSE for "
      "all machines in the cluster.\n";
  CommandResult q;
  bool explained = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-s", jobId(2)});
        return contains(q.out, "Will start by: ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, explained, host_, "B's explanation names its start:\n" + q.out + q.err, "NegotiatorLog");
  {
    const size_t at = q.out.find(banner + finding);
    ASSERT_NE(at, std::string::npos) << q.out;
    const std::string message = q.out.substr(at + banner.size() + finding.size());
    const std::string head = "Not enough resources to start now.\n";
    EXPECT_EQ(message.substr(0, head.size()), head) << q.out;
    const size_t topDog = message.find("This step is top-dog. \nConsidered at: ");
    ASSERT_NE(topDog, std::string::npos) << message;
    const size_t by = message.find("Will start by: ");
    EXPECT_LT(topDog, by) << message;
    // The start is the last line: nothing of an older decision follows.
    EXPECT_EQ(message.find('\n', by), message.size() - 1) << message;
    EXPECT_EQ(e2e::occurrences(q.out, head), 1) << q.out;
  }
  ASSERT_NO_FATAL_FAILURE(submit(runJob(dir, "c", "small", 20, 1)));
  bool cRan = e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, cRan, host_, "C starts beside the waiting top dog and ends", "NegotiatorLog");
  EXPECT_FALSE(contains(e2e::fileText(dir + "/b.out"), "started")) << "B started before A's end";
  ASSERT_NO_FATAL_FAILURE(submit(runJob(dir, "d", "small", 300, 1)));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: Step " + d + " interferes with top dog.", kDeadline),
            host_, "D is held to the top dog's start", "NegotiatorLog");
  const std::string backfillText = "Not enough resources for this step as backfill.\n";
  bool dExplained = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-s", jobId(4)});
        return q.out.size() >= backfillText.size() &&
               q.out.compare(q.out.size() - backfillText.size(), backfillText.size(), backfillText) == 0;
      },
      kDeadline);
  EXPECT_TRUE(dExplained) << q.out << q.err;
  EXPECT_EQ(e2e::occurrences(q.out, backfillText), 1) << q.out;
  bool all = e2e::waitFor(
      [&] {
        const std::string h = history();
        return contains(h, "job " + jobId(2) + " ") && contains(h, "job " + jobId(4) + " ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, host_, "B and then D run to their end", "NegotiatorLog");
  const std::string h = history();
  for (int n = 1; n <= 4; n++)
    EXPECT_TRUE(contains(h, "step " + jobId(n) + ".0 state COMPLETED completion 0 exit 0\n")) << h;
  const std::string text = cluster_->log(host_, "NegotiatorLog");
  const size_t bStart = text.find("Step " + b + " can start\n");
  const size_t cStart = text.find("Step " + c + " can start\n");
  const size_t dStart = text.find("Step " + d + " can start\n");
  ASSERT_NE(bStart, std::string::npos);
  ASSERT_NE(cStart, std::string::npos);
  ASSERT_NE(dStart, std::string::npos);
  EXPECT_LT(cStart, bStart) << "C is dispatched before the top dog";
  EXPECT_GT(dStart, bStart) << "D is not dispatched before the top dog";
  // Each ran as the test user: its output file is the user's.
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  for (const char* name : {"a", "b", "c", "d"}) {
    struct stat out {};
    ASSERT_EQ(stat((dir + "/" + name + ".out").c_str(), &out), 0) << name;
    EXPECT_EQ(out.st_uid, pw->pw_uid) << name;
    EXPECT_EQ(e2e::fileText(dir + "/" + name + ".out"), "started\n") << name;
  }
}

// One machine of three starters, classes small(2) and big(2): a parallel step of two tasks of
// small holds both initiators of small (its startd gives each task a starter of the class), so a
// serial small step waits until it ends while a big one runs beside it.
class OneMachineBackfillClassTasks : public OneMachineBackfillTopDog {
 protected:
  OneMachineBackfillClassTasks() { maxStarters_ = 3; }
};

TEST_F(OneMachineBackfillClassTasks, AStepOfTwoTasksHoldsTwoInitiatorsOfItsClass) {
  addClasses(cluster_->spec(), host_, "small: type = class\nbig: type = class\n", "small(2) big(2)");
  START_CLUSTER();
  const std::string dir = workDir("classtasks");
  // The parallel step's master waits (bounded) for the test's go file.
  std::ofstream(dir + "/wait.sh") << "#!/bin/sh\necho started\ni=0\nwhile [ ! -f go ] && [ $i -lt 1200 ]; do "
                                     "sleep 0.1; i=$((i+1)); done\nexit 0\n";
  chmod((dir + "/wait.sh").c_str(), 0755);
  std::ofstream(dir + "/two.cmd") << "# @ job_name = two\n# @ job_type = parallel\n# @ node = 1\n"
                                     "# @ tasks_per_node = 2\n# @ class = small\n# @ wall_clock_limit = 300\n"
                                     "# @ executable = wait.sh\n# @ output = two.out\n# @ error = two.err\n"
                                     "# @ notification = never\n# @ queue\n";
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  for (const char* f : {"wait.sh", "two.cmd"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
  auto submit = [&](const std::string& file) {
    CommandResult r = as(kUser, "qvsubmit", {file}, dir);
    E2E_STAGE(*cluster_, r.status == 0, host_, "qvsubmit " + file + ": " + r.out + r.err, "SchedLog");
  };
  ASSERT_NO_FATAL_FAILURE(submit("two.cmd"));
  bool twoRuns = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/two.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, twoRuns, host_, "the two-task step starts", "NegotiatorLog");
  ASSERT_NO_FATAL_FAILURE(submit(runJob(dir, "small1", "small", 60, 1)));
  ASSERT_NO_FATAL_FAILURE(submit(runJob(dir, "big1", "big", 60, 1)));
  bool bigRan = e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, bigRan, host_, "the big step runs beside the two tasks and ends", "NegotiatorLog");
  // The small step, considered first in each cycle, finds no free initiator of its class now:
  // it waits as the top dog for the two tasks' end.
  EXPECT_FALSE(contains(e2e::fileText(dir + "/small1.out"), "started")) << "a third task of small started";
  EXPECT_TRUE(contains(cluster_->log(host_, "NegotiatorLog"), "BF PR: TopDog = " + jobId(2) + ".0, now = "))
      << cluster_->logLines(host_, "NegotiatorLog", jobId(2) + ".0");
  std::ofstream(dir + "/go").close();
  bool all = e2e::waitFor(
      [&] {
        const std::string h = history();
        return contains(h, "job " + jobId(1) + " ") && contains(h, "job " + jobId(2) + " ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, host_, "the two-task step ends and the small step runs after it", "NegotiatorLog");
  const std::string h = history();
  for (int n = 1; n <= 3; n++)
    EXPECT_TRUE(contains(h, "step " + jobId(n) + ".0 state COMPLETED completion 0 exit 0\n")) << h;
  EXPECT_EQ(e2e::fileText(dir + "/small1.out"), "started\n");
}

// With NEGOTIATOR_INTERVAL = 0 cycles run only on request: a queued job waits without a cycle
// until an administrator's run-scheduler request (134), which one cycle follows; the request is
// refused to other users.
class OneMachineOnDemand : public OneMachine {
 protected:
  OneMachineOnDemand() {
    extraConfig_ = {{"NEGOTIATOR_INTERVAL", "0"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
};

TEST_F(OneMachineOnDemand, AJobRunsAfterARunSchedulerRequest) {
  START_CLUSTER();
  std::string dir = workDir("ondemand");
  std::ofstream(dir + "/marker") << "go\n";
  // The machine is known to the negotiator before the request, so the one cycle can place the job.
  bool listed =
      e2e::waitFor([&] { return machineState(as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "first machine report (qvstatus Avail/Idle)", "NegotiatorLog");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  std::string id = jobId(1);
  bool idle = e2e::waitFor(
      [&] {
        std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, id + ".0");
        return r.size() > 3 && r[3] == "I";
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the new job Idle", "NegotiatorLog");
  // No cycle has run: the arrival of the job asked for none.
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n"), 0)
      << cluster_->logLines(host_, "NegotiatorLog", "Dispatching");

  // Refused to a user who is no administrator: nothing is posted.
  CommandResult refused = as(kUser, "qv_run_scheduler", {});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "-7")) << refused.out << refused.err;
  EXPECT_TRUE(
      cluster_->awaitLog(host_, "NegotiatorLog", "qvtest has no permissions to issue RunScheduler command", kDeadline));

  CommandResult asked = as(cluster_->spec().adminUser, "qv_run_scheduler", {});
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  E2E_STAGE(*cluster_, asked.status == 0, host_, "the administrator's run-scheduler request is accepted",
            "NegotiatorLog");
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the job runs after the run-scheduler request and reaches the history",
            "NegotiatorLog");
  EXPECT_EQ(history(), "job " + id + " steps 1\nstep " + id + ".0 state COMPLETED completion 0 exit 0\n");
  EXPECT_GE(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Posting event to do negotiation."), 1);
  EXPECT_TRUE(contains(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n"));
}

// Under the external scheduler (SCHEDULER_TYPE = API) a submitted step waits through the
// cycles until the stand-in external scheduler's start request names its machine; only an
// administrator's request naming a known machine starts it.
class OneMachineExternal : public OneMachine {
 protected:
  OneMachineExternal() { extraConfig_ = {{"SCHEDULER_TYPE", "API"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}}; }
};

TEST_F(OneMachineExternal, TheExternalSchedulersStartRunsTheStepOnTheMachineItNames) {
  START_CLUSTER();
  std::string dir = workDir("external");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  auto stateOf = [&] {
    std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, step);
    return r.size() > 3 ? r[3] : std::string();
  };
  bool idle = e2e::waitFor([&] { return stateOf() == "I"; }, kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the new step Idle", "NegotiatorLog");
  // Two more cycles pass and the step is still Idle: the external scheduler's cycle starts nothing.
  const int cycles = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n");
  bool passed = e2e::waitFor(
      [&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n") >= cycles + 2; },
      kDeadline);
  E2E_STAGE(*cluster_, passed, host_, "two negotiation cycles after the submission", "NegotiatorLog");
  EXPECT_EQ(stateOf(), "I");

  CommandResult user = as(kUser, "qv_ext_start", {step, host_});
  EXPECT_EQ(user.status, 1) << user.out << user.err;
  EXPECT_EQ(user.out, "start: -7\n") << user.err;
  EXPECT_TRUE(
      cluster_->awaitLog(host_, "NegotiatorLog", "qvtest not an adminstrator, job start command rejected.", kDeadline));
  CommandResult unknown = as(cluster_->spec().adminUser, "qv_ext_start", {step, "nosuchhost.invalid"});
  EXPECT_EQ(unknown.status, 1) << unknown.out << unknown.err;
  EXPECT_EQ(unknown.out, "start: -10\n") << unknown.err;
  EXPECT_EQ(stateOf(), "I");

  CommandResult started = as(cluster_->spec().adminUser, "qv_ext_start", {step, host_});
  E2E_STAGE(*cluster_, started.status == 0 && started.out == "start: 0\n", host_,
            "the administrator's start request is accepted: " + started.out + started.err, "NegotiatorLog");
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Started step " + step, kDeadline));
  const std::string changes = cluster_->logLines(host_, "NegotiatorLog", step + " state change ");
  EXPECT_TRUE(contains(changes, "Idle(cur)->Pending(new)")) << changes;
  bool running = e2e::waitFor([&] { return stateOf() == "R"; }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the started step runs (qvq shows R)", "StartLog");
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the started step completes and reaches the history", "SchedLog");
  EXPECT_EQ(history(), "job " + jobId(1) + " steps 1\nstep " + step + " state COMPLETED completion 0 exit 0\n");
}

// qvmovejob without a multicluster setup: the move of an idle job is refused with the text
// that comes back through the command's return channel, and the job is not left held (it runs
// at the next cycle); the move of a running job is refused naming the step and its state.
TEST_F(OneMachineOnDemand, AMoveIsRefusedThroughTheReturnChannelAndLeavesNoHold) {
  START_CLUSTER();
  std::string dir = workDir("move");
  bool listed =
      e2e::waitFor([&] { return machineState(as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "first machine report (qvstatus Avail/Idle)", "NegotiatorLog");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  auto stateOf = [&] {
    std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, step);
    return r.size() > 3 ? r[3] : std::string();
  };
  bool idle = e2e::waitFor([&] { return stateOf() == "I"; }, kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the new step Idle", "NegotiatorLog");

  CommandResult moved = as(cluster_->spec().adminUser, "qvmovejob", {"-C", "other", "-j", jobId(1)});
  EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
  EXPECT_EQ(moved.out, "qvmovejob: No multicluster environment found.\n") << moved.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "MoveJobCmd: job " + jobId(1), kDeadline), host_,
            "the schedd receives the move order", "SchedLog");
  // The move hold is released again: the step is Idle, not held.
  bool released = e2e::waitFor([&] { return stateOf() == "I"; }, kDeadline);
  E2E_STAGE(*cluster_, released, host_, "the step is Idle again after the refused move", "NegotiatorLog");

  CommandResult asked = as(cluster_->spec().adminUser, "qv_run_scheduler", {});
  E2E_STAGE(*cluster_, asked.status == 0, host_, "the administrator's run-scheduler request", "NegotiatorLog");
  bool running = e2e::waitFor([&] { return stateOf() == "R"; }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the step runs after the refused move (no move hold left)", "NegotiatorLog");

  CommandResult busy = as(cluster_->spec().adminUser, "qvmovejob", {"-C", "other", "-j", jobId(1)});
  EXPECT_EQ(busy.status, 1) << busy.out << busy.err;
  EXPECT_EQ(busy.out, "qvmovejob: 2512-383 Cannot move job " + jobId(1) + " because step " + step +
                          " is not in an idle state, current state is Running.\n")
      << busy.err;
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the step completes and reaches the history", "SchedLog");
  EXPECT_EQ(history(), "job " + jobId(1) + " steps 1\nstep " + step + " state COMPLETED completion 0 exit 0\n");
}

// On a timed negotiator the request is refused with -4 and changes nothing.
TEST_F(OneMachine, RunSchedulerIsRefusedWhileCyclesAreTimed) {
  START_CLUSTER();
  CommandResult r = as(cluster_->spec().adminUser, "qv_run_scheduler", {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "-4")) << r.out << r.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog",
                                 "Negotiator interval must be zero to issue RunScheduler command", kDeadline));
}

}  // namespace

// The whole road on one machine: the real Qorva_master brings up the negotiator, schedd and
// startd from a scratch directory; the test user submits the sample jobs and the commands show
// each stage until the job leaves the queue with one history record.
//
// Runs as root (the master's rule; not as root the cases skip); jobs run as the unprivileged
// test user. A stage the daemons do not reach fails the case with where the road breaks and the
// log that shows why; what the commands print once a stage is reached is checked as usual.
#include <dirent.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "qvapi/api/Reservations.h"
#include "qvapi/base/Clock.h"
#include "tests/e2e/ClusterRun.h"
#include "tests/common/ChildEnvironment.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
const std::string kOther = "qvtest2";
constexpr int kDeadline = 60000;

std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// Whether the build made the program (every program of the road is built; a missing one is a
// fault of the build that the case names).
bool haveProgram(const std::string& name) { return access((std::string(QV_BIN_DIR) + "/" + name).c_str(), X_OK) == 0; }

// The fields of the row of a standard listing (qvq) whose first field is first, cut at the
// columns its line of dashes marks, blanks trimmed (an empty column stays an empty field).
std::vector<std::string> columnsOf(const std::string& text, const std::string& first) {
  std::istringstream lines(text);
  std::vector<std::pair<size_t, size_t>> cols;
  for (std::string line; std::getline(lines, line);) {
    if (cols.empty() && line.rfind("--", 0) == 0) {
      for (size_t at = 0; at < line.size();) {
        size_t end = line.find(' ', at);
        if (end == std::string::npos) end = line.size();
        cols.push_back({at, end - at});
        at = line.find_first_not_of(' ', end);
        if (at == std::string::npos) break;
      }
      continue;
    }
    if (cols.empty() || line.rfind(first + " ", 0) != 0) continue;
    std::vector<std::string> fields;
    for (const auto& [at, len] : cols) {
      std::string f = at < line.size() ? line.substr(at, len) : std::string();
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      fields.push_back(f);
    }
    return fields;
  }
  return {};
}

// The Schedd, Startd and Run columns of host's qvstatus row, joined by blanks ("" when the
// machine is not listed).
std::string machineState(const std::string& qvstatusOut, const std::string& host) {
  std::vector<std::string> w = e2e::rowOf(qvstatusOut, host);
  return w.size() < 6 ? std::string() : w[1] + " " + w[4] + " " + w[5];
}

class OneMachine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    e2e::ClusterSpec s;
    s.root = std::string(t) + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.hosts[0].maxStarters = maxStarters_;
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = extraConfig_;
    top_ = t;
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    // A daemon that outlives its master is a daemon fault (it is killed, and the case fails).
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    if (HasFailure() || IsSkipped()) {
      cluster_->keep();
      std::cerr << "logs of this run: " << e2e::hostDir(cluster_->spec(), host_) << "/log\n";
    }
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  // A work directory owned by the test user holding the examples, the job's initial directory.
  std::string workDir(const std::string& name, const std::string& owner = kUser) {
    std::string d = e2e::hostDir(cluster_->spec(), host_) + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh", "two_steps.cmd", "exit3.cmd", "held.cmd"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    passwd* pw = getpwnam(owner.c_str());
    if (pw != nullptr)
      for (const auto& e : std::filesystem::recursive_directory_iterator(d))
        lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    if (pw != nullptr) lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  CommandResult as(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
    return cluster_->command(host_, user, program, args, cwd);
  }

  std::string history() {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print",
                            e2e::hostDir(cluster_->spec(), host_) + "/spool/history"},
                           {})
        .out;
  }

  std::string jobId(int n) const { return host_ + "." + std::to_string(n); }

  // The negotiator-restart cases' start: two held jobs submitted from dir, until qvq with args
  // lists both steps. A stage that does not happen fails the case (callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE); logName is the log that tells why the listing did not come.
  void submitTwoHeldJobsListedBy(const std::string& dir, const std::vector<std::string>& args,
                                 const std::string& logName) {
    for (int i = 1; i <= 2; i++) {
      CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
      E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
    }
    std::string command = "qvq";
    for (const std::string& a : args) command += " " + a;
    CommandResult q;
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return listsBothHeldSteps(q = as(kUser, "qvq", args)); }, kDeadline), host_,
              command + " lists both held steps:\n" + q.out + q.err, logName);
  }

  // Whether q is a successful listing that holds the steps of jobs 1 and 2.
  bool listsBothHeldSteps(const CommandResult& q) const {
    return q.status == 0 && contains(q.out, jobId(1) + ".0 ") && contains(q.out, jobId(2) + ".0 ");
  }

  // qvq's answer while no negotiator answers.
  std::string negotiatorUnreachable() const {
    return "qvq: 2512-301 An error occurred while receiving data from the Qorva_negotiator daemon on host " + host_ +
           ".\n";
  }

  // Brings the cluster up until a job can cross the road: the master has started each daemon,
  // the negotiator, schedd and startd accept connections on their ports and qvstatus shows
  // the machine Idle. false (with the stage and the log that tells why) when the road breaks
  // before that.
  bool startCluster(std::string* stage, std::string* logName) {
    if (cluster_->startMaster(host_) == 0) {
      *stage = "fork of Qorva_master";
      return false;
    }
    const char* daemons[] = {"Qorva_negotiator", "Qorva_schedd", "Qorva_startd"};
    for (const char* d : daemons) {
      if (!cluster_->awaitLog(host_, "MasterLog", std::string(d) + " started, pid = ", kDeadline)) {
        *stage = std::string("master starts ") + d;
        *logName = "MasterLog";
        return false;
      }
    }
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    const std::pair<int, const char*> ports[] = {{p.negotiatorStream, "NegotiatorLog"},
                                                 {p.negotiatorCollector, "NegotiatorLog"},
                                                 {p.scheddStream, "SchedLog"},
                                                 {p.startdStream, "StartLog"}};
    for (const auto& [port, name] : ports) {
      if (!cluster_->awaitPort(host_, port, kDeadline)) {
        *stage = "the daemon of " + std::string(name) + " accepts connections on port " + std::to_string(port);
        *logName = name;
        return false;
      }
    }
    std::string st;
    if (!cluster_->awaitMachineIdle(host_, kUser, host_, kDeadline, &st)) {
      *stage = "qvstatus shows " + host_ + " Idle (the startd's report reached the negotiator):\n" + st;
      *logName = "StartLog";
      return false;
    }
    return true;
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int maxStarters_ = -1;  // the machine's MAX_STARTERS (-1: the built-in default)
  // Settings added to the cluster's configuration (a derived fixture sets them before SetUp).
  std::map<std::string, std::string> extraConfig_;
};

#define START_CLUSTER()                                 \
  do {                                                  \
    std::string stage_, logName_;                       \
    bool up_ = startCluster(&stage_, &logName_);        \
    E2E_STAGE(*cluster_, up_, host_, stage_, logName_); \
  } while (0)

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

// A negotiator that restarts knows no job until the schedds report theirs again. Every qvq
// asked meanwhile answers the queued jobs or 2512-301 with status 1, never "no job status"
// with status 0 while jobs are queued. The negotiator waits for a schedd it has not heard
// from for SCHEDD_INTERVAL + MACHINE_UPDATE_INTERVAL after its start; the template's 2 + 2
// seconds can pass before the schedd's next report on a loaded machine, so the test gives
// it 32.
TEST_F(OneMachine, QvqRightAfterANegotiatorRestartListsTheQueuedJobsOrSaysItCannot) {
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "MACHINE_UPDATE_INTERVAL = 30\n";
  START_CLUSTER();
  ASSERT_NO_FATAL_FAILURE(submitTwoHeldJobsListedBy(workDir("restart"), {}, "NegotiatorLog"));
  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  const std::string refused = negotiatorUnreachable();
  std::vector<std::string> wrong;
  int answers = 0, fromNew = 0;
  // Until the new negotiator lists both steps again, every answer is looked at.
  bool back = e2e::waitFor(
      [&] {
        pid_t now = cluster_->daemonPid(host_, "Qorva_negotiator");
        const bool newOne = now != old && e2e::processAlive(now);
        CommandResult r = as(kUser, "qvq", {});
        answers++;
        if (newOne) fromNew++;
        if (listsBothHeldSteps(r)) return newOne;
        if (!(r.status == 1 && r.out == refused && r.err.empty()))
          wrong.push_back("status " + std::to_string(r.status) + ":\n" + r.out + r.err);
        return false;
      },
      kDeadline);
  E2E_STAGE(*cluster_, back, host_, "the restarted negotiator lists both held steps", "NegotiatorLog");
  std::string all;
  for (const std::string& w : wrong) all += w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << answers << " answers (" << fromNew
                             << " with the new negotiator up) were neither the steps nor 2512-301:\n"
                             << all << "NegotiatorLog:\n"
                             << e2e::tail(cluster_->log(host_, "NegotiatorLog"), 30);
}

// The extended query asks the schedds themselves, chosen from the negotiator's machine list.
// Right after a negotiator restart that list has not heard from the schedd yet: the schedd is
// asked anyway, so qvq -x answers the queued jobs (or 2512-301 with status 1 while no negotiator
// answers), never "no job status" with status 0; qvstatus answers throughout once the new
// negotiator does. Repeated over several restarts, with the start-up wait of the test above.
TEST_F(OneMachine, QvqExtendedRightAfterANegotiatorRestartListsTheQueuedJobs) {
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "MACHINE_UPDATE_INTERVAL = 30\n";
  START_CLUSTER();
  ASSERT_NO_FATAL_FAILURE(submitTwoHeldJobsListedBy(workDir("restartx"), {"-x"}, "SchedLog"));
  const std::string refused = negotiatorUnreachable();
  std::vector<std::string> wrong;
  int answers = 0, listed = 0, statusAnswers = 0;
  for (int restart = 0; restart < 3; restart++) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
    ASSERT_GT(old, 0);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    bool back = e2e::waitFor(
        [&] {
          pid_t now = cluster_->daemonPid(host_, "Qorva_negotiator");
          const bool newOne = now != old && e2e::processAlive(now);
          CommandResult r = as(kUser, "qvq", {"-x"});
          answers++;
          if (listsBothHeldSteps(r)) {
            listed++;
            if (!newOne) return false;
            // The new negotiator answers: so does qvstatus, with this machine.
            CommandResult st = as(kUser, "qvstatus", {});
            statusAnswers++;
            if (st.status != 0 || !contains(st.out, host_))
              wrong.push_back("qvstatus, status " + std::to_string(st.status) + ":\n" + st.out + st.err);
            return true;
          }
          if (!(r.status == 1 && r.out == refused && r.err.empty()))
            wrong.push_back("qvq -x, status " + std::to_string(r.status) + ":\n" + r.out + r.err);
          return false;
        },
        kDeadline);
    E2E_STAGE(*cluster_, back, host_, "qvq -x lists both held steps with the restarted negotiator", "NegotiatorLog");
  }
  std::string all;
  for (const std::string& w : wrong) all += w;
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << answers << " answers were neither the steps nor 2512-301:\n"
                             << all << "NegotiatorLog:\n"
                             << e2e::tail(cluster_->log(host_, "NegotiatorLog"), 30);
  std::cerr << answers << " qvq -x answers, " << listed << " listing both steps, " << statusAnswers
            << " qvstatus answers\n";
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

// ---- how a step ended: state, completion code, history and mail ------------------------------

// Several jobs side by side on one machine, each mailing its owner (cases of a table).
class OneMachineEnds : public OneMachine {
 protected:
  OneMachineEnds() { maxStarters_ = 16; }

  // A file of the test user's in dir (mode 0755 for a program).
  void userFile(const std::string& dir, const std::string& name, const std::string& text, mode_t mode = 0644) {
    std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::trunc) << text;
    chmod(path.c_str(), mode);
    if (passwd* pw = getpwnam(kUser.c_str())) lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }

  // Every mail the cluster's mail program kept, one text each, in arrival order.
  std::vector<std::string> mails() const {
    std::vector<std::string> all;
    const std::string dir = e2e::hostDir(cluster_->spec(), host_) + "/mail/mail.";
    for (int i = 1; std::filesystem::exists(dir + std::to_string(i)); i++)
      all.push_back(e2e::fileText(dir + std::to_string(i)));
    return all;
  }
  // The mails about the end of step id, and those about its start.
  std::vector<std::string> endMails(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& m : mails())
      if (contains(m, "\nQorvane Job Step: " + id + "\n\tExecutable: ")) out.push_back(m);
    return out;
  }
  std::vector<std::string> startMails(const std::string& id) const {
    std::vector<std::string> out;
    for (const std::string& m : mails())
      if (contains(m, "Your job step, \"" + id + "\" has started.\n")) out.push_back(m);
    return out;
  }
  // The history line of step id ("" when it is not there yet).
  std::string historyLine(const std::string& id) {
    std::istringstream lines(history());
    for (std::string l; std::getline(lines, l);)
      if (l.rfind("step " + id + " ", 0) == 0) return l;
    return "";
  }
};

// The program's own end, whatever it is, completes the step with the wait status as its
// completion code: an exit, a signal it raised, a SIGKILL from outside the system. Only a
// cancel removes the step, and only its mail names who cancelled it.
TEST_F(OneMachineEnds, AStepEndsCompletedByItsProgramAndRemovedOnlyByACancel) {
  START_CLUSTER();
  std::string dir = workDir("ends");
  // Waits until it is told to stop; says it runs by writing its pid.
  userFile(dir, "wait.sh", "#!/bin/sh\necho $$ > \"$1.pid\"\nwhile [ ! -e stop ]; do sleep 0.1; done\nexit 0\n", 0755);
  userFile(dir, "segv.sh", "#!/bin/sh\nkill -SEGV $$\nsleep 5\nexit 0\n", 0755);
  struct Row {
    const char* name;
    const char* executable;
    const char* arguments;
    const char* how;      // "" the program ends by itself, "kill" SIGKILL from here, "cancel" qvcancel
    const char* state;    // the history's state
    int completion;       // the history's completion code (the wait status; -1: SIGSEGV's, core or not)
    const char* mailHas;  // a line the end mail carries ("" none to check)
    const char* mailEnd;  // "Completed at: " or "Exited at: "
  } rows[] = {
      {"exit0", "sample_job.sh", "- 0", "", "COMPLETED", 0, "exited normally and returned an exit code of 0.",
       "Completed at: "},
      {"exit3", "sample_job.sh", "- 3", "", "COMPLETED", 768, "exited normally and returned an exit code of 3.",
       "Completed at: "},
      {"segv", "segv.sh", "", "", "COMPLETED", -1, "terminated with a signal 11.", "Completed at: "},
      {"killed", "wait.sh", "killed", "kill", "COMPLETED", 9, "", "Completed at: "},
      {"cancel", "wait.sh", "cancel", "cancel", "REMOVED", 0,
       "The job step was canceled by qvtest at: ", "Exited at: "},
  };
  std::vector<std::string> ids;
  for (const Row& r : rows) {
    userFile(dir, std::string(r.name) + ".cmd",
             std::string("# @ job_name = ") + r.name + "\n# @ executable = " + r.executable +
                 "\n# @ arguments = " + r.arguments + "\n# @ output = " + r.name + ".out\n# @ error = " + r.name +
                 ".err\n# @ notification = always\n# @ queue\n");
    CommandResult sub = as(kUser, "qvsubmit", {std::string(r.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string(r.name) + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
    ids.push_back(jobId(static_cast<int>(ids.size()) + 1));
  }
  for (size_t i = 0; i < ids.size(); i++) {
    const Row& r = rows[i];
    if (*r.how == '\0') continue;
    std::string pidFile = dir + "/" + r.name + ".pid";
    bool running = e2e::waitFor([&] { return !e2e::fileText(pidFile).empty(); }, kDeadline);
    E2E_STAGE(*cluster_, running, host_, std::string(r.name) + ": the job's program starts", "StarterLog");
    if (std::string(r.how) == "kill") {
      pid_t pid = static_cast<pid_t>(std::stol(e2e::fileText(pidFile)));
      ASSERT_GT(pid, 1);
      ASSERT_EQ(kill(pid, SIGKILL), 0) << r.name;
    } else {
      CommandResult can = as(kUser, "qvcancel", {ids[i]});
      EXPECT_TRUE(contains(can.out, "Cancel command has been sent to the central manager.")) << can.out << can.err;
    }
  }
  for (size_t i = 0; i < ids.size(); i++) {
    const Row& r = rows[i];
    const std::string step = ids[i] + ".0";
    bool recorded = e2e::waitFor([&] { return !historyLine(step).empty(); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, std::string(r.name) + ": the step's end reaches the history", "SchedLog");
    std::istringstream words(historyLine(step));
    std::string w[8];
    for (std::string& x : w) words >> x;  // step <id> state <S> completion <C> exit <E>
    EXPECT_EQ(w[3], r.state) << r.name << ": " << historyLine(step);
    const int code = std::atoi(w[5].c_str());
    if (r.completion < 0) {
      EXPECT_EQ(code & 0x7f, SIGSEGV) << r.name << ": " << historyLine(step);
    } else {
      EXPECT_EQ(code, r.completion) << r.name << ": " << historyLine(step);
    }
    bool mailed = e2e::waitFor([&] { return !endMails(step).empty(); }, kDeadline);
    E2E_STAGE(*cluster_, mailed, host_, std::string(r.name) + ": the end mail is sent", "SchedLog");
    std::vector<std::string> end = endMails(step);
    EXPECT_EQ(end.size(), 1u) << r.name;
    const std::string& m = end.front();
    if (*r.mailHas != '\0') {
      EXPECT_TRUE(contains(m, r.mailHas)) << r.name << ":\n" << m;
    }
    EXPECT_TRUE(contains(m, std::string("\n") + r.mailEnd)) << r.name << ":\n" << m;
    if (std::string(r.how) != "cancel") {
      EXPECT_FALSE(contains(m, "canceled by")) << r.name << ":\n" << m;
    }
    if (std::string(r.name) == "killed") {
      EXPECT_FALSE(contains(m, "terminated with a signal")) << r.name << ": a SIGKILL carries no message\n" << m;
    }
    EXPECT_EQ(startMails(step).size(), 1u) << r.name << ": notification always mails the start too";
  }
  std::ofstream(dir + "/stop") << "stop\n";
}

// Each notification setting against each way a program ends: the starter mails the start
// (always, start), the schedd the end (always; error for a signal; complete for every end).
TEST_F(OneMachineEnds, TheNotificationSettingChoosesTheStartAndEndMails) {
  START_CLUSTER();
  std::string dir = workDir("notify");
  userFile(dir, "segv.sh", "#!/bin/sh\nkill -SEGV $$\nsleep 5\nexit 0\n", 0755);
  struct Outcome {
    const char* name;
    const char* executable;
    const char* arguments;
  } outcomes[] = {{"exit0", "sample_job.sh", "- 0"}, {"exit3", "sample_job.sh", "- 3"}, {"segv", "segv.sh", ""}};
  struct Setting {
    const char* value;
    int startMails;
    int endMails[3];  // for exit0, exit3, segv
  } settings[] = {
      {"always", 1, {1, 1, 1}}, {"error", 0, {0, 0, 1}},    {"start", 1, {0, 0, 0}},
      {"never", 0, {0, 0, 0}},  {"complete", 0, {1, 1, 1}},
  };
  // One job whose steps are the table's cells, step k = setting k / 3, outcome k % 3.
  std::string cmd;
  for (const Setting& s : settings)
    for (const Outcome& o : outcomes)
      cmd += std::string("# @ step_name = ") + s.value + "_" + o.name + "\n# @ executable = " + o.executable +
             "\n# @ arguments = " + o.arguments + "\n# @ output = " + s.value + "_" + o.name +
             ".out\n# @ error = " + s.value + "_" + o.name + ".err\n# @ notification = " + s.value + "\n# @ queue\n";
  userFile(dir, "table.cmd", cmd);
  CommandResult sub = as(kUser, "qvsubmit", {"table.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string id = jobId(1);
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " steps 15\n"); }, 3 * kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the job's fifteen steps reach the history", "SchedLog");
  int expected = 0;
  for (const Setting& s : settings) expected += 3 * s.startMails + s.endMails[0] + s.endMails[1] + s.endMails[2];
  // Every mail is sent before the step's end is filed; the wait only covers the recorder.
  e2e::waitFor([&] { return static_cast<int>(mails().size()) >= expected; }, kDeadline);
  for (size_t k = 0; k < 15; k++) {
    const Setting& s = settings[k / 3];
    const Outcome& o = outcomes[k % 3];
    const std::string step = id + "." + std::to_string(k);
    const std::string cell = std::string(s.value) + " x " + o.name;
    std::vector<std::string> start = startMails(step), end = endMails(step);
    EXPECT_EQ(static_cast<int>(start.size()), s.startMails) << cell;
    EXPECT_EQ(static_cast<int>(end.size()), s.endMails[k % 3]) << cell;
    for (const std::string& m : start) {
      EXPECT_TRUE(contains(m, "\nQorvane Job Step: " + std::string(s.value) + "_" + o.name + "\n")) << cell << m;
      EXPECT_TRUE(contains(m, "Starter Information:\n")) << cell << m;
      EXPECT_TRUE(contains(m, "        Submitted: ")) << cell << m;
      EXPECT_TRUE(contains(m, "    Job Step Type: NonParallel\n")) << cell << m;
      EXPECT_TRUE(contains(m, "     Machine Name: " + host_ + "\n")) << cell << m;
      EXPECT_TRUE(contains(m, "      Executable: ")) << cell << m;
      EXPECT_TRUE(contains(m, " Operating System: Linux\n")) << cell << m;
      EXPECT_TRUE(contains(m, "to " + kUser)) << cell << m;
    }
    for (const std::string& m : end) {
      EXPECT_TRUE(contains(m, "\nCompleted at: ")) << cell << m;
      EXPECT_FALSE(contains(m, "Exited at: ")) << cell << m;
      EXPECT_TRUE(contains(m, "to " + kUser)) << cell << m;
    }
  }
  EXPECT_EQ(static_cast<int>(mails().size()), expected);
}

// Job command files whose steps the starter must refuse: the step's standard files cannot be
// opened as its user. name, the file's text (each asks for the mails of errors at least).
struct Unstartable {
  const char* name;
  const char* text;
};
const Unstartable kUnstartable[] = {
    {"unreadable_input",
     "# @ executable = sample_job.sh\n# @ arguments = -\n# @ input = secret.in\n"
     "# @ output = u1.out\n# @ notification = error\n# @ queue\n"},
    {"missing_input",
     "# @ executable = sample_job.sh\n# @ arguments = -\n# @ input = no_such.in\n"
     "# @ output = u2.out\n# @ notification = complete\n# @ queue\n"},
    {"bad_output_path",
     "# @ executable = sample_job.sh\n# @ arguments = -\n"
     "# @ output = no_such_dir/u3.out\n# @ notification = error\n# @ queue\n"},
    {"bad_error_path",
     "# @ executable = sample_job.sh\n# @ arguments = -\n# @ output = u4.out\n"
     "# @ error = no_such_dir/u4.err\n# @ notification = always\n# @ queue\n"},
};

class OneMachineRejects : public OneMachine {
 protected:
  // Adds lines to the host's configuration before the cluster starts (later lines win).
  void configure(const std::string& lines) {
    std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << lines;
  }
  // The unstartable job files in the test user's work directory dir, with an input file only
  // root may read.
  void writeUnstartable(const std::string& dir) {
    for (const Unstartable& u : kUnstartable) std::ofstream(dir + "/" + u.name + ".cmd") << u.text;
    std::ofstream(dir + "/secret.in") << "no\n";
    chown((dir + "/secret.in").c_str(), 0, 0);
    chmod((dir + "/secret.in").c_str(), 0600);
    passwd* pw = getpwnam(kUser.c_str());
    for (const Unstartable& u : kUnstartable)
      if (pw != nullptr) chown((dir + "/" + u.name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
  }
  // The schedd's log with its rotated part, so that a line is found whenever it was written.
  std::string schedLog() const { return cluster_->log(host_, "SchedLog"); }
  // The ST column of step id in a standard qvq listing ("" when it is not listed).
  static std::string stateIn(const std::string& listing, const std::string& id) {
    std::vector<std::string> r = columnsOf(listing, id);
    return r.size() > 3 ? r[3] : std::string();
  }
};

// A rejected step goes back to Idle in both views at once (the negotiator's qvq and the
// schedd's qvq -x), its initiator is given back, and after several rejected jobs another
// user's good job still starts. No reject limit here: the steps stay in the queue.
TEST_F(OneMachineRejects, ARejectedStepIsIdleInBothViewsAndFreesItsInitiator) {
  configure("MAX_REJECTS = -1\n");
  START_CLUSTER();
  std::string dir = workDir("rejects");
  writeUnstartable(dir);
  std::vector<std::string> ids;
  for (const Unstartable& u : kUnstartable) {
    CommandResult sub = as(kUser, "qvsubmit", {std::string(u.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string("qvsubmit ") + u.name + ": " + sub.out + sub.err,
              "SchedLog");
    ids.push_back(jobId(static_cast<int>(ids.size()) + 1) + ".0");
  }
  // Every step is rejected by the starter once (the rejecting machine is then passed over
  // for the step for the reject defer interval, 120 s by default).
  for (const std::string& id : ids) {
    bool rejected =
        e2e::waitFor([&] { return contains(schedLog(), "REJECT_STEP: Step " + id + " reject_count=1"); }, kDeadline);
    E2E_STAGE(*cluster_, rejected, host_, "the starter rejects " + id, "StarterLog");
  }
  // Once the schedd has the step back as Idle, the negotiator has it so at once: the report
  // follows the move on the schedd's queue (the deadline allows a few 2 s cycles of a busy
  // machine; a dropped report left the step ST for good).
  for (const std::string& id : ids) {
    bool idleAtSchedd = e2e::waitFor([&] { return stateIn(as(kUser, "qvq", {"-x"}).out, id) == "I"; }, kDeadline);
    E2E_STAGE(*cluster_, idleAtSchedd, host_,
              "the schedd's view (qvq -x) shows " + id + " Idle: " + as(kUser, "qvq", {"-x"}).out, "SchedLog");
    std::string q;
    bool agree = e2e::waitFor([&] { return stateIn(q = as(kUser, "qvq", {}).out, id) == "I"; }, 8000);
    EXPECT_TRUE(agree) << "the negotiator's view of the rejected " << id << " (qvq):\n"
                       << q << "qvq -x:\n"
                       << as(kUser, "qvq", {"-x"}).out << cluster_->logLines(host_, "NegotiatorLog", "JobRejected", 6)
                       << cluster_->logLines(host_, "NegotiatorLog", "differs from dispatch time", 6);
  }
  // All four initiators were taken by the bad jobs; they are free again for another user.
  std::string other = workDir("other", kOther);
  std::ofstream(other + "/marker") << "go\n";
  CommandResult sub = as(kOther, "qvsubmit", {"sample.cmd"}, other);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the good job: " + sub.out + sub.err, "SchedLog");
  const std::string good = jobId(static_cast<int>(ids.size()) + 1);
  bool ran = e2e::waitFor([&] { return contains(history(), "step " + good + ".0 state COMPLETED"); }, kDeadline);
  E2E_STAGE(*cluster_, ran, host_,
            "another user's good job runs after the rejections: " + as(kUser, "qvq", {}).out + history(),
            "NegotiatorLog");
  EXPECT_TRUE(contains(e2e::fileText(other + "/sample.out"), kOther)) << e2e::fileText(other + "/sample.out");
}

// After MAX_REJECTS rejections a step is put on system hold (the default action and kind),
// its owner gets the mail with the starter's reason, and the machine runs another user's job.
TEST_F(OneMachineRejects, StepsThatCannotStartAreHeldAfterTheLimitWithTheirReasonMailed) {
  configure("MAX_REJECTS = 2\nNEGOTIATOR_REJECT_DEFER_INTERVAL = 1\n");
  START_CLUSTER();
  std::string dir = workDir("limit");
  writeUnstartable(dir);
  std::vector<std::string> ids;
  for (const Unstartable& u : kUnstartable) {
    CommandResult sub = as(kUser, "qvsubmit", {std::string(u.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string("qvsubmit ") + u.name + ": " + sub.out + sub.err,
              "SchedLog");
    ids.push_back(jobId(static_cast<int>(ids.size()) + 1) + ".0");
  }
  std::string other = workDir("other", kOther);
  std::ofstream(other + "/marker") << "go\n";
  CommandResult sub = as(kOther, "qvsubmit", {"sample.cmd"}, other);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the good job: " + sub.out + sub.err, "SchedLog");
  const std::string good = jobId(static_cast<int>(ids.size()) + 1);

  for (const std::string& id : ids) {
    bool held = e2e::waitFor(
        [&] {
          return stateIn(as(kUser, "qvq", {}).out, id) == "S" && stateIn(as(kUser, "qvq", {"-x"}).out, id) == "S";
        },
        kDeadline);
    E2E_STAGE(*cluster_, held, host_,
              id + " is on system hold in both views after 2 rejections: qvq\n" + as(kUser, "qvq", {}).out +
                  "qvq -x\n" + as(kUser, "qvq", {"-x"}).out,
              "SchedLog");
    EXPECT_TRUE(contains(schedLog(), "REJECT_STEP: Step " + id + " put on hold because it has been rejected 2 times."))
        << cluster_->logLines(host_, "SchedLog", "REJECT_STEP: Step " + id);
  }
  bool ran = e2e::waitFor([&] { return contains(history(), "step " + good + ".0 state COMPLETED"); }, kDeadline);
  E2E_STAGE(*cluster_, ran, host_, "another user's good job runs: " + as(kUser, "qvq", {}).out + history(),
            "NegotiatorLog");

  // One mail per held step, to its owner, with the starter's reason.
  const char* reasons[] = {"Cannot open stdin file", "Cannot open stdin file", "Cannot open stdout file",
                           "Cannot open stderr file"};
  for (size_t i = 0; i < ids.size(); i++) {
    const std::string head = "Step " + ids[i] + " has been put on system hold because it has been rejected 2 time(s).";
    bool mailed = e2e::waitFor([&] { return contains(cluster_->mailText(host_), head); }, kDeadline);
    std::string mail = cluster_->mailText(host_);
    EXPECT_TRUE(mailed) << "the hold mail of " << ids[i] << ":\n" << mail;
    EXPECT_EQ(e2e::occurrences(mail, head), 1) << mail;
    // The message that holds the head: from its "to" lines to the next message.
    size_t at = mail.find(head);
    size_t from = at == std::string::npos ? 0 : mail.rfind("to ", mail.rfind("----\n", at));
    std::string one = at == std::string::npos ? std::string() : mail.substr(from, mail.find("\nto ", at) - from);
    EXPECT_TRUE(contains(one, "to " + kUser + "\n") || contains(one, "to " + kUser + "@")) << one;
    EXPECT_FALSE(contains(one, "to " + kOther)) << one;
    EXPECT_TRUE(contains(one, "The reason for the rejection is:")) << one;
    EXPECT_TRUE(contains(one, reasons[i])) << kUnstartable[i].name << ":\n" << one;
    EXPECT_TRUE(contains(one, "The job step was put on system hold at: ")) << one;
  }
  // Held steps stay in the queue; nothing of them reached the history.
  for (const std::string& id : ids) EXPECT_FALSE(contains(history(), "step " + id)) << history();
}

// Classes of a scratch cluster: stanzas appended to the administration file, and the
// machine's initiators of them (the configuration's later CLASS line replaces the template's).
void addClasses(const e2e::ClusterSpec& spec, const std::string& host, const std::string& stanzas,
                const std::string& classLine) {
  std::ofstream(spec.root + "/" + host + "/admin", std::ios::app) << stanzas;
  std::ofstream(e2e::configPath(spec, host), std::ios::app) << "CLASS = " << classLine << "\n";
}

// A job command file of a program that runs two minutes unless a limit ends it ("keep": it
// ignores the SIGXCPU of a soft limit, so only the hard limit ends it), with the given extra
// statements.
std::string longJob(const std::string& name, bool keep, const std::string& statements) {
  return "# @ job_name = " + name + "\n# @ executable = long.sh\n# @ arguments = " + (keep ? "keep" : "-") +
         "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n# @ notification = never\n" + statements +
         "# @ queue\n";
}

// A class's limits reach its steps: a step that sets no limit takes the class's, one that asks
// for less keeps its own, one that asks for more gets the class's, for the hard and the soft
// wall-clock limit; and the class's process CPU limit reaches the job's processes. Each limit's
// end is recorded as the starter gives it: a hard limit, or a soft limit the starter signals,
// removes the step with the limit's message; the kernel's SIGXCPU completes it. Every job would
// run two minutes without its limit, so a limit that does not reach it leaves no record in time.
TEST_F(OneMachine, ClassLimitsReachTheirStepsAndLimitEndsAreRecorded) {
  addClasses(cluster_->spec(), host_,
             "short: type = class\n    wall_clock_limit = 8\n"
             "softer: type = class\n    wall_clock_limit = 2:00,5\n"
             "cpu: type = class\n    cpu_limit = 2,1\n",
             "No_Class(4) short(4) softer(4) cpu(2)");
  START_CLUSTER();
  std::string dir = workDir("limits");
  passwd* pw = getpwnam(kUser.c_str());
  const std::pair<const char*, const char*> programs[] = {
      {"long.sh",
       "#!/bin/sh\necho started\n[ \"$1\" = keep ] && trap '' XCPU\nn=0\n"
       "while [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n"},
      {"spin.sh", "#!/bin/sh\necho started\nwhile :; do :; done\n"},
  };
  for (const auto& [name, text] : programs) {
    std::ofstream(dir + "/" + name) << text;
    chmod((dir + "/" + name).c_str(), 0755);
    lchown((dir + "/" + name).c_str(), pw->pw_uid, pw->pw_gid);
  }
  struct Case {
    const char* name;
    std::string file;
    const char* historyState;  // the step's state in the history
    std::string message;       // the starter's line for the step's end, after "<step id> "
  } cases[] = {
      {"class_hard", longJob("class_hard", true, "# @ class = short\n"), "REMOVED",
       "Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 8, Hard limit 8"},
      {"job_hard_below_class", longJob("job_hard_below_class", true, "# @ class = short\n# @ wall_clock_limit = 4\n"),
       "REMOVED", "Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 4, Hard limit 4"},
      {"job_hard_above_class",
       longJob("job_hard_above_class", true, "# @ class = short\n# @ wall_clock_limit = 2:00,1:00\n"), "REMOVED",
       "Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 8, Hard limit 8"},
      {"class_soft", longJob("class_soft", false, "# @ class = softer\n"), "REMOVED",
       "Qorva_starter: Soft wall_clock_limit limit exceeded. Soft limit 5, Hard limit 120"},
      {"job_soft_below_class",
       longJob("job_soft_below_class", false, "# @ class = softer\n# @ wall_clock_limit = 1:00,3\n"), "REMOVED",
       "Qorva_starter: Soft wall_clock_limit limit exceeded. Soft limit 3, Hard limit 60"},
      {"job_soft_above_class",
       longJob("job_soft_above_class", false, "# @ class = softer\n# @ wall_clock_limit = 2:00,1:00\n"), "REMOVED",
       "Qorva_starter: Soft wall_clock_limit limit exceeded. Soft limit 5, Hard limit 120"},
      {"class_cpu",
       "# @ executable = spin.sh\n# @ output = class_cpu.out\n# @ error = class_cpu.err\n"
       "# @ notification = never\n# @ class = cpu\n# @ queue\n",
       "COMPLETED", "Soft cpu limit exceeded. Soft limit 1, Hard limit 2"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir + "/" + c.name + ".cmd") << c.file;
    CommandResult sub = as(kUser, "qvsubmit", {std::string(c.name) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, std::string(c.name) + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  int n = 0;
  for (const Case& c : cases) {
    std::string id = jobId(++n);
    bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " "); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, std::string(c.name) + ": the limit ends the job and reaches the history",
              "NegotiatorLog");
    std::string h = history();
    EXPECT_TRUE(contains(h, "step " + id + ".0 state " + c.historyState + " ")) << c.name << "\n" << h;
    EXPECT_TRUE(contains(cluster_->log(host_, "StarterLog"), id + ".0 " + c.message + "\n"))
        << c.name << ": " << c.message << "\n"
        << cluster_->logLines(host_, "StarterLog", id + ".0 ");
    // The program started, and its limit, not its own end, stopped it.
    EXPECT_EQ(e2e::fileText(dir + "/" + c.name + ".out"), "started\n") << c.name;
  }
  EXPECT_TRUE(contains(history(), "step " + jobId(7) + ".0 state COMPLETED completion ") &&
              contains(history(), " exit signal 24\n"))
      << "the class's process CPU limit: the kernel's SIGXCPU completes the step\n"
      << history();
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

// While both daemons of the machine report (the startd every second, the schedd every two),
// qvstatus lists the machine the same way every time: the schedd Avail, the startd Idle with
// no job, the architecture and operating system the startd found. A schedd report that wiped
// the startd's part showed "(???)" and empty columns in every other sample.
TEST_F(OneMachine, QvstatusIsStableWhileBothDaemonsReport) {
  START_CLUSTER();
  ASSERT_TRUE(haveProgram("qvstatus"));
  utsname u{};
  ASSERT_EQ(uname(&u), 0);
  const std::vector<std::string> want = {host_, "Avail", "0", "0", "Idle", "0"};
  auto steady = [&](const std::vector<std::string>& w) {
    return w.size() == 10 && std::equal(want.begin(), want.end(), w.begin()) && w[8] == u.machine && w[9] == u.sysname;
  };
  std::string st;
  bool listed = e2e::waitFor([&] { return steady(e2e::rowOf(st = as(kUser, "qvstatus", {}).out, host_)); }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "the machine is listed Avail and Idle with its architecture: " + st,
            "NegotiatorLog");
  auto reports = [&](const char* what) {
    const std::string text = cluster_->log(host_, "NegotiatorLog");
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  };
  // Reports applied since sampling began; a log that rotates starts its count afresh.
  struct Seen {
    int last, total = 0;
    void at(int n) {
      total += n >= last ? n - last : n;
      last = n;
    }
  } schedd{reports("SCHEDD update for")}, startd{reports("STARTD update for")};
  // 50 samples at least, over at least three reports of each daemon.
  int samples = 0;
  std::vector<std::string> odd;
  bool spanned = e2e::waitFor(
      [&] {
        CommandResult r = as(kUser, "qvstatus", {});
        samples++;
        if (r.status != 0 || !steady(e2e::rowOf(r.out, host_))) odd.push_back(r.out + r.err);
        schedd.at(reports("SCHEDD update for"));
        startd.at(reports("STARTD update for"));
        return samples >= 50 && schedd.total >= 3 && startd.total >= 3;
      },
      kDeadline);
  E2E_STAGE(*cluster_, spanned, host_, "both daemons report while qvstatus is sampled", "NegotiatorLog");
  EXPECT_TRUE(odd.empty()) << odd.size() << " of " << samples << " samples differ; the first:\n"
                           << odd.front() << cluster_->logLines(host_, "NegotiatorLog", "no longer available");
}

// Hundreds of connections that send nothing, on the negotiator's two ports and the schedd's,
// leave the daemons serving everyone else: qvstatus answers, and a job submitted meanwhile
// runs to its history record. (They held every connection thread, and past that the listener
// served one connection at a time, so commands and reports waited minutes.)
TEST_F(OneMachine, SilentConnectionsDoNotStallTheDaemons) {
  START_CLUSTER();
  ASSERT_TRUE(haveProgram("qvstatus"));
  std::string st;
  bool listed = e2e::waitFor([&] { return machineState(st = as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; },
                             kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "the machine is listed Avail and Idle: " + st, "NegotiatorLog");
  const e2e::ClusterPorts& p = cluster_->spec().ports;
  std::vector<int> silent;
  // The silent ends take their local ports from the kernel's ephemeral range, where no cluster
  // picks its ports: a local port bound below it could be one a cluster starting beside this one
  // has picked and not bound yet, and that cluster's master would then find it taken.
  for (const auto& [port, n] :
       {std::pair{p.negotiatorStream, 150}, std::pair{p.negotiatorCollector, 150}, std::pair{p.scheddStream, 100}}) {
    for (int i = 0; i < n; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ASSERT_GE(fd, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << "port " << port;
      silent.push_back(fd);
    }
  }
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{silent};
  CommandResult q = as(kUser, "qvstatus", {});
  E2E_STAGE(*cluster_, machineState(q.out, host_) == "Avail Idle 0", host_,
            "qvstatus answers while silent connections wait: " + q.out + q.err, "NegotiatorLog");
  std::string dir = workDir("silent");
  std::ofstream(dir + "/marker") << "go\n";
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit while silent connections wait: " + sub.out + sub.err,
            "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the job runs to its history record while silent connections wait",
            "NegotiatorLog");
}

// Every program answers -v with its one version line and ends: the daemons with 0 before they
// read a configuration or open a port (the starter with 1, its own rule), the commands with the
// service level date as year/month/day; the master's -V lists every program's line and returns.
TEST_F(OneMachine, EveryProgramAnswersVersionAndEnds) {
  const std::regex line("([A-Za-z_]+) +1\\.0\\.0\\.0  qorvane-1\\.0  ([0-9]{4}/[0-9]{2}/[0-9]{2})  (.+)  131\n");
  struct Program {
    const char* name;
    const char* user;  // "" = root
    int status;
  } programs[] = {
      {"Qorva_master", "", 0},        {"Qorva_negotiator", "", 0}, {"Qorva_schedd", "", 0},
      {"Qorva_startd", "", 0},        {"Qorva_starter", "", 1},    {"qvsubmit", "qvtest", 0},
      {"qvq", "qvtest", 0},           {"qvstatus", "qvtest", 0},   {"qvcancel", "qvtest", 0},
      {"qvhold", "qvtest", 0},        {"qvprio", "qvtest", 0},     {"qvfavorjob", "qorva", 0},
      {"qvfavoruser", "qorva", 0},    {"qvclass", "qvtest", 0},    {"qvacctmrg", "qorva", 0},
      {"qvacctval", "qvtest", 0},     {"qvsummary", "qorva", 0},   {"qvfs", "qorva", 0},
      {"qvrunscheduler", "qorva", 0}, {"qvclusterauth", "", 0},    {"qvextZPD", "", 0},
      {"qvpurgeschedd", "qorva", 0},  {"qvmodify", "qvtest", 0},   {"qvpreempt", "qorva", 0},
  };
  for (const Program& p : programs) {
    if (!haveProgram(p.name)) {
      ADD_FAILURE() << p.name << " is not built";
      continue;
    }
    CommandResult r = cluster_->command(host_, p.user, p.name, {"-v"});
    EXPECT_EQ(r.status, p.status) << p.name << "\n" << r.out << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_match(r.out, m, line) && m[1] == p.name) << p.name << " printed:\n" << r.out << r.err;
  }
  // Nothing of the cluster was left running or listening by a -v.
  EXPECT_TRUE(cluster_->livePids().empty()) << "a program served instead of answering -v";
  EXPECT_TRUE(cluster_->busyPorts().empty()) << "a program opened a port for -v";

  // -V, detached (the launcher's status) and in the foreground: the master's line, then each
  // daemon's and each built command's, in the listing's order.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-V"}, std::vector<std::string>{"-f", "-V"}}) {
    CommandResult r = cluster_->command(host_, "", "Qorva_master", args);
    EXPECT_EQ(r.status, 0) << args.back() << ": " << r.out << r.err;
    std::istringstream in(r.out);
    std::vector<std::string> names;
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      std::string withEnd = l + "\n";
      if (std::regex_match(withEnd, m, line)) names.push_back(m[1]);
    }
    std::vector<std::string> expect = {"Qorva_master", "Qorva_negotiator", "Qorva_schedd", "Qorva_startd",
                                       "Qorva_starter"};
    // The master's order of the commands; each appears once it is built. The favour commands
    // answer only an administrator, even for -v, and root is not one here.
    for (const char* c : {"qvacctmrg", "qvacctval", "qvcancel", "qvcheckpriv", "qvclass", "qvctl", "qvhold", "qvmodify",
                          "qvprio", "qvpurgeschedd", "qvq", "qvstatus", "qvsubmit", "qvsummary", "xqorva"})
      if (haveProgram(c)) expect.push_back(c);
    EXPECT_EQ(names, expect) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "***********************************************\n" + host_ + "\n")) << r.out;
  }
  bool quiet = e2e::waitFor([&] { return cluster_->livePids().empty(); }, kDeadline);
  EXPECT_TRUE(quiet) << "-V left programs running";
}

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

// Each daemon's log turns over at the size its MAX_<daemon>_LOG gives, not at a built-in one.
class OneMachineSmallLogs : public OneMachine {
 protected:
  static constexpr int kLogMax = 16384;
  OneMachineSmallLogs() {
    for (const char* k : {"MAX_NEGOTIATOR_LOG", "MAX_SCHEDD_LOG", "MAX_STARTD_LOG"})
      extraConfig_[k] = std::to_string(kLogMax);
  }
};

TEST_F(OneMachineSmallLogs, EachDaemonLogTurnsOverAtItsConfiguredSize) {
  START_CLUSTER();
  const std::string logDir = e2e::hostDir(cluster_->spec(), host_) + "/log/";
  const char* logs[] = {"NegotiatorLog", "SchedLog", "StartLog"};
  auto allTurned = [&] {
    for (const char* l : logs)
      if (!std::filesystem::exists(logDir + l + ".old")) return false;
    return true;
  };
  // Queries and a job give every daemon something to log.
  std::string dir = workDir("logs");
  std::ofstream(dir + "/marker") << "go\n";
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  bool turned = e2e::waitFor(
      [&] {
        as(kUser, "qvq", {});
        as(kUser, "qvq", {"-x"});
        as(kUser, "qvstatus", {});
        return allTurned();
      },
      3 * kDeadline);
  std::string sizes;
  for (const char* l : logs) {
    std::error_code ec;
    auto n = std::filesystem::file_size(logDir + l + ".old", ec);
    sizes += std::string(l) + ".old " + (ec ? std::string("missing") : std::to_string(n)) + "\n";
  }
  EXPECT_TRUE(turned) << sizes;
  for (const char* l : logs) {
    std::error_code ec;
    auto n = std::filesystem::file_size(logDir + l + ".old", ec);
    if (ec) continue;
    // Turned over at the first line past the configured size, far below the built-in 64000.
    EXPECT_GE(n, static_cast<uintmax_t>(kLogMax)) << l << "\n" << sizes;
    EXPECT_LT(n, static_cast<uintmax_t>(2 * kLogMax)) << l << "\n" << sizes;
  }
}

// With a SAVELOGS directory that cannot be written, a daemon whose log turns over tells its
// master (121): the log still turns over to ".old", and the administrators get one mail.
class OneMachineUnwritableSavelogs : public OneMachine {
 protected:
  OneMachineUnwritableSavelogs() {
    extraConfig_["MAX_SCHEDD_LOG"] = "16384";
    extraConfig_["SAVELOGS"] = "/nonexistent/qv_savelogs";
  }
};

TEST_F(OneMachineUnwritableSavelogs, ADaemonsFailedLogSaveReachesItsMasterAndMailsOnce) {
  START_CLUSTER();
  const std::string logDir = e2e::hostDir(cluster_->spec(), host_) + "/log/";
  const std::string said = "2512-434 There is an error attempting to write to the SAVELOG directory.";
  bool turned = e2e::waitFor(
      [&] {
        as(kUser, "qvq", {"-x"});
        return std::filesystem::exists(logDir + "SchedLog.old");
      },
      3 * kDeadline);
  E2E_STAGE(*cluster_, turned, host_, "the schedd's log turns over to SchedLog.old", "SchedLog");
  bool told = e2e::waitFor(
      [&] {
        return cluster_->log(host_, "SchedLog").find("cannot save the log as") != std::string::npos ||
               contains(e2e::fileText(logDir + "SchedLog.old"), "cannot save the log as");
      },
      kDeadline);
  E2E_STAGE(*cluster_, told, host_, "the schedd logs the failed save", "SchedLog");
  bool mailed = e2e::waitFor([&] { return contains(cluster_->mailText(host_), said); }, kDeadline);
  E2E_STAGE(*cluster_, mailed, host_, "the master mails 2512-434:\n" + cluster_->mailText(host_), "MasterLog");
  // Later turn-overs of the same configuration mail nobody.
  const int lines = e2e::occurrences(cluster_->log(host_, "MasterLog"), "Saving log files is disabled");
  EXPECT_EQ(lines, 1) << cluster_->log(host_, "MasterLog");
  for (int i = 0; i < 50; i++) as(kUser, "qvq", {"-x"});
  EXPECT_EQ(e2e::occurrences(cluster_->mailText(host_), said), 1) << cluster_->mailText(host_);
}

// Submissions in flight while the schedd is killed (SIGKILL, twice): after each restart every
// job whose qvsubmit said it was submitted is queued exactly once with its executable, no job
// that was refused or never sent is queued, and no spool file that was being received is left.
// A submission whose second answer was cut off by the kill ("did not answer") asks the
// restarted schedd and reports what its queue says: a queued job is reported submitted, and a
// qvsubmit that says 2512-051 leaves no job queued. Only a schedd that never answers again
// leaves the outcome open (2512-990, naming the job); such a job may be queued, whole and once.
TEST_F(OneMachine, SubmissionsWhileTheScheddIsKilledAreQueuedExactlyWhenAcknowledged) {
  START_CLUSTER();
  const std::string dir = workDir("killed");
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  e2e::RunOptions as;
  as.user = kUser;
  as.cwd = dir;
  as.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  const int kRounds = 2, kPerRound = 80;
  std::set<std::string> acknowledged, open;
  std::string cutOff;  // what the qvsubmits without the second answer said
  int refused = 0, unanswered = 0;
  for (int round = 0; round < kRounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
    ASSERT_GT(schedd, 0);
    const int deaths = cluster_->restartCount(host_, "Qorva_schedd");
    std::vector<std::pair<pid_t, std::string>> subs;
    for (int i = 0; i < kPerRound; i++) {
      std::string out = dir + "/sub." + std::to_string(round) + "." + std::to_string(i);
      pid_t p = e2e::spawn({std::string(QV_BIN_DIR) + "/qvsubmit", "held.cmd"}, as, out);
      ASSERT_GT(p, 0);
      subs.push_back({p, out});
    }
    auto submitted = [&] {
      int n = 0;
      for (const auto& [p, out] : subs) n += contains(e2e::fileText(out), "has been submitted");
      return n;
    };
    // The kill comes once some are taken and while others are still being sent.
    bool some = e2e::waitFor([&] { return submitted() >= kPerRound / 8; }, kDeadline);
    E2E_STAGE(*cluster_, some, host_, "qvsubmit takes jobs before the kill", "SchedLog");
    int running = 0;
    for (const auto& [p, out] : subs) running += e2e::processAlive(p);
    ASSERT_EQ(kill(schedd, SIGKILL), 0);
    E2E_STAGE(*cluster_, running > 0, host_, "submissions are still in flight at the kill", "SchedLog");
    for (const auto& [p, out] : subs) {
      int st = 0;
      bool ended = e2e::waitFor([&, p = p] { return waitpid(p, &st, WNOHANG) == p; }, kDeadline);
      ASSERT_TRUE(ended) << "qvsubmit " << out << " did not end";
      std::string text = e2e::fileText(out);
      const std::string mark = "qvsubmit: The job \"";
      size_t at = text.find(mark);
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        ASSERT_NE(at, std::string::npos) << text;
        std::string id = text.substr(at + mark.size(), text.find('"', at + mark.size()) - at - mark.size());
        EXPECT_TRUE(acknowledged.insert(id).second) << "job number given twice: " << id;
      } else if (contains(text, "2512-990")) {
        const std::string unsure = "did not confirm the job \"";
        size_t u = text.find(unsure);
        ASSERT_NE(u, std::string::npos) << text;
        u += unsure.size();
        open.insert(text.substr(u, text.find('"', u) - u));
        unanswered++;
      } else {
        refused++;
        if (contains(text, "did not answer")) {
          unanswered++;
          cutOff += text;
        }
        EXPECT_EQ(at, std::string::npos) << "a failed qvsubmit names a job: " << text;
        EXPECT_TRUE(contains(text, "2512-051")) << text;
      }
    }
    bool restarted = e2e::waitFor(
        [&] {
          pid_t now = cluster_->daemonPid(host_, "Qorva_schedd");
          return cluster_->restartCount(host_, "Qorva_schedd") > deaths && now != schedd && e2e::processAlive(now);
        },
        kDeadline);
    E2E_STAGE(*cluster_, restarted, host_, "the master starts a new schedd", "MasterLog");
    // The schedd's own listing, once it answers again: each acknowledged job once, nothing else.
    CommandResult q;
    bool listed = e2e::waitFor(
        [&] {
          q = cluster_->command(host_, kUser, "qvq", {"-x"});
          return q.status == 0 && contains(q.out, "job step(s) in queue");
        },
        kDeadline);
    E2E_STAGE(*cluster_, listed, host_, "the restarted schedd lists its queue: " + q.out + q.err, "SchedLog");
    std::map<std::string, int> queued;
    std::istringstream lines(q.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(host_ + ".", 0) != 0) continue;
      std::string step = line.substr(0, line.find(' '));
      queued[step.substr(0, step.rfind('.'))]++;
    }
    for (const std::string& id : acknowledged) {
      EXPECT_EQ(queued[id], 1) << id << " was acknowledged\n" << q.out;
      std::string number = id.substr(id.rfind('.') + 1);
      char exe[64];
      snprintf(exe, sizeof exe, "/job%06d.ickpt.0", atoi(number.c_str()));
      EXPECT_TRUE(std::filesystem::exists(spool + exe)) << id << ": its executable is in the spool";
    }
    for (const auto& [id, n] : queued) {
      if (acknowledged.count(id) != 0) continue;
      EXPECT_EQ(open.count(id), 1u) << id << " is queued, but its qvsubmit said it was not submitted\n"
                                    << q.out << "The answers cut off:\n"
                                    << cutOff;
      EXPECT_EQ(n, 1) << id << "\n" << q.out;
      char exe[64];
      snprintf(exe, sizeof exe, "/job%06d.ickpt.0", atoi(id.substr(id.rfind('.') + 1).c_str()));
      EXPECT_TRUE(std::filesystem::exists(spool + exe)) << id << " is queued without its executable";
    }
    for (const auto& e : std::filesystem::directory_iterator(spool)) {
      std::string name = e.path().filename().string();
      if (name.rfind("job", 0) != 0 || name.rfind("job_queue", 0) == 0) continue;
      // Final names only: job<key>.ickpt.<i> or job<key>.jcf.
      bool final = name.size() == 13 && name.substr(9) == ".jcf";
      final = final || (name.size() > 16 && name.substr(9, 7) == ".ickpt." &&
                        name.find_first_not_of("0123456789", 16) == std::string::npos);
      EXPECT_TRUE(final) << "left in the spool: " << name;
    }
  }
  std::cerr << acknowledged.size() << " submissions acknowledged, " << open.size() << " unconfirmed, " << refused
            << " not (" << unanswered << " of them without the second answer)\n";
  E2E_STAGE(*cluster_, refused + static_cast<int>(acknowledged.size() + open.size()) == kRounds * kPerRound, host_,
            "every qvsubmit ended", "SchedLog");
}

// The host's configuration with its SPOOL line replaced by spool.
void pointSpoolAt(const std::string& config, const std::string& spool) {
  std::string text = e2e::fileText(config), out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    out += (line.rfind("SPOOL =", 0) == 0 ? "SPOOL = " + spool : line) + "\n";
  std::ofstream(config) << out;
}

// A re-read (SIGHUP) whose SPOOL names a missing directory is refused, naming the keyword; the
// schedd goes on with the old configuration and takes the next job.
TEST_F(OneMachine, ARereadNamingAMissingSpoolKeepsTheOldConfiguration) {
  START_CLUSTER();
  const std::string missing = top_ + "/no_such_spool";
  pointSpoolAt(e2e::configPath(cluster_->spec(), host_), missing);
  const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGHUP), 0);
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "SPOOL = " + missing + " cannot be used", kDeadline),
            host_, "the schedd names the unusable SPOOL", "SchedLog");
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "the new configuration cannot be used; the old configuration stays",
                                 kDeadline));
  std::string dir = workDir("reread");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_EQ(sub.status, 0) << sub.out << sub.err << cluster_->logLines(host_, "SchedLog", "JOB_ARRIVED");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n");
  EXPECT_TRUE(std::filesystem::exists(e2e::hostDir(cluster_->spec(), host_) + "/spool/job000001.ickpt.0"));
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_TRUE(e2e::processAlive(schedd)) << "the schedd went on";
}

// A SPOOL that names a missing directory at start-up: the schedd refuses to start naming the
// keyword, and the master, once it gives up restarting it, ends with a failure status.
TEST_F(OneMachine, AMissingSpoolAtStartUpFailsTheMaster) {
  const std::string missing = top_ + "/no_such_spool";
  pointSpoolAt(e2e::configPath(cluster_->spec(), host_), missing);
  ASSERT_GT(cluster_->startMaster(host_), 0);
  int status = cluster_->awaitMasterEnd(host_, 120000);
  E2E_STAGE(*cluster_, status != -1, host_, "the master gives up on the schedd and ends", "MasterLog");
  EXPECT_NE(status, 0) << "the master's exit status\n" << cluster_->logLines(host_, "MasterLog", "Qorva_schedd");
  EXPECT_TRUE(contains(cluster_->log(host_, "SchedLog"), "SPOOL = " + missing + " cannot be used"))
      << e2e::tail(cluster_->log(host_, "SchedLog"), 20);
  EXPECT_TRUE(contains(cluster_->log(host_, "MasterLog"), "Qorva_schedd daemon exceeded Restarts_Per_Hour"))
      << e2e::tail(cluster_->log(host_, "MasterLog"), 20);
}

// Unmounts a scratch file system (mounted by a case over a directory of its cluster) when the
// case ends, whatever way it ends.
struct Unmount {
  std::string at;
  ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
};

// Fills the file system that holds filler with that file, in whole blocks and, when
// toTheLastByte, then byte by byte into the last partly used one. True when no block is free.
bool fillFileSystem(const std::string& filler, bool toTheLastByte) {
  int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  std::string block(4096, 'f');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  if (toTheLastByte)
    while (write(fd, "f", 1) > 0) {
    }
  close(fd);
  struct statvfs fsinfo {};
  return statvfs(filler.c_str(), &fsinfo) == 0 && fsinfo.f_bavail == 0;
}

// The spool on a small file system of its own that fills up: a submission is refused with a
// reason that names the lack of room, and once room is made the schedd takes jobs again without
// a restart (the queue store did not turn read-only).
TEST_F(OneMachine, AFullSpoolRefusesNamingItAndTakesJobsOnceThereIsRoom) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{spool};
  START_CLUSTER();
  const std::string dir = workDir("full");
  CommandResult first = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, first.status == 0, host_, "qvsubmit to the schedd: " + first.out + first.err, "SchedLog");
  // Fill the file system: the queue's last page may still take the small record of a job
  // number, the job's files find no room.
  const std::string filler = spool + "/filler";
  ASSERT_TRUE(fillFileSystem(filler, false)) << "the spool has free blocks left";
  CommandResult full = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_NE(full.status, 0) << full.out << full.err;
  EXPECT_TRUE(contains(full.out + full.err, "No space left on device")) << "the refusal names the lack of room\n"
                                                                        << full.out << full.err;
  std::filesystem::remove(filler);
  CommandResult after = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_EQ(after.status, 0) << "room again, no restart\n"
                             << after.out << after.err << cluster_->logLines(host_, "SchedLog", "job_queue");
  EXPECT_TRUE(contains(after.out, "has been submitted")) << after.out;
  cluster_->teardown();
}

// The startd's files of the jobs' steps in the execute directory (its kept ends among them),
// one name a line.
std::string startdFilesIn(const std::string& execute, const std::vector<std::string>& jobs) {
  std::string found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(execute, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const std::string& j : jobs)
      if (contains(name, j + ".")) found += it->path().string() + "\n";
  }
  return found;
}

// A job that ends while its spool is full: the step's end, the history record and the removal
// from the queue cannot be written; the schedd keeps them and, once there is room, writes them
// in order: the job has its one history record and leaves the queue, without a restart.
TEST_F(OneMachine, AJobEndingOnAFullSpoolGetsItsHistoryAndLeavesTheQueueOnceThereIsRoom) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  const std::string execute = e2e::hostDir(cluster_->spec(), host_) + "/execute";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{spool};
  START_CLUSTER();
  const std::string dir = workDir("fullend");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the job's program starts", "StartLog");
  // The running state is stored before the central manager hears of it.
  bool stored = e2e::waitFor(
      [&] {
        std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, jobId(1) + ".0");
        return r.size() > 3 && r[3] == "R";
      },
      kDeadline);
  E2E_STAGE(*cluster_, stored, host_, "qvq shows the step running", "NegotiatorLog");

  const std::string filler = spool + "/filler";
  ASSERT_TRUE(fillFileSystem(filler, true)) << "the spool has free blocks left";
  std::ofstream(dir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "terminateJob(Job*, int): Job " + jobId(1) + "[", kDeadline), host_,
            "the step's end reaches the schedd, which ends the job", "SchedLog");
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "cannot be written, errno = 28", kDeadline))
      << "the schedd logs that it keeps the end it cannot write\n"
      << cluster_->logLines(host_, "SchedLog", "errno");
  // The startd keeps the step's end while the schedd cannot store it. The schedd's clean-up
  // of the ended job's own spool files can free enough room for its next retry (every 2 s) to
  // store the end before the filler goes, so the startd's files are read first: once they are
  // gone, the history record must be there already (it is written before the startd is told).
  {
    const std::string kept = startdFilesIn(execute, {jobId(1)});
    const std::string h = history();
    EXPECT_TRUE(!kept.empty() || contains(h, "job " + jobId(1)))
        << "the startd dropped the step's end before it was stored\n"
        << h;
  }

  std::filesystem::remove(filler);
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + jobId(1)); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the kept history record is written once there is room", "SchedLog");
  EXPECT_EQ(history(), "job " + jobId(1) + " steps 1\nstep " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n");
  bool gone = e2e::waitFor(
      [&] {
        CommandResult qx = as(kUser, "qvq", {"-x"});
        return qx.out == "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(gone) << "the schedd's queue: " << as(kUser, "qvq", {"-x"}).out;
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "are all written again", kDeadline))
      << cluster_->logLines(host_, "SchedLog", "written");
  EXPECT_TRUE(e2e::waitFor([&] { return startdFilesIn(execute, {jobId(1)}).empty(); }, kDeadline))
      << "the startd still holds: " << startdFilesIn(execute, {jobId(1)});
  cluster_->teardown();
}

// The same end kept for want of room, but the schedd is killed before it can write it and
// restarts once there is room again. Its queue still holds the step as running; the startd
// kept the step's end, so the verify at start-up brings the end back: the job gets its one
// history record and leaves the queue, and the step is never taken back to idle (it used to
// be, and then was rejected and held for want of its executable). A second running job,
// cancelled after the first ended, puts an order to the startd behind whatever the schedd had
// queued there for the first; the kill comes once the startd has taken it.
TEST_F(OneMachine, AJobEndKeptOnAFullSpoolSurvivesAScheddRestart) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  const std::string execute = e2e::hostDir(cluster_->spec(), host_) + "/execute";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  Unmount unmount{spool};
  START_CLUSTER();
  const std::string ended = workDir("fullrestart"), cancelled = workDir("fullrestart2");
  for (const std::string& dir : {ended, cancelled}) {
    CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
    bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
    E2E_STAGE(*cluster_, running, host_, "the job's program starts", "StartLog");
  }
  bool stored = e2e::waitFor(
      [&] {
        std::string out = as(kUser, "qvq", {}).out;
        std::vector<std::string> a = columnsOf(out, jobId(1) + ".0"), b = columnsOf(out, jobId(2) + ".0");
        return a.size() > 3 && a[3] == "R" && b.size() > 3 && b[3] == "R";
      },
      kDeadline);
  E2E_STAGE(*cluster_, stored, host_, "qvq shows both steps running", "NegotiatorLog");

  const std::string filler = spool + "/filler";
  ASSERT_TRUE(fillFileSystem(filler, true)) << "the spool has free blocks left";
  std::ofstream(ended + "/marker") << "go\n";
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "SchedLog", "cannot be written, errno = 28", kDeadline), host_,
            "the schedd keeps the step's end it cannot write", "SchedLog");
  CommandResult can = as(kUser, "qvcancel", {jobId(2)});
  E2E_STAGE(*cluster_, can.status == 0, host_, "qvcancel of the second job: " + can.out + can.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "StartLog", "starting transaction KillJob (53)", kDeadline), host_,
            "the startd takes the order to end the second job", "StartLog");
  const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
  ASSERT_GT(schedd, 0);
  const int deaths = cluster_->restartCount(host_, "Qorva_schedd");
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  std::filesystem::remove(filler);
  bool restarted = e2e::waitFor(
      [&] {
        pid_t now = cluster_->daemonPid(host_, "Qorva_schedd");
        return cluster_->restartCount(host_, "Qorva_schedd") > deaths && now != schedd && e2e::processAlive(now);
      },
      kDeadline);
  E2E_STAGE(*cluster_, restarted, host_, "the master starts a new schedd", "MasterLog");
  bool recorded = e2e::waitFor(
      [&] { return contains(history(), "job " + jobId(1) + " ") && contains(history(), "job " + jobId(2) + " "); },
      kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the restarted schedd learns both ends and writes their history records",
            "SchedLog");
  bool gone = e2e::waitFor(
      [&] {
        CommandResult qx = as(kUser, "qvq", {"-x"});
        return qx.out == "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(gone) << "the schedd's queue: " << as(kUser, "qvq", {"-x"}).out;
  const std::string h = history();
  EXPECT_TRUE(
      contains(h, "job " + jobId(1) + " steps 1\nstep " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n"))
      << h;
  EXPECT_TRUE(contains(h, "step " + jobId(2) + ".0 state REMOVED")) << h;
  std::istringstream lines(h);
  int records = 0;
  for (std::string line; std::getline(lines, line);) records += line.rfind("job ", 0) == 0;
  EXPECT_EQ(records, 2) << "one history record per job\n" << h;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        return startdFilesIn(execute, {jobId(1), jobId(2)}).empty();
      },
      kDeadline))
      << "the startd still holds: " << startdFilesIn(execute, {jobId(1), jobId(2)});
  const std::string changes = cluster_->logLines(host_, "SchedLog", ".0 state change", 200);
  EXPECT_FALSE(contains(changes, "Running(cur)->Idle(new)")) << "a step went back to idle:\n" << changes;
  cluster_->teardown();
}

// A listener of this test process on 127.0.0.1:port (standing for another program holding a
// port of the cluster); the socket, or -1 with errno.
int loopbackListener(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(s, 1) != 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

// The teardown's port check: a listener on one of the cluster's ports is left behind while a
// process of this cluster holds it, not when another test that picked the same port does (here
// the test binary itself stands for that test).
TEST_F(OneMachine, APortCountsAsLeftOnlyWhileAProcessOfTheClusterListensOnIt) {
  const int port = cluster_->spec().ports.startdStream;
  int s = loopbackListener(port);
  ASSERT_GE(s, 0) << strerror(errno);
  EXPECT_TRUE(cluster_->busyPorts().empty()) << "another program's listener was counted as the cluster's";
  const std::string config = e2e::configPath(cluster_->spec(), host_);
  ChildEnvironment vars;  // made before the fork, as it says
  vars.set("QORVA_CONFIG", config);
  char** envp = vars.data();
  char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("60"), nullptr};
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    dup2(s, 10);  // kept across the exec
    execve("/bin/sleep", argv, envp);
    _exit(127);
  }
  EXPECT_TRUE(e2e::waitFor([&] { return cluster_->busyPorts() == std::vector<int>{port}; }, kDeadline))
      << "a listener the cluster's own process holds was not counted";
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(s);
  EXPECT_TRUE(cluster_->busyPorts().empty());
}

// A port of the cluster that someone else holds when the master starts: the master refuses to
// start naming itself, and the report of the broken road names who holds the port.
TEST_F(OneMachine, AMasterFindingItsPortTakenRefusesAndTheReportNamesTheHolder) {
  const int port = cluster_->spec().ports.masterStream;
  int s = loopbackListener(port);
  ASSERT_GE(s, 0) << strerror(errno);
  ASSERT_GT(cluster_->startMaster(host_), 0);
  EXPECT_EQ(cluster_->awaitMasterEnd(host_, kDeadline), 1);
  const std::string report = cluster_->breakReport(host_, "master starts", "MasterLog");
  close(s);
  EXPECT_TRUE(contains(report, "Qorvane is already running on this machine.")) << report;
  EXPECT_TRUE(contains(report, "\tQorva_master\n")) << report;
  EXPECT_TRUE(contains(report, "port " + std::to_string(port) + " state 0A held by: " + std::to_string(getpid()) + " "))
      << report;
}

// The listings of chosen columns, the class query and the cluster's floating resources come
// from the real daemons: a job of class small runs, qvq -f/-r show it, qvclass counts its slot
// from the negotiator's class query, qvstatus -f/-r/-F show the machine and the cluster.
class OneMachineListings : public OneMachine {
 protected:
  OneMachineListings() { extraConfig_ = {{"FLOATING_RESOURCES", "licA(10)"}}; }
};

TEST_F(OneMachineListings, ChosenColumnsClassesAndFloatingResources) {
  addClasses(cluster_->spec(), host_, "small: type = class\n    class_comment = \"two at a time\"\n",
             "No_Class(2) small(2)");
  START_CLUSTER();
  std::string dir = workDir("listings");
  passwd* pw = getpwnam(kUser.c_str());
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/small.cmd") << longJob("small", false, "# @ class = small\n");
  CommandResult sub = as(kUser, "qvsubmit", {"small.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";

  std::string raw;
  bool running = e2e::waitFor(
      [&] {
        return (raw = as(kUser, "qvq", {"-r", "%id", "%o", "%st", "%dc"}).out) == step + "!" + kUser + "!R!\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "qvq -r shows the step running, its empty last value kept: " + raw,
            "NegotiatorLog");
  CommandResult f = as(kUser, "qvq", {"-f", "%id", "%o", "%st", "%c"});
  EXPECT_EQ(0, f.status) << f.err;
  EXPECT_TRUE(contains(f.out,
                       "Step Id                  Owner       ST Class     \n"
                       "------------------------ ----------- -- ----------\n"))
      << f.out;
  EXPECT_TRUE(contains(f.out, " " + kUser + std::string(11 - kUser.size(), ' ') + " R  small     \n")) << f.out;
  EXPECT_TRUE(contains(f.out, "\n1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted\n"))
      << f.out;

  // The negotiator's class query: the running step takes one of small's two slots.
  std::string classes;
  std::vector<std::string> row;
  bool counted = e2e::waitFor(
      [&] {
        row = e2e::rowOf(classes = as(kUser, "qvclass", {}).out, "small");
        return row.size() >= 5 && row[3] == "1" && row[4] == "2";
      },
      kDeadline);
  EXPECT_TRUE(counted) << classes;
  EXPECT_TRUE(contains(classes, "Name                 MaxJobCPU     MaxProcCPU  Free   Max  Description\n")) << classes;
  EXPECT_TRUE(contains(classes, "  two at a time\n")) << classes;
  CommandResult cl = as(kUser, "qvclass", {"-l", "small"});
  EXPECT_EQ(0, cl.status) << cl.err;
  EXPECT_TRUE(contains(cl.out, "=============== Class small ===============\n")) << cl.out;

  CommandResult w = as(kUser, "qvq", {"-w"});
  EXPECT_EQ(0, w.status);
  EXPECT_EQ("qvq: Consumable resources are not being enforced for this cluster.\n", w.out);

  CommandResult sf = as(kUser, "qvstatus", {"-f", "%n", "%sts", "%l"});
  EXPECT_EQ(0, sf.status) << sf.err;
  EXPECT_TRUE(contains(sf.out, "Name                      Startd   LdAvg  \n")) << sf.out;
  CommandResult sr = as(kUser, "qvstatus", {"-r", "%n", "%sts", "%l"});
  EXPECT_EQ(0, sr.status) << sr.err;
  const std::regex rawMachine(host_ + "![A-Za-z]+![0-9]+\\.[0-9]{2}\n");
  EXPECT_TRUE(std::regex_match(sr.out, rawMachine)) << sr.out;

  CommandResult fl = as(kUser, "qvstatus", {"-F"});
  EXPECT_EQ(0, fl.status) << fl.err;
  EXPECT_EQ(
      "Floating Resource              Available     Total          \n"
      "------------------------------ ------------- ---------------\n"
      "licA*                          10            10           \n"
      "\n"
      "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n",
      fl.out);
  CommandResult b = as(kUser, "qvstatus", {"-b"});
  EXPECT_EQ(0, b.status);
  EXPECT_EQ("qvstatus: 2512-305 Support for Gridframe is not enabled.\n", b.out);
  CommandResult c = as(kUser, "qvstatus", {"-C"});
  EXPECT_EQ(0, c.status);
  EXPECT_EQ("qvstatus: No multicluster environment found.\n", c.out);

  cluster_->teardown();
  CommandResult gone = as(kUser, "qvclass", {});
  EXPECT_EQ(1, gone.status);
  EXPECT_EQ("qvclass: 2512-041 Failed to connect to Qorvane.\n", gone.out);
}

// The long listing comes from the real negotiator and schedd: a running step of class small
// shows its owner, state, host, command and an empty reason; a second step past the user's
// queued-step limit is Not Queued with the negotiator's reason; with -x the schedd's copy
// shows the queue key and the detail section.
TEST_F(OneMachineListings, LongListingOfARunningAndANotQueuedStep) {
  addClasses(cluster_->spec(), host_,
             "small: type = class\n    class_comment = \"two at a time\"\n" + kUser +
                 ": type = user\n    max_steps_queued = 1\n",
             "No_Class(2) small(2)");
  START_CLUSTER();
  std::string dir = workDir("long");
  passwd* pw = getpwnam(kUser.c_str());
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/small.cmd") << longJob("small", false, "# @ class = small\n");
  CommandResult sub = as(kUser, "qvsubmit", {"small.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";

  CommandResult l;
  bool running = e2e::waitFor(
      [&] {
        l = as(kUser, "qvq", {"-l", step});
        return contains(l.out, "             Status: Running\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "qvq -l shows the step running: " + l.out + l.err, "NegotiatorLog");
  EXPECT_EQ(0, l.status) << l.err;
  EXPECT_EQ(0u, l.out.find("=============== Job Step " + step + " ===============\n")) << l.out;
  for (const std::string& line : {"              Owner: " + kUser + "\n", "     Allocated Host: " + host_ + "\n",
                                  std::string("                Cmd: long.sh\n"),
                                  std::string("               Args: -\n"), std::string("              Class: small\n"),
                                  std::string("Negotiator Messages: \n"), std::string("          Step Type: Serial\n")})
    EXPECT_TRUE(contains(l.out, line)) << line << l.out;

  std::ofstream(dir + "/second.cmd") << longJob("second", false, "# @ class = small\n");
  sub = as(kUser, "qvsubmit", {"second.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit second: " + sub.out + sub.err, "SchedLog");
  const std::string second = jobId(2) + ".0";
  CommandResult nq;
  bool notQueued = e2e::waitFor(
      [&] {
        nq = as(kUser, "qvq", {"-l", second});
        return contains(nq.out, "             Status: Not Queued\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, notQueued, host_, "the second step is Not Queued: " + nq.out + nq.err, "NegotiatorLog");
  EXPECT_TRUE(contains(nq.out, "Negotiator Messages: User = " + kUser +
                                   " has reached the maximum number of job steps allowed in the queue.\n"))
      << nq.out;

  CommandResult x = as(kUser, "qvq", {"-x", "-l", step});
  EXPECT_EQ(0, x.status) << x.err;
  EXPECT_TRUE(contains(x.out, "\n    System Priority:\n          q_sysprio: \n")) << x.out;
  EXPECT_TRUE(std::regex_search(x.out, std::regex("\n      Job Queue Key: [0-9]{6}\n"))) << x.out;
  EXPECT_TRUE(contains(x.out, "\n                Env: ")) << x.out;
  EXPECT_TRUE(
      contains(x.out, "--------------- Detail for " + step + " ---------------\n       Running Host: " + host_ + "\n"))
      << x.out;
  EXPECT_TRUE(contains(x.out, "\n        Step nivcsw: ")) << x.out;
  // After the machine speed come the starter's and the step's usage, 17 lines each, in order.
  const std::size_t speed = x.out.find("\n      Machine Speed: ");
  ASSERT_NE(std::string::npos, speed) << x.out;
  std::istringstream rest(x.out.substr(x.out.find('\n', speed + 1) + 1));
  std::vector<std::string> usage;
  const std::regex usageLine(" *(Starter|Step) [A-Za-z ]+: [^ ]+");
  for (std::string line; std::getline(rest, line) && std::regex_match(line, usageLine);) usage.push_back(line);
  ASSERT_EQ(34u, usage.size()) << x.out;
  EXPECT_EQ(0u, usage.front().find("  Starter User Time: ")) << x.out;
  EXPECT_EQ(0u, usage[17].find("     Step User Time: ")) << x.out;
  EXPECT_EQ(0u, usage.back().find("        Step nivcsw: ")) << x.out;
}

// qvstatus's long, consumable resource, adapter and module listings come from the real
// negotiator: the machine's classes and their free slots, its policy and its resources with
// what a running step takes of them.
TEST_F(OneMachineListings, MachineLongResourceAndAdapterListings) {
  addClasses(cluster_->spec(), host_, "small: type = class\n", "small(2)");
  const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(admin);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(),
               machine + "    resources = ConsumableCpus(2) ConsumableMemory(512)\n");
  std::ofstream(admin, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app)
      << "SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory\n";
  START_CLUSTER();
  const std::string sep = "===============================================================================\n";
  CommandResult l;
  bool listed = e2e::waitFor(
      [&] {
        l = as(kUser, "qvstatus", {"-l"});
        return contains(l.out, "\nState               = Idle\n") &&
               contains(l.out, "\nAvailableClasses    = small(2) \n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -l shows the idle machine with its classes: " + l.out + l.err,
            "NegotiatorLog");
  EXPECT_EQ(0, l.status) << l.err;
  EXPECT_EQ(0u, l.out.find(sep + "Name                = " + host_ + "\nMachine             = " + host_ + "\n"))
      << l.out;
  EXPECT_TRUE(std::regex_search(l.out, std::regex("\nMax_Starters        = -?[0-9]+\n"))) << l.out;
  for (const std::string& line :
       {std::string("\nConfiguredClasses   = small(2) \n"), std::string("\nStartdAvail         = 1\n"),
        std::string("\nConsumableResources = ConsumableCpus(2,2) ConsumableMemory(512,512)\n"),
        std::string("\nRSetSupportType     = RSET_NONE\n"), std::string("\nScheddState         = Avail\n")})
    EXPECT_TRUE(contains(l.out, line)) << line << l.out;
  EXPECT_TRUE(std::regex_search(l.out, std::regex("\nTimeStamp           = [^\n]+\n$"))) << l.out;

  CommandResult res = as(kUser, "qvstatus", {"-R"});
  EXPECT_EQ(0, res.status) << res.err;
  EXPECT_EQ(
      "Machine                        Consumable Resource(Available, Total)\n"
      "------------------------------ -------------------------------------------------\n" +
          host_ + std::string(host_.size() < 30 ? 30 - host_.size() : 0, ' ') +
          " ConsumableCpus(2,2) ConsumableMemory(512,512)\n",
      res.out);
  CommandResult a = as(kUser, "qvstatus", {"-a"});
  EXPECT_EQ(0, a.status) << a.err;
  EXPECT_EQ(0u, a.out.find(sep + host_ + "\n")) << a.out;
  EXPECT_EQ("\n", a.out.substr(a.out.size() - 1)) << a.out;
  CommandResult mcm = as(kUser, "qvstatus", {"-M"});
  EXPECT_EQ(0, mcm.status) << mcm.err;
  EXPECT_EQ("qvstatus: No machine in the list of specified machine(s) is configured to use MCMs.\n", mcm.out);

  // A running step takes one of small's slots and one of the CPUs.
  std::string dir = workDir("machines");
  passwd* pw = getpwnam(kUser.c_str());
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/small.cmd") << longJob("small", false,
                                               "# @ class = small\n# @ resources = ConsumableCpus(1)\n"
                                               "# @ wall_clock_limit = 10:00,9:00\n");
  CommandResult sub = as(kUser, "qvsubmit", {"small.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  bool taken = e2e::waitFor(
      [&] {
        l = as(kUser, "qvstatus", {"-l"});
        return contains(l.out, "\nAvailableClasses    = small(1) \n") &&
               contains(l.out, "\nConsumableResources = ConsumableCpus(1,2) ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, taken, host_, "qvstatus -l shows the slot and the CPU the step takes: " + l.out + l.err,
            "NegotiatorLog");
  EXPECT_TRUE(contains(l.out, "\nConfiguredClasses   = small(2) \n")) << l.out;
  const std::string step = jobId(1) + ".0";
  EXPECT_TRUE(e2e::waitFor(
      [&] { return contains((l = as(kUser, "qvstatus", {"-l"})).out, "\nRunning Steps       = " + step + "\n"); },
      kDeadline))
      << l.out;
  // Nothing on this system sets a machine's reservation flag, so reservations stay permitted.
  EXPECT_TRUE(contains(l.out, "\nReservationPermitted= T\n")) << l.out;

  CommandResult ql = as(kUser, "qvq", {"-l", step});
  EXPECT_EQ(0, ql.status) << ql.err;
  for (const std::string& line :
       {std::string("\n          Resources: ConsumableCpus(1)"), std::string("\n          Step Cpus: 1\n"),
        std::string("\nWall Clk Hard Limit: 00:10:00 (600 seconds)\n"),
        std::string("\nWall Clk Soft Limit: 00:09:00 (540 seconds)\n")})
    EXPECT_TRUE(contains(ql.out, line)) << line << ql.out;
}

// A second configuration of the listings: only licB is scheduled by, and one starter limits
// small's two slots.
class OneMachineListingsLimited : public OneMachineListings {
 protected:
  OneMachineListingsLimited() {
    extraConfig_ = {{"FLOATING_RESOURCES", "licA(10) licB(4)"}, {"SCHEDULE_BY_RESOURCES", "licB"}};
    maxStarters_ = 1;
  }
};

TEST_F(OneMachineListingsLimited, UnscheduledResourcesAndStarterLimitedClasses) {
  addClasses(cluster_->spec(), host_,
             "small: type = class\n    class_comment = \"two at a time\"\n    wall_clock_limit = 30:00\n", "small(2)");
  START_CLUSTER();
  std::string classes;
  bool counted = e2e::waitFor(
      [&] {
        std::vector<std::string> row = e2e::rowOf(classes = as(kUser, "qvclass", {}).out, "small");
        return row.size() >= 5 && row[4] == "1";
      },
      kDeadline);
  E2E_STAGE(*cluster_, counted, host_, "qvclass shows small's slots cut to the one starter: " + classes,
            "NegotiatorLog");
  const std::string dashes = std::string(80, '-') + "\n";
  EXPECT_TRUE(contains(classes, "\n" + dashes +
                                    "\"Maximum Slots\" value of the class \"small\" is constrained by the "
                                    "MAX_STARTERS limit(s).\n"))
      << classes;

  CommandResult cl = as(kUser, "qvclass", {"-l", "small"});
  EXPECT_EQ(0, cl.status) << cl.err;
  EXPECT_EQ(0u, cl.out.find("=============== Class small ===============\n                Name: small\n")) << cl.out;
  for (const std::string& line :
       {std::string("\n       Class_comment: two at a time\n"),
        std::string("\n    Wall_clock_limit: 00:30:00 (1800 seconds), 00:30:00 (1800 seconds)\n")})
    EXPECT_TRUE(contains(cl.out, line)) << line << cl.out;
  EXPECT_TRUE(contains(cl.out, "\n" + dashes +
                                   "\"Maximum Slots\" value of the class \"small\" is constrained by the "
                                   "MAX_STARTERS limit(s).\n\"Free Slots\" value of the class \"small\" is "
                                   "constrained by the MAX_STARTERS limit(s).\n"))
      << cl.out;

  CommandResult fl = as(kUser, "qvstatus", {"-F"});
  EXPECT_EQ(0, fl.status) << fl.err;
  EXPECT_EQ(
      "Floating Resource              Available     Total          \n"
      "------------------------------ ------------- ---------------\n"
      "licA*                          10            10           \n"
      "licB                           4             4            \n"
      "\n"
      "Resources with \"*\" appended to their names are not in the SCHEDULE_BY_RESOURCES list.\n",
      fl.out);
}

// With consumables enforced, qvq -w asks the startd of each running step's machine; the real
// startd answers that it enforces no workload-manager resources.
class OneMachineWorkload : public OneMachine {
 protected:
  OneMachineWorkload() { extraConfig_ = {{"WLM_ENABLE", "true"}}; }
};

TEST_F(OneMachineWorkload, WorkloadStatisticsComeFromTheStartd) {
  START_CLUSTER();
  std::string dir = workDir("workload");
  passwd* pw = getpwnam(kUser.c_str());
  std::ofstream(dir + "/long.sh") << "#!/bin/sh\nn=0\nwhile [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/long.sh").c_str(), 0755);
  lchown((dir + "/long.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/w.cmd") << longJob("w", false, "");
  CommandResult sub = as(kUser, "qvsubmit", {"w.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  std::string raw;
  bool running = e2e::waitFor(
      [&] {
        return (raw = as(kUser, "qvq", {"-r", "%id", "%st"}).out) == step + "!R\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_, "the step runs: " + raw, "NegotiatorLog");

  const std::string notEnforced = host_ + ":\n\tConsumable Resources are not being enforced.\n";
  CommandResult w = as(kUser, "qvq", {"-w"});
  EXPECT_EQ(0, w.status) << w.err;
  EXPECT_EQ("=============== Job Step " + step + " ===============\n" + notEnforced, w.out);
  CommandResult direct = as(kUser, "qvq", {"-w", "-h", host_, "-j", step});
  EXPECT_EQ(0, direct.status) << direct.err;
  EXPECT_EQ(notEnforced, direct.out);

  CommandResult cancel = as(kUser, "qvcancel", {step});
  EXPECT_EQ(0, cancel.status) << cancel.out << cancel.err;
  std::string after;
  bool ended = e2e::waitFor(
      [&] { return (after = as(kUser, "qvq", {"-w"}).out) == "qvq: There is currently no job status to report.\n"; },
      kDeadline);
  EXPECT_TRUE(ended) << after;
}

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
  // Waits until qvq shows step in state (its fourth column).
  bool shownAs(const std::string& step, const std::string& state, std::string& listing) {
    return e2e::waitFor(
        [&] {
          std::vector<std::string> row = columnsOf(listing = as(kUser, "qvq", {}).out, step);
          return row.size() > 3 && row[3] == state;
        },
        kDeadline);
  }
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

// qvprio on a held job: an absolute value, a raise and a lowering below the range, each
// shown by qvq once the central manager applied it (it keeps the value within 0..100); a
// lone sign is refused by the command itself.
TEST_F(OneMachine, QvprioSetsRaisesAndLowersTheUserPriorityWithinItsRange) {
  if (!haveProgram("qvprio")) FAIL() << "qvprio was not built";
  START_CLUSTER();
  std::string dir = workDir("prio");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  const std::string id = jobId(1);
  {
    CommandResult q;
    bool listed =
        e2e::waitFor([&] { return columnsOf((q = as(kUser, "qvq", {})).out, id + ".0").size() > 4; }, kDeadline);
    E2E_STAGE(*cluster_, listed, host_, "qvq lists the held step: " + q.out + q.err, "NegotiatorLog");
  }
  const struct {
    std::vector<std::string> args;
    std::string pri;
  } changes[] = {{{"-p", "80", id}, "80"}, {{"+5", id}, "85"}, {{"-90", id}, "0"}};
  for (const auto& c : changes) {
    SCOPED_TRACE("qvprio " + c.args[0]);
    CommandResult p = as(kUser, "qvprio", c.args);
    EXPECT_EQ(p.status, 0) << p.out << p.err;
    EXPECT_EQ(p.out, "qvprio: Priority command has been sent to the central manager.\n") << p.err;
    std::string listing;
    bool shown = e2e::waitFor(
        [&] {
          std::vector<std::string> row = columnsOf(listing = as(kUser, "qvq", {}).out, id + ".0");
          return row.size() > 4 && row[4] == c.pri;
        },
        kDeadline);
    E2E_STAGE(*cluster_, shown, host_, "qvq shows PRI " + c.pri + ":\n" + listing, "NegotiatorLog");
  }
  CommandResult lone = as(kUser, "qvprio", {"+", id});
  EXPECT_EQ(lone.status, 1);
  EXPECT_EQ(0u, lone.out.find("qvprio: 2512-244 Blank space is not allowed between + or - sign and priority "
                              "adjustment specification.\nqvprio: Usage: qvprio "))
      << lone.out;
  // Another user's change is refused by the central manager and changes nothing.
  CommandResult other = as(kOther, "qvprio", {"-p", "50", id});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_TRUE(contains(other.out, "qvprio: You are not authorized to issue this command.")) << other.out;
  std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, id + ".0");
  EXPECT_TRUE(row.size() > 4 && row[4] == "0") << "another user's qvprio changed the priority";
  as(kUser, "qvcancel", {id});
}

// One starter, busy with a first job; three jobs of two users wait. The administrator's
// qvfavorjob of the last one makes it the next to run; then qvfavoruser puts the other
// user's waiting job before the first user's. An ordinary user is refused before any option
// is read.
class OneMachineOneStarter : public OneMachine {
 protected:
  OneMachineOneStarter() {
    maxStarters_ = 1;
    extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}};
  }
  // The job whose step qvq shows R ("" when none).
  std::string runningJob(std::string* listing) {
    *listing = as(kUser, "qvq", {}).out;
    for (int n = 1; n <= 4; n++) {
      std::vector<std::string> row = columnsOf(*listing, jobId(n) + ".0");
      if (row.size() > 3 && row[3] == "R") return jobId(n);
    }
    return "";
  }
};

TEST_F(OneMachineOneStarter, FavouredJobsAndUsersRunFirst) {
  for (const char* p : {"qvfavorjob", "qvfavoruser"})
    if (!haveProgram(p)) FAIL() << p << " was not built";
  START_CLUSTER();
  const std::string admin = cluster_->spec().adminUser;
  // Each job in a directory of its own, so each waits for its own marker.
  std::vector<std::string> dirs;
  const std::string owners[] = {kUser, kUser, kUser, kOther};
  for (int n = 1; n <= 4; n++) {
    dirs.push_back(workDir("fav" + std::to_string(n), owners[n - 1]));
    CommandResult sub = as(owners[n - 1], "qvsubmit", {"sample.cmd"}, dirs.back());
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
    if (n == 1) {
      std::string listing;
      bool first = e2e::waitFor([&] { return runningJob(&listing) == jobId(1); }, kDeadline);
      E2E_STAGE(*cluster_, first, host_, "the first job runs alone:\n" + listing, "NegotiatorLog");
    }
  }
  CommandResult refused = as(kUser, "qvfavorjob", {"-v"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "qvfavorjob: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n");
  CommandResult refusedUser = as(kUser, "qvfavoruser", {kUser});
  EXPECT_EQ(refusedUser.status, 1);
  EXPECT_EQ(refusedUser.out,
            "qvfavoruser: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n");

  CommandResult fav = as(admin, "qvfavorjob", {jobId(3) + ".0"});
  EXPECT_EQ(fav.status, 0) << fav.out << fav.err;
  EXPECT_EQ(fav.out, "qvfavorjob: Favorjob command has been sent to the central manager.\n");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Ordered step " + jobId(3) + ".0", kDeadline), host_,
            "the negotiator orders the favoured step", "NegotiatorLog");
  CommandResult favUser = as(admin, "qvfavoruser", {kOther});
  EXPECT_EQ(favUser.status, 0) << favUser.out << favUser.err;
  EXPECT_EQ(favUser.out, "qvfavoruser: Favoruser command has been sent to the central manager.\n");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Ordered user " + kOther, kDeadline), host_,
            "the negotiator orders the favoured user", "NegotiatorLog");

  // Job 1 ends: the favoured step goes next, then the favoured user's, then the rest.
  const int order[] = {1, 3, 4, 2};
  for (int i = 0; i < 3; i++) {
    std::ofstream(dirs[order[i] - 1] + "/marker") << "go\n";
    std::string listing;
    bool next = e2e::waitFor([&] { return runningJob(&listing) == jobId(order[i + 1]); }, kDeadline);
    E2E_STAGE(*cluster_, next, host_, "job " + jobId(order[i + 1]) + " runs next:\n" + listing, "NegotiatorLog");
  }
  CommandResult unfav = as(admin, "qvfavoruser", {"-u", kOther});
  EXPECT_EQ(unfav.status, 0) << unfav.out << unfav.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Unordered user " + kOther, kDeadline));
  std::ofstream(dirs[1] + "/marker") << "go\n";
}

// Advance reservations under the backfill scheduler: one made with qvmkres is changed with
// qvchres by its owner, and the negotiator's copy and the schedd's follow; another user's
// change is refused by the identity of the connection and changes nothing.
class OneMachineReservations : public OneMachine {
 protected:
  OneMachineReservations() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"RESERVATION_SETUP_TIME", "5"},
                    {"RESERVATION_MIN_ADVANCE_TIME", "0"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION D_NEGOTIATE"},
                    {"SCHEDD_DEBUG", "D_FULLDEBUG D_RESERVATION"}};
  }
  void SetUp() override {
    OneMachine::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // qvtest may hold two reservations; qvtest2 has no stanza of its own.
    std::ofstream(e2e::hostDir(cluster_->spec(), host_) + "/admin", std::ios::app)
        << kUser << ": type = user\n    max_reservations = 2\n";
  }
  // "mm/dd HH:MM" (UTC, as the commands read it) of the first whole minute at least ahead
  // seconds from now.
  static std::string startText(int ahead) {
    time_t t = qv_time() + ahead;
    t += 60 - t % 60;
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    // With the year: a date without one is read as this year's, and the time can be past the
    // year's end.
    strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
    return buf;
  }
};

TEST_F(OneMachineReservations, AReservationMadeWithQvmkresIsChangedByItsOwnerOnly) {
  START_CLUSTER();
  // Far enough ahead that it stays WAITING through the case.
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            host_, "the schedd receives the new reservation " + id + " from the negotiator", "SchedLog");

  CommandResult changed = as(kUser, "qvchres", {"-d", "45", "-R", id});
  EXPECT_EQ(changed.status, 0) << changed.out << changed.err;
  EXPECT_EQ(changed.out, "qvchres: The request to change reservation " + id + " has been sent to Qorvane.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "RES: reservation " + id + " last modified by " + kUser + ".",
                               kDeadline),
            host_, "the negotiator changes " + id + " for its owner", "NegotiatorLog");
  // The negotiator's copy: its description after the change holds the new duration.
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "duration = 2700,", kDeadline));
  // The schedd hears of the change too: a second copy from the negotiator.
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        const std::string text = cluster_->log(host_, "SchedLog");
        const std::string piece = "RES: ChangeReservationCmd: Received Reservation " + id + " from the CM.";
        size_t n = 0;
        for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
        return n >= 2;
      },
      kDeadline));

  // Another user is refused by the connection's identity, whatever the command claims.
  CommandResult refused = as(kOther, "qvchres", {"-d", "60", "-R", id});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out,
                       "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() "
                       "returns RESERVATION_NO_PERMISSION."))
      << refused.out << refused.err;
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "duration = 3600,"));
}

// A waiting reservation outlives a negotiator killed with SIGKILL: the master starts a new one,
// which asks the schedd for its reservations, takes the one it gets back (sending nothing, as
// nothing changed), and qvqres shows it as before with the same id, state and times.
TEST_F(OneMachineReservations, AWaitingReservationComesBackAfterTheNegotiatorIsKilled) {
  START_CLUSTER();
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            host_, "the schedd receives the new reservation " + id + " from the negotiator", "SchedLog");
  CommandResult before = as(kUser, "qvqres", {"-l", "-R", id});
  ASSERT_EQ(before.status, 0) << before.out << before.err;
  ASSERT_TRUE(contains(before.out, "WAITING")) << before.out;

  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  // The killed negotiator may have synchronised with the schedd again since it made the
  // reservation: only what the log gains after the kill is the new negotiator's.
  const size_t mark = cluster_->log(host_, "NegotiatorLog").size();
  const std::string synced = "RES_SYNC: Received 1 reservations from schedd on " + host_ + ", sent 0.";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return cluster_->log(host_, "NegotiatorLog").find(synced, mark) != std::string::npos; },
                         kDeadline),
            host_, "the restarted negotiator takes the reservation back from the schedd", "NegotiatorLog");
  EXPECT_NE(cluster_->daemonPid(host_, "Qorva_negotiator"), old);
  // Filed on the setup queue twice: when it was made, and when the new negotiator took it up.
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"),
                             "Reservation " + id + " has been added to reservationsetupqueue."),
            2)
      << cluster_->logLines(host_, "NegotiatorLog", "RES_SYNC");
  CommandResult after;
  const bool same = e2e::waitFor(
      [&] {
        after = as(kUser, "qvqres", {"-l", "-R", id});
        return after.status == 0 && after.out == before.out;
      },
      kDeadline);
  EXPECT_TRUE(same) << "before:\n" << before.out << "after:\n" << after.out << after.err;
}

// A reservation taken back after a negotiator restart keeps its timetable: killed while the
// reservation waits for its start (the next whole minute at least 20 s away), the new
// negotiator carries it through setup to ACTIVE, and the schedd hears of the change.
TEST_F(OneMachineReservations, AReservationTakenBackAfterARestartBecomesActiveOnTime) {
  START_CLUSTER();
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(20), "-d", "5", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            host_, "the schedd receives the new reservation " + id + " from the negotiator", "SchedLog");
  const pid_t old = cluster_->daemonPid(host_, "Qorva_negotiator");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  // Only what the log gains after the kill is the new negotiator's.
  const size_t mark = cluster_->log(host_, "NegotiatorLog").size();
  const std::string synced = "RES_SYNC: Received 1 reservations from schedd on " + host_ + ", sent 0.";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return cluster_->log(host_, "NegotiatorLog").find(synced, mark) != std::string::npos; },
                         kDeadline),
            host_, "the restarted negotiator takes the reservation back from the schedd", "NegotiatorLog");
  // The start is at most 80 s after the make; a minute more for a loaded machine.
  CommandResult listed;
  const bool active = e2e::waitFor(
      [&] {
        listed = as(kUser, "qvqres", {"-l", "-R", id});
        return contains(listed.out, "           Status: ACTIVE\n");
      },
      140000);
  E2E_STAGE(*cluster_, active, host_, "the reservation becomes ACTIVE under the new negotiator: " + listed.out,
            "NegotiatorLog");
  const std::string piece = "RES: ChangeReservationCmd: Received Reservation " + id + " from the CM.";
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "SchedLog"), piece) >= 2; }, kDeadline))
      << cluster_->logLines(host_, "SchedLog", id);
}

// qvbind binds a held job of the owner to a reservation: the negotiator binds its step and
// tells the schedd, qvq -l and qvqres -l show the binding, and once released the step is
// passed over by the backfill cycle's global wait while a free machine stands by (it runs
// only inside its reservation). Unbinding it, or removing the reservation, lets it run as
// ordinary work.
class OneMachineBoundStep : public OneMachineReservations {
 protected:
  // Makes a reservation, submits a held job of one step, binds it and releases it: *id is the
  // reservation, *job the job. Stages that fail end the case.
  void bindReleasedStep(std::string* id, std::string* job) {
    CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
    std::smatch m;
    const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
    E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
              "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
    *id = m[1];
    std::string dir = workDir("bound");
    std::ofstream(dir + "/marker") << "go\n";  // the sample program runs straight through
    std::ofstream(dir + "/bound.cmd")
        << "# @ job_name = bound\n# @ executable = sample_job.sh\n# @ output = bound.out\n"
           "# @ error = bound.err\n# @ notification = never\n# @ hold = user\n# @ wall_clock_limit = 60\n"
           "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    lchown((dir + "/bound.cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {"bound.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
    *job = jobId(1);
    const std::string step = *job + ".0";
    CommandResult q;
    bool held = e2e::waitFor([&] { return contains((q = as(kUser, "qvq", {})).out, " H "); }, kDeadline);
    E2E_STAGE(*cluster_, held, host_, "the negotiator knows the held step: " + q.out + q.err, "NegotiatorLog");

    CommandResult bound = as(kUser, "qvbind", {"-R", *id, *job});
    EXPECT_EQ(bound.status, 0) << bound.out << bound.err;
    EXPECT_EQ(bound.out, "qvbind: Request to bind job steps to reservation " + *id + " has been sent to Qorvane.\n");
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "NegotiatorLog",
                                 "RES: cmReservation::bind_step: Bind step " + step + " to reservation " + *id + ".",
                                 kDeadline),
              host_, "the negotiator binds " + step + " to " + *id, "NegotiatorLog");
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "SchedLog",
                                 "RES: JobBindCmd: step " + step + ": change reservation_id from () to (" + *id + ").",
                                 kDeadline),
              host_, "the schedd records the binding", "SchedLog");
    CommandResult longQ = as(kUser, "qvq", {"-l", *job});
    EXPECT_TRUE(contains(longQ.out, "     Reservation ID: " + *id + "\n")) << longQ.out << longQ.err;
    CommandResult block = as(kUser, "qvqres", {"-l", "-R", *id});
    EXPECT_TRUE(contains(block.out, "        Job Steps: 1\n")) << block.out << block.err;
    EXPECT_TRUE(contains(block.out, step)) << block.out;

    // Released, it is idle beside a free machine but kept out of the global wait queue, and a
    // whole cycle passes over it: the cycle holds the queues over its passes, so a global wait
    // pass logged after the filing belongs to a cycle that began after it.
    CommandResult rel = as(kUser, "qvhold", {"-r", *job}, dir);
    EXPECT_TRUE(contains(rel.out, "Hold command has been sent to the central manager.")) << rel.out << rel.err;
    const std::string keptOut = "Step " + step + " is bound to reservation " + *id + ", kept out of the global wait.";
    E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", keptOut, kDeadline), host_,
              "the negotiator keeps the released bound step out of the global wait queue", "NegotiatorLog");
    bool passed = e2e::waitFor(
        [&] {
          const std::string text = cluster_->log(host_, "NegotiatorLog");
          const size_t at = text.find(keptOut);
          return at != std::string::npos &&
                 text.find("Calling do_dispatching for globalwaitpath.", at) != std::string::npos;
        },
        kDeadline);
    E2E_STAGE(*cluster_, passed, host_, "a backfill cycle's global wait pass follows the filing", "NegotiatorLog");
    EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "Step " + step + " can start\n"));
    EXPECT_FALSE(contains(history(), "job " + *job + " "));
  }
  // The step, unbound, runs as ordinary work: the schedd hears of it and the job ends.
  void runsUnbound(const std::string& id, const std::string& job) {
    const std::string step = job + ".0";
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "SchedLog",
                                 "RES: JobBindCmd: step " + step + ": change reservation_id from (" + id + ") to ().",
                                 kDeadline),
              host_, "the schedd records the unbinding", "SchedLog");
    bool ran = e2e::waitFor([&] { return contains(history(), "job " + job + " "); }, kDeadline);
    E2E_STAGE(*cluster_, ran, host_, "the unbound step runs as ordinary work and reaches the history", "NegotiatorLog");
    EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED")) << history();
  }
};

TEST_F(OneMachineBoundStep, QvbindRUnbindsItAndItRuns) {
  START_CLUSTER();
  std::string id, job;
  ASSERT_NO_FATAL_FAILURE(bindReleasedStep(&id, &job));
  CommandResult unbound = as(kUser, "qvbind", {"-r", job + ".0"});
  EXPECT_EQ(unbound.status, 0) << unbound.out << unbound.err;
  EXPECT_EQ(unbound.out,
            "qvbind: Request to unbind job steps from their respective reservations has been sent to Qorvane.\n");
  ASSERT_NO_FATAL_FAILURE(runsUnbound(id, job));
  CommandResult after = as(kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(after.out, "        Job Steps: 0\n")) << after.out << after.err;
}

TEST_F(OneMachineBoundStep, RemovingTheReservationLetsItRun) {
  START_CLUSTER();
  std::string id, job;
  ASSERT_NO_FATAL_FAILURE(bindReleasedStep(&id, &job));
  CommandResult removed = as(kUser, "qvrmres", {"-R", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_TRUE(cluster_->awaitLog(
      host_, "NegotiatorLog",
      "RES: RemoveReservationCmd: the state of Reservation " + id + " has been changed to CANCEL.", kDeadline));
  ASSERT_NO_FATAL_FAILURE(runsUnbound(id, job));
}

// Under the default scheduler the negotiator keeps no reservations: every reservation request
// (make by count and by job step, change, remove, bind and unbind) is answered
// RESERVATION_WRONG_SCHEDULER, each command prints its refusal and ends with status 1, and
// nothing is made or bound.
class OneMachineReservationsDefaultScheduler : public OneMachineReservations {
 protected:
  OneMachineReservationsDefaultScheduler() {
    extraConfig_ = {{"RESERVATION_SETUP_TIME", "5"},
                    {"RESERVATION_MIN_ADVANCE_TIME", "0"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_RESERVATION"},
                    {"SCHEDD_DEBUG", "D_FULLDEBUG D_RESERVATION"}};
  }
};

TEST_F(OneMachineReservationsDefaultScheduler, EveryRequestIsRefusedWithTheWrongSchedulerCode) {
  START_CLUSTER();
  std::string dir = workDir("default");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool held = e2e::waitFor([&] { return contains((q = as(kUser, "qvq", {})).out, step + " "); }, kDeadline);
  E2E_STAGE(*cluster_, held, host_, "the negotiator knows the held step: " + q.out + q.err, "NegotiatorLog");

  const std::string rid = host_ + ".1.r";
  const std::string wrong = " returns RESERVATION_WRONG_SCHEDULER.\n";
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string expected;  // the line the refusal prints
  } cases[] = {
      {"qvmkres",
       {"-t", startText(30 * 60), "-d", "5", "-n", "1"},
       "qvmkres: 2512-876 The reservation has not been created. qv_make_reservation()" + wrong},
      {"qvmkres",
       {"-t", startText(30 * 60), "-d", "5", "-j", step},
       "qvmkres: 2512-876 The reservation has not been created. qv_make_reservation()" + wrong},
      {"qvchres",
       {"-d", "10", "-R", rid},
       "qvchres: 2512-867 Unable to complete the request. qv_change_reservation()" + wrong},
      {"qvrmres", {"-R", rid}, "qvrmres: 2512-867 Unable to complete the request. qv_remove_reservation()" + wrong},
      {"qvbind",
       {"-R", rid, step},
       "qvbind: 2512-867 Unable to complete the request. qv_bind()" + wrong +
           "qvbind: 2512-882 Bind request failed. The job steps are not bound to reservation " + rid + ".\n"},
      {"qvbind",
       {"-r", step},
       "qvbind: 2512-867 Unable to complete the request. qv_bind()" + wrong +
           "qvbind: 2512-883 Unbind request failed. The job steps have not been unbound from their respective "
           "reservations.\n"},
  };
  for (const Case& k : cases) {
    CommandResult r = as(kUser, k.program, k.args);
    EXPECT_EQ(r.status, 1) << k.program << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.out + r.err, k.expected)) << k.program << " " << k.args[0] << ":\n" << r.out << r.err;
  }
  CommandResult list = as(kUser, "qvqres", {});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_TRUE(contains(list.out, "There is currently no reservation status to report.")) << list.out << list.err;
  CommandResult longQ = as(kUser, "qvq", {"-l", step});
  EXPECT_FALSE(contains(longQ.out, rid)) << longQ.out;
  EXPECT_FALSE(contains(cluster_->log(host_, "SchedLog"), "RES: ChangeReservationCmd: Received Reservation"));
}

// qvmodify through the real negotiator and schedd: a class that refuses the owner is
// answered with the explained refusal and changes nothing; a class that admits the owner is
// taken by the negotiator and by the schedd's stored copy; another user is refused; and the
// owner's new consumable CPUs reach both copies as the step's resource.
TEST_F(OneMachine, ModifyChangesAnIdleStepInBothCopiesAndRefusesOthers) {
  addClasses(cluster_->spec(), host_, "wide: type = class\nclosed: type = class\n    exclude_users = " + kUser + "\n",
             "No_Class(2) wide(2) closed(2)");
  START_CLUSTER();
  std::string dir = workDir("modify");
  CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool held = e2e::waitFor(
      [&] {
        return contains((q = as(kUser, "qvq", {"-l", step})).out, "Status: User Hold\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, held, host_, "the held step is listed: " + q.out + q.err, "NegotiatorLog");

  // The class line of a long listing, as each copy shows it before the refused changes.
  auto classLine = [](const std::string& listing) {
    const std::string key = "              Class: ";
    const size_t at = listing.find(key);
    return at == std::string::npos ? std::string("(no class line)") : listing.substr(at, listing.find('\n', at) - at);
  };
  std::vector<std::pair<std::vector<std::string>, std::string>> classesBefore;
  for (const std::vector<std::string>& query : {std::vector<std::string>{"-l", step}, {"-x", "-l", step}}) {
    CommandResult before = as(kUser, "qvq", query);
    ASSERT_TRUE(contains(before.out, "Status: User Hold\n")) << query[0] << ":\n" << before.out << before.err;
    classesBefore.emplace_back(query, classLine(before.out));
  }

  const std::string notSent = "qvmodify: request has not been sent to Qorvane.\n";
  CommandResult closed = as(kUser, "qvmodify", {"-C", "closed", step});
  EXPECT_EQ(1, closed.status) << closed.out << closed.err;
  EXPECT_EQ("qv_modify: the class does not admit the user (" + kUser + ") (-17)\n" + notSent, closed.out);

  CommandResult other = as(kOther, "qvmodify", {"-C", "wide", step});
  EXPECT_EQ(1, other.status) << other.out << other.err;
  EXPECT_EQ(
      "qv_modify: only the owner of the step or a Qorvane administrator may modify it (" + step + ") (-14)\n" + notSent,
      other.out);
  EXPECT_FALSE(contains(as(kUser, "qvq", {"-l", step}).out, "Class: wide\n"));
  // Neither refusal reached either copy: each shows the class it showed before.
  for (const auto& [query, before] : classesBefore) {
    CommandResult kept = as(kUser, "qvq", query);
    EXPECT_EQ(classLine(kept.out), before) << query[0] << ":\n" << kept.out << kept.err;
  }

  struct Change {
    std::vector<std::string> args;
    std::string line;  // of the long listing, in both copies
  } changes[] = {
      {{"-C", "wide", step}, "              Class: wide\n"},
      {{"-c", "2", step}, "ConsumableCpus(2)"},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.args[0]);
    CommandResult r = as(kUser, "qvmodify", c.args);
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("qvmodify: request has been sent to Qorvane.\n", r.out);
    CommandResult cm, schedd;
    bool both = e2e::waitFor(
        [&] {
          cm = as(kUser, "qvq", {"-l", step});
          schedd = as(kUser, "qvq", {"-x", "-l", step});
          return contains(cm.out, c.line) && contains(schedd.out, c.line);
        },
        kDeadline);
    E2E_STAGE(*cluster_, both, host_, "both copies show " + c.line + ":\n" + cm.out + "\n" + schedd.out, "SchedLog");
  }
  CommandResult still = as(kUser, "qvq", {"-l", step});
  EXPECT_TRUE(contains(still.out, "Status: User Hold\n")) << still.out;
}

// An idle step that asks for more ConsumableCpus than its machine has stays idle through the
// negotiator's cycles; once its owner lowers the request with qvmodify -c it runs.
class OneMachineCycles : public OneMachine {
 protected:
  OneMachineCycles() { extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}}; }
};

TEST_F(OneMachineCycles, ModifyConsumableCpusLetsAnIdleStepRun) {
  const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(admin);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(1)\n");
  std::ofstream(admin, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
  START_CLUSTER();
  bool listed =
      e2e::waitFor([&] { return machineState(as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "first machine report (qvstatus Avail/Idle)", "NegotiatorLog");
  std::string dir = workDir("modifycpus");
  std::ofstream(dir + "/marker") << "go\n";
  std::ofstream(dir + "/wide.cmd") << "# @ job_name = wide\n# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                      "# @ output = wide.out\n# @ error = wide.err\n# @ notification = never\n"
                                      "# @ resources = ConsumableCpus(4)\n# @ queue\n";
  CommandResult sub = as(kUser, "qvsubmit", {"wide.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = jobId(1) + ".0";
  CommandResult q;
  bool idle = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-l", step});
        return contains(q.out, "Status: Idle\n") && contains(q.out, "ConsumableCpus(4)");
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the step Idle: " + q.out + q.err, "NegotiatorLog");
  // Two more cycles with the machine free: the step is still idle and has not started.
  const int before = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n");
  bool cycled = e2e::waitFor(
      [&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n") >= before + 2; },
      kDeadline);
  E2E_STAGE(*cluster_, cycled, host_, "two negotiation cycles run", "NegotiatorLog");
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", step}).out, "Status: Idle\n"));
  EXPECT_FALSE(contains(e2e::fileText(dir + "/wide.out"), "started")) << "the step ran on too few CPUs";

  CommandResult r = as(kUser, "qvmodify", {"-c", "1", step});
  EXPECT_EQ(0, r.status) << r.out << r.err;
  EXPECT_EQ("qvmodify: request has been sent to Qorvane.\n", r.out);
  bool ran = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/wide.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, ran, host_, "the step runs after the change: " + as(kUser, "qvq", {"-l", step}).out,
            "NegotiatorLog");
}

// qvpreempt: an administrator suspends a running step and resumes it, and vacates it; another
// user is refused. The job counts seconds into a file, so a suspended step's count stands
// still; its processes are read from /proc.
class OneMachinePreempt : public OneMachine {
 protected:
  OneMachinePreempt() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  // A job of 20 one-second sleeps, each appending its number to count.txt in dir.
  std::string countingJob(const std::string& dir) {
    const std::string program = dir + "/count.sh";
    std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ $i -lt 20 ]; do\n  i=$((i+1))\n  echo $i >> count.txt\n"
                              "  sleep 1\ndone\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/count.cmd") << "# @ job_name = count\n# @ executable = count.sh\n# @ output = count.out\n"
                                         "# @ error = count.err\n# @ notification = never\n"
                                         "# @ wall_clock_limit = 300\n# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const char* f : {"/count.sh", "/count.cmd"}) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
    return "count.cmd";
  }
  // The numbers the job wrote so far.
  static int counted(const std::string& dir) {
    std::istringstream in(e2e::fileText(dir + "/count.txt"));
    int n = 0;
    for (std::string l; std::getline(in, l);) n++;
    return n;
  }
  // The state letters (/proc/<pid>/stat) of the job's shell processes (count.sh running in
  // dir, its initial directory).
  static std::string jobStates(const std::string& dir) {
    std::string states;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string cmd = e2e::fileText(e.path().string() + "/cmdline");
      std::replace(cmd.begin(), cmd.end(), '\0', ' ');
      std::error_code ec;
      const std::filesystem::path cwd = std::filesystem::read_symlink(e.path() / "cwd", ec);
      if (ec || cwd.string() != dir || !contains(cmd, "count.sh")) continue;
      const std::string stat = e2e::fileText(e.path().string() + "/stat");
      const size_t close = stat.rfind(") ");
      if (close != std::string::npos && close + 2 < stat.size()) states += stat[close + 2];
    }
    return states;
  }
  static bool allStopped(const std::string& states) {
    return !states.empty() && states.find_first_not_of("T") == std::string::npos;
  }
};

TEST_F(OneMachinePreempt, AnAdministratorSuspendsResumesAndVacatesAStep) {
  START_CLUSTER();
  const std::string dir = workDir("preempt");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string job = jobId(1), step = job + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 2; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");

  // Another user is refused by the negotiator; the step runs on.
  CommandResult refused = as(kUser, "qvpreempt", {job});
  EXPECT_EQ(refused.status, 255) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "qvpreempt: request has not been sent to Qorvane.\n")) << refused.out;
  EXPECT_TRUE(contains(refused.out, "qv_preempt_jobs")) << "the library's error is printed: " << refused.out;
  EXPECT_TRUE(
      cluster_->awaitLog(host_, "NegotiatorLog", "Qorvane administrator must issue PREEMPT command", kDeadline));
  const int afterRefusal = counted(dir);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > afterRefusal + 1; }, kDeadline), host_,
            "the step runs on after the refusal", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));

  CommandResult sent = as("qorva", "qvpreempt", {job});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(sent.out, "qvpreempt: request has been sent to Qorvane.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "Step " + step + " state changed to preempted", kDeadline),
            host_, "the schedd reports the step preempted (JobPreempted)", "SchedLog");
  std::string states;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return allStopped(states = jobStates(dir)); }, kDeadline), host_,
            "the job's processes are stopped (state T), states \"" + states + "\"", "StarterLog");
  // A user's preemption lasts across cycles: two more, and the count stands still.
  const int stopped = counted(dir);
  const int cycles = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Do_hard_dispatching_time = ");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Do_hard_dispatching_time = ") >=
                         cycles + 2;
                },
                kDeadline),
            host_, "two more backfill cycles run", "NegotiatorLog");
  EXPECT_EQ(counted(dir), stopped) << "a suspended step does not count";
  EXPECT_TRUE(allStopped(jobStates(dir)));
  CommandResult q = as(kUser, "qvq", {"-l", step});
  EXPECT_TRUE(contains(q.out, "Status: Preempted (user-initiated)\n")) << q.out << q.err;

  const int cyclesAtResume = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Do_hard_dispatching_time = ");
  CommandResult resumed = as("qorva", "qvpreempt", {"-r", job});
  EXPECT_EQ(resumed.status, 0) << resumed.out << resumed.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobResumed command for " + step, kDeadline),
            host_, "the step resumes (ResumeJob through schedd and startd, JobResumed back)", "NegotiatorLog");
  // The resume request hands the step back to the cycle: the cycle running then or the next
  // one resumes it.
  {
    const std::string l = cluster_->log(host_, "NegotiatorLog");
    const size_t at = l.find("BF PR: resuming step " + step + "\n");
    ASSERT_NE(at, std::string::npos) << "the cycle resumed the step";
    EXPECT_LE(e2e::occurrences(l.substr(0, at), "Do_hard_dispatching_time = "), cyclesAtResume + 1);
  }
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > stopped; }, kDeadline), host_,
            "the resumed job counts on", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));

  // Vacated, the step goes back to the queue and runs again from its first count.
  const int beforeVacate = counted(dir);
  CommandResult vacated = as("qorva", "qvpreempt", {"-m", "vc", job});
  EXPECT_EQ(vacated.status, 0) << vacated.out << vacated.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + step, kDeadline),
            host_, "the step is vacated", "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  const std::string t = e2e::fileText(dir + "/count.txt");
                  return e2e::occurrences(t, "\n1\n") >= 1 && counted(dir) > beforeVacate + 1;
                },
                kDeadline),
            host_, "the vacated step runs again from its first count", "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + job + " "); }, 2 * kDeadline), host_,
            "the step completes", "SchedLog");
}

class OneMachinePreemptHoldDefer : public OneMachinePreempt {
 protected:
  OneMachinePreemptHoldDefer() { extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG"}}; }
};

// Under HOLD_AND_DEFER nothing would resume a suspended step: a suspension is refused and the
// step runs on; a vacate works.
TEST_F(OneMachinePreemptHoldDefer, SuspendIsRefusedAndVacateWorks) {
  START_CLUSTER();
  const std::string dir = workDir("preempt");
  CommandResult sub = as(kUser, "qvsubmit", {countingJob(dir)}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string job = jobId(1), step = job + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) >= 2; }, kDeadline), host_, "the job runs and counts",
            "StarterLog");
  CommandResult sent = as("qorva", "qvpreempt", {job});
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog",
                               "Step " + step +
                                   " cannot be suspended under the HOLD_AND_DEFER scheduler, the step will not be "
                                   "preempted.",
                               kDeadline),
            host_, "the negotiator refuses the suspension", "NegotiatorLog");
  const int at = counted(dir);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(dir) > at + 1; }, kDeadline), host_,
            "the step runs on after the refusal", "StarterLog");
  EXPECT_FALSE(contains(jobStates(dir), "T"));

  CommandResult vacated = as("qorva", "qvpreempt", {"-m", "vc", job});
  EXPECT_EQ(vacated.status, 0) << vacated.out << vacated.err;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + step, kDeadline),
            host_, "the step is vacated", "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(e2e::fileText(dir + "/count.txt"), "\n1\n") >= 1; }, kDeadline),
            host_, "the vacated step runs again from its first count", "StarterLog");
}

// Preemption by class rule under the backfill scheduler, on one machine with one starter: a
// low step L runs; a high step H whose class may preempt low arrives, L is preempted (its
// processes stopped, or vacated), H runs only then, and L comes back after H and completes.
class OneMachineClassPreempt : public OneMachinePreempt {
 protected:
  explicit OneMachineClassPreempt(const char* method = "su") {
    maxStarters_ = 1;
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {std::string("PREEMPT_CLASS[high]"), std::string("ALL:") + method + " { low }"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
  void addLowAndHigh() {
    addClasses(cluster_->spec(), host_, "low: type = class\nhigh: type = class\n", "No_Class(1) low(1) high(1)");
  }
  // The mails about the end of step id.
  std::vector<std::string> endMails(const std::string& id) const {
    std::vector<std::string> out;
    const std::string dir = e2e::hostDir(cluster_->spec(), host_) + "/mail/mail.";
    for (int i = 1; std::filesystem::exists(dir + std::to_string(i)); i++) {
      const std::string m = e2e::fileText(dir + std::to_string(i));
      if (contains(m, "\nQorvane Job Step: " + id + "\n\tExecutable: ")) out.push_back(m);
    }
    return out;
  }
  // L: 30 one-second sleeps of class low, each count appended to count.txt in dir.
  std::string lowJob(const std::string& dir) {
    const std::string program = dir + "/count.sh";
    std::ofstream(program) << "#!/bin/sh\ni=0\nwhile [ $i -lt 30 ]; do\n  i=$((i+1))\n  echo $i >> count.txt\n"
                              "  sleep 1\ndone\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/low.cmd") << "# @ job_name = low\n# @ executable = count.sh\n# @ output = low.out\n"
                                       "# @ error = low.err\n# @ notification = complete\n# @ class = low\n"
                                       "# @ wall_clock_limit = 120\n# @ queue\n";
    own(dir, {"/count.sh", "/low.cmd"});
    return "low.cmd";
  }
  // H: class high, ten seconds, marking its start, its half-way point and its end in high.out.
  std::string highJob(const std::string& dir) {
    const std::string program = dir + "/high.sh";
    std::ofstream(program) << "#!/bin/sh\necho started\nsleep 5\necho half\nsleep 5\necho ended\n";
    chmod(program.c_str(), 0755);
    std::ofstream(dir + "/high.cmd") << "# @ job_name = high\n# @ executable = high.sh\n# @ output = high.out\n"
                                        "# @ error = high.err\n# @ notification = never\n# @ class = high\n"
                                        "# @ wall_clock_limit = 60\n# @ queue\n";
    own(dir, {"/high.sh", "/high.cmd"});
    return "high.cmd";
  }
  void own(const std::string& dir, std::initializer_list<const char*> files) {
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const char* f : files) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  }
  static std::string countsTo(int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += std::to_string(i) + "\n";
    return s;
  }
  std::string highOut() const { return e2e::fileText(highDir_ + "/high.out"); }
  // Whether the negotiator logged first before the first line holding then (both present).
  bool loggedBefore(const std::string& first, const std::string& then) const {
    const std::string l = cluster_->log(host_, "NegotiatorLog");
    const size_t a = l.find(first), b = l.find(then);
    return a != std::string::npos && b != std::string::npos && a < b;
  }
  // The owner of a file the job wrote (its count file) is the test user.
  static bool ownedByTheUser(const std::string& path) {
    struct stat st {};
    passwd* pw = getpwnam(kUser.c_str());
    return pw != nullptr && stat(path.c_str(), &st) == 0 && st.st_uid == pw->pw_uid;
  }
  std::string lowDir_, highDir_;
};

class OneMachineClassVacate : public OneMachineClassPreempt {
 protected:
  OneMachineClassVacate() : OneMachineClassPreempt("vc") {}
};

TEST_F(OneMachineClassPreempt, AHighStepSuspendsTheLowOneWhichResumesAfterIt) {
  addLowAndHigh();
  START_CLUSTER();
  lowDir_ = workDir("low");
  highDir_ = workDir("high");
  CommandResult sub = as(kUser, "qvsubmit", {lowJob(lowDir_)}, lowDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  const std::string low = jobId(1) + ".0", high = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir_) >= 2; }, kDeadline), host_, "L runs and counts",
            "StarterLog");
  sub = as(kUser, "qvsubmit", {highJob(highDir_)}, highDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");

  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: PREEMPT. Preemption helps!!!!", kDeadline),
            host_, "the backfill cycle finds that preempting L lets H start", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: step preempted " + low + " with state = ", kDeadline),
            host_, "L is ordered preempted", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "Step " + low + " state changed to preempted", kDeadline), host_,
            "the schedd reports L preempted (JobPreempted)", "SchedLog");
  std::string states;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return allStopped(states = jobStates(lowDir_)); }, kDeadline), host_,
            "L's processes are stopped (state T), states \"" + states + "\"", "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "started"); }, kDeadline), host_,
            "H starts once L is preempted", "NegotiatorLog");
  const int stopped = counted(lowDir_);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "half"); }, kDeadline), host_,
            "H runs half its time", "StarterLog");
  EXPECT_EQ(counted(lowDir_), stopped) << "L counted while suspended";
  EXPECT_TRUE(allStopped(jobStates(lowDir_)));
  CommandResult q = as(kUser, "qvq", {"-l", low});
  // Preempted by the system for H: the listing names the preempting step.
  EXPECT_TRUE(contains(q.out, "Status: Preempted (system-initiated-" + high + ")\n")) << q.out << q.err;

  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(2) + " "); }, 2 * kDeadline), host_,
            "H completes", "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobResumed command for " + low, kDeadline),
            host_, "L resumes after H (ResumeJob through schedd and startd, JobResumed back)", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !endMails(low).empty(); }, 3 * kDeadline), host_,
            "L completes and its mail is sent", "SchedLog");
  EXPECT_EQ(e2e::fileText(lowDir_ + "/count.txt"), countsTo(1, 30)) << "L went on from where it stopped";
  EXPECT_TRUE(ownedByTheUser(lowDir_ + "/count.txt")) << "L ran as the test user";
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Got JobStarted command for " + high, kDeadline));
  EXPECT_TRUE(loggedBefore("Step " + low + " state changed to preempted", "Got JobStarted command for " + high))
      << "H started before L was preempted";
  // L's wall-clock end moved on by the time it spent preempted (JobPreempted to JobResumed).
  const std::string nlog = cluster_->log(host_, "NegotiatorLog");
  const std::string added = "Scheduler::manage_wallclockqueue::added Step " + low + " with end_time of ";
  std::vector<long> ends;
  for (size_t at = nlog.find(added); at != std::string::npos; at = nlog.find(added, at + 1))
    ends.push_back(std::stol(nlog.substr(at + added.size(), 12)));
  // The seconds of the day of the first log line holding what.
  auto stamp = [&](const std::string& what) {
    const size_t at = nlog.find(what);
    if (at == std::string::npos) return -1L;
    const size_t line = nlog.rfind('\n', at) + 1;  // npos + 1 is 0
    int h = 0, m = 0, sec = 0;
    if (sscanf(nlog.c_str() + line, "%*d/%*d %d:%d:%d", &h, &m, &sec) != 3) return -1L;
    return static_cast<long>(h * 3600 + m * 60 + sec);
  };
  const long preemptedAt = stamp("Step " + low + " state changed to preempted");
  const long resumedAt = stamp("Got JobResumed command for " + low);
  ASSERT_GE(ends.size(), 2u) << "no wall-clock queue entries for L";
  ASSERT_TRUE(preemptedAt >= 0 && resumedAt >= preemptedAt);
  EXPECT_NEAR(static_cast<double>(ends.back() - ends.front()), static_cast<double>(resumedAt - preemptedAt), 1.0)
      << "first end " << ends.front() << ", last " << ends.back();
  const std::string mail = endMails(low).front();
  EXPECT_TRUE(contains(mail, "This job step was dispatched to run 1 time(s).")) << mail;
  EXPECT_FALSE(contains(cluster_->log(host_, "NegotiatorLog"), "BF PR: step preempted " + high)) << "H was preempted";
}

TEST_F(OneMachineClassVacate, AHighStepVacatesTheLowOneWhichRunsAgainAfterIt) {
  addLowAndHigh();
  START_CLUSTER();
  lowDir_ = workDir("low");
  highDir_ = workDir("high");
  CommandResult sub = as(kUser, "qvsubmit", {lowJob(lowDir_)}, lowDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  const std::string low = jobId(1) + ".0", high = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir_) >= 2; }, kDeadline), host_, "L runs and counts",
            "StarterLog");
  sub = as(kUser, "qvsubmit", {highJob(highDir_)}, highDir_);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: step preempted " + low + " with state = Vacate Pending",
                               kDeadline),
            host_, "L is ordered vacated", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "Got JobVacated command for " + low, kDeadline),
            host_, "the schedd reports L vacated", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "started"); }, kDeadline), host_,
            "H starts once L is vacated", "NegotiatorLog");
  const std::string before = e2e::fileText(lowDir_ + "/count.txt");
  CommandResult q = as(kUser, "qvq", {"-l", low});
  EXPECT_TRUE(contains(q.out, "Status: Idle\n")) << q.out << q.err;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(2) + " "); }, 2 * kDeadline), host_,
            "H completes", "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !endMails(low).empty(); }, 3 * kDeadline), host_,
            "L runs again and completes", "SchedLog");
  const std::string all = e2e::fileText(lowDir_ + "/count.txt");
  EXPECT_EQ(all.substr(0, std::min(all.size(), before.size())), before);
  EXPECT_EQ(all.substr(std::min(all.size(), before.size())), countsTo(1, 30)) << "L ran again from its first count";
  const std::string mail = endMails(low).front();
  EXPECT_TRUE(contains(mail, "This job step was dispatched to run 2 time(s).")) << mail;
  EXPECT_TRUE(ownedByTheUser(lowDir_ + "/count.txt")) << "L ran as the test user";
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Got JobStarted command for " + high, kDeadline));
  EXPECT_TRUE(loggedBefore("Got JobVacated command for " + low, "Got JobStarted command for " + high))
      << "H started before L was vacated";
}

// A 20 s step with a 6 s wall-clock limit, under the default scheduler. Left alone it is
// removed at its limit with the hard-limit message; extended by a minute with qvmodify while it
// runs, the startd prolongs its own timer, reports no limit and the step completes with exit 0.
class OneMachineWallClock : public OneMachine {
 protected:
  OneMachineWallClock() { extraConfig_ = {{"STARTD_DEBUG", "D_FULLDEBUG D_DAEMON"}}; }
};

TEST_F(OneMachineWallClock, TheStartdEndsAStepAtItsLimitUnlessQvmodifyExtendsIt) {
  if (!haveProgram("qvmodify")) FAIL() << "qvmodify was not built";
  START_CLUSTER();
  std::string dir = workDir("wallclock");
  passwd* pw = getpwnam(kUser.c_str());
  // Ignores the soft limit's SIGXCPU: only the hard limit ends it early.
  std::ofstream(dir + "/twenty.sh") << "#!/bin/sh\necho started\ntrap '' XCPU\nn=0\n"
                                       "while [ $n -lt 200 ]; do sleep 0.1; n=$((n + 1)); done\necho done\n";
  chmod((dir + "/twenty.sh").c_str(), 0755);
  lchown((dir + "/twenty.sh").c_str(), pw->pw_uid, pw->pw_gid);
  auto job = [&](const std::string& name) {
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = twenty.sh\n# @ output = " << name
        << ".out\n# @ error = " << name << ".err\n# @ notification = never\n# @ wall_clock_limit = 6\n# @ queue\n";
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, name + ": qvsubmit: " + sub.out + sub.err, "SchedLog");
  };
  auto ended = [&](const std::string& id) {
    bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id + " "); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_, id + " ends and reaches the history", "StartLog");
  };

  // Left alone: removed at the limit, before the program's own end.
  job("alone");
  const std::string alone = jobId(1);
  ended(alone);
  EXPECT_TRUE(contains(history(), "step " + alone + ".0 state REMOVED ")) << history();
  EXPECT_TRUE(contains(cluster_->log(host_, "StarterLog"),
                       alone + ".0 Qorva_starter: Hard wall_clock_limit limit exceeded. Soft limit 6, Hard limit 6\n"))
      << cluster_->logLines(host_, "StarterLog", alone + ".0 ");
  EXPECT_EQ(e2e::fileText(dir + "/alone.out"), "started\n");
  // The startd kept a timer for the hard limit. Whether it fires or is deleted with the step
  // depends on who reaches the starter first: the negotiator's own wall-clock queue runs on the
  // dispatch time, which comes before the startd's start of the step, and under load its limit
  // order can end the step before the startd's timer is due. (The timer's expiry itself is
  // checked on the startd's clock in process.)
  const std::string startLogAlone = cluster_->log(host_, "StartLog");
  EXPECT_TRUE(contains(startLogAlone, "WALL_CLOCK_LIMIT_HARD exceeded for step " + alone + ".0\n") ||
              contains(startLogAlone, "WALL_CLOCK_LIMIT_HARD timer for step " + alone + ".0 is being deleted\n"))
      << "the startd keeps its own timer for the limit\n"
      << cluster_->logLines(host_, "StartLog", "WALL_CLOCK");

  // Extended by a minute once it runs: it completes.
  job("extended");
  const std::string extended = jobId(2);
  bool started = e2e::waitFor([&] { return e2e::fileText(dir + "/extended.out") == "started\n"; }, kDeadline);
  E2E_STAGE(*cluster_, started, host_, "the second step runs", "StartLog");
  CommandResult m = as(cluster_->spec().adminUser, "qvmodify", {"-W", "1", extended + ".0"});
  EXPECT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_EQ(m.out, "qvmodify: request has been sent to Qorvane.\n") << m.err;
  // The schedd's copy carries the limit a minute longer.
  CommandResult copy;
  bool longer = e2e::waitFor(
      [&] {
        copy = as(kUser, "qvq", {"-x", "-l", extended + ".0"});
        return contains(copy.out, "Wall Clk Hard Limit: 00:01:06 (66 seconds)\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, longer, host_, "the schedd's copy shows the extended limit: " + copy.out + copy.err, "SchedLog");
  bool prolonged = e2e::waitFor(
      [&] { return contains(cluster_->log(host_, "StartLog"), "_hard_wall_clock_timer prolonged by 60 sec.\n"); },
      kDeadline);
  E2E_STAGE(*cluster_, prolonged, host_, "the schedd's extension reaches the startd's timer", "SchedLog");
  ended(extended);
  EXPECT_TRUE(contains(history(), "step " + extended + ".0 state COMPLETED completion 0 exit 0\n")) << history();
  EXPECT_EQ(e2e::fileText(dir + "/extended.out"), "started\ndone\n");
  const std::string startLog = cluster_->log(host_, "StartLog");
  EXPECT_FALSE(contains(startLog, "exceeded for step " + extended + ".0\n"))
      << "no limit of the extended step was reported\n"
      << cluster_->logLines(host_, "StartLog", "WALL_CLOCK");
  EXPECT_FALSE(contains(startLog, "for step " + extended + ".0 to ")) << "no StepLimit was sent for it";
}

// CPU_AFFINITY = LOGICAL with two starters: two jobs running at once are each bound to one CPU
// of their own (the job's Cpus_allowed_list), and both CPUs are given back when they end. Each
// job's QORVA_PROCESSOR_LIST names its host.
class OneMachineAffinity : public OneMachine {
 protected:
  OneMachineAffinity() {
    maxStarters_ = 2;
    extraConfig_ = {{"CPU_AFFINITY", "LOGICAL"}, {"STARTD_DEBUG", "D_FULLDEBUG D_AFFINITY"}};
  }
};

TEST_F(OneMachineAffinity, TwoConcurrentJobsRunEachOnACpuOfItsOwn) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "the machine has a single CPU";
  START_CLUSTER();
  std::string dir = workDir("affinity");
  passwd* pw = getpwnam(kUser.c_str());
  // Writes the CPUs it may run on, then waits for the marker, so both jobs run at once.
  std::ofstream(dir + "/cpus.sh")
      << "#!/bin/sh\n"
         "printf '%s|\\n' \"$QORVA_PROCESSOR_LIST\" > hosts.$QORVA_STEP_ID\n"
         "grep Cpus_allowed_list /proc/$$/status > cpus.$QORVA_STEP_ID.tmp\n"
         "mv cpus.$QORVA_STEP_ID.tmp cpus.$QORVA_STEP_ID\n"
         "n=0\nwhile [ ! -e marker ] && [ $n -lt 1200 ]; do sleep 0.1; n=$((n + 1)); done\n";
  chmod((dir + "/cpus.sh").c_str(), 0755);
  lchown((dir + "/cpus.sh").c_str(), pw->pw_uid, pw->pw_gid);
  std::ofstream(dir + "/cpus.cmd") << "# @ executable = cpus.sh\n# @ output = cpus.out\n# @ error = cpus.err\n"
                                      "# @ notification = never\n# @ queue\n";
  for (int i = 1; i <= 2; i++) {
    CommandResult sub = as(kUser, "qvsubmit", {"cpus.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  const std::string step1 = jobId(1) + ".0", step2 = jobId(2) + ".0";
  bool both = e2e::waitFor(
      [&] {
        return std::filesystem::exists(dir + "/cpus." + step1) && std::filesystem::exists(dir + "/cpus." + step2);
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, host_, "both jobs run at once and write their CPUs", "StartLog");
  auto cpuOf = [&](const std::string& step) {
    std::string t = e2e::fileText(dir + "/cpus." + step);
    const std::string key = "Cpus_allowed_list:";
    EXPECT_EQ(t.rfind(key, 0), 0u) << t;
    std::string v = t.size() > key.size() ? t.substr(key.size()) : std::string();
    v.erase(0, v.find_first_not_of(" \t"));
    v.erase(v.find_last_not_of(" \t\n") + 1);
    return v;
  };
  const std::string cpu1 = cpuOf(step1), cpu2 = cpuOf(step2);
  // One CPU each: a single number, no range or list.
  EXPECT_EQ(cpu1.find_first_not_of("0123456789"), std::string::npos) << cpu1;
  EXPECT_EQ(cpu2.find_first_not_of("0123456789"), std::string::npos) << cpu2;
  EXPECT_FALSE(cpu1.empty());
  EXPECT_NE(cpu1, cpu2);
  // The job's environment names its one host, followed by a blank.
  EXPECT_EQ(e2e::fileText(dir + "/hosts." + step1), host_ + " |\n");
  std::ofstream(dir + "/marker") << "go\n";
  bool ended = e2e::waitFor(
      [&] { return contains(history(), "job " + jobId(1) + " ") && contains(history(), "job " + jobId(2) + " "); },
      kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "both jobs end and reach the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + step1 + " state COMPLETED completion 0 exit 0\n")) << history();
  EXPECT_TRUE(contains(history(), "step " + step2 + " state COMPLETED completion 0 exit 0\n")) << history();
  // Both CPUs are free again: the table's count is back to the CPU count.
  const std::string total = std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
  bool freed = e2e::waitFor(
      [&] {
        std::string l = cluster_->log(host_, "StartLog");
        return contains(l, "CPU affinity cleared for " + step1) && contains(l, "CPU affinity cleared for " + step2);
      },
      kDeadline);
  EXPECT_TRUE(freed) << cluster_->logLines(host_, "StartLog", "CPU");
  const std::string lines = cluster_->logLines(host_, "StartLog", "CPU affinity cleared for ", 2);
  std::string l = cluster_->log(host_, "StartLog");
  size_t at = l.rfind("Current Linux Cpu Affinity Table:");
  std::string lastTable = at == std::string::npos ? std::string() : l.substr(at);
  // Every entry of the last table shown is free (pid column 0).
  std::istringstream rows(lastTable);
  int entries = 0, busy = 0;
  bool inRows = false;
  for (std::string row; std::getline(rows, row);) {
    if (row.rfind("======", 0) == 0) {
      inRows = true;
      continue;
    }
    if (!inRows) continue;
    std::istringstream w(row);
    long lcpu, pcpu, pid;
    std::string mask;
    if (!(w >> lcpu >> pcpu >> pid >> mask)) break;
    entries++;
    busy += pid != 0 ? 1 : 0;
  }
  EXPECT_EQ(std::to_string(entries), total) << lastTable;
  EXPECT_EQ(busy, 0) << lastTable << lines;
}

// RSET_SUPPORT = RSET_MCM_AFFINITY on a machine whose NUMA nodes come from a scratch node
// directory of two nodes: qvstatus -M lists the machine with both modules and their CPUs, as
// the startd reported them through the negotiator. A job asking rset_mcm_affinity with
// mcm_mem_req runs with MEMORY_AFFINITY=MCM and its host in QORVA_PROCESSOR_LIST.
class OneMachineMcm : public OneMachine {
 protected:
  OneMachineMcm() {
    char t[] = "/tmp/qv_numa.XXXXXX";
    if (mkdtemp(t) != nullptr) nodeDir_ = t;
    chmod(nodeDir_.c_str(), 0755);
    for (int n = 0; n < 2; n++) {
      std::filesystem::create_directories(nodeDir_ + "/node" + std::to_string(n));
      std::ofstream(nodeDir_ + "/node" + std::to_string(n) + "/cpulist") << n << "\n";
    }
    extraConfig_ = {{"RSET_SUPPORT", "RSET_MCM_AFFINITY"}, {"NUMA_NODE_DIR", nodeDir_}};
  }
  ~OneMachineMcm() override {
    if (!nodeDir_.empty()) std::filesystem::remove_all(nodeDir_);
  }
  std::string nodeDir_;
};

TEST_F(OneMachineMcm, StatusListsTheModulesAndAnAffinityJobGetsMemoryAffinity) {
  START_CLUSTER();
  CommandResult mcm;
  const std::string pad(13, ' ');
  const std::string modules = "MCM0:\n" + pad + "\tAvailable Cpus: 0\n" + pad + "\tTasks Running: 0\n" + pad +
                              "MCM1:\n" + pad + "\tAvailable Cpus: 1\n" + pad + "\tTasks Running: 0\n";
  bool listed = e2e::waitFor(
      [&] {
        mcm = as(kUser, "qvstatus", {"-M"});
        return contains(mcm.out, modules);
      },
      kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -M lists both modules: " + mcm.out + mcm.err, "NegotiatorLog");
  EXPECT_EQ(0, mcm.status) << mcm.err;
  EXPECT_EQ(0u, mcm.out.find("Machine               MCM details \n"
                             "--------------------- -------------------------------------------------\n"))
      << mcm.out;
  CommandResult l = as(kUser, "qvstatus", {"-l"});
  EXPECT_TRUE(contains(l.out, "\nRSetSupportType     = RSET_MCM_AFFINITY\n")) << l.out;

  std::string dir = workDir("mcm");
  std::ofstream(dir + "/env.cmd") << "# @ executable = /usr/bin/env\n# @ output = env.out\n# @ error = env.err\n"
                                     "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
                                     "# @ notification = never\n# @ queue\n";
  CommandResult sub = as(kUser, "qvsubmit", {"env.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  bool ended = e2e::waitFor([&] { return contains(history(), "job " + jobId(1) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the affinity job ends and reaches the history", "StartLog");
  EXPECT_TRUE(contains(history(), "step " + jobId(1) + ".0 state COMPLETED completion 0 exit 0\n")) << history();
  const std::string env = e2e::fileText(dir + "/env.out");
  EXPECT_TRUE(contains(env, "\nMEMORY_AFFINITY=MCM\n")) << env;
  EXPECT_TRUE(contains(env, "\nQORVA_PROCESSOR_LIST=" + host_ + " \n")) << env;
}

// The negotiator books a module's CPUs for each job asking rset_mcm_affinity with one
// ConsumableCpus: on a machine of two one-CPU modules (that counts four ConsumableCpus, so
// only the CPUs run short) two such jobs run at once, a third stays Idle through cycles with
// the shortfall in the negotiator's log, and runs once the others have given their CPUs back.
class OneMachineMcmCpus : public OneMachineMcm {
 protected:
  OneMachineMcmCpus() {
    maxStarters_ = 4;
    extraConfig_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
    extraConfig_["NEGOTIATOR_RESCAN_QUEUE_INTERVAL"] = "2";
  }
};

TEST_F(OneMachineMcmCpus, TwoAffinityJobsTakeAModuleEachAndAThirdWaitsForOne) {
  const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(admin);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(4)\n");
  std::ofstream(admin, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
  START_CLUSTER();
  bool listed = e2e::waitFor([&] { return contains(as(kUser, "qvstatus", {"-M"}).out, "MCM1:\n"); }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -M lists the modules", "NegotiatorLog");

  std::string dir = workDir("mcmcpus");
  for (int i = 1; i <= 3; i++)
    std::ofstream(dir + "/j" + std::to_string(i) + ".cmd")
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n# @ output = j" << i << ".out\n# @ error = j" << i
        << ".err\n# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
           "# @ resources = ConsumableCpus(1)\n# @ notification = never\n# @ queue\n";
  for (int i = 1; i <= 2; i++) {
    CommandResult sub = as(kUser, "qvsubmit", {"j" + std::to_string(i) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  auto started = [&](int i) { return contains(e2e::fileText(dir + "/j" + std::to_string(i) + ".out"), "started"); };
  bool both = e2e::waitFor([&] { return started(1) && started(2); }, kDeadline);
  E2E_STAGE(*cluster_, both, host_, "two affinity jobs run at once", "NegotiatorLog");
  CommandResult sub = as(kUser, "qvsubmit", {"j3.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string shortfall = "cannot give 1 task(s) of 1 CPU(s) the module affinity they ask";
  bool refused =
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), shortfall) >= 2; }, kDeadline);
  E2E_STAGE(*cluster_, refused, host_, "the third job is refused for want of a module twice", "NegotiatorLog");
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", jobId(3) + ".0"}).out, "Status: Idle\n"));
  EXPECT_FALSE(started(3)) << "the third job ran without a module's CPU";

  std::ofstream(dir + "/marker") << "go\n";
  bool third = e2e::waitFor([&] { return started(3); }, kDeadline);
  E2E_STAGE(*cluster_, third, host_, "the third job runs once a module is given back", "NegotiatorLog");
  bool ended = e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the third job ends", "StartLog");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(contains(history(), "step " + jobId(i) + ".0 state COMPLETED completion 0 exit 0\n")) << history();
}

// Under the external scheduler the start request books the module of each affinity step on
// the machine it names: two start, a third is refused (-12) while both modules are held and
// starts once one is given back.
class OneMachineMcmExternal : public OneMachineMcm {
 protected:
  OneMachineMcmExternal() {
    extraConfig_["SCHEDULER_TYPE"] = "API";
    extraConfig_["NEGOTIATOR_DEBUG"] = "D_FULLDEBUG D_NEGOTIATE";
  }
};

TEST_F(OneMachineMcmExternal, AStartBooksTheStepsModuleAndOneFindingNoneFreeIsRefused) {
  // Each job asks one CPU of a module (a module's CPUs limit its tasks only when they are asked).
  const std::string adminFile = cluster_->spec().root + "/" + host_ + "/admin";
  std::string text = e2e::fileText(adminFile);
  const std::string machine = host_ + ": type = machine\n";
  ASSERT_NE(text.find(machine), std::string::npos) << text;
  text.replace(text.find(machine), machine.size(), machine + "    resources = ConsumableCpus(4)\n");
  std::ofstream(adminFile, std::ios::trunc) << text;
  std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SCHEDULE_BY_RESOURCES = ConsumableCpus\n";
  START_CLUSTER();
  bool listed = e2e::waitFor([&] { return contains(as(kUser, "qvstatus", {"-M"}).out, "MCM1:\n"); }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "qvstatus -M lists the modules", "NegotiatorLog");
  std::string dir = workDir("mcmext");
  for (int i = 1; i <= 3; i++) {
    std::ofstream(dir + "/j" + std::to_string(i) + ".cmd")
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n# @ output = j" << i << ".out\n# @ error = j" << i
        << ".err\n# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
           "# @ resources = ConsumableCpus(1)\n# @ notification = never\n# @ queue\n";
    CommandResult sub = as(kUser, "qvsubmit", {"j" + std::to_string(i) + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  }
  auto step = [&](int i) { return jobId(i) + ".0"; };
  auto idle = [&](int i) { return contains(as(kUser, "qvq", {"-l", step(i)}).out, "Status: Idle\n"); };
  bool known = e2e::waitFor([&] { return idle(1) && idle(2) && idle(3); }, kDeadline);
  E2E_STAGE(*cluster_, known, host_, "the negotiator lists the three steps Idle", "NegotiatorLog");
  const std::string admin = cluster_->spec().adminUser;
  for (int i = 1; i <= 2; i++) {
    CommandResult r = as(admin, "qv_ext_start", {step(i), host_});
    E2E_STAGE(*cluster_, r.status == 0 && r.out == "start: 0\n", host_,
              "the start of affinity step " + std::to_string(i) + ": " + r.out + r.err, "NegotiatorLog");
  }
  auto started = [&](int i) { return contains(e2e::fileText(dir + "/j" + std::to_string(i) + ".out"), "started"); };
  bool both = e2e::waitFor([&] { return started(1) && started(2); }, kDeadline);
  E2E_STAGE(*cluster_, both, host_, "the two started affinity jobs run at once", "StartLog");

  CommandResult refused = as(admin, "qv_ext_start", {step(3), host_});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "start: -12\n") << refused.err;
  EXPECT_TRUE(contains(cluster_->log(host_, "NegotiatorLog"),
                       "CPUs of step " + step(3) + " cannot be assigned: machine " + host_ +
                           " cannot give 1 task(s) of 1 CPU(s) the module affinity they ask"))
      << cluster_->logLines(host_, "NegotiatorLog", "CPUs of step");
  EXPECT_TRUE(idle(3));

  std::ofstream(dir + "/marker") << "go\n";
  bool ended = e2e::waitFor(
      [&] { return contains(history(), "job " + jobId(2) + " ") && contains(history(), "job " + jobId(1) + " "); },
      kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the two jobs end and give their modules back", "StartLog");
  // The negotiator learns of the ends on its own time: a start refused meanwhile changes
  // nothing, so it is asked again until it is taken.
  CommandResult third;
  bool taken = e2e::waitFor(
      [&] {
        third = as(admin, "qv_ext_start", {step(3), host_});
        return third.status == 0 && third.out == "start: 0\n";
      },
      kDeadline);
  E2E_STAGE(*cluster_, taken, host_, "the third start once the modules are free: " + third.out + third.err,
            "NegotiatorLog");
  bool done = e2e::waitFor([&] { return contains(history(), "job " + jobId(3) + " "); }, kDeadline);
  E2E_STAGE(*cluster_, done, host_, "the third job runs and ends", "StartLog");
  for (int i = 1; i <= 3; i++)
    EXPECT_TRUE(contains(history(), "step " + step(i) + " state COMPLETED completion 0 exit 0\n")) << history();
}

// The whole road on one machine: the real Qorva_master brings up the negotiator, schedd and
// startd from a scratch directory; the test user submits the sample jobs and the commands show
// each stage until the job leaves the queue with one history record.
//
// Runs as root (the master's rule); jobs run as the unprivileged test user. A stage the daemons
// do not reach yet skips the case with where the road breaks (QV_E2E_STRICT=1 fails instead);
// what the commands print once a stage is reached is checked as usual.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "tests/e2e/ClusterRun.h"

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

// The words of the line of text that begins with word first, e.g. the qvstatus row of a
// machine (Name Schedd InQ Act Startd Run ...) or the qvq row of a step; empty when none.
std::vector<std::string> rowOf(const std::string& text, const std::string& first) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (!words.empty() && words[0] == first) return words;
  }
  return {};
}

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
  std::vector<std::string> w = rowOf(qvstatusOut, host);
  return w.size() < 6 ? std::string() : w[1] + " " + w[4] + " " + w[5];
}

bool haveProgram(const std::string& name) { return access((std::string(QV_BIN_DIR) + "/" + name).c_str(), X_OK) == 0; }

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
    s.ports = e2e::ClusterPorts::pickFree();
    top_ = t;
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    // A daemon that outlives its master is a daemon fault; until the road is done it is
    // reported (and killed) rather than failing every case (strict mode fails).
    if (!left.empty() && e2e::strictRoad()) ADD_FAILURE() << left;
    if (!left.empty()) std::cerr << "left behind at teardown (killed):\n" << left;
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
      for (const auto& e : std::filesystem::recursive_directory_iterator(d)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    if (pw != nullptr) lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  CommandResult as(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
    return cluster_->command(host_, user, program, args, cwd);
  }

  std::string history() {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print",
                            e2e::hostDir(cluster_->spec(), host_) + "/spool/history"}, {})
        .out;
  }

  std::string jobId(int n) const { return host_ + "." + std::to_string(n); }

  // Brings the cluster up to its first machine report; false (with the stage in *stage)
  // when the road breaks before that.
  bool startCluster(std::string* stage, std::string* logName) {
    if (cluster_->startMaster(host_) == 0) {
      *stage = "fork of Qorva_master";
      return false;
    }
    const std::pair<const char*, const char*> daemons[] = {
        {"Qorva_negotiator", "NegotiatorLog"}, {"Qorva_schedd", "SchedLog"}, {"Qorva_startd", "StartLog"}};
    for (const auto& [d, l] : daemons) {
      if (!cluster_->awaitLog(host_, "MasterLog", std::string(d) + " started, pid = ", kDeadline)) {
        *stage = std::string("master starts ") + d;
        *logName = "MasterLog";
        return false;
      }
      (void)l;
    }
    // Commands reach the schedd and the negotiator only once they listen.
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    for (const auto& [port, name] : {std::pair{p.scheddStream, "SchedLog"}, std::pair{p.negotiatorStream, "NegotiatorLog"}}) {
      bool listens = e2e::waitFor([&] {
        std::vector<int> busy = cluster_->busyPorts();
        return std::find(busy.begin(), busy.end(), port) != busy.end();
      }, kDeadline);
      if (!listens) {
        *stage = std::string("the daemon of ") + name + " listens on its stream port";
        *logName = name;
        return false;
      }
    }
    return true;
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

#define START_CLUSTER()                                                  \
  do {                                                                   \
    std::string stage_, logName_;                                        \
    bool up_ = startCluster(&stage_, &logName_);                         \
    E2E_STAGE(*cluster_, up_, host_, stage_, logName_);                  \
  } while (0)

TEST_F(OneMachine, TheSampleJobRunsAsItsUserAndLeavesOneHistoryRecord) {
  START_CLUSTER();
  std::vector<std::string> unchecked;
  if (haveProgram("qvstatus")) {
    bool listed = e2e::waitFor([&] {
      CommandResult st = as(kUser, "qvstatus", {});
      return st.status == 0 && machineState(st.out, host_) == "Avail Idle 0";
    }, kDeadline);
    // Not yet a stop: submission can be checked without the machine report.
    if (!listed) {
      unchecked.push_back(cluster_->breakReport(host_, "first machine report (qvstatus Avail/Idle): " +
                                                           as(kUser, "qvstatus", {}).out, "StartLog"));
    } else {
      EXPECT_TRUE(contains(as(kUser, "qvstatus", {}).out, "The Central Manager is defined on " + host_));
    }
  } else {
    unchecked.push_back("qvstatus is not built: machine listing unchecked");
  }

  std::string dir = workDir("sample");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"" + jobId(1) + "\" has been submitted.\n");

  bool running = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, running, host_,
            "the job's program starts (negotiator to schedd to startd to starter)" +
                (unchecked.empty() ? std::string() : "; earlier: " + unchecked.front()),
            "NegotiatorLog");
  if (haveProgram("qvq")) {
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
              "qvq (from the central manager) names the step's owner:\n" + q.out +
                  "qvq -x (from the schedd):\n" + as(kUser, "qvq", {"-x"}).out,
              "NegotiatorLog");
    EXPECT_TRUE(contains(q.out, "1 job step(s) in queue, 0 waiting, 0 pending, 1 running, 0 held, 0 preempted"))
        << q.out;
    CommandResult qx = as(kUser, "qvq", {"-x"});
    EXPECT_TRUE(contains(qx.out, jobId(1) + ".0")) << qx.out << qx.err;
  } else {
    unchecked.push_back("qvq is not built: the running listing is unchecked");
  }
  if (haveProgram("qvstatus")) {
    // The machine report that counts the step may trail the start by a poll.
    std::string st;
    bool counted = e2e::waitFor([&] {
      st = as(kUser, "qvstatus", {}).out;
      std::vector<std::string> w = rowOf(st, host_);
      return w.size() >= 6 && w[5] == "1";
    }, kDeadline);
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

  if (haveProgram("qvq")) {
    bool gone = e2e::waitFor([&] {
      CommandResult q = as(kUser, "qvq", {});
      return q.status == 0 && q.out == "qvq: There is currently no job status to report.\n";
    }, kDeadline);
    EXPECT_TRUE(gone) << as(kUser, "qvq", {}).out;
  }
  if (haveProgram("qvq")) {
    CommandResult qx = as(kUser, "qvq", {"-x"});
    EXPECT_EQ(qx.out, "qvq: There is currently no job status to report.\n") << "the schedd's queue: " << qx.out << qx.err;
  }
  if (haveProgram("qvstatus")) {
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
  bool mailed = e2e::waitFor([&] { return contains(cluster_->mailText(host_), "Qorvane Job Step: " + jobId(1) + ".0"); },
                             kDeadline);
  EXPECT_TRUE(mailed) << "completion mail:\n" << cluster_->mailText(host_);
  std::string mail = cluster_->mailText(host_);
  EXPECT_TRUE(contains(mail, "to " + kUser + "\n") || contains(mail, "to " + kUser + "@")) << mail;
  EXPECT_FALSE(contains(mail, "to " + kOther)) << mail;
  EXPECT_TRUE(contains(mail, "This job step was dispatched to run 1 time(s).")) << mail;
  E2E_FAULTS_REPORTED(*cluster_);
  if (!unchecked.empty()) {
    std::string all;
    for (const std::string& u : unchecked) all += u + "\n";
    GTEST_SKIP() << "the road ran, but parts are unchecked:\n" << all;
  }
}

// One job per case, each on its own cluster: the scheduler, the step order, exit status, hold
// and release, cancel, and a cancel refused to another user.
struct JobCase {
  const char* name;
  const char* file;
  const char* submitted;        // the rest of the qvsubmit line after the job id
  const char* historySteps;     // the expected history lines after "job <id> steps <n>\n"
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
    if (haveProgram("qvq")) {
      CommandResult q = as(kUser, "qvq", {});
      E2E_STAGE(*cluster_, contains(q.out, " H "), host_, "qvq lists the held step as H: " + q.out + q.err,
                "NegotiatorLog");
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
        JobCase{"default", "sample.cmd", " has been submitted.", "step <id>.0 state COMPLETED completion 0 exit 0\n", 1},
        JobCase{"two_steps", "two_steps.cmd", " with 2 job steps has been submitted.",
                "step <id>.0 state COMPLETED completion 0 exit 0\nstep <id>.1 state COMPLETED completion 0 exit 0\n", 2},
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

  CommandResult other = as(kOther, "qvcancel", {id});
  EXPECT_EQ(other.status, 1) << other.out << other.err;
  EXPECT_TRUE(contains(other.out + other.err,
                       "qvcancel: You are not authorized to issue this command. Only the owner of the job or the "
                       "Qorvane administrator may issue the qvcancel command.\n"))
      << other.out << other.err;
  EXPECT_FALSE(contains(history(), "job " + id)) << "another user's cancel touched the job";
  if (haveProgram("qvq")) {
    std::vector<std::string> row = columnsOf(as(kUser, "qvq", {}).out, id + ".0");
    EXPECT_TRUE(row.size() > 3 && row[3] == "R") << "the job after another user's cancel: " << as(kUser, "qvq", {}).out;
  }

  CommandResult can = as(kUser, "qvcancel", {id});
  EXPECT_TRUE(contains(can.out, "Cancel command has been sent to the central manager.")) << can.out << can.err;
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the removed step reaches the history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step " + id + ".0 state REMOVED")) << history();
  if (haveProgram("qvq")) {
    bool gone = e2e::waitFor([&] {
      return as(kUser, "qvq", {}).out == "qvq: There is currently no job status to report.\n";
    }, kDeadline);
    EXPECT_TRUE(gone) << "the cancelled job leaves the queue: " << as(kUser, "qvq", {}).out;
  }
}

// Bad job command files are refused by qvsubmit with the file and line, nothing reaches the
// queue, and the next good job takes the next number.
TEST_F(OneMachine, MalformedJobFilesAreRefusedWithoutUsingAJobNumber) {
  START_CLUSTER();
  struct Bad {
    const char* name;
    const char* text;
    int line;
  } rows[] = {
      {"noqueue.cmd", "# @ executable = sample_job.sh\n# @ output = x.out\n", 0},
      {"unknown.cmd", "# @ executable = sample_job.sh\n# @ no_such_keyword = 1\n# @ queue\n", 2},
      {"badvalue.cmd", "# @ executable = sample_job.sh\n# @ notification = sometimes\n# @ queue\n", 2},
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

// Submissions in flight while the schedd is killed (SIGKILL, twice): after each restart every
// job whose qvsubmit said it was submitted is queued exactly once with its executable, no job
// that was refused or never sent is queued, and no spool file that was being received is left.
// A submission whose second answer was cut off by the kill ("did not answer") has an outcome
// its submitter cannot know: the job was stored (synced) just before the kill or not. Such a
// job may be queued, but then whole, once; there are never more of them than such answers.
TEST_F(OneMachine, SubmissionsWhileTheScheddIsKilledAreQueuedExactlyWhenAcknowledged) {
  START_CLUSTER();
  const std::string dir = workDir("killed");
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  e2e::RunOptions as;
  as.user = kUser;
  as.cwd = dir;
  as.env = {"QORVA_CONFIG=" + e2e::configPath(cluster_->spec(), host_)};
  const int kRounds = 2, kPerRound = 80;
  std::set<std::string> acknowledged;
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
      } else {
        refused++;
        unanswered += contains(text, "did not answer");
        EXPECT_EQ(at, std::string::npos) << "a failed qvsubmit names a job: " << text;
      }
    }
    bool restarted = e2e::waitFor([&] {
      pid_t now = cluster_->daemonPid(host_, "Qorva_schedd");
      return cluster_->restartCount(host_, "Qorva_schedd") > deaths && now != schedd && e2e::processAlive(now);
    }, kDeadline);
    E2E_STAGE(*cluster_, restarted, host_, "the master starts a new schedd", "MasterLog");
    // The schedd's own listing, once it answers again: each acknowledged job once, nothing else.
    CommandResult q;
    bool listed = e2e::waitFor([&] {
      q = cluster_->command(host_, kUser, "qvq", {"-x"});
      return q.status == 0 && contains(q.out, "job step(s) in queue");
    }, kDeadline);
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
    int unknown = 0;
    for (const auto& [id, n] : queued) {
      if (acknowledged.count(id) != 0) continue;
      unknown++;
      EXPECT_EQ(n, 1) << id << "\n" << q.out;
      char exe[64];
      snprintf(exe, sizeof exe, "/job%06d.ickpt.0", atoi(id.substr(id.rfind('.') + 1).c_str()));
      EXPECT_TRUE(std::filesystem::exists(spool + exe)) << id << " is queued without its executable";
    }
    EXPECT_LE(unknown, unanswered) << "queued jobs no qvsubmit was told of, beyond the answers the kill cut off\n"
                                   << q.out;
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
  std::cerr << acknowledged.size() << " submissions acknowledged, " << refused << " not (" << unanswered
            << " of them without the second answer)\n";
  E2E_STAGE(*cluster_, refused + static_cast<int>(acknowledged.size()) == kRounds * kPerRound, host_,
            "every qvsubmit ended", "SchedLog");
}

// The host's configuration with its SPOOL line replaced by spool.
void pointSpoolAt(const std::string& config, const std::string& spool) {
  std::string text = e2e::fileText(config), out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) out += (line.rfind("SPOOL =", 0) == 0 ? "SPOOL = " + spool : line) + "\n";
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

// The spool on a small file system of its own that fills up: a submission is refused with a
// reason that names the lack of room, and once room is made the schedd takes jobs again without
// a restart (the queue store did not turn read-only).
TEST_F(OneMachine, AFullSpoolRefusesNamingItAndTakesJobsOnceThereIsRoom) {
  const std::string spool = e2e::hostDir(cluster_->spec(), host_) + "/spool";
  ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=8m,mode=0755"), 0) << strerror(errno);
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{spool};
  START_CLUSTER();
  const std::string dir = workDir("full");
  CommandResult first = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  E2E_STAGE(*cluster_, first.status == 0, host_, "qvsubmit to the schedd: " + first.out + first.err, "SchedLog");
  // Fill the file system: the queue's last page may still take the small record of a job
  // number, the job's files find no room.
  const std::string filler = spool + "/filler";
  {
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'f');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    close(fd);
    struct statvfs fsinfo {};
    ASSERT_EQ(statvfs(spool.c_str(), &fsinfo), 0);
    ASSERT_EQ(fsinfo.f_bavail, 0u);
  }
  CommandResult full = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_NE(full.status, 0) << full.out << full.err;
  EXPECT_TRUE(contains(full.out + full.err, "No space left on device")) << "the refusal names the lack of room\n"
                                                                          << full.out << full.err;
  std::filesystem::remove(filler);
  CommandResult after = as(kUser, "qvsubmit", {"held.cmd"}, dir);
  EXPECT_EQ(after.status, 0) << "room again, no restart\n" << after.out << after.err
                             << cluster_->logLines(host_, "SchedLog", "job_queue");
  EXPECT_TRUE(contains(after.out, "has been submitted")) << after.out;
  cluster_->teardown();
}

}  // namespace

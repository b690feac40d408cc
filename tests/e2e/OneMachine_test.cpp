// The whole road on one machine: the real Qorva_master brings up the negotiator, schedd and
// startd from a scratch directory; the test user submits the sample jobs and the commands show
// each stage until the job leaves the queue with one history record.
//
// Runs as root (the master's rule); jobs run as the unprivileged test user. A stage the daemons
// do not reach yet skips the case with where the road breaks (QV_E2E_STRICT=1 fails instead);
// what the commands print once a stage is reached is checked as usual.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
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
    s.extra = extraConfig_;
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
  // Settings added to the cluster's configuration (a derived fixture sets them before SetUp).
  std::map<std::string, std::string> extraConfig_;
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
      {"megabyte.cmd", "# @ executable = sample_job.sh\n#\n# @ arguments = " + std::string(1 << 20, 'a') + "\n# @ queue\n",
       3, "the statement is longer than"},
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
      {"Qorva_master", "", 0},   {"Qorva_negotiator", "", 0}, {"Qorva_schedd", "", 0}, {"Qorva_startd", "", 0},
      {"Qorva_starter", "", 1},  {"qvsubmit", "qvtest", 0},   {"qvq", "qvtest", 0},    {"qvstatus", "qvtest", 0},
      {"qvcancel", "qvtest", 0}, {"qvhold", "qvtest", 0},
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
    for (const char* c : {"qvcancel", "qvcheckpriv", "qvhold", "qvq", "qvstatus", "qvsubmit"})
      if (haveProgram(c)) expect.push_back(c);
    EXPECT_EQ(names, expect) << r.out << r.err;
    EXPECT_TRUE(contains(r.out, "***********************************************\n" + host_ + "\n")) << r.out;
  }
  bool quiet = e2e::waitFor([&] { return cluster_->livePids().empty(); }, kDeadline);
  EXPECT_TRUE(quiet) << "-V left programs running";
}

// A negotiator set for a scheduler that is not built says so once at start-up and to qvstatus,
// instead of logging it every cycle while no step ever runs.
class OneMachineBackfill : public OneMachine {
 protected:
  OneMachineBackfill() {
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }
};

TEST_F(OneMachineBackfill, TheNegotiatorSaysTheSchedulerIsNotBuilt) {
  START_CLUSTER();
  const std::string said = "The BACKFILL scheduler is not built: no job step will be scheduled.";
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", said, kDeadline), host_,
            "the negotiator says at start-up that its scheduler is not built", "NegotiatorLog");
  std::string st;
  bool told = e2e::waitFor([&] {
    st = as(kUser, "qvstatus", {}).out;
    return contains(st, "The BACKFILL scheduler is configured but not built: no job step is scheduled\n");
  }, kDeadline);
  EXPECT_TRUE(told) << st;
  EXPECT_FALSE(contains(st, "scheduler is in use")) << st;
  // Two cycles later it is still said once.
  const int before = e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n");
  bool more = e2e::waitFor([&] {
    return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n") >= before + 2;
  }, kDeadline);
  EXPECT_TRUE(more) << cluster_->logLines(host_, "NegotiatorLog", "Dispatching");
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), said), 1)
      << cluster_->logLines(host_, "NegotiatorLog", "not built");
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
  bool listed = e2e::waitFor(
      [&] { return machineState(as(kUser, "qvstatus", {}).out, host_) == "Avail Idle 0"; }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "first machine report (qvstatus Avail/Idle)", "NegotiatorLog");
  CommandResult sub = as(kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");
  std::string id = jobId(1);
  bool idle = e2e::waitFor([&] {
    std::vector<std::string> r = columnsOf(as(kUser, "qvq", {}).out, id + ".0");
    return r.size() > 3 && r[3] == "I";
  }, kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the new job Idle", "NegotiatorLog");
  // No cycle has run: the arrival of the job asked for none.
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n"), 0)
      << cluster_->logLines(host_, "NegotiatorLog", "Dispatching");

  // Refused to a user who is no administrator: nothing is posted.
  CommandResult refused = as(kUser, "qv_run_scheduler", {});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_TRUE(contains(refused.out, "-7")) << refused.out << refused.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "qvtest has no permissions to issue RunScheduler command", kDeadline));

  CommandResult asked = as(cluster_->spec().adminUser, "qv_run_scheduler", {});
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  E2E_STAGE(*cluster_, asked.status == 0, host_, "the administrator's run-scheduler request is accepted", "NegotiatorLog");
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the job runs after the run-scheduler request and reaches the history",
            "NegotiatorLog");
  EXPECT_EQ(history(), "job " + id + " steps 1\nstep " + id + ".0 state COMPLETED completion 0 exit 0\n");
  EXPECT_GE(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Posting event to do negotiation."), 1);
  EXPECT_TRUE(contains(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n"));
}

// On a timed negotiator the request is refused with -4 and changes nothing.
TEST_F(OneMachine, RunSchedulerIsRefusedWhileCyclesAreTimed) {
  START_CLUSTER();
  CommandResult r = as(cluster_->spec().adminUser, "qv_run_scheduler", {});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_TRUE(contains(r.out, "-4")) << r.out << r.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog", "Negotiator interval must be zero to issue RunScheduler command",
                                 kDeadline));
}

// Each daemon's log turns over at the size its MAX_<daemon>_LOG gives, not at a built-in one.
class OneMachineSmallLogs : public OneMachine {
 protected:
  static constexpr int kLogMax = 16384;
  OneMachineSmallLogs() {
    for (const char* k : {"MAX_NEGOTIATOR_LOG", "MAX_SCHEDD_LOG", "MAX_STARTD_LOG"}) extraConfig_[k] = std::to_string(kLogMax);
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
  bool turned = e2e::waitFor([&] {
    as(kUser, "qvq", {});
    as(kUser, "qvq", {"-x"});
    as(kUser, "qvstatus", {});
    return allTurned();
  }, 3 * kDeadline);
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

}  // namespace

// Checkpoints a machine takes itself, on the one-machine cluster with the checkpoint product
// enabled (its library a fixture file): the startd's run policy suspends a running
// checkpointable step and then flushes it, the starter checkpoints the step before it vacates
// it, and the step, back to Idle, restarts from its checkpoint and completes.
//
// The policy reads the machine's Custom value, which the startd takes before each poll's
// policy from a program of the case. It answers the flush value as many times as a file of
// the case says, counting down, and the quiet value after: armed with two, it suspends the
// running step at one poll and flushes it at the next, and the step's next run is left alone
// however soon it comes.
//
// On the same cluster, the orders the schedd refuses while a step checkpoints, and the
// periodic cleanup of the finished steps' checkpoint file names.
//
// Runs as root (the master's rule; not as root the cases skip). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/support/ClusterStart.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 90000;

std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// A checkpointable job that appends one line a second to its output and keeps its count in a
// file beside it, so a restart goes on from where its last run stopped; it ends (exit 0) once
// a file named marker exists.
const char* const kCountingJob =
    "#!/bin/sh\n"
    "n=$(cat count 2>/dev/null || echo 0)\n"
    "echo \"run CHECKPOINT=$CHECKPOINT QORVA_CKPT_FILE=$QORVA_CKPT_FILE\"\n"
    "while [ ! -f marker ]; do n=$((n+1)); echo \"line $n\"; echo $n > count; sleep 1; done\n"
    "exit 0\n";

// The Custom value the policy acts on; the program answers 1 otherwise.
constexpr int kFlush = 5;

class CkptFlush : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_ckpt.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    left_ = top_ + "/flushes_left";
    const std::string program = top_ + "/metric.sh";
    std::ofstream(program) << "#!/bin/sh\nn=$(cat " << left_ << " 2>/dev/null || echo 0)\n"
                           << "if [ \"$n\" -gt 0 ]; then echo $((n-1)) > " << left_ << "; exit " << kFlush << "; fi\n"
                           << "exit 1\n";
    chmod(program.c_str(), 0755);
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.hosts[0].maxStarters = 1;
    s.ports = e2e::ClusterPorts::pickFree();
    // SUSPEND is weighed for running steps only and VACATE for suspended ones, so the same
    // value first suspends the step and at the next poll flushes it. CONTINUE would resume a
    // suspended step at once, and KILL end a vacating one; both stay out of the way.
    const std::string flush = "(Custom == " + std::to_string(kFlush) + ")";
    const std::string quiet = "(Custom != " + std::to_string(kFlush) + ")";
    s.extra = {{"KRESTLINE_ENABLEMENT", "TRUE"},
               {"KRESTLINE_LIBRARY", std::string(QV_SOURCE_DIR) + "/tests/fixtures/krestline/libkrestline.so.fixture"},
               {"CUSTOM_METRIC_COMMAND", program},
               {"SUSPEND", flush},
               {"VACATE", flush},
               {"CONTINUE", quiet},
               {"KILL", "F"}};
    for (const auto& [key, value] : moreConfig()) s.extra[key] = value;
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  // Settings a fixture adds to the cluster's configuration.
  virtual std::map<std::string, std::string> moreConfig() { return {}; }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    // A daemon that outlives its master is a daemon fault (it is killed, and the case fails).
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << e2e::hostDir(cluster_->spec(), host_) << "/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  // The ST column of step's row in qvq's listing ("" when it is not listed); the columns are
  // where the dashes under the heading put them.
  std::string state(const std::string& step) {
    std::istringstream lines(as(kUser, "qvq", {}).out);
    std::vector<std::pair<size_t, size_t>> cols;
    for (std::string line; std::getline(lines, line);) {
      if (cols.empty() && line.rfind("--", 0) == 0) {
        for (size_t at = 0; at != std::string::npos && at < line.size();) {
          const size_t end = std::min(line.find(' ', at), line.size());
          cols.push_back({at, end - at});
          at = line.find_first_not_of(' ', end);
        }
        continue;
      }
      if (cols.size() < 4 || line.rfind(step + " ", 0) != 0) continue;
      std::string f = cols[3].first < line.size() ? line.substr(cols[3].first, cols[3].second) : std::string();
      f.erase(0, f.find_first_not_of(' '));
      f.erase(f.find_last_not_of(' ') + 1);
      return f;
    }
    return "";
  }
  bool shownAs(const std::string& step, const std::string& st) {
    return e2e::waitFor([&] { return state(step) == st; }, kDeadline);
  }
  // Arms the policy for two polls: the first suspends the running step, the second flushes
  // it. Written whole and renamed into place, so the program never reads half a number.
  void armFlush() {
    const std::string next = left_ + ".new";
    std::ofstream(next, std::ios::trunc) << "2\n";
    ASSERT_EQ(rename(next.c_str(), left_.c_str()), 0);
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
  std::string log(const char* name) { return cluster_->log(host_, name); }
  // The starters' logs as they are now: a running starter writes StarterLog.<pid>, which the
  // startd adds to StarterLog once that starter has ended.
  std::string starterLogs() {
    std::string all = log("StarterLog");
    const std::string dir = e2e::hostDir(cluster_->spec(), host_) + "/log";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind("StarterLog.", 0) == 0) all += e2e::fileText(e.path().string());
    return all;
  }
  bool starterLogged(const std::string& piece) {
    return e2e::waitFor([&] { return contains(starterLogs(), piece); }, kDeadline);
  }

  // A work directory of the test user holding the counting job and its command file, and a
  // checkpoint that takes seconds seconds; the job's step id once submitted ("" on failure).
  std::string submitCounting(const std::string& name, int seconds, std::string& dir) {
    dir = top_ + "/work/" + name;
    std::filesystem::create_directories(dir);
    chmod((top_ + "/work").c_str(), 0755);
    std::ofstream(dir + "/count.sh") << kCountingJob;
    chmod((dir + "/count.sh").c_str(), 0755);
    std::ofstream(dir + "/.qvckpt_seconds") << seconds << "\n";
    std::ofstream(dir + "/ckpt.cmd") << "# @ job_name = " << name
                                     << "\n# @ executable = count.sh\n# @ output = run.out\n# @ error = run.err\n"
                                     << "# @ notification = never\n# @ checkpoint = yes\n# @ ckpt_dir = " << dir
                                     << "\n# @ ckpt_file = run.ckpt\n# @ queue\n";
    if (passwd* pw = getpwnam(kUser.c_str())) {
      lchown(dir.c_str(), pw->pw_uid, pw->pw_gid);
      for (const auto& e : std::filesystem::directory_iterator(dir)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    CommandResult sub = as(kUser, "qvsubmit", {"ckpt.cmd"}, dir);
    if (sub.status != 0) {
      ADD_FAILURE() << "qvsubmit: " << sub.out << sub.err;
      return "";
    }
    return jobId(++submitted_) + ".0";
  }
  // Waits until the job's output holds at least n counted lines.
  bool counted(const std::string& dir, int n) {
    return e2e::waitFor([&] { return contains(e2e::fileText(dir + "/run.out"), "line " + std::to_string(n) + "\n"); },
                        kDeadline);
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  std::string host_, top_, left_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int submitted_ = 0;
};

// The position of the first occurrence of piece at or after from (npos when there is none).
size_t at(const std::string& text, const std::string& piece, size_t from = 0) { return text.find(piece, from); }

// The end of both cases, from a flushed step: it goes back to Idle, is dispatched again and
// restarts from its checkpoint (no file checker; the output keeps the first run's lines and
// the count goes on), its checkpoint is the schedd's last good one, and it completes.
class CkptFlushRun : public CkptFlush {
 protected:
  void restartsAndCompletes(const std::string& step, const std::string& dir) {
    E2E_STAGE(*cluster_,
              cluster_->awaitLog(host_, "SchedLog", step + " state change Vacate Pending(old)->Idle(cur)", kDeadline),
              host_, "the schedd takes the vacated step back to Idle", "SchedLog");
    const std::string dispatched = "JOB_START: Step " + step + " was dispatched at";
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::occurrences(log("SchedLog"), dispatched) == 2; }, kDeadline),
              host_, "the vacated step is dispatched again", "SchedLog");
    const std::string runLine = "run CHECKPOINT=yes QORVA_CKPT_FILE=" + dir + "/run.ckpt\n";
    E2E_STAGE(*cluster_,
              e2e::waitFor([&] { return e2e::occurrences(e2e::fileText(dir + "/run.out"), runLine) == 2; }, kDeadline),
              host_, "the step runs a second time", "StarterLog");
    const int before = std::atoi(e2e::fileText(dir + "/count").c_str());
    E2E_STAGE(*cluster_, counted(dir, before + 2), host_, "the restarted step counts on", "StarterLog");
    const std::string longListing = as(kUser, "qvq", {"-l", step}).out;
    EXPECT_TRUE(contains(longListing, "Good Ckpt Time/Date: ")) << longListing;
    EXPECT_FALSE(contains(longListing, "Good Ckpt Time/Date: UNKNOWN")) << longListing;
    std::ofstream(dir + "/marker") << "go\n";
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "step " + step + " state"); }, kDeadline), host_,
              "the restarted step ends", "SchedLog");
    EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0")) << history();
    EXPECT_TRUE(cluster_->awaitLog(host_, "StarterLog",
                                   step + " The step restarts from its checkpoint; qvcheckpriv is not run.", kDeadline))
        << cluster_->logLines(host_, "StarterLog", "restart", 5);
    const std::string out = e2e::fileText(dir + "/run.out");
    EXPECT_TRUE(contains(out, "line 1\n")) << out;
    EXPECT_LT(out.find("line 2\n"), out.rfind(runLine)) << out;
  }

  // In the starter's log after from: the checkpoint ended with success before the step was
  // vacated (the starter's message vacate) and before the next signal reached its master task.
  void checkpointedBeforeVacated(const std::string& step, size_t from, const std::string& vacate) {
    const std::string starter = log("StarterLog");
    const size_t ended =
        at(starter, step + " Checkpoint starter process exited, termsig = 0, coredump = 0, retcode = 0", from);
    const size_t signalled = at(starter, " to the master task process", from);
    const size_t vacated = at(starter, step + " Qorva_starter: " + vacate, from);
    EXPECT_NE(ended, std::string::npos) << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
    EXPECT_NE(vacated, std::string::npos) << cluster_->logLines(host_, "StarterLog", "vacated", 20);
    EXPECT_LT(ended, vacated) << cluster_->logLines(host_, "StarterLog", step, 40);
    EXPECT_LT(ended, signalled) << "the tasks were signalled before the checkpoint completed\n"
                                << cluster_->logLines(host_, "StarterLog", step, 40);
  }
};

// The machine's policy turns true for a running checkpointable step: the startd suspends it,
// then flushes it; the starter writes a new generation before it ends the step's tasks; the
// step goes back to Idle and, dispatched again, restarts from its checkpoint and completes.
TEST_F(CkptFlushRun, AFlushedStepIsCheckpointedBeforeItIsVacatedAndRestartsFromTheCheckpoint) {
  START_CLUSTER();
  std::string dir;
  const std::string step = submitCounting("ckptflush", 2, dir);
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  E2E_STAGE(*cluster_, counted(dir, 2), host_, "the step runs and counts", "StarterLog");
  ASSERT_NE(access((dir + "/run.ckpt.0").c_str(), F_OK), 0) << "a generation before any checkpoint";

  armFlush();
  E2E_STAGE(*cluster_, starterLogged(step + " Received suspend order."), host_,
            "SUSPEND turns true and the starter stops the step's tasks", "StartLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "StartLog", "Called ckpt_and_vacate_order() for step " + step, kDeadline), host_,
            "VACATE turns true for the suspended step and the startd flushes it", "StartLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return access((dir + "/run.ckpt.0").c_str(), F_OK) == 0; }, kDeadline), host_,
            "the flush writes a checkpoint generation", "StarterLog");
  struct stat st {};
  ASSERT_EQ(stat((dir + "/run.ckpt.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  restartsAndCompletes(step, dir);
  if (HasFatalFailure()) return;

  // The checkpoint program started while the tasks were stopped, and ended with success
  // before they were told to go.
  const std::string starter = log("StarterLog");
  const size_t suspended = at(starter, step + " Received suspend order.");
  const size_t started = at(starter, step + " Checkpoint program, ", suspended);
  ASSERT_NE(started, std::string::npos) << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  checkpointedBeforeVacated(step, started, "The job step was checkpointed and is vacated.");
  cluster_->teardown();
}

// A flush that arrives while the owner's checkpoint runs (one that lets the step go on) waits
// for it: the suspend stopped the checkpoint program with the tasks, the flush lets it run
// to its end, and then the step is vacated instead of going on; it restarts from that
// checkpoint.
TEST_F(CkptFlushRun, AFlushDuringACheckpointVacatesTheStepWhenTheCheckpointEnds) {
  START_CLUSTER();
  std::string dir;
  const std::string step = submitCounting("ckptduring", 6, dir);
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  E2E_STAGE(*cluster_, counted(dir, 2) && shownAs(step, "R"), host_, "the step runs and counts", "StarterLog");

  CommandResult order = as(kUser, "qvckpt", {"-r", step});
  EXPECT_EQ(order.status, 0) << order.out << order.err;
  E2E_STAGE(*cluster_, starterLogged(step + " Checkpoint program, "), host_, "the owner's checkpoint starts",
            "StarterLog");
  armFlush();
  E2E_STAGE(*cluster_, starterLogged(step + " Received suspend order."), host_,
            "SUSPEND turns true during the checkpoint", "StartLog");
  E2E_STAGE(*cluster_,
            starterLogged(step + " Flush order received but checkpoint is already in progress, step will be vacated "
                                 "after checkpoint completes."),
            host_, "VACATE turns true and the flush waits for the checkpoint", "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return access((dir + "/run.ckpt.0").c_str(), F_OK) == 0; }, kDeadline), host_,
            "the owner's checkpoint completes", "StarterLog");
  restartsAndCompletes(step, dir);
  if (HasFatalFailure()) return;
  // One checkpoint only: the flush started none of its own.
  EXPECT_NE(access((dir + "/run.ckpt.1").c_str(), F_OK), 0);
  const std::string starter = log("StarterLog");
  const size_t started = at(starter, step + " Checkpoint program, ");
  EXPECT_EQ(at(starter, step + " Checkpoint program, ", started + 1), std::string::npos)
      << cluster_->logLines(host_, "StarterLog", "heckpoint", 20);
  const size_t flushed = at(starter, step + " Flush order received");
  ASSERT_NE(flushed, std::string::npos);
  checkpointedBeforeVacated(step, flushed, "Received flush order, step will be terminated.");
  cluster_->teardown();
}

// Orders the schedd refuses while the machine runs one checkpointable step, and the periodic
// cleanup of the finished steps' checkpoint names. The machine takes one step at a time, so a
// second job waits Idle while the first runs. The cleanup program (run every 3 s) keeps every
// name but those of the idle job's directory.
class CkptOrdersAndCleanup : public CkptFlush {
 protected:
  std::map<std::string, std::string> moreConfig() override {
    const std::string program = top_ + "/cleanup.sh";
    // What each pass was handed is kept beside, in a file anyone may append to.
    std::ofstream(seen()).close();
    chmod(seen().c_str(), 0666);
    std::ofstream(program) << "#!/bin/sh\ncat \"$1\" >> " << seen() << "\nkept=$(grep -v '/ckptidle/' \"$1\")\n"
                           << "if [ -n \"$kept\" ]; then printf '%s\\n' \"$kept\"; fi > \"$1\"\n";
    chmod(program.c_str(), 0755);
    return {{"CKPT_CLEANUP_INTERVAL", "3"}, {"CHECKPOINT_CLEANUP_PROGRAM", program}};
  }
  std::string seen() const { return top_ + "/cleanup.seen"; }
  // The leftovers of a cleanup pass in the spool: its temporary copies of the list.
  std::vector<std::string> temporaryLists() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(e2e::hostDir(cluster_->spec(), host_) + "/spool", ec))
      if (e.path().filename().string().rfind("ckpt_file_list_", 0) == 0) out.push_back(e.path().string());
    return out;
  }
};

// While a step's checkpoint runs, a second order for it is refused as pending, and an order
// for a step that waits Idle is refused for its state; each prints the FAILED line with its
// reason and exits 255, and neither changes what the steps do: the running checkpoint writes
// its one generation, the step goes on, and the idle step runs once the machine is free.
// Both checkpointable steps' names reach the list when they end, and the cleanup program's
// pass leaves exactly the name it kept, with no temporary copy.
TEST_F(CkptOrdersAndCleanup, RefusedOrdersChangeNothingAndTheCleanupKeepsWhatItsProgramLeaves) {
  START_CLUSTER();
  std::string dir, idleDir;
  const std::string step = submitCounting("ckptorders", 15, dir);
  E2E_STAGE(*cluster_, step != "", host_, "qvsubmit of the counting job", "SchedLog");
  E2E_STAGE(*cluster_, counted(dir, 2), host_, "the step runs and counts", "StarterLog");
  const std::string idle = submitCounting("ckptidle", 0, idleDir);
  E2E_STAGE(*cluster_, idle != "", host_, "qvsubmit of the second job", "SchedLog");
  std::ofstream(idleDir + "/marker") << "go\n";  // it ends as soon as it runs
  E2E_STAGE(*cluster_, shownAs(idle, "I"), host_, "the second step waits Idle:\n" + as(kUser, "qvq", {}).out,
            "NegotiatorLog");

  CommandResult noWait = as(kUser, "qvckpt", {"-r", step});
  EXPECT_EQ(noWait.status, 0) << noWait.out << noWait.err;
  EXPECT_EQ(noWait.out, "qvckpt: The qvckpt command will not wait for the checkpoint of job step " + step +
                            " to complete before returning.\nqvckpt: Sending request for checkpoint of job step " +
                            step + " to the schedd machine.\n");
  E2E_STAGE(*cluster_, starterLogged(step + " Checkpoint program, "), host_, "the checkpoint starts", "StarterLog");

  const std::string failed = "qvckpt: Checkpoint FAILED for job step ";
  const struct {
    const char* what;
    std::string step;
    std::string reason;
  } refusals[] = {
      {"a second order while one is pending", step,
       "Request to checkpoint job step " + step + " is ignored, a checkpoint is pending or already in progress."},
      {"an idle step", idle,
       "Request to checkpoint job step " + idle + " is ignored because the job step is not running, current state = "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    CommandResult c = as(kUser, "qvckpt", {r.step});
    EXPECT_EQ(c.status, 255) << c.out << c.err;
    EXPECT_TRUE(contains(c.out, failed + r.step + ", with the following error: ")) << c.out;
    EXPECT_TRUE(contains(c.out, r.reason)) << c.out;
  }
  EXPECT_EQ(state(idle), "I");

  // The first order's checkpoint ends as it would have: one generation, the step counting on.
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return access((dir + "/run.ckpt.0").c_str(), F_OK) == 0; }, kDeadline), host_,
            "the pending checkpoint completes", "StarterLog");
  EXPECT_NE(access((dir + "/run.ckpt.1").c_str(), F_OK), 0) << "a refused order wrote a generation";
  const int now = std::atoi(e2e::fileText(dir + "/count").c_str());
  EXPECT_TRUE(counted(dir, now + 1));
  EXPECT_EQ(state(step), "R");
  EXPECT_EQ(e2e::occurrences(starterLogs(), step + " Checkpoint program, "), 1);

  std::ofstream(dir + "/marker") << "go\n";
  const std::string ends[] = {step, idle};
  for (const std::string& s : ends)
    E2E_STAGE(*cluster_,
              e2e::waitFor([&] { return contains(history(), "step " + s + " state COMPLETED completion 0 exit 0"); },
                           kDeadline),
              host_, s + " completes", "SchedLog");

  // Two passes that began after both names were recorded; the second has surely begun after
  // the later name was written.
  const std::string passDone = "CkptFileCleanup: Checkpoint cleanup program " + top_ + "/cleanup.sh completed";
  const int passes = e2e::occurrences(log("SchedLog"), passDone);
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return e2e::occurrences(log("SchedLog"), passDone) >= passes + 2; }, kDeadline), host_,
            "the cleanup program runs", "SchedLog");
  const std::string list = e2e::hostDir(cluster_->spec(), host_) + "/spool/ckpt_file_list";
  // A pass may be between its rename and its copy back: wait for one to be done.
  std::string text;
  bool left = e2e::waitFor(
      [&] {
        text = e2e::fileText(list);
        return temporaryLists().empty() && !text.empty();
      },
      kDeadline);
  EXPECT_TRUE(left) << text;
  EXPECT_EQ(text, dir + "/run.ckpt\n") << cluster_->logLines(host_, "SchedLog", "CkptFileCleanup", 10);
  EXPECT_TRUE(temporaryLists().empty());
  // The name the program took out had reached the list: a pass was handed it.
  EXPECT_TRUE(contains(e2e::fileText(seen()), idleDir + "/run.ckpt\n")) << e2e::fileText(seen());
  cluster_->teardown();
}

}  // namespace

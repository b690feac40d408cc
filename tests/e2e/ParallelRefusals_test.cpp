// Parallel steps across namespace hosts cm, ex1 and ex2: cm runs the negotiator and a schedd,
// ex1 and ex2 a schedd and a startd each. A step's master runs on one machine (h0) and starts
// task 1 on the other (h1) through h1's startd; the test asks h1's startd for tasks itself,
// from several hosts and as several users, and checks each answer, the startd's log and that
// nothing refused ever ran. A second fixture runs exclusive-use accounting on both machines.
// Skipped with the reason where namespaces cannot be made; a stage the daemons do not reach
// fails the case.
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
const std::string kOther = "qvtest2";
constexpr int kDeadline = 90000;
const char* const kHosts[] = {"cm", "ex1", "ex2"};

class ParallelRefusals : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_parref.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "ex1", "ex2"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", true, false, -1}, {"ex1", true, true, 1}, {"ex2", true, true, 1}};
    s.ports = e2e::ClusterPorts::pickFree();
    adjustSpec(s);
    if (HasFatalFailure()) return;
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  // What a case adds to the cluster before it is written (top_ is made).
  virtual void adjustSpec(e2e::ClusterSpec& /*spec*/) {}

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << cluster_->spec().root << "/<host>/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  // Starts the three masters and waits until every daemon accepts connections and qvstatus on
  // cm shows the startds of ex1 and ex2 Idle. "" when so, else the broken stage (its host and
  // log in the outputs).
  std::string startAll(std::string* host, std::string* logName) {
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    for (const char* h : kHosts)
      if (cluster_->startMaster(h) == 0) return std::string("fork of the master of ") + h;
    *host = "cm";
    *logName = "NegotiatorLog";
    for (int port : {p.negotiatorStream, p.negotiatorCollector})
      if (!cluster_->awaitPort("cm", port, kDeadline)) return "the negotiator accepts on " + std::to_string(port);
    for (const char* h : kHosts) {
      *host = h;
      *logName = "SchedLog";
      if (!cluster_->awaitPort(h, p.scheddStream, kDeadline)) return "the schedd accepts connections";
      if (std::string(h) == "cm") continue;
      *logName = "StartLog";
      if (!cluster_->awaitPort(h, p.startdStream, kDeadline)) return "the startd accepts connections";
    }
    *host = "cm";
    *logName = "NegotiatorLog";
    std::string last;
    bool up = e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command("cm", kUser, "qvstatus", {});
          last = st.out + st.err;
          for (const char* h : {"ex1", "ex2"}) {
            std::vector<std::string> row = e2e::rowOf(st.out, h);
            if (st.status != 0 || row.size() < 5 || row[4] != "Idle") return false;
          }
          return !e2e::rowOf(st.out, "cm").empty();
        },
        kDeadline);
    return up ? "" : "qvstatus on cm lists cm, ex1 and ex2 with ex1 and ex2 Idle:\n" + last;
  }

  std::string history() {
    return e2e::runCommand(
               {std::string(QV_BIN_DIR) + "/qv_history_print", e2e::hostDir(cluster_->spec(), "cm") + "/spool/history"},
               {})
        .out;
  }

  void own(const std::string& path) {
    passwd* pw = getpwnam(kUser.c_str());
    ASSERT_NE(pw, nullptr);
    lchown(path.c_str(), pw->pw_uid, pw->pw_gid);
  }

  // Writes the parallel job of two machines into a new work directory of cm and submits it.
  // Each run of the master (on h0, the first of $QORVA_PROCESSOR_LIST) counts itself in
  // "runs" and starts task 1 on the other machine through the launcher. The task appends
  // "<pid> <host>" to task.<run>.pids; in the first run it waits until signalled (its TERM trap
  // writes trapped.1), in later runs it ends at once. The first run's master ends once the
  // file "go" shows, with its task still running; a later run's master waits for its task.
  std::string submitParallel(std::string* failure) {
    dir_ = e2e::hostDir(cluster_->spec(), "cm") + "/work/par";
    std::filesystem::create_directories(dir_);
    chmod(dir_.c_str(), 0777);
    own(dir_);
    std::ofstream(dir_ + "/par.cmd") << "# @ job_name = par\n# @ job_type = parallel\n# @ node = 2\n"
                                        "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                        "# @ output = par.out\n# @ error = par.err\n"
                                        "# @ notification = never\n# @ queue\n";
    std::ofstream(dir_ + "/master.sh") << "#!/bin/sh\nD=" << dir_
                                       << "\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nset -- $QORVA_PROCESSOR_LIST\n"
                                          "n=$(cat $D/runs 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > $D/runs\n"
                                       << QV_BIN_DIR
                                       << "/fake_launcher -h $2 -s $QORVA_STEP_ID -t 1 -- \"$D/task.sh $n\" "
                                          "> $D/launch.$n.out 2>&1 &\n"
                                          "if [ $n -ge 2 ]; then wait; exit 0; fi\n"
                                          "while [ ! -f $D/go ]; do sleep 0.2; done\nexit 0\n";
    std::ofstream(dir_ + "/task.sh") << "#!/bin/sh\nD=" << dir_
                                     << "\necho \"$$ $(hostname)\" >> $D/task.$1.pids\n"
                                        "trap 'echo term > $D/trapped.$1; exit 0' TERM\n"
                                        "if [ \"$1\" = 1 ]; then while :; do sleep 1; done; fi\n"
                                        "echo \"task $1 on $(hostname)\"\n";
    for (const char* f : {"par.cmd", "master.sh", "task.sh"}) {
      chmod((dir_ + "/" + f).c_str(), 0755);
      own(dir_ + "/" + f);
    }
    CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, dir_);
    if (sub.status != 0) *failure = "qvsubmit on cm: " + sub.out + sub.err;
    return dir_;
  }

  // The lines of task.<run>.pids: "<pid> <host>" for each start of the run's task 1.
  std::vector<std::pair<pid_t, std::string>> taskStarts(int run) {
    std::vector<std::pair<pid_t, std::string>> starts;
    std::istringstream in(e2e::fileText(dir_ + "/task." + std::to_string(run) + ".pids"));
    long pid = 0;
    std::string host;
    while (in >> pid >> host) starts.emplace_back(static_cast<pid_t>(pid), host);
    return starts;
  }

  // fake_launcher run on host as user, asking the startd of target for task of the step; the
  // command appends to <dir>/<marker> if it ever runs.
  CommandResult ask(const std::string& host, const std::string& user, const std::string& target, int task,
                    const std::string& marker) {
    return cluster_->command(host, user, "fake_launcher",
                             {"-h", target, "-P", std::to_string(cluster_->spec().ports.startdStream), "-w", "60000",
                              "-s", "cm.1.0", "-t", std::to_string(task), "--", "echo ran >> " + dir_ + "/" + marker});
  }

  // Once the step has ended, no process of the user is left on ex1 or ex2 (neither a task of
  // the launcher nor anything a task started).
  void expectNoProcessOfTheUser() {
    const uid_t uid = getpwnam(kUser.c_str())->pw_uid;
    for (const char* h : {"ex1", "ex2"}) {
      const pid_t startd = cluster_->daemonPid(h, "Qorva_startd");
      ASSERT_GT(startd, 0) << h;
      std::string procs;
      EXPECT_TRUE(e2e::waitFor(
          [&] {
            procs = e2e::processesOfUserBeside(startd, uid);
            return procs.empty();
          },
          kDeadline))
          << h << ":\n"
          << procs;
    }
  }

  e2e::NetHosts net_;
  std::string top_, dir_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

#define START_ALL()                                            \
  do {                                                         \
    std::string host_, log_, stage_ = startAll(&host_, &log_); \
    E2E_STAGE(*cluster_, stage_.empty(), host_, stage_, log_); \
  } while (0)

// A launcher request made by the test and what h1's startd or the step's starter answers.
struct Request {
  const char* what;
  const char* from;  // "h0", "h1" or "cm": the host the request is made on
  const char* user;
  int task;
  const char* refusal;    // standard error of fake_launcher (it exits 3)
  const char* startdLog;  // a line h1's startd logs for it ("" none checked)
};

// While the step runs with task 1 started on h1, each request is refused and runs nothing;
// then the master ends with task 1 still running: the step completes, task 1 is signalled
// (its TERM trap leaves its marker) and ends, and a request for the ended step is refused.
TEST_F(ParallelRefusals, RequestsTheStepCannotTakeAreRefusedAndAMasterEndingStopsTheRemoteTask) {
  START_ALL();
  std::string failure;
  submitParallel(&failure);
  E2E_STAGE(*cluster_, failure.empty(), "cm", failure, "SchedLog");
  bool started = e2e::waitFor([&] { return taskStarts(1).size() == 1; }, kDeadline);
  E2E_STAGE(*cluster_, started, "cm",
            "the master starts task 1 on the other machine: " + e2e::fileText(dir_ + "/par.out") +
                e2e::fileText(dir_ + "/launch.1.out"),
            "SchedLog");
  const std::string h1 = taskStarts(1)[0].second;
  const std::string h0 = h1 == "ex1" ? "ex2" : "ex1";
  E2E_STAGE(*cluster_, h1 == "ex1" || h1 == "ex2", "cm", "task 1 runs on ex1 or ex2, not on " + h1, "SchedLog");
  const pid_t task1 = taskStarts(1)[0].first;
  ASSERT_TRUE(e2e::processAlive(task1)) << task1;

  const Request requests[] = {
      {"the running task asked again", "h0", "qvtest", 1, "refused: -2", ""},
      {"a task id the step has not", "h0", "qvtest", 7, "refused: -1", ""},
      {"another user", "h0", "qvtest2", 1, "refused: -8", "may not reach its starter"},
      {"another user, for a task not started", "h0", "qvtest2", 0, "refused: -8", "may not reach its starter"},
      {"the owner from a machine not of the step", "cm", "qvtest", 1, "refused: -8", "may not reach its starter"},
  };
  int n = 0;
  for (const Request& r : requests) {
    SCOPED_TRACE(r.what);
    const std::string marker = "refused." + std::to_string(n++);
    const std::string from = std::string(r.from) == "h0" ? h0 : std::string(r.from) == "h1" ? h1 : r.from;
    CommandResult got = ask(from, r.user, h1, r.task, marker);
    EXPECT_EQ(got.status, 3) << got.out << got.err;
    EXPECT_TRUE(contains(got.err, std::string(r.refusal) + "\n")) << got.err;
    if (*r.startdLog != '\0') {
      // The startd names the identity it refused: the user and the host the request came from.
      const std::string line = cluster_->logLines(h1, "StartLog", r.startdLog, 1);
      EXPECT_TRUE(contains(line, "(" + std::string(r.user) + ") host=" + from)) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + marker)) << marker;
  }
  // Only the master's request started a task.
  EXPECT_EQ(taskStarts(1).size(), 1u);
  EXPECT_TRUE(e2e::processAlive(task1));

  // The master ends while task 1 runs on h1.
  std::ofstream(dir_ + "/go") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history(), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "the step ends and reaches cm's history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history();
  EXPECT_TRUE(e2e::waitFor([&] { return std::filesystem::exists(dir_ + "/trapped.1"); }, kDeadline))
      << cluster_->logLines(h1, "StarterLog", "Sending signal");
  EXPECT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(task1); }, kDeadline)) << task1;
  EXPECT_EQ(e2e::fileText(dir_ + "/runs"), "1\n");

  // The step has ended: h1's startd (or its starter, while it closes) refuses it as ended.
  CommandResult late = ask(h0, kUser, h1, 1, "refused.late");
  EXPECT_EQ(late.status, 3) << late.out << late.err;
  EXPECT_TRUE(contains(late.err, "refused: -8\n")) << late.err;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/refused.late"));
  expectNoProcessOfTheUser();
}

// The starter of h1 is killed (SIGKILL) while its task runs: the recovery starter kills the
// task and reports the step vacated, the step leaves both machines, runs again and completes.
TEST_F(ParallelRefusals, AStarterKilledUnderARemoteTaskVacatesTheStepWhichRunsAgainAndCompletes) {
  START_ALL();
  std::string failure;
  submitParallel(&failure);
  E2E_STAGE(*cluster_, failure.empty(), "cm", failure, "SchedLog");
  bool started = e2e::waitFor([&] { return taskStarts(1).size() == 1; }, kDeadline);
  E2E_STAGE(*cluster_, started, "cm",
            "the master starts task 1 on the other machine: " + e2e::fileText(dir_ + "/par.out") +
                e2e::fileText(dir_ + "/launch.1.out"),
            "SchedLog");
  const std::string h1 = taskStarts(1)[0].second;
  E2E_STAGE(*cluster_, h1 == "ex1" || h1 == "ex2", "cm", "task 1 runs on ex1 or ex2, not on " + h1, "SchedLog");
  const pid_t task1 = taskStarts(1)[0].first;
  std::vector<pid_t> starters = e2e::childrenNamed(cluster_->daemonPid(h1, "Qorva_startd"), "Qorva_starter");
  E2E_STAGE(*cluster_, starters.size() == 1, h1, "one starter runs under the startd of " + h1, "StartLog");
  ASSERT_EQ(kill(starters[0], SIGKILL), 0);

  EXPECT_TRUE(cluster_->awaitLog(h1, "StarterLog",
                                 "The Qorva_starter process terminated before the job step completed. The job step "
                                 "is vacated.",
                                 kDeadline))
      << cluster_->logLines(h1, "StarterLog", "terminated");
  EXPECT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(task1); }, kDeadline)) << task1;
  // The old run's task was killed, not stopped through its trap.
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/trapped.1"));
  // The step runs again, once, and completes: the second run's task ran once and its master
  // waited for it.
  bool recorded = e2e::waitFor([&] { return contains(history(), "job cm.1"); }, kDeadline);
  E2E_STAGE(
      *cluster_, recorded, "cm",
      "the vacated step runs again and its end reaches cm's history (runs: " + e2e::fileText(dir_ + "/runs") + ")",
      "SchedLog");
  EXPECT_TRUE(contains(history(), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history();
  EXPECT_EQ(e2e::fileText(dir_ + "/runs"), "2\n");
  EXPECT_EQ(taskStarts(1).size(), 1u);
  EXPECT_EQ(taskStarts(2).size(), 1u);
  EXPECT_TRUE(contains(e2e::fileText(dir_ + "/launch.2.out"), "task 2 on ")) << e2e::fileText(dir_ + "/launch.2.out");
  // The schedd moved the step into Running twice: once per run.
  std::istringstream sched(cluster_->log("cm", "SchedLog"));
  int runs = 0;
  for (std::string line; std::getline(sched, line);)
    if (contains(line, "cm.1.0 state change ") && contains(line, "->Running(new)") && !contains(line, "Running(cur)"))
      runs++;
  EXPECT_EQ(runs, 2) << cluster_->logLines("cm", "SchedLog", "cm.1.0 state change", 30);
  expectNoProcessOfTheUser();
}

// Exclusive-use accounting on both machines of a parallel step: with A_KX in ACCT and
// node_usage = not_shared, each machine's starter runs the start program as root with the
// user's uid before the step's programs, and the stop program after them. The programs are
// scripts of the test (the starter takes their paths from its environment when root starts it),
// which log each run with the host into one events file the tasks log into too.
class ParallelKxAcct : public ParallelRefusals {
 protected:
  void adjustSpec(e2e::ClusterSpec& s) override {
    kx_ = top_ + "/kx";
    std::filesystem::create_directories(kx_);
    chmod(kx_.c_str(), 0755);
    for (const char* label : {"kxstart", "kxstop"}) {
      std::ofstream(kx_ + "/" + label) << "#!/bin/sh\necho \"" << label << " $(id -u) $# $1 $(hostname)\" >> " << kx_
                                       << "/events\n";
      chmod((kx_ + "/" + label).c_str(), 0755);
    }
    std::ofstream(kx_ + "/events").flush();
    chmod((kx_ + "/events").c_str(), 0666);
    s.extra["ACCT"] = "A_ON A_KX";
    s.env = {"QV_KX_ACCT_START=" + kx_ + "/kxstart", "QV_KX_ACCT_STOP=" + kx_ + "/kxstop"};
  }

  // Where in events the first line that begins with head and ends with tail is (its line
  // number), or -1.
  static int lineOf(const std::string& events, const std::string& head, const std::string& tail) {
    std::istringstream in(events);
    int n = 0;
    for (std::string line; std::getline(in, line); n++)
      if (line.rfind(head, 0) == 0 && line.size() >= tail.size() &&
          line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        return n;
    return -1;
  }

  std::string kx_;
};

TEST_F(ParallelKxAcct, EachMachineRunsTheStartProgramBeforeItsTaskAndTheStopProgramAfter) {
  START_ALL();
  const std::string dir = e2e::hostDir(cluster_->spec(), "cm") + "/work/kx";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  own(dir);
  std::ofstream(dir + "/kx.cmd") << "# @ job_name = kx\n# @ job_type = parallel\n# @ node = 2\n"
                                    "# @ tasks_per_node = 1\n# @ node_usage = not_shared\n"
                                    "# @ executable = master.sh\n# @ output = kx.out\n# @ error = kx.err\n"
                                    "# @ notification = never\n# @ queue\n";
  std::ofstream(dir + "/master.sh") << "#!/bin/sh\nk=0\nfor h in $QORVA_PROCESSOR_LIST; do\n  " << QV_BIN_DIR
                                    << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                       "\"echo task $k \\$(id -u) \\$(hostname) >> "
                                    << kx_
                                    << "/events\" > task.$k.out 2>&1 &\n"
                                       "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
  for (const char* f : {"kx.cmd", "master.sh"}) {
    chmod((dir + "/" + f).c_str(), 0755);
    own(dir + "/" + f);
  }
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"kx.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history(), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "the step runs and its end reaches cm's history", "SchedLog");
  EXPECT_TRUE(contains(history(), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history();
  const std::string uid = std::to_string(getpwnam(kUser.c_str())->pw_uid);
  // Each machine's stop program runs once its starter's programs have ended; the last one may
  // log after the history has the step.
  std::string events;
  bool both = e2e::waitFor(
      [&] {
        events = e2e::fileText(kx_ + "/events");
        return e2e::occurrences(events, "kxstop ") >= 2;
      },
      kDeadline);
  EXPECT_TRUE(both) << events;
  const std::string out = e2e::fileText(dir + "/kx.out");
  for (const char* h : {"ex1", "ex2"}) {
    SCOPED_TRACE(h);
    const std::string start = "kxstart 0 1 " + uid + " " + h, stop = "kxstop 0 1 " + uid + " " + h;
    EXPECT_EQ(e2e::occurrences(events, start + "\n"), 1) << events;
    EXPECT_EQ(e2e::occurrences(events, stop + "\n"), 1) << events;
    // The task ran as the user on h, between the two programs.
    const int task = lineOf(events, "task ", " " + uid + " " + h);
    ASSERT_GE(task, 0) << events << out;
    EXPECT_GE(lineOf(events, start, ""), 0) << events;
    EXPECT_LT(lineOf(events, start, ""), task) << events;
    EXPECT_GT(lineOf(events, stop, ""), task) << events;
  }
}

}  // namespace

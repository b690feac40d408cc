// The road across namespace hosts cm, ex1 and ex2, each with its own master, directories and
// logs: cm runs the negotiator and a schedd, ex1 and ex2 a schedd and a startd each. Skipped
// with the reason where namespaces cannot be made (not root, no network namespaces); a stage
// the daemons do not reach fails the case with where the road breaks.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <sstream>

#include "qvapi/base/Clock.h"
#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 90000;

// Whether each of wanted is found in text, each after the one before.
bool inOrder(const std::string& text, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& w : wanted) {
    const size_t found = text.find(w, at);
    if (found == std::string::npos) return false;
    at = found + w.size();
  }
  return true;
}

class MultiHost : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_hosts.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "ex1", "ex2"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = hostSpecs();
    // Each host has its own network, so the same ports serve every host.
    s.ports = e2e::ClusterPorts::pickFree();
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  // The hosts of the cluster: cm runs no startd unless a case says so.
  virtual std::vector<e2e::HostSpec> hostSpecs() const {
    return {{"cm", true, false, -1}, {"ex1", true, true, 1}, {"ex2", true, true, 1}};
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    // A daemon that outlives its master is a daemon fault (it is killed, and the case fails).
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << cluster_->spec().root << "/<host>/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  std::string workDir(const std::string& host, const std::string& name) {
    std::string d = e2e::hostDir(cluster_->spec(), host) + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(d))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  // The sample job in a new work directory of host, kept on the machine named by onMachine
  // ("" = anywhere); waitForMarker false makes it run straight through.
  std::string sampleJob(const std::string& host, const std::string& name, const std::string& onMachine,
                        bool waitForMarker) {
    std::string dir = workDir(host, name);
    std::string text = e2e::fileText(dir + "/sample.cmd");
    if (!waitForMarker) text.replace(text.find("# @ arguments = marker"), 22, "# @ arguments = -");
    if (!onMachine.empty())
      text.replace(text.find("# @ queue"), 9, "# @ requirements = (Machine == \"" + onMachine + "\")\n# @ queue");
    std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
    return dir;
  }

  // How often the schedd of host has moved step id into Running from another state so far.
  int runsOf(const std::string& host, const std::string& id) {
    std::istringstream log(cluster_->log(host, "SchedLog"));
    int n = 0;
    for (std::string line; std::getline(log, line);)
      if (contains(line, id + " state change ") && contains(line, "->Running(new)") && !contains(line, "Running(cur)"))
        n++;
    return n;
  }

  std::string history(const std::string& host) {
    return e2e::runCommand(
               {std::string(QV_BIN_DIR) + "/qv_history_print", e2e::hostDir(cluster_->spec(), host) + "/spool/history"},
               {})
        .out;
  }

  // The daemons of each host and the ports they serve there (each host has its own network).
  struct HostPlan {
    const char* host;
    std::vector<const char*> daemons;
    std::vector<std::pair<int, const char*>> ports;  // port, the log of the daemon serving it
  };
  std::vector<HostPlan> plan() const {
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    return {{"cm",
             {"Qorva_negotiator", "Qorva_schedd"},
             {{p.negotiatorStream, "NegotiatorLog"},
              {p.negotiatorCollector, "NegotiatorLog"},
              {p.scheddStream, "SchedLog"}}},
            {"ex1", {"Qorva_schedd", "Qorva_startd"}, {{p.scheddStream, "SchedLog"}, {p.startdStream, "StartLog"}}},
            {"ex2", {"Qorva_schedd", "Qorva_startd"}, {{p.scheddStream, "SchedLog"}, {p.startdStream, "StartLog"}}}};
  }

  // Waits until every daemon of h's plan was started by its master and accepts connections
  // on its ports. "" when so, else the broken stage (with the log that tells why in *logName).
  std::string awaitHost(const HostPlan& h, std::string* logName) {
    for (const char* d : h.daemons)
      if (!cluster_->awaitLog(h.host, "MasterLog", std::string(d) + " started, pid = ", kDeadline)) {
        *logName = "MasterLog";
        return std::string("master of ") + h.host + " starts " + d;
      }
    for (const auto& [port, log] : h.ports)
      if (!cluster_->awaitPort(h.host, port, kDeadline)) {
        *logName = log;
        return "the daemon of " + std::string(log) + " on " + h.host + " accepts connections on port " +
               std::to_string(port);
      }
    return "";
  }

  // Starts the three masters and waits until each daemon serves its ports; "" when so, else
  // the broken stage, its host and the log that tells why.
  std::string startAll(std::string* host, std::string* logName) {
    for (const HostPlan& h : plan())
      if (cluster_->startMaster(h.host) == 0) return std::string("fork of the master of ") + h.host;
    for (const HostPlan& h : plan()) {
      *host = h.host;
      std::string broken = awaitHost(h, logName);
      if (!broken.empty()) return broken;
    }
    return "";
  }

  // Waits until host's daemons serve their ports again (after a restart).
  std::string awaitHostAgain(const std::string& host, std::string* logName) {
    for (const HostPlan& h : plan())
      if (h.host == host) return awaitHost(h, logName);
    return "no plan for " + host;
  }

  // True once qvstatus on host lists cm, ex1 and ex2 in that order, with the startds of ex1
  // and ex2 Idle: every schedd and startd has reported to the negotiator, so a job can be
  // submitted and dispatched. The last listing in *last.
  bool awaitMachines(const std::string& host, std::string* last = nullptr) {
    std::string o;
    bool up = e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command(host, kUser, "qvstatus", {});
          o = st.out + st.err;
          std::vector<std::string> rows[] = {e2e::rowOf(st.out, "cm"), e2e::rowOf(st.out, "ex1"),
                                             e2e::rowOf(st.out, "ex2")};
          size_t a = st.out.find("\ncm "), b = st.out.find("\nex1 "), c = st.out.find("\nex2 ");
          return st.status == 0 && !rows[0].empty() && rows[1].size() >= 5 && rows[2].size() >= 5 &&
                 rows[1][4] == "Idle" && rows[2][4] == "Idle" && a < b && b < c && c != std::string::npos;
        },
        kDeadline);
    if (last != nullptr) *last = o;
    return up;
  }

  // The Running On column of step's row in qvq on host (its last word), "" when not listed.
  // The machine qvq on host shows step running on: "" when the listing does not name the step,
  // "?" when qvq failed (a loaded negotiator can miss an answer), which names no machine.
  std::string runningOn(const std::string& host, const std::string& step) {
    CommandResult r = cluster_->command(host, kUser, "qvq", {});
    if (r.status != 0) return "?";
    const std::string& q = r.out;
    size_t at = q.find(step + " ");
    if (at == std::string::npos) return "";
    std::string line = q.substr(at, q.find('\n', at) - at);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return line.substr(line.rfind(' ') + 1);
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

#define START_ALL()                                            \
  do {                                                         \
    std::string host_, log_, stage_ = startAll(&host_, &log_); \
    E2E_STAGE(*cluster_, stage_.empty(), host_, stage_, log_); \
  } while (0)

// The listing of the machines as a stage: on host, cm, ex1 and ex2 with both startds Idle.
#define AWAIT_MACHINES(host)                                                                               \
  do {                                                                                                     \
    std::string st_;                                                                                       \
    E2E_STAGE(*cluster_, awaitMachines((host), &st_), (host),                                              \
              std::string("qvstatus on ") + (host) + " lists cm, ex1, ex2 with ex1 and ex2 Idle:\n" + st_, \
              "NegotiatorLog");                                                                            \
  } while (0)

TEST_F(MultiHost, EveryHostListsTheThreeMachinesAndAJobRunsWhereItsRequirementsSay) {
  // Consumables enforced, so that qvq -w asks the startds.
  for (const char* h : {"cm", "ex1", "ex2"})
    std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "WLM_ENABLE = true\n";
  START_ALL();
  for (const char* h : {"cm", "ex1", "ex2"}) AWAIT_MACHINES(h);
  // The long listing of two named machines: one block each, after its separator.
  CommandResult l = cluster_->command("cm", kUser, "qvstatus", {"-l", "-h", "ex1", "ex2"});
  EXPECT_EQ(0, l.status) << l.err;
  const std::string sep = "===============================================================================\n";
  EXPECT_EQ(0u, l.out.find(sep)) << l.out;
  EXPECT_EQ(2, e2e::occurrences(l.out, sep)) << l.out;
  EXPECT_TRUE(contains(l.out, sep + "Name                = ex1\n")) << l.out;
  EXPECT_TRUE(contains(l.out, sep + "Name                = ex2\n")) << l.out;
  EXPECT_FALSE(contains(l.out, "Name                = cm\n")) << l.out;
  EXPECT_TRUE(contains(l.out, "ConfiguredClasses   = No_Class(1) \n")) << l.out;
  // cm's configuration runs no startd; its schedd says so, and cm has no class to offer.
  CommandResult c;
  EXPECT_TRUE(e2e::waitFor(
      [&] {
        c = cluster_->command("cm", kUser, "qvstatus", {"-l", "-h", "cm"});
        return contains(c.out, "Name                = cm\n") && contains(c.out, "ConfiguredClasses   = \n");
      },
      kDeadline))
      << c.out << c.err;
  // The sample job with requirements naming ex2; it waits for its marker while qvq looks.
  std::string dir = sampleJob("cm", "toex2", "ex2", true);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"cm.1\" has been submitted.\n");
  bool started = e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sample.out"), "started"); }, kDeadline);
  E2E_STAGE(*cluster_, started, "ex2", "the job's program starts on ex2", "StartLog");
  std::string where;
  EXPECT_TRUE(e2e::waitFor([&] { return (where = runningOn("cm", "cm.1.0")) == "ex2"; }, kDeadline))
      << "qvq on cm: Running On " << where;
  CommandResult longListing = cluster_->command("cm", kUser, "qvq", {"-l", "cm.1.0"});
  EXPECT_EQ(longListing.status, 0) << longListing.err;
  EXPECT_TRUE(contains(longListing.out, "\n     Allocated Host: ex2\n")) << longListing.out;
  // The workload statistics asked of a host that runs no startd.
  CommandResult noStartd = cluster_->command("cm", kUser, "qvq", {"-w", "-h", "cm", "-j", "cm.1.0"});
  EXPECT_EQ(noStartd.status, 1) << noStartd.out << noStartd.err;
  EXPECT_TRUE(contains(noStartd.out + noStartd.err,
                       "qvq: 2512-301 An error occurred while receiving data from the Qorva_startd daemon on host "
                       "cm.\n"))
      << noStartd.out << noStartd.err;
  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex2", "the job runs on ex2 and its end reaches cm's history", "StartLog");
  // The initial directory is cm's path; on one machine's file system ex2 writes it there.
  const std::string out = e2e::fileText(dir + "/sample.out");
  E2E_STAGE(*cluster_, contains(out, kUser + "\nQORVA_STEP_ID=cm.1.0\n"), "ex2",
            "the program runs on ex2 and writes its output: " + out, "StarterLog");
  EXPECT_TRUE(contains(cluster_->log("ex2", "StarterLog"), "cm.1.0")) << "the step ran on ex2";
  struct stat st;
  ASSERT_EQ(stat((dir + "/sample.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, getpwnam(kUser.c_str())->pw_uid) << "the output is written as the job's owner";
}

// With one starter per execution machine, two jobs run at the same time, one on each.
TEST_F(MultiHost, TwoJobsRunAtOnceOneOnEachMachineWithOneStarterEach) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dirs[] = {sampleJob("cm", "first", "", true), sampleJob("cm", "second", "", true)};
  for (const std::string& d : dirs) {
    CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, d);
    E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  }
  bool both = e2e::waitFor(
      [&] {
        return contains(e2e::fileText(dirs[0] + "/sample.out"), "started") &&
               contains(e2e::fileText(dirs[1] + "/sample.out"), "started");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "cm", "both jobs run at the same time", "NegotiatorLog");
  std::vector<std::string> on;
  e2e::waitFor(
      [&] {
        on = {runningOn("cm", "cm.1.0"), runningOn("cm", "cm.2.0")};
        return on[0] != "?" && on[1] != "?";
      },
      kDeadline);
  std::string q = cluster_->command("cm", kUser, "qvq", {}).out;
  std::sort(on.begin(), on.end());
  E2E_FAULT(*cluster_, on == (std::vector<std::string>{"ex1", "ex2"}), "cm",
            "with MAX_STARTERS 1, one job runs on ex1 and one on ex2:\n" + q +
                cluster_->logLines("cm", "NegotiatorLog", "assigned to step"),
            "");
  for (const std::string& d : dirs) std::ofstream(d + "/marker") << "go\n";
  bool recorded = e2e::waitFor(
      [&] {
        std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "both jobs reach cm's history", "SchedLog");
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(e2e::fileText(dirs[i] + "/sample.out"),
              "started\n" + kUser + "\nQORVA_STEP_ID=cm." + std::to_string(i + 1) + ".0\n" + dirs[i] + "\n");
}

TEST_F(MultiHost, AJobSubmittedWhileTheNegotiatorIsDownRunsOnceItIsBack) {
  START_ALL();
  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  std::string dir = workDir("ex1", "cmdown");
  std::string text = e2e::fileText(dir + "/sample.cmd");
  text.replace(text.find("# @ arguments = marker"), 22, "# @ arguments = -");
  std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1 without a negotiator: " + sub.out + sub.err,
            "SchedLog");
  {
    CommandResult q = cluster_->command("ex1", kUser, "qvq", {});
    EXPECT_EQ(q.status, 1);
    EXPECT_TRUE(contains(q.out + q.err, "2512-301")) << q.out << q.err;
    // qvq -x learns the active schedds from a machine query to the central manager, which is
    // down; named with -h, the schedd is asked directly and lists the idle step.
    CommandResult x = cluster_->command("ex1", kUser, "qvq", {"-x"});
    EXPECT_EQ(x.status, 1) << x.out << x.err;
    EXPECT_TRUE(contains(x.out + x.err, "2512-301")) << x.out << x.err;
    CommandResult h = cluster_->command("ex1", kUser, "qvq", {"-x", "-h", "ex1"});
    EXPECT_EQ(h.status, 0) << h.out << h.err;
    EXPECT_TRUE(contains(h.out, "ex1.1.0")) << h.out << h.err;
    EXPECT_TRUE(contains(h.out, "1 job step(s) in query, 1 waiting, 0 pending, 0 running")) << h.out << h.err;
  }
  ASSERT_GT(cluster_->startMaster("cm"), 0);
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "the job runs once the negotiator is back", "SchedLog");
  EXPECT_EQ(history("ex1"), "job ex1.1 steps 1\nstep ex1.1.0 state COMPLETED completion 0 exit 0\n");
}

// A daemon killed with SIGKILL in the middle of a job. The job is submitted on ex1 and runs on
// ex1; the victim dies while the step is Running and the program waits for its marker.
//   - the master restarts a killed negotiator, schedd or startd at once (no obituary for a
//     SIGKILL); the starter outlives the startd, so the step carries on and is dispatched once;
//   - a killed starter is replaced by one in recovery mode, which reports the step vacated; the
//     schedd puts it back in the queue and it runs a second time;
//   - a killed master leaves its daemons orphaned: the startd notices and shuts down (vacating
//     the step), the others go on, and a new master refuses to start while they hold their
//     ports. The administrator stops them and starts the master again; the step runs again.
// Either way the job ends once: one history record, a complete output, an empty queue.
struct DeathCase {
  const char* name;
  const char* host;    // where the victim runs
  const char* victim;  // the daemon's program name, or "Qorva_master"
  int dispatches;      // how often the completion mail says the step was dispatched
};

class MultiHostDeaths : public MultiHost, public ::testing::WithParamInterface<DeathCase> {
 protected:
  // The step's starter on ex1 (a child of the startd), or 0.
  pid_t starterPid() {
    std::vector<pid_t> s = e2e::childrenNamed(cluster_->daemonPid("ex1", "Qorva_startd"), "Qorva_starter");
    return s.size() == 1 ? s[0] : 0;
  }
};

TEST_P(MultiHostDeaths, TheJobEndsOnceAfterTheDaemonIsBack) {
  const DeathCase& c = GetParam();
  const std::string victim = c.victim, host = c.host;
  START_ALL();
  AWAIT_MACHINES("ex1");
  std::string dir = sampleJob("ex1", std::string("death_") + c.name, "ex1", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor(
      [&] {
        return contains(e2e::fileText(dir + "/sample.out"), "started") &&
               contains(cluster_->command("ex1", kUser, "qvq", {}).out, " R ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, "ex1", "the step runs on ex1 (qvq shows R)", "StartLog");
  pid_t starter = starterPid();
  ASSERT_GT(starter, 0) << "no single starter under ex1's startd";
  // The runs so far, from the schedd's log (under load a first start can fail and the step run
  // again before this point): the death is judged by the dispatches it adds.
  const int runsBefore = runsOf("ex1", "ex1.1.0");
  ASSERT_GE(runsBefore, 1) << cluster_->logLines("ex1", "SchedLog", "ex1.1.0");

  if (victim == "Qorva_master") {
    ASSERT_EQ(cluster_->killMaster(host, SIGKILL), 0);
    // Orphaned, the startd shuts down; the schedd stays, holding its ports.
    bool startdGone =
        e2e::waitFor([&] { return !e2e::processAlive(cluster_->daemonPid(host, "Qorva_startd")); }, kDeadline);
    E2E_STAGE(*cluster_, startdGone, host, "the orphaned startd shuts down", "StartLog");
    pid_t schedd = cluster_->daemonPid(host, "Qorva_schedd");
    ASSERT_TRUE(e2e::processAlive(schedd));
    ASSERT_GT(cluster_->startMaster(host), 0);
    EXPECT_EQ(cluster_->awaitMasterEnd(host, kDeadline), 1) << "a master started while the old schedd still runs";
    const std::string said =
        e2e::fileText(e2e::hostDir(cluster_->spec(), host) + "/log/master.out") + cluster_->log(host, "MasterLog");
    EXPECT_TRUE(contains(said, "Qorvane is already running on this machine.")) << said;
    kill(schedd, SIGTERM);
    ASSERT_TRUE(e2e::waitFor([&] { return !e2e::processAlive(schedd); }, kDeadline));
    ASSERT_GT(cluster_->startMaster(host), 0);
    std::string log, broken = awaitHostAgain(host, &log);
    E2E_STAGE(*cluster_, broken.empty(), host, "after the new master: " + broken, log);
  } else {
    pid_t old = victim == "Qorva_starter" ? starter : cluster_->daemonPid(host, victim);
    ASSERT_GT(old, 0) << victim << " of " << host;
    int deaths = cluster_->restartCount(host, victim);
    ASSERT_EQ(kill(old, SIGKILL), 0);
    if (victim == "Qorva_starter") {
      // The recovery-mode starter may be gone again by the time we look; its log line stays.
      bool replaced = e2e::waitFor(
          [&] {
            pid_t s = starterPid();
            return (s > 0 && s != old) ||
                   contains(cluster_->log(host, "StartLog"), "Starting Qorva_starter in recovery mode");
          },
          kDeadline);
      E2E_STAGE(*cluster_, replaced, host, "the startd starts a starter in recovery mode", "StartLog");
    } else {
      const std::string line = "\"" + victim + "\" on \"" + host + "\" died due to signal 9, attempting to restart";
      E2E_STAGE(*cluster_, cluster_->awaitLog(host, "MasterLog", line, kDeadline), host, "the master sees " + line,
                "MasterLog");
      EXPECT_EQ(cluster_->restartCount(host, victim), deaths + 1);
      bool restarted = e2e::waitFor(
          [&] {
            pid_t now = cluster_->daemonPid(host, victim);
            return now != old && e2e::processAlive(now);
          },
          kDeadline);
      E2E_STAGE(*cluster_, restarted, host, "the master starts a new " + victim, "MasterLog");
      std::string log, broken = awaitHostAgain(host, &log);
      E2E_STAGE(*cluster_, broken.empty(), host, "after the restart of " + victim + ": " + broken, log);
      // The step carries on: its starter outlives the startd, its program still waits.
      EXPECT_TRUE(e2e::processAlive(starter)) << "the starter died with " << victim;
      EXPECT_EQ(e2e::fileText(dir + "/sample.out"), "started\n");
    }
  }

  std::ofstream(dir + "/marker") << "go\n";
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1",
            std::string("after the death of ") + victim + ": the job's end reaches the history\n" +
                "cm's NegotiatorLog on the step:\n" + cluster_->logLines("cm", "NegotiatorLog", "ex1.1.0"),
            "SchedLog");
  EXPECT_EQ(history("ex1"), "job ex1.1 steps 1\nstep ex1.1.0 state COMPLETED completion 0 exit 0\n");
  bool whole = e2e::waitFor(
      [&] {
        return e2e::fileText(dir + "/sample.out") == "started\n" + kUser + "\nQORVA_STEP_ID=ex1.1.0\n" + dir + "\n";
      },
      kDeadline);
  EXPECT_TRUE(whole) << e2e::fileText(dir + "/sample.out");
  bool empty = e2e::waitFor(
      [&] {
        return cluster_->command("ex1", kUser, "qvq", {}).out == "qvq: There is currently no job status to report.\n";
      },
      kDeadline);
  EXPECT_TRUE(empty) << cluster_->command("ex1", kUser, "qvq", {}).out;
  // The completion mail counts the dispatches; a SIGKILL never brings an obituary.
  bool mailed =
      e2e::waitFor([&] { return contains(cluster_->mailText("ex1"), "Qorvane Job Step: ex1.1.0"); }, kDeadline);
  EXPECT_TRUE(mailed) << cluster_->mailText("ex1");
  const int dispatches = runsBefore + c.dispatches - 1;
  EXPECT_TRUE(contains(cluster_->mailText("ex1"),
                       "This job step was dispatched to run " + std::to_string(dispatches) + " time(s)."))
      << cluster_->mailText("ex1") << "\nex1's SchedLog on the step:\n"
      << cluster_->logLines("ex1", "SchedLog", "ex1.1.0", 40) << "\ncm's NegotiatorLog on the step:\n"
      << cluster_->logLines("cm", "NegotiatorLog", "ex1.1.0", 40);
  for (const char* h : {"cm", "ex1", "ex2"})
    EXPECT_FALSE(contains(cluster_->mailText(h), "died due to signal")) << "obituary on " << h << ":\n"
                                                                        << cluster_->mailText(h);
}

INSTANTIATE_TEST_SUITE_P(Victims, MultiHostDeaths,
                         ::testing::Values(DeathCase{"startd", "ex1", "Qorva_startd", 1},
                                           DeathCase{"schedd", "ex1", "Qorva_schedd", 1},
                                           DeathCase{"negotiator", "cm", "Qorva_negotiator", 1},
                                           DeathCase{"starter", "ex1", "Qorva_starter", 2},
                                           DeathCase{"master", "ex1", "Qorva_master", 2}),
                         [](const ::testing::TestParamInfo<DeathCase>& i) { return std::string(i.param.name); });

// A schedd killed while its jobs wait (no negotiator to dispatch them) takes them back from its
// job queue when the master restarts it, and they run once the negotiator is back.
TEST_F(MultiHost, AScheddKilledWithIdleJobsGetsThemBackFromItsQueue) {
  START_ALL();
  AWAIT_MACHINES("ex1");
  ASSERT_EQ(cluster_->stopMaster("cm"), 0);
  std::string dir = sampleJob("ex1", "idle", "", false);
  for (int i = 1; i <= 2; i++) {
    CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1 without a negotiator: " + sub.out + sub.err,
              "SchedLog");
    EXPECT_EQ(sub.out, "qvsubmit: The job \"ex1." + std::to_string(i) + "\" has been submitted.\n");
  }
  pid_t old = cluster_->daemonPid("ex1", "Qorva_schedd");
  ASSERT_GT(old, 0);
  ASSERT_EQ(kill(old, SIGKILL), 0);
  bool restarted = e2e::waitFor(
      [&] {
        pid_t now = cluster_->daemonPid("ex1", "Qorva_schedd");
        return now != old && e2e::processAlive(now);
      },
      kDeadline);
  E2E_STAGE(*cluster_, restarted, "ex1", "the master restarts the killed schedd", "MasterLog");
  ASSERT_GT(cluster_->startMaster("cm"), 0);
  bool both = e2e::waitFor(
      [&] {
        std::string h = history("ex1");
        return contains(h, "job ex1.1 ") && contains(h, "job ex1.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "ex1", "the recovered jobs run and reach the history", "SchedLog");
  std::string h = history("ex1");
  for (const char* id : {"ex1.1", "ex1.2"}) {
    EXPECT_EQ(e2e::occurrences(h, std::string("job ") + id + " "), 1) << h;
    EXPECT_TRUE(contains(h, std::string("step ") + id + ".0 state COMPLETED completion 0 exit 0\n")) << h;
  }
}

// A schedd machine gone for good: ex1's schedd has a step running on ex2 when every daemon of
// ex1 dies. Once the central manager has ex1 fenced, qvctl purgeschedd as the administrator
// on cm has ex2's startd end the step and the negotiator forget it.
TEST_F(MultiHost, PurgeScheddEndsTheStepsOfAFencedSchedd) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = sampleJob("ex1", "purged", "ex2", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  // Running on ex2 by its startd's word (qvq names the machine already while it is Pending).
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "JOB_STATUS: Job ex1.1.0 Status = RUNNING", kDeadline),
            "ex2", "the step runs on ex2", "StartLog");
  // The names under ex2's execute directory that belong to the step.
  auto stepFiles = [&] {
    std::string found;
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(e2e::hostDir(cluster_->spec(), "ex2") + "/execute", ec), end;
    // An entry removed while the walk runs ends the walk with an error: that look counts as
    // not clean yet, and the next one walks again.
    for (; !ec && it != end; it.increment(ec))
      if (contains(it->path().filename().string(), "ex1.1.0")) found += it->path().string() + "\n";
    return ec ? std::string("(walk failed: ") + ec.message() + ")" : found;
  };

  // Every daemon of ex1 goes; its master first, so it restarts nothing.
  std::vector<pid_t> doomed = {cluster_->daemonPid("ex1", "Qorva_schedd"), cluster_->daemonPid("ex1", "Qorva_startd")};
  ASSERT_EQ(kill(cluster_->masterPid("ex1"), SIGSTOP), 0);
  for (pid_t p : doomed)
    if (p > 0) kill(p, SIGKILL);
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        for (pid_t p : doomed)
          if (p > 0 && e2e::processAlive(p)) return false;
        return true;
      },
      kDeadline));
  ASSERT_EQ(cluster_->killMaster("ex1", SIGKILL), 0);

  // Before the fence the tool refuses and contacts no startd.
  const std::string admin = cluster_->spec().adminUser;
  CommandResult early = cluster_->command("cm", admin, "qvctl", {"-h", "ex1", "purgeschedd"});
  EXPECT_EQ(early.status, 1) << early.out << early.err;
  EXPECT_TRUE(contains(early.err, "Central Manager has not fenced off the target schedd (ex1).")) << early.err;

  const std::string adminFile = e2e::hostDir(cluster_->spec(), "cm") + "/admin";
  std::string text = e2e::fileText(adminFile);
  const std::string stanza = "ex1: type = machine\n    schedd_host = true\n";
  ASSERT_NE(text.find(stanza), std::string::npos) << text;
  text.replace(text.find(stanza), stanza.size(), stanza + "    schedd_fenced = true\n");
  std::ofstream(adminFile, std::ios::trunc) << text;
  CommandResult reconfig = cluster_->command("cm", admin, "qvctl", {"-h", "cm", "reconfig"});
  EXPECT_EQ(reconfig.status, 0) << reconfig.out << reconfig.err;
  // Until the negotiator has read the fence the tool keeps refusing; it is asked again.
  CommandResult purge;
  bool purged = e2e::waitFor(
      [&] {
        purge = cluster_->command("cm", admin, "qvctl", {"-h", "ex1", "purgeschedd"});
        return purge.status == 0;
      },
      kDeadline);
  E2E_STAGE(*cluster_, purged, "cm", "qvctl purgeschedd on cm: " + purge.out + purge.err, "NegotiatorLog");
  EXPECT_EQ(purge.out,
            "\nThe following job step, which was scheduled from ex1, was purged:\n"
            "\tex1.1.0 was running on the following nodes:\n\t\tex2\n")
      << purge.err;
  // ex2's startd ended the step (its starter reported it removed to the tool) and kept none
  // of its files.
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Deleting active job ex1.1.0.", kDeadline), "ex2",
            "the startd of ex2 ends the purged step", "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "inside destructor for StartdStep ex1.1.0", kDeadline),
            "ex2", "the startd of ex2 forgets the purged step", "StartLog");
  std::string left;
  bool clean = e2e::waitFor([&] { return (left = stepFiles()).empty(); }, kDeadline);
  EXPECT_TRUE(clean) << left;
  bool forgotten = e2e::waitFor([&] { return runningOn("cm", "ex1.1.0").empty(); }, kDeadline);
  E2E_STAGE(*cluster_, forgotten, "cm", "qvq lists no step of ex1:\n" + cluster_->command("cm", kUser, "qvq", {}).out,
            "NegotiatorLog");
}

// qvacctmrg -h collects the history of each schedd named into one global file; a host whose
// schedd is down is named with 2512-021 while the others are still collected, and the status
// is then 1.
TEST_F(MultiHost, AccountingIsCollectedFromEachScheddNamed) {
  START_ALL();
  AWAIT_MACHINES("cm");
  for (const char* h : {"ex1", "ex2"}) {
    std::string dir = sampleJob(h, "acct", "", false);
    CommandResult sub = cluster_->command(h, kUser, "qvsubmit", {"sample.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, h, std::string("qvsubmit on ") + h + ": " + sub.out + sub.err, "SchedLog");
  }
  for (const char* h : {"ex1", "ex2"}) {
    bool recorded = e2e::waitFor([&] { return contains(history(h), std::string("job ") + h + ".1"); }, kDeadline);
    E2E_STAGE(*cluster_, recorded, h, std::string("the job reaches the history of ") + h, "SchedLog");
  }
  const std::string admin = cluster_->spec().adminUser;
  passwd* pw = getpwnam(admin.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;  // getpwnam's record is overwritten by the next lookup
  const gid_t gid = pw->pw_gid;
  auto globalDir = [&](const std::string& name) {
    std::string d = top_ + "/" + name;
    std::filesystem::create_directories(d);
    lchown(d.c_str(), uid, gid);
    return d;
  };
  auto onlyFile = [](const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().string());
    return files.size() == 1 ? files[0] : std::string();
  };
  const std::string d = globalDir("global");
  CommandResult mrg = cluster_->command("cm", admin, "qvacctmrg", {"-h", "ex1", "ex2", "-d", d});
  EXPECT_EQ(mrg.status, 0) << mrg.out << mrg.err;
  EXPECT_EQ(e2e::occurrences(mrg.out, "qvacctmrg: History transferred successfully from "), 2) << mrg.out;
  EXPECT_TRUE(contains(mrg.out, "successfully from ex1")) << mrg.out;
  EXPECT_TRUE(contains(mrg.out, "successfully from ex2")) << mrg.out;
  const std::string first = onlyFile(d);
  ASSERT_FALSE(first.empty()) << mrg.out;
  const std::string all = e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", first}, {}).out;
  EXPECT_TRUE(contains(all, "job ex1.1 ") && contains(all, "job ex2.1 ")) << all;

  // Another job on ex1; ex2's schedd is down.
  std::string dir = sampleJob("ex1", "acct2", "", false);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.2"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "the second job reaches the history of ex1", "SchedLog");
  ASSERT_EQ(cluster_->stopMaster("ex2"), 0);
  const std::string d2 = globalDir("global2");
  CommandResult part = cluster_->command("cm", admin, "qvacctmrg", {"-h", "ex1", "ex2", "-d", d2});
  EXPECT_EQ(part.status, 1) << part.out << part.err;
  EXPECT_TRUE(contains(part.out, "qvacctmrg: History transferred successfully from ex1")) << part.out;
  EXPECT_TRUE(contains(part.out, "qvacctmrg: 2512-021 Cannot connect to Qorva_schedd on host ex2")) << part.out;
  const std::string second = onlyFile(d2);
  ASSERT_FALSE(second.empty()) << part.out;
  EXPECT_EQ(e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", second}, {}).out.find("job ex1.2 steps"),
            0u);
}

// A parallel step over ex1 and ex2: the master task starts on the first machine only, and the
// launcher it runs starts one task on each machine through that machine's startd.
TEST_F(MultiHost, AParallelStepRunsItsMasterOnTheFirstMachineAndATaskOnEach) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = workDir("cm", "parallel");
  std::ofstream(dir + "/parallel.cmd") << "# @ job_name = par\n# @ job_type = parallel\n# @ node = 2\n"
                                          "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                          "# @ output = par.out\n# @ error = par.err\n"
                                          "# @ notification = start\n# @ queue\n";
  std::ofstream(dir + "/master.sh") << "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
                                       "for h in $QORVA_PROCESSOR_LIST; do\n  "
                                    << QV_BIN_DIR
                                    << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                       "\"echo task $k on \\$(hostname) as \\$(id -un)\" > task.$k.out 2>&1 &\n"
                                       "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
  chmod((dir + "/master.sh").c_str(), 0755);
  passwd* pw = getpwnam(kUser.c_str());
  for (const char* f : {"parallel.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"parallel.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "the parallel step runs and its end reaches cm's history", "SchedLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  const bool ex1First = contains(out, "hosts=ex1 ex2 \n");
  E2E_STAGE(*cluster_, ex1First || contains(out, "hosts=ex2 ex1 \n"), "ex1",
            "the master task sees both hosts: " + out + e2e::fileText(dir + "/par.err"), "StarterLog");
  const std::string h0 = ex1First ? "ex1" : "ex2", h1 = ex1First ? "ex2" : "ex1";
  E2E_STAGE(*cluster_, contains(out, "task 0 on " + h0 + " as " + kUser + "\n"), h0,
            "task 0 runs on " + h0 + " as the user: " + out, "StarterLog");
  E2E_STAGE(*cluster_, contains(out, "task 1 on " + h1 + " as " + kUser + "\n"), h1,
            "task 1 runs on " + h1 + " as the user: " + out, "StarterLog");
  const std::string s0 = cluster_->log(h0, "StarterLog"), s1 = cluster_->log(h1, "StarterLog");
  EXPECT_TRUE(contains(s0, "Main task program started")) << s0;
  EXPECT_TRUE(contains(s0, "Parallel task started, task id = 0")) << s0;
  EXPECT_TRUE(contains(s1, "Parallel task started, task id = 1")) << s1;
  EXPECT_FALSE(contains(s1, "Main task program started")) << s1;
  // The master task's starter has the whole job from the schedd; the other machine's asks for none.
  EXPECT_TRUE(contains(s0, "cm.1.0 Received the whole job from the schedd on cm.")) << s0;
  EXPECT_FALSE(contains(s1, "Received the whole job")) << s1;
  EXPECT_TRUE(
      contains(cluster_->log("cm", "SchedLog"), "handleCompletion: Send CompleteJobCmd for step cm.1.0 to 1 machines."))
      << cluster_->logLines("cm", "SchedLog", "CompleteJob");
  // The start order goes to the first machine only.
  const std::string sched = cluster_->log("cm", "SchedLog");
  EXPECT_TRUE(contains(sched, "START_EXEC: Step cm.1.0 InitiateExecOutbound sent to Startd on " + h0))
      << cluster_->logLines("cm", "SchedLog", "START_EXEC");
  EXPECT_FALSE(contains(sched, "InitiateExecOutbound sent to Startd on " + h1))
      << cluster_->logLines("cm", "SchedLog", "START_EXEC");
  // One start-up mail, from the master task's machine, naming both machines.
  const std::string mail = cluster_->mailText(h0);
  EXPECT_EQ(e2e::occurrences(mail, "Your job step, \"cm.1.0\" has started."), 1) << mail;
  EXPECT_EQ(e2e::occurrences(cluster_->mailText(h1), "has started."), 0) << cluster_->mailText(h1);
  // It goes to the user who submitted the job, on the submitting machine.
  EXPECT_EQ(mail.rfind("to " + kUser + "@cm\n----\nTo: " + kUser + "@cm\n", 0), 0u) << mail;
  EXPECT_TRUE(contains(mail, "Job Step Type: Parallel")) << mail;
  EXPECT_TRUE(contains(mail, "Number of Tasks: 2")) << mail;
  for (const std::string& h : {h0, h1}) EXPECT_TRUE(contains(mail, "\n" + h + " ")) << h << ": " << mail;
  EXPECT_TRUE(contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history("cm");
  // The history keeps one usage of the dispatch for each machine.
  const std::string usages = e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", "-u",
                                              e2e::hostDir(cluster_->spec(), "cm") + "/spool/history"},
                                             {})
                                 .out;
  EXPECT_EQ(e2e::occurrences(usages, "\nusage "), 2) << usages;
  for (const std::string& h : {h0, h1})
    EXPECT_EQ(e2e::occurrences(usages, "\nusage " + h + " dispatch 1 step "), 1) << h << ": " << usages;
  // Nothing of the step is left in either execute directory once both machines let it go.
  for (const std::string& h : {h0, h1}) {
    const std::string exec = e2e::hostDir(cluster_->spec(), h) + "/execute";
    ASSERT_TRUE(std::filesystem::is_directory(exec)) << exec;
    auto left = [&] {
      std::string names;
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(exec, ec))
        if (contains(e.path().filename().string(), "cm.1.0")) names += e.path().filename().string() + " ";
      return names;
    };
    EXPECT_TRUE(e2e::waitFor([&] { return left().empty(); }, kDeadline)) << h << ": " << left();
    // Nor does any process of the user run on either machine.
    const uid_t user = getpwnam(kUser.c_str())->pw_uid;
    const pid_t startd = cluster_->daemonPid(h, "Qorva_startd");
    ASSERT_GT(startd, 0) << h;
    std::string procs;
    EXPECT_TRUE(e2e::waitFor(
        [&] {
          procs = e2e::processesOfUserBeside(startd, user);
          return procs.empty();
        },
        kDeadline))
        << h << ":\n"
        << procs;
  }
}

// The same step with the launcher asking each machine for its task manager (130): fake_zrxd
// runs as the one process of the machine's ready tasks and reports its task's pid (122).
TEST_F(MultiHost, AParallelStepsTaskManagersStartOnEachMachineAndReportTheirPids) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = workDir("cm", "zrx");
  std::ofstream(dir + "/zrx.cmd") << "# @ job_name = zrx\n# @ job_type = parallel\n# @ node = 2\n"
                                     "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                     "# @ output = zrx.out\n# @ error = zrx.err\n"
                                     "# @ notification = never\n# @ queue\n";
  std::ofstream(dir + "/master.sh") << "#!/bin/sh\nk=0\nfor h in $QORVA_PROCESSOR_LIST; do\n  " << QV_BIN_DIR
                                    << "/fake_launcher -m 130 -h $h -s $QORVA_STEP_ID -- \"" << QV_BIN_DIR
                                    << "/fake_zrxd -x 'echo zrx on \\$(hostname)'\" > zrx.$k.out 2>&1 &\n"
                                       "  k=$((k+1))\ndone\nwait\ncat zrx.*.out\n";
  chmod((dir + "/master.sh").c_str(), 0755);
  passwd* pw = getpwnam(kUser.c_str());
  for (const char* f : {"zrx.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"zrx.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "cm", "the parallel step runs and its end reaches cm's history", "SchedLog");
  const std::string out = e2e::fileText(dir + "/zrx.out");
  for (const char* h : {"ex1", "ex2"}) {
    E2E_STAGE(*cluster_, contains(out, std::string("zrx on ") + h + "\n"), h,
              std::string("the task manager runs on ") + h + ": " + out + e2e::fileText(dir + "/zrx.err"),
              "StarterLog");
    const std::string log = cluster_->log(h, "StarterLog");
    EXPECT_TRUE(contains(log, "All parallel task started")) << h << "\n" << log;
    EXPECT_TRUE(contains(log, "Received task instance pids  Task[0]=")) << h << "\n" << log;
  }
  EXPECT_TRUE(contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history("cm");
}

}  // namespace

// A machine gone for good while a step runs there: ex2's daemons are killed (the monitoring
// interval is long, so the negotiator does not mark ex2 down by itself), then the
// administrator's "qvcancel -f ex2" on cm tells the negotiator, which marks ex2 Down and has
// the step's schedd (ex1) take the step off ex2. An ordinary user's qvcancel -f is refused.
class MultiHostForcedCancel : public MultiHost {
 protected:
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"})
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "MACHINE_UPDATE_INTERVAL = 600\n";
  }
};

TEST_F(MultiHostForcedCancel, TheStepLeavesTheLostMachineWhichShowsDown) {
  START_ALL();
  AWAIT_MACHINES("cm");
  std::string dir = sampleJob("ex1", "forced", "ex2", true);
  CommandResult sub = cluster_->command("ex1", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "ex1", "qvsubmit on ex1: " + sub.out + sub.err, "SchedLog");
  bool running = e2e::waitFor([&] { return runningOn("ex1", "ex1.1.0") == "ex2"; }, kDeadline);
  E2E_STAGE(*cluster_, running, "ex1", "the step runs on ex2", "NegotiatorLog");

  // The master is stopped first, so it restarts nothing, and killed last: a startd that finds
  // itself orphaned shuts down in order and tells the negotiator, which is not a machine lost.
  pid_t startd = cluster_->daemonPid("ex2", "Qorva_startd");
  std::vector<pid_t> doomed = e2e::childrenNamed(startd, "Qorva_starter");
  ASSERT_EQ(kill(cluster_->masterPid("ex2"), SIGSTOP), 0);
  doomed.push_back(startd);
  doomed.push_back(cluster_->daemonPid("ex2", "Qorva_schedd"));
  for (pid_t p : doomed)
    if (p > 0) kill(p, SIGKILL);
  ASSERT_TRUE(e2e::waitFor(
      [&] {
        for (pid_t p : doomed)
          if (p > 0 && e2e::processAlive(p)) return false;
        return true;
      },
      kDeadline));
  ASSERT_EQ(cluster_->killMaster("ex2", SIGKILL), 0);
  // The job's program may end now: no daemon is left on ex2 to report it.
  std::ofstream(dir + "/marker") << "go\n";

  CommandResult user = cluster_->command("cm", kUser, "qvcancel", {"-f", "ex2"});
  EXPECT_EQ(user.status, 1);
  EXPECT_TRUE(contains(user.out, "2512-025 Only the Qorvane administrator is permitted to issue this command."))
      << user.out << user.err;
  std::string where;
  e2e::waitFor([&] { return (where = runningOn("ex1", "ex1.1.0")) != "?"; }, kDeadline);
  EXPECT_EQ(where, "ex2") << "an ordinary user's qvcancel -f changed the step";

  CommandResult admin = cluster_->command("cm", cluster_->spec().adminUser, "qvcancel", {"-f", "ex2"});
  EXPECT_EQ(admin.status, 0) << admin.out << admin.err;
  EXPECT_EQ(admin.out, "qvcancel -f: Cancel command has been sent to the central manager.\n") << admin.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Queued MachineDownCommand for step ex1.1.0", kDeadline), "cm",
            "the negotiator tells ex1's schedd that the step lost ex2", "NegotiatorLog");
  std::string st;
  bool down = e2e::waitFor(
      [&] {
        std::vector<std::string> row = e2e::rowOf(st = cluster_->command("cm", kUser, "qvstatus", {}).out, "ex2");
        return row.size() >= 5 && row[4] == "Down";
      },
      kDeadline);
  E2E_STAGE(*cluster_, down, "cm", "qvstatus shows ex2 Down:\n" + st, "NegotiatorLog");
  bool left = e2e::waitFor(
      [&] {
        const std::string on = runningOn("ex1", "ex1.1.0");
        return on != "ex2" && on != "?";
      },
      kDeadline);
  E2E_STAGE(*cluster_, left, "ex1", "the step leaves ex2:\n" + cluster_->command("ex1", kUser, "qvq", {}).out,
            "SchedLog");
  // ex1's schedd stored the failure on the step's status for ex2, in its job queue (or in
  // the history once the step has ended).
  const std::string failed = "The following machines failed while attempting to run the job step:\n\tex2\n";
  const std::string spool = e2e::hostDir(cluster_->spec(), "ex1") + "/spool/";
  bool stored = e2e::waitFor(
      [&] {
        return contains(e2e::fileText(spool + "job_queue.pag"), failed) ||
               contains(e2e::fileText(spool + "history"), failed);
      },
      kDeadline);
  E2E_STAGE(*cluster_, stored, "ex1", "the step's status names ex2 as the failed machine", "SchedLog");
}

// An advance reservation of ex1 under the backfill scheduler: while it is ACTIVE another
// user's jobs stay off ex1 (the first runs on ex2, the second waits though ex1 is free), and
// the job bound to it runs on ex1. Removed, it leaves no reservation to report.
class MultiHostReservation : public MultiHost {
 protected:
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"}) {
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 5\nRESERVATION_MIN_ADVANCE_TIME = 0\n"
             "RESERVATION_REMOVAL_DELAY = 5\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION D_NEGOTIATE\n"
             "SCHEDD_DEBUG = D_FULLDEBUG D_RESERVATION\n";
      std::ofstream(e2e::hostDir(cluster_->spec(), h) + "/admin", std::ios::app)
          << kUser << ": type = user\n    max_reservations = 2\n";
    }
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
  // A job of user in cm's work directory name: the sample program with a wall-clock limit
  // (waiting for its marker when wait is set), held when held is set.
  std::string userJob(const std::string& user, const std::string& name, bool wait, bool held) {
    std::string dir = sampleJob("cm", name, "", wait);
    std::string text = e2e::fileText(dir + "/sample.cmd");
    text.replace(text.find("# @ queue"), 9,
                 std::string("# @ wall_clock_limit = 60\n") + (held ? "# @ hold = user\n" : "") + "# @ queue");
    std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
    passwd* pw = getpwnam(user.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(dir.c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }
};

TEST_F(MultiHostReservation, ABoundJobRunsOnTheReservedMachineWhileOtherWorkRunsBesideIt) {
  const std::string kOther = "qvtest2";
  START_ALL();
  AWAIT_MACHINES("cm");
  CommandResult made = cluster_->command("cm", kUser, "qvmkres", {"-t", startText(15), "-d", "5", "-h", "ex1"});
  E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres of ex1: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ(made.out, "qvmkres: The reservation cm.1.r has been successfully made.\n");
  const std::string id = "cm.1.r";

  // The job to bind, held until the reservation is active.
  const std::string boundDir = userJob(kUser, "bound", true, true);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, boundDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  bool known =
      e2e::waitFor([&] { return contains(cluster_->command("cm", kUser, "qvq", {}).out, "cm.1.0 "); }, kDeadline);
  E2E_STAGE(*cluster_, known, "cm", "the negotiator lists the held job", "NegotiatorLog");
  CommandResult bind = cluster_->command("cm", kUser, "qvbind", {"-R", id, "cm.1"});
  EXPECT_EQ(bind.out, "qvbind: Request to bind job steps to reservation " + id + " has been sent to Qorvane.\n")
      << bind.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: cmReservation::bind_step: Bind step cm.1.0 to reservation " + id + ".", kDeadline),
            "cm", "the negotiator binds cm.1.0", "NegotiatorLog");

  // The start is at most 75 s away.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                "cm", "NegotiatorLog",
                "RES: ReservationStartQueue::process: the state of Reservation " + id + " has been changed to ACTIVE",
                kDeadline + 75000),
            "cm", "the reservation becomes ACTIVE at its start", "NegotiatorLog");
  CommandResult longRes = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(longRes.out, "Status: ACTIVE")) << longRes.out << longRes.err;

  // Another user's job runs on ex2 though ex1 is free; the next waits, kept off ex1.
  const std::string otherDir = userJob(kOther, "other", true, false);
  sub = cluster_->command("cm", kOther, "qvsubmit", {"sample.cmd"}, otherDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  std::string where;
  bool onEx2 = e2e::waitFor([&] { return (where = runningOn("cm", "cm.2.0")) == "ex2"; }, kDeadline);
  E2E_STAGE(*cluster_, onEx2, "cm", "the other user's job runs on ex2, not the reserved ex1 (Running On " + where + ")",
            "NegotiatorLog");
  const std::string waitsDir = userJob(kOther, "waits", false, false);
  sub = cluster_->command("cm", kOther, "qvsubmit", {"sample.cmd"}, waitsDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES(schedule_by_nodes): Step cm.3.0 cannot run on machine ex1 because it would overlap "
                               "with a reservation.",
                               kDeadline),
            "cm", "the second job of " + kOther + " is kept off the reserved ex1", "NegotiatorLog");
  EXPECT_NE(runningOn("cm", "cm.3.0"), "ex1") << cluster_->command("cm", kUser, "qvq", {}).out;

  // Released, the bound job runs on ex1, inside the reservation.
  CommandResult rel = cluster_->command("cm", kUser, "qvhold", {"-r", "cm.1"}, boundDir);
  EXPECT_TRUE(contains(rel.out, "Hold command has been sent to the central manager.")) << rel.out << rel.err;
  bool onEx1 = e2e::waitFor([&] { return (where = runningOn("cm", "cm.1.0")) == "ex1"; }, kDeadline);
  E2E_STAGE(*cluster_, onEx1, "cm", "the bound job runs on the reserved ex1 (Running On " + where + ")",
            "NegotiatorLog");
  EXPECT_TRUE(contains(cluster_->log("cm", "NegotiatorLog"),
                       "RES: Calling do_dispatching for reservation " + id + " with 1 steps"));
  CommandResult block = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(block.out, "        Job Steps: 1\n")) << block.out << block.err;
  EXPECT_TRUE(contains(block.out, "cm.1.0")) << block.out;

  // Both running jobs end; the removed reservation lets the waiting one run.
  std::ofstream(boundDir + "/marker") << "go\n";
  std::ofstream(otherDir + "/marker") << "go\n";
  CommandResult removed = cluster_->command("cm", kUser, "qvrmres", {"-R", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  bool ended = e2e::waitFor(
      [&] {
        std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ") && contains(h, "job cm.3 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, ended, "cm", "the three jobs reach cm's history", "SchedLog");
  bool gone = e2e::waitFor(
      [&] {
        CommandResult q = cluster_->command("cm", kUser, "qvqres", {});
        return q.status == 0 && contains(q.out, "There is currently no reservation status to report.");
      },
      kDeadline);
  E2E_STAGE(*cluster_, gone, "cm", "the removed reservation is no longer listed", "NegotiatorLog");
}

// qvmkres -f submits the job with every step waiting for the reservation: Not Queued until it
// is made, then bound, and run on the reserved machine once it is ACTIVE. qvmkres -j reserves
// by another job's step and binds that step alone; qvchres -f binds a new job's step.
TEST_F(MultiHostReservation, AJobSubmittedByQvmkresWaitsNotQueuedIsBoundAndRunsInTheReservation) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = userJob(kUser, "made", true, false);
  CommandResult made =
      cluster_->command("cm", kUser, "qvmkres", {"-t", startText(15), "-d", "5", "-f", dir + "/sample.cmd"}, dir);
  E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres -f: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ(made.out,
            "qvmkres: The reservation cm.1.r has been successfully made.\n"
            "qv_make_reservation: The job \"cm.1\" has been submitted.\n")
      << made.err;
  const std::string id = "cm.1.r";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: enqueue_step_reservation: Reservation MAKERES doesn't exist. Step cm.1.0 has been "
                               "added to the orphanpath.",
                               kDeadline),
            "cm", "the submitted step waits Not Queued for its reservation", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "RES: MakeReservationCmd: Bind step cm.1.0 to reservation " + id,
                               kDeadline),
            "cm", "the make request binds the marked step", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: cmReservation::bind_step: Bind step cm.1.0 to reservation " + id + ".", kDeadline),
            "cm", "the step is bound to " + id, "NegotiatorLog");
  CommandResult block = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(block.out, "        Job Steps: 1\n")) << block.out << block.err;
  // The one reserved machine, from the line under "Nodes: 1".
  const std::string nodesLine = "            Nodes: 1\n";
  const size_t at = block.out.find(nodesLine);
  ASSERT_NE(at, std::string::npos) << block.out;
  std::string node = block.out.substr(at + nodesLine.size());
  node = node.substr(0, node.find('\n'));
  node.erase(0, node.find_first_not_of(' '));
  E2E_STAGE(*cluster_, node == "ex1" || node == "ex2", "cm", "the reservation holds an execution host: " + block.out,
            "NegotiatorLog");
  EXPECT_TRUE(contains(cluster_->command("cm", kUser, "qvq", {"-l", "cm.1.0"}).out, id));
  EXPECT_NE(runningOn("cm", "cm.1.0"), node) << "bound to a reservation not yet ACTIVE, it waits";

  // By another job's step: that step alone is bound (a held one, so it does not run).
  const std::string heldDir = userJob(kUser, "held", false, true);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, heldDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit of the held job: " + sub.out + sub.err, "SchedLog");
  bool known =
      e2e::waitFor([&] { return contains(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0 "); }, kDeadline);
  E2E_STAGE(*cluster_, known, "cm", "the negotiator lists the held job", "NegotiatorLog");
  CommandResult byStep =
      cluster_->command("cm", kUser, "qvmkres", {"-t", startText(15 + 600), "-d", "5", "-j", "cm.2.0"});
  E2E_STAGE(*cluster_, byStep.status == 0, "cm", "qvmkres -j: " + byStep.out + byStep.err, "NegotiatorLog");
  EXPECT_EQ(byStep.out, "qvmkres: The reservation cm.2.r has been successfully made.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: MakeReservationCmd: Bind step cm.2.0 only to reservation cm.2.r", kDeadline),
            "cm", "the make request by job step binds that step", "NegotiatorLog");

  // qvchres -f on the waiting cm.2.r: the new job's step chooses the machines and is bound.
  const std::string moreDir = userJob(kUser, "more", false, true);
  CommandResult changed =
      cluster_->command("cm", kUser, "qvchres", {"-f", moreDir + "/sample.cmd", "-R", "cm.2.r"}, moreDir);
  E2E_STAGE(*cluster_, changed.status == 0, "cm", "qvchres -f: " + changed.out + changed.err, "NegotiatorLog");
  EXPECT_EQ(changed.out,
            "qv_change_reservation: The job \"cm.3\" has been submitted.\n"
            "qvchres: The request to change reservation cm.2.r has been sent to Qorvane.\n")
      << changed.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "RES: ChangeReservationCmd: Bind step cm.3.0 to reservation cm.2.r", kDeadline),
            "cm", "the change by job command file binds the new job's step", "NegotiatorLog");

  // The start is at most 75 s away; the bound step runs on the reserved machine then.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                "cm", "NegotiatorLog",
                "RES: ReservationStartQueue::process: the state of Reservation " + id + " has been changed to ACTIVE",
                kDeadline + 75000),
            "cm", "the reservation becomes ACTIVE at its start", "NegotiatorLog");
  // An ACTIVE reservation's start does not move.
  CommandResult moved = cluster_->command("cm", kUser, "qvchres", {"-t", "+5", "-R", id});
  EXPECT_EQ(moved.status, 1) << moved.out << moved.err;
  EXPECT_TRUE(contains(moved.out + moved.err,
                       "qvchres: 2512-867 Unable to complete the request. qv_change_reservation() returns "
                       "RESERVATION_WRONG_STATE."))
      << moved.out << moved.err;
  std::string where;
  bool running = e2e::waitFor([&] { return (where = runningOn("cm", "cm.1.0")) == node; }, kDeadline);
  E2E_STAGE(
      *cluster_, running, "cm",
      "the bound step runs on the reserved " + node + " once its reservation is ACTIVE (Running On " + where + ")",
      "NegotiatorLog");
  block = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
  EXPECT_TRUE(contains(block.out, "Status: ACTIVE")) << block.out;
  EXPECT_TRUE(contains(cluster_->log("cm", "NegotiatorLog"),
                       "RES: Calling do_dispatching for reservation " + id + " with 1 steps"));

  std::ofstream(dir + "/marker") << "go\n";
  bool ended = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, "cm", "the bound job reaches cm's history", "SchedLog");
  CommandResult removed = cluster_->command("cm", kUser, "qvrmres", {"-R", "all"});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
}

// Refused requests print the code's text with 2512-876, end with status 1 and make nothing.
TEST_F(MultiHostReservation, RefusedRequestsNameTheirReasonAndMakeNothing) {
  const std::string kOther = "qvtest2";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string runDir = userJob(kUser, "runs", true, false);
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, runDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string otherDir = userJob(kOther, "others", false, true);
  sub = cluster_->command("cm", kOther, "qvsubmit", {"sample.cmd"}, otherDir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit as " + kOther + ": " + sub.out + sub.err, "SchedLog");
  std::string where;
  bool running = e2e::waitFor(
      [&] {
        where = runningOn("cm", "cm.1.0");
        return (where == "ex1" || where == "ex2") && contains(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, "cm", "the first job runs and the held one is listed", "NegotiatorLog");

  // Two made, far apart, fill qvtest's max_reservations = 2.
  for (int k = 1; k <= 2; k++) {
    CommandResult made = cluster_->command("cm", kUser, "qvmkres", {"-t", startText(3600 * k), "-d", "5", "-n", "1"});
    E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres " + std::to_string(k) + ": " + made.out + made.err,
              "NegotiatorLog");
  }
  struct Case {
    const char* user;
    std::vector<std::string> args;
    const char* code;
  } cases[] = {
      {"qvtest", {"-t", startText(-3600), "-d", "5", "-n", "1"}, "RESERVATION_TOO_CLOSE"},
      {"qvtest2", {"-t", startText(4 * 3600), "-d", "5", "-n", "1"}, "RESERVATION_NO_PERMISSION"},
      {"qvtest", {"-t", startText(5 * 3600), "-d", "5", "-n", "1"}, "RESERVATION_USER_LIMIT_EXCEEDED"},
  };
  for (const Case& k : cases) {
    CommandResult r = cluster_->command("cm", k.user, "qvmkres", k.args);
    EXPECT_EQ(r.status, 1) << k.code << ": " << r.out << r.err;
    EXPECT_TRUE(contains(
        r.out + r.err,
        std::string("2512-876 The reservation has not been created. qv_make_reservation() returns ") + k.code + "."))
        << k.code << ": " << r.out << r.err;
  }
  // The machine checks come after the limit check: with one of the two given back, they answer.
  CommandResult gone = cluster_->command("cm", kUser, "qvrmres", {"-R", "cm.2.r"});
  EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
  bool removed = e2e::waitFor([&] { return !contains(cluster_->command("cm", kUser, "qvqres", {}).out, "cm.2.r"); },
                              kDeadline + 15000);
  E2E_STAGE(*cluster_, removed, "cm", "cm.2.r is removed", "NegotiatorLog");
  Case machines[] = {
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-n", "9"}, "RESERVATION_NOT_ENOUGH_NODES"},
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-h", "nosuch"}, "RESERVATION_HOST_UNKNOWN"},
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-j", "cm.1.0"}, "RESERVATION_JOBSTEP_NOT_IDLE"},
      {"qvtest", {"-t", startText(6 * 3600), "-d", "5", "-j", "cm.2.0"}, "RESERVATION_NO_PERMISSION"},
  };
  for (const Case& k : machines) {
    CommandResult r = cluster_->command("cm", k.user, "qvmkres", k.args);
    EXPECT_EQ(r.status, 1) << k.code << ": " << r.out << r.err;
    EXPECT_TRUE(contains(
        r.out + r.err,
        std::string("2512-876 The reservation has not been created. qv_make_reservation() returns ") + k.code + "."))
        << k.code << ": " << r.out << r.err;
  }
  CommandResult list = cluster_->command("cm", kUser, "qvqres", {});
  EXPECT_TRUE(contains(list.out, "cm.1.r")) << list.out;
  for (const char* id : {"cm.2.r", "cm.3.r", "cm.4.r", "cm.5.r", "cm.6.r", "cm.7.r", "cm.8.r", "cm.9.r"})
    EXPECT_FALSE(contains(list.out, id)) << id << " was made: " << list.out;
  EXPECT_EQ(cluster_->command("cm", kUser, "qvq", {"-l", "cm.2.0"}).out.find("cm.1.r"), std::string::npos);
  std::ofstream(runDir + "/marker") << "go\n";
  cluster_->command("cm", kUser, "qvrmres", {"-R", "all"});
}

// A reservation of ex2 made on cm lives through its timetable while its daemons are upset: the
// reserving schedd (cm's) is killed and restarted by its master and reads the reservation back
// from its queue file; ex2's startd is shut down before the setup begins, so the setup check
// mails the administrators and the owner that ex2 is unusable; qvqres -l shows SETUP before
// the start and ACTIVE at it, and the restarted schedd takes the ACTIVE copy as an update of the
// one it read back. The setup time is wider than the other cases' so that the listing meets the
// SETUP state on a loaded machine.
class MultiHostReservationTimetable : public MultiHostReservation {
 protected:
  void SetUp() override {
    MultiHostReservation::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"})
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "RESERVATION_SETUP_TIME = 20\n";
    // cm's schedd keeps the reservation history.
    std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app)
        << "ACCT = A_ON A_RES\nRESERVATION_HISTORY = " << historyPath() << "\n";
  }
  std::string historyPath() const { return e2e::hostDir(cluster_->spec(), "cm") + "/spool/reservation_history"; }
  // The status line of qvqres -l for id ("" when it is not listed).
  std::string statusOf(const std::string& id, std::string* listing) {
    CommandResult r = cluster_->command("cm", kUser, "qvqres", {"-l", "-R", id});
    *listing = r.out + r.err;
    const std::string piece = "           Status: ";
    const size_t at = r.out.find(piece);
    if (at == std::string::npos) return "";
    return r.out.substr(at + piece.size(), r.out.find('\n', at) - at - piece.size());
  }
};

TEST_F(MultiHostReservationTimetable, AScheddRestartAndAStartdDownDoNotStopTheReservation) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string id = "cm.1.r";
  CommandResult made = cluster_->command("cm", kUser, "qvmkres", {"-t", startText(60), "-d", "1", "-h", "ex2"});
  E2E_STAGE(*cluster_, made.status == 0, "cm", "qvmkres of ex2: " + made.out + made.err, "NegotiatorLog");
  EXPECT_EQ(made.out, "qvmkres: The reservation " + id + " has been successfully made.\n");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "SchedLog", "RES: ChangeReservationCmd: Received Reservation " + id, kDeadline),
            "cm", "cm's schedd receives the new reservation from the negotiator", "SchedLog");
  {
    CommandResult list = cluster_->command("cm", kUser, "qvqres", {});
    std::vector<std::string> row = e2e::rowOf(list.out, id);
    // id, owner, state, start date, start time, duration, nodes
    ASSERT_EQ(row.size(), 7u) << list.out << list.err;
    EXPECT_EQ(row[1], kUser) << list.out;
    EXPECT_EQ(row[2], "W") << list.out;
    EXPECT_EQ(row[5], "1") << list.out;
    EXPECT_EQ(row[6], "1") << list.out;
  }
  std::string before;
  ASSERT_EQ(statusOf(id, &before), "WAITING") << before;

  // ex2's master is stopped so that it starts nothing again, then its startd shuts down in
  // order and tells the negotiator. The master goes on at the end of the case whatever happens.
  const pid_t ex2Master = cluster_->masterPid("ex2");
  ASSERT_GT(ex2Master, 0);
  ASSERT_EQ(kill(ex2Master, SIGSTOP), 0);
  struct Resume {
    pid_t p;
    ~Resume() { kill(p, SIGCONT); }
  } resume{ex2Master};
  const pid_t startd = cluster_->daemonPid("ex2", "Qorva_startd");
  ASSERT_GT(startd, 0);
  ASSERT_EQ(kill(startd, SIGTERM), 0);
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "STARTD shutdown for \"ex2\"", kDeadline), "cm",
            "the negotiator hears that ex2's startd shut down", "NegotiatorLog");

  // cm's schedd is killed; its master starts it again and it reads the reservation back.
  const std::string stored = "RES: ChangeReservationCmd: Store Reservation " + id + " in ReservationQueue";
  const std::string updated = "RES: ChangeReservationCmd: Update Reservation " + id + " in ReservationQueue";
  const int storedBefore = e2e::occurrences(cluster_->log("cm", "SchedLog"), stored);
  const int updatedBefore = e2e::occurrences(cluster_->log("cm", "SchedLog"), updated);
  const pid_t schedd = cluster_->daemonPid("cm", "Qorva_schedd");
  ASSERT_GT(schedd, 0);
  ASSERT_EQ(kill(schedd, SIGKILL), 0);
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "SchedLog",
                         "RES: QmDaemon::reservationFromSpool: Reservation " + id + " has been added to", kDeadline),
      "cm", "the restarted schedd reads the reservation back from its queue file", "SchedLog");
  EXPECT_NE(cluster_->daemonPid("cm", "Qorva_schedd"), schedd);
  std::string after;
  EXPECT_TRUE(e2e::waitFor([&] { return statusOf(id, &after) == "WAITING" && after == before; }, kDeadline))
      << "before:\n"
      << before << "after:\n"
      << after;

  // The setup begins 20 s before the start (at most 120 s after the make); the listing shows it.
  std::string listing;
  const bool setup = e2e::waitFor([&] { return statusOf(id, &listing) == "SETUP"; }, kDeadline + 150000);
  E2E_STAGE(*cluster_, setup, "cm", "qvqres -l shows SETUP before the start: " + listing, "NegotiatorLog");
  const std::string subject = "2544-800 Action Required for Reservation " + id;
  const std::string line = "   ex2:\t2544-803 Startd is not running.\n";
  std::string mail;
  const bool mailed = e2e::waitFor(
      [&] {
        mail = cluster_->mailText("cm");
        return contains(mail, subject);
      },
      kDeadline);
  E2E_STAGE(*cluster_, mailed, "cm", "the setup check mails that ex2 is unusable:\n" + mail, "NegotiatorLog");
  EXPECT_EQ(e2e::occurrences(mail, subject), 1) << mail;
  EXPECT_EQ(e2e::occurrences(mail, line), 1) << mail;
  EXPECT_TRUE(contains(mail, "to " + kUser + "\n")) << mail;
  EXPECT_TRUE(contains(mail, "to " + cluster_->spec().adminUser + "\n")) << mail;

  const bool active = e2e::waitFor([&] { return statusOf(id, &listing) == "ACTIVE"; }, kDeadline + 30000);
  E2E_STAGE(*cluster_, active, "cm", "the reservation becomes ACTIVE at its start, ex2 down or not: " + listing,
            "NegotiatorLog");
  // The restarted schedd had it: the ACTIVE copy updates the entry read back.
  EXPECT_TRUE(e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "SchedLog"), updated) > updatedBefore; },
                           kDeadline))
      << cluster_->logLines("cm", "SchedLog", id);
  EXPECT_EQ(e2e::occurrences(cluster_->log("cm", "SchedLog"), stored), storedBefore)
      << cluster_->logLines("cm", "SchedLog", id);
  EXPECT_EQ(e2e::occurrences(cluster_->mailText("cm"), subject), 1) << cluster_->mailText("cm");

  CommandResult removed = cluster_->command("cm", kUser, "qvrmres", {"-R", id});
  EXPECT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "qvrmres: The request to remove reservations has been sent to the central manager.\n");
  const bool gone = e2e::waitFor(
      [&] {
        CommandResult q = cluster_->command("cm", kUser, "qvqres", {});
        return q.status == 0 && contains(q.out, "There is currently no reservation status to report.");
      },
      kDeadline);
  E2E_STAGE(*cluster_, gone, "cm", "the removed reservation is no longer listed", "NegotiatorLog");
  // The schedd takes it off its queue file and writes its history line: id, owner, group, ...
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "SchedLog",
                               "RES: RemoveReservationCmd: Removed Reservation " + id + " from ReservationQueue, rc=0.",
                               kDeadline),
            "cm", "the schedd removes the reservation from its queue file", "SchedLog");
  const std::string hist = e2e::fileText(historyPath());
  EXPECT_EQ(e2e::occurrences(hist, id + "!" + kUser + "!"), 1) << hist;
  EXPECT_TRUE(contains(hist, "!ex2!")) << hist;
}

// The backfill scheduler over two execution machines of one starter each: a step of two nodes
// runs on both; then, while a job holds ex1, a step of two nodes becomes the top dog holding
// ex1 and ex2 for A's end, a short job backfills on ex2 and a long one waits for the top dog.
class MultiHostBackfill : public MultiHost {
 protected:
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"})
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
  }
  // A serial job in cm's work directory name with a wall-clock limit; on names its machine
  // ("" anywhere); wait makes it wait for its marker.
  std::string serialJob(const std::string& name, int limit, const std::string& on, bool wait) {
    std::string dir = sampleJob("cm", name, on, wait);
    std::string text = e2e::fileText(dir + "/sample.cmd");
    text.replace(text.find("# @ queue"), 9, "# @ wall_clock_limit = " + std::to_string(limit) + "\n# @ queue");
    std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
    return dir;
  }
  // A parallel job of two nodes, one task on each: its master starts the task on each machine
  // through the launcher, and the output names the hosts.
  std::string parallelJob(const std::string& name, int limit) {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/parallel.cmd") << "# @ job_name = " << name
                                         << "\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                            "# @ wall_clock_limit = "
                                         << limit
                                         << "\n# @ executable = master.sh\n# @ output = par.out\n"
                                            "# @ error = par.err\n# @ notification = never\n# @ queue\n";
    std::ofstream(dir + "/master.sh") << "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
                                         "for h in $QORVA_PROCESSOR_LIST; do\n  "
                                      << QV_BIN_DIR
                                      << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                         "\"echo task $k on \\$(hostname)\" > task.$k.out 2>&1 &\n"
                                         "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
    chmod((dir + "/master.sh").c_str(), 0755);
    passwd* pw = getpwnam(kUser.c_str());
    for (const char* f : {"parallel.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }
  void submit(const std::string& dir, const std::string& file) {
    CommandResult r = cluster_->command("cm", kUser, "qvsubmit", {file}, dir);
    E2E_STAGE(*cluster_, r.status == 0, "cm", "qvsubmit " + dir + "/" + file + ": " + r.out + r.err, "SchedLog");
  }
  // Both tasks of a two-node step ran, one on each execution machine.
  void expectBothHosts(const std::string& dir) {
    const std::string out = e2e::fileText(dir + "/par.out");
    EXPECT_TRUE(contains(out, "hosts=ex1 ex2 \n") || contains(out, "hosts=ex2 ex1 \n")) << out;
    EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
  }
};

TEST_F(MultiHostBackfill, StepsOfTwoNodesRunAndHoldTheirMachinesAsTopDog) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string first = parallelJob("first", 60);
  ASSERT_NO_FATAL_FAILURE(submit(first, "parallel.cmd"));
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the two-node step runs under BACKFILL and completes", "NegotiatorLog");
  expectBothHosts(first);

  // A holds ex1 (limit 120 s) until its marker is written.
  const std::string a = serialJob("a", 120, "ex1", true);
  ASSERT_NO_FATAL_FAILURE(submit(a, "sample.cmd"));
  bool aRuns = e2e::waitFor([&] { return runningOn("cm", "cm.2.0") == "ex1"; }, kDeadline);
  E2E_STAGE(*cluster_, aRuns, "cm", "A runs on ex1", "NegotiatorLog");
  // B needs both machines: it is the top dog, due when A's limit ends.
  const std::string b = parallelJob("b", 60);
  ASSERT_NO_FATAL_FAILURE(submit(b, "parallel.cmd"));
  const std::string topDog = "BF PR: TopDog = cm.3.0, now = ";
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", topDog, kDeadline), "cm",
            "the two-node step B becomes the top dog", "NegotiatorLog");
  {
    const std::string text = cluster_->log("cm", "NegotiatorLog");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(text, m1, std::regex("step cm\\.2\\.0 dispatch time is (\\d+)")))
        << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
    ASSERT_TRUE(std::regex_search(text, m2, std::regex("BF PR: TopDog = cm\\.3\\.0, now = (\\d+), future = (\\d+)")))
        << cluster_->logLines("cm", "NegotiatorLog", "TopDog");
    // A's end is its dispatch plus its limit; the schedd's report of A may set the dispatch
    // time a little later (its own clock), and the end follows it. The top dog is due at the
    // end the negotiator held last before reckoning.
    const std::string before = text.substr(0, static_cast<size_t>(m2.position(0)));
    const std::regex endRe("step cm\\.2\\.0 (?:reconstructed )?end time is (\\d+)");
    long end = 0;
    for (auto it = std::sregex_iterator(before.begin(), before.end(), endRe); it != std::sregex_iterator(); ++it)
      end = std::stol((*it)[1].str());
    ASSERT_NE(end, 0) << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
    EXPECT_GE(end, std::stol(m1[1].str()) + 120) << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
    EXPECT_LE(std::labs(std::stol(m2[2].str()) - end), 1) << m2[0].str() << "\n"
                                                          << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
  }
  // C (20 s) ends before B's start: it backfills on ex2 and completes while B waits.
  const std::string c = serialJob("c", 20, "", false);
  ASSERT_NO_FATAL_FAILURE(submit(c, "sample.cmd"));
  bool cRan = e2e::waitFor([&] { return contains(history("cm"), "job cm.4 "); }, kDeadline);
  E2E_STAGE(*cluster_, cRan, "cm", "C backfills beside the waiting top dog and ends", "NegotiatorLog");
  EXPECT_TRUE(contains(e2e::fileText(c + "/sample.out"), "QORVA_STEP_ID=cm.4.0")) << e2e::fileText(c + "/sample.err");
  EXPECT_FALSE(contains(history("cm"), "job cm.3 ")) << "B ran before A's end";
  // D (600 s) would still run at B's start on a machine B holds: it waits.
  const std::string d = serialJob("d", 600, "", false);
  ASSERT_NO_FATAL_FAILURE(submit(d, "sample.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "BF PR: Step cm.5.0 interferes with top dog.", kDeadline), "cm",
            "D is held to the top dog's start", "NegotiatorLog");
  {
    const std::string q = cluster_->command("cm", kUser, "qvq", {}).out;
    std::vector<std::string> row = e2e::rowOf(q, "cm.5.0");
    EXPECT_TRUE(row.size() > 4 && row[4] == "I") << q;  // id, owner, date, time, ST
  }

  std::ofstream(a + "/marker") << "go\n";
  bool all = e2e::waitFor(
      [&] {
        const std::string h = history("cm");
        return contains(h, "job cm.3 ") && contains(h, "job cm.5 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, "cm", "after A, B and then D run to their end", "NegotiatorLog");
  const std::string h = history("cm");
  for (int n = 2; n <= 5; n++)
    EXPECT_TRUE(contains(h, "step cm." + std::to_string(n) + ".0 state COMPLETED completion 0 exit 0")) << h;
  expectBothHosts(b);
  const std::string text = cluster_->log("cm", "NegotiatorLog");
  const size_t bStart = text.find("Step cm.3.0 can start\n");
  const size_t cStart = text.find("Step cm.4.0 can start\n");
  const size_t dStart = text.find("Step cm.5.0 can start\n");
  ASSERT_NE(bStart, std::string::npos);
  ASSERT_NE(cStart, std::string::npos);
  ASSERT_NE(dStart, std::string::npos);
  EXPECT_LT(cStart, bStart) << "C is dispatched before the top dog";
  EXPECT_GT(dStart, bStart) << "D is not dispatched before the top dog";
}

// A step with a task geometry of two rows under the backfill scheduler is accepted at arrival
// and placed row by row, one machine per row: it runs its tasks on both machines.
TEST_F(MultiHostBackfill, AStepWithATaskGeometryRunsOneRowOnEachMachine) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("geometry", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36, "# @ task_geometry = {(0) (1)}\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "schedule_by_task_geometry:Step cm.1.0 is looking at Machine",
                               kDeadline),
            "cm", "the step is placed by its task geometry", "NegotiatorLog");
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the task-geometry step runs under BACKFILL and completes", "NegotiatorLog");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "cannot be scheduled")) << "not turned back";
  expectBothHosts(dir);
}

// Two starters on each execution machine, so one can run a row of two tasks.
class MultiHostBackfillShares : public MultiHostBackfill {
 protected:
  std::vector<e2e::HostSpec> hostSpecs() const override {
    return {{"cm", true, false, -1}, {"ex1", true, true, 2}, {"ex2", true, true, 2}};
  }
};

// Rows of two tasks and of one: the machine of the first row runs two tasks, the other one, and
// the master's processor list names the first machine twice.
TEST_F(MultiHostBackfillShares, EachMachineOfAGeometryStepRunsItsRowsTasks) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("rows", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36, "# @ task_geometry = {(0,1) (2)}\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the step of two rows runs under BACKFILL and completes", "NegotiatorLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  EXPECT_TRUE(contains(out, "hosts=ex1 ex1 ex2 \n") || contains(out, "hosts=ex2 ex2 ex1 \n")) << out;
  for (int k = 0; k < 3; k++) EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on ex")) << out;
  EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
}

// Four tasks in blocks of two: each machine of two starters takes one block, and the master's
// processor list names each machine twice.
TEST_F(MultiHostBackfillShares, AStepWithABlockingFactorRunsABlockOnEachMachine) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("blocks", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36, "# @ blocking = 2\n# @ total_tasks = 4\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "schedule_by_blocking: Step cm.1.0 has blocking factor = 2, tasks = 4, remainder=0",
                               kDeadline),
            "cm", "the step is placed by its blocking factor", "NegotiatorLog");
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the blocking step runs under BACKFILL and completes", "NegotiatorLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  EXPECT_TRUE(contains(out, "hosts=ex1 ex1 ex2 ex2 \n") || contains(out, "hosts=ex2 ex2 ex1 ex1 \n")) << out;
  for (int k = 0; k < 4; k++) EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on ex")) << out;
  EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
}

// Three tasks with unlimited blocking: packed on the machines with the most free task slots
// first, two on one machine of two starters and the third on the other.
TEST_F(MultiHostBackfillShares, AStepWithUnlimitedBlockingIsPackedOnTheMachines) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("packed", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36,
                 "# @ blocking = unlimited\n# @ total_tasks = 3\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "schedule_by_packing: Step cm.1.0 can start", kDeadline), "cm",
            "the step is packed", "NegotiatorLog");
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the packed step runs under BACKFILL and completes", "NegotiatorLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  EXPECT_TRUE(contains(out, "hosts=ex1 ex1 ex2 \n") || contains(out, "hosts=ex2 ex2 ex1 \n")) << out;
  for (int k = 0; k < 3; k++) EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on ex")) << out;
  EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
}

// Switch windows of a parallel step: ex1 and ex2 each have one adapter of the stand-in switch
// (sn0, one window, each host its own state directory), and the job asks for a user-space
// window on it for its MPI protocol.
class MultiHostSwitch : public MultiHost {
 protected:
  static int windowOf(const std::string& h) { return h == "ex1" ? 5 : 6; }
  // The network id of h's adapter sn0: one switch fabric unless a case says otherwise.
  virtual int networkOf(const std::string& /*h*/) const { return 77; }
  std::string switchDir(const std::string& h) { return e2e::hostDir(cluster_->spec(), h) + "/switch"; }
  std::string holder(const std::string& h) {
    return e2e::fileText(switchDir(h) + "/sn0." + std::to_string(windowOf(h)));
  }

  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    std::string stanzas;
    for (const char* h : {"ex1", "ex2"})
      stanzas += std::string("sw_") + h + ": type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n" +
                 "    switch_windows = " + std::to_string(windowOf(h)) +
                 "\n    logical_id = " + (std::string(h) == "ex1" ? "1" : "2") +
                 "\n    network_id = " + std::to_string(networkOf(h)) + "\n";
    for (const char* h : {"cm", "ex1", "ex2"}) {
      const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(adminFile);
      for (const char* m : {"ex1", "ex2"}) {
        const std::string head = std::string(m) + ": type = machine\n";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at + head.size(), std::string("    adapter_stanzas = sw_") + m + "\n");
      }
      std::ofstream(adminFile, std::ios::trunc) << text << stanzas;
    }
    std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app)
        << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
    for (const char* h : {"ex1", "ex2"}) {
      ASSERT_TRUE(std::filesystem::create_directories(switchDir(h)));
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "SWITCH_STANDIN_DIR = " << switchDir(h) << "\nSTARTER_DEBUG = D_FULLDEBUG D_SWITCH\n"
          << "MAX_STARTERS = 2\n";  // a second step waits for the window, not for a slot
    }
  }

  // A parallel step over both machines asking for a window of sn0; each task waits for the
  // file go in the job's directory. Returns the directory.
  std::string switchJob(const std::string& name) {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/par.cmd") << "# @ job_name = " << name
                                    << "\n# @ job_type = parallel\n# @ node = 2\n"
                                       "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                       "# @ network.MPI = sn0,not_shared,US\n"
                                       "# @ output = par.out\n# @ error = par.err\n"
                                       "# @ notification = never\n# @ queue\n";
    std::ofstream(dir + "/master.sh") << "#!/bin/sh\nk=0\nfor h in $QORVA_PROCESSOR_LIST; do\n  " << QV_BIN_DIR
                                      << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                         "\"while [ ! -e go ]; do sleep 0.2; done; echo task $k on \\$(hostname)\" "
                                         "> task.$k.out 2>&1 &\n"
                                         "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
    chmod((dir + "/master.sh").c_str(), 0755);
    passwd* pw = getpwnam(kUser.c_str());
    for (const char* f : {"par.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }

  // The state column of h in qvstatus on cm ("" when not listed).
  std::string startdState(const std::string& h) {
    std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvstatus", {}).out, h);
    return row.size() >= 5 ? row[4] : "";
  }
};

// Each machine holds its window for the step while it runs and frees it after; a second such
// job is dispatched only once the first has let its windows go.
TEST_F(MultiHostSwitch, EachMachineHoldsItsWindowWhileTheStepRunsAndNoneAfter) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa"), b = switchJob("swb");
  std::ofstream(b + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool held = e2e::waitFor([&] { return holder("ex1") == "cm.1.0\n" && holder("ex2") == "cm.1.0\n"; }, kDeadline);
  E2E_STAGE(*cluster_, held, "ex1",
            "both windows are held by cm.1.0: ex1 '" + holder("ex1") + "', ex2 '" + holder("ex2") + "'", "StarterLog");
  // The long listing shows each machine's task instance with its window of sn0.
  CommandResult listing = cluster_->command("cm", kUser, "qvq", {"-l", "cm.1.0"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  for (const char* m : {"ex1", "ex2"}) {
    const std::string usage = std::string(":sn0(MPI,US,") + std::to_string(windowOf(m)) + ",Not Shared,";
    bool shown = false;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);)
      shown = shown || (line.rfind(std::string("      Task Instance: ") + m + ":", 0) == 0 && contains(line, usage));
    EXPECT_TRUE(shown) << m << " " << usage << "\n" << listing.out;
  }
  EXPECT_TRUE(contains(listing.out, "\nStep Adapter Memory: ")) << listing.out;
  // The schedd's answer shows the same instances with the windows its machine list records.
  CommandResult detail = cluster_->command("cm", kUser, "qvq", {"-x", "-l", "cm.1.0"});
  EXPECT_EQ(detail.status, 0) << detail.err;
  for (const char* m : {"ex1", "ex2"}) {
    const std::string usage = std::string(":sn0(MPI,US,") + std::to_string(windowOf(m)) + ",";
    bool shown = false;
    std::istringstream lines(detail.out);
    for (std::string line; std::getline(lines, line);)
      shown = shown || (line.rfind(std::string("      Task Instance: ") + m + ":", 0) == 0 && contains(line, usage));
    EXPECT_TRUE(shown) << m << " " << usage << "\n" << detail.out;
  }
  // The negotiator finds no window for the second step while the first holds them.
  const std::string taken = "User space step cannot be assigned, adapter not available.";
  const int before = e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), taken);
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool waits =
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), taken) > before; }, kDeadline);
  E2E_STAGE(*cluster_, waits, "cm", "the negotiator finds the windows taken", "NegotiatorLog");
  EXPECT_EQ(holder("ex1"), "cm.1.0\n");
  EXPECT_EQ(holder("ex2"), "cm.1.0\n");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "Sent JOB_START (3) for cm.2.0"))
      << "the second step was dispatched while the windows were held";

  std::ofstream(a + "/go") << "go\n";
  bool both = e2e::waitFor(
      [&] {
        const std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "cm", "both switch jobs run to their end", "SchedLog");
  const std::string h = history("cm");
  for (const char* id : {"cm.1.0", "cm.2.0"})
    EXPECT_TRUE(contains(h, std::string("step ") + id + " state COMPLETED completion 0 exit 0")) << h;
  for (const std::string& d : {a, b}) {
    const std::string out = e2e::fileText(d + "/par.out");
    EXPECT_TRUE(contains(out, "task 0 on ") && contains(out, "task 1 on ")) << d << ": " << out;
  }
  // Each machine loaded the first step's window, and the second step's only after the first
  // had unloaded there (a starter's log joins StarterLog when it ends).
  for (const char* m : {"ex1", "ex2"}) {
    const std::string log = cluster_->log(m, "StarterLog");
    const size_t unloaded = log.find("Switch table unloaded on adapter sn0 for step cm.1.0.");
    const size_t first = log.find("Switch table loaded on adapter sn0 for step cm.1.0, protocol MPI.");
    const size_t loaded = log.find("Switch table loaded on adapter sn0 for step cm.2.0, protocol MPI.");
    ASSERT_NE(first, std::string::npos) << m << "\n" << cluster_->logLines(m, "StarterLog", "witch");
    EXPECT_LT(first, unloaded) << m;
    ASSERT_NE(unloaded, std::string::npos) << m << "\n" << cluster_->logLines(m, "StarterLog", "witch");
    ASSERT_NE(loaded, std::string::npos) << m << "\n" << cluster_->logLines(m, "StarterLog", "witch");
    EXPECT_LT(unloaded, loaded) << m;
    EXPECT_EQ(log.find("Switch table load on adapter sn0 failed"), std::string::npos) << m;
  }
  // Nothing is held once both steps are gone.
  for (const char* m : {"ex1", "ex2"}) {
    std::string left;
    bool free = e2e::waitFor(
        [&] {
          left.clear();
          for (const auto& e : std::filesystem::directory_iterator(switchDir(m)))
            if (e.path().filename() != "faults") left += e.path().filename().string() + " ";
          return left.empty();
        },
        kDeadline);
    EXPECT_TRUE(free) << m << ": " << left;
  }
}

// qvq -s sees the windows a running step holds: the first job takes ex1's only window, so
// the second, which needs a window on each machine, waits. Its analysis counts one free
// window in the cluster for its two tasks; once the first job ends it runs.
TEST_F(MultiHostSwitch, TheAnalysisCountsTheWindowsARunningStepHolds) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa"), b = switchJob("swb");
  std::string one = e2e::fileText(a + "/par.cmd");
  one.replace(one.find("# @ node = 2\n"), 13, "# @ node = 1\n# @ requirements = (Machine == \"ex1\")\n");
  std::ofstream(a + "/par.cmd", std::ios::trunc) << one;
  std::ofstream(b + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool held = e2e::waitFor([&] { return holder("ex1") == "cm.1.0\n"; }, kDeadline);
  E2E_STAGE(*cluster_, held, "ex1", "ex1's window is held by cm.1.0: '" + holder("ex1") + "'", "StarterLog");
  EXPECT_EQ(holder("ex2"), "");
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool idle = e2e::waitFor(
      [&] {
        std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0");
        return r.size() > 4 && r[4] == "I";
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, "cm", "cm.2.0 is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out,
            "SchedLog");

  CommandResult why = cluster_->command("cm", kUser, "qvq", {"-s", "cm.2"});
  EXPECT_EQ(why.status, 0) << why.out << why.err;
  const std::string expected =
      "==================== EVALUATIONS FOR JOB STEP cm.2.0 ====================\n\nSUMMARY\n\n";
  const size_t at = why.out.find(expected);
  ASSERT_NE(at, std::string::npos) << why.out << why.err;
  const std::string tail = why.out.substr(at + expected.size());
  const std::string windows =
      "This job step has a minimum of 2 tasks.\nThe available adapter windows can support 1 tasks of this job "
      "step.\nThe available adapter windows of machines in the cluster are insufficient to meet the requirement(s) "
      "of this job step.\n";
  EXPECT_NE(tail.find(windows), std::string::npos) << why.out;
  EXPECT_FALSE(contains(tail, "has sufficient resources")) << why.out;
  // Still held while the analysis ran: the answer was about the held window.
  EXPECT_EQ(holder("ex1"), "cm.1.0\n");

  std::ofstream(a + "/go") << "go\n";
  bool both = e2e::waitFor(
      [&] {
        const std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "cm", "both switch jobs run to their end", "SchedLog");
  const std::string h = history("cm");
  for (const char* id : {"cm.1.0", "cm.2.0"})
    EXPECT_TRUE(contains(h, std::string("step ") + id + " state COMPLETED completion 0 exit 0")) << h;
  const std::string out = e2e::fileText(b + "/par.out");
  EXPECT_TRUE(contains(out, "task 0 on ") && contains(out, "task 1 on ")) << out;
}

// The same machines with their adapters on two networks, ex1's on 77 and ex2's on 78: two
// switch fabrics of one machine each, as the startds report them to the negotiator. ex1 also
// has a plain ethernet adapter, en0. No cycle runs (NEGOTIATOR_INTERVAL = 0), so every step
// waits to be explained.
class MultiHostTwoFabrics : public MultiHostSwitch {
 protected:
  int networkOf(const std::string& h) const override { return h == "ex1" ? 77 : 78; }
  void SetUp() override {
    MultiHostSwitch::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"}) {
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "NEGOTIATOR_INTERVAL = 0\n";
      std::ofstream(e2e::hostDir(cluster_->spec(), h) + "/admin", std::ios::app) << "No_Class: type = class\n";
    }
    addAdapter("ex1", "eth_ex1",
               "    adapter_name = en0\n    network_type = ethernet\n    interface_name = lo\n"
               "    interface_address = 127.0.0.1\n");
  }
  // Gives machine m the adapter stanza name with the given keywords, in every host's
  // administration file.
  void addAdapter(const std::string& m, const std::string& name, const std::string& keywords) {
    for (const char* h : {"cm", "ex1", "ex2"}) {
      const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(adminFile);
      const size_t at = text.find("    adapter_stanzas = sw_" + m);
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(text.find('\n', at), " " + name);
      text += name + ": type = adapter\n" + keywords;
      std::ofstream(adminFile, std::ios::trunc) << text;
    }
  }
  // qvq -s of job j on cm: the full banner with the step's adapter requirement, an empty line,
  // then the given lines, which end the output.
  void expectBannerThen(int j, const std::string& adapterReq, const std::string& lines) {
    CommandResult r = cluster_->command("cm", kUser, "qvq", {"-s", "cm." + std::to_string(j)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string tail = "\n\n" + lines;
    EXPECT_TRUE(
        inOrder(r.out, {"\n\n==================== EVALUATIONS FOR JOB STEP cm." + std::to_string(j) +
                            ".0 ====================\n\nSUMMARY\n\n",
                        "ANALYSIS\n\nBasic Requirements :\n\n", "   Network/Adapter : " + adapterReq + "\n", tail}))
        << r.out;
    EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << r.out;
    EXPECT_FALSE(contains(r.out, "has sufficient resources")) << r.out;
  }
  // Rewrites a keyword line of the switch stanzas in every host's administration file.
  void rewriteStanzaLine(const std::string& from, const std::string& to) {
    for (const char* h : {"cm", "ex1", "ex2"}) {
      const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(adminFile);
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from << " in\n" << text;
      ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from << " twice in\n" << text;
      text.replace(at, from.size(), to);
      std::ofstream(adminFile, std::ios::trunc) << text;
    }
  }
  // Submits on cm a parallel step of class No_Class (every execution machine's) of the given
  // nodes and tasks per node asking for network, with the extra command lines, which never runs.
  void submitNetworkJob(const std::string& name, int nodes, const std::string& network, int tasksPerNode = 1,
                        const std::string& extra = "") {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ job_type = parallel\n# @ node = " << nodes
        << "\n# @ tasks_per_node = " << tasksPerNode << "\n# @ class = No_Class\n"
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n"
        << "# @ network.MPI = " << network << "\n"
        << extra << "# @ output = out\n# @ error = err\n# @ notification = never\n"
        << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult r = cluster_->command("cm", kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, r.status == 0, "cm", "qvsubmit " + name + ": " + r.out + r.err, "SchedLog");
  }
};

// A network nobody offers is named; two tasks that need a window each find two free windows
// in the cluster but only one on either fabric, which the analysis names with the best
// fabric's count; one task has its window on a fabric.
TEST_F(MultiHostTwoFabrics, TheAnalysisCountsTheWindowsOfEachFabricApart) {
  START_ALL();
  AWAIT_MACHINES("cm");
  submitNetworkJob("nonet", 1, "nosuchnet,shared,IP");
  submitNetworkJob("two", 2, "sn0,not_shared,US");
  submitNetworkJob("one", 1, "sn0,not_shared,US");
  submitNetworkJob("useth", 1, "en0,shared,US");
  submitNetworkJob("ipeth", 1, "ethernet,shared,IP");
  for (const char* step : {"cm.1.0", "cm.2.0", "cm.3.0", "cm.4.0", "cm.5.0"}) {
    const bool idle = e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == "I";
        },
        kDeadline);
    E2E_STAGE(*cluster_, idle, "cm",
              std::string(step) + " is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");
  }
  const auto banner = [](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP cm." + std::to_string(j) + ".0 ====================\n\n";
  };
  CommandResult nonet = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1"});
  EXPECT_EQ(nonet.status, 0) << nonet.out << nonet.err;
  EXPECT_TRUE(contains(nonet.out,
                       banner(1) + "The network_type name \"nosuchnet\" is not configured for this Qorvane cluster.\n"))
      << nonet.out;

  CommandResult two = cluster_->command("cm", kUser, "qvq", {"-s", "cm.2"});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  const size_t at = two.out.find(banner(2) + "SUMMARY\n");
  ASSERT_NE(at, std::string::npos) << two.out;
  EXPECT_TRUE(contains(two.out.substr(at),
                       "\nThis job step has a minimum of 2 tasks.\n"
                       "The available adapter windows can support 1 tasks of this job step.\n"
                       "The available adapter windows of machines in the cluster are insufficient to meet the "
                       "requirement(s) of this job step.\n"))
      << two.out;
  EXPECT_FALSE(contains(two.out, "has sufficient resources")) << two.out;

  CommandResult one = cluster_->command("cm", kUser, "qvq", {"-s", "cm.3"});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_TRUE(contains(one.out, banner(3) + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this "
                                            "job step.\n"))
      << one.out;

  // User space on ex1's plain adapter is offered by no machine; over IP the plain adapter
  // serves the step.
  expectBannerThen(4, "(MPI,en0,US,shared,1,instances=1,rcxtblocks=0)",
                   "This job step has requested a network type = en0 and an adapter mode = US.\n"
                   "This combination of network type and adapter mode is not supported by any machine in the "
                   "cluster.\n");

  CommandResult ipeth = cluster_->command("cm", kUser, "qvq", {"-s", "cm.5"});
  EXPECT_EQ(ipeth.status, 0) << ipeth.out << ipeth.err;
  EXPECT_TRUE(contains(ipeth.out, banner(5) + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run "
                                              "this job step.\n"))
      << ipeth.out;
  EXPECT_FALSE(contains(ipeth.out, "adapter mode")) << ipeth.out;
}

// The same fabrics behind an aggregate adapter on each machine (ag0 over its sn0), with rCxt
// blocks to spare, under the backfill scheduler (several tasks on a machine): ex1's sn0 has two
// windows on network 77, ex2's one on 78. A striped (csss) step of two tasks finds both windows
// on the first fabric, so the single-fabric pass lets it by, and is then short on the second,
// which the striped pass names with 612 alone; three tasks already fail the single-fabric pass;
// one task fits on every fabric.
TEST_F(MultiHostTwoFabrics, AStripedStepShortOfWindowsOnItsSecondFabricIsNamedByTheStripedPass) {
  rewriteStanzaLine("    switch_windows = 5\n", "    switch_windows = 5 7\n    rcxt_blocks = 8\n");
  rewriteStanzaLine("    switch_windows = 6\n", "    switch_windows = 6\n    rcxt_blocks = 8\n");
  for (const char* m : {"ex1", "ex2"})
    addAdapter(m, std::string("ag_") + m, "    adapter_name = ag0\n    aggregate_members = sn0\n");
  for (const char* h : {"cm", "ex1", "ex2"})  // three tasks on one machine need three starters
    std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
        << "SCHEDULER_TYPE = BACKFILL\n"
        << (std::string(h) == "cm" ? "" : "MAX_STARTERS = 3\n");
  ASSERT_FALSE(HasFailure());
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string limit = "# @ wall_clock_limit = 600\n";
  submitNetworkJob("striped2", 1, "csss,not_shared,US", 2, limit);
  submitNetworkJob("striped3", 1, "csss,not_shared,US", 3, limit);
  submitNetworkJob("striped1", 1, "csss,not_shared,US", 1, limit);
  for (const char* step : {"cm.1.0", "cm.2.0", "cm.3.0"}) {
    const bool idle = e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == "I";
        },
        kDeadline);
    E2E_STAGE(*cluster_, idle, "cm",
              std::string(step) + " is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");
  }
  const auto banner = [](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP cm." + std::to_string(j) + ".0 ====================\n\n";
  };
  const std::string e612 =
      "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this "
      "job step.\n";
  const std::string striped = "(MPI,csss,US,not_shared,1,instances=1,rcxtblocks=0)";
  // 612 alone: the striped pass prints no task counts.
  expectBannerThen(1, striped, e612);
  expectBannerThen(2, striped,
                   "This job step has a minimum of 3 tasks.\n"
                   "The available adapter windows can support 2 tasks of this job step.\n" +
                       e612);

  CommandResult one = cluster_->command("cm", kUser, "qvq", {"-s", "cm.3"});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_TRUE(contains(one.out, banner(3) + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this "
                                            "job step.\n"))
      << one.out;
}

// A window of ex2 that neither unloads nor cleans: the starter reports it (92), the startd
// mails the administrator once, runs its action and drains; once the fault is gone the next
// poll restores the window and the startd resumes by itself.
TEST_F(MultiHostSwitch, AWindowThatWillNotUnloadDrainsItsMachineUntilItIsRestored) {
  const std::string marker = top_ + "/switch_action_ran";
  std::ofstream(e2e::configPath(cluster_->spec(), "ex2"), std::ios::app)
      << "DRAIN_ON_SWITCH_TABLE_ERROR = true\nACTION_ON_SWITCH_TABLE_ERROR = /usr/bin/touch " << marker << "\n";
  std::ofstream(switchDir("ex2") + "/faults") << "unload sn0 6\nclean sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool done = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the switch job runs to its end", "SchedLog");
  EXPECT_TRUE(contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history("cm");
  EXPECT_EQ(holder("ex1"), "") << "ex1 unloads as usual";
  EXPECT_EQ(holder("ex2"), "cm.1.0\n") << "the stuck window stays held";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StarterLog",
                               "Reporting failure to clean switch table (Adapter sn0, Window ids (6))", kDeadline),
            "ex2", "the starter of ex2 reports the stuck window", "StarterLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Received Switch Table error ( adapter sn0, windows 6 ) from starter.", kDeadline),
            "ex2", "the startd of ex2 receives the switch table error", "StartLog");
  EXPECT_TRUE(e2e::waitFor([&] { return std::filesystem::exists(marker); }, kDeadline))
      << "ACTION_ON_SWITCH_TABLE_ERROR did not run";
  std::string st;
  bool drained = e2e::waitFor([&] { return (st = startdState("ex2")) == "Drned" || st == "Drained"; }, kDeadline);
  E2E_STAGE(*cluster_, drained, "cm", "qvstatus shows ex2 drained, last '" + st + "'", "NegotiatorLog");
  EXPECT_EQ(startdState("ex1"), "Idle");
  const std::string mail = cluster_->mailText("ex2");
  EXPECT_EQ(e2e::occurrences(mail, "Qorvane Problem"), 1) << mail;
  EXPECT_TRUE(contains(mail, "Error unloading the switch table on \"ex2\"")) << mail;
  EXPECT_FALSE(contains(cluster_->mailText("ex1"), "Qorvane Problem")) << cluster_->mailText("ex1");

  // While ex2 is drained the next switch job waits; clearing the fault restores the window,
  // the startd resumes and the job runs.
  const std::string b = switchJob("swb");
  std::ofstream(b + "/go") << "go\n";
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "cm.2.0", kDeadline), "cm",
            "the negotiator considers cm.2.0", "NegotiatorLog");
  EXPECT_FALSE(contains(history("cm"), "job cm.2 "));
  std::ofstream(switchDir("ex2") + "/faults", std::ios::trunc) << "";
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Switch adapter sn0 has recovered.", kDeadline), "ex2",
            "the next poll restores the window of ex2", "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Resume Startd on Adapter Recovery.", kDeadline), "ex2",
            "the startd of ex2 resumes by itself", "StartLog");
  bool idle = e2e::waitFor([&] { return (st = startdState("ex2")) == "Idle" || contains(history("cm"), "job cm.2 "); },
                           kDeadline);
  E2E_STAGE(*cluster_, idle, "cm", "qvstatus shows ex2 back, last '" + st + "'", "NegotiatorLog");
  done = e2e::waitFor([&] { return contains(history("cm"), "job cm.2 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the next switch job runs once ex2 is back", "SchedLog");
  EXPECT_TRUE(contains(history("cm"), "step cm.2.0 state COMPLETED completion 0 exit 0")) << history("cm");
  EXPECT_EQ(e2e::occurrences(cluster_->mailText("ex2"), "Qorvane Problem"), 1) << cluster_->mailText("ex2");
  EXPECT_EQ(holder("ex2"), "");
}

// The same stuck window without DRAIN_ON_SWITCH_TABLE_ERROR: ex2 is not drained, but the next
// switch job is not dispatched while its window is stuck; once the fault is gone the next poll
// restores the window and the job runs.
TEST_F(MultiHostSwitch, WithoutTheDrainSettingAStuckWindowKeepsTheNextJobWaitingUntilItIsRestored) {
  std::ofstream(switchDir("ex2") + "/faults") << "unload sn0 6\nclean sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool done = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the switch job runs to its end", "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Received Switch Table error ( adapter sn0, windows 6 ) from starter.", kDeadline),
            "ex2", "the startd of ex2 receives the switch table error", "StartLog");
  EXPECT_EQ(holder("ex2"), "cm.1.0\n") << "the stuck window stays held";

  const std::string b = switchJob("swb");
  std::ofstream(b + "/go") << "go\n";
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "cm.2.0", kDeadline), "cm",
            "the negotiator considers cm.2.0", "NegotiatorLog");
  std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0");
  EXPECT_TRUE(row.size() > 4 && row[4] == "I") << cluster_->command("cm", kUser, "qvq", {}).out;
  EXPECT_FALSE(contains(history("cm"), "job cm.2 "));
  EXPECT_FALSE(contains(cluster_->log("cm", "SchedLog"), "START_EXEC: Step cm.2.0")) << cluster_->log("cm", "SchedLog");
  EXPECT_EQ(startdState("ex2"), "Idle") << "without the drain setting ex2 is not drained";

  std::ofstream(switchDir("ex2") + "/faults", std::ios::trunc) << "";
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Switch adapter sn0 has recovered.", kDeadline), "ex2",
            "the next poll restores the window of ex2", "StartLog");
  done = e2e::waitFor([&] { return contains(history("cm"), "job cm.2 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the next switch job runs once the window is restored", "SchedLog");
  EXPECT_TRUE(contains(history("cm"), "step cm.2.0 state COMPLETED completion 0 exit 0")) << history("cm");
  EXPECT_EQ(holder("ex2"), "");
}

// The same stuck window with RESUME_ON_SWITCH_ADAPTER_RECOVERY off: once the fault is gone the
// poll restores the window, but ex2 stays drained until an administrator resumes it.
TEST_F(MultiHostSwitch, AWindowRestoredWithTheResumeSettingOffLeavesItsMachineDrained) {
  std::ofstream(e2e::configPath(cluster_->spec(), "ex2"), std::ios::app)
      << "DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_ADAPTER_RECOVERY = false\n";
  std::ofstream(switchDir("ex2") + "/faults") << "unload sn0 6\nclean sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool done = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the switch job runs to its end", "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Received Switch Table error ( adapter sn0, windows 6 ) from starter.", kDeadline),
            "ex2", "the startd of ex2 receives the switch table error", "StartLog");
  std::string st;
  bool drained = e2e::waitFor([&] { return (st = startdState("ex2")) == "Drned" || st == "Drained"; }, kDeadline);
  E2E_STAGE(*cluster_, drained, "cm", "qvstatus shows ex2 drained, last '" + st + "'", "NegotiatorLog");
  std::ofstream(switchDir("ex2") + "/faults", std::ios::trunc) << "";
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Switch adapter sn0 has recovered.", kDeadline), "ex2",
            "the next poll restores the window of ex2", "StartLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Switch adapters recovered; RESUME_ON_SWITCH_ADAPTER_RECOVERY is off, the startd "
                               "stays as it is.",
                               kDeadline),
            "ex2", "the startd of ex2 keeps its drain", "StartLog");
  EXPECT_EQ(holder("ex2"), "") << "the window is free again";
  EXPECT_FALSE(contains(cluster_->log("ex2", "StartLog"), "Resume Startd on Adapter Recovery."));
  st = startdState("ex2");
  EXPECT_TRUE(st == "Drned" || st == "Drained") << st;
}

// A load fault on ex2, whose adapter requires every switch table: the starter of ex2 rejects
// the step with the load's message before it is ready, the schedd takes the rejection from
// ex2, and the step goes back to Idle with no window held on either machine.
TEST_F(MultiHostSwitch, ALoadFaultOnAnAdapterThatRequiresAllTablesRejectsTheStep) {
  for (const char* h : {"cm", "ex1", "ex2"}) {
    const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
    std::string text = e2e::fileText(adminFile);
    const std::string head = "sw_ex2: type = adapter\n";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + head.size(), "    switch_all_tables_required = true\n");
    std::ofstream(adminFile, std::ios::trunc) << text;
  }
  // The step stays in the queue however often it is rejected.
  std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app) << "MAX_REJECTS = -1\n";
  std::ofstream(switchDir("ex2") + "/faults") << "load sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  const std::string message = "cannot load window 6 of adapter sn0";
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("ex2", "StarterLog",
                         "Switch table load on adapter sn0 failed for step cm.1.0, protocol MPI. RC = -1", kDeadline),
      "ex2", "the starter of ex2 fails to load its window", "StarterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StarterLog", "cm.1.0 " + message, kDeadline), "ex2",
            "the starter of ex2 ends the step with the load's message", "StarterLog");
  const std::string starterLog = cluster_->log("ex2", "StarterLog");
  EXPECT_TRUE(contains(starterLog, "All switch tables required")) << cluster_->logLines("ex2", "StarterLog", "witch");
  EXPECT_FALSE(contains(starterLog, "at least one switch table is loaded for all protocols"));
  // The schedd rejects the step with ex2's message (status 12 from ex2) and queues it again.
  const std::string rejected = "REJECT_STEP: Step cm.1.0 reject_count=1 rejected for this reason:";
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "SchedLog", rejected, kDeadline), "cm",
            "the schedd takes the rejection of cm.1.0", "SchedLog");
  {
    const std::string sched = cluster_->log("cm", "SchedLog");
    const size_t at = sched.find(rejected);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(contains(sched.substr(at, rejected.size() + 200), "\t" + message)) << sched.substr(at, 400);
  }
  // The central manager learns the rejecting machine: ex2.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Got JobRejected command for cm.1.0 on machine ex2", kDeadline),
            "cm", "the negotiator hears ex2 rejected cm.1.0", "NegotiatorLog");
  auto stateOf = [&](const std::vector<std::string>& args) {
    std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvq", args).out, "cm.1.0");
    return row.size() > 4 ? row[4] : std::string();  // id, owner, date, time, ST
  };
  std::string atSchedd, atCm;
  bool idle =
      e2e::waitFor([&] { return (atSchedd = stateOf({"-x"})) == "I" && (atCm = stateOf({})) == "I"; }, kDeadline);
  E2E_STAGE(*cluster_, idle, "cm", "cm.1.0 is Idle again: qvq -x '" + atSchedd + "', qvq '" + atCm + "'", "SchedLog");
  // No window is left held: ex2 loaded none, ex1 gave its window back with the step.
  bool free = e2e::waitFor([&] { return holder("ex1").empty() && holder("ex2").empty(); }, kDeadline);
  EXPECT_TRUE(free) << "ex1 '" << holder("ex1") << "', ex2 '" << holder("ex2") << "'";
  EXPECT_FALSE(contains(history("cm"), "job cm.1 ")) << history("cm");
  EXPECT_FALSE(contains(cluster_->log("ex1", "StarterLog"), "Main task program started"))
      << "the master task started although a machine rejected the step";
}

// qvq -s across three execution machines: the trial placement of a step that passed every
// check lists each machine with what it can take. cm runs a startd here too; every machine
// has 8 initiators of class small, and the machine stanzas allow 8 starters on cm and 1 on ex1
// and ex2. The negotiator runs no cycle of its own (NEGOTIATOR_INTERVAL = 0): the steps stay
// Idle. Here the steps are left to an external scheduler (SCHEDULER_TYPE = API), which the
// analysis warns of before its report.
class MultiHostAnalysis : public MultiHost {
 protected:
  virtual std::string schedulerType() const { return "API"; }
  std::vector<e2e::HostSpec> hostSpecs() const override {
    return {{"cm", true, true, -1}, {"ex1", true, true, -1}, {"ex2", true, true, -1}};
  }
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    const std::pair<const char*, int> starters[] = {{"cm", 8}, {"ex1", 1}, {"ex2", 1}};
    for (const char* h : {"cm", "ex1", "ex2"}) {
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "CLASS = small(8)\nNEGOTIATOR_INTERVAL = 0\nSCHEDULER_TYPE = " << schedulerType() << "\n";
      const std::string admin = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(admin);
      for (const auto& [m, n] : starters) {
        const std::string stanza = std::string(m) + ": type = machine\n";
        ASSERT_NE(text.find(stanza), std::string::npos) << text;
        text.replace(text.find(stanza), stanza.size(), stanza + "    max_starters = " + std::to_string(n) + "\n");
      }
      std::ofstream(admin, std::ios::trunc) << text << "small: type = class\n";
    }
  }
  // Submits on cm a parallel step of class small with the extra job command lines.
  void submitParallel(const std::string& name, const std::string& extra) {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/" + name + ".cmd") << "# @ job_name = " << name
                                             << "\n# @ job_type = parallel\n# @ class = small\n"
                                                "# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                                "# @ output = out\n# @ error = err\n# @ notification = never\n"
                                             << extra << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult r = cluster_->command("cm", kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, r.status == 0, "cm", "qvsubmit " + name + ": " + r.out + r.err, "SchedLog");
  }
  // Waits until qvstatus on cm shows all three startds Idle.
  bool allIdle(std::string* last) {
    return e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command("cm", kUser, "qvstatus", {});
          *last = st.out + st.err;
          for (const char* h : {"cm", "ex1", "ex2"}) {
            std::vector<std::string> row = e2e::rowOf(st.out, h);
            if (row.size() < 5 || row[4] != "Idle") return false;
          }
          return true;
        },
        kDeadline);
  }
  // Waits until qvq on cm lists step Idle.
  bool idle(const std::string& step) {
    return e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == "I";
        },
        kDeadline);
  }
  // The fail report of the step of 10 tasks in blocks of 4: two whole blocks on cm, a single
  // task on each of ex1 and ex2, and 2 remainder tasks with nowhere to go.
  static void expectBlockingReport(const CommandResult& r, const std::string& step) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(inOrder(
        r.out,
        {"\n\n==================== EVALUATIONS FOR JOB STEP " + step +
             " ====================\n\nSUMMARY\n\n"
             "This Qorvane cluster does not have sufficient resources at the present time to run this job step.\n\n"
             "ANALYSIS\n\nBasic Requirements :\n\n   Class : small\n",
         "   Blocking : 4\n   Total Tasks : 10\n",
         "\nStatus of machines in the Qorvane cluster:\n\n"
         "The following machine(s) can run some blocks of 4 task(s) of this job step:\n\n"
         "   cm : Number of tasks = 4*2 + 0\n",
         "\nThe following machine(s) can run some tasks of this job step:\n\n"
         "   ex1 : Number of tasks = 4*0 + 1\n   ex2 : Number of tasks = 4*0 + 1\n",
         "\nThis job step has (10 = 4*2 + 2) task(s).\n"
         "The 2 \"remainder\" task(s) can not be assigned to the machines in the Qorvane cluster.\n"}))
        << r.out;
    EXPECT_FALSE(contains(r.out, "sufficient resources to run this job step.\nDynamic")) << r.out;
  }
};

const std::string kApiWarning =
    "The configuration keyword SCHEDULER_TYPE is set to API. qvq -s analysis may not be able to provide valid "
    "diagnostic information when an External Scheduler is used.\n";

// Under the external scheduler the analysis warns, between the step's long block and its
// banner, that its diagnosis may not hold, and then goes on to its report: a parallel step of
// three nodes whose requirements leave out ex2 finds two machines.
TEST_F(MultiHostAnalysis, TheFailReportsListEachMachineWithWhatItCanTake) {
  START_ALL();
  std::string st;
  E2E_STAGE(*cluster_, allIdle(&st), "cm", "qvstatus on cm shows cm, ex1 and ex2 Idle:\n" + st, "NegotiatorLog");
  submitParallel("nodes", "# @ node = 3\n# @ tasks_per_node = 1\n# @ requirements = (Machine != \"ex2\")\n");
  submitParallel("blocks", "# @ blocking = 4\n# @ total_tasks = 10\n# @ wall_clock_limit = 600\n");
  E2E_STAGE(*cluster_, idle("cm.1.0") && idle("cm.2.0"), "cm",
            "both steps are listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");

  const std::string basic = "ANALYSIS\n\nBasic Requirements :\n\n   Class : small\n";
  CommandResult nodes = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1"});
  EXPECT_EQ(nodes.status, 0) << nodes.out << nodes.err;
  EXPECT_EQ(nodes.out.find("=============== Job Step cm.1.0 ==============="), 0u) << nodes.out;
  // An empty line, the warning, an empty line; then the fail report, which starts with an empty
  // line and the banner (which starts with its own).
  EXPECT_TRUE(inOrder(
      nodes.out, {"\n\n" + kApiWarning +
                      "\n\n\n==================== EVALUATIONS FOR JOB STEP cm.1.0 ====================\n\nSUMMARY\n\n"
                      "This Qorvane cluster does not have sufficient resources at the present time to run this "
                      "job step.\n",
                  basic, "\nRequirements of Node Type 0 :\n\n   Minimum Instance(s) : 3\n",
                  "\nStatus of machines in the Qorvane cluster:\n"
                  "\nThe following machine is unable to meet the Basic Requirements.\n\n"
                  "   ex2 : The requirements expression of the job step evaluates to FALSE.\n",
                  "\nThe machine(s) available for assignment can not meet the requirements of Node Type 0.\n\n"
                  "Minimum machine instance(s) required: 3; Number of machine(s) meeting requirements: 2.\n"}))
      << nodes.out;
  EXPECT_EQ(nodes.out.find(kApiWarning), nodes.out.rfind(kApiWarning)) << "the warning is given once:\n" << nodes.out;
  EXPECT_FALSE(contains(nodes.out, "   cm : ")) << nodes.out;
  CommandResult two = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1", "-h", "cm", "ex1"});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_TRUE(inOrder(two.out, {kApiWarning,
                                "The machines in the specified host list do not have sufficient resources to run this "
                                "job step.\n",
                                "\nStatus of machines in specified host list:\n",
                                "Minimum machine instance(s) required: 3; Number of machine(s) meeting requirements: "
                                "2.\n"}))
      << two.out;
  EXPECT_FALSE(contains(two.out, "unable to meet the Basic Requirements")) << two.out;

  // The external scheduler keeps a step with blocking queued too; it gets the warning and the
  // same report as under the backfill scheduler below.
  CommandResult blocks = cluster_->command("cm", kUser, "qvq", {"-s", "cm.2"});
  EXPECT_TRUE(contains(blocks.out, kApiWarning + "\n\n")) << blocks.out;
  expectBlockingReport(blocks, "cm.2.0");
}

// The same three machines under the backfill scheduler, which places blocks of tasks (no cycle
// runs, so the step waits): a step of 10 tasks in blocks of 4 finds two whole blocks on cm and
// a single task on each of ex1 and ex2, and the 2 remainder tasks have nowhere to go.
class MultiHostBackfillAnalysis : public MultiHostAnalysis {
 protected:
  std::string schedulerType() const override { return "BACKFILL"; }
};

TEST_F(MultiHostBackfillAnalysis, TheBlockingFailReportCountsTheBlocksEachMachineCanTake) {
  START_ALL();
  std::string st;
  E2E_STAGE(*cluster_, allIdle(&st), "cm", "qvstatus on cm shows cm, ex1 and ex2 Idle:\n" + st, "NegotiatorLog");
  submitParallel("blocks", "# @ blocking = 4\n# @ total_tasks = 10\n# @ wall_clock_limit = 600\n");
  E2E_STAGE(*cluster_, idle("cm.1.0"), "cm",
            "the step is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");

  CommandResult blocks = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1"});
  EXPECT_EQ(blocks.out.find("=============== Job Step cm.1.0 ==============="), 0u) << blocks.out;
  expectBlockingReport(blocks, "cm.1.0");
  EXPECT_FALSE(contains(blocks.out, kApiWarning)) << blocks.out;
  // No cycle ran: the step still waits.
  std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, "cm.1.0");
  ASSERT_GT(row.size(), 4u);
  EXPECT_EQ(row[4], "I");
}

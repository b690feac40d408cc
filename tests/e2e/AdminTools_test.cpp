// The administrator's tools on the one-machine cluster: the accounting road (qvsummary over
// the schedd's history, qvacctmrg collecting it into a global history file that the schedd
// then empties, qvsummary over the global files), with jobs run as the test user and the
// administration done as the cluster's administrator.
//
// Runs as root (the master's rule; not as root the cases skip). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

#include "qvapi/base/Clock.h"
#include "tests/e2e/ClusterRun.h"
#include "tests/support/ClusterStart.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
const std::string kAdmin = "qorva";
constexpr int kDeadline = 60000;

std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// The size of a file, -1 when it is not there.
long long fileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

// The files of dir, by name.
std::vector<std::string> filesOf(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The words of the row whose first word is key in the table headed "<report> by <section>"
// of a qvsummary listing; empty when there is none.
std::vector<std::string> summaryRow(const std::string& text, const std::string& table, const std::string& key) {
  std::istringstream lines(text);
  bool in = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) {
      in = false;
      continue;
    }
    if (line == table) {
      in = true;
      continue;
    }
    if (!in) continue;
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    if (!w.empty() && w[0] == key) return w;
  }
  return {};
}

// The job and step counts of a row ("" when the row is missing).
std::string counts(const std::vector<std::string>& row) { return row.size() < 3 ? "" : row[1] + " " + row[2]; }

class AdminTools : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_admin.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.ports = e2e::ClusterPorts::pickFree();
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
    // Two classes for the jobs. The history lives outside the private spool, in a directory of
    // the administrators' group whose files take that group (set-group-id), so the
    // administrator reads it as an administrator would: by the group, with nobody else let in.
    std::ofstream(s.root + "/" + host_ + "/admin", std::ios::app) << "A: type = class\nB: type = class\n"
                                                                  << extraAdmin_;
    const std::string acct = hostDir() + "/accounting";
    std::filesystem::create_directories(acct);
    passwd* admin = getpwnam(kAdmin.c_str());
    ASSERT_NE(admin, nullptr);
    ASSERT_EQ(chown(acct.c_str(), 0, admin->pw_gid), 0);
    ASSERT_EQ(chmod(acct.c_str(), 02750), 0);
    std::ofstream(e2e::configPath(s, host_), std::ios::app)
        << "CLASS = No_Class(4) A(4) B(4)\n"
        << (historyInSpool_ ? std::string() : "HISTORY = " + acct + "/history\n") << extraConfig_;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << e2e::hostDir(cluster_->spec(), host_) << "/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  std::string hostDir() const { return e2e::hostDir(cluster_->spec(), host_); }
  std::string historyPath() const { return hostDir() + (historyInSpool_ ? "/spool/history" : "/accounting/history"); }

  // A directory owned by user.
  std::string ownedDir(const std::string& name, const std::string& user) {
    std::string d = top_ + "/" + name;
    std::filesystem::create_directories(d);
    passwd* pw = getpwnam(user.c_str());
    if (pw != nullptr) lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    chmod(d.c_str(), 0755);
    return d;
  }

  CommandResult as(const std::string& user, const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd = "") {
    return cluster_->command(host_, user, program, args, cwd);
  }

  std::string history() {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", historyPath()}, {}).out;
  }

  // Submits a job of class cls that ends at once, from the test user's work directory; the
  // job's number, as qvsubmit names it.
  void submit(const std::string& cls, const std::string& name) {
    std::string dir = ownedDir("work", kUser);
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/sample_job.sh", dir + "/sample_job.sh",
                               std::filesystem::copy_options::overwrite_existing);
    std::string cmd = dir + "/" + name + ".cmd";
    std::ofstream(cmd) << "# @ job_name = " << name << "\n# @ executable = sample_job.sh\n# @ arguments = -\n"
                       << "# @ output = " << name << ".out\n# @ error = " << name << ".err\n"
                       << "# @ notification = never\n# @ class = " << cls << "\n# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::directory_iterator(dir)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit " + name + ": " + sub.out + sub.err, "SchedLog");
    submitted_++;
  }

  // Waits until the history holds n jobs.
  void awaitHistoryJobs(int n) {
    bool recorded = e2e::waitFor([&] { return e2e::occurrences(history(), "job ") >= n; }, kDeadline);
    E2E_STAGE(*cluster_, recorded, host_,
              std::to_string(n) + " jobs reach the schedd's history:\n" + history() + as(kUser, "qvq", {}).out,
              "SchedLog");
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  // qvrunscheduler's answer when the request was not sent: the reason, then the line.
  static bool notSent(const CommandResult& r) {
    const std::string last = "qvrunscheduler: request has not been sent to Qorvane.\n";
    return r.status == 1 && r.out.size() > last.size() && r.out.substr(r.out.size() - last.size()) == last;
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int submitted_ = 0;
  std::string extraConfig_;      // configuration lines a derived fixture adds
  std::string extraAdmin_;       // administration file stanzas a derived fixture adds
  bool historyInSpool_ = false;  // the history at its usual place in the spool
};

// "globalhist.YYYYMMDDHHmm" of a time (the commands run with TZ=UTC).
std::string globalName(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "globalhist.%Y%m%d%H%M", &tm);
  return buf;
}

// The accounting road: the schedd's history summarised before any merge, collected into a
// global file by the administrator (and the schedd's file emptied after it), refused to
// another user with the schedd's file untouched, and summarised over one and two global files.
TEST_F(AdminTools, AccountingIsSummarisedCollectedAndSummarisedAgain) {
  START_CLUSTER();
  submit("A", "first");
  submit("B", "second");
  awaitHistoryJobs(2);

  // Before any merge, qvsummary with no file reads the schedd's HISTORY.
  CommandResult local = as(kAdmin, "qvsummary", {});
  EXPECT_EQ(local.status, 0) << local.out << local.err;
  EXPECT_EQ(counts(summaryRow(local.out, "Resource report by User", kUser)), "2 2") << local.out << local.err;
  EXPECT_EQ(counts(summaryRow(local.out, "Resource report by Class", "A")), "1 1") << local.out;
  EXPECT_EQ(counts(summaryRow(local.out, "Resource report by Class", "B")), "1 1") << local.out;

  // The administrator collects it.
  const std::string d = ownedDir("global", kAdmin);
  const long long size = fileSize(historyPath());
  ASSERT_GT(size, 0);
  const time_t before = qv_time();
  CommandResult mrg = as(kAdmin, "qvacctmrg", {"-d", d});
  const time_t after = qv_time();
  EXPECT_EQ(mrg.status, 0) << mrg.out << mrg.err;
  std::smatch m;
  std::regex line("^qvacctmrg: History transferred successfully from (\\S+) \\(([0-9]+) bytes\\)\n$");
  ASSERT_TRUE(std::regex_match(mrg.out, m, line)) << mrg.out << mrg.err;
  EXPECT_EQ(m[1].str().substr(0, host_.size()), host_) << mrg.out;
  EXPECT_EQ(m[2].str(), std::to_string(size)) << mrg.out;
  std::vector<std::string> files = filesOf(d);
  ASSERT_EQ(files.size(), 1u) << mrg.out;
  EXPECT_TRUE(files[0] == globalName(before) || files[0] == globalName(after)) << files[0];
  EXPECT_EQ(fileSize(d + "/" + files[0]), size);
  bool emptied = e2e::waitFor([&] { return fileSize(historyPath()) == 0; }, kDeadline);
  E2E_FAULT(*cluster_, emptied, host_, "the schedd empties its history after the collector's acknowledgement",
            "SchedLog");
  const std::string first = d + "/" + files[0];

  CommandResult global = as(kAdmin, "qvsummary", {first});
  EXPECT_EQ(global.status, 0) << global.out << global.err;
  EXPECT_EQ(counts(summaryRow(global.out, "Resource report by User", kUser)), "2 2") << global.out;
  EXPECT_EQ(counts(summaryRow(global.out, "Resource report by Class", "A")), "1 1") << global.out;
  EXPECT_EQ(counts(summaryRow(global.out, "Resource report by Class", "B")), "1 1") << global.out;
  EXPECT_EQ(counts(summaryRow(global.out, "Resource report by Class", "TOTAL")), "2 2") << global.out;

  // A third job: another user may not collect it, and the schedd's file stays as it is.
  submit("A", "third");
  awaitHistoryJobs(1);
  const long long third = fileSize(historyPath());
  ASSERT_GT(third, 0);
  const std::string refusedDir = ownedDir("refused", kUser);
  CommandResult refused = as(kUser, "qvacctmrg", {"-d", refusedDir});
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_EQ(refused.out, "qvacctmrg: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n")
      << refused.err;
  EXPECT_EQ(fileSize(historyPath()), third);
  EXPECT_TRUE(filesOf(refusedDir).empty());
  // The schedd itself refuses a caller who is no administrator (its own check, on the
  // connection's identity), and keeps its file.
  CommandResult direct = as(kUser, "qv_get_history", {refusedDir});
  EXPECT_EQ(direct.out, "get history: -6\n") << direct.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "GET_HISTORY: Username failed to match admin names.", kDeadline));
  EXPECT_EQ(fileSize(historyPath()), third);
  EXPECT_TRUE(filesOf(refusedDir).empty());

  // The administrator collects it into a second directory: the only job there.
  const std::string d2 = ownedDir("global2", kAdmin);
  CommandResult mrg2 = as(kAdmin, "qvacctmrg", {"-d", d2});
  EXPECT_EQ(mrg2.status, 0) << mrg2.out << mrg2.err;
  std::vector<std::string> files2 = filesOf(d2);
  ASSERT_EQ(files2.size(), 1u) << mrg2.out << mrg2.err;
  const std::string second = d2 + "/" + files2[0];
  CommandResult only = as(kAdmin, "qvsummary", {second});
  EXPECT_EQ(counts(summaryRow(only.out, "Resource report by User", kUser)), "1 1") << only.out << only.err;
  EXPECT_EQ(counts(summaryRow(only.out, "Resource report by Class", "TOTAL")), "1 1") << only.out;
  CommandResult both = as(kAdmin, "qvsummary", {first, second});
  EXPECT_EQ(both.status, 0) << both.out << both.err;
  EXPECT_EQ(counts(summaryRow(both.out, "Resource report by User", kUser)), "3 3") << both.out;
  EXPECT_EQ(counts(summaryRow(both.out, "Resource report by Class", "A")), "2 2") << both.out;
  EXPECT_EQ(counts(summaryRow(both.out, "Resource report by Class", "TOTAL")), "3 3") << both.out;
}

// With NEGOTIATOR_INTERVAL = 0 a queued job waits without a cycle until the administrator's
// qvrunscheduler; another user's request is refused by the central manager.
class AdminToolsOnDemand : public AdminTools {
 protected:
  AdminToolsOnDemand() { extraConfig_ = "NEGOTIATOR_INTERVAL = 0\n"; }
};

TEST_F(AdminToolsOnDemand, QvrunschedulerStartsACycle) {
  START_CLUSTER();
  submit("A", "waiting");
  const std::string step = host_ + ".1.0";
  bool idle = e2e::waitFor(
      [&] {
        std::vector<std::string> r = e2e::rowOf(as(kUser, "qvq", {}).out, step);
        return r.size() > 4 && r[4] == "I";
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the job is listed Idle:\n" + as(kUser, "qvq", {}).out, "NegotiatorLog");
  EXPECT_EQ(e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "Dispatching.\n"), 0);

  CommandResult refused = as(kUser, "qvrunscheduler", {});
  EXPECT_TRUE(notSent(refused)) << refused.status << "\n" << refused.out << refused.err;
  EXPECT_TRUE(history().empty());

  CommandResult asked = as(kAdmin, "qvrunscheduler", {});
  EXPECT_EQ(asked.status, 0) << asked.out << asked.err;
  EXPECT_EQ(asked.out, "qvrunscheduler: request has been sent to Qorvane.\n") << asked.err;
  awaitHistoryJobs(1);

  CommandResult quiet = as(kAdmin, "qvrunscheduler", {"-q"});
  EXPECT_EQ(quiet.status, 0) << quiet.out << quiet.err;
  EXPECT_EQ(quiet.out, "") << quiet.err;
}

// qvctl as the administrator steers this machine's daemons through its master: drain and
// resume both daemons or one of them, and purge the transactions queued to a machine. The
// master logs each order with the authenticated sender; a user is refused.
TEST_F(AdminTools, QvctlDrainsAndResumesTheDaemonsThroughTheMaster) {
  START_CLUSTER();
  passwd* admin = getpwnam(kAdmin.c_str());
  ASSERT_NE(admin, nullptr);
  const std::string from = "command from \"" + kAdmin + "\" with uid = " + std::to_string(admin->pw_uid);
  // The Schedd and Startd columns of this machine's qvstatus row.
  auto states = [&] {
    std::vector<std::string> w = e2e::rowOf(as(kUser, "qvstatus", {}).out, host_);
    return w.size() < 5 ? std::string() : w[1] + " " + w[4];
  };
  struct Row {
    std::vector<std::string> words;
    std::string logged;  // the master's line
    std::string shown;   // the Schedd and Startd columns once the daemons obeyed
  } rows[] = {
      {{"drain"}, "Got DRAIN ", "Drned Drned"},
      {{"resume"}, "Got RESUME ", "Avail Idle"},
      {{"drain", "startd"}, "Got DRAINSTARTD ", "Avail Drned"},
      {{"resume", "startd"}, "Got RESUMESTARTD ", "Avail Idle"},
      {{"drain", "schedd"}, "Got DRAINSCHEDD ", "Drned Idle"},
      {{"resume", "schedd"}, "Got RESUMESCHEDD ", "Avail Idle"},
  };
  for (const Row& r : rows) {
    std::string line;
    for (const std::string& w : r.words) line += " " + w;
    const int before = e2e::occurrences(cluster_->log(host_, "MasterLog"), r.logged + from);
    CommandResult c = as(kAdmin, "qvctl", r.words);
    E2E_STAGE(*cluster_, c.status == 0 && contains(c.out, "qvctl: Sent " + r.words[0] + " command to host "), host_,
              "qvctl" + line + " is sent: " + c.out + c.err, "MasterLog");
    bool logged = e2e::waitFor(
        [&] { return e2e::occurrences(cluster_->log(host_, "MasterLog"), r.logged + from) > before; }, kDeadline);
    E2E_STAGE(*cluster_, logged, host_, "the master logs " + r.logged + from, "MasterLog");
    std::string seen;
    bool obeyed = e2e::waitFor([&] { return (seen = states()) == r.shown; }, kDeadline);
    E2E_STAGE(*cluster_, obeyed, host_, "after qvctl" + line + " qvstatus shows " + r.shown + ", not " + seen,
              r.words.size() > 1 && r.words[1] == "schedd" ? "SchedLog" : "StartLog");
  }

  CommandResult purge = as(kAdmin, "qvctl", {"purge", "ex"});
  EXPECT_EQ(purge.status, 0) << purge.out << purge.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "SchedLog", "PURGE: Purging machine ex.", kDeadline));

  CommandResult user = as(kUser, "qvctl", {"drain"});
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.out, "qvctl: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n");
  EXPECT_EQ(states(), "Avail Idle");
}

// The negotiator logs each machine's initiators when its startd's report changes them.
class AdminToolsOrders : public AdminTools {
 protected:
  AdminToolsOrders() { extraConfig_ = "NEGOTIATOR_DEBUG = D_FULLDEBUG D_MACHINE\n"; }

  // Submits the command file text as name.cmd from the user's work directory.
  void submitText(const std::string& name, const std::string& text) {
    std::string dir = ownedDir("work", kUser);
    std::ofstream(dir + "/" + name + ".cmd") << text;
    passwd* pw = getpwnam(kUser.c_str());
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit " + name + ": " + sub.out + sub.err, "SchedLog");
    submitted_++;
  }
  // The ST column of the step's qvq row ("" when it is not listed).
  std::string stateOf(const std::string& step) {
    std::vector<std::string> r = e2e::rowOf(as(kUser, "qvq", {}).out, step);
    return r.size() > 4 ? r[4] : std::string();
  }
  // qvctl words as the administrator, sent and logged by the master as the administrator's.
  void order(const std::vector<std::string>& words, const std::string& logged) {
    std::string line;
    for (const std::string& w : words) line += " " + w;
    passwd* admin = getpwnam(kAdmin.c_str());
    const std::string from = logged + "command from \"" + kAdmin + "\" with uid = " + std::to_string(admin->pw_uid);
    const int before = e2e::occurrences(cluster_->log(host_, "MasterLog"), from);
    CommandResult c = as(kAdmin, "qvctl", words);
    E2E_STAGE(*cluster_, c.status == 0 && contains(c.out, "qvctl: Sent " + words[0] + " command to host "), host_,
              "qvctl" + line + " is sent: " + c.out + c.err, "MasterLog");
    bool seen =
        e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "MasterLog"), from) > before; }, kDeadline);
    E2E_STAGE(*cluster_, seen, host_, "the master logs " + from, "MasterLog");
  }
  // Waits until the negotiator has logged the machine's initiators as n once more than before.
  void awaitInitiators(int n, int before) {
    const std::string piece = "has " + std::to_string(n) + " initiators";
    bool logged = e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), piece) > before; },
                               kDeadline);
    E2E_STAGE(*cluster_, logged, host_, "the negotiator counts " + std::to_string(n) + " initiators", "NegotiatorLog");
  }
  int initiatorLines(int n) {
    return e2e::occurrences(cluster_->log(host_, "NegotiatorLog"), "has " + std::to_string(n) + " initiators");
  }
};

// The process state letter of /proc/<pid>/stat ('T' stopped), or 0 when it is gone.
char procState(pid_t pid) {
  std::string stat = e2e::fileText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// The user and system CPU ticks of /proc/<pid>/stat (fields 14 and 15); -1 when it is gone.
long long procCpuTicks(pid_t pid) {
  std::string stat = e2e::fileText("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // After the name: state is field 3, so utime (14) and stime (15) are at 11 and 12 here.
  return f.size() < 13 ? -1 : std::stoll(f[11]) + std::stoll(f[12]);
}

// The orders qvctl forwards reach the running step: suspend stops its processes and resume
// lets them go on; flush vacates it to Idle and it runs again after resume; capture records an
// accounting event that the step's history record carries with its usage.
TEST_F(AdminToolsOrders, QvctlOrdersReachTheRunningStep) {
  START_CLUSTER();
  std::string dir = ownedDir("work", kUser);
  const std::string program = dir + "/busy.sh";
  std::ofstream(program) << "#!/bin/sh\necho $$ >> busy.pids\n"
                            "while [ ! -e stop ]; do n=0; while [ $n -lt 3000 ]; do n=$((n + 1)); done; sleep 0.1; "
                            "done\nexit 0\n";
  chmod(program.c_str(), 0755);
  passwd* pw = getpwnam(kUser.c_str());
  lchown(program.c_str(), pw->pw_uid, pw->pw_gid);
  ASSERT_NO_FATAL_FAILURE(
      submitText("busy",
                 "# @ job_name = busy\n# @ executable = busy.sh\n# @ output = busy.out\n# @ error = busy.err\n"
                 "# @ notification = never\n# @ class = A\n# @ queue\n"));
  const std::string step = host_ + ".1.0";
  // The pids the job's runs wrote, one per run.
  auto pids = [&] {
    std::vector<pid_t> out;
    std::istringstream in(e2e::fileText(dir + "/busy.pids"));
    for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
    return out;
  };
  auto running = [&](size_t runs) {
    return e2e::waitFor([&] { return pids().size() == runs && stateOf(step) == "R"; }, kDeadline);
  };
  E2E_STAGE(*cluster_, running(1), host_, "the job runs: qvq shows " + stateOf(step), "StartLog");
  const pid_t first = pids()[0];

  ASSERT_NO_FATAL_FAILURE(order({"suspend"}, "Got SUSPEND "));
  bool stopped = e2e::waitFor([&] { return procState(first) == 'T'; }, kDeadline);
  E2E_STAGE(*cluster_, stopped, host_,
            "suspend stops the step's process " + std::to_string(first) + ": state " + procState(first), "StartLog");
  ASSERT_NO_FATAL_FAILURE(order({"resume"}, "Got RESUME "));
  bool goesOn = e2e::waitFor(
      [&] {
        char st = procState(first);
        return st != 0 && st != 'T';
      },
      kDeadline);
  E2E_STAGE(*cluster_, goesOn, host_, "resume lets the process go on: state " + std::string(1, procState(first)),
            "StartLog");

  ASSERT_NO_FATAL_FAILURE(order({"flush"}, "Got FLUSH "));
  std::string seen;
  bool vacated = e2e::waitFor([&] { return (seen = stateOf(step)) == "I" && procState(first) == 0; }, kDeadline);
  E2E_STAGE(*cluster_, vacated, host_, "flush vacates the step to Idle: qvq shows " + seen, "StartLog");
  E2E_FAULT(*cluster_, pids().size() == 1, host_, "the flushed machine started the step again", "StartLog");
  ASSERT_NO_FATAL_FAILURE(order({"resume"}, "Got RESUME "));
  E2E_STAGE(*cluster_, running(2), host_, "the step runs again after resume: qvq shows " + stateOf(step),
            "NegotiatorLog");

  // The event's usage is what the step used so far: the run has used some first.
  const pid_t second = pids()[1];
  bool used = e2e::waitFor([&] { return procCpuTicks(second) >= 5; }, kDeadline);
  E2E_STAGE(*cluster_, used, host_, "the step's process uses CPU time", "StartLog");
  const std::string taken = "transaction AcctEventStartd (61) ended with status 1";
  const int captures = e2e::occurrences(cluster_->log(host_, "StartLog"), taken);
  ASSERT_NO_FATAL_FAILURE(order({"capture", "ev1"}, "Got CAPTURE "));
  bool recorded =
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log(host_, "StartLog"), taken) > captures; }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_, "the startd takes the capture order", "StartLog");
  // The event reaches the schedd with the step's usage reports; the step then ends.
  std::ofstream(dir + "/stop") << "";
  ASSERT_NO_FATAL_FAILURE(awaitHistoryJobs(1));
  const std::string record =
      e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print", "-e", historyPath()}, {}).out;
  std::smatch m;
  const std::regex event("event (\\S+) ev1 time ([0-9]+) usage ([0-9]+)\n");
  E2E_STAGE(*cluster_, std::regex_search(record, m, event), host_, "the history record carries ev1:\n" + record,
            "SchedLog");
  EXPECT_GT(std::stoll(m[2]), 0) << record;
  EXPECT_GT(std::stoll(m[3]), 0) << "the event's usage: " << record;
  EXPECT_TRUE(contains(record, "step " + step + " state COMPLETED completion 0 exit 0")) << record;
}

// A drained class keeps its new steps Idle while another class runs, and runs them once
// resumed; allclasses drains every class without checking the names.
TEST_F(AdminToolsOrders, QvctlDrainsAndResumesRunClassesOfTheStartd) {
  START_CLUSTER();
  // No_Class(4) A(4) B(4): the negotiator counts 12 initiators, 8 with A drained, 0 with all.
  int before = initiatorLines(8);
  ASSERT_NO_FATAL_FAILURE(order({"drain", "startd", "A"}, "Got DRAINCLASS "));
  ASSERT_NO_FATAL_FAILURE(awaitInitiators(8, before));
  // qvstatus -l lists A, which runs no step, as drained (configured still, no longer available).
  std::string listing;
  auto drainedShown = [&](const std::string& classes) {
    return e2e::waitFor(
        [&] {
          listing = as(kUser, "qvstatus", {"-l"}).out;
          return contains(listing, "\nDrainedClasses      = " + classes + "\n");
        },
        kDeadline);
  };
  E2E_STAGE(*cluster_, drainedShown("A "), host_, "qvstatus -l shows A drained:\n" + listing, "NegotiatorLog");
  EXPECT_TRUE(contains(listing, "\nDrainingClasses     = \n")) << listing;
  EXPECT_TRUE(contains(listing, "\nConfiguredClasses   = No_Class(4) A(4) B(4) \n")) << listing;
  EXPECT_TRUE(contains(listing, "\nAvailableClasses    = No_Class(4) B(4) \n")) << listing;
  ASSERT_NO_FATAL_FAILURE(submit("A", "classA"));
  ASSERT_NO_FATAL_FAILURE(submit("B", "classB"));
  ASSERT_NO_FATAL_FAILURE(awaitHistoryJobs(1));
  const std::string stepA = host_ + ".1.0";
  EXPECT_FALSE(contains(history(), "step " + stepA)) << "a step of the drained class ran:\n" << history();
  EXPECT_EQ(stateOf(stepA), "I") << as(kUser, "qvq", {}).out;
  EXPECT_TRUE(contains(history(), "step " + host_ + ".2.0 state COMPLETED")) << history();
  ASSERT_NO_FATAL_FAILURE(order({"resume", "startd", "A"}, "Got RESUMECLASS "));
  ASSERT_NO_FATAL_FAILURE(awaitHistoryJobs(2));
  EXPECT_TRUE(contains(history(), "step " + stepA + " state COMPLETED")) << history();
  E2E_STAGE(*cluster_, drainedShown(""), host_, "qvstatus -l shows no drained class after resume:\n" + listing,
            "NegotiatorLog");

  before = initiatorLines(0);
  ASSERT_NO_FATAL_FAILURE(order({"drain", "startd", "allclasses"}, "Got DRAINCLASS "));
  ASSERT_NO_FATAL_FAILURE(awaitInitiators(0, before));
  ASSERT_NO_FATAL_FAILURE(submit("B", "drainedB"));
  const std::string stepB = host_ + ".3.0";
  bool listed = e2e::waitFor([&] { return stateOf(stepB) == "I"; }, kDeadline);
  E2E_STAGE(*cluster_, listed, host_, "the step waits Idle on the drained machine", "NegotiatorLog");
  before = initiatorLines(12);
  ASSERT_NO_FATAL_FAILURE(order({"resume", "startd", "allclasses"}, "Got RESUMECLASS "));
  ASSERT_NO_FATAL_FAILURE(awaitInitiators(12, before));
  ASSERT_NO_FATAL_FAILURE(awaitHistoryJobs(3));
  EXPECT_TRUE(contains(history(), "step " + stepB + " state COMPLETED")) << history();
}

// On a timed negotiator, and with no central manager at all, the request is not sent.
TEST_F(AdminTools, QvrunschedulerIsRefusedWhileCyclesAreTimedOrNoCentralManagerAnswers) {
  CommandResult down = as(kAdmin, "qvrunscheduler", {});
  EXPECT_TRUE(notSent(down)) << down.status << "\n" << down.out << down.err;
  START_CLUSTER();
  CommandResult timed = as(kAdmin, "qvrunscheduler", {});
  EXPECT_TRUE(notSent(timed)) << timed.status << "\n" << timed.out << timed.err;
  EXPECT_TRUE(cluster_->awaitLog(host_, "NegotiatorLog",
                                 "Negotiator interval must be zero to issue RunScheduler command", kDeadline));
}

// Fair share on a BACKFILL negotiator with shares: the table of the stanzas' allocations,
// chosen users and groups, a save into the save directory and one outside it; and the
// refusals of another user and of a negotiator without shares or without BACKFILL.
class AdminToolsFairShare : public AdminTools {
 protected:
  AdminToolsFairShare() {
    extraAdmin_ =
        "qvtest: type = user\n    fair_shares = 10\n"
        "qvtest2: type = user\n    fair_shares = 5\n"
        "grp: type = group\n    fair_shares = 20\n";
  }
  void SetUp() override {
    char t[] = "/tmp/qv_e2e_fs.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    saveDir_ = t;
    extraConfig_ += "SCHEDULER_TYPE = BACKFILL\nFAIR_SHARE_TOTAL_SHARES = " + shares_ +
                    "\nFAIR_SHARE_SAVE_DIR = " + saveDir_ + "\n";
    AdminTools::SetUp();
  }
  void TearDown() override {
    AdminTools::TearDown();
    if (!HasFailure()) std::filesystem::remove_all(saveDir_);
  }

  // The output with its first line, the time, checked for its form and left out.
  static std::string withoutTime(const std::string& out) {
    static const std::regex time("^Current Time: .+\n");
    if (!std::regex_search(out, time)) return "no time line: " + out;
    return out.substr(out.find('\n') + 1);
  }

  std::string saveDir_;
  std::string shares_ = "100";
};

const std::string kFsHeading =
    "FAIR_SHARE_TOTAL_SHARES = 100\nFAIR_SHARE_INTERVAL = 168 hours\n\n"
    "Name                 Type  Allocated Shares Used Shares\n"
    "-------------------- ----- ---------------- -----------\n";

TEST_F(AdminToolsFairShare, TheTableSavesAndRefusals) {
  START_CLUSTER();
  // The whole table holds the entries the central manager has usage for (none before any job
  // ran under BACKFILL); chosen users and groups are shown with their stanzas' allocations.
  CommandResult all = as(kAdmin, "qvfs", {});
  EXPECT_EQ(all.status, 0) << all.out << all.err;
  EXPECT_EQ(withoutTime(all.out).substr(0, kFsHeading.size()), kFsHeading) << all.out << all.err;
  CommandResult some = as(kAdmin, "qvfs", {"-u", "qvtest", "qvtest2", "-g", "grp"});
  EXPECT_EQ(some.status, 0) << some.out << some.err;
  EXPECT_EQ(withoutTime(some.out), kFsHeading +
                                       "qvtest               user                10           0\n"
                                       "qvtest2              user                 5           0\n"
                                       "grp                  group               20           0\n")
      << some.err;
  CommandResult one = as(kAdmin, "qvfs", {"-u", "qvtest2"});
  EXPECT_EQ(withoutTime(one.out), kFsHeading + "qvtest2              user                 5           0\n") << one.err;

  // A save inside the save directory names its file, which only its owner may read.
  const time_t before = qv_time();
  CommandResult save = as(kAdmin, "qvfs", {"-s", saveDir_});
  const time_t after = qv_time();
  EXPECT_EQ(save.status, 0) << save.out << save.err;
  std::vector<std::string> saved = filesOf(saveDir_);
  ASSERT_EQ(saved.size(), 1u) << save.out << save.err;
  auto stamp = [](time_t t) {
    struct tm tm;
    gmtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "fair_share_queue.%Y%m%d%H%M", &tm);
    return std::string(buf);
  };
  EXPECT_TRUE(saved[0] == stamp(before) || saved[0] == stamp(after)) << saved[0];
  EXPECT_EQ(save.out, "qv_fair_share: the fair share data has been saved in " + saveDir_ + "/" + saved[0] + ".\n");
  struct stat st;
  ASSERT_EQ(stat((saveDir_ + "/" + saved[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Another directory is refused by the central manager.
  const std::string elsewhere = ownedDir("elsewhere", "root");
  CommandResult outside = as(kAdmin, "qvfs", {"-s", elsewhere});
  EXPECT_EQ(outside.status, 1) << outside.out << outside.err;
  const std::string check = "qvfs: Check the central manager log for more information.\n";
  EXPECT_TRUE(outside.out.size() > check.size() && outside.out.substr(outside.out.size() - check.size()) == check)
      << outside.out;
  EXPECT_TRUE(filesOf(elsewhere).empty());

  // Another user is refused, for the table and for a save.
  const std::string denied = "qvfs: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n";
  CommandResult user = as(kUser, "qvfs", {});
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.out, denied) << user.err;
  CommandResult userSave = as(kUser, "qvfs", {"-s", saveDir_});
  EXPECT_EQ(userSave.status, 1) << userSave.out << userSave.err;
  EXPECT_EQ(filesOf(saveDir_).size(), 1u);
}

class AdminToolsNoShares : public AdminToolsFairShare {
 protected:
  AdminToolsNoShares() { shares_ = "0"; }
};

TEST_F(AdminToolsNoShares, FairShareIsNotEnabled) {
  START_CLUSTER();
  CommandResult r = as(kAdmin, "qvfs", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "qvfs: 2512-710 Support for fair share scheduling is not enabled.\n") << r.err;
}

// Under the default scheduler the table is refused; another user hears first that he may not.
TEST_F(AdminTools, FairShareNeedsTheBackfillScheduler) {
  START_CLUSTER();
  CommandResult r = as(kAdmin, "qvfs", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "qvfs: The scheduler in use does not support this function. This function is only available under the "
            "\"BACKFILL\" scheduler.\n")
      << r.err;
  CommandResult user = as(kUser, "qvfs", {});
  EXPECT_EQ(user.status, 1);
  EXPECT_EQ(user.out, "qvfs: 2512-025 Only the Qorvane administrator is permitted to issue this command.\n")
      << user.err;
}

// The queue conversion on a stopped schedd: three held jobs are converted in the spool, the old
// files kept aside, and after the restart the same jobs are listed under their ids and run to
// their end once released.
class AdminToolsConversion : public AdminTools {
 protected:
  AdminToolsConversion() { historyInSpool_ = true; }
};

TEST_F(AdminToolsConversion, HeldJobsSurviveTheQueueConversion) {
  START_CLUSTER();
  std::string dir = ownedDir("work", kUser);
  for (const char* f : {"held.cmd", "sample_job.sh"})
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, dir + "/" + f,
                               std::filesystem::copy_options::overwrite_existing);
  passwd* pw = getpwnam(kUser.c_str());
  for (const auto& e : std::filesystem::directory_iterator(dir)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
  for (int i = 0; i < 3; i++) {
    CommandResult sub = as(kUser, "qvsubmit", {"held.cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit held.cmd: " + sub.out + sub.err, "SchedLog");
  }
  auto listsAll = [&](const CommandResult& q) {
    for (int n = 1; n <= 3; n++)
      if (e2e::rowOf(q.out, host_ + "." + std::to_string(n) + ".0").empty()) return false;
    return q.status == 0;
  };
  CommandResult q;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return listsAll(q = as(kUser, "qvq", {})); }, kDeadline), host_,
            "qvq lists the three held jobs:\n" + q.out + q.err, "SchedLog");
  ASSERT_EQ(cluster_->stopMaster(host_), 0);

  const std::string spool = hostDir() + "/spool";
  CommandResult conv = cluster_->command(host_, "", "qvdbconvert", {}, spool);
  EXPECT_EQ(conv.status, 0) << conv.out << conv.err;
  EXPECT_EQ(e2e::occurrences(conv.out, " steps and\nwas successfully converted to "), 3) << conv.out;
  for (int n = 1; n <= 3; n++)
    EXPECT_TRUE(contains(conv.out, "qvdbconvert: Job " + std::to_string(n) + ", held, has 1 steps and\n")) << conv.out;
  EXPECT_TRUE(contains(conv.out, "qvdbconvert: history has been renamed to history_in\n")) << conv.out;
  EXPECT_TRUE(contains(
      conv.out, "Number of jobs in converted job_queue     : 3\nNumber of job steps in converted job_queue: 3\n"))
      << conv.out;
  for (const char* f : {"job_queue_in.dir", "job_queue_in.pag", "job_queue.dir", "job_queue.pag", "history_in"})
    EXPECT_TRUE(std::filesystem::exists(spool + "/" + f)) << f;

  START_CLUSTER();
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return listsAll(q = as(kUser, "qvq", {})); }, kDeadline), host_,
            "after the restart qvq lists the three converted jobs:\n" + q.out + q.err, "SchedLog");
  for (int n = 1; n <= 3; n++) {
    CommandResult rel = as(kUser, "qvhold", {"-r", host_ + "." + std::to_string(n)}, dir);
    EXPECT_EQ(rel.status, 0) << rel.out << rel.err;
  }
  bool ran = e2e::waitFor([&] { return e2e::occurrences(history(), " state COMPLETED completion 0 exit 0\n") == 3; },
                          2 * kDeadline);
  E2E_STAGE(*cluster_, ran, host_, "the released jobs run to their end:\n" + history() + as(kUser, "qvq", {}).out,
            "SchedLog");
}

}  // namespace

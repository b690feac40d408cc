// The daemons themselves on one machine: steady machine reports, silent connections, every
// program's version, log turnover and the ports the cluster holds.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/common/ChildEnvironment.h"
#include "tests/e2e/OneMachineFixture.h"
#include "tests/support/TextChecks.h"

namespace {

using namespace one_machine_test;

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
    return qv_test::countOf(text, what);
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

}  // namespace

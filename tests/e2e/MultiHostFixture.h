// The cluster across namespace hosts cm, ex1 and ex2 of the end-to-end tests, each with its own
// master, directories and logs: cm runs the negotiator and a schedd, ex1 and ex2 a schedd and a
// startd each. The fixture starts the masters, waits for each daemon's ports and for the
// machines' listing, and reads each host's history. Tests only.
//
// Skipped with the reason where namespaces cannot be made (not root, no network namespaces); a
// stage the daemons do not reach fails the case with where the road breaks.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_E2E_MULTIHOSTFIXTURE_H
#define QV_TESTS_E2E_MULTIHOSTFIXTURE_H

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace multi_host_test {

using e2e::CommandResult;
using e2e::contains;

inline const std::string kUser = "qvtest";
inline constexpr int kDeadline = 90000;

using e2e::inOrder;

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

}  // namespace multi_host_test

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

#endif  // QV_TESTS_E2E_MULTIHOSTFIXTURE_H

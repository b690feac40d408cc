// The one-machine cluster of the end-to-end tests: the real Qorva_master brings up the
// negotiator, schedd and startd from a scratch directory, and the fixture runs the commands as
// the test user and reads the history the schedd keeps. With it, the helpers several of the
// one-machine test files share: the listing parsers, the class stanzas and the long job. Tests only.
//
// Runs as root (the master's rule; not as root the cases skip); jobs run as the unprivileged
// test user. A stage the daemons do not reach fails the case with where the road breaks and the
// log that shows why.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_E2E_ONEMACHINEFIXTURE_H
#define QV_TESTS_E2E_ONEMACHINEFIXTURE_H

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/support/ClusterStart.h"

namespace one_machine_test {

using e2e::CommandResult;
using e2e::contains;

inline const std::string kUser = "qvtest";
inline const std::string kOther = "qvtest2";
inline constexpr int kDeadline = 60000;

inline std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

// Whether the build made the program (every program of the road is built; a missing one is a
// fault of the build that the case names).
inline bool haveProgram(const std::string& name) {
  return access((std::string(QV_BIN_DIR) + "/" + name).c_str(), X_OK) == 0;
}

// The fields of the row of a standard listing (qvq) whose first field is first, cut at the
// columns its line of dashes marks, blanks trimmed (an empty column stays an empty field).
inline std::vector<std::string> columnsOf(const std::string& text, const std::string& first) {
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
inline std::string machineState(const std::string& qvstatusOut, const std::string& host) {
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

  // Waits until qvq shows step in state (its fourth column); listing keeps the last answer.
  bool shownAs(const std::string& step, const std::string& state, std::string& listing) {
    return e2e::waitFor(
        [&] {
          std::vector<std::string> row = columnsOf(listing = as(kUser, "qvq", {}).out, step);
          return row.size() > 3 && row[3] == state;
        },
        kDeadline);
  }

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
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kMasterLinesAndCollector,
                                    stage, logName);
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int maxStarters_ = -1;  // the machine's MAX_STARTERS (-1: the built-in default)
  // Settings added to the cluster's configuration (a derived fixture sets them before SetUp).
  std::map<std::string, std::string> extraConfig_;
};

// Classes of a scratch cluster: stanzas appended to the administration file, and the
// machine's initiators of them (the configuration's later CLASS line replaces the template's).
inline void addClasses(const e2e::ClusterSpec& spec, const std::string& host, const std::string& stanzas,
                       const std::string& classLine) {
  std::ofstream(spec.root + "/" + host + "/admin", std::ios::app) << stanzas;
  std::ofstream(e2e::configPath(spec, host), std::ios::app) << "CLASS = " << classLine << "\n";
}

// A job command file of a program that runs two minutes unless a limit ends it ("keep": it
// ignores the SIGXCPU of a soft limit, so only the hard limit ends it), with the given extra
// statements.
inline std::string longJob(const std::string& name, bool keep, const std::string& statements) {
  return "# @ job_name = " + name + "\n# @ executable = long.sh\n# @ arguments = " + (keep ? "keep" : "-") +
         "\n# @ output = " + name + ".out\n# @ error = " + name + ".err\n# @ notification = never\n" + statements +
         "# @ queue\n";
}

}  // namespace one_machine_test

#endif  // QV_TESTS_E2E_ONEMACHINEFIXTURE_H

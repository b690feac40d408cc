// The one-machine cluster of the Gridframe end-to-end tests. With a bridge, the negotiator reads
// a simulated Gridframe machine through the stand-in bridge (examples/gridframe/machine.gf, a
// 2x2x2 torus of base partitions, copied into the case's scratch directory so a case may change
// it) under the BACKFILL scheduler; without one, Gridframe support is enabled but no bridge
// library is named. The fixture writes job directories owned by the test user, runs the commands
// as that user and reads the negotiator's log and the schedd's history. Tests only.
//
// Runs as root (the master's rule; not as root the cases skip). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
//
// Thread safety: a fixture is owned by the test thread that runs its case.
#ifndef QV_TESTS_E2E_GRIDFRAMEFIXTURE_H
#define QV_TESTS_E2E_GRIDFRAMEFIXTURE_H

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/ClusterRun.h"

namespace gridframe_test {

using e2e::CommandResult;

inline const std::string kUser = "qvtest";
inline constexpr int kDeadline = 60000;

inline std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

inline bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

class GridframeCluster : public ::testing::Test {
 protected:
  // Whether the cluster's negotiator loads the stand-in bridge; a case's fixture may say no.
  virtual bool withBridge() const { return true; }
  // Configuration a case adds to (or puts in place of) the fixture's own.
  virtual std::vector<std::pair<std::string, std::string>> extraConfig() const { return {}; }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_gridframe.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.ports = e2e::ClusterPorts::pickFree();
    if (withBridge()) {
      machine_ = top_ + "/machine.gf";
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/gridframe/machine.gf", machine_);
      std::ofstream(top_ + "/drain").flush();
      const std::string bridge =
          std::filesystem::canonical(std::string(QV_BIN_DIR) + "/../lib/libfake_gfbridge.so").string();
      s.hosts[0].maxStarters = 4;
      s.extra = {{"SCHEDULER_TYPE", "BACKFILL"},       {"GRIDFRAME_ENABLE", "true"},
                 {"GRIDFRAME_BRIDGE_LIBRARY", bridge}, {"GRIDFRAME_BRIDGE_MESSAGES", "true"},
                 {"GRIDFRAME_CLEANUP_INTERVAL", "5"},  {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
      s.env = {"QV_FAKE_GF_DB=" + machine_, "QV_BP_DRAIN_FILE=" + top_ + "/drain"};
    } else {
      s.extra = {{"GRIDFRAME_ENABLE", "true"}};
    }
    for (const auto& kv : extraConfig()) s.extra[kv.first] = kv.second;
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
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

  // The directory `name` under the host's work directory, owned by the test user, holding the
  // given files (name, text, executable); its files are chowned again at every call.
  std::string jobDir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                     bool executable = false) {
    std::string d = e2e::hostDir(cluster_->spec(), host_) + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const auto& f : files) {
      std::ofstream(d + "/" + f.first) << f.second;
      if (executable || f.first.ends_with(".sh")) chmod((d + "/" + f.first).c_str(), 0755);
    }
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(d))
        lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
      lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    }
    return d;
  }

  // A job script that writes what its starter says of its partition and waits for `marker`.
  static std::string waitingScript(const std::string& marker = "marker") {
    return "#!/bin/sh\n" + std::string(QV_BIN_DIR) + "/qv_gf_job_info\nwhile [ ! -f " + marker +
           " ]; do sleep 0.1; done\n";
  }

  // The first step of the job a qvsubmit output names ("<host>.<n>.0"); "" when it names none.
  static std::string firstStep(const std::string& submitOutput) {
    const std::string key = "The job \"";
    const size_t at = submitOutput.find(key);
    const size_t end = at == std::string::npos ? at : submitOutput.find('"', at + key.size());
    return end == std::string::npos ? "" : submitOutput.substr(at + key.size(), end - at - key.size()) + ".0";
  }

  CommandResult as(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "") {
    return cluster_->command(host_, kUser, program, args, cwd);
  }
  bool awaitNegotiatorLine(const std::string& line, int deadline = kDeadline) {
    return cluster_->awaitLog(host_, "NegotiatorLog", line, deadline);
  }
  std::string history() {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print",
                            e2e::hostDir(cluster_->spec(), host_) + "/spool/history"},
                           {})
        .out;
  }
  // Brings the master up and waits for the negotiator's bridge and an Idle machine.
  void startCluster() {
    E2E_STAGE(*cluster_, cluster_->startMaster(host_) != 0, host_, "fork of Qorva_master", "MasterLog");
    if (withBridge())
      E2E_STAGE(*cluster_,
                awaitNegotiatorLine(
                    "GF: cmGfManager::initResources() - initialization of GF resources completed successfully"),
                host_, "the negotiator reads the Gridframe machine from the bridge", "NegotiatorLog");
    std::string st;
    E2E_STAGE(*cluster_, cluster_->awaitMachineIdle(host_, kUser, host_, kDeadline, &st), host_,
              "qvstatus shows " + host_ + " Idle:\n" + st, "StartLog");
    // The startd may report before the schedd listens: a job is submitted only once it does.
    E2E_STAGE(*cluster_, cluster_->awaitPort(host_, cluster_->spec().ports.scheddStream, kDeadline), host_,
              "the schedd accepts connections", "SchedLog");
  }

  std::string host_, top_, machine_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

}  // namespace gridframe_test

#endif  // QV_TESTS_E2E_GRIDFRAMEFIXTURE_H

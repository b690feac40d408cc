// The Gridframe listings of qvstatus on a one-machine cluster whose configuration enables
// Gridframe support but names no bridge library: the negotiator loads no bridge, so its cluster
// record says the Gridframe system is not active and every Gridframe listing stops at 2512-306,
// status 0.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "tests/e2e/ClusterRun.h"

namespace {

using e2e::CommandResult;

const std::string kUser = "qvtest";
constexpr int kDeadline = 60000;

std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

class GridframeGate : public ::testing::Test {
 protected:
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
    s.extra = {{"GRIDFRAME_ENABLE", "true"}};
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

  CommandResult as(const std::string& program, const std::vector<std::string>& args) {
    return cluster_->command(host_, kUser, program, args, "");
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

const std::string kNotActive = "qvstatus: 2512-306 The Gridframe system is not active.\n";

TEST_F(GridframeGate, EnabledWithoutABridgeTheSystemIsNotActive) {
  E2E_STAGE(*cluster_, cluster_->startMaster(host_) != 0, host_, "fork of Qorva_master", "MasterLog");
  E2E_STAGE(*cluster_, cluster_->awaitPort(host_, cluster_->spec().ports.negotiatorStream, kDeadline), host_,
            "the negotiator accepts connections", "NegotiatorLog");
  // No GRIDFRAME_BRIDGE_LIBRARY is configured: the negotiator's bridge loader says so at
  // start-up and leaves the Gridframe system inactive.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog",
                               "GRIDFRAME_BRIDGE_LIBRARY must name the bridge library by an absolute path", kDeadline),
            host_, "the negotiator tries to load the Gridframe bridge", "NegotiatorLog");
  // The first answer of the cluster record may come only once the negotiator serves queries.
  CommandResult b;
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return (b = as("qvstatus", {"-b"})).out == kNotActive; }, kDeadline), host_,
            "qvstatus -b reaches the Gridframe gate:\n" + b.out + b.err, "NegotiatorLog");
  EXPECT_EQ(0, b.status) << b.err;
  const std::vector<std::vector<std::string>> others = {{"-b", "-l"}, {"-B", "all"}, {"-P", "all"}};
  for (const std::vector<std::string>& args : others) {
    CommandResult r = as("qvstatus", args);
    EXPECT_EQ(0, r.status) << args[0] << ": " << r.err;
    EXPECT_EQ(kNotActive, r.out) << args[0];
  }
  // The other listings are not touched by the gate: the machine still comes up Idle.
  std::string st;
  E2E_STAGE(*cluster_, cluster_->awaitMachineIdle(host_, kUser, host_, kDeadline, &st), host_,
            "qvstatus shows " + host_ + " Idle:\n" + st, "StartLog");
}

}  // namespace

// A Gridframe job's road on a one-machine cluster whose negotiator reads a simulated Gridframe
// machine through the stand-in bridge (a 2x2x2 torus of base partitions, examples/gridframe):
// the BACKFILL scheduler places the step by shape on a partition it writes into the bridge,
// boots and hands to the job's owner; the job asks its starter which partition it runs on; at
// the job's end the partition is destroyed and the collector removes it from the bridge.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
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

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

class GridframeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_gfroad.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    machine_ = top_ + "/machine.gf";
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/gridframe/machine.gf", machine_);
    std::ofstream(top_ + "/drain").flush();
    const std::string bridge =
        std::filesystem::canonical(std::string(QV_BIN_DIR) + "/../lib/libfake_gfbridge.so").string();
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.hosts[0].maxStarters = 4;
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"SCHEDULER_TYPE", "BACKFILL"},       {"GRIDFRAME_ENABLE", "true"},
               {"GRIDFRAME_BRIDGE_LIBRARY", bridge}, {"GRIDFRAME_BRIDGE_MESSAGES", "true"},
               {"GRIDFRAME_CLEANUP_INTERVAL", "5"},  {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
    s.env = {"QV_FAKE_GF_DB=" + machine_, "QV_BP_DRAIN_FILE=" + top_ + "/drain"};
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

  // The job's directory, owned by the test user: a job command file asking for a 2x1x1
  // partition, whose script writes what its starter says of the partition and waits for its
  // marker.
  std::string jobDir() {
    std::string d = e2e::hostDir(cluster_->spec(), host_) + "/work/gf";
    std::filesystem::create_directories(d);
    std::ofstream(d + "/gf_job.sh") << "#!/bin/sh\n"
                                    << QV_BIN_DIR << "/qv_gf_job_info\n"
                                    << "while [ ! -f marker ]; do sleep 0.1; done\n";
    chmod((d + "/gf_job.sh").c_str(), 0755);
    std::ofstream(d + "/gf.cmd") << "# @ job_type = gridframe\n"
                                 << "# @ gf_shape = 2x1x1\n"
                                 << "# @ gf_rotate = false\n"
                                 << "# @ wall_clock_limit = 600\n"
                                 << "# @ executable = gf_job.sh\n"
                                 << "# @ output = gf.out\n"
                                 << "# @ error = gf.err\n"
                                 << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr) {
      for (const auto& e : std::filesystem::recursive_directory_iterator(d))
        lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
      lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    }
    return d;
  }

  CommandResult as(const std::string& program, const std::vector<std::string>& args, const std::string& cwd = "") {
    return cluster_->command(host_, kUser, program, args, cwd);
  }
  bool awaitNegotiatorLine(const std::string& line) {
    return cluster_->awaitLog(host_, "NegotiatorLog", line, kDeadline);
  }
  std::string history() {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print",
                            e2e::hostDir(cluster_->spec(), host_) + "/spool/history"},
                           {})
        .out;
  }

  std::string host_, top_, machine_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(GridframeRoad, AJobRunsOnAPartitionMadeForItWhichIsFreedAndCollectedAtItsEnd) {
  E2E_STAGE(*cluster_, cluster_->startMaster(host_) != 0, host_, "fork of Qorva_master", "MasterLog");
  E2E_STAGE(
      *cluster_,
      awaitNegotiatorLine("GF: cmGfManager::initResources() - initialization of GF resources completed successfully"),
      host_, "the negotiator reads the Gridframe machine from the bridge", "NegotiatorLog");
  std::string st;
  E2E_STAGE(*cluster_, cluster_->awaitMachineIdle(host_, kUser, host_, kDeadline, &st), host_,
            "qvstatus shows " + host_ + " Idle:\n" + st, "StartLog");

  const std::string dir = jobDir();
  CommandResult sub = as("qvsubmit", {"gf.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0 && contains(sub.out, "has been submitted."), host_,
            "qvsubmit of the Gridframe job: " + sub.out + sub.err, "SchedLog");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_,
            awaitNegotiatorLine("GF: Scheduling gridframe step " + step + " by shape = 2x1x1 BPs, rotate = NO"), host_,
            "the backfill scheduler places the step by its shape", "NegotiatorLog");
  for (const std::string& line :
       {std::string("GF: Creating partition GFP1."), std::string("GF: Adding user ") + kUser + " to partition GFP1.",
        std::string("fake_gfbridge: pm_create_partition GFP1: state 2")})
    E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the dispatch readies the partition: " + line,
              "NegotiatorLog");
  std::string out;
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(out = e2e::fileText(dir + "/gf.out"), "partition="); }, kDeadline),
            host_, "the job asks its starter for its partition", "StarterLog");
  EXPECT_EQ(out, "partition=GFP1 job=" + step + "\n");
  // The simulated control system keeps the booted partition with its BPs and user.
  const std::string state = e2e::fileText(machine_ + ".state");
  EXPECT_TRUE(contains(state, "partition GFP1 state 2")) << state;
  EXPECT_TRUE(contains(state, "bps R000,R100")) << state;
  EXPECT_TRUE(contains(state, "users " + kUser)) << state;
  CommandResult l = as("qvq", {"-l", step});
  for (const char* line :
       {"Size Allocated: 1024", "Shape Allocated: 2x1x1", "Wiring Allocated: MESH", "Partition Allocated: GFP1"})
    EXPECT_TRUE(contains(l.out, line)) << line << "\n" << l.out;
  CommandResult b = as("qvstatus", {"-b"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_TRUE(contains(b.out, "GRIDFRAME")) << b.out;

  std::ofstream(dir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(history(), "step " + step + " state COMPLETED"); }, kDeadline), host_,
            "the job completes", "SchedLog");
  for (const std::string& line :
       {std::string("GF: Partition GFP1 has been destroyed."),
        std::string("fake_gfbridge: pm_destroy_partition GFP1: state 0"), std::string("GF: partition GFP1 removed")})
    E2E_STAGE(*cluster_, awaitNegotiatorLine(line), host_, "the partition is freed and collected: " + line,
              "NegotiatorLog");
}

}  // namespace

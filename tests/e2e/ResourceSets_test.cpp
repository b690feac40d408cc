// Resource sets on the one-machine cluster: the machine supports MCM affinity, its NUMA nodes
// come from a scratch node directory of two one-CPU nodes, and the starter keeps its sets on
// a scratch RSET_STANDIN_DIR. A job asking rset_mcm_affinity runs bound to the CPU of one
// node (the node whose CPU the central manager booked for it, sent with the step), its set is
// there while it runs, and it is freed once the step has ended. A parallel step asking for it
// shows that CPU on its task instance in the long listing, both in the negotiator's answer and
// in the schedd's (`qvq -x -l`).
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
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

class ResourceSets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_rset.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    // Two nodes of one CPU each, the first two CPUs the daemons may use.
    cpu_set_t mask;
    CPU_ZERO(&mask);
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    for (int c = 0; c < CPU_SETSIZE && cpus_.size() < 2; ++c)
      if (CPU_ISSET(c, &mask)) cpus_.push_back(c);
    if (cpus_.size() < 2) GTEST_SKIP() << "the case needs two CPUs";
    for (int n = 0; n < 2; n++) {
      std::filesystem::create_directories(top_ + "/nodes/node" + std::to_string(n));
      std::ofstream(top_ + "/nodes/node" + std::to_string(n) + "/cpulist") << cpus_[static_cast<size_t>(n)] << "\n";
    }
    sets_ = top_ + "/rsets";
    std::filesystem::create_directories(sets_);
    chmod(sets_.c_str(), 0755);
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.hosts[0].maxStarters = 1;
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"RSET_SUPPORT", "RSET_MCM_AFFINITY"}, {"NUMA_NODE_DIR", top_ + "/nodes"}, {"RSET_STANDIN_DIR", sets_}};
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
  std::string setNames() {
    std::string names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(sets_, ec)) {
      const std::string n = e.path().filename().string();
      if (n[0] != '.') names += n + " ";
    }
    return names;
  }

  // A running starter logs to "StarterLog.<pid>", renamed to StarterLog when it ends.
  std::string starterLogs() {
    const std::string dir = e2e::hostDir(cluster_->spec(), host_) + "/log";
    std::string all = cluster_->log(host_, "StarterLog");
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      if (e.path().filename().string().rfind("StarterLog.", 0) == 0) all += e2e::fileText(e.path().string());
    return all;
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  std::string host_, top_, sets_;
  std::vector<int> cpus_;  // the nodes' CPUs
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(ResourceSets, AnAffinityJobRunsOnTheCpuOfOneNodeAndItsSetIsFreedAfter) {
  START_CLUSTER();
  const std::string dir = top_ + "/work";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  // The job writes the CPUs it may run on and the sets there are, then waits (bounded) for
  // the test's go file, so the set is seen while the step runs.
  std::ofstream(dir + "/bound.sh") << "#!/bin/sh\ngrep Cpus_allowed_list /proc/self/status > cpus.out\nls " << sets_
                                   << " > sets.out\ni=0\nwhile [ ! -f go ] && [ $i -lt 900 ]; do sleep 0.1; "
                                      "i=$((i+1)); done\nexit 0\n";
  chmod((dir + "/bound.sh").c_str(), 0755);
  std::ofstream(dir + "/bound.cmd") << "# @ executable = bound.sh\n# @ output = bound.out\n# @ error = bound.err\n"
                                       "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
                                       "# @ notification = never\n# @ queue\n";
  CommandResult sub = as(kUser, "qvsubmit", {"bound.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(e2e::fileText(dir + "/sets.out"), "\n"); }, kDeadline), host_,
            "the job runs and lists the resource sets", "StarterLog");
  // One set, the step's for its task 0, on the one CPU of a node.
  EXPECT_EQ(e2e::fileText(dir + "/sets.out"), step + ".0\n");
  const std::string cpus = e2e::fileText(dir + "/cpus.out");
  EXPECT_TRUE(cpus == "Cpus_allowed_list:\t" + std::to_string(cpus_[0]) + "\n" ||
              cpus == "Cpus_allowed_list:\t" + std::to_string(cpus_[1]) + "\n")
      << cpus;
  // The CPU is the one the central manager chose, not one the starter picked itself.
  const std::string ran = cpus.substr(cpus.find('\t') + 1, cpus.find('\n') - cpus.find('\t') - 1);
  const std::string made =
      step + " Resource set " + step + ".0 for task 0: CPUs " + ran + ", as the central manager chose them.\n";
  EXPECT_TRUE(e2e::waitFor([&] { return contains(starterLogs(), made); }, kDeadline)) << starterLogs();
  std::ofstream(dir + "/go").close();
  bool ended = e2e::waitFor([&] { return contains(history(), "job " + host_ + ".1 "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the step ends and reaches the history", "StarterLog");
  EXPECT_TRUE(contains(history(), "step " + step + " state COMPLETED completion 0 exit 0\n")) << history();
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return setNames().empty(); }, kDeadline), host_,
            "the step's resource set is freed (left: " + setNames() + ")", "StarterLog");
}

// The text of the first "      Task Instance: " line of a listing that names an instance (the
// master task's line is empty); "" when there is none.
std::string taskInstanceLine(const std::string& listing) {
  const std::string head = "      Task Instance: ";
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(head, 0) == 0 && line.size() > head.size()) return line.substr(head.size());
  return "";
}

TEST_F(ResourceSets, AParallelAffinityStepListsTheCpuOfItsTaskInstance) {
  START_CLUSTER();
  const std::string dir = top_ + "/work";
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0777);
  // The step's one task waits (bounded) for the test's go file, so it is listed while it runs.
  std::ofstream(dir + "/par.sh") << "#!/bin/sh\ni=0\nwhile [ ! -f go ] && [ $i -lt 900 ]; do sleep 0.1; "
                                    "i=$((i+1)); done\nexit 0\n";
  chmod((dir + "/par.sh").c_str(), 0755);
  std::ofstream(dir + "/par.cmd") << "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 1\n"
                                     "# @ executable = par.sh\n# @ output = par.out\n# @ error = par.err\n"
                                     "# @ rset = rset_mcm_affinity\n# @ mcm_affinity_options = mcm_mem_req\n"
                                     "# @ notification = never\n# @ queue\n";
  CommandResult sub = as(kUser, "qvsubmit", {"par.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit: " + sub.out + sub.err, "SchedLog");
  const std::string step = host_ + ".1.0";
  // The instance is task 0 on this machine with the CPU of one node.
  const std::string onFirst = host_ + ":0," + std::to_string(cpus_[0]);
  const std::string onSecond = host_ + ":0," + std::to_string(cpus_[1]);
  const auto cpuShown = [&](const std::string& listing) {
    const std::string line = taskInstanceLine(listing);
    return line == onFirst || line == onSecond;
  };
  CommandResult listing;
  bool running = e2e::waitFor(
      [&] {
        listing = as(kUser, "qvq", {"-l", step});
        return contains(listing.out, "             Status: Running\n") && cpuShown(listing.out);
      },
      kDeadline);
  E2E_STAGE(*cluster_, running, host_,
            "qvq -l shows the running step's task instance with its CPU:\n" + listing.out + listing.err,
            "NegotiatorLog");
  EXPECT_EQ(listing.status, 0) << listing.err;
  const std::string instance = taskInstanceLine(listing.out);
  // The machine's line carries the same CPU after its "-1" (no adapters).
  const std::string cpu = instance.substr(instance.rfind(',') + 1);
  EXPECT_TRUE(contains(listing.out, ":-1," + cpu + "\n")) << listing.out;
  // The schedd's answer shows the CPU the negotiator chose, which the dispatched step carried.
  CommandResult detail = as(kUser, "qvq", {"-x", "-l", step});
  EXPECT_EQ(detail.status, 0) << detail.err;
  EXPECT_EQ(taskInstanceLine(detail.out), instance) << detail.out;
  EXPECT_TRUE(contains(detail.out, ":-1," + cpu + "\n")) << detail.out;
  // And it is the CPU the task was bound to.
  const std::string made =
      step + " Resource set " + step + ".0 for task 0: CPUs " + cpu + ", as the central manager chose them.\n";
  EXPECT_TRUE(e2e::waitFor([&] { return contains(starterLogs(), made); }, kDeadline)) << starterLogs();
  std::ofstream(dir + "/go").close();
  bool ended = e2e::waitFor([&] { return contains(history(), "job " + host_ + ".1 "); }, kDeadline);
  E2E_STAGE(*cluster_, ended, host_, "the step ends and reaches the history", "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return setNames().empty(); }, kDeadline), host_,
            "the step's resource set is freed (left: " + setNames() + ")", "StarterLog");
}

}  // namespace

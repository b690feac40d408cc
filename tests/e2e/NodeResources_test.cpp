// A node's own consumable requirements (node_resources) on the one-machine cluster: the real
// negotiator books a node's amount once on the machine and keeps a second node waiting while the
// first holds it, and qvq -s explains a node requirement that no machine can meet. The
// negotiator runs no cycle of its own (NEGOTIATOR_INTERVAL = 0): the administrator starts each
// one with qvrunscheduler.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not reach
// fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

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

class NodeResources : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_noderes.XXXXXX";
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
    // The machine offers 512 of ConsumableMemory, which the cluster schedules by.
    const std::string admin = s.root + "/" + host_ + "/admin";
    std::string text = e2e::fileText(admin);
    const std::string stanza = host_ + ": type = machine\n";
    ASSERT_NE(text.find(stanza), std::string::npos) << text;
    text.replace(text.find(stanza), stanza.size(), stanza + "    resources = ConsumableMemory(512)\n");
    std::ofstream(admin, std::ios::trunc) << text << "small: type = class\n";
    std::ofstream(e2e::configPath(s, host_), std::ios::app)
        << "CLASS = small(2)\nNEGOTIATOR_INTERVAL = 0\nSCHEDULE_BY_RESOURCES = ConsumableMemory\n"
        << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESOURCE\n";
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

  std::string workDir() {
    std::string d = top_ + "/work";
    if (!std::filesystem::exists(d)) {
      std::filesystem::create_directories(d);
      passwd* pw = getpwnam(kUser.c_str());
      if (pw != nullptr) lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
      chmod(d.c_str(), 0755);
    }
    return d;
  }

  // A job of class small that waits for the file marker in the work directory.
  void submit(const std::string& name, const std::string& marker, const std::string& extra) {
    const std::string dir = workDir();
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/sample_job.sh", dir + "/sample_job.sh",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = sample_job.sh\n# @ arguments = " << marker << "\n"
        << "# @ output = " << name << ".out\n# @ error = " << name << ".err\n"
        << "# @ notification = never\n# @ class = small\n"
        << extra << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::directory_iterator(dir)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit " + name + ": " + sub.out + sub.err, "SchedLog");
  }

  std::string stateOf(const std::string& step) {
    std::vector<std::string> r = e2e::rowOf(as(kUser, "qvq", {}).out, step);
    return r.size() > 4 ? r[4] : std::string();
  }
  bool awaitState(const std::string& step, const std::string& st) {
    return e2e::waitFor([&] { return stateOf(step) == st; }, kDeadline);
  }
  bool awaitGone(const std::string& step) {
    return e2e::waitFor([&] { return e2e::rowOf(as(kUser, "qvq", {}).out, step).empty(); }, kDeadline);
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(NodeResources, TheNodesAmountIsHeldOnceAndANodeNoMachineMeetsIsExplained) {
  START_CLUSTER();
  // Two nodes of 300 each: the machine's 512 holds one at a time, though the class has two
  // initiators. A node of 1024 fits no machine at all.
  submit("first", "first.marker", "# @ node_resources = ConsumableMemory(300)\n");
  submit("second", "second.marker", "# @ node_resources = ConsumableMemory(300)\n");
  submit("big", "big.marker", "# @ node_resources = ConsumableMemory(1024)\n");
  const std::string first = host_ + ".1.0", second = host_ + ".2.0", big = host_ + ".3.0";
  E2E_STAGE(*cluster_, awaitState(first, "I") && awaitState(second, "I") && awaitState(big, "I"), host_,
            "the three jobs are listed Idle:\n" + as(kUser, "qvq", {}).out, "SchedLog");

  CommandResult cycle = as(kAdmin, "qvrunscheduler", {});
  EXPECT_EQ(cycle.status, 0) << cycle.out << cycle.err;
  E2E_STAGE(*cluster_, awaitState(first, "R"), host_, "the first job runs:\n" + as(kUser, "qvq", {}).out,
            "NegotiatorLog");
  // A second cycle with the first one running: the second node finds 212 left and waits.
  cycle = as(kAdmin, "qvrunscheduler", {});
  EXPECT_EQ(cycle.status, 0) << cycle.out << cycle.err;
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(host_, "NegotiatorLog", "needs 300 of ConsumableMemory for the node, 212 available",
                               kDeadline),
            host_, "the negotiator judges the second node against what the first holds", "NegotiatorLog");
  EXPECT_EQ(stateOf(second), "I") << as(kUser, "qvq", {}).out;
  EXPECT_EQ(stateOf(big), "I") << as(kUser, "qvq", {}).out;

  CommandResult why = as(kUser, "qvq", {"-s", host_ + ".3"});
  EXPECT_EQ(why.status, 0) << why.out << why.err;
  EXPECT_TRUE(contains(why.out, "This job step has the consumable resource requirement: ConsumableMemory(1024)\n"))
      << why.out;
  EXPECT_TRUE(contains(why.out, "No machine in the Qorvane cluster can meet this requirement.\n")) << why.out;
  // The long listing names the node's requirement.
  CommandResult listing = as(kUser, "qvq", {"-l", first});
  EXPECT_TRUE(contains(listing.out, "ConsumableMemory(300)")) << listing.out;

  // The first ends and gives its 300 back: the second runs at the next cycle and ends too.
  std::ofstream(workDir() + "/first.marker") << "";
  E2E_STAGE(*cluster_, awaitGone(first), host_, "the first job ends:\n" + as(kUser, "qvq", {}).out, "StartLog");
  cycle = as(kAdmin, "qvrunscheduler", {});
  EXPECT_EQ(cycle.status, 0) << cycle.out << cycle.err;
  E2E_STAGE(*cluster_, awaitState(second, "R"), host_,
            "the second job runs once the first gave its node's amount back:\n" + as(kUser, "qvq", {}).out,
            "NegotiatorLog");
  std::ofstream(workDir() + "/second.marker") << "";
  E2E_STAGE(*cluster_, awaitGone(second), host_, "the second job ends:\n" + as(kUser, "qvq", {}).out, "StartLog");
  EXPECT_EQ(stateOf(big), "I") << as(kUser, "qvq", {}).out;
}

}  // namespace

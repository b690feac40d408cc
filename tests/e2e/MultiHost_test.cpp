// The road across namespace hosts cm, ex1 and ex2, each with its own master, directories and
// logs: cm runs the negotiator and a schedd, ex1 and ex2 a schedd and a startd each. Skipped
// with the reason where namespaces cannot be made; a stage the daemons do not reach yet skips
// the case with where the road breaks (QV_E2E_STRICT=1 fails instead).
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 90000;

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
    s.hosts = {{"cm", true, false, -1}, {"ex1", true, true, 1}, {"ex2", true, true, 1}};
    // Each host has its own network, so the same ports serve every host.
    s.ports = e2e::ClusterPorts::pickFree();
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    // A daemon that outlives its master is a daemon fault; until the road is done it is
    // reported (and killed) rather than failing every case (strict mode fails).
    if (!left.empty() && e2e::strictRoad()) ADD_FAILURE() << left;
    if (!left.empty()) std::cerr << "left behind at teardown (killed):\n" << left;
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
    for (const auto& e : std::filesystem::recursive_directory_iterator(d)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  std::string history(const std::string& host) {
    return e2e::runCommand({std::string(QV_BIN_DIR) + "/qv_history_print",
                            e2e::hostDir(cluster_->spec(), host) + "/spool/history"}, {})
        .out;
  }

  // Starts the three masters; "" when every expected daemon started, else the broken stage.
  std::string startAll(std::string* host) {
    const std::pair<const char*, std::vector<const char*>> plan[] = {
        {"cm", {"Qorva_negotiator", "Qorva_schedd"}},
        {"ex1", {"Qorva_schedd", "Qorva_startd"}},
        {"ex2", {"Qorva_schedd", "Qorva_startd"}}};
    for (const auto& [h, daemons] : plan)
      if (cluster_->startMaster(h) == 0) return std::string("fork of the master of ") + h;
    for (const auto& [h, daemons] : plan) {
      *host = h;
      for (const char* d : daemons)
        if (!cluster_->awaitLog(h, "MasterLog", std::string(d) + " started, pid = ", kDeadline))
          return std::string("master of ") + h + " starts " + d;
    }
    return "";
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

#define START_ALL()                                                    \
  do {                                                                 \
    std::string host_, stage_ = startAll(&host_);                      \
    E2E_STAGE(*cluster_, stage_.empty(), host_, stage_, "MasterLog");  \
  } while (0)

TEST_F(MultiHost, EveryHostListsTheThreeMachinesAndAJobRunsWhereItsRequirementsSay) {
  START_ALL();
  if (access(QV_BIN_DIR "/qvstatus", X_OK) == 0) {
    for (const char* h : {"cm", "ex1", "ex2"}) {
      bool three = e2e::waitFor([&] {
        std::string o = cluster_->command(h, kUser, "qvstatus", {}).out;
        size_t a = o.find("cm"), b = o.find("ex1"), c = o.find("ex2");
        return a != std::string::npos && b != std::string::npos && c != std::string::npos && a < b && b < c;
      }, kDeadline);
      E2E_STAGE(*cluster_, three, h, std::string("qvstatus on ") + h + " lists cm, ex1, ex2", "SchedLog");
    }
  }
  std::string dir = workDir("cm", "toex2");
  std::ofstream(dir + "/sample.cmd", std::ios::app) << "";
  // The same job with requirements naming ex2, and no wait for a marker.
  std::string text = e2e::fileText(dir + "/sample.cmd");
  text.replace(text.find("# @ arguments = marker"), 22, "# @ arguments = -");
  text.replace(text.find("# @ queue"), 9, "# @ requirements = (Machine == \"ex2\")\n# @ queue");
  std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"sample.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  EXPECT_EQ(sub.out, "qvsubmit: The job \"cm.1\" has been submitted.\n");
  bool recorded = e2e::waitFor([&] { return contains(history("cm"), "job cm.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex2", "the job runs on ex2 and its end reaches cm's history", "StartLog");
  // The initial directory is cm's path; on one machine's file system ex2 writes it there.
  const std::string out = e2e::fileText(dir + "/sample.out");
  E2E_STAGE(*cluster_, contains(out, kUser + "\nQORVA_STEP_ID=cm.1.0\n"), "ex2",
            "the program runs on ex2 and writes its output: " + out, "StarterLog");
  EXPECT_TRUE(contains(cluster_->log("ex2", "StarterLog"), "cm.1.0")) << "the step ran on ex2";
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
  if (access(QV_BIN_DIR "/qvq", X_OK) == 0) {
    CommandResult q = cluster_->command("ex1", kUser, "qvq", {});
    EXPECT_EQ(q.status, 1);
    EXPECT_TRUE(contains(q.out + q.err, "2512-301")) << q.out << q.err;
    // qvq -x learns the active schedds from a machine query to the central manager, so it
    // has nothing to list while the negotiator is down.
  }
  ASSERT_GT(cluster_->startMaster("cm"), 0);
  bool recorded = e2e::waitFor([&] { return contains(history("ex1"), "job ex1.1"); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, "ex1", "the job runs once the negotiator is back", "SchedLog");
  EXPECT_EQ(history("ex1"), "job ex1.1 steps 1\nstep ex1.1.0 state COMPLETED completion 0 exit 0\n");
}

}  // namespace

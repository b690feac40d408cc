// An unpreemptable step on the one-machine cluster under the default scheduler: once the
// administrator gives a running step execution factor 99 (qvmodify -x 99), its machine is held
// for it although a second starter is free, so a step submitted next stays Idle through the
// negotiator's cycles; when the unpreemptable step ends the machine is let go and the waiting
// step runs.
//
// Runs as root (the master's rule; not as root the case skips). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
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
const std::string kUser2 = "qvtest2";
const std::string kAdmin = "qorva";
constexpr int kDeadline = 90000;

std::string hostName() {
  char h[256] = {0};
  gethostname(h, sizeof h - 1);
  std::string s = h;
  return s.substr(0, s.find('.'));
}

class Unpreemptable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_unpreemptable.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.hosts[0].maxStarters = 2;  // room for the second step, were the machine not held
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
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
  std::string jobId(int n) const { return host_ + "." + std::to_string(n); }
  std::string negLog() { return cluster_->log(host_, "NegotiatorLog"); }

  // A work directory of owner holding the programs the jobs run.
  std::string workDir(const std::string& name, const std::string& owner) {
    std::string d = top_ + "/work/" + name;
    std::filesystem::create_directories(d);
    chmod((top_ + "/work").c_str(), 0755);
    std::ofstream(d + "/short.sh") << "#!/bin/sh\necho ran\n";
    // Holds its starter until the test creates "release" beside it.
    std::ofstream(d + "/block.sh") << "#!/bin/sh\necho started > started\n"
                                   << "while [ ! -e release ]; do sleep 1; done\n";
    passwd* pw = getpwnam(owner.c_str());
    for (const char* f : {"short.sh", "block.sh"}) chmod((d + "/" + f).c_str(), 0755);
    if (pw != nullptr) {
      lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
      for (const auto& e : std::filesystem::directory_iterator(d)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    return d;
  }
  // Submits program from dir as user; the job's number is the schedd's next.
  std::string submit(const std::string& user, const std::string& dir, const std::string& program) {
    const std::string name = program.substr(0, program.find('.')) + std::to_string(++submitted_);
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = " << program << "\n# @ output = " << name
        << ".out\n# @ error = " << name << ".err\n# @ notification = never\n# @ wall_clock_limit = 300\n"
        << "# @ queue\n";
    CommandResult sub = as(user, "qvsubmit", {name + ".cmd"}, dir);
    EXPECT_EQ(sub.status, 0) << sub.out << sub.err;
    return jobId(submitted_);
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int submitted_ = 0;
};

TEST_F(Unpreemptable, ARunningUnpreemptableStepKeepsItsMachineFromTheNextStepUntilItEnds) {
  START_CLUSTER();
  const std::string dir1 = workDir("held", kUser), dir2 = workDir("waiting", kUser2);
  const std::string holder = submit(kUser, dir1, "block.sh");
  bool started = e2e::waitFor([&] { return access((dir1 + "/started").c_str(), F_OK) == 0; }, kDeadline);
  E2E_STAGE(*cluster_, started, host_, "the first step runs", "StartLog");

  CommandResult m = as(kAdmin, "qvmodify", {"-x", "99", holder + ".0"});
  EXPECT_EQ(m.status, 0) << m.out << m.err;
  EXPECT_EQ(m.out, "qvmodify: request has been sent to Qorvane.\n") << m.err;
  // The negotiator's copy takes the factor in the same request that holds the machine.
  CommandResult q;
  bool taken = e2e::waitFor(
      [&] {
        return contains((q = as(kUser, "qvq", {"-l", holder + ".0"})).out, "   Execution Factor: 99\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, taken, host_, "the negotiator shows factor 99: " + q.out + q.err, "NegotiatorLog");

  const std::string waiting = submit(kUser2, dir2, "short.sh");
  bool idle = e2e::waitFor(
      [&] {
        return contains((q = as(kUser, "qvq", {"-l", waiting + ".0"})).out, "Status: Idle\n");
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, host_, "the negotiator lists the second step Idle: " + q.out + q.err, "NegotiatorLog");
  // Two more cycles with a starter free: the machine is held, so the step waits.
  const int before = e2e::occurrences(negLog(), "Dispatching.\n");
  bool cycled = e2e::waitFor([&] { return e2e::occurrences(negLog(), "Dispatching.\n") >= before + 2; }, kDeadline);
  E2E_STAGE(*cluster_, cycled, host_, "two negotiation cycles run", "NegotiatorLog");
  EXPECT_TRUE(contains(as(kUser, "qvq", {"-l", waiting + ".0"}).out, "Status: Idle\n"));
  EXPECT_FALSE(contains(e2e::fileText(dir2 + "/short2.out"), "ran")) << "the second step ran beside it";
  EXPECT_TRUE(contains(negLog(), "Machine " + host_ + " is running an unpreemptable step, so is not available.\n"))
      << cluster_->logLines(host_, "NegotiatorLog", "unpreemptable");

  // The unpreemptable step ends: the machine is let go and the waiting step runs.
  std::ofstream(dir1 + "/release") << "go\n";
  std::string h;
  bool ran = e2e::waitFor(
      [&] {
        h = history();
        return contains(h, "step " + holder + ".0 state COMPLETED ") &&
               contains(h, "step " + waiting + ".0 state COMPLETED ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, ran, host_, "both steps complete:\n" + h, "NegotiatorLog");
  EXPECT_EQ(e2e::fileText(dir2 + "/short2.out"), "ran\n");
}

}  // namespace

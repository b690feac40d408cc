// A step that gives its total tasks with a blocking factor, under the gang scheduler, across
// namespace hosts cm, n1 and n2 (two starters each): three tasks in blocks of two are shared over
// the two machines, one machine running a block of two and the other the last, shrunken block
// of one; the tasks run there as the test user and the step completes. As in GangCluster, no
// host runs a master (the master refuses GANG): the harness starts each daemon by itself.
// Skipped with the reason where namespaces cannot be made; a stage the daemons do not reach
// fails the case.
#include <pwd.h>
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
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 120000;

class GangBlocking : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_gangblock.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "n1", "n2"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", false, false, 2}, {"n1", true, true, 2}, {"n2", true, true, 2}};
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"SCHEDULER_TYPE", "GANG"}, {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
  }

  void TearDown() override {
    if (!cluster_) return;
    std::string left = cluster_->teardown();
    if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
    bool kept = HasFailure() || IsSkipped() || !left.empty();
    if (kept) {
      cluster_->keep();
      std::cerr << "logs of this run: " << cluster_->spec().root << "/<host>/log\n";
    }
    cluster_.reset();
    if (!kept) std::filesystem::remove_all(top_);
  }

  // A parallel job of three tasks in blocks of two in a new work directory of n1, owned by the
  // test user. Its master names the processors it was given and starts one task on each of
  // them, each printing where it ran.
  std::string blockingJob(const std::string& name) {
    std::string d = e2e::hostDir(cluster_->spec(), "n1") + "/work/" + name;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/blocks.cmd") << "# @ job_name = " << name
                                     << "\n# @ job_type = parallel\n# @ blocking = 2\n# @ total_tasks = 3\n"
                                        "# @ wall_clock_limit = 600\n# @ executable = master.sh\n"
                                        "# @ output = par.out\n# @ error = par.err\n# @ notification = never\n"
                                        "# @ queue\n";
    std::ofstream(d + "/master.sh") << "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
                                       "for h in $QORVA_PROCESSOR_LIST; do\n  "
                                    << QV_BIN_DIR
                                    << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                       "\"echo task $k on \\$(hostname) as \\$(id -un)\" > task.$k.out 2>&1 &\n"
                                       "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
    chmod((d + "/master.sh").c_str(), 0755);
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(d))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  std::string history() {
    return e2e::runCommand(
               {std::string(QV_BIN_DIR) + "/qv_history_print", e2e::hostDir(cluster_->spec(), "n1") + "/spool/history"},
               {})
        .out;
  }

  // Starts the negotiator on cm and the schedds and startds of n1 and n2, and waits until
  // qvstatus on n1 shows both startds Idle. "" when so, else the broken stage (its host and log
  // in the outputs).
  std::string startAll(std::string* host, std::string* logName) {
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    *host = "cm";
    *logName = "NegotiatorLog";
    if (cluster_->startDaemon("cm", "Qorva_negotiator") == 0) return "fork of the negotiator of cm";
    for (int port : {p.negotiatorStream, p.negotiatorCollector})
      if (!cluster_->awaitPort("cm", port, kDeadline)) return "the negotiator accepts on " + std::to_string(port);
    for (const char* h : {"n1", "n2"}) {
      *host = h;
      for (const char* d : {"Qorva_schedd", "Qorva_startd"})
        if (cluster_->startDaemon(h, d) == 0) return std::string("fork of ") + d + " of " + h;
      *logName = "SchedLog";
      if (!cluster_->awaitPort(h, p.scheddStream, kDeadline)) return "the schedd accepts connections";
      *logName = "StartLog";
      if (!cluster_->awaitPort(h, p.startdStream, kDeadline)) return "the startd accepts connections";
    }
    *host = "n1";
    *logName = "NegotiatorLog";
    std::string last;
    bool up = e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command("n1", kUser, "qvstatus", {});
          last = st.out + st.err;
          std::vector<std::string> a = e2e::rowOf(st.out, "n1"), b = e2e::rowOf(st.out, "n2");
          return st.status == 0 && a.size() >= 5 && b.size() >= 5 && a[4] == "Idle" && b[4] == "Idle";
        },
        kDeadline);
    return up ? "" : "qvstatus on n1 shows the startds of n1 and n2 Idle:\n" + last;
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(GangBlocking, ThreeTasksInBlocksOfTwoRunOverBothMachinesAndComplete) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  for (const char* h : {"n1", "n2"})
    E2E_STAGE(
        *cluster_,
        cluster_->awaitLog("cm", "NegotiatorLog", std::string("Machine ") + h + " has max_mpl_cnt = 1", kDeadline),
        "cm", std::string(h) + " offers its gang slots", "NegotiatorLog");

  const std::string dir = blockingJob("blocks");
  CommandResult sub = cluster_->command("n1", kUser, "qvsubmit", {"blocks.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  const std::string id = "n1.1.0";
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "NegotiatorLog",
                         "Gang::schedule_by_blocking: Step " + id + " has blocking factor = 2, tasks = 3, remainder=1",
                         kDeadline),
      "cm", "the gang scheduler places the step by its blocks", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "Gang::schedule_gang_slot_blocking: Step " + id + " can start at mpl = 0", kDeadline),
            "cm", "the blocks fit at slice 0", "NegotiatorLog");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "is not built for the gang scheduler"));

  bool ran = e2e::waitFor([&] { return contains(history(), "step " + id + " state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "n1", "the blocking step runs under GANG and completes", "SchedLog");

  // The processors: one machine twice (its block of two), the other once (the last block).
  const std::string out = e2e::fileText(dir + "/par.out");
  std::map<std::string, int> perHost;
  {
    const size_t at = out.find("hosts=");
    ASSERT_NE(at, std::string::npos) << out << e2e::fileText(dir + "/par.err");
    std::istringstream words(out.substr(at + 6, out.find('\n', at) - at - 6));
    for (std::string w; words >> w;) perHost[w]++;
  }
  ASSERT_EQ(perHost.size(), 2u) << out;
  EXPECT_EQ(perHost["n1"] + perHost["n2"], 3) << out;
  EXPECT_TRUE((perHost["n1"] == 2 && perHost["n2"] == 1) || (perHost["n1"] == 1 && perHost["n2"] == 2)) << out;
  for (int k = 0; k < 3; k++)
    EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on n")) << out << e2e::fileText(dir + "/par.err");
  EXPECT_TRUE(contains(out, " on n1 as " + kUser + "\n") && contains(out, " on n2 as " + kUser + "\n"))
      << out << e2e::fileText(dir + "/par.err");
}

}  // namespace

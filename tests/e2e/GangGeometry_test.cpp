// Node selection under the gang scheduler across namespace hosts cm, n1 and n2 (two starters
// each), with the negotiator started by itself as in GangBlocking (the master refuses GANG):
// - a step with a task geometry of a row of two tasks and a row of one is placed by its rows,
//   each row on one machine, and runs its tasks there as the test user;
// - a blocking top dog whose REQUIREMENTS allow n2 only, waiting behind a step that fills both
//   machines, gets its future block and its reservation on n2 alone, and runs there once the
//   machines free.
// A stage the daemons do not reach fails the case.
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

class GangGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    ASSERT_TRUE(why.empty()) << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_ganggeom.XXXXXX";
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

  // A parallel job in a new work directory of n1, owned by the test user, with the node
  // selection lines given. Its master names the processors it was given and starts one task on
  // each of them, each running task (a shell command) and then printing where it ran.
  std::string parallelJob(const std::string& name, const std::string& selection, const std::string& task = "true") {
    std::string d = e2e::hostDir(cluster_->spec(), "n1") + "/work/" + name;
    std::filesystem::create_directories(d);
    std::ofstream(d + "/par.cmd") << "# @ job_name = " << name << "\n# @ job_type = parallel\n"
                                  << selection
                                  << "# @ wall_clock_limit = 600\n# @ executable = master.sh\n"
                                     "# @ output = par.out\n# @ error = par.err\n# @ notification = never\n"
                                     "# @ queue\n";
    std::ofstream(d + "/master.sh") << "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
                                       "for h in $QORVA_PROCESSOR_LIST; do\n  "
                                    << QV_BIN_DIR << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- \"" << task
                                    << "; echo task $k on \\$(hostname) as \\$(id -un)\" > task.$k.out 2>&1 &\n"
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
  bool completes(const std::string& id) {
    return e2e::waitFor([&] { return contains(history(), "step " + id + " state COMPLETED completion 0 exit 0"); },
                        kDeadline);
  }

  // The processor list the master of the job in dir printed, word by word.
  static std::vector<std::string> processors(const std::string& dir) {
    const std::string out = e2e::fileText(dir + "/par.out");
    std::vector<std::string> words;
    const size_t at = out.find("hosts=");
    if (at == std::string::npos) return words;
    std::istringstream in(out.substr(at + 6, out.find('\n', at) - at - 6));
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }

  // Starts the negotiator on cm and the schedds and startds of n1 and n2, and waits until
  // qvstatus on n1 shows both startds Idle and the negotiator gives each its gang slots. ""
  // when so, else the broken stage (its host and log in the outputs).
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
    if (!up) return "qvstatus on n1 shows the startds of n1 and n2 Idle:\n" + last;
    *host = "cm";
    for (const char* h : {"n1", "n2"})
      if (!cluster_->awaitLog("cm", "NegotiatorLog", std::string("Machine ") + h + " has max_mpl_cnt = 1", kDeadline))
        return std::string(h) + " offers its gang slots";
    return "";
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(GangGeometry, ATaskGeometryStepRunsEachRowOnOneMachine) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  const std::string dir = parallelJob("rows", "# @ task_geometry = {(0,1) (2)}\n");
  CommandResult sub = cluster_->command("n1", kUser, "qvsubmit", {"par.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  const std::string id = "n1.1.0";
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "NegotiatorLog",
                         "Gang::schedule_by_nodes: row 0 of node 0 of step " + id + ": 2 tasks on machine", kDeadline),
      "cm", "the gang scheduler places the step's first row of two tasks on one machine", "NegotiatorLog");
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "NegotiatorLog",
                         "Gang::schedule_by_nodes: row 1 of node 0 of step " + id + ": 1 tasks on machine", kDeadline),
      "cm", "and its second row of one task on another", "NegotiatorLog");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "cannot be scheduled")) << "not turned back";
  E2E_STAGE(*cluster_, completes(id), "n1", "the task-geometry step runs under GANG and completes", "SchedLog");

  // Row 0 (tasks 0 and 1) on one machine, row 1 (task 2) on the other.
  const std::vector<std::string> hosts = processors(dir);
  const std::string out = e2e::fileText(dir + "/par.out");
  ASSERT_EQ(hosts.size(), 3u) << out << e2e::fileText(dir + "/par.err");
  EXPECT_EQ(hosts[0], hosts[1]) << out;
  EXPECT_NE(hosts[1], hosts[2]) << out;
  for (int k = 0; k < 3; k++)
    EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on " + hosts[static_cast<size_t>(k)] + " as " + kUser))
        << out << e2e::fileText(dir + "/par.err");
}

TEST_F(GangGeometry, ATopDogLimitedToOneMachineReservesThatMachineOnly) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  // Four tasks in blocks of two fill both machines until the release file appears.
  const std::string fillDir =
      parallelJob("fill", "# @ blocking = 2\n# @ total_tasks = 4\n", "while [ ! -f RELEASE ]; do sleep 1; done");
  const std::string release = fillDir + "/release";
  {
    // The tasks wait for the file by its full path.
    std::string master = e2e::fileText(fillDir + "/master.sh");
    master.replace(master.find("RELEASE"), 7, release);
    std::ofstream(fillDir + "/master.sh", std::ios::trunc) << master;
  }
  CommandResult sub = cluster_->command("n1", kUser, "qvsubmit", {"par.cmd"}, fillDir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit of the filling step: " + sub.out + sub.err, "SchedLog");
  const std::string fill = "n1.1.0";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "Gang::schedule_gang_slot_blocking: Step " + fill + " can start at mpl = 0", kDeadline),
            "cm", "the filling step takes both machines", "NegotiatorLog");

  const std::string topDir =
      parallelJob("top", "# @ blocking = 2\n# @ total_tasks = 2\n# @ requirements = (Machine == \"n2\")\n");
  sub = cluster_->command("n1", kUser, "qvsubmit", {"par.cmd"}, topDir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit of the top dog: " + sub.out + sub.err, "SchedLog");
  const std::string top = "n1.2.0";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog(
                "cm", "NegotiatorLog",
                "get_future_machine_slots: Step " + top + " - found 1 future slots (in blocks of 2 tasks)", kDeadline),
            "cm", "the top dog finds one future block, on the one machine its REQUIREMENTS allow", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Step " + top + " can't start. Reserve nodes", kDeadline), "cm",
            "the waiting step is kept as the top dog", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "Step " + top + " delay start time is", kDeadline),
            "cm", "its block is reserved", "NegotiatorLog");
  {
    // The first search for the top dog's future blocks: n1 is left out, n2 gives the block.
    const std::string text = cluster_->log("cm", "NegotiatorLog");
    const size_t from = text.find("schedule_by_blocking: Top Dog Step is " + top + ", getting future machine slots");
    ASSERT_NE(from, std::string::npos) << "the top dog asks for its future blocks";
    const size_t to = text.find("get_future_machine_slots: Step " + top + " - found", from);
    ASSERT_NE(to, std::string::npos);
    const std::string search = text.substr(from, to - from);
    EXPECT_TRUE(contains(search, "get_future_machine_slots: machine n1 is not in the machine map of step " + top))
        << search;
    EXPECT_TRUE(contains(search, "] n2, running step is " + fill)) << search;
    EXPECT_FALSE(contains(search, "] n1, running step is")) << search;
    EXPECT_TRUE(contains(text.substr(to), "Workers needed: 2 (1 blocks of 2 slots)")) << "one block reserved";
  }
  { std::ofstream(release) << "go\n"; }
  E2E_STAGE(*cluster_, completes(fill), "n1", "the filling step ends once released", "SchedLog");
  E2E_STAGE(*cluster_, completes(top), "n1", "the top dog then runs on n2 and completes", "SchedLog");
  const std::vector<std::string> hosts = processors(topDir);
  EXPECT_EQ(hosts, (std::vector<std::string>{"n2", "n2"})) << e2e::fileText(topDir + "/par.out");
}

}  // namespace

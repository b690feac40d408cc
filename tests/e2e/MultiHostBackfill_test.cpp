// The backfill scheduler across namespace hosts: steps of two nodes and their top dog, task
// geometries and blocking factors.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

// The backfill scheduler over two execution machines of one starter each: a step of two nodes
// runs on both; then, while a job holds ex1, a step of two nodes becomes the top dog holding
// ex1 and ex2 for A's end, a short job backfills on ex2 and a long one waits for the top dog.
class MultiHostBackfill : public MultiHost {
 protected:
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"})
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "SCHEDULER_TYPE = BACKFILL\nNEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
  }
  // A serial job in cm's work directory name with a wall-clock limit; on names its machine
  // ("" anywhere); wait makes it wait for its marker.
  std::string serialJob(const std::string& name, int limit, const std::string& on, bool wait) {
    std::string dir = sampleJob("cm", name, on, wait);
    std::string text = e2e::fileText(dir + "/sample.cmd");
    text.replace(text.find("# @ queue"), 9, "# @ wall_clock_limit = " + std::to_string(limit) + "\n# @ queue");
    std::ofstream(dir + "/sample.cmd", std::ios::trunc) << text;
    return dir;
  }
  // A parallel job of two nodes, one task on each: its master starts the task on each machine
  // through the launcher, and the output names the hosts.
  std::string parallelJob(const std::string& name, int limit) {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/parallel.cmd") << "# @ job_name = " << name
                                         << "\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                            "# @ wall_clock_limit = "
                                         << limit
                                         << "\n# @ executable = master.sh\n# @ output = par.out\n"
                                            "# @ error = par.err\n# @ notification = never\n# @ queue\n";
    std::ofstream(dir + "/master.sh") << "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
                                         "for h in $QORVA_PROCESSOR_LIST; do\n  "
                                      << QV_BIN_DIR
                                      << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                         "\"echo task $k on \\$(hostname)\" > task.$k.out 2>&1 &\n"
                                         "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
    chmod((dir + "/master.sh").c_str(), 0755);
    passwd* pw = getpwnam(kUser.c_str());
    for (const char* f : {"parallel.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }
  void submit(const std::string& dir, const std::string& file) {
    CommandResult r = cluster_->command("cm", kUser, "qvsubmit", {file}, dir);
    E2E_STAGE(*cluster_, r.status == 0, "cm", "qvsubmit " + dir + "/" + file + ": " + r.out + r.err, "SchedLog");
  }
  // Both tasks of a two-node step ran, one on each execution machine.
  void expectBothHosts(const std::string& dir) {
    const std::string out = e2e::fileText(dir + "/par.out");
    EXPECT_TRUE(contains(out, "hosts=ex1 ex2 \n") || contains(out, "hosts=ex2 ex1 \n")) << out;
    EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
  }
};

TEST_F(MultiHostBackfill, StepsOfTwoNodesRunAndHoldTheirMachinesAsTopDog) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string first = parallelJob("first", 60);
  ASSERT_NO_FATAL_FAILURE(submit(first, "parallel.cmd"));
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the two-node step runs under BACKFILL and completes", "NegotiatorLog");
  expectBothHosts(first);

  // A holds ex1 (limit 120 s) until its marker is written.
  const std::string a = serialJob("a", 120, "ex1", true);
  ASSERT_NO_FATAL_FAILURE(submit(a, "sample.cmd"));
  bool aRuns = e2e::waitFor([&] { return runningOn("cm", "cm.2.0") == "ex1"; }, kDeadline);
  E2E_STAGE(*cluster_, aRuns, "cm", "A runs on ex1", "NegotiatorLog");
  // B needs both machines: it is the top dog, due when A's limit ends.
  const std::string b = parallelJob("b", 60);
  ASSERT_NO_FATAL_FAILURE(submit(b, "parallel.cmd"));
  const std::string topDog = "BF PR: TopDog = cm.3.0, now = ";
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", topDog, kDeadline), "cm",
            "the two-node step B becomes the top dog", "NegotiatorLog");
  {
    const std::string text = cluster_->log("cm", "NegotiatorLog");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_search(text, m1, std::regex("step cm\\.2\\.0 dispatch time is (\\d+)")))
        << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
    ASSERT_TRUE(std::regex_search(text, m2, std::regex("BF PR: TopDog = cm\\.3\\.0, now = (\\d+), future = (\\d+)")))
        << cluster_->logLines("cm", "NegotiatorLog", "TopDog");
    // A's end is its dispatch plus its limit; the schedd's report of A may set the dispatch
    // time a little later (its own clock), and the end follows it. The top dog is due at the
    // end the negotiator held last before reckoning.
    const std::string before = text.substr(0, static_cast<size_t>(m2.position(0)));
    const std::regex endRe("step cm\\.2\\.0 (?:reconstructed )?end time is (\\d+)");
    long end = 0;
    for (auto it = std::sregex_iterator(before.begin(), before.end(), endRe); it != std::sregex_iterator(); ++it)
      end = std::stol((*it)[1].str());
    ASSERT_NE(end, 0) << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
    EXPECT_GE(end, std::stol(m1[1].str()) + 120) << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
    EXPECT_LE(std::labs(std::stol(m2[2].str()) - end), 1) << m2[0].str() << "\n"
                                                          << cluster_->logLines("cm", "NegotiatorLog", "cm.2.0");
  }
  // C (20 s) ends before B's start: it backfills on ex2 and completes while B waits.
  const std::string c = serialJob("c", 20, "", false);
  ASSERT_NO_FATAL_FAILURE(submit(c, "sample.cmd"));
  bool cRan = e2e::waitFor([&] { return contains(history("cm"), "job cm.4 "); }, kDeadline);
  E2E_STAGE(*cluster_, cRan, "cm", "C backfills beside the waiting top dog and ends", "NegotiatorLog");
  EXPECT_TRUE(contains(e2e::fileText(c + "/sample.out"), "QORVA_STEP_ID=cm.4.0")) << e2e::fileText(c + "/sample.err");
  EXPECT_FALSE(contains(history("cm"), "job cm.3 ")) << "B ran before A's end";
  // D (600 s) would still run at B's start on a machine B holds: it waits.
  const std::string d = serialJob("d", 600, "", false);
  ASSERT_NO_FATAL_FAILURE(submit(d, "sample.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "BF PR: Step cm.5.0 interferes with top dog.", kDeadline), "cm",
            "D is held to the top dog's start", "NegotiatorLog");
  {
    const std::string q = cluster_->command("cm", kUser, "qvq", {}).out;
    std::vector<std::string> row = e2e::rowOf(q, "cm.5.0");
    EXPECT_TRUE(row.size() > 4 && row[4] == "I") << q;  // id, owner, date, time, ST
  }

  std::ofstream(a + "/marker") << "go\n";
  bool all = e2e::waitFor(
      [&] {
        const std::string h = history("cm");
        return contains(h, "job cm.3 ") && contains(h, "job cm.5 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, "cm", "after A, B and then D run to their end", "NegotiatorLog");
  const std::string h = history("cm");
  for (int n = 2; n <= 5; n++)
    EXPECT_TRUE(contains(h, "step cm." + std::to_string(n) + ".0 state COMPLETED completion 0 exit 0")) << h;
  expectBothHosts(b);
  const std::string text = cluster_->log("cm", "NegotiatorLog");
  const size_t bStart = text.find("Step cm.3.0 can start\n");
  const size_t cStart = text.find("Step cm.4.0 can start\n");
  const size_t dStart = text.find("Step cm.5.0 can start\n");
  ASSERT_NE(bStart, std::string::npos);
  ASSERT_NE(cStart, std::string::npos);
  ASSERT_NE(dStart, std::string::npos);
  EXPECT_LT(cStart, bStart) << "C is dispatched before the top dog";
  EXPECT_GT(dStart, bStart) << "D is not dispatched before the top dog";
}

// A step with a task geometry of two rows under the backfill scheduler is accepted at arrival
// and placed row by row, one machine per row: it runs its tasks on both machines.
TEST_F(MultiHostBackfill, AStepWithATaskGeometryRunsOneRowOnEachMachine) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("geometry", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36, "# @ task_geometry = {(0) (1)}\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "schedule_by_task_geometry:Step cm.1.0 is looking at Machine",
                               kDeadline),
            "cm", "the step is placed by its task geometry", "NegotiatorLog");
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the task-geometry step runs under BACKFILL and completes", "NegotiatorLog");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "cannot be scheduled")) << "not turned back";
  expectBothHosts(dir);
}

// Two starters on each execution machine, so one can run a row of two tasks.
class MultiHostBackfillShares : public MultiHostBackfill {
 protected:
  std::vector<e2e::HostSpec> hostSpecs() const override {
    return {{"cm", true, false, -1}, {"ex1", true, true, 2}, {"ex2", true, true, 2}};
  }
};

// Rows of two tasks and of one: the machine of the first row runs two tasks, the other one, and
// the master's processor list names the first machine twice.
TEST_F(MultiHostBackfillShares, EachMachineOfAGeometryStepRunsItsRowsTasks) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("rows", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36, "# @ task_geometry = {(0,1) (2)}\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the step of two rows runs under BACKFILL and completes", "NegotiatorLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  EXPECT_TRUE(contains(out, "hosts=ex1 ex1 ex2 \n") || contains(out, "hosts=ex2 ex2 ex1 \n")) << out;
  for (int k = 0; k < 3; k++) EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on ex")) << out;
  EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
}

// Four tasks in blocks of two: each machine of two starters takes one block, and the master's
// processor list names each machine twice.
TEST_F(MultiHostBackfillShares, AStepWithABlockingFactorRunsABlockOnEachMachine) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("blocks", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36, "# @ blocking = 2\n# @ total_tasks = 4\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog",
                               "schedule_by_blocking: Step cm.1.0 has blocking factor = 2, tasks = 4, remainder=0",
                               kDeadline),
            "cm", "the step is placed by its blocking factor", "NegotiatorLog");
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the blocking step runs under BACKFILL and completes", "NegotiatorLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  EXPECT_TRUE(contains(out, "hosts=ex1 ex1 ex2 ex2 \n") || contains(out, "hosts=ex2 ex2 ex1 ex1 \n")) << out;
  for (int k = 0; k < 4; k++) EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on ex")) << out;
  EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
}

// Three tasks with unlimited blocking: packed on the machines with the most free task slots
// first, two on one machine of two starters and the third on the other.
TEST_F(MultiHostBackfillShares, AStepWithUnlimitedBlockingIsPackedOnTheMachines) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string dir = parallelJob("packed", 60);
  {
    std::string text = e2e::fileText(dir + "/parallel.cmd");
    text.replace(text.find("# @ node = 2\n# @ tasks_per_node = 1\n"), 36,
                 "# @ blocking = unlimited\n# @ total_tasks = 3\n");
    std::ofstream(dir + "/parallel.cmd", std::ios::trunc) << text;
  }
  ASSERT_NO_FATAL_FAILURE(submit(dir, "parallel.cmd"));
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "schedule_by_packing: Step cm.1.0 can start", kDeadline), "cm",
            "the step is packed", "NegotiatorLog");
  bool ran = e2e::waitFor([&] { return contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0"); },
                          kDeadline);
  E2E_STAGE(*cluster_, ran, "cm", "the packed step runs under BACKFILL and completes", "NegotiatorLog");
  const std::string out = e2e::fileText(dir + "/par.out");
  EXPECT_TRUE(contains(out, "hosts=ex1 ex1 ex2 \n") || contains(out, "hosts=ex2 ex2 ex1 \n")) << out;
  for (int k = 0; k < 3; k++) EXPECT_TRUE(contains(out, "task " + std::to_string(k) + " on ex")) << out;
  EXPECT_TRUE(contains(out, " on ex1\n") && contains(out, " on ex2\n")) << out << e2e::fileText(dir + "/par.err");
}

}  // namespace

// qvq -s across three execution machines: the fail reports under the external and the backfill
// scheduler.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

// qvq -s across three execution machines: the trial placement of a step that passed every
// check lists each machine with what it can take. cm runs a startd here too; every machine
// has 8 initiators of class small, and the machine stanzas allow 8 starters on cm and 1 on ex1
// and ex2. The negotiator runs no cycle of its own (NEGOTIATOR_INTERVAL = 0): the steps stay
// Idle. Here the steps are left to an external scheduler (SCHEDULER_TYPE = API), which the
// analysis warns of before its report.
class MultiHostAnalysis : public MultiHost {
 protected:
  virtual std::string schedulerType() const { return "API"; }
  std::vector<e2e::HostSpec> hostSpecs() const override {
    return {{"cm", true, true, -1}, {"ex1", true, true, -1}, {"ex2", true, true, -1}};
  }
  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    const std::pair<const char*, int> starters[] = {{"cm", 8}, {"ex1", 1}, {"ex2", 1}};
    for (const char* h : {"cm", "ex1", "ex2"}) {
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "CLASS = small(8)\nNEGOTIATOR_INTERVAL = 0\nSCHEDULER_TYPE = " << schedulerType() << "\n";
      const std::string admin = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(admin);
      for (const auto& [m, n] : starters) {
        const std::string stanza = std::string(m) + ": type = machine\n";
        ASSERT_NE(text.find(stanza), std::string::npos) << text;
        text.replace(text.find(stanza), stanza.size(), stanza + "    max_starters = " + std::to_string(n) + "\n");
      }
      std::ofstream(admin, std::ios::trunc) << text << "small: type = class\n";
    }
  }
  // Submits on cm a parallel step of class small with the extra job command lines.
  void submitParallel(const std::string& name, const std::string& extra) {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/" + name + ".cmd") << "# @ job_name = " << name
                                             << "\n# @ job_type = parallel\n# @ class = small\n"
                                                "# @ executable = sample_job.sh\n# @ arguments = marker\n"
                                                "# @ output = out\n# @ error = err\n# @ notification = never\n"
                                             << extra << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult r = cluster_->command("cm", kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, r.status == 0, "cm", "qvsubmit " + name + ": " + r.out + r.err, "SchedLog");
  }
  // Waits until qvstatus on cm shows all three startds Idle.
  bool allIdle(std::string* last) {
    return e2e::waitFor(
        [&] {
          CommandResult st = cluster_->command("cm", kUser, "qvstatus", {});
          *last = st.out + st.err;
          for (const char* h : {"cm", "ex1", "ex2"}) {
            std::vector<std::string> row = e2e::rowOf(st.out, h);
            if (row.size() < 5 || row[4] != "Idle") return false;
          }
          return true;
        },
        kDeadline);
  }
  // Waits until qvq on cm lists step Idle.
  bool idle(const std::string& step) {
    return e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == "I";
        },
        kDeadline);
  }
  // The fail report of the step of 10 tasks in blocks of 4: two whole blocks on cm, a single
  // task on each of ex1 and ex2, and 2 remainder tasks with nowhere to go.
  static void expectBlockingReport(const CommandResult& r, const std::string& step) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(inOrder(
        r.out,
        {"\n\n==================== EVALUATIONS FOR JOB STEP " + step +
             " ====================\n\nSUMMARY\n\n"
             "This Qorvane cluster does not have sufficient resources at the present time to run this job step.\n\n"
             "ANALYSIS\n\nBasic Requirements :\n\n   Class : small\n",
         "   Blocking : 4\n   Total Tasks : 10\n",
         "\nStatus of machines in the Qorvane cluster:\n\n"
         "The following machine(s) can run some blocks of 4 task(s) of this job step:\n\n"
         "   cm : Number of tasks = 4*2 + 0\n",
         "\nThe following machine(s) can run some tasks of this job step:\n\n"
         "   ex1 : Number of tasks = 4*0 + 1\n   ex2 : Number of tasks = 4*0 + 1\n",
         "\nThis job step has (10 = 4*2 + 2) task(s).\n"
         "The 2 \"remainder\" task(s) can not be assigned to the machines in the Qorvane cluster.\n"}))
        << r.out;
    EXPECT_FALSE(contains(r.out, "sufficient resources to run this job step.\nDynamic")) << r.out;
  }
};

const std::string kApiWarning =
    "The configuration keyword SCHEDULER_TYPE is set to API. qvq -s analysis may not be able to provide valid "
    "diagnostic information when an External Scheduler is used.\n";

// Under the external scheduler the analysis warns, between the step's long block and its
// banner, that its diagnosis may not hold, and then goes on to its report: a parallel step of
// three nodes whose requirements leave out ex2 finds two machines.
TEST_F(MultiHostAnalysis, TheFailReportsListEachMachineWithWhatItCanTake) {
  START_ALL();
  std::string st;
  E2E_STAGE(*cluster_, allIdle(&st), "cm", "qvstatus on cm shows cm, ex1 and ex2 Idle:\n" + st, "NegotiatorLog");
  submitParallel("nodes", "# @ node = 3\n# @ tasks_per_node = 1\n# @ requirements = (Machine != \"ex2\")\n");
  submitParallel("blocks", "# @ blocking = 4\n# @ total_tasks = 10\n# @ wall_clock_limit = 600\n");
  E2E_STAGE(*cluster_, idle("cm.1.0") && idle("cm.2.0"), "cm",
            "both steps are listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");

  const std::string basic = "ANALYSIS\n\nBasic Requirements :\n\n   Class : small\n";
  CommandResult nodes = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1"});
  EXPECT_EQ(nodes.status, 0) << nodes.out << nodes.err;
  EXPECT_EQ(nodes.out.find("=============== Job Step cm.1.0 ==============="), 0u) << nodes.out;
  // An empty line, the warning, an empty line; then the fail report, which starts with an empty
  // line and the banner (which starts with its own).
  EXPECT_TRUE(inOrder(
      nodes.out, {"\n\n" + kApiWarning +
                      "\n\n\n==================== EVALUATIONS FOR JOB STEP cm.1.0 ====================\n\nSUMMARY\n\n"
                      "This Qorvane cluster does not have sufficient resources at the present time to run this "
                      "job step.\n",
                  basic, "\nRequirements of Node Type 0 :\n\n   Minimum Instance(s) : 3\n",
                  "\nStatus of machines in the Qorvane cluster:\n"
                  "\nThe following machine is unable to meet the Basic Requirements.\n\n"
                  "   ex2 : The requirements expression of the job step evaluates to FALSE.\n",
                  "\nThe machine(s) available for assignment can not meet the requirements of Node Type 0.\n\n"
                  "Minimum machine instance(s) required: 3; Number of machine(s) meeting requirements: 2.\n"}))
      << nodes.out;
  EXPECT_EQ(nodes.out.find(kApiWarning), nodes.out.rfind(kApiWarning)) << "the warning is given once:\n" << nodes.out;
  EXPECT_FALSE(contains(nodes.out, "   cm : ")) << nodes.out;
  CommandResult two = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1", "-h", "cm", "ex1"});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_TRUE(inOrder(two.out, {kApiWarning,
                                "The machines in the specified host list do not have sufficient resources to run this "
                                "job step.\n",
                                "\nStatus of machines in specified host list:\n",
                                "Minimum machine instance(s) required: 3; Number of machine(s) meeting requirements: "
                                "2.\n"}))
      << two.out;
  EXPECT_FALSE(contains(two.out, "unable to meet the Basic Requirements")) << two.out;

  // The external scheduler keeps a step with blocking queued too; it gets the warning and the
  // same report as under the backfill scheduler below.
  CommandResult blocks = cluster_->command("cm", kUser, "qvq", {"-s", "cm.2"});
  EXPECT_TRUE(contains(blocks.out, kApiWarning + "\n\n")) << blocks.out;
  expectBlockingReport(blocks, "cm.2.0");
}

// The same three machines under the backfill scheduler, which places blocks of tasks (no cycle
// runs, so the step waits): a step of 10 tasks in blocks of 4 finds two whole blocks on cm and
// a single task on each of ex1 and ex2, and the 2 remainder tasks have nowhere to go.
class MultiHostBackfillAnalysis : public MultiHostAnalysis {
 protected:
  std::string schedulerType() const override { return "BACKFILL"; }
};

TEST_F(MultiHostBackfillAnalysis, TheBlockingFailReportCountsTheBlocksEachMachineCanTake) {
  START_ALL();
  std::string st;
  E2E_STAGE(*cluster_, allIdle(&st), "cm", "qvstatus on cm shows cm, ex1 and ex2 Idle:\n" + st, "NegotiatorLog");
  submitParallel("blocks", "# @ blocking = 4\n# @ total_tasks = 10\n# @ wall_clock_limit = 600\n");
  E2E_STAGE(*cluster_, idle("cm.1.0"), "cm",
            "the step is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");

  CommandResult blocks = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1"});
  EXPECT_EQ(blocks.out.find("=============== Job Step cm.1.0 ==============="), 0u) << blocks.out;
  expectBlockingReport(blocks, "cm.1.0");
  EXPECT_FALSE(contains(blocks.out, kApiWarning)) << blocks.out;
  // No cycle ran: the step still waits.
  std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, "cm.1.0");
  ASSERT_GT(row.size(), 4u);
  EXPECT_EQ(row[4], "I");
}

}  // namespace

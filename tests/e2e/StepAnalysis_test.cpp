// qvq -s on the one-machine cluster: why a step waits, asked of the real central manager and
// schedd over MUNGE-authenticated connections, as the test user. The negotiator runs no cycle
// of its own (NEGOTIATOR_INTERVAL = 0), so a step stays Idle until the administrator starts
// one with qvrunscheduler.
//
// Runs as root (the master's rule; not as root the cases skip). A stage the daemons do not
// reach fails the case with where the road broke and the log that shows why.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "qvapi/base/Clock.h"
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

using e2e::inOrder;

class StepAnalysis : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the master runs as root only";
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    host_ = hostName();
    char t[] = "/tmp/qv_e2e_analysis.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    makeCluster("", "");
  }

  // A new cluster (the one before, if any, torn down) with further configuration lines and
  // administration stanzas, and a negotiator cycling every negotiatorInterval seconds (0: only
  // on request); its directory and the work directory are new too.
  void makeCluster(const std::string& extraConfig, const std::string& extraAdmin, int negotiatorInterval = 0,
                   const std::string& machineResources = "") {
    if (cluster_) {
      std::string left = cluster_->teardown();
      if (!left.empty()) ADD_FAILURE() << "left behind at teardown (killed):\n" << left;
      cluster_.reset();
    }
    run_++;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster" + std::to_string(run_);
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{host_}};
    s.ports = e2e::ClusterPorts::pickFree();
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    std::string error;
    ASSERT_EQ(cluster_->create(&error), 0) << error;
    const std::string admin = s.root + "/" + host_ + "/admin";
    if (!machineResources.empty()) {
      std::string text = e2e::fileText(admin);
      const std::string stanza = host_ + ": type = machine\n";
      ASSERT_NE(text.find(stanza), std::string::npos) << text;
      text.replace(text.find(stanza), stanza.size(), stanza + "    resources = " + machineResources + "\n");
      std::ofstream(admin, std::ios::trunc) << text;
    }
    std::ofstream(admin, std::ios::app) << "small: type = class\n" << extraAdmin;
    std::ofstream(e2e::configPath(s, host_), std::ios::app)
        << "CLASS = small(2)\nNEGOTIATOR_INTERVAL = " << negotiatorInterval << "\n"
        << extraConfig;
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
    std::string d = top_ + "/work" + std::to_string(run_);
    if (!std::filesystem::exists(d)) {
      std::filesystem::create_directories(d);
      passwd* pw = getpwnam(kUser.c_str());
      if (pw != nullptr) lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
      chmod(d.c_str(), 0755);
    }
    return d;
  }

  // Submits a job of class small that waits for the file "marker" in the work directory, with
  // the extra job command lines given.
  void submit(const std::string& name, const std::string& extra = "", const std::string& cls = "small") {
    const std::string dir = workDir();
    std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/sample_job.sh", dir + "/sample_job.sh",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ executable = sample_job.sh\n# @ arguments = marker\n"
        << "# @ output = " << name << ".out\n# @ error = " << name << ".err\n"
        << "# @ notification = never\n# @ class = " << cls << "\n"
        << extra << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::directory_iterator(dir)) lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult sub = as(kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit " + name + ": " + sub.out + sub.err, "SchedLog");
  }

  // Two jobs of the same further lines, then one cycle: the first runs, the second waits. A
  // stage that does not happen fails the case (the caller returns on HasFatalFailure()).
  void firstOfTwoRuns(const std::string& extra = "") {
    submit("first", extra);
    submit("second", extra);
    const std::string first = host_ + ".1.0", second = host_ + ".2.0";
    E2E_STAGE(*cluster_, awaitState(first, "I") && awaitState(second, "I"), host_,
              "both jobs are listed Idle:\n" + as(kUser, "qvq", {}).out, "SchedLog");
    CommandResult cycle = as(kAdmin, "qvrunscheduler", {});
    EXPECT_EQ(cycle.status, 0) << cycle.out << cycle.err;
    E2E_STAGE(*cluster_, awaitState(first, "R"), host_, "the first job runs:\n" + as(kUser, "qvq", {}).out,
              "NegotiatorLog");
  }

  // Waits until qvq lists step in state st.
  bool awaitState(const std::string& step, const std::string& st) {
    return e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(as(kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == st;
        },
        kDeadline);
  }

  bool startCluster(std::string* stage, std::string* logName) {
    return qv_test::startOneMachine(*cluster_, host_, kUser, kDeadline, qv_test::StartWaits::kPorts, stage, logName);
  }

  // Names the adapter stanzas in the machine stanza of the cluster's one machine.
  void useAdapterStanzas(const std::string& names) {
    const std::string admin = e2e::hostDir(cluster_->spec(), host_) + "/admin";
    std::string text = e2e::fileText(admin);
    const std::string head = host_ + ": type = machine\n";
    ASSERT_NE(text.find(head), std::string::npos) << text;
    text.insert(text.find(head) + head.size(), "    adapter_stanzas = " + names + "\n");
    std::ofstream(admin, std::ios::trunc) << text;
  }

  std::string host_, top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
  int run_ = 0;  // clusters made so far
};

const std::string kDynamic =
    "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
    "time.\n";

// The road of a waiting step: no negotiator, an unknown job, a step the cluster can run, one
// whose requirements no machine meets, and a running step.
TEST_F(StepAnalysis, WaitingStepsAreExplainedAndOthersAreNot) {
  CommandResult down = as(kUser, "qvq", {"-s", host_ + ".1"});
  EXPECT_EQ(down.status, 1) << down.out << down.err;
  EXPECT_TRUE(contains(down.out, "2512-301 An error occurred while receiving data from the Qorva_negotiator daemon"))
      << down.out;

  START_CLUSTER();
  submit("plain");
  submit("big", "# @ requirements = (Memory > 100000000)\n");
  const std::string plain = host_ + ".1.0", big = host_ + ".2.0";
  E2E_STAGE(*cluster_, awaitState(plain, "I") && awaitState(big, "I"), host_,
            "both jobs are listed Idle:\n" + as(kUser, "qvq", {}).out, "SchedLog");

  CommandResult unknown = as(kUser, "qvq", {"-s", host_ + ".99"});
  EXPECT_EQ(unknown.status, 0) << unknown.out << unknown.err;
  EXPECT_EQ(unknown.out, "qvq: There is currently no job status to report.\n") << unknown.err;

  const std::string banner = "\n==================== EVALUATIONS FOR JOB STEP " + plain + " ====================\n\n";
  CommandResult ok = as(kUser, "qvq", {"-s", host_ + ".1"});
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out.find("=============== Job Step " + plain + " ==============="), 0u) << ok.out;
  // The block, an empty line, the banner, the summary and its two lines, which end the output.
  const std::string success =
      "\n" + banner + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this job step.\n" + kDynamic;
  EXPECT_TRUE(ok.out.size() >= success.size() &&
              ok.out.compare(ok.out.size() - success.size(), success.size(), success) == 0)
      << ok.out;
  CommandResult oneHost = as(kUser, "qvq", {"-s", host_ + ".1", "-h", host_});
  EXPECT_EQ(oneHost.status, 0) << oneHost.out << oneHost.err;
  EXPECT_TRUE(inOrder(oneHost.out, {banner,
                                    "The machine in the specified host list has sufficient resources to run this job "
                                    "step.\n" +
                                        kDynamic}))
      << oneHost.out;
  // An unknown host of the list is left out and the analysis goes on with the others.
  CommandResult someHosts = as(kUser, "qvq", {"-s", host_ + ".1", "-h", "nosuch", host_, host_});
  EXPECT_EQ(someHosts.status, 0) << someHosts.out << someHosts.err;
  EXPECT_EQ(someHosts.out.find("qvq: 2512-425 Machine \"nosuch\" specified in the host list is not known to the "
                               "Central Manager. Ignored.\n"),
            0u)
      << someHosts.out;
  EXPECT_TRUE(inOrder(someHosts.out, {banner,
                                      "The machines in the specified host list have sufficient resources to "
                                      "run this job step.\n" +
                                          kDynamic}))
      << someHosts.out;
  CommandResult unknownHost = as(kUser, "qvq", {"-s", host_ + ".1", "-h", "nosuch"});
  EXPECT_EQ(unknownHost.status, 1) << unknownHost.out << unknownHost.err;
  EXPECT_TRUE(inOrder(unknownHost.out, {"2512-425 Machine \"nosuch\"", "2512-426 ", "2512-281 "})) << unknownHost.out;

  CommandResult memory = as(kUser, "qvq", {"-s", host_ + ".2"});
  EXPECT_EQ(memory.status, 0) << memory.out << memory.err;
  EXPECT_TRUE(inOrder(memory.out, {"==================== EVALUATIONS FOR JOB STEP " + big,
                                   "The requirements specified in the job command file can not be met by any host "
                                   "in the specified (or defaulted to) list of Qorvane hosts.\n"}))
      << memory.out;
  EXPECT_FALSE(contains(memory.out, "SUMMARY")) << memory.out;

  // A cycle starts the plain job; a running step is not analysed.
  CommandResult cycle = as(kAdmin, "qvrunscheduler", {});
  EXPECT_EQ(cycle.status, 0) << cycle.out << cycle.err;
  E2E_STAGE(*cluster_, awaitState(plain, "R"), host_, "the plain job runs:\n" + as(kUser, "qvq", {}).out,
            "NegotiatorLog");
  CommandResult running = as(kUser, "qvq", {"-s", host_ + ".1"});
  EXPECT_EQ(running.status, 0) << running.out << running.err;
  EXPECT_TRUE(
      inOrder(running.out, {banner, "The status of job step is : Running\n",
                            "Since job step status is not Idle, Not Queued, or Deferred, no attempt has been made to "
                            "determine why this job step has not been started.\n"}))
      << running.out;
  EXPECT_FALSE(contains(running.out, "SUMMARY")) << running.out;
  // The job that waits for the running one's machine still gets its explanation.
  CommandResult still = as(kUser, "qvq", {"-s", host_ + ".2"});
  EXPECT_EQ(still.status, 0) << still.out << still.err;
  EXPECT_TRUE(contains(still.out, "The requirements specified in the job command file can not be met")) << still.out;

  std::ofstream(workDir() + "/marker") << "";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::rowOf(as(kUser, "qvq", {}).out, plain).empty(); }, kDeadline),
            host_, "the plain job ends:\n" + as(kUser, "qvq", {}).out, "StartLog");
}

const std::string kNotAdequate =
    "The amount of available resource is not adequate to satisfy the requirement of this job step.\n";

// The negotiator's rules replayed on the live cluster: each configuration keeps the step from
// starting for one reason, and the analysis names it, with exit status 0.
TEST_F(StepAnalysis, EachRuleThatKeepsTheStepIsNamed) {
  const std::string full =
      "SUMMARY\n\nThis Qorvane cluster does not have sufficient resources at the present time "
      "to run this job step.\n\nANALYSIS\n\nBasic Requirements :\n\n";
  struct Row {
    const char* name;
    std::string config, admin, job, cls;
    bool hostList;
    std::vector<std::string> inOrder;   // after the step's banner
    std::string machineResources = "";  // the machine stanza's resources
    std::string state = "I";            // the step's state in qvq
    std::string beforeBanner = "";      // what comes between the step's long block and the banner
    bool simpleBanner = false;          // the first text follows the banner at once, the last ends the output
  } rows[] = {
      {"START is false",
       "START = False\n",
       "",
       "",
       "small",
       false,
       {full, "   Class : small\n",
        "\nThis job step can not be started since the START expressions of all the machines in the cluster evaluate "
        "to FALSE.\n"}},
      {"START is false, host list",
       "START = False\n",
       "",
       "",
       "small",
       true,
       {"The machine in the specified host list does not have sufficient resources to run this job step.\n",
        "\nThis job step can not be started since the START expression(s) of all the machine(s) in the host list "
        "evaluate(s) to FALSE.\n"}},
      {"class on no machine",
       "",
       "none: type = class\n",
       "",
       "none",
       false,
       {"The class of this job step is \"none\".\n",
        "Total number of configured initiators of this class on all machines in the cluster: 0\n",
        "Minimum number of initiators of this class required by job step: 1\n",
        "The number of configured initiators of this class is not sufficient for this job step.\n"}},
      {"image size above every machine's memory",
       "",
       "",
       "# @ image_size = 999999999999\n",
       "small",
       false,
       {"The effective value of \"image_size\" of this job step: 999999999999 KB.\n",
        "No machine in the Qorvane cluster can meet the image_size requirement of this job step.\n"}},
      {"sysprio threshold",
       "SYSPRIO_THRESHOLD_TO_IGNORE_STEP = 100\n",
       "",
       "",
       "small",
       false,
       {"The job step can not be run because its q_sysprio value is below 100, the threshold specified by the "
        "SYSPRIO_THRESHOLD_TO_IGNORE_STEP keyword.\n"},
       "",
       "I",
       "",
       true},
      {"switch requirement without switch adapters",
       "",
       "",
       "# @ job_type = parallel\n# @ network.MPI = sn_single,not_shared,US\n",
       "small",
       false,
       {full,
        "\nJob step has switch adapter requirements. However, switch adapters are not defined on any target "
        "machines.\n"}},
      {"floating resource above the cluster's",
       "FLOATING_RESOURCES = licA(10)\nSCHEDULE_BY_RESOURCES = licA\n",
       "",
       "# @ resources = licA(11)\n",
       "small",
       false,
       {"This job step has the following floating consumable resource requirement:\n",
        "Resource name = licA; Resource requirement per task = 11; Minimum number of tasks = 1\n",
        "Current status of floating consumable resource \"licA\": Total = 10; Available = 10\n", kNotAdequate}},
      {"machine resource above every machine's",
       "SCHEDULE_BY_RESOURCES = ConsumableMemory\n",
       "",
       "# @ resources = ConsumableMemory(1024)\n",
       "small",
       false,
       {"This job step has the following machine consumable resource requirement:\n",
        "Resource name = ConsumableMemory; Resource requirement per task = 1024; Minimum number of tasks = 1\n",
        "The maximum values of consumable resource \"ConsumableMemory\" on all machines: Total = 512; Available = "
        "512\n",
        kNotAdequate},
       "ConsumableMemory(512)"},
      {"user's max_total_tasks under BACKFILL",
       "SCHEDULER_TYPE = BACKFILL\n",
       "qvtest: type = user\n    max_total_tasks = 0\n",
       "# @ wall_clock_limit = 600\n",
       "small",
       false,
       {"This job step can not be started since the max_total_tasks limit of user \"qvtest\" will be exceeded.\n",
        "max_total_tasks of \"qvtest\": 0; Minimum initiator(s) required: 1; Initiator(s) of this user in use: 0.\n"}},
      {"a start date to come",
       "",
       "",
       "# @ startdate = 12/31/2037 12:00\n",
       "small",
       false,
       {"The status of job step is : Deferred\n", "The job is being held until "},
       "",
       "D"},
      {"external scheduler",
       "SCHEDULER_TYPE = API\n",
       "",
       "# @ requirements = (Memory > 100000000)\n",
       "small",
       false,
       {"The requirements specified in the job command file can not be met by any host in the specified (or "
        "defaulted to) list of Qorvane hosts.\n"},
       "",
       "I",
       "\n\nThe configuration keyword SCHEDULER_TYPE is set to API. qvq -s analysis may not be able to provide valid "
       "diagnostic information when an External Scheduler is used.\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    makeCluster(r.config, r.admin, 0, r.machineResources);
    START_CLUSTER();
    submit("held", r.job, r.cls);
    const std::string step = host_ + ".1.0";
    E2E_STAGE(*cluster_, awaitState(step, r.state), host_,
              std::string(r.name) + ": the job is listed " + r.state + ":\n" + as(kUser, "qvq", {}).out, "SchedLog");
    std::vector<std::string> args = {"-s", host_ + ".1"};
    if (r.hostList) args.insert(args.end(), {"-h", host_});
    CommandResult q = as(kUser, "qvq", args);
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    // The step's long block ends with its last line; the banner starts with an empty line.
    std::vector<std::string> wanted = {r.beforeBanner + "\n\n==================== EVALUATIONS FOR JOB STEP " + step +
                                       " ====================\n\n"};
    wanted.insert(wanted.end(), r.inOrder.begin(), r.inOrder.end());
    if (r.simpleBanner) {
      wanted[0] += wanted[1];
      wanted.erase(wanted.begin() + 1);
      const std::string& last = r.inOrder.back();
      EXPECT_TRUE(q.out.size() >= last.size() && q.out.compare(q.out.size() - last.size(), last.size(), last) == 0)
          << q.out;
    }
    EXPECT_TRUE(inOrder(q.out, wanted)) << q.out;
    EXPECT_FALSE(contains(q.out, "sufficient resources to run this job step.\nDynamic")) << q.out;
  }
}

// A class of one initiator whose one job runs: the second job waits, and the analysis counts
// the running step (which it learns from the schedd) against the class's initiators.
TEST_F(StepAnalysis, TheRunningStepHoldsTheClasssOnlyInitiator) {
  makeCluster("CLASS = small(1)\n", "");
  START_CLUSTER();
  firstOfTwoRuns();
  if (HasFatalFailure()) return;
  const std::string first = host_ + ".1.0", second = host_ + ".2.0";
  CommandResult q = as(kUser, "qvq", {"-s", host_ + ".2"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(inOrder(
      q.out, {"==================== EVALUATIONS FOR JOB STEP " + second, "The class of this job step is \"small\".\n",
              "Total number of available initiators of this class on all machines in the cluster: 0\n",
              "Minimum number of initiators of this class required by job step: 1\n",
              "The number of available initiators of this class is not sufficient for this job "
              "step.\n"}))
      << q.out << q.err;
  std::ofstream(workDir() + "/marker") << "";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::rowOf(as(kUser, "qvq", {}).out, first).empty(); }, kDeadline),
            host_, "the first job ends:\n" + as(kUser, "qvq", {}).out, "StartLog");
}

// The floating licences the running job holds are not left for the next: qvstatus -F and the
// analysis of the waiting job show what the negotiator has left of them.
TEST_F(StepAnalysis, TheRunningStepsLicencesAreNotAvailable) {
  makeCluster("FLOATING_RESOURCES = licA(10)\nSCHEDULE_BY_RESOURCES = licA\n", "");
  START_CLUSTER();
  firstOfTwoRuns("# @ resources = licA(6)\n");
  if (HasFatalFailure()) return;
  const std::string first = host_ + ".1.0", second = host_ + ".2.0";
  CommandResult fl = as(kUser, "qvstatus", {"-F"});
  EXPECT_EQ(0, fl.status) << fl.err;
  EXPECT_EQ(
      "Floating Resource              Available     Total          \n"
      "------------------------------ ------------- ---------------\n"
      "licA                           4             10           \n",
      fl.out);
  CommandResult q = as(kUser, "qvq", {"-s", host_ + ".2"});
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(inOrder(
      q.out, {"==================== EVALUATIONS FOR JOB STEP " + second,
              "Resource name = licA; Resource requirement per task = 6; Minimum number of tasks = 1\n",
              "Current status of floating consumable resource \"licA\": Total = 10; Available = 4\n", kNotAdequate}))
      << q.out << q.err;
  std::ofstream(workDir() + "/marker") << "";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::rowOf(as(kUser, "qvq", {}).out, first).empty(); }, kDeadline),
            host_, "the first job ends:\n" + as(kUser, "qvq", {}).out, "StartLog");
  // The negotiator hears of the end from the schedd, which may list the job no longer first.
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  fl = as(kUser, "qvstatus", {"-F"});
                  return contains(fl.out, "\nlicA                           10            10           \n");
                },
                kDeadline),
            host_, "the licences are back once the first job has ended:\n" + fl.out, "NegotiatorLog");
}

// The negotiator's own reasons, held on the live cluster by a timed negotiator: the first job
// runs, the second waits, and the analysis of the second prints the reason after its status.
TEST_F(StepAnalysis, TheNegotiatorsReasonIsShown) {
  struct Row {
    const char* name;
    std::string admin;
    std::string reason;
    std::string secondState = "I";  // what qvq lists the second job as
    std::string secondStatus = "Idle";
    std::string config = "";     // further configuration lines
    std::string job = "";        // further job command lines of both jobs
    bool endsWithReason = true;  // false: the backfill cycle's explanation text follows the reason
  } rows[] = {
      {"user at its running maximum", "qvtest: type = user\n    max_steps_running = 1\n",
       "User = qvtest has reached the maximum number jobs allowed running."},
      {"class at its running maximum", "small: type = class\n    max_steps_running = 1\n",
       "Class = small has reached the maximum number jobs allowed running."},
      {"user at its queued maximum", "qvtest: type = user\n    max_steps_queued = 1\n",
       "User = qvtest has reached the maximum number of job steps allowed in the queue.", "NQ", "Not Queued"},
      {"user at its running maximum in the class", "small: type = class\n    qvtest = { max_steps_running = 1 }\n",
       "User = qvtest has reached the maximum number of job steps allowed running in class small.", "I", "Idle",
       "SCHEDULER_TYPE = BACKFILL\n", "# @ wall_clock_limit = 600\n", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    makeCluster(r.config, r.admin, 1);
    START_CLUSTER();
    submit("first", r.job);
    submit("second", r.job);
    const std::string first = host_ + ".1.0", second = host_ + ".2.0";
    E2E_STAGE(*cluster_, awaitState(first, "R") && awaitState(second, r.secondState), host_,
              std::string(r.name) + ": the first job runs and the second waits:\n" + as(kUser, "qvq", {}).out,
              "NegotiatorLog");
    CommandResult q;
    const bool explained = e2e::waitFor(
        [&] {
          q = as(kUser, "qvq", {"-s", host_ + ".2"});
          return contains(q.out, r.reason);
        },
        kDeadline);
    EXPECT_TRUE(explained) << q.out << q.err;
    EXPECT_EQ(q.status, 0) << q.out << q.err;
    EXPECT_TRUE(inOrder(q.out, {"==================== EVALUATIONS FOR JOB STEP " + second,
                                "The status of job step is : " + r.secondStatus + "\n", r.reason}))
        << q.out;
    EXPECT_FALSE(contains(q.out, "SUMMARY")) << q.out;
    // The reason ends the analysis.
    const std::string last = r.reason + "\n";
    if (r.endsWithReason) {
      EXPECT_TRUE(q.out.size() >= last.size() && q.out.compare(q.out.size() - last.size(), last.size(), last) == 0)
          << q.out;
    }
    std::ofstream(workDir() + "/marker") << "";
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::rowOf(as(kUser, "qvq", {}).out, second).empty(); }, kDeadline),
              host_, std::string(r.name) + ": both jobs end:\n" + as(kUser, "qvq", {}).out, "StartLog");
  }
}

// A two-step job whose second step depends on the first: while the first runs, the second
// is not queued, and the analysis gives the dependency and its expression as written.
TEST_F(StepAnalysis, AnUnresolvedDependencyIsShownWithItsExpression) {
  makeCluster("", "", 1);
  START_CLUSTER();
  submit("steps",
         "# @ step_name = s0\n# @ queue\n# @ step_name = s1\n# @ dependency = (s0 == 0)\n"
         "# @ executable = sample_job.sh\n# @ arguments = marker\n");
  const std::string first = host_ + ".1.0", second = host_ + ".1.1";
  E2E_STAGE(*cluster_, awaitState(first, "R"), host_, "the first step runs:\n" + as(kUser, "qvq", {}).out,
            "NegotiatorLog");
  CommandResult q;
  const bool explained = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-s", second});
        return contains(q.out, "This job step has a dependency which is not yet resolved.\n");
      },
      kDeadline);
  EXPECT_TRUE(explained) << q.out << q.err;
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  const std::string expression =
      "This job step has a dependency which is not yet resolved.\n"
      "The following dependency expression is associated with this job step: (s0 == 0)\n";
  EXPECT_TRUE(inOrder(q.out, {"==================== EVALUATIONS FOR JOB STEP " + second, expression})) << q.out;
  // Nothing follows the expression.
  ASSERT_GE(q.out.size(), expression.size()) << q.out;
  EXPECT_EQ(q.out.substr(q.out.size() - expression.size()), expression) << q.out;
  std::ofstream(workDir() + "/marker") << "";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return e2e::rowOf(as(kUser, "qvq", {}).out, second).empty(); }, kDeadline),
            host_, "both steps end:\n" + as(kUser, "qvq", {}).out, "StartLog");
}

// Switch networks on the stand-in switch: the one machine has adapter sn0 with one window on
// network 77 and sn1 with two on network 78, two fabrics. A network nobody offers is named;
// three tasks find at best two windows on one fabric; one task can have its window. (Several
// tasks on one node need the backfill scheduler.)
TEST_F(StepAnalysis, SwitchNetworksAreExplainedFromTheMachinesAdapters) {
  const std::string sw = top_ + "/switch";
  std::filesystem::create_directories(sw);
  makeCluster("SWITCH_STANDIN_DIR = " + sw + "\nSCHEDULER_TYPE = BACKFILL\n",
              "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n    switch_windows = 5\n"
              "    logical_id = 1\n    network_id = 77\n"
              "sw1: type = adapter\n    adapter_name = sn1\n    network_type = qvswitch\n    switch_windows = 6 7\n"
              "    logical_id = 1\n    network_id = 78\n");
  useAdapterStanzas("sw0 sw1");
  START_CLUSTER();
  const std::string parallel = "# @ job_type = parallel\n# @ node = 1\n# @ wall_clock_limit = 600\n";
  submit("nonet", parallel + "# @ network.MPI = nosuchnet,shared,IP\n");
  submit("three", parallel + "# @ tasks_per_node = 3\n# @ network.MPI = sn0,not_shared,US\n");
  submit("one", parallel + "# @ tasks_per_node = 1\n# @ network.MPI = sn0,not_shared,US\n");
  for (int j = 1; j <= 3; j++) {
    const std::string step = host_ + "." + std::to_string(j) + ".0";
    E2E_STAGE(*cluster_, awaitState(step, "I"), host_, step + " is listed Idle:\n" + as(kUser, "qvq", {}).out,
              "SchedLog");
  }
  const auto banner = [&](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP " + host_ + "." + std::to_string(j) +
           ".0 ====================\n\n";
  };
  CommandResult nonet = as(kUser, "qvq", {"-s", host_ + ".1"});
  EXPECT_EQ(nonet.status, 0) << nonet.out << nonet.err;
  EXPECT_TRUE(contains(nonet.out,
                       banner(1) + "The network_type name \"nosuchnet\" is not configured for this Qorvane cluster.\n"))
      << nonet.out;

  CommandResult two = as(kUser, "qvq", {"-s", host_ + ".2"});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_TRUE(inOrder(two.out, {banner(2), "SUMMARY\n", "Basic Requirements :\n",
                                "\nThis job step has a minimum of 3 tasks.\n"
                                "The available adapter windows can support 2 tasks of this job step.\n"
                                "The available adapter windows of machines in the cluster are insufficient to meet "
                                "the requirement(s) of this job step.\n"}))
      << two.out;

  CommandResult one = as(kUser, "qvq", {"-s", host_ + ".3"});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_TRUE(inOrder(one.out, {banner(3), "SUMMARY\n\n",
                                "This Qorvane cluster has sufficient resources to run this job step.\n" + kDynamic}))
      << one.out;
}

// A machine's adapter stanzas of another network type are plain adapters, reported by its
// startd with the switch adapters. User space asked on one of them is explained with 274/275;
// over IP the plain adapter serves the step, and IP on a switch adapter is served as before.
TEST_F(StepAnalysis, UserSpaceOnAPlainAdapterIsExplainedAndIpOnItRuns) {
  const std::string sw = top_ + "/switch";
  std::filesystem::create_directories(sw);
  makeCluster("SWITCH_STANDIN_DIR = " + sw + "\nSCHEDULER_TYPE = BACKFILL\n",
              "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n    switch_windows = 5\n"
              "    logical_id = 1\n    network_id = 77\n"
              "eth0: type = adapter\n    adapter_name = en0\n    network_type = ethernet\n"
              "    interface_name = lo\n    interface_address = 127.0.0.1\n");
  useAdapterStanzas("sw0 eth0");
  START_CLUSTER();
  const std::string parallel = "# @ job_type = parallel\n# @ node = 1\n# @ wall_clock_limit = 600\n";
  submit("useth", parallel + "# @ network.MPI = en0,shared,US\n");
  submit("ipeth", parallel + "# @ network.MPI = ethernet,shared,IP\n");
  submit("ipsw", parallel + "# @ network.MPI = sn0,shared,IP\n");
  const auto stepOf = [&](int j) { return host_ + "." + std::to_string(j) + ".0"; };
  for (int j = 1; j <= 3; j++)
    E2E_STAGE(*cluster_, awaitState(stepOf(j), "I"), host_, stepOf(j) + " is listed Idle:\n" + as(kUser, "qvq", {}).out,
              "SchedLog");
  const auto banner = [&](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP " + stepOf(j) + " ====================\n\n";
  };
  CommandResult us = as(kUser, "qvq", {"-s", stepOf(1)});
  EXPECT_EQ(us.status, 0) << us.out << us.err;
  EXPECT_TRUE(inOrder(us.out, {banner(1), "SUMMARY\n",
                               "\nThis job step has requested a network type = en0 and an adapter mode = US.\n"
                               "This combination of network type and adapter mode is not supported by any machine in "
                               "the cluster.\n"}))
      << us.out;
  for (int j = 2; j <= 3; j++) {
    CommandResult ip = as(kUser, "qvq", {"-s", stepOf(j)});
    EXPECT_EQ(ip.status, 0) << ip.out << ip.err;
    EXPECT_TRUE(inOrder(
        ip.out, {banner(j), "SUMMARY\n\n", "This Qorvane cluster has sufficient resources to run this job step.\n"}))
        << ip.out;
  }

  // A cycle starts both IP steps; the user-space one stays Idle.
  CommandResult cycle = as(kAdmin, "qvrunscheduler", {});
  EXPECT_EQ(cycle.status, 0) << cycle.out << cycle.err;
  E2E_STAGE(*cluster_, awaitState(stepOf(2), "R") && awaitState(stepOf(3), "R"), host_,
            "both IP steps run:\n" + as(kUser, "qvq", {}).out, "NegotiatorLog");
  std::vector<std::string> row = e2e::rowOf(as(kUser, "qvq", {}).out, stepOf(1));
  ASSERT_GT(row.size(), 4u);
  EXPECT_EQ(row[4], "I");
  std::ofstream(workDir() + "/marker") << "";
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  const std::string q = as(kUser, "qvq", {}).out;
                  return e2e::rowOf(q, stepOf(2)).empty() && e2e::rowOf(q, stepOf(3)).empty();
                },
                kDeadline),
            host_, "the IP steps end:\n" + as(kUser, "qvq", {}).out, "StartLog");
}

// An aggregate adapter over the machine's two switch adapters: sn0 with two windows on network
// 77 and sn1 with one on network 78, both with rCxt blocks to spare (with an aggregate in the
// cluster the blocks are counted before the windows). A striped (csss) step of two tasks finds its windows on
// the first fabric and is then short on the second, which the striped pass names (612, without
// the task counts of the single-fabric pass); three tasks already fail the single-fabric pass;
// one task fits on every fabric.
TEST_F(StepAnalysis, AStripedStepShortOfWindowsOnItsSecondFabricIsNamedByTheStripedPass) {
  const std::string sw = top_ + "/switch";
  std::filesystem::create_directories(sw);
  makeCluster("SWITCH_STANDIN_DIR = " + sw + "\nSCHEDULER_TYPE = BACKFILL\n",
              "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n    switch_windows = 5 6\n"
              "    logical_id = 1\n    network_id = 77\n    rcxt_blocks = 8\n"
              "sw1: type = adapter\n    adapter_name = sn1\n    network_type = qvswitch\n    switch_windows = 7\n"
              "    logical_id = 1\n    network_id = 78\n    rcxt_blocks = 8\n"
              "ag0: type = adapter\n    adapter_name = ag0\n    aggregate_members = sn0 sn1\n");
  useAdapterStanzas("sw0 sw1 ag0");
  START_CLUSTER();
  const std::string parallel = "# @ job_type = parallel\n# @ node = 1\n# @ wall_clock_limit = 600\n";
  submit("striped2", parallel + "# @ tasks_per_node = 2\n# @ network.MPI = csss,not_shared,US\n");
  submit("striped3", parallel + "# @ tasks_per_node = 3\n# @ network.MPI = csss,not_shared,US\n");
  submit("striped1", parallel + "# @ tasks_per_node = 1\n# @ network.MPI = csss,not_shared,US\n");
  const auto stepOf = [&](int j) { return host_ + "." + std::to_string(j) + ".0"; };
  for (int j = 1; j <= 3; j++)
    E2E_STAGE(*cluster_, awaitState(stepOf(j), "I"), host_, stepOf(j) + " is listed Idle:\n" + as(kUser, "qvq", {}).out,
              "SchedLog");
  const auto banner = [&](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP " + stepOf(j) + " ====================\n\n";
  };
  const std::string e612 =
      "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this "
      "job step.\n";
  // The machine query brought the aggregate: the analysis counts only its members' fabrics.
  CommandResult two = as(kUser, "qvq", {"-s", stepOf(1)});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  EXPECT_TRUE(inOrder(two.out, {banner(1), "SUMMARY\n", "\n\n" + e612})) << two.out;
  EXPECT_FALSE(contains(two.out, "This job step has a minimum of")) << two.out;

  CommandResult three = as(kUser, "qvq", {"-s", stepOf(2)});
  EXPECT_EQ(three.status, 0) << three.out << three.err;
  EXPECT_TRUE(inOrder(three.out, {banner(2), "SUMMARY\n",
                                  "\nThis job step has a minimum of 3 tasks.\n"
                                  "The available adapter windows can support 2 tasks of this job step.\n" +
                                      e612}))
      << three.out;

  CommandResult one = as(kUser, "qvq", {"-s", stepOf(3)});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_TRUE(inOrder(one.out, {banner(3), "SUMMARY\n\n",
                                "This Qorvane cluster has sufficient resources to run this job step.\n" + kDynamic}))
      << one.out;
}

// The daemons qvq -s asks (the negotiator and the schedd) take a broken request (a record of
// no known type, or one cut off in the middle), end that connection and go on: the same
// processes answer the next analysis in full.
TEST_F(StepAnalysis, TheDaemonsAskedGoOnServingAfterABadRequest) {
  START_CLUSTER();
  submit("idle");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_, awaitState(step, "I"), host_, step + " is listed Idle:\n" + as(kUser, "qvq", {}).out,
            "SchedLog");
  const pid_t negotiator = cluster_->daemonPid(host_, "Qorva_negotiator");
  const pid_t schedd = cluster_->daemonPid(host_, "Qorva_schedd");
  ASSERT_GT(negotiator, 0);
  ASSERT_GT(schedd, 0);
  const auto analysed = [&] {
    CommandResult q = as(kUser, "qvq", {"-s", step});
    return q.status == 0 && inOrder(q.out, {"==================== EVALUATIONS FOR JOB STEP " + step, "SUMMARY\n",
                                            "This Qorvane cluster has sufficient resources to run this job step.\n"});
  };
  E2E_STAGE(*cluster_, analysed(), host_, "qvq -s answers before any broken request", "NegotiatorLog");
  struct Bad {
    const char* daemon;
    const char* transaction;  // QueryJobs, QueryMachines, QueryClusters
    const char* kind;
    const char* log;
  } bad[] = {
      {"cm", "31", "garbage", "NegotiatorLog"}, {"cm", "31", "cut", "NegotiatorLog"},
      {"cm", "32", "garbage", "NegotiatorLog"}, {"cm", "18", "cut", "NegotiatorLog"},
      {"schedd", "31", "garbage", "SchedLog"},  {"schedd", "31", "cut", "SchedLog"},
  };
  for (const Bad& b : bad) {
    const std::string what = std::string(b.daemon) + " " + b.transaction + " " + b.kind;
    SCOPED_TRACE(what);
    CommandResult sent = as(kUser, "qv_bad_request", {b.daemon, b.transaction, b.kind});
    E2E_STAGE(*cluster_, sent.status == 0 && contains(sent.out, "dealt with"), host_,
              "the broken request (" + what + ") reaches the daemon and is dealt with: " + sent.out + sent.err, b.log);
    E2E_STAGE(*cluster_, analysed(), host_, "qvq -s answers in full after " + what, b.log);
  }
  EXPECT_EQ(cluster_->daemonPid(host_, "Qorva_negotiator"), negotiator);
  EXPECT_EQ(cluster_->daemonPid(host_, "Qorva_schedd"), schedd);
}

// qvq -s -X round the clusters of a multicluster: the round of this cluster runs the analysis
// here, in full; the other cluster's round goes to this cluster's schedd, which refuses it
// with its reason (this cluster's gateway has no SSL), and the exit status is 1 whichever
// round comes first.
TEST_F(StepAnalysis, TheLocalRoundOfTheClustersAnalysesAndTheOtherRoundGetsTheScheddsRefusal) {
  makeCluster("MULTICLUSTER = true\n", "home: type = cluster\n    local = true\n    inbound_hosts = " + host_ +
                                           "\n    outbound_hosts = " + host_ +
                                           "\nfar: type = cluster\n    inbound_hosts = far.invalid\n"
                                           "    outbound_hosts = far.invalid\n");
  START_CLUSTER();
  submit("plain");
  submit("big", "# @ requirements = (Memory > 100000000)\n");
  const std::string plain = host_ + ".1.0", big = host_ + ".2.0";
  E2E_STAGE(*cluster_, awaitState(plain, "I") && awaitState(big, "I"), host_,
            "both jobs are listed Idle:\n" + as(kUser, "qvq", {}).out, "SchedLog");
  const auto clusterBanner = [](const std::string& c) {
    return "=================== Cluster " + c + " ====================================\n\n";
  };
  const std::string relay = "RemoteCmd: multicluster_security of cluster home is \"\", not SSL.\n";
  const std::string sufficient =
      "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this job step.\n" + kDynamic;
  const std::string unmet =
      "The requirements specified in the job command file can not be met by any host in the specified (or "
      "defaulted to) list of Qorvane hosts.\n";

  // The local round first: its banner, each step's block and analysis, the separating lines,
  // then the other round.
  CommandResult localFirst = as(kUser, "qvq", {"-s", plain, big, "-X", "home", "far"});
  EXPECT_EQ(localFirst.status, 1) << localFirst.out << localFirst.err;
  EXPECT_EQ(localFirst.out.find(clusterBanner("home") + "=============== Job Step " + plain + " ==============="), 0u)
      << localFirst.out;
  EXPECT_TRUE(
      inOrder(localFirst.out,
              {"\n\n==================== EVALUATIONS FOR JOB STEP " + plain + " ====================\n\n" + sufficient,
               "=============== Job Step " + big + " ===============",
               "\n\n==================== EVALUATIONS FOR JOB STEP " + big + " ====================\n\n" + unmet,
               "\n\n" + clusterBanner("far") + relay}))
      << localFirst.out;
  ASSERT_GE(localFirst.out.size(), relay.size()) << localFirst.out;
  EXPECT_EQ(localFirst.out.substr(localFirst.out.size() - relay.size()), relay) << localFirst.out;

  // The other round first: its line, and the local analysis after its banner all the same.
  CommandResult farFirst = as(kUser, "qvq", {"-s", plain, "-X", "far", "home"});
  EXPECT_EQ(farFirst.status, 1) << farFirst.out << farFirst.err;
  EXPECT_EQ(farFirst.out.find(clusterBanner("far") + relay + clusterBanner("home") + "=============== Job Step " +
                              plain + " ==============="),
            0u)
      << farFirst.out;
  EXPECT_TRUE(inOrder(farFirst.out, {"EVALUATIONS FOR JOB STEP " + plain, sufficient})) << farFirst.out;

  // The local round alone ends as the analysis does, with status 0.
  CommandResult localOnly = as(kUser, "qvq", {"-s", plain, "-X", "home"});
  EXPECT_EQ(localOnly.status, 0) << localOnly.out << localOnly.err;
  EXPECT_EQ(localOnly.out.find(clusterBanner("home") + "=============== Job Step " + plain), 0u) << localOnly.out;
  EXPECT_TRUE(contains(localOnly.out, sufficient)) << localOnly.out;
  EXPECT_FALSE(contains(localOnly.out, "Cluster far")) << localOnly.out;
}

// "mm/dd HH:MM" (UTC, as the commands read it) of the first whole minute at least ahead
// seconds from now.
std::string startText(int ahead) {
  time_t t = qv_time() + ahead;
  t += 60 - t % 60;
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[32];
  // With the year: a date without one is read as this year's, and the time can be past the
  // year's end.
  strftime(buf, sizeof buf, "%m/%d/%Y %H:%M", &tm);
  return buf;
}

const std::string kReservationConfig =
    "SCHEDULER_TYPE = BACKFILL\nRESERVATION_SETUP_TIME = 5\nRESERVATION_MIN_ADVANCE_TIME = 0\n"
    "NEGOTIATOR_DEBUG = D_FULLDEBUG D_RESERVATION\n";

// A step bound to a reservation that has not begun waits for it, and the analysis says so.
TEST_F(StepAnalysis, AStepBoundToAWaitingReservationWaitsForIt) {
  makeCluster(kReservationConfig, "qvtest: type = user\n    max_reservations = 2\n");
  START_CLUSTER();
  CommandResult made = as(kUser, "qvmkres", {"-t", startText(30 * 60), "-d", "30", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  submit("bound", "# @ wall_clock_limit = 60\n");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_, awaitState(step, "I"), host_, "the job is listed Idle:\n" + as(kUser, "qvq", {}).out,
            "SchedLog");
  CommandResult bound = as(kUser, "qvbind", {"-R", id, host_ + ".1"});
  EXPECT_EQ(bound.status, 0) << bound.out << bound.err;
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog(host_, "NegotiatorLog",
                         "RES: cmReservation::bind_step: Bind step " + step + " to reservation " + id + ".", kDeadline),
      host_, "the negotiator binds " + step + " to " + id, "NegotiatorLog");
  const std::string reason = "The reservation ID of this job step is " + id +
                             ". The job step can not start since the state of this reservation is: WAITING.\n";
  CommandResult q;
  const bool explained = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-s", host_ + ".1"});
        return contains(q.out, reason);
      },
      kDeadline);
  EXPECT_TRUE(explained) << q.out << q.err;
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(
      inOrder(q.out, {"=============== Job Step " + step + " ===============",
                      "==================== EVALUATIONS FOR JOB STEP " + step + " ====================\n\n", reason}))
      << q.out;
  EXPECT_FALSE(contains(q.out, "SUMMARY")) << q.out;
}

// Another user's active reservation holds the one machine (not shared): the analysis over the
// host list finds no machine whose reservations let the step in, and names the one it found.
TEST_F(StepAnalysis, AMachineHeldByAnotherUsersReservationIsNamed) {
  makeCluster(kReservationConfig, "qvtest2: type = user\n    max_reservations = 2\n");
  START_CLUSTER();
  CommandResult made = as("qvtest2", "qvmkres", {"-t", startText(10), "-d", "5", "-n", "1"});
  std::smatch m;
  const std::regex madeLine("qvmkres: The reservation (\\S+) has been successfully made\\.\n");
  E2E_STAGE(*cluster_, made.status == 0 && std::regex_search(made.out, m, madeLine), host_,
            "qvmkres makes the reservation: " + made.out + made.err, "NegotiatorLog");
  const std::string id = m[1];
  // The start is at most 70 s after the make; more for a loaded machine.
  CommandResult listed;
  const bool active = e2e::waitFor(
      [&] {
        listed = as(kUser, "qvqres", {"-l", "-R", id});
        return contains(listed.out, "           Status: ACTIVE\n");
      },
      140000);
  E2E_STAGE(*cluster_, active, host_, "the reservation becomes ACTIVE: " + listed.out, "NegotiatorLog");
  submit("outside", "# @ wall_clock_limit = 60\n");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_, awaitState(step, "I"), host_, "the job is listed Idle:\n" + as(kUser, "qvq", {}).out,
            "SchedLog");
  const std::string line =
      host_ + " : Machine has an active not shared reservation (" + id + "). Job step has no reservation.\n";
  CommandResult q;
  const bool explained = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-s", host_ + ".1", "-h", host_});
        return contains(q.out, line);
      },
      kDeadline);
  EXPECT_TRUE(explained) << q.out << q.err;
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(inOrder(q.out, {"==================== EVALUATIONS FOR JOB STEP " + step + " ====================\n\n",
                              "All machines in the specified host list have one or more job reservations that are "
                              "incompatible with this job step.\n\n",
                              line}))
      << q.out;
  EXPECT_FALSE(contains(q.out, "SUMMARY")) << q.out;
}

// Under the backfill scheduler a step that no machine can take keeps the cycle's explanation,
// and the analysis prints it after its own report.
TEST_F(StepAnalysis, TheBackfillCyclesExplanationFollowsTheReport) {
  makeCluster("SCHEDULER_TYPE = BACKFILL\n", "", 1);
  START_CLUSTER();
  submit("big", "# @ requirements = (Memory > 100000000)\n# @ wall_clock_limit = 600\n");
  const std::string step = host_ + ".1.0";
  E2E_STAGE(*cluster_, awaitState(step, "I"), host_, "the job is listed Idle:\n" + as(kUser, "qvq", {}).out,
            "SchedLog");
  const std::string cycleText = "Not enough resources to start now.\n";
  CommandResult q;
  const bool explained = e2e::waitFor(
      [&] {
        q = as(kUser, "qvq", {"-s", host_ + ".1"});
        return contains(q.out, cycleText);
      },
      kDeadline);
  EXPECT_TRUE(explained) << q.out << q.err;
  EXPECT_EQ(q.status, 0) << q.out << q.err;
  EXPECT_TRUE(inOrder(q.out, {"==================== EVALUATIONS FOR JOB STEP " + step + " ====================\n\n",
                              "The requirements specified in the job command file can not be met by any host "
                              "in the specified (or defaulted to) list of Qorvane hosts.\n",
                              cycleText}))
      << q.out;
}

}  // namespace

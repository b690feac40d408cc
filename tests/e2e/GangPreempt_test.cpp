// Gang preemption end to end, across namespace hosts cm and n1: n1 has one starter, so one CPU
// slot in its one time slice. A step of class low runs there; a step of class high arrives
// (PREEMPT_CLASS[high] = ALL { low }), and the negotiator (gang scheduler) preempts the low
// step, waits until its schedd reports it preempted, and only then sends the high step's
// JOB_START. Once the high step ends, the preempted phase of a later cycle gives the low step
// its slot back, it goes Resume Pending, its schedd and startd resume it, and it completes. As
// in GangSlices, no host runs a master (the master refuses GANG): the harness starts each
// daemon by itself. A second case gives n1 two CPU slots and 512 MB of ConsumableMemory: the
// low step holds 400 of them, so the high step asking 300 finds a free slot but not the memory,
// and the preemption is what makes room. Skipped with the reason where namespaces cannot be
// made; a stage the daemons do not reach fails the case.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 120000;

class GangPreempt : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_gangpre.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "n1"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", false, false, 1}, {"n1", true, true, starters()}};
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"SCHEDULER_TYPE", "GANG"},
               {"PREEMPTION_SUPPORT", "FULL"},
               {"PREEMPT_CLASS[high]", "ALL { low }"},
               {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
    if (!machineResources().empty()) s.extra["SCHEDULE_BY_RESOURCES"] = "ConsumableMemory";
    cluster_ = std::make_unique<e2e::TestCluster>(s);
    cluster_->setHostEntry([this](const std::string& h) { return net_.entry(h); });
    ASSERT_EQ(cluster_->create(&error), 0) << error;
    // Both classes on every host's copy of the administration file, and one initiator of each
    // in every host's configuration (the negotiator reads a machine's classes from its own).
    for (const char* h : {"cm", "n1"}) {
      std::ofstream(e2e::hostDir(cluster_->spec(), h) + "/admin", std::ios::app)
          << "low: type = class\nhigh: type = class\n";
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "CLASS = low(1) high(1)\n";
      if (machineResources().empty()) continue;
      // n1's consumable resources, in its machine stanza of every copy.
      const std::string admin = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(admin);
      const std::string stanza = "n1: type = machine\n";
      ASSERT_NE(text.find(stanza), std::string::npos) << text;
      text.replace(text.find(stanza), stanza.size(), stanza + "    resources = " + machineResources() + "\n");
      std::ofstream(admin, std::ios::trunc) << text;
    }
  }
  // n1's starters (its CPU slots in the one time slice) and its consumable resources ("": none).
  virtual int starters() const { return 1; }
  virtual std::string machineResources() const { return ""; }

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

  // The sample job of class cls in a new work directory of n1, owned by the test user: it
  // waits for its marker (up to ten minutes of its own running time, so a slow run never sees
  // it end by itself; a suspended job's wait does not count).
  std::string markerJob(const std::string& name, const std::string& cls, const std::string& resources = "") {
    std::string d = e2e::hostDir(cluster_->spec(), "n1") + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    std::string cmd = e2e::fileText(d + "/sample.cmd");
    const std::string asks = resources.empty() ? "" : "# @ resources = " + resources + "\n";
    cmd.replace(cmd.find("# @ queue"), 9, "# @ class = " + cls + "\n" + asks + "# @ wall_clock_limit = 900\n# @ queue");
    std::ofstream(d + "/sample.cmd", std::ios::trunc) << cmd;
    std::string script = e2e::fileText(d + "/sample_job.sh");
    script.replace(script.find("-lt 1200"), 8, "-lt 6000");
    std::ofstream(d + "/sample_job.sh", std::ios::trunc) << script;
    chmod((d + "/sample_job.sh").c_str(), 0755);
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

  // The status column of step's row in qvq on n1; "" when not listed, "?" when qvq failed.
  std::string statusOf(const std::string& step) {
    CommandResult r = cluster_->command("n1", kUser, "qvq", {});
    if (r.status != 0) return "?";
    std::vector<std::string> w = e2e::rowOf(r.out, step);
    return w.size() < 5 ? std::string() : w[4];
  }

  // Where piece first stands in the negotiator's log (npos when not there).
  size_t negotiatorAt(const std::string& piece) { return cluster_->log("cm", "NegotiatorLog").find(piece); }

  // Starts the negotiator on cm and the schedd and startd of n1, and waits until qvstatus on
  // n1 shows n1's startd Idle. "" when so, else the broken stage (its host and log in the
  // outputs).
  std::string startAll(std::string* host, std::string* logName) {
    const e2e::ClusterPorts& p = cluster_->spec().ports;
    *host = "cm";
    *logName = "NegotiatorLog";
    if (cluster_->startDaemon("cm", "Qorva_negotiator") == 0) return "fork of the negotiator of cm";
    for (int port : {p.negotiatorStream, p.negotiatorCollector})
      if (!cluster_->awaitPort("cm", port, kDeadline)) return "the negotiator accepts on " + std::to_string(port);
    *host = "n1";
    for (const char* d : {"Qorva_schedd", "Qorva_startd"})
      if (cluster_->startDaemon("n1", d) == 0) return std::string("fork of ") + d + " of n1";
    *logName = "SchedLog";
    if (!cluster_->awaitPort("n1", p.scheddStream, kDeadline)) return "the schedd accepts connections";
    *logName = "StartLog";
    if (!cluster_->awaitPort("n1", p.startdStream, kDeadline)) return "the startd accepts connections";
    std::string last;
    if (!cluster_->awaitMachineIdle("n1", kUser, "n1", kDeadline, &last))
      return "qvstatus on n1 shows the startd of n1 Idle:\n" + last;
    return "";
  }

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(GangPreempt, AHighStepPreemptsTheLowOneRunsAndEndsAndTheLowOneResumesAndCompletes) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  const std::string lowDir = markerJob("low", "low"), highDir = markerJob("high", "high");
  const std::string low = "n1.1.0", high = "n1.2.0";
  CommandResult s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, lowDir);
  E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit of the low job on n1: " + s.out + s.err, "SchedLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(e2e::fileText(lowDir + "/sample.out"), "started"); }, kDeadline), "n1",
            "the low step runs on n1", "StartLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return statusOf(low) == "R"; }, kDeadline), "n1",
            "the low step is Running for its schedd", "SchedLog");

  s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, highDir);
  E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit of the high job on n1: " + s.out + s.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Gang::step preempted " + low + " with state = Preempt Pending",
                               kDeadline),
            "cm", "the gang cycle preempts the low step for the high one", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", " step " + low + " changed state to preempted", kDeadline), "cm",
            "the high step's start waits until the low step's schedd reports it preempted", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", " all steps changed state to preempted in ", kDeadline), "cm",
            "the high step's JOB_START leaves after the wait", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(e2e::fileText(highDir + "/sample.out"), "started"); }, kDeadline), "n1",
            "the high step runs on n1", "StartLog");
  // The start left only after the low step was preempted, and nothing preempted the high one.
  EXPECT_LT(negotiatorAt(" step " + low + " changed state to preempted"),
            negotiatorAt(" all steps changed state to preempted in "));
  EXPECT_EQ(negotiatorAt("Gang::step preempted " + high), std::string::npos);
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return statusOf(low) == "E"; }, kDeadline), "n1",
            "the low step is Preempted for its schedd (qvq shows E)", "SchedLog");
  EXPECT_FALSE(contains(e2e::fileText(lowDir + "/sample.out"), "QORVA_STEP_ID")) << "the low step ended early";

  std::ofstream(highDir + "/marker") << "go\n";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job n1.2 "); }, kDeadline), "n1",
            "the high job completes and reaches the history", "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "Gang:: scheduling preempted job steps", kDeadline),
            "cm", "a gang cycle looks at the preempted step", "NegotiatorLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "->Resume Pending(new)", kDeadline) &&
                contains(cluster_->logLines("cm", "NegotiatorLog", "->Resume Pending(new)", 1), low),
            "cm", "the low step gets its slot back and goes Resume Pending", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "Got JobResumed command for " + low, kDeadline), "cm",
            "the low step resumes (ResumeJob through schedd and startd, JobResumed back)", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return statusOf(low) == "R"; }, kDeadline), "n1",
            "the low step is Running again for its schedd", "SchedLog");

  std::ofstream(lowDir + "/marker") << "go\n";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job n1.1 "); }, kDeadline), "n1",
            "the low job completes and reaches the history", "SchedLog");
  const std::string out = e2e::fileText(lowDir + "/sample.out");
  EXPECT_TRUE(contains(out, "QORVA_STEP_ID=" + low)) << out;
  EXPECT_EQ(negotiatorAt("did not change state from preempt pending"), std::string::npos);
}

class GangPreemptMemory : public GangPreempt {
 protected:
  int starters() const override { return 2; }
  std::string machineResources() const override { return "ConsumableMemory(512)"; }
};

TEST_F(GangPreemptMemory, TheLowStepsMemoryIsVacatedForTheHighStepAndTheLowStepRunsAgainAfterIt) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  const std::string lowDir = markerJob("low", "low", "ConsumableMemory(400)");
  const std::string highDir = markerJob("high", "high", "ConsumableMemory(300)");
  const std::string low = "n1.1.0", high = "n1.2.0";
  CommandResult s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, lowDir);
  E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit of the low job on n1: " + s.out + s.err, "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return statusOf(low) == "R"; }, kDeadline), "n1",
            "the low step holding 400 MB runs on n1", "SchedLog");

  s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, highDir);
  E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit of the high job on n1: " + s.out + s.err, "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Gang::step preempted " + low + " with state = Preempt Pending",
                               kDeadline),
            "cm", "the gang cycle preempts the low step for the high step's memory", "NegotiatorLog");
  // The free slot alone did not place it: its memory was not there until the preemption.
  EXPECT_NE(negotiatorAt("consumable resources of step " + high + " are not available on machine n1"),
            std::string::npos);
  E2E_STAGE(*cluster_,
            e2e::waitFor([&] { return contains(e2e::fileText(highDir + "/sample.out"), "started"); }, kDeadline), "n1",
            "the high step runs on n1 once the low one is preempted", "StartLog");
  EXPECT_LT(negotiatorAt(" step " + low + " changed state to preempted"),
            negotiatorAt(" all steps changed state to preempted in "));

  std::ofstream(highDir + "/marker") << "go\n";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job n1.2 "); }, kDeadline), "n1",
            "the high job completes and reaches the history", "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "Got JobResumed command for " + low, kDeadline), "cm",
            "the low step gets its slot and its memory back and resumes", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return statusOf(low) == "R"; }, kDeadline), "n1",
            "the low step is Running again for its schedd", "SchedLog");
  std::ofstream(lowDir + "/marker") << "go\n";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job n1.1 "); }, kDeadline), "n1",
            "the low job completes and reaches the history", "SchedLog");
  const std::string out = e2e::fileText(lowDir + "/sample.out");
  EXPECT_TRUE(contains(out, "QORVA_STEP_ID=" + low)) << out;
}

}  // namespace

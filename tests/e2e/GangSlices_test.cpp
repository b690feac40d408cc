// Gang time slices end to end, across namespace hosts cm and n1: the negotiator (gang
// scheduler, GANG_MAX_MPL = 2) gives n1's two starters one CPU slot in each of two slices, so
// two jobs share that slot, one per slice; n1's startd runs its gang execution engine with a
// short GANG_TIME_SLICE, and at each slice boundary stops the step whose slice ended and
// resumes the other, while both stay Running for their schedd. As in GangCluster, no host runs
// a master (the master refuses GANG): the harness starts each daemon by itself. Skipped with
// the reason where namespaces cannot be made; a stage the daemons do not reach fails the case.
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
// Long enough that a switch, which takes a fraction of a second even under a sanitizer, never
// meets the next boundary.
constexpr int kSliceSeconds = 10;

class GangSlices : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_slices.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "n1"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", false, false, 2}, {"n1", true, true, 2}};
    s.ports = e2e::ClusterPorts::pickFree();
    s.extra = {{"SCHEDULER_TYPE", "GANG"},
               {"GANG_MAX_MPL", "2"},
               {"GANG_TIME_SLICE", std::to_string(kSliceSeconds)},
               {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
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

  // The sample job in a new work directory of n1, owned by the test user: it waits for its
  // marker (up to ten minutes here, so a slow run never sees it end by itself).
  std::string markerJob(const std::string& name) {
    std::string d = e2e::hostDir(cluster_->spec(), "n1") + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const char* f : {"sample.cmd", "sample_job.sh"})
      std::filesystem::copy_file(std::string(QV_SOURCE_DIR) + "/examples/" + f, d + "/" + f,
                                 std::filesystem::copy_options::overwrite_existing);
    std::string cmd = e2e::fileText(d + "/sample.cmd");
    cmd.replace(cmd.find("# @ queue"), 9, "# @ wall_clock_limit = 900\n# @ queue");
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

  // Whether n1's StartLog shows the engine stopping step and, later, resuming it.
  bool stoppedThenResumed(const std::string& step) {
    const std::string text = cluster_->log("n1", "StartLog");
    const std::string stop = "with id " + step + "\n";
    for (size_t at = text.find("stop: Suspended Starter "); at != std::string::npos;
         at = text.find("stop: Suspended Starter ", at + 1)) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos || text.compare(end + 1 - stop.size(), stop.size(), stop) != 0) continue;
      const std::string resume = " " + step + "\n";
      for (size_t r = text.find("resume: Resumed Starter ", end); r != std::string::npos;
           r = text.find("resume: Resumed Starter ", r + 1)) {
        const size_t rend = text.find('\n', r);
        if (rend != std::string::npos && text.compare(rend + 1 - resume.size(), resume.size(), resume) == 0)
          return true;
      }
      return false;
    }
    return false;
  }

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

TEST_F(GangSlices, TwoJobsShareOneSlotInTwoSlicesAndTheEngineSwitchesThemAtEachBoundary) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("n1", "StartLog",
                         "Gang execution engine started, time slices of " + std::to_string(kSliceSeconds) + " seconds",
                         kDeadline),
      "n1", "the startd starts its gang execution engine", "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "Machine n1 has max_mpl_cnt = 2", kDeadline), "cm",
            "n1 offers two time slices", "NegotiatorLog");

  std::vector<std::string> dirs = {markerJob("a"), markerJob("b")};
  for (const std::string& d : dirs) {
    CommandResult s = cluster_->command("n1", kUser, "qvsubmit", {"sample.cmd"}, d);
    E2E_STAGE(*cluster_, s.status == 0, "n1", "qvsubmit on n1: " + s.out + s.err, "SchedLog");
  }
  const std::vector<std::string> steps = {"n1.1.0", "n1.2.0"};
  for (size_t i = 0; i < dirs.size(); i++)
    E2E_STAGE(*cluster_,
              e2e::waitFor([&] { return contains(e2e::fileText(dirs[i] + "/sample.out"), "started"); }, kDeadline),
              "n1", steps[i] + " runs on n1 (both share its one slot per slice)", "StartLog");

  // One step in each slice of n1's one CPU slot.
  std::string slice0, slice1;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  std::string nlog = cluster_->log("cm", "NegotiatorLog");
                  for (const std::string& s : steps) {
                    if (contains(nlog, "Gang: Step " + s + " can start at mpl = 0 with number of nodes = 1"))
                      slice0 = s;
                    if (contains(nlog, "Gang: Step " + s + " can start at mpl = 1 with number of nodes = 1"))
                      slice1 = s;
                  }
                  return !slice0.empty() && !slice1.empty() && slice0 != slice1;
                },
                kDeadline),
            "cm", "the two steps start in slices 0 and 1", "NegotiatorLog");
  const std::string cells = "n1: [" + slice0 + "," + slice1 + "]\n";
  std::string last;
  E2E_STAGE(*cluster_,
            e2e::waitFor(
                [&] {
                  CommandResult r = cluster_->command("n1", kUser, "qv_query_matrix", {"-u"});
                  last = r.out + r.err;
                  return r.status == 0 && contains(r.out, cells);
                },
                kDeadline),
            "cm", "qv_query_matrix -u shows " + cells + "got\n" + last, "NegotiatorLog");

  // The startd's engine takes both steps and the matrix naming them.
  for (const std::string& s : steps)
    E2E_STAGE(*cluster_,
              cluster_->awaitLog("n1", "StartLog", "Step " + s + " recorded by Gee, added to started list.", kDeadline),
              "n1", "the engine records " + s, "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("n1", "StartLog", "Gang Scheduling Matrix received by Startd\n", kDeadline),
            "n1", "the startd hands its matrix to the engine", "StartLog");
  EXPECT_FALSE(contains(cluster_->log("n1", "StartLog"), "no GEE is present"));

  // At the boundaries each step is stopped when its slice ends and resumed when it comes back.
  for (const std::string& s : steps)
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return stoppedThenResumed(s); }, kDeadline), "n1",
              "the engine stops " + s + " and resumes it at a later slice boundary", "StartLog");
  // A gang stop pauses a step on its machine only: for the schedd both still run.
  for (const std::string& s : steps) EXPECT_EQ(statusOf(s), "R") << s;

  // Both end; the engine lets them go, and both reach the history.
  for (const std::string& d : dirs) std::ofstream(d + "/marker") << "go\n";
  bool both = e2e::waitFor(
      [&] {
        std::string h = history();
        return contains(h, "job n1.1 ") && contains(h, "job n1.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "n1", "the two jobs reach n1's history", "SchedLog");
  for (const std::string& s : steps)
    E2E_STAGE(*cluster_, cluster_->awaitLog("n1", "StartLog", "Step " + s + " has ended; Gee lets it go", kDeadline),
              "n1", "the engine lets the ended " + s + " go", "StartLog");
}

}  // namespace

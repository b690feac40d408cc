// The gang scheduler's top dog across namespace hosts cm, n1 and n2 (one starter each, one
// node set): a two-machine step that cannot start while a serial step holds one machine is kept
// as the top dog, holding both machines from the serial step's expected end on. A short step
// whose wall-clock limit ends before then backfills onto the free machine; a long one whose
// limit reaches past it waits, even once that machine is free again. When the serial step ends
// the top dog starts on both machines, and the long step runs only after it. As in GangCluster,
// no host runs a master (the master refuses GANG): the harness starts each daemon by itself.
// Skipped with the reason where namespaces cannot be made; a stage the daemons do not reach
// fails the case.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/ClusterRun.h"
#include "tests/e2e/NetHosts.h"

namespace {

using e2e::CommandResult;
using e2e::contains;

const std::string kUser = "qvtest";
constexpr int kDeadline = 120000;

class GangBackfill : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = e2e::NetHosts::unavailableReason();
    if (!why.empty()) GTEST_SKIP() << "multi-host harness unavailable: " << why;
    CommandResult setup = e2e::runCommand({"/bin/bash", std::string(QV_SOURCE_DIR) + "/scripts/e2e_setup.sh"}, {});
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    char t[] = "/tmp/qv_e2e_gangbf.XXXXXX";
    ASSERT_NE(mkdtemp(t), nullptr);
    chmod(t, 0755);
    top_ = t;
    std::string error;
    ASSERT_EQ(net_.create({"cm", "n1", "n2"}, top_ + "/hosts", &error), 0) << error;
    e2e::ClusterSpec s;
    s.root = top_ + "/cluster";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {{"cm", false, false, 1}, {"n1", true, true, 1}, {"n2", true, true, 1}};
    s.ports = e2e::ClusterPorts::pickFree();
    // Both machines in one node set; cycles every two seconds (the template's interval), far
    // shorter than any wall-clock limit below.
    // No_Class keeps more initiators than the machines' one starter, so a machine is refused by
    // its starters, not by its class (the template gives No_Class one initiator a starter).
    s.extra = {{"SCHEDULER_TYPE", "GANG"},
               {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"},
               {"GANG_MATRIX_NODE_SUBSET_SIZE", "4"},
               {"CLASS", "No_Class(4)"}};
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

  // A new work directory of n1 for job name, holding files (name, text), all owned by the test
  // user; the scripts among them executable.
  std::string workDir(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string d = e2e::hostDir(cluster_->spec(), "n1") + "/work/" + name;
    std::filesystem::create_directories(d);
    for (const auto& [file, text] : files) {
      std::ofstream(d + "/" + file) << text;
      if (file.ends_with(".sh")) chmod((d + "/" + file).c_str(), 0755);
    }
    passwd* pw = getpwnam(kUser.c_str());
    for (const auto& e : std::filesystem::recursive_directory_iterator(d))
      lchown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    lchown(d.c_str(), pw->pw_uid, pw->pw_gid);
    return d;
  }

  // A serial job with the hard wall-clock limit given: it says it started, waits for the file
  // "marker" in its directory when hold is set, then names its user and machine.
  std::string serialJob(const std::string& name, int limit, bool hold) {
    return workDir(name, {{"job.cmd", "# @ job_name = " + name +
                                          "\n# @ executable = hold.sh\n# @ arguments = " + (hold ? "marker" : "-") +
                                          "\n# @ wall_clock_limit = " + std::to_string(limit) +
                                          "\n# @ output = job.out\n# @ error = job.err\n"
                                          "# @ notification = never\n# @ queue\n"},
                          {"hold.sh", kHoldScript}});
  }

  // A parallel job of one task on each of two machines: its master starts a task on every
  // processor it was given (each names its machine and user), then waits for the marker.
  std::string wideJob(const std::string& name, int limit) {
    const std::string master =
        "#!/bin/sh\necho \"hosts=$QORVA_PROCESSOR_LIST\"\nk=0\n"
        "for h in $QORVA_PROCESSOR_LIST; do\n  " +
        std::string(QV_BIN_DIR) +
        "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
        "\"echo task $k on \\$(hostname) as \\$(id -un)\" > task.$k.out 2>&1 &\n"
        "  k=$((k+1))\ndone\nwait\ncat task.*.out\n" +
        kWaitForMarker;
    return workDir(name, {{"job.cmd", "# @ job_name = " + name +
                                          "\n# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 1\n"
                                          "# @ wall_clock_limit = " +
                                          std::to_string(limit) +
                                          "\n# @ executable = master.sh\n# @ output = job.out\n# @ error = job.err\n"
                                          "# @ notification = never\n# @ queue\n"},
                          {"master.sh", master}});
  }

  std::string history() {
    return e2e::runCommand(
               {std::string(QV_BIN_DIR) + "/qv_history_print", e2e::hostDir(cluster_->spec(), "n1") + "/spool/history"},
               {})
        .out;
  }

  std::string queue() { return cluster_->command("n1", kUser, "qvq", {}).out; }

  // The status column of step's row in qvq on n1; "" when not listed, "?" when qvq failed.
  std::string statusOf(const std::string& step) {
    CommandResult r = cluster_->command("n1", kUser, "qvq", {});
    if (r.status != 0) return "?";
    std::vector<std::string> w = e2e::rowOf(r.out, step);
    return w.size() < 5 ? std::string() : w[4];
  }

  // The machine qvq on n1 shows step running on ("" when none).
  std::string runningOn(const std::string& step) {
    std::vector<std::string> w = e2e::rowOf(queue(), step);
    return w.size() >= 6 && w[4] == "R" ? w.back() : std::string();
  }

  std::string negotiatorLog() { return cluster_->log("cm", "NegotiatorLog"); }

  // Waits until the negotiator has finished n more gang cycles than it had when called.
  bool moreCycles(int n) {
    const std::string done = "Do_Gang_dispatching_time = ";
    const int seen = e2e::occurrences(negotiatorLog(), done);
    return e2e::waitFor([&] { return e2e::occurrences(negotiatorLog(), done) >= seen + n; }, kDeadline);
  }

  // The pairs (end, delay) the negotiator logged for step's backfill window checks in text.
  static std::vector<std::pair<long, long>> windowChecks(const std::string& text, const std::string& step) {
    std::vector<std::pair<long, long>> out;
    const std::regex line("Step " + std::regex_replace(step, std::regex("\\."), "\\.") +
                          " end time is (-?[0-9]+) and delay time is (-?[0-9]+)");
    for (std::sregex_iterator i(text.begin(), text.end(), line), end; i != end; ++i)
      out.emplace_back(std::stol((*i)[1]), std::stol((*i)[2]));
    return out;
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

  // Waits (a bounded while, so that nothing outlives a broken run) for the file named by $1
  // unless it is "-".
  static constexpr const char* kWaitForMarker =
      "n=0\nwhile [ \"${1:-marker}\" != \"-\" ] && [ ! -e \"${1:-marker}\" ] && [ \"$n\" -lt 12000 ]; do\n"
      "  sleep 0.1\n  n=$((n + 1))\ndone\n";
  static inline const std::string kHoldScript = std::string("#!/bin/sh\necho started\n") + kWaitForMarker +
                                                "echo \"$(id -un) on $(hostname) as $QORVA_STEP_ID\"\n";

  e2e::NetHosts net_;
  std::string top_;
  std::unique_ptr<e2e::TestCluster> cluster_;
};

TEST_F(GangBackfill, AShortStepBackfillsBesideTheTopDogWhileALongOneWaitsUntilTheTopDogHasRun) {
  {
    std::string host, logName, stage = startAll(&host, &logName);
    E2E_STAGE(*cluster_, stage.empty(), host, stage, logName);
  }
  for (const char* h : {"n1", "n2"})
    E2E_STAGE(
        *cluster_,
        cluster_->awaitLog("cm", "NegotiatorLog", std::string("Machine ") + h + " has max_mpl_cnt = 1", kDeadline),
        "cm", std::string(h) + " offers its gang slots", "NegotiatorLog");
  {
    const std::string l = negotiatorLog();
    for (const char* h : {"n1", "n2"})
      EXPECT_TRUE(contains(l, std::string("Gang::scheduler_init: add machine ") + h + " to disjset set")) << h;
    EXPECT_TRUE(contains(l, "Gang:: number of disjset set = 1\n")) << e2e::tail(l, 40);
  }

  // The first step holds one machine for up to an hour.
  const std::string firstDir = serialJob("first", 3600, true);
  const std::string first = "n1.1.0", wide = "n1.2.0", shorter = "n1.3.0", longer = "n1.4.0";
  CommandResult sub = cluster_->command("n1", kUser, "qvsubmit", {"job.cmd"}, firstDir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return !runningOn(first).empty(); }, kDeadline), "cm",
            "the first step runs on one machine: " + queue(), "NegotiatorLog");
  const std::string busy = runningOn(first);
  ASSERT_TRUE(busy == "n1" || busy == "n2") << queue();
  const std::string freeHost = busy == "n1" ? "n2" : "n1";

  // The two-machine step cannot start: it is kept as the top dog, holding both machines from
  // the first step's expected end on.
  const std::string wideDir = wideJob("wide", 600);
  sub = cluster_->command("n1", kUser, "qvsubmit", {"job.cmd"}, wideDir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  for (const std::string& piece : {"Scheduling top dog - step " + wide, "Step " + wide + " can't start. Reserve nodes",
                                   "Step " + wide + " delay start time is "})
    E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", piece, kDeadline), "cm",
              "the two-machine step is made the top dog: " + piece, "NegotiatorLog");
  long delay = 0;
  {
    const std::string l = negotiatorLog();
    std::smatch m;
    const std::regex line("Step " + std::regex_replace(wide, std::regex("\\."), "\\.") +
                          " delay start time is ([0-9]+); additional nodes req'd [0-9]+, available nodes [0-9]+");
    ASSERT_TRUE(std::regex_search(l, m, line)) << cluster_->logLines("cm", "NegotiatorLog", "delay start time");
    delay = std::stol(m[1]);
  }
  EXPECT_EQ(statusOf(wide), "I") << queue();

  // A short step (ten minutes, well before the top dog's start) backfills onto the free machine.
  const std::string shortDir = serialJob("short", 600, true);
  sub = cluster_->command("n1", kUser, "qvsubmit", {"job.cmd"}, shortDir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return runningOn(shorter) == freeHost; }, kDeadline), "cm",
            "the short step backfills onto " + freeHost + ": " + queue(), "NegotiatorLog");
  {
    const std::string l = negotiatorLog();
    EXPECT_TRUE(contains(l, "Scheduling secondary job - step " + shorter)) << e2e::tail(l, 60);
    EXPECT_TRUE(contains(l, "Gang::schedule_other: Step " + shorter + " can start")) << e2e::tail(l, 60);
    // Its window check: its end (its start plus its limit) is before the top dog's start.
    const std::vector<std::pair<long, long>> checks = windowChecks(l, shorter);
    ASSERT_FALSE(checks.empty()) << cluster_->logLines("cm", "NegotiatorLog", "end time is");
    for (const auto& [end, at] : checks) {
      EXPECT_EQ(at, delay);
      // The top dog starts at the first step's expected end, an hour after its start; the short
      // step's ten minutes end long before.
      EXPECT_GT(at - end, 1800);
    }
    EXPECT_FALSE(contains(l, "Step " + shorter + " end time is beyond delay start time")) << e2e::tail(l, 60);
  }
  EXPECT_EQ(statusOf(wide), "I") << queue();
  EXPECT_EQ(runningOn(first), busy) << queue();

  // A long step (two hours, past the top dog's start) waits while the short one runs ...
  const std::string longDir = serialJob("long", 7200, false);
  sub = cluster_->command("n1", kUser, "qvsubmit", {"job.cmd"}, longDir);
  E2E_STAGE(*cluster_, sub.status == 0, "n1", "qvsubmit on n1: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("cm", "NegotiatorLog", "Gang::schedule_other: Step " + longer + " can't start", kDeadline),
      "cm", "the long step is scheduled as a secondary step and cannot start", "NegotiatorLog");
  EXPECT_EQ(statusOf(longer), "I") << queue();

  // ... and after it: the short step ends, its machine is free, and the long step still may not
  // take it before the top dog's start.
  std::ofstream(shortDir + "/marker") << "go\n";
  E2E_STAGE(
      *cluster_,
      e2e::waitFor([&] { return contains(history(), "step " + shorter + " state COMPLETED completion 0 exit 0"); },
                   kDeadline),
      "n1", "the short step completes and reaches n1's history", "SchedLog");
  const size_t afterShort = negotiatorLog().size();
  E2E_STAGE(*cluster_, moreCycles(3), "cm", "gang cycles go on after the short step", "NegotiatorLog");
  {
    const std::string l = negotiatorLog().substr(afterShort);
    const std::vector<std::pair<long, long>> checks = windowChecks(l, longer);
    ASSERT_FALSE(checks.empty()) << "the long step's window on " << freeHost << " is checked\n" << e2e::tail(l, 80);
    for (const auto& [end, at] : checks) {
      EXPECT_EQ(at, delay);
      EXPECT_GT(end, at);
    }
    EXPECT_TRUE(contains(l, "Step " + longer + " end time is beyond delay start time; Checking resource consumption"))
        << e2e::tail(l, 80);
    // The free machine's one starter is the top dog's at its start.
    EXPECT_TRUE(contains(l, "Machine " + freeHost + " is busy: tasks_running_virt will be 2 max_starters will be 1"))
        << e2e::tail(l, 80);
    EXPECT_TRUE(contains(l, "Gang::schedule_other: Step " + longer + " can't start")) << e2e::tail(l, 80);
    EXPECT_FALSE(contains(l, "Gang::schedule_other: Step " + longer + " can start")) << e2e::tail(l, 80);
  }
  EXPECT_EQ(statusOf(longer), "I") << queue();
  EXPECT_EQ(statusOf(wide), "I") << queue();
  EXPECT_FALSE(contains(e2e::fileText(longDir + "/job.out"), "started"));

  // The first step ends: the top dog starts on both machines, a task on each as the test user.
  std::ofstream(firstDir + "/marker") << "go\n";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Step " + wide + " can start\n", kDeadline) &&
                e2e::waitFor([&] { return statusOf(wide) == "R"; }, kDeadline),
            "cm", "the top dog starts once both machines are free: " + queue(), "NegotiatorLog");
  for (const char* h : {"n1", "n2"})
    E2E_STAGE(*cluster_,
              e2e::waitFor(
                  [&] {
                    for (int k = 0; k < 2; k++)
                      if (contains(e2e::fileText(wideDir + "/task." + std::to_string(k) + ".out"),
                                   std::string(" on ") + h + " as " + kUser + "\n"))
                        return true;
                    return false;
                  },
                  kDeadline),
              h, std::string("a task of the top dog runs on ") + h + " as the test user", "StarterLog");
  for (const char* h : {"n1", "n2"})
    EXPECT_TRUE(contains(cluster_->log(h, "StartLog"), wide)) << h << "\n"
                                                              << e2e::tail(cluster_->log(h, "StartLog"), 30);
  {
    CommandResult slots = cluster_->command("n1", kUser, "qv_query_matrix", {"-u"});
    EXPECT_EQ(slots.status, 0) << slots.err;
    EXPECT_TRUE(contains(slots.out, "n1: [" + wide + "]\nn2: [" + wide + "]\n")) << slots.out;
  }
  // The long step still waits while the top dog runs on both machines.
  E2E_STAGE(*cluster_, moreCycles(3), "cm", "gang cycles go on while the top dog runs", "NegotiatorLog");
  EXPECT_EQ(statusOf(longer), "I") << queue();
  EXPECT_FALSE(contains(e2e::fileText(longDir + "/job.out"), "started"));

  // The top dog ends; the long step runs after it, and everything completes as the test user.
  std::ofstream(wideDir + "/marker") << "go\n";
  bool all = e2e::waitFor(
      [&] {
        const std::string h = history();
        for (const std::string& id : {first, wide, shorter, longer})
          if (!contains(h, "step " + id + " state COMPLETED completion 0 exit 0")) return false;
        return true;
      },
      kDeadline);
  E2E_STAGE(*cluster_, all, "n1", "the four steps complete and reach n1's history:\n" + history(), "SchedLog");
  EXPECT_TRUE(contains(e2e::fileText(firstDir + "/job.out"), kUser + " on " + busy + " as " + first + "\n"))
      << e2e::fileText(firstDir + "/job.out");
  EXPECT_TRUE(contains(e2e::fileText(shortDir + "/job.out"), kUser + " on " + freeHost + " as " + shorter + "\n"))
      << e2e::fileText(shortDir + "/job.out");
  const std::string longOut = e2e::fileText(longDir + "/job.out");
  EXPECT_TRUE(contains(longOut, "started\n" + kUser + " on n")) << longOut;
  EXPECT_TRUE(contains(longOut, " as " + longer + "\n")) << longOut;
  EXPECT_FALSE(contains(negotiatorLog(), "not built"));
}

}  // namespace

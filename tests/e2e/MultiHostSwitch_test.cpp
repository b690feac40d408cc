// Switch windows across namespace hosts: windows held while a step runs, their analysis on one
// and on two fabrics, windows that will not unload, and load faults.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e/MultiHostFixture.h"

namespace {

using namespace multi_host_test;

// Switch windows of a parallel step: ex1 and ex2 each have one adapter of the stand-in switch
// (sn0, one window, each host its own state directory), and the job asks for a user-space
// window on it for its MPI protocol.
class MultiHostSwitch : public MultiHost {
 protected:
  static int windowOf(const std::string& h) { return h == "ex1" ? 5 : 6; }
  // The network id of h's adapter sn0: one switch fabric unless a case says otherwise.
  virtual int networkOf(const std::string& /*h*/) const { return 77; }
  std::string switchDir(const std::string& h) { return e2e::hostDir(cluster_->spec(), h) + "/switch"; }
  std::string holder(const std::string& h) {
    return e2e::fileText(switchDir(h) + "/sn0." + std::to_string(windowOf(h)));
  }

  void SetUp() override {
    MultiHost::SetUp();
    if (IsSkipped() || HasFailure()) return;
    std::string stanzas;
    for (const char* h : {"ex1", "ex2"})
      stanzas += std::string("sw_") + h + ": type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n" +
                 "    switch_windows = " + std::to_string(windowOf(h)) +
                 "\n    logical_id = " + (std::string(h) == "ex1" ? "1" : "2") +
                 "\n    network_id = " + std::to_string(networkOf(h)) + "\n";
    for (const char* h : {"cm", "ex1", "ex2"}) {
      const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(adminFile);
      for (const char* m : {"ex1", "ex2"}) {
        const std::string head = std::string(m) + ": type = machine\n";
        const size_t at = text.find(head);
        ASSERT_NE(at, std::string::npos) << text;
        text.insert(at + head.size(), std::string("    adapter_stanzas = sw_") + m + "\n");
      }
      std::ofstream(adminFile, std::ios::trunc) << text << stanzas;
    }
    std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app)
        << "NEGOTIATOR_DEBUG = D_FULLDEBUG D_NEGOTIATE\n";
    for (const char* h : {"ex1", "ex2"}) {
      ASSERT_TRUE(std::filesystem::create_directories(switchDir(h)));
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
          << "SWITCH_STANDIN_DIR = " << switchDir(h) << "\nSTARTER_DEBUG = D_FULLDEBUG D_SWITCH\n"
          << "MAX_STARTERS = 2\n";  // a second step waits for the window, not for a slot
    }
  }

  // A parallel step over both machines asking for a window of sn0; each task waits for the
  // file go in the job's directory. Returns the directory.
  std::string switchJob(const std::string& name) {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/par.cmd") << "# @ job_name = " << name
                                    << "\n# @ job_type = parallel\n# @ node = 2\n"
                                       "# @ tasks_per_node = 1\n# @ executable = master.sh\n"
                                       "# @ network.MPI = sn0,not_shared,US\n"
                                       "# @ output = par.out\n# @ error = par.err\n"
                                       "# @ notification = never\n# @ queue\n";
    std::ofstream(dir + "/master.sh") << "#!/bin/sh\nk=0\nfor h in $QORVA_PROCESSOR_LIST; do\n  " << QV_BIN_DIR
                                      << "/fake_launcher -h $h -s $QORVA_STEP_ID -t $k -- "
                                         "\"while [ ! -e go ]; do sleep 0.2; done; echo task $k on \\$(hostname)\" "
                                         "> task.$k.out 2>&1 &\n"
                                         "  k=$((k+1))\ndone\nwait\ncat task.*.out\n";
    chmod((dir + "/master.sh").c_str(), 0755);
    passwd* pw = getpwnam(kUser.c_str());
    for (const char* f : {"par.cmd", "master.sh"}) lchown((dir + "/" + f).c_str(), pw->pw_uid, pw->pw_gid);
    return dir;
  }

  // The state column of h in qvstatus on cm ("" when not listed).
  std::string startdState(const std::string& h) {
    std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvstatus", {}).out, h);
    return row.size() >= 5 ? row[4] : "";
  }
};

// Each machine holds its window for the step while it runs and frees it after; a second such
// job is dispatched only once the first has let its windows go.
TEST_F(MultiHostSwitch, EachMachineHoldsItsWindowWhileTheStepRunsAndNoneAfter) {
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa"), b = switchJob("swb");
  std::ofstream(b + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool held = e2e::waitFor([&] { return holder("ex1") == "cm.1.0\n" && holder("ex2") == "cm.1.0\n"; }, kDeadline);
  E2E_STAGE(*cluster_, held, "ex1",
            "both windows are held by cm.1.0: ex1 '" + holder("ex1") + "', ex2 '" + holder("ex2") + "'", "StarterLog");
  // The long listing shows each machine's task instance with its window of sn0.
  CommandResult listing = cluster_->command("cm", kUser, "qvq", {"-l", "cm.1.0"});
  EXPECT_EQ(listing.status, 0) << listing.err;
  for (const char* m : {"ex1", "ex2"}) {
    const std::string usage = std::string(":sn0(MPI,US,") + std::to_string(windowOf(m)) + ",Not Shared,";
    bool shown = false;
    std::istringstream lines(listing.out);
    for (std::string line; std::getline(lines, line);)
      shown = shown || (line.rfind(std::string("      Task Instance: ") + m + ":", 0) == 0 && contains(line, usage));
    EXPECT_TRUE(shown) << m << " " << usage << "\n" << listing.out;
  }
  EXPECT_TRUE(contains(listing.out, "\nStep Adapter Memory: ")) << listing.out;
  // The schedd's answer shows the same instances with the windows its machine list records.
  CommandResult detail = cluster_->command("cm", kUser, "qvq", {"-x", "-l", "cm.1.0"});
  EXPECT_EQ(detail.status, 0) << detail.err;
  for (const char* m : {"ex1", "ex2"}) {
    const std::string usage = std::string(":sn0(MPI,US,") + std::to_string(windowOf(m)) + ",";
    bool shown = false;
    std::istringstream lines(detail.out);
    for (std::string line; std::getline(lines, line);)
      shown = shown || (line.rfind(std::string("      Task Instance: ") + m + ":", 0) == 0 && contains(line, usage));
    EXPECT_TRUE(shown) << m << " " << usage << "\n" << detail.out;
  }
  // The negotiator finds no window for the second step while the first holds them.
  const std::string taken = "User space step cannot be assigned, adapter not available.";
  const int before = e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), taken);
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool waits =
      e2e::waitFor([&] { return e2e::occurrences(cluster_->log("cm", "NegotiatorLog"), taken) > before; }, kDeadline);
  E2E_STAGE(*cluster_, waits, "cm", "the negotiator finds the windows taken", "NegotiatorLog");
  EXPECT_EQ(holder("ex1"), "cm.1.0\n");
  EXPECT_EQ(holder("ex2"), "cm.1.0\n");
  EXPECT_FALSE(contains(cluster_->log("cm", "NegotiatorLog"), "Sent JobStart (3) for cm.2.0"))
      << "the second step was dispatched while the windows were held";

  std::ofstream(a + "/go") << "go\n";
  bool both = e2e::waitFor(
      [&] {
        const std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "cm", "both switch jobs run to their end", "SchedLog");
  const std::string h = history("cm");
  for (const char* id : {"cm.1.0", "cm.2.0"})
    EXPECT_TRUE(contains(h, std::string("step ") + id + " state COMPLETED completion 0 exit 0")) << h;
  for (const std::string& d : {a, b}) {
    const std::string out = e2e::fileText(d + "/par.out");
    EXPECT_TRUE(contains(out, "task 0 on ") && contains(out, "task 1 on ")) << d << ": " << out;
  }
  // Each machine loaded the first step's window, and the second step's only after the first
  // had unloaded there (a starter's log joins StarterLog when it ends).
  for (const char* m : {"ex1", "ex2"}) {
    const std::string log = cluster_->log(m, "StarterLog");
    const size_t unloaded = log.find("Switch table unloaded on adapter sn0 for step cm.1.0.");
    const size_t first = log.find("Switch table loaded on adapter sn0 for step cm.1.0, protocol MPI.");
    const size_t loaded = log.find("Switch table loaded on adapter sn0 for step cm.2.0, protocol MPI.");
    ASSERT_NE(first, std::string::npos) << m << "\n" << cluster_->logLines(m, "StarterLog", "witch");
    EXPECT_LT(first, unloaded) << m;
    ASSERT_NE(unloaded, std::string::npos) << m << "\n" << cluster_->logLines(m, "StarterLog", "witch");
    ASSERT_NE(loaded, std::string::npos) << m << "\n" << cluster_->logLines(m, "StarterLog", "witch");
    EXPECT_LT(unloaded, loaded) << m;
    EXPECT_EQ(log.find("Switch table load on adapter sn0 failed"), std::string::npos) << m;
  }
  // Nothing is held once both steps are gone.
  for (const char* m : {"ex1", "ex2"}) {
    std::string left;
    bool free = e2e::waitFor(
        [&] {
          left.clear();
          for (const auto& e : std::filesystem::directory_iterator(switchDir(m)))
            if (e.path().filename() != "faults") left += e.path().filename().string() + " ";
          return left.empty();
        },
        kDeadline);
    EXPECT_TRUE(free) << m << ": " << left;
  }
}

// qvq -s sees the windows a running step holds: the first job takes ex1's only window, so
// the second, which needs a window on each machine, waits. Its analysis counts one free
// window in the cluster for its two tasks; once the first job ends it runs.
TEST_F(MultiHostSwitch, TheAnalysisCountsTheWindowsARunningStepHolds) {
  // The analysis is of the second step before any cycle has looked at it: the next cycle
  // would assign it ex2 and book ex2's window for it while it waits for ex1. A minimum delay
  // between cycles keeps that cycle off until the answer is read.
  std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app) << "NEGOTIATOR_MIN_CYCLE_DELAY = 15\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa"), b = switchJob("swb");
  std::string one = e2e::fileText(a + "/par.cmd");
  one.replace(one.find("# @ node = 2\n"), 13, "# @ node = 1\n# @ requirements = (Machine == \"ex1\")\n");
  std::ofstream(a + "/par.cmd", std::ios::trunc) << one;
  std::ofstream(b + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool held = e2e::waitFor([&] { return holder("ex1") == "cm.1.0\n"; }, kDeadline);
  E2E_STAGE(*cluster_, held, "ex1", "ex1's window is held by cm.1.0: '" + holder("ex1") + "'", "StarterLog");
  EXPECT_EQ(holder("ex2"), "");
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool idle = e2e::waitFor(
      [&] {
        std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0");
        return r.size() > 4 && r[4] == "I";
      },
      kDeadline);
  E2E_STAGE(*cluster_, idle, "cm", "cm.2.0 is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out,
            "SchedLog");

  CommandResult why = cluster_->command("cm", kUser, "qvq", {"-s", "cm.2"});
  EXPECT_EQ(why.status, 0) << why.out << why.err;
  const std::string expected =
      "==================== EVALUATIONS FOR JOB STEP cm.2.0 ====================\n\nSUMMARY\n\n";
  const size_t at = why.out.find(expected);
  ASSERT_NE(at, std::string::npos) << why.out << why.err;
  const std::string tail = why.out.substr(at + expected.size());
  const std::string windows =
      "This job step has a minimum of 2 tasks.\nThe available adapter windows can support 1 tasks of this job "
      "step.\nThe available adapter windows of machines in the cluster are insufficient to meet the requirement(s) "
      "of this job step.\n";
  EXPECT_NE(tail.find(windows), std::string::npos) << why.out;
  EXPECT_FALSE(contains(tail, "has sufficient resources")) << why.out;
  // Still held while the analysis ran: the answer was about the held window.
  EXPECT_EQ(holder("ex1"), "cm.1.0\n");

  std::ofstream(a + "/go") << "go\n";
  bool both = e2e::waitFor(
      [&] {
        const std::string h = history("cm");
        return contains(h, "job cm.1 ") && contains(h, "job cm.2 ");
      },
      kDeadline);
  E2E_STAGE(*cluster_, both, "cm", "both switch jobs run to their end", "SchedLog");
  const std::string h = history("cm");
  for (const char* id : {"cm.1.0", "cm.2.0"})
    EXPECT_TRUE(contains(h, std::string("step ") + id + " state COMPLETED completion 0 exit 0")) << h;
  const std::string out = e2e::fileText(b + "/par.out");
  EXPECT_TRUE(contains(out, "task 0 on ") && contains(out, "task 1 on ")) << out;
}

// The same machines with their adapters on two networks, ex1's on 77 and ex2's on 78: two
// switch fabrics of one machine each, as the startds report them to the negotiator. ex1 also
// has a plain ethernet adapter, en0. No cycle runs (NEGOTIATOR_INTERVAL = 0), so every step
// waits to be explained.
class MultiHostTwoFabrics : public MultiHostSwitch {
 protected:
  int networkOf(const std::string& h) const override { return h == "ex1" ? 77 : 78; }
  void SetUp() override {
    MultiHostSwitch::SetUp();
    if (IsSkipped() || HasFailure()) return;
    for (const char* h : {"cm", "ex1", "ex2"}) {
      std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app) << "NEGOTIATOR_INTERVAL = 0\n";
      std::ofstream(e2e::hostDir(cluster_->spec(), h) + "/admin", std::ios::app) << "No_Class: type = class\n";
    }
    addAdapter("ex1", "eth_ex1",
               "    adapter_name = en0\n    network_type = ethernet\n    interface_name = lo\n"
               "    interface_address = 127.0.0.1\n");
  }
  // Gives machine m the adapter stanza name with the given keywords, in every host's
  // administration file.
  void addAdapter(const std::string& m, const std::string& name, const std::string& keywords) {
    for (const char* h : {"cm", "ex1", "ex2"}) {
      const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(adminFile);
      const size_t at = text.find("    adapter_stanzas = sw_" + m);
      ASSERT_NE(at, std::string::npos) << text;
      text.insert(text.find('\n', at), " " + name);
      text += name + ": type = adapter\n" + keywords;
      std::ofstream(adminFile, std::ios::trunc) << text;
    }
  }
  // qvq -s of job j on cm: the full banner with the step's adapter requirement, an empty line,
  // then the given lines, which end the output.
  void expectBannerThen(int j, const std::string& adapterReq, const std::string& lines) {
    CommandResult r = cluster_->command("cm", kUser, "qvq", {"-s", "cm." + std::to_string(j)});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string tail = "\n\n" + lines;
    EXPECT_TRUE(
        inOrder(r.out, {"\n\n==================== EVALUATIONS FOR JOB STEP cm." + std::to_string(j) +
                            ".0 ====================\n\nSUMMARY\n\n",
                        "ANALYSIS\n\nBasic Requirements :\n\n", "   Network/Adapter : " + adapterReq + "\n", tail}))
        << r.out;
    EXPECT_TRUE(r.out.size() >= tail.size() && r.out.compare(r.out.size() - tail.size(), tail.size(), tail) == 0)
        << r.out;
    EXPECT_FALSE(contains(r.out, "has sufficient resources")) << r.out;
  }
  // Rewrites a keyword line of the switch stanzas in every host's administration file.
  void rewriteStanzaLine(const std::string& from, const std::string& to) {
    for (const char* h : {"cm", "ex1", "ex2"}) {
      const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
      std::string text = e2e::fileText(adminFile);
      const size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from << " in\n" << text;
      ASSERT_EQ(text.find(from, at + 1), std::string::npos) << from << " twice in\n" << text;
      text.replace(at, from.size(), to);
      std::ofstream(adminFile, std::ios::trunc) << text;
    }
  }
  // Submits on cm a parallel step of class No_Class (every execution machine's) of the given
  // nodes and tasks per node asking for network, with the extra command lines, which never runs.
  void submitNetworkJob(const std::string& name, int nodes, const std::string& network, int tasksPerNode = 1,
                        const std::string& extra = "") {
    std::string dir = workDir("cm", name);
    std::ofstream(dir + "/" + name + ".cmd")
        << "# @ job_name = " << name << "\n# @ job_type = parallel\n# @ node = " << nodes
        << "\n# @ tasks_per_node = " << tasksPerNode << "\n# @ class = No_Class\n"
        << "# @ executable = sample_job.sh\n# @ arguments = marker\n"
        << "# @ network.MPI = " << network << "\n"
        << extra << "# @ output = out\n# @ error = err\n# @ notification = never\n"
        << "# @ queue\n";
    passwd* pw = getpwnam(kUser.c_str());
    lchown((dir + "/" + name + ".cmd").c_str(), pw->pw_uid, pw->pw_gid);
    CommandResult r = cluster_->command("cm", kUser, "qvsubmit", {name + ".cmd"}, dir);
    E2E_STAGE(*cluster_, r.status == 0, "cm", "qvsubmit " + name + ": " + r.out + r.err, "SchedLog");
  }
};

// A network nobody offers is named; two tasks that need a window each find two free windows
// in the cluster but only one on either fabric, which the analysis names with the best
// fabric's count; one task has its window on a fabric.
TEST_F(MultiHostTwoFabrics, TheAnalysisCountsTheWindowsOfEachFabricApart) {
  START_ALL();
  AWAIT_MACHINES("cm");
  submitNetworkJob("nonet", 1, "nosuchnet,shared,IP");
  submitNetworkJob("two", 2, "sn0,not_shared,US");
  submitNetworkJob("one", 1, "sn0,not_shared,US");
  submitNetworkJob("useth", 1, "en0,shared,US");
  submitNetworkJob("ipeth", 1, "ethernet,shared,IP");
  for (const char* step : {"cm.1.0", "cm.2.0", "cm.3.0", "cm.4.0", "cm.5.0"}) {
    const bool idle = e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == "I";
        },
        kDeadline);
    E2E_STAGE(*cluster_, idle, "cm",
              std::string(step) + " is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");
  }
  const auto banner = [](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP cm." + std::to_string(j) + ".0 ====================\n\n";
  };
  CommandResult nonet = cluster_->command("cm", kUser, "qvq", {"-s", "cm.1"});
  EXPECT_EQ(nonet.status, 0) << nonet.out << nonet.err;
  EXPECT_TRUE(contains(nonet.out,
                       banner(1) + "The network_type name \"nosuchnet\" is not configured for this Qorvane cluster.\n"))
      << nonet.out;

  CommandResult two = cluster_->command("cm", kUser, "qvq", {"-s", "cm.2"});
  EXPECT_EQ(two.status, 0) << two.out << two.err;
  const size_t at = two.out.find(banner(2) + "SUMMARY\n");
  ASSERT_NE(at, std::string::npos) << two.out;
  EXPECT_TRUE(contains(two.out.substr(at),
                       "\nThis job step has a minimum of 2 tasks.\n"
                       "The available adapter windows can support 1 tasks of this job step.\n"
                       "The available adapter windows of machines in the cluster are insufficient to meet the "
                       "requirement(s) of this job step.\n"))
      << two.out;
  EXPECT_FALSE(contains(two.out, "has sufficient resources")) << two.out;

  CommandResult one = cluster_->command("cm", kUser, "qvq", {"-s", "cm.3"});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_TRUE(contains(one.out, banner(3) + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this "
                                            "job step.\n"))
      << one.out;

  // User space on ex1's plain adapter is offered by no machine; over IP the plain adapter
  // serves the step.
  expectBannerThen(4, "(MPI,en0,US,shared,1,instances=1,rcxtblocks=0)",
                   "This job step has requested a network type = en0 and an adapter mode = US.\n"
                   "This combination of network type and adapter mode is not supported by any machine in the "
                   "cluster.\n");

  CommandResult ipeth = cluster_->command("cm", kUser, "qvq", {"-s", "cm.5"});
  EXPECT_EQ(ipeth.status, 0) << ipeth.out << ipeth.err;
  EXPECT_TRUE(contains(ipeth.out, banner(5) + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run "
                                              "this job step.\n"))
      << ipeth.out;
  EXPECT_FALSE(contains(ipeth.out, "adapter mode")) << ipeth.out;
}

// The same fabrics behind an aggregate adapter on each machine (ag0 over its sn0), with rCxt
// blocks to spare, under the backfill scheduler (several tasks on a machine): ex1's sn0 has two
// windows on network 77, ex2's one on 78. A striped (csss) step of two tasks finds both windows
// on the first fabric, so the single-fabric pass lets it by, and is then short on the second,
// which the striped pass names with 612 alone; three tasks already fail the single-fabric pass;
// one task fits on every fabric.
TEST_F(MultiHostTwoFabrics, AStripedStepShortOfWindowsOnItsSecondFabricIsNamedByTheStripedPass) {
  rewriteStanzaLine("    switch_windows = 5\n", "    switch_windows = 5 7\n    rcxt_blocks = 8\n");
  rewriteStanzaLine("    switch_windows = 6\n", "    switch_windows = 6\n    rcxt_blocks = 8\n");
  for (const char* m : {"ex1", "ex2"})
    addAdapter(m, std::string("ag_") + m, "    adapter_name = ag0\n    aggregate_members = sn0\n");
  for (const char* h : {"cm", "ex1", "ex2"})  // three tasks on one machine need three starters
    std::ofstream(e2e::configPath(cluster_->spec(), h), std::ios::app)
        << "SCHEDULER_TYPE = BACKFILL\n"
        << (std::string(h) == "cm" ? "" : "MAX_STARTERS = 3\n");
  ASSERT_FALSE(HasFailure());
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string limit = "# @ wall_clock_limit = 600\n";
  submitNetworkJob("striped2", 1, "csss,not_shared,US", 2, limit);
  submitNetworkJob("striped3", 1, "csss,not_shared,US", 3, limit);
  submitNetworkJob("striped1", 1, "csss,not_shared,US", 1, limit);
  for (const char* step : {"cm.1.0", "cm.2.0", "cm.3.0"}) {
    const bool idle = e2e::waitFor(
        [&] {
          std::vector<std::string> r = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, step);
          return r.size() > 4 && r[4] == "I";
        },
        kDeadline);
    E2E_STAGE(*cluster_, idle, "cm",
              std::string(step) + " is listed Idle:\n" + cluster_->command("cm", kUser, "qvq", {}).out, "SchedLog");
  }
  const auto banner = [](int j) {
    return "\n\n==================== EVALUATIONS FOR JOB STEP cm." + std::to_string(j) + ".0 ====================\n\n";
  };
  const std::string e612 =
      "The available adapter windows of machines in the cluster are insufficient to meet the requirement(s) of this "
      "job step.\n";
  const std::string striped = "(MPI,csss,US,not_shared,1,instances=1,rcxtblocks=0)";
  // 612 alone: the striped pass prints no task counts.
  expectBannerThen(1, striped, e612);
  expectBannerThen(2, striped,
                   "This job step has a minimum of 3 tasks.\n"
                   "The available adapter windows can support 2 tasks of this job step.\n" +
                       e612);

  CommandResult one = cluster_->command("cm", kUser, "qvq", {"-s", "cm.3"});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_TRUE(contains(one.out, banner(3) + "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this "
                                            "job step.\n"))
      << one.out;
}

// A window of ex2 that neither unloads nor cleans: the starter reports it (92), the startd
// mails the administrator once, runs its action and drains; once the fault is gone the next
// poll restores the window and the startd resumes by itself.
TEST_F(MultiHostSwitch, AWindowThatWillNotUnloadDrainsItsMachineUntilItIsRestored) {
  const std::string marker = top_ + "/switch_action_ran";
  std::ofstream(e2e::configPath(cluster_->spec(), "ex2"), std::ios::app)
      << "DRAIN_ON_SWITCH_TABLE_ERROR = true\nACTION_ON_SWITCH_TABLE_ERROR = /usr/bin/touch " << marker << "\n";
  std::ofstream(switchDir("ex2") + "/faults") << "unload sn0 6\nclean sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool done = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the switch job runs to its end", "SchedLog");
  EXPECT_TRUE(contains(history("cm"), "step cm.1.0 state COMPLETED completion 0 exit 0")) << history("cm");
  EXPECT_EQ(holder("ex1"), "") << "ex1 unloads as usual";
  EXPECT_EQ(holder("ex2"), "cm.1.0\n") << "the stuck window stays held";
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StarterLog",
                               "Reporting failure to clean switch table (Adapter sn0, Window ids (6))", kDeadline),
            "ex2", "the starter of ex2 reports the stuck window", "StarterLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Received Switch Table error ( adapter sn0, windows 6 ) from starter.", kDeadline),
            "ex2", "the startd of ex2 receives the switch table error", "StartLog");
  EXPECT_TRUE(e2e::waitFor([&] { return std::filesystem::exists(marker); }, kDeadline))
      << "ACTION_ON_SWITCH_TABLE_ERROR did not run";
  std::string st;
  bool drained = e2e::waitFor([&] { return (st = startdState("ex2")) == "Drned" || st == "Drained"; }, kDeadline);
  E2E_STAGE(*cluster_, drained, "cm", "qvstatus shows ex2 drained, last '" + st + "'", "NegotiatorLog");
  EXPECT_EQ(startdState("ex1"), "Idle");
  const std::string mail = cluster_->mailText("ex2");
  EXPECT_EQ(e2e::occurrences(mail, "Qorvane Problem"), 1) << mail;
  EXPECT_TRUE(contains(mail, "Error unloading the switch table on \"ex2\"")) << mail;
  EXPECT_FALSE(contains(cluster_->mailText("ex1"), "Qorvane Problem")) << cluster_->mailText("ex1");

  // While ex2 is drained the next switch job waits; clearing the fault restores the window,
  // the startd resumes and the job runs.
  const std::string b = switchJob("swb");
  std::ofstream(b + "/go") << "go\n";
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "cm.2.0", kDeadline), "cm",
            "the negotiator considers cm.2.0", "NegotiatorLog");
  EXPECT_FALSE(contains(history("cm"), "job cm.2 "));
  std::ofstream(switchDir("ex2") + "/faults", std::ios::trunc) << "";
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Switch adapter sn0 has recovered.", kDeadline), "ex2",
            "the next poll restores the window of ex2", "StartLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Resume Startd on Adapter Recovery.", kDeadline), "ex2",
            "the startd of ex2 resumes by itself", "StartLog");
  bool idle = e2e::waitFor([&] { return (st = startdState("ex2")) == "Idle" || contains(history("cm"), "job cm.2 "); },
                           kDeadline);
  E2E_STAGE(*cluster_, idle, "cm", "qvstatus shows ex2 back, last '" + st + "'", "NegotiatorLog");
  done = e2e::waitFor([&] { return contains(history("cm"), "job cm.2 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the next switch job runs once ex2 is back", "SchedLog");
  EXPECT_TRUE(contains(history("cm"), "step cm.2.0 state COMPLETED completion 0 exit 0")) << history("cm");
  EXPECT_EQ(e2e::occurrences(cluster_->mailText("ex2"), "Qorvane Problem"), 1) << cluster_->mailText("ex2");
  EXPECT_EQ(holder("ex2"), "");
}

// The same stuck window without DRAIN_ON_SWITCH_TABLE_ERROR: ex2 is not drained, but the next
// switch job is not dispatched while its window is stuck; once the fault is gone the next poll
// restores the window and the job runs.
TEST_F(MultiHostSwitch, WithoutTheDrainSettingAStuckWindowKeepsTheNextJobWaitingUntilItIsRestored) {
  std::ofstream(switchDir("ex2") + "/faults") << "unload sn0 6\nclean sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool done = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the switch job runs to its end", "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Received Switch Table error ( adapter sn0, windows 6 ) from starter.", kDeadline),
            "ex2", "the startd of ex2 receives the switch table error", "StartLog");
  EXPECT_EQ(holder("ex2"), "cm.1.0\n") << "the stuck window stays held";

  const std::string b = switchJob("swb");
  std::ofstream(b + "/go") << "go\n";
  sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, b);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "NegotiatorLog", "cm.2.0", kDeadline), "cm",
            "the negotiator considers cm.2.0", "NegotiatorLog");
  std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvq", {}).out, "cm.2.0");
  EXPECT_TRUE(row.size() > 4 && row[4] == "I") << cluster_->command("cm", kUser, "qvq", {}).out;
  EXPECT_FALSE(contains(history("cm"), "job cm.2 "));
  EXPECT_FALSE(contains(cluster_->log("cm", "SchedLog"), "START_EXEC: Step cm.2.0")) << cluster_->log("cm", "SchedLog");
  EXPECT_EQ(startdState("ex2"), "Idle") << "without the drain setting ex2 is not drained";

  std::ofstream(switchDir("ex2") + "/faults", std::ios::trunc) << "";
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Switch adapter sn0 has recovered.", kDeadline), "ex2",
            "the next poll restores the window of ex2", "StartLog");
  done = e2e::waitFor([&] { return contains(history("cm"), "job cm.2 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the next switch job runs once the window is restored", "SchedLog");
  EXPECT_TRUE(contains(history("cm"), "step cm.2.0 state COMPLETED completion 0 exit 0")) << history("cm");
  EXPECT_EQ(holder("ex2"), "");
}

// The same stuck window with RESUME_ON_SWITCH_ADAPTER_RECOVERY off: once the fault is gone the
// poll restores the window, but ex2 stays drained until an administrator resumes it.
TEST_F(MultiHostSwitch, AWindowRestoredWithTheResumeSettingOffLeavesItsMachineDrained) {
  std::ofstream(e2e::configPath(cluster_->spec(), "ex2"), std::ios::app)
      << "DRAIN_ON_SWITCH_TABLE_ERROR = true\nRESUME_ON_SWITCH_ADAPTER_RECOVERY = false\n";
  std::ofstream(switchDir("ex2") + "/faults") << "unload sn0 6\nclean sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  bool done = e2e::waitFor([&] { return contains(history("cm"), "job cm.1 "); }, kDeadline);
  E2E_STAGE(*cluster_, done, "cm", "the switch job runs to its end", "SchedLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Received Switch Table error ( adapter sn0, windows 6 ) from starter.", kDeadline),
            "ex2", "the startd of ex2 receives the switch table error", "StartLog");
  std::string st;
  bool drained = e2e::waitFor([&] { return (st = startdState("ex2")) == "Drned" || st == "Drained"; }, kDeadline);
  E2E_STAGE(*cluster_, drained, "cm", "qvstatus shows ex2 drained, last '" + st + "'", "NegotiatorLog");
  std::ofstream(switchDir("ex2") + "/faults", std::ios::trunc) << "";
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StartLog", "Switch adapter sn0 has recovered.", kDeadline), "ex2",
            "the next poll restores the window of ex2", "StartLog");
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("ex2", "StartLog",
                               "Switch adapters recovered; RESUME_ON_SWITCH_ADAPTER_RECOVERY is off, the startd "
                               "stays as it is.",
                               kDeadline),
            "ex2", "the startd of ex2 keeps its drain", "StartLog");
  EXPECT_EQ(holder("ex2"), "") << "the window is free again";
  EXPECT_FALSE(contains(cluster_->log("ex2", "StartLog"), "Resume Startd on Adapter Recovery."));
  st = startdState("ex2");
  EXPECT_TRUE(st == "Drned" || st == "Drained") << st;
}

// A load fault on ex2, whose adapter requires every switch table: the starter of ex2 rejects
// the step with the load's message before it is ready, the schedd takes the rejection from
// ex2, and the step goes back to Idle with no window held on either machine.
TEST_F(MultiHostSwitch, ALoadFaultOnAnAdapterThatRequiresAllTablesRejectsTheStep) {
  for (const char* h : {"cm", "ex1", "ex2"}) {
    const std::string adminFile = e2e::hostDir(cluster_->spec(), h) + "/admin";
    std::string text = e2e::fileText(adminFile);
    const std::string head = "sw_ex2: type = adapter\n";
    const size_t at = text.find(head);
    ASSERT_NE(at, std::string::npos) << text;
    text.insert(at + head.size(), "    switch_all_tables_required = true\n");
    std::ofstream(adminFile, std::ios::trunc) << text;
  }
  // The step stays in the queue however often it is rejected.
  std::ofstream(e2e::configPath(cluster_->spec(), "cm"), std::ios::app) << "MAX_REJECTS = -1\n";
  std::ofstream(switchDir("ex2") + "/faults") << "load sn0 6\n";
  START_ALL();
  AWAIT_MACHINES("cm");
  const std::string a = switchJob("swa");
  std::ofstream(a + "/go") << "go\n";
  CommandResult sub = cluster_->command("cm", kUser, "qvsubmit", {"par.cmd"}, a);
  E2E_STAGE(*cluster_, sub.status == 0, "cm", "qvsubmit on cm: " + sub.out + sub.err, "SchedLog");
  const std::string message = "cannot load window 6 of adapter sn0";
  E2E_STAGE(
      *cluster_,
      cluster_->awaitLog("ex2", "StarterLog",
                         "Switch table load on adapter sn0 failed for step cm.1.0, protocol MPI. RC = -1", kDeadline),
      "ex2", "the starter of ex2 fails to load its window", "StarterLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog("ex2", "StarterLog", "cm.1.0 " + message, kDeadline), "ex2",
            "the starter of ex2 ends the step with the load's message", "StarterLog");
  const std::string starterLog = cluster_->log("ex2", "StarterLog");
  EXPECT_TRUE(contains(starterLog, "All switch tables required")) << cluster_->logLines("ex2", "StarterLog", "witch");
  EXPECT_FALSE(contains(starterLog, "at least one switch table is loaded for all protocols"));
  // The schedd rejects the step with ex2's message (status 12 from ex2) and queues it again.
  const std::string rejected = "REJECT_STEP: Step cm.1.0 reject_count=1 rejected for this reason:";
  E2E_STAGE(*cluster_, cluster_->awaitLog("cm", "SchedLog", rejected, kDeadline), "cm",
            "the schedd takes the rejection of cm.1.0", "SchedLog");
  {
    const std::string sched = cluster_->log("cm", "SchedLog");
    const size_t at = sched.find(rejected);
    ASSERT_NE(at, std::string::npos);
    EXPECT_TRUE(contains(sched.substr(at, rejected.size() + 200), "\t" + message)) << sched.substr(at, 400);
  }
  // The central manager learns the rejecting machine: ex2.
  E2E_STAGE(*cluster_,
            cluster_->awaitLog("cm", "NegotiatorLog", "Got JobRejected command for cm.1.0 on machine ex2", kDeadline),
            "cm", "the negotiator hears ex2 rejected cm.1.0", "NegotiatorLog");
  auto stateOf = [&](const std::vector<std::string>& args) {
    std::vector<std::string> row = e2e::rowOf(cluster_->command("cm", kUser, "qvq", args).out, "cm.1.0");
    return row.size() > 4 ? row[4] : std::string();  // id, owner, date, time, ST
  };
  std::string atSchedd, atCm;
  bool idle =
      e2e::waitFor([&] { return (atSchedd = stateOf({"-x"})) == "I" && (atCm = stateOf({})) == "I"; }, kDeadline);
  E2E_STAGE(*cluster_, idle, "cm", "cm.1.0 is Idle again: qvq -x '" + atSchedd + "', qvq '" + atCm + "'", "SchedLog");
  // No window is left held: ex2 loaded none, ex1 gave its window back with the step.
  bool free = e2e::waitFor([&] { return holder("ex1").empty() && holder("ex2").empty(); }, kDeadline);
  EXPECT_TRUE(free) << "ex1 '" << holder("ex1") << "', ex2 '" << holder("ex2") << "'";
  EXPECT_FALSE(contains(history("cm"), "job cm.1 ")) << history("cm");
  EXPECT_FALSE(contains(cluster_->log("ex1", "StarterLog"), "Main task program started"))
      << "the master task started although a machine rejected the step";
}

}  // namespace

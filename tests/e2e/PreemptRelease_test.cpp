// Preemption by class rule frees what the preempted step really holds: under the backfill
// scheduler with PREEMPTION_SUPPORT FULL a low step holding most of a machine's consumable
// resource (or its CPUs) is preempted for a high step that needs part of it. Vacating frees
// every resource the step holds; suspending frees only those PREEMPTABLE_RESOURCES names, so a
// high step whose resource stays held by the suspended step keeps waiting.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/e2e/OneMachinePreemptFixture.h"

namespace {

using namespace one_machine_test;

struct ReleaseCase {
  const char* name;
  const char* method;            // the PREEMPT_CLASS rule's method
  const char* machineResources;  // the machine stanza's resources ("": none)
  const char* scheduleBy;        // SCHEDULE_BY_RESOURCES
  const char* preemptable;       // PREEMPTABLE_RESOURCES ("" leaves it out)
  const char* lowAsks;           // the low step's statements beside its class
  const char* highAsks;          // the high step's
  bool cpuAffinity;              // CPU_AFFINITY = LOGICAL
  bool oneWindow;                // the machine has switch adapter sn0 with one window
  bool highStarts;               // whether the preemption lets the high step start
  const char* heldResource;      // what the waiting high step is told it lacks
};

// One task on one node over sn0's user space: sn0's one window.
#define QV_ONE_WINDOW "# @ job_type = parallel\n# @ node = 1\n# @ tasks_per_node = 1\n# @ network.MPI = sn0,shared,US\n"

void PrintTo(const ReleaseCase& c, std::ostream* os) { *os << c.name; }

const ReleaseCase kCases[] = {
    {"VacateFreesMemory", "vc", "ConsumableMemory(512)", "ConsumableMemory", "",
     "# @ resources = ConsumableMemory(400)\n", "# @ resources = ConsumableMemory(300)\n", false, false, true, ""},
    {"VacateFreesAnAdapterWindow", "vc", "", "", "", QV_ONE_WINDOW, QV_ONE_WINDOW, false, true, true, ""},
    {"VacateFreesCpusUnderAffinity", "vc", "ConsumableCpus(2)", "ConsumableCpus", "",
     "# @ resources = ConsumableCpus(2)\n", "# @ resources = ConsumableCpus(1)\n", true, false, true, ""},
    {"SuspendFreesAPreemptableResource", "su", "ConsumableMemory(512)", "ConsumableMemory", "ConsumableMemory",
     "# @ resources = ConsumableMemory(400)\n", "# @ resources = ConsumableMemory(300)\n", false, false, true, ""},
    {"SuspendKeepsAResourceThatIsNotPreemptable", "su", "ConsumableMemory(512)", "ConsumableMemory", "",
     "# @ resources = ConsumableMemory(400)\n", "# @ resources = ConsumableMemory(300)\n", false, false, false,
     "ConsumableMemory"},
};

#undef QV_ONE_WINDOW

class PreemptRelease : public OneMachinePreempt, public ::testing::WithParamInterface<ReleaseCase> {
 protected:
  PreemptRelease() {
    const ReleaseCase& c = GetParam();
    // Two starters and two initiators of each class: only the resource stands in the way.
    maxStarters_ = 2;
    extraConfig_ = {{"SCHEDULER_TYPE", "BACKFILL"},
                    {"PREEMPTION_SUPPORT", "FULL"},
                    {"PREEMPT_CLASS[high]", std::string("ALL:") + c.method + " { low }"},
                    {"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
    if (c.scheduleBy[0] != '\0') extraConfig_["SCHEDULE_BY_RESOURCES"] = c.scheduleBy;
    if (c.preemptable[0] != '\0') extraConfig_["PREEMPTABLE_RESOURCES"] = c.preemptable;
    if (c.cpuAffinity) extraConfig_["CPU_AFFINITY"] = "LOGICAL";
  }
  void prepare() {
    const ReleaseCase& c = GetParam();
    addClasses(cluster_->spec(), host_, "low: type = class\nhigh: type = class\n", "No_Class(2) low(2) high(2)");
    const std::string admin = cluster_->spec().root + "/" + host_ + "/admin";
    std::string text = e2e::fileText(admin);
    const std::string stanza = host_ + ": type = machine\n";
    ASSERT_NE(text.find(stanza), std::string::npos) << text;
    std::string more;
    if (c.machineResources[0] != '\0') more += std::string("    resources = ") + c.machineResources + "\n";
    if (c.oneWindow) more += "    adapter_stanzas = sw0\n";
    text.replace(text.find(stanza), stanza.size(), stanza + more);
    if (c.oneWindow)
      text +=
          "sw0: type = adapter\n    adapter_name = sn0\n    network_type = qvswitch\n    switch_windows = 5\n"
          "    logical_id = 1\n    network_id = 77\n";
    std::ofstream(admin, std::ios::trunc) << text;
    if (c.oneWindow) {
      const std::string sw = top_ + "/switch";
      std::filesystem::create_directories(sw);
      std::ofstream(e2e::configPath(cluster_->spec(), host_), std::ios::app) << "SWITCH_STANDIN_DIR = " << sw << "\n";
    }
  }
  // L: 25 one-second counts of class low into count.txt.
  std::string lowJob(const std::string& dir) {
    std::ofstream(dir + "/count.sh") << "#!/bin/sh\ni=0\nwhile [ $i -lt 25 ]; do\n  i=$((i+1))\n"
                                        "  echo $i >> count.txt\n  sleep 1\ndone\n";
    chmod((dir + "/count.sh").c_str(), 0755);
    std::ofstream(dir + "/low.cmd") << "# @ job_name = low\n# @ executable = count.sh\n# @ output = low.out\n"
                                       "# @ error = low.err\n# @ notification = never\n# @ class = low\n"
                                    << GetParam().lowAsks << "# @ wall_clock_limit = 120\n# @ queue\n";
    own(dir, {"/count.sh", "/low.cmd"});
    return "low.cmd";
  }
  // H: class high, six seconds, marking its start and its end in high.out.
  std::string highJob(const std::string& dir) {
    std::ofstream(dir + "/high.sh") << "#!/bin/sh\necho started\nsleep 6\necho ended\n";
    chmod((dir + "/high.sh").c_str(), 0755);
    std::ofstream(dir + "/high.cmd") << "# @ job_name = high\n# @ executable = high.sh\n# @ output = high.out\n"
                                        "# @ error = high.err\n# @ notification = never\n# @ class = high\n"
                                     << GetParam().highAsks << "# @ wall_clock_limit = 60\n# @ queue\n";
    own(dir, {"/high.sh", "/high.cmd"});
    return "high.cmd";
  }
  static void own(const std::string& dir, std::initializer_list<const char*> files) {
    passwd* pw = getpwnam(kUser.c_str());
    if (pw != nullptr)
      for (const char* f : files) lchown((dir + f).c_str(), pw->pw_uid, pw->pw_gid);
  }
  std::string nlog() const { return cluster_->log(host_, "NegotiatorLog"); }
  size_t at(const std::string& what) const { return nlog().find(what); }
};

TEST_P(PreemptRelease, TheLowStepsHoldingsAreWhatThePreemptionFrees) {
  const ReleaseCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(prepare());
  START_CLUSTER();
  const std::string lowDir = workDir("low"), highDir = workDir("high");
  CommandResult sub = as(kUser, "qvsubmit", {lowJob(lowDir)}, lowDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit L: " + sub.out + sub.err, "SchedLog");
  const std::string low = jobId(1) + ".0", high = jobId(2) + ".0";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir) >= 2; }, kDeadline), host_, "L runs and counts",
            "StarterLog");
  sub = as(kUser, "qvsubmit", {highJob(highDir)}, highDir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit H: " + sub.out + sub.err, "SchedLog");
  const std::string searched = "BF PR: schedule_step_using_preemption(" + high + ")";
  const std::string noSolution = "BF PR: PREEMPT. If P_s is preempted, still no solution.";
  auto highOut = [&] { return e2e::fileText(highDir + "/high.out"); };

  if (!c.highStarts) {
    // L suspended would keep the resource H needs: the search finds no solution, nothing is
    // preempted, and H waits, told why, until L ends on its own.
    E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", searched, kDeadline), host_,
              "the backfill cycle searches a preemption for H", "NegotiatorLog");
    E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", noSolution, kDeadline), host_,
              "suspending L would not free the resource H needs", "NegotiatorLog");
    EXPECT_FALSE(contains(nlog(), "BF PR: step preempted " + low)) << "L was preempted";
    CommandResult why = as(kUser, "qvq", {"-s", high});
    EXPECT_TRUE(contains(why.out, c.heldResource)) << why.out << why.err;
    EXPECT_FALSE(contains(highOut(), "started")) << "H started beside L";
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return counted(lowDir) >= 25; }, 2 * kDeadline), host_,
              "L runs to its end unpreempted", "StarterLog");
    E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "ended"); }, 2 * kDeadline), host_,
              "H runs once L has ended", "StarterLog");
    EXPECT_EQ(e2e::fileText(lowDir + "/count.txt").find("\n1\n"), std::string::npos) << "L ran twice";
    return;
  }

  const std::string ordered = "BF PR: step preempted " + low;
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", "BF PR: PREEMPT. Preemption helps!!!!", kDeadline),
            host_, "the backfill cycle finds that preempting L lets H start", "NegotiatorLog");
  E2E_STAGE(*cluster_, cluster_->awaitLog(host_, "NegotiatorLog", ordered, kDeadline), host_,
            "L is ordered preempted by the rule's method", "NegotiatorLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "started"); }, kDeadline), host_,
            "H starts once L is preempted", "StarterLog");
  // Within two cycles: the search for H ran at most twice before L's preemption was ordered,
  // and never found the release useless.
  {
    const std::string l = nlog();
    const size_t order = l.find(ordered);
    int searches = 0;
    for (size_t p = l.find(searched); p != std::string::npos && p < order; p = l.find(searched, p + 1)) searches++;
    EXPECT_GE(searches, 1);
    EXPECT_LE(searches, 2) << "H searched a preemption " << searches << " times";
    EXPECT_FALSE(contains(l.substr(0, order), noSolution));
  }
  EXPECT_TRUE(
      contains(nlog(), "BF PR: " + low + " by " + (c.method[0] == 'v' ? "TERMINATE" : "SUSPEND") + " frees on "))
      << "the candidate freed none of its holdings";
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(highOut(), "ended"); }, 2 * kDeadline), host_, "H completes",
            "StarterLog");
  E2E_STAGE(*cluster_, e2e::waitFor([&] { return contains(history(), "job " + jobId(1) + " "); }, 3 * kDeadline), host_,
            "L runs again after H and completes", "SchedLog");
  const std::string counts = e2e::fileText(lowDir + "/count.txt");
  EXPECT_EQ(counts.substr(counts.size() - 3), "25\n") << counts;
  if (c.method[0] == 'v')
    EXPECT_NE(counts.find("\n1\n"), std::string::npos) << "a vacated L starts again from 1: " << counts;
  else
    EXPECT_EQ(counts.find("\n1\n"), std::string::npos) << "a suspended L goes on where it stopped: " << counts;
}

INSTANTIATE_TEST_SUITE_P(Rows, PreemptRelease, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReleaseCase>& i) { return std::string(i.param.name); });

}  // namespace

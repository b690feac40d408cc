// The shipped scratch-cluster configuration on a machine of eight starters: No_Class has an
// initiator for each starter, and one negotiation cycle gives the machine every step that fits
// (pass after pass), so eight trivial steps that arrive together all start in the same cycle.
// The cycle is read from the negotiator's own trace, never from timing.
#include <algorithm>

#include "tests/e2e/OneMachineFixture.h"

namespace one_machine_test {
namespace {

constexpr int kSlots = 8;

class OneMachineFills : public OneMachine {
 protected:
  OneMachineFills() {
    maxStarters_ = kSlots;
    // Only the trace is added: the cycle's start and end lines.
    extraConfig_ = {{"NEGOTIATOR_DEBUG", "D_FULLDEBUG D_NEGOTIATE"}};
  }

  // A job of n steps of /bin/true, all filed in one transaction (a job's steps reach the
  // negotiator together).
  static std::string trivialSteps(int n) {
    std::string text = "# @ job_name = fill\n";
    for (int i = 0; i < n; i++)
      text += "# @ step_name = s" + std::to_string(i) +
              "\n# @ executable = /bin/true\n# @ output = /dev/null\n# @ error = /dev/null\n# @ queue\n";
    return text;
  }
};

// The template's CLASS line for each MAX_STARTERS a host may be given.
TEST(TemplateClasses, NoClassHasAnInitiatorForEachStarter) {
  const struct {
    int maxStarters;
    const char* classLine;
  } cases[] = {{-1, "\nCLASS = No_Class(4)\n"},  // the built-in default: the initiators count the starters
               {1, "\nCLASS = No_Class(1)\n"},
               {8, "\nCLASS = No_Class(8)\n"},
               {15, "\nCLASS = No_Class(15)\n"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.maxStarters);
    e2e::ClusterSpec s;
    s.root = "/tmp/qv_template_classes";
    s.binDir = QV_BIN_DIR;
    s.templateDir = QV_TEMPLATE_DIR;
    s.hosts = {e2e::HostSpec{"h"}};
    s.hosts[0].maxStarters = k.maxStarters;
    std::string text, error;
    ASSERT_TRUE(e2e::configText(s, s.hosts[0], &text, &error)) << error;
    EXPECT_TRUE(contains(text, k.classLine)) << text;
    EXPECT_TRUE(contains(text, "\nMAX_STARTERS = " + std::to_string(k.maxStarters) + "\n")) << text;
    EXPECT_TRUE(contains(text, "\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\n")) << text;
  }
}

TEST_F(OneMachineFills, EightTrivialStepsOnEightSlotsAllStartInOneCycle) {
  const std::string config = e2e::fileText(e2e::configPath(cluster_->spec(), host_));
  EXPECT_TRUE(contains(config, "\nCLASS = No_Class(" + std::to_string(kSlots) + ")\n")) << config;
  EXPECT_TRUE(contains(config, "\nNEGOTIATOR_MIN_CYCLE_DELAY = 0\n")) << config;
  START_CLUSTER();

  const std::string dir = workDir("fill");
  {
    std::ofstream f(dir + "/fill.cmd");
    f << trivialSteps(kSlots);
  }
  passwd* pw = getpwnam(kUser.c_str());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(lchown((dir + "/fill.cmd").c_str(), pw->pw_uid, pw->pw_gid), 0);
  CommandResult sub = as(kUser, "qvsubmit", {"fill.cmd"}, dir);
  E2E_STAGE(*cluster_, sub.status == 0, host_, "qvsubmit to the schedd: " + sub.out + sub.err, "SchedLog");

  const std::string id = jobId(1);
  bool recorded = e2e::waitFor([&] { return contains(history(), "job " + id); }, kDeadline);
  E2E_STAGE(*cluster_, recorded, host_,
            "the job's " + std::to_string(kSlots) + " steps run and the job reaches the history:\n" +
                as(kUser, "qvq", {}).out,
            "NegotiatorLog");

  // Every step's assignment, and the cycle around the first one: from the last "Dispatching."
  // before it to the end-of-cycle line after it.
  const std::string log = cluster_->log(host_, "NegotiatorLog");
  std::vector<size_t> at;
  for (int i = 0; i < kSlots; i++) {
    const std::string line =
        "Machine " + host_ + " assigned to step " + id + "." + std::to_string(i) + " as processor 1.";
    const size_t p = log.find(line);
    EXPECT_NE(p, std::string::npos) << line;
    EXPECT_EQ(e2e::occurrences(log, line), 1) << "each step is placed once: " << line;
    if (p != std::string::npos) at.push_back(p);
  }
  ASSERT_EQ(at.size(), static_cast<size_t>(kSlots)) << log;
  const size_t first = *std::min_element(at.begin(), at.end());
  const size_t last = *std::max_element(at.begin(), at.end());
  const size_t cycleStart = log.rfind("Dispatching.\n", first);
  const size_t cycleEnd = log.find("Do_negotiations time = ", first);
  ASSERT_NE(cycleStart, std::string::npos) << log;
  ASSERT_NE(cycleEnd, std::string::npos) << log;
  E2E_FAULT(*cluster_, last < cycleEnd, host_,
            "all " + std::to_string(kSlots) + " steps are placed in the cycle that placed the first:\n" +
                log.substr(cycleStart, last - cycleStart + 200),
            "NegotiatorLog");
  EXPECT_EQ(log.find("Dispatching.\n", cycleStart + 1) > last, true) << "no other cycle began among the placements";
  // The machine took one step in each first pass of the cycle's pass pairs.
  const std::string cycle = log.substr(cycleStart, cycleEnd - cycleStart);
  EXPECT_EQ(e2e::occurrences(cycle, "Looking for step to run on machine " + host_ + ", pass=1"), kSlots) << cycle;
  EXPECT_GE(e2e::occurrences(cycle, "Machine " + host_ + " is busy: steps_running(real, virt)=(8, 8), max_starters=8"),
            1)
      << cycle;
}

}  // namespace
}  // namespace one_machine_test

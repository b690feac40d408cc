#include "commands/lib/AnalysisDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/lib/AnalysisReports.h"
#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "commands/lib/SwitchAnalysis.h"
#include "qvapi/machine/QvAdapter.h"
#include "qvapi/model/ScheduleResult.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

class AnalysisDriverTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    set_rc(0);
  }
  void TearDown() override {
    set_rc(0);
    AnalysisFixture::TearDown();
  }
  // Gives the step one adapter requirement on network.
  static void requireNetwork(QVQ_STEP* s, const char* network) {
    s->adapter_req_count = 1;
    s->adapter_reqs = new _qvq_adapter_req*[2]();
    s->adapter_reqs[0] = new _qvq_adapter_req();
    s->adapter_reqs[0]->network = strdup(network);
    s->adapter_reqs[0]->protocol = strdup("MPI");
    s->adapter_reqs[0]->usage_mode = 1;
  }
  // What the analysis printed after the step's long block (from its banner on).
  std::string afterBlock(const QVQ_STEP* s) {
    std::string o = take();
    const size_t at = o.find(bannerOf(s));
    return at == std::string::npos ? "no banner in:\n" + o : o.substr(at);
  }
  Job* jobOf(const QVQ_STEP* s) { return static_cast<Job*>(s->step->job()); }
};

TEST_F(AnalysisDriverTest, SwitchNetworksAreKnownByName) {
  struct Case {
    const char* network;
    int isSwitch;
  } cases[] = {{"css0", 1}, {"csss", 1}, {"sn_single", 1}, {"sn_all", 1}, {"ethernet", 0}, {"sn_singles", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    QVQ_STEP* s = step();
    requireNetwork(s, c.network);
    EXPECT_EQ(c.isSwitch, StepHasSwitchRequirement(s));
  }
  EXPECT_EQ(0, StepHasSwitchRequirement(step()));
  EXPECT_EQ(0, StepHasSwitchRequirement(nullptr));
}

// Steps with adapter requirements on a cluster without switch fabrics: a switch step is told
// that no machine has switch adapters; a network nobody offers is named; a network a machine
// offers over IP lets the step go on to its placement.
TEST_F(AnalysisDriverTest, AdapterRequirementsWithoutSwitchFabrics) {
  const std::string e400 =
      "\nJob step has switch adapter requirements. However, switch adapters are not defined on any target machines.\n";
  struct Case {
    const char* name;
    const char* network;
    int usage;
    int rc;
    std::string tail;  // how the output ends
  } cases[] = {
      {"switch step", "sn_single", 1, kExplained, e400},
      {"unknown network", "infiniband", 0, kExplained,
       "The network_type name \"infiniband\" is not configured for this Qorvane cluster.\n"},
      {"ethernet over IP", "ethernet", 0, kExplained,
       "This Qorvane cluster has sufficient resources to run this job step.\n"
       "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
       "time.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    QVQ_MACH_INFO* m = machine("n1", "Idle", policy("CLASS = small(2)\n"));
    m->machine->addAdapter(new QvAdapter(string("en0"), string("ethernet")));
    m->non_switch_adapters = GetNonSwitchAdapterInfo(m->machine);
    ComputeConfigAvailableInitiators();
    hostListIsCluster();
    SetUpSwitchNames();
    QVQ_STEP* s = step();
    requireNetwork(s, c.network);
    s->adapter_reqs[0]->usage_mode = c.usage;
    EXPECT_EQ(c.rc, AnalyseStep(s, jobOf(s)));
    const std::string out = afterBlock(s);
    ASSERT_GE(out.size(), c.tail.size()) << out;
    EXPECT_EQ(c.tail, out.substr(out.size() - c.tail.size())) << out;
    EXPECT_EQ(0, get_rc());
  }
}

TEST_F(AnalysisDriverTest, ANegotiatorTextEndsAnExplainedStepAndReplacesTheVerdictOfASuccess) {
  machine("n1", "Idle", policy("CLASS = small(2)\n"));
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  // Held by the negotiator's rule: its reason, then the explanation text.
  QVQ_STEP* held = step();
  held->step->negotiatorFlags = 0x08000000;
  held->step->negotiatorMessage = "Not run: the user's running limit.\n";
  EXPECT_EQ(kExplained, AnalyseStep(held, jobOf(held)));
  std::string out = afterBlock(held);
  EXPECT_NE(std::string::npos, out.find("has reached the maximum number jobs allowed running.")) << out;
  EXPECT_EQ("Not run: the user's running limit.\n", out.substr(out.size() - 35)) << out;

  // A step that passes every check: the banner and the text stand for the verdict.
  QVQ_STEP* ok = step();
  ok->step->negotiatorMessage = "Not run: no cycle yet.\n";
  EXPECT_EQ(kExplained, AnalyseStep(ok, jobOf(ok)));
  out = afterBlock(ok);
  EXPECT_EQ(bannerOf(ok) + "Not run: no cycle yet.\n", out);

  // A step the placement cannot place: the fail report, then the text under its own banner.
  QVQ_STEP* tooWide = step(Step::PARALLEL, "small", "staff", "alice", {NodeShape{2, 2, 1}});
  tooWide->step->negotiatorMessage = "Not run: two machines needed.\n";
  EXPECT_EQ(kPassed, AnalyseStep(tooWide, jobOf(tooWide)));
  out = afterBlock(tooWide);
  const std::string tail =
      "Minimum machine instance(s) required: 2; Number of machine(s) meeting requirements: 1.\n\n" + bannerOf(tooWide) +
      "Not run: two machines needed.\n";
  ASSERT_GE(out.size(), tail.size()) << out;
  EXPECT_EQ(tail, out.substr(out.size() - tail.size())) << out;
}

// The success report: the verdict follows the host list; a schedule report text takes the
// verdict's place; the negotiator's text leaves only the banner and itself.
TEST_F(AnalysisDriverTest, TheSuccessReportSaysWhatStandsForItsVerdict) {
  const std::string e287 =
      "Dynamic constraints and other scheduling requirements may prevent the job step from running at the present "
      "time.\n";
  struct Case {
    const char* name;
    std::vector<string> hosts;
    bool withResult;
    std::vector<string> scheduleMessages;
    const char* negotiatorText;
    std::string after;  // what follows the banner
  } cases[] = {
      {"cluster",
       {},
       false,
       {},
       "",
       "SUMMARY\n\nThis Qorvane cluster has sufficient resources to run this job step.\n" + e287},
      {"one host",
       {"n1"},
       false,
       {},
       "",
       "SUMMARY\n\nThe machine in the specified host list has sufficient resources to run this job step.\n" + e287},
      {"two hosts",
       {"n1", "n2"},
       false,
       {},
       "",
       "SUMMARY\n\nThe machines in the specified host list have sufficient resources to run this job step.\n" + e287},
      {"schedule report", {}, true, {"Not enough windows.", "Wait."}, "", "SUMMARY\n\nNot enough windows.\nWait.\n\n"},
      {"empty schedule report",
       {"n1"},
       true,
       {},
       "",
       "SUMMARY\n\nThe machine in the specified host list has sufficient resources to run this job step.\n" + e287},
      {"negotiator text",
       {"n1"},
       true,
       {"Not enough windows."},
       "Not run: no cycle yet.\n",
       "Not run: no cycle yet.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvq_host_list = c.hosts;
    QVQ_STEP* s = step();
    StepScheduleResult result;
    result.messages = c.scheduleMessages;
    if (c.withResult) s->schedule_result = &result;
    s->step->negotiatorMessage = c.negotiatorText;
    for (auto report : {Print_QVQDS_BasicSuccessReport, Print_QVQDS_NonBlockingSuccessReport,
                        Print_QVQDS_BlockingSuccessReport, Print_QVQDS_StripedAnalysisSuccessReport}) {
      report(s);
      EXPECT_EQ(bannerOf(s) + c.after, take());
    }
    s->schedule_result = nullptr;
  }
  qvq_host_list.clear();
}

}  // namespace

#include "commands/lib/AnalysisDriver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "commands/lib/AnalysisTestFixtures.h"
#include "qvapi/machine/QvSwitchAdapter.h"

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
    bool isSwitch;
  } cases[] = {{"css0", true},      {"csss", true},        {"sn_single", true}, {"sn_all", true},
               {"ethernet", false}, {"sn_singles", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.network);
    QVQ_STEP* s = step();
    requireNetwork(s, c.network);
    EXPECT_EQ(c.isSwitch, StepHasSwitchRequirement(s));
  }
  EXPECT_FALSE(StepHasSwitchRequirement(step()));
  EXPECT_FALSE(StepHasSwitchRequirement(nullptr));
}

// Steps with adapter requirements: the one answer the picture can give without the adapter
// analysis (no switch adapter anywhere), and otherwise a line that says what is not built,
// with the return code set, never a success.
TEST_F(AnalysisDriverTest, AdapterRequirementsAreExplainedOnlyWhereThePictureDecides) {
  const std::string notBuilt = "qvq: The analysis of adapter requirements (-s) is not built in this release.\n";
  const std::string e400 =
      "\nJob step has switch adapter requirements. However, switch adapters are not defined on any target machines.\n";
  struct Case {
    const char* name;
    const char* network;
    bool switchAdapterOnCluster;
    std::string tail;  // how the output ends
    int rc;
  } cases[] = {
      {"switch step, no switch adapter", "sn_single", false, e400, 0},
      {"switch step, switch adapters", "sn_single", true, notBuilt, 1},
      {"other network", "ethernet", false, notBuilt, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAnalysisPicture();
    set_rc(0);
    QVQ_MACH_INFO* m = machine("n1", "Idle", policy("CLASS = small(2)\n"));
    if (c.switchAdapterOnCluster) m->machine->addAdapter(new QvSwitchAdapter(string("sn0"), string("sn_single")));
    EXPECT_EQ(c.switchAdapterOnCluster, ClusterHasSwitchAdapters());
    hostListIsCluster();
    QVQ_STEP* s = step();
    requireNetwork(s, c.network);
    EXPECT_EQ(kExplained, AnalyseStep(s, jobOf(s)));
    const std::string out = afterBlock(s);
    ASSERT_GE(out.size(), c.tail.size()) << out;
    EXPECT_EQ(c.tail, out.substr(out.size() - c.tail.size())) << out;
    EXPECT_EQ(std::string::npos, out.find("has sufficient resources")) << out;
    EXPECT_EQ(c.rc, get_rc());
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

}  // namespace

// The node's own consumable requirements in the why-not-running analysis: which of the library
// node's requirements take part, and what the analysis says of a step that asks for them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "commands/lib/AnalysisDriver.h"
#include "commands/lib/AnalysisReports.h"
#include "commands/lib/testing/AnalysisTestFixtures.h"
#include "commands/lib/LongListing.h"
#include "commands/lib/QvqRecords.h"
#include "commands/lib/ResourceChecks.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Job.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "qvapi/model/Task.h"

namespace {

using analysis_test::AnalysisFixture;
using analysis_test::NodeShape;

class NodeResourceChecksTest : public AnalysisFixture {
 protected:
  void SetUp() override {
    AnalysisFixture::SetUp();
    set_rc(0);
    schedule_by_resources_list = {"ConsumableMemory", "ConsumableCpus", "Scratch"};
  }
  void TearDown() override {
    set_rc(0);
    AnalysisFixture::TearDown();
    for (Task* t : tasks_) t->rel_ref("test");
  }

  QVQ_MACH_INFO* resourceMachine(const char* name, const char* statement) {
    QVQ_MACH_INFO* m = machine(name, "Idle", policy("CLASS = small(2)\n"));
    string error;
    EXPECT_GE(m->machine->setResourceStatement(statement, error), 0) << error.c_str();
    m->consumable_resources = GetMachineConsumableResources(m->machine);
    return m;
  }
  void taskNeeds(QVQ_STEP* s, std::vector<std::pair<const char*, int64_t>> reqs) {
    auto* t = new Task();
    t->get_ref("test");
    for (auto& [name, amount] : reqs) t->addResourceReq(name, amount);
    tasks_.push_back(t);
    s->nodes[0]->tasks[0]->task = t;
  }
  static void nodeNeeds(QVQ_STEP* s, std::vector<std::pair<const char*, int64_t>> reqs) {
    for (auto& [name, amount] : reqs) s->nodes[0]->node->addResourceReq(name, amount);
  }
  Job* jobOf(const QVQ_STEP* s) { return static_cast<Job*>(s->step->job()); }

  std::vector<Task*> tasks_;
};

// Only the first node's requirements of a non-zero amount that the cluster schedules by make
// records, in list order; none left gives null.
TEST_F(NodeResourceChecksTest, NodeRequirementsComeFromTheFirstLibraryNode) {
  struct Case {
    const char* label;
    std::vector<std::pair<const char*, int64_t>> first;   // the first node's requirements
    std::vector<std::pair<const char*, int64_t>> second;  // the second node's
    std::vector<std::pair<const char*, uint64_t>> want;   // null when empty
  } cases[] = {
      {"one requirement", {{"ConsumableMemory", 512}}, {}, {{"ConsumableMemory", 512}}},
      {"order kept", {{"Scratch", 2}, {"ConsumableCpus", 1}}, {}, {{"Scratch", 2}, {"ConsumableCpus", 1}}},
      {"not scheduled by: invisible", {{"Tapes", 4}, {"Scratch", 1}}, {}, {{"Scratch", 1}}},
      {"amount 0 makes no record", {{"Scratch", 0}}, {}, {}},
      {"none at all", {}, {}, {}},
      {"the second node's are not the step's", {}, {{"Scratch", 3}}, {}},
      {"name compared exactly", {{"scratch", 3}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    QVQ_STEP* s = step(Step::PARALLEL, "small", "g", "u", {NodeShape(1, 1, 1, nullptr, {"a"}), NodeShape()});
    for (auto& [name, amount] : c.first) s->nodes[0]->node->addResourceReq(name, amount);
    for (auto& [name, amount] : c.second) s->nodes[1]->node->addResourceReq(name, amount);
    std::unique_ptr<QvqReqList> out = std::make_unique<QvqReqList>(QvqReqList{{"stale", 1}});
    CreateNodeConsResRequirements(s, &out);
    if (c.want.empty()) {
      EXPECT_EQ(out, nullptr);
      continue;
    }
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*out)[i].name, c.want[i].first);
      EXPECT_EQ(AmountToInt64((*out)[i].amount), static_cast<int64_t>(c.want[i].second));
    }
  }
  // No step, or a step without nodes: null.
  std::unique_ptr<QvqReqList> out = std::make_unique<QvqReqList>(QvqReqList{{"stale", 1}});
  CreateNodeConsResRequirements(nullptr, &out);
  EXPECT_EQ(out, nullptr);
  QVQ_STEP* none = step(Step::SERIAL, "small", "g", "u", {});
  out = std::make_unique<QvqReqList>(QvqReqList{{"stale", 1}});
  CreateNodeConsResRequirements(none, &out);
  EXPECT_EQ(out, nullptr);
  CreateNodeConsResRequirements(none, nullptr);  // no out argument: nothing to do
}

// A step whose node asks more than any machine has is explained by the node check, with the
// amount printed after the name; one a machine can host passes it; a resource asked by both
// the node and its tasks is checked as the node's only.
TEST_F(NodeResourceChecksTest, TheAnalysisExplainsANodeRequirementNoMachineMeets) {
  resourceMachine("a", "ConsumableMemory(400) ConsumableCpus(4)");
  resourceMachine("b", "ConsumableCpus(4)");
  ComputeConfigAvailableInitiators();
  hostListIsCluster();
  TotalHostListConsumableResources();

  QVQ_STEP* big = step(Step::SERIAL, "small", "g", "u", {NodeShape(1, 1, 1, nullptr, {"a"})});
  nodeNeeds(big, {{"ConsumableMemory", 512}});
  take();
  EXPECT_EQ(kExplained, AnalyseStep(big, jobOf(big)));
  std::string out = take();
  EXPECT_NE(out.find("This job step has the consumable resource requirement: ConsumableMemory(512)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("can meet this requirement.\n"), std::string::npos) << out;

  // 400 is met on machine a alone (b lacks the resource): the node check passes.
  QVQ_STEP* fits = step(Step::SERIAL, "small", "g", "u", {NodeShape(1, 1, 1, nullptr, {"a"})});
  nodeNeeds(fits, {{"ConsumableMemory", 400}});
  std::unique_ptr<QvqReqList> nodeReqs;
  CreateNodeConsResRequirements(fits, &nodeReqs);
  ASSERT_NE(nodeReqs, nullptr);
  EXPECT_EQ(GlobalNodeResRequirementCheck(fits, nodeReqs.get()), 0);
  string missed;
  EXPECT_EQ(MachineNodeResRequirementCheck(cluster_all_machines[1]->machine, nodeReqs.get(), missed), 1);
  EXPECT_EQ(missed, "ConsumableMemory(400)");

  // The tasks' ConsumableMemory(10000) would fail the machine check; as the node asks for the
  // resource too, only the node's 400 is judged.
  taskNeeds(fits, {{"ConsumableMemory", 10000}, {"ConsumableCpus", 1}});
  std::unique_ptr<QvqReqList> floating, machineReqs;
  CreateTaskConsResRequirements(fits, nodeReqs.get(), &floating, &machineReqs);
  ASSERT_NE(machineReqs, nullptr);
  ASSERT_EQ(machineReqs->size(), 1u);
  EXPECT_EQ((*machineReqs)[0].name, "ConsumableCpus");
  take();
  AnalyseStep(fits, jobOf(fits));
  out = take();
  EXPECT_EQ(out.find("consumable resource requirement: ConsumableMemory"), std::string::npos) << out;
  EXPECT_EQ(out.find("ConsumableMemory\" on all machines"), std::string::npos) << out;
}

// The node's resource text: each requirement once as name(amount), the amount an unsigned
// decimal whatever the resource; the step's requirement text puts it before the tasks'.
TEST(NodeResourceText, NodeRequirementsAreListedBeforeTheTasks) {
  struct Row {
    const char* label;
    std::vector<std::pair<const char*, int64_t>> node;
    const char* nodeText;
    const char* stepText;
  } rows[] = {
      {"none", {}, "", " ConsumableCpus(1)"},
      {"one", {{"ConsumableMemory", 512}}, "ConsumableMemory(512)", "ConsumableMemory(512) ConsumableCpus(1)"},
      {"two in order",
       {{"Scratch", 2}, {"ConsumableMemory", 1 << 20}},
       "Scratch(2) ConsumableMemory(1048576)",
       "Scratch(2) ConsumableMemory(1048576) ConsumableCpus(1)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Job* j = new Job();
    j->get_ref("test");
    j->setScheddHost("h");
    Step* s = new Step();
    s->type = Step::SERIAL;
    Node* n = new Node();
    for (auto& [name, amount] : row.node) n->addResourceReq(name, amount);
    Task* t = new Task();
    t->addResourceReq("ConsumableCpus", 1);
    n->tasks.append(t);
    s->nodes.append(n);
    j->addStep(s);
    QVQ_JOB* r = Create_QVQ_JOB(j);
    EXPECT_STREQ(row.nodeText, r->steps[0]->nodes[0]->resources);
    char* line = step_consumable_resource_requirements(r->steps[0]);
    EXPECT_STREQ(row.stepText, line);
    free(line);
    Free_QVQ_JOB(r);
    delete r;
    j->rel_ref("test");
  }
}

}  // namespace

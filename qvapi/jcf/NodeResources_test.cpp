// The node_resources keyword: the node's own consumable requirements, from the file into the
// model job, back into a parsed step, checked against the configuration and over the wire.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "qvapi/config/ConfigSet.h"
#include "qvapi/config/ConfigTestFiles.h"
#include "qvapi/jcf/JcfError.h"
#include "qvapi/jcf/JobMapper.h"
#include "qvapi/jcf/Keytab.h"
#include "qvapi/jcf/Parse.h"
#include "qvapi/model/ModelTestUtil.h"

namespace {

constexpr unsigned kDispatch = 0x22000000;

struct JobRelease {
  void operator()(Job* j) const { j->rel_ref("test"); }
};
using JobPtr = std::unique_ptr<Job, JobRelease>;

class NodeResourcesJcfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string cfg = files_.write("Qorva_config",
                                   "SCHEDULE_BY_RESOURCES = ConsumableCpus ConsumableMemory Scratch Licenses\n"
                                   "FLOATING_RESOURCES = Licenses(4)\n");
    set_ = new ConfigSet();
    set_->get_ref("test");
    ASSERT_EQ(set_->load(cfg.c_str()), 0) << (set_->errors().empty() ? "" : set_->errors()[0].text.c_str());
    ConfigSet::install(set_);
  }
  void TearDown() override {
    ConfigSet::TEST_uninstall();
    set_->rel_ref("test");
  }

  int parse(const std::string& text, JobPtr* job, std::unique_ptr<QvError>* err) {
    std::string path = files_.write("job.cmd", text);
    Job* j = nullptr;
    QvError* e = nullptr;
    int rc = qvparseM(path.c_str(), &j, nullptr, 210, 42, "sd.example", set_, &e, 0, "/home/u/work", nullptr, 0);
    job->reset(j);
    err->reset(e);
    return rc;
  }

  ConfigTestFiles files_;
  ConfigSet* set_ = nullptr;
};

TEST(NodeResourcesKeytab, KeywordHasItsOwnCode) {
  const KeytabEntry* e = keytab_find("Node_Resources");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, KW_NODE_RESOURCES);
  EXPECT_EQ(keytab[KW_NODE_RESOURCES].code, KW_NODE_RESOURCES);
  EXPECT_FALSE(keytab_is_attribute(KW_NODE_RESOURCES));
  // The per-task keyword keeps its code.
  EXPECT_EQ(keytab_find("resources")->code, KW_RESOURCES);
}

// What a file asks of the node lands on the node, apart from what it asks per task; a bad
// statement is refused at parsing, an unknown or floating resource at verification.
TEST_F(NodeResourcesJcfTest, StatementsGiveTheNodeItsOwnRequirements) {
  struct Want {
    const char* name;
    int64_t amount;
  };
  struct Case {
    const char* label;
    std::string text;
    bool parses;
    bool verifies;
    std::vector<Want> node;  // the first node's requirements, in order
    int taskReqs;            // the requirements of the step's work task
  } cases[] = {
      {"serial step, one node requirement",
       "# @ node_resources = ConsumableMemory(512)\n# @ queue\n",
       true,
       true,
       {{"ConsumableMemory", 512}},
       0},
      {"two requirements keep their order",
       "# @ node_resources = Scratch(2) ConsumableMemory(1 mb)\n# @ resources = ConsumableCpus(1)\n# @ queue\n",
       true,
       true,
       {{"Scratch", 2}, {"ConsumableMemory", 1 << 20}},
       1},
      {"parallel step: on the node, not on its tasks",
       "# @ job_type = parallel\n# @ node = 2\n# @ tasks_per_node = 2\n"
       "# @ node_resources = Scratch(3)\n# @ resources = ConsumableMemory(64)\n# @ queue\n",
       true,
       true,
       {{"Scratch", 3}},
       1},
      {"a resource asked both ways is the node's alone",
       "# @ node_resources = ConsumableMemory(512)\n# @ resources = consumablememory(64) ConsumableCpus(1)\n# @ "
       "queue\n",
       true,
       true,
       {{"ConsumableMemory", 512}},
       1},
      {"no statement, no node requirement", "# @ resources = ConsumableCpus(1)\n# @ queue\n", true, true, {}, 1},
      {"a later step inherits the statement",
       "# @ node_resources = Scratch(5)\n# @ queue\n# @ queue\n",
       true,
       true,
       {{"Scratch", 5}},
       0},
      {"missing amount", "# @ node_resources = Scratch\n# @ queue\n", false, false, {}, 0},
      {"name given twice", "# @ node_resources = Scratch(1) scratch(2)\n# @ queue\n", false, false, {}, 0},
      {"empty value", "# @ node_resources =\n# @ queue\n", false, false, {}, 0},
      {"not a configured resource", "# @ node_resources = Widgets(1)\n# @ queue\n", true, false, {{"Widgets", 1}}, 0},
      {"a floating resource is not a node's",
       "# @ node_resources = Licenses(1)\n# @ queue\n",
       true,
       false,
       {{"Licenses", 1}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    JobPtr job;
    std::unique_ptr<QvError> err;
    const int rc = parse(c.text, &job, &err);
    if (!c.parses) {
      EXPECT_NE(rc, 0);
      continue;
    }
    ASSERT_EQ(rc, 0) << (err ? err->text().c_str() : "");
    QvError* v = nullptr;
    const int vrc = qvparseV(job.get(), set_, &v, 0);
    std::unique_ptr<QvError> owned(v);
    EXPECT_EQ(vrc == 0, c.verifies) << (v ? v->text().c_str() : "");
    if (!c.verifies) {
      ASSERT_TRUE(v);
      EXPECT_NE(std::strstr(v->text(), c.node[0].name), nullptr) << v->text().c_str();
    }
    for (int s = 0; s < job->stepList().size(); s++) {
      Node* n = job->stepList().step(s)->nodes.at(0);
      ASSERT_NE(n, nullptr);
      ASSERT_EQ(n->resourceReqs.count(), static_cast<int>(c.node.size())) << "step " << s;
      for (size_t i = 0; i < c.node.size(); i++) {
        EXPECT_EQ(n->resourceReqs.at(static_cast<int>(i))->name, c.node[i].name);
        EXPECT_EQ(n->resourceReqs.at(static_cast<int>(i))->amount, c.node[i].amount);
      }
      const Task* work = n->tasks.at(n->tasks.count() - 1);
      EXPECT_EQ(work->resourceReqs.count(), c.taskReqs);
      // A node requirement never turns into a task requirement.
      for (const Want& w : c.node) EXPECT_EQ(work->resourceReq(w.name), nullptr) << w.name;
    }
  }
}

// The view read back from the model job names the node requirements again, and the checks
// of a job changed after parsing look at what it holds now.
TEST_F(NodeResourcesJcfTest, ViewOfTheModelJobHoldsTheNodeRequirements) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse("# @ node_resources = Scratch(7) ConsumableMemory(9)\n# @ queue\n", &job, &err), 0);
  ParsedJob view;
  job_to_view(*job, view);
  ASSERT_EQ(view.steps.size(), 1u);
  ASSERT_EQ(view.steps[0].node_resources.size(), 2u);
  EXPECT_EQ(view.steps[0].node_resources[0].name, "Scratch");
  EXPECT_EQ(view.steps[0].node_resources[0].amount, 7);
  EXPECT_EQ(view.steps[0].node_resources[1].name, "ConsumableMemory");
  EXPECT_TRUE(view.steps[0].resources.empty());

  job->stepList().step(0)->nodes.at(0)->addResourceReq("Widgets", 1);
  QvError* v = nullptr;
  EXPECT_NE(qvparseV(job.get(), set_, &v, 0), 0);
  std::unique_ptr<QvError> owned(v);
  ASSERT_TRUE(v);
  EXPECT_NE(std::strstr(v->text(), "Widgets"), nullptr) << v->text().c_str();
}

// The bytes of e routed under DISPATCH.
std::string dispatchBytes(Element* e) {
  MemoryStream out;
  RouteWordScope scope(out, kDispatch);
  EXPECT_TRUE(out.route(e));
  return std::string(out.bytes(), out.size());
}

// Whether the bytes hold the XDR form of the attribute number.
bool holdsNumber(const std::string& bytes, uint32_t number) {
  const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16), static_cast<char>(number >> 8),
                      static_cast<char>(number)};
  return bytes.find(std::string(be, 4)) != std::string::npos;
}

// Over the wire and into the job queue: a node with requirements carries them; one without
// writes no list at all (the bytes a node wrote before the list existed), so stored records
// and older peers read the same.
TEST_F(NodeResourcesJcfTest, NodeRequirementsRoundTripAndAnEmptyListIsNotWritten) {
  JobPtr job;
  std::unique_ptr<QvError> err;
  ASSERT_EQ(parse("# @ node_resources = Scratch(7) ConsumableMemory(9)\n# @ queue\n", &job, &err), 0);
  JobPtr back(model_test::roundTrip(*job, kDispatch));
  ASSERT_TRUE(back);
  Node* n = back->stepList().step(0)->nodes.at(0);
  ASSERT_EQ(n->resourceReqs.count(), 2);
  EXPECT_EQ(n->resourceReqs.at(0)->name, "Scratch");
  EXPECT_EQ(n->resourceReqs.at(0)->amount, 7);
  EXPECT_EQ(n->resourceReqs.at(1)->name, "ConsumableMemory");
  EXPECT_EQ(n->resourceReqs.at(1)->amount, 9);
  EXPECT_EQ(dispatchBytes(back.get()), dispatchBytes(job.get()));

  Node bare;
  bare.name = "n";
  const std::string without = dispatchBytes(&bare);
  EXPECT_FALSE(holdsNumber(without, QV_SPEC_NODE_RESOURCES));
  bare.addResourceReq("Scratch", 1);
  const std::string with = dispatchBytes(&bare);
  EXPECT_TRUE(holdsNumber(with, QV_SPEC_NODE_RESOURCES));

  // A record without the list decodes to a node without requirements.
  bare.resourceReqs.clear();
  Node* copy = model_test::roundTrip(bare, kDispatch);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->resourceReqs.count(), 0);
  EXPECT_EQ(copy->name, "n");
  copy->rel_ref("roundTrip");
}

}  // namespace

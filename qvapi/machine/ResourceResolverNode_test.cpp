// The node's own requirements in the resolver: counted once per machine of the node, beside the
// per-task requirements, booked, undone, used and released with them.
#include <gtest/gtest.h>

#include <climits>

#include "qvapi/machine/ResourceResolver.h"

namespace {

class ResolverNodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResourceAmountTime::reset();
    string error;
    ASSERT_EQ(machine_.setResourceStatement("ConsumableCpus(4) ConsumableMemory(1024) Scratch(10)", error), 3);
    ASSERT_EQ(ResourceResolver::configureFloating({"Licenses(4)"}, floating_, error), 1);
  }
  void TearDown() override { ResourceAmountTime::reset(); }

  // A node of tasks tasks per machine, each asking perTask of ConsumableCpus (0: none), with
  // the node's own requirement of nodeAmount of nodeName (null: none).
  static void build(Node& n, int tasks, int64_t perTask, const char* nodeName, int64_t nodeAmount) {
    n.initiatorCount = tasks;
    Task* t = new Task();
    if (perTask > 0) t->addResourceReq("ConsumableCpus", perTask);
    n.tasks.append(t);
    if (nodeName != nullptr) n.addResourceReq(nodeName, nodeAmount);
  }

  uint64_t availableNow(const char* name) { return machine_.resources().find(name)->availableNow(0); }

  QvMachine machine_{"m1"};
  QvResourceList floating_;
  ResourceResolver resolver_{{&machine_}, &floating_};
};

// Whether a node fits the machine: the node's amount counts once, whatever its task count;
// a machine without the resource cannot host it; a floating name and amount 0 take no part.
TEST_F(ResolverNodeTest, NodeRequirementCountsOncePerMachine) {
  struct Case {
    const char* label;
    int tasks;
    int64_t perTask;
    const char* nodeName;
    int64_t nodeAmount;
    int resolve;  // resolveResources on the machine
    int howMany;  // resolveHowManyResources before any booking
  } cases[] = {
      {"memory 600 of 1024, four tasks", 4, 0, "ConsumableMemory", 600, 0, INT_MAX},
      {"memory 1024 of 1024 exactly", 8, 0, "ConsumableMemory", 1024, 0, INT_MAX},
      {"memory 1025 of 1024", 1, 0, "ConsumableMemory", 1025, -1, 0},
      {"a resource the machine lacks", 1, 0, "Widgets", 1, -1, 0},
      {"node and task requirements together", 2, 2, "Scratch", 10, 0, 2},
      {"node fits, tasks do not", 3, 2, "Scratch", 10, -1, 2},
      {"tasks fit, node does not", 2, 2, "Scratch", 11, -1, 0},
      {"a floating name is not the machine's", 1, 0, "Licenses", 99, 0, INT_MAX},
      {"amount 0 takes no part", 1, 0, "Widgets", 0, 0, INT_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Node n;
    build(n, c.tasks, c.perTask, c.nodeName, c.nodeAmount);
    resolver_.initializeResourceReqState(n);
    resolver_.initResolveResources(&machine_);
    EXPECT_EQ(resolver_.resolveHowManyResources(n, ResourceResolver::NOW, &machine_, 0), c.howMany);
    EXPECT_EQ(resolver_.nodeResourcesFit(n, ResourceResolver::NOW, &machine_, 0), c.howMany != 0);
    const int rc = resolver_.resolveResources(n, ResourceResolver::NOW, &machine_, 0);
    EXPECT_EQ(rc, c.resolve);
    EXPECT_EQ(resolver_.machineResourceReqSatisfied(n, 0), c.resolve);
    resolver_.undoResolveResources(n, &machine_, 0);
    // The trial leaves nothing booked.
    for (const char* r : {"ConsumableCpus", "ConsumableMemory", "Scratch"})
      EXPECT_EQ(machine_.resources().find(r)->resolved(0), 0u) << r;
    // Nothing drawn on the cluster by a node requirement.
    EXPECT_EQ(resolver_.resolveResources(n, ResourceResolver::NOW, nullptr, 0), 0);
    resolver_.undoResolveResources(n, nullptr, 0);
  }
}

// Two nodes resolved on one machine in one pass add up; the second is refused once the first
// booked what it needs, and undoing the first makes room again.
TEST_F(ResolverNodeTest, TentativeBookingsOfTwoNodesAddUp) {
  Node a, b;
  build(a, 1, 0, "Scratch", 6);
  build(b, 1, 0, "Scratch", 6);
  resolver_.initializeResourceReqState(a);
  resolver_.initializeResourceReqState(b);
  resolver_.initResolveResources(&machine_);
  ASSERT_EQ(resolver_.resolveResources(a, ResourceResolver::NOW, &machine_, 0), 0);
  EXPECT_EQ(machine_.resources().find("Scratch")->resolved(0), 6u);
  // Resolving a again in the same pass books nothing more.
  EXPECT_EQ(resolver_.resolveResources(a, ResourceResolver::NOW, &machine_, 0), 0);
  EXPECT_EQ(machine_.resources().find("Scratch")->resolved(0), 6u);
  EXPECT_TRUE(resolver_.nodeResourcesFit(a, ResourceResolver::NOW, &machine_, 0));
  EXPECT_FALSE(resolver_.nodeResourcesFit(b, ResourceResolver::NOW, &machine_, 0));
  EXPECT_EQ(resolver_.resolveResources(b, ResourceResolver::NOW, &machine_, 0), -1);
  resolver_.undoResolveResources(a, &machine_, 0);
  EXPECT_EQ(resolver_.resolveResources(b, ResourceResolver::NOW, &machine_, 0), 0);
  resolver_.undoResolveResources(b, &machine_, 0);
  EXPECT_EQ(machine_.resources().find("Scratch")->resolved(0), 0u);
}

// Using a node takes its own amount once and its tasks' amounts per task; a refusal takes
// nothing; the release gives both back.
TEST_F(ResolverNodeTest, UseTakesTheNodeAmountOnceAndReleaseGivesItBack) {
  Node n;
  build(n, 2, 1, "ConsumableMemory", 512);
  ASSERT_EQ(resolver_.useResources(n, "s.1", &machine_, 0), 0);
  EXPECT_EQ(availableNow("ConsumableMemory"), 512u);
  EXPECT_EQ(availableNow("ConsumableCpus"), 2u);

  // A second such node: the tasks fit (2 of 2 left) but the node's 512 + 1 does not.
  Node big;
  build(big, 2, 1, "ConsumableMemory", 513);
  EXPECT_EQ(resolver_.useResources(big, "s.2", &machine_, 0), -1);
  EXPECT_EQ(availableNow("ConsumableMemory"), 512u);
  EXPECT_EQ(availableNow("ConsumableCpus"), 2u);

  // A step that runs already holds what it holds, room or not.
  EXPECT_EQ(resolver_.mustUseNodeResources(big, "s.2", &machine_, 0), 0);
  EXPECT_EQ(availableNow("ConsumableMemory"), 0u);

  EXPECT_EQ(resolver_.releaseResources("s.1", &machine_), 2);
  EXPECT_EQ(resolver_.releaseResources("s.2", &machine_), 1);
  EXPECT_EQ(availableNow("ConsumableMemory"), 1024u);
  EXPECT_EQ(availableNow("ConsumableCpus"), 4u);

  // On the cluster a node requirement takes nothing.
  EXPECT_EQ(resolver_.useResources(n, "s.3", nullptr, 0), 0);
  EXPECT_EQ(floating_.find("Licenses")->availableNow(0), 4u);
}

// The schedule-by list limits node requirements as it limits task requirements.
TEST_F(ResolverNodeTest, ScheduleByListHidesOtherNodeRequirements) {
  const std::vector<string> scheduleBy = {"ConsumableCpus"};
  ResourceResolver filtered({&machine_}, &floating_, &scheduleBy);
  Node n;
  build(n, 1, 0, "Widgets", 5);
  filtered.initializeResourceReqState(n);
  filtered.initResolveResources(&machine_);
  EXPECT_TRUE(filtered.nodeResourcesFit(n, ResourceResolver::NOW, &machine_, 0));
  EXPECT_EQ(filtered.resolveResources(n, ResourceResolver::NOW, &machine_, 0), 0);
  EXPECT_EQ(filtered.useResources(n, "s.1", &machine_, 0), 0);
}

}  // namespace

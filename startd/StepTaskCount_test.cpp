// The tasks a step counts on this machine: the share its nodes' usages of the machine hold
// (a blocking or task-geometry step runs different numbers on each), else its nodes' tasks
// per machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qvapi/model/Node.h"
#include "qvapi/model/Step.h"
#include "startd/StartdStep.h"

namespace {

struct NodeShape {
  int initiators;
  std::vector<const char*> instances;  // one addMachine each
};

struct Case {
  const char* name;
  std::vector<NodeShape> nodes;
  const char* machine;
  int expected;
};

TEST(StepTaskCount, TheMachinesShareOrTheNodesTasksPerMachine) {
  const Case cases[] = {
      {"a share of three", {{0, {"hostB", "hostB", "hostB", "hostC"}}}, "hostB", 3},
      {"the other machine's share", {{0, {"hostB", "hostB", "hostB", "hostC"}}}, "hostC", 1},
      {"instances of two tasks each", {{2, {"hostB", "hostB"}}}, "hostB", 4},
      {"only the nodes that use the machine", {{2, {"hostB"}}, {3, {"hostC"}}}, "hostC", 3},
      {"not listed: the nodes' tasks per machine", {{2, {"hostB"}}, {3, {"hostC"}}}, "hostZ", 5},
      {"no machine named", {{2, {"hostB"}}}, "", 2},
      {"no tasks per machine and no usage", {{0, {}}}, "hostB", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Step s;
    for (const NodeShape& shape : c.nodes) {
      auto* n = new Node();
      n->initiatorCount = shape.initiators;
      for (const char* m : shape.instances) n->addMachine(m);
      s.nodes.append(n);
    }
    EXPECT_EQ(stepInitiatorCount(s, c.machine), c.expected);
  }
}

}  // namespace

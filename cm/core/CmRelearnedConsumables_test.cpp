// A step the negotiator learns again as running (after a restart) takes its consumable
// resources on its machine again: the machine's used amount is what the placement left, a
// second step that would not fit is still not placed there, a second report does not book
// twice, and giving the machines back frees the amount.
#include "cm/core/testing/CmTestCluster.h"

#include "cm/core/CmRelearnedConsumables.h"
#include "qvapi/machine/QvResource.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/Task.h"

namespace {

class CmRelearnedConsumables : public cm_test::CmClusterTest {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "  resources = ConsumableMemory(1024)\n";
  }
  void SetUp() override {
    cm_test::CmClusterTest::SetUp();
    b_ = machine("hostB");
    b_->setFlag(cmMachine::STARTD_UP | cmMachine::ON_SERVERPATH);
    b_->max_starters = 4;
    b_->set_startd_state("Idle");
  }
  // A step of one node with one task a machine asking memory, in state; a running one is on
  // hostB, as its schedd reports it.
  cmStep* asking(int number, int64_t memory, int state) {
    std::vector<cmMachine*> on;
    if (state != STATE_IDLE) on.push_back(b_);
    return step(number, state, on, [&](cmJob*, cmStep* s) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = n->initiatorCount = 1;
      if (state != STATE_IDLE) n->addMachine("hostB");
      auto* t = new Task();
      t->addResourceReq("ConsumableMemory", memory);
      n->tasks.append(t);
      s->nodes.append(n);
    });
  }
  // The step is booked as a schedd's report after a restart books it.
  void relearn(cmStep* s) {
    c_->lockQueues("test");
    c_->dequeue_step(s);
    s->run_mach.clear();
    s->run_mach_count = 0;
    s->increment_count();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
  }
  uint64_t usedMemory() { return b_->getResource("ConsumableMemory", 0)->usedNow(0); }

  cmMachine* b_ = nullptr;
};

TEST_F(CmRelearnedConsumables, ARelearnedRunningStepHoldsItsMemoryUntilItLeaves) {
  ASSERT_NE(b_->getResource("ConsumableMemory", 0), nullptr);
  cmStep* running = asking(1, 600, STATE_RUNNING);
  EXPECT_EQ(usedMemory(), 0u) << "filed without its booking, as a negotiator that just started has it";
  relearn(running);
  EXPECT_EQ(usedMemory(), 600u) << log();
  EXPECT_EQ(count("are not taken again"), 0);
  relearn(running);
  EXPECT_EQ(usedMemory(), 600u) << "a second report replaces the booking";

  cmStep* second = asking(2, 600, STATE_IDLE);
  string why;
  EXPECT_FALSE(c_->machine_fits(b_, second, why)) << "600 of the 424 left";
  cmStep* small = asking(3, 400, STATE_IDLE);
  EXPECT_TRUE(c_->machine_fits(b_, small, why)) << why.c_str();

  c_->lockQueues("test");
  c_->release_machines(running);
  c_->unlockQueues("test");
  EXPECT_EQ(usedMemory(), 0u);
  EXPECT_TRUE(c_->machine_fits(b_, second, why)) << why.c_str();
}

TEST_F(CmRelearnedConsumables, AStepThatNoLongerFitsIsBookedAsUsedAndLogged) {
  cmStep* first = asking(1, 800, STATE_RUNNING);
  cmStep* second = asking(2, 800, STATE_RUNNING);
  relearn(first);
  relearn(second);
  EXPECT_EQ(usedMemory(), 1600u) << "both run there: both hold their memory";
  EXPECT_EQ(count("Consumable resources of step hostA.2.0 exceed what machine hostB has left; booked as used"), 1)
      << log();
  EXPECT_EQ(count("Consumable resources of step hostA.1.0 exceed"), 0);
  c_->lockQueues("test");
  c_->release_machines(first);
  c_->release_machines(second);
  c_->unlockQueues("test");
  EXPECT_EQ(usedMemory(), 0u);
}

// A step re-learned takes each node's share of tasks on the machine again, as its placement
// booked it, not one instance of its first node.
struct ShareShape {
  int initiators;  // tasks per instance
  int instances;   // instances on hostB (0: the node does not list it)
  int64_t memory;  // per task
};
struct RelearnedShareCase {
  const char* name;
  std::vector<ShareShape> nodes;
  uint64_t used;  // on hostB once re-learned
};

class CmRelearnedShares : public CmRelearnedConsumables, public ::testing::WithParamInterface<RelearnedShareCase> {};

TEST_P(CmRelearnedShares, EachNodeTakesItsShareAgain) {
  const RelearnedShareCase& k = GetParam();
  cmStep* s = step(1, STATE_RUNNING, {b_}, [&k](cmJob*, cmStep* st) {
    for (const ShareShape& shape : k.nodes) {
      auto* n = new Node();
      n->minInstances = n->maxInstances = 1;
      n->initiatorCount = shape.initiators;
      for (int i = 0; i < shape.instances; i++) n->addMachine("hostB");
      auto* t = new Task();
      t->addResourceReq("ConsumableMemory", shape.memory);
      n->tasks.append(t);
      st->nodes.append(n);
    }
  });
  relearn(s);
  EXPECT_EQ(usedMemory(), k.used) << log();
  relearn(s);
  EXPECT_EQ(usedMemory(), k.used) << "a second report replaces the booking";
  c_->lockQueues("test");
  c_->release_machines(s);
  c_->unlockQueues("test");
  EXPECT_EQ(usedMemory(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CmRelearnedShares,
                         ::testing::Values(
                             // A geometry row of three tasks on one machine.
                             RelearnedShareCase{"one_node_three_instances", {{1, 3, 100}}, 300},
                             RelearnedShareCase{"two_tasks_an_instance_twice", {{2, 2, 50}}, 200},
                             // Two node requirements on the same machine, each with its own memory.
                             RelearnedShareCase{"two_nodes_on_the_machine", {{1, 1, 100}, {1, 2, 200}}, 500},
                             RelearnedShareCase{"two_nodes_of_their_own_task_counts", {{2, 1, 100}, {3, 1, 50}}, 350}),
                         [](const ::testing::TestParamInfo<RelearnedShareCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

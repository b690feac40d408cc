// An Idle step holds machines only while it collects them. A step placed on a machine carries
// that machine in its machine statuses (what a job listing shows it on, "(alloc)" while it
// waits) and in its node's machine usage; every road back to Idle without its machines (a
// vacate, a rejection, a start its schedd never took, a parallel hold given up) leaves it with
// neither, while a parallel step still collecting machines keeps both.
#include "cm/core/testing/CmTestCluster.h"

#include <functional>
#include <string>
#include <vector>

#include "cm/core/CmJobStart.h"
#include "cm/core/CmScheddReports.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/Status.h"
#include "qvapi/model/StepState.h"

namespace {

class CmIdleStepMachines : public cm_test::CmClusterTest {
 protected:
  std::string adminFile() const override {
    return "hostA: type = machine\nhostB: type = machine\n  class = No_Class(4)\n"
           "hostC: type = machine\n  class = No_Class(4)\n";
  }
  // A one-node step of job `number` the negotiator placed on hostB, dispatched and filed in
  // state.
  cmStep* placed(int number, int state) {
    cmStep* s = step(number, STATE_IDLE, {}, [](cmJob*, cmStep* st) {
      auto* n = new Node();
      n->minInstances = 1;
      n->maxInstances = 1;
      st->nodes.append(n);
    });
    cm::QueuesHold hold(*c_, "test");
    std::vector<cmMachine*> touched;
    c_->assign_step(machine("hostB"), s, &touched);
    if (state != STATE_IDLE) {
      s->dispatched(now_);
      c_->change_state(s, state);
    }
    return s;
  }
  // The schedd of hostA reports the step vacated (12), or rejected (11) on hostB.
  template <class C>
  void scheddReport(cmStep* s, bool withRejecter) {
    inbound<C>(0, machine("hostA"), [&](NetRecordStream& out) {
      string id = s->id();
      int dispatch = s->dispatch_time;
      EXPECT_TRUE(out.route(id) && out.route(dispatch));
      if (withRejecter) {
        string who = "hostB";
        EXPECT_TRUE(out.route(who));
      }
    });
  }
  static std::vector<std::string> statuses(cmStep* s) {
    std::vector<std::string> out;
    for (Status* st : s->machineStatusList) out.push_back(st->machine().c_str());
    return out;
  }
  static int nodeMachines(cmStep* s) {
    int n = 0;
    for (Node* node : s->nodes) n += node->machines.count();
    return n;
  }
  const char* queueOf(cmStep* s) {
    c_->stepQueues().lock("test");
    const char* q = c_->stepQueues().queueOf(s);
    c_->stepQueues().unlock("test");
    return q;
  }
};

TEST_F(CmIdleStepMachines, AStepBackInIdleCarriesNoMachineOneCollectingKeepsThem) {
  upMachine("hostA", 0);
  upMachine("hostB", 0);
  struct Road {
    const char* what;
    int placedIn;
    std::function<void(cmStep*)> back;
    bool keeps;  // still collecting machines
  } roads[] = {
      {"vacated while running", STATE_RUNNING, [this](cmStep* s) { scheddReport<JobVacatedCommand>(s, false); }, false},
      {"vacated while starting", STATE_STARTING, [this](cmStep* s) { scheddReport<JobVacatedCommand>(s, false); },
       false},
      {"rejected while pending", STATE_PENDING, [this](cmStep* s) { scheddReport<JobRejectedCommand>(s, true); },
       false},
      {"rejected while running", STATE_RUNNING, [this](cmStep* s) { scheddReport<JobRejectedCommand>(s, true); },
       false},
      {"its start order given up, the schedd down", STATE_PENDING,
       [this](cmStep* s) {
         machine("hostA")->clearFlag(cmMachine::SCHEDD_UP);
         auto* order = new JobStartCommand(s);
         order->get_ref("test");
         EXPECT_EQ(order->reInit(1), 0);
         order->rel_ref("test");
         machine("hostA")->setFlag(cmMachine::SCHEDD_UP);
       },
       false},
      {"a parallel hold given up", STATE_IDLE,
       [this](cmStep* s) {
         cm::QueuesHold hold(*c_, "test");
         ASSERT_NE(c_->assignedQueue.enqueue(s), 0);
         EXPECT_EQ(c_->release_parallel_hold(s), 1);
       },
       false},
      {"a parallel step still collecting", STATE_IDLE,
       [this](cmStep* s) {
         cm::QueuesHold hold(*c_, "test");
         ASSERT_NE(c_->assignedQueue.enqueue(s), 0);
       },
       true},
  };
  int number = 0;
  for (const Road& r : roads) {
    SCOPED_TRACE(r.what);
    cmStep* s = placed(++number, r.placedIn);
    ASSERT_EQ(s->state(), r.placedIn) << log();
    ASSERT_EQ(statuses(s), std::vector<std::string>{"hostB"}) << "placed, it carries its machine";
    ASSERT_EQ(nodeMachines(s), 1);
    r.back(s);
    EXPECT_EQ(s->state(), STATE_IDLE) << log();
    EXPECT_STREQ(queueOf(s), "idle");
    if (r.keeps) {
      EXPECT_EQ(statuses(s), std::vector<std::string>{"hostB"});
      EXPECT_EQ(s->getFirstMachine(), string("hostB"));
      EXPECT_EQ(nodeMachines(s), 1);
      EXPECT_EQ(s->run_mach_count, 1);
    } else {
      EXPECT_EQ(statuses(s), std::vector<std::string>{}) << "an Idle step carries no machine";
      EXPECT_EQ(s->getFirstMachine(), string(""));
      EXPECT_EQ(nodeMachines(s), 0);
      EXPECT_EQ(s->run_mach_count, 0);
    }
  }
}

// Placed again after a vacate, on another machine, the step carries its new machine only, and
// its state history is the filing's: Idle, after the state it was vacated from.
TEST_F(CmIdleStepMachines, AVacatedStepPlacedAgainCarriesOnlyItsNewMachine) {
  upMachine("hostA", 0);
  upMachine("hostB", 0);
  upMachine("hostC", 0);
  cmStep* s = placed(1, STATE_RUNNING);
  scheddReport<JobVacatedCommand>(s, false);
  ASSERT_EQ(s->state(), STATE_IDLE) << log();
  EXPECT_EQ(s->previousState(), STATE_RUNNING);
  cm::QueuesHold hold(*c_, "test");
  std::vector<cmMachine*> touched;
  c_->assign_step(machine("hostC"), s, &touched);
  EXPECT_EQ(statuses(s), std::vector<std::string>{"hostC"});
  EXPECT_EQ(s->getFirstMachine(), string("hostC"));
  EXPECT_EQ(nodeMachines(s), 1);
}

}  // namespace

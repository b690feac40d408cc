// A dispatched step whose machine stops reporting: the negotiator keeps it on that machine
// until its schedd answers, however far its start had come (JobStart in flight, taken by the
// schedd, reported running). One monitoring pass marks the machine down, the next tells the
// schedd and logs the step at every debug level; only the schedd's vacate report then takes
// the step back to Idle, free of the machine, for a placement that may pick another machine.
// The negotiation_cycle benchmark reads that log line to tell such a new placement from a step
// dispatched twice.
#include "cm/core/testing/CmTestCluster.h"

#include <string>
#include <vector>

#include "cm/core/CmScheddReports.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"

namespace {

class CmJobStartLostMachine : public cm_test::CmClusterTest {
 protected:
  // No debug flags: what the benchmark reads is logged at the default level.
  std::string debugFlags() const override { return ""; }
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
    s->dispatched(now_);
    c_->change_state(s, state);
    return s;
  }
  bool holdsHostB(cmStep* s) {
    for (cmMachine* m : s->run_mach)
      if (m == machine("hostB")) return true;
    return false;
  }
};

TEST_F(CmJobStartLostMachine, TheStepLeavesItsLostMachineOnlyByItsScheddsVacate) {
  struct Case {
    const char* what;
    int state;
  } cases[] = {
      {"JobStart in flight to its schedd", STATE_PENDING},
      {"taken by its schedd", STATE_STARTING},
      {"reported running", STATE_RUNNING},
  };
  int number = 1;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    orders_.clear();
    upMachine("hostA", 0);
    upMachine("hostC", 0);
    cmStep* s = placed(number++, k.state);
    const std::string id = s->id().c_str();
    const std::string line = "cm_step " + id + " added to to_be_added_steps";
    ASSERT_TRUE(holdsHostB(s));
    // hostB's last report is older than the interval.
    upMachine("hostB", 61);
    pass();
    EXPECT_FALSE(machine("hostB")->hasFlag(cmMachine::STARTD_UP));
    EXPECT_TRUE(orders_.empty()) << "the schedd hears one pass later";
    EXPECT_EQ(count(line), 0);
    pass();
    ASSERT_EQ(orders_.size(), 1u) << log();
    EXPECT_EQ(orders_[0].step, id);
    EXPECT_EQ(orders_[0].names, std::vector<std::string>{"hostB"});
    EXPECT_EQ(count(line), 1) << log();
    // The negotiator itself neither moves the step nor frees the machine of it.
    EXPECT_EQ(s->state(), k.state);
    EXPECT_TRUE(holdsHostB(s));
    // The schedd vacates it (the machine's status set vacated) and reports that.
    inbound<JobVacatedCommand>(0, machine("hostA"), [&](NetRecordStream& out) {
      string sid = s->id();
      int dispatch = s->dispatch_time;
      EXPECT_TRUE(out.route(sid) && out.route(dispatch));
    });
    EXPECT_EQ(s->state(), STATE_IDLE) << log();
    EXPECT_FALSE(holdsHostB(s));
    EXPECT_EQ(s->run_mach_count, 0);
  }
}

}  // namespace

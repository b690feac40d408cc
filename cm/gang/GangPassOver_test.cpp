// The gang cycle's busy-cluster shortcut, in process on a ManualClock: a waiting step that only
// a free CPU slot could start is passed over untried while no machine has one, and is tried
// as before once a slot is free (from the start, or freed during the cycle) or when it is a
// step whose trial does more than fail (an immediate step's trial writes its explanation). Each case runs
// with the shortcut on and with every step tried, and both must choose alike.
#include "cm/core/testing/CmTestCluster.h"

#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "cm/core/Scheduler.h"
#include "cm/gang/Gang.h"
#include "qvapi/base/Clock.h"
#include "qvapi/base/ThreadAnnotations.h"
#include "qvapi/model/Node.h"
#include "qvapi/model/StepState.h"
#include "qvapi/model/StepVars.h"
#include "tests/support/TextChecks.h"

namespace {

using qv_test::has;

struct PassOverCase {
  const char* name;
  // The hard limits of the steps running before the cycle: the first on one machine, the
  // second (0: none) on the other.
  int64_t first;
  int64_t second;
  // The top dog's machines (more than the cluster has free keeps it waiting).
  int topMachines;
  // The step after the top dog: its limit, and whether it is immediate.
  int64_t limit;
  bool immediate;
  // Whether the second running step ends while the cycle looks at the top dog.
  bool freedDuring;
  // With the shortcut on: whether that step is passed over untried; where it starts ("" none:
  // it waits).
  bool passedOver;
  const char* startsOn;  // "first": the first running step's machine; "second": the other one
  // GANG_MATRIX_NODE_SUBSET_SIZE (1: a node set for each machine until the cycle merges them)
  // and each machine's No_Class initiators (its one CPU slot serves one step, whatever they are).
  int subset = 4;
  int initiators = 1;
  // The steps passed over, with the shortcut on, when not the case's own two or one.
  int passedCount = -1;
};

void PrintTo(const PassOverCase& k, std::ostream* os) { *os << k.name; }

class GangPassOver : public cm_test::CmClusterTest,
                     public ::testing::WithParamInterface<std::tuple<PassOverCase, bool>> {
 protected:
  std::string debugFlags() const override { return "D_FULLDEBUG D_NEGOTIATE"; }
  std::string extraConfig() const override {
    return "SCHEDULER_TYPE = GANG\nGANG_MATRIX_NODE_SUBSET_SIZE = " + std::to_string(std::get<0>(GetParam()).subset) +
           "\n";
  }
  std::string adminFile() const override {
    const std::string cls = "No_Class(" + std::to_string(std::get<0>(GetParam()).initiators) + ")";
    return "hostA: type = machine\n"
           "hostB: type = machine\n  class = " +
           cls +
           "\n  max_starters = 1\n"
           "hostC: type = machine\n  class = " +
           cls +
           "\n  max_starters = 1\n"
           "alice: type = user\n";
  }
  void SetUp() override {
    Clock::install(&clock_);
    cm_test::CmClusterTest::SetUp();
    upMachine("hostA", 0);
    for (const char* name : {"hostB", "hostC"}) {
      reportIdleStartd(name, 1);
      machine(name)->set_disk(1 << 20);
    }
  }
  void TearDown() override {
    cm_test::CmClusterTest::TearDown();
    Clock::install(nullptr);
  }
  Gang* gang() { return dynamic_cast<Gang*>(c_->scheduler()); }
  cmStep* submit(int number, int64_t limit, int machines = 1, bool immediate = false) {
    auto* job = new cmJob();
    job->setScheddHost("hostA");
    job->setNumber(number);
    job->queueDate = now_ - 100 + number;
    auto* cred = new Credential();
    cred->userName = "alice";
    job->setCredential(cred);
    auto* s = new cmStep();
    s->setNumber(0);
    s->setState(STATE_IDLE);
    s->stepVars().wallClockLimit.setHard(limit);
    s->stepVars().wallClockLimit.setSoft(limit);
    if (immediate) s->flags |= Step::IMMEDIATE;
    auto* n = new Node();
    n->minInstances = n->maxInstances = machines;
    n->initiatorCount = 1;
    s->nodes.append(n);
    if (machines > 1) s->type = Step::PARALLEL;
    job->addStep(s);
    EXPECT_EQ(c_->enterJob(job), 1);
    c_->lockQueues("test");
    s->initialize();
    c_->add_step_queue(s);
    c_->unlockQueues("test");
    return s;
  }
  // The step ends while the cycle, which holds "Update Queues", runs on this thread.
  void completeInCycle(cmStep* s) NO_THREAD_SAFETY_ANALYSIS {
    c_->dequeue_step(s);
    c_->release_machines(s);
    s->setState(STATE_COMPLETED);
    c_->add_step_queue(s);
  }
  cmMachine* on(cmStep* s) const { return s->run_mach_count == 1 ? s->run_mach[0] : nullptr; }
  bool waiting(cmStep* s) const { return s->state() == STATE_IDLE && s->jobKey == -1 && s->run_mach_count == 0; }
  static std::string id(cmStep* s) { return s->id().c_str(); }

  ManualClock clock_{1767000000};
};

TEST_P(GangPassOver, ABusyClusterPassesOverOnlyWhatCannotStart) {
  const PassOverCase& k = std::get<0>(GetParam());
  const bool shortcut = std::get<1>(GetParam());
  gang()->TEST_triesEveryStep = !shortcut;

  // The running steps, one cycle each, so that each takes a machine of its own.
  cmStep* first = submit(1, k.first);
  c_->scheduler()->do_dispatching();
  ASSERT_NE(on(first), nullptr) << log();
  cmStep* second = nullptr;
  if (k.second > 0) {
    second = submit(2, k.second);
    c_->scheduler()->do_dispatching();
    ASSERT_NE(on(second), nullptr) << log();
    ASSERT_NE(on(second), on(first));
  }
  cmMachine* firstMachine = on(first);
  cmMachine* other = machine(firstMachine == machine("hostB") ? "hostC" : "hostB");

  cmStep* top = submit(3, 600, k.topMachines);
  cmStep* s = submit(4, k.limit, 1, k.immediate);
  // Whatever was free, the last step finds every slot taken.
  cmStep* last = submit(5, 600);
  int examined = 0;
  gang()->TEST_afterStep = [&] {
    if (examined++ == 0 && k.freedDuring) completeInCycle(second);
  };
  const size_t mark = log().size();
  const uint64_t fabricsBefore = gang()->fabricCounter();
  c_->scheduler()->do_dispatching();
  gang()->TEST_afterStep = nullptr;
  const std::string text = log().substr(mark);

  // The choices, alike both ways.
  EXPECT_TRUE(has(text, "Scheduling top dog - step " + id(top) + " in domain")) << text;
  EXPECT_TRUE(waiting(top)) << text;
  const std::string where = k.startsOn;
  if (where.empty()) {
    EXPECT_EQ(on(s), nullptr) << text;
  } else {
    EXPECT_EQ(on(s), where == "first" ? firstMachine : other) << text;
  }
  EXPECT_TRUE(waiting(last)) << text;
  // What was tried: only with the shortcut on is a step passed over, and then only one that
  // could not start.
  // The last step always, the one before it when the case says so.
  const int passed = !shortcut ? 0 : k.passedCount >= 0 ? k.passedCount : k.passedOver ? 2 : 1;
  EXPECT_EQ(has(text, "waiting steps not tried"), passed > 0) << text;
  if (passed > 0) {
    EXPECT_TRUE(has(text, "Gang::do_dispatching: " + std::to_string(passed) +
                              " waiting steps not tried: no machine had a free CPU slot\n"))
        << text;
  }
  // Every step, tried or not, turns the fabric order on once.
  EXPECT_EQ(gang()->fabricCounter() - fabricsBefore, 3u) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GangPassOver,
    ::testing::Combine(::testing::Values(
                           // Both machines run steps: the top dog holds the first to free up, the next step
                           // is passed over.
                           PassOverCase{"every_slot_taken", 300, 600, 1, 600, false, false, true, ""},
                           // One machine is free: the top dog, wanting two, waits and holds it from the first
                           // step's end; a step that ends before then is tried and starts there, after which
                           // every slot is taken.
                           PassOverCase{"a_slot_free", 300, 0, 2, 10, false, false, false, "second"},
                           // The second running step ends during the cycle: its machine, which the top dog
                           // does not hold, takes the next step.
                           PassOverCase{"a_slot_freed_during_the_cycle", 300, 600, 1, 600, false, true, false,
                                        "second"},
                           // An immediate step is tried, so that its explanation is made as before.
                           PassOverCase{"an_immediate_step", 300, 600, 1, 600, true, false, false, ""},
                           // A node set for each machine: no trial merges them while no machine's class
                           // admits the step, so the steps are passed over as in one set.
                           PassOverCase{"several_sets_classes_full", 300, 600, 1, 600, false, false, true, "", 1},
                           // The machines' class has room where their CPU slot has none: a trial may reach
                           // the slot search over both sets and merge them, so the steps are tried until one
                           // set is left.
                           PassOverCase{"several_sets_class_room", 300, 600, 1, 600, false, false, false, "", 1, 2, 0}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<PassOverCase, bool>>& i) {
      return std::string(std::get<0>(i.param).name) + (std::get<1>(i.param) ? "_shortcut" : "_every_step_tried");
    });

}  // namespace
